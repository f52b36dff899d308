/*
 * Exercises the mail MIME library through QtTest. It covers parsing of headers, encoded words,
 * dates, address lists, transfer encodings, charsets and multipart structure, along with header
 * edits, fallback to server envelope data and downloaded parts, message flags, building outgoing
 * messages, modified UTF-7 mailbox names, and parsing from many threads at once. Most checks parse
 * bytes with Message::parse, read them back through accessors, and require toBytes to give back
 * the input bytes exactly. Each data-driven slot pairs a foo_data table with foo, which fetches
 * one row per run. Builder tests feed MessageBuilder output back into the parser, so the writing
 * side and the reading side are held to the same result.
 */
#include "mail/mime/address.h"
#include "mail/mime/codecs.h"
#include "mail/mime/mailbox.h"
#include "mail/mime/message.h"
#include "mail/mime/message_builder.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QTest>
#include <QtConcurrent>

using namespace mail;
using namespace std::chrono_literals;

namespace {

// Turns test literals written with bare LF into CRLF text. The argument is taken by value, so
// replace edits only the local copy. Input that already holds CRLF would gain a second CR, so
// callers pass LF-only text.
QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

tolvane::Instant utc(int y, int mo, int d, int h, int mi, int s)
{
    // Builds the instant by adding hours, minutes and seconds to the day count for year/month/day,
    // all in UTC. For example, utc(2024, 6, 4, 8, 0, 0) is 08:00:00 UTC on that day. An impossible
    // day is not checked here.
    return tolvane::Instant(std::chrono::sys_days(std::chrono::year(y) / mo / d) +
                            std::chrono::hours(h) + std::chrono::minutes(mi) +
                            std::chrono::seconds(s));
}

} // namespace

// QtTest runs each private slot as a test, in declaration order, and feeds every foo slot one row
// at a time from the table built by its foo_data slot.
class TestMime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void corpus_data();
    void corpus();

    void encodedSubjects_data();
    void encodedSubjects();
    void dates_data();
    void dates();
    void addresses_data();
    void addresses();
    void transferEncodings_data();
    void transferEncodings();
    void bodies_data();
    void bodies();
    void attachmentNames_data();
    void attachmentNames();
    void nestedSections();

    void headerEdits();
    void envelopeFallback();
    void downloadedParts();
    void flags();

    void builderRoundTrip();
    void builderEncodings();
    void builderHeaderOrderAndIds();

    void modifiedUtf7_data();
    void modifiedUtf7();
    void modifiedUtf7Malformed_data();
    void modifiedUtf7Malformed();
    void mailboxNames();

    void workerThreads();
};

// Every message of the two corpus groups parses without a crash, serialises back to the same
// bytes, and a message with From and Subject headers (our "well-formed") yields a subject, a
// sender address and a text body.
void TestMime::corpus_data()
{
    // A row names only a subdirectory. The files themselves are found at run time under
    // TOLVANE_CORPUS_DIR.
    QTest::addColumn<QString>("group");
    QTest::newRow("easy-ham-1") << "easy-ham-1";
    QTest::newRow("spam-1") << "spam-1";
}

void TestMime::corpus()
{
    QFETCH(QString, group);
    // The corpus is optional: when the variable is unset or the group directory is missing, the
    // row is skipped rather than failed.
    const QString root = qEnvironmentVariable("TOLVANE_CORPUS_DIR");
    const QDir dir(root + u'/' + group);
    if (root.isEmpty() || !dir.exists())
        QSKIP("corpus not unpacked");
    // Only *.txt files are read, sorted by name, so the problem list comes out in a stable order
    // from run to run.
    const QStringList names = dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
    QVERIFY(!names.isEmpty());
    int wellFormed = 0, withSubject = 0, withFrom = 0, withText = 0, faithful = 0;
    QStringList problems;
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const MessagePtr message = Message::parse(bytes);
        QVERIFY(message);
        // Every file is checked for byte faithfulness, not just the well-formed ones, so a message
        // with broken headers must still serialise back unchanged.
        if (message->toBytes() == bytes)
            ++faithful;
        else
            problems << name + QStringLiteral(": not byte-faithful");
        // Reading everything must not crash either.
        message->date();
        message->attachments();
        message->to();
        // A file missing either raw header is counted only for faithfulness and the crash-free
        // reads above. It skips the content checks that follow.
        if (!message->rawHeader("From") || !message->rawHeader("Subject"))
            continue;
        ++wellFormed;
        if (message->subject())
            ++withSubject;
        else
            problems << name + QStringLiteral(": no subject");
        const AddressList from = message->from();
        if (!from.isEmpty() && !from.first().email.isEmpty())
            ++withFrom;
        else
            problems << name + QStringLiteral(": no From address");
        const auto plain = message->plainText();
        const auto html = message->htmlText();
        // A message passes if either text alternative has non-blank content after trimming, so an
        // HTML-only message counts as having a text body.
        if ((plain && !plain->trimmed().isEmpty()) || (html && !html->trimmed().isEmpty()))
            ++withText;
        else
            problems << name + QStringLiteral(": no text body");
    }
    // The summary is printed before the assertions, so the counts are visible even when the row
    // then fails.
    qInfo("%s: %lld messages, %d well-formed; subject %d, From %d, text %d; byte-faithful %d",
          qPrintable(group), qlonglong(names.size()), wellFormed, withSubject, withFrom, withText,
          faithful);
    // A single problem in any file fails the whole group, and the message lists every file that
    // had one.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    // This uses integer arithmetic. For 500 files, 500 * 9 / 10 is 450, so at least 451 must be
    // well-formed.
    QVERIFY(wellFormed > names.size() * 9 / 10);
}

