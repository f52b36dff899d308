#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvane::detail {

// An open-addressing hash map for the hot loops of conversation grouping: one flat array, no
// allocation per entry, linear probing. Keys are small values (numbers, views); it only grows.
template <typename Key, typename Value, typename Hash, typename Equal = std::equal_to<Key>>
class FlatMap
{
public:
    explicit FlatMap(Hash hash = Hash(), Equal equal = Equal())
        : _hash(std::move(hash)), _equal(std::move(equal))
    {}

    // Removes every entry and keeps the room, for a table that is filled again and again.
    void clear()
    {
        if (_size == 0)
            return;
        std::fill(_slots.begin(), _slots.end(), Slot());
        _size = 0;
    }

    // The value for `key`, inserting `value` first when the key is new; `added` tells which.
    Value &emplace(const Key &key, const Value &value, bool &added)
    {
        if ((_size + 1) * 2 > _slots.size())
            rehash(_slots.empty() ? 16 : _slots.size() * 2);
        std::size_t i = _hash(key) & (_slots.size() - 1);
        while (_slots[i].used) {
            if (_equal(_slots[i].key, key)) {
                added = false;
                return _slots[i].value;
            }
            i = (i + 1) & (_slots.size() - 1);
        }
        _slots[i] = {key, value, true};
        ++_size;
        added = true;
        return _slots[i].value;
    }

private:
    struct Slot
    {
        Key key{};
        Value value{};
        bool used = false;
    };

    void rehash(std::size_t capacity)
    {
        std::vector<Slot> old = std::move(_slots);
        _slots.assign(capacity, Slot());
        _size = 0;
        for (const Slot &slot : old) {
            if (slot.used) {
                bool added;
                emplace(slot.key, slot.value, added);
            }
        }
    }

    Hash _hash;
    Equal _equal;
    std::vector<Slot> _slots;
    std::size_t _size = 0;
};

// A 64-bit mix for number keys, so that sequential ids spread over the table.
inline std::size_t mixBits(std::uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    return std::size_t(value);
}

// Numbers byte strings: equal strings get equal numbers (0, 1, 2, ... in order of first
// appearance). The strings are copied into blocks that never move, so a view handed out stays
// valid until clear(). Every string starts on an 8-byte boundary, so one made of UTF-16 units
// can be read back as such.
class TokenTable
{
public:
    TokenTable() = default;
    TokenTable(const TokenTable &) = delete;
    TokenTable &operator=(const TokenTable &) = delete;

    int intern(std::string_view text)
    {
        if ((_spans.size() + 1) * 2 > _slots.size())
            grow();
        const std::uint64_t hash = hashOf(text);
        std::size_t i = std::size_t(hash) & (_slots.size() - 1);
        while (_slots[i].id >= 0) {
            if (_slots[i].hash == hash && this->text(_slots[i].id) == text)
                return _slots[i].id;
            i = (i + 1) & (_slots.size() - 1);
        }
        const int id = int(_spans.size());
        _spans.push_back({store(text), text.size()});
        _slots[i] = {hash, id};
        return id;
    }

    std::string_view text(int id) const
    {
        const Span &span = _spans[std::size_t(id)];
        return {span.data, span.size};
    }

    std::size_t size() const { return _spans.size(); }

    void clear()
    {
        _slots.clear();
        _spans.clear();
        _blocks.clear();
        _current = nullptr;
        _currentUsed = 0;
    }

private:
    struct Slot
    {
        std::uint64_t hash = 0;
        int id = -1;
    };
    struct Span
    {
        const char *data;
        std::size_t size;
    };
    static constexpr std::size_t blockBytes = 64 * 1024;

    static std::uint64_t hashOf(std::string_view text)
    {
        return std::hash<std::string_view>()(text);
    }

    const char *store(std::string_view text)
    {
        const std::size_t need = std::max<std::size_t>(8, (text.size() + 7) & ~std::size_t(7));
        if (need > blockBytes / 4) {
            // A long string gets a block of its own, so the current block keeps its room.
            _blocks.emplace_back(new char[need]);
            std::copy(text.begin(), text.end(), _blocks.back().get());
            return _blocks.back().get();
        }
        if (!_current || _currentUsed + need > blockBytes) {
            _blocks.emplace_back(new char[blockBytes]);
            _current = _blocks.back().get();
            _currentUsed = 0;
        }
        char *at = _current + _currentUsed;
        std::copy(text.begin(), text.end(), at);
        _currentUsed += need;
        return at;
    }

    void grow()
    {
        std::vector<Slot> old = std::move(_slots);
        _slots.assign(old.empty() ? 1024 : old.size() * 2, Slot());
        for (const Slot &slot : old) {
            if (slot.id < 0)
                continue;
            std::size_t i = std::size_t(slot.hash) & (_slots.size() - 1);
            while (_slots[i].id >= 0)
                i = (i + 1) & (_slots.size() - 1);
            _slots[i] = slot;
        }
    }

    std::vector<Slot> _slots;
    std::vector<Span> _spans;
    std::vector<std::unique_ptr<char[]>> _blocks;
    char *_current = nullptr; // the block being filled
    std::size_t _currentUsed = 0;
};

} // namespace tolvane::detail
