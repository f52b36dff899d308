// The real mail session over scripted IMAP servers, for what Dovecot cannot be made to do: a
// server without UIDNEXT, exact commands of the mark-read cut-offs, the order of the queue, a
// failing selection, events arriving at the wrong moment.
#include "app/services/session/mail_session.h"
#include "base/log.h"
#include "mail/imap/errors.h"
#include "tests/mail/imap/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QtTest>

#include <array>

using namespace tolvane;
using namespace std::chrono_literals;
using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

// Each slot drives a real MailSession through Fixture against scripted IMAP conversations, then
// checks the fake server's errors() and that its scripts ran.
class TestMailSessionScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void markReadCutoffs_data();
    void markReadCutoffs();
    void markReadRefusesOtherGeneration();
    void markReadStoreFailureIsClassified();
    void newMessagesWithAndWithoutUidNext_data();
    void newMessagesWithAndWithoutUidNext();
    void priorityOperationsRunNewestFirst();
    void newMailOnlyWhileInboxSelected();
    void restoredOnlyAfterLoss();
    void connectJoinsAndFailureCloses();
    void disconnectDuringConnectGivesUp();
    void markSeenNeverFails();
    void mixedSetIsSplit();
    void unknownSizeTakesSecondPass();
    void timedOutBatchIsNotRetried();
    void sentMailboxByNameIsKept();
    void sentMailboxCreatedOnce();
};

namespace {

// The envelope fetch items as scripts expect them. Scripts spell out the client's commands in
// full, so this must match what the session sends, item for item.
const QString envelopeItems = QStringLiteral("(UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE "
                                             "BODY.PEEK[HEADER.FIELDS (REFERENCES)])");

// Greeting and LOGIN with the Fixture's credentials u and p; the capability list after login adds
// UIDPLUS to the greeting's.
QStringList login()
{
    return {"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "C: A1 LOGIN \"u\" \"p\"",
            "S: A1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in"};
}

// One SELECT exchange under tag A<tag>: EXISTS, UIDVALIDITY and, only when given, UIDNEXT, then
// the tagged OK. For example selectLines(4, "Archive", 0, 51, 9) gives the client line C: A4
// SELECT "Archive" and server lines for 0 EXISTS, UIDVALIDITY 9 and UIDNEXT 51.
QStringList selectLines(int tag, const QString &name, int exists, std::optional<int> uidNext,
                        int uidValidity = 7)
{
    const QString t = QStringLiteral("A%1").arg(tag);
    QStringList s{"C: " + t + " SELECT \"" + name + "\"",
                  QStringLiteral("S: * %1 EXISTS").arg(exists),
                  QStringLiteral("S: * OK [UIDVALIDITY %1] ok").arg(uidValidity)};
    // Leaving UIDNEXT out models a server that does not report it.
    if (uidNext)
        s << QStringLiteral("S: * OK [UIDNEXT %1] ok").arg(*uidNext);
    s << "S: " + t + " OK [READ-WRITE] done";
    return s;
}

// Login, then the watch's listing and Inbox selection (tags A1 to A3).
QStringList opening(bool withTrash = true)
{
    QStringList s = login();
    s << "C: A2 LIST \"\" \"*\""
      << "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\""
      << "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\"";
    // Without a Trash in the listing; mixedSetIsSplit and both Sent tests open this way.
    if (withTrash)
        s << "S: * LIST (\\HasNoChildren \\Trash) \"/\" \"Trash\"";
    s << "S: A2 OK done";
    // The watch settles on an empty Inbox with UIDNEXT 100 and UIDVALIDITY 7.
    s << selectLines(3, "INBOX", 0, 100);
    return s;
}

Mailbox inbox()
{
    // Delimiter '/' matches the LIST lines of the scripts.
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), MailboxFlag::inbox);
}

Mailbox archive()
{
    return Mailbox::fromEncodedPath(QStringLiteral("Archive"), QChar('/'), MailboxFlag::archive);
}

// Owns the fake server and a session for an IMAP account with user u and password p. Scripts are
// registered in the given order; connectJoinsAndFailureCloses shows the second one serving a
// second connection.
struct Fixture
{
    FakeServer server;
    std::shared_ptr<MailSession> session;

