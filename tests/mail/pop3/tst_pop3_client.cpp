// The POP3 client against scripted servers: one session per operation, pages from the newest,
// RETR or TOP by size (and never RETR when the server reports no size), messages found again
// through UIDL, the sign-in choices and refusals, and the connection events.

#include "mail/net/line_splitter.h"
#include "mail/pop3/pop3_client.h"
#include "mail/pop3/pop3_reply.h"

#include "tests/mail/smtp/scripted_server.h"

#include <QSignalSpy>
#include <QTest>

using namespace mail;

namespace {

// Greeting, CAPA (without SASL) and USER/PASS.
QStringList signIn(const QStringList &capabilities = {"USER", "UIDL", "TOP"})
{
    // Lines starting with "S: " are what the scripted server sends and lines starting with "C: "
    // are what the client is expected to write. Each capability becomes its own line after the
    // CAPA +OK, and the lone dot closes that multi-line answer before USER and PASS.
    QStringList s{"S: +OK fake POP3 ready", "C: CAPA", "S: +OK capabilities follow"};
    for (const QString &c : capabilities)
        s << "S: " + c;
    s << "S: ."
      << "C: USER alice"
      << "S: +OK"
      << "C: PASS secret"
      << "S: +OK logged in";
    return s;
}

// The whole session that connectToServer is expected to run. STAT reports count messages totalling
// 1000 bytes, and QUIT closes the session. Tests add this as the first script because connecting
// opens a session of its own, before any operation opens another.
QStringList connectScript(int count = 5)
{
    return signIn() << "C: STAT" << QStringLiteral("S: +OK %1 1000").arg(count) << "C: QUIT"
                    << "S: +OK bye";
}

// Plain TCP to the loopback port of the scripted server, with the same user name and password that
// signIn expects in its USER and PASS lines.
Pop3Settings settingsFor(const ScriptedServer &server)
{
    Pop3Settings s;
    s.label = QStringLiteral("test:pop3");
    s.host = QStringLiteral("127.0.0.1");
    s.port = server.port();
    s.security = net::Security::Plain;
    s.userName = QStringLiteral("alice");
    s.password = QStringLiteral("secret");
    s.connectTimeout = std::chrono::seconds(5);
    s.responseTimeout = std::chrono::seconds(5);
    return s;
}

// Maps numbers 1..count to ids uid-1..uid-count. For example, uidl(2) answers "1 uid-1" and "2
// uid-2" and then the closing dot.
QStringList uidl(int count)
{
    QStringList s{"C: UIDL", "S: +OK"};
    for (int i = 1; i <= count; ++i)
        s << QStringLiteral("S: %1 uid-%1").arg(i);
    return s << "S: .";
}

// TOP n 0 asks for the headers and no body lines. The answer carries "Subject: message n", a blank
// line that ends the headers, and the terminating dot.
QStringList header(int number)
{
    return {QStringLiteral("C: TOP %1 0").arg(number),
            "S: +OK",
            QStringLiteral("S: Subject: message %1").arg(number),
            "S: From: sender@tolvane.test",
            "S: ",
            "S: ."};
}

} // namespace

// QTest runs each private slot as a test. Each _data slot fills rows that the slot of the same
// name reads back with QFETCH.
class TestPop3Client : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noSizesMeansHeadersOnly_data();
    void noSizesMeansHeadersOnly();
    void retrWithinSizeTopBeyond();
    void deleteFindsMessageThroughUidl();
    void deleteWithoutUidlDeletesNothing();
    void contentsFetchedByUidl();
    void saslPlainWhenOffered();
    void loginRefusalKeepsServerText();
    void xoauth2ErrorChallenge();
    void stlsRequiredButNotOffered();
    void connectionLostAndReestablished();
    void operationsNeedConnect();

    void lineSplitting_data();
    void lineSplitting();
    void multilineReading_data();
    void multilineReading();
    void answerBounds_data();
    void answerBounds();
    void dataAfterFinalReplyDropsConnection();
    void silentGreetingTimesOut();
};

void TestPop3Client::noSizesMeansHeadersOnly_data()
{
    QTest::addColumn<QStringList>("list");
    // The two ways a server can leave sizes unknown: it refuses LIST, or it lists message numbers
    // without sizes.
    QTest::newRow("LIST refused") << QStringList{"C: LIST", "S: -ERR not available"};
    QTest::newRow("LIST without sizes")
        << QStringList{"C: LIST", "S: +OK", "S: 1", "S: 2", "S: 3", "S: 4", "S: 5", "S: ."};
}

