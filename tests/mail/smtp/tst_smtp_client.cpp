// The SMTP client against scripted servers: reply framing (split reads, single-line EHLO, mixed
// codes), the choice of sign-in mechanism, DATA and BDAT, and the delivery outcomes of a dropped
// or silent server. The real-server half is tst_smtp_servers.

#include "mail/smtp/delivery.h"
#include "mail/smtp/smtp_client.h"
#include "mail/smtp/smtp_data.h"
#include "mail/smtp/smtp_errors.h"
#include "mail/smtp/smtp_response_coalescer.h"

#include "scripted_server.h"

#include "base/async.h"

#include <QSignalSpy>
#include <QTest>

using namespace mail;

namespace {

// The opening line of most scripts, sent as soon as the client connects.
const QString greeting = QStringLiteral("S: 220 fake.test ESMTP ready");

// Plain security keeps TLS out of the scripted conversations, clientDomain is the name the scripts
// expect after EHLO, and five-second time-outs end a stalled test quickly.
SmtpSettings settingsFor(const ScriptedServer &server)
{
    SmtpSettings s;
    s.label = QStringLiteral("test:smtp");
    s.host = QStringLiteral("127.0.0.1");
    s.port = server.port();
    s.security = net::Security::Plain;
    s.clientDomain = QStringLiteral("client.test");
    s.userName = QStringLiteral("alice");
    s.password = QStringLiteral("secret");
    s.connectTimeout = std::chrono::seconds(5);
    s.responseTimeout = std::chrono::seconds(5);
    return s;
}

// Cc repeats the To address with its local part in capitals, and Bcc adds one more; the envelope
// steps expect three RCPT commands, so the repeat must be merged. extraHeaders go in before
// Subject, and body replaces the one-line default.
MessagePtr sampleMessage(const QByteArray &extraHeaders = {}, const QByteArray &body = "Hello.\r\n")
{
    return Message::parse("From: Alice <alice@tolvane.test>\r\n"
                          "To: Bob <bob@tolvane.test>\r\n"
                          "Cc: carol@tolvane.test, BOB@tolvane.test\r\n"
                          "Bcc: dora@tolvane.test\r\n" +
                          extraHeaders +
                          "Subject: Test\r\n"
                          "\r\n" +
                          body);
}

const Address alice(QStringLiteral("alice@tolvane.test"));

// The length 13 is given because the literal holds NUL bytes, where a plain char pointer would
// end; the bytes are NUL, user name (5), NUL, password (6).
const QString authPlain =
    QStringLiteral("C: AUTH PLAIN ") + base64(QByteArray("\0alice\0secret", 13));

// MAIL FROM and one RCPT per envelope recipient, each accepted; the Bcc address gets its RCPT
// although its header never goes out.
QStringList envelopeSteps()
{
    return {QStringLiteral("C: MAIL FROM:<alice@tolvane.test>"), QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO:<bob@tolvane.test>"),     QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO:<carol@tolvane.test>"),   QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO:<dora@tolvane.test>"),    QStringLiteral("S: 250 ok")};
}

} // namespace

class TestSmtpClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void coalescer_data();
    void coalescer();
    void coalescerClear();
    void capabilities();
    void dataHelpers();
    void bccRemovedAsWholeField();

    void splitRepliesAndDotStuffing();
    void singleLineEhlo();
    void mixedCodesDecideByLastLine();
    void mechanismChoice_data();
    void mechanismChoice();
    void xoauth2ErrorChallenge();
    void expiringTokenRenewedBeforeConnecting();
    void hungTokenRenewalEndsInDeliveryTimeout();
    void startTlsRequiredButNotOffered();
    void chunking();
    void eightBitAndSize();
    void refusalCarriesServerText();
    void noRecipientsFailsBeforeConnecting();
    void unsafeAddressRefused();

    void dropAfterDataIsConnectionLost();
    void silenceIsDeliveryTimeout();
    void deliveredClosesWithoutQuit();

    void replyBounds_data();
    void replyBounds();
    void replyNobodyAskedFor_data();
    void replyNobodyAskedFor();
    void silentGreetingTimesOut();
};

