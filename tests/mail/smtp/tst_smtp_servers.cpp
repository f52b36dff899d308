// The SMTP client against the harness's real SMTP server: the three ways of securing the
// connection, a message that reaches every recipient (Bcc ones too) without its Bcc field, and
// the server's refusals reported with its own text.

#include "mail/smtp/delivery.h"
#include "mail/smtp/smtp_client.h"
#include "mail/smtp/smtp_errors.h"
#include "tests/servers/test_servers.h"
#include "tests/support/run_task.h"

#include <QTest>
#include <QUuid>

using namespace mail;
using tolvane::testing::Servers;

namespace {

// Builds the settings for one harness account. The label is the user name plus ":smtp", the
// password is the harness's own for that user, and the harness's CA certificates are added so its
// TLS certificate verifies. Both timeouts are 10 seconds, so a stalled server fails the test
// instead of hanging it. Callers then change single fields: a wrong password, an OAuth token or
// cleared CAs.
SmtpSettings settingsFor(const Servers &servers, const QString &user, quint16 port,
                         net::Security security)
{
    SmtpSettings s;
    s.label = user + QStringLiteral(":smtp");
    s.host = servers.host;
    s.port = port;
    s.security = security;
    s.userName = user;
    s.password = servers.password(user);
    s.extraCaCertificates = servers.caCertificates();
    s.connectTimeout = std::chrono::seconds(10);
    s.responseTimeout = std::chrono::seconds(10);
    return s;
}

// A UUID without braces; tests put it in the subject so the spooled copy can be matched to this
// run's message.
QString token()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

class TestSmtpServers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void securities_data();
    void securities();
    void bccRecipientsReceiveWithoutBccField();
    void wrongPasswordCarriesServerText();
    void xoauth2_data();
    void xoauth2();
    void refusedRecipient();
    void untrustedCertificateRefused_data();
    void untrustedCertificateRefused();
};

void TestSmtpServers::securities_data()
{
    // The port is kept as a name ("starttls", "tls", "plain") and mapped to a harness port number
    // in securities(). The security is stored as an int and cast back to net::Security there.
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("security");
    QTest::newRow("STARTTLS required") << "starttls" << int(net::Security::StartTls);
    // Plain on the STARTTLS port is still expected to end encrypted, because securities() expects
    // tls for every port but "plain".
    QTest::newRow("plain upgraded when offered") << "starttls" << int(net::Security::Plain);
    QTest::newRow("TLS from the first byte") << "tls" << int(net::Security::Tls);
    QTest::newRow("plain without TLS") << "plain" << int(net::Security::Plain);
}

void TestSmtpServers::securities()
{
    QFETCH(QString, port);
    QFETCH(int, security);
    TOLVANE_REQUIRE_SERVERS(servers);
    // The count of 1 checked below relies on the recipient's spool holding no earlier mail.
    const QString sender = servers.freshUser("smtp-sec");
    const QString rcpt = servers.freshUser("smtp-sec-rcpt");
    // Any port name other than "starttls" or "tls" falls through to the plain port.
    const quint16 number = port == "starttls" ? servers.smtp.starttlsPort
                           : port == "tls"    ? servers.smtp.tlsPort
                                              : servers.smtp.plainPort;
    const QString subject = "security " + token();
    // The raw header text uses CRLF line ends. The sender's address is also passed to
    // deliverMessage on its own, as the envelope sender.
    const MessagePtr message =
        Message::parse(("From: " + servers.address(sender) + "\r\nTo: " + servers.address(rcpt) +
                        "\r\nSubject: " + subject + "\r\n\r\nbody\r\n")
                           .toUtf8());
    runTask(deliverMessage(settingsFor(servers, sender, number, net::Security(security)), message,
                           Address(servers.address(sender))));
    // The spool records, per recipient, what the server saw: the authenticated user, whether the
    // session was encrypted, the greeting name and the message data.
    const auto spooled = servers.smtp.spoolFor(servers.address(rcpt));
    QCOMPARE(spooled.size(), 1);
    QCOMPARE(spooled.first().authUser, sender);
    // Encryption is expected on the implicit-TLS port and on the STARTTLS port, including the
    // Plain row that uses the STARTTLS port; it is absent only on the plain port.
    QCOMPARE(spooled.first().tls, port != "plain");
    QCOMPARE(spooled.first().helo, QStringLiteral("localhost"));
    QVERIFY(spooled.first().data.contains(subject.toUtf8()));
}

