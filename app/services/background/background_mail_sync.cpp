/*
 * Runs one background check over all saved accounts. run() marks the start in the status store and
 * loads the accounts and settings into a RunState. It then calls _checkAccount for each non-demo
 * account in order; _checkAccount builds a session and awaits _syncAccount. Finally
 * _recordCompletion records the totals. _syncAccount adds to the shared result and may write a
 * refreshed token into the list, which _checkAccount restores if the account fails. Failures
 * inside an account are caught and counted, while failures in run's own set-up steps or in
 * _recordCompletion propagate to the caller.
 */
#include "app/services/background/background_mail_sync.h"

#include "app/models/gmail_client_credentials.h"
#include "app/models/message_identity.h"
#include "app/models/preview_text.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/stores/account_store.h"
#include "app/services/stores/background_inbox_snapshot_store.h"
#include "app/services/stores/background_sync_status.h"
#include "base/async.h"
#include "base/errors.h"
#include "base/log.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace tolvane {

// Per-run data, passed by reference through the awaited steps of one run; accounts is the list
// that is saved back when a token is refreshed.
struct BackgroundMailSync::RunState
{
    std::vector<AccountConfig> accounts;
    bool notificationsEnabled = true;
    QSet<QString> blockedSenders;
    GmailClientCredentials gmailClient;
    BackgroundMailSyncResult result;
};

namespace {

// The account's server lists no Inbox: counted as a failure, but not logged.
class NoInboxReported : public Error
{
public:
    using Error::Error;
};

// Messages without a UID are skipped, and an empty list or one with no UIDs gives nullopt; for
// example, UIDs 7, none and 12 give 12.
std::optional<qint64> highestUid(const QList<mail::MessagePtr> &messages)
{
    std::optional<qint64> highest;
    for (const auto &message : messages)
        if (const auto uid = message->uid())
            highest = std::max(highest.value_or(*uid), *uid);
    return highest;
}

MailSessionPtr createLiveSession(const AccountConfig &account, MailSessionServices services)
{
    return std::make_shared<MailSession>(account, std::move(services));
}

} // namespace

BackgroundMailSync::BackgroundMailSync(BackgroundMailSyncDependencies dependencies)
    : _deps(std::move(dependencies))
{
    // Every missing dependency is filled in here, so later code dereferences the _deps members
    // without checks.
    if (!_deps.accountStore)
        _deps.accountStore = std::make_shared<AccountStore>();
    if (!_deps.notifications)
        _deps.notifications = std::make_shared<NotificationService>();
    if (!_deps.snapshots)
        _deps.snapshots = std::make_shared<BackgroundInboxSnapshotStore>();
    if (!_deps.status)
        _deps.status = std::make_shared<BackgroundSyncStatusStore>();
    if (!_deps.createSession)
        _deps.createSession = &createLiveSession;
}

BackgroundMailSync::~BackgroundMailSync() = default;

QCoro::Task<BackgroundMailSyncResult> BackgroundMailSync::run()
{
    // One timestamp for the whole run, taken before any await.
    const Instant startedAt = now();
    // Named before awaiting: g++ 12 destroys closures and aggregates that are temporaries of a
    // co_await expression twice.
    auto markStarted = [startedAt](const BackgroundSyncStatus &status) {
        BackgroundSyncStatusChanges changes;
        changes.lastStartedAt = startedAt;
        // clearError set to true drops the previous run's error as soon as a new run starts.
        return status.copyWith(/*clearError=*/true, changes);
    };
    co_await _deps.status->update(std::move(markStarted));

    RunState state;
    state.notificationsEnabled = co_await _deps.accountStore->notificationsEnabled();
    state.accounts = co_await _deps.accountStore->load();
    // An account list that could not be read (a locked keyring, say) is not "no accounts": a
    // run over nothing would be recorded and answered as a success.
    if (_deps.accountStore->accountsUnreadable())
        throw Error(QStringLiteral("The saved accounts could not be read."));
    state.blockedSenders = co_await _deps.accountStore->blockedSenders();
    state.gmailClient = co_await _deps.accountStore->gmailClient();

    // With requestPermission false, a headless run only reads the current permission; the answer
    // is reported in the result.
    state.result.systemNotificationPermission =
        co_await _deps.notifications->init(/*requestPermission=*/false);

    // Uses an index because _syncAccount writes into state.accounts[i] and may save the whole
    // list; demo accounts count neither as successes nor as failures.
    for (std::size_t i = 0; i < state.accounts.size(); ++i)
        if (state.accounts[i].kind != AccountKind::demo)
            co_await _checkAccount(state, i);

    co_await _recordCompletion(state.result);
    co_return state.result;
}

