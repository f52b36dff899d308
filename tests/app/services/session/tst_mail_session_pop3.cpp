// The mail session of a POP3 account against the harness's Dovecot. POP3 has one folder, no
// flags and no way to move mail, and every operation runs in a fresh POP3 session: what the
// session does instead of the IMAP behaviour (answers at once, local-only receipts, moves that
// leave the server alone, deletions that hit exactly the named message) is pinned down here.
#include "app/services/session/mail_session.h"
#include "tests/servers/test_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;
using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

namespace {

// Builds a minimal RFC 822 message with CRLF line ends and a fixed Date, so deliveries differ only
// by subject and body length. The body grows by whole lines until it holds at least bodyBytes, so
// it usually overshoots. With the default 20 and subject "hello", one 31-byte line ("body of
// hello, a line of text" plus CRLF) already suffices.
QByteArray rawMessage(const QString &subject, qsizetype bodyBytes = 20)
{
    QByteArray body;
    while (body.size() < bodyBytes)
        body += "body of " + subject.toUtf8() + ", a line of text\r\n";
    return "From: Bob <bob@tolvane.test>\r\nTo: someone@tolvane.test\r\nSubject: " +
           subject.toUtf8() + "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\n" + body;
}

// The single POP3 folder as the session names it: encoded path INBOX, no hierarchy delimiter and
// the inbox flag.
Mailbox inbox()
{
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), std::nullopt, MailboxFlag::inbox);
}

// Subjects in list order, with an empty string for a message without one, so positions stay
// aligned with the messages when compared with an expected list.
QStringList subjects(const QList<MessagePtr> &messages)
{
    QStringList out;
    for (const MessagePtr &m : messages)
        out.append(m->subject().value_or(QString()));
    return out;
}

// UIDs the harness finds in the user's INBOX, read straight from Dovecot rather than through the
// session, so tests can check what really happened on the server. If the harness returns no
// listing the result is empty, which makes the later comparisons fail instead of passing
// unchecked.
QList<qint64> uidsOn(const DovecotServer &dovecot, const QString &user)
{
    QList<qint64> out;
    const auto stored = dovecot.messages(user, QStringLiteral("INBOX"));
    if (stored)
        for (const StoredMessage &m : *stored)
            out.append(m.uid);
    return out;
}

// Everything a test needs about one POP3 user: the account the session gets, plus the Dovecot
// instance and user name for delivering and inspecting mail directly.
struct Pop3Account
{
    AccountConfig account;
    // Borrowed from the Servers object; it stays valid only as long as that object lives.
    const DovecotServer *dovecot = nullptr;
    QString user;
};

// Makes a fresh user on each call so each test row starts from its own INBOX, and fills an account
// for the chosen Dovecot instance with that user's address and password. The account id is a new
// random UUID.
Pop3Account popAccount(const Servers &servers, const QString &hint,
                       Security security = Security::ssl, const QString &instance = "main")
{
    Pop3Account out;
    out.dovecot = &servers.dovecot(instance);
    out.user = servers.freshUser(hint);
    AccountConfig &a = out.account;
    a.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    a.displayName = hint;
    a.email = servers.address(out.user);
    a.kind = AccountKind::pop3;
    a.incomingHost = servers.host;
    // Only ssl uses the implicit-TLS POP3S port; starttls and plain both go to the plain POP3
    // port, where the security setting alone decides what the session does about STLS.
    a.incomingPort = security == Security::ssl ? out.dovecot->pop3sPort : out.dovecot->pop3Port;
    a.incomingSecurity = security;
    a.outgoingHost = servers.smtp.host;
    a.outgoingPort = servers.smtp.tlsPort;
    // Outgoing mail always uses SMTP over TLS on the harness's TLS port, whatever the incoming
    // security.
    a.outgoingSecurity = Security::ssl;
    a.username = out.user;
    a.password = servers.password(out.user);
    return out;
}

// Adds the harness's CA certificates to the environment so TLS to the test servers can be
// verified, and leaves the services at their defaults.
std::shared_ptr<MailSession> makeSession(const Servers &servers, const AccountConfig &account)
{
    MailSessionEnvironment environment;
    environment.extraCaCertificates = servers.caCertificates();
    return std::make_shared<MailSession>(account, MailSessionServices{}, environment);
}

} // namespace

