/*
 * A contract suite for mail sessions that holds to any backend that makeContractBackend supplies.
 * Each test gets an account from freshAccount under its own label and seeds it through the
 * backend's server-side helpers (deliver, createMailbox, setUidValidity, kick). It then drives a
 * session from makeSession and checks both what the session returns and what the backend reports
 * as stored afterwards. Tests that wait on background work (push, reconnection, the filed Sent
 * copy) poll with QTRY for up to 15 seconds. Every test disposes its session at the end.
 */
#include "tests/app/services/session/session_contract.h"

#include "app/services/session/body_download.h"
#include "mail/mime/message_builder.h"
#include "tests/support/run_task.h"

#include <QtTest>

namespace tolvane::testing {

using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

namespace {

// The Date header is fixed, but the Message-ID joins the subject's hash to a random number, so two
// deliveries with the same subject, or repeated runs, never share an ID.
QByteArray rawMessage(const QString &subject, const QByteArray &body = "Hello.\r\n")
{
    return "From: Bob <bob@tolvane.test>\r\nTo: alice@tolvane.test\r\nSubject: " +
           subject.toUtf8() + "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" +
           QByteArray::number(qHash(subject)) + "." +
           QByteArray::number(QRandomGenerator::global()->generate()) + "@tolvane.test>\r\n\r\n" +
           body;
}

// The Inbox by its encoded path, carrying the inbox flag, in the form the tests pass to every
// session call that targets it.
Mailbox inbox()
{
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), MailboxFlag::inbox);
}

// Any other mailbox, built from its plain path with '/' as separator and no flags; archive and
// junk must find their own targets, so only move gets one of these.
Mailbox named(const QString &path)
{
    return Mailbox::fromPath(path, QChar('/'));
}

// Repeats `line` (which ends in CRLF) until the text is at least `bytes` long.
QByteArray repeatLines(const QByteArray &line, qsizetype bytes)
{
    // Reserves room for one extra line because the loop can overshoot `bytes` by up to one line.
    QByteArray out;
    out.reserve(bytes + line.size());
    // Stops at the first size that reaches `bytes`. A 10-byte line with bytes = 25 gives three
    // lines (30 bytes), and bytes = 0 gives an empty array.
    while (out.size() < bytes)
        out += line;
    return out;
}

QStringList subjects(const QList<MessagePtr> &messages)
{
    // A missing subject becomes an empty string, so the list keeps one entry per message in the
    // original order and compares position by position.
    QStringList out;
    for (const MessagePtr &m : messages)
        out.append(m->subject().value_or(QString()));
    return out;
}

} // namespace

// A macro rather than a function because QVERIFY2 returns from the enclosing test on failure. It
// reads the `_backend` member, so it works only inside SessionContract methods. The
// do/while(false) wrapper makes it one statement, which lets it stand as an unbraced for-loop
// body, as at the 65-message loop.
#define DELIVER(account, mailbox, raw)                                                             \
    do {                                                                                           \
        const QString error_ = _backend->deliver((account), (mailbox), (raw));                     \
        QVERIFY2(error_.isEmpty(), qPrintable(error_));                                            \
    } while (false)

// An empty reason means the backend is usable; any other text skips the test with that text as the
// reason. It is a macro for the same reason as DELIVER: QSKIP has to return from the test function
// itself.
#define REQUIRE_BACKEND()                                                                          \
    do {                                                                                           \
        const QString why_ = _backend->unavailable();                                              \
        if (!why_.isEmpty())                                                                       \
            QSKIP(qPrintable(why_));                                                               \
    } while (false)

// One backend serves the whole test object; tests keep apart by each asking freshAccount for an
// account under a distinct label.
SessionContract::SessionContract() : _backend(makeContractBackend()) {}
SessionContract::~SessionContract() = default;

void SessionContract::initTestCase()
{
    // Names the backend in the log, so output from runs of the same suite against different
    // backends can be told apart.
    qInfo("mail session contract against: %s", qPrintable(_backend->name()));
}

