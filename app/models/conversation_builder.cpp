// buildThreads: grouping messages into conversations.
//
// This runs on the UI thread on every rebuild of the thread index, over every message of the
// folders in view, and most of those messages were grouped by the rebuild before. So what
// grouping needs from a message (its keys, reference ids, normalised subject and addresses) is
// worked out once and kept on the message as `MessageFacts`, dropped by the message whenever its
// headers or envelope change. Every text in those facts is numbered once per process in one
// token table, so a rebuild compares and hashes numbers only: the union-find, the duplicate check
// and the groups are arrays indexed by token. What may change without the headers changing
// (UID, sequence number, the client's global number, the user's own addresses, the account of
// a message) is read on every call.

#include "app/models/email_thread.h"
#include "app/models/flat_hash.h"
#include "app/models/message_identity.h"

#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace tolvane {

namespace {

using detail::FlatMap;
using detail::mixBits;
using detail::TokenTable;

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

// A text's UTF-16 units as bytes: texts (subjects, addresses) are numbered in this form, which
// is exact where a UTF-8 round trip would not be.
std::string_view unitsOf(QStringView text)
{
    return {reinterpret_cast<const char *>(text.utf16()), std::size_t(text.size()) * 2};
}

std::u16string_view unitsView(std::string_view bytes)
{
    // Tokens start on an 8-byte boundary (TokenTable), so the units are aligned.
    return {reinterpret_cast<const char16_t *>(bytes.data()), bytes.size() / 2};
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

struct NumberHash
{
    std::size_t operator()(std::uint64_t value) const { return mixBits(value); }
};

// What grouping needs from one message, derived from its headers and envelope only.
struct MessageFacts final : mail::Message::DerivedData
{
    struct AddressEntry
    {
        const mail::Address *address; // into the lists below
        int lowered;                  // token of the lower-cased e-mail
        int canonical;                // token of canonicalMailboxAddress
    };

    quint64 serial = 0;          // unique to these facts within the process
    std::uint32_t epoch = 0;     // the token numbering these facts use
    std::uint32_t takenCall = 0; // the call that last took this very object
    int key = -1;                // the Message-ID as received, trimmed; -1 when blank or missing
    int canonical = -1;          // the canonical Message-ID; -1 when none
    int subject = -1;            // the normalised subject; -1 when empty
    int foldedSubject = -1;      // its lower-case form
    int people = -1;             // participant key, for the own addresses `peopleOwnSet`
    int peopleOwnSet = -1;
    qint64 date = 0;                     // microseconds since 1970; 0 without a date
    QVarLengthArray<int, 12> references; // distinct "<…>" of References and In-Reply-To
    QVarLengthArray<AddressEntry, 4> addresses;
    QString subjectText;
    QString keyText;         // `key` as text, made when first needed
    QStringList subjectList; // {subjectText}, made when first needed
    mail::AddressList from, to, cc;
    // The participants of the last conversation this message was the oldest of, and the
    // addresses they were made of (facts serial and index).
    mail::AddressList participants;
    QVarLengthArray<std::pair<quint64, int>, 2> participantsKey;
    // The fallback key of a message without a Message-ID, for the global number it was made for.
    int fallbackKey = -1;
    std::optional<qint64> fallbackGuid;
};

// A set of other people: the sorted tokens of their lower-cased e-mails, or, for a message
// without addresses, one negative number standing for the token of its "unknown:…" text.
struct PeopleSet
{
    int offset;
    int size;
    int next;   // the next set with the same hash
    QString id; // "people:…", made when first needed
};

struct Item
{
    const mail::MessagePtr *message;
    MessageFacts *facts;
    qint64 date;
    qint64 order;
    int key;
    int people; // -1 until needed
    int subject;
    int foldedSubject;
    int group;
};

// A value of one call in an array indexed by token (or people set); stale for other calls.
struct CallSlot
{
    std::uint32_t call = 0;
    int value = 0;
};

struct StampSlot
{
    std::uint32_t stamp = 0;
    int slot = 0;
};

// Everything kept between calls: the token numbering and the scratch arrays indexed by token.
// One lock serialises the (rare) callers on several threads; it is held for a whole call.
struct Registry
{
    std::mutex mutex;
    std::uint32_t epoch = 1;
    TokenTable tokens;
    FlatMap<int, std::pair<int, int>, NumberHash> addressForms; // e-mail -> lowered, canonical

    std::vector<int> peoplePool;
    std::vector<PeopleSet> people;
    FlatMap<std::uint64_t, int, NumberHash> peopleByHash; // -> the first set with that hash
    std::vector<std::vector<int>> ownSets;

    quint64 factsMade = 0;
    std::size_t mostMessages = 0;
    std::uint32_t call = 0;
    std::uint32_t stamp = 0;
    std::vector<CallSlot> taken;  // canonical Message-ID -> the first account that had it
    std::vector<CallSlot> parent; // thread key -> its parent in the union-find
    std::vector<CallSlot> rootGroups;
    std::vector<CallSlot> peopleGroups;
    std::vector<std::uint32_t> ownCall;
    std::vector<StampSlot> formStamps;
    std::vector<std::uint32_t> foldedStamps;

    // Room for the next call.
    std::vector<Item> items;
    std::vector<Item *> ordered;
    std::vector<int> groupSizes, groupStart, groupFill;
    std::vector<std::pair<qint64, int>> groupOrder;
    FlatMap<std::uint64_t, int, NumberHash> bySubjectAndPeople;
    std::vector<const Item *> sequence;
    std::vector<char> opensGroup;

    // Forgets every number (the facts on messages go stale and are worked out again).
    void reset()
    {
        epoch = epoch + 1 == 0 ? 1 : epoch + 1;
        tokens.clear();
        addressForms = decltype(addressForms)();
        peoplePool.clear();
        people.clear();
        peopleByHash = decltype(peopleByHash)();
        ownSets.clear();
        call = stamp = 0;
        taken.clear();
        parent.clear();
        rootGroups.clear();
        peopleGroups.clear();
        ownCall.clear();
        formStamps.clear();
        foldedStamps.clear();
    }

    // A fresh stamp for the per-group scratch arrays; they are cleared when the counter wraps.
    std::uint32_t nextStamp()
    {
        if (++stamp == 0) {
            std::fill(formStamps.begin(), formStamps.end(), StampSlot());
            std::fill(foldedStamps.begin(), foldedStamps.end(), 0);
            stamp = 1;
        }
        return stamp;
    }
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// The tag under which the facts are kept on a message.
const char factsOwner = 0;

class Builder
{
public:
    Builder(Registry &registry, ConversationGrouping grouping, const AccountIdOf &accountIdOf)
        : _r(registry), _bySubject(grouping == ConversationGrouping::subject),
          _accountIdOf(accountIdOf)
    {}

    QList<EmailThread> build(const QList<mail::MessagePtr> &messages,
                             const QStringList &ownAddresses);

private:
    MessageFacts *factsOf(const mail::Message &message);
    void readFacts(const mail::Message &message, MessageFacts &facts);
    int canonicalOf(std::string_view raw);
    void readReferences(MessageFacts &facts, std::string_view references,
                        std::string_view inReplyTo);
    std::pair<int, int> addressForm(const QString &email);
    int textToken(QStringView text) { return _r.tokens.intern(unitsOf(text)); }

    void useOwnAddresses(const QStringList &ownAddresses);
    bool isOwn(int canonical) const { return _r.ownCall[std::size_t(canonical)] == _call; }
    int accountOf(const mail::Message &message);
    int keyOf(const mail::Message &message, MessageFacts &facts);
    QString keyTextOf(const Item &item);

    int root(int id);
    void join(int a, int b);
    void ensureNode(int id)
    {
        CallSlot &node = _r.parent[std::size_t(id)];
        if (node.call != _call)
            node = {_call, id};
    }

    int peopleOf(Item &item);
    int internPeople(const int *begin, const int *end);
    const QString &peopleId(int people);
    mail::AddressList participantsFor(const Item *const *begin, const Item *const *end);

    Registry &_r;
    const bool _bySubject;
    const AccountIdOf &_accountIdOf;
    std::uint32_t _call = 0;
    int _ownSet = -1;

    QHash<QString, int> _accounts;
    QString _lastAccount;
    int _lastAccountIndex = -1;
    FlatMap<std::uint64_t, char, NumberHash> _takenElsewhere; // account and canonical id

    std::vector<int> _scratch;
    std::vector<int> _scratchAll;
    struct Recorded
    {
        const MessageFacts *facts;
        int index; // into its addresses
    };
    std::vector<Recorded> _recorded;
    std::vector<const QString *> _distinctSubjects;
};

// --- facts -----------------------------------------------------------------------------------

MessageFacts *Builder::factsOf(const mail::Message &message)
{
    auto *facts = static_cast<MessageFacts *>(message.derivedData(&factsOwner));
    if (facts && facts->epoch == _r.epoch)
        return facts;
    auto fresh = std::make_unique<MessageFacts>();
    facts = fresh.get();
    readFacts(message, *facts);
    message.setDerivedData(&factsOwner, std::move(fresh));
    return facts;
}

// The canonical Message-ID's token for a raw value. The usual id is ASCII without inner white
// space: its canonical form is then the text between the brackets in ASCII lower case.
int Builder::canonicalOf(std::string_view raw)
{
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
        if (raw.empty())
            return -1;
        QVarLengthArray<char, 128> text(qsizetype(raw.size() + 2));
        text[0] = '<';
        for (std::size_t i = 0; i < raw.size(); ++i)
            text[qsizetype(i + 1)] = asciiLower(raw[i]);
        text[text.size() - 1] = '>';
        return _r.tokens.intern({text.data(), std::size_t(text.size())});
    }
    const auto text = canonicalMessageIdText(QString::fromUtf8(raw.data(), qsizetype(raw.size())));
    if (!text)
        return -1;
    return _r.tokens.intern(viewOf(text->toUtf8()));
}

// Every "<…>" ("<[^>]+>", brackets and case kept) of References, a blank and In-Reply-To.
void Builder::readReferences(MessageFacts &facts, std::string_view references,
                             std::string_view inReplyTo)
{
    auto add = [&](std::string_view id) {
        // Joining with an id already joined, or with the message's own key, changes nothing.
        const int token = _r.tokens.intern(id);
        if (token != facts.key && std::find(facts.references.begin(), facts.references.end(),
                                            token) == facts.references.end())
            facts.references.append(token);
    };
    auto scan = [&](std::string_view text) -> std::size_t {
        std::size_t open = text.find('<');
        while (open != std::string_view::npos) {
            const std::size_t close = text.find('>', open + 1);
            if (close == std::string_view::npos)
                return open; // an id left open: it may end in the other header
            if (close > open + 1)
                add(text.substr(open, close - open + 1));
            open = text.find('<', close > open + 1 ? close + 1 : open + 1);
        }
        return std::string_view::npos;
    };
    const std::size_t open = scan(references);
    if (open == std::string_view::npos) {
        scan(inReplyTo);
        return;
    }
    // Rare: References ends inside an id, so the id runs on through the blank into In-Reply-To.
    const std::size_t close = inReplyTo.find('>');
    if (close == std::string_view::npos)
        return;
    QByteArray joined(references.data() + open, qsizetype(references.size() - open));
    joined += ' ';
    joined.append(inReplyTo.data(), qsizetype(close + 1));
    add(viewOf(joined));
    scan(inReplyTo.substr(close + 1));
}

std::pair<int, int> Builder::addressForm(const QString &email)
{
    bool added;
    std::pair<int, int> &form = _r.addressForms.emplace(textToken(email), {-1, -1}, added);
    if (added)
        form = {textToken(email.toLower()), textToken(canonicalMailboxAddress(email))};
    return form;
}

void Builder::readFacts(const mail::Message &message, MessageFacts &facts)
{
    facts.serial = ++_r.factsMade;
    facts.epoch = _r.epoch;

    // The header values unfolded and trimmed; a view into the message's own bytes when the
    // field is on one line.
    QByteArray unfolded[3];
    auto valueOf = [&](const mail::HeaderField &field, int slot) {
        const QByteArray &raw = field.rawValue;
        if (raw.indexOf('\n') < 0 && raw.indexOf('\r') < 0)
            return trimmedView(viewOf(raw));
        unfolded[slot] = field.value();
        return viewOf(unfolded[slot]);
    };
    std::string_view idValue, references, inReplyTo;
    bool haveId = false, haveReferences = false, haveInReplyTo = false;
    for (const mail::HeaderField &field : message.headers().fields()) {
        if (!haveId && nameIs(field.name, "message-id")) {
            idValue = valueOf(field, 0);
            haveId = true;
        } else if (!haveReferences && nameIs(field.name, "references")) {
            references = valueOf(field, 1);
            haveReferences = true;
        } else if (!haveInReplyTo && nameIs(field.name, "in-reply-to")) {
            inReplyTo = valueOf(field, 2);
            haveInReplyTo = true;
        }
    }
    QByteArray envelopeBytes;
    std::string_view envelopeId;
    if (message.envelope() && message.envelope()->messageId) {
        envelopeBytes = message.envelope()->messageId->toUtf8();
        envelopeId = trimmedView(viewOf(envelopeBytes));
    }

    facts.canonical = haveId ? canonicalOf(idValue) : -1;
    if (facts.canonical < 0)
        facts.canonical = canonicalOf(envelopeId);
    if (haveId && !idValue.empty())
        facts.key = _r.tokens.intern(idValue);
    else if (!envelopeId.empty())
        facts.key = _r.tokens.intern(envelopeId);
    readReferences(facts, references, inReplyTo);

    if (const auto subject = message.subject()) {
        QString storage;
        const QStringView view = normalizeSubjectView(*subject, storage);
        if (!view.isEmpty()) {
            if (!storage.isNull())
                facts.subjectText = std::move(storage);
            else if (view.size() == subject->size())
                facts.subjectText = *subject; // unchanged: shared
            else
                facts.subjectText = view.toString();
            facts.subject = textToken(facts.subjectText);
            facts.foldedSubject = textToken(facts.subjectText.toLower());
        }
    }
    const auto date = message.date();
    facts.date = date ? date->time_since_epoch().count() : 0;

    // The lists are kept here, so pointers into them stay valid.
    facts.from = message.from();
    facts.to = message.to();
    facts.cc = message.cc();
    for (const mail::AddressList *list : {&facts.from, &facts.to, &facts.cc}) {
        for (const mail::Address &address : *list) {
            const auto [lowered, canonical] = addressForm(address.email);
            facts.addresses.append({&address, lowered, canonical});
        }
    }
}

// --- per call values -------------------------------------------------------------------------

void Builder::useOwnAddresses(const QStringList &ownAddresses)
{
    std::vector<int> own;
    own.reserve(std::size_t(ownAddresses.size()));
    for (const QString &address : ownAddresses)
        own.push_back(textToken(canonicalMailboxAddress(address)));
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    const auto known = std::find(_r.ownSets.begin(), _r.ownSets.end(), own);
    _ownSet = int(known - _r.ownSets.begin());
    if (known == _r.ownSets.end())
        _r.ownSets.push_back(own);
    if (_r.ownCall.size() < _r.tokens.size())
        _r.ownCall.resize(_r.tokens.size(), 0);
    for (int token : own)
        _r.ownCall[std::size_t(token)] = _call;
}

int Builder::accountOf(const mail::Message &message)
{
    if (!_accountIdOf)
        return 0;
    const QString id = _accountIdOf(message).value_or(QString());
    if (_lastAccountIndex >= 0 && id == _lastAccount)
        return _lastAccountIndex;
    auto it = _accounts.constFind(id);
    if (it == _accounts.constEnd())
        it = _accounts.insert(id, int(_accounts.size()));
    _lastAccount = id;
    _lastAccountIndex = *it;
    return *it;
}

// The thread key: the Message-ID as received; without one "guid:N" from the mail client's
// global number, else "object:N" unique to the object. The global number may change without
// the headers changing, so the fallback is checked on every call.
int Builder::keyOf(const mail::Message &message, MessageFacts &facts)
{
    if (facts.key >= 0)
        return facts.key;
    const auto guid = message.guid();
    if (facts.fallbackKey < 0 || facts.fallbackGuid != guid) {
        const QByteArray text = guid ? "guid:" + QByteArray::number(*guid)
                                     : "object:" + QByteArray::number(message.serial());
        facts.fallbackKey = _r.tokens.intern(viewOf(text));
        facts.fallbackGuid = guid;
    }
    return facts.fallbackKey;
}

QString Builder::keyTextOf(const Item &item)
{
    const std::string_view text = _r.tokens.text(item.key);
    if (item.key != item.facts->key)
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (item.facts->keyText.isNull())
        item.facts->keyText = QString::fromUtf8(text.data(), qsizetype(text.size()));
    return item.facts->keyText;
}

// --- union-find ------------------------------------------------------------------------------

int Builder::root(int id)
{
    CallSlot *const parent = _r.parent.data();
    int top = id;
    while (parent[top].value != top)
        top = parent[top].value;
    while (parent[id].value != top) {
        const int next = parent[id].value;
        parent[id].value = top;
        id = next;
    }
    return top;
}

void Builder::join(int a, int b)
{
    ensureNode(a);
    ensureNode(b);
    const int rootA = root(a);
    const int rootB = root(b);
    if (rootA != rootB)
        _r.parent[std::size_t(rootB)].value = rootA; // the first argument's root wins
}

// --- people ----------------------------------------------------------------------------------

int Builder::internPeople(const int *begin, const int *end)
{
    std::uint64_t hash = std::uint64_t(end - begin);
    for (const int *it = begin; it != end; ++it)
        hash = mixBits(hash * 31 + std::uint64_t(std::uint32_t(*it)));
    bool added;
    int &head = _r.peopleByHash.emplace(hash, -1, added);
    for (int candidate = head; candidate >= 0; candidate = _r.people[std::size_t(candidate)].next) {
        const PeopleSet &set = _r.people[std::size_t(candidate)];
        if (set.size == end - begin && std::equal(begin, end, _r.peoplePool.begin() + set.offset))
            return candidate;
    }
    const int id = int(_r.people.size());
    _r.people.push_back({int(_r.peoplePool.size()), int(end - begin), head, QString()});
    _r.peoplePool.insert(_r.peoplePool.end(), begin, end);
    head = id;
    return id;
}

// The participant key: the other people's lower-cased e-mails as a set (all of the message's
// when only the user is on it); a key of its own for a message without any address.
int Builder::peopleOf(Item &item)
{
    if (item.people >= 0)
        return item.people;
    MessageFacts &facts = *item.facts;
    if (facts.peopleOwnSet == _ownSet)
        return item.people = facts.people;
    _scratch.clear();
    _scratchAll.clear();
    for (const MessageFacts::AddressEntry &entry : facts.addresses) {
        _scratchAll.push_back(entry.lowered);
        if (!isOwn(entry.canonical))
            _scratch.push_back(entry.lowered);
    }
    std::vector<int> &key = _scratch.empty() ? _scratchAll : _scratch;
    if (key.empty()) {
        // Shared with copies of the same Message-ID, else unique to the object.
        QString text = QStringLiteral("unknown:");
        if (facts.canonical >= 0) {
            const std::string_view id = _r.tokens.text(facts.canonical);
            text += QString::fromUtf8(id.data(), qsizetype(id.size())).toLower();
        } else {
            text += QString::number((*item.message)->serial());
        }
        key.push_back(-(textToken(text) + 1));
    } else {
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
    }
    facts.people = internPeople(key.data(), key.data() + key.size());
    facts.peopleOwnSet = _ownSet;
    return item.people = facts.people;
}

const QString &Builder::peopleId(int people)
{
    PeopleSet &set = _r.people[std::size_t(people)];
    if (!set.id.isNull())
        return set.id;
    const int *tokens = _r.peoplePool.data() + set.offset;
    QString text = QStringLiteral("people:");
    if (set.size == 1 && tokens[0] < 0) {
        text += QStringView(unitsView(_r.tokens.text(-tokens[0] - 1)));
    } else {
        // The set is numbered by token; the key lists the addresses in text order.
        std::vector<std::u16string_view> emails;
        for (int i = 0; i < set.size; ++i)
            emails.push_back(unitsView(_r.tokens.text(tokens[i])));
        std::sort(emails.begin(), emails.end());
        for (std::size_t i = 0; i < emails.size(); ++i) {
            if (i)
                text += u'|';
            text += QStringView(emails[i]);
        }
    }
    set.id = std::move(text);
    return set.id;
}

// The other people of a conversation, recorded by comparable form (or, when there are none, by
// lower-cased e-mail); a later address with the same form replaces the earlier one. Sorted by
// lower-cased e-mail. The list is kept on the oldest message's facts and handed out again while
// it is made of the same addresses of the same facts.
mail::AddressList Builder::participantsFor(const Item *const *begin, const Item *const *end)
{
    _recorded.clear();
    std::uint32_t stamp = _r.nextStamp();
    auto record = [&](int form, const MessageFacts *facts, int index) {
        StampSlot &slot = _r.formStamps[std::size_t(form)];
        if (slot.stamp == stamp) {
            _recorded[std::size_t(slot.slot)] = {facts, index};
            return;
        }
        slot = {stamp, int(_recorded.size())};
        _recorded.push_back({facts, index});
    };
    for (auto it = begin; it != end; ++it) {
        const MessageFacts *facts = (*it)->facts;
        for (int i = 0; i < facts->addresses.size(); ++i) {
            const int canonical = facts->addresses[i].canonical;
            if (!isOwn(canonical))
                record(canonical, facts, i);
        }
    }
    if (_recorded.empty()) {
        stamp = _r.nextStamp();
        for (auto it = begin; it != end; ++it) {
            const MessageFacts *facts = (*it)->facts;
            for (int i = 0; i < facts->addresses.size(); ++i)
                record(facts->addresses[i].lowered, facts, i);
        }
    }
    // A stable insertion sort: there are seldom more than a few.
    const TokenTable &tokens = _r.tokens;
    auto lowered = [](const Recorded &entry) {
        return entry.facts->addresses[entry.index].lowered;
    };
    for (std::size_t i = 1; i < _recorded.size(); ++i) {
        const Recorded entry = _recorded[i];
        const int key = lowered(entry);
        const std::u16string_view text = unitsView(tokens.text(key));
        std::size_t j = i;
        for (; j > 0; --j) {
            const int other = lowered(_recorded[j - 1]);
            if (other == key || !(text < unitsView(tokens.text(other))))
                break;
            _recorded[j] = _recorded[j - 1];
        }
        _recorded[j] = entry;
    }

    MessageFacts &keeper = *(*begin)->facts;
    const bool same =
        keeper.participantsKey.size() == qsizetype(_recorded.size()) &&
        std::equal(_recorded.begin(), _recorded.end(), keeper.participantsKey.begin(),
                   [](const Recorded &entry, const std::pair<quint64, int> &kept) {
                       return entry.facts->serial == kept.first && entry.index == kept.second;
                   });
    if (same)
        return keeper.participants;
    mail::AddressList participants;
    participants.reserve(qsizetype(_recorded.size()));
    keeper.participantsKey.clear();
    for (const Recorded &entry : _recorded) {
        participants.append(*entry.facts->addresses[entry.index].address);
        keeper.participantsKey.append({entry.facts->serial, entry.index});
    }
    keeper.participants = participants;
    return participants;
}

// --- grouping --------------------------------------------------------------------------------

// The messages and their facts lie all over the heap, and each step below touches every one of
// them once: fetching a few items ahead lets those memory reads overlap.
inline void prefetch(const void *address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    Q_UNUSED(address);
#endif
}

// Where a shared pointer keeps its use count; only ever prefetched, so a wrong guess is harmless.
inline const void *controlBlockOf(const mail::MessagePtr &pointer)
{
    static_assert(sizeof(mail::MessagePtr) == 2 * sizeof(void *));
    const void *words[2];
    std::memcpy(words, static_cast<const void *>(&pointer), sizeof words);
    return words[1];
}

// The use count of implicitly shared data sits in a header just before the data.
inline void prefetchShared(const void *data)
{
    prefetch(static_cast<const char *>(data) - 16);
}

inline void prefetchFacts(const MessageFacts *facts)
{
    prefetch(facts);
    prefetch(reinterpret_cast<const char *>(facts) + 64);
    prefetch(reinterpret_cast<const char *>(facts) + 128);
}

QList<EmailThread> Builder::build(const QList<mail::MessagePtr> &messages,
                                  const QStringList &ownAddresses)
{
    const std::size_t count = std::size_t(messages.size());
    _r.mostMessages = std::max(_r.mostMessages, count);
    // Tokens of messages long gone would pile up: start the numbering afresh now and then.
    if (_r.tokens.size() > 4 * _r.mostMessages + 262'144)
        _r.reset();
    if (++_r.call == 0) {
        _r.reset();
        _r.call = 1;
    }
    _call = _r.call;
    useOwnAddresses(ownAddresses);
    const int noSubjectFolded = textToken(noSubjectText.toLower());

    // Facts, keys and duplicates. A repeated object has the same account and Message-ID, so
    // the Message-ID check drops it too; one without a Message-ID is marked on its facts.
    std::vector<Item> &items = _r.items;
    items.clear();
    items.reserve(count);
    const mail::MessagePtr *const input = messages.constData();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 8 < count && input[i + 8]) {
            const char *object = reinterpret_cast<const char *>(input[i + 8].get());
            prefetch(object);
            prefetch(object + sizeof(mail::Message) - 16);
        }
        if (i + 4 < count && input[i + 4])
            prefetch(input[i + 4]->derivedData(&factsOwner));
        const mail::MessagePtr &message = input[i];
        if (!message)
            continue;
        MessageFacts *facts = factsOf(*message);
        if (facts->canonical >= 0) {
            const int account = accountOf(*message);
            if (_r.taken.size() <= std::size_t(facts->canonical))
                _r.taken.resize(_r.tokens.size() + 1024);
            CallSlot &taken = _r.taken[std::size_t(facts->canonical)];
            if (taken.call != _call) {
                taken = {_call, account};
            } else if (taken.value == account) {
                continue;
            } else {
                bool added;
                _takenElsewhere.emplace((std::uint64_t(std::uint32_t(account)) << 32) |
                                            std::uint32_t(facts->canonical),
                                        0, added);
                if (!added)
                    continue;
            }
        } else {
            if (facts->takenCall == _call)
                continue;
            facts->takenCall = _call;
        }
        items.push_back({&message, facts, facts->date,
                         message->uid().value_or(message->sequenceNumber().value_or(0)),
                         keyOf(*message, *facts),
                         facts->peopleOwnSet == _ownSet ? facts->people : -1, facts->subject,
                         facts->foldedSubject, 0});
    }
    // Every token that an array below is indexed by is known now (with some room for more).
    if (const std::size_t tokenCount = _r.tokens.size(); _r.parent.size() < tokenCount) {
        const std::size_t size = tokenCount + tokenCount / 4;
        auto grow = [size](auto &array) {
            if (array.size() < size)
                array.resize(size);
        };
        grow(_r.parent);
        grow(_r.rootGroups);
        grow(_r.ownCall);
        grow(_r.formStamps);
        grow(_r.foldedStamps);
    }
    const std::size_t itemCount = items.size();

    if (_bySubject) {
        CallSlot *const parent = _r.parent.data();
        for (std::size_t i = 0; i < itemCount; ++i) {
            if (i + 6 < itemCount)
                prefetchFacts(items[i + 6].facts);
            if (i + 3 < itemCount) {
                prefetch(&parent[items[i + 3].key]);
                for (int reference : items[i + 3].facts->references)
                    prefetch(&parent[reference]);
            }
            const Item &item = items[i];
            ensureNode(item.key);
            for (int reference : item.facts->references)
                join(item.key, reference);
        }
        // Equal subjects among the same people join; the first root recorded wins.
        FlatMap<std::uint64_t, int, NumberHash> &bySubjectAndPeople = _r.bySubjectAndPeople;
        bySubjectAndPeople.clear();
        for (Item &item : items) {
            if (item.subject < 0)
                continue;
            const int r = root(item.key);
            const std::uint64_t key =
                (std::uint64_t(std::uint32_t(item.subject)) << 32) | std::uint32_t(peopleOf(item));
            bool added;
            const int recorded = bySubjectAndPeople.emplace(key, r, added);
            if (!added)
                join(recorded, r);
        }
    }

    // Groups in order of first appearance, messages in input order, laid out by counting.
    std::vector<int> &groupSizes = _r.groupSizes;
    groupSizes.clear();
    for (std::size_t i = 0; i < itemCount; ++i) {
        Item &item = items[i];
        CallSlot *slot;
        if (_bySubject) {
            if (i + 4 < itemCount)
                prefetch(&_r.parent[std::size_t(items[i + 4].key)]);
            slot = &_r.rootGroups[std::size_t(root(item.key))];
        } else {
            const std::size_t people = std::size_t(peopleOf(item));
            if (people >= _r.peopleGroups.size())
                _r.peopleGroups.resize(std::max(people + 1, _r.people.size()));
            slot = &_r.peopleGroups[people];
        }
        if (slot->call != _call) {
            *slot = {_call, int(groupSizes.size())};
            groupSizes.push_back(0);
        }
        item.group = slot->value;
        ++groupSizes[std::size_t(item.group)];
    }
    const std::size_t groupCount = groupSizes.size();
    std::vector<int> &groupStart = _r.groupStart;
    groupStart.assign(groupCount + 1, 0);
    for (std::size_t g = 0; g < groupCount; ++g)
        groupStart[g + 1] = groupStart[g] + groupSizes[g];
    std::vector<Item *> &ordered = _r.ordered;
    ordered.resize(itemCount);
    {
        std::vector<int> &fill = _r.groupFill;
        fill.assign(groupStart.begin(), groupStart.end() - 1);
        for (Item &item : items)
            ordered[std::size_t(fill[std::size_t(item.group)]++)] = &item;
    }

    // Each group oldest first (input order breaks the remaining ties, as a stable sort would),
    // then the groups newest first by their newest message, ties in order of first appearance.
    const Item *const base = items.data();
    auto earlier = [base](const Item *a, const Item *b) {
        if (a->date != b->date)
            return a->date < b->date;
        if (a->order != b->order)
            return a->order < b->order;
        return a - base < b - base;
    };
    std::vector<std::pair<qint64, int>> &groupOrder = _r.groupOrder;
    groupOrder.resize(groupCount);
    for (std::size_t g = 0; g < groupCount; ++g) {
        Item **begin = ordered.data() + groupStart[g];
        Item **end = ordered.data() + groupStart[g + 1];
        if (end - begin > 1 && !std::is_sorted(begin, end, earlier))
            std::sort(begin, end, earlier);
        groupOrder[g] = {end[-1]->date, int(g)};
    }
    std::sort(groupOrder.begin(), groupOrder.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });

