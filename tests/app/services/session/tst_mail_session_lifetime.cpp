// The mail session's lifetime against scripted IMAP servers: what happens to the callers of
// queued and running operations when the store disposes of the session or lets go of it, when
// it does so in the middle of connecting, and to events that arrive afterwards. A scripted
// server can stay silent at exactly the command that must be in flight.
#include "app/services/session/mail_session.h"
#include "base/log.h"
#include "mail/imap/errors.h"
#include "tests/mail/imap/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QtTest>

#include <functional>

using namespace tolvane;
using namespace std::chrono_literals;
using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

namespace {

QStringList login()
{
    return {"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "C: A1 LOGIN \"u\" \"p\"",
            "S: A1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in"};
}

QStringList selectLines(int tag, const QString &name, int exists, int uidNext)
{
    const QString t = QStringLiteral("A%1").arg(tag);
    return {"C: " + t + " SELECT \"" + name + "\"", QStringLiteral("S: * %1 EXISTS").arg(exists),
            "S: * OK [UIDVALIDITY 7] ok", QStringLiteral("S: * OK [UIDNEXT %1] ok").arg(uidNext),
            "S: " + t + " OK [READ-WRITE] done"};
}

// Login, then the watch's listing and Inbox selection (tags A1 to A3).
QStringList opening()
{
    QStringList s = login();
    s << "C: A2 LIST \"\" \"*\""
      << "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\""
      << "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\""
      << "S: * LIST (\\HasNoChildren \\Trash) \"/\" \"Trash\""
      << "S: A2 OK done";
    s << selectLines(3, "INBOX", 1, 100);
    return s;
}

Mailbox inbox()
{
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), MailboxFlag::inbox);
}

Mailbox archive()
{
    return Mailbox::fromEncodedPath(QStringLiteral("Archive"), QChar('/'), MailboxFlag::archive);
}

MessagePtr withUid(qint64 uid)
{
    MessagePtr m = mail::Message::create();
    m->setUid(uid);
    return m;
}

std::shared_ptr<MailSession> makeSession(FakeServer &server,
                                         std::chrono::milliseconds responseTimeout = 30s,
                                         std::chrono::milliseconds pollInterval = 120s,
                                         MailSessionLimits limits = {})
{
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
    environment.adjustImapClient = [factory, responseTimeout,
                                    pollInterval](mail::MailClientSettings &s) {
        s.transportFactory = factory;
        s.pollInterval = pollInterval;
        s.responseTimeout = responseTimeout;
        s.reconnectDelay = 1ms;
        s.watchResumeDelay = 0ms;
    };
    return std::make_shared<MailSession>(account, MailSessionServices{}, environment);
}

// Where a task has got to; `failure` holds the error text once it failed.
struct Outcome
{
    bool ended = false;
    bool failed = false;
    QString failure;
};

// Runs `task` without waiting, recording how it ends; nothing it throws escapes.
template <typename T>
QCoro::Task<void> watchTask(QCoro::Task<T> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        outcome->failed = true;
        outcome->failure = QString::fromUtf8(e.what());
    } catch (...) {
        outcome->failed = true;
    }
    outcome->ended = true;
}

template <typename T> std::shared_ptr<Outcome> start(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome>();
    watchTask(std::move(task), outcome);
    return outcome;
}

// One operation of the session, started on it; whether its caller sees a failure when the
// session is gone (markSeen never fails).
struct Operation
{
    const char *name;
    std::function<std::shared_ptr<Outcome>(MailSession &)> start;
    bool fails = true;
};

QList<Operation> operations()
{
    return {
        {"fetchMessages", [](MailSession &s) { return start(s.fetchMessages(archive())); }},
        {"fetchNewMessages",
         [](MailSession &s) { return start(s.fetchNewMessages(archive(), 3, false)); }},
        {"fetchContents",
         [](MailSession &s) { return start(s.fetchContents(withUid(1), archive())); }},
        {"searchMailbox",
         [](MailSession &s) {
             return start(s.searchMailbox(archive(), QStringLiteral("x"),
                                          mail::SearchQueryType::subject, std::nullopt));
         }},
        {"markSeen", [](MailSession &s) { return start(s.markSeen(withUid(1), archive(), true)); },
         false},
        {"markFlagged",
         [](MailSession &s) { return start(s.markFlagged(withUid(1), true, archive())); }},
        {"deleteMessages",
         [](MailSession &s) { return start(s.deleteMessages({withUid(1)}, archive())); }},
        {"markMailboxRead",
         [](MailSession &s) { return start(s.markMailboxRead(archive(), 7, std::nullopt)); }},
        {"listMailboxes", [](MailSession &s) { return start(s.listMailboxes()); }},
    };
}

} // namespace

