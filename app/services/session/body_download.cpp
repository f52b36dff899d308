/*
 * Plans bounded mail-body downloads and builds a displayable partial message from what they
 * return. `planFullBodyFetchBatches` groups messages that still lack a body into fetch batches
 * limited by count, total size and message-set kind. `planBoundedTextBodyParts` picks the text
 * parts of a body structure that fit `textPartBudget`. `_buildRenderablePartial` decodes such
 * downloaded parts into a new message that keeps the original's addressing, threading headers and
 * server data, and marks it with `partialBodyHeader`. The `MailBodyDownloadRefused` factories
 * carry the user-facing reasons for refusing a download; one is thrown when no part can be
 * decoded.
 */
#include "app/services/session/body_download.h"

#include "mail/mime/codecs.h"
#include "mail/mime/message_builder.h"

#include <QSet>

#include <algorithm>

namespace tolvane {

MailBodyDownloadRefused MailBodyDownloadRefused::popSizeUnknown()
{
    return MailBodyDownloadRefused(
        QStringLiteral("The POP server did not report this message size, so Tolvane will not "
                       "start an unbounded download."));
}

MailBodyDownloadRefused MailBodyDownloadRefused::popTooLarge()
{
    return MailBodyDownloadRefused(QStringLiteral(
        "This POP message is larger than Tolvane's 25 MB automatic body-download limit."));
}

MailBodyDownloadRefused MailBodyDownloadRefused::noFittingTextPart()
{
    return MailBodyDownloadRefused(
        QStringLiteral("This message has no known-size text body within Tolvane's 25 MB "
                       "automatic download limit."));
}

MailBodyDownloadRefused MailBodyDownloadRefused::undecodableTextParts()
{
    return MailBodyDownloadRefused(
        QStringLiteral("The bounded text parts could not be decoded safely."));
}

// The UID is preferred; with neither a UID nor a sequence number the identity is "sequence:-1".
// The prefixes keep UID 7 and sequence 7 apart.
QString _serverMessageIdentity(const mail::Message &message)
{
    if (message.uid())
        return QStringLiteral("uid:") + QString::number(*message.uid());
    return QStringLiteral("sequence:") + QString::number(message.sequenceNumber().value_or(-1));
}

bool hasMarker(const mail::Message &message, const char *header)
{
    const std::optional<QString> value = message.header(QString::fromLatin1(header));
    // Only the exact value "1" counts. An absent header or any other value means no marker.
    return value && *value == QLatin1String("1");
}

bool _hasHydratedMailBody(const mail::Message &message)
{
    return message.isDownloaded() && !hasMarker(message, envelopeOnlyHeader);
}

QList<QList<mail::MessagePtr>> planFullBodyFetchBatches(const QList<mail::MessagePtr> &messages)
{
    QList<QList<mail::MessagePtr>> batches;
    QList<mail::MessagePtr> current;
    qint64 bytes = 0;
    bool previousHasUid = false;
    for (const mail::MessagePtr &message : messages) {
        if (_hasHydratedMailBody(*message))
            continue;
        const std::optional<qint64> size = message->size();
        // Messages of unknown or negative size, or larger than `completeDownloadLimit` on their
        // own, are skipped, since no batch could take them.
        if (!size || *size < 0 || *size > completeDownloadLimit)
            continue;
        const bool hasUid = message->uid().has_value();
        // One batch is one message set, and a set is either UIDs or sequence numbers.
        if (!current.isEmpty() &&
            (current.size() >= fullBatchMessageLimit || bytes + *size > completeDownloadLimit ||
             hasUid != previousHasUid)) {
            // A batch closes when it is full by count, when this message would push its bytes past
            // the limit, or when UID presence changes. Messages with UID, UID, none, UID give
            // three batches.
            batches.append(std::move(current));
            current = {};
            bytes = 0;
        }
        current.append(message);
        bytes += *size;
        // This is read only while `current` is non-empty, so its initial false never decides
        // anything.
        previousHasUid = hasUid;
    }
    if (!current.isEmpty())
        batches.append(std::move(current));
    return batches;
}

QList<mail::BodyPart> planBoundedTextBodyParts(const mail::BodyPart *structure)
{
    if (!structure)
        return {};
    QList<mail::BodyPart> candidates;
    structure->walk([&](const mail::BodyPart &part) {
        if (part.isAttachment())
            return false;
        if (!part.children.isEmpty() || part.isMultipart())
            return true;
        // Only leaf text parts that are not attachments, with a section and a known size within
        // the budget, become candidates.
        if (part.isText() && !part.section.isEmpty() && part.size && *part.size >= 0 &&
            *part.size <= textPartBudget)
            candidates.append(part);
        return true;
    });
    // Plain text comes first, then smaller parts first, and the stable sort keeps structure order
    // for ties. html 10, plain 30, plain 20 becomes plain 20, plain 30, html 10.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const mail::BodyPart &a, const mail::BodyPart &b) {
                         const bool aPlain = a.subtype == QLatin1String("plain");
                         const bool bPlain = b.subtype == QLatin1String("plain");
                         if (aPlain != bPlain)
                             return aPlain;
                         return *a.size < *b.size;
                     });
    QList<mail::BodyPart> taken;
    QSet<QString> seen;
    qint64 total = 0;
    for (const mail::BodyPart &part : candidates) {
        // A section seen twice is considered once, at its first position after sorting.
        if (seen.contains(part.section))
            continue;
        seen.insert(part.section);
        // This is `continue`, not `break`, so a later part can still fit. With a budget of 100,
        // plain 40 is taken, plain 70 is skipped (110), and html 50 is taken (90).
        if (total + *part.size > textPartBudget)
            continue;
        total += *part.size;
        taken.append(part);
    }
    return taken;
}