void TestMime::encodedSubjects_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QByteArray("Hello there") << "Hello there";
    QTest::newRow("latin1 q") << QByteArray("=?iso-8859-1?q?caf=E9_cr=E8me?=") << "café crème";
    QTest::newRow("utf8 b") << QByteArray("=?UTF-8?B?0J/RgNC40LLQtdGC?=") << "Привет";
    QTest::newRow("koi8-r") << QByteArray("=?koi8-r?B?8NLJ18XU?=") << "Привет";
    QTest::newRow("gb2312") << QByteArray("=?gb2312?B?xOO6ww==?=") << "你好";
    QTest::newRow("shift_jis") << QByteArray("=?shift_jis?B?grGC8YLJgr+CzQ==?=") << "こんにちは";
    // Whitespace between two encoded words is dropped, but the space before the plain word c is
    // kept, which gives "ab c".
    QTest::newRow("adjacent words join") << QByteArray("=?utf-8?q?a?= =?utf-8?q?b?= c") << "ab c";
    QTest::newRow("folded") << QByteArray("=?utf-8?q?caf=C3=A9?=\r\n =?utf-8?q?_au_lait?=")
                            << "café au lait";
    // The two bytes of é are split across two Q words (=C3 and =A9). The decoder has to join the
    // raw bytes before it converts the charset.
    QTest::newRow("word split inside a character")
        << QByteArray("=?utf-8?b?w6k=?= =?utf-8?q?t=C3?= =?utf-8?q?=A9?=") << "été";
    QTest::newRow("raw utf-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                             "e")
                               << "Grüße";
    // Raw bytes that are not valid UTF-8 still decode, here to the same text as the UTF-8 row
    // above.
    QTest::newRow("raw latin-1") << QByteArray("Gr\xfc\xdf"
                                               "e")
                                 << "Grüße";
    QTest::newRow("unknown charset keeps the text") << QByteArray("=?x-nonsense?q?abc?=") << "abc";
    // A word missing its closing ?= is not decoded and comes back exactly as written.
    QTest::newRow("unterminated word") << QByteArray("=?utf-8?q?abc") << "=?utf-8?q?abc";
}

void TestMime::encodedSubjects()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    // Each row wraps the raw subject in a minimal message with a From line and a body, so only the
    // Subject header varies.
    const MessagePtr message =
        Message::parse("From: a@example.com\r\nSubject: " + raw + "\r\n\r\nbody\r\n");
    const auto subject = message->subject();
    QVERIFY(subject);
    QCOMPARE(*subject, expected);
    // Only text with valid words is asserted exactly; the header stays raw either way.
    QCOMPARE(message->rawHeader("subject")->startsWith(raw.left(5)), true);
}

void TestMime::dates_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("epochSeconds");
    // All four valid rows describe the same instant. 10:00 at +0200 and 04:00 in EDT (UTC-4) are
    // both 08:00 UTC, so one epoch value serves for each.
    QTest::newRow("rfc 5322") << QByteArray("Tue, 04 Jun 2024 10:00:00 +0200") << true
                              << qint64(1717488000);
    QTest::newRow("no weekday") << QByteArray("4 Jun 2024 08:00:00 +0000") << true
                                << qint64(1717488000);
    QTest::newRow("zone name") << QByteArray("Tue, 04 Jun 2024 04:00:00 EDT") << true
                               << qint64(1717488000);
    QTest::newRow("comment") << QByteArray("Tue, 04 Jun 2024 08:00:00 +0000 (UTC)") << true
                             << qint64(1717488000);
    QTest::newRow("garbage") << QByteArray("next tuesday") << false << qint64(0);
    QTest::newRow("empty") << QByteArray("") << false << qint64(0);
    // A run of digits long enough to overflow any numeric field must give no date, not a wrapped
    // value.
    QTest::newRow("numbers only") << QByteArray("99999999999999999999") << false << qint64(0);
}

void TestMime::dates()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, valid);
    QFETCH(qint64, epochSeconds);
    // The Date header comes first and a Subject follows it, so the date parser sees the value
    // ending at the CRLF.
    const MessagePtr message = Message::parse("Date: " + raw + "\r\nSubject: x\r\n\r\nbody\r\n");
    const auto date = message->date();
    // has_value is compared with the row's flag, so an invalid row fails if any date is returned.
    // The epoch is checked only for valid rows.
    QCOMPARE(date.has_value(), valid);
    if (valid)
        QCOMPARE(std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count(),
                 epochSeconds);
}

void TestMime::addresses_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("emails");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("bare") << QByteArray("a@example.com") << QStringList{"a@example.com"}
                          << QStringList{""};
    // The quoted name holds a comma, and the parser must not split the list at that comma.
    QTest::newRow("quoted name") << QByteArray("\"Doe, Jane\" <jane@example.com>, bob@example.com")
                                 << QStringList{"jane@example.com", "bob@example.com"}
                                 << QStringList{"Doe, Jane", ""};
    QTest::newRow("encoded name") << QByteArray("=?utf-8?q?J=C3=B6rg?= <j@example.de>")
                                  << QStringList{"j@example.de"} << QStringList{"Jörg"};
    // The group label Team yields no address of its own. Its members are flattened into the list,
    // in order, alongside z, which comes after the group's closing semicolon.
    QTest::newRow("group") << QByteArray("Team: x@example.com, y@example.com;, z@example.com")
                           << QStringList{"x@example.com", "y@example.com", "z@example.com"}
                           << QStringList{"", "", ""};
    // The name may also come from a trailing parenthesised comment.
    QTest::newRow("old comment form")
        << QByteArray("joe@example.com (Joe Bloggs)") << QStringList{"joe@example.com"}
        << QStringList{"Joe Bloggs"};
    QTest::newRow("empty") << QByteArray("") << QStringList{} << QStringList{};
}

