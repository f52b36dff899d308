// The background mail check over sessions that need no server: the demo account's mailboxes
// stand in for an Inbox (UIDs 1000 to 1008; 1002 from Maya and 1003 from the newsletter are the
// unseen ones), so the new-mail rules, the baseline, the failure accounting and the status can
// be checked quickly. The same check against Dovecot is in tst_background_mail_sync_servers.
#include "app/models/message_identity.h"
#include "app/services/background/background_task.h"
#include "app/services/demo/demo_mail_session.h"
#include "base/errors.h"
#include "base/log.h"
#include "mail/mime/message_builder.h"
#include "tests/app/services/background/background_fixture.h"
#include "tests/support/log_capture.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QTest>

#include <chrono>

using namespace tolvane;
using namespace tolvane::testing;
using namespace std::chrono_literals;

// Registers the optional types so addColumn and QFETCH can carry them in the data-driven tests.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// Sender of the demo's unseen UID 1002, as the own-address row of newMailTest shows.
const QString mayaAddress = QStringLiteral("maya.lindqvist@example.com");

// The demo mailboxes behind an ordinary account, with ways to misbehave.
class ScriptedSession : public DemoMailSession
{
public:
    // services is kept so connect() can report a refreshed token through its callback.
    ScriptedSession(AccountConfig account, MailSessionServices services)
        : DemoMailSession(std::move(account), DemoMailSessionTiming{0ms, 1h}),
          services(std::move(services))
    {}

    // The refresh is reported before any failure or stall, so a scripted token always reaches the
    // sync, even for an account that fails later.
    QCoro::Task<void> connect() override
    {
        if (refreshToken && services.onTokenRefreshed)
            services.onTokenRefreshed(*refreshToken);
        if (connectFailure)
            throw Error(*connectFailure);
        // Sleeps an hour, far beyond any connect limit a test sets, so only that limit ends the
        // stall.
        if (connectStalls)
            co_await QCoro::sleepFor(1h);
        co_await DemoMailSession::connect();
    }
    // Drops the first listed mailbox, which these tests treat as the Inbox, to act as a server
    // that reports none.
    QCoro::Task<QList<mail::Mailbox>> listMailboxes() override
    {
        auto boxes = co_await DemoMailSession::listMailboxes();
        if (!listInbox)
            boxes.removeFirst();
        co_return boxes;
    }
    // With emptyInbox set, every mailbox fetch returns no messages.
    QCoro::Task<QList<mail::MessagePtr>> fetchMessages(mail::Mailbox mailbox,
                                                       FetchMessagesOptions options) override
    {
        if (emptyInbox)
            co_return {};
        co_return co_await DemoMailSession::fetchMessages(std::move(mailbox), options);
    }
    // Marking seen does nothing, so the demo's unseen flags stay unchanged from one run to the
    // next.
    QCoro::Task<void> markSeen(mail::MessagePtr, mail::Mailbox, bool) override { co_return; }
    // Records that the sync released the session, which the tests check for successful and failed
    // accounts alike.
    void dispose() override
    {
        disposed = true;
        DemoMailSession::dispose();
    }

    MailSessionServices services;
    // When set, connect() throws an Error with this text.
    std::optional<QString> connectFailure;
    bool connectStalls = false;
    bool listInbox = true;
    bool emptyInbox = false;
    // When set, connect() passes this token to services.onTokenRefreshed first.
    std::optional<OAuthToken> refreshToken;
    bool disposed = false;
};

// An IMAP account whose id is also its display name and username, with a fixed password.
AccountConfig account(const QString &id, const QString &email = QStringLiteral("me@example.org"))
{
    AccountConfig config;
    config.id = id;
    config.displayName = id;
    config.email = email;
    config.kind = AccountKind::imap;
    config.incomingHost = QStringLiteral("127.0.0.1");
    config.username = id;
    config.password = QStringLiteral("secret");
    return config;
}

// Sessions by account id, each scripted by `script` before it is handed out.
struct SessionBook
{
    std::function<void(ScriptedSession &)> script;
    QList<std::shared_ptr<ScriptedSession>> made;

