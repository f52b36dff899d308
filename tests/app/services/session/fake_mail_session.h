#pragma once

// An in-memory stand-in for a mail account's servers and the session that talks to them, for
// the store's tests. It keeps the session contract (the same queue rules, selections and sync
// states, undo, mark-read cut-offs and failures, body bounds, Sent copies) and is held to it by
// the same contract suite that runs against the real session and the real servers.

#include "app/services/session/mail_session_api.h"
#include "base/async.h"
#include "base/serial_queue.h"
#include "base/time.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvane::testing {

// The "server side": mailboxes with messages. Tests change it as the real servers' helpers do
// (deliver, setUidValidity, kick) and read it back.
class FakeMailServer
{
public:
    struct StoredMessage
    {
        qint64 uid = 0;
        QByteArray raw;
        QStringList flags;
        // The server's arrival time; searches by date go by it, as IMAP's SINCE does.
        Instant internalDate = now();
    };
    struct Folder
    {
        mail::Mailbox mailbox;
        qint64 uidValidity = 1;
        qint64 uidNext = 1;
        qint64 highestModSequence = 1;
        std::vector<StoredMessage> messages;
    };
    struct Spooled
    {
        QString from;
        QStringList recipients;
        QByteArray data; // as transmitted: without the Bcc field
    };

    // INBOX, Drafts, Sent, Trash, Junk and Archive with their special-use flags.
    explicit FakeMailServer(QString password = QStringLiteral("fake-secret"));

    QString password;
    bool reportsUidNext = true; // SELECT reports UIDNEXT
    // Set: every server command fails with this text (a server in trouble).
    std::optional<QString> failCommandsWith;

    // A new message, as a delivery would make it; its UID. New Inbox mail reaches watching
    // sessions.
    qint64 deliver(const QString &path, const QByteArray &raw, const QStringList &flags = {});
    bool createMailbox(const QString &path, mail::MailboxFlags flags = {});
    // Sessions that have the mailbox selected are dropped and come back (as servers do).
    void setUidValidity(const QString &path, qint64 value);
    // Drops every session; they come back at the next turn of the event loop.
    void kick();

    Folder *folder(const QString &encodedPath);
    const Folder *folder(const QString &encodedPath) const;
    QList<mail::Mailbox> mailboxes() const;
    const QList<Spooled> &spool() const { return _spool; }
    void addToSpool(Spooled message) { _spool.append(std::move(message)); }

    // What the sessions asked, in order: "SELECT INBOX", "FETCH INBOX", "STORE INBOX 1:50", ...
    QStringList commands;
    int fetchCount() const;

    // While paused, queued session operations wait before they reach the server.
    void pause();
    void resume();
    QCoro::Task<void> gate() const;

    struct Listener
    {
        std::function<void(const QString &path, qint64 uid)> delivered;
        std::function<void()> dropped;
        std::function<void(const QString &path)> validityChanged;
    };
    int attach(Listener listener);
    void detach(int id);

private:
    QList<Folder> _folders;
    QList<Spooled> _spool;
    QMap<int, Listener> _listeners;
    int _nextListener = 1;
    std::optional<Completion<void>> _gate;
};

// The session over a FakeMailServer. Create with std::make_shared.
class FakeMailSession : public MailSessionApi
{
public:
    FakeMailSession(AccountConfig account, std::shared_ptr<FakeMailServer> server);
    ~FakeMailSession() override;

    const std::shared_ptr<FakeMailServer> &server() const { return _server; }
    bool isWatching() const { return _watching; }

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

private:
    std::shared_ptr<FakeMailSession> self();
    template <typename T> QCoro::Task<T> queued(std::function<QCoro::Task<T>()> op, bool priority);
    void requireConnected() const;
    FakeMailServer::Folder &select(const mail::Mailbox &mailbox);
    FakeMailServer::Folder &folderOf(const mail::Mailbox &mailbox);
    void capture(const mail::Mailbox &mailbox);
    mail::MessagePtr materialise(const FakeMailServer::Folder &folder, std::size_t index,
                                 mail::FetchPreference preference) const;
    // Indexes in `folder` of the given messages, by UID when they have one, else by number.
    std::vector<std::size_t> locate(const FakeMailServer::Folder &folder,
                                    const QList<mail::MessagePtr> &messages) const;
    mail::MessagePtr boundedContents(const mail::MessagePtr &message, const mail::Mailbox &mailbox);
    std::vector<qint64> moveNow(FakeMailServer::Folder &source, std::vector<std::size_t> indexes,
                                const QString &targetPath);
    UndoAction moveBack(mail::Mailbox source, QString targetPath, std::vector<qint64> targetUids);
    QCoro::Task<UndoAction> moveTo(QList<mail::MessagePtr> messages, mail::Mailbox source,
                                   std::optional<mail::MailboxFlag> flag, QString targetPath);

    AccountConfig _account;
    std::shared_ptr<FakeMailServer> _server;
    int _listener = 0;
    bool _isConnected = false;
    bool _opened = false;
    bool _watching = false;
    std::optional<QString> _selected; // encoded path
    std::optional<Completion<void>> _reconnecting;
    BroadcastStream<mail::MessagePtr> _newMessages;
    BroadcastStream<> _restored;
    SerialQueue _incoming;
    SerialQueue _outgoing;
    QHash<QString, MailboxSyncState> _syncStates;
};

} // namespace tolvane::testing
