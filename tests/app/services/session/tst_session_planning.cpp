// The mail session's pure rules: body batch planning, the text-part budget, the partial rebuild,
// the mark-read failure classifier, the account mapping and the mailbox order.
#include "app/services/session/body_download.h"
#include "app/services/session/mail_account_settings.h"
#include "app/services/session/mail_session.h"
#include "app/services/session/mailbox_read.h"
#include "base/async.h"
#include "mail/imap/errors.h"
#include "mail/mime/message_builder.h"
#include "mail/smtp/client_domain.h"
#include "tests/support/run_task.h"

#include <QtTest>

using namespace tolvane;
using mail::BodyPart;
using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

// Qt Test fixture in which each private slot is one test case, and each _data slot fills the row
// table for the slot of the same name, which then reads its columns with QFETCH.
class TestSessionPlanning : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fullBatches_data();
    void fullBatches();
    void textParts_data();
    void textParts();
    void hydrated_data();
    void hydrated();
    void partialKeepsThreadingAndMarkers();
    void partialWithoutDecodableText();
    void refusalSentences();
    void classifier_data();
    void classifier();
    void readFailureTexts();
    void mailboxOrder();
    void accountMapping_data();
    void accountMapping();
    void oauthAccountWithoutToken();
    void sentCopyNeverDelaysSend();
    void failedDeliveryStartsNoCopy();
    void streamListenersMayCancelDuringDelivery();

private:
    // Holds the body structures built in textParts_data; rows store only an index into this
    // vector, and textParts reads the structure back by that index, so the vector must outlive the
    // data slot.
    std::vector<BodyPart> _structures;
};

namespace {

// 1 << 20 is 1048576 bytes, so "25M" in a code becomes 25 * 1048576 = 26214400 bytes.
constexpr qint64 MiB = 1 << 20;

// "u1M" = UID, 1 MiB; "s2M" = no UID (sequence number), 2 MiB; "u?" unknown size; "h" hydrated;
// sizes may also be given in bytes ("u26214400").
QList<MessagePtr> messagesFrom(const QStringList &codes)
{
    QList<MessagePtr> out;
    qint64 n = 1;
    for (const QString &code : codes) {
        // Only "h" codes keep this parsed message with a header and a body, so they count as
        // already downloaded; every other code replaces it with an empty message from create.
        MessagePtr m = mail::Message::parse("Subject: x\r\n\r\nbody\r\n");
        if (!code.startsWith(u'h'))
            m = mail::Message::create();
        const QString rest = code.mid(1);
        // "u" and "h" codes get UIDs 101, 102, ... from the running counter, "s" codes leave the
        // UID unset, and every message gets sequence number n.
        if (code.startsWith(u'u') || code.startsWith(u'h'))
            m->setUid(100 + n);
        m->setSequenceNumber(n);
        ++n;
        // "u?" and a bare "u" leave the size unset; "1M" becomes 1 * MiB; any other rest is read
        // as bytes, so "u-5" yields a negative size.
        if (rest == QLatin1String("?") || rest.isEmpty())
            ; // size unknown
        else if (rest.endsWith(u'M'))
            m->setSize(qint64(rest.chopped(1).toDouble() * MiB));
        else
            m->setSize(rest.toLongLong());
        out.append(m);
    }
    return out;
}

// Builds one leaf part; the attachment flag only sets the disposition to "attachment", which the
// text planner must then skip.
BodyPart leaf(const QString &section, const QString &type, const QString &subtype,
              std::optional<qint64> size, bool attachment = false)
{
    BodyPart p;
    p.section = section;
    p.type = type;
    p.subtype = subtype;
    p.size = size;
    if (attachment)
        p.disposition = QStringLiteral("attachment");
    return p;
}

// Builds a container part whose type is always "multipart", taking ownership of the given
// children.
BodyPart multipart(const QString &section, const QString &subtype, QList<BodyPart> children)
{
    BodyPart p;
    p.section = section;
    p.type = QStringLiteral("multipart");
    p.subtype = subtype;
    p.children = std::move(children);
    return p;
}

} // namespace

