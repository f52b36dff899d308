// Sending through the mail session of a Google or Microsoft account, against the harness's
// Dovecot and SMTP server. Both sign in to SMTP with XOAUTH2 (the harness takes the account's
// password as the bearer token); Google files sent mail on its own, so only the Microsoft
// account's session may append a copy to Sent. The incoming side signs in to Dovecot with the
// password, which lets the test see exactly what the session stored.
#include "app/services/session/mail_session.h"
#include "mail/mime/message_builder.h"
#include "mail/smtp/client_domain.h"
#include "tests/servers/test_servers.h"
#include "tests/support/run_task.h"

#include <QRandomGenerator>
#include <QtTest>

namespace tolvane::testing {

namespace {

using namespace std::chrono_literals;

AccountConfig oauthAccount(const Servers &servers, AccountKind kind, const QString &user)
{
    OAuthToken token;
    token.accessToken = servers.password(user);
    token.expiresIn = 3600;
    token.created = now();
    token.tokenType = QStringLiteral("Bearer");
    token.provider =
        kind == AccountKind::gmail ? QStringLiteral("gmail") : QStringLiteral("microsoft");
    AccountConfig account;
    account.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    account.displayName = user;
    account.email = servers.address(user);
    account.username = user;
    account.kind = kind;
    account.oauthTokenJson = QString::fromUtf8(token.toJson());
    return account;
}

// The provider endpoints moved to the harness: IMAP with TLS from the first byte for both,
// SMTP as the providers offer it (Google: TLS from the first byte; Microsoft: STARTTLS).
MailSessionEnvironment environmentFor(const Servers &servers, const QString &user)
{
    const DovecotServer &dovecot = servers.dovecot();
    MailSessionEnvironment environment;
    environment.endpoints.gmailImapHost = dovecot.host;
    environment.endpoints.gmailImapPort = dovecot.imapsPort;
    environment.endpoints.gmailSmtpHost = servers.smtp.host;
    environment.endpoints.gmailSmtpPort = servers.smtp.tlsPort;
    environment.endpoints.microsoftImapHost = dovecot.host;
    environment.endpoints.microsoftImapPort = dovecot.imapsPort;
    environment.endpoints.microsoftSmtpHost = servers.smtp.host;
    environment.endpoints.microsoftSmtpPort = servers.smtp.starttlsPort;
    environment.extraCaCertificates = servers.caCertificates();
    const QString password = servers.password(user);
    environment.adjustImapClient = [password](mail::MailClientSettings &s) {
        s.oauth.reset();
        s.password = password;
        s.reconnectDelay = 50ms;
        s.watchResumeDelay = 0ms;
    };
    return environment;
}

qsizetype countIn(const DovecotServer &dovecot, const QString &user, const QString &mailbox)
{
    QString error;
    const auto stored = dovecot.messages(user, mailbox, &error);
    if (!stored)
        qWarning("%s", qPrintable(error));
    return stored ? stored->size() : -1;
}

} // namespace

class TestSessionDelivery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sentCopyByProvider_data();
    void sentCopyByProvider();
};

void TestSessionDelivery::sentCopyByProvider_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("copyExpected");
    QTest::addColumn<bool>("implicitTls");
    QTest::newRow("Google: no Sent copy") << int(AccountKind::gmail) << false << true;
    QTest::newRow("Microsoft: a read copy in Sent") << int(AccountKind::microsoft) << true << false;
}

void TestSessionDelivery::sentCopyByProvider()
{
    QFETCH(int, kind);
    QFETCH(bool, copyExpected);
    QFETCH(bool, implicitTls);
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString user = servers.freshUser(QStringLiteral("oauth-send"));
    const QString hidden = servers.freshUser(QStringLiteral("oauth-bcc"));
    const AccountConfig account = oauthAccount(servers, AccountKind(kind), user);
    auto session = std::make_shared<MailSession>(account, MailSessionServices{},
                                                 environmentFor(servers, user));
    runTask(session->connect());
    // With the listing known, a copy would be appended at once after delivery, ahead of any
    // later command on the incoming connection.
    const QList<mail::Mailbox> listed = runTask(session->listMailboxes());
    QVERIFY(!listed.isEmpty());

    const QString subject =
        QStringLiteral("oauth send %1").arg(QRandomGenerator::global()->generate());
    mail::MessageBuilder builder;
    builder.setFrom({account.senderAddress()})
        .setTo({mail::Address(account.email)})
        .setBcc({mail::Address(servers.address(hidden))})
        .setSubject(subject)
        .setPlainText(QStringLiteral("Sent with an OAuth sign-in."));
    runTask(session->send(builder.build(), account.senderAddress()));

    // Delivered: over XOAUTH2, on the provider's kind of TLS, with the build's client domain
    // for the account kind, to the Bcc recipient too, without the Bcc field.
    const auto spooled = servers.smtp.spoolFor(servers.address(hidden));
    QCOMPARE(spooled.size(), 1);
    QCOMPARE(spooled.first().authMechanism, QStringLiteral("XOAUTH2"));
    QCOMPARE(spooled.first().authUser, user);
    QCOMPARE(spooled.first().listener,
             implicitTls ? QStringLiteral("tls") : QStringLiteral("starttls"));
    QVERIFY(spooled.first().tls);
    QCOMPARE(spooled.first().helo,
             mail::smtpClientDomain(AccountKind(kind) == AccountKind::microsoft));
    QVERIFY(spooled.first().data.contains(subject.toUtf8()));
    QVERIFY(!spooled.first().data.toLower().contains("bcc:"));
    QCOMPARE(countIn(servers.dovecot(), user, QStringLiteral("INBOX")), 1);

    // A command after the send waits behind a copy that has started, so the count is final.
    runTask(session->listMailboxes());
    QCOMPARE(countIn(servers.dovecot(), user, QStringLiteral("Sent")), copyExpected ? 1 : 0);
    if (copyExpected) {
        const auto sent = servers.dovecot().messages(user, QStringLiteral("Sent"));
        QVERIFY(sent && sent->front().flags.contains(QStringLiteral("\\Seen")));
    }
    session->dispose();
}

} // namespace tolvane::testing

QTEST_GUILESS_MAIN(tolvane::testing::TestSessionDelivery)
#include "tst_session_delivery.moc"