void SessionContract::connectsForEachSecurity_data()
{
    // The Security value is carried as an int column and converted back in the test, which keeps
    // the column to a type QTest handles without registering the enum.
    QTest::addColumn<int>("securityValue");
    QTest::newRow("TLS from the first byte") << int(Security::ssl);
    QTest::newRow("STARTTLS") << int(Security::starttls);
    QTest::newRow("plain") << int(Security::plain);
}

// For each security mode, the session must start disconnected, connect, list at least one mailbox
// with INBOX first, and report disconnected again after disconnect.
void SessionContract::connectsForEachSecurity()
{
    REQUIRE_BACKEND();
    QFETCH(int, securityValue);
    const auto security = Security(securityValue);
    const AccountConfig account = _backend->freshAccount(QStringLiteral("security"), security);
    MailSessionPtr session = _backend->makeSession(account);
    QVERIFY(!session->isConnected());
    runTask(session->connect());
    QVERIFY(session->isConnected());
    const QList<Mailbox> mailboxes = runTask(session->listMailboxes());
    QVERIFY(!mailboxes.isEmpty());
    QCOMPARE(mailboxes.front().encodedPath, QStringLiteral("INBOX"));
    runTask(session->disconnect());
    QVERIFY(!session->isConnected());
    session->dispose();
}

void SessionContract::refusedLoginKeepsServerText()
{
    REQUIRE_BACKEND();
    // The account is otherwise valid; only the password is wrong, so the failure must come from
    // the login itself.
    AccountConfig account = _backend->freshAccount(QStringLiteral("refused"));
    account.password = QStringLiteral("not the password");
    MailSessionPtr session = _backend->makeSession(account);
    try {
        runTask(session->connect());
        // Reached only if connect returned normally, which a refused login must not do.
        QFAIL("signed in with a wrong password");
    } catch (const Error &e) {
        // The error text must keep the server's AUTHENTICATIONFAILED response code rather than
        // replace it with a generic message.
        QVERIFY2(e.message().contains(QLatin1String("AUTHENTICATIONFAILED")),
                 qPrintable(e.message()));
    }
    QVERIFY(!session->isConnected());
    session->dispose();
}

void SessionContract::connectIsSingleFlight()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("single"));
    MailSessionPtr session = _backend->makeSession(account);
    // Two callers at once share one connect; a third on an open session returns at once.
    auto both = [](MailSessionPtr s) -> QCoro::Task<void> {
        auto first = s->connect();
        auto second = s->connect();
        co_await std::move(first);
        co_await std::move(second);
    };
    runTask(both(session));
    QVERIFY(session->isConnected());
    // A third connect on a session that is already open must return without error and leave it
    // connected.
    runTask(session->connect());
    QVERIFY(session->isConnected());
    session->dispose();
}

void SessionContract::disconnectWithoutConnectDoesNothing()
{
    REQUIRE_BACKEND();
    MailSessionPtr session = _backend->makeSession(_backend->freshAccount(QStringLiteral("idle")));
    // Disconnecting a session that never connected must neither throw nor change its state.
    runTask(session->disconnect());
    QVERIFY(!session->isConnected());
    session->dispose();
    // dispose closes both broadcast streams even when the session never connected.
    QVERIFY(session->newMessages().isClosed());
    QVERIFY(session->connectionRestored().isClosed());
}

void SessionContract::listsInFixedOrder()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("order"));
    // Zeta is created before Alpha, so a listing in creation order would fail the check below.
    for (const QString &path : {QStringLiteral("Zeta"), QStringLiteral("Alpha")}) {
        const QString error = _backend->createMailbox(account, path);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    QStringList paths;
    for (const Mailbox &m : runTask(session->listMailboxes()))
        paths.append(m.path);
    // The special-use mailboxes come first in a fixed order after INBOX, and the other mailboxes
    // follow sorted by name.
    const QStringList expected{"INBOX", "Drafts", "Sent",  "Archive",
                               "Junk",  "Trash",  "Alpha", "Zeta"};
    QCOMPARE(paths, expected);
    session->dispose();
}

