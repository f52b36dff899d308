/*
 * Recognises when two message objects stand for the same mailbox message, and drops the repeats.
 * MailboxMessageIndex records every added object as a member with its canonical Message-ID, and
 * maps Message-ID, UID and, for messages with neither, sequence number to the first equivalent
 * object, the representative. A lookup tries the object itself, then the Message-ID, then a UID
 * that no two differing Message-IDs have claimed, then the sequence number.
 * deduplicateMailboxMessages keeps the first message of each group; deduplicateRfcMessages keys
 * only by account and Message-ID.
 */
#include "app/models/mailbox_message_index.h"

#include "app/models/message_identity.h"

#include <unordered_set>

namespace tolvane {

MailboxMessageIndex::MailboxMessageIndex(const QList<mail::MessagePtr> &messages)
{
    for (const mail::MessagePtr &message : messages)
        add(message);
}

// _members.at throws for an object that was never added, so only members and representatives may
// be passed.
const std::optional<QString> &
MailboxMessageIndex::messageIdOf(const mail::MessagePtr &message) const
{
    // Every message in a table is a member, so its id was computed when it was added.
    return _members.at(message.get()).messageId;
}

mail::MessagePtr MailboxMessageIndex::equivalentTo(const mail::Message &message) const
{
    if (auto it = _members.find(&message); it != _members.end())
        return it->second.message;
    // A member is answered directly; the Message-ID is computed only for other objects.
    return equivalentTo(message, canonicalMessageId(message));
}

mail::MessagePtr MailboxMessageIndex::equivalentTo(const mail::Message &message,
                                                   const std::optional<QString> &messageId) const
{
    if (auto it = _members.find(&message); it != _members.end())
        return it->second.message;
    if (messageId) {
        if (auto it = _byMessageId.constFind(*messageId); it != _byMessageId.constEnd())
            return *it;
    }
    const auto uid = message.uid();
    if (uid && !_ambiguousUids.contains(*uid)) {
        if (auto it = _byUid.constFind(*uid); it != _byUid.constEnd()) {
            const auto &knownId = messageIdOf(*it);
            // A UID match is refused only when both sides have a Message-ID and they differ; a
            // missing id on either side lets it through.
            if (!messageId || !knownId || *messageId == *knownId)
                return *it;
        }
    }
    // Sequence numbers are consulted only when there is neither Message-ID nor UID, the same
    // condition under which add records them.
    if (!messageId && !uid) {
        if (const auto seq = message.sequenceNumber())
            return _bySequenceNumber.value(*seq);
    }
    return nullptr;
}

bool MailboxMessageIndex::add(const mail::MessagePtr &message)
{
    if (!message)
        return false;
    if (_members.count(message.get()))
        return false; // the very same object again: nothing new to record
    const std::optional<QString> messageId = canonicalMessageId(*message);
    // The lookup runs before this message becomes a member, so it can find an earlier equivalent
    // but never itself.
    const mail::MessagePtr found = equivalentTo(*message, messageId);
    const mail::MessagePtr representative = found ? found : message;
    _members.emplace(message.get(), Member{message, messageId});

    // The first representative of a Message-ID stays mapped; later ones do not replace it.
    if (messageId && !_byMessageId.contains(*messageId))
        _byMessageId.insert(*messageId, representative);

    const auto uid = message->uid();
    if (uid && !_ambiguousUids.contains(*uid)) {
        auto it = _byUid.find(*uid);
        if (it == _byUid.end() || *it == representative) {
            _byUid.insert(*uid, representative);
        } else {
            const auto &knownId = messageIdOf(*it);
            const auto &representativeId = messageIdOf(representative);
            // Two different Message-IDs under one UID, such as UID 7 first for <a@x> and then for
            // <b@x>, make that UID unusable: it is removed and barred from later lookups and
            // inserts.
            if (knownId && representativeId && *knownId != *representativeId) {
                _byUid.erase(it);
                _ambiguousUids.insert(*uid);
            }
        }
    }

    if (!messageId && !uid) {
        if (const auto seq = message->sequenceNumber(); seq && !_bySequenceNumber.contains(*seq))
            _bySequenceNumber.insert(*seq, representative);
    }
    // True means the message starts a new group; deduplicateMailboxMessages keeps exactly those.
    return !found;
}

QList<mail::MessagePtr> deduplicateMailboxMessages(const QList<mail::MessagePtr> &messages)
{
    MailboxMessageIndex index;
    QList<mail::MessagePtr> kept;
    kept.reserve(messages.size());
    for (const mail::MessagePtr &message : messages) {
        if (index.add(message))
            kept.append(message);
    }
    return kept;
}

QList<mail::MessagePtr> deduplicateRfcMessages(const QList<mail::MessagePtr> &messages,
                                               const AccountIdOf &accountIdOf)
{
    std::unordered_set<const mail::Message *> seenObjects;
    QSet<QString> seenKeys;
    QList<mail::MessagePtr> kept;
    kept.reserve(messages.size());
    for (const mail::MessagePtr &message : messages) {
        // Null entries and repeated objects are skipped before any id is computed.
        if (!message || !seenObjects.insert(message.get()).second)
            continue;
        // A message without a Message-ID is always kept, since there is nothing to compare it by.
        if (const auto id = canonicalMessageId(*message)) {
            const std::optional<QString> account =
                accountIdOf ? accountIdOf(*message) : std::nullopt;
            // The account prefix keeps one Message-ID in two accounts apart; with no account
            // known, ids are compared across all such messages.
            const QString key = account.value_or(QString()) + u'|' + *id;
            if (seenKeys.contains(key))
                continue;
            seenKeys.insert(key);
        }
        kept.append(message);
    }
    return kept;
}

} // namespace tolvane