// Each slot is one QtTest case; a slot ending in _data supplies the rows its namesake runs once
// per row.
class TestMailSessionPop3 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void connectsForEachSecurity_data();
    void connectsForEachSecurity();
    void refusedLoginKeepsServerText();
    void pagesAndNewestTwenty();
    void searchAnswersEmptyAtOnce();
    void markReadIsLocalOnly_data();
    void markReadIsLocalOnly();
    void movesLeaveServerAlone_data();
    void movesLeaveServerAlone();
    void deleteRemovesExactlyNamedMessage();
    void downloadsBodies();
    void unknownSizeIsRefused();
    void disposeEndsQueuedWorkAndDeletesNothing();
};

// Three rows use the main instance with each security setting; the last runs plain against the
// no-tls instance. The security is stored as int because the column is declared int, and the test
// casts it back.
void TestMailSessionPop3::connectsForEachSecurity_data()
{
    QTest::addColumn<int>("securityValue");
    QTest::addColumn<QString>("instance");
    QTest::newRow("TLS from the first byte") << int(Security::ssl) << "main";
    QTest::newRow("STLS") << int(Security::starttls) << "main";
    QTest::newRow("plain, upgraded when offered") << int(Security::plain) << "main";
    QTest::newRow("plain") << int(Security::plain) << "no-tls";
}

void TestMailSessionPop3::connectsForEachSecurity()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    QFETCH(int, securityValue);
    QFETCH(QString, instance);
    const Pop3Account pop =
        popAccount(servers, QStringLiteral("pop-security"), Security(securityValue), instance);
    // One delivered message, so the listing's count and the fetch below both have a known answer
    // of 1.
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("hello")));
    auto session = makeSession(servers, pop.account);
    // isPop is already true before connecting, so it follows from the account kind rather than
    // from a live connection.
    QVERIFY(session->isPop());
    QVERIFY(!session->isConnected());
    runTask(session->connect());
    QVERIFY(session->isConnected());
    // A POP3 session has no IMAP client, even once connected.
    QVERIFY(!session->imapClient());

    // The listing holds exactly one mailbox, INBOX with the inbox flag, and its count matches the
    // one delivered message.
    const QList<Mailbox> mailboxes = runTask(session->listMailboxes());
    QCOMPARE(mailboxes.size(), 1);
    QCOMPARE(mailboxes.front().encodedPath, QStringLiteral("INBOX"));
    QVERIFY(mailboxes.front().hasFlag(MailboxFlag::inbox));
    QCOMPARE(mailboxes.front().messageCount, std::optional<qint64>(1));

    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    QCOMPARE(subjects(messages), QStringList{"hello"});
    // Disconnect is awaited before dispose, and isConnected must be false in between.
    runTask(session->disconnect());
    QVERIFY(!session->isConnected());
    session->dispose();
}

// A wrong password must make connect throw an Error whose message still contains the server's own
// refusal text, and must leave the session disconnected.
void TestMailSessionPop3::refusedLoginKeepsServerText()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    Pop3Account pop = popAccount(servers, QStringLiteral("pop-refused"));
    pop.account.password = QStringLiteral("not the password");
    auto session = makeSession(servers, pop.account);
    try {
        runTask(session->connect());
        // Reached only if connect returned normally, which counts as a failure.
        QFAIL("signed in with a wrong password");
    } catch (const Error &e) {
        QVERIFY2(e.message().contains(QLatin1String("Authentication failed")),
                 qPrintable(e.message()));
    }
    QVERIFY(!session->isConnected());
    session->dispose();
}

