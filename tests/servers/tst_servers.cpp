// The test servers themselves: reachable with the harness's CA, accounts as documented, SMTP mail
// arriving over IMAP, and the doveadm helpers doing what other tests rely on.

#include "tests/servers/test_servers.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

#include <memory>

using namespace tolvane::testing;

namespace {

// Every blocking wait in LineClient uses this limit: 10 seconds for each single wait, not for a
// whole exchange. The rawlog test also uses it as its retry timeout.
constexpr int waitMs = 10'000;

// A blocking line-based client, enough to script IMAP and SMTP exchanges in a test.
class LineClient
{
public:
    // The given list replaces the default CA certificates, so a handshake verifies only against
    // it. Passing the harness CA accepts the test servers; passing the system CAs lets a test
    // check that the harness certificate is refused.
    explicit LineClient(const QList<QSslCertificate> &ca)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(ca);
        _socket.setSslConfiguration(config);
    }

    // The connection starts unencrypted. startTls() can later upgrade this same socket.
    bool connectPlain(const QString &host, quint16 port)
    {
        _socket.connectToHost(host, port);
        return _socket.waitForConnected(waitMs);
    }

    // peerName is what the certificate must name (the socket connects to 127.0.0.1).
    bool connectTls(quint16 port, const QString &peerName)
    {
        _socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, peerName);
        return _socket.waitForEncrypted(waitMs);
    }

    // Call this only after the server has agreed to the upgrade (IMAP tagged OK, POP3 +OK, SMTP
    // 220) and that reply has been read. The handshake uses the CA configuration set in the
    // constructor.
    bool startTls()
    {
        _socket.startClientEncryption();
        return _socket.waitForEncrypted(waitMs);
    }

    QList<QSslError> sslErrors() const { return _socket.sslHandshakeErrors(); }
    bool isEncrypted() const { return _socket.isEncrypted(); }

    // Appends the CRLF that IMAP, POP3 and SMTP need, then flushes so the peer sees the line
    // before the next blocking read.
    void send(const QByteArray &line)
    {
        _socket.write(line + "\r\n");
        _socket.flush();
    }

    // One line without CRLF; empty when the peer closed or said nothing in time.
    QByteArray readLine()
    {
        // Waits in steps of waitMs until a whole line is buffered. When the peer closes or stays
        // quiet, it returns a complete line that is still buffered, or an empty array.
        while (!_socket.canReadLine()) {
            if (_socket.state() != QAbstractSocket::ConnectedState ||
                !_socket.waitForReadyRead(waitMs))
                return _socket.canReadLine() ? _socket.readLine().chopped(2) : QByteArray();
        }
        // Strips every trailing CR and LF, so "* OK ready\r\n" becomes "* OK ready".
        QByteArray line = _socket.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return line;
    }

    // IMAP: sends "<tag> <command>", returns every line up to and including the tagged one.
    QList<QByteArray> imap(const QByteArray &tag, const QByteArray &command)
    {
        // Collects untagged and continuation lines until one starts with the tag plus a space. For
        // "t1", a line "t10 OK" does not match but "t1 OK" does.
        send(tag + ' ' + command);
        QList<QByteArray> lines;
        for (;;) {
            QByteArray line = readLine();
            // An empty result ends the exchange only once the socket is no longer connected. The
            // lines read so far are then returned without a tagged reply, which is how a "* BYE"
            // before a disconnect reaches the caller.
            if (line.isEmpty() && _socket.state() != QAbstractSocket::ConnectedState)
                return lines;
            lines.append(line);
            if (line.startsWith(tag + ' '))
                return lines;
        }
    }

    // SMTP: every line of one (possibly multi-line) reply.
    QList<QByteArray> smtpReply()
    {
        // SMTP marks continuation with '-' after the three-digit code and the final line with a
        // space. So "250-AUTH PLAIN" continues and "250 OK" ends the reply.
        QList<QByteArray> lines;
        for (;;) {
            QByteArray line = readLine();
            if (line.isEmpty())
                return lines;
            lines.append(line);
            // A line shorter than four characters is also taken as the end, so a malformed reply
            // cannot keep the loop reading.
            if (line.size() < 4 || line[3] == ' ')
                return lines;
        }
    }

    QList<QByteArray> smtp(const QByteArray &command)
    {
        send(command);
        return smtpReply();
    }

    // Discards anything the server still sends, such as a "* BYE", until it closes or is silent
    // for waitMs. It then reports whether the socket ended up unconnected.
    bool waitForDisconnect()
    {
        if (_socket.state() == QAbstractSocket::UnconnectedState)
            return true;
        while (_socket.waitForReadyRead(waitMs))
            _socket.readAll();
        return _socket.state() == QAbstractSocket::UnconnectedState;
    }

