// The background mail check against the private Dovecot, with its stores in a temporary data
// directory and notifications going to a recording backend: the first run only sets the
// baseline, later mail is notified once, seen mail, the account's own mail and blocked senders
// are not, and an account that cannot sign in is counted without stopping the others.
#include "app/services/background/background_task.h"
#include "app/services/session/mail_session.h"
#include "base/log.h"
#include "tests/app/services/background/background_fixture.h"
#include "tests/servers/test_servers.h"
#include "tests/support/log_capture.h"

#include <QTest>
#include <QUuid>

using namespace tolvane;
using namespace tolvane::testing;

namespace {

// Each test drives the background mail sync against a live IMAP server through a BackgroundFixture
// whose account store, snapshot store, status store and notification record persist across several
// runs, so every run starts from the state the previous run left behind. liveSessions supplies the
// factory that opens a real MailSession per account, trusting the test servers' extra CA
// certificates, and accountFor fills in an SSL account for a fresh server user. useDataDirectory
// sets TOLVANE_DATA_DIR to the fixture's temporary directory before it replaces the snapshot
// store, and cleanup unsets the variable after every test function. rawMessage stamps each message
// with a new Message-ID, so repeated deliveries never look like the same message.
QByteArray rawMessage(const QString &from, const QString &to, const QString &subject,
                      const QString &body = QStringLiteral("Hello there."))
{
    // A random UUID for each call keeps every Message-ID distinct, even for messages with the same
    // sender and subject.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return QStringLiteral("From: %1\r\nTo: %2\r\nSubject: %3\r\nMessage-ID: <%4@tolvane.test>\r\n"
                          "Date: Thu, 01 Jan 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n%5\r\n")
        .arg(from, to, subject, id, body)
        .toUtf8();
}

} // namespace

class TestBackgroundMailSyncServers : public QObject
{
    Q_OBJECT

    AccountConfig accountFor(const Servers &servers, const QString &user)
    {
        const DovecotServer &dovecot = servers.dovecot();
        AccountConfig account;
        // A new id for every account keeps two accounts apart in the stores, even when they use
        // the same server user.
        account.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        account.displayName = user;
        account.email = servers.address(user);
        account.kind = AccountKind::imap;
        account.incomingHost = dovecot.host;
        account.incomingPort = dovecot.imapsPort;
        account.incomingSecurity = Security::ssl;
        account.outgoingHost = servers.smtp.host;
        account.outgoingPort = servers.smtp.tlsPort;
        account.outgoingSecurity = Security::ssl;
        account.username = user;
        // Gives the server's real password; failingAccountIsCounted overrides it afterwards to
        // force a refused sign-in.
        account.password = servers.password(user);
        return account;
    }

    static BackgroundSessionFactory liveSessions(const Servers &servers)
    {
        // The certificates are copied once and captured by value, so the returned factory keeps no
        // reference to servers.
        const auto ca = servers.caCertificates();
        return [ca](const AccountConfig &account, MailSessionServices services) {
            MailSessionEnvironment environment;
            environment.extraCaCertificates = ca;
            // Every call builds a new session, and each run asks for a fresh factory, so no
            // connection carries over from one run to the next.
            return std::make_shared<MailSession>(account, std::move(services), environment);
        };
    }

    // The snapshots go where the installation keeps them: the data directory of the run.
    static void useDataDirectory(BackgroundFixture &fixture)
    {
        qputenv("TOLVANE_DATA_DIR", fixture.directory.path().toUtf8());
        fixture.snapshots = std::make_shared<BackgroundInboxSnapshotStore>();
    }

private Q_SLOTS:
    // Runs after every test function, so a later test never inherits the directory of a fixture
    // that has already been destroyed.
    void cleanup() { qunsetenv("TOLVANE_DATA_DIR"); }