// 62 messages: m1 to m61, then "big" as the newest. Pages run newest first with 60 to a page: the
// first holds big and m61 down to m3 (1 + 59 = 60), the second the remaining m2 and m1.
void TestMailSessionPop3::pagesAndNewestTwenty()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-pages"));
    for (int i = 1; i <= 61; ++i)
        QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage(QStringLiteral("m%1").arg(i))));
    // The newest is over the list download limit: it comes as its header and size only.
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("big", 300'000)));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());

    const QList<MessagePtr> first = runTask(session->fetchMessages(inbox()));
    QCOMPARE(first.size(), 60);
    QCOMPARE(first.front()->subject(), QStringLiteral("big"));
    // big arrives without content, yet its size is still reported; with a body of at least 300,000
    // bytes it passes the 262,144-byte check.
    QVERIFY(!first.front()->hasContent());
    QVERIFY(first.front()->size() > 262'144);
    // Every other message on the first page was downloaded whole.
    for (qsizetype i = 1; i < first.size(); ++i)
        QVERIFY2(first[i]->hasContent(), qPrintable(*first[i]->subject()));
    QCOMPARE(first.back()->subject(), QStringLiteral("m3"));
    // POP3 has no flags, yet flags must be present and empty rather than absent.
    QVERIFY(first.front()->flags() && first.front()->flags()->isEmpty());
    // Page 2 with the envelope preference: the two oldest, headers only, without content.
    const QList<MessagePtr> second =
        runTask(session->fetchMessages(inbox(), {mail::FetchPreference::envelope, 2, false}));
    QCOMPARE(subjects(second), (QStringList{"m2", "m1"}));
    QVERIFY(!second.front()->hasContent());

    // New mail is the newest 20, whatever UID the caller last saw.
    QStringList expected{"big"};
    // Expected new mail: big plus m61 down to m43, 1 + 19 = 20 subjects.
    for (int i = 61; i >= 43; --i)
        expected.append(QStringLiteral("m%1").arg(i));
    // A last-seen UID of 0 and one of 1,000,000, with either flag, give the same newest 20, so the
    // UID argument does not narrow the result. The newest keeps its header-only form while the
    // oldest of the 20 has content.
    const QList<MessagePtr> fromZero = runTask(session->fetchNewMessages(inbox(), 0, false));
    QCOMPARE(subjects(fromZero), expected);
    QVERIFY(!fromZero.front()->hasContent());
    QVERIFY(fromZero.back()->hasContent());
    const QList<MessagePtr> fromHigh = runTask(session->fetchNewMessages(inbox(), 1'000'000, true));
    QCOMPARE(subjects(fromHigh), expected);
    session->dispose();
}

// The fetch is started but not awaited, so it still holds the session's queue when the search is
// issued. The search must finish at once, give an empty result that keeps the requested page size
// 7, and have an empty next page; the held fetch then completes with its one message.
void TestMailSessionPop3::searchAnswersEmptyAtOnce()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-search"));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("findable")));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    // A fetch holds the queue; searching must not wait for it.
    QCoro::Task<QList<MessagePtr>> busy = session->fetchMessages(inbox());
    // Not ready: the fetch is still waiting on the server.
    QVERIFY(!busy.isReady());
    QCoro::Task<std::shared_ptr<mail::SearchResult>> search = session->searchMailbox(
        inbox(), QStringLiteral("findable"), mail::SearchQueryType::subject, std::nullopt, 7);
    // Already ready here, so the search did not wait behind the fetch.
    QVERIFY(search.isReady());
    QVERIFY(!busy.isReady());
    const std::shared_ptr<mail::SearchResult> result = runTask(std::move(search));
    QVERIFY(result);
    QVERIFY(result->messages.isEmpty());
    QCOMPARE(result->matchCount(), 0);
    // The page size passed in is kept on the result's search even though nothing matched.
    QCOMPARE(result->search.pageSize, 7);
    QVERIFY(runTask(session->searchMailboxNextPage(inbox(), result)).isEmpty());
    QCOMPARE(runTask(std::move(busy)).size(), 1);
    session->dispose();
}

// Three cases the receipt must echo: both values present, both absent, and a negative throughUid,
// which is kept as given rather than clamped.
void TestMailSessionPop3::markReadIsLocalOnly_data()
{
    QTest::addColumn<std::optional<qint64>>("uidValidity");
    QTest::addColumn<std::optional<qint64>>("throughUid");
    QTest::newRow("both given") << std::optional<qint64>(7) << std::optional<qint64>(100);
    QTest::newRow("neither") << std::optional<qint64>() << std::optional<qint64>();
    QTest::newRow("negative kept as given")
        << std::optional<qint64>(9) << std::optional<qint64>(-5);
}