    static const QStringList noSubjectList{noSubjectText};
    QList<EmailThread> threads;
    threads.reserve(qsizetype(groupCount));
    // The messages in the order of the threads, so that the walk can fetch ahead: their facts
    // first, then what the facts point to (shared texts and lists) and the messages' use counts.
    std::vector<const Item *> &sequence = _r.sequence;
    std::vector<char> &opensGroup = _r.opensGroup;
    sequence.clear();
    opensGroup.clear();
    for (const auto &entry : groupOrder) {
        const std::size_t g = std::size_t(entry.second);
        sequence.insert(sequence.end(), ordered.begin() + groupStart[g],
                        ordered.begin() + groupStart[g + 1]);
        opensGroup.push_back(1);
        opensGroup.insert(opensGroup.end(), std::size_t(groupStart[g + 1] - groupStart[g] - 1), 0);
    }
    std::size_t cursor = 0;
    auto fetchAhead = [&] {
        if (cursor + 8 < sequence.size())
            prefetchFacts(sequence[cursor + 8]->facts);
        if (cursor + 4 < sequence.size()) {
            const Item &item = *sequence[cursor + 4];
            prefetch(controlBlockOf(*item.message));
            prefetchShared(item.facts->subjectText.constData());
            if (opensGroup[cursor + 4]) {
                prefetchShared(item.facts->keyText.constData());
                prefetchShared(item.facts->subjectList.constData());
                prefetchShared(item.facts->participants.constData());
            }
        }
        ++cursor;
    };
    std::vector<const QString *> &distinctSubjects = _distinctSubjects;
    for (std::size_t position = 0; position < groupCount; ++position) {
        const int g = groupOrder[position].second;
        Item *const *begin = ordered.data() + groupStart[std::size_t(g)];
        Item *const *end = ordered.data() + groupStart[std::size_t(g) + 1];
        Item &oldest = **begin;
        MessageFacts &newest = *end[-1]->facts;
        EmailThread &thread = threads.emplaceBack();
        thread.id = _bySubject ? keyTextOf(oldest) : peopleId(peopleOf(oldest));
        thread.subject = newest.subject < 0 ? noSubjectText : newest.subjectText;
        thread.messages.reserve(end - begin);
        const std::uint32_t stamp = _r.nextStamp();
        distinctSubjects.clear();
        for (auto it = begin; it != end; ++it) {
            fetchAhead();
            const Item &item = **it;
            thread.messages.append(*item.message);
            const int folded = item.subject < 0 ? noSubjectFolded : item.foldedSubject;
            std::uint32_t &seen = _r.foldedStamps[std::size_t(folded)];
            if (seen != stamp) {
                seen = stamp;
                distinctSubjects.push_back(item.subject < 0 ? &noSubjectText
                                                            : &item.facts->subjectText);
            }
        }
        if (distinctSubjects.size() == 1) {
            // Usually one subject: the list is shared with earlier builds.
            if (oldest.subject < 0) {
                thread.subjects = noSubjectList;
            } else {
                if (oldest.facts->subjectList.isEmpty())
                    oldest.facts->subjectList = QStringList{oldest.facts->subjectText};
                thread.subjects = oldest.facts->subjectList;
            }
        } else {
            thread.subjects.reserve(qsizetype(distinctSubjects.size()));
            for (const QString *subject : distinctSubjects)
                thread.subjects.append(*subject);
        }
        thread.participants = participantsFor(begin, end);
    }
    return threads;
}

} // namespace

QList<EmailThread> buildThreads(const QList<mail::MessagePtr> &messages,
                                ConversationGrouping grouping, const AccountIdOf &accountIdOf,
                                const QStringList &ownAddresses)
{
    Registry &shared = registry();
    const std::lock_guard lock(shared.mutex);
    return Builder(shared, grouping, accountIdOf).build(messages, ownAddresses);
}

} // namespace tolvane