MailSessionServices
BackgroundMailSync::_servicesFor(const AccountConfig &account,
                                 const GmailClientCredentials &gmailClient) const
{
    MailSessionServices services;
    // A Gmail account gets an auth service only when a client id is set, and a Microsoft account
    // only when it carries a non-empty client id of its own; otherwise the session gets neither.
    if (account.kind == AccountKind::gmail && !gmailClient.clientId.isEmpty())
        services.gmailAuth =
            std::make_shared<GmailAuth>(gmailClient.clientId, gmailClient.clientSecret);
    if (account.kind == AccountKind::microsoft && account.oauthClientId &&
        !account.oauthClientId->isEmpty())
        services.microsoftAuth = std::make_shared<MicrosoftAuth>(*account.oauthClientId);
    return services;
}

QCoro::Task<void> BackgroundMailSync::_checkAccount(RunState &state, std::size_t index)
{
    // Kept so that the stored token can be restored if the check fails after a refresh.
    const std::optional<QString> tokenBefore = state.accounts[index].oauthTokenJson;
    // Shared with the refresh callback, which may still run after this check has given up.
    const auto refreshed = std::make_shared<std::optional<QString>>();

    MailSessionPtr session;
    std::exception_ptr failure;
    try {
        MailSessionServices services = _servicesFor(state.accounts[index], state.gmailClient);
        // The callback writes only into the shared cell; the account list itself is changed in
        // _syncAccount, at the end of a successful check.
        services.onTokenRefreshed = [refreshed](const OAuthToken &token) {
            *refreshed = QString::fromUtf8(token.toJson());
        };
        session = _deps.createSession(state.accounts[index], std::move(services));
        co_await _syncAccount(state, index, session, refreshed);
    } catch (...) {
        failure = std::current_exception();
    }
    // The session is disposed on success and on failure alike, before the next account's session
    // is made.
    if (session)
        session->dispose();
    if (!failure) {
        ++state.result.successfulAccounts;
        co_return;
    }

    // A token refreshed during a check that failed is not kept.
    state.accounts[index].oauthTokenJson = tokenBefore;
    ++state.result.failedAccounts;
    // Rethrowing is how the stored failure's type is tested: a missing Inbox keeps its own message
    // and is not logged, while every other failure is described and logged below.
    try {
        std::rethrow_exception(failure);
    } catch (const NoInboxReported &error) {
        state.result.lastError = error.message();
        co_return;
    } catch (...) {
    }
    const QString text = describeException(failure);
    state.result.lastError = text;
    logLine(QStringLiteral("zerra: background account sync failed: ") + text);
}

QCoro::Task<void>
BackgroundMailSync::_syncAccount(RunState &state, std::size_t index, MailSessionPtr session,
                                 std::shared_ptr<std::optional<QString>> refreshed)
{
    const AccountConfig account = state.accounts[index];

    // Only the connect step is bounded by a time limit here.
    co_await withTimeout(session->connect(), _deps.limits.connect);
    const QList<mail::Mailbox> mailboxes = co_await session->listMailboxes();
    const auto inboxAt =
        std::find_if(mailboxes.cbegin(), mailboxes.cend(), [](const mail::Mailbox &box) {
            return box.hasFlag(mail::MailboxFlag::inbox);
        });
    if (inboxAt == mailboxes.cend())
        throw NoInboxReported(QStringLiteral("No Inbox was reported for ") + account.email +
                              QStringLiteral("."));
    const mail::Mailbox inbox = *inboxAt;

    // Fetches envelopes only, for page 1, as a priority request.
    FetchMessagesOptions newestPage;
    newestPage.fetchPreference = mail::FetchPreference::envelope;
    newestPage.page = 1;
    newestPage.priority = true;
    const QList<mail::MessagePtr> page = co_await session->fetchMessages(inbox, newestPage);
    // An empty Inbox leaves the previous snapshot and the last notified UID as they were.
    if (page.isEmpty())
        co_return;

    const std::optional<BackgroundInboxSnapshot> previous =
        co_await _deps.snapshots->load(account.id, inbox.encodedPath);
    const MailboxMessageIndex previousIndex =
        previous ? MailboxMessageIndex(previous->messages) : MailboxMessageIndex();
    // A negative value means that no UID has been recorded for the account.
    qint64 baseline = co_await _deps.accountStore->lastNotifiedUid(account.id);

    QList<mail::MessagePtr> snapshotMessages = page;
    const QList<mail::MessagePtr> candidates = _bodyPrefetchCandidates(page, previousIndex);
    if (!candidates.isEmpty()) {
        const QList<mail::MessagePtr> complete =
            co_await session->fetchContentsBatch(inbox, candidates);
        const MailboxMessageIndex completeIndex(complete);
        // Each page entry whose full copy was fetched is replaced by that copy in the snapshot;
        // unmatched entries stay envelopes.
        for (auto &message : snapshotMessages)
            if (auto fetched = completeIndex.equivalentTo(*message))
                message = fetched;
    }

    const std::optional<MailboxSyncState> syncState = session->syncStateFor(inbox.encodedPath);
    BackgroundInboxSnapshot snapshot;
    snapshot.accountId = account.id;
    snapshot.mailboxPath = inbox.encodedPath;
    snapshot.fetchedAt = now();
    snapshot.messages = snapshotMessages;
    // Without sync state, the snapshot keeps its default UID validity and mod sequence.
    if (syncState) {
        snapshot.uidValidity = syncState->uidValidity;
        snapshot.highestModSequence = syncState->highestModSequence;
    }
    co_await _deps.snapshots->save(snapshot);
    state.result.cachedMessages += snapshotMessages.size();

    // Without a stored UID, the previous snapshot's highest UID serves as the baseline; a snapshot
    // with UIDs 40 and 41 gives 41, so only UIDs above 41 count as new.
    if (baseline < 0 && previous)
        baseline = highestUid(previous->messages).value_or(-1);
    // With neither a snapshot nor a stored UID, this is the account's first check: it notifies
    // nothing and only sets the baseline.
    const bool hasBaseline = previous || baseline >= 0;
    const std::optional<qint64> highest = highestUid(page);

    if (state.notificationsEnabled && account.notificationsEnabled && hasBaseline) {
        for (const auto &message : snapshotMessages) {
            const auto uid = message->uid();
            // A message without a UID, or a check without a numeric baseline, falls back to
            // testing whether the message is absent from the previous snapshot.
            const bool isNew =
                (!uid || baseline < 0) ? !previousIndex.equivalentTo(*message) : *uid > baseline;
            if (!isNew || message->isSeen() || isFromMe(*message, account.email))
                continue;
            // Sender addresses are compared trimmed and lower-cased, so blockedSenders matches
            // only entries held in that form.
            const QString sender = fromEmail(*message).value_or(QString()).trimmed().toLower();
            if (state.blockedSenders.contains(sender))
                continue;
            NewMailNotification mail;
            mail.sender = fromDisplay(*message);
            mail.subject = _safeSubject(*message);
            mail.preview = _safePreview(*message);
            mail.target = MailNotificationTarget{account.id, canonicalMessageId(*message), uid};
            // Notifications are posted one at a time; a post the service declines is left out of
            // the count and does not fail the account.
            const bool posted = co_await _deps.notifications->showNewMail(std::move(mail));
            if (posted)
                ++state.result.postedNotifications;
        }
    }

    // The page's highest UID is stored even when notifications are off, so turning them on later
    // does not notify the backlog.
    if (highest)
        co_await _deps.accountStore->setLastNotifiedUid(account.id, *highest);
    // The list is saved whole so that the refreshed token survives.
    if (*refreshed) {
        state.accounts[index].oauthTokenJson = **refreshed;
        co_await _deps.accountStore->save(state.accounts);
    }
}

