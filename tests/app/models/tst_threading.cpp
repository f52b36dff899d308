// Conversation grouping: subject normalisation, both grouping modes, thread fields and the row
// values of a thread.

#include "app/models/email_thread.h"

#include <QTest>

// The fixtures name only the fields they care about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tolvane;
using Text = std::optional<QString>;

namespace {

// The user's own addresses, passed to every build made through threads(); the participants tests
// expect these to be left out of a key, so mail between Ann and me keys on Ann alone.
const QStringList own{QStringLiteral("me@example.org"), QStringLiteral("Me.Too@gmail.com")};

// Describes one message to build; fields not named keep these defaults, and an empty string leaves
// that header out. For id, an engaged empty string asks for a generated unique Message-ID,
// std::nullopt writes no Message-ID at all, and any other text is written as given, blanks
// included.
struct Mail
{
    Text id = QStringLiteral("");
    QString subject;
    QString from = QStringLiteral("Ann <ann@example.org>");
    QString to = QStringLiteral("Me <me@example.org>");
    QString cc;
    QString date = QStringLiteral("Mon, 01 Jan 2024 10:00:00 +0000");
    QString references;
    QString inReplyTo;
    std::optional<qint64> uid;
    std::optional<qint64> seq;
    QString body = QStringLiteral("Hello there");
};

// Numbers the generated Message-IDs across the whole run; it is never reset, so messages made in
// different tests never share an ID.
int counter = 0;

// Writes the fields as CRLF header lines plus a plain-text UTF-8 body, parses the bytes into a
// message, then sets uid and sequence number, which are not headers and so cannot come from the
// bytes.
mail::MessagePtr make(Mail mail)
{
    QByteArray bytes;
    // Skipping empty values is what lets a fixture drop a header: .date = "" gives an undated
    // message, and .from = "" with .to = "" a message with no people.
    auto add = [&](const char *name, const QString &value) {
        if (!value.isEmpty())
            bytes += QByteArray(name) + ": " + value.toUtf8() + "\r\n";
    };
    if (mail.id && mail.id->isEmpty())
        mail.id = QStringLiteral("<m%1@example.org>").arg(++counter);
    if (mail.id)
        bytes += "Message-ID: " + mail.id->toUtf8() + "\r\n";
    add("From", mail.from);
    add("To", mail.to);
    add("Cc", mail.cc);
    add("Subject", mail.subject);
    add("Date", mail.date);
    add("References", mail.references);
    add("In-Reply-To", mail.inReplyTo);
    // The empty line ends the headers; everything after it is the body.
    bytes += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + mail.body.toUtf8() + "\r\n";
    auto message = mail::Message::parse(bytes);
    message->setUid(mail.uid);
    message->setSequenceNumber(mail.seq);
    return message;
}

// No weekday is written, and the hour is zero-padded to two digits: date(3, 5) gives "3 Jan 2024
// 05:00:00 +0000", and date(3) gives "3 Jan 2024 10:00:00 +0000".
QString date(int day, int hour = 10)
{
    return QStringLiteral("%1 Jan 2024 %2:00:00 +0000").arg(day).arg(hour, 2, 10, QChar(u'0'));
}

// Builds with the fixed own list, so tests name only messages and mode; a null accountIdOf is the
// default.
QList<EmailThread> threads(const QList<mail::MessagePtr> &messages, ConversationGrouping grouping,
                           const AccountIdOf &accountIdOf = nullptr)
{
    return buildThreads(messages, grouping, accountIdOf, own);
}

// Reduces participants to their address strings, in list order, so they can be compared with
// QCOMPARE.
QStringList emails(const mail::AddressList &addresses)
{
    QStringList list;
    for (const auto &address : addresses)
        list.append(address.email);
    return list;
}

} // namespace

