#pragma once

#include "mail/mime/message.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <unordered_map>

namespace tolvane {

// The account id of a message, or none (the store's account tag).
using AccountIdOf = std::function<std::optional<QString>(const mail::Message &)>;

// The messages of one merge or sync, answering whether a message is already known.
//
// Two messages are the same when they are the same object; when they have the same canonical
// Message-ID; when they have the same UID and at most one of them has a Message-ID (a UID seen on
// two messages with different Message-IDs matches nothing from then on); or, for messages with
// neither a Message-ID nor a UID, when they have the same sequence number. UIDs and sequence
// numbers are only meaningful within one mailbox: build one index per mailbox merge. The index
// keeps every added message alive and only grows.
class MailboxMessageIndex
{
public:
    MailboxMessageIndex() = default;
    explicit MailboxMessageIndex(const QList<mail::MessagePtr> &messages);

    // Records the message; true when no equivalent message was known before.
    bool add(const mail::MessagePtr &message);
    // The known message that is the same as `message`, or null.
    mail::MessagePtr equivalentTo(const mail::Message &message) const;

private:
    struct Member
    {
        mail::MessagePtr message;
        std::optional<QString> messageId;
    };

    mail::MessagePtr equivalentTo(const mail::Message &message,
                                  const std::optional<QString> &messageId) const;
    const std::optional<QString> &messageIdOf(const mail::MessagePtr &message) const;

    QHash<QString, mail::MessagePtr> _byMessageId;
    QHash<qint64, mail::MessagePtr> _byUid;
    QSet<qint64> _ambiguousUids;
    QHash<qint64, mail::MessagePtr> _bySequenceNumber;
    std::unordered_map<const mail::Message *, Member> _members;
};

// The first message of each equivalence class of MailboxMessageIndex, in input order.
QList<mail::MessagePtr> deduplicateMailboxMessages(const QList<mail::MessagePtr> &messages);

// Without repeated message objects and without a second message of the same account with the
// same canonical Message-ID; messages without a Message-ID are never merged here.
QList<mail::MessagePtr> deduplicateRfcMessages(const QList<mail::MessagePtr> &messages,
                                               const AccountIdOf &accountIdOf);

} // namespace tolvane
