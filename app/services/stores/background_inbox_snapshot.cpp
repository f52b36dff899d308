/*
 * Serialises a mailbox's messages for a background inbox snapshot as a versioned JSON document.
 * Each message is kept as MIME text along with its uid, sequence number, size and seen/flagged
 * state. A message whose body decodes as neither plain text nor HTML is stored as a rebuilt
 * envelope with a short preview and a marker header, and that header makes _hasRenderableBody
 * false for it when read back. Decoding tolerates damage entry by entry. Merging with the previous
 * snapshot prefers an older full-body copy over a newer envelope-only one, keeps the newer flags
 * and numbers, appends the remaining previous messages and caps the result.
 */
#include "app/services/stores/background_inbox_snapshot.h"

#include "app/models/mailbox_message_index.h"
#include "app/models/preview_text.h"
#include "app/services/session/body_download.h"
#include "base/json.h"
#include "mail/mime/message_builder.h"

#include <cmath>

namespace tolvane {

namespace {

// An absent value is written as JSON null, which truncatedNumber reads back as none.
Json numberOrNull(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A JSON number truncated to an integer; none for null or absent; throws JsonError otherwise.
std::optional<qint64> truncatedNumber(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto n = value->get<std::uint64_t>();
            // Unsigned values above INT64_MAX are rejected rather than wrapped to negative
            // numbers.
            if (n > std::uint64_t(INT64_MAX))
                throw JsonError(QStringLiteral("number out of range"));
            return qint64(n);
        }
        return value->get<qint64>();
    }
    if (value->is_number_float()) {
        const double v = value->get<double>();
        // 9.2e18 lies just below INT64_MAX (about 9.223e18), which keeps the cast in range. For
        // example, 12.9 gives 12 and -3.7 gives -3.
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
            throw JsonError(QStringLiteral("number out of range"));
        return qint64(std::trunc(v));
    }
    throw JsonError(QStringLiteral("\"") + QString::fromLatin1(key) +
                    QStringLiteral("\" is not a number"));
}

// True when any From, To, Cc or Bcc address has a non-blank email. Sender and Reply-To are not
// counted.
bool hasAddress(const mail::Message &message)
{
    for (const auto &list : {message.from(), message.to(), message.cc(), message.bcc()})
        for (const auto &address : list)
            if (!address.email.trimmed().isEmpty())
                return true;
    return false;
}

Json entryOf(const mail::Message &message)
{
    // The full MIME when the body decodes; otherwise the envelope-only rebuild.
    const QByteArray mime =
        _hasRenderableBody(message) ? message.toBytes() : _renderEnvelope(message);
    Json entry = Json::object();
    entry["uid"] = numberOrNull(message.uid());
    entry["seq"] = numberOrNull(message.sequenceNumber());
    entry["size"] = numberOrNull(message.size());
    entry["seen"] = message.isSeen();
    entry["flagged"] = message.isFlagged();
    entry["mime"] = toJson(QString::fromUtf8(mime));
    return entry;
}

// Gives null for a missing or non-string "mime", an unparsable message, non-boolean seen or
// flagged values, or a message with no address. A non-numeric uid, seq or size throws instead.
mail::MessagePtr messageOf(const Json &entry)
{
    const Json *mime = member(entry, "mime");
    if (!mime || !mime->is_string())
        return nullptr;
    mail::MessagePtr message = mail::Message::parse(toQString(*mime).toUtf8());
    if (!message)
        return nullptr;
    message->setUid(truncatedNumber(entry, "uid"));
    message->setSequenceNumber(truncatedNumber(entry, "seq"));
    message->setSize(truncatedNumber(entry, "size"));
    const Json *seen = member(entry, "seen");
    const Json *flagged = member(entry, "flagged");
    if (seen && !seen->is_null() && !seen->is_boolean())
        return nullptr;
    if (flagged && !flagged->is_null() && !flagged->is_boolean())
        return nullptr;
    // Mail is taken as read unless the document says otherwise: no surprise notifications.
    message->setFlag(QStringLiteral("\\Seen"), !seen || seen->is_null() || seen->get<bool>());
    // Flagged only when the document stores true.
    message->setFlag(QStringLiteral("\\Flagged"),
                     flagged && flagged->is_boolean() && flagged->get<bool>());
    if (!hasAddress(*message))
        return nullptr;
    return message;
}

} // namespace

bool _hasRenderableBody(const mail::Message &message)
{
    // The marker header overrides the decode test, so an envelope's own preview text does not
    // count as a body.
    if (message.header(QString::fromLatin1(envelopeOnlyHeader)) == QStringLiteral("1"))
        return false;
    return decodePlainTextSafely(message).has_value() || decodeHtmlTextSafely(message).has_value();
}

QByteArray _renderEnvelope(const mail::Message &message)
{
    QString preview;
    try {
        // A failing snippet leaves the preview empty; the envelope is still built.
        preview = snippet(message, envelopeSnippetLength);
    } catch (...) {
    }
    mail::MessageBuilder builder;
    builder.setFrom(message.from());
    const mail::AddressList sender = message.sender();
    // Only the first Sender address is kept.
    builder.setSender(sender.isEmpty() ? std::nullopt
                                       : std::optional<mail::Address>(sender.first()));
    builder.setTo(message.to());
    builder.setCc(message.cc());
    builder.setBcc(message.bcc());
    builder.setSubject(message.subject());
    builder.setDate(message.date());
    builder.setMessageId(message.messageId());
    builder.setPlainText(preview);
    builder.setReplyTo(message.replyTo());
    if (const auto inReplyTo = message.inReplyTo(); inReplyTo && !inReplyTo->isEmpty())
        builder.addHeader(QStringLiteral("In-Reply-To"), *inReplyTo);
    if (const auto references = message.references(); references && !references->isEmpty())
        builder.addHeader(QStringLiteral("References"), *references);
    // The marker that _hasRenderableBody checks, so a re-encoded envelope stays envelope-only.
    builder.addHeader(QString::fromLatin1(envelopeOnlyHeader), QStringLiteral("1"));
    return builder.toBytes();
}