private:
    QSslSocket _socket;
};

// Returns an empty array for an empty reply, so startsWith checks fail instead of reading past the
// end of the list.
QByteArray last(const QList<QByteArray> &lines)
{
    return lines.isEmpty() ? QByteArray() : lines.last();
}

// Matches substrings anywhere in a line, not whole lines.
bool anyContains(const QList<QByteArray> &lines, const QByteArray &what)
{
    for (const QByteArray &line : lines) {
        if (line.contains(what))
            return true;
    }
    return false;
}

// Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are not
// doubled again. For example, c"arol pass\word becomes "c\"arol pass\\word".
QByteArray imapQuoted(const QString &text)
{
    QByteArray out = text.toUtf8();
    out.replace('\\', "\\\\");
    out.replace('"', "\\\"");
    return '"' + out + '"';
}

// The subject also forms the Message-ID, so it must be valid in both places. The last body line
// starts with a dot to test SMTP dot-stuffing, and the message ends in CRLF so the DATA terminator
// can follow directly.
QByteArray message(const QString &from, const QString &to, const QByteArray &subject)
{
    return "From: " + from.toUtf8() + "\r\nTo: " + to.toUtf8() + "\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject +
           "@tolvane.test>\r\n\r\n"
           "Hello.\r\n.A line that starts with a dot.\r\n";
}

} // namespace

// Each slot loads the servers on its own. Slots that change mail use freshUser(), so they do not
// disturb tests running at the same time.
class TestServers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void imapsLoginVerifiesCertificate_data();
    void imapsLoginVerifiesCertificate();
    void certificateFromAnotherCaIsRefused();
    void starttlsOnPlainPorts();
    void accountsAndFailedLogin_data();
    void accountsAndFailedLogin();
    void variantsAnnounceWhatTheyLack();
    void smtpMessageArrivesInImap();
    void smtpRequiresAuthAndRefusesMarkedRecipients();
    void deliverAndInspect();
    void uidValidityChangeDropsSelectedSession();
    void kickDropsSession();
    void resetUserEmptiesAccount();
    void rawlogRecordsClientCommands();
};

// Both rows must pass, so the server certificate has to name the address and "localhost" alike.
void TestServers::imapsLoginVerifiesCertificate_data()
{
    QTest::addColumn<QString>("peerName");
    QTest::newRow("address") << QStringLiteral("127.0.0.1");
    QTest::newRow("localhost") << QStringLiteral("localhost");
}

void TestServers::imapsLoginVerifiesCertificate()
{
    QFETCH(QString, peerName);
    TOLVANE_REQUIRE_SERVERS(servers);
    // Without the harness CA, the handshake below would fail for a reason unrelated to the server.
    QVERIFY(!servers.caCertificates().isEmpty());

    LineClient client(servers.caCertificates());
    // On failure the message shows the first SSL error, or "no handshake" when the connection
    // failed without any SSL errors, such as a refusal or a timeout.
    QVERIFY2(client.connectTls(servers.dovecot().imapsPort, peerName),
             qPrintable(client.sslErrors().isEmpty() ? QStringLiteral("no handshake")
                                                     : client.sslErrors().first().errorString()));
    // The greeting is read first, so imap() sees only the lines that answer t1.
    QVERIFY(client.readLine().startsWith("* OK"));
    const auto login = client.imap("t1", "LOGIN alice " + imapQuoted(servers.password("alice")));
    QVERIFY2(last(login).startsWith("t1 OK"), last(login).constData());
}

void TestServers::certificateFromAnotherCaIsRefused()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    // The harness CA is not expected among the system CAs, so verification has to fail and record
    // at least one error.
    LineClient client(QSslConfiguration::systemCaCertificates());
    QVERIFY(!client.connectTls(servers.dovecot().imapsPort, QStringLiteral("localhost")));
    QVERIFY(!client.sslErrors().isEmpty());
}