// A server that reports no sizes: "full when within size" cannot know that a message is within
// the limit, so it must not start an unbounded RETR; it fetches headers only. Pages count from
// the newest: page 2 of 2 out of 5 is messages 3 and 2.
void TestPop3Client::noSizesMeansHeadersOnly()
{
    QFETCH(QStringList, list);
    ScriptedServer server;
    // The first script serves connectToServer. The second is the separate session that
    // fetchMessages opens, where STAT reports 5 messages.
    server.addScript(connectScript());
    // With pages of 2 counted from the newest, page 1 is 5 and 4, and page 2 is 3 and 2. So TOP is
    // sent for 3 and then 2, in that order, and never RETR.
    server.addScript(signIn() << "C: STAT"
                              << "S: +OK 5 0" << list << uidl(5) << header(3) << header(2)
                              << "C: QUIT"
                              << "S: +OK bye");
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    const QList<MessagePtr> messages =
        runTask(client.fetchMessages(FetchPreference::fullWhenWithinSize, 2, 2));
    VERIFY_SCRIPT(server);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0]->sequenceNumber(), 3);
    QCOMPARE(messages[1]->sequenceNumber(), 2);
    for (const MessagePtr &m : messages) {
        QVERIFY(!m->hasContent());
        QVERIFY(!m->size());
        // Flags are an empty list, not an absent value.
        QCOMPARE(m->flags(), std::optional<QStringList>(QStringList()));
    }
    QCOMPARE(messages[0]->subject(), QStringLiteral("message 3"));
    QCOMPARE(messages[0]->envelope()->subject, QStringLiteral("message 3"));
    // guidFor turns a UIDL id into the message guid. Different ids must give different guids, or
    // messages would be confused with each other.
    QCOMPARE(messages[0]->guid(), client.guidFor("uid-3"));
    QVERIFY(client.guidFor("uid-3") != client.guidFor("uid-2"));
}

void TestPop3Client::retrWithinSizeTopBeyond()
{
    ScriptedServer server;
    server.addScript(connectScript(2));
    // LIST sizes message 1 at 100 bytes and message 2 at 300000 bytes. Message 2 gets only TOP and
    // message 1 gets RETR. Message 2, the newest, is handled first.
    server.addScript(signIn() << "C: STAT"
                              << "S: +OK 2 300100"
                              << "C: LIST"
                              << "S: +OK"
                              << "S: 1 100"
                              << "S: 2 300000"
                              << "S: ." << uidl(2) << header(2) << "C: RETR 1"
                              << "S: +OK"
                              << "S: Subject: small"
                              << "S: "
                              << "S: ..leading dot"
                              << "S: last"
                              << "S: ."
                              << "C: QUIT"
                              << "S: +OK");
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    const QList<MessagePtr> messages =
        runTask(client.fetchMessages(FetchPreference::fullWhenWithinSize));
    VERIFY_SCRIPT(server);
    QCOMPARE(messages.size(), 2);
    // Newest first, so messages[0] is message 2. It has headers only but keeps its LIST size.
    QVERIFY(!messages[0]->hasContent());
    QCOMPARE(messages[0]->size(), 300000);
    QVERIFY(messages[1]->hasContent());
    QCOMPARE(messages[1]->size(), 100);
    // The stuffed line "..leading dot" comes back as ".leading dot". Lines are rejoined with CRLF,
    // and the terminating dot is dropped.
    QCOMPARE(messages[1]->toBytes(), QByteArray("Subject: small\r\n\r\n.leading dot\r\nlast\r\n"));
    // The count comes from STAT in the fetch session.
    QCOMPARE(client.selectedMailbox()->messageCount, 2);
}

