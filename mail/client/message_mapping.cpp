/*
 * Turns parsed IMAP FETCH data into the client's Message, Envelope and BodyPart types, and builds
 * the FETCH item lists. Every item list requests bodies with BODY.PEEK, so fetching does not set
 * \Seen. messageFromFetch parses a whole-message section when one is present, then applyFetch
 * copies each attribute the answer holds. The References header is taken from a HEADER.FIELDS
 * section only when the message has no parsed content. messageGuid gives each (seed, uid) pair a
 * stable non-negative id.
 */
#include "mail/client/message_mapping.h"

#include "mail/mime/codecs.h"

namespace mail {

namespace {

// Must match the section text requested in fetchItemsFor, because applyFetch looks the section up
// by this key.
const QByteArray referencesSection = "HEADER.FIELDS (REFERENCES)";

AddressList addressesFrom(const std::vector<imap::EnvelopeAddress> &list)
{
    AddressList out;
    out.reserve(qsizetype(list.size()));
    for (const imap::EnvelopeAddress &a : list) {
        // Group markers carry no address; the group's members follow them.
        if (a.isGroupStart() || a.isGroupEnd())
            continue;
        // An empty name stays unset; a non-empty one goes through encoded-word decoding.
        std::optional<QString> name;
        if (!a.name.isEmpty())
            name = decodeHeaderText(a.name);
        out.append(Address(QString::fromUtf8(a.email()), name));
    }
    return out;
}

std::optional<QString> optionalText(const QByteArray &bytes)
{
    // Empty bytes and an absent value both become nullopt.
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

QString parameterValue(const QByteArray &value)
{
    // Only values containing "=?" go through the encoded-word decoder; all others are read as
    // UTF-8.
    return value.contains("=?") ? decodeHeaderText(value) : QString::fromUtf8(value);
}

QMap<QString, QString>
parametersFrom(const std::vector<std::pair<QByteArray, QByteArray>> &parameters)
{
    QMap<QString, QString> out;
    for (const auto &[name, value] : parameters)
        out.insert(QString::fromLatin1(name), parameterValue(value));
    return out;
}

// "References: <a>\r\n <b>\r\n\r\n" -> "<a> <b>"
std::optional<QString> headerFieldValue(const QByteArray &block)
{
    const qsizetype colon = block.indexOf(':');
    // The first colon ends the field name; a block without one, such as an empty section, yields
    // nullopt.
    if (colon < 0)
        return std::nullopt;
    QByteArray value = block.mid(colon + 1);
    // Folded lines are unfolded, and simplified() trims the ends and collapses runs of spaces.
    value.replace("\r\n", "\n");
    value.replace('\n', ' ');
    value.replace('\t', ' ');
    value = value.simplified();
    // A field with no value counts as absent.
    if (value.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(value);
}

} // namespace

QByteArray fetchItemsFor(FetchPreference preference, bool withModSeq)
{
    QByteArray items = "(UID FLAGS RFC822.SIZE INTERNALDATE";
    if (withModSeq)
        items += " MODSEQ";
    switch (preference) {
    case FetchPreference::envelope:
    // fullWhenWithinSize takes the same items as envelope here; bodies come in a later fetch.
    case FetchPreference::fullWhenWithinSize:
        items += " ENVELOPE BODY.PEEK[HEADER.FIELDS (REFERENCES)]";
        break;
    case FetchPreference::bodyStructure:
        items += " ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (REFERENCES)]";
        break;
    case FetchPreference::full:
        // A full fetch has no References section, because the parsed whole message carries its own
        // headers.
        items += " ENVELOPE BODY.PEEK[]";
        break;
    }
    return items + ')';
}

QByteArray fullBodyItems(bool withModSeq, std::optional<qint64> maxBytes)
{
    QByteArray items = "(UID FLAGS RFC822.SIZE INTERNALDATE";
    if (withModSeq)
        items += " MODSEQ";
    items += " ENVELOPE BODY.PEEK[]";
    // A partial fetch: for example, maxBytes 65536 gives "BODY.PEEK[]<0.65536>".
    if (maxBytes)
        items += "<0." + QByteArray::number(*maxBytes) + '>';
    return items + ')';
}

Envelope envelopeFrom(const imap::Envelope &e)
{
    Envelope out;
    out.messageId = optionalText(e.messageId);
    out.from = addressesFrom(e.from);
    out.sender = addressesFrom(e.sender);
    out.replyTo = addressesFrom(e.replyTo);
    out.to = addressesFrom(e.to);
    out.cc = addressesFrom(e.cc);
    out.bcc = addressesFrom(e.bcc);
    // An empty subject or date is left unset rather than decoded or parsed.
    if (!e.subject.isEmpty())
        out.subject = decodeHeaderText(e.subject);
    if (!e.date.isEmpty())
        out.date = parseMailDate(e.date);
    out.inReplyTo = optionalText(e.inReplyTo);
    return out;
}

BodyPart bodyPartFrom(const imap::BodyStructure &s)
{
    BodyPart part;
    part.section = QString::fromLatin1(s.section);
    part.type = QString::fromLatin1(s.type);
    part.subtype = QString::fromLatin1(s.subtype);
    part.parameters = parametersFrom(s.parameters);
    if (!s.disposition.isEmpty())
        part.disposition = QString::fromLatin1(s.disposition);
    part.dispositionParameters = parametersFrom(s.dispositionParameters);
    if (!s.id.isEmpty()) {
        QString id = QString::fromUtf8(s.id).trimmed();
        // Strips surrounding angle brackets, so "<part1@host>" becomes "part1@host".
        if (id.startsWith(QLatin1Char('<')) && id.endsWith(QLatin1Char('>')))
            id = id.mid(1, id.size() - 2);
        part.contentId = id;
    }
    if (!s.description.isEmpty())
        part.description = decodeHeaderText(s.description);
    // "7bit" is stored as an empty string; any other encoding is kept as given.
    part.transferEncoding = s.encoding == "7bit" ? QString() : QString::fromLatin1(s.encoding);
    part.size = s.size;
    part.children.reserve(qsizetype(s.children.size()));
    // Recurses for multipart children, keeping their order.
    for (const imap::BodyStructure &child : s.children)
        part.children.append(bodyPartFrom(child));
    return part;
}

qint64 messageGuid(const QByteArray &seed, qint64 uid)
{
    // FNV-1a: cheap, and stable across runs and builds.
    quint64 hash = 1469598103934665603ull;
    auto mix = [&hash](const char *data, qsizetype size) {
        for (qsizetype i = 0; i < size; ++i) {
            hash ^= uchar(data[i]);
            hash *= 1099511628211ull;
        }
    };
    mix(seed.constData(), seed.size());
    // The uid's eight bytes are mixed as they lie in memory.
    mix(reinterpret_cast<const char *>(&uid), sizeof uid);
    // Masking the top bit keeps the result non-negative.
    return qint64(hash & 0x7fffffffffffffffull);
}

MessagePtr messageFromFetch(imap::FetchData &&data, const QByteArray &guidSeed)
{
    MessagePtr message;
    // The section with an empty name is the whole message (BODY[]), which becomes the parsed
    // content.
    if (const QByteArray *whole = data.section(QByteArray()))
        message = Message::parse(*whole);
    else
        message = Message::create();
    applyFetch(*message, std::move(data), guidSeed);
    return message;
}

void applyFetch(Message &target, imap::FetchData &&data, const QByteArray &guidSeed)
{
    Message *message = &target;
    // The sequence number is always set. The guid is set only with a UID, and a size of zero is
    // treated as absent.
    message->setSequenceNumber(data.sequence);
    if (data.uid) {
        message->setUid(*data.uid);
        message->setGuid(messageGuid(guidSeed, *data.uid));
    }
    if (data.size)
        message->setSize(data.size);
    if (data.modSequence)
        message->setModSequence(qint64(*data.modSequence));
    if (data.internalDate)
        message->setInternalDate(tolvane::fromQDateTime(*data.internalDate));
    if (data.flags) {
        QStringList flags;
        flags.reserve(data.flags->size());
        for (const QByteArray &flag : *data.flags)
            flags.append(QString::fromUtf8(flag));
        message->setFlags(std::move(flags));
    }
    if (data.envelope)
        message->setEnvelope(envelopeFrom(*data.envelope));
    if (data.bodyStructure)
        message->setBodyStructure(bodyPartFrom(*data.bodyStructure));
    // References is read from its section only when no body was parsed, since a parsed body
    // already holds the header.
    if (!message->hasContent())
        if (const QByteArray *references = data.section(referencesSection))
            if (auto value = headerFieldValue(*references))
                message->setHeader(QStringLiteral("References"), *value);
}

} // namespace mail