    explicit Fixture(QList<QStringList> scripts, MailSessionLimits limits = {})
    {
        for (auto &script : scripts)
            server.addScript(script);
        AccountConfig account;
        account.id = QStringLiteral("id");
        account.email = QStringLiteral("u@example.test");
        account.kind = AccountKind::imap;
        account.incomingHost = QStringLiteral("imap.test");
        account.username = QStringLiteral("u");
        account.password = QStringLiteral("p");
        MailSessionEnvironment environment;
        environment.limits = limits;
        auto factory = server.factory();
        // Every IMAP client the session builds is pointed at the fake server's transport. The
        // 5-second response timeout bounds a stuck test, and the 1 ms reconnect and zero
        // watch-resume delays keep tests from waiting.
        environment.adjustImapClient = [factory](mail::MailClientSettings &s) {
            s.transportFactory = factory;
            s.responseTimeout = 5s;
            s.reconnectDelay = 1ms;
            s.watchResumeDelay = 0ms;
        };
        session = std::make_shared<MailSession>(account, MailSessionServices{}, environment);
    }
    // Disposes while the server still exists, before either member is destroyed.
    ~Fixture() { session->dispose(); }
    // The fake server's recorded errors, one per line, for QVERIFY2's failure message.
    QString errors() const { return server.errors().join('\n'); }
};

// A bare message known only by its UID.
MessagePtr withUid(qint64 uid)
{
    MessagePtr m = mail::Message::create();
    m->setUid(uid);
    return m;
}

// Known only by its sequence number, with no UID; mixedSetIsSplit uses one to force a plain STORE.
MessagePtr withSequence(qint64 number)
{
    MessagePtr m = mail::Message::create();
    m->setSequenceNumber(number);
    return m;
}

// Full-body fetch items; BODY.PEEK[] reads the whole message without setting \Seen on the server.
const QByteArray fullItems = "(UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODY.PEEK[])";

// A FETCH answer carrying a complete small message ("Subject: <subject>", body "x").
QStringList completeAnswer(int uid, const QString &subject)
{
    // The literal length counts the message text: "Subject: known" with CRLF, the empty line's
    // CRLF and "x" with CRLF give 21 for subject "known". QString size equals the byte count only
    // for ASCII subjects, which every caller passes.
    const QString bytes = QStringLiteral("Subject: %1\r\n\r\nx\r\n").arg(subject);
    return {QStringLiteral("S: * %1 FETCH (UID %1 FLAGS () RFC822.SIZE %2 BODY[] {%2}")
                .arg(uid)
                .arg(bytes.size()),
            "S: Subject: " + subject, "S: ", "S: x", "S: )"};
}

// A UID with a given size, or with an unknown size when passed std::nullopt.
MessagePtr sized(qint64 uid, std::optional<qint64> size)
{
    MessagePtr m = withUid(uid);
    m->setSize(size);
    return m;
}

} // namespace

// The STORE covers UIDs 1 up to the smaller of throughUid and UIDNEXT − 1. With UIDNEXT 51 and
// throughUid 100 that is 1:50 and a receipt of 50; with 20 it is 1:20. A negative throughUid or
// UIDNEXT 1 stores nothing and the receipt says 0; with neither known the whole mailbox, 1:*, is
// marked and the receipt has no throughUid.
void TestMailSessionScripted::markReadCutoffs_data()
{
    QTest::addColumn<int>("uidNext"); // 0: not reported
    QTest::addColumn<int>("throughUid");
    QTest::addColumn<bool>("hasThroughUid");
    QTest::addColumn<QString>("store"); // empty: none
    QTest::addColumn<int>("receiptThrough");
    QTest::addColumn<bool>("hasReceiptThrough");
    QTest::newRow("negative throughUid marks nothing") << 51 << -5 << true << "" << 0 << true;
    QTest::newRow("throughUid above UIDNEXT") << 51 << 100 << true << "1:50" << 50 << true;
    QTest::newRow("throughUid below UIDNEXT") << 51 << 20 << true << "1:20" << 20 << true;
    QTest::newRow("UIDNEXT 1 marks nothing") << 1 << 0 << false << "" << 0 << true;
    QTest::newRow("neither: every message") << 0 << 0 << false << "1:*" << 0 << false;
    QTest::newRow("throughUid alone") << 0 << 7 << true << "1:7" << 7 << true;
}

