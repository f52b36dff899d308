// Wire-format tests: framing, tokens, response codes, ENVELOPE, BODYSTRUCTURE, FETCH items,
// mailbox names and sequence sets.
#include "mail/imap/commands/sequence_set.h"
#include "mail/imap/parser/fetch_data.h"
#include "mail/imap/parser/mailbox_name.h"
#include "mail/imap/parser/response.h"
#include "mail/imap/parser/response_reader.h"

#include <QtTest>

using namespace mail::imap;

// Lets QTest data columns hold std::vector<quint32> for the sequence-set rows.
Q_DECLARE_METATYPE(std::vector<quint32>)

class TestImapParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void framing_data();
    void framing();
    void framingSplitAtEveryByte();
    void absurdLiteralIsRefused();

    void statusResponses_data();
    void statusResponses();
    void dataResponses();
    void strings_data();
    void strings();
    void malformed_data();
    void malformed();

    void envelope();
    void bodyStructure_data();
    void bodyStructure();
    void fetchItems();
    void internalDate_data();
    void internalDate();

    void mailboxNames_data();
    void mailboxNames();
    void sequenceSets_data();
    void sequenceSets();
};

namespace {

// Feeds the stream in pieces of chunk bytes and drains every complete response after each piece; a
// trailing incomplete response is never returned. With chunk equal to the stream size, there is
// one feed.
QList<QByteArray> frameAll(const QByteArray &stream, int chunk)
{
    ResponseReader reader;
    QList<QByteArray> out;
    for (qsizetype i = 0; i < stream.size(); i += chunk) {
        reader.feed(stream.mid(i, chunk));
        // Several responses can complete in one feed, so the loop pulls until next() gives
        // nothing.
        while (auto r = reader.next())
            out << *r;
    }
    return out;
}

// Each literal length matches its data: {12} covers line1, CRLF and line2; {0} is empty; {3}
// covers a closing brace and CRLF, which must neither end nor restart framing.
const QByteArray sampleStream = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"
                                "* 1 FETCH (UID 7 BODY[] {12}\r\nline1\r\nline2 FLAGS (\\Seen))\r\n"
                                "* 2 FETCH (BODY[1] {0}\r\n BODY[2] {3}\r\n}\r\n)\r\n"
                                "A1 OK done\r\n";

} // namespace

void TestImapParser::framing_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("responses");
    QTest::newRow("lines") << QByteArray("* 3 EXISTS\r\nA1 OK x\r\n")
                           << QList<QByteArray>{"* 3 EXISTS\r\n", "A1 OK x\r\n"};
    // The {4} literal holds a, CR, LF and b, so the CRLF inside it does not end the response.
    QTest::newRow("literal with CRLF inside")
        << QByteArray("* 1 FETCH (BODY[] {4}\r\na\r\nb)\r\n")
        << QList<QByteArray>{"* 1 FETCH (BODY[] {4}\r\na\r\nb)\r\n"};
    // {6} covers the six bytes {99} plus CRLF, so that text is data and not a new length marker.
    QTest::newRow("literal that looks like a literal marker")
        << QByteArray("* 1 FETCH (BODY[] {6}\r\n{99}\r\n)\r\nA1 OK\r\n")
        << QList<QByteArray>{"* 1 FETCH (BODY[] {6}\r\n{99}\r\n)\r\n", "A1 OK\r\n"};
    // A bare LF also ends a line.
    QTest::newRow("bare LF") << QByteArray("* 1 EXISTS\nA1 OK\n")
                             << QList<QByteArray>{"* 1 EXISTS\n", "A1 OK\n"};
    // The A1 OK without its line ending is held back, not returned.
    QTest::newRow("incomplete tail")
        << QByteArray("* 1 EXISTS\r\nA1 OK") << QList<QByteArray>{"* 1 EXISTS\r\n"};
}

void TestImapParser::framing()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, responses);
    QCOMPARE(frameAll(stream, int(stream.size())), responses);
}