void TestMime::addresses()
{
    QFETCH(QByteArray, raw);
    QFETCH(QStringList, emails);
    QFETCH(QStringList, names);
    const AddressList list = Address::parseList(raw);
    QStringList gotEmails, gotNames;
    for (const Address &address : list) {
        gotEmails << address.email;
        // A missing name reads as an empty string, so a bare address and an empty name compare the
        // same in the table.
        gotNames << address.name.value_or(QString());
    }
    QCOMPARE(gotEmails, emails);
    QCOMPARE(gotNames, names);
    // The header form reads back to the same addresses.
    QCOMPARE(Address::parseList(Address::listToHeader(list).toUtf8()), list);
}

void TestMime::transferEncodings_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("base64 lines") << QByteArray("aGVs\r\nbG8=\r\n") << "base64"
                                  << QByteArray("hello");
    // The encoding name is matched without regard to case, and characters outside the base64
    // alphabet, spaces included, are skipped rather than failing the decode.
    QTest::newRow("base64 with junk")
        << QByteArray("aG*V s!bG8=") << "BASE64" << QByteArray("hello");
    QTest::newRow("qp soft break")
        << QByteArray("a=3Db=\r\nc") << "quoted-printable" << QByteArray("a=bc");
    // Escapes that are not two hex digits are kept literally, and the final =\n soft break is
    // removed even though it uses a bare LF.
    QTest::newRow("qp broken escape")
        << QByteArray("100=% =4xfree=\n") << "quoted-printable" << QByteArray("100=% =4xfree");
    QTest::newRow("qp lower-case hex")
        << QByteArray("caf=e9") << "quoted-printable" << QByteArray("caf\xe9");
    QTest::newRow("uuencode") << QByteArray("begin 644 a.txt\n%:&5L;&\\ \n`\nend\n") << "x-uuencode"
                              << QByteArray("hello");
    // The explicit length of 2 is needed because the embedded NUL would otherwise end the literal,
    // leaving only one byte.
    QTest::newRow("8bit") << QByteArray("\xff\x00", 2) << "8bit" << QByteArray("\xff\x00", 2);
    // An unknown encoding name passes the bytes through unchanged.
    QTest::newRow("unknown") << QByteArray("as is") << "x-custom" << QByteArray("as is");
}

void TestMime::transferEncodings()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QString, encoding);
    QFETCH(QByteArray, decoded);
    QCOMPARE(decodeTransferEncoding(encoded, encoding), decoded);
}

// Bodies: charsets, transfer encodings, broken structure. `plain` and `html` are the expected
// texts ("-" when there must be none).
void TestMime::bodies_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("html");

    // With no Content-Type, the body is read as plain text, and the trailing CRLF stays part of
    // it.
    QTest::newRow("no content type") << crlf("Subject: x\n\nhello\n") << "hello\r\n"
                                     << "-";
    QTest::newRow("qp latin-1")
        << crlf("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
                "quoted-printable\n\ncaf=E9 =\nau lait\n")
        << "café au lait\r\n"
        << "-";
    // The decoded base64 carries no line break of its own, so the expected text has no trailing
    // CRLF, unlike the row above.
    QTest::newRow("base64 utf-8")
        << crlf("Content-Type: text/plain; charset=\"UTF-8\"\nContent-Transfer-Encoding: "
                "BASE64\n\n0J/RgNC40LLQtdGC\n")
        << "Привет"
        << "-";
    // Bytes 0x93 and 0x94 must map through windows-1252 to curly quotes (U+201C and U+201D), not
    // to C1 control characters.
    QTest::newRow("windows-1252 quotes")
        << crlf("Content-Type: text/plain; charset=windows-1252\n\n\x93hi\x94\n")
        << "\u201chi\u201d\r\n"
        << "-";
    // An unrecognised charset falls back to UTF-8 when the bytes are valid UTF-8, and to a
    // single-byte reading when they are not, as the next row shows.
    QTest::newRow("unknown charset, utf-8 bytes")
        << crlf("Content-Type: text/plain; charset=x-bogus\n\nGr\xc3\xbc\xc3\x9f"
                "e\n")
        << "Grüße\r\n"
        << "-";
    QTest::newRow("unknown charset, 8-bit bytes")
        << crlf("Content-Type: text/plain; charset=unknown-8bit\n\nGr\xfc\xdf"
                "e\n")
        << "Grüße\r\n"
        << "-";
    // An invalid byte inside a declared UTF-8 body becomes U+FFFD, and the rest of the text is
    // kept.
    QTest::newRow("invalid utf-8 is replaced")
        << crlf("Content-Type: text/plain; charset=utf-8\n\nok\xff!\n") << "ok\uFFFD!\r\n"
        << "-";
    // The line break just before a boundary belongs to the delimiter, so the part texts have no
    // trailing CRLF.
    QTest::newRow("alternative")
        << crlf("Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: "
                "text/plain\n\nplain\n--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n")
        << "plain"
        << "<p>html</p>";
    QTest::newRow("html only") << crlf("Content-Type: text/html\n\n<b>x</b>") << "-"
                               << "<b>x</b>";
    // Without a boundary parameter, a multipart body cannot be split, so the whole body is read as
    // text.
    QTest::newRow("missing boundary parameter")
        << crlf("Content-Type: multipart/mixed\n\nthe body\n") << "the body\r\n"
        << "-";
    // When the declared boundary never appears, the body is again plain text, the false delimiter
    // line included.
    QTest::newRow("boundary never occurs")
        << crlf("Content-Type: multipart/mixed; boundary=zz\n\n--yy\n\ntext\n")
        << "--yy\r\n\r\ntext\r\n"
        << "-";
    // A part with no closing delimiter runs to the end of the input.
    QTest::newRow("unterminated multipart")
        << crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
                "text/plain\n\ncut off")
        << "cut off"
        << "-";
    // A text part marked as an attachment is not used as the plain body, so only the HTML part
    // counts.
    QTest::newRow("attachment text is not the body")
        << crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
                "text/plain\nContent-Disposition: attachment; filename=a.txt\n\nfile\n--b\n"
                "Content-Type: text/html\n\n<i>body</i>\n--b--\n")
        << "-"
        << "<i>body</i>";
    // Text inside an embedded message/rfc822 part belongs to that inner message, so the outer
    // message has neither text nor HTML.
    QTest::newRow("embedded message text is not the body")
        << crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
                "message/rfc822\n\nSubject: inner\n\ninner text\n--b--\n")
        << "-"
        << "-";
    // An mbox From_ separator line before the headers must not stop header parsing, so
    // Content-Type is still seen.
    QTest::newRow("mbox From line")
        << crlf("From someone@example.com  Thu Aug 22 13:17:22 2002\nSubject: x\nContent-Type: "
                "text/html\n\n<p>x</p>\n")
        << "-"
        << "<p>x</p>\r\n";
    QTest::newRow("mbox From line, multipart")
        << crlf("From someone@example.com  Thu Aug 22 13:17:22 2002\nContent-Type: "
                "multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nplain\n"
                "--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n")
        << "plain"
        << "<p>html</p>";
    // This input is not passed through crlf(). With no header block, the whole input is the body,
    // bare LFs included.
    QTest::newRow("no header block")
        << QByteArray("just words\nno headers\n") << "just words\nno headers\n"
        << "-";
    // Empty input gives an empty plain text, not an absent one.
    QTest::newRow("empty input") << QByteArray() << ""
                                 << "-";
}