    // The factory captures this, so the book must outlive every run that uses it; each session is
    // scripted before it is returned and kept in made for later checks.
    BackgroundSessionFactory factory()
    {
        return [this](const AccountConfig &config, MailSessionServices services) {
            auto session = std::make_shared<ScriptedSession>(config, std::move(services));
            if (script)
                script(*session);
            made.append(session);
            return session;
        };
    }
};

// Subject and Message-ID come from the UID, so two calls with the same UID build separate objects
// for the same message.
mail::MessagePtr sized(qint64 uid, std::optional<qint64> size)
{
    auto message = mail::MessageBuilder()
                       .setFrom({mail::Address(QStringLiteral("a@example.com"))})
                       .setSubject(QStringLiteral("m%1").arg(uid))
                       .setMessageId(QStringLiteral("<m%1@example.com>").arg(uid))
                       .build();
    message->setUid(uid);
    message->setSize(size);
    return message;
}

constexpr qint64 MiB = 1024 * 1024;

} // namespace

class TestBackgroundMailSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void prefetchCandidates_data()
    {
        QTest::addColumn<QList<qint64>>("sizes"); // oldest first; -1 = unknown, -2 = negative
        QTest::addColumn<QList<int>>("inPrevious");
        QTest::addColumn<QList<int>>("expected"); // indexes, newest first

        // The rows imply a 2 MiB total filled newest first: 1.5 MiB is taken, 1 MiB would bring
        // the total to 2.5 MiB and is skipped, and 0.4 MiB brings it to 1.9 MiB and fits, giving
        // indexes 2 and 0.
        QTest::newRow("big ones newest first, a smaller one still fits")
            << QList<qint64>{MiB * 4 / 10, MiB, MiB * 3 / 2} << QList<int>{} << QList<int>{2, 0};
        QList<qint64> twenty(20, 1000);
        // Even messages that all fit stop at eight.
        QTest::newRow("twenty small: the eight newest")
            << twenty << QList<int>{} << QList<int>{19, 18, 17, 16, 15, 14, 13, 12};
        // Of 10 bytes, unknown, -5 and 2 MiB plus one byte, only the 10-byte message at index 0 is
        // taken.
        QTest::newRow("unknown, negative and oversized sizes are skipped")
            << QList<qint64>{10, -1, -2, 2 * MiB + 1} << QList<int>{} << QList<int>{0};
        // 2 MiB alone fills the total, so the older 5-byte message no longer fits.
        QTest::newRow("exactly the limit is taken")
            << QList<qint64>{5, 2 * MiB} << QList<int>{} << QList<int>{1};
        // Indexes 2 and 0 are already known, so only index 1 remains.
        QTest::newRow("already in the previous snapshot")
            << QList<qint64>{10, 20, 30} << QList<int>{2, 0} << QList<int>{1};
        // An empty page gives no candidates.
        QTest::newRow("empty page") << QList<qint64>{} << QList<int>{} << QList<int>{};
    }

    void prefetchCandidates()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QList<int>, inPrevious);
        QFETCH(QList<int>, expected);
        QList<mail::MessagePtr> page;
        // Each message gets UID 100 plus its index, so inPrevious can name messages by index.
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const qint64 size = sizes[i];
            // Maps the sentinels: -1 to no size and -2 to a size of -5.
            page.append(sized(100 + i, size == -1   ? std::optional<qint64>()
                                       : size == -2 ? std::optional<qint64>(-5)
                                                    : std::optional<qint64>(size)));
        }
        QList<mail::MessagePtr> previous;
        for (int index : inPrevious)
            previous.append(sized(100 + index, 1)); // another object, the same message
        const auto taken =
            BackgroundMailSync::_bodyPrefetchCandidates(page, MailboxMessageIndex(previous));
        QList<int> indexes;
        for (const auto &message : taken)
            indexes.append(int(page.indexOf(message)));
        QCOMPARE(indexes, expected);
    }

    // A message without subject or body yields empty strings; a built message yields its subject.
    void safeTextsAreEmptyWhenMissing()
    {
        auto bare = mail::Message::create();
        QCOMPARE(BackgroundMailSync::_safeSubject(*bare), QString());
        QCOMPARE(BackgroundMailSync::_safePreview(*bare), QString());
        auto message = sized(1, 10);
        QCOMPARE(BackgroundMailSync::_safeSubject(*message), u"m1"_qs);
    }

    // A task name other than the mail check answers true without calling the factory or writing
    // anything; TOLVANE_DATA_DIR points at an empty temporary directory so any write would show.
    void foreignTaskTouchesNothing()
    {
        QTemporaryDir data;
        qputenv("TOLVANE_DATA_DIR", data.path().toUtf8());
        bool made = false;
        const bool answer = runTask(handleBackgroundTask(u"dev.varo.tolvane.other"_qs, {}, [&] {
            made = true;
            return std::unique_ptr<BackgroundMailSync>();
        }));
        // Unset before the checks, since a failing QVERIFY returns at once and would leave the
        // variable set for later tests.
        qunsetenv("TOLVANE_DATA_DIR");
        QVERIFY(answer);
        QVERIFY(!made);
        QVERIFY(QDir(data.path()).isEmpty());
    }

    // With no saved accounts the run still succeeds, makes no session, records start and
    // completion with zero counts and no error, and initialises the notification backend once.
    void runWithoutAccounts()
    {
        BackgroundFixture fixture;
        SessionBook sessions;
        const bool answer = runTask(handleBackgroundTask(backgroundMailSyncTaskName, {}, [&] {
            return std::make_unique<BackgroundMailSync>(fixture.dependencies(sessions.factory()));
        }));
        QVERIFY(answer);
        QVERIFY(sessions.made.isEmpty());
        const auto status = runTask(fixture.status->load());
        QVERIFY(status.lastStartedAt);
        QVERIFY(status.lastCompletedAt);
        QVERIFY(*status.lastCompletedAt >= *status.lastStartedAt);
        QCOMPARE(status.successfulAccounts, 0);
        QCOMPARE(status.failedAccounts, 0);
        QCOMPARE(status.cachedMessages, 0);
        QCOMPARE(status.postedNotifications, 0);
        QCOMPARE(status.lastError, std::optional<QString>());
        QCOMPARE(fixture.record->initializeCalls, 1);
    }

    // A first run has no baseline: it caches the seven Inbox messages, posts nothing, stores the
    // highest UID 1008 as the baseline and disposes its session.
    void firstRunSetsTheBaseline()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        SessionBook sessions;
        const auto result = fixture.run(sessions.factory());
        QCOMPARE(result.successfulAccounts, 1);
        QCOMPARE(result.failedAccounts, 0);
        QCOMPARE(result.cachedMessages, 7);
        QCOMPARE(result.postedNotifications, 0);
        // This platform cannot tell whether notifications are allowed.
        QCOMPARE(result.systemNotificationPermission, std::optional<bool>());
        QCOMPARE(runTask(fixture.accountStore->lastNotifiedUid(u"a1"_qs)), 1008);
        const auto snapshot = runTask(fixture.snapshots->load(u"a1"_qs, u"Inbox"_qs));
        QVERIFY(snapshot);
        QCOMPARE(snapshot->messages.size(), 7);
        QVERIFY(sessions.made.first()->disposed);

        // Nothing new since: still nothing posted.
        QCOMPARE(fixture.run(sessions.factory()).postedNotifications, 0);
        // The second run starts from baseline 1008, so nothing is shown in either run.
        QVERIFY(fixture.record->shown.empty());
    }

    void newMailTest_data()
    {
        QTest::addColumn<std::optional<qint64>>("baseline");
        QTest::addColumn<QString>("ownAddress");
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<bool>("appSwitch");
        QTest::addColumn<bool>("accountSwitch");
        QTest::addColumn<QList<qint64>>("notified");

        const QString me = u"me@example.org"_qs;
        // With baseline 1001, the unseen 1002 and 1003 are both above it.
        QTest::newRow("both unseen above the baseline")
            << std::optional<qint64>(1001) << me << QStringList{} << true << true
            << QList<qint64>{1002, 1003};
        // A message counts as new only when its UID is strictly above the baseline.
        QTest::newRow("the baseline itself is not new")
            << std::optional<qint64>(1002) << me << QStringList{} << true << true
            << QList<qint64>{1003};
        // The own-address match ignores case: the upper-cased address still excludes 1002.
        QTest::newRow("not from the account's own address")
            << std::optional<qint64>(1001) << mayaAddress.toUpper() << QStringList{} << true << true
            << QList<qint64>{1003};
        // Blocked entries are trimmed and matched ignoring case, which excludes 1003.
        QTest::newRow("not from a blocked sender")
            << std::optional<qint64>(1001) << me
            << QStringList{u"  Issues@WeeklyDispatch.EXAMPLE "_qs} << true << true
            << QList<qint64>{1002};
        // Either switch being off posts nothing, though the baseline still moves to 1008.
        QTest::newRow("application switch off")
            << std::optional<qint64>(1001) << me << QStringList{} << false << true
            << QList<qint64>{};
        QTest::newRow("account switch off") << std::optional<qint64>(1001) << me << QStringList{}
                                            << true << false << QList<qint64>{};
        // No stored baseline and no snapshot: nothing is posted, as on a first run.
        QTest::newRow("first run")
            << std::optional<qint64>() << me << QStringList{} << true << true << QList<qint64>{};
    }

    void newMailTest()
    {
        QFETCH(std::optional<qint64>, baseline);
        QFETCH(QString, ownAddress);
        QFETCH(QStringList, blocked);
        QFETCH(bool, appSwitch);
        QFETCH(bool, accountSwitch);
        QFETCH(QList<qint64>, notified);

        BackgroundFixture fixture;
        AccountConfig config = account(u"a1"_qs, ownAddress);
        config.notificationsEnabled = accountSwitch;
        runTask(fixture.accountStore->save({config}));
        runTask(fixture.accountStore->setNotificationsEnabled(appSwitch));
        runTask(
            fixture.accountStore->setBlockedSenders(QSet<QString>(blocked.begin(), blocked.end())));
        // An empty baseline is not written, so the account has no stored UID.
        if (baseline)
            runTask(fixture.accountStore->setLastNotifiedUid(u"a1"_qs, *baseline));

        SessionBook sessions;
        const auto result = fixture.run(sessions.factory());
        QCOMPARE(fixture.notifiedUids(), notified);
        QCOMPARE(result.postedNotifications, qint64(notified.size()));
        // Stored whatever was posted.
        QCOMPARE(runTask(fixture.accountStore->lastNotifiedUid(u"a1"_qs)), 1008);
        if (!notified.isEmpty()) {
            const auto target = MailNotificationTarget::decode(fixture.record->shown[0].payload);
            QCOMPARE(target->accountId, u"a1"_qs);
            // The payload carries the message's Message-ID in its angle-bracket form.
            QVERIFY(target->messageId && target->messageId->startsWith(u'<'));
        }
    }

    // Baseline 1002 leaves only 1003: the sender's display name becomes the title, and the body
    // starts with the subject on its own line, followed by preview text.
    void notificationCarriesSenderSubjectAndPreview()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        runTask(fixture.accountStore->setLastNotifiedUid(u"a1"_qs, 1002));
        SessionBook sessions;
        fixture.run(sessions.factory());
        QCOMPARE(fixture.record->shown.size(), std::size_t(1));
        const auto &shown = fixture.record->shown[0];
        QCOMPARE(shown.title, u"The Dispatch"_qs);
        QVERIFY2(shown.body.startsWith(
                     u"The Weekly Dispatch #142 — why email clients still matter\n"_qs),
                 qPrintable(shown.body));
        QVERIFY2(shown.body.contains(u"Why email clients still matter"_qs), qPrintable(shown.body));
        const auto target = MailNotificationTarget::decode(shown.payload);
        // The target holds both the Message-ID and the UID of the notified message.
        QCOMPARE(target->messageId, std::optional<QString>(u"<demo-1004@tolvane.demo>"_qs));
        QCOMPARE(target->uid, std::optional<std::int64_t>(1003));
    }

    void baselineFromThePreviousSnapshot()
    {
        // No stored UID, but a snapshot from an earlier run: its highest UID is the baseline.
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        BackgroundInboxSnapshot previous;
        previous.accountId = u"a1"_qs;
        previous.mailboxPath = u"Inbox"_qs;
        previous.fetchedAt = now();
        // The snapshot's one message, UID 1001, becomes the baseline, so 1002 and 1003 are
        // notified.
        previous.messages = {sized(1001, 10)};
        runTask(fixture.snapshots->save(previous));

        SessionBook sessions;
        const auto result = fixture.run(sessions.factory());
        QCOMPARE(fixture.notifiedUids(), (QList<qint64>{1002, 1003}));
        QCOMPARE(result.postedNotifications, 2);
    }

    // Without UIDs in the previous snapshot there is no baseline UID to compare with: what is
    // new is what the snapshot does not hold, matched by Message-ID.
    void knownWithoutUidsIsNotNew()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        // A separate demo session reads the same Inbox the sync will see, so the snapshot can be
        // built from those messages.
        const auto seed =
            std::make_shared<ScriptedSession>(account(u"a1"_qs), MailSessionServices());
        runTask(seed->connect());
        const auto boxes = runTask(seed->listMailboxes());
        const auto inbox = runTask(seed->fetchMessages(boxes.first(), {}));
        seed->dispose();
        BackgroundInboxSnapshot previous;
        previous.accountId = u"a1"_qs;
        previous.mailboxPath = u"Inbox"_qs;
        previous.fetchedAt = now();
        // Every Inbox message but 1003 is copied with only its sender and canonical Message-ID, so
        // the copies carry no UID.
        for (const auto &message : inbox)
            if (message->uid() != 1003)
                previous.messages.append(mail::MessageBuilder()
                                             .setFrom(message->from())
                                             .setMessageId(*canonicalMessageId(*message))
                                             .build());
        // Confirms exactly one message, 1003, was left out.
        QCOMPARE(previous.messages.size(), inbox.size() - 1);
        runTask(fixture.snapshots->save(previous));

        SessionBook sessions;
        const auto result = fixture.run(sessions.factory());
        QCOMPARE(fixture.notifiedUids(), QList<qint64>{1003});
        QCOMPARE(result.postedNotifications, 1);
    }

    // An empty Inbox still counts as a successful account, but writes no snapshot and leaves the
    // baseline unset, read back as -1.
    void emptyInboxChangesNothing()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        SessionBook sessions;
        sessions.script = [](ScriptedSession &session) { session.emptyInbox = true; };
        const auto result = fixture.run(sessions.factory());
        QCOMPARE(result.successfulAccounts, 1);
        QCOMPARE(result.failedAccounts, 0);
        QCOMPARE(result.cachedMessages, 0);
        QVERIFY(!runTask(fixture.snapshots->load(u"a1"_qs, u"Inbox"_qs)));
        QCOMPARE(runTask(fixture.accountStore->lastNotifiedUid(u"a1"_qs)), -1);
        QVERIFY(sessions.made.first()->disposed);
    }

    // What a run leaves in the status over what an earlier one stored: the permission only
    // when the notification service could tell (false when it could not start), and the
    // error of this run or none.
    void completionRecorded_data()
    {
        QTest::addColumn<std::optional<bool>>("storedPermission");
        QTest::addColumn<bool>("notificationsFail");
        QTest::addColumn<bool>("inboxMissing");
        QTest::addColumn<std::optional<bool>>("permission");
        QTest::addColumn<std::optional<QString>>("error");
        const std::optional<QString> none;
        // The text names the account's email, which account() defaults to.
        const std::optional<QString> missing(u"No Inbox was reported for me@example.org."_qs);
        QTest::newRow("unknown permission keeps the stored one")
            << std::optional<bool>(true) << false << false << std::optional<bool>(true) << none;
        QTest::newRow("unavailable notifications recorded as not allowed")
            << std::optional<bool>(true) << true << false << std::optional<bool>(false) << none;
        QTest::newRow("nothing stored stays unknown")
            << std::optional<bool>() << false << false << std::optional<bool>() << none;
        QTest::newRow("this run's error replaces the earlier one")
            << std::optional<bool>() << false << true << std::optional<bool>() << missing;
    }
    void completionRecorded()
    {
        QFETCH(std::optional<bool>, storedPermission);
        QFETCH(bool, notificationsFail);
        QFETCH(bool, inboxMissing);
        QFETCH(std::optional<bool>, permission);
        QFETCH(std::optional<QString>, error);

        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        // Seeds an earlier status with a permission, an error and three failed accounts, so the
        // run has to keep or replace each one.
        auto earlier = [storedPermission](const BackgroundSyncStatus &status) {
            BackgroundSyncStatusChanges changes;
            changes.systemNotificationsAllowed = storedPermission;
            changes.lastError = u"An earlier failure."_qs;
            changes.failedAccounts = 3;
            return status.copyWith(/*clearError=*/false, changes);
        };
        runTask(fixture.status->update(std::move(earlier)));
        // Makes the recording backend fail to initialise, which the run logs and records as
        // notifications not allowed.
        fixture.record->failInitialize = notificationsFail;
        SessionBook sessions;
        sessions.script = [inboxMissing](ScriptedSession &session) {
            session.listInbox = !inboxMissing;
        };
        LogCapture log;
        const auto result = fixture.run(sessions.factory());

        const auto status = runTask(fixture.status->load());
        QCOMPARE(status.systemNotificationsAllowed, permission);
        QCOMPARE(status.lastError, error);
        // The failed count is this run's own, not added to the earlier three.
        QCOMPARE(status.failedAccounts, inboxMissing ? 1 : 0);
        // The result reports a permission only when initialisation failed; otherwise it stays
        // empty, as on this platform.
        QCOMPARE(result.systemNotificationPermission,
                 notificationsFail ? std::optional<bool>(false) : std::optional<bool>());
        QCOMPARE(log.lines.filter(u"zerra: notifications unavailable: "_qs).size(),
                 notificationsFail ? 1 : 0);
    }

    // Three accounts: one refuses, one stalls past a 20 ms connect limit and one succeeds, so only
    // the last caches its seven messages.
    void failingAccountsAreCounted()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save(
            {account(u"refused"_qs), account(u"fine"_qs), account(u"stalls"_qs)}));
        SessionBook sessions;
        sessions.script = [](ScriptedSession &session) {
            if (session.account().id == u"refused")
                session.connectFailure = u"Connection refused by 127.0.0.1."_qs;
            if (session.account().id == u"stalls")
                session.connectStalls = true;
        };
        LogCapture log;
        BackgroundMailSyncDependencies deps = fixture.dependencies(sessions.factory());
        // The stalling session sleeps an hour, so this limit is what ends its connect.
        deps.limits.connect = 20ms;
        BackgroundMailSync sync(std::move(deps));
        const auto result = runTask(sync.run());

        QCOMPARE(result.successfulAccounts, 1);
        QCOMPARE(result.failedAccounts, 2);
        QCOMPARE(result.cachedMessages, 7);
        QVERIFY(result.lastError);
        // The last error does not contain the refused account's text, so it comes from the stalled
        // account.
        QVERIFY2(!result.lastError->contains(u"refused"_qs), qPrintable(*result.lastError));
        // Both failures are logged, the refused one with its full message.
        QCOMPARE(log.lines.filter(u"zerra: background account sync failed: "_qs).size(), 2);
        QVERIFY(log.lines.contains(
            u"zerra: background account sync failed: Connection refused by 127.0.0.1."_qs));
        // Every session is disposed, whether its account succeeded, failed or stalled.
        for (const auto &session : sessions.made)
            QVERIFY(session->disposed);
        const auto status = runTask(fixture.status->load());
        QCOMPARE(status.failedAccounts, 2);
        QCOMPARE(status.successfulAccounts, 1);
        QCOMPARE(status.lastError, result.lastError);
    }

    // A missing Inbox makes the task answer false and puts the account's error in the status, yet
    // logs no account failure line.
    void missingInboxFailsQuietly()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs, u"box@example.org"_qs)}));
        SessionBook sessions;
        sessions.script = [](ScriptedSession &session) { session.listInbox = false; };
        LogCapture log;
        const bool answer = runTask(handleBackgroundTask(backgroundMailSyncTaskName, {}, [&] {
            return std::make_unique<BackgroundMailSync>(fixture.dependencies(sessions.factory()));
        }));
        QVERIFY(!answer);
        const auto status = runTask(fixture.status->load());
        QCOMPARE(status.failedAccounts, 1);
        QCOMPARE(status.lastError,
                 std::optional<QString>(u"No Inbox was reported for box@example.org."_qs));
        QVERIFY(log.lines.filter(u"background account sync failed"_qs).isEmpty());
    }

    // Both sessions report a refreshed token on connect; only the account whose sync then succeeds
    // gets it saved.
    void refreshedTokenIsSaved()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"ok"_qs), account(u"fails"_qs)}));
        OAuthToken token;
        token.accessToken = u"new-access"_qs;
        token.refreshToken = u"refresh"_qs;
        token.provider = u"gmail"_qs;
        SessionBook sessions;
        sessions.script = [&](ScriptedSession &session) {
            session.refreshToken = token;
            if (session.account().id == u"fails")
                session.listInbox = false;
        };
        fixture.run(sessions.factory());
        const auto stored = runTask(fixture.accountStore->load());
        QCOMPARE(stored.size(), std::size_t(2));
        // Saved as the token's exact JSON text.
        QCOMPARE(stored[0].oauthTokenJson,
                 std::optional<QString>(QString::fromUtf8(token.toJson())));
        // The account that failed after its refresh keeps what it had.
        QCOMPARE(stored[1].oauthTokenJson, std::optional<QString>());
    }

    void failureOutsideTheAccountsEndsTheRun()
    {
        BackgroundFixture fixture;
        // A preference file that is a directory cannot be written: the status update fails.
        QVERIFY(QDir().mkpath(PreferenceStore::filePathIn(fixture.directory.path())));
        SessionBook sessions;
        LogCapture log;
        const bool answer = runTask(handleBackgroundTask(backgroundMailSyncTaskName, {}, [&] {
            return std::make_unique<BackgroundMailSync>(fixture.dependencies(sessions.factory()));
        }));
        QVERIFY(!answer);
        // The run's failure is logged once and the task answers false.
        QCOMPARE(log.lines.filter(u"zerra: background sync failed: "_qs).size(), 1);
    }

    // A locked keyring reads as no accounts; a run over none would be recorded as a check
    // that found everything fine.
    void unreadableAccountsEndTheRun()
    {
        BackgroundFixture fixture;
        runTask(fixture.accountStore->save({account(u"a1"_qs)}));
        // Makes the secure store refuse reads, so the saved accounts cannot be loaded.
        fixture.secureStore->failReads = true;
        SessionBook sessions;
        LogCapture log;
        const bool answer = runTask(handleBackgroundTask(backgroundMailSyncTaskName, {}, [&] {
            return std::make_unique<BackgroundMailSync>(fixture.dependencies(sessions.factory()));
        }));
        QVERIFY(!answer);
        QVERIFY(log.lines.contains(
            u"zerra: background sync failed: The saved accounts could not be read."_qs));
        // No session is made; the start time is written but no completion, so the status does not
        // show a finished check.
        QVERIFY(sessions.made.isEmpty());
        const auto status = runTask(fixture.status->load());
        QVERIFY(status.lastStartedAt);
        QVERIFY(!status.lastCompletedAt);
    }

    // Once backgroundMailDispatcher() is called the shared executor has a handler, and a task name
    // it does not handle still answers true.
    void executorRunsTheRegisteredHandler()
    {
        BackgroundTaskExecutor &executor = BackgroundTaskExecutor::instance();
        backgroundMailDispatcher();
        QVERIFY(executor.hasHandler());
        QVERIFY(runTask(executor.execute(u"some.other.task"_qs)));
    }

    void launchArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<std::optional<QString>>("task");
        QTest::newRow("none") << QStringList{} << std::optional<QString>();
        QTest::newRow("other arguments")
            << QStringList{u"--verbose"_qs} << std::optional<QString>();
        // The flag and the task name joined by an equals sign in one argument.
        QTest::newRow("joined")
            << QStringList{u"--background-task=dev.varo.tolvane.background-mail-sync"_qs}
            << std::optional<QString>(backgroundMailSyncTaskName);
        // The flag and the name as separate arguments, found after other arguments.
        QTest::newRow("separate") << QStringList{u"-x"_qs, u"--background-task"_qs, u"t"_qs}
                                  << std::optional<QString>(u"t"_qs);
        // The flag without a following name gives an empty name rather than nullopt, so the caller
        // can still tell the flag was given.
        QTest::newRow("name missing")
            << QStringList{u"--background-task"_qs} << std::optional<QString>(QString());
    }

    void launchArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(std::optional<QString>, task);
        QCOMPARE(backgroundTaskFromArguments(arguments), task);
    }

    // Background work counts as allowed on this platform.
    void backgroundWorkIsAllowed() { QVERIFY(runTask(BackgroundReliabilityService().isAllowed())); }
};

// Runs the tests with a Qt application object.
QTEST_MAIN(TestBackgroundMailSync)
#include "tst_background_mail_sync.moc"