void TestImapParser::framingSplitAtEveryByte()
{
    // The unsplit result is the reference: four responses, namely the greeting, two FETCH lines
    // and the tagged OK.
    const QList<QByteArray> whole = frameAll(sampleStream, int(sampleStream.size()));
    QCOMPARE(whole.size(), 4);
    // Chunks of 1 to 13 bytes put split points inside tags, length markers and literal data, and
    // must still frame identically.
    for (int chunk = 1; chunk <= 13; ++chunk)
        QCOMPARE(frameAll(sampleStream, chunk), whole);
    // parseFetch takes the message number and the parenthesised list that follows FETCH.
    const Response fetch = parseResponse(whole[1]);
    const FetchData data = parseFetch(*fetch.number, fetch.data.front());
    // The literal keeps its inner CRLF, and FLAGS after it still parses.
    QCOMPARE(*data.section(""), QByteArray("line1\r\nline2"));
    QCOMPARE(data.flags->value(0), QByteArray("\\Seen"));
    const Response second = parseResponse(whole[2]);
    const FetchData two = parseFetch(*second.number, second.data.front());
    // A {0} literal yields a section that is present but empty.
    QCOMPARE(*two.section("1"), QByteArray());
    QCOMPARE(*two.section("2"), QByteArray("}\r\n"));
}

void TestImapParser::absurdLiteralIsRefused()
{
    ResponseReader reader;
    // A literal length this large makes next() throw as soon as its marker line is read, instead
    // of waiting for the bytes.
    reader.feed("* 1 FETCH (BODY[] {99999999999999}\r\n");
    QVERIFY_THROWS_EXCEPTION(ParseError, reader.next());
}

void TestImapParser::statusResponses_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");
    // Only the first code argument is checked, and only when this column is non-empty.
    QTest::addColumn<QByteArray>("firstArgument");
    QTest::addColumn<QByteArray>("text");
    const int tagged = int(Response::Kind::Tagged), untagged = int(Response::Kind::Untagged);
    QTest::newRow("tagged ok") << QByteArray("A1 OK LOGIN completed\r\n") << tagged
                               << QByteArray("A1") << int(Status::Ok) << QByteArray()
                               << QByteArray() << QByteArray("LOGIN completed");
    QTest::newRow("login refused")
        << QByteArray("A2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n") << tagged
        << QByteArray("A2") << int(Status::No) << QByteArray("AUTHENTICATIONFAILED") << QByteArray()
        << QByteArray("Authentication failed.");
    // UIDVALIDITY, UIDNEXT and HIGHESTMODSEQ values are kept as text arguments; the HIGHESTMODSEQ
    // value here exceeds 32 bits.
    QTest::newRow("uidvalidity") << QByteArray("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n")
                                 << untagged << QByteArray() << int(Status::Ok)
                                 << QByteArray("UIDVALIDITY") << QByteArray("3857529045")
                                 << QByteArray("UIDs valid");
    QTest::newRow("uidnext") << QByteArray("* OK [UIDNEXT 4392] Predicted next UID\r\n") << untagged
                             << QByteArray() << int(Status::Ok) << QByteArray("UIDNEXT")
                             << QByteArray("4392") << QByteArray("Predicted next UID");
    QTest::newRow("highestmodseq")
        << QByteArray("* OK [HIGHESTMODSEQ 715194045007] Highest\r\n") << untagged << QByteArray()
        << int(Status::Ok) << QByteArray("HIGHESTMODSEQ") << QByteArray("715194045007")
        << QByteArray("Highest");
    // For COPYUID only the first argument is compared.
    QTest::newRow("copyuid tagged")
        << QByteArray("A3 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n") << tagged
        << QByteArray("A3") << int(Status::Ok) << QByteArray("COPYUID") << QByteArray("38505")
        << QByteArray("Done");
    QTest::newRow("appenduid") << QByteArray("A4 OK [APPENDUID 38505 3955] APPEND completed\r\n")
                               << tagged << QByteArray("A4") << int(Status::Ok)
                               << QByteArray("APPENDUID") << QByteArray("38505")
                               << QByteArray("APPEND completed");
    // A parenthesised list argument has no text, so firstArgument stays empty and is not checked.
    QTest::newRow("permanentflags list")
        << QByteArray("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n") << untagged
        << QByteArray() << int(Status::Ok) << QByteArray("PERMANENTFLAGS") << QByteArray()
        << QByteArray("Limited");
    QTest::newRow("bye") << QByteArray("* BYE Mailbox UIDVALIDITY changed, inconsistent\r\n")
                         << untagged << QByteArray() << int(Status::Bye) << QByteArray()
                         << QByteArray() << QByteArray("Mailbox UIDVALIDITY changed, inconsistent");
    // A code with nothing after it leaves the text empty.
    QTest::newRow("code without text")
        << QByteArray("A5 OK [READ-WRITE]\r\n") << tagged << QByteArray("A5") << int(Status::Ok)
        << QByteArray("READ-WRITE") << QByteArray() << QByteArray();
    // Status keywords match in any case; the tag keeps its own case.
    QTest::newRow("lower-case status")
        << QByteArray("a6 ok fine\r\n") << tagged << QByteArray("a6") << int(Status::Ok)
        << QByteArray() << QByteArray() << QByteArray("fine");
    // Brackets later in the text are not a response code.
    QTest::newRow("brackets in text only")
        << QByteArray("A7 NO Mailbox [x] is busy\r\n") << tagged << QByteArray("A7")
        << int(Status::No) << QByteArray() << QByteArray() << QByteArray("Mailbox [x] is busy");
}