// Archive is selected with UIDVALIDITY 9, the optional STORE follows, and the watch re-selects the
// Inbox. The caller passes the matching UIDVALIDITY 9, so the generation check passes.
void TestMailSessionScripted::markReadCutoffs()
{
    QFETCH(int, uidNext);
    QFETCH(int, throughUid);
    QFETCH(bool, hasThroughUid);
    QFETCH(QString, store);
    QFETCH(int, receiptThrough);
    QFETCH(bool, hasReceiptThrough);
    QStringList script = opening();
    script << selectLines(4, "Archive", 0, uidNext ? std::optional<int>(uidNext) : std::nullopt, 9);
    // Tag A5 goes to the STORE when there is one, so the Inbox re-selection takes A5 or A6.
    int tag = 5;
    if (!store.isEmpty()) {
        script << QStringLiteral("C: A%1 UID STORE %2 +FLAGS.SILENT (\\Seen)").arg(tag).arg(store)
               << QStringLiteral("S: A%1 OK stored").arg(tag);
        ++tag;
    }
    // The watch comes back on the Inbox.
    script << selectLines(tag, "INBOX", 0, 100);
    Fixture f({script});
    runTask(f.session->connect());
    QVERIFY(f.session->imapClient()->isWatching());
    const MailboxReadReceipt receipt = runTask(f.session->markMailboxRead(
        archive(), 9, hasThroughUid ? std::optional<qint64>(throughUid) : std::nullopt));
    QCOMPARE(receipt.throughUid,
             hasReceiptThrough ? std::optional<qint64>(receiptThrough) : std::nullopt);
    QCOMPARE(receipt.uidValidity, std::optional<qint64>(9));
    QVERIFY(!receipt.localOnly);
    // QTRY because the Inbox re-selection may still be running after markMailboxRead has returned.
    QTRY_VERIFY(f.server.allScriptsDone());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.session->imapClient()->isWatching());
    // The session's sync state for Archive records the UIDVALIDITY seen on selection.
    QCOMPARE(f.session->syncStateFor(QStringLiteral("Archive"))->uidValidity,
             std::optional<qint64>(9));
}

// The caller expects UIDVALIDITY 7 but the server reports 9: the mutation is refused as definitive
// without any STORE. The failure's receipt carries the server's 9 and the cut-off 50 from UIDNEXT
// 51, along with the exact message.
void TestMailSessionScripted::markReadRefusesOtherGeneration()
{
    QStringList script = opening();
    script << selectLines(4, "Archive", 3, 51, 9) << selectLines(5, "INBOX", 0, 100);
    Fixture f({script});
    runTask(f.session->connect());
    try {
        runTask(f.session->markMailboxRead(archive(), 7, 100));
        QFAIL("marked read across a UIDVALIDITY change");
    } catch (const MailboxReadFailure &failure) {
        QCOMPARE(failure.kind(), MailboxReadFailureKind::definitive);
        QCOMPARE(failure.receipt().uidValidity, std::optional<qint64>(9));
        QCOMPARE(failure.receipt().throughUid, std::optional<qint64>(50));
        QCOMPARE(failure.message(), QStringLiteral("Mailbox read mutation failed: Mailbox "
                                                   "UIDVALIDITY changed from 7 to 9."));
    }
    QTRY_VERIFY(f.server.allScriptsDone()); // no STORE, and the watch is back on the Inbox
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.session->imapClient()->isWatching());
}

