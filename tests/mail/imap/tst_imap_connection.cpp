// Scripted conversations with a fake server: the exact bytes the client writes, replies fed in
// pieces, a server that closes or goes silent. What a real server cannot be made to do.
#include "fake_server.h"
#include "mail/imap/commands/append.h"
#include "mail/imap/commands/auth.h"
#include "mail/imap/commands/fetch.h"
#include "mail/imap/commands/session.h"
#include "mail/imap/connection.h"
#include "mail/imap/errors.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace mail::imap;
using namespace std::chrono_literals;

class TestImapConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void greetingWithoutCapabilitiesAsksForThem();
    void startTlsRequiredButNotOffered();
    void plainUpgradesWhenStartTlsOffered();
    void loginRefusalKeepsServerText();
    void capabilitiesAskedAgainAfterLogin();
    void authenticatePlainWithInitialResponse();
    void xoauth2ErrorChallengeAnsweredWithEmptyLine();
    void literalWaitsForContinuation_data();
    void literalWaitsForContinuation();
    void silentServerIsDropped();
    void serverClosingFailsWaitingCommand();
    void untaggedDataIsPublished();
    void idleEndsWhenACommandWaits();
    void responsesSplitAtEveryByte();
    void commandsRunInCallOrder();
};

namespace {

// Timeouts of 5 seconds make a stuck test fail instead of hanging; host and port are ignored by
// the fake transport's open().
ConnectionSettings settingsFor(Security security = Security::Tls)
{
    ConnectionSettings s;
    s.host = QStringLiteral("imap.test");
    s.port = 993;
    s.security = security;
    s.responseTimeout = 5s;
    s.connectTimeout = 5s;
    return s;
}

std::unique_ptr<Connection> connectionFor(FakeServer &server, Security security = Security::Tls,
                                          std::chrono::milliseconds responseTimeout = 5s)
{
    ConnectionSettings s = settingsFor(security);
    s.responseTimeout = responseTimeout;
    // Calling the factory directly takes the next queued script, so each call uses the next
    // connection.
    return std::make_unique<Connection>(s, server.factory()());
}

template <typename T> T run(QCoro::Task<T> task)
{
    return runTask(std::move(task));
}

// The greeting carries a CAPABILITY code, so open() has nothing to ask; SASL-IR and AUTH=PLAIN
// here drive the AUTHENTICATE test.
const QString greeting = QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready");

} // namespace

void TestImapConnection::greetingWithoutCapabilitiesAsksForThem()
{
    FakeServer server;
    // The bare greeting has no capability code, so open() must send CAPABILITY before it finishes.
    server.addScript({"S: * OK ready", "C: A1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 IDLE MOVE",
                      "S: A1 OK done"});
    auto connection = connectionFor(server);
    run(connection->open());
    // IDLE and MOVE can only have come from the untagged CAPABILITY answer.
    QVERIFY(connection->hasCapability("IDLE"));
    QVERIFY(connection->hasCapability("MOVE"));
    QVERIFY(server.errors().isEmpty());
}

void TestImapConnection::startTlsRequiredButNotOffered()
{
    // Signing in over plain text because the server left STARTTLS out would give the password away.
    FakeServer server;
    server.addScript({"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready"});
    auto connection = connectionFor(server, Security::StartTls);
    QVERIFY_THROWS_EXCEPTION(mail::ImapError, run(connection->open()));
    QVERIFY(!connection->isOpen());
    // Nothing at all is written: the refusal is decided from the greeting, before any command.
    QCOMPARE(server.written(0), QByteArray());
}