// Each row pairs message codes with the expected size of each returned batch, in order; an empty
// list means no batch at all.
void TestSessionPlanning::fullBatches_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QList<int>>("batchSizes");
    QStringList eleven;
    for (int i = 0; i < 11; ++i)
        eleven << "u1M";
    // Eleven 1 MiB messages come back as 10 and 1, so a batch holds at most ten messages even when
    // its bytes are far below the limit.
    QTest::newRow("eleven of 1 MiB: 10 and 1") << eleven << QList<int>{10, 1};
    // Three 10 MiB messages come back as 2 and 1, because 20 MiB fits the byte limit but 30 MiB
    // does not.
    QTest::newRow("three of 10 MiB: by bytes")
        << QStringList{"u10M", "u10M", "u10M"} << QList<int>{2, 1};
    // A sequence-number-only message between two UID messages gives three batches, since a batch
    // may not mix messages with and without a UID.
    QTest::newRow("no UID between UIDs splits")
        << QStringList{"u1M", "s1M", "u1M"} << QList<int>{1, 1, 1};
    // 26214400 bytes, which is 25 MiB, fits in a batch of its own, while 26214401 bytes is not
    // planned at all.
    QTest::newRow("exactly the limit") << QStringList{"u26214400"} << QList<int>{1};
    QTest::newRow("one byte over") << QStringList{"u26214401"} << QList<int>{};
    // An unknown size, a negative size and an already hydrated message are all dropped, so only
    // the final "u1M" is planned.
    QTest::newRow("unknown size, negative, hydrated: left out")
        << QStringList{"u?", "u-5", "h1M", "u1M"} << QList<int>{1};
    // 25 MiB plus 1 byte is one byte over the limit, so the two messages go into separate batches.
    QTest::newRow("limit plus one byte in two") << QStringList{"u25M", "u1"} << QList<int>{1, 1};
    QTest::newRow("nothing") << QStringList{} << QList<int>{};
}

// Besides the batch sizes, checks that each batch's byte sum stays within completeDownloadLimit
// and that every message agrees with the first on having a UID; the size dereference relies on the
// planner returning only messages of known size.
void TestSessionPlanning::fullBatches()
{
    QFETCH(QStringList, messages);
    QFETCH(QList<int>, batchSizes);
    const QList<MessagePtr> input = messagesFrom(messages);
    const QList<QList<MessagePtr>> batches = planFullBodyFetchBatches(input);
    QList<int> sizes;
    for (const auto &batch : batches) {
        sizes.append(int(batch.size()));
        qint64 bytes = 0;
        for (const MessagePtr &m : batch) {
            bytes += *m->size();
            QCOMPARE(m->uid().has_value(), batch.front()->uid().has_value());
        }
        QVERIFY(bytes <= completeDownloadLimit);
    }
    QCOMPARE(sizes, batchSizes);
}

