// The POP3 client against the harness's Dovecot: the ways of securing the connection, pages
// newest first with complete bodies only within the size limit, mail that arrives after the
// client connected, and a deletion that hits the right message after the numbers moved.

#include "mail/pop3/pop3_client.h"
#include "tests/servers/test_servers.h"
#include "tests/support/run_task.h"

#include <QTest>

using namespace mail;
using tolvane::testing::DovecotServer;
using tolvane::testing::Servers;

namespace {

// Only the Tls mode takes the implicit-TLS port (pop3sPort); StartTls and Plain both use pop3Port
// and differ in what the client does after the greeting. The harness's CA certificates go in as
// extra certificates, and ten-second time-outs make a stuck exchange fail the test rather than
// hang it.
Pop3Settings settingsFor(const Servers &servers, const DovecotServer &dovecot, const QString &user,
                         net::Security security)
{
    Pop3Settings s;
    s.label = user;
    s.host = servers.host;
    s.port = security == net::Security::Tls ? dovecot.pop3sPort : dovecot.pop3Port;
    s.security = security;
    s.userName = user;
    s.password = servers.password(user);
    s.extraCaCertificates = servers.caCertificates();
    s.connectTimeout = std::chrono::seconds(10);
    s.responseTimeout = std::chrono::seconds(10);
    return s;
}

// The body repeats a 51-byte line until it holds at least bodyBytes, overshooting by up to one
// line: the default 20 gives 51 bytes, and 300'000 gives 5883 lines or 300'033 bytes. The tests
// tell messages apart by the subject.
QByteArray message(const QString &subject, qsizetype bodyBytes = 20)
{
    QByteArray body;
    while (body.size() < bodyBytes)
        body += "a line of text that fills the body of the message\r\n";
    return "From: sender@tolvane.test\r\nTo: someone@tolvane.test\r\nSubject: " + subject.toUtf8() +
           "\r\n\r\n" + body;
}

} // namespace

class TestPop3Servers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void securities_data();
    void securities();
    void pagesAndSizeLimit();
    void newMailSeenByNextOperation();
    void deleteAfterNumbersMoved();
    void wrongPassword();
};

// Security is stored as int and turned back with net::Security(security); the two Plain rows
// differ only in the server instance.
void TestPop3Servers::securities_data()
{
    QTest::addColumn<QString>("instance");
    QTest::addColumn<int>("security");
    QTest::newRow("TLS from the first byte") << "main" << int(net::Security::Tls);
    QTest::newRow("STLS required") << "main" << int(net::Security::StartTls);
    QTest::newRow("plain upgraded when offered") << "main" << int(net::Security::Plain);
    QTest::newRow("plain without TLS") << "no-tls" << int(net::Security::Plain);
}

void TestPop3Servers::securities()
{
    QFETCH(QString, instance);
    QFETCH(int, security);
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot(instance);
    // Each test takes its own user and expects the mailbox to hold exactly what it delivers, which
    // makes the count of 1 exact.
    const QString user = servers.freshUser("pop3-sec");
    QVERIFY(dovecot.deliver(user, "INBOX", message("hello")));
    Pop3Client client(settingsFor(servers, dovecot, user, net::Security(security)));
    runTask(client.connectToServer());
    QCOMPARE(client.selectedMailbox()->messageCount, 1);
    const auto messages = runTask(client.fetchMessages(FetchPreference::full));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0]->subject(), QStringLiteral("hello"));
}

