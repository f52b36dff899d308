#pragma once

#include "app/models/account_config.h"
#include "app/services/session/mail_session_api.h"
#include "base/time.h"

#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QTimer;

namespace tolvane {

// The address of the demo account, and the domain of its default Message-IDs and of the build
// service that writes to it.
inline const QString demoAccountAddress = QStringLiteral("you@tolvane.demo");
inline const QString demoDomain = QStringLiteral("tolvane.demo");

// The in-memory demo account record: id "demo", display name "Demo", no servers.
AccountConfig demoAccountConfig();

// How one seeded or scripted demo message differs from a plain, seen text message to the demo
// account.
struct DemoMessageOptions
{
    std::optional<QString> html;
    QByteArray attachmentBase64;
    QString attachmentFileName;
    bool flagged = false;
    bool seen = true;
    std::optional<mail::AddressList> to; // none: the demo account, named "You"
    std::optional<QString> messageId;
    std::optional<QString> inReplyTo;
    std::optional<QString> references;
};

// The waits of a demo session; tests shorten them.
struct DemoMailSessionTiming
{
    std::chrono::milliseconds connectLatency{250};
    std::chrono::milliseconds autoReplyDelay{6'000};
};

// The mail session of the demo account: answers every operation from four in-memory mailboxes
// (a seeded Inbox and Sent folder, an empty Archive and Trash) without any network, file or
// timer beyond its latencies, and answers a message the user sends to anyone but the demo
// account itself with a scripted reply a few seconds later (on newMessages).
//
// The pools hold the very message objects it hands out, so a flag a caller changes is seen by
// both. No operation fails. Create with std::make_shared (queued waits keep it alive) and use it
// on the thread that made it; it needs a running event loop for its waits.
class DemoMailSession : public MailSessionApi
{
public:
    static constexpr std::chrono::milliseconds connectLatency{250};
    static constexpr std::chrono::milliseconds autoReplyDelay{6'000};

    using Clock = std::function<Instant()>;

    // The seed is dated from `clock` (read once).
    explicit DemoMailSession(AccountConfig account = demoAccountConfig(),
                             DemoMailSessionTiming timing = {}, Clock clock = &now);
    ~DemoMailSession() override;

    const AccountConfig &account() const override { return _account; }

    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;
    void dispose() override;
    bool isConnected() const override { return _isConnected; }
    const BroadcastStream<mail::MessagePtr> &newMessages() const override { return _newMessages; }
    const BroadcastStream<> &connectionRestored() const override { return _restored; }
    bool isPop() const override { return _account.kind == AccountKind::pop3; }
    // The demo session never selects anything: always none.
    std::optional<MailboxSyncState> syncStateFor(const QString &encodedPath) const override;
    QCoro::Task<QList<mail::Mailbox>> listMailboxes() override;
    QCoro::Task<QList<mail::MessagePtr>> fetchMessages(mail::Mailbox mailbox,
                                                       FetchMessagesOptions options = {}) override;
    QCoro::Task<QList<mail::MessagePtr>> fetchNewMessages(mail::Mailbox mailbox, qint64 sinceUid,
                                                          bool priority) override;
    // Demo messages are always complete: the message itself.
    QCoro::Task<mail::MessagePtr> fetchContents(mail::MessagePtr message,
                                                std::optional<mail::Mailbox> mailbox) override;
    // The given messages, unchanged: there is no server to download from.
    QCoro::Task<QList<mail::MessagePtr>>
    fetchContentsBatch(std::optional<mail::Mailbox> mailbox,
                       QList<mail::MessagePtr> messages) override;
    // Never finds anything.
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
    // The demo has no junk folder: the same as deleting.
    QCoro::Task<UndoAction> junk(QList<mail::MessagePtr> messages, mail::Mailbox source) override;
    QCoro::Task<UndoAction> deleteMessages(QList<mail::MessagePtr> messages,
                                           mail::Mailbox source) override;
    QCoro::Task<MailboxReadReceipt> markMailboxRead(mail::Mailbox mailbox,
                                                    std::optional<qint64> uidValidity,
                                                    std::optional<qint64> throughUid) override;
    // Files the message in Sent (seen, with the next UID) and schedules the scripted reply. The
    // message keeps its own From; `sender` is not used.
    QCoro::Task<void> send(mail::MessagePtr message, mail::Address sender) override;

    // The scripted reply texts, used in turn.
    static const std::array<QString, 4> &replyTexts();

private:
    enum class PoolId { inbox, sent, archive, trash };

    struct TimerDeleter
    {
        void operator()(QTimer *timer) const;
    };

    static mail::Mailbox _box(const QString &name, mail::MailboxFlag flag);
    PoolId _poolId(const mail::Mailbox &mailbox) const;
    QList<mail::MessagePtr> &_pool(PoolId id) { return _pools[std::size_t(id)]; }
    mail::Mailbox *_ownBox(const mail::Mailbox &mailbox);
    mail::Address _you() const;
    void _countInboxUnseen();

    mail::MessagePtr _message(Instant date, mail::Address from, const QString &subject,
                              const QString &text, DemoMessageOptions options = {});
    void _seed();
    UndoAction _moveOut(const QList<mail::MessagePtr> &messages, PoolId target);
    void _scheduleAutoReply(const mail::MessagePtr &sent);
    void _deliverAutoReply(const mail::Address &from, const mail::MessagePtr &sent);
    qint64 _takeUid() { return _nextUid++; }

    AccountConfig _account;
    DemoMailSessionTiming _timing;
    Clock _clock;

    std::array<QList<mail::MessagePtr>, 4> _pools;
    mail::Mailbox _inboxBox;
    mail::Mailbox _sentBox;
    mail::Mailbox _archiveBox;
    mail::Mailbox _trashBox;
    qint64 _nextUid = 1000;
    int _replyCounter = 0;
    bool _isConnected = false;
    bool _disposed = false;
    BroadcastStream<mail::MessagePtr> _newMessages;
    BroadcastStream<> _restored; // never emits
    std::vector<std::unique_ptr<QTimer, TimerDeleter>> _replyTimers;
};

// The invoice picture of the seed: a 720 x 460 PNG (8-bit RGB), as Base64 text. Drawn once.
const QByteArray &demoInvoicePngBase64();

} // namespace tolvane