void TestSessionPlanning::textParts_data()
{
    _structures.clear();
    // Stores a structure and returns its index, because a test row can carry an int column but not
    // the BodyPart itself.
    auto add = [this](BodyPart structure) {
        _structures.push_back(std::move(structure));
        return int(_structures.size() - 1);
    };
    QTest::addColumn<int>("structure"); // index into _structures
    QTest::addColumn<QStringList>("sections");
    // The 20 MiB plain part exceeds textPartBudget and is skipped, so the 5 KiB HTML alternative
    // is planned instead.
    QTest::newRow("20 MiB plain over the budget, HTML taken")
        << add(multipart(
               "", "alternative",
               {leaf("1", "text", "plain", 20 * MiB), leaf("2", "text", "html", 5 * 1024)}))
        << QStringList{"2"};
    // The only text part has an attachment disposition and the PDF is not text, so nothing is
    // planned.
    QTest::newRow("the only text is an attachment")
        << add(multipart(
               "", "mixed",
               {leaf("1", "application", "pdf", 100), leaf("2", "text", "plain", 10, true)}))
        << QStringList{};
    // Adding the second 10 MiB plain would overrun the budget, so it is skipped, yet scanning
    // continues and the 1 MiB HTML still fits.
    QTest::newRow("two 10 MiB plains: second skipped, later HTML still taken")
        << add(multipart("", "mixed",
                         {leaf("1", "text", "plain", 10 * MiB),
                          leaf("2", "text", "plain", 10 * MiB),
                          leaf("3", "text", "html", 1 * MiB)}))
        << QStringList{"1", "3"};
    // Expected order is plain parts first, smallest first (4 at 50 bytes, then 3 at 900), then the
    // other text parts by size (2 at 100, then 1 at 300).
    QTest::newRow("plain first, then by size")
        << add(multipart("", "mixed",
                         {leaf("1", "text", "html", 300), leaf("2", "text", "enriched", 100),
                          leaf("3", "text", "plain", 900), leaf("4", "text", "plain", 50)}))
        << QStringList{"4", "3", "2", "1"};
    // A part of unknown size and a part with an empty section are not candidates, leaving only
    // section "3".
    QTest::newRow("unknown size and no section are no candidates")
        << add(multipart("", "mixed",
                         {leaf("1", "text", "plain", std::nullopt), leaf("", "text", "html", 10),
                          leaf("3", "text", "html", 20)}))
        << QStringList{"3"};
    // The forwarded message carries an attachment disposition, so its nested "2.1" plain part is
    // never searched and only "1" is planned.
    QTest::newRow("nothing below an attachment")
        << add(multipart("", "mixed",
                         {leaf("1", "text", "plain", 10),
                          [] {
                              BodyPart forwarded = leaf("2", "message", "rfc822", 500, true);
                              forwarded.children = {leaf("2.1", "text", "plain", 40)};
                              return forwarded;
                          }()}))
        << QStringList{"1"};
    // A single part of exactly textPartBudget bytes is accepted, while one byte more is rejected.
    QTest::newRow("exactly the budget")
        << add(leaf("1", "text", "plain", textPartBudget)) << QStringList{"1"};
    QTest::newRow("one byte over the budget")
        << add(leaf("1", "text", "plain", textPartBudget + 1)) << QStringList{};
    // A section listed twice is planned only once.
    QTest::newRow("a section seen twice counts once")
        << add(multipart("", "mixed",
                         {leaf("1", "text", "plain", 10), leaf("1", "text", "plain", 10)}))
        << QStringList{"1"};
}

// Compares planned sections in order with the expected list, and also checks that a null structure
// yields an empty plan.
void TestSessionPlanning::textParts()
{
    QFETCH(int, structure);
    QFETCH(QStringList, sections);
    QStringList planned;
    for (const BodyPart &part : planBoundedTextBodyParts(&_structures[std::size_t(structure)]))
        planned.append(part.section);
    QCOMPARE(planned, sections);
    QVERIFY(planBoundedTextBodyParts(nullptr).isEmpty());
}

// raw is parsed only when content is true, and part adds a downloaded text part; expected tells
// whether the message counts as having a hydrated body.
void TestSessionPlanning::hydrated_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("content");
    QTest::addColumn<bool>("part");
    QTest::addColumn<bool>("expected");
    QTest::newRow("complete") << QByteArray("Subject: a\r\n\r\nx\r\n") << true << false << true;
    // The envelope-only header with value "1" marks the message as not hydrated even though it has
    // parsed content; its name matches in any letter case.
    QTest::newRow("complete but envelope-only")
        << QByteArray("X-Tolvane-Envelope-Only: 1\r\n\r\nx\r\n") << true << false << false;
    QTest::newRow("marker name in any case")
        << QByteArray("x-tolvane-envelope-only: 1\r\n\r\nx\r\n") << true << false << false;
    // Only the value "1" counts as the marker, so "yes" leaves the message hydrated.
    QTest::newRow("marker not 1") << QByteArray("X-Tolvane-Envelope-Only: yes\r\n\r\nx\r\n") << true
                                  << false << true;
    QTest::newRow("nothing downloaded") << QByteArray() << false << false << false;
    // A message with no parsed content but one downloaded text part counts as hydrated.
    QTest::newRow("a downloaded part") << QByteArray() << false << true << true;
}