// Every To, Cc and Bcc address is an envelope recipient, so each receives the message; none of
// the copies carries the Bcc field, not even the folded rest of it.
void TestSmtpServers::bccRecipientsReceiveWithoutBccField()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString sender = servers.freshUser("bcc-from");
    const QString to = servers.freshUser("bcc-to");
    const QString cc = servers.freshUser("bcc-cc");
    const QString hidden1 = servers.freshUser("bcc-hidden1");
    const QString hidden2 = servers.freshUser("bcc-hidden2");
    // The body holds a non-ASCII line declared 8bit and a line starting with a dot. Each copy must
    // bring that line back exactly, which holds only if the client doubles the leading dot on the
    // wire and the server strips it again.
    const QByteArray raw =
        ("From: " + servers.address(sender) + "\r\nTo: " + servers.address(to) +
         "\r\nCc: " + servers.address(cc) + "\r\nBcc: " + servers.address(hidden1) + ",\r\n " +
         servers.address(hidden2) + "\r\nSubject: bcc " + token() +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n"
         "Grüße\r\n.leading dot\r\n")
            .toUtf8();
    runTask(deliverMessage(
        settingsFor(servers, sender, servers.smtp.starttlsPort, net::Security::StartTls),
        Message::parse(raw), Address(servers.address(sender))));

    // The two hidden recipients are checked like To and Cc, so each of the four must get exactly
    // one copy.
    for (const QString &user : {to, cc, hidden1, hidden2}) {
        const auto spooled = servers.smtp.spoolFor(servers.address(user));
        QCOMPARE(spooled.size(), 1);
        const QByteArray data = spooled.first().data;
        // Searching the whole data for either hidden address also catches the folded continuation
        // line. The data is printed if the check fails.
        QVERIFY2(!data.contains(hidden1.toUtf8()) && !data.contains(hidden2.toUtf8()),
                 data.constData());
        // The data is lowercased so that a Bcc header in any letter case fails the check.
        QVERIFY(!data.toLower().contains("bcc:"));
        QVERIFY(data.contains("\r\n.leading dot\r\n"));
        // The 8bit body must be announced with BODY=8BITMIME among the MAIL FROM options.
        QVERIFY(spooled.first().mailOptions.contains("BODY=8BITMIME"));
        // Dovecot's INBOX must also hold exactly one message for each user, so delivery went past
        // the SMTP spool.
        const auto inbox = servers.dovecot().messages(user, QStringLiteral("INBOX"));
        QVERIFY(inbox.has_value());
        QCOMPARE(inbox->size(), 1);
    }
}

void TestSmtpServers::wrongPasswordCarriesServerText()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString sender = servers.freshUser("smtp-badpw");
    SmtpSettings s = settingsFor(servers, sender, servers.smtp.tlsPort, net::Security::Tls);
    // Only the password differs from working settings, so the refusal comes from authentication
    // alone.
    s.password = QStringLiteral("wrong");
    const MessagePtr message = Message::parse(
        ("From: x@tolvane.test\r\nTo: " + servers.address(sender) + "\r\n\r\nx\r\n").toUtf8());
    bool matched = false;
    const QString text = failureOf<SmtpAuthenticationError>(
        deliverMessage(s, message, Address(servers.address(sender))), &matched);
    QVERIFY2(matched, qPrintable(text));
    // The text starts with the server's 535 reply code, so the error carries the server's reply
    // rather than wording of the client's own.
    QVERIFY2(text.startsWith("535"), qPrintable(text));
}

// The harness takes the account's password as its bearer token. A refused token is answered
// with the 334 error challenge; the client must answer it and report the final 535 with the
// challenge's JSON, having sent nothing of the message.
void TestSmtpServers::xoauth2_data()
{
    QTest::addColumn<bool>("validToken");
    QTest::addColumn<QString>("port");
    QTest::newRow("accepted over TLS from the first byte") << true << "tls";
    QTest::newRow("accepted after STARTTLS") << true << "starttls";
    QTest::newRow("refused through the error challenge") << false << "tls";
}