void TestPop3Servers::pagesAndSizeLimit()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("pop3-pages");
    QVERIFY(dovecot.deliver(user, "INBOX", message("one")));
    QVERIFY(dovecot.deliver(user, "INBOX", message("two")));
    // Over 300,000 bytes, well past the 262'144 the checks below use as the boundary, while the
    // two small messages stay far below it.
    QVERIFY(dovecot.deliver(user, "INBOX", message("big", 300'000)));
    Pop3Client client(settingsFor(servers, dovecot, user, net::Security::Tls));
    runTask(client.connectToServer());

    const auto page = runTask(client.fetchMessages(FetchPreference::fullWhenWithinSize));
    // Delivered as one, two, big, the page comes newest first; under fullWhenWithinSize the big
    // one arrives with headers and size but no content, and the small ones with content.
    QCOMPARE(page.size(), 3);
    QCOMPARE(page[0]->subject(), QStringLiteral("big"));
    QVERIFY(!page[0]->hasContent());
    QVERIFY(page[0]->size() > 262'144);
    QCOMPARE(page[1]->subject(), QStringLiteral("two"));
    QVERIFY(page[1]->hasContent());
    QVERIFY(page[1]->plainText()->contains("a line of text"));
    QCOMPARE(page[2]->subject(), QStringLiteral("one"));
    QVERIFY(page[0]->guid() && page[1]->guid() && page[0]->guid() != page[1]->guid());

    // The arguments 2 and 2 return only the oldest message, index 2 of the first page, and its
    // guid must equal the earlier one, so guids hold across separate fetches.
    const auto second = runTask(client.fetchMessages(FetchPreference::envelope, 2, 2));
    QCOMPARE(second.size(), 1);
    QCOMPARE(second[0]->subject(), QStringLiteral("one"));
    QCOMPARE(second[0]->guid(), page[2]->guid());

    // Loading the header-only entry brings the whole message despite the limit, under the guid of
    // the entry asked for.
    const MessagePtr full = runTask(client.fetchMessageContents(page[0]));
    QVERIFY(full->hasContent());
    QVERIFY(full->toBytes().size() > 262'144);
    QCOMPARE(full->guid(), page[0]->guid());
}

// A POP3 session never sees mail delivered after it signed in; the client must not keep one.
void TestPop3Servers::newMailSeenByNextOperation()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("pop3-new");
    QVERIFY(dovecot.deliver(user, "INBOX", message("first")));
    Pop3Client client(settingsFor(servers, dovecot, user, net::Security::Tls));
    runTask(client.connectToServer());
    QCOMPARE(runTask(client.fetchMessages(FetchPreference::envelope)).size(), 1);
    // Delivered while the client stays connected; the next fetch must list both, the new one
    // first.
    QVERIFY(dovecot.deliver(user, "INBOX", message("second")));
    const auto messages = runTask(client.fetchMessages(FetchPreference::envelope));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0]->subject(), QStringLiteral("second"));
}

// The message fetched as number 2 is number 1 once message 1 is gone; the deletion must remove
// it and nothing else, and it must be committed.
void TestPop3Servers::deleteAfterNumbersMoved()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("pop3-dele");
    QVERIFY(dovecot.deliver(user, "INBOX", message("m1")));
    QVERIFY(dovecot.deliver(user, "INBOX", message("m2")));
    QVERIFY(dovecot.deliver(user, "INBOX", message("m3")));
    Pop3Client client(settingsFor(servers, dovecot, user, net::Security::Tls));
    runTask(client.connectToServer());
    const auto page = runTask(client.fetchMessages(FetchPreference::envelope));
    QCOMPARE(page.size(), 3);
    const MessagePtr m2 = page[1];
    QCOMPARE(m2->subject(), QStringLiteral("m2"));
    QCOMPARE(m2->sequenceNumber(), 2);

    // Removes message 1 behind the client's back, so in a new session the old number 2 names m3;
    // deleting by the stale number would remove m3, which the checks on what is left rule out. The
    // return value counts the messages removed.
    QVERIFY(dovecot.expunge(user, "INBOX", "1"));
    QCOMPARE(runTask(client.deleteMessages({m2})), 1);
    // Deleting again finds nothing: the deletion was committed.
    QCOMPARE(runTask(client.deleteMessages({m2})), 0);

    const auto left = runTask(client.fetchMessages(FetchPreference::envelope));
    QCOMPARE(left.size(), 1);
    QCOMPARE(left[0]->subject(), QStringLiteral("m3"));
    // Checked on the server as well, not only through the client.
    QCOMPARE(dovecot.messages(user, "INBOX")->size(), 1);
}

void TestPop3Servers::wrongPassword()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    Pop3Settings s =
        settingsFor(servers, dovecot, servers.freshUser("pop3-pw"), net::Security::Tls);
    // Only the password changes, so the failure can come only from the credentials.
    s.password = QStringLiteral("wrong");
    Pop3Client client(s);
    bool matched = false;
    // matched says whether the failure was a Pop3LoginError; QVERIFY2 shows the text when it was
    // not, and otherwise the text must equal the server's reply verbatim.
    const QString text = failureOf<Pop3LoginError>(client.connectToServer(), &matched);
    QVERIFY2(matched, qPrintable(text));
    QCOMPARE(text, QStringLiteral("[AUTH] Authentication failed."));
}

QTEST_MAIN(TestPop3Servers)
#include "tst_pop3_servers.moc"