void SessionContract::pagesNewestFirst()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("pages"));
    // 65 messages are delivered, which spans two pages of 60 and leaves the third page empty.
    for (int i = 1; i <= 65; ++i)
        DELIVER(account, "INBOX", rawMessage(QStringLiteral("page %1").arg(i)));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    // Page numbers start at 1; the first field asks for envelopes only, and the third field stays
    // false in every call here.
    const FetchMessagesOptions envelopes{mail::FetchPreference::envelope, 1, false};
    const QList<MessagePtr> first = runTask(session->fetchMessages(inbox(), envelopes));
    const QList<MessagePtr> second =
        runTask(session->fetchMessages(inbox(), {mail::FetchPreference::envelope, 2, false}));
    const QList<MessagePtr> third =
        runTask(session->fetchMessages(inbox(), {mail::FetchPreference::envelope, 3, false}));
    // With 65 messages and 60 per page: the first page holds 65 down to 6, the second holds 5 down
    // to 1, and the third is empty.
    QCOMPARE(first.size(), 60);
    QCOMPARE(second.size(), 5);
    QVERIFY(third.isEmpty());
    QCOMPARE(first.front()->subject(), QStringLiteral("page 65"));
    QCOMPARE(second.back()->subject(), QStringLiteral("page 1"));
    // Even without content, an envelope still carries its UID, size and flags.
    QVERIFY(first.front()->uid() && first.front()->size() && first.front()->flags());
    QVERIFY(!first.front()->hasContent()); // envelopes only
    // Any fetch records the mailbox's sync state, including its UIDVALIDITY, which later calls
    // such as markMailboxRead compare against.
    const auto state = session->syncStateFor(QStringLiteral("INBOX"));
    QVERIFY(state && state->uidValidity);
    session->dispose();
}

void SessionContract::fetchesNewMessagesAboveUid()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("new"));
    for (int i = 1; i <= 3; ++i)
        DELIVER(account, "INBOX", rawMessage(QStringLiteral("new %1").arg(i)));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> all = runTask(session->fetchMessages(inbox()));
    QCOMPARE(all.size(), 3);
    // The list comes newest first, so back() is the oldest UID and front() the newest.
    const qint64 oldest = *all.back()->uid();
    const qint64 newest = *all.front()->uid();
    // sinceUid is exclusive: asking above the oldest of the three returns the other two.
    QList<MessagePtr> above = runTask(session->fetchNewMessages(inbox(), oldest, false));
    QCOMPARE(above.size(), 2);
    for (const MessagePtr &m : above) {
        QVERIFY(*m->uid() > oldest);
        QVERIFY(m->hasContent()); // small messages come complete
    }
    // Nothing above the newest: UIDNEXT says so and nothing is fetched.
    QVERIFY(runTask(session->fetchNewMessages(inbox(), newest, true)).isEmpty());
    QVERIFY(session->syncStateFor(QStringLiteral("INBOX")));
    session->dispose();
}

void SessionContract::fetchesNewMessagesWithoutUidNext()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("nouidnext"));
    // Runs only where the backend can hide UIDNEXT for this account; otherwise it is skipped with
    // this reason.
    if (!_backend->hidesUidNext(account))
        QSKIP("this backend's server always reports UIDNEXT");
    for (int i = 1; i <= 2; ++i)
        DELIVER(account, "INBOX", rawMessage(QStringLiteral("plain %1").arg(i)));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> all = runTask(session->fetchMessages(inbox()));
    // Without the UIDNEXT hint the session must still find new mail: above the older of the two
    // messages there is exactly one, and above the newer there are none.
    QCOMPARE(runTask(session->fetchNewMessages(inbox(), *all.back()->uid(), false)).size(), 1);
    QVERIFY(runTask(session->fetchNewMessages(inbox(), *all.front()->uid(), false)).isEmpty());
    session->dispose();
}

void SessionContract::movesAndUndoes_data()
{
    // Each row names the operation and the mailbox the message must land in. Only "move" passes
    // that mailbox to the session; archive and junk must find Archive and Junk on their own.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("target");
    QTest::newRow("move") << "move"
                          << "Drafts";
    QTest::newRow("archive") << "archive"
                             << "Archive";
    QTest::newRow("junk") << "junk"
                          << "Junk";
}