class TestThreading : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalisesSubjects_data()
    {
        QTest::addColumn<Text>("subject");
        QTest::addColumn<QString>("expected");
        // Prefixes are stripped one after another, a bracketed counter included, until none is
        // left at the front.
        QTest::newRow("stacked prefixes") << Text("Re: Fwd: Re[2]: Hello") << "Hello";
        QTest::newRow("blank before colon") << Text("RE :Hello") << "Hello";
        // Runs of blanks collapse to one space and both ends are trimmed; AW and SV count as
        // prefixes.
        QTest::newRow("other languages") << Text("  AW:  SV: x   y ") << "x y";
        QTest::newRow("fw") << Text("Fw: news") << "news";
        QTest::newRow("counter with blanks") << Text("Fwd [3] : x") << "x";
        // A counter that is not all digits stops the prefix from matching, so the subject stays
        // whole.
        QTest::newRow("bad counter stays") << Text("Re[x]: y") << "Re[x]: y";
        // A prefix must be a whole word followed by a colon, so "Reply:" is not taken for "Re:".
        QTest::newRow("words that start alike") << Text("Reply: x") << "Reply: x";
        QTest::newRow("prefix only") << Text("Re:") << "";
        QTest::newRow("tabs") << Text("re : re[12]:\tTopic\t here") << "Topic here";
        // Only prefixes at the start are removed.
        QTest::newRow("prefix in the middle stays") << Text("News Re: x") << "News Re: x";
        // A missing subject normalises to the empty string.
        QTest::newRow("none") << Text() << "";
    }
    void normalisesSubjects()
    {
        QFETCH(Text, subject);
        QFETCH(QString, expected);
        QCOMPARE(normalizeSubject(subject), expected);
    }

    // Only the exact lower-case "subject" selects subject grouping; another spelling or no stored
    // value falls back to participants.
    void readsStoredGrouping()
    {
        QCOMPARE(ConversationGroupingX::fromStorage(QStringLiteral("subject")),
                 ConversationGrouping::subject);
        QCOMPARE(ConversationGroupingX::fromStorage(QStringLiteral("Subject")),
                 ConversationGrouping::participants);
        QCOMPARE(ConversationGroupingX::fromStorage(std::nullopt),
                 ConversationGrouping::participants);
    }

    // In subject mode References and In-Reply-To tie a message to an earlier one even when the
    // subjects differ.
    void joinsRepliesBySubject()
    {
        const auto root = make({.id = " <Root@example.org> ", .subject = "Plans", .date = date(1)});
        // References lists an unknown ID before the root's; the unknown one does not stop the
        // reply from joining the root.
        const auto reply = make({.subject = "Changed topic",
                                 .from = "Bob <bob@example.org>",
                                 .date = date(2),
                                 .references = "<other@x> <Root@example.org>"});
        // Points at the reply rather than the root, so joining is transitive through the reply.
        const auto viaInReplyTo = make({.subject = "Third",
                                        .from = "Cy <cy@example.org>",
                                        .date = date(3),
                                        .inReplyTo = *reply->header(u"Message-ID")});
        // The referenced ID differs from the root's only in case and does not join it, so IDs in
        // references are compared with case.
        const auto caseDiffers = make({.subject = "Fourth",
                                       .from = "Di <di@example.org>",
                                       .date = date(4),
                                       .references = "<root@example.org>"});
        // Passed newest first; each thread still lists its messages oldest first.
        const auto list =
            threads({caseDiffers, viaInReplyTo, reply, root}, ConversationGrouping::subject);
        // Threads come newest first: caseDiffers is dated day 4 and the root's thread ends on day
        // 3.
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].messages, (QList<mail::MessagePtr>{caseDiffers}));
        const EmailThread &thread = list[1];
        QCOMPARE(thread.id, QStringLiteral("<Root@example.org>"));
        QCOMPARE(thread.messages, (QList<mail::MessagePtr>{root, reply, viaInReplyTo}));
        // The thread subject is the latest message's; subjects keeps each distinct normalised
        // subject in message order.
        QCOMPARE(thread.subject, QStringLiteral("Third"));
        QCOMPARE(thread.subjects, (QStringList{"Plans", "Changed topic", "Third"}));
        // Only the three senders are listed; the own address each one wrote to is not.
        QCOMPARE(emails(thread.participants),
                 (QStringList{"ann@example.org", "bob@example.org", "cy@example.org"}));
    }

    void joinsEqualSubjectsAmongTheSamePeople()
    {
        const auto first = make({.subject = "Lunch", .date = date(1)});
        const auto second = make({.subject = "Re: lunch", .date = date(2)});
        // The upper-case address still matches Ann, so people are compared without case, while the
        // subject "Re: lunch" keeps it apart.
        const auto third =
            make({.subject = "RE: Lunch", .from = "Ann <ANN@example.org>", .date = date(3)});
        // The same subject with a different sender starts its own thread.
        const auto otherPeople =
            make({.subject = "Lunch", .from = "Carl <carl@example.org>", .date = date(4)});
        const auto list =
            threads({first, second, third, otherPeople}, ConversationGrouping::subject);
        // "lunch" is not "Lunch": the subject key keeps case.
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0].messages, (QList<mail::MessagePtr>{otherPeople}));
        // "RE: Lunch" normalises to "Lunch", so subjects holds one entry for both messages.
        QCOMPARE(list[1].messages, (QList<mail::MessagePtr>{first, third}));
        QCOMPARE(list[1].subjects, (QStringList{"Lunch"}));
        // The thread id is the Message-ID of its oldest message.
        QCOMPARE(list[1].id, *first->header(u"Message-ID"));
        QCOMPARE(list[2].messages, (QList<mail::MessagePtr>{second}));
    }

    // The key is "people:" plus the non-own addresses, lower-cased, sorted and joined by "|",
    // whatever header (From, To or Cc) they came from.
    void groupsByParticipants()
    {
        const auto a = make({.subject = "One", .date = date(1)});
        // Sent by me to Ann with a capitalised address: once case is ignored and my address
        // dropped, it keys like a.
        const auto b = make({.subject = "Two",
                             .from = "Me <me@example.org>",
                             .to = "Ann <Ann@Example.org>",
                             .date = date(2)});
        // Bob in Cc adds him to the key, so c leaves Ann's thread.
        const auto c = make({.subject = "Three", .cc = "Bob <bob@example.org>", .date = date(3)});
        // Both recipients in one comma-separated To header; after dropping me the key matches c's.
        const auto d = make({.subject = "Four",
                             .from = "Bob <bob@example.org>",
                             .to = "me@example.org, ann@example.org",
                             .date = date(4)});
        const auto list = threads({a, b, c, d}, ConversationGrouping::participants);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].id, QStringLiteral("people:ann@example.org|bob@example.org"));
        QCOMPARE(list[0].messages, (QList<mail::MessagePtr>{c, d}));
        QCOMPARE(list[1].id, QStringLiteral("people:ann@example.org"));
        QCOMPARE(list[1].messages, (QList<mail::MessagePtr>{a, b}));
        QCOMPARE(list[1].subject, QStringLiteral("Two"));
        QCOMPARE(list[1].subjects, (QStringList{"One", "Two"}));
        // The later spelling of one person is the one kept.
        QCOMPARE(emails(list[1].participants), (QStringList{"Ann@Example.org"}));
    }

    void keysMessagesAmongOwnAddresses()
    {
        const auto toSelf =
            make({.subject = "Note", .from = "me@example.org", .to = "me.too+x@gmail.com"});
        const auto list = threads({toSelf}, ConversationGrouping::participants);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].id, QStringLiteral("people:me.too+x@gmail.com|me@example.org"));
        QCOMPARE(emails(list[0].participants),
                 (QStringList{"me.too+x@gmail.com", "me@example.org"}));

        // Without any people the key falls back to "people:unknown:" plus the lower-cased
        // Message-ID.
        const auto nobody = make({.id = "<Lonely@x>", .subject = "?", .from = "", .to = ""});
        QCOMPARE(threads({nobody}, ConversationGrouping::participants)[0].id,
                 QStringLiteral("people:unknown:<lonely@x>"));
        // Without people or ID the fallback uses the message's serial number.
        const auto nobodyNoId = make({.id = std::nullopt, .subject = "?", .from = "", .to = ""});
        QCOMPARE(threads({nobodyNoId}, ConversationGrouping::participants)[0].id,
                 QStringLiteral("people:unknown:") + QString::number(nobodyNoId->serial()));
    }

    void blankIdsAreNotOneKey()
    {
        // An ID of only blanks counts as none, so each message gets its own "object:" key.
        const auto a = make({.id = "   ", .subject = "A"});
        const auto b = make({.id = "   ", .subject = "B"});
        const auto list = threads({a, b}, ConversationGrouping::subject);
        QCOMPARE(list.size(), 2);
        QVERIFY(list[0].id.startsWith(u"object:"));
        QVERIFY(list[0].id != list[1].id);
    }

    // Messages without a Message-ID from two mailboxes (or accounts) often share a sequence
    // number; a key made of it would join unrelated mail into one conversation.
    void equalSequenceNumbersDoNotJoin()
    {
        // Both lack an ID and share sequence number 1, yet must stay apart.
        const auto inbox = make({.id = std::nullopt, .subject = "Invoice", .seq = 1});
        const auto sent = make(
            {.id = std::nullopt, .subject = "Holiday", .from = "Bob <bob@example.org>", .seq = 1});
        QCOMPARE(threads({inbox, sent}, ConversationGrouping::subject).size(), 2);
        // Once set, the global number becomes the key ahead of the serial.
        inbox->setGuid(4242);
        QCOMPARE(threadKeyOf(*inbox), QStringLiteral("guid:4242"));
        QCOMPARE(threadKeyOf(*sent), QStringLiteral("object:") + QString::number(sent->serial()));
        // The envelope's Message-ID stands in for a missing header.
        const auto envelopeOnly = mail::Message::create();
        mail::Envelope envelope;
        // Blanks are trimmed from the envelope's ID as from the header's.
        envelope.messageId = QStringLiteral(" <Env@x> ");
        envelopeOnly->setEnvelope(envelope);
        QCOMPARE(threadKeyOf(*envelopeOnly), QStringLiteral("<Env@x>"));
    }

    // What grouping reads from a message is kept on the message between builds: every change
    // of its headers, content or envelope, and of what each call passes, must show in the next.
    void followsChangesBetweenBuilds()
    {
        const auto subject = ConversationGrouping::subject;
        const auto root = make({.id = "<r@x>", .subject = "Plans", .date = date(1)});
        const auto reply =
            make({.subject = "Other", .from = "Bob <bob@example.org>", .date = date(2)});
        // Different subjects and senders and no references: two threads.
        QCOMPARE(threads({root, reply}, subject).size(), 2);

        reply->setHeader(QStringLiteral("References"), QStringLiteral("<r@x>"));
        auto list = threads({root, reply}, subject);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].messages, (QList<mail::MessagePtr>{root, reply}));
        // The reply still refers to "<r@x>", so renaming the root breaks the link; the root, dated
        // day 1, becomes the second thread.
        root->setHeader(QStringLiteral("Message-ID"), QStringLiteral("<renamed@x>"));
        list = threads({root, reply}, subject);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[1].id, QStringLiteral("<renamed@x>"));

        reply->removeHeader(QStringLiteral("References"));
        // With References gone, joining rests on the subject "Plans" and the same sender Ann.
        reply->setHeader(QStringLiteral("Subject"), QStringLiteral("Re: Plans"));
        reply->setHeader(QStringLiteral("From"), QStringLiteral("Ann <ann@example.org>"));
        list = threads({root, reply}, subject);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].subjects, (QStringList{"Plans"}));

        // New content replaces every header grouping reads: ID, sender, subject and date all
        // change, so the reply leaves and, being newer, comes first.
        reply->setContent(mail::MimeContent::parse(
            "Message-ID: <fresh@x>\r\nFrom: Carl <carl@example.org>\r\nSubject: Fresh\r\n"
            "Date: " +
            date(3).toUtf8() + "\r\n\r\nBody\r\n"));
        list = threads({root, reply}, subject);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].id, QStringLiteral("<fresh@x>"));
        QCOMPARE(emails(list[0].participants), (QStringList{"carl@example.org"}));

        // A message with only an envelope; replacing the envelope changes its key on the next
        // build.
        const auto bare = mail::Message::create();
        mail::Envelope envelope;
        envelope.messageId = QStringLiteral("<e1@x>");
        envelope.from = {mail::Address(QStringLiteral("ann@example.org"))};
        bare->setEnvelope(envelope);
        QCOMPARE(threads({bare}, subject)[0].id, QStringLiteral("<e1@x>"));
        envelope.messageId = QStringLiteral("<e2@x>");
        bare->setEnvelope(envelope);
        QCOMPARE(threads({bare}, subject)[0].id, QStringLiteral("<e2@x>"));

        // Read on every call: the client's global number and the user's own addresses.
        const auto noId = make({.id = std::nullopt, .subject = "S"});
        QCOMPARE(threads({noId}, subject)[0].id,
                 QStringLiteral("object:") + QString::number(noId->serial()));
        noId->setGuid(7);
        QCOMPARE(threads({noId}, subject)[0].id, QStringLiteral("guid:7"));
        const auto participants = ConversationGrouping::participants;
        // Own addresses drop me from the key, leaving Ann alone.
        QCOMPARE(threads({noId}, participants)[0].id, QStringLiteral("people:ann@example.org"));
        const auto list2 = buildThreads({noId}, participants, nullptr, {});
        QCOMPARE(list2[0].id, QStringLiteral("people:ann@example.org|me@example.org"));
        QCOMPARE(emails(list2[0].participants), (QStringList{"ann@example.org", "me@example.org"}));
        // Building again with the own list drops me once more, so participants are not kept from
        // the build before.
        QCOMPARE(emails(threads({noId}, participants)[0].participants),
                 (QStringList{"ann@example.org"}));
    }

    // Messages run oldest first, an undated one before all others.
    void ordersThreadsAndMessages()
    {
        const auto late = make({.subject = "S", .date = date(5), .uid = 9});
        const auto tieHigh = make({.subject = "S", .date = date(3), .uid = 8});
        const auto tieLow = make({.subject = "S", .date = date(3), .uid = 2});
        const auto undated = make({.subject = "S", .date = "", .uid = 20});
        const auto bySeq = make({.subject = "S", .date = date(3), .seq = 5});
        const auto other = make({.subject = "T", .from = "Zed <z@example.org>", .date = date(4)});
        const auto list =
            threads({late, tieHigh, other, tieLow, undated, bySeq}, ConversationGrouping::subject);
        QCOMPARE(list.size(), 2);
        // The three dated day 3 follow their numbers 2, 5, 8, whether that number is the uid or,
        // without one, the sequence number.
        QCOMPARE(list[0].messages,
                 (QList<mail::MessagePtr>{undated, tieLow, bySeq, tieHigh, late}));
        QCOMPARE(list[0].latest(), late);
        QCOMPARE(list[1].messages, (QList<mail::MessagePtr>{other}));
        // The undated message is oldest, so the thread id is taken from it.
        QCOMPARE(list[0].id, *undated->header(u"Message-ID"));
    }

    // Copies whose Message-IDs differ only in case count as one within an account; the same ID in
    // another account stays, and the repeated copyOne pointer is dropped as well.
    void removesDuplicatesWithinAnAccount()
    {
        const auto copyOne = make({.id = "<dup@x>", .subject = "S"});
        const auto copyTwo = make({.id = "<DUP@x>", .subject = "S"});
        const auto otherAccount = make({.id = "<dup@x>", .subject = "S"});
        // otherAccount is account "b"; every other message is account "a".
        const AccountIdOf accountIdOf = [&](const mail::Message &message) -> Text {
            return &message == otherAccount.get() ? QStringLiteral("b") : QStringLiteral("a");
        };
        const auto list = threads({copyOne, copyTwo, otherAccount, copyOne},
                                  ConversationGrouping::participants, accountIdOf);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].messages, (QList<mail::MessagePtr>{copyOne, otherAccount}));
    }

    void readsRowValues()
    {
        const auto seen = make({.subject = "Re: Hello", .date = date(1), .body = "First"});
        seen->setFlags(QStringList{"\\Seen"});
        const auto unknownFlags = make({.subject = "", .date = date(2), .body = ""});
        const auto list = threads({seen, unknownFlags}, ConversationGrouping::participants);
        QCOMPARE(list.size(), 1);
        const EmailThread &thread = list[0];
        // unknownFlags has no \Seen flag, so it counts as unseen.
        QVERIFY(thread.hasUnseen());
        QVERIFY(!thread.isFlagged());
        // The row shows the latest message, which has no subject.
        QCOMPARE(thread.rowMessage(), unknownFlags);
        // An empty subject shows as "(no subject)" in the row, the thread subject and subjects;
        // "Re: Hello" is listed as "Hello".
        QCOMPARE(thread.rowSubject(), QStringLiteral("(no subject)"));
        QCOMPARE(thread.subject, QStringLiteral("(no subject)"));
        QCOMPARE(thread.subjects, (QStringList{"Hello", "(no subject)"}));
        // An empty body gives this placeholder as the preview.
        QCOMPARE(thread.rowPreview(), QStringLiteral("Open message to view contents"));
        QVERIFY(!thread.hasAttachments());

        // The lower-case "\\seen" counts as seen, so flags are compared without case.
        unknownFlags->setFlags(QStringList{"\\seen", "\\Flagged"});
        QVERIFY(!thread.hasUnseen()); // not cached
        QVERIFY(thread.isFlagged());

        // withListMessage changes only the message the row shows; id and messages are kept.
        const EmailThread listed = thread.withListMessage(seen);
        QCOMPARE(listed.id, thread.id);
        QCOMPARE(listed.messages, thread.messages);
        QCOMPARE(listed.rowMessage(), seen);
        QCOMPARE(listed.rowSubject(), QStringLiteral("Hello"));
        QCOMPARE(listed.rowPreview(), QStringLiteral("First"));
        // The first read is kept for the life of the thread.
        seen->setContent(mail::MimeContent::parse("Subject: x\r\n\r\nReplaced\r\n"));
        QCOMPARE(listed.rowPreview(), QStringLiteral("First"));
        // A thread made afresh reads the new content, because the kept read belongs to the old
        // thread.
        QCOMPARE(thread.withListMessage(seen).rowPreview(), QStringLiteral("Replaced"));
    }

    void findsAttachments()
    {
        // The second MIME part is marked as an attachment, and that is what is found.
        const auto withFile = mail::Message::parse(
            "From: ann@example.org\r\nMessage-ID: <f@x>\r\nContent-Type: multipart/mixed; "
            "boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee file\r\n--b\r\n"
            "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
            "\r\nJVBE\r\n--b--\r\n");
        QVERIFY(threads({withFile}, ConversationGrouping::participants)[0].hasAttachments());

        // The server's structure is used when there is one.
        const auto structureOnly = make({.subject = "S"});
        // A multipart/mixed structure whose part 2 is an image with attachment disposition.
        mail::BodyPart root;
        root.type = QStringLiteral("multipart");
        root.subtype = QStringLiteral("mixed");
        mail::BodyPart file;
        file.section = QStringLiteral("2");
        file.type = QStringLiteral("image");
        file.subtype = QStringLiteral("png");
        file.disposition = QStringLiteral("attachment");
        mail::BodyPart text;
        text.section = QStringLiteral("1");
        root.children = {text, file};
        structureOnly->setBodyStructure(root);
        QVERIFY(threads({structureOnly}, ConversationGrouping::participants)[0].hasAttachments());
        // The preview is still read from the parsed body, not from the structure.
        QCOMPARE(threads({structureOnly}, ConversationGrouping::participants)[0].rowPreview(),
                 QStringLiteral("Hello there"));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestThreading)
#include "tst_threading.moc"