class TestMailSessionLifetime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void disposeEndsRunningAndQueuedCallers();
    void operationsAfterDispose_data();
    void operationsAfterDispose();
    void disposeDuringConnect();
    void releasedWhileOperationRuns();
    void eventsAfterDisposeAndRelease();
    void newMailAfterInboxChosenByPath();
    void releasedWhileTimedOutDownloadRuns();
};

void TestMailSessionLifetime::disposeEndsRunningAndQueuedCallers()
{
    // A page fetch is in flight (the server never answers it) and one of every queued kind waits
    // behind it. Disposing must end every caller at once: the waiting ones without a single
    // command more on the wire, the running one because its connection goes.
    FakeServer server;
    QStringList script = opening();
    script << "C: A4 FETCH 1:1 (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE "
              "BODY.PEEK[HEADER.FIELDS (REFERENCES)])";
    server.addScript(script);
    auto session = makeSession(server);
    runTask(session->connect());
    auto running = start(session->fetchMessages(inbox()));
    QTRY_VERIFY(server.allScriptsDone());
    QList<std::pair<QString, std::shared_ptr<Outcome>>> waiting;
    QList<bool> fails;
    for (const Operation &op : operations()) {
        if (QByteArray(op.name) == "listMailboxes")
            continue; // not queued
        waiting.append({QString::fromLatin1(op.name), op.start(*session)});
        fails.append(op.fails);
    }
    LogCapture log;
    session->dispose();
    QTRY_VERIFY_WITH_TIMEOUT(running->ended, 2000);
    QVERIFY(running->failed);
    for (qsizetype i = 0; i < waiting.size(); ++i) {
        const auto &[name, outcome] = waiting[i];
        QTRY_VERIFY2_WITH_TIMEOUT(outcome->ended, qPrintable(name), 2000);
        QVERIFY2(outcome->failed == fails[i], qPrintable(name + ": " + outcome->failure));
    }
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    QCOMPARE(server.connectionCount(), 1); // nothing reconnected for the queued work
    const QByteArray written = server.written(0);
    QVERIFY2(!written.contains("SELECT \"Archive\""), written.constData());
}

void TestMailSessionLifetime::operationsAfterDispose_data()
{
    QTest::addColumn<int>("index");
    const auto all = operations();
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(all[i].name) << i;
}

void TestMailSessionLifetime::operationsAfterDispose()
{
    // Called on a disposed session, an operation ends with a failure its caller can show (or, for
    // markSeen, quietly) and never opens a connection again.
    QFETCH(int, index);
    const Operation op = operations()[index];
    FakeServer server;
    server.addScript(opening());
    auto session = makeSession(server);
    runTask(session->connect());
    QTRY_VERIFY(server.allScriptsDone());
    session->dispose();
    LogCapture log;
    auto outcome = op.start(*session);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->ended, 2000);
    QVERIFY2(outcome->failed == op.fails, qPrintable(outcome->failure));
    QCOMPARE(server.connectionCount(), 1);
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    QVERIFY(!session->isConnected());
}

void TestMailSessionLifetime::disposeDuringConnect()
{
    // The server greets and then never answers the login. Disposing must end the waiting
    // connect at once instead of leaving the caller (and the socket) to the response time-out,
    // and a later connect must not start another one.
    FakeServer server;
    server.addScript(
        {"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "C: A1 LOGIN \"u\" \"p\""});
    auto session = makeSession(server, 60s);
    auto connecting = start(session->connect());
    QTRY_VERIFY(server.allScriptsDone());
    QElapsedTimer clock;
    clock.start();
    session->dispose();
    QTRY_VERIFY_WITH_TIMEOUT(connecting->ended, 5000);
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(connecting->failed);
    QVERIFY(!session->isConnected());
    QVERIFY(!session->imapClient());
    auto again = start(session->connect());
    QTRY_VERIFY_WITH_TIMEOUT(again->ended, 2000);
    QVERIFY(again->failed);
    QCOMPARE(server.connectionCount(), 1);
}

void TestMailSessionLifetime::releasedWhileOperationRuns()
{
    // The store lets go of the session while a fetch waits for the server: the fetch still
    // delivers to its caller, and the session goes once the work is done.
    FakeServer server;
    QStringList script = opening();
    script << selectLines(4, "Archive", 3, 9)
           << "C: A5 UID FETCH 4:* (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE "
              "BODY.PEEK[HEADER.FIELDS (REFERENCES)])"
           << "S: * 3 FETCH (UID 4 FLAGS () RFC822.SIZE 900000 ENVELOPE (NIL \"new\" NIL NIL NIL "
              "NIL NIL NIL NIL \"<n4@x>\"))"
           << "S: A5 OK done" << selectLines(6, "Archive", 3, 9)
           << "C: A7 UID STORE 4 +FLAGS.SILENT (\\Flagged)"
           << "S: A7 OK done";
    server.addScript(script);
    auto session = makeSession(server);
    runTask(session->connect());
    std::weak_ptr<MailSession> weak = session;
    auto fetching = session->fetchNewMessages(archive(), 3, false);
    auto queued = start(session->markFlagged(withUid(4), true, archive()));
    session.reset();
    const QList<MessagePtr> found = runTask(std::move(fetching));
    QCOMPARE(found.size(), 1);
    // Queued work keeps the session: the flag change behind the fetch still runs.
    QTRY_VERIFY_WITH_TIMEOUT(queued->ended, 2000);
    QVERIFY2(!queued->failed, qPrintable(queued->failure));
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 2000);
}