// Null pointers are skipped. Absent uidValidity and highestModSequence are written as null.
QByteArray BackgroundInboxSnapshot::encode() const
{
    Json entries = Json::array();
    for (const auto &message : messages) {
        if (!message)
            continue;
        try {
            entries.push_back(entryOf(*message));
        } catch (...) {
            // A message that cannot be rendered is left out; the others are kept.
        }
    }
    Json document = Json::object();
    document["version"] = 1;
    document["accountId"] = toJson(accountId);
    document["mailboxPath"] = toJson(mailboxPath);
    document["fetchedAt"] = toJson(toIso8601(fetchedAt));
    document["uidValidity"] = numberOrNull(uidValidity);
    document["highestModSequence"] = numberOrNull(highestModSequence);
    document["entries"] = std::move(entries);
    return dumpJson(document);
}

std::optional<BackgroundInboxSnapshot> BackgroundInboxSnapshot::tryDecode(const QByteArray &text)
{
    try {
        const Json document = parseJson(text);
        if (!document.is_object())
            return std::nullopt;
        const Json *version = member(document, "version");
        // Any number that truncates to 1 is accepted, so 1.5 passes and 2 does not.
        if (!version || !version->is_number() || std::trunc(version->get<double>()) != 1.0)
            return std::nullopt;
        BackgroundInboxSnapshot snapshot;
        snapshot.accountId = optionalString(document, "accountId").value_or(QString()).trimmed();
        snapshot.mailboxPath =
            optionalString(document, "mailboxPath").value_or(QString()).trimmed();
        const auto fetchedAt =
            fromIso8601(optionalString(document, "fetchedAt").value_or(QString()));
        const Json *entries = member(document, "entries");
        // An account id or mailbox path that is blank after trimming rejects the whole document.
        if (snapshot.accountId.isEmpty() || snapshot.mailboxPath.isEmpty() || !fetchedAt ||
            !entries || !entries->is_array())
            return std::nullopt;
        snapshot.fetchedAt = *fetchedAt;
        // Unlike entries, a non-numeric value here throws to the outer catch and discards the
        // snapshot.
        snapshot.uidValidity = truncatedNumber(document, "uidValidity");
        snapshot.highestModSequence = truncatedNumber(document, "highestModSequence");
        for (const Json &entry : *entries) {
            if (!entry.is_object())
                continue;
            try {
                if (auto message = messageOf(entry))
                    snapshot.messages.append(std::move(message));
            } catch (...) {
                // One unreadable entry costs only itself.
            }
        }
        // A snapshot with no usable message decodes as none.
        if (snapshot.messages.isEmpty())
            return std::nullopt;
        return snapshot;
    } catch (...) {
        return std::nullopt;
    }
}

BackgroundInboxSnapshot
BackgroundInboxSnapshot::mergePrevious(const std::optional<BackgroundInboxSnapshot> &previous) const
{
    BackgroundInboxSnapshot merged = *this;
    // Rebuilt only when both snapshots carry uidValidity and the values differ. The previous
    // messages are then ignored. If either value is missing, they are merged.
    const bool rebuilt =
        previous && uidValidity && previous->uidValidity && *uidValidity != *previous->uidValidity;
    merged.messages = mergeBackgroundInboxMessages(
        messages, previous && !rebuilt ? previous->messages : QList<mail::MessagePtr>());
    return merged;
}

// Current messages come first, then previous ones that taken has not yet accepted. For example,
// current [c1 (envelope), c2] and previous [p1 (full body, equivalent to c1), p3] give [p1
// carrying c1's uid and flags, c2, p3].
QList<mail::MessagePtr> mergeBackgroundInboxMessages(const QList<mail::MessagePtr> &current,
                                                     const QList<mail::MessagePtr> &previous)
{
    const MailboxMessageIndex previousIndex(previous);
    MailboxMessageIndex taken;
    QList<mail::MessagePtr> result;
    for (const auto &c : current) {
        if (!c)
            continue;
        mail::MessagePtr chosen = c;
        const mail::MessagePtr p = previousIndex.equivalentTo(*c);
        // Uid, sequence and size are copied only when current has them; seen and flagged always
        // follow current.
        if (p && _hasRenderableBody(*p) && !_hasRenderableBody(*c)) {
            if (c->uid())
                p->setUid(c->uid());
            if (c->sequenceNumber())
                p->setSequenceNumber(c->sequenceNumber());
            if (c->size())
                p->setSize(c->size());
            p->setFlag(QStringLiteral("\\Seen"), c->isSeen());
            p->setFlag(QStringLiteral("\\Flagged"), c->isFlagged());
            chosen = p;
        }
        // Only messages that taken.add accepts are appended, so equivalents already taken are not
        // repeated.
        if (taken.add(chosen))
            result.append(chosen);
    }
    for (const auto &p : previous)
        if (p && taken.add(p))
            result.append(p);
    // The cut keeps the front, so messages from the current list outlast those kept only from the
    // previous one.
    if (result.size() > BackgroundInboxSnapshot::maxMessages)
        result.resize(BackgroundInboxSnapshot::maxMessages);
    return result;
}

} // namespace tolvane
