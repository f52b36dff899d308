// The demo account's session: the seeded mailboxes as the store first sees them, moves and
// their undo, marking a mailbox read, and the scripted replies to what the user sends.
#include "app/services/demo/demo_mail_session.h"
#include "mail/mime/message_builder.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QImage>
#include <QTest>
#include <QtEndian>

#include <chrono>

using namespace tolvane;
using namespace std::chrono_literals;

// Exercises DemoMailSession, an in-memory session with fixed seeded mailboxes, under a frozen
// clock and short timings, so that dates, UIDs and reply order can be checked exactly. Each test
// builds its own session through makeSession. Two sessions built this way must seed identically.
// The tests see mailbox contents only through fetch and byUid, which return the session's pooled
// message objects, so a flag set on a fetched message shows up in later fetches. Replies to sent
// mail arrive later on newMessages(): tests subscribe before sending, keep the subscription alive,
// and then wait with QTRY_* or idle. The metatype declaration allows std::optional<qint64> as a
// QTest data column.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A fixed "now" so that seeded dates can be checked exactly.
const Instant fixedNow = fromMillisecondsSinceEpoch(1767225600000); // 2026-01-01T00:00:00Z

// Short waits: replies arrive within a test's patience, yet in the order they were scheduled.
constexpr DemoMailSessionTiming fastTiming{1ms, 30ms};

std::shared_ptr<DemoMailSession> makeSession(DemoMailSessionTiming timing = fastTiming)
{
    // The clock always returns fixedNow, which is why a reply's Date equals fixedNow exactly in
    // sendFilesAndRepliesInTurn.
    return std::make_shared<DemoMailSession>(demoAccountConfig(), timing, [] { return fixedNow; });
}

QList<qint64> uidsOf(const QList<mail::MessagePtr> &messages)
{
    QList<qint64> uids;
    for (const auto &message : messages)
        uids.append(message->uid().value_or(-1));
    return uids;
}

mail::Mailbox named(const QString &name)
{
    // The '/' delimiter matches the delimiter that listMailboxes reports for every demo mailbox.
    return mail::Mailbox::fromPath(name, QChar(u'/'));
}

mail::MessagePtr outgoing(const QString &to, const QString &subject,
                          std::optional<QString> toName = std::nullopt)
{
    // The Message-ID comes from qHash of the subject, so two sends with the same subject carry the
    // same id. Tests that send several messages give each a different subject.
    return mail::MessageBuilder()
        .setFrom({mail::Address(demoAccountAddress, QStringLiteral("You"))})
        .setTo({mail::Address(to, toName)})
        .setSubject(subject)
        .setMessageId(QStringLiteral("<out-%1@tolvane.demo>").arg(qHash(subject)))
        .setPlainText(QStringLiteral("hello"))
        .build();
}

// A pause that only ever proves an absence: nothing is expected to arrive during it.
void idle(std::chrono::milliseconds duration)
{
    // The event loop runs during the sleep, so any pending reply timer gets its chance to fire
    // before the absence is checked.
    runTask(QCoro::sleepFor(duration));
}

} // namespace

class TestDemoMailSession : public QObject
{
    Q_OBJECT