// Each row: reads (each a list of lines) → the replies after each read.
void TestSmtpClient::coalescer_data()
{
    QTest::addColumn<QList<QStringList>>("reads");
    QTest::addColumn<QList<QList<QStringList>>>("expected");

    // After the first read nothing is complete, so the expected list for it is empty; the reply
    // comes whole after the second.
    QTest::newRow("continuations, then the final line in a later read")
        << QList<QStringList>{{"250-first", "250-second"}, {"250 last"}}
        << QList<QList<QStringList>>{{}, {{"250-first", "250-second", "250 last"}}};
    QTest::newRow("single greeting line")
        << QList<QStringList>{{"220 ready"}} << QList<QList<QStringList>>{{{"220 ready"}}};
    QTest::newRow("a differing code closes the pending reply")
        << QList<QStringList>{{"250-ok", "550 no"}}
        << QList<QList<QStringList>>{{{"250-ok", "550 no"}}};
    // Lines shorter than three characters or without a numeric code are replies on their own and
    // do not open a multi-line reply.
    QTest::newRow("short and non-digit lines stand alone")
        << QList<QStringList>{{"ab", "xyz-oops", "25"}}
        << QList<QList<QStringList>>{{{"ab"}, {"xyz-oops"}, {"25"}}};
    QTest::newRow("a short line closes a pending reply")
        << QList<QStringList>{{"250-a", "ab"}} << QList<QList<QStringList>>{{{"250-a", "ab"}}};
    QTest::newRow("a non-digit line closes a pending reply")
        << QList<QStringList>{{"250-a", "abc-d"}}
        << QList<QList<QStringList>>{{{"250-a", "abc-d"}}};
    // A line of just the three digits counts as the final line.
    QTest::newRow("a bare code (no separator) ends the reply")
        << QList<QStringList>{{"250-a", "250"}} << QList<QList<QStringList>>{{{"250-a", "250"}}};
    QTest::newRow("two replies in one read") << QList<QStringList>{{"250 a", "354 b"}}
                                             << QList<QList<QStringList>>{{{"250 a"}, {"354 b"}}};
}

void TestSmtpClient::coalescer()
{
    QFETCH(QList<QStringList>, reads);
    QFETCH(QList<QList<QStringList>>, expected);
    // One coalescer serves all reads of a row, so a pending reply carries over from one read to
    // the next.
    SmtpMultilineResponseCoalescer c;
    for (qsizetype i = 0; i < reads.size(); ++i)
        QCOMPARE(c.add(reads[i]), expected[i]);
}

void TestSmtpClient::coalescerClear()
{
    SmtpMultilineResponseCoalescer c;
    QVERIFY(c.add({"250-half"}).isEmpty());
    // Without clear, "220 new" would close the pending reply and come back as {"250-half", "220
    // new"}, as the differing-code row shows.
    c.clear();
    QCOMPARE(c.add({"220 new"}), (QList<QStringList>{{"220 new"}}));
}

void TestSmtpClient::capabilities()
{
    // Keywords match without regard to case, the first line is the server's greeting and not a
    // capability, and AUTH lines in both the = form and the space form merge into one list,
    // upper-cased and without repeats.
    const SmtpReply reply =
        SmtpReply::fromLines({"250-mail.test greets you", "250-SIZE 1000", "250-AUTH=LOGIN",
                              "250-auth plain Login", "250 8BITMIME"});
    const SmtpCapabilities caps = SmtpCapabilities::fromEhlo(reply);
    QVERIFY(caps.has("size"));
    QCOMPARE(caps.parameters("SIZE"), QStringLiteral("1000"));
    QCOMPARE(caps.authMechanisms(), (QStringList{"LOGIN", "PLAIN"}));
    QVERIFY(caps.has("8BITMIME"));
    QVERIFY(!caps.has("MAIL.TEST"));
    QCOMPARE(reply.code, 250);

    const SmtpReply mixed = SmtpReply::fromLines({"250-fine", "550 5.1.1 No such user"});
    // The last line decides the code, and text() puts that code once in front of every line's
    // text: "550 fine 5.1.1 No such user".
    QCOMPARE(mixed.code, 550);
    QVERIFY(!mixed.isPositive());
    QCOMPARE(mixed.text(), QStringLiteral("550 fine 5.1.1 No such user"));
}

