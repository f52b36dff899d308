#pragma once

#include "app/models/conversation_grouping.h"
#include "app/models/mailbox_message_index.h"
#include "mail/mime/message.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane {

// One conversation: a plain value made by buildThreads. It shares its message objects with the
// store's pools and owns only its lists. The row values are computed on first read and kept for
// the life of this value (copies carry them along; withListMessage starts afresh).
class EmailThread
{
public:
    QString id;
    QString subject;                  // normalised subject of the newest message
    QList<mail::MessagePtr> messages; // oldest first; never empty when made by buildThreads
    mail::AddressList participants;   // the other people, sorted
    QStringList subjects;             // distinct normalised subjects, in message order
    mail::MessagePtr listMessage;     // shown by the list row instead of the newest, or null

    // listMessage when set, else latest.
    const mail::MessagePtr &rowMessage() const;
    // The newest message.
    const mail::MessagePtr &latest() const;
    // Some message lacks "\Seen" (unknown flags count as unseen).
    bool hasUnseen() const;
    bool isFlagged() const;
    // The row snippet of rowMessage; "Open message to view contents" when it is empty or fails.
    QString rowPreview() const;
    QString rowSubject() const;
    // Some message has a part with the disposition "attachment".
    bool hasAttachments() const;

    // The normalised subject of the message, or "(no subject)".
    static QString subjectFor(const mail::Message &message);

    // A new thread with the same conversation and this list message, and empty row caches.
    EmailThread withListMessage(mail::MessagePtr message) const;

private:
    mutable std::optional<QString> _rowPreviewCache;
    mutable std::optional<QString> _rowSubjectCache;
    mutable std::optional<bool> _attachmentsCache;
};

inline const QString noSubjectText = QStringLiteral("(no subject)");
inline const QString emptyPreviewText = QStringLiteral("Open message to view contents");

// The subject without reply and forward prefixes ("Re:", "Fwd:", "AW:", "SV:", "Re[2]:", ...),
// trimmed, with runs of white space as one blank; none gives "".
QString normalizeSubject(const std::optional<QString> &subject);
// The same as a view: into `subject` when only prefixes or outer blanks go, else into `storage`.
QStringView normalizeSubjectView(QStringView subject, QString &storage);

// The conversations of `messages`, newest first. `ownAddresses` are the user's addresses (every
// account's e-mail). Linear apart from the sorts; runs on the UI thread for every rebuild.
QList<EmailThread> buildThreads(const QList<mail::MessagePtr> &messages,
                                ConversationGrouping grouping, const AccountIdOf &accountIdOf,
                                const QStringList &ownAddresses);

// A message's key in the reply graph: its Message-ID as received (header, else envelope),
// trimmed; without one "guid:N" from the mail client's global number, else "object:N" unique
// to the object. Sequence numbers are not used: they repeat across mailboxes and accounts.
QString threadKeyOf(const mail::Message &message);

} // namespace tolvane