void TestServers::starttlsOnPlainPorts()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &main = servers.dovecot();

    LineClient imap(servers.caCertificates());
    QVERIFY(imap.connectPlain(servers.host, main.imapPort));
    // The untagged greeting on the plain IMAP port carries a capability list that must offer
    // STARTTLS.
    QVERIFY(imap.readLine().contains("STARTTLS"));
    // The handshake may start only after this tagged OK.
    QVERIFY(last(imap.imap("t1", "STARTTLS")).startsWith("t1 OK"));
    QVERIFY(imap.startTls());
    QVERIFY(last(imap.imap("t2", "LOGIN bob " + imapQuoted(servers.password("bob"))))
                .startsWith("t2 OK"));

    LineClient pop3(servers.caCertificates());
    QVERIFY(pop3.connectPlain(servers.host, main.pop3Port));
    QVERIFY(pop3.readLine().startsWith("+OK"));
    // POP3 answers STLS, USER and PASS with one line each, so readLine() is enough here.
    pop3.send("STLS");
    QVERIFY(pop3.readLine().startsWith("+OK"));
    QVERIFY(pop3.startTls());
    pop3.send("USER bob");
    QVERIFY(pop3.readLine().startsWith("+OK"));
    pop3.send("PASS " + servers.password("bob").toUtf8());
    QVERIFY(pop3.readLine().startsWith("+OK"));
}

void TestServers::accountsAndFailedLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    // carol's password needs IMAP quoting, dora's is not ASCII.
    QTest::newRow("carol") << QStringLiteral("carol") << QStringLiteral("c\"arol pass\\word")
                           << true;
    QTest::newRow("dora") << QStringLiteral("dora") << QStringLiteral("p\u00e4ssw\u00f6rd") << true;
    // The server and Servers::password() must both map a capitalised name with the test domain to
    // alice's account.
    QTest::newRow("with domain") << QStringLiteral("Alice@tolvane.test")
                                 << QStringLiteral("alice-secret") << true;
    QTest::newRow("any test user")
        << QStringLiteral("test-anything") << QStringLiteral("test-secret") << true;
    QTest::newRow("wrong password") << QStringLiteral("alice") << QStringLiteral("nope") << false;
    // "mallory" lacks the test-user prefix, so even the shared test password must be refused.
    QTest::newRow("no such user") << QStringLiteral("mallory") << QStringLiteral("test-secret")
                                  << false;
}

void TestServers::accountsAndFailedLogin()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    TOLVANE_REQUIRE_SERVERS(servers);
    // Only accepted rows check the harness helper; refused rows test the server alone.
    if (accepted)
        QCOMPARE(servers.password(user), password);

    LineClient client(servers.caCertificates());
    QVERIFY(client.connectTls(servers.dovecot().imapsPort, QStringLiteral("localhost")));
    client.readLine();
    // SASL PLAIN carries UTF-8 as is, which LOGIN would need a literal for.
    const QByteArray initial =
        (QByteArray() + '\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64();
    const QByteArray reply = last(client.imap("t1", "AUTHENTICATE PLAIN " + initial));
    if (accepted) {
        QVERIFY2(reply.startsWith("t1 OK"), reply.constData());
    } else {
        // The exact failure text is compared, so any change in the server's wording fails this
        // row.
        QCOMPARE(reply, QByteArray("t1 NO [AUTHENTICATIONFAILED] Authentication failed."));
    }
}