void SessionContract::movesAndUndoes()
{
    REQUIRE_BACKEND();
    QFETCH(QString, how);
    QFETCH(QString, target);
    const AccountConfig account = _backend->freshAccount(QStringLiteral("move"));
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("moving")));
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("staying")));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    QList<MessagePtr> moving;
    // The message is picked by subject, so the test does not depend on the listing order.
    for (const MessagePtr &m : messages)
        if (m->subject() == QStringLiteral("moving"))
            moving.append(m);
    QCOMPARE(moving.size(), 1);
    UndoAction undo;
    if (how == QLatin1String("move"))
        undo = runTask(session->move(moving, named(target), inbox()));
    else if (how == QLatin1String("archive"))
        undo = runTask(session->archive(moving, inbox()));
    else
        undo = runTask(session->junk(moving, inbox()));
    // The operation must hand back a non-empty undo. Running it must return the message to the
    // Inbox and empty the target, which the counts before and after check.
    QVERIFY(undo);
    QCOMPARE(_backend->messages(account, "INBOX")->size(), 1);
    QCOMPARE(_backend->messages(account, target)->size(), 1);
    runTask(undo());
    QCOMPARE(_backend->messages(account, "INBOX")->size(), 2);
    QCOMPARE(_backend->messages(account, target)->size(), 0);
    session->dispose();
}

void SessionContract::deletesToTrashAndUndoes()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("delete"));
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("doomed")));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> messages = runTask(session->fetchMessages(inbox()));
    // Deleting moves the message to Trash rather than removing it, which is why there is something
    // to undo.
    const UndoAction undo = runTask(session->deleteMessages(messages, inbox()));
    QVERIFY(undo);
    QCOMPARE(_backend->messages(account, "INBOX")->size(), 0);
    QCOMPARE(_backend->messages(account, "Trash")->size(), 1);
    runTask(undo());
    QCOMPARE(_backend->messages(account, "INBOX")->size(), 1);
    QCOMPARE(_backend->messages(account, "Trash")->size(), 0);
    session->dispose();
}

void SessionContract::marksReadThroughUid()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("markread"));
    for (int i = 1; i <= 3; ++i)
        DELIVER(account, "INBOX", rawMessage(QStringLiteral("unread %1").arg(i)));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> all = runTask(session->fetchMessages(inbox()));
    // In the newest-first list, index 1 is the middle one of the three UIDs; the marking must
    // cover it and the older one and leave the newest unread.
    const qint64 middle = *all[1]->uid();
    const qint64 validity = *session->syncStateFor(QStringLiteral("INBOX"))->uidValidity;
    const MailboxReadReceipt receipt = runTask(session->markMailboxRead(inbox(), validity, middle));
    QCOMPARE(receipt.throughUid, std::optional<qint64>(middle));
    QCOMPARE(receipt.uidValidity, std::optional<qint64>(validity));
    // A receipt that is not local-only means the change reached the server, which the stored flags
    // then confirm message by message.
    QVERIFY(!receipt.localOnly);
    const auto stored = _backend->messages(account, "INBOX");
    QCOMPARE(stored->size(), 3);
    for (const ContractBackend::Stored &m : *stored)
        QCOMPARE(m.flags.contains(QStringLiteral("\\Seen")), m.uid <= middle);
    // Past UIDNEXT the cut-off is the newest message.
    const MailboxReadReceipt all3 = runTask(session->markMailboxRead(inbox(), validity, 1'000'000));
    QCOMPARE(all3.throughUid, all.front()->uid());
    session->dispose();
}

