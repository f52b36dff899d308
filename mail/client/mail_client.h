#pragma once

#include "base/async.h"
#include "mail/client/mail_client_types.h"
#include "mail/imap/async_lock.h"
#include "mail/imap/connection.h"

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

namespace mail {

// One account's incoming IMAP client.
//
// Holds one connection and runs one operation at a time on it, in call order; a direct call
// interleaves with others only between whole operations. Operations that work on a mailbox
// take it as an argument and select it first when another one is selected (selectMailbox
// selects afresh). When the connection drops unexpectedly the client emits connectionLost,
// reconnects by itself with growing pauses (signs in again, selects the mailbox that was
// selected, resumes the watch) and emits connectionReestablished; operations called meanwhile
// wait for the attempt in progress and fail with ImapConnectionError when it fails.
//
// Failures: ImapLoginError (server's text), ImapConnectionError (text contains "Connection"),
// ImapCommandError (NO/BAD), ImapError (anything else this client refuses).
class MailClient : public QObject
{
    Q_OBJECT
public:
    explicit MailClient(MailClientSettings settings, QObject *parent = nullptr);
    ~MailClient() override;

    const MailClientSettings &settings() const { return _settings; }
    // The current OAuth access (refreshed ones included).
    const std::optional<OAuthAccess> &oauthAccess() const { return _settings.oauth; }

    // Connects and signs in; returns when authenticated. Does nothing when connected.
    QCoro::Task<void> connectToServer();
    // Logs out and closes; stops reconnecting and watching. Never fails.
    QCoro::Task<void> disconnectFromServer();
    bool isConnected() const;
    bool hasCapability(const char *name) const;

    // --- mailboxes (RFC 3501 6.3.8, RFC 6154) ----------------------------------------------
    // Every mailbox of the server, unfiltered and in the server's order; kept as mailboxes().
    // INBOX bears the inbox flag by its name.
    QCoro::Task<QList<Mailbox>> listMailboxes();
    const QList<Mailbox> &mailboxes() const { return _mailboxes; }
    // The first known mailbox bearing `flag`.
    std::optional<Mailbox> mailboxWithFlag(MailboxFlag flag) const;
    // SELECT (with CONDSTORE when offered), even when it is the selected one. Returns the mailbox
    // with UIDVALIDITY, UIDNEXT, message count and highest mod-sequence.
    QCoro::Task<Mailbox> selectMailbox(const Mailbox &mailbox);
    QCoro::Task<Mailbox> selectInbox();
    // The selected mailbox with its current counters (EXISTS and EXPUNGE keep the count).
    const std::optional<Mailbox> &selectedMailbox() const { return _selected; }
    // The mailbox that was selected before the current selection (or the one under way), with the
    // counters it had then: what an operation that just finished worked on when the watch has
    // already moved to the Inbox. Forgotten with the connection.
    const std::optional<Mailbox> &previousSelection() const { return _previousSelection; }
    QCoro::Task<Mailbox> createMailbox(const QString &path);

    // --- fetching --------------------------------------------------------------------------
    // Page `page` (1 = newest) of `pageSize` messages by sequence number from the newest,
    // newest first.
    QCoro::Task<QList<MessagePtr>> fetchMessages(const Mailbox &mailbox, FetchPreference preference,
                                                 int page = 1, int pageSize = 60);
    // The given messages of `mailbox`, in the server's order. For an open range "N:*" only
    // messages with UID >= N are returned.
    QCoro::Task<QList<MessagePtr>> fetchMessageSequence(const Mailbox &mailbox,
                                                        const MessageSequence &sequence,
                                                        FetchPreference preference);
    // The complete message (BODY.PEEK[], so \Seen stays as it is), or its first `maxBytes`
    // (BODY.PEEK[]<0.N>). A new message object with the server data of the answer.
    QCoro::Task<MessagePtr> fetchMessageContents(const Mailbox &mailbox, const MessagePtr &message,
                                                 std::optional<qint64> maxBytes = std::nullopt);
    // One part's bytes as stored (still transfer-encoded), by IMAP section number, with
    // BODY.PEEK[section] so that reading a part does not mark the message read.
    QCoro::Task<QByteArray> fetchMessagePart(const Mailbox &mailbox, const MessagePtr &message,
                                             const QString &section);

    // --- search (RFC 3501 6.4.4) -----------------------------------------------------------
    // Searches and fetches the first page; the result's cursor counts that page.
    QCoro::Task<SearchResult> searchMessages(const Mailbox &mailbox, MailSearch search);
    // Fetches the next page into `result` (appended to its messages); returns that page.
    QCoro::Task<QList<MessagePtr>> fetchNextSearchPage(SearchResult &result);