// No throughUid, so the cut-off comes from UIDNEXT 51 alone: UID STORE 1:50. The server refuses it
// with NO [READ-ONLY], which must surface as a definitive MailboxReadFailure with throughUid 50 in
// its receipt, and the watch still returns to the Inbox.
void TestMailSessionScripted::markReadStoreFailureIsClassified()
{
    QStringList script = opening();
    script << selectLines(4, "Archive", 3, 51, 9) << "C: A5 UID STORE 1:50 +FLAGS.SILENT (\\Seen)"
           << "S: A5 NO [READ-ONLY] Mailbox is read-only" << selectLines(6, "INBOX", 0, 100);
    Fixture f({script});
    runTask(f.session->connect());
    try {
        runTask(f.session->markMailboxRead(archive(), 9, std::nullopt));
        QFAIL("a refused STORE counted as success");
    } catch (const MailboxReadFailure &failure) {
        QCOMPARE(failure.kind(), MailboxReadFailureKind::definitive);
        QCOMPARE(failure.receipt().throughUid, std::optional<qint64>(50));
        QVERIFY(failure.message().startsWith(QLatin1String("Mailbox read mutation failed: ")));
    }
    QTRY_VERIFY(f.server.allScriptsDone());
}

// The last seen UID is 41. UIDNEXT 42 proves nothing newer exists, so no FETCH is sent; UIDNEXT 43
// and an unreported UIDNEXT both lead to UID FETCH 42:*.
void TestMailSessionScripted::newMessagesWithAndWithoutUidNext_data()
{
    QTest::addColumn<int>("uidNext"); // 0: not reported
    QTest::addColumn<bool>("fetches");
    QTest::newRow("UIDNEXT 42: nothing new, no FETCH") << 42 << false;
    QTest::newRow("UIDNEXT 43: fetches 42:*") << 43 << true;
    QTest::newRow("no UIDNEXT: fetches 42:*") << 0 << true;
}

void TestMailSessionScripted::newMessagesWithAndWithoutUidNext()
{
    QFETCH(int, uidNext);
    QFETCH(bool, fetches);
    QStringList script = opening();
    script << selectLines(4, "Archive", 5, uidNext ? std::optional<int>(uidNext) : std::nullopt);
    // The one new message: UID 42, size 900000 and subject "new" in its envelope.
    if (fetches)
        script << "C: A5 UID FETCH 42:* " + envelopeItems
               << "S: * 5 FETCH (UID 42 FLAGS () RFC822.SIZE 900000 ENVELOPE (NIL \"new\" NIL NIL "
                  "NIL NIL NIL NIL NIL \"<n42@x>\"))"
               << "S: A5 OK done";
    Fixture f({script});
    runTask(f.session->connect());
    // Last seen UID 41, so the range asked for starts at 42.
    const QList<MessagePtr> found = runTask(f.session->fetchNewMessages(archive(), 41, false));
    QCOMPARE(found.size(), fetches ? 1 : 0);
    if (fetches)
        QCOMPARE(found.front()->uid(), std::optional<qint64>(42));
    // No QTRY here: every exchange in the script belongs to this call, so it has already run.
    QVERIFY(f.server.allScriptsDone());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    // Selecting Archive created its sync state.
    QVERIFY(f.session->syncStateFor(QStringLiteral("Archive")));
}