// A session's message numbers belong to that session: after another client removed message 1,
// the message fetched as number 3 is number 2. Deleting must address it by its UIDL id, and the
// deletion only counts once QUIT commits it.
void TestPop3Client::deleteFindsMessageThroughUidl()
{
    ScriptedServer server;
    server.addScript(connectScript(3));
    // LIST is refused, so no sizes are known. The envelope fetch of page 1 of size 1 is only the
    // newest message, 3, read with TOP.
    server.addScript(signIn() << "C: STAT"
                              << "S: +OK 3 0"
                              << "C: LIST"
                              << "S: -ERR" << uidl(3) << header(3) << "C: QUIT"
                              << "S: +OK");
    // Third session: uid-1 is gone, so uid-3 is now number 2. The client must send DELE 2, not
    // DELE 3, and this session has no STAT.
    server.addScript(signIn() << "C: UIDL"
                              << "S: +OK"
                              << "S: 1 uid-2"
                              << "S: 2 uid-3"
                              << "S: ."
                              << "C: DELE 2"
                              << "S: +OK marked"
                              << "C: QUIT"
                              << "S: +OK");
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    const QList<MessagePtr> page = runTask(client.fetchMessages(FetchPreference::envelope, 1, 1));
    QCOMPARE(page.size(), 1);
    // deleteMessages returns the number of messages deleted, here 1.
    QCOMPARE(runTask(client.deleteMessages(page)), 1);
    VERIFY_SCRIPT(server);
}

// Without UIDL a message number is all there is, and it may name another message by now:
// deleting must refuse rather than guess.
void TestPop3Client::deleteWithoutUidlDeletesNothing()
{
    ScriptedServer server;
    server.addScript(connectScript(1));
    // The server refuses UIDL and the script ends there, so no DELE and no QUIT are expected.
    server.addScript(signIn() << "C: UIDL"
                              << "S: -ERR unknown command");
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    // A message built by hand, as if fetched earlier, with the guid of uid-1 and number 1.
    MessagePtr message = Message::create();
    message->setGuid(client.guidFor("uid-1"));
    message->setSequenceNumber(1);
    bool matched = false;
    const QString text = failureOf<Pop3Error>(client.deleteMessages({message}), &matched);
    QVERIFY2(matched && text.contains("cannot delete"), qPrintable(text));
    // written(1) holds what the client wrote in the second scripted session.
    QVERIFY(!server.written(1).contains("DELE"));
    QVERIFY(!server.written(1).contains("QUIT"));
}

void TestPop3Client::contentsFetchedByUidl()
{
    ScriptedServer server;
    server.addScript(connectScript(2));
    // uid-9 is number 2 in this session, so RETR 2 is expected even though the given message says
    // 5.
    server.addScript(signIn() << "C: UIDL"
                              << "S: +OK"
                              << "S: 1 uid-7"
                              << "S: 2 uid-9"
                              << "S: ."
                              << "C: RETR 2"
                              << "S: +OK"
                              << "S: Subject: nine"
                              << "S: "
                              << "S: body"
                              << "S: ."
                              << "C: QUIT"
                              << "S: +OK");
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    MessagePtr given = Message::create();
    given->setGuid(client.guidFor("uid-9"));
    given->setSequenceNumber(5);
    given->setSize(40);
    const MessagePtr fetched = runTask(client.fetchMessageContents(given));
    VERIFY_SCRIPT(server);
    // A new message comes back. Its number follows this session, while its size 40 is carried over
    // from the given message.
    QVERIFY(fetched != given);
    QVERIFY(fetched->hasContent());
    QCOMPARE(fetched->subject(), QStringLiteral("nine"));
    QCOMPARE(fetched->guid(), given->guid());
    QCOMPARE(fetched->sequenceNumber(), 2);
    QCOMPARE(fetched->size(), 40);
}

void TestPop3Client::saslPlainWhenOffered()
{
    ScriptedServer server;
    // There is no USER/PASS exchange. The PLAIN initial response is base64 of NUL, "alice", NUL,
    // "secret", which is 1 + 5 + 1 + 6 = 13 bytes; that explicit length keeps the NULs.
    server.addScript({"S: +OK ready", "C: CAPA", "S: +OK", "S: USER", "S: SASL PLAIN LOGIN", "S: .",
                      "C: AUTH PLAIN " + base64(QByteArray("\0alice\0secret", 13)),
                      "S: +OK logged in", "C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK"});
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    VERIFY_SCRIPT(server);
    QVERIFY(client.isConnected());
    QCOMPARE(client.selectedMailbox()->messageCount, 0);
    // The single mailbox a POP3 account has is flagged as the inbox.
    QVERIFY(client.selectedMailbox()->hasFlag(MailboxFlag::inbox));
}

