#pragma once

#include "app/models/account_config.h"
#include "app/models/mailbox_message_index.h"
#include "app/services/session/mail_session.h"
#include "app/services/session/mail_session_api.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

class AccountStore;
class BackgroundInboxSnapshotStore;
class BackgroundSyncStatusStore;
class NotificationService;
struct GmailClientCredentials;

// The outcome of one background mail check.
struct BackgroundMailSyncResult
{
    qint64 successfulAccounts = 0;
    qint64 failedAccounts = 0;
    qint64 cachedMessages = 0; // messages written into snapshots
    qint64 postedNotifications = 0;
    std::optional<bool> systemNotificationPermission; // the notification service's answer
    std::optional<QString> lastError;                 // of the last account that failed

    friend bool operator==(const BackgroundMailSyncResult &,
                           const BackgroundMailSyncResult &) = default;
};

struct BackgroundMailSyncLimits
{
    std::chrono::milliseconds connect{20'000};
};

// Makes the mail session of one account (tests: with their own CA or a scripted session).
using BackgroundSessionFactory =
    std::function<MailSessionPtr(const AccountConfig &, MailSessionServices)>;

// What one check works with. Each member left empty is made fresh with its default: the
// installation's account store, a notification service on the desktop's facility (not yet
// initialised), the snapshot store in its default directory and the status store.
struct BackgroundMailSyncDependencies
{
    std::shared_ptr<AccountStore> accountStore;
    std::shared_ptr<NotificationService> notifications;
    std::shared_ptr<BackgroundInboxSnapshotStore> snapshots;
    std::shared_ptr<BackgroundSyncStatusStore> status;
    BackgroundSessionFactory createSession;
    BackgroundMailSyncLimits limits;
};

// The headless check of every account's Inbox: connects, fetches the newest page of envelopes,
// prefetches a few small bodies, saves a snapshot of the Inbox for the next start of the
// application, notifies new unseen mail, and records the outcome in the background sync status.
//
// Accounts are handled one after another, each with a mail session of its own that is disposed
// before the next starts. A failing account is counted and the run goes on; only a failure of
// the status, the account store or the notification set-up ends the run (with that failure).
// The first check of an account notifies nothing: it sets the baseline for later checks.
class BackgroundMailSync
{
public:
    static constexpr qint64 prefetchByteLimit = 2 * 1024 * 1024;
    static constexpr qsizetype prefetchCountLimit = 8;

    explicit BackgroundMailSync(BackgroundMailSyncDependencies dependencies = {});
    ~BackgroundMailSync();
    BackgroundMailSync(const BackgroundMailSync &) = delete;
    BackgroundMailSync &operator=(const BackgroundMailSync &) = delete;

    QCoro::Task<BackgroundMailSyncResult> run();

    // The newest messages of the page worth downloading whole: not in the previous snapshot,
    // with a known size of at most 2 MiB, at most 8 of them and 2 MiB together; newest first.
    static QList<mail::MessagePtr> _bodyPrefetchCandidates(const QList<mail::MessagePtr> &page,
                                                           const MailboxMessageIndex &previous);
    // Never fail: empty text instead.
    static QString _safePreview(const mail::Message &message);
    static QString _safeSubject(const mail::Message &message);

private:
    struct RunState;

    QCoro::Task<void> _checkAccount(RunState &state, std::size_t index);
    // The steps of one account after its session exists; any failure fails the account.
    QCoro::Task<void> _syncAccount(RunState &state, std::size_t index, MailSessionPtr session,
                                   std::shared_ptr<std::optional<QString>> refreshedToken);
    MailSessionServices _servicesFor(const AccountConfig &account,
                                     const GmailClientCredentials &gmailClient) const;
    QCoro::Task<void> _recordCompletion(const BackgroundMailSyncResult &result);

    BackgroundMailSyncDependencies _deps;
};

// Whether the platform lets the application work in the background. It always does here.
class BackgroundReliabilityService
{
public:
    QCoro::Task<bool> isAllowed();
};

} // namespace tolvane