QList<mail::MessagePtr>
BackgroundMailSync::_bodyPrefetchCandidates(const QList<mail::MessagePtr> &page,
                                            const MailboxMessageIndex &previous)
{
    QList<mail::MessagePtr> taken;
    qint64 total = 0;
    // Walks the page from its end, which is the order the candidates are returned in. A message
    // that would push the total over 2 MiB is skipped without ending the walk, so a smaller one
    // after it may still fit: sizes of 1.5 MiB, 1 MiB and 0.4 MiB take the first and the third.
    for (auto it = page.crbegin(); it != page.crend(); ++it) {
        const mail::Message &message = **it;
        const auto size = message.size();
        // Messages already in the previous snapshot, of unknown or negative size, or over the
        // limit on their own are never taken.
        if (previous.equivalentTo(message) || !size || *size < 0 || *size > prefetchByteLimit)
            continue;
        if (total + *size > prefetchByteLimit)
            continue;
        taken.append(*it);
        total += *size;
        if (taken.size() >= prefetchCountLimit)
            break;
    }
    return taken;
}

QString BackgroundMailSync::_safePreview(const mail::Message &message)
{
    try {
        return notificationSnippet(message);
    } catch (...) {
        return {};
    }
}

QString BackgroundMailSync::_safeSubject(const mail::Message &message)
{
    try {
        return message.subject().value_or(QString());
    } catch (...) {
        return {};
    }
}

QCoro::Task<void> BackgroundMailSync::_recordCompletion(const BackgroundMailSyncResult &result)
{
    const Instant completedAt = now();
    // result is captured by reference; this holds because run keeps state.result alive across the
    // awaited update.
    auto markCompleted = [&result, completedAt](const BackgroundSyncStatus &status) {
        BackgroundSyncStatusChanges changes;
        changes.lastCompletedAt = completedAt;
        changes.successfulAccounts = result.successfulAccounts;
        changes.failedAccounts = result.failedAccounts;
        changes.cachedMessages = result.cachedMessages;
        changes.postedNotifications = result.postedNotifications;
        changes.systemNotificationsAllowed = result.systemNotificationPermission; // none: kept
        changes.lastError = result.lastError;
        // The error is cleared only when no account failed, so a run with a failure leaves
        // lastError set in the status.
        return status.copyWith(/*clearError=*/!result.lastError, changes);
    };
    co_await _deps.status->update(std::move(markCompleted));
}

QCoro::Task<bool> BackgroundReliabilityService::isAllowed()
{
    co_return true;
}

} // namespace tolvane