void TestSessionPlanning::hydrated()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, content);
    QFETCH(bool, part);
    QFETCH(bool, expected);
    MessagePtr m = content ? mail::Message::parse(raw) : mail::Message::create();
    if (part)
        m->setDownloadedPart(QStringLiteral("1"), "text");
    QCOMPARE(_hasHydratedMailBody(*m), expected);
}

// Builds a header-only message with threading headers, internal markers, an envelope, UID, size
// and flags, then checks what the partial rebuilt from two downloaded text parts keeps, adds and
// drops.
void TestSessionPlanning::partialKeepsThreadingAndMarkers()
{
    MessagePtr given = mail::Message::create();
    given->setHeader(QStringLiteral("From"), QStringLiteral("Bob <bob@tolvane.test>"));
    given->setHeader(QStringLiteral("Reply-To"), QStringLiteral("list@tolvane.test"));
    given->setHeader(QStringLiteral("In-Reply-To"), QStringLiteral("<parent@tolvane.test>"));
    given->setHeader(QStringLiteral("References"),
                     QStringLiteral("<root@tolvane.test> <parent@tolvane.test>"));
    given->setHeader(QStringLiteral("X-Tolvane-Folder-Hint"), QStringLiteral("inbox"));
    // The envelope-only and hydration-failed markers must be gone from the rebuilt message, while
    // the folder hint stays and a partial-body marker is added.
    given->setHeader(QStringLiteral("X-Tolvane-Envelope-Only"), QStringLiteral("1"));
    given->setHeader(QStringLiteral("X-Tolvane-Hydration-Failed"), QStringLiteral("1"));
    // Subject, message id and recipients come from this envelope rather than from headers, and the
    // test expects them on the partial.
    mail::Envelope envelope;
    envelope.subject = QStringLiteral("Envelope subject");
    envelope.messageId = QStringLiteral("<big@tolvane.test>");
    envelope.to = {mail::Address(QStringLiteral("alice@tolvane.test"))};
    given->setEnvelope(envelope);
    given->setUid(42);
    given->setSize(40 * MiB);
    given->setFlags(QStringList{QStringLiteral("\\Flagged")});

    // Quoted-printable plus an iso-8859-1 charset tests both decoding steps: "Caf=E9" becomes
    // "Café", and the soft break "=\r\n" joins "lait" and "." into "lait.".
    const BodyPart plain = [] {
        BodyPart p = leaf("1", "text", "plain", 30);
        p.transferEncoding = QStringLiteral("quoted-printable");
        p.parameters.insert(QStringLiteral("charset"), QStringLiteral("iso-8859-1"));
        return p;
    }();
    const BodyPart html = [] {
        BodyPart p = leaf("2", "text", "html", 30);
        p.transferEncoding = QStringLiteral("base64");
        return p;
    }();
    // The HTML is UTF-8 bytes encoded as base64 to match the part's base64 transfer encoding, so
    // the expected HTML text is the decoded UTF-8.
    const QByteArray htmlBytes = QByteArray("<p>Gr\xc3\xbc\xc3\x9f"
                                            "e</p>")
                                     .toBase64();
    // Each pair gives a planned part and its raw downloaded bytes, still transfer-encoded.
    const MessagePtr partial = _buildRenderablePartial(
        *given, {{plain, QByteArray("Caf=E9 au lait=\r\n.")}, {html, htmlBytes}});

    QCOMPARE(partial->plainText(), QStringLiteral("Caf\u00e9 au lait."));
    QCOMPARE(partial->htmlText(), QStringLiteral("<p>Gr\u00fc\u00dfe</p>"));
    // With both a plain and an HTML text, the rebuilt body is multipart/alternative.
    QCOMPARE(partial->parts()->mimeType(), QStringLiteral("multipart/alternative"));
    QCOMPARE(partial->header(u"X-Tolvane-Partial-Body"), std::optional<QString>("1"));
    QCOMPARE(partial->header(u"X-Tolvane-Folder-Hint"), std::optional<QString>("inbox"));
    QVERIFY(!partial->header(u"X-Tolvane-Envelope-Only"));
    QVERIFY(!partial->header(u"X-Tolvane-Hydration-Failed"));
    QCOMPARE(partial->inReplyTo(), QStringLiteral("<parent@tolvane.test>"));
    QCOMPARE(partial->references(), QStringLiteral("<root@tolvane.test> <parent@tolvane.test>"));
    QCOMPARE(partial->header(u"Reply-To"), std::optional<QString>("list@tolvane.test"));
    QCOMPARE(partial->subject(), QStringLiteral("Envelope subject"));
    QCOMPARE(partial->messageId(), QStringLiteral("<big@tolvane.test>"));
    QCOMPARE(partial->to().size(), 1);
    QCOMPARE(partial->uid(), std::optional<qint64>(42));
    QCOMPARE(partial->size(), std::optional<qint64>(40 * MiB));
    QVERIFY(partial->isFlagged());
    // The rebuilt message counts as hydrated, since the envelope-only marker was dropped and text
    // content is present.
    QVERIFY(_hasHydratedMailBody(*partial));
    // A copy of the flags, not the same list.
    partial->setFlag(QStringLiteral("\\Seen"), true);
    QVERIFY(!given->isSeen());

    // One text only: a single-part message.
    const MessagePtr htmlOnly = _buildRenderablePartial(*given, {{html, htmlBytes}});
    // With only the HTML text, the body is a single text/html part and plainText stays empty.
    QCOMPARE(htmlOnly->parts()->mimeType(), QStringLiteral("text/html"));
    QVERIFY(!htmlOnly->plainText());
}

