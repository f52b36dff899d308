#pragma once

#include "app/services/auth/gmail_auth.h"
#include "app/services/auth/microsoft_auth.h"
#include "app/services/session/body_download.h"
#include "app/services/session/mail_account_settings.h"
#include "app/services/session/mail_session_api.h"
#include "base/later_deleter.h"
#include "base/serial_queue.h"
#include "base/single_flight.h"
#include "mail/client/mail_client.h"
#include "mail/pop3/pop3_client.h"
#include "mail/smtp/smtp_client.h"

#include <QHash>
#include <QMetaObject>
#include <QSslCertificate>

#include <chrono>
#include <functional>
#include <memory>

namespace tolvane {

// Every time limit of a session; tests shorten them.
struct MailSessionLimits
{
    std::chrono::milliseconds connect{20'000};  // opening a connection (the mail library's)
    std::chrono::milliseconds response{30'000}; // a server silent this long is dropped
    std::chrono::milliseconds fullBatch{30'000};
    std::chrono::milliseconds bodyStructure{20'000};
    std::chrono::milliseconds completeDownload{30'000};
    std::chrono::milliseconds textPart{30'000};
    std::chrono::milliseconds delivery{30'000};
    std::chrono::milliseconds transportClose{2'000};
    std::chrono::milliseconds sentCopy{8'000};
};

// What a session talks to beyond its account.
struct MailSessionEnvironment
{
    MailProviderEndpoints endpoints = MailProviderEndpoints::fromBuild();
    QList<QSslCertificate> extraCaCertificates; // added to the system store (tests)
    MailSessionLimits limits;
    // Last word on the incoming IMAP client's settings (tests: transports, reconnect pauses).
    std::function<void(mail::MailClientSettings &)> adjustImapClient;
};

// The token-refresh services and the store's callback; all optional.
struct MailSessionServices
{
    std::shared_ptr<const GmailAuth> gmailAuth;
    std::shared_ptr<const MicrosoftAuth> microsoftAuth;
    std::function<void(const OAuthToken &)> onTokenRefreshed;
};

// The live session of one account: one incoming connection (IMAP, or POP3 for pop3 accounts)
// and a fresh SMTP transport for every message sent. See MailSessionApi for the contract.
//
// Create with std::make_shared. Nothing touches a server before connect.
class MailSession : public MailSessionApi
{
public:
    MailSession(AccountConfig account, MailSessionServices services = {},
                MailSessionEnvironment environment = {});
    ~MailSession() override;

    const AccountConfig &account() const override { return _account; }

    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;
    void dispose() override;
    bool isConnected() const override { return _isConnected; }
    const BroadcastStream<mail::MessagePtr> &newMessages() const override { return _newMessages; }
    const BroadcastStream<> &connectionRestored() const override { return _restored; }
    bool isPop() const override { return _account.kind == AccountKind::pop3; }
    std::optional<MailboxSyncState> syncStateFor(const QString &encodedPath) const override;
    QCoro::Task<QList<mail::Mailbox>> listMailboxes() override;
    QCoro::Task<QList<mail::MessagePtr>> fetchMessages(mail::Mailbox mailbox,
                                                       FetchMessagesOptions options = {}) override;
    QCoro::Task<QList<mail::MessagePtr>> fetchNewMessages(mail::Mailbox mailbox, qint64 sinceUid,
                                                          bool priority) override;
    QCoro::Task<mail::MessagePtr> fetchContents(mail::MessagePtr message,
                                                std::optional<mail::Mailbox> mailbox) override;
    QCoro::Task<QList<mail::MessagePtr>>
    fetchContentsBatch(std::optional<mail::Mailbox> mailbox,
                       QList<mail::MessagePtr> messages) override;
    QCoro::Task<std::shared_ptr<mail::SearchResult>>
    searchMailbox(mail::Mailbox mailbox, QString query, mail::SearchQueryType type,
                  std::optional<QDate> since, int limit = 25) override;
    QCoro::Task<QList<mail::MessagePtr>>
    searchMailboxNextPage(mail::Mailbox mailbox,
                          std::shared_ptr<mail::SearchResult> result) override;
    QCoro::Task<std::optional<mail::Mailbox>>
    resolveSentMailbox(bool createIfMissing = false) override;
    QCoro::Task<void> markSeen(mail::MessagePtr message, mail::Mailbox mailbox, bool seen) override;
    QCoro::Task<void> markFlagged(mail::MessagePtr message, bool flagged,
                                  mail::Mailbox mailbox) override;
    QCoro::Task<UndoAction> move(QList<mail::MessagePtr> messages, mail::Mailbox target,
                                 mail::Mailbox source) override;
    QCoro::Task<UndoAction> archive(QList<mail::MessagePtr> messages,
                                    mail::Mailbox source) override;
    QCoro::Task<UndoAction> junk(QList<mail::MessagePtr> messages, mail::Mailbox source) override;
    QCoro::Task<UndoAction> deleteMessages(QList<mail::MessagePtr> messages,
                                           mail::Mailbox source) override;
    QCoro::Task<MailboxReadReceipt> markMailboxRead(mail::Mailbox mailbox,
                                                    std::optional<qint64> uidValidity,
                                                    std::optional<qint64> throughUid) override;
    QCoro::Task<void> send(mail::MessagePtr message, mail::Address sender) override;

    // The incoming IMAP client, or nullptr (POP3, or not connected yet). Tests use it.
    mail::MailClient *imapClient() const { return _imap.get(); }

    // Runs `deliver`, then starts `sentCopy` (when given) limited to `sentCopyLimit` without
    // waiting for it; the copy's failure or time-out goes to onSentCopyError only.
    static QCoro::Task<void>
    sendWithBoundedSentCopy(std::function<QCoro::Task<void>()> deliver,
                            std::function<void(const QString &)> onSentCopyError,
                            std::function<QCoro::Task<void>()> sentCopy,
                            std::chrono::milliseconds sentCopyLimit);

    // The settings of the SMTP transport for one send; an OAuth token that is about to end is
    // renewed when the send starts, inside the delivery's time limit.
    mail::SmtpSettings createOutboundMailClient();

protected:
    // The incoming clients, built from the account (createMailClient).
    std::unique_ptr<mail::MailClient, LaterDeleter> createMailClient();
    std::unique_ptr<mail::Pop3Client, LaterDeleter> createPopClient();
    mail::MailClientSettings _configuredMailClient() const;

    mail::MailClient &imap() const;
    mail::Pop3Client &pop() const;

    std::shared_ptr<MailSession> self();

    // Type-erased, so that the queue's coroutines are not instantiated for closure types of
    // coroutine bodies.
    template <typename T>
    QCoro::Task<T> _withIncomingMailbox(std::function<QCoro::Task<T>()> op, bool priority)
    {
        return priority ? _incoming.enqueueHead(std::move(op)) : _incoming.enqueue(std::move(op));
    }
    // Records the state of `mailbox` as the client has it selected now, else as the session's own
    // SELECT of this operation (`ownSelection`) reported it: the Inbox watch takes the connection
    // the moment an operation lets go of it and selects the Inbox again.
    void _captureSelectedMailbox(const mail::Mailbox &mailbox,
                                 const std::optional<mail::Mailbox> &ownSelection = std::nullopt);
    // Selects `mailbox` afresh (not on POP3) and records its state, then runs the action; queued
    // at the head.
    QCoro::Task<void> _withSelectedMailbox(mail::Mailbox mailbox,
                                           std::function<QCoro::Task<void>()> action);
    using MoveOperation =
        std::function<QCoro::Task<std::optional<mail::UndoRecord>>(const mail::MessageSequence &)>;
    // On POP3 nothing moves: the operation only takes its turn.
    QCoro::Task<UndoAction> _moveOrDelete(QList<mail::MessagePtr> messages, mail::Mailbox source,
                                          MoveOperation operation);
    QCoro::Task<UndoAction> _deleteOnPop(QList<mail::MessagePtr> messages, mail::Mailbox source);

    // An already finished task.
    template <typename T> static QCoro::Task<T> readyTask(T value) { co_return value; }
    static QCoro::Task<void> readyTask() { co_return; }
    UndoAction _undoAction(mail::Mailbox source, std::vector<mail::UndoRecord> records);

    QCoro::Task<void> _connectOnce();
    QCoro::Task<void> _abortableConnect(std::function<QCoro::Task<void>()> work);
    void _subscribe();
    void _cancelSubscriptions();
    QCoro::Task<std::optional<mail::OAuthAccess>> _refreshToken();

    // Body download.
    QCoro::Task<void> _resolveBodyStructures(QList<mail::MessagePtr> messages,
                                             std::optional<mail::Mailbox> mailbox);
    QCoro::Task<mail::MessagePtr> _fetchBoundedContents(mail::MessagePtr message,
                                                        std::optional<mail::Mailbox> mailbox);
    QCoro::Task<mail::MessagePtr> _fetchContentsNow(mail::MessagePtr message,
                                                    std::optional<mail::Mailbox> mailbox);
    QCoro::Task<QList<mail::MessagePtr>>
    _fetchContentsBatchNow(std::optional<mail::Mailbox> mailbox, QList<mail::MessagePtr> messages);
    mail::Mailbox _bodyMailbox(const std::optional<mail::Mailbox> &mailbox) const;

    // Sending.
    QCoro::Task<void> _deliver(mail::MessagePtr message, mail::Address sender);
    QCoro::Task<void> _saveSentCopy(mail::MessagePtr message);

    AccountConfig _account;
    MailSessionServices _services;
    MailSessionEnvironment _environment;

    std::unique_ptr<mail::MailClient, LaterDeleter> _imap;
    std::unique_ptr<mail::Pop3Client, LaterDeleter> _pop;
    bool _isConnected = false;
    bool _opened = false;
    bool _disposed = false;
    quint64 _connectGeneration = 0; // disconnect and dispose move it on
    bool _resumeWatchOnReconnect = false;
    BroadcastStream<mail::MessagePtr> _newMessages;
    BroadcastStream<> _restored;
    QList<QMetaObject::Connection> _subscriptions;
    SerialQueue _incoming;
    SerialQueue _outgoing;
    QHash<QString, MailboxSyncState> _syncStates;
    std::optional<mail::Mailbox> _sentMailbox;
    SingleFlight<void> _connectFlight;
    std::optional<Completion<void>> _connectAbort; // set while a connect waits for its client
};

// Orders a listing: the first mailbox with each of the flags inbox, flagged, drafts, sent,
// archive, junk, trash in turn, then the others by decoded path; mailboxes that cannot be
// selected are dropped.
QList<mail::Mailbox> orderMailboxes(const QList<mail::Mailbox> &listed);

// Splits messages into those addressed by UID and those (without one) addressed by sequence
// number; messages with neither are left out.
std::pair<QList<mail::MessagePtr>, QList<mail::MessagePtr>>
splitByAddressing(const QList<mail::MessagePtr> &messages);

// The next-page call must fetch the second page of matches, not the first again.
void alignInitialSearchCursor(mail::SearchResult &result);

} // namespace tolvane