void SessionContract::markReadRefusesChangedUidValidity()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("validity"));
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("before")));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    runTask(session->fetchMessages(inbox()));
    const qint64 old = *session->syncStateFor(QStringLiteral("INBOX"))->uidValidity;
    // Servers drop the sessions that have the mailbox selected; the store retries once the
    // connection is back.
    int restored = 0;
    // Subscribes before the change so that the reconnection the server forces is counted.
    StreamSubscription back = session->connectionRestored().listen([&] { ++restored; });
    const QString error = _backend->setUidValidity(account, "INBOX", old + 100);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(restored >= 1, 15000);
    try {
        // Passes the UIDVALIDITY read before the change. The session must refuse with a definitive
        // MailboxReadFailure whose receipt already carries the new value.
        runTask(session->markMailboxRead(inbox(), old, std::nullopt));
        QFAIL("marked a recreated mailbox read");
    } catch (const MailboxReadFailure &failure) {
        QCOMPARE(failure.kind(), MailboxReadFailureKind::definitive);
        QCOMPARE(failure.receipt().uidValidity, std::optional<qint64>(old + 100));
        try {
            // Rethrowing the stored cause inside a nested try is how the test inspects its
            // concrete type; any other type fails the test.
            std::rethrow_exception(failure.cause());
        } catch (const MailboxGenerationChanged &changed) {
            QCOMPARE(changed.expected(), old);
            QCOMPARE(changed.actual(), std::optional<qint64>(old + 100));
        } catch (...) {
            QFAIL("the cause is not a generation change");
        }
        // The inner handler has finished, so current_exception here is the MailboxReadFailure
        // itself, and classifying that wrapper must also give definitive.
        QCOMPARE(classifyMailboxReadFailure(std::current_exception()),
                 MailboxReadFailureKind::definitive);
    }
    const auto stored1 = _backend->messages(account, "INBOX");
    QVERIFY(stored1);
    // The refused call must not have set \Seen on any message.
    for (const ContractBackend::Stored &m : *stored1)
        QVERIFY(!m.flags.contains(QStringLiteral("\\Seen")));
    // The watch runs again: new mail still arrives.
    QStringList arrived;
    StreamSubscription sub = session->newMessages().listen(
        [&](const MessagePtr &m) { arrived.append(m->subject().value_or(QString())); });
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("after")));
    QTRY_VERIFY_WITH_TIMEOUT(arrived.contains(QStringLiteral("after")), 15000);
    session->dispose();
}

void SessionContract::pushesNewInboxMail()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("push"));
    MailSessionPtr session = _backend->makeSession(account);
    QStringList arrived;
    // Subscribes before connect so no push can be missed.
    StreamSubscription sub = session->newMessages().listen(
        [&](const MessagePtr &m) { arrived.append(m->subject().value_or(QString())); });
    runTask(session->connect());
    // Mail delivered to Archive first must not be pushed; `arrived` must equal exactly the one
    // Inbox subject.
    DELIVER(account, "Archive", rawMessage(QStringLiteral("elsewhere")));
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("pushed")));
    QTRY_COMPARE_WITH_TIMEOUT(arrived, QStringList{QStringLiteral("pushed")}, 15000);
    session->dispose();
    // Closed for good: later mail is not passed on.
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("too late")));
    // After dispose the stream is closed, so the "too late" delivery cannot reach the subscriber.
    QVERIFY(session->newMessages().isClosed());
}

void SessionContract::kickRestoresConnection()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("kick"));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    int restored = 0;
    StreamSubscription sub = session->connectionRestored().listen([&] { ++restored; });
    const QString error = _backend->kick(account);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The kick must produce exactly one connectionRestored event, and the session must report
    // itself connected afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(restored, 1, 15000);
    QVERIFY(session->isConnected());
    // The connection serves again, and the Inbox is watched again.
    QStringList arrived;
    StreamSubscription pushed = session->newMessages().listen(
        [&](const MessagePtr &m) { arrived.append(m->subject().value_or(QString())); });
    DELIVER(account, "INBOX", rawMessage(QStringLiteral("after kick")));
    QTRY_COMPARE_WITH_TIMEOUT(arrived, QStringList{QStringLiteral("after kick")}, 15000);
    // The account was empty before the kick, so a fresh fetch lists only the message that arrived
    // after it.
    QCOMPARE(subjects(runTask(session->fetchMessages(inbox()))),
             QStringList{QStringLiteral("after kick")});
    session->dispose();
}