    // --- changes ---------------------------------------------------------------------------
    QCoro::Task<void> storeFlags(const Mailbox &mailbox, const MessageSequence &sequence,
                                 const QStringList &flags, bool add);
    // MOVE, or COPY + STORE \Deleted + UID EXPUNGE of exactly these messages (never a bare
    // EXPUNGE). A record when the server reported the new UIDs (COPYUID).
    QCoro::Task<std::optional<UndoRecord>>
    moveMessages(const Mailbox &source, const MessageSequence &sequence, const Mailbox &target);
    // Moves to the mailbox bearing the archive (junk) flag; lists the mailboxes first when none
    // are known; no such mailbox is an ImapError.
    QCoro::Task<std::optional<UndoRecord>> archiveMessages(const Mailbox &source,
                                                           const MessageSequence &sequence);
    QCoro::Task<std::optional<UndoRecord>> junkMessages(const Mailbox &source,
                                                        const MessageSequence &sequence);
    // Moves to the trash-flagged mailbox; stores \Deleted instead when there is none or the
    // source is that mailbox. Nothing is expunged.
    QCoro::Task<std::optional<UndoRecord>> deleteMessages(const Mailbox &source,
                                                          const MessageSequence &sequence);
    // Reverses a move or deletion; fails when the target's UIDVALIDITY changed meanwhile.
    QCoro::Task<void> undo(const UndoRecord &record);
    // APPEND with flags; the new UID when the server reported it (APPENDUID).
    QCoro::Task<std::optional<qint64>>
    appendMessage(const Mailbox &mailbox, const QByteArray &message, const QStringList &flags);

    // --- watch -----------------------------------------------------------------------------
    // Watches the Inbox for new mail: IDLE renewed every idleRenewal, or NOOP every
    // pollInterval without IDLE. Before each wait the Inbox is selected again when other work
    // selected another mailbox, so new-mail events never stop silently. New messages come as
    // messageLoaded. Survives reconnection.
    QCoro::Task<void> startWatching();
    void stopWatching();
    bool isWatching() const { return _watching; }

Q_SIGNALS:
    void messageLoaded(const mail::MessagePtr &message, const mail::Mailbox &mailbox);
    void connectionLost(const QString &reason);
    void connectionReestablished();

private:
    QCoro::Task<imap::AsyncLock::Guard> beginOperation();
    QCoro::Task<void> establish();
    QCoro::Task<void> reconnectLoop(quint64 generation);
    QCoro::Task<void> ensureConnected();
    QCoro::Task<void> refreshTokenIfNeeded();
    void onConnectionClosed(imap::Connection *connection, const QString &reason);
    void dropConnection();
    imap::Connection &connection();

    QCoro::Task<Mailbox> selectLocked(const Mailbox &mailbox);
    QCoro::Task<void> ensureSelectedLocked(const Mailbox &mailbox);
    QCoro::Task<void> listLocked();
    // The listed mailbox bearing the inbox flag, else INBOX by name.
    Mailbox inboxMailbox() const;
    QCoro::Task<QList<MessagePtr>> fetchLocked(const QByteArray &set, bool byUid,
                                               FetchPreference preference,
                                               std::optional<qint64> minimumUid);
    QCoro::Task<std::optional<UndoRecord>>
    moveLocked(const Mailbox &source, const MessageSequence &sequence, const Mailbox &target);
    QCoro::Task<std::optional<UndoRecord>> moveToFlaggedLocked(const Mailbox &source,
                                                               const MessageSequence &sequence,
                                                               MailboxFlag flag, const char *what);
    QCoro::Task<std::vector<qint64>> uidsOfLocked(const MessageSequence &sequence);
    // Fetches the page of `result` after the ones it holds and adds it; returns that page.
    QCoro::Task<QList<MessagePtr>> fetchSearchPageLocked(SearchResult &result);
    QByteArray guidSeed() const;
    bool condstore() const;

    QCoro::Task<void> watchLoop(quint64 watchGeneration);
    QCoro::Task<void> checkInboxLocked();
    QCoro::Task<void> sleepWatch(std::chrono::milliseconds duration);

    MailClientSettings _settings;
    QPointer<imap::Connection> _connection;
    imap::AsyncLock _operationLock;
    bool _connected = false;
    bool _opened = false; // connectToServer succeeded and disconnectFromServer has not run
    quint64 _generation = 0;
    bool _reconnecting = false;
    std::optional<tolvane::Completion<void>> _reconnectWake; // ends the pause between attempts
    std::optional<tolvane::Completion<void>> _attempt;       // the attempt in progress
    QString _lastFailure;

    QList<Mailbox> _mailboxes;
    bool _listed = false;
    std::optional<Mailbox> _selected;
    std::optional<Mailbox> _previousSelection;

    bool _watching = false;
    quint64 _watchGeneration = 0;
    std::optional<qint64> _watchUidNext;
    std::optional<qint64> _watchUidValidity;
    qint64 _watchCount = 0;
    const tolvane::Completion<void> *_watchSleep = nullptr;
};

} // namespace mail