    QList<mail::MessagePtr> fetch(DemoMailSession &session, const QString &name, int page = 1)
    {
        FetchMessagesOptions options;
        options.page = page;
        // page defaults to 1. Only the mailbox name matters, because named() always uses the same
        // delimiter.
        return runTask(session.fetchMessages(named(name), options));
    }
    mail::MessagePtr byUid(DemoMailSession &session, qint64 uid)
    {
        // Only the first page of each mailbox is searched, in this order. The first match wins,
        // and nullptr means no match, which callers check with QVERIFY.
        for (const QString &name : {u"Inbox"_qs, u"Sent"_qs, u"Archive"_qs, u"Trash"_qs})
            for (const auto &message : fetch(session, name))
                if (message->uid() == uid)
                    return message;
        return nullptr;
    }

private Q_SLOTS:
    void freshSessionListsTheFourMailboxes()
    {
        auto session = makeSession();
        const auto boxes = runTask(session->listMailboxes());
        QCOMPARE(boxes.size(), 4);
        const QStringList names{u"Inbox"_qs, u"Sent"_qs, u"Archive"_qs, u"Trash"_qs};
        const QList<mail::MailboxFlag> flags{mail::MailboxFlag::inbox, mail::MailboxFlag::sent,
                                             mail::MailboxFlag::archive, mail::MailboxFlag::trash};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(boxes[i].path, names[i]);
            // The demo names are plain ASCII, so the encoded path is the path itself.
            QCOMPARE(boxes[i].encodedPath, names[i]);
            QCOMPARE(boxes[i].delimiter, std::optional<QChar>(u'/'));
            QCOMPARE(boxes[i].flags, mail::MailboxFlags(flags[i]));
        }
        // The Inbox count of 7 and unseen count of 2 match the seeded rows: 1002 and 1003 are the
        // only unseen ones.
        QCOMPARE(boxes[0].messageCount, std::optional<qint64>(7));
        QCOMPARE(boxes[0].unseenCount, std::optional<qint64>(2));
        QCOMPARE(boxes[1].messageCount, std::optional<qint64>(0));
    }

    void freshInboxAndSent()
    {
        auto session = makeSession();
        const auto inbox = fetch(*session, u"Inbox"_qs);
        // 1001 and 1007 are missing because they are seeded into Sent, not into the Inbox.
        QCOMPARE(uidsOf(inbox), (QList<qint64>{1000, 1002, 1003, 1004, 1005, 1006, 1008}));
        QCOMPARE(std::count_if(inbox.cbegin(), inbox.cend(), [](auto &m) { return !m->isSeen(); }),
                 2);
        QCOMPARE(
            std::count_if(inbox.cbegin(), inbox.cend(), [](auto &m) { return m->isFlagged(); }), 1);
        // All seven Inbox messages fit on the first page, so the second page is empty.
        QVERIFY(fetch(*session, u"Inbox"_qs, 2).isEmpty());
        QCOMPARE(uidsOf(fetch(*session, u"Sent"_qs)), (QList<qint64>{1001, 1007}));
        QVERIFY(fetch(*session, u"Archive"_qs).isEmpty());
        QVERIFY(fetch(*session, u"Trash"_qs).isEmpty());
        // Fetches hand out the pooled objects themselves: a change by the caller sticks.
        QCOMPARE(fetch(*session, u"Inbox"_qs).first().get(), inbox.first().get());
    }

    // ageHours is how many whole hours before fixedNow the message was dated, before jitter.
    // inReplyTo and references are empty where the message has no such header.
    void seededMessage_data()
    {
        QTest::addColumn<qint64>("uid");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("fromName");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("toName");
        QTest::addColumn<int>("ageHours");
        QTest::addColumn<bool>("seen");
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("messageId");
        QTest::addColumn<QString>("inReplyTo");
        QTest::addColumn<QString>("references");

        const QString you = demoAccountAddress;
        const QString maya = u"maya.lindqvist@example.com"_qs;
        const QString mom = u"mom@lindenfamily.example"_qs;
        QTest::newRow("ski invitation")
            << qint64(1000) << maya << u"Maya Lindqvist"_qs << you << u"You"_qs << 51 << true
            << false << u"Ski trip in February?"_qs
            << u"Hey! A few of us are looking at Palisades the third weekend of February.\nYou in? "
               u"Cabin sleeps eight and we have two spots left."_qs
            << u"<ski-1-demo@demo>"_qs << QString() << QString();
        // A sent reply's references repeat its in-reply-to when the thread has only one earlier
        // message.
        QTest::newRow("ski answer sent")
            << qint64(1001) << you << u"You"_qs << maya << u"Maya Lindqvist"_qs << 49 << true
            << false << u"Re: Ski trip in February?"_qs
            << u"Absolutely in. Do you need me to book anything?"_qs << u"<ski-2-demo@demo>"_qs
            << u"<ski-1-demo@demo>"_qs << u"<ski-1-demo@demo>"_qs;
        // Deeper in the thread, references list every earlier id oldest first, while in-reply-to
        // names only the direct parent.
        QTest::newRow("ski follow-up")
            << qint64(1002) << maya << u"Maya Lindqvist"_qs << you << u"You"_qs << 44 << false
            << false << u"Re: Ski trip in February?"_qs
            << u"Nope, just Venmo me for your share when I send the total.\nBring the good speaker "
               u"this time 🔊"_qs
            << u"<ski-3-demo@demo>"_qs << u"<ski-2-demo@demo>"_qs
            << u"<ski-1-demo@demo> <ski-2-demo@demo>"_qs;
        // Seeded messages outside a thread use the demo-N id with N one above their UID: uid 1003
        // carries demo-1004, and 1008 carries demo-1009.
        QTest::newRow("newsletter")
            << qint64(1003) << u"issues@weeklydispatch.example"_qs << u"The Dispatch"_qs << you
            << u"You"_qs << 26 << false << false
            << u"The Weekly Dispatch #142 — why email clients still matter"_qs
            << u"Why email clients still matter — read the full issue online."_qs
            << u"<demo-1004@tolvane.demo>"_qs << QString() << QString();
        // This is the only flagged message in the Inbox, which matches the count of 1 checked in
        // freshInboxAndSent.
        QTest::newRow("invoice")
            << qint64(1004) << u"giulia@ferrarostudio.example"_qs << u"Giulia Ferraro"_qs << you
            << u"You"_qs << 28 << true << true << u"Invoice 2026-081 — June design work"_qs
            << u"Ciao,\n\nFinal invoice for the June engagement is attached: EUR 1.850, net "
               u"30.\n\nAlways a pleasure — let me know when the next project kicks off.\n\n"
               u"Grazie,\nGiulia"_qs
            << u"<demo-1005@tolvane.demo>"_qs << QString() << QString();
        QTest::newRow("booking") << qint64(1005) << u"no-reply@jetstreamairways.example"_qs
                                 << u"Jetstream Airways"_qs << you << u"You"_qs << 79 << true
                                 << false << u"Your trip is booked: SFO → SLC, Feb 20"_qs
                                 << u"Confirmation QX7194. SFO to SLC, Feb 20, 7:05 AM."_qs
                                 << u"<demo-1006@tolvane.demo>"_qs << QString() << QString();
        QTest::newRow("dinner invitation")
            << qint64(1006) << mom << u"Mom"_qs << you << u"You"_qs << 98 << true << false
            << u"Dinner Saturday?"_qs
            << u"We are doing roast chicken Saturday. Come at six and bring nothing but "
               u"yourself."_qs
            << u"<dinner-1-demo@demo>"_qs << QString() << QString();
        QTest::newRow("dinner answer sent")
            << qint64(1007) << you << u"You"_qs << mom << u"Mom"_qs << 96 << true << false
            << u"Re: Dinner Saturday?"_qs
            << u"Wouldn't miss it. I'll bring dessert anyway — the lemon tart you pretend not to "
               u"like."_qs
            << u"<dinner-2-demo@demo>"_qs << u"<dinner-1-demo@demo>"_qs
            << u"<dinner-1-demo@demo>"_qs;
        QTest::newRow("build report")
            << qint64(1008) << u"buildbot@tolvane.demo"_qs << u"BuildBot"_qs << you << u"You"_qs
            << 9 << true << false << u"Nightly build finished ✅ 412 tests passed"_qs
            << u"main @ 4e2c91b\nAll targets green. Artifacts uploaded.\n\n— BuildBot"_qs
            << u"<demo-1009@tolvane.demo>"_qs << QString() << QString();
    }

    void seededMessage()
    {
        QFETCH(qint64, uid);
        QFETCH(QString, from);
        QFETCH(QString, fromName);
        QFETCH(QString, to);
        QFETCH(QString, toName);
        QFETCH(int, ageHours);
        QFETCH(bool, seen);
        QFETCH(bool, flagged);
        QFETCH(QString, subject);
        QFETCH(QString, text);
        QFETCH(QString, messageId);
        QFETCH(QString, inReplyTo);
        QFETCH(QString, references);

        auto session = makeSession();
        const auto message = byUid(*session, uid);
        QVERIFY(message);
        // The sequence number of a seeded message equals its UID.
        QCOMPARE(message->sequenceNumber(), std::optional<qint64>(uid));
        QCOMPARE(message->from().size(), 1);
        QCOMPARE(message->from().first().email, from);
        QCOMPARE(message->from().first().name, std::optional<QString>(fromName));
        QCOMPARE(message->to().size(), 1);
        QCOMPARE(message->to().first().email, to);
        QCOMPARE(message->to().first().name, std::optional<QString>(toName));
        QCOMPARE(message->isSeen(), seen);
        QCOMPARE(message->isFlagged(), flagged);
        QCOMPARE(message->subject(), std::optional<QString>(subject));
        // The stored text part uses CRLF line ends, so they are folded to LF before comparing with
        // the row's text.
        QCOMPARE(message->plainText().value_or(QString()).replace(u"\r\n"_qs, u"\n"_qs), text);
        QCOMPARE(message->header(u"message-id"), std::optional<QString>(messageId));
        QCOMPARE(message->header(u"in-reply-to").value_or(QString()), inReplyTo);
        QCOMPARE(message->header(u"references").value_or(QString()), references);

        // now − age − jitter, the jitter being 0 to 49 whole seconds.
        const auto date = message->date();
        QVERIFY(date);
        // For the 51-hour row, the date must lie between fixedNow − 51h − 49s and fixedNow − 51h
        // inclusive.
        const auto behind = fixedNow - std::chrono::hours(ageHours) - *date;
        QVERIFY2(behind >= 0s && behind <= 49s, qPrintable(toIso8601(*date)));
    }

    void seedIsTheSameEveryTime()
    {
        auto first = makeSession();
        auto second = makeSession();
        const auto a = fetch(*first, u"Inbox"_qs);
        const auto b = fetch(*second, u"Inbox"_qs);
        QCOMPARE(a.size(), b.size());
        bool someJitter = false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            QCOMPARE(a[i]->date(), b[i]->date());
            // A date that is not a whole number of hours before fixedNow proves the jitter is
            // nonzero for at least one message, while the comparison above proves the jitter
            // repeats from one session to the next.
            someJitter = someJitter || (fixedNow - *a[i]->date()) % std::chrono::hours(1) != 0s;
        }
        QVERIFY(someJitter);
    }

    void richMessages()
    {
        auto session = makeSession();
        const auto newsletter = byUid(*session, 1003);
        // Missing HTML reads as an empty string, so every contains() check below then fails with
        // the missing piece as its message.
        const QString html = newsletter->htmlText().value_or(QString());
        for (const QString &piece :
             {u"The Weekly Dispatch"_qs, u"Issue #142 — design, code, coffee"_qs,
              u"Why email clients still matter"_qs,
              u"Everyone said chat would kill email. Twenty years later, email is still where "
              u"real work gets decided. The tooling just needed to catch up."_qs,
              u"Read the full issue"_qs, u"width:520px"_qs,
              u"You subscribed with you@tolvane.demo. Unsubscribe anytime."_qs})
            QVERIFY2(html.contains(piece), qPrintable(piece));

        const auto booking = byUid(*session, 1005);
        const QString card = booking->htmlText().value_or(QString());
        for (const QString &piece :
             {u"JETSTREAM AIRWAYS"_qs, u"SFO → SLC"_qs,
              u"Friday, February 20 · Confirmation QX7194"_qs, u"Departs"_qs,
              u"7:05 AM · San Francisco (SFO)"_qs, u"Arrives"_qs,
              u"9:58 AM · Salt Lake City (SLC)"_qs, u"Seat"_qs, u"14A · Window"_qs, u"Bags"_qs,
              u"1 checked · ski gear waived"_qs, u"Check in opens 24 hours before departure."_qs,
              u"width:500px"_qs})
            QVERIFY2(card.contains(piece), qPrintable(piece));
        // The first seeded message has plain text only.
        QVERIFY(!byUid(*session, 1000)->htmlText());
    }

    void invoiceCarriesItsPicture()
    {
        auto session = makeSession();
        const auto invoice = byUid(*session, 1004);
        const auto attachments = invoice->attachments();
        QCOMPARE(attachments.size(), 1);
        QCOMPARE(attachments[0].fileName, std::optional<QString>(u"invoice-2026-081.png"_qs));
        QCOMPARE(attachments[0].mimeType, u"image/png"_qs);
        // The attachment's section locates its bytes inside the invoice.
        const auto bytes = invoice->partContent(attachments[0].section);
        QVERIFY(bytes);
        // The raw message must advertise the attachment's decoded byte count as a size= parameter.
        QVERIFY(invoice->toBytes().contains("size=" + QByteArray::number(bytes->size())));
        // IHDR: width, height, bit depth 8, colour type 2 (RGB).
        QVERIFY(bytes->startsWith("\x89PNG\r\n\x1a\n"));
        // PNG puts an 8-byte signature and a 4-byte chunk length first, so the first chunk's type
        // sits at offset 12, width at 16, height at 20, and bit depth and colour type at 24 and
        // 25.
        QCOMPARE(bytes->mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(qFromBigEndian<quint32>(bytes->constData() + 16), 720u);
        QCOMPARE(qFromBigEndian<quint32>(bytes->constData() + 20), 460u);
        QCOMPARE(int(bytes->at(24)), 8);
        QCOMPARE(int(bytes->at(25)), 2);
        const QImage picture = QImage::fromData(*bytes, "PNG");
        QCOMPARE(picture.size(), QSize(720, 460));
        // The attachment must be exactly the decoded base64 data, with no re-encoding on the way.
        QCOMPARE(*bytes, QByteArray::fromBase64(demoInvoicePngBase64()));
    }

    void fetchPage_data()
    {
        QTest::addColumn<QString>("mailbox");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("count");
        // Page 0 is treated as page 1. Page 3, like every page past the first, is empty for seven
        // messages.
        QTest::newRow("inbox page 0 counts as the first") << u"Inbox"_qs << 0 << 7;
        QTest::newRow("inbox page 1") << u"Inbox"_qs << 1 << 7;
        QTest::newRow("inbox page 3") << u"Inbox"_qs << 3 << 0;
        QTest::newRow("sent page 1") << u"Sent"_qs << 1 << 2;
        QTest::newRow("sent page 2") << u"Sent"_qs << 2 << 0;
        // An unknown mailbox name is served from the Inbox instead of giving an error.
        QTest::newRow("unknown name reads the inbox") << u"Receipts"_qs << 1 << 7;
    }

    void fetchPage()
    {
        QFETCH(QString, mailbox);
        QFETCH(int, page);
        QFETCH(int, count);
        auto session = makeSession();
        QCOMPARE(fetch(*session, mailbox, page).size(), count);
    }

    void fetchNewMessagesAboveUid()
    {
        auto session = makeSession();
        // Only UIDs above 1005 come back, and 1007 is absent because it is in Sent. A threshold of
        // 0 returns the whole mailbox.
        QCOMPARE(uidsOf(runTask(session->fetchNewMessages(named(u"Inbox"_qs), 1005, false))),
                 (QList<qint64>{1006, 1008}));
        QCOMPARE(uidsOf(runTask(session->fetchNewMessages(named(u"Sent"_qs), 0, true))),
                 (QList<qint64>{1001, 1007}));
    }

    void contentsAreTheMessagesThemselves()
    {
        auto session = makeSession();
        const auto inbox = fetch(*session, u"Inbox"_qs);
        // fetchContents returns the very object it was given, with no copy, because the demo
        // messages already hold their full content.
        QCOMPARE(runTask(session->fetchContents(inbox[2], std::nullopt)).get(), inbox[2].get());
        // No server behind it: the batch answers with what it was given.
        const auto batch =
            runTask(session->fetchContentsBatch(named(u"Inbox"_qs), inbox.mid(0, 3)));
        QCOMPARE(batch, inbox.mid(0, 3));
    }

    void searchFindsNothing()
    {
        auto session = makeSession();
        const auto result = runTask(session->searchMailbox(
            named(u"Inbox"_qs), u"ski"_qs, mail::SearchQueryType::subject, QDate(2026, 1, 1), 40));
        // The search always succeeds with no hits, but the result keeps every parameter it was
        // called with.
        QVERIFY(result);
        QVERIFY(result->messages.isEmpty());
        QCOMPARE(result->matchCount(), 0);
        QCOMPARE(result->search.query, u"ski"_qs);
        QCOMPARE(result->search.pageSize, 40);
        QCOMPARE(result->search.fetchPreference, mail::FetchPreference::envelope);
        QCOMPARE(result->search.since, std::optional<QDate>(QDate(2026, 1, 1)));
        QVERIFY(runTask(session->searchMailboxNextPage(named(u"Inbox"_qs), result)).isEmpty());
        // Without an explicit page size the search falls back to 25, and an empty query type is
        // accepted.
        QCOMPARE(runTask(session->searchMailbox(named(u"Inbox"_qs), u"x"_qs, {}, std::nullopt))
                     ->search.pageSize,
                 25);
    }

    void connectWaitsThenDisconnectAndDispose()
    {
        auto session = makeSession();
        QVERIFY(!session->isConnected());
        QVERIFY(!session->isPop());
        QVERIFY(!session->syncStateFor(u"Inbox"_qs));
        // connect and disconnect can be repeated: the connected flag follows the last call.
        runTask(session->connect());
        QVERIFY(session->isConnected());
        runTask(session->disconnect());
        QVERIFY(!session->isConnected());
        runTask(session->connect());
        session->dispose();
        QVERIFY(!session->isConnected());
        // dispose disconnects and closes the new-message stream, yet resolveSentMailbox still
        // answers afterwards.
        QVERIFY(session->newMessages().isClosed());
        QCOMPARE(runTask(session->resolveSentMailbox(true))->path, u"Sent"_qs);
    }

    // Connecting and sending only take effect once their latency has passed.
    void latencyComesFirst()
    {
        // A 200ms connect latency makes the wait observable: the flag stays false until the
        // connect task has been run to completion.
        auto session = makeSession({200ms, 30ms});
        auto connecting = session->connect();
        QVERIFY(!session->isConnected());
        runTask(std::move(connecting));
        QVERIFY(session->isConnected());

        auto message = outgoing(u"friend@example.com"_qs, u"Soon"_qs);
        auto sending = session->send(message, {});
        // The message is not in Sent and has no UID until the send task completes. Sent holds only
        // its two seeded messages.
        QCOMPARE(fetch(*session, u"Sent"_qs).size(), 2);
        QVERIFY(!message->uid());
        runTask(std::move(sending));
        QCOMPARE(fetch(*session, u"Sent"_qs).size(), 3);
        // 1009 is one above the highest seeded UID, 1008.
        QCOMPARE(message->uid(), std::optional<qint64>(1009));
    }

    void flagsChangeThePooledMessage()
    {
        auto session = makeSession();
        // Index 1 is UID 1002, which is unseen and unflagged in the seed.
        auto message = fetch(*session, u"Inbox"_qs)[1];
        runTask(session->markSeen(message, named(u"Inbox"_qs), true));
        runTask(session->markFlagged(message, true, named(u"Inbox"_qs)));
        const auto again = fetch(*session, u"Inbox"_qs)[1];
        QVERIFY(again->isSeen());
        QVERIFY(again->isFlagged());
        runTask(session->markSeen(message, named(u"Inbox"_qs), false));
        // again is the same object as message, so clearing \Seen through the session shows up on
        // it at once.
        QVERIFY(!again->isSeen());
        // The next fetch recounts the Inbox's unseen messages, whatever mailbox it asks for.
        fetch(*session, u"Trash"_qs);
        // The unseen count is back to 2 (1002 and 1003) only because a fetch happened in between,
        // and the mailbox asked for does not matter.
        QCOMPARE(runTask(session->listMailboxes())[0].unseenCount, std::optional<qint64>(2));
    }

    void moveAndUndo_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target");
        QTest::newRow("delete") << u"delete"_qs << u"Trash"_qs;
        // The demo has no junk mailbox, so junk goes to Trash.
        QTest::newRow("junk has no folder of its own") << u"junk"_qs << u"Trash"_qs;
        QTest::newRow("archive") << u"archive"_qs << u"Archive"_qs;
        QTest::newRow("move to Sent") << u"move:Sent"_qs << u"Sent"_qs;
        QTest::newRow("move to an unknown name lands in the Inbox")
            << u"move:Receipts"_qs << u"Inbox"_qs;
        // "trash" does not match "Trash", so like any unknown name it falls back to the Inbox.
        QTest::newRow("names are case-sensitive") << u"move:trash"_qs << u"Inbox"_qs;
    }

    void moveAndUndo()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        auto session = makeSession();
        const auto inbox = named(u"Inbox"_qs);
        // 1002 and 1004 are used because they sit in the middle of the Inbox, so putting them back
        // at the end is visible.
        const QList<mail::MessagePtr> chosen{byUid(*session, 1002), byUid(*session, 1004)};

        UndoAction undo;
        if (operation == u"delete")
            undo = runTask(session->deleteMessages(chosen, inbox));
        else if (operation == u"junk")
            undo = runTask(session->junk(chosen, inbox));
        else if (operation == u"archive")
            undo = runTask(session->archive(chosen, inbox));
        else
            undo = runTask(session->move(chosen, named(operation.mid(5)), inbox));
        QVERIFY(undo);

        const auto moved = fetch(*session, target);
        // Moved messages are appended at the end of the target, so they are its last two entries.
        QCOMPARE(uidsOf(moved.mid(moved.size() - 2)), (QList<qint64>{1002, 1004}));
        // With the Inbox as target the messages never left the Inbox, so the shrunken list is only
        // checked for the other targets.
        if (target != u"Inbox")
            QCOMPARE(uidsOf(fetch(*session, u"Inbox"_qs)),
                     (QList<qint64>{1000, 1003, 1005, 1006, 1008}));

        runTask(undo());
        // Back in the Inbox, at its end rather than at their old places.
        QCOMPARE(uidsOf(fetch(*session, u"Inbox"_qs)),
                 (QList<qint64>{1000, 1003, 1005, 1006, 1008, 1002, 1004}));
        if (target != u"Inbox")
            QCOMPARE(fetch(*session, target).size(), target == u"Sent" ? 2 : 0);
    }

    void undoExistsWhenNothingMoved()
    {
        auto session = makeSession();
        const auto stranger = outgoing(u"x@example.com"_qs, u"not pooled"_qs);
        // The stranger belongs to no mailbox pool, yet archiving it still appends it to Archive
        // and still returns an undo.
        auto undo = runTask(session->archive({stranger}, named(u"Inbox"_qs)));
        QVERIFY(undo);
        QCOMPARE(fetch(*session, u"Archive"_qs).size(), 1);
        runTask(undo());
        // It came from nowhere, so undoing leaves it where it is.
        QCOMPARE(fetch(*session, u"Archive"_qs).size(), 1);
        QCOMPARE(fetch(*session, u"Inbox"_qs).size(), 7);
    }

    // Undo puts back only what is still where the move left it, each message into the pool it
    // came from. A second undo, or one after the message was moved on, used to append it again,
    // leaving one message in two mailboxes.
    void undoRestoresToEachOrigin_data()
    {
        QTest::addColumn<QString>("before"); // what happens between the delete and its undo
        QTest::addColumn<QList<qint64>>("inbox");
        QTest::addColumn<QList<qint64>>("sent");
        QTest::addColumn<QList<qint64>>("archive");
        QTest::addColumn<QList<qint64>>("trash");
        // 1003 goes back to the end of the Inbox and 1001 to the end of Sent, where it came from,
        // even though the delete named the Inbox as its source.
        QTest::newRow("straight undo")
            << QString() << QList<qint64>{1000, 1002, 1004, 1005, 1006, 1008, 1003}
            << QList<qint64>{1007, 1001} << QList<qint64>{} << QList<qint64>{};
        // The first undo already emptied Trash, so the second finds nothing to put back and
        // changes nothing.
        QTest::newRow("undone twice")
            << u"undo"_qs << QList<qint64>{1000, 1002, 1004, 1005, 1006, 1008, 1003}
            << QList<qint64>{1007, 1001} << QList<qint64>{} << QList<qint64>{};
        // The archive took both messages out of Trash, so the undo finds neither where the delete
        // left them, and both stay in Archive.
        QTest::newRow("moved on to Archive first")
            << u"archive"_qs << QList<qint64>{1000, 1002, 1004, 1005, 1006, 1008}
            << QList<qint64>{1007} << QList<qint64>{1003, 1001} << QList<qint64>{};
    }

    void undoRestoresToEachOrigin()
    {
        QFETCH(QString, before);
        QFETCH(QList<qint64>, inbox);
        QFETCH(QList<qint64>, sent);
        QFETCH(QList<qint64>, archive);
        QFETCH(QList<qint64>, trash);
        auto session = makeSession();
        const QList<mail::MessagePtr> chosen{byUid(*session, 1003), byUid(*session, 1001)};
        auto undo = runTask(session->deleteMessages(chosen, named(u"Inbox"_qs)));
        QCOMPARE(uidsOf(fetch(*session, u"Trash"_qs)), (QList<qint64>{1003, 1001}));
        if (before == u"undo")
            runTask(undo());
        else if (before == u"archive")
            runTask(session->archive(chosen, named(u"Trash"_qs)));
        runTask(undo());
        QCOMPARE(uidsOf(fetch(*session, u"Inbox"_qs)), inbox);
        QCOMPARE(uidsOf(fetch(*session, u"Sent"_qs)), sent);
        QCOMPARE(uidsOf(fetch(*session, u"Archive"_qs)), archive);
        QCOMPARE(uidsOf(fetch(*session, u"Trash"_qs)), trash);
    }

    void markMailboxRead_data()
    {
        QTest::addColumn<std::optional<qint64>>("throughUid");
        QTest::addColumn<std::optional<qint64>>("receiptUid");
        QTest::addColumn<QList<qint64>>("stillUnseen");
        // Without a throughUid every message is marked, and the receipt reports the Inbox's
        // highest UID, 1008.
        QTest::newRow("everything")
            << std::optional<qint64>() << std::optional<qint64>(1008) << QList<qint64>{};
        // Only UIDs up to and including 1002 are marked, so 1003 stays unseen and the receipt
        // echoes 1002.
        QTest::newRow("through 1002")
            << std::optional<qint64>(1002) << std::optional<qint64>(1002) << QList<qint64>{1003};
        // 1001 is below both unseen messages, so nothing changes, yet the receipt still echoes
        // 1001.
        QTest::newRow("below every unseen")
            << std::optional<qint64>(1001) << std::optional<qint64>(1001)
            << QList<qint64>{1002, 1003};
    }

    void markMailboxRead()
    {
        QFETCH(std::optional<qint64>, throughUid);
        QFETCH(std::optional<qint64>, receiptUid);
        QFETCH(QList<qint64>, stillUnseen);
        auto session = makeSession();
        const auto inbox = runTask(session->listMailboxes())[0];
        // The uidValidity of 77 is taken from the caller and returned unchanged in the receipt.
        const auto receipt = runTask(session->markMailboxRead(inbox, 77, throughUid));
        QCOMPARE(receipt.throughUid, receiptUid);
        QCOMPARE(receipt.uidValidity, std::optional<qint64>(77));
        // Every demo receipt is local-only, because no server is behind the session.
        QVERIFY(receipt.localOnly);
        // The mailbox's count drops to 0 even where unread messages remain above throughUid;
        // the next fetch counts again.
        QCOMPARE(runTask(session->listMailboxes())[0].unseenCount, std::optional<qint64>(0));
        QList<qint64> unseen;
        for (const auto &message : fetch(*session, u"Inbox"_qs))
            if (!message->isSeen())
                unseen.append(*message->uid());
        QCOMPARE(unseen, stillUnseen);
    }

    void markEmptyMailboxRead()
    {
        auto session = makeSession();
        const auto receipt =
            runTask(session->markMailboxRead(named(u"Trash"_qs), std::nullopt, std::nullopt));
        // An empty mailbox with no limit gives a receipt with neither a throughUid nor a
        // uidValidity.
        QCOMPARE(receipt.throughUid, std::optional<qint64>());
        QCOMPARE(receipt.uidValidity, std::optional<qint64>());
        QVERIFY(receipt.localOnly);
        // A message without a UID is always marked.
        const auto stranger = outgoing(u"x@example.com"_qs, u"no uid"_qs);
        runTask(session->archive({stranger}, named(u"Inbox"_qs)));
        // A throughUid of 5 is below every UID, yet the stranger is marked because it has no UID
        // to compare.
        runTask(session->markMailboxRead(named(u"Archive"_qs), std::nullopt, 5));
        QVERIFY(stranger->isSeen());
    }

    void sendFilesAndRepliesInTurn()
    {
        auto session = makeSession();
        QList<mail::MessagePtr> arrived;
        const auto subscription =
            session->newMessages().listen([&](const mail::MessagePtr &m) { arrived.append(m); });

        const auto sent = outgoing(u"friend@example.com"_qs, u"Lunch?"_qs, u"Friend"_qs);
        // The envelope sender argument has no effect: the stored message keeps the demo address as
        // its From.
        runTask(session->send(sent, mail::Address(u"ignored@example.com"_qs)));
        const auto sentBox = fetch(*session, u"Sent"_qs);
        QCOMPARE(sentBox.last().get(), sent.get());
        QCOMPARE(sent->uid(), std::optional<qint64>(1009));
        QCOMPARE(sent->sequenceNumber(), std::optional<qint64>(1009));
        QVERIFY(sent->isSeen());
        QCOMPARE(sent->from().first().email, demoAccountAddress);
        // No reply has arrived yet: the reply waits for its delay, and this check runs before the
        // delay has passed.
        QVERIFY(arrived.isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 1, 5000);
        const auto reply = arrived.first();
        QCOMPARE(fetch(*session, u"Inbox"_qs).last().get(), reply.get());
        // The reply takes the next UID after the sent message, 1010, and arrives unseen.
        QCOMPARE(reply->uid(), std::optional<qint64>(1010));
        QVERIFY(!reply->isSeen());
        QCOMPARE(reply->from().first().email, u"friend@example.com"_qs);
        QCOMPARE(reply->from().first().name, std::optional<QString>(u"Friend"_qs));
        QCOMPARE(reply->to().first().email, demoAccountAddress);
        QCOMPARE(reply->subject(), std::optional<QString>(u"Re: Lunch?"_qs));
        QCOMPARE(reply->plainText().value_or(QString()).trimmed(),
                 DemoMailSession::replyTexts()[0]);
        QCOMPARE(reply->header(u"in-reply-to"), sent->header(u"message-id"));
        QCOMPARE(reply->header(u"references"), sent->header(u"message-id"));
        // The reply's id follows the demo-N pattern with N one above its UID, so 1010 gives
        // demo-1011.
        QCOMPARE(reply->header(u"message-id"),
                 std::optional<QString>(u"<demo-1011@tolvane.demo>"_qs));
        QCOMPARE(reply->date(), std::optional<Instant>(fixedNow));

        // Four more: the texts go round, the fifth reply using the first text again.
        for (int i = 0; i < 4; ++i)
            runTask(session->send(outgoing(u"friend@example.com"_qs, u"Again %1"_qs.arg(i)), {}));
        // Each send gets its own subject, and so its own Message-ID. All four replies are awaited
        // together.
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 5, 5000);
        for (int i = 1; i < 5; ++i)
            QCOMPARE(arrived[i]->plainText().value_or(QString()).trimmed(),
                     DemoMailSession::replyTexts()[std::size_t(i % 4)]);
    }

    void replyThreadsOnReferences_data()
    {
        QTest::addColumn<QString>("messageId");  // empty: the sent message has none
        QTest::addColumn<QString>("references"); // empty: the sent message has none
        QTest::addColumn<QString>("inReplyTo");  // empty: the reply has no such header
        QTest::addColumn<QString>("replyReferences");
        QTest::newRow("references and id")
            << u"<s@x>"_qs << u"<a@x> <b@x>"_qs << u"<s@x>"_qs << u"<a@x> <b@x> <s@x>"_qs;
        QTest::newRow("id only") << u"<s@x>"_qs << QString() << u"<s@x>"_qs << u"<s@x>"_qs;
        // Without an id on the sent message, the reply has no in-reply-to and only copies the
        // references.
        QTest::newRow("references only") << QString() << u"<a@x>"_qs << QString() << u"<a@x>"_qs;
        QTest::newRow("neither") << QString() << QString() << QString() << QString();
    }

    void replyThreadsOnReferences()
    {
        QFETCH(QString, messageId);
        QFETCH(QString, references);
        QFETCH(QString, inReplyTo);
        QFETCH(QString, replyReferences);
        auto session = makeSession();
        QList<mail::MessagePtr> arrived;
        const auto subscription =
            session->newMessages().listen([&](const mail::MessagePtr &m) { arrived.append(m); });
        auto sent = outgoing(u"friend@example.com"_qs, u"Re: Plans"_qs);
        // The builder always sets a Message-ID, so it is removed here to let the data rows decide
        // whether one exists.
        sent->removeHeader(u"Message-ID"_qs);
        if (!messageId.isEmpty())
            sent->setHeader(u"Message-ID"_qs, messageId);
        if (!references.isEmpty())
            sent->setHeader(u"References"_qs, references);
        runTask(session->send(sent, {}));
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 1, 5000);
        const auto optional = [](const QString &value) {
            return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
        };
        QCOMPARE(arrived[0]->header(u"in-reply-to"), optional(inReplyTo));
        QCOMPARE(arrived[0]->header(u"references"), optional(replyReferences));
        // Its own id is always the default one, whatever the sent message carried.
        QCOMPARE(arrived[0]->header(u"message-id"),
                 std::optional<QString>(u"<demo-1011@tolvane.demo>"_qs));
    }

    void replySubjectPrefix_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << u"Plans"_qs << u"Re: Plans"_qs;
        // Any existing "re:" prefix is kept as it is, in any case and without a blank after it.
        // "Receipt" shows that the check needs the colon.
        QTest::newRow("already Re") << u"Re: Plans"_qs << u"Re: Plans"_qs;
        QTest::newRow("capitals") << u"RE: Plans"_qs << u"RE: Plans"_qs;
        QTest::newRow("lower, no blank") << u"re:plans"_qs << u"re:plans"_qs;
        QTest::newRow("a word starting with re") << u"Receipt"_qs << u"Re: Receipt"_qs;
        // "Re: " goes into the header, whose trailing blank does not survive.
        QTest::newRow("empty") << QString() << u"Re:"_qs;
    }

    void replySubjectPrefix()
    {
        QFETCH(QString, subject);
        QFETCH(QString, expected);
        auto session = makeSession();
        QList<mail::MessagePtr> arrived;
        const auto subscription =
            session->newMessages().listen([&](const mail::MessagePtr &m) { arrived.append(m); });
        auto sent = outgoing(u"friend@example.com"_qs, subject);
        // Removing the header makes the sent message have no subject at all, rather than an empty
        // one.
        if (subject.isEmpty())
            sent->removeHeader(u"Subject"_qs);
        runTask(session->send(sent, {}));
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 1, 5000);
        QCOMPARE(arrived[0]->subject().value_or(QString()), expected);
    }

    void noReplyToOwnAddress_data()
    {
        QTest::addColumn<QString>("to");
        QTest::newRow("as stored") << demoAccountAddress;
        // The check against the own address ignores case, so upper case gets no reply either.
        QTest::newRow("capitals") << demoAccountAddress.toUpper();
    }

    void noReplyToOwnAddress()
    {
        QFETCH(QString, to);
        auto session = makeSession();
        QList<mail::MessagePtr> arrived;
        const auto subscription =
            session->newMessages().listen([&](const mail::MessagePtr &m) { arrived.append(m); });
        runTask(session->send(outgoing(to, u"Note to self"_qs), {}));
        // Replies come in the order they were scheduled: once the later one is in, the earlier
        // one would have been too.
        runTask(session->send(outgoing(u"friend@example.com"_qs, u"Ping"_qs), {}));
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 1, 5000);
        QCOMPARE(arrived[0]->subject(), std::optional<QString>(u"Re: Ping"_qs));
        // Sent holds two seeded messages plus both sends, because a send to oneself is still
        // filed.
        QCOMPARE(fetch(*session, u"Sent"_qs).size(), 4);
    }

    void disposeCancelsPendingReplies()
    {
        auto session = makeSession();
        QList<mail::MessagePtr> arrived;
        const auto subscription =
            session->newMessages().listen([&](const mail::MessagePtr &m) { arrived.append(m); });
        runTask(session->send(outgoing(u"friend@example.com"_qs, u"Bye"_qs), {}));
        session->dispose();
        // Four times the reply delay is well past when the reply would have arrived.
        idle(fastTiming.autoReplyDelay * 4);
        QVERIFY(arrived.isEmpty());
        // The Inbox still holds only its seven seeded messages, so the cancelled reply was never
        // stored either.
        QCOMPARE(fetch(*session, u"Inbox"_qs).size(), 7);
    }

    // The store may dispose of the session, or just let go of it, at any point of a send: while
    // the send still waits its latency or while the reply's timer runs. The send's caller hears
    // back either way, and no reply may ever arrive or touch a session that is gone.
    void goneBeforeTheReply_data()
    {
        // release drops the test's only shared_ptr instead of calling dispose. duringSend ends the
        // session while the send is still waiting for its latency.
        QTest::addColumn<bool>("release"); // drop the last reference instead of disposing
        QTest::addColumn<bool>("duringSend");
        QTest::newRow("disposed, timer pending") << false << false;
        QTest::newRow("disposed, send waiting") << false << true;
        QTest::newRow("released, timer pending") << true << false;
        QTest::newRow("released, send waiting") << true << true;
    }

    void goneBeforeTheReply()
    {
        QFETCH(bool, release);
        QFETCH(bool, duringSend);
        // A 20ms send latency leaves a window in which the session can end before the send
        // completes.
        auto session = makeSession({20ms, 30ms});
        std::weak_ptr<DemoMailSession> weak = session;
        QList<mail::MessagePtr> arrived;
        const auto subscription =
            session->newMessages().listen([&](const mail::MessagePtr &m) { arrived.append(m); });
        const auto sent = outgoing(u"friend@example.com"_qs, u"Bye"_qs);
        auto sending = session->send(sent, {});
        if (!duringSend)
            runTask(std::move(sending));
        if (release)
            session.reset();
        else
            session->dispose();
        if (duringSend)
            runTask(std::move(sending));
        // The send still completes and assigns UID 1009, even when the session ended halfway
        // through it.
        QCOMPARE(sent->uid(), std::optional<qint64>(1009));
        // 120ms is four times the 30ms reply delay, so any surviving timer would have fired by
        // now.
        idle(120ms);
        QVERIFY(arrived.isEmpty());
        if (release)
            QVERIFY(weak.expired());
        else
            QCOMPARE(fetch(*session, u"Inbox"_qs).size(), 7);
    }

    // A listener that lets go of the session when the reply arrives: the session goes from inside
    // its own timer, and the other pending reply never comes.
    void releasedByItsListener()
    {
        auto session = makeSession();
        std::weak_ptr<DemoMailSession> weak = session;
        QList<mail::MessagePtr> arrived;
        // The listener resets session, which is captured by reference, so the last owner goes away
        // inside the session's own reply callback.
        const auto subscription = session->newMessages().listen([&](const mail::MessagePtr &m) {
            arrived.append(m);
            session.reset();
        });
        runTask(session->send(outgoing(u"friend@example.com"_qs, u"One"_qs), {}));
        runTask(session->send(outgoing(u"friend@example.com"_qs, u"Two"_qs), {}));
        // The session must expire from inside its callback without crashing.
        QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 5000);
        // Three times the reply delay is long enough for the second reply to have arrived, had its
        // timer survived.
        idle(fastTiming.autoReplyDelay * 3);
        // Only the first reply arrived. The second was dropped along with the session.
        QCOMPARE(arrived.size(), 1);
    }

    void defaultsMatchTheProduct()
    {
        QCOMPARE(DemoMailSession::connectLatency, 250ms);
        QCOMPARE(DemoMailSession::autoReplyDelay, 6000ms);
        const DemoMailSessionTiming timing;
        // A default-built DemoMailSessionTiming must match the class constants: 250ms to connect
        // and 6000ms before a reply.
        QCOMPARE(timing.connectLatency, 250ms);
        QCOMPARE(timing.autoReplyDelay, 6000ms);
        const AccountConfig demo = demoAccountConfig();
        // The demo account uses the fixed id "demo" and the demo kind, and its address is the one
        // the session replies to.
        QCOMPARE(demo.id, u"demo"_qs);
        QCOMPARE(demo.displayName, u"Demo"_qs);
        QCOMPARE(demo.kind, AccountKind::demo);
        QCOMPARE(demo.email, demoAccountAddress);
    }
};

QTEST_MAIN(TestDemoMailSession)
#include "tst_demo_mail_session.moc"