void SessionContract::searchesByKind_data()
{
    QTest::addColumn<int>("typeValue");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("sinceDays"); // from today; 0 = no date term
    QTest::addColumn<QStringList>("expected");
    using T = mail::SearchQueryType;
    // The subject row uses a different case from the stored subject, so subject search must ignore
    // case.
    QTest::newRow("subject") << int(T::subject) << "QUARTERLY" << 0
                             << QStringList{"quarterly report"};
    // The body of "quarterly report" does not contain the word, so a body search finds only
    // "lunch", whose body does.
    QTest::newRow("body") << int(T::body) << "quarterly" << 0 << QStringList{"lunch"};
    QTest::newRow("from") << int(T::from) << "dave" << 0 << QStringList{"lunch"};
    // "bob@" appears only in lunch's To header; the other two are addressed elsewhere.
    QTest::newRow("to") << int(T::to) << "bob@" << 0 << QStringList{"lunch"};
    QTest::newRow("headers reach Cc")
        << int(T::allTextHeaders) << "frank" << 0 << QStringList{"misc"};
    // A header search for "quarterly" finds the report's Subject line but not the lunch message,
    // whose only match is in its body.
    QTest::newRow("headers skip the body")
        << int(T::allTextHeaders) << "quarterly" << 0 << QStringList{"quarterly report"};
    // The date term goes by arrival time, not by the 2024 Date header. So "since yesterday"
    // matches all three newest first, with misc delivered last, and two days ahead matches none.
    QTest::newRow("since yesterday, no text")
        << int(T::allTextHeaders) << "" << -1 << QStringList{"misc", "lunch", "quarterly report"};
    QTest::newRow("since a later day") << int(T::subject) << "quarterly" << 2 << QStringList{};
    QTest::newRow("no match") << int(T::subject) << "nowhere" << 0 << QStringList{};
}

void SessionContract::searchesByKind()
{
    REQUIRE_BACKEND();
    QFETCH(int, typeValue);
    QFETCH(QString, query);
    QFETCH(int, sinceDays);
    QFETCH(QStringList, expected);
    const AccountConfig account = _backend->freshAccount(QStringLiteral("search"));
    // Every message shares the same Date header, so only arrival order and arrival time tell them
    // apart.
    const QByteArray date = "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\n";
    DELIVER(account, "INBOX",
            "From: Carol <carol@tolvane.test>\r\nTo: alice@tolvane.test\r\nSubject: quarterly "
            "report\r\n" +
                date + "\r\nThe numbers are inside.\r\n");
    DELIVER(account, "INBOX",
            "From: Dave <dave@tolvane.test>\r\nTo: bob@tolvane.test\r\nSubject: lunch\r\n" + date +
                "\r\nAnd the quarterly plans.\r\n");
    DELIVER(account, "INBOX",
            "From: Erin <erin@tolvane.test>\r\nTo: alice@tolvane.test\r\nCc: "
            "frank@tolvane.test\r\nSubject: misc\r\n" +
                date + "\r\nNothing.\r\n");
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    // A sinceDays of 0 sends no date term; any other value is an offset from today, so -1 is
    // yesterday and 2 is two days ahead.
    const std::optional<QDate> since =
        sinceDays ? std::optional(QDate::currentDate().addDays(sinceDays)) : std::nullopt;
    const std::shared_ptr<mail::SearchResult> result = runTask(
        session->searchMailbox(inbox(), query, mail::SearchQueryType(typeValue), since, 25));
    QVERIFY(result);
    QCOMPARE(subjects(result->messages), expected); // newest first
    QCOMPARE(result->matchCount(), expected.size());
    // The result keeps the requested page size of 25, which later next-page calls go by.
    QCOMPARE(result->search.pageSize, 25);
    for (const MessagePtr &m : result->messages)
        QVERIFY(m->uid() && !m->hasContent()); // envelopes
    // One page holds every match: there is nothing further to fetch.
    QVERIFY(runTask(session->searchMailboxNextPage(inbox(), result)).isEmpty());
    // The empty next page added nothing to the result's message list.
    QCOMPARE(result->messages.size(), expected.size());
    QVERIFY(session->syncStateFor(QStringLiteral("INBOX")));
    session->dispose();
}

