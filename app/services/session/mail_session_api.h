#pragma once

#include "app/models/account_config.h"
#include "app/services/session/broadcast_stream.h"
#include "app/services/session/mailbox_read.h"
#include "mail/client/mail_client_types.h"
#include "mail/mime/address.h"
#include "mail/mime/mailbox.h"
#include "mail/mime/message.h"

#include <QDate>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

// Reverses one server move or deletion when called. An empty function means "cannot be undone".
using UndoAction = std::function<QCoro::Task<void>()>;

struct FetchMessagesOptions
{
    mail::FetchPreference fetchPreference = mail::FetchPreference::fullWhenWithinSize;
    int page = 1;          // 1 = the newest 60 messages
    bool priority = false; // ahead of waiting background work
};

// The live mail session of one account, as the store, the background check and the views use
// it. Implemented by MailSession (the servers), the demo session and the test fake.
//
// Queue rules: every incoming-server operation runs through one serial queue, one at a time;
// interactive operations (body downloads, searches, flag changes, moves, mark-read) enter it at
// its head, so several of them queued while another runs run newest first. connect, disconnect,
// listMailboxes and resolveSentMailbox go to the client directly. Sends have their own queue.
//
// Always held by std::shared_ptr: queued work keeps the session alive until it ends.
// Use it on the thread that made it.
class MailSessionApi : public std::enable_shared_from_this<MailSessionApi>
{
public:
    virtual ~MailSessionApi() = default;

    virtual const AccountConfig &account() const = 0;

    // 1. Completes once the incoming connection is authenticated; afterwards isConnected is true
    // and the streams are live. Does nothing while connected; calls made while a connect runs
    // join it.
    virtual QCoro::Task<void> connect() = 0;
    // 2. Closes the incoming connection; never fails. Nothing happens when not connected; a
    // connect under way fails at once.
    virtual QCoro::Task<void> disconnect() = 0;
    // 3. Closes both streams for good and disconnects without waiting. Queued operations then
    // fail (markSeen only logs), and so does every operation called later.
    virtual void dispose() = 0;
    // 4.
    virtual bool isConnected() const = 0;
    // 5. New mail the server watch found in the Inbox (every loaded message on POP3).
    virtual const BroadcastStream<mail::MessagePtr> &newMessages() const = 0;
    // 6. One event each time the connection comes back after it was lost.
    virtual const BroadcastStream<> &connectionRestored() const = 0;
    // 7.
    virtual bool isPop() const = 0;
    // 8. The state recorded at the last selection of the mailbox with that encoded path.
    virtual std::optional<MailboxSyncState> syncStateFor(const QString &encodedPath) const = 0;
    // 9. Inbox, flagged, drafts, sent, archive, junk, trash, then the rest by path; never a
    // mailbox that cannot be selected.
    virtual QCoro::Task<QList<mail::Mailbox>> listMailboxes() = 0;
    // 10. A page of 60 messages, newest first.
    virtual QCoro::Task<QList<mail::MessagePtr>>
    fetchMessages(mail::Mailbox mailbox, FetchMessagesOptions options = {}) = 0;
    // 11. Messages above sinceUid (POP3: the newest 20).
    virtual QCoro::Task<QList<mail::MessagePtr>>
    fetchNewMessages(mail::Mailbox mailbox, qint64 sinceUid, bool priority) = 0;
    // 12. The message with its body (complete, or rebuilt from its text parts and marked
    // partial); fails with MailBodyDownloadRefused or the server's error.
    virtual QCoro::Task<mail::MessagePtr> fetchContents(mail::MessagePtr message,
                                                        std::optional<mail::Mailbox> mailbox) = 0;
    // 13. The hydrated messages as given plus one downloaded message for each other one that
    // could be downloaded, in no fixed order.
    virtual QCoro::Task<QList<mail::MessagePtr>>
    fetchContentsBatch(std::optional<mail::Mailbox> mailbox, QList<mail::MessagePtr> messages) = 0;
    // 14. Searches and fetches the first page of envelopes; the cursor then points past it.
    virtual QCoro::Task<std::shared_ptr<mail::SearchResult>>
    searchMailbox(mail::Mailbox mailbox, QString query, mail::SearchQueryType type,
                  std::optional<QDate> since, int limit = 25) = 0;
    // 15. The next page, appended to the result as well.
    virtual QCoro::Task<QList<mail::MessagePtr>>
    searchMailboxNextPage(mail::Mailbox mailbox, std::shared_ptr<mail::SearchResult> result) = 0;
    // 16. The Sent mailbox (created as "Sent" when asked and missing), or none.
    virtual QCoro::Task<std::optional<mail::Mailbox>>
    resolveSentMailbox(bool createIfMissing = false) = 0;
    // 17. Never fails: a failure is logged.
    virtual QCoro::Task<void> markSeen(mail::MessagePtr message, mail::Mailbox mailbox,
                                       bool seen) = 0;
    // 18.
    virtual QCoro::Task<void> markFlagged(mail::MessagePtr message, bool flagged,
                                          mail::Mailbox mailbox) = 0;
    // 19.-22. Each returns an undo action, or an empty one when the server gave no way back.
    virtual QCoro::Task<UndoAction> move(QList<mail::MessagePtr> messages, mail::Mailbox target,
                                         mail::Mailbox source) = 0;
    virtual QCoro::Task<UndoAction> archive(QList<mail::MessagePtr> messages,
                                            mail::Mailbox source) = 0;
    virtual QCoro::Task<UndoAction> junk(QList<mail::MessagePtr> messages,
                                         mail::Mailbox source) = 0;
    virtual QCoro::Task<UndoAction> deleteMessages(QList<mail::MessagePtr> messages,
                                                   mail::Mailbox source) = 0;
    // 23. Marks every message up to throughUid (and below UIDNEXT) read; fails with
    // MailboxReadFailure after the selection, or with the selection's own error.
    virtual QCoro::Task<MailboxReadReceipt> markMailboxRead(mail::Mailbox mailbox,
                                                            std::optional<qint64> uidValidity,
                                                            std::optional<qint64> throughUid) = 0;
    // 24. Delivers over SMTP to every To, Cc and Bcc address (the Bcc field is not transmitted);
    // then files a \Seen copy in Sent for IMAP accounts other than Google, in the background.
    virtual QCoro::Task<void> send(mail::MessagePtr message, mail::Address sender) = 0;
};

using MailSessionPtr = std::shared_ptr<MailSessionApi>;

} // namespace tolvane