void TestSmtpClient::dataHelpers()
{
    // Bare LF and bare CR become CRLF, and a CRLF is added where the last line has none.
    QCOMPARE(smtp::withCrlfLineEnds("a\nb\rc\r\nd"), QByteArray("a\r\nb\r\nc\r\nd\r\n"));
    // Every line that starts with a dot gets a second one, a lone "." line included, and the end
    // marker is added after.
    QCOMPARE(smtp::dotStuffed(".start\r\nmid\r\n..two\r\n.\r\n"),
             QByteArray("..start\r\nmid\r\n...two\r\n..\r\n.\r\n"));
    // To, Cc and Bcc merge without regard to case, keeping the first spelling, so the capitalised
    // Cc repeat disappears.
    QCOMPARE(smtp::envelopeRecipients(*sampleMessage()),
             (QStringList{"bob@tolvane.test", "carol@tolvane.test", "dora@tolvane.test"}));
    // An address carrying '>' and a line break is refused; non-ASCII letters pass.
    QVERIFY(!smtp::isSafeEnvelopeAddress("a@b.test>\r\nRCPT TO:<evil@x.test"));
    QVERIFY(smtp::isSafeEnvelopeAddress(QStringLiteral("jörg@exämple.test")));
}

// A line-based strip that removes only lines starting with "Bcc:" leaves the folded
// continuation lines behind, and with them the hidden addresses. The whole field must go,
// whatever the case of its name.
void TestSmtpClient::bccRemovedAsWholeField()
{
    // The field name comes in upper case, in lower case and with a space before the colon, and the
    // first one is folded over three lines; each form must go.
    const MessagePtr message = Message::parse("From: alice@tolvane.test\r\n"
                                              "BCC: first@hidden.test,\r\n"
                                              " second@hidden.test,\r\n"
                                              "\tthird@hidden.test\r\n"
                                              "To: bob@tolvane.test\r\n"
                                              "bcc : fourth@hidden.test\r\n"
                                              "X-Note: the word Bcc: stays here\r\n"
                                              "Subject: hi\r\n"
                                              "\r\n"
                                              "Bcc: this body line is not a header\r\n");
    const QByteArray sent = message->toBytesWithoutBcc();
    QVERIFY2(!sent.contains("hidden.test"), sent.constData());
    QVERIFY(sent.contains("To: bob@tolvane.test\r\n"));
    QVERIFY(sent.contains("X-Note: the word Bcc: stays here\r\n"));
    // A body line that looks like a header stays, as does a header that only mentions Bcc in its
    // value.
    QVERIFY(sent.contains("\r\n\r\nBcc: this body line is not a header\r\n"));
    // The envelope still holds To plus all four hidden addresses: 5.
    QCOMPARE(smtp::envelopeRecipients(*message).size(), 5);
}

// Replies arrive split anywhere: a multi-line EHLO over several reads (one of them half a
// line), the greeting in two pieces. The client must read each reply whole; the body goes out
// dot-stuffed and without the Bcc field.
void TestSmtpClient::splitRepliesAndDotStuffing()
{
    ScriptedServer server;
    // "250-AUTH PL" and "AIN LOGIN" join into one line announcing PLAIN, which is why the script
    // expects authPlain next.
    server.addScript(QStringList{"S~ 220 fake.test", "S| ESMTP ready", "C: EHLO client.test",
                                 "S| 250-fake.test hello", "S| 250-PIPELINING", "S~ 250-AUTH PL",
                                 "S| AIN LOGIN", "S| 250 HELP", authPlain, "S: 235 2.7.0 ok"}
                     << envelopeSteps()
                     << QStringList{"C: DATA", "S: 354 go ahead", "D", "S: 250 2.0.0 queued"});
    SmtpClient client(settingsFor(server));
    runTask(client.sendMessage(*sampleMessage({}, ".hidden dot\r\nplain\r\n"), alice));
    VERIFY_SCRIPT(server);
    const QByteArray data = server.data();
    // D keeps the body as sent, so the doubled dot shows the client stuffed the line.
    QVERIFY(data.contains("\r\n..hidden dot\r\nplain\r\n"));
    QVERIFY(!data.contains("dora@"));
    // Both the Bcc address and the field itself must be absent from the body.
    QVERIFY(!data.toLower().contains("bcc"));
}

// A server that answers EHLO with one "250 name" line announces nothing; that is a complete
// EHLO reply, and with no AUTH announced the client sends the message without signing in.
void TestSmtpClient::singleLineEhlo()
{
    ScriptedServer server;
    // The script has no AUTH step; any AUTH would be matched against MAIL FROM and recorded as an
    // error.
    server.addScript(QStringList{greeting, "C: EHLO client.test", "S: 250 fake.test"}
                     << envelopeSteps() << QStringList{"C: DATA", "S: 354 go", "D", "S: 250 ok"});
    SmtpClient client(settingsFor(server));
    runTask(client.sendMessage(*sampleMessage(), alice));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    // The one line names the server and announces nothing.
    QVERIFY(client.capabilities().isEmpty());
}