void TestServers::variantsAnnounceWhatTheyLack()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString user = servers.freshUser(QStringLiteral("variants"));
    const QByteArray login = "LOGIN " + user.toUtf8() + ' ' + imapQuoted(servers.testPassword);

    // Uses imaps when the instance has TLS and plain IMAP otherwise. Connection results are not
    // checked here, so a failure shows up later as a missing tagged OK. The client is returned
    // through unique_ptr because it owns a QSslSocket.
    auto session = [&](const DovecotServer &server) {
        auto client = std::make_unique<LineClient>(servers.caCertificates());
        if (server.tls)
            client->connectTls(server.imapsPort, QStringLiteral("localhost"));
        else
            client->connectPlain(servers.host, server.imapPort);
        client->readLine();
        client->imap("t0", login);
        return client;
    };

    auto full = session(servers.dovecot());
    const auto fullCaps = full->imap("t1", "CAPABILITY");
    // The leading space anchors each name at the start of a capability word in the CAPABILITY
    // line.
    for (const QByteArray cap : {" MOVE", " UIDPLUS", " IDLE", " CONDSTORE", " SPECIAL-USE"})
        QVERIFY2(anyContains(fullCaps, cap), cap.constData());
    // On "main", Sent carries the \Sent special-use attribute in the LIST reply.
    QVERIFY(
        anyContains(full->imap("t2", "LIST \"\" \"*\""), "(\\HasNoChildren \\Sent) \"/\" Sent"));

    auto older = session(servers.dovecot(QStringLiteral("no-extensions")));
    const auto olderCaps = older->imap("t1", "CAPABILITY");
    // This proves the session really answered, so the absent capabilities below are not caused by
    // a dead connection.
    QVERIFY(last(olderCaps).startsWith("t1 OK"));
    for (const QByteArray cap : {" MOVE", " UIDPLUS", " IDLE", " CONDSTORE", " QRESYNC"})
        QVERIFY2(!anyContains(olderCaps, cap), cap.constData());

    auto plainNames = session(servers.dovecot(QStringLiteral("no-special-use")));
    QVERIFY(!anyContains(plainNames->imap("t1", "CAPABILITY"), "SPECIAL-USE"));
    const auto list = plainNames->imap("t2", "LIST \"\" \"*\"");
    // Sent still exists on this instance but must come without the \Sent attribute.
    QVERIFY(anyContains(list, "\"/\" Sent"));
    QVERIFY(!anyContains(list, "\\Sent"));

    const DovecotServer &noTls = servers.dovecot(QStringLiteral("no-tls"));
    // Without TLS there is no implicit-TLS port, and its value is 0.
    QCOMPARE(noTls.imapsPort, quint16(0));
    LineClient clear(servers.caCertificates());
    QVERIFY(clear.connectPlain(servers.host, noTls.imapPort));
    QVERIFY(!clear.readLine().contains("STARTTLS"));
    // The server has to refuse STARTTLS with BAD, not merely leave it out of the greeting.
    QVERIFY(last(clear.imap("t1", "STARTTLS")).startsWith("t1 BAD"));
}