// An enriched part is neither plain nor HTML, so the rebuild throws MailBodyDownloadRefused; QFAIL
// runs only if nothing is thrown.
void TestSessionPlanning::partialWithoutDecodableText()
{
    MessagePtr given = mail::Message::create();
    try {
        _buildRenderablePartial(*given, {{leaf("1", "text", "enriched", 3), QByteArray("abc")}});
        QFAIL("rebuilt a message without a plain or HTML text");
    } catch (const MailBodyDownloadRefused &refusal) {
        QCOMPARE(refusal.message(),
                 QStringLiteral("The bounded text parts could not be decoded safely."));
    }
}

// Pins the user-facing refusal sentences, and checks that what() returns the UTF-8 bytes of the
// same message.
void TestSessionPlanning::refusalSentences()
{
    QCOMPARE(MailBodyDownloadRefused::popSizeUnknown().message(),
             QStringLiteral("The POP server did not report this message size, so Tolvane will "
                            "not start an unbounded download."));
    QCOMPARE(MailBodyDownloadRefused::popTooLarge().message(),
             QStringLiteral(
                 "This POP message is larger than Tolvane's 25 MB automatic body-download limit."));
    QCOMPARE(MailBodyDownloadRefused::noFittingTextPart().message(),
             QStringLiteral("This message has no known-size text body within Tolvane's 25 MB "
                            "automatic download limit."));
    QCOMPARE(QString::fromUtf8(MailBodyDownloadRefused::popTooLarge().what()),
             MailBodyDownloadRefused::popTooLarge().message());
}