void SessionContract::searchPagesFollowFirstPage()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("searchpages"));
    // Needles and others alternate, so the subject search must pick five needles out of ten
    // messages.
    for (int i = 1; i <= 5; ++i) {
        DELIVER(account, "INBOX", rawMessage(QStringLiteral("needle %1").arg(i)));
        DELIVER(account, "INBOX", rawMessage(QStringLiteral("other %1").arg(i)));
    }
    // Searching another mailbox than the one selected selects it afresh.
    const QString error = _backend->createMailbox(account, QStringLiteral("Projects"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    DELIVER(account, "Projects", rawMessage(QStringLiteral("needle elsewhere")));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const std::shared_ptr<mail::SearchResult> result = runTask(session->searchMailbox(
        inbox(), QStringLiteral("needle"), mail::SearchQueryType::subject, std::nullopt, 2));
    // With a page size of 2 the first page holds the two newest needles, matchCount already knows
    // all 5, and pageCursor counts one page fetched.
    QCOMPARE(subjects(result->messages), (QStringList{"needle 5", "needle 4"}));
    QCOMPARE(result->matchCount(), 5);
    QCOMPARE(result->pageCursor, 1);

    // Another search in between moves the selection away from the Inbox. The Inbox watch takes
    // the connection back as soon as that search lets go of it (at once here: no resume pause)
    // and selects the Inbox; the searched mailbox's state must be recorded all the same.
    const auto elsewhere =
        runTask(session->searchMailbox(named(QStringLiteral("Projects")), QStringLiteral("needle"),
                                       mail::SearchQueryType::subject, std::nullopt, 2));
    QCOMPARE(subjects(elsewhere->messages), QStringList{"needle elsewhere"});
    // The Projects search must record Projects' sync state even though the Inbox watch takes the
    // selection back straight after.
    QVERIFY(session->syncStateFor(QStringLiteral("Projects")));

    // Next pages continue the Inbox search despite the selection change: 3 and 2, then 1, then
    // nothing. The empty fourth call leaves pageCursor at 3.
    QCOMPARE(subjects(runTask(session->searchMailboxNextPage(inbox(), result))),
             (QStringList{"needle 3", "needle 2"}));
    QCOMPARE(subjects(runTask(session->searchMailboxNextPage(inbox(), result))),
             QStringList{"needle 1"});
    QVERIFY(runTask(session->searchMailboxNextPage(inbox(), result)).isEmpty());
    QCOMPARE(subjects(result->messages),
             (QStringList{"needle 5", "needle 4", "needle 3", "needle 2", "needle 1"}));
    QCOMPARE(result->pageCursor, 3);
    session->dispose();
}

void SessionContract::downloadsBatchOfBodies()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("batch"));
    for (int i = 1; i <= 3; ++i)
        DELIVER(account, "INBOX",
                rawMessage(QStringLiteral("body %1").arg(i),
                           "Body number " + QByteArray::number(i) + ".\r\n"));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> envelopes =
        runTask(session->fetchMessages(inbox(), {mail::FetchPreference::envelope, 1, false}));
    QCOMPARE(envelopes.size(), 3);
    const QList<MessagePtr> bodies = runTask(session->fetchContentsBatch(inbox(), envelopes));
    QCOMPARE(bodies.size(), 3);
    QStringList texts;
    for (const MessagePtr &m : bodies) {
        QVERIFY(m->hasContent());
        texts.append(m->plainText().value_or(QString()).trimmed());
    }
    // Sorted before comparing, so the batch may return bodies in any order.
    texts.sort();
    QCOMPARE(texts, (QStringList{"Body number 1.", "Body number 2.", "Body number 3."}));
    // Reading bodies does not mark them read.
    const auto stored2 = _backend->messages(account, "INBOX");
    QVERIFY(stored2);
    // Body downloads must leave every message without \Seen.
    for (const ContractBackend::Stored &m : *stored2)
        QVERIFY(!m.flags.contains(QStringLiteral("\\Seen")));
    session->dispose();
}