void TestImapParser::statusResponses()
{
    QFETCH(QByteArray, line);
    const Response r = parseResponse(line);
    QTEST(int(r.kind), "kind");
    QTEST(r.tag, "tag");
    QTEST(int(r.status), "status");
    QTEST(r.code.name, "code");
    QFETCH(QByteArray, firstArgument);
    if (!firstArgument.isEmpty())
        QCOMPARE(r.code.arguments.at(0).text, firstArgument);
    QTEST(r.text, "text");
}

void TestImapParser::dataResponses()
{
    // The number before EXISTS lands in number, and the keyword in name.
    const Response exists = parseResponse("* 23 EXISTS\r\n");
    QCOMPARE(exists.name, QByteArray("EXISTS"));
    QCOMPARE(*exists.number, 23u);

    const Response caps = parseResponse("* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN SASL-IR\r\n");
    // Each capability is its own data value.
    QCOMPARE(caps.data.size(), std::size_t(4));
    QCOMPARE(caps.data[2].text, QByteArray("AUTH=PLAIN"));

    const Response list = parseResponse("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n");
    // The attribute list is one value holding items, followed by the delimiter and the name as
    // separate values.
    QCOMPARE(list.data[0].items.size(), std::size_t(2));
    QCOMPARE(list.data[0].items[1].text, QByteArray("\\Sent"));
    QCOMPARE(list.data[1].text, QByteArray("/"));
    QCOMPARE(list.data[2].text, QByteArray("Sent Items"));

    const Response nilDelimiter = parseResponse("* LIST (\\Noselect) NIL \"\"\r\n");
    // A NIL delimiter parses as nil, not as the text NIL.
    QVERIFY(nilDelimiter.data[1].isNil());

    const Response search = parseResponse("* SEARCH 2 84 882\r\n");
    QCOMPARE(search.data.size(), std::size_t(3));
    QCOMPARE(*search.data[2].number(), quint64(882));

    // A continuation with empty text still counts as one; with text, the challenge is kept
    // unchanged in text.
    const Response cont = parseResponse("+ \r\n");
    QVERIFY(cont.isContinuation());
    const Response challenge = parseResponse("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    QCOMPARE(challenge.text, QByteArray("eyJzdGF0dXMiOiI0MDEifQ=="));
}

void TestImapParser::strings_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("nil");
    QTest::newRow("quoted") << QByteArray("\"hello world\"") << QByteArray("hello world") << false;
    // Backslash escapes inside quotes yield a bare quote and a bare backslash.
    QTest::newRow("escapes") << QByteArray("\"a \\\"b\\\" \\\\c\"") << QByteArray("a \"b\" \\c")
                             << false;
    QTest::newRow("empty quoted") << QByteArray("\"\"") << QByteArray() << false;
    // Literal content is taken as is, including a quote character.
    QTest::newRow("literal") << QByteArray("{5}\r\nab\"cd") << QByteArray("ab\"cd") << false;
    // literal8 may carry NUL, so both QByteArray lengths are given explicitly: 9 wire bytes and 3
    // data bytes.
    QTest::newRow("literal8") << QByteArray("~{3}\r\na\0b", 9) << QByteArray("a\0b", 3) << false;
    // NIL gives empty text marked nil, unlike an empty quoted string, which is not nil.
    QTest::newRow("NIL") << QByteArray("NIL") << QByteArray() << true;
    QTest::newRow("nil any case") << QByteArray("nil") << QByteArray() << true;
    // UTF-8 bytes pass through untouched.
    QTest::newRow("utf-8 bytes") << QByteArray("\"Gr\xc3\xbc\xc3\x9f\"")
                                 << QByteArray("Gr\xc3\xbc\xc3\x9f") << false;
}