void TestMime::bodies()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, plain);
    QFETCH(QString, html);
    const MessagePtr parsed = Message::parse(message);
    // The serialised bytes must equal the input for every row, malformed ones too, before any text
    // is checked.
    QCOMPARE(parsed->toBytes(), message);
    const auto gotPlain = parsed->plainText();
    const auto gotHtml = parsed->htmlText();
    // "-" is the table's marker for an absent text, so a missing optional compares against it.
    QCOMPARE(gotPlain.value_or(QStringLiteral("-")), plain);
    QCOMPARE(gotHtml.value_or(QStringLiteral("-")), html);
}

void TestMime::attachmentNames_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QByteArray("Content-Disposition: attachment; filename=\"r.pdf\"")
                           << "r.pdf";
    QTest::newRow("rfc 2231")
        << QByteArray("Content-Disposition: attachment; filename*=UTF-8''%C3%A9t%C3%A9.pdf")
        << "été.pdf";
    // filename*0* is percent-encoded with a charset, while filename*1 is unstarred and taken
    // literally. The pieces join in index order to give "€-report.pdf".
    QTest::newRow("rfc 2231 continuations")
        << QByteArray("Content-Disposition: attachment;\n filename*0*=UTF-8''%E2%82%AC-;\n "
                      "filename*1=report.pdf")
        << "€-report.pdf";
    // The language tag between the quotes is skipped, and the charset given before it applies to
    // %E9.
    QTest::newRow("rfc 2231 with language")
        << QByteArray("Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.txt")
        << "café.txt";
    // An encoded word inside a quoted name parameter is decoded too.
    QTest::newRow("encoded word in name")
        << QByteArray("Content-Type: application/pdf; name=\"=?utf-8?q?=C3=BCber.pdf?=\"")
        << "über.pdf";
    // With no Content-Disposition, the name parameter of Content-Type supplies the file name.
    QTest::newRow("content type name only")
        << QByteArray("Content-Type: application/pdf; name=old.pdf") << "old.pdf";
}

void TestMime::attachmentNames()
{
    QFETCH(QByteArray, headers);
    QFETCH(QString, name);
    // The attachment is always the second part of the multipart body, which is why the section
    // checked below is "2". Its base64 body must decode to "hello".
    const QByteArray bytes =
        crlf("Subject: files\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
             "text/plain\n\nsee attached\n--b\n" +
             headers + "\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n--b--\n");
    const MessagePtr message = Message::parse(bytes);
    const QList<Attachment> attachments = message->attachments();
    QCOMPARE(attachments.size(), 1);
    QCOMPARE(attachments.first().fileName.value_or(QString()), name);
    QCOMPARE(attachments.first().section, QStringLiteral("2"));
    // partContent returns the decoded content of the section, not the base64 text.
    QCOMPARE(message->partContent(attachments.first().section).value_or(QByteArray()),
             QByteArray("hello"));
    // The first part has no disposition, so it is still the plain body. The CRLF before the
    // boundary is not part of it.
    QCOMPARE(message->plainText().value_or(QString()), QStringLiteral("see attached"));
}