// With a fetch holding the queue, both markMailboxRead and markSeen must be ready at once while
// the fetch is still pending. The receipt returns uidValidity and throughUid exactly as passed and
// is marked localOnly. Every started task is awaited before dispose so none is left running.
void TestMailSessionPop3::markReadIsLocalOnly()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    QFETCH(std::optional<qint64>, uidValidity);
    QFETCH(std::optional<qint64>, throughUid);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-markread"));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("unread")));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    // A real fetched message is needed to pass to markSeen.
    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    QCOMPARE(messages.size(), 1);

    QCoro::Task<QList<MessagePtr>> busy = session->fetchMessages(inbox());
    QCoro::Task<MailboxReadReceipt> marking =
        session->markMailboxRead(inbox(), uidValidity, throughUid);
    QVERIFY(marking.isReady());
    QCoro::Task<void> seen = session->markSeen(messages.front(), inbox(), true);
    QVERIFY(seen.isReady());
    QVERIFY(!busy.isReady());
    const MailboxReadReceipt receipt = runTask(std::move(marking));
    QCOMPARE(receipt.throughUid, throughUid);
    QCOMPARE(receipt.uidValidity, uidValidity);
    QVERIFY(receipt.localOnly);
    runTask(std::move(seen));
    runTask(std::move(busy));
    session->dispose();
}

// Three rows go through move, archive and junk; the "flag" row calls markFlagged, which returns no
// undo.
void TestMailSessionPop3::movesLeaveServerAlone_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("move") << "move";
    QTest::newRow("archive") << "archive";
    QTest::newRow("junk") << "junk";
    QTest::newRow("flag") << "flag";
}

// Two messages, so a change to only one of them would show in the UID and flag lists.
void TestMailSessionPop3::movesLeaveServerAlone()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    QFETCH(QString, how);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-move"));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("one")));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("two")));
    const QList<qint64> before = uidsOn(*pop.dovecot, pop.user);
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    QCOMPARE(messages.size(), 2);
    // Downloading with RETR made the server set \Seen; nothing else may change from here on.
    const auto flagsBefore = pop.dovecot->messages(pop.user, "INBOX");
    QVERIFY(flagsBefore);
    const QList<MessagePtr> one{messages.front()};
    // A destination outside the single POP3 folder.
    const Mailbox archive = Mailbox::fromPath(QStringLiteral("Archive"), QChar('/'));
    // Stays default-constructed in the flag row, so the check below holds there without any call
    // returning it.
    UndoAction undo;
    if (how == QLatin1String("move"))
        undo = runTask(session->move(one, archive, inbox()));
    else if (how == QLatin1String("archive"))
        undo = runTask(session->archive(one, inbox()));
    else if (how == QLatin1String("junk"))
        undo = runTask(session->junk(one, inbox()));
    else
        runTask(session->markFlagged(messages.front(), true, inbox()));
    // No undo: nothing was done on the server that could be reversed.
    QVERIFY(!undo);
    // Same UIDs in the same order before and after.
    QCOMPARE(uidsOn(*pop.dovecot, pop.user), before);
    const auto flagsAfter = pop.dovecot->messages(pop.user, "INBOX");
    QVERIFY(flagsAfter);
    // Flags are compared position by position, which relies on the UID check above having shown
    // the same messages in the same order.
    for (qsizetype i = 0; i < flagsAfter->size(); ++i)
        QCOMPARE(flagsAfter->at(i).flags, flagsBefore->at(i).flags);
    // A fresh fetch still lists both messages, so the moved one was not dropped from the session's
    // view either.
    QCOMPARE(subjects(runTask(session->fetchMessages(inbox()))), subjects(messages));
    session->dispose();
}