void SessionContract::largeMessageThroughTextParts()
{
    REQUIRE_BACKEND();
    // 40 MiB: a 20 MiB plain text (over the text budget), a 5 KiB HTML text, a 20 MiB file.
    const QByteArray html = "<html><body><p>HTML-MARKER</p>" +
                            repeatLines("<p>filler paragraph</p>\r\n", 5 * 1024) +
                            "</body></html>\r\n";
    // The plain part and the attachment are each built to at least 20 MiB (20 << 20 bytes), while
    // the HTML part stays small.
    const QByteArray raw =
        "From: Bob <bob@tolvane.test>\r\nTo: alice@tolvane.test\r\nSubject: huge\r\n"
        "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\nMessage-ID: <huge." +
        QByteArray::number(QRandomGenerator::global()->generate()) +
        "@tolvane.test>\r\nIn-Reply-To: <parent@tolvane.test>\r\nReferences: "
        "<root@tolvane.test> <parent@tolvane.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"mixed\"\r\n\r\n"
        "--mixed\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
        "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
        repeatLines("plain text that is far too long to download in full\r\n", 20 << 20) +
        "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
        "--alt--\r\n--mixed\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"blob.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        repeatLines("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\n",
                    20 << 20) +
        "--mixed--\r\n";
    // Checks the built message really is over 40 MiB, as the size-dependent checks below need.
    QVERIFY(raw.size() > 40 << 20);
    const AccountConfig account = _backend->freshAccount(QStringLiteral("huge"));
    DELIVER(account, "INBOX", raw);
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    const QList<MessagePtr> listed = runTask(session->fetchMessages(inbox()));
    QCOMPARE(listed.size(), 1);
    const MessagePtr envelope = listed.front();
    QVERIFY(!envelope->hasContent()); // over the list download limit
    // completeDownloadLimit is the threshold the listing goes by; this message is far above it.
    QVERIFY(*envelope->size() > completeDownloadLimit);
    // fetchContents must return a partial message marked by the partial-body header. It keeps the
    // headers, the UID and the small HTML part, and drops the oversized plain text.
    const MessagePtr partial = runTask(session->fetchContents(envelope, inbox()));
    QCOMPARE(partial->header(u"X-Tolvane-Partial-Body"), std::optional<QString>("1"));
    QVERIFY(partial->htmlText() && partial->htmlText()->contains(QLatin1String("HTML-MARKER")));
    QVERIFY(!partial->plainText());
    QCOMPARE(partial->subject(), QStringLiteral("huge"));
    QCOMPARE(partial->inReplyTo(), QStringLiteral("<parent@tolvane.test>"));
    QCOMPARE(partial->uid(), envelope->uid());
    // Under 1 MiB although the source is over 40 MiB, so neither 20 MiB part was included.
    QVERIFY(partial->toBytes().size() < 1 << 20);
    // Downloading the parts did not mark the message read.
    QVERIFY(
        !_backend->messages(account, "INBOX")->front().flags.contains(QStringLiteral("\\Seen")));
    session->dispose();
}

void SessionContract::sentMessageLandsInSentOnce()
{
    REQUIRE_BACKEND();
    const AccountConfig account = _backend->freshAccount(QStringLiteral("send"));
    MailSessionPtr session = _backend->makeSession(account);
    runTask(session->connect());
    // A random subject keeps this test's message apart from anything else in the account.
    const QString subject = QStringLiteral("sent %1").arg(QRandomGenerator::global()->generate());
    mail::MessageBuilder builder;
    builder.setFrom({account.senderAddress()})
        .setTo({mail::Address(account.email)})
        .setBcc({mail::Address(QStringLiteral("hidden@tolvane.test"))})
        .setSubject(subject)
        .setPlainText(QStringLiteral("Sent through the session."));
    // The message goes to the account's own address, so delivery shows up in its Inbox, and the
    // sender is the account's sender address.
    runTask(session->send(builder.build(), account.senderAddress()));
    // The copy is filed in the background, once, and read.
    QTRY_COMPARE_WITH_TIMEOUT(_backend->messages(account, "Sent")->size(), 1, 15000);
    QVERIFY(_backend->messages(account, "Sent")->front().flags.contains(QStringLiteral("\\Seen")));
    // Delivery reached the recipient (the account itself).
    QTRY_COMPARE_WITH_TIMEOUT(_backend->messages(account, "INBOX")->size(), 1, 15000);
    // Checked again after the Inbox delivery has arrived, so a second copy filed late in Sent
    // would show up as 2.
    QCOMPARE(_backend->messages(account, "Sent")->size(), 1);
    session->dispose();
}

} // namespace tolvane::testing