// Section numbers must match what an IMAP server would use for BODY[section].
void TestMime::nestedSections()
{
    const QByteArray bytes = crlf("Subject: nest\nContent-Type: multipart/mixed; boundary=o\n\n"
                                  "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
                                  "--i\nContent-Type: text/plain\n\nplain\n"
                                  "--i\nContent-Type: text/html\n\n<p>h</p>\n--i--\n"
                                  "--o\nContent-Type: message/rfc822\n\n"
                                  "Subject: inner\nContent-Type: multipart/mixed; boundary=m\n\n"
                                  "--m\nContent-Type: text/plain\n\nin1\n"
                                  "--m\nContent-Type: image/png\nContent-ID: <pic@x>\n\nPNG\n"
                                  "--m--\n"
                                  "--o\nContent-Type: message/rfc822\n\nSubject: single\n\nbody\n"
                                  "--o--\n");
    const MessagePtr message = Message::parse(bytes);
    QStringList seen;
    // walkParts visits the parts depth first, each parent before its children. A part with an
    // empty section shows as "-".
    message->walkParts([&](const BodyPart &part) {
        seen << (part.section.isEmpty() ? QStringLiteral("-") : part.section) + u'=' +
                    part.mimeType();
        // The callback returns true for every part, and the expected list shows that every part
        // was visited.
        return true;
    });
    // The multipart inside embedded message 2 has no number of its own, so its children are 2.1
    // and 2.2. The non-multipart body of message 3 is numbered 3.1.
    QCOMPARE(seen, (QStringList{"-=multipart/mixed", "1=multipart/alternative", "1.1=text/plain",
                                "1.2=text/html", "2=message/rfc822", "-=multipart/mixed",
                                "2.1=text/plain", "2.2=image/png", "3=message/rfc822",
                                "3.1=text/plain"}));
    // The message's own text part is 1.1, not 2.1, because text inside an embedded message is not
    // searched for the body.
    QCOMPARE(message->plainTextPart()->section, QStringLiteral("1.1"));
    QCOMPARE(message->htmlPart()->section, QStringLiteral("1.2"));
    // The angle brackets of Content-ID are stripped in the stored contentId.
    QCOMPARE(message->parts()->find(u"2.2")->contentId.value_or(QString()),
             QStringLiteral("pic@x"));
    QCOMPARE(message->partText(u"2.1").value_or(QString()), QStringLiteral("in1"));
    // Each embedded message is one attachment, not its inner parts.
    const QList<Attachment> attachments = message->attachments();
    QCOMPARE(attachments.size(), 2);
    QCOMPARE(attachments.at(0).section, QStringLiteral("2"));
    QCOMPARE(attachments.at(1).section, QStringLiteral("3"));
    // attachments() still lists two entries (the embedded messages), so it and hasAttachmentParts
    // can disagree.
    QVERIFY(!message->hasAttachmentParts()); // no part says "attachment"
}

// Marker headers are set on parsed messages; the body must stay byte for byte, and a set header
// can never smuggle in a second header line.
void TestMime::headerEdits()
{
    // The headers use bare LF and the marker header appears twice. The body mixes CRLF, a lone CR
    // and LF endings, all of which must survive the edits.
    const QByteArray original = "Subject: hi\nX-Tolvane-Envelope-Only: 0\nFrom: a@example.com\n"
                                "X-Tolvane-Envelope-Only: 2\n\nline one\r\nodd \r endings\n";
    const MessagePtr message = Message::parse(original);
    // Lookup ignores case and returns the first of the duplicate values.
    QCOMPARE(message->header(u"x-tolvane-envelope-only").value_or(QString()), QStringLiteral("0"));
    QCOMPARE(message->headerValues(u"X-TOLVANE-ENVELOPE-ONLY"), (QStringList{"0", "2"}));

    // setHeader rewrites the first occurrence in place and drops the later duplicate. A new header
    // is added at the end of the header block, using the block's LF line ending, as the expected
    // bytes show.
    message->setHeader(QStringLiteral("X-Tolvane-Envelope-Only"), QStringLiteral("1"));
    message->setHeader(QStringLiteral("X-Tolvane-Partial-Body"), QStringLiteral("1"));
    QCOMPARE(message->toBytes(), QByteArray("Subject: hi\nX-Tolvane-Envelope-Only: 1\nFrom: "
                                            "a@example.com\nX-Tolvane-Partial-Body: 1\n\nline "
                                            "one\r\nodd \r endings\n"));

    // The CR and LF in the value each become a space, which is why two spaces appear in the
    // subject read back, and no Bcc line comes into being.
    message->setHeader(QStringLiteral("Subject"), QStringLiteral("new\r\nBcc: evil@example.com"));
    QVERIFY(!message->rawHeader("Bcc"));
    QCOMPARE(message->subject().value_or(QString()), QStringLiteral("new  Bcc: evil@example.com"));

    // A long value is folded and reads back unchanged.
    QString references;
    // Twenty references make a value well over one line, so setHeader has to fold it.
    for (int i = 0; i < 20; ++i)
        references += QStringLiteral("<message-%1@example.com> ").arg(i);
    references = references.trimmed();
    message->setHeader(QStringLiteral("References"), references);
    const MessagePtr again = Message::parse(message->toBytes());
    // After the value is reparsed and unfolded, it must equal the string that was set.
    QCOMPARE(again->references().value_or(QString()), references);
    // Every line of the output, the body lines included, stays within 80 bytes.
    for (const QByteArray &line : message->toBytes().split('\n'))
        QVERIFY2(line.size() <= 80, line.constData());

    // The Bcc header stays local: it is dropped from what goes to the recipients.
    message->setHeader(QStringLiteral("Bcc"), QStringLiteral("hidden@example.com"));
    QVERIFY(message->toBytes().contains("hidden@example.com"));
    QVERIFY(!message->toBytesWithoutBcc().contains("hidden@example.com"));
    // Removing Bcc must leave the body bytes, with their mixed endings, untouched.
    QVERIFY(message->toBytesWithoutBcc().endsWith("line one\r\nodd \r endings\n"));
}

void TestMime::envelopeFallback()
{
    // A created message has no headers and no body, so every accessor reports absence and nothing
    // counts as downloaded.
    const MessagePtr message = Message::create();
    QVERIFY(!message->subject());
    QVERIFY(!message->date());
    QVERIFY(message->from().isEmpty());
    QVERIFY(!message->plainText());
    QVERIFY(!message->isDownloaded());

    Envelope envelope;
    envelope.subject = QStringLiteral("From the server");
    envelope.from = {Address(QStringLiteral("s@example.com"), QStringLiteral("Server"))};
    envelope.date = utc(2024, 6, 4, 8, 0, 0);
    envelope.messageId = QStringLiteral("<id@example.com>");
    // With no headers, each accessor falls back to the envelope field.
    message->setEnvelope(envelope);
    QCOMPARE(message->subject().value_or(QString()), QStringLiteral("From the server"));
    QCOMPARE(message->from(), envelope.from);
    QCOMPARE(message->date(), envelope.date);
    QCOMPARE(message->messageId().value_or(QString()), QStringLiteral("<id@example.com>"));

    // Headers win over the envelope; a Date header that does not read falls back.
    message->setHeader(QStringLiteral("Subject"), QStringLiteral("=?utf-8?q?Header_=C3=A9?="));
    message->setHeader(QStringLiteral("Date"), QStringLiteral("whenever"));
    QCOMPARE(message->subject().value_or(QString()), QStringLiteral("Header é"));
    // The Subject header, once decoded, overrides the envelope. The Date header is set but cannot
    // be read, so date() still gives the envelope value.
    QCOMPARE(message->date(), envelope.date);
}