// Three messages, with the UIDs of first and third recorded at delivery. The session's listing was
// made before "late" arrived; deleting "second" must remove exactly that message and leave the
// other three on the server.
void TestMailSessionPop3::deleteRemovesExactlyNamedMessage()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-delete"));
    // Zero until deliver writes the new message's UID into them.
    quint32 first = 0;
    quint32 third = 0;
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("first"), &first));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("second")));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("third"), &third));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    // Newest first.
    QCOMPARE(subjects(messages), (QStringList{"third", "second", "first"}));
    // Mail that arrives after connecting is seen by the next operation.
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("late")));

    // messages[1] is "second".
    const UndoAction undo = runTask(session->deleteMessages({messages[1]}, inbox()));
    QVERIFY(!undo); // a POP3 deletion is final
    const QList<qint64> left = uidsOn(*pop.dovecot, pop.user);
    // Four on the server (three plus late) less the one deleted.
    QCOMPARE(left.size(), 3);
    QVERIFY(left.contains(first) && left.contains(third));
    // The next fetch sees the late mail and no longer shows second.
    QCOMPARE(subjects(runTask(session->fetchMessages(inbox()))),
             (QStringList{"late", "third", "first"}));
    session->dispose();
}

// small, large (a body of at least 400,000 bytes) and hydrated, the newest. The first fetch
// returns all three newest first, and hydrated already carries content.
void TestMailSessionPop3::downloadsBodies()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-bodies"));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("small")));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("large", 400'000)));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("hydrated")));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    const QList<MessagePtr> complete = runTask(session->fetchMessages(inbox()));
    QCOMPARE(subjects(complete), (QStringList{"hydrated", "large", "small"}));
    const MessagePtr hydrated = complete.front();
    QVERIFY(hydrated->hasContent());
    // Page 1 with the envelope preference: the same three as bare headers with known sizes, newest
    // first, so envelopes[1] is large and envelopes[2] is small.
    const QList<MessagePtr> envelopes =
        runTask(session->fetchMessages(inbox(), {mail::FetchPreference::envelope, 1, false}));
    for (const MessagePtr &m : envelopes)
        QVERIFY(!m->hasContent() && m->size());

    // A batch mixing one message that already has content with two that have none.
    const QList<MessagePtr> batch =
        runTask(session->fetchContentsBatch(inbox(), {hydrated, envelopes[1], envelopes[2]}));
    QCOMPARE(batch.size(), 3);
    // The message that already had content comes back as the very same object, compared by
    // pointer.
    QVERIFY(batch.contains(hydrated)); // as given
    QStringList texts;
    for (const MessagePtr &m : batch) {
        QVERIFY(m->hasContent());
        // The two downloaded messages are matched to their envelopes by guid, picked by subject.
        if (m != hydrated) {
            QCOMPARE(m->guid(), m->subject() == QStringLiteral("large") ? envelopes[1]->guid()
                                                                        : envelopes[2]->guid());
            // First 13 characters of the plain text, which is "body of " plus the subject.
            texts.append(m->plainText().value_or(QString()).left(13));
        }
    }
    // Sorted because the batch's order is not what this test checks.
    texts.sort();
    QCOMPARE(texts, (QStringList{"body of large", "body of small"}));

    // Fetching one message alone downloads large in full: more than 400,000 bytes and no
    // partial-body header.
    const MessagePtr one = runTask(session->fetchContents(envelopes[1], inbox()));
    QVERIFY(one->hasContent());
    QVERIFY(one->toBytes().size() > 400'000);
    QVERIFY(!one->header(u"X-Tolvane-Partial-Body"));
    // Downloading keeps the mail on the server.
    QCOMPARE(uidsOn(*pop.dovecot, pop.user).size(), 3);
    session->dispose();
}