void TestSmtpServers::xoauth2()
{
    QFETCH(bool, validToken);
    QFETCH(QString, port);
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString sender = servers.freshUser("smtp-xoauth2");
    // The port name "tls" selects implicit TLS; any other name selects STARTTLS.
    const bool tls = port == "tls";
    SmtpSettings s =
        settingsFor(servers, sender, tls ? servers.smtp.tlsPort : servers.smtp.starttlsPort,
                    tls ? net::Security::Tls : net::Security::StartTls);
    // XOAUTH2 signs in with the full address, yet the spool check below expects authUser to be the
    // bare user name.
    s.userName = servers.address(sender);
    s.oauthAccessToken = validToken ? servers.password(sender) : QStringLiteral("expired-token");
    // With the password cleared, only the token is left to sign in with.
    s.password.clear();
    const QString subject = "xoauth2 " + token();
    const MessagePtr message =
        Message::parse(("From: " + servers.address(sender) + "\r\nTo: " + servers.address(sender) +
                        "\r\nSubject: " + subject + "\r\n\r\nbody\r\n")
                           .toUtf8());
    if (validToken) {
        runTask(deliverMessage(s, message, Address(servers.address(sender))));
        const auto spooled = servers.smtp.spoolFor(servers.address(sender));
        QCOMPARE(spooled.size(), 1);
        QCOMPARE(spooled.first().authMechanism, QStringLiteral("XOAUTH2"));
        QCOMPARE(spooled.first().authUser, sender);
        return;
    }
    // The refused case drives the client step by step, connecting and then authenticating without
    // delivering, so the error is caught from authenticate() itself.
    SmtpClient client(s);
    runTask(client.connectToServer());
    try {
        runTask(client.authenticate());
        QFAIL("the sign-in must fail");
    } catch (const SmtpAuthenticationError &error) {
        // message() holds the final 535 5.7.8 reply, while detail() holds the challenge's JSON
        // with status 401.
        QVERIFY2(error.message().startsWith("535 5.7.8"), qPrintable(error.message()));
        QVERIFY2(error.detail().contains("\"status\":\"401\""), qPrintable(error.detail()));
    }
    // An empty spool confirms that no message was queued after the refusal.
    QVERIFY(servers.smtp.spoolFor(servers.address(sender)).isEmpty());
}

void TestSmtpServers::refusedRecipient()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString sender = servers.freshUser("smtp-reject");
    const MessagePtr message =
        Message::parse(("From: " + servers.address(sender) + "\r\nTo: reject-me@" + servers.domain +
                        "\r\n\r\nx\r\n")
                           .toUtf8());
    bool matched = false;
    const QString text = failureOf<SmtpResponseError>(
        deliverMessage(settingsFor(servers, sender, servers.smtp.tlsPort, net::Security::Tls),
                       message, Address(servers.address(sender))),
        &matched);
    QVERIFY2(matched, qPrintable(text));
    // The expected text is the server's own 550 5.1.1 line, with the address in angle brackets.
    QVERIFY2(
        text.contains("550 5.1.1 <reject-me@" + servers.domain + ">: Recipient address rejected"),
        qPrintable(text));
}

void TestSmtpServers::untrustedCertificateRefused_data()
{
    QTest::addColumn<bool>("implicitTls");
    QTest::newRow("TLS from the first byte") << true;
    QTest::newRow("STARTTLS") << false;
}

// Without the harness's CA the server's certificate is signed by no one the system trusts: the
// connection must fail at the handshake, before any password goes out.
void TestSmtpServers::untrustedCertificateRefused()
{
    QFETCH(bool, implicitTls);
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString sender = servers.freshUser("smtp-untrusted");
    SmtpSettings s =
        settingsFor(servers, sender, implicitTls ? servers.smtp.tlsPort : servers.smtp.starttlsPort,
                    implicitTls ? net::Security::Tls : net::Security::StartTls);
    // With the harness CAs cleared, only the system's trusted certificates are left to verify the
    // server.
    s.extraCaCertificates.clear();
    SmtpClient client(s);
    bool matched = false;
    // Only connectToServer runs, so the failure comes from the TLS handshake before any
    // authentication step.
    const QString text = failureOf<SmtpConnectionError>(client.connectToServer(), &matched);
    QVERIFY2(matched, qPrintable(text));
    QVERIFY2(text.contains("certificate was not accepted"), qPrintable(text));
    // After the failed handshake the client must not report an encrypted session.
    QVERIFY(!client.isEncrypted());
}

// QTEST_MAIN builds the application and runs each private slot, once per data row where a _data
// slot exists.
QTEST_MAIN(TestSmtpServers)
#include "tst_smtp_servers.moc"