// "250-..." followed by "550 ..." is one reply whose last line decides: a refusal.
void TestSmtpClient::mixedCodesDecideByLastLine()
{
    ScriptedServer server;
    // The two RCPT reply lines are paced, so the client reads the 250 continuation alone and must
    // wait for the 550 that ends the reply.
    server.addScript({greeting, "C: EHLO client.test", "S: 250 fake.test",
                      "C: MAIL FROM:<alice@tolvane.test>", "S: 250 ok",
                      "C: RCPT TO:<bob@tolvane.test>", "S| 250-looks fine",
                      "S| 550 5.1.1 <bob@tolvane.test>: no such user"});
    SmtpClient client(settingsFor(server));
    bool matched = false;
    // transmit is called straight after connecting; the script has no AUTH step and the server
    // announced none.
    runTask(client.connectToServer());
    const QString failure = failureOf<SmtpResponseError>(
        client.transmit(QStringLiteral("alice@tolvane.test"), {"bob@tolvane.test"}, "x\r\n"),
        &matched);
    QVERIFY2(matched, qPrintable(failure));
    // The failure carries the whole reply in the form text() gives, both lines under the last
    // code.
    QVERIFY2(failure.contains("550 looks fine 5.1.1 <bob@tolvane.test>: no such user"),
             qPrintable(failure));
}

void TestSmtpClient::mechanismChoice_data()
{
    // announced is the last EHLO line; across the rows the client prefers PLAIN, then LOGIN, then
    // CRAM-MD5, whatever order the server lists them in.
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QStringList>("exchange");

    QTest::newRow("PLAIN first") << "250 AUTH CRAM-MD5 LOGIN PLAIN"
                                 << QStringList{authPlain, "S: 235 ok"};
    // For LOGIN the client answers each 334 prompt with the base64 of the user name, then of the
    // password.
    QTest::newRow("LOGIN without PLAIN")
        << "250 AUTH CRAM-MD5 LOGIN"
        << QStringList{"C: AUTH LOGIN",       "S: 334 VXNlcm5hbWU6",    "C: " + base64("alice"),
                       "S: 334 UGFzc3dvcmQ6", "C: " + base64("secret"), "S: 235 ok"};
    // RFC 2195's example exchange, with its user and shared secret.
    QTest::newRow("CRAM-MD5 last")
        << "250 AUTH CRAM-MD5"
        << QStringList{"C: AUTH CRAM-MD5",
                       "S: 334 " + base64("<1896.697170952@postoffice.reston.mci.net>"),
                       "C: dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", "S: 235 ok"};
}

void TestSmtpClient::mechanismChoice()
{
    QFETCH(QString, announced);
    QFETCH(QStringList, exchange);
    ScriptedServer server;
    server.addScript(
        QStringList{greeting, "C: EHLO client.test", "S: 250-fake.test", "S: " + announced}
        << exchange);
    SmtpSettings s = settingsFor(server);
    // Only the CRAM-MD5 row uses other credentials, those that produce the expected answer line,
    // so the digest is checked byte for byte.
    if (announced.contains("CRAM-MD5") && !announced.contains("LOGIN")) {
        s.userName = QStringLiteral("tim");
        s.password = QStringLiteral("tanstaaftanstaaf");
    }
    SmtpClient client(s);
    runTask(client.connectToServer());
    runTask(client.authenticate());
    // The script ends at the 235, so allScriptsDone shows the client went through every step, and
    // errors would list any bytes sent after.
    VERIFY_SCRIPT(server);
}