void TestPop3Client::loginRefusalKeepsServerText()
{
    ScriptedServer server;
    // CAPA is refused, so sign-in falls back to USER/PASS. The text after "-ERR " in the PASS
    // refusal becomes the error message.
    server.addScript({"S: +OK ready", "C: CAPA", "S: -ERR no CAPA here", "C: USER alice", "S: +OK",
                      "C: PASS secret", "S: -ERR [AUTH] Authentication failed."});
    Pop3Client client(settingsFor(server));
    bool matched = false;
    const QString text = failureOf<Pop3LoginError>(client.connectToServer(), &matched);
    QVERIFY(matched);
    QCOMPARE(text, QStringLiteral("[AUTH] Authentication failed."));
    QVERIFY(!client.isConnected());
}

// An XOAUTH2 refusal comes as a "+ " challenge with a base64 JSON status; the client answers
// with an empty line and reports the server's -ERR.
void TestPop3Client::xoauth2ErrorChallenge()
{
    // The client is expected to decode this JSON from the challenge and expose it as the error's
    // detail().
    const QByteArray json = R"({"status":"400","schemes":"Bearer"})";
    // The initial response is user, then auth with the bearer token, separated by \x01 and ended
    // by two. The literal is split after the first \x01 because a hex escape would otherwise
    // swallow the following "a".
    const QString initial = base64("user=alice\x01"
                                   "auth=Bearer tok\x01\x01");
    ScriptedServer server;
    server.addScript({"S: +OK ready", "C: CAPA", "S: +OK", "S: SASL XOAUTH2 PLAIN", "S: .",
                      "C: AUTH XOAUTH2 " + initial, "S: + " + base64(json),
                      "C: ", "S: -ERR [AUTH] Invalid credentials."});
    Pop3Settings s = settingsFor(server);
    s.oauthAccessToken = QStringLiteral("tok");
    Pop3Client client(s);
    // A plain try/catch rather than failureOf, because the test needs detail() from the caught
    // error.
    try {
        runTask(client.connectToServer());
        QFAIL("the sign-in must fail");
    } catch (const Pop3LoginError &error) {
        QCOMPARE(error.message(), QStringLiteral("[AUTH] Invalid credentials."));
        QCOMPARE(error.detail(), QString::fromUtf8(json));
    }
    VERIFY_SCRIPT(server);
}

void TestPop3Client::stlsRequiredButNotOffered()
{
    ScriptedServer server;
    // CAPA lists no STLS while StartTls is required. The client must give up before sending
    // credentials, and the test checks that no USER line was written.
    server.addScript({"S: +OK ready", "C: CAPA", "S: +OK", "S: USER", "S: ."});
    Pop3Settings s = settingsFor(server);
    s.security = net::Security::StartTls;
    Pop3Client client(s);
    bool matched = false;
    const QString text = failureOf<Pop3Error>(client.connectToServer(), &matched);
    QVERIFY2(matched && text.contains("does not offer STLS"), qPrintable(text));
    QVERIFY(!server.written().contains("USER"));
}

// There is no lasting connection to lose: a session that fails to connect reports the loss
// once, and the next session that connects reports the recovery.
void TestPop3Client::connectionLostAndReestablished()
{
    ScriptedServer server;
    server.addScript(connectScript(0));
    // Sessions two and three use the "X" script. Each selectInbox below is expected to fail with a
    // Pop3ConnectionError against them.
    server.addScript({"X"});
    server.addScript({"X"});
    server.addScript(signIn() << "C: STAT"
                              << "S: +OK 4 10"
                              << "C: QUIT"
                              << "S: +OK");
    Pop3Client client(settingsFor(server));
    QSignalSpy lost(&client, &Pop3Client::connectionLost);
    QSignalSpy back(&client, &Pop3Client::connectionReestablished);
    runTask(client.connectToServer());
    // Two failed sessions in a row, yet connectionLost must fire only once.
    for (int i = 0; i < 2; ++i) {
        bool matched = false;
        const QString text = failureOf<Pop3ConnectionError>(client.selectInbox(), &matched);
        QVERIFY2(matched && text.contains("Connection"), qPrintable(text));
    }
    QCOMPARE(lost.size(), 1);
    QVERIFY(!client.isConnected());
    // The fourth session succeeds, and STAT's count of 4 reaches the returned mailbox.
    const Mailbox inbox = runTask(client.selectInbox());
    QCOMPARE(inbox.messageCount, 4);
    QCOMPARE(back.size(), 1);
    QVERIFY(client.isConnected());
    VERIFY_SCRIPT(server);
}