// Each row pairs an error text with whether the mark-read failure should be retried as transient;
// words match in any case, and a text with no known keyword counts as definitive.
void TestSessionPlanning::classifier_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("transient");
    QTest::newRow("connection reset, any case") << "Socket: CONNECTION RESET by peer" << true;
    QTest::newRow("AUTHENTICATIONFAILED")
        << "[AUTHENTICATIONFAILED] Authentication failed." << false;
    // "read-only" is a definitive word, and it wins over "timeout" in the same text because
    // definitive words are checked first.
    QTest::newRow("definitive words first") << "mailbox is read-only (timeout)" << false;
    QTest::newRow("no keyword") << "something odd happened" << false;
    QTest::newRow("timed out") << "The server timed out" << true;
    QTest::newRow("eof") << "unexpected EOF" << true;
    QTest::newRow("not supported") << "STORE not supported here" << false;
    QTest::newRow("try again") << "[UNAVAILABLE] Try again later" << true;
}

void TestSessionPlanning::classifier()
{
    QFETCH(QString, text);
    QFETCH(bool, transient);
    // The classifier takes an exception_ptr, so each text is wrapped in an Error before
    // classifying.
    const auto kind = classifyMailboxReadFailure(std::make_exception_ptr(Error(text)));
    QCOMPARE(kind,
             transient ? MailboxReadFailureKind::transient : MailboxReadFailureKind::definitive);
}

void TestSessionPlanning::readFailureTexts()
{
    // A TimeoutError is transient by its type, though "late" contains no transient keyword.
    QCOMPARE(classifyMailboxReadFailure(std::make_exception_ptr(TimeoutError("late"))),
             MailboxReadFailureKind::transient);
    QCOMPARE(classifyMailboxReadFailure(std::make_exception_ptr(MailboxGenerationChanged(7, 9))),
             MailboxReadFailureKind::definitive);
    // A failure's own kind wins over its words.
    const MailboxReadFailure failure({5, 9, false},
                                     std::make_exception_ptr(Error("authentication failed")),
                                     MailboxReadFailureKind::transient);
    // The wrapped error says "authentication failed", which on its own would be definitive, but
    // the failure's explicit transient kind is what is returned.
    QCOMPARE(classifyMailboxReadFailure(std::make_exception_ptr(failure)),
             MailboxReadFailureKind::transient);
    // The message prefixes the inner error's text with "Mailbox read mutation failed: ".
    QCOMPARE(failure.message(),
             QStringLiteral("Mailbox read mutation failed: authentication failed"));
    QCOMPARE(MailboxGenerationChanged(7, 9).message(),
             QStringLiteral("Mailbox UIDVALIDITY changed from 7 to 9."));
    // A missing new UIDVALIDITY is written as "unknown".
    QCOMPARE(MailboxGenerationChanged(7, std::nullopt).message(),
             QStringLiteral("Mailbox UIDVALIDITY changed from 7 to unknown."));
    // toText names enum values in the form "TypeName.value".
    QCOMPARE(toText(MailboxReadFailureKind::transient),
             QStringLiteral("MailboxReadFailureKind.transient"));
    QCOMPARE(toText(MailboxReadSyncOutcome::localOnly),
             QStringLiteral("MailboxReadSyncOutcome.localOnly"));
}