void TestImapParser::strings()
{
    QFETCH(QByteArray, wire);
    // Values are parsed from a whole line, so CRLF is appended.
    const std::vector<Value> values = parseValues(wire + "\r\n");
    QCOMPARE(values.size(), std::size_t(1));
    QTEST(values[0].isNil(), "nil");
    QTEST(values[0].text, "text");
}

void TestImapParser::malformed_data()
{
    QTest::addColumn<QByteArray>("line");
    // Each row must throw ParseError rather than return a partial response.
    QTest::newRow("unterminated list") << QByteArray("* 1 FETCH (UID 3\r\n");
    QTest::newRow("unterminated quote") << QByteArray("* 1 FETCH (X \"abc\r\n");
    // {10} is followed by only six bytes.
    QTest::newRow("short literal") << QByteArray("* 1 FETCH (BODY[] {10}\r\nabc)\r\n");
    // An unknown word after a tag is not a status.
    QTest::newRow("tag without status") << QByteArray("A1 MAYBE\r\n");
    QTest::newRow("empty") << QByteArray("\r\n");
    QTest::newRow("star only") << QByteArray("*\r\n");
}

void TestImapParser::malformed()
{
    QFETCH(QByteArray, line);
    QVERIFY_THROWS_EXCEPTION(ParseError, parseResponse(line));
}

void TestImapParser::envelope()
{
    // The envelope fields run date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to,
    // message-id; the subject stays MIME-encoded.
    const QByteArray line =
        "* 12 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"=?utf-8?q?Caf=C3=A9?=\" "
        "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) NIL NIL "
        "((NIL NIL \"team\" NIL)(\"A\" NIL \"a\" \"x.org\")(NIL NIL \"b\" \"x.org\")(NIL NIL NIL "
        "NIL)) "
        "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")) NIL \"<B27397-0100000@cac.washington.edu>\" "
        "\"<x@y>\"))\r\n";
    const Response r = parseResponse(line);
    const FetchData data = parseFetch(*r.number, r.data.front());
    QVERIFY(data.envelope);
    const Envelope &e = *data.envelope;
    QCOMPARE(e.date, QByteArray("Wed, 17 Jul 1996 02:23:25 -0700 (PDT)"));
    QCOMPARE(e.subject, QByteArray("=?utf-8?q?Caf=C3=A9?="));
    QCOMPARE(e.from.size(), std::size_t(1));
    QCOMPARE(e.from[0].name, QByteArray("Terry Gray"));
    // email() joins mailbox and host with @.
    QCOMPARE(e.from[0].email(), QByteArray("gray@cac.washington.edu"));
    // A NIL sender field gives an empty list.
    QVERIFY(e.sender.empty());
    QCOMPARE(e.to.size(), std::size_t(4));
    // Within to, an address with a NIL host opens a group and an all-NIL address closes it, so the
    // two members sit at indexes 1 and 2.
    QVERIFY(e.to[0].isGroupStart());
    QVERIFY(e.to[3].isGroupEnd());
    QCOMPARE(e.to[1].email(), QByteArray("a@x.org"));
    QCOMPARE(e.inReplyTo, QByteArray("<B27397-0100000@cac.washington.edu>"));
    QCOMPARE(e.messageId, QByteArray("<x@y>"));
}

