#pragma once

#include "base/errors.h"
#include "mail/mime/body_part.h"
#include "mail/mime/message.h"

#include <QList>
#include <QString>

#include <utility>

namespace tolvane {

// What one body request may cost.
inline constexpr qint64 completeDownloadLimit = 26'214'400; // 25 MiB; equal is within it
inline constexpr int fullBatchMessageLimit = 10;
inline constexpr qint64 textPartBudget = 18'874'368; // 18 MiB for one part and for all together

// Marker headers; looked up without regard to letter case, and count only with the value "1".
inline constexpr auto envelopeOnlyHeader = "X-Tolvane-Envelope-Only";
inline constexpr auto hydrationFailedHeader = "X-Tolvane-Hydration-Failed";
inline constexpr auto partialBodyHeader = "X-Tolvane-Partial-Body";

// A body download that Tolvane will not start; the text is a finished sentence for the user.
class MailBodyDownloadRefused : public UserFacingError
{
public:
    using UserFacingError::UserFacingError;
    static MailBodyDownloadRefused popSizeUnknown();
    static MailBodyDownloadRefused popTooLarge();
    static MailBodyDownloadRefused noFittingTextPart();
    static MailBodyDownloadRefused undecodableTextParts();
};

// "uid:<UID>", else "sequence:<number>" (-1 when there is none).
QString _serverMessageIdentity(const mail::Message &message);

// Holds downloaded content (complete MIME data or single parts) and is not marked envelope-only.
bool _hasHydratedMailBody(const mail::Message &message);

// Whether a marker header is present with the value "1".
bool hasMarker(const mail::Message &message, const char *header);

// Splits messages into full-download batches: at most 10 messages and 26,214,400 bytes each, all
// addressed the same way (UID or sequence number). Hydrated messages and messages whose size is
// unknown, negative or above the complete-download limit are left out.
QList<QList<mail::MessagePtr>> planFullBodyFetchBatches(const QList<mail::MessagePtr> &messages);

// The text parts worth downloading for a message too large to fetch whole: leaves of type text
// outside attachments, with a section and a known size within the budget; text/plain first, then
// by ascending size, taken while they fit the budget together.
QList<mail::BodyPart> planBoundedTextBodyParts(const mail::BodyPart *structure);

// Rebuilds a renderable message from downloaded text parts (each paired with its bytes as the
// server sent them, still transfer-encoded). The result carries the given message's addresses,
// subject, date, Message-ID, threading and own markers, its server data, and
// "X-Tolvane-Partial-Body: 1". Throws MailBodyDownloadRefused when no part decodes to text.
mail::MessagePtr
_buildRenderablePartial(const mail::Message &message,
                        const QList<std::pair<mail::BodyPart, QByteArray>> &downloaded);

} // namespace tolvane