void TestMailSessionPop3::unknownSizeIsRefused()
{
    // Without a size from the server a RETR could be unbounded: the message is refused with a
    // sentence the user may see, and in a batch it is skipped while the others still come.
    TOLVANE_REQUIRE_SERVERS(servers);
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-unsized"));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("sized")));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("unsized")));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    const QList<MessagePtr> envelopes =
        runTask(session->fetchMessages(inbox(), {mail::FetchPreference::envelope, 1, false}));
    // Newest first, so envelopes.front() is unsized.
    QCOMPARE(subjects(envelopes), (QStringList{"unsized", "sized"}));
    const MessagePtr unsized = envelopes.front();
    unsized->setSize(std::nullopt); // as a server without LIST sizes leaves it
    const QString sentence = QStringLiteral("The POP server did not report this message size, so "
                                            "Tolvane will not start an unbounded download.");
    // A single fetch must throw MailBodyDownloadRefused carrying exactly this sentence.
    try {
        runTask(session->fetchContents(unsized, inbox()));
        QFAIL("downloaded a message of unknown size");
    } catch (const MailBodyDownloadRefused &refusal) {
        QCOMPARE(refusal.message(), sentence);
    }

    QStringList logged;
    QList<MessagePtr> batch;
    {
        // The capture lives only for this block, so only what the batch logs is collected.
        const LogCapture log;
        batch = runTask(session->fetchContentsBatch(inbox(), {unsized, envelopes[1]}));
        logged = log.lines;
    }
    // Only the sized message comes back, with content; the unsized one is left out.
    QCOMPARE(subjects(batch), QStringList{"sized"});
    QVERIFY(batch.front()->hasContent());
    // Exactly one log line: the skip, with the same sentence the single fetch threw.
    QCOMPARE(logged, QStringList{QStringLiteral("zerra: skipped POP body: ") + sentence});
    session->dispose();
}

void TestMailSessionPop3::disposeEndsQueuedWorkAndDeletesNothing()
{
    // A page fetch is on its way and a deletion, a flag change and a new-mail check wait behind
    // it when the store disposes of the session. Every caller hears back, and the deletion, which
    // would open a fresh POP3 session of its own, must not reach the server any more.
    TOLVANE_REQUIRE_SERVERS(servers);
    // One message is fetched first so there is something to delete and flag, and its UID list is
    // recorded to prove later that nothing was deleted.
    const Pop3Account pop = popAccount(servers, QStringLiteral("pop-dispose"));
    QVERIFY(pop.dovecot->deliver(pop.user, "INBOX", rawMessage("kept")));
    auto session = makeSession(servers, pop.account);
    runTask(session->connect());
    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    QCOMPARE(messages.size(), 1);
    const QList<qint64> before = uidsOn(*pop.dovecot, pop.user);

    // Session and message are taken by value, so the coroutine frame keeps both alive however long
    // it runs.
    auto all = [](std::shared_ptr<MailSession> s, MessagePtr m) -> QCoro::Task<QStringList> {
        auto page = s->fetchMessages(inbox());
        auto removing = s->deleteMessages({m}, inbox());
        auto flagging = s->markFlagged(m, true, inbox());
        auto checking = s->fetchNewMessages(inbox(), 0, false);
        // dispose runs before any task is awaited, so all four are still running or queued when
        // the session is closed.
        s->dispose();
        QStringList failed;
        // Each task is awaited in its own try, so one failure does not hide whether the next one
        // failed.
        try {
            co_await std::move(page);
        } catch (const std::exception &) {
            failed << QStringLiteral("page");
        }
        try {
            co_await std::move(removing);
        } catch (const std::exception &) {
            failed << QStringLiteral("delete");
        }
        try {
            co_await std::move(flagging);
        } catch (const std::exception &) {
            failed << QStringLiteral("flag");
        }
        try {
            co_await std::move(checking);
        } catch (const std::exception &) {
            failed << QStringLiteral("check");
        }
        co_return failed;
    };
    const QStringList failed = runTask(all(session, messages.front()));
    // The deletion and the new-mail check must fail; the page and the flag change may end either
    // way.
    QVERIFY2(failed.contains(QStringLiteral("delete")), qPrintable(failed.join(',')));
    QVERIFY2(failed.contains(QStringLiteral("check")), qPrintable(failed.join(',')));
    // The INBOX still has the same UIDs: the queued deletion never reached the server.
    QCOMPARE(uidsOn(*pop.dovecot, pop.user), before);
    QVERIFY(!session->isConnected());
    // dispose also closes the new-message stream.
    QVERIFY(session->newMessages().isClosed());
}

// Runs the tests with a QCoreApplication and no GUI; the .moc include follows because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestMailSessionPop3)
#include "tst_mail_session_pop3.moc"