void TestImapParser::bodyStructure_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QStringList>(
        "parts"); // "section type/subtype size disposition" per node, depth first
    QTest::newRow("single text")
        << QByteArray("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92)")
        << QStringList{"1 text/plain 3028 -"};
    // A multipart node gets an empty section, so its line starts with a space and shows no size or
    // disposition.
    QTest::newRow("alternative")
        << QByteArray(
               "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 120 4 "
               "NIL NIL NIL)"
               "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"base64\" 900 12 NIL NIL NIL) "
               "\"alternative\" (\"boundary\" \"b1\") NIL NIL)")
        << QStringList{" multipart/alternative - -", "1 text/plain 120 -", "2 text/html 900 -"};
    // A multipart nested as the first child is numbered 1, its children 1.1 and 1.2; the
    // attachment disposition comes from the pdf part's extension data.
    QTest::newRow("mixed with attachment")
        << QByteArray("(((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"html\" NIL NIL "
                      "NIL \"7bit\" 20 1) "
                      "\"alternative\")(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL "
                      "\"base64\" 4000 NIL "
                      "(\"attachment\" (\"filename\" \"a.pdf\")) NIL) \"mixed\")")
        << QStringList{" multipart/mixed - -", "1 multipart/alternative - -", "1.1 text/plain 10 -",
                       "1.2 text/html 20 -", "2 application/pdf 4000 attachment"};
    // The embedded message's multipart is a child with an empty section, and its parts are
    // numbered 2.1 and 2.2 under the message.
    QTest::newRow("attached message")
        << QByteArray("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"message\" \"rfc822\" NIL "
                      "NIL NIL \"7bit\" 500 "
                      "(NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
                      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)(\"image\" \"png\" NIL NIL "
                      "NIL \"base64\" 300 NIL) "
                      "\"mixed\") 20) \"mixed\")")
        << QStringList{" multipart/mixed - -", "1 text/plain 10 -",  "2 message/rfc822 500 -",
                       " multipart/mixed - -", "2.1 text/plain 5 -", "2.2 image/png 300 -"};
    // A single-part embedded body becomes 2.1 directly, with no multipart node in between.
    QTest::newRow("attached single-part message")
        << QByteArray("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"message\" \"rfc822\" NIL "
                      "NIL NIL \"7bit\" 50 "
                      "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL "
                      "\"7bit\" 5 1) 3) "
                      "\"mixed\")")
        << QStringList{" multipart/mixed - -", "1 text/plain 10 -", "2 message/rfc822 50 -",
                       "2.1 text/plain 5 -"};
}

void TestImapParser::bodyStructure()
{
    QFETCH(QByteArray, wire);
    const std::vector<Value> values = parseValues(wire + "\r\n");
    const BodyStructure root = parseBodyStructure(values.at(0));
    QStringList parts;
    // std::function is needed because the lambda calls itself.
    std::function<void(const BodyStructure &)> walk = [&](const BodyStructure &p) {
        parts << QStringLiteral("%1 %2/%3 %4 %5")
                     .arg(QString::fromLatin1(p.section), QString::fromLatin1(p.type),
                          QString::fromLatin1(p.subtype),
                          p.size ? QString::number(*p.size) : QStringLiteral("-"),
                          p.disposition.isEmpty() ? QStringLiteral("-")
                                                  : QString::fromLatin1(p.disposition));
        for (const BodyStructure &c : p.children)
            walk(c);
    };
    walk(root);
    QTEST(parts, "parts");
}

void TestImapParser::fetchItems()
{
    // {25} covers the References header and its CRLF; BODY[]<0> is a partial fetch whose origin is
    // dropped from the section key; UNKNOWN-ITEM and its list are skipped.
    const QByteArray line = "* 7 FETCH (UID 4827 FLAGS (\\Seen $Junk) RFC822.SIZE 44827 "
                            "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" MODSEQ (12121231000) "
                            "BODY[HEADER.FIELDS (REFERENCES)] {25}\r\nReferences: <a@b> <c@d>\r\n "
                            "BODY[]<0> {3}\r\nabc UNKNOWN-ITEM (x y))\r\n";
    const Response r = parseResponse(line);
    const FetchData d = parseFetch(*r.number, r.data.front());
    QCOMPARE(d.sequence, 7u);
    QCOMPARE(*d.uid, 4827u);
    QCOMPARE(*d.flags, (QByteArrayList{"\\Seen", "$Junk"}));
    QCOMPARE(*d.size, qint64(44827));
    // MODSEQ is read from its one-element list, and the value exceeds 32 bits.
    QCOMPARE(*d.modSequence, quint64(12121231000));
    // 02:44:25 at -0700 is 09:44:25 UTC; the result is compared in UTC.
    QCOMPARE(d.internalDate->toString(Qt::ISODate), QStringLiteral("1996-07-17T09:44:25Z"));
    QCOMPARE(*d.section("HEADER.FIELDS (REFERENCES)"), QByteArray("References: <a@b> <c@d>\r\n"));
    QCOMPARE(*d.section(""), QByteArray("abc"));
}