// Expected order: INBOX, then flagged, then the first sent mailbox, archive and trash, then the
// rest alphabetically; the second sent mailbox "Old Sent" falls among the rest, and the noSelect
// "[Gmail]" is left out.
void TestSessionPlanning::mailboxOrder()
{
    // Builds a mailbox from a path split on '/', with optional special-use flags.
    auto box = [](const QString &path, mail::MailboxFlags flags = {}) {
        return Mailbox::fromPath(path, QChar('/'), flags);
    };
    const QList<Mailbox> listed{box("Zeta"),
                                box("Sent Items", MailboxFlag::sent),
                                box("Trash", MailboxFlag::trash),
                                box("Archive", MailboxFlag::archive),
                                box("Old Sent", MailboxFlag::sent),
                                box("[Gmail]", MailboxFlag::noSelect),
                                box("INBOX", MailboxFlag::inbox),
                                box("Alpha"),
                                box("Starred", MailboxFlag::flagged)};
    QStringList paths;
    for (const Mailbox &m : orderMailboxes(listed))
        paths.append(m.path);
    QCOMPARE(paths, (QStringList{"INBOX", "Starred", "Sent Items", "Archive", "Trash", "Alpha",
                                 "Old Sent", "Zeta"}));
}

// The gmail and microsoft rows expect the configured hosts, ports and security to be replaced by
// the build's provider endpoints with OAuth, while imap and pop3 keep the configured values and
// differ only in protocol.
void TestSessionPlanning::accountMapping_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("incoming");
    QTest::addColumn<int>("incomingSecurity");
    QTest::addColumn<QString>("outgoing");
    QTest::addColumn<int>("outgoingSecurity");
    QTest::addColumn<bool>("oauth");
    QTest::addColumn<bool>("pop");
    const MailProviderEndpoints e = MailProviderEndpoints::fromBuild();
    QTest::newRow("gmail") << int(AccountKind::gmail) << e.gmailImapHost + ":993"
                           << int(Security::ssl) << e.gmailSmtpHost + ":465" << int(Security::ssl)
                           << true << false;
    QTest::newRow("microsoft") << int(AccountKind::microsoft) << e.microsoftImapHost + ":993"
                               << int(Security::ssl) << e.microsoftSmtpHost + ":587"
                               << int(Security::starttls) << true << false;
    QTest::newRow("imap") << int(AccountKind::imap) << "imap.example:143" << int(Security::starttls)
                          << "smtp.example:25" << int(Security::plain) << false << false;
    QTest::newRow("pop3") << int(AccountKind::pop3) << "imap.example:143" << int(Security::starttls)
                          << "smtp.example:25" << int(Security::plain) << false << true;
}

void TestSessionPlanning::accountMapping()
{
    QFETCH(int, kind);
    QFETCH(QString, incoming);
    QFETCH(int, incomingSecurity);
    QFETCH(QString, outgoing);
    QFETCH(int, outgoingSecurity);
    QFETCH(bool, oauth);
    QFETCH(bool, pop);
    // One config carries both a password and an OAuth token, so every row uses the same input and
    // only the account kind changes the result.
    AccountConfig account;
    account.id = QStringLiteral("id-1");
    account.email = QStringLiteral("me@example");
    account.kind = AccountKind(kind);
    account.incomingHost = QStringLiteral("imap.example");
    account.incomingPort = 143;
    account.incomingSecurity = Security::starttls;
    account.outgoingHost = QStringLiteral("smtp.example");
    account.outgoingPort = 25;
    account.outgoingSecurity = Security::plain;
    account.password = QStringLiteral("pw");
    // A fresh token, created now and lasting 3600 seconds, stored as JSON in the config.
    OAuthToken token;
    token.accessToken = QStringLiteral("access");
    token.expiresIn = 3600;
    token.created = now();
    account.oauthTokenJson = QString::fromUtf8(token.toJson());
    const MailAccountSettings s = _buildAccount(account, MailProviderEndpoints::fromBuild());
    QCOMPARE(s.incomingHost + ':' + QString::number(s.incomingPort), incoming);
    QCOMPARE(int(s.incomingSecurity), incomingSecurity);
    QCOMPARE(s.outgoingHost + ':' + QString::number(s.outgoingPort), outgoing);
    QCOMPARE(int(s.outgoingSecurity), outgoingSecurity);
    QCOMPARE(s.authentication == MailAuthentication::oauth, oauth);
    // A token is carried into the settings exactly when OAuth is used.
    QCOMPARE(s.token.has_value(), oauth);
    QCOMPARE(s.incomingProtocol == IncomingProtocol::pop3, pop);
    QCOMPARE(s.loginName, QStringLiteral("me@example")); // no username: the address
    // The SMTP client domain depends only on whether the account kind is microsoft.
    QCOMPARE(s.clientDomain, mail::smtpClientDomain(account.kind == AccountKind::microsoft));
    // A set username overrides the email address as the login name.
    account.username = QStringLiteral("login");
    QCOMPARE(_buildAccount(account, MailProviderEndpoints::fromBuild()).loginName,
             QStringLiteral("login"));
}