    void newMailIsNotifiedOnce()
    {
        TOLVANE_REQUIRE_SERVERS(servers);
        const DovecotServer &dovecot = servers.dovecot();
        const QString user = servers.freshUser(u"background"_qs);
        const QString me = servers.address(user);
        const QString friendAddress = u"friend@example.com"_qs;

        BackgroundFixture fixture;
        useDataDirectory(fixture);
        const AccountConfig account = accountFor(servers, user);
        runTask(fixture.accountStore->save({account}));
        runTask(fixture.accountStore->setBlockedSenders({u"spammer@example.net"_qs}));

        quint32 firstUid = 0;
        QVERIFY(dovecot.deliver(user, u"INBOX"_qs, rawMessage(friendAddress, me, u"Before"_qs),
                                &firstUid));
        QVERIFY(
            dovecot.deliver(user, u"INBOX"_qs, rawMessage(friendAddress, me, u"Also before"_qs)));

        // First run: the baseline, nothing posted.
        auto result = fixture.run(liveSessions(servers));
        QCOMPARE(result.failedAccounts, 0);
        QCOMPARE(result.successfulAccounts, 1);
        QCOMPARE(result.cachedMessages, 2);
        QCOMPARE(result.postedNotifications, 0);
        // The baseline records the UID just above firstUid, the second message, even though
        // nothing was posted: if the first delivery got UID 4, the stored value is 5.
        QCOMPARE(runTask(fixture.accountStore->lastNotifiedUid(account.id)), qint64(firstUid + 1));
        const auto snapshot = runTask(fixture.snapshots->load(account.id, u"INBOX"_qs));
        QVERIFY(snapshot);
        QCOMPARE(snapshot->messages.size(), 2);
        // The snapshot must carry a UIDVALIDITY so that the next run can compare UIDs against it.
        QVERIFY(snapshot->uidValidity);
        // Small new messages were downloaded whole for the next start.
        for (const auto &message : snapshot->messages)
            QVERIFY(_hasRenderableBody(*message));

        quint32 newUid = 0;
        QVERIFY(dovecot.deliver(user, u"INBOX"_qs,
                                rawMessage(u"Friend <friend@example.com>"_qs, me, u"Fresh news"_qs,
                                           u"Dinner at eight?"_qs),
                                &newUid));
        // seenUid is only needed to put \Seen on this message before the next run looks at it.
        quint32 seenUid = 0;
        QVERIFY(dovecot.deliver(user, u"INBOX"_qs,
                                rawMessage(friendAddress, me, u"Read already"_qs), &seenUid));
        QVERIFY(dovecot.addFlags(user, u"INBOX"_qs, QString::number(seenUid), {u"\\Seen"_qs}));
        // The account's own address is both sender and recipient, so this message must not be
        // notified.
        QVERIFY(dovecot.deliver(user, u"INBOX"_qs, rawMessage(me, me, u"Note to self"_qs)));
        quint32 blockedUid = 0;
        QVERIFY(dovecot.deliver(user, u"INBOX"_qs,
                                rawMessage(u"SpamMer@Example.NET"_qs, me, u"Buy now"_qs),
                                &blockedUid));

        result = fixture.run(liveSessions(servers));
        QCOMPARE(result.failedAccounts, 0);
        QCOMPARE(result.postedNotifications, 1);
        // Of the four later messages, only the one from the friend is unseen, from someone else
        // and not blocked.
        QCOMPARE(fixture.notifiedUids(), QList<qint64>{newUid});
        const auto &shown = fixture.record->shown.back();
        // The display name in the From header becomes the title, in preference to the bare
        // address.
        QCOMPARE(shown.title, u"Friend"_qs);
        // The body joins the subject and the text with a newline.
        QCOMPARE(shown.body, u"Fresh news\nDinner at eight?"_qs);
        // The stored UID advances to the last delivered message, blockedUid, even though that
        // message was skipped, so skipped messages are not looked at again.
        QCOMPARE(runTask(fixture.accountStore->lastNotifiedUid(account.id)), qint64(blockedUid));

        // Nothing new: nothing posted again.
        result = fixture.run(liveSessions(servers));
        QCOMPARE(result.postedNotifications, 0);
        QCOMPARE(fixture.record->shown.size(), std::size_t(1));

        const auto status = runTask(fixture.status->load());
        QCOMPARE(status.successfulAccounts, 1);
        // Six is the two baseline messages plus the four delivered later. The status reflects the
        // latest run, which posted nothing.
        QCOMPARE(status.cachedMessages, 6);
        QCOMPARE(status.postedNotifications, 0);
        QVERIFY(status.lastCompletedAt);
    }

    void failingAccountIsCounted()
    {
        TOLVANE_REQUIRE_SERVERS(servers);
        const QString user = servers.freshUser(u"background-ok"_qs);
        QVERIFY(servers.dovecot().deliver(
            user, u"INBOX"_qs,
            rawMessage(u"friend@example.com"_qs, servers.address(user), u"Hi"_qs)));

        BackgroundFixture fixture;
        useDataDirectory(fixture);
        // The user exists on the server, so the only reason for the refusal is the wrong password.
        AccountConfig refused = accountFor(servers, servers.freshUser(u"background-bad"_qs));
        refused.password = u"wrong-password"_qs;
        const AccountConfig fine = accountFor(servers, user);
        // The refused account is saved first, so the good account's success shows that one failure
        // does not end the loop.
        runTask(fixture.accountStore->save({refused, fine}));

        LogCapture log;
        // The task is started by name, as the platform scheduler would start it. Its result is
        // false because one account failed.
        const bool answer = runTask(handleBackgroundTask(backgroundMailSyncTaskName, {}, [&] {
            return std::make_unique<BackgroundMailSync>(
                fixture.dependencies(liveSessions(servers)));
        }));
        QVERIFY(!answer);
        const auto status = runTask(fixture.status->load());
        QCOMPARE(status.failedAccounts, 1);
        QCOMPARE(status.successfulAccounts, 1);
        QCOMPARE(status.cachedMessages, 1);
        QVERIFY(status.lastError);
        QVERIFY2(status.lastError->contains(u"Authentication failed"_qs),
                 qPrintable(*status.lastError));
        // Exactly one failure line is logged, for the one refused account.
        QCOMPARE(log.lines.filter(u"zerra: background account sync failed: "_qs).size(), 1);
        QVERIFY(runTask(fixture.snapshots->load(fine.id, u"INBOX"_qs)));
        // The failed account gets no snapshot, so a failed sign-in leaves nothing half-written.
        QVERIFY(!runTask(fixture.snapshots->load(refused.id, u"INBOX"_qs)));
    }
};

QTEST_MAIN(TestBackgroundMailSyncServers)
#include "tst_background_mail_sync_servers.moc"