void TestPop3Client::operationsNeedConnect()
{
    ScriptedServer server;
    Pop3Client client(settingsFor(server));
    bool matched = false;
    // Without connectToServer first, selectInbox fails before any connection is opened.
    failureOf<Pop3ConnectionError>(client.selectInbox(), &matched);
    QVERIFY(matched);
    QCOMPARE(server.connectionCount(), 0);
}

using Lines = QList<QByteArray>;

void TestPop3Client::lineSplitting_data()
{
    // Each read is fed in turn to a LineSplitter with the given limit. lines is what ends up in
    // out, and withinLimit is what the last feed returned.
    QTest::addColumn<Lines>("reads");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<Lines>("lines");
    QTest::addColumn<bool>("withinLimit");

    QTest::newRow("CRLF and bare LF end lines, the rest waits")
        << Lines{"a\r\nb\nc"} << qsizetype(100) << Lines{"a", "b"} << true;
    QTest::newRow("CR and LF in different reads")
        << Lines{"ab\r", "\ncd\r\n"} << qsizetype(100) << Lines{"ab", "cd"} << true;
    QTest::newRow("a bare CR is data, never a line end")
        << Lines{"-ERR x\r+OK\r\n"} << qsizetype(100) << Lines{"-ERR x\r+OK"} << true;
    QTest::newRow("only the CR before LF goes")
        << Lines{"a\r\r\n"} << qsizetype(100) << Lines{"a\r"} << true;
    QTest::newRow("NUL bytes are data") << Lines{QByteArray("a\0b\r\n", 5)} << qsizetype(100)
                                        << Lines{QByteArray("a\0b", 3)} << true;
    QTest::newRow("a line right at the limit")
        << Lines{"abcd\r", "\n"} << qsizetype(4) << Lines{"abcd"} << true;
    QTest::newRow("a complete line over the limit")
        << Lines{"ok\r\nabcde\r\nmore\r\n"} << qsizetype(4) << Lines{"ok"} << false;
    QTest::newRow("an open line over the limit")
        << Lines{"ok\r\nab", "cdef"} << qsizetype(4) << Lines{"ok"} << false;
    // The first read already holds an open line of 6 bytes, so even a later short line is not
    // taken.
    QTest::newRow("nothing is taken after a refusal")
        << Lines{"abcdef", "x\r\n"} << qsizetype(4) << Lines{} << false;
}

void TestPop3Client::lineSplitting()
{
    QFETCH(Lines, reads);
    QFETCH(qsizetype, limit);
    QFETCH(Lines, lines);
    QFETCH(bool, withinLimit);
    net::LineSplitter splitter(limit);
    Lines out;
    bool within = true;
    // within keeps only the last feed's result, so each row's final read decides withinLimit.
    for (const QByteArray &read : reads)
        within = splitter.feed(read, out);
    QCOMPARE(out, lines);
    QCOMPARE(within, withinLimit);
}