void TestServers::smtpMessageArrivesInImap()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const QString sender = servers.freshUser(QStringLiteral("sender"));
    const QString rcpt = servers.freshUser(QStringLiteral("rcpt"));
    // The unique recipient name doubles as the subject, which later identifies the message in
    // IMAP.
    const QByteArray subject = rcpt.toUtf8();
    const QByteArray body = message(servers.address(sender), servers.address(rcpt), subject);

    LineClient smtp(servers.caCertificates());
    QVERIFY(smtp.connectPlain(servers.host, servers.smtp.starttlsPort));
    QVERIFY(last(smtp.smtpReply()).startsWith("220"));
    const auto ehlo = smtp.smtp("EHLO client.test");
    QVERIFY(anyContains(ehlo, "STARTTLS"));
    // On this port AUTH must not be offered before the upgrade.
    QVERIFY2(!anyContains(ehlo, "AUTH"), "AUTH offered before TLS");
    QVERIFY(last(smtp.smtp("STARTTLS")).startsWith("220"));
    QVERIFY(smtp.startTls());
    // EHLO is sent again after STARTTLS, because the earlier session state is discarded; only now
    // is AUTH offered.
    QVERIFY(anyContains(smtp.smtp("EHLO client.test"), "AUTH"));
    const QByteArray plain =
        (QByteArray() + '\0' + sender.toUtf8() + '\0' + servers.testPassword.toUtf8()).toBase64();
    QVERIFY(last(smtp.smtp("AUTH PLAIN " + plain)).startsWith("235"));
    QVERIFY(
        last(smtp.smtp("MAIL FROM:<" + servers.address(sender).toUtf8() + ">")).startsWith("250"));
    QVERIFY(last(smtp.smtp("RCPT TO:<" + servers.address(rcpt).toUtf8() + ">")).startsWith("250"));
    QVERIFY(last(smtp.smtp("RCPT TO:<someone@example.com>")).startsWith("250"));
    QVERIFY(last(smtp.smtp("DATA")).startsWith("354"));
    // A dot is added to every line that starts with one after a CRLF, so ".A line" becomes "..A
    // line". Sending "." after the body's final CRLF, plus send()'s own CRLF, gives the
    // "\r\n.\r\n" terminator.
    QByteArray stuffed = body;
    stuffed.replace("\r\n.", "\r\n..");
    smtp.send(stuffed + ".");
    QVERIFY(last(smtp.smtpReply()).startsWith("250"));
    smtp.smtp("QUIT");

    // Filtering by the unique recipient keeps messages from parallel tests out, so exactly one
    // message is expected.
    const auto spooled = servers.smtp.spoolFor(servers.address(rcpt));
    QCOMPARE(spooled.size(), 1);
    const SpooledMessage &m = spooled.first();
    // The spool stores DATA with the stuffing removed, so it must equal the unstuffed body.
    QCOMPARE(m.data, body);
    QCOMPARE(m.authUser, sender);
    QCOMPARE(m.listener, QStringLiteral("starttls"));
    QVERIFY(m.tls);
    QCOMPARE(m.rcptTo, QStringList({servers.address(rcpt), QStringLiteral("someone@example.com")}));
    // delivered maps each local address to the account name it went to.
    QCOMPARE(m.delivered.value(servers.address(rcpt)), rcpt);
    QVERIFY(!m.delivered.contains(QStringLiteral("someone@example.com")));

    // Delivery happened before the 250, so the message is there at once.
    LineClient imap(servers.caCertificates());
    QVERIFY(imap.connectTls(servers.dovecot().imapsPort, QStringLiteral("localhost")));
    imap.readLine();
    QVERIFY(last(imap.imap("t1", "LOGIN " + rcpt.toUtf8() + ' ' + imapQuoted(servers.testPassword)))
                .startsWith("t1 OK"));
    // A fresh recipient has only this message, so INBOX reports exactly one.
    QVERIFY(anyContains(imap.imap("t2", "SELECT INBOX"), "* 1 EXISTS"));
    // BODY.PEEK reads the header without setting \Seen.
    const auto fetch = imap.imap("t3", "FETCH 1 BODY.PEEK[HEADER.FIELDS (SUBJECT)]");
    QVERIFY(anyContains(fetch, "Subject: " + subject));
}

void TestServers::smtpRequiresAuthAndRefusesMarkedRecipients()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    LineClient smtp(servers.caCertificates());
    QVERIFY(smtp.connectTls(servers.smtp.tlsPort, QStringLiteral("localhost")));
    QVERIFY(last(smtp.smtpReply()).startsWith("220"));
    // The implicit-TLS port offers both mechanisms, in this order, right after EHLO.
    QVERIFY(anyContains(smtp.smtp("EHLO client.test"), "AUTH LOGIN PLAIN"));
    // MAIL before authentication must be refused with 530.
    QVERIFY(last(smtp.smtp("MAIL FROM:<alice@tolvane.test>")).startsWith("530"));

    // AUTH LOGIN with the challenges common servers send.
    QCOMPARE(last(smtp.smtp("AUTH LOGIN")), "334 " + QByteArray("Username:").toBase64());
    QCOMPARE(last(smtp.smtp(QByteArray("alice").toBase64())),
             "334 " + QByteArray("Password:").toBase64());
    QVERIFY(last(smtp.smtp(servers.password("alice").toUtf8().toBase64())).startsWith("235"));
    QVERIFY(last(smtp.smtp("MAIL FROM:<alice@tolvane.test>")).startsWith("250"));
    // The local-part prefix "reject" makes the server refuse at RCPT with 550, and "defer" with
    // 451.
    QVERIFY(last(smtp.smtp("RCPT TO:<reject-me@tolvane.test>")).startsWith("550"));
    QVERIFY(last(smtp.smtp("RCPT TO:<defer-me@tolvane.test>")).startsWith("451"));

    LineClient clear(servers.caCertificates());
    QVERIFY(clear.connectPlain(servers.host, servers.smtp.plainPort));
    clear.smtpReply();
    const auto ehlo = clear.smtp("EHLO client.test");
    QVERIFY(!anyContains(ehlo, "STARTTLS"));
    QVERIFY(anyContains(ehlo, "AUTH"));
    // The length 10 is given because the literal starts with NUL; without it the QByteArray would
    // stop at that first NUL and be empty.
    const QByteArray wrong = QByteArray("\0bob\0wrong", 10).toBase64();
    // AUTH works in the clear on the plain port, and a wrong password still gets 535.
    QVERIFY(last(clear.smtp("AUTH PLAIN " + wrong)).startsWith("535"));
}