namespace {

// This expects a lowercased name. It copies threading headers and this program's own x-tolvane-
// headers, except the two state markers, so the rebuilt message does not carry those states over.
bool copiedHeader(const QString &lowerName)
{
    if (lowerName == QLatin1String("reply-to") || lowerName == QLatin1String("in-reply-to") ||
        lowerName == QLatin1String("references"))
        return true;
    return lowerName.startsWith(QLatin1String("x-tolvane-")) &&
           lowerName != QLatin1String("x-tolvane-envelope-only") &&
           lowerName != QLatin1String("x-tolvane-hydration-failed");
}

} // namespace

mail::MessagePtr
_buildRenderablePartial(const mail::Message &message,
                        const QList<std::pair<mail::BodyPart, QByteArray>> &downloaded)
{
    std::optional<QString> plain;
    std::optional<QString> html;
    for (const auto &[part, bytes] : downloaded) {
        const QByteArray decoded = mail::decodeTransferEncoding(bytes, part.transferEncoding);
        const std::optional<QString> charset = part.charset();
        std::optional<QString> text = charset ? mail::decodeCharset(decoded, QStringView(*charset))
                                              : mail::decodeCharset(decoded, std::nullopt);
        // A part whose charset cannot be decoded is skipped. The first decodable plain and html
        // parts in the given order win.
        if (!text)
            continue;
        if (part.subtype == QLatin1String("plain") && !plain)
            plain = std::move(text);
        else if (part.subtype == QLatin1String("html") && !html)
            html = std::move(text);
    }
    // This is reached only when no downloaded part decoded to plain or html text.
    if (!plain && !html)
        throw MailBodyDownloadRefused::undecodableTextParts();

    mail::MessageBuilder builder;
    builder.setTextEncoding(mail::MessageBuilder::TextEncoding::eightBit);
    builder.setPlainText(plain);
    builder.setHtmlText(html);
    builder.setFrom(message.from());
    const mail::AddressList sender = message.sender();
    // Only the first sender address is kept.
    if (!sender.isEmpty())
        builder.setSender(sender.front());
    builder.setTo(message.to());
    builder.setCc(message.cc());
    builder.setBcc(message.bcc());
    builder.setSubject(message.subject());
    builder.setDate(message.date()); // none: the builder takes the time of building
    builder.setMessageId(message.messageId());
    mail::MessagePtr rebuilt = builder.build();

    for (const mail::HeaderField &field : message.headers().fields()) {
        const QString name = QString::fromLatin1(field.name);
        if (copiedHeader(name.toLower()))
            rebuilt->setHeader(name, QString::fromUtf8(field.value()));
    }
    rebuilt->copyServerDataFrom(message);
    // The marker is set after copying, so it holds whatever the original's headers contained.
    rebuilt->setHeader(QString::fromLatin1(partialBodyHeader), QStringLiteral("1"));
    return rebuilt;
}

} // namespace tolvane