void TestImapParser::internalDate_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("utc");
    // The day may be space-padded; 23:59:59 at +0100 is 22:59:59 UTC.
    QTest::newRow("padded day") << QByteArray(" 1-Feb-2024 23:59:59 +0100")
                                << QStringLiteral("2024-02-01T22:59:59Z");
    // 22:00 at -0230 is 00:30 UTC on the next day, which here also rolls over the year.
    QTest::newRow("negative zone")
        << QByteArray("31-Dec-2023 22:00:00 -0230") << QStringLiteral("2024-01-01T00:30:00Z");
    // An unknown month or a missing zone yields an invalid QDateTime, compared here as an empty
    // string.
    QTest::newRow("bad month") << QByteArray("01-Foo-2024 00:00:00 +0000") << QString();
    QTest::newRow("no zone") << QByteArray("01-Jan-2024 00:00:00") << QString();
}

void TestImapParser::internalDate()
{
    QFETCH(QByteArray, text);
    const QDateTime d = parseInternalDate(text);
    QTEST(d.isValid() ? d.toString(Qt::ISODate) : QString(), "utc");
}

void TestImapParser::mailboxNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("ascii") << QStringLiteral("Sent Items") << QByteArray("Sent Items");
    // A literal ampersand is encoded as &-.
    QTest::newRow("ampersand") << QStringLiteral("R&D") << QByteArray("R&-D");
    QTest::newRow("german") << QStringLiteral("Entw\u00fcrfe") << QByteArray("Entw&APw-rfe");
    QTest::newRow("japanese") << QStringLiteral("\u65e5\u672c\u8a9e") << QByteArray("&ZeVnLIqe-");
    // Only the non-ASCII path components are encoded; the / separators and the ~ stay as they are.
    QTest::newRow("hierarchy") << QStringLiteral("~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e")
                               << QByteArray("~peter/mail/&U,BTFw-/&ZeVnLIqe-");
}

void TestImapParser::mailboxNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, encoded);
    QCOMPARE(encodeMailboxName(name), encoded);
    // Each row must survive both directions.
    QCOMPARE(decodeMailboxName(encoded), name);
}

void TestImapParser::sequenceSets_data()
{
    QTest::addColumn<std::vector<quint32>>("numbers");
    QTest::addColumn<QByteArray>("set");
    QTest::newRow("single") << std::vector<quint32>{5} << QByteArray("5");
    // The input is sorted and deduplicated, then runs become ranges: 1, 2, 3 gives 1:3, 7 stays as
    // is, and 9, 10 gives 9:10.
    QTest::newRow("ranges, unsorted, duplicates")
        << std::vector<quint32>{9, 1, 2, 3, 3, 7, 10} << QByteArray("1:3,7,9:10");
    // An empty list formats as an empty set, and the parse check below is skipped.
    QTest::newRow("empty") << std::vector<quint32>{} << QByteArray();
}

void TestImapParser::sequenceSets()
{
    QFETCH(std::vector<quint32>, numbers);
    QFETCH(QByteArray, set);
    QCOMPARE(formatSequenceSet(numbers), set);
    if (!set.isEmpty()) {
        // Parsing the set back gives the sorted, deduplicated numbers, not the original order.
        std::vector<quint32> sorted = numbers;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        QCOMPARE(*parseSequenceSet(set), sorted);
    }
    // COPYUID pairs keep their order, also downwards.
    QCOMPARE(*parseSequenceSet("5:3,9"), (std::vector<quint32>{5, 4, 3, 9}));
    // A set containing * parses to an empty optional.
    QVERIFY(!parseSequenceSet("1:*"));
    // A range spanning about four billion numbers is refused rather than expanded.
    QVERIFY(!parseSequenceSet("1:4000000000"));
}

QTEST_GUILESS_MAIN(TestImapParser)
#include "tst_imap_parser.moc"