// Parts downloaded one by one (an oversized message rebuilt from its text parts).
void TestMime::downloadedParts()
{
    const MessagePtr message = Message::create();
    // The structure is given by hand, as from a server's body structure. The root keeps an empty
    // section, like a parsed multipart root.
    BodyPart root;
    root.type = QStringLiteral("multipart");
    root.subtype = QStringLiteral("alternative");
    // This part sets no type or subtype, so it depends on BodyPart's defaults to count as the
    // plain text part. The html part changes only its subtype.
    BodyPart plain;
    plain.section = QStringLiteral("1");
    plain.parameters.insert(QStringLiteral("charset"), QStringLiteral("iso-8859-1"));
    BodyPart html;
    html.section = QStringLiteral("2");
    html.subtype = QStringLiteral("html");
    root.children = {plain, html};
    message->setBodyStructure(root);
    // Until its content arrives, a part yields no text.
    QVERIFY(!message->plainText());
    // The bytes stored are already decoded from quoted-printable. The part's charset parameter
    // then turns the 0xE9 byte into é.
    message->setDownloadedPart(QStringLiteral("1"),
                               decodeTransferEncoding("caf=E9", u"quoted-printable"));
    // Downloading one part is enough for the message to count as downloaded.
    QVERIFY(message->isDownloaded());
    QCOMPARE(message->plainText().value_or(QString()), QStringLiteral("café"));
    // The HTML part has not been downloaded, so it still gives no text.
    QVERIFY(!message->htmlText());
}

void TestMime::flags()
{
    const MessagePtr message = Message::create();
    // Before any flag is set, flags() is absent rather than an empty list.
    QVERIFY(!message->flags());
    QVERIFY(!message->isSeen());
    message->setFlag(QStringLiteral("\\Seen"), true);
    // Setting a flag again with different case does not add a duplicate, and the first spelling is
    // kept.
    message->setFlag(QStringLiteral("\\seen"), true);
    QCOMPARE(*message->flags(), QStringList{"\\Seen"});
    QVERIFY(message->isSeen());
    message->setFlag(QStringLiteral("\\SEEN"), false);
    // Clearing a flag, even with different case, removes it and leaves an empty list, not an
    // absent one.
    QVERIFY(message->flags() && message->flags()->isEmpty());
    // Every created message gets its own serial.
    QVERIFY(Message::create()->serial() != message->serial());
}

void TestMime::builderRoundTrip()
{
    MessageBuilder builder;
    // The names need encoding (Ö, é) or quoting (the comma in "Doe, Bob"), so the round trip
    // exercises both.
    const AddressList from{Address(QStringLiteral("jane@example.com"), QStringLiteral("Jane Ö"))};
    const AddressList to{Address(QStringLiteral("bob@example.org"), QStringLiteral("Doe, Bob")),
                         Address(QStringLiteral("amy@example.org"))};
    const AddressList cc{Address(QStringLiteral("c@example.org"), QStringLiteral("Cé"))};
    const AddressList bcc{Address(QStringLiteral("b@example.org"))};
    const auto date = utc(2024, 6, 4, 8, 0, 0);
    // The subject is long and holds non-ASCII and a non-BMP emoji, so it must be folded across
    // lines and still decode back exactly.
    const QString subject = QStringLiteral("Réunion — planning 2024, a long subject that must be "
                                           "folded over more than one line for sure 😀");
    const QString plain = QStringLiteral("Bonjour,\nà demain.\n");
    const QString html = QStringLiteral("<p>Bonjour,<br>à demain.</p>");
    QByteArray attachment;
    // The 300 bytes cover every byte value from 0 to 255 at least once.
    for (int i = 0; i < 300; ++i)
        attachment.append(char(i % 256));
    builder.setFrom(from)
        .setSender(Address(QStringLiteral("sec@example.com")))
        .setReplyTo({Address(QStringLiteral("reply@example.com"))})
        .setTo(to)
        .setCc(cc)
        .setBcc(bcc)
        .setSubject(subject)
        .setDate(date)
        .setMessageId(QStringLiteral("abc@example.com"))
        .setPlainText(plain)
        .setHtmlText(html)
        .addAttachment(
            {QStringLiteral("Übersicht 2024.pdf"), attachment, std::nullopt, std::nullopt, false})
        .addHeader(QStringLiteral("In-Reply-To"), QStringLiteral("<prev@example.com>"));
    const QByteArray bytes = builder.toBytes();
    for (const QByteArray &line : bytes.split('\n')) {
        // The limit of 999 counts the CR, so the content of a line may use at most 998 bytes.
        QVERIFY2(line.size() <= 999, "line too long");
        // The split at '\n' leaves one empty piece after the final line. Every other piece must
        // end in CR, which means every line ends in CRLF.
        QVERIFY(line.isEmpty() || line.endsWith('\r'));
    }
    const MessagePtr message = Message::parse(bytes);
    QCOMPARE(message->from(), from);
    QCOMPARE(message->to(), to);
    QCOMPARE(message->cc(), cc);
    QCOMPARE(message->bcc(), bcc);
    // value(0) gives a default Address when the list is empty, so a missing Sender fails the
    // comparison instead of crashing.
    QCOMPARE(message->sender().value(0).email, QStringLiteral("sec@example.com"));
    QCOMPARE(message->replyTo().value(0).email, QStringLiteral("reply@example.com"));
    QCOMPARE(message->subject().value_or(QString()), subject);
    QCOMPARE(message->date(), date);
    // The ID was set without angle brackets, and the header reads back with them.
    QCOMPARE(message->messageId().value_or(QString()), QStringLiteral("<abc@example.com>"));
    QCOMPARE(message->inReplyTo().value_or(QString()), QStringLiteral("<prev@example.com>"));
    // The plain text was given with LF line endings and reads back with CRLF.
    QCOMPARE(message->plainText().value_or(QString()), QString(plain).replace("\n", "\r\n"));
    QCOMPARE(message->htmlText().value_or(QString()), html);
    const QList<Attachment> attachments = message->attachments();
    QCOMPARE(attachments.size(), 1);
    QCOMPARE(attachments.first().fileName.value_or(QString()),
             QStringLiteral("Übersicht 2024.pdf"));
    // The MIME type comes from the .pdf extension, since none was supplied for the attachment.
    QCOMPARE(attachments.first().mimeType, QStringLiteral("application/pdf"));
    QCOMPARE(message->partContent(attachments.first().section).value_or(QByteArray()), attachment);
    QVERIFY(message->hasAttachmentParts());
    // The built message itself carries the same.
    QCOMPARE(builder.build()->subject().value_or(QString()), subject);
}