// A gmail account with no stored token cannot be built, and connect rethrows the same kind of
// Error and leaves the session disconnected.
void TestSessionPlanning::oauthAccountWithoutToken()
{
    AccountConfig account;
    account.email = QStringLiteral("me@gmail.example");
    account.kind = AccountKind::gmail;
    QVERIFY_THROWS_EXCEPTION(Error, _buildAccount(account, MailProviderEndpoints::fromBuild()));
    // connect passes the failure on and stays closed.
    auto session = std::make_shared<MailSession>(account);
    QVERIFY_THROWS_EXCEPTION(Error, runTask(session->connect()));
    QVERIFY(!session->isConnected());
}

void TestSessionPlanning::sentCopyNeverDelaysSend()
{
    // The copy that never finishes: the send is done at once, the copy's time-out is reported.
    const ScopedTimeLimitScale instant(0);
    // The three arguments are the delivery, the callback that receives a copy error, and the
    // factory that starts the sent copy, bounded by eight seconds.
    QStringList reported;
    // never is not completed anywhere in this test, so the copy task waits forever.
    Completion<void> never;
    bool delivered = false;
    runTask(MailSession::sendWithBoundedSentCopy(
        [&]() -> QCoro::Task<void> {
            delivered = true;
            co_return;
        },
        [&](const QString &error) { reported.append(error); }, [never]() { return never.result(); },
        std::chrono::seconds(8)));
    // runTask has already returned with delivery done and nothing reported; the time-out report
    // arrives later through the event loop, which QTRY_COMPARE keeps polling until one error is
    // recorded.
    QVERIFY(delivered);
    QVERIFY(reported.isEmpty());
    QTRY_COMPARE(reported.size(), 1);
}

// When delivery throws, the Error leaves runTask and the copy factory is never called.
void TestSessionPlanning::failedDeliveryStartsNoCopy()
{
    bool copied = false;
    QVERIFY_THROWS_EXCEPTION(Error, runTask(MailSession::sendWithBoundedSentCopy(
                                        []() -> QCoro::Task<void> { throw Error("550 refused"); },
                                        [](const QString &) {},
                                        [&]() -> QCoro::Task<void> {
                                            copied = true;
                                            co_return;
                                        },
                                        std::chrono::seconds(8))));
    QVERIFY(!copied);
}

// Listener a cancels b while the first event is being delivered, so b misses even that event;
// after close, adding 3 reaches no listener.
void TestSessionPlanning::streamListenersMayCancelDuringDelivery()
{
    BroadcastStream<int> stream;
    QList<int> first, second;
    // b is declared before a so that a's lambda can capture it by reference; it is assigned only
    // after a is listening.
    StreamSubscription b;
    StreamSubscription a = stream.listen([&](const int &v) {
        first.append(v);
        b.cancel(); // the second listener gets nothing of this event any more
    });
    b = stream.listen([&](const int &v) { second.append(v); });
    stream.add(1);
    stream.add(2);
    QCOMPARE(first, (QList<int>{1, 2}));
    QVERIFY(second.isEmpty());
    stream.close();
    stream.add(3);
    QCOMPARE(first.size(), 2);
    QVERIFY(stream.isClosed());
}

QTEST_GUILESS_MAIN(TestSessionPlanning)
#include "tst_session_planning.moc"