void TestPop3Client::multilineReading_data()
{
    using State = pop3::ReplyReader::State;
    QTest::addColumn<Lines>("lines");
    QTest::addColumn<qint64>("limit");
    // The reader is built for a multi-line answer with a byte limit on its data.
    QTest::addColumn<int>("taken"); // lines fed until the reader stopped reading
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("data");

    // ".." and "..x" lose one leading dot. The data keeps each line followed by CRLF.
    QTest::newRow("a doubled dot is a dot") << Lines{"+OK", "..", "..x", "."} << qint64(1000) << 4
                                            << int(State::done) << QByteArray(".\r\n.x\r\n");
    QTest::newRow("a lone dot ends, what follows is not taken")
        << Lines{"+OK", "a", ".", "b"} << qint64(1000) << 3 << int(State::done)
        << QByteArray("a\r\n");
    QTest::newRow("a dot with more after it is stuffed data")
        << Lines{"+OK", ". x", ".\r", "."} << qint64(1000) << 4 << int(State::done)
        << QByteArray(" x\r\n\r\r\n");
    QTest::newRow("bare CR, NUL and empty lines are kept")
        << Lines{"+OK", "a\rb", QByteArray("c\0d", 3), "", "."} << qint64(1000) << 5
        << int(State::done) << QByteArray("a\rb\r\nc\0d\r\n\r\n", 12);
    QTest::newRow("-ERR has no multi-line part")
        << Lines{"-ERR gone", "x", "."} << qint64(1000) << 1 << int(State::done) << QByteArray();
    QTest::newRow("an unknown status")
        << Lines{"HELLO", "."} << qint64(1000) << 1 << int(State::malformed) << QByteArray();
    // "12345678" plus CRLF is exactly 10 bytes, the limit. In the next row, adding "9" plus CRLF
    // gives 13 bytes, so the reader stops as tooLarge after 3 lines.
    QTest::newRow("right at the limit") << Lines{"+OK", "12345678", "."} << qint64(10) << 3
                                        << int(State::done) << QByteArray("12345678\r\n");
    QTest::newRow("over the limit") << Lines{"+OK", "12345678", "9", "."} << qint64(10) << 3
                                    << int(State::tooLarge) << QByteArray();
}

void TestPop3Client::multilineReading()
{
    QFETCH(Lines, lines);
    QFETCH(qint64, limit);
    QFETCH(int, taken);
    QFETCH(int, state);
    QFETCH(QByteArray, data);
    pop3::ReplyReader reader(true, limit);
    int fed = 0;
    // Feeding stops once the state leaves reading, so fed counts only the lines the reader
    // actually took.
    for (const QByteArray &line : lines) {
        if (reader.state() != pop3::ReplyReader::State::reading)
            break;
        reader.feed(line);
        ++fed;
    }
    QCOMPARE(fed, taken);
    QCOMPARE(int(reader.state()), state);
    QCOMPARE(reader.reply().data, data);
}

namespace {

// count server lines of width 'x' characters each. Every line is width + 2 bytes on the wire with
// CRLF.
QStringList filler(int count, int width)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << "S: " + QString(width, u'x');
    return out;
}

// A session in which uid-1 is number 1, followed by RETR 1 and the given answer. Callers append
// answerEnd when the answer terminates.
QStringList retrOfUid1(const QStringList &answer)
{
    return QStringList{"C: UIDL", "S: +OK", "S: 1 uid-1", "S: .", "C: RETR 1", "S: +OK"} << answer;
}

// The terminating dot of the answer, then QUIT and its reply.
const QStringList answerEnd{"S: .", "C: QUIT", "S: +OK"};

} // namespace