void TestImapConnection::plainUpgradesWhenStartTlsOffered()
{
    FakeServer server;
    // With STARTTLS offered and LOGINDISABLED set, even Security::Plain upgrades, then asks
    // CAPABILITY again over TLS.
    server.addScript({"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready",
                      "C: A1 STARTTLS", "S: A1 OK Begin TLS", "C: A2 CAPABILITY",
                      "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN", "S: A2 OK done"});
    auto connection = connectionFor(server, Security::Plain);
    run(connection->open());
    QVERIFY(connection->hasCapability("AUTH=PLAIN"));
    // The list from before TLS is replaced, so STARTTLS from the greeting is gone.
    QVERIFY(!connection->hasCapability("STARTTLS"));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::loginRefusalKeepsServerText()
{
    FakeServer server;
    // The password p"w must go out as a quoted string with its quote escaped.
    server.addScript({greeting, "C: A1 LOGIN \"user\" \"p\\\"w\"",
                      "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."});
    auto connection = connectionFor(server);
    run(connection->open());
    try {
        run(login(*connection, QStringLiteral("user"), QStringLiteral("p\"w")));
        QFAIL("login succeeded");
    } catch (const mail::ImapLoginError &e) {
        // The message keeps the bracketed response code as part of the server text.
        QCOMPARE(e.message(), QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
        QVERIFY(e.code().is("AUTHENTICATIONFAILED"));
    }
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::capabilitiesAskedAgainAfterLogin()
{
    FakeServer server;
    server.addScript({greeting, "C: A1 LOGIN \"u\" \"p\"", "S: A1 OK Logged in", "C: A2 CAPABILITY",
                      "S: * CAPABILITY IMAP4rev1 IDLE CONDSTORE", "S: A2 OK done"});
    auto connection = connectionFor(server);
    run(connection->open());
    run(login(*connection, QStringLiteral("u"), QStringLiteral("p")));
    QVERIFY(connection->hasCapability("CONDSTORE"));
    // SASL-IR came only from the greeting; its absence shows the list was replaced, not merged.
    QVERIFY(!connection->hasCapability("SASL-IR"));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::authenticatePlainWithInitialResponse()
{
    FakeServer server;
    // SASL-IR in the greeting lets the initial response ride on the AUTHENTICATE line instead of
    // waiting for a + prompt.
    server.addScript({greeting, "C: A1 AUTHENTICATE PLAIN AHVzZXIAc2VjcmV0",
                      "S: A1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in"});
    auto connection = connectionFor(server);
    run(connection->open());
    run(authenticatePlain(*connection, QStringLiteral("user"), QStringLiteral("secret")));
    QVERIFY(connection->hasCapability("IDLE"));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::xoauth2ErrorChallengeAnsweredWithEmptyLine()
{
    // The server reports a refused token as a challenge and waits; only after an empty answer
    // does it send its NO. Without the empty line the sign-in would hang.
    const QByteArray initial = QByteArray("user=me@x.org\x01"
                                          "auth=Bearer tok\x01\x01")
                                   .toBase64();
    FakeServer server;
    // The C: line with nothing after it expects exactly CRLF, the empty answer to the challenge.
    server.addScript({greeting, "C: A1 AUTHENTICATE XOAUTH2 " + QString::fromLatin1(initial),
                      "S: + eyJzdGF0dXMiOiI0MDAifQ==", "C: ",
                      "S: A1 NO [AUTHENTICATIONFAILED] Invalid credentials"});
    auto connection = connectionFor(server);
    run(connection->open());
    QVERIFY_THROWS_EXCEPTION(
        mail::ImapLoginError,
        run(authenticateXOAuth2(*connection, QStringLiteral("me@x.org"), QStringLiteral("tok"))));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::literalWaitsForContinuation_data()
{
    QTest::addColumn<QStringList>("script");
    // Without LITERAL+, the client must stop after {7} and send the 7 bytes only once the + prompt
    // has arrived.
    QTest::newRow("synchronising")
        << QStringList{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: A1 APPEND \"Sent\" (\\Seen) {7}",
                       "S: + go ahead", "C: Hi\r\nyou", "S: A1 OK [APPENDUID 9 41] done"};
    // With LITERAL+, the {7+} marker and the literal go out together, with no prompt in between.
    QTest::newRow("LITERAL+") << QStringList{"S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready",
                                             "C: A1 APPEND \"Sent\" (\\Seen) {7+}", "C: Hi\r\nyou",
                                             "S: A1 OK [APPENDUID 9 41] done"};
}

void TestImapConnection::literalWaitsForContinuation()
{
    QFETCH(QStringList, script);
    FakeServer server;
    server.addScript(script);
    auto connection = connectionFor(server);
    run(connection->open());
    // H, i, CR, LF, y, o, u is 7 bytes, matching the {7} the script expects.
    const auto uid = run(append(*connection, "Sent", {"\\Seen"}, "Hi\r\nyou"));
    QVERIFY(uid);
    // The UID and the validity come from the APPENDUID code in the tagged OK.
    QCOMPARE(uid->uid, 41u);
    QCOMPARE(uid->uidValidity, 9u);
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::silentServerIsDropped()
{
    // A hung server must not block the account: the waiting command fails and the socket goes.
    FakeServer server;
    server.addScript({greeting, "C: A1 NOOP"});
    // A 50 ms response timeout, while the script never answers the NOOP.
    auto connection = connectionFor(server, Security::Tls, 50ms);
    run(connection->open());
    QSignalSpy closed(connection.get(), &Connection::closed);
    try {
        run(noop(*connection));
        QFAIL("NOOP succeeded");
    } catch (const mail::ImapConnectionError &e) {
        // The timeout surfaces as a connection error whose message mentions both the connection
        // and the time-out.
        QVERIFY2(e.message().contains(QLatin1String("Connection")), qPrintable(e.message()));
        QVERIFY(e.message().contains(QLatin1String("timed out")));
    }
    // The timeout closes the connection as well as failing the command, and emits closed exactly
    // once.
    QCOMPARE(closed.size(), 1);
    QVERIFY(!connection->isOpen());
    // A closed connection fails later commands at once.
    QVERIFY_THROWS_EXCEPTION(mail::ImapConnectionError, run(noop(*connection)));
}

void TestImapConnection::serverClosingFailsWaitingCommand()
{
    FakeServer server;
    // The server sends BYE and closes without ever answering A1.
    server.addScript({greeting, "C: A1 NOOP", "S: * BYE going away", "X"});
    auto connection = connectionFor(server);
    run(connection->open());
    try {
        run(noop(*connection));
        QFAIL("NOOP succeeded");
    } catch (const mail::ImapConnectionError &e) {
        QVERIFY2(e.message().contains(QLatin1String("Connection")), qPrintable(e.message()));
    }
}

void TestImapConnection::untaggedDataIsPublished()
{
    FakeServer server;
    server.addScript({greeting, "C: A1 NOOP", "S: * 5 EXISTS", "S: * 3 EXPUNGE", "S: A1 OK done"});
    auto connection = connectionFor(server);
    run(connection->open());
    // The spies start after open(), so only data from the NOOP is counted.
    QSignalSpy exists(connection.get(), &Connection::exists);
    QSignalSpy expunged(connection.get(), &Connection::expunged);
    run(noop(*connection));
    QCOMPARE(exists.size(), 1);
    QCOMPARE(exists[0][0].toUInt(), 5u);
    QCOMPARE(expunged.size(), 1);
    QCOMPARE(expunged[0][0].toUInt(), 3u);
}

void TestImapConnection::idleEndsWhenACommandWaits()
{
    FakeServer server;
    server.addScript({greeting, "C: A1 IDLE", "S: + idling", "C: DONE", "S: A1 OK IDLE terminated",
                      "C: A2 NOOP", "S: A2 OK done"});
    auto connection = connectionFor(server);
    run(connection->open());
    // Starting from a value other than Preempted proves that the callback changed it.
    IdleEnd end = IdleEnd::Renewal;
    bool idleDone = false;
    // QCoro::connect runs the lambda when idle() finishes, while the test carries on.
    QCoro::connect(connection->idle(10min), this, [&](IdleEnd e) {
        end = e;
        idleDone = true;
    });
    // Waits until the + idling prompt has been handled before the NOOP is queued.
    QTRY_VERIFY(connection->isIdling());
    // The waiting NOOP makes the client send DONE, wait for A1 OK, then send A2 NOOP, in the order
    // the script demands.
    run(noop(*connection));
    QTRY_VERIFY(idleDone);
    QCOMPARE(end, IdleEnd::Preempted);
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestImapConnection::responsesSplitAtEveryByte()
{
    FakeServer server;
    // Every server byte arrives in its own read.
    server.setChunkSize(1);
    // The FETCH line holds {11}, CRLF, then 11 literal bytes (Subject: x and LF), so the reader
    // must count the literal across 1-byte reads.
    server.addScript({greeting, "C: A1 UID FETCH 4 (UID BODY.PEEK[])",
                      "S: * 2 FETCH (UID 4 BODY[] {11}\r\nSubject: x\n)", "S: A1 OK done"});
    auto connection = connectionFor(server);
    run(connection->open());
    const auto data = run(fetch(*connection, "4", true, "(UID BODY.PEEK[])"));
    QCOMPARE(data.size(), std::size_t(1));
    // Section "" is the whole BODY[] literal.
    QCOMPARE(*data[0].section(""), QByteArray("Subject: x\n"));
}

void TestImapConnection::commandsRunInCallOrder()
{
    FakeServer server;
    server.addScript({greeting, "C: A1 NOOP", "S: A1 OK one", "C: A2 CAPABILITY",
                      "S: * CAPABILITY IMAP4rev1", "S: A2 OK two", "C: A3 NOOP", "S: A3 OK three"});
    auto connection = connectionFor(server);
    run(connection->open());
    QStringList order;
    // The three commands start without waiting for each other; tags A1 to A3 and the callbacks
    // must follow call order.
    QCoro::connect(noop(*connection), this, [&] { order << "1"; });
    QCoro::connect(connection->execute(Command("CAPABILITY")), this,
                   [&](const CommandResult &) { order << "2"; });
    QCoro::connect(noop(*connection), this, [&] { order << "3"; });
    QTRY_COMPARE(order, (QStringList{"1", "2", "3"}));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

QTEST_GUILESS_MAIN(TestImapConnection)
#include "tst_imap_connection.moc"
