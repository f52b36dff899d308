#pragma once

#include "base/time.h"
#include "mail/mime/message.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tolvane {

// The recent messages of one account's Inbox as the background mail check found them.
//
// Messages are kept as MIME text: one whose body was downloaded whole, one known only by its
// envelope as a small stand-alone message with a preview text and the header
// "X-Tolvane-Envelope-Only: 1", so that a reader can replace it when the complete one arrives.
// Each message keeps its UID, sequence number and size where known, and \Seen and \Flagged.
struct BackgroundInboxSnapshot
{
    static constexpr qsizetype maxMessages = 250;

    QString accountId;   // not blank
    QString mailboxPath; // not blank
    Instant fetchedAt;
    QList<mail::MessagePtr> messages;
    std::optional<qint64> uidValidity;
    std::optional<qint64> highestModSequence;

    // The snapshot document as compact JSON text. A message that cannot be rendered is left out.
    QByteArray encode() const;
    // None for anything that is not a usable snapshot document; never throws.
    static std::optional<BackgroundInboxSnapshot> tryDecode(const QByteArray &text);

    // This snapshot with its messages merged with those of `previous`, unless the mailbox was
    // rebuilt in between (both UIDVALIDITYs known and different).
    BackgroundInboxSnapshot
    mergePrevious(const std::optional<BackgroundInboxSnapshot> &previous) const;
};

// The current messages first, in their order (a complete body fetched earlier wins over an
// envelope-only copy fetched now, with the current flags and numbers), then the previous messages
// that the current fetch no longer lists; without duplicates; at most 250.
QList<mail::MessagePtr> mergeBackgroundInboxMessages(const QList<mail::MessagePtr> &current,
                                                     const QList<mail::MessagePtr> &previous);

// Not marked envelope-only, and with a text/plain or text/html part whose text decodes.
bool _hasRenderableBody(const mail::Message &message);

// The stand-alone envelope-only rebuild of a message: its addresses, subject, date, ids and
// reference headers, the preview text as the body, and the marker header.
QByteArray _renderEnvelope(const mail::Message &message);

} // namespace tolvane