void TestMailSessionLifetime::eventsAfterDisposeAndRelease()
{
    // The client's events may still come after dispose (the disconnect runs in the background)
    // and after the session itself is gone (the client is deleted later): none may reach the
    // streams or touch the session.
    FakeServer server;
    QStringList script = opening();
    script << "C: A4 LOGOUT"
           << "S: * BYE Logging out"
           << "S: A4 OK Logout completed.";
    server.addScript(script);
    auto session = makeSession(server);
    runTask(session->connect());
    QTRY_VERIFY(server.written(0).contains("A3 SELECT")); // the watch is on the Inbox
    int restored = 0;
    QList<MessagePtr> arrived;
    StreamSubscription a = session->connectionRestored().listen([&] { ++restored; });
    StreamSubscription b =
        session->newMessages().listen([&](const MessagePtr &m) { arrived.append(m); });
    QPointer<mail::MailClient> client = session->imapClient();
    session->dispose();
    Q_EMIT client->connectionLost(QStringLiteral("Connection reset."));
    Q_EMIT client->connectionReestablished();
    Q_EMIT client->messageLoaded(withUid(9), inbox());
    QCOMPARE(restored, 0);
    QVERIFY(arrived.isEmpty());
    QVERIFY(!session->isConnected());
    session.reset();
    if (client) {
        Q_EMIT client->connectionLost(QStringLiteral("Connection reset."));
        Q_EMIT client->connectionReestablished();
        Q_EMIT client->messageLoaded(withUid(10), inbox());
    }
    QCOMPARE(restored, 0);
    QVERIFY(arrived.isEmpty());
    QTRY_VERIFY(!client);
}

void TestMailSessionLifetime::newMailAfterInboxChosenByPath()
{
    // A caller names the Inbox by its path only (a mailbox without flags, as the background check
    // builds it); the watch then finds new mail in the Inbox it sees already selected. The new
    // message must still be passed on: it comes from the Inbox, whatever flags the caller's copy
    // of that mailbox carried.
    FakeServer server;
    QStringList script = opening();
    script << selectLines(4, "INBOX", 1, 100) << "C: A5 NOOP"
           << "S: * 2 EXISTS"
           << "S: A5 OK done"
           << "C: A6 UID FETCH 100:* (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE "
              "BODY.PEEK[HEADER.FIELDS (REFERENCES)])"
           << "S: * 2 FETCH (UID 100 FLAGS () RFC822.SIZE 900000 ENVELOPE (NIL \"new\" NIL NIL "
              "NIL NIL NIL NIL NIL \"<n100@x>\"))"
           << "S: A6 OK done";
    server.addScript(script);
    auto session = makeSession(server, 30s, 300ms);
    runTask(session->connect());
    QList<MessagePtr> arrived;
    StreamSubscription sub =
        session->newMessages().listen([&](const MessagePtr &m) { arrived.append(m); });
    const Mailbox byPath = Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), {});
    QVERIFY(runTask(session->fetchNewMessages(byPath, 99, false)).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(server.allScriptsDone(), 3000);
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    QTRY_COMPARE(arrived.size(), 1);
    QCOMPARE(arrived.front()->uid(), std::optional<qint64>(100));
}

void TestMailSessionLifetime::releasedWhileTimedOutDownloadRuns()
{
    // The body download times out for its caller but goes on on the wire; then the store lets go
    // of the session. The client goes with it while that request is still unanswered: the
    // request must end with its connection, touching nothing that is gone.
    FakeServer server;
    QStringList script = opening();
    script << selectLines(4, "INBOX", 1, 100)
           << "C: A5 UID FETCH 1 (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE "
              "BODY.PEEK[]<0.26214400>)";
    server.addScript(script);
    MailSessionLimits limits;
    limits.completeDownload = 50ms;
    auto session = makeSession(server, 30s, 120s, limits);
    runTask(session->connect());
    std::weak_ptr<MailSession> weak = session;
    QPointer<mail::MailClient> client = session->imapClient();
    MessagePtr message = withUid(1);
    message->setSize(100);
    bool timedOut = false;
    try {
        runTask(session->fetchContents(message, inbox()));
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    QVERIFY(timedOut);
    QTRY_VERIFY(server.allScriptsDone());
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join('\n')));
    session.reset();
    QTRY_VERIFY(weak.expired());
    QTRY_VERIFY(!client);
}

QTEST_GUILESS_MAIN(TestMailSessionLifetime)
#include "tst_mail_session_lifetime.moc"
