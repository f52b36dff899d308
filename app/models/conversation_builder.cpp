// buildThreads: grouping messages into conversations.
//
// This runs on the UI thread on every rebuild of the thread index, over every message of the
// folders in view, so it is written to touch each message once and to allocate almost nothing
// per message: the headers it needs are read in one walk over the header block as views into the
// message's own bytes; Message-IDs, reference ids, subjects, addresses and participant sets are
// numbered once per distinct value in flat hash tables; groups are laid out by counting. Apart
// from the sorts everything is linear.

#include "app/models/email_thread.h"
#include "app/models/flat_hash.h"
#include "app/models/message_identity.h"

#include <QHash>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace tolvane {

namespace {

using detail::FlatMap;
using detail::mixBits;

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

std::string_view viewOf(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

std::string_view trimmedView(std::string_view text)
{
    while (!text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool nameIs(const QByteArray &name, std::string_view lower)
{
    if (std::size_t(name.size()) != lower.size())
        return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (asciiLower(name[qsizetype(i)]) != lower[i])
            return false;
    }
    return true;
}

struct ViewHash
{
    std::size_t operator()(std::string_view text) const
    {
        return std::hash<std::string_view>()(text);
    }
};

struct TextViewHash
{
    std::size_t operator()(QStringView text) const { return qHash(text); }
};

// A canonical Message-ID without its angle brackets, compared and hashed without regard to ASCII
// case, so that the usual ASCII ids need no lower-cased copy.
struct CaselessHash
{
    std::size_t operator()(std::string_view text) const
    {
        // Eight bytes at a time with bit 5 set in every byte: letters of either case hash
        // alike (so do a few punctuation pairs, which the exact comparison then tells apart).
        std::uint64_t hash = text.size();
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            hash = mixBits(hash ^ (word | 0x2020202020202020ULL));
        }
        std::uint64_t tail = 0;
        for (std::size_t k = 0; i < text.size(); ++i, ++k)
            tail |= std::uint64_t(std::uint8_t(text[i]) | 0x20) << (8 * k);
        return mixBits(hash ^ tail);
    }
};

bool caselessEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

struct AccountAndId
{
    int account = 0;
    std::string_view id;
};

struct AccountAndIdHash
{
    std::size_t operator()(const AccountAndId &key) const
    {
        return CaselessHash()(key.id) ^ mixBits(std::uint64_t(key.account));
    }
};

struct AccountAndIdEqual
{
    bool operator()(const AccountAndId &a, const AccountAndId &b) const
    {
        return a.account == b.account && caselessEqual(a.id, b.id);
    }
};

struct NumberHash
{
    std::size_t operator()(std::uint64_t value) const { return mixBits(value); }
};

struct PointerHash
{
    std::size_t operator()(const void *pointer) const
    {
        return mixBits(std::uint64_t(reinterpret_cast<std::uintptr_t>(pointer)));
    }
};

// What one message contributes, read once. Views point into the message's header bytes or into
// the builder's storage; both stay put while the threads are built.
struct Item
{
    const mail::MessagePtr *message = nullptr;
    std::string_view key;        // the Message-ID as received, or the fallback key
    std::string_view canonical;  // canonical Message-ID without brackets; empty when none
    std::string_view references; // References and In-Reply-To, joined by a blank when matched
    std::string_view inReplyTo;
    bool hasInReplyTo = false;
    int node = 0;
    int subject = -1; // interned normalised subject; -1 when empty
    int people = -1;  // interned participant key; -1 until needed
    int addressesBegin = -1;
    int addressesEnd = -1;
    int group = 0;
    qint64 date = 0;
    qint64 order = 0;
};

struct AddressInfo
{
    QString lowered;
    int loweredId = 0;
    int canonicalId = 0;
    bool own = false;
};

struct ItemAddress
{
    const mail::Address *address;
    int info;
};

class Builder
{
public:
    Builder(ConversationGrouping grouping, const AccountIdOf &accountIdOf,
            const QStringList &ownAddresses)
        : _bySubject(grouping == ConversationGrouping::subject), _accountIdOf(accountIdOf)
    {
        for (const QString &address : ownAddresses)
            _own.insert(canonicalMailboxAddress(address));
    }

    QList<EmailThread> build(const QList<mail::MessagePtr> &messages);

private:
    std::string_view keep(QByteArray bytes)
    {
        _storage.push_back(std::move(bytes));
        return viewOf(_storage.back());
    }
    std::string_view headerValue(const mail::HeaderField &field);
    std::string_view canonicalOf(std::string_view raw);
    bool readItem(const mail::MessagePtr &message, Item &item);
    int node(std::string_view key);
    int root(int id);
    void join(int a, int b);
    void joinLinks(Item &item);
    int internSubject(QStringView subject);
    const QString &subjectString(int id);
    int addressInfo(const mail::Address &address);
    void readAddresses(Item &item);
    int peopleOf(Item &item);
    QString peopleText(int people) const;
    mail::AddressList participantsFor(const Item *const *begin, const Item *const *end);

    const bool _bySubject;
    const AccountIdOf &_accountIdOf;
    QSet<QString> _own;
    std::deque<QByteArray> _storage;
    std::deque<QString> _textStorage;

    FlatMap<const void *, char, PointerHash> _seenObjects;
    QHash<QString, int> _accounts;
    FlatMap<AccountAndId, char, AccountAndIdHash, AccountAndIdEqual> _seenIds;

    FlatMap<std::string_view, int, ViewHash> _nodes;
    std::vector<int> _parent;

    FlatMap<QStringView, int, TextViewHash> _subjects;
    std::vector<QStringView> _subjectTexts;
    std::vector<int> _foldedSubjects; // subject id -> id of its lower-case form
    QHash<QString, int> _folded;

    FlatMap<QStringView, int, TextViewHash> _addressIds;
    std::vector<AddressInfo> _addresses;
    QHash<QString, int> _loweredIds;
    std::vector<QString> _loweredTexts;
    QHash<QString, int> _canonicalIds;
    std::vector<ItemAddress> _itemAddresses;

    // Participant keys: sorted lowered-address ids, or one negative number for "unknown:…".
    FlatMap<std::uint64_t, int, NumberHash> _peopleByHash; // hash -> first key with that hash
    std::vector<int> _peopleNext;                          // next key with the same hash
    std::vector<int> _peoplePool;
    std::vector<std::pair<int, int>> _peopleSpans; // offset and size in the pool
    std::vector<QString> _unknownKeys;
    QHash<QString, int> _unknownIds;
    std::vector<int> _scratch;
    std::vector<int> _scratchAll;

    std::vector<int> _formStamp; // per canonical or lowered id: the group that recorded it
    std::vector<int> _formSlot;
    std::vector<int> _foldedStamp;
    std::vector<const mail::Address *> _recorded;
    std::vector<int> _recordedInfo;
    std::vector<std::size_t> _order;
    int _participantStamp = 0;
    std::vector<QString> _subjectStrings; // made on first use, per subject id
};

std::string_view Builder::headerValue(const mail::HeaderField &field)
{
    // Unfolded and trimmed; a view into the message's own bytes when the field is on one line.
    const QByteArray &raw = field.rawValue;
    if (raw.indexOf('\n') < 0 && raw.indexOf('\r') < 0)
        return trimmedView(viewOf(raw));
    return keep(field.value());
}

std::string_view Builder::canonicalOf(std::string_view raw)
{
    // The usual id is ASCII without inner white space: the canonical id is then the text
    // between the brackets, compared without regard to ASCII case.
    raw = trimmedView(raw);
    bool plain = true;
    for (char c : raw) {
        if (std::uint8_t(c) >= 0x80 || isAsciiSpace(c)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        if (raw.size() >= 2 && raw.front() == '<' && raw.back() == '>')
            raw = raw.substr(1, raw.size() - 2);
        return raw;
    }
    const auto text = canonicalMessageIdText(QString::fromUtf8(raw.data(), qsizetype(raw.size())));
    if (!text)
        return {};
    const std::string_view stored = keep(text->toUtf8());
    return stored.substr(1, stored.size() - 2);
}

// Reads what grouping needs from one message; false for a duplicate.
bool Builder::readItem(const mail::MessagePtr &message, Item &item)
{
    bool added;
    if (!message)
        return false;
    std::string_view idValue;
    bool haveId = false, haveReferences = false;
    for (const mail::HeaderField &field : message->headers().fields()) {
        if (!haveId && nameIs(field.name, "message-id")) {
            idValue = headerValue(field);
            haveId = true;
        } else if (_bySubject && !haveReferences && nameIs(field.name, "references")) {
            item.references = headerValue(field);
            haveReferences = true;
        } else if (_bySubject && !item.hasInReplyTo && nameIs(field.name, "in-reply-to")) {
            item.inReplyTo = headerValue(field);
            item.hasInReplyTo = true;
        }
    }
    std::string_view envelopeId;
    bool envelopeRead = false;
    auto readEnvelope = [&] {
        if (!envelopeRead && message->envelope() && message->envelope()->messageId)
            envelopeId = trimmedView(keep(message->envelope()->messageId->toUtf8()));
        envelopeRead = true;
    };

    item.canonical = haveId ? canonicalOf(idValue) : std::string_view();
    if (item.canonical.empty()) {
        readEnvelope();
        item.canonical = canonicalOf(envelopeId);
    }
    if (!item.canonical.empty()) {
        int account = 0;
        if (_accountIdOf) {
            const QString id = _accountIdOf(*message).value_or(QString());
            auto it = _accounts.constFind(id);
            if (it == _accounts.constEnd())
                it = _accounts.insert(id, int(_accounts.size()));
            account = *it;
        }
        // A repeated object has the same account and Message-ID, so this also drops it.
        _seenIds.emplace({account, item.canonical}, 0, added);
        if (!added)
            return false;
    } else {
        _seenObjects.emplace(message.get(), 0, added);
        if (!added)
            return false;
    }

    item.message = &message;
    if (haveId && !idValue.empty()) {
        item.key = idValue;
    } else {
        readEnvelope();
        if (!envelopeId.empty())
            item.key = envelopeId;
        else if (const auto guid = message->guid())
            item.key = keep("guid:" + QByteArray::number(*guid));
        else
            item.key = keep("object:" + QByteArray::number(message->serial()));
    }

    if (const auto subject = message->subject()) {
        // The view points into the subject the message keeps, or into our storage.
        QString normalised;
        QStringView view = normalizeSubjectView(*subject, normalised);
        if (!normalised.isNull()) {
            _textStorage.push_back(std::move(normalised));
            view = _textStorage.back();
        }
        item.subject = internSubject(view);
    }
    const auto date = message->date();
    item.date = date ? date->time_since_epoch().count() : 0;
    item.order = message->uid().value_or(message->sequenceNumber().value_or(0));
    return true;
}

int Builder::node(std::string_view key)
{
    bool added;
    const int id = _nodes.emplace(key, int(_parent.size()), added);
    if (added)
        _parent.push_back(id);
    return id;
}

int Builder::root(int id)
{
    int top = id;
    while (_parent[top] != top)
        top = _parent[top];
    while (_parent[id] != top) {
        const int next = _parent[id];
        _parent[id] = top;
        id = next;
    }
    return top;
}

void Builder::join(int a, int b)
{
    const int rootA = root(a);
    const int rootB = root(b);
    if (rootA != rootB)
        _parent[rootB] = rootA; // the first argument's root wins
}

// Joins the message with every "<…>" ("<[^>]+>", brackets and case kept) of its References, a
// blank and its In-Reply-To.
void Builder::joinLinks(Item &item)
{
    auto scan = [&](std::string_view text) -> std::size_t {
        std::size_t open = text.find('<');
        while (open != std::string_view::npos) {
            const std::size_t close = text.find('>', open + 1);
            if (close == std::string_view::npos)
                return open; // an id left open: it may end in the other header
            if (close > open + 1)
                join(item.node, node(text.substr(open, close - open + 1)));
            open = text.find('<', close > open + 1 ? close + 1 : open + 1);
        }
        return std::string_view::npos;
    };
    const std::size_t open = scan(item.references);
    if (open == std::string_view::npos) {
        scan(item.inReplyTo);
        return;
    }
    // Rare: References ends inside an id, so the id runs on through the blank into In-Reply-To.
    const std::size_t close = item.inReplyTo.find('>');
    if (close == std::string_view::npos)
        return;
    QByteArray joined(item.references.data() + open, qsizetype(item.references.size() - open));
    joined += ' ';
    joined.append(item.inReplyTo.data(), qsizetype(close + 1));
    join(item.node, node(keep(std::move(joined))));
    scan(item.inReplyTo.substr(close + 1));
}

const QString &Builder::subjectString(int id)
{
    if (std::size_t(id) >= _subjectStrings.size())
        _subjectStrings.resize(_subjectTexts.size());
    QString &text = _subjectStrings[std::size_t(id)];
    if (text.isNull())
        text = _subjectTexts[std::size_t(id)].toString();
    return text;
}

int Builder::internSubject(QStringView subject)
{
    if (subject.isEmpty())
        return -1;
    bool added;
    const int id = _subjects.emplace(subject, int(_subjectTexts.size()), added);
    if (added) {
        _subjectTexts.push_back(subject);
        const QString folded = subject.toString().toLower();
        auto it = _folded.constFind(folded);
        if (it == _folded.constEnd())
            it = _folded.insert(folded, int(_folded.size()));
        _foldedSubjects.push_back(*it);
    }
    return id;
}

int Builder::addressInfo(const mail::Address &address)
{
    bool added;
    const int id = _addressIds.emplace(address.email, int(_addresses.size()), added);
    if (!added)
        return id;
    AddressInfo info;
    info.lowered = address.email.toLower();
    auto lowered = _loweredIds.constFind(info.lowered);
    if (lowered == _loweredIds.constEnd()) {
        lowered = _loweredIds.insert(info.lowered, int(_loweredTexts.size()));
        _loweredTexts.push_back(info.lowered);
    }
    info.loweredId = *lowered;
    const QString canonical = canonicalMailboxAddress(address.email);
    auto form = _canonicalIds.constFind(canonical);
    if (form == _canonicalIds.constEnd())
        form = _canonicalIds.insert(canonical, int(_canonicalIds.size()));
    info.canonicalId = *form;
    info.own = _own.contains(canonical);
    _addresses.push_back(std::move(info));
    return id;
}

void Builder::readAddresses(Item &item)
{
    if (item.addressesBegin >= 0)
        return;
    item.addressesBegin = int(_itemAddresses.size());
    // The lists are the ones the message keeps, so pointers into them stay valid.
    const mail::Message &message = **item.message;
    for (const mail::AddressList &list : {message.from(), message.to(), message.cc()}) {
        for (const mail::Address &address : list)
            _itemAddresses.push_back({&address, addressInfo(address)});
    }
    item.addressesEnd = int(_itemAddresses.size());
}

int Builder::peopleOf(Item &item)
{
    if (item.people >= 0)
        return item.people;
    readAddresses(item);
    _scratch.clear();
    _scratchAll.clear();
    for (int i = item.addressesBegin; i < item.addressesEnd; ++i) {
        const AddressInfo &info = _addresses[std::size_t(_itemAddresses[std::size_t(i)].info)];
        _scratchAll.push_back(info.loweredId);
        if (!info.own)
            _scratch.push_back(info.loweredId);
    }
    std::vector<int> &key = _scratch.empty() ? _scratchAll : _scratch;
    if (key.empty()) {
        // No address at all: a key of its own, or shared with copies of the same Message-ID.
        const QString text =
            QStringLiteral("unknown:") +
            (item.canonical.empty()
                 ? QString::number((*item.message)->serial())
                 : u'<' +
                       QString::fromUtf8(item.canonical.data(), qsizetype(item.canonical.size()))
                           .toLower() +
                       u'>');
        auto it = _unknownIds.constFind(text);
        if (it == _unknownIds.constEnd()) {
            it = _unknownIds.insert(text, int(_unknownKeys.size()));
            _unknownKeys.push_back(text);
        }
        key.push_back(-(*it + 1));
    } else {
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
    }
    std::uint64_t hash = key.size();
    for (int id : key)
        hash = mixBits(hash * 31 + std::uint64_t(std::uint32_t(id)));
    bool added;
    int &head = _peopleByHash.emplace(hash, -1, added);
    for (int candidate = head; candidate >= 0; candidate = _peopleNext[std::size_t(candidate)]) {
        const auto [offset, size] = _peopleSpans[std::size_t(candidate)];
        if (std::size_t(size) == key.size() &&
            std::equal(key.begin(), key.end(), _peoplePool.begin() + offset)) {
            item.people = candidate;
            return candidate;
        }
    }
    const int id = int(_peopleSpans.size());
    _peopleSpans.emplace_back(int(_peoplePool.size()), int(key.size()));
    _peoplePool.insert(_peoplePool.end(), key.begin(), key.end());
    _peopleNext.push_back(head);
    head = id;
    item.people = id;
    return id;
}

QString Builder::peopleText(int people) const
{
    const auto [offset, size] = _peopleSpans[std::size_t(people)];
    const int first = _peoplePool[std::size_t(offset)];
    if (size == 1 && first < 0)
        return _unknownKeys[std::size_t(-first - 1)];
    // Lowered ids are numbered in order of appearance; the key sorts the addresses themselves.
    std::vector<const QString *> emails;
    emails.reserve(std::size_t(size));
    for (int i = 0; i < size; ++i)
        emails.push_back(&_loweredTexts[std::size_t(_peoplePool[std::size_t(offset + i)])]);
    std::sort(emails.begin(), emails.end(),
              [](const QString *a, const QString *b) { return *a < *b; });
    QString text;
    for (const QString *email : emails) {
        if (!text.isEmpty())
            text += u'|';
        text += *email;
    }
    return text;
}

mail::AddressList Builder::participantsFor(const Item *const *begin, const Item *const *end)
{
    // Recorded by comparable form (or by lowered e-mail in the fallback); a later address with
    // the same form replaces the earlier one. The stamps tell which forms this call recorded.
    int &stamp = _participantStamp;
    ++stamp;
    _recorded.clear();
    _recordedInfo.clear();
    auto record = [&](int form, const ItemAddress &entry) {
        if (std::size_t(form) >= _formStamp.size()) {
            _formStamp.resize(std::size_t(form) + 1, 0);
            _formSlot.resize(std::size_t(form) + 1, 0);
        }
        if (_formStamp[std::size_t(form)] == stamp) {
            const std::size_t slot = std::size_t(_formSlot[std::size_t(form)]);
            _recorded[slot] = entry.address;
            _recordedInfo[slot] = entry.info;
            return;
        }
        _formStamp[std::size_t(form)] = stamp;
        _formSlot[std::size_t(form)] = int(_recorded.size());
        _recorded.push_back(entry.address);
        _recordedInfo.push_back(entry.info);
    };
    for (auto it = begin; it != end; ++it) {
        for (int i = (*it)->addressesBegin; i < (*it)->addressesEnd; ++i) {
            const ItemAddress &entry = _itemAddresses[std::size_t(i)];
            const AddressInfo &info = _addresses[std::size_t(entry.info)];
            if (!info.own)
                record(info.canonicalId, entry);
        }
    }
    if (_recorded.empty()) {
        ++stamp; // lowered ids are another numbering: start afresh
        for (auto it = begin; it != end; ++it) {
            for (int i = (*it)->addressesBegin; i < (*it)->addressesEnd; ++i) {
                const ItemAddress &entry = _itemAddresses[std::size_t(i)];
                record(_addresses[std::size_t(entry.info)].loweredId, entry);
            }
        }
    }
    std::vector<std::size_t> &order = _order;
    order.resize(_recorded.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return _addresses[std::size_t(_recordedInfo[a])].lowered <
               _addresses[std::size_t(_recordedInfo[b])].lowered;
    });
    mail::AddressList participants;
    participants.reserve(qsizetype(order.size()));
    for (std::size_t i : order)
        participants.append(*_recorded[i]);
    return participants;
}

QList<EmailThread> Builder::build(const QList<mail::MessagePtr> &messages)
{
    const std::size_t count = std::size_t(messages.size());
    std::vector<Item> items;
    items.reserve(count);
    _seenObjects.reserve(count / 16);
    _seenIds.reserve(count);
    _subjects.reserve(count / 2);
    _nodes.reserve(count * 2);
    _parent.reserve(count * 2);
    _folded.reserve(qsizetype(count / 2));
    _addressIds.reserve(count / 4);
    _loweredIds.reserve(qsizetype(count / 4));
    _canonicalIds.reserve(qsizetype(count / 4));
    _peopleByHash.reserve(count / 4);
    _itemAddresses.reserve(count * 3);
    for (const mail::MessagePtr &message : messages) {
        Item item;
        if (readItem(message, item))
            items.push_back(item);
    }

    for (Item &item : items) {
        item.node = node(item.key);
        if (_bySubject)
            joinLinks(item);
    }

    if (_bySubject) {
        FlatMap<std::uint64_t, int, NumberHash> bySubjectAndPeople;
        bySubjectAndPeople.reserve(items.size());
        for (Item &item : items) {
            if (item.subject < 0)
                continue;
            const int r = root(item.node);
            const std::uint64_t key =
                (std::uint64_t(std::uint32_t(item.subject)) << 32) | std::uint32_t(peopleOf(item));
            bool added;
            const int recorded = bySubjectAndPeople.emplace(key, r, added);
            if (!added)
                join(recorded, r);
        }
    }

    // Groups in order of first appearance, messages in input order, laid out by counting.
    std::vector<int> groupSizes;
    {
        FlatMap<std::uint64_t, int, NumberHash> byKey;
        byKey.reserve(items.size());
        for (Item &item : items) {
            const int key = _bySubject ? root(item.node) : peopleOf(item);
            bool added;
            item.group =
                byKey.emplace(std::uint64_t(std::uint32_t(key)), int(groupSizes.size()), added);
            if (added)
                groupSizes.push_back(0);
            ++groupSizes[std::size_t(item.group)];
        }
    }
    std::vector<int> groupStart(groupSizes.size() + 1, 0);
    for (std::size_t g = 0; g < groupSizes.size(); ++g)
        groupStart[g + 1] = groupStart[g] + groupSizes[g];
    std::vector<const Item *> ordered(items.size());
    {
        std::vector<int> fill(groupStart.begin(), groupStart.end() - 1);
        for (const Item &item : items)
            ordered[std::size_t(fill[std::size_t(item.group)]++)] = &item;
    }

    std::vector<std::pair<qint64, EmailThread>> built;
    built.reserve(groupSizes.size());
    const int noSubject = internSubject(noSubjectText);
    const Item *const base = items.data();
    int foldedStamp = 0;
    for (std::size_t g = 0; g < groupSizes.size(); ++g) {
        const Item **begin = ordered.data() + groupStart[g];
        const Item **end = ordered.data() + groupStart[g + 1];
        // Input order breaks the remaining ties, as a stable sort would.
        std::sort(begin, end, [base](const Item *a, const Item *b) {
            if (a->date != b->date)
                return a->date < b->date;
            if (a->order != b->order)
                return a->order < b->order;
            return a - base < b - base;
        });
        const Item &oldest = **begin;
        const Item &newest = *end[-1];
        EmailThread thread;
        thread.id = _bySubject ? QString::fromUtf8(oldest.key.data(), qsizetype(oldest.key.size()))
                               : QStringLiteral("people:") + peopleText(oldest.people);
        thread.subject = newest.subject < 0 ? noSubjectText : subjectString(newest.subject);
        thread.messages.reserve(end - begin);
        ++foldedStamp;
        for (const Item **it = begin; it != end; ++it) {
            const Item &item = **it;
            thread.messages.append(*item.message);
            const int subject = item.subject < 0 ? noSubject : item.subject;
            const std::size_t folded = std::size_t(_foldedSubjects[std::size_t(subject)]);
            if (folded >= _foldedStamp.size())
                _foldedStamp.resize(folded + 1, 0);
            if (_foldedStamp[folded] != foldedStamp) {
                _foldedStamp[folded] = foldedStamp;
                thread.subjects.append(subject == noSubject ? noSubjectText
                                                            : subjectString(subject));
            }
            readAddresses(const_cast<Item &>(item));
        }
        thread.participants = participantsFor(begin, end);
        built.emplace_back(newest.date, std::move(thread));
    }
    std::stable_sort(built.begin(), built.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });

    QList<EmailThread> threads;
    threads.reserve(qsizetype(built.size()));
    for (auto &entry : built)
        threads.append(std::move(entry.second));
    return threads;
}

} // namespace

QList<EmailThread> buildThreads(const QList<mail::MessagePtr> &messages,
                                ConversationGrouping grouping, const AccountIdOf &accountIdOf,
                                const QStringList &ownAddresses)
{
    return Builder(grouping, accountIdOf, ownAddresses).build(messages);
}

} // namespace tolvane
