/*
 * Reads a stored journal of pending inbox-read intents, which may come in several shapes, and
 * writes single intents as JSON. parseJournal accepts a JSON text or a list of JSON texts, unwraps
 * an object holding its list under "intents", "pending" or "records", and refuses a version above
 * 1. tryFromJson reads each record under several alternative field names and drops records without
 * account, mailbox or creation time; normalisePendingInboxReadIntents then keeps one intent per
 * account and mailbox. journalNonNegativeInt and journalDateTime read numbers and times given
 * either as numbers or as strings.
 */
#include "app/services/stores/pending_inbox_read_intent.h"

#include <QHash>

#include <cmath>
#include <initializer_list>

namespace tolvane {

namespace {

// Times outside ±100,000,000 days around the epoch are not representable as stored times.
constexpr double maxEpochMilliseconds = 8.64e15;

// Keys are tried in order, and a key holding null counts as absent: {"accountId": null, "account":
// "a"} yields "a".
const Json *firstNonNull(const Json &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const auto it = object.find(key);
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

std::optional<QString> nonEmptyString(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    const QString text = toQString(*value).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Base 10 only, with surrounding blanks allowed; "12abc" and values beyond the 64-bit range give
// none.
std::optional<std::int64_t> parseDecimal(const QString &text)
{
    bool ok = false;
    const qlonglong number = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return std::int64_t(number);
}

// The magnitude picks the unit: below 1e11 seconds, from 1e14 microseconds, otherwise
// milliseconds; 1700000000 reads as seconds and 1700000000000 as milliseconds. Fractions are cut
// toward zero first, and the range check is made in milliseconds.
std::optional<Instant> fromEpochNumber(double number)
{
    if (!std::isfinite(number))
        return std::nullopt;
    const double v = std::trunc(number);
    const double magnitude = std::fabs(v);
    double milliseconds;
    if (magnitude < 1e11)
        milliseconds = v * 1000.0;
    else if (magnitude >= 1e14)
        milliseconds = v / 1000.0;
    else
        milliseconds = v;
    if (std::fabs(milliseconds) > maxEpochMilliseconds)
        return std::nullopt;
    if (magnitude >= 1e14)
        return Instant(std::chrono::microseconds(std::int64_t(v)));
    if (magnitude < 1e11)
        return Instant(std::chrono::seconds(std::int64_t(v)));
    return Instant(std::chrono::milliseconds(std::int64_t(v)));
}

// Parses what the journal key holds into the JSON value to read records from; none when the
// stored value is not JSON at all.
struct ParsedJournal
{
    bool readable = true;
    Json records; // null when there is nothing to read
};

// An absent value is readable with null records, so it yields no intents without being unreadable.
// A list element that is not a string makes the whole journal unreadable, while a string that
// fails to parse becomes a null record that tryFromJson later drops.
ParsedJournal parseJournal(const std::optional<Json> &stored)
{
    ParsedJournal result;
    if (!stored)
        return result;
    Json parsed;
    if (stored->is_string()) {
        try {
            parsed = parseJson(toQString(*stored).toUtf8());
        } catch (const JsonError &) {
            result.readable = false;
            return result;
        }
    } else if (stored->is_array()) {
        // An earlier shape: a list of JSON texts, one record each.
        parsed = Json::array();
        for (const Json &element : *stored) {
            if (!element.is_string()) {
                result.readable = false;
                return result;
            }
            try {
                parsed.push_back(parseJson(toQString(element).toUtf8()));
            } catch (const JsonError &) {
                parsed.push_back(nullptr);
            }
        }
    } else {
        result.readable = false;
        return result;
    }

    if (parsed.is_object()) {
        if (const auto it = parsed.find("version"); it != parsed.end()) {
            const auto version = journalNonNegativeInt(*it);
            // A missing or non-numeric version is accepted; only a readable version above 1
            // refuses the journal.
            if (version && *version > 1) {
                result.readable = false;
                return result;
            }
        }
        const Json *records = firstNonNull(parsed, {"intents", "pending", "records"});
        parsed = records ? *records : Json();
    }
    // An object without any of the list keys ends here as null and so counts as unreadable.
    if (!parsed.is_array()) {
        result.readable = false;
        return result;
    }
    result.records = std::move(parsed);
    return result;
}

} // namespace

// Absent optional numbers are left out, and createdAt is written as ISO 8601 text, the first form
// journalDateTime tries.
Json PendingInboxReadIntent::toJson() const
{
    Json o = Json::object();
    o["accountId"] = tolvane::toJson(accountId);
    o["mailboxPath"] = tolvane::toJson(mailboxPath);
    if (uidValidity)
        o["uidValidity"] = *uidValidity;
    if (throughUid)
        o["throughUid"] = *throughUid;
    o["createdAt"] = tolvane::toJson(toIso8601(createdAt));
    return o;
}

std::optional<PendingInboxReadIntent> PendingInboxReadIntent::tryFromJson(const Json &element)
{
    if (!element.is_object())
        return std::nullopt;
    const auto account = nonEmptyString(firstNonNull(element, {"accountId", "account"}));
    const auto mailbox = nonEmptyString(firstNonNull(element, {"mailboxPath", "mailbox", "path"}));
    if (!account || !mailbox)
        return std::nullopt;
    const Json *createdValue =
        firstNonNull(element, {"createdAt", "createdAtEpochMs", "timestamp", "requestedAt"});
    const auto created = createdValue ? journalDateTime(*createdValue) : std::nullopt;
    if (!created)
        return std::nullopt;
    PendingInboxReadIntent intent;
    intent.accountId = *account;
    intent.mailboxPath = *mailbox;
    // A present but negative or unreadable number leaves the field absent instead of rejecting the
    // record.
    if (const Json *v = firstNonNull(element, {"uidValidity", "uid_validity"}))
        intent.uidValidity = journalNonNegativeInt(*v);
    if (const Json *v = firstNonNull(element, {"throughUid", "through_uid", "cutoffUid"}))
        intent.throughUid = journalNonNegativeInt(*v);
    intent.createdAt = *created;
    return intent;
}

size_t qHash(const PendingInboxReadIntent &intent, size_t seed) noexcept
{
    // An absent uidValidity or throughUid hashes like -1.
    return qHashMulti(seed, intent.accountId, intent.mailboxPath, intent.uidValidity.value_or(-1),
                      intent.throughUid.value_or(-1),
                      qint64(intent.createdAt.time_since_epoch().count()));
}

// Records with a blank account or mailbox or a negative number are dropped. The rest are keyed on
// the exact account and mailbox text joined by a NUL; each key keeps its first position, and a
// later intent with an equal or newer createdAt replaces it, so t=5 followed by t=3 keeps the
// first.
std::vector<PendingInboxReadIntent>
normalisePendingInboxReadIntents(const std::vector<PendingInboxReadIntent> &intents)
{
    std::vector<PendingInboxReadIntent> result;
    QHash<QString, qsizetype> positions;
    for (const auto &intent : intents) {
        if (intent.accountId.trimmed().isEmpty() || intent.mailboxPath.trimmed().isEmpty())
            continue;
        if ((intent.uidValidity && *intent.uidValidity < 0) ||
            (intent.throughUid && *intent.throughUid < 0))
            continue;
        const QString key = intent.accountId + QChar(u'\0') + intent.mailboxPath;
        const auto found = positions.constFind(key);
        if (found == positions.cend()) {
            positions.insert(key, qsizetype(result.size()));
            result.push_back(intent);
        } else if (intent.createdAt >= result[std::size_t(*found)].createdAt) {
            result[std::size_t(*found)] = intent;
        }
    }
    return result;
}

std::vector<PendingInboxReadIntent> readPendingInboxReadJournal(const std::optional<Json> &stored)
{
    const ParsedJournal journal = parseJournal(stored);
    if (!journal.readable || !journal.records.is_array())
        return {};
    std::vector<PendingInboxReadIntent> intents;
    for (const Json &element : journal.records)
        if (auto intent = PendingInboxReadIntent::tryFromJson(element))
            intents.push_back(std::move(*intent));
    return normalisePendingInboxReadIntents(intents);
}

bool pendingInboxReadJournalIsUnreadable(const std::optional<Json> &stored)
{
    return !parseJournal(stored).readable;
}

std::optional<std::int64_t> journalNonNegativeInt(const Json &value)
{
    std::optional<std::int64_t> number;
    // Unsigned values above INT64_MAX give none, floats are cut toward zero within ±9.2e18, and
    // strings go through parseDecimal; -0.5 becomes 0 and is accepted, while "-1" gives none.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::uint64_t(INT64_MAX))
            number = std::int64_t(n);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && std::fabs(v) < 9.2e18)
            number = std::int64_t(std::trunc(v));
    } else if (value.is_string()) {
        number = parseDecimal(toQString(value));
    }
    if (number && *number < 0)
        return std::nullopt;
    return number;
}

std::optional<Instant> journalDateTime(const Json &value)
{
    if (value.is_string()) {
        const QString text = toQString(value);
        if (const auto parsed = fromIso8601(text))
            return parsed;
        // Decimal text goes through the same unit rules as a JSON number.
        if (const auto number = parseDecimal(text))
            return fromEpochNumber(double(*number));
        return std::nullopt;
    }
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        // Integers are read exactly: a double would round microsecond values.
        const std::int64_t v = value.get<std::int64_t>();
        // The double only checks the range; the result below is built from the exact integer. The
        // check also bounds v far from INT64_MIN, so negating it next cannot overflow.
        const auto approximate = fromEpochNumber(double(v));
        if (!approximate)
            return std::nullopt;
        const std::int64_t magnitude = v < 0 ? -v : v;
        if (magnitude < 100000000000LL)
            return Instant(std::chrono::seconds(v));
        if (magnitude >= 100000000000000LL)
            return Instant(std::chrono::microseconds(v));
        return Instant(std::chrono::milliseconds(v));
    }
    // Unsigned integers and floats are read as doubles.
    if (value.is_number())
        return fromEpochNumber(value.get<double>());
    return std::nullopt;
}

} // namespace tolvane