// An XOAUTH2 refusal comes as a 334 challenge holding a JSON status; the client must answer
// with an empty line and then report the server's final refusal, not hang or misread the 334.
void TestSmtpClient::xoauth2ErrorChallenge()
{
    const QByteArray json = R"({"status":"401","schemes":"bearer","scope":"https://mail.test/"})";
    // The initial response the script expects: user=, a 0x01 byte, auth=Bearer and the token, then
    // two 0x01 bytes, all in base64.
    const QString initial = base64(QByteArray("user=alice@tolvane.test\x01"
                                              "auth=Bearer tok-123\x01\x01"));
    ScriptedServer server;
    // "C: " expects an empty line, the client's answer to the error challenge, before the final
    // 535.
    server.addScript({greeting, "C: EHLO client.test", "S: 250-fake.test",
                      "S: 250 AUTH XOAUTH2 PLAIN", "C: AUTH XOAUTH2 " + initial,
                      "S: 334 " + QString::fromLatin1(json.toBase64()),
                      "C: ", "S: 535 5.7.8 Username and Password not accepted"});
    SmtpSettings s = settingsFor(server);
    s.userName = QStringLiteral("alice@tolvane.test");
    s.oauthAccessToken = QStringLiteral("tok-123");
    SmtpClient client(s);
    runTask(client.connectToServer());
    try {
        runTask(client.authenticate());
        QFAIL("the sign-in must fail");
    } catch (const SmtpAuthenticationError &error) {
        // message() carries the final refusal and detail() the decoded JSON from the 334
        // challenge.
        QCOMPARE(error.message(), QStringLiteral("535 5.7.8 Username and Password not accepted"));
        QCOMPARE(error.detail(), QString::fromUtf8(json));
    }
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

// A token about to end is renewed before the conversation starts, and the fresh one signs in.
void TestSmtpClient::expiringTokenRenewedBeforeConnecting()
{
    const QString initial = base64(QByteArray("user=alice@tolvane.test\x01"
                                              "auth=Bearer fresh-456\x01\x01"));
    ScriptedServer server;
    server.addScript(QStringList{greeting, "C: EHLO client.test", "S: 250-fake.test",
                                 "S: 250 AUTH XOAUTH2", "C: AUTH XOAUTH2 " + initial,
                                 "S: 235 2.7.0 ok"}
                     << envelopeSteps() << QStringList{"C: DATA", "S: 354 go", "D", "S: 250 ok"});
    SmtpSettings s = settingsFor(server);
    s.userName = QStringLiteral("alice@tolvane.test");
    s.oauthAccessToken = QStringLiteral("stale-123");
    // Five minutes before expiry already counts as about to end: the renewal runs, and the fresh
    // token is what the script expects.
    s.oauthExpiresAt = tolvane::now() + std::chrono::minutes(5);
    int renewals = 0;
    // Counts calls by reference; the lambda is used within runTask below, while renewals still
    // lives.
    s.renewAccessToken = [&renewals]() -> QCoro::Task<std::optional<QString>> {
        ++renewals;
        co_return QStringLiteral("fresh-456");
    };
    runTask(deliverMessage(s, sampleMessage(), alice));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    // Exactly one renewal for the one delivery.
    QCOMPARE(renewals, 1);
}

// A token endpoint that never answers must not hold the send: the renewal is part of the
// delivery and ends with it, as a time-out, before any connection is made.
void TestSmtpClient::hungTokenRenewalEndsInDeliveryTimeout()
{
    // No script is added: any connection would be aborted but still counted, which the final check
    // would catch.
    ScriptedServer server;
    SmtpSettings s = settingsFor(server);
    s.oauthAccessToken = QStringLiteral("stale-123");
    s.oauthExpiresAt = tolvane::now();
    const tolvane::Completion<std::optional<QString>> never;
    // The renewal awaits a Completion this test never completes, so only the delivery limit can
    // end it.
    s.renewAccessToken = [never] { return never.result(); };
    DeliveryLimits limits;
    // The 200 ms limit covers the whole delivery, the renewal included.
    limits.delivery = std::chrono::milliseconds(200);
    bool matched = false;
    const QString text = failureOf<MailDeliveryTimeout>(
        deliverMessage(s, sampleMessage(), alice, {}, limits), &matched);
    QVERIFY2(matched, qPrintable(text));
    QCOMPARE(server.connectionCount(), 0);
}

// Security StartTls on a server without STARTTLS: fail before any credentials go out.
void TestSmtpClient::startTlsRequiredButNotOffered()
{
    ScriptedServer server;
    // The EHLO reply lists AUTH but no STARTTLS.
    server.addScript({greeting, "C: EHLO client.test", "S: 250-fake.test", "S: 250 AUTH PLAIN"});
    SmtpSettings s = settingsFor(server);
    s.security = net::Security::StartTls;
    SmtpClient client(s);
    bool matched = false;
    const QString text =
        failureOf<SmtpError>(client.sendMessage(*sampleMessage(), alice), &matched);
    QVERIFY2(matched && text.contains("does not offer STARTTLS"), qPrintable(text));
    // No AUTH in what the client wrote: the credentials never left, and the client then closes the
    // connection.
    QVERIFY(!server.written().contains("AUTH"));
    QTRY_VERIFY(server.clientClosed());
}

void TestSmtpClient::chunking()
{
    const MessagePtr message = sampleMessage({}, "line one\r\n.dot line\r\n");
    // Exactly the bytes the client sends: the Bcc-less message with CRLF line ends.
    const QByteArray bytes = smtp::withCrlfLineEnds(message->toBytesWithoutBcc());
    // The +1 keeps it to two chunks: for 200 bytes 101 and 99, for 201 bytes 101 and 100, where
    // 201 / 2 alone would give 100, 100 and 1.
    const qsizetype first = bytes.size() / 2 + 1; // two chunks
    ScriptedServer server;
    server.addScript(
        QStringList{greeting, "C: EHLO client.test", "S: 250-fake.test", "S: 250 CHUNKING"}
        << envelopeSteps()
        << QStringList{QStringLiteral("C: BDAT %1").arg(first), QStringLiteral("R %1").arg(first),
                       "S: 250 2.0.0 chunk ok",
                       QStringLiteral("C: BDAT %1 LAST").arg(bytes.size() - first),
                       QStringLiteral("R %1").arg(bytes.size() - first), "S: 250 2.0.0 queued"});
    SmtpSettings s = settingsFor(server);
    s.chunkSize = first;
    SmtpClient client(s);
    runTask(client.sendMessage(*message, alice));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    // BDAT carries the bytes as they are: no dot-stuffing, no end marker.
    QCOMPARE(server.data(), bytes);
}

void TestSmtpClient::eightBitAndSize()
{
    const MessagePtr message = sampleMessage("Content-Type: text/plain; charset=utf-8\r\n"
                                             "Content-Transfer-Encoding: 8bit\r\n",
                                             "Grüße\r\n");
    // SIZE must equal the length of what goes out, with Bcc removed and line ends made CRLF.
    const qsizetype size = smtp::withCrlfLineEnds(message->toBytesWithoutBcc()).size();
    QStringList steps = envelopeSteps();
    // The server announces SIZE and 8BITMIME and the body is UTF-8 marked 8bit, so the first
    // envelope step gains both parameters.
    steps[0] = QStringLiteral("C: MAIL FROM:<alice@tolvane.test> SIZE=%1 BODY=8BITMIME").arg(size);
    ScriptedServer server;
    server.addScript(QStringList{greeting, "C: EHLO client.test", "S: 250-fake.test",
                                 "S: 250-SIZE 10240000", "S: 250 8BITMIME"}
                     << steps << QStringList{"C: DATA", "S: 354 go", "D", "S: 250 ok"});
    SmtpClient client(settingsFor(server));
    runTask(client.sendMessage(*message, alice));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
}

void TestSmtpClient::refusalCarriesServerText()
{
    ScriptedServer server;
    // The sender is refused at MAIL FROM, and the script ends there.
    server.addScript({greeting, "C: EHLO client.test", "S: 250 fake.test",
                      "C: MAIL FROM:<alice@tolvane.test>",
                      "S: 553 5.7.1 <alice@tolvane.test>: Sender address rejected"});
    SmtpClient client(settingsFor(server));
    bool matched = false;
    const QString text =
        failureOf<SmtpResponseError>(client.sendMessage(*sampleMessage(), alice), &matched);
    QVERIFY2(matched, qPrintable(text));
    // The failure text carries the server's reply as given.
    QVERIFY2(text.contains("553 5.7.1 <alice@tolvane.test>: Sender address rejected"),
             qPrintable(text));
}

void TestSmtpClient::noRecipientsFailsBeforeConnecting()
{
    ScriptedServer server;
    SmtpClient client(settingsFor(server));
    // No To, Cc or Bcc, so there is nobody to send to.
    const MessagePtr message =
        Message::parse("From: alice@tolvane.test\r\nSubject: x\r\n\r\nx\r\n");
    bool matched = false;
    const QString text = failureOf<SmtpError>(client.sendMessage(*message, alice), &matched);
    QVERIFY(matched);
    QCOMPARE(text, QStringLiteral("The message has no recipients."));
    // No connection was made: the check ran before connecting.
    QCOMPARE(server.connectionCount(), 0);
}

// An address is outside input: a line break in it would add SMTP commands of its own.
void TestSmtpClient::unsafeAddressRefused()
{
    ScriptedServer server;
    // The script ends after the EHLO reply.
    server.addScript({greeting, "C: EHLO client.test", "S: 250 fake.test"});
    SmtpClient client(settingsFor(server));
    runTask(client.connectToServer());
    bool matched = false;
    failureOf<SmtpError>(client.transmit(QStringLiteral("alice@tolvane.test"),
                                         {QStringLiteral("bob@x.test>\r\nRCPT TO:<evil@x.test")},
                                         "x\r\n"),
                         &matched);
    QVERIFY(matched);
    // Not even MAIL FROM went out, so the whole transaction was refused before its first command
    // rather than at the bad RCPT.
    QVERIFY(!server.written().contains("MAIL FROM"));
}

// The server takes the whole body and then drops the connection before its final reply:
// whether it kept the message is unknown, and the user is told to look in Sent.
void TestSmtpClient::dropAfterDataIsConnectionLost()
{
    ScriptedServer server;
    // X follows D at once: the body is taken, then the server closes without a final reply.
    server.addScript(QStringList{greeting, "C: EHLO client.test", "S: 250 fake.test"}
                     << envelopeSteps() << QStringList{"C: DATA", "S: 354 go", "D", "X"});
    QStringList cleanup;
    bool matched = false;
    // The callback collects whatever strings deliverMessage passes it; none are expected here.
    const QString text = failureOf<MailDeliveryConnectionLost>(
        deliverMessage(settingsFor(server), sampleMessage(), alice,
                       [&](const QString &e) { cleanup << e; }),
        &matched);
    QVERIFY2(matched, qPrintable(text));
    QCOMPARE(text, QStringLiteral("The mail server closed the connection before confirming "
                                  "delivery. Delivery status is unknown\u2014check Sent before "
                                  "trying again."));
    QVERIFY(cleanup.isEmpty());
}

// A server that goes silent after the body: the delivery limit ends the wait, the transport is
// closed, and the outcome is a time-out, not a refusal.
void TestSmtpClient::silenceIsDeliveryTimeout()
{
    ScriptedServer server;
    // The script ends after D: the body is taken, and the server says nothing more.
    server.addScript(QStringList{greeting, "C: EHLO client.test", "S: 250 fake.test"}
                     << envelopeSteps() << QStringList{"C: DATA", "S: 354 go", "D"});
    DeliveryLimits limits;
    limits.delivery = std::chrono::milliseconds(300);
    bool matched = false;
    const QString text = failureOf<MailDeliveryTimeout>(
        deliverMessage(settingsFor(server), sampleMessage(), alice, {}, limits), &matched);
    QVERIFY2(matched, qPrintable(text));
    QCOMPARE(text, QStringLiteral("The server did not confirm delivery in time. Delivery status "
                                  "is unknown\u2014check Sent before trying again."));
    // All steps done means the whole body was taken, so the time-out fell while the client awaited
    // the final reply.
    QVERIFY(server.allScriptsDone());
    QTRY_VERIFY(server.clientClosed());
}

void TestSmtpClient::deliveredClosesWithoutQuit()
{
    ScriptedServer server;
    // The script has no QUIT step; a QUIT would be unexpected bytes.
    server.addScript(QStringList{greeting, "C: EHLO client.test", "S: 250 fake.test"}
                     << envelopeSteps()
                     << QStringList{"C: DATA", "S: 354 go", "D", "S: 250 2.0.0 queued"});
    runTask(deliverMessage(settingsFor(server), sampleMessage(), alice));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    QTRY_VERIFY(server.clientClosed());
    // The client closes after the 250 without sending QUIT.
    QVERIFY(!server.written().contains("QUIT"));
}

void TestSmtpClient::replyBounds_data()
{
    QTest::addColumn<QStringList>("greetingSteps");
    QTest::addColumn<QString>("failure"); // empty: the client reads the greeting and goes on

    const auto lines = [](int count, const QString &line) {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << line;
        return out;
    };
    // Taken from default settings, so the rows follow whatever limit the client is built with.
    const qsizetype limit = SmtpSettings().maxLineLength;
    const QString wide(limit - 4, u'a'); // "220 " and this: a line right at the limit

    // 999 continuation lines plus the final one make 1000, the most allowed; the next row has
    // 1001.
    QTest::newRow("a reply of as many lines as allowed")
        << (lines(999, "S: 220-fake.test") << "S: 220 ready") << QString();
    QTest::newRow("a reply of one line more") << (lines(1000, "S: 220-fake.test") << "S: 220 ready")
                                              << QStringLiteral("reply ran over 1000 lines");
    QTest::newRow("a continuation that never ends")
        << lines(1500, "S: 220-fake.test") << QStringLiteral("reply ran over 1000 lines");
    QTest::newRow("a line right at the limit") << QStringList{"S: 220 " + wide} << QString();
    QTest::newRow("a line over the limit")
        << QStringList{"S: 220 " + wide + "a"}
        << QStringLiteral("line longer than %1 bytes").arg(limit);
    // S~ leaves the line open, 4 bytes past the limit and with no CRLF, so the client must give up
    // without waiting for a line end.
    QTest::newRow("an open line over the limit")
        << QStringList{"S~ 220 " + wide + "aaaa"}
        << QStringLiteral("line longer than %1 bytes").arg(limit);
}

// A server that never finishes a reply, or sends one endless line, must not make the client
// hold all it sends: past the bounds the connection is dropped, reported as lost, and the step
// fails. Replies within the bounds still work, so the defaults refuse no real server.
void TestSmtpClient::replyBounds()
{
    QFETCH(QStringList, greetingSteps);
    QFETCH(QString, failure);
    ScriptedServer server;
    server.addScript(greetingSteps << "C: EHLO client.test"
                                   << "S: 250 fake.test");
    SmtpSettings s = settingsFor(server);
    // Two seconds, so a row that waited instead of dropping would end in a time-out whose text
    // lacks "dropped: the server".
    s.responseTimeout = std::chrono::seconds(2);
    SmtpClient client(s);
    // Counts connectionLost emissions; a drop must raise exactly one.
    QSignalSpy lost(&client, &SmtpClient::connectionLost);
    if (failure.isEmpty()) {
        runTask(client.connectToServer());
        VERIFY_SCRIPT(server);
        return;
    }
    bool matched = false;
    const QString text = failureOf<SmtpConnectionError>(client.connectToServer(), &matched);
    QVERIFY2(matched && text.contains("dropped: the server") && text.contains(failure),
             qPrintable(text));
    QCOMPARE(lost.size(), 1);
    // The failure came during the greeting: EHLO never went out.
    QVERIFY(!server.written().contains("EHLO"));
    QTRY_VERIFY(server.clientClosed());
}

void TestSmtpClient::replyNobodyAskedFor_data()
{
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("failure");
    // The extra reply is the last RCPT answered twice; the 421 row is a closing notice arriving
    // unasked.
    QTest::newRow("a second reply") << "S: 250 2.0.0 queued"
                                    << "dropped: the server sent a reply nobody asked for.";
    QTest::newRow("the closing notice") << "S: 421 4.3.2 shutting down"
                                        << "closed by the server: 421 4.3.2 shutting down";
}

// Replies are matched to commands by their order. A server that answers the last RCPT twice
// has its spare "250" read as the final answer to the message, and the refusal that really
// answers it comes too late to count: the message was reported as sent although the server
// refused it. A reply that comes before its command must end the conversation instead.
void TestSmtpClient::replyNobodyAskedFor()
{
    QFETCH(QString, extra);
    QFETCH(QString, failure);
    const MessagePtr message = sampleMessage();
    // The size only fills the BDAT steps, which the client must never reach.
    const qsizetype size = smtp::withCrlfLineEnds(message->toBytesWithoutBcc()).size();
    ScriptedServer server;
    // extra follows the last "S: 250 ok" as another S: line, so both go out in one write and reach
    // the client together with the RCPT answer.
    server.addScript(
        QStringList{greeting, "C: EHLO client.test", "S: 250-fake.test", "S: 250 CHUNKING"}
        << envelopeSteps() << extra
        << QStringList{QStringLiteral("C: BDAT %1 LAST").arg(size),
                       QStringLiteral("R %1").arg(size), "S: 554 5.7.1 message refused"});
    SmtpClient client(settingsFor(server));
    QSignalSpy lost(&client, &SmtpClient::connectionLost);
    bool matched = false;
    const QString text =
        failureOf<SmtpConnectionError>(client.sendMessage(*message, alice), &matched);
    QVERIFY2(matched && text.contains(failure), qPrintable(text));
    QCOMPARE(lost.size(), 1);
    // No BDAT was written: the conversation ended at the unasked reply instead of going on to the
    // body.
    QVERIFY(!server.written().contains("BDAT"));
}

void TestSmtpClient::silentGreetingTimesOut()
{
    // The shared check with the SMTP client and error types; the helper sets the 200 ms time-out
    // on top of settingsFor.
    verifySilentGreetingTimesOut<SmtpClient, SmtpConnectionError>(settingsFor);
}

QTEST_MAIN(TestSmtpClient)
#include "tst_smtp_client.moc"
