#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

    void reserve(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        if (capacity > _slots.size())
            rehash(capacity);
    }

    std::size_t size() const { return _size; }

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

    const Value *find(const Key &key) const
    {
        if (_slots.empty())
            return nullptr;
        std::size_t i = _hash(key) & (_slots.size() - 1);
        while (_slots[i].used) {
            if (_equal(_slots[i].key, key))
                return &_slots[i].value;
            i = (i + 1) & (_slots.size() - 1);
        }
        return nullptr;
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

} // namespace tolvane::detail