void TestMime::builderEncodings()
{
    const QString text = QStringLiteral("Grüße\n");
    // By default, non-ASCII text goes out as 8bit, with the UTF-8 bytes as they are.
    const QByteArray eightBit = MessageBuilder().setPlainText(text).toBytes();
    QVERIFY(eightBit.contains("Content-Transfer-Encoding: 8bit"));
    QVERIFY(eightBit.contains("Grüße"));
    const QByteArray sevenBit = MessageBuilder()
                                    .setPlainText(text)
                                    .setTextEncoding(MessageBuilder::TextEncoding::sevenBit)
                                    .toBytes();
    QVERIFY(sevenBit.contains("Content-Transfer-Encoding: quoted-printable"));
    // With sevenBit selected, the same text is quoted-printable, with each UTF-8 byte escaped.
    QVERIFY(sevenBit.contains("Gr=C3=BC=C3=9Fe"));
    QCOMPARE(Message::parse(sevenBit)->plainText().value_or(QString()),
             QStringLiteral("Grüße\r\n"));
    const QByteArray ascii = MessageBuilder().setPlainText(QStringLiteral("hi")).toBytes();
    // Pure ASCII text is labelled 7bit.
    QVERIFY(ascii.contains("Content-Transfer-Encoding: 7bit"));
    // A line past 998 bytes cannot go as 8bit.
    const QByteArray longLine = MessageBuilder().setPlainText(QString(2000, u'é')).toBytes();
    QVERIFY(longLine.contains("quoted-printable"));
    QCOMPARE(Message::parse(longLine)->plainText().value_or(QString()), QString(2000, u'é'));
    // Encoded words: non-ASCII subjects are Q-encoded, ASCII ones stay readable.
    QCOMPARE(encodeHeaderText(u"plain subject"), QByteArray("plain subject"));
    QCOMPARE(encodeHeaderText(u"café"), QByteArray("=?UTF-8?Q?caf=C3=A9?="));
    // Plain text that looks like an encoded word must itself be encoded, so that decoding gives it
    // back literally.
    QCOMPARE(decodeHeaderText(encodeHeaderText(u"=?not a word?=")),
             QStringLiteral("=?not a word?="));
    QCOMPARE(Address(QStringLiteral("j@x.de"), QStringLiteral("Jörg")).toHeader(),
             QStringLiteral("=?UTF-8?Q?J=C3=B6rg?= <j@x.de>"));
    // An ASCII name with a comma is quoted rather than encoded.
    QCOMPARE(Address(QStringLiteral("j@x.de"), QStringLiteral("Doe, J.")).toHeader(),
             QStringLiteral("\"Doe, J.\" <j@x.de>"));
}

void TestMime::builderHeaderOrderAndIds()
{
    // Date and Message-ID are never set here, so the builder has to generate them.
    const QByteArray bytes = MessageBuilder()
                                 .setFrom({Address(QStringLiteral("me@mail.example.net"))})
                                 .setTo({Address(QStringLiteral("you@example.com"))})
                                 .setSubject(QStringLiteral("s"))
                                 .setPlainText(QStringLiteral("b"))
                                 .toBytes();
    const MessagePtr message = Message::parse(bytes);
    QStringList names;
    for (const HeaderField &field : message->headers().fields())
        names << QString::fromLatin1(field.name);
    // The builder writes headers in this fixed order, with the generated Date and Message-ID
    // placed between To and Subject.
    QCOMPARE(names, (QStringList{"From", "To", "Date", "Message-ID", "Subject", "MIME-Version",
                                 "Content-Type", "Content-Transfer-Encoding"}));
    QVERIFY(message->date());
    // The generated date must lie within five minutes of the current time.
    QVERIFY(std::chrono::abs(*message->date() - tolvane::now()) < 5min);
    const QString id = message->messageId().value_or(QString());
    // The generated ID is 18 characters from [0-9_a-zA-Z-], then the domain of the From address,
    // all in angle brackets.
    QVERIFY2(QRegularExpression(QStringLiteral("^<[0-9_a-zA-Z-]{18}@mail\\.example\\.net>$"))
                 .match(id)
                 .hasMatch(),
             qPrintable(id));
    // With no domain given, the ID ends in localhost.
    QVERIFY(MessageBuilder::generateMessageId({}).endsWith(u"@localhost>"));
    QVERIFY(MessageBuilder::generateMessageId({}) != MessageBuilder::generateMessageId({}));
    // The extension is matched without regard to case. A name with no extension falls back to
    // application/octet-stream.
    QCOMPARE(MessageBuilder::guessMimeType(QStringLiteral("a.PNG")), QStringLiteral("image/png"));
    QCOMPARE(MessageBuilder::guessMimeType(QStringLiteral("noext")),
             QStringLiteral("application/octet-stream"));
}