void TestMailSessionScripted::priorityOperationsRunNewestFirst()
{
    // A background page fetch runs; two flag changes are queued with priority meanwhile: the one
    // queued last goes second, before the older one.
    QStringList script = opening();
    // The page asks by sequence number, FETCH 1:1, for the one message the Inbox reports.
    script << "C: A4 FETCH 1:1 " + envelopeItems << "S: A4 OK done";
    // The newer flag change, on UID 2, runs right after the page, with its own Inbox SELECT.
    script << selectLines(5, "INBOX", 1, 100) << "C: A6 UID STORE 2 +FLAGS.SILENT (\\Flagged)"
           << "S: A6 OK done";
    // Then the older one, on UID 1, with another SELECT.
    script << selectLines(7, "INBOX", 1, 100) << "C: A8 UID STORE 1 +FLAGS.SILENT (\\Flagged)"
           << "S: A8 OK done";
    // The first SELECT reported no messages; give the page one so that it asks for 1:1.
    script[script.indexOf("S: * 0 EXISTS")] = "S: * 1 EXISTS";
    Fixture f({script});
    runTask(f.session->connect());
    // All three tasks are started before any is awaited, so both flag changes are queued while the
    // page fetch is still running.
    auto all = [](std::shared_ptr<MailSession> s) -> QCoro::Task<void> {
        auto page = s->fetchMessages(inbox());
        auto older = s->markFlagged(withUid(1), true, inbox());
        auto newer = s->markFlagged(withUid(2), true, inbox());
        co_await std::move(page);
        co_await std::move(older);
        co_await std::move(newer);
    };
    runTask(all(f.session));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

// messageLoaded reaches newMessages only while the Inbox is the selected mailbox: passed while the
// watch holds it, dropped once fetchNewMessages has selected Archive. Each count is checked right
// after the emit, so delivery is expected to be synchronous.
void TestMailSessionScripted::newMailOnlyWhileInboxSelected()
{
    QStringList script = opening();
    script << selectLines(4, "Archive", 0, 5);
    Fixture f({script});
    runTask(f.session->connect());
    QList<MessagePtr> passed;
    // The subscription is kept in scope so the listener stays attached for the whole test.
    StreamSubscription sub =
        f.session->newMessages().listen([&](const MessagePtr &m) { passed.append(m); });
    mail::MailClient *client = f.session->imapClient();
    Q_EMIT client->messageLoaded(withUid(1), inbox());
    QCOMPARE(passed.size(), 1);
    // Archive reports UIDNEXT 5 and the last seen UID is 4, so the script needs no FETCH; only the
    // selection matters here.
    runTask(f.session->fetchNewMessages(archive(), 4, false)); // Archive is selected now
    Q_EMIT client->messageLoaded(withUid(2), inbox());
    QCOMPARE(passed.size(), 1);
}

// connectionRestored fires only for a reconnection that follows a loss, and not at all once the
// session is disposed.
void TestMailSessionScripted::restoredOnlyAfterLoss()
{
    Fixture f({opening()});
    runTask(f.session->connect());
    int restored = 0;
    StreamSubscription sub = f.session->connectionRestored().listen([&] { ++restored; });
    mail::MailClient *client = f.session->imapClient();
    Q_EMIT client->connectionReestablished(); // already connected: nothing
    QCOMPARE(restored, 0);
    // A loss marks the session disconnected at once.
    Q_EMIT client->connectionLost(QStringLiteral("Connection reset."));
    QVERIFY(!f.session->isConnected());
    Q_EMIT client->connectionReestablished();
    QCOMPARE(restored, 1);
    QVERIFY(f.session->isConnected());
    f.session->dispose();
    Q_EMIT client->connectionLost(QStringLiteral("Connection reset."));
    Q_EMIT client->connectionReestablished();
    QCOMPARE(restored, 1); // closed for good
}

// Two scripts: the first connection's login is refused, the second gets the full opening. Two
// connect calls made together share one attempt, so both see the same ImapLoginError while only
// one connection is opened. The failed client is then dropped, and the next connect builds a new
// one on a second connection.
void TestMailSessionScripted::connectJoinsAndFailureCloses()
{
    Fixture f({{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: A1 LOGIN \"u\" \"p\"",
                "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."},
               opening()});
    auto twice = [](std::shared_ptr<MailSession> s) -> QCoro::Task<int> {
        int failures = 0;
        auto first = s->connect();
        auto second = s->connect();
        // Pointers let one loop await each task in its own try.
        const std::array<QCoro::Task<void> *, 2> tasks{&first, &second};
        for (auto *task : tasks) {
            try {
                co_await std::move(*task);
            } catch (const mail::ImapLoginError &) {
                ++failures;
            }
        }
        co_return failures;
    };
    QCOMPARE(runTask(twice(f.session)), 2);  // both callers see the one refusal
    QCOMPARE(f.server.connectionCount(), 1); // one connection, not two
    QVERIFY(!f.session->isConnected());
    QVERIFY(!f.session->imapClient());
    runTask(f.session->connect()); // a new client, a new connection
    QVERIFY(f.session->isConnected());
    QCOMPARE(f.server.connectionCount(), 2);
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

// The script ends after login, so connect cannot finish its opening. A disconnect awaited while it
// is in flight must make the pending connect end with an Error and leave the session disconnected.
void TestMailSessionScripted::disconnectDuringConnectGivesUp()
{
    Fixture f({login()});
    auto race = [](std::shared_ptr<MailSession> s) -> QCoro::Task<bool> {
        auto connecting = s->connect();
        co_await s->disconnect();
        try {
            co_await std::move(connecting);
        } catch (const Error &) {
            co_return true;
        }
        co_return false;
    };
    QVERIFY(runTask(race(f.session)));
    QVERIFY(!f.session->isConnected());
}

// The Archive SELECT is refused with NONEXISTENT; markSeen must still return normally and log
// exactly one line with the markSeen-failed prefix.
void TestMailSessionScripted::markSeenNeverFails()
{
    QStringList script = opening();
    script << "C: A4 SELECT \"Archive\""
           << "S: A4 NO [NONEXISTENT] Mailbox doesn't exist";
    Fixture f({script});
    runTask(f.session->connect());
    LogCapture log;
    runTask(f.session->markSeen(withUid(3), archive(), true));
    QCOMPARE(log.lines.size(), 1);
    QVERIFY2(log.lines.front().startsWith(QLatin1String("zerra: markSeen failed: ")),
             qPrintable(log.lines.front()));
}

void TestMailSessionScripted::mixedSetIsSplit()
{
    // One message with a UID, one known only by its number: two sets, the numbers first (they
    // would shift once anything is removed), never one set of the wrong kind.
    QStringList script = opening(false);
    // The Inbox reports 3 messages; the plain STORE for sequence number 3 comes before the UID
    // STORE for UID 5, both setting \Deleted, and the listing has no Trash.
    script << selectLines(4, "INBOX", 3, 100) << "C: A5 STORE 3 +FLAGS.SILENT (\\Deleted)"
           << "S: A5 OK done"
           << "C: A6 UID STORE 5 +FLAGS.SILENT (\\Deleted)"
           << "S: A6 OK done";
    Fixture f({script});
    runTask(f.session->connect());
    // The UID message is passed first, yet the numbered one is stored first.
    const UndoAction undo =
        runTask(f.session->deleteMessages({withUid(5), withSequence(3)}, inbox()));
    QVERIFY(!undo); // the numbered half cannot be put back reliably
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

void TestMailSessionScripted::unknownSizeTakesSecondPass()
{
    // A message of unknown size stays out of the first full batch; once the body-structure
    // preflight has learned its size (2 MiB) it is downloaded whole in a second batch, not
    // rebuilt from its text parts.
    QStringList script = opening();
    script << selectLines(4, "INBOX", 2, 100);
    // A5: the message of known size 17 goes alone into the first full batch.
    script << "C: A5 UID FETCH 1 " + fullItems << completeAnswer(1, "known") << "S: A5 OK done";
    // A6: the preflight for UID 2 asks for BODYSTRUCTURE among the envelope items and learns
    // RFC822.SIZE 2097152.
    script << "C: A6 UID FETCH 2 (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODYSTRUCTURE "
              "BODY.PEEK[HEADER.FIELDS (REFERENCES)])"
           << "S: * 2 FETCH (UID 2 RFC822.SIZE 2097152)"
           << "S: A6 OK done";
    // A7: the second full batch downloads UID 2 whole.
    script << "C: A7 UID FETCH 2 " + fullItems << completeAnswer(2, "learned") << "S: A7 OK done";
    Fixture f({script});
    runTask(f.session->connect());
    const MessagePtr unknown = sized(2, std::nullopt);
    const QList<MessagePtr> bodies =
        runTask(f.session->fetchContentsBatch(inbox(), {sized(1, 17), unknown}));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QStringList got;
    for (const MessagePtr &m : bodies) {
        QVERIFY(m->hasContent());
        got.append(m->subject().value_or(QString()));
    }
    // Sorted because the order of the returned bodies is not under test.
    got.sort();
    QCOMPARE(got, (QStringList{"known", "learned"}));
    QCOMPARE(unknown->size(), std::optional<qint64>(2097152)); // the preflight updates in place
}

void TestMailSessionScripted::timedOutBatchIsNotRetried()
{
    // The server never answers the full batch. Its messages stay undownloaded for this call:
    // asking for them one by one would queue more work behind the hung request.
    QStringList script = opening();
    // The script ends with the A5 request: the server never answers it.
    script << selectLines(4, "INBOX", 2, 100) << "C: A5 UID FETCH 1:2 " + fullItems;
    MailSessionLimits limits;
    // A 50 ms batch limit, far below the 5-second response timeout, so the batch limit is what
    // ends the wait.
    limits.fullBatch = 50ms;
    Fixture f({script}, limits);
    runTask(f.session->connect());
    LogCapture log;
    const QList<MessagePtr> bodies =
        runTask(f.session->fetchContentsBatch(inbox(), {sized(1, 100), sized(2, 200)}));
    QVERIFY(bodies.isEmpty());
    QCOMPARE(log.lines.size(), 1);
    QVERIFY2(log.lines.front().startsWith(QLatin1String("zerra: bounded body batch failed: ")),
             qPrintable(log.lines.front()));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    // Nothing tagged A6 was written on the first connection: no request of any kind followed the
    // timed-out batch.
    QVERIFY(!f.server.written(0).contains(" A6 ") && !f.server.written(0).contains("\nA6 "));
}

void TestMailSessionScripted::sentMailboxByNameIsKept()
{
    // No mailbox bears the sent flag: the listing's "SENT" (any case) serves, and is kept for the
    // session's lifetime, so the second call sends nothing.
    QStringList script = opening(false);
    // The listing has no \Sent flag; "Sent Items Old" only contains the name, and "SENT" is the
    // one chosen.
    script << "C: A4 LIST \"\" \"*\""
           << "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\""
           << "S: * LIST (\\HasNoChildren) \"/\" \"Sent Items Old\""
           << "S: * LIST (\\HasNoChildren) \"/\" \"SENT\""
           << "S: A4 OK done";
    Fixture f({script});
    runTask(f.session->connect());
    const auto first = runTask(f.session->resolveSentMailbox());
    QVERIFY(first);
    QCOMPARE(first->encodedPath, QStringLiteral("SENT"));
    // The second call, even with true, is answered from the kept result: the script has no further
    // LIST.
    const auto again = runTask(f.session->resolveSentMailbox(true));
    QVERIFY(again);
    QCOMPARE(again->encodedPath, QStringLiteral("SENT"));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

void TestMailSessionScripted::sentMailboxCreatedOnce()
{
    // Not found and not to be created: nothing, and the next call looks again. A failed CREATE is
    // logged and gives nothing; a successful one is kept.
    QStringList script = opening(false);
    const QStringList listing{"S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"",
                              "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\""};
    // A4: the call with false only lists, with no CREATE.
    script << "C: A4 LIST \"\" \"*\"" << listing << "S: A4 OK done";
    // A5 and A6: listed, then CREATE refused with OVERQUOTA.
    script << "C: A5 LIST \"\" \"*\"" << listing << "S: A5 OK done"
           << "C: A6 CREATE \"Sent\""
           << "S: A6 NO [OVERQUOTA] Quota exceeded";
    // A7 and A8: listed again, and this CREATE succeeds.
    script << "C: A7 LIST \"\" \"*\"" << listing << "S: A7 OK done"
           << "C: A8 CREATE \"Sent\""
           << "S: A8 OK created";
    Fixture f({script});
    runTask(f.session->connect());
    // false finds nothing and creates nothing.
    QVERIFY(!runTask(f.session->resolveSentMailbox(false)));
    LogCapture log;
    QVERIFY(!runTask(f.session->resolveSentMailbox(true)));
    QCOMPARE(log.lines.size(), 1);
    QVERIFY2(log.lines.front().startsWith(QLatin1String("zerra: could not create Sent mailbox: ")),
             qPrintable(log.lines.front()));
    const auto created = runTask(f.session->resolveSentMailbox(true));
    QVERIFY(created);
    QCOMPARE(created->encodedPath, QStringLiteral("Sent"));
    // A fourth call sends nothing; the script has no command after A8.
    QCOMPARE(runTask(f.session->resolveSentMailbox(true))->encodedPath, QStringLiteral("Sent"));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

// Runs this file's test class with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestMailSessionScripted)
#include "tst_mail_session_scripted.moc"