void TestServers::deliverAndInspect()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &main = servers.dovecot();
    const QString user = servers.freshUser(QStringLiteral("deliver"));

    // A fresh user's INBOX starts numbering at 1, so the two deliveries must get UIDs 1 and 2.
    quint32 first = 0, second = 0;
    Outcome r = main.deliver(user, QStringLiteral("INBOX"), message(user, user, "one"), &first);
    QVERIFY2(r, qPrintable(r.error));
    r = main.deliver(user, QStringLiteral("INBOX"), message(user, user, "two"), &second);
    QVERIFY2(r, qPrintable(r.error));
    QCOMPARE(first, 1u);
    QCOMPARE(second, 2u);

    // A mailbox that does not exist yet is made for the delivery.
    quint32 nested = 0;
    // "/" separates hierarchy levels, and the name contains a space. The mailbox is created on
    // delivery, so this message is the first in a new mailbox and gets UID 1.
    r = main.deliver(user, QStringLiteral("Projects/2024 Q1"), message(user, user, "three"),
                     &nested);
    QVERIFY2(r, qPrintable(r.error));
    QCOMPARE(nested, 1u);
    QVERIFY(main.mailboxes(user)->contains(QStringLiteral("Projects/2024 Q1")));

    // "2" is a UID set here, so it picks the second delivery.
    r = main.addFlags(user, QStringLiteral("INBOX"), QStringLiteral("2"),
                      {QStringLiteral("\\Seen"), QStringLiteral("$Forwarded")});
    QVERIFY2(r, qPrintable(r.error));
    const auto stored = main.messages(user, QStringLiteral("INBOX"));
    QVERIFY(stored);
    QCOMPARE(stored->size(), 2);
    QVERIFY(stored->at(0).flags.isEmpty());
    // The comparison is order-sensitive, so messages() must report the flags in the order they
    // were given.
    QCOMPARE(stored->at(1).flags,
             QStringList({QStringLiteral("\\Seen"), QStringLiteral("$Forwarded")}));

    const auto status = main.status(user, QStringLiteral("INBOX"));
    QVERIFY(status);
    QCOMPARE(status->messages, 2u);
    // Message 1 has no flags and message 2 is \Seen, so unseen is 1. After UIDs 1 and 2, uidNext
    // is 3.
    QCOMPARE(status->unseen, 1u);
    QCOMPARE(status->uidNext, 3u);
    QVERIFY(status->uidValidity != 0);

    // Expunging UID 1 leaves one message.
    r = main.expunge(user, QStringLiteral("INBOX"), QStringLiteral("1"));
    QVERIFY2(r, qPrintable(r.error));
    QCOMPARE(main.status(user, QStringLiteral("INBOX"))->messages, 1u);

    QString error;
    // A missing mailbox gives std::nullopt with a filled error instead of zero counts.
    QVERIFY(!main.status(user, QStringLiteral("Missing"), &error));
    QVERIFY(!error.isEmpty());
}