void TestMime::modifiedUtf7_data()
{
    QTest::addColumn<QString>("decoded");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("ascii") << "INBOX"
                           << "INBOX";
    // A literal & is written as "&-".
    QTest::newRow("ampersand") << "Tom & Jerry"
                               << "Tom &- Jerry";
    QTest::newRow("rfc example") << "~peter/mail/台北/日本語"
                                 << "~peter/mail/&U,BTFw-/&ZeVnLIqe-";
    QTest::newRow("umlaut") << "Entwürfe"
                            << "Entw&APw-rfe";
    QTest::newRow("latin run") << "Éléments envoyés"
                               << "&AMk-l&AOk-ments envoy&AOk-s";
    // A character outside the BMP is encoded as its UTF-16 surrogate pair.
    QTest::newRow("emoji (surrogates)") << "Mail 😀"
                                        << "Mail &2D3eAA-";
    // A control character is not printable ASCII, so it goes into an encoded run.
    QTest::newRow("control char") << "a\tb"
                                  << "a&AAk-b";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMime::modifiedUtf7()
{
    QFETCH(QString, decoded);
    QFETCH(QString, encoded);
    QCOMPARE(encodeModifiedUtf7(decoded), encoded);
    QCOMPARE(decodeModifiedUtf7(encoded).value_or(QStringLiteral("<none>")), decoded);
}

void TestMime::modifiedUtf7Malformed_data()
{
    QTest::addColumn<QString>("encoded");
    QTest::newRow("unterminated") << "&AOk";
    QTest::newRow("bad base64") << "&A*k-";
    QTest::newRow("encoded ascii") << "&AGE-";
    QTest::newRow("leftover bits") << "&AOkA-";
    QTest::newRow("raw non-ascii") << "Entwürfe";
    QTest::newRow("lone surrogate") << "&2D0-";
    QTest::newRow("slash instead of comma") << "&U/BTFw-";
}

void TestMime::modifiedUtf7Malformed()
{
    QFETCH(QString, encoded);
    // Each malformed spelling must make the decoder return nothing, never a partial string.
    QVERIFY(!decodeModifiedUtf7(encoded));
    // A folder whose name does not decode still shows under its server spelling.
    const Mailbox mailbox = Mailbox::fromEncodedPath(encoded, QChar(u'/'));
    QCOMPARE(mailbox.path, encoded);
    QCOMPARE(mailbox.encodedPath, encoded);
}

void TestMime::mailboxNames()
{
    // The path is decoded as a whole, each segment's encoded run included, and name() is the part
    // after the last delimiter.
    const Mailbox archive = Mailbox::fromEncodedPath(QStringLiteral("Archive/&AMk-t&AOk-"),
                                                     QChar(u'/'), MailboxFlag::archive);
    QCOMPARE(archive.path, QStringLiteral("Archive/Été"));
    QCOMPARE(archive.name(), QStringLiteral("Été"));
    QVERIFY(archive.hasFlag(MailboxFlag::archive));
    QVERIFY(archive.isSelectable());
    // No delimiter is given, so the dot does not split the path and the name is the whole path.
    // noSelect makes the mailbox unselectable.
    const Mailbox flat = Mailbox::fromPath(QStringLiteral("a.b"), std::nullopt,
                                           MailboxFlag::noSelect | MailboxFlag::isVirtual);
    QCOMPARE(flat.name(), QStringLiteral("a.b"));
    QVERIFY(!flat.isSelectable());
    // Attributes are matched without regard to case. One with no matching flag, like \HasChildren,
    // maps to nothing.
    QCOMPARE(mailboxFlagForAttribute(u"\\sent"), std::optional(MailboxFlag::sent));
    QCOMPARE(mailboxFlagForAttribute(u"\\NoSelect"), std::optional(MailboxFlag::noSelect));
    QVERIFY(!mailboxFlagForAttribute(u"\\HasChildren"));
}

// Parsing in workers while other workers read one shared content: no shared state, no crash,
// same answers everywhere.
void TestMime::workerThreads()
{
    const QByteArray bytes = MessageBuilder()
                                 .setFrom({Address(QStringLiteral("a@example.com"))})
                                 .setSubject(QStringLiteral("Grüße"))
                                 .setPlainText(QStringLiteral("Grüße aus der Ferne"))
                                 .setHtmlText(QStringLiteral("<p>Grüße</p>"))
                                 .toBytes();
    // One MimeContent is parsed once and then read from many threads at the same time.
    const MimeContentPtr shared = MimeContent::parse(bytes);
    QList<int> jobs(64);
    std::iota(jobs.begin(), jobs.end(), 0);
    // Even jobs parse their own copy, while odd jobs read the shared content. blockingMapped waits
    // for all 64 and returns the results in job order.
    const QList<QString> results = QtConcurrent::blockingMapped(jobs, [&](int job) {
        if (job % 2 == 0) {
            const MessagePtr own = Message::parse(bytes);
            return own->subject().value_or(QString()) + u'|' + own->plainText().value_or(QString());
        }
        // The first Subject value is dereferenced, so it is relied on to be present in the built
        // message.
        return decodeHeaderText(*shared->headers().first("Subject")) + u'|' +
               shared->plainText().value_or(QString());
    });
    for (const QString &result : results)
        QCOMPARE(result, QStringLiteral("Grüße|Grüße aus der Ferne"));
}

// The GUI-less main uses a QCoreApplication, which is enough for QtConcurrent and needs no
// display.
QTEST_GUILESS_MAIN(TestMime)
#include "tst_mime.moc"