void TestPop3Client::answerBounds_data()
{
    QTest::addColumn<QStringList>("exchange");
    QTest::addColumn<qint64>("knownSize"); // the message's size from an earlier LIST, or -1
    QTest::addColumn<QString>("failure");  // empty: the message arrives

    // Settings of the test: lines up to 500 bytes, download limit and headroom 1000 bytes each,
    // messages up to 20000 bytes.
    QTest::newRow("a line right at the limit")
        << (retrOfUid1(filler(1, 500)) << answerEnd) << qint64(502) << QString();
    QTest::newRow("a complete line over the limit")
        << (retrOfUid1(filler(1, 501)) << answerEnd) << qint64(503)
        << QStringLiteral("sent a line longer than 500 bytes");
    QTest::newRow("an open line over the limit")
        << retrOfUid1({"S~ " + QString(600, u'x')}) << qint64(-1)
        << QStringLiteral("sent a line longer than 500 bytes");
    QTest::newRow("a message far over the download limit, as announced")
        << (retrOfUid1(filler(99, 99)) << answerEnd) << qint64(10'000) << QString();
    QTest::newRow("RETR well beyond its announced size")
        << (retrOfUid1(filler(30, 99)) << answerEnd) << qint64(100)
        << QStringLiteral("answer to RETR ran over 2000 bytes");
    QTest::newRow("RETR of unknown size beyond the largest message")
        << (retrOfUid1(filler(210, 99)) << answerEnd) << qint64(-1)
        << QStringLiteral("answer to RETR ran over 20000 bytes");
    QStringList uidl{"C: UIDL", "S: +OK"};
    // Each line is "n uid-n-padding-padding" plus CRLF, 25 to 29 bytes each. The 100 lines total
    // about 2700 bytes, so the failure comes before any RETR.
    for (int i = 1; i <= 100; ++i)
        uidl << QStringLiteral("S: %1 uid-%1-padding-padding").arg(i);
    uidl << "S: .";
    QTest::newRow("UIDL beyond the download limit and headroom")
        << uidl << qint64(-1) << QStringLiteral("answer to UIDL ran over 2000 bytes");
}

// A broken or hostile server can send one endless line or an endless answer. The client must
// stop holding it at its bounds: drop the connection, report the loss, never pass the data on
// as a message, even when the answer ends after all. Large mail the server announced is still
// read whole.
void TestPop3Client::answerBounds()
{
    QFETCH(QStringList, exchange);
    QFETCH(qint64, knownSize);
    QFETCH(QString, failure);
    ScriptedServer server;
    server.addScript(connectScript(1));
    server.addScript(signIn() << exchange);
    // These bounds are the numbers the _data rows are computed against.
    Pop3Settings s = settingsFor(server);
    s.maxLineLength = 500;
    s.downloadSizeLimit = 1000;
    s.answerHeadroom = 1000;
    s.maxMessageSize = 20'000;
    // A shorter response timeout than the five seconds from settingsFor.
    s.responseTimeout = std::chrono::seconds(2);
    Pop3Client client(s);
    runTask(client.connectToServer());
    // The spy is created after connecting, so it counts only losses during the fetch.
    QSignalSpy lost(&client, &Pop3Client::connectionLost);
    MessagePtr given = Message::create();
    given->setGuid(client.guidFor("uid-1"));
    given->setSequenceNumber(1);
    // A knownSize of -1 leaves the size unset, as for a message never listed.
    if (knownSize >= 0)
        given->setSize(knownSize);
    if (failure.isEmpty()) {
        const MessagePtr fetched = runTask(client.fetchMessageContents(given));
        VERIFY_SCRIPT(server);
        QVERIFY(fetched->hasContent());
        return;
    }
    bool matched = false;
    const QString text =
        failureOf<Pop3ConnectionError>(client.fetchMessageContents(given), &matched);
    QVERIFY2(matched && text.contains("dropped: the server") && text.contains(failure),
             qPrintable(text));
    QCOMPARE(lost.size(), 1);
    // The connection must be dropped without QUIT. The close is polled because it can follow the
    // reported failure.
    QVERIFY(!server.written(1).contains("QUIT"));
    QTRY_VERIFY(server.clientClosed(1));
}

// Answers are matched to commands by their order. A server that sends spare "+OK" lines after
// the end of an answer has them read as its answers to the next commands: here a DELE the
// server refused counted as done and committed. Data that arrives before its command must end
// the session instead, before anything more is sent.
void TestPop3Client::dataAfterFinalReplyDropsConnection()
{
    ScriptedServer server;
    server.addScript(connectScript(2));
    // Two spare "+OK" lines follow the end of the UIDL answer before any further command is sent.
    // The client must notice them and never write DELE.
    server.addScript(signIn() << "C: UIDL"
                              << "S: +OK"
                              << "S: 1 uid-2"
                              << "S: 2 uid-3"
                              << "S: ."
                              << "S: +OK"
                              << "S: +OK"
                              << "C: DELE 2"
                              << "S: -ERR no such message"
                              << "C: QUIT"
                              << "S: +OK");
    Pop3Client client(settingsFor(server));
    runTask(client.connectToServer());
    MessagePtr message = Message::create();
    // Only the guid is set. The message number must come from this session's UIDL, where uid-3 is
    // number 2.
    message->setGuid(client.guidFor("uid-3"));
    bool matched = false;
    const QString text = failureOf<Pop3ConnectionError>(client.deleteMessages({message}), &matched);
    QVERIFY2(matched && text.contains("sent more than it was asked for"), qPrintable(text));
    QVERIFY(!server.written(1).contains("DELE"));
}

void TestPop3Client::silentGreetingTimesOut()
{
    // A shared check, parameterised by client type, expected error and the settings builder.
    verifySilentGreetingTimesOut<Pop3Client, Pop3ConnectionError>(settingsFor);
}

// QTEST_MAIN supplies main and runs every slot. The .moc include is needed because this Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestPop3Client)
#include "tst_pop3_client.moc"