void TestServers::uidValidityChangeDropsSelectedSession()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &main = servers.dovecot();
    const QString user = servers.freshUser(QStringLiteral("uidvalidity"));
    // The Outcome converts to bool through its explicit operator, which is true when error is
    // empty.
    QVERIFY(main.deliver(user, QStringLiteral("INBOX"), message(user, user, "m")));

    LineClient imap(servers.caCertificates());
    QVERIFY(imap.connectTls(main.imapsPort, QStringLiteral("localhost")));
    imap.readLine();
    imap.imap("t1", "LOGIN " + user.toUtf8() + ' ' + imapQuoted(servers.testPassword));
    QVERIFY(last(imap.imap("t2", "SELECT INBOX")).startsWith("t2 OK"));

    // Adding 1000 guarantees a value different from the current one, which is what triggers the
    // disconnect.
    const quint32 next = main.status(user, QStringLiteral("INBOX"))->uidValidity + 1000;
    const Outcome r = main.setUidValidity(user, QStringLiteral("INBOX"), next);
    QVERIFY2(r, qPrintable(r.error));
    QCOMPARE(main.status(user, QStringLiteral("INBOX"))->uidValidity, next);

    // The server answers with BYE and closes. imap() then returns what it read without a tagged
    // NOOP reply, so only the BYE is checked.
    const auto after = imap.imap("t3", "NOOP");
    QVERIFY2(anyContains(after, "* BYE"), last(after).constData());
}

void TestServers::kickDropsSession()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &main = servers.dovecot();
    const QString user = servers.freshUser(QStringLiteral("kick"));

    // Nobody connected: not a failure.
    QVERIFY(main.kick(user));

    LineClient imap(servers.caCertificates());
    QVERIFY(imap.connectTls(main.imapsPort, QStringLiteral("localhost")));
    imap.readLine();
    QVERIFY(last(imap.imap("t1", "LOGIN " + user.toUtf8() + ' ' + imapQuoted(servers.testPassword)))
                .startsWith("t1 OK"));
    // Once logged in, the session must be dropped and the socket closed, which waitForDisconnect()
    // confirms.
    const Outcome r = main.kick(user);
    QVERIFY2(r, qPrintable(r.error));
    QVERIFY(imap.waitForDisconnect());
}

void TestServers::resetUserEmptiesAccount()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &main = servers.dovecot();
    const QString user = servers.freshUser(QStringLiteral("reset"));
    // The three deliveries cover INBOX, a standard mailbox and a nested one created on the fly.
    QVERIFY(main.deliver(user, QStringLiteral("INBOX"), message(user, user, "a")));
    QVERIFY(main.deliver(user, QStringLiteral("Sent"), message(user, user, "b")));
    QVERIFY(main.deliver(user, QStringLiteral("Lists/Qt"), message(user, user, "c")));

    const Outcome r = main.resetUser(user);
    QVERIFY2(r, qPrintable(r.error));
    // Sorting makes the comparison independent of the order mailboxes() reports.
    QStringList names = *main.mailboxes(user);
    names.sort();
    // The custom mailbox is gone, and only the six standard mailboxes remain.
    QCOMPARE(names, QStringList({"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}));
    for (const QString &name : names)
        QCOMPARE(main.status(user, name)->messages, 0u);
}

void TestServers::rawlogRecordsClientCommands()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &main = servers.dovecot();
    const QString user = servers.freshUser(QStringLiteral("rawlog"));
    // This happens before connecting, since only sessions that log in from now on are recorded.
    const Outcome r = main.enableRawlog(user);
    QVERIFY2(r, qPrintable(r.error));

    LineClient imap(servers.caCertificates());
    QVERIFY(imap.connectTls(main.imapsPort, QStringLiteral("localhost")));
    imap.readLine();
    imap.imap("t1", "LOGIN " + user.toUtf8() + ' ' + imapQuoted(servers.testPassword));
    imap.imap("t2", "SELECT Trash");
    // LOGOUT makes the server close the connection, which is awaited before the log is read.
    imap.imap("t3", "LOGOUT");
    QVERIFY(imap.waitForDisconnect());

    // The session's files are written as it goes; the last line may land just after LOGOUT.
    QTRY_VERIFY_WITH_TIMEOUT(main.rawlog(user).contains("t3 LOGOUT"), waitMs);
    QVERIFY(main.rawlog(user).contains("t2 SELECT Trash"));
    // With fromServer set, the log holds the server's answers, including the tagged OK to SELECT.
    QVERIFY(main.rawlog(user, true).contains("t2 OK"));
    // Login happens before the recorded part: no password in the log.
    QVERIFY(!main.rawlog(user).contains(servers.testPassword.toUtf8()));
}

// Runs each slot in declaration order, and each _data slot supplies the rows of the test with the
// same name.
QTEST_GUILESS_MAIN(TestServers)
#include "tst_servers.moc"
