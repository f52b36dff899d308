// The mail client against scripted servers: the exact commands of paging, moves, deletion,
// undo, the watch and reconnection, and the faults the client must not repeat.
#include "mail/client/mail_client.h"
#include "mail/imap/errors.h"
#include "tests/mail/imap/fake_server.h"
#include "tests/support/run_task.h"

#include <QSignalSpy>
#include <QtTest>

using namespace mail;
using namespace std::chrono_literals;

// Each slot is one test case, and each case builds its own Fixture with its own scripted server,
// so no connection or client state carries from one case to the next.
class TestMailClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pagesCountFromTheNewest();
    void openUidRangeDropsOlderMessage();
    void partDownloadDoesNotMarkRead();
    void moveWithoutMoveCapability();
    void moveWithoutCopyUidIsNotUndoable();
    void deleteWithoutTrashMarksDeleted();
    void deleteMovesToTrashAndUndoes();
    void watchReselectsInboxAfterOtherWork();
    void newMailDuringIdleIsLoaded();
    void reconnectsAfterDrop();
    void refusedConnectionSaysConnection();
    void loginRefusalKeepsServerText();
    void searchPages();
    void expiringTokenIsRefreshed();
};

namespace {

// The item list the client is expected to send for FetchPreference::envelope. Scripts embed it in
// their expected "C:" lines, so it has to match the client's command text exactly.
const QString envelopeItems = QStringLiteral("(UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE "
                                             "BODY.PEEK[HEADER.FIELDS (REFERENCES)])");

// Greeting, LOGIN and its tagged OK, always as tag A1. The given capabilities are appended after
// IMAP4rev1 in the OK, so login("MOVE UIDPLUS") makes the client see those extensions for the
// session, and login("") adds none.
QStringList login(const QString &capabilities)
{
    return {"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "C: A1 LOGIN \"u\" \"p\"",
            "S: A1 OK [CAPABILITY IMAP4rev1 " + capabilities + "] Logged in"};
}

// Builds the SELECT exchange with tag A<tag>. For example, selectInbox(2, 130, 300) gives the line
// 'C: A2 SELECT "INBOX"', then 130 EXISTS, UIDVALIDITY 7, UIDNEXT 300 and 'A2 OK [READ-WRITE]'.
QStringList selectInbox(int tag, int exists, int uidNext, int uidValidity = 7)
{
    const QString t = QStringLiteral("A%1").arg(tag);
    return {"C: " + t + " SELECT \"INBOX\"", QStringLiteral("S: * %1 EXISTS").arg(exists),
            QStringLiteral("S: * OK [UIDVALIDITY %1] ok").arg(uidValidity),
            QStringLiteral("S: * OK [UIDNEXT %1] ok").arg(uidNext),
            "S: " + t + " OK [READ-WRITE] done"};
}

QStringList select(int tag, const QString &name, int exists, int uidNext, int uidValidity = 7)
{
    QStringList s = selectInbox(tag, exists, uidNext, uidValidity);
    // Only the client's command line is rewritten to name another mailbox; the untagged replies
    // stay the same as for INBOX.
    s[0] = QStringLiteral("C: A%1 SELECT \"%2\"").arg(tag).arg(name);
    return s;
}

QString fetched(int sequence, int uid, const QString &subject = QStringLiteral("s"))
{
    // The Message-ID is built from the UID, so fetched(130, 299) carries <m299@x>, which
    // pagesCountFromTheNewest compares against.
    return QStringLiteral("S: * %1 FETCH (UID %2 FLAGS (\\Seen) RFC822.SIZE 100 ENVELOPE (NIL "
                          "\"%3\" NIL NIL NIL "
                          "NIL NIL NIL NIL \"<m%2@x>\"))")
        .arg(sequence)
        .arg(uid)
        .arg(subject);
}

QStringList listing(int tag, bool withTrash)
{
    const QString t = QStringLiteral("A%1").arg(tag);
    // The reply always contains INBOX and an \Archive mailbox. A \Trash mailbox is added only when
    // withTrash is set, which is how the delete tests choose between a move to Trash and a
    // \Deleted mark.
    QStringList s{"C: " + t + " LIST \"\" \"*\"", "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"",
                  "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\""};
    if (withTrash)
        s << "S: * LIST (\\HasNoChildren \\Trash) \"/\" \"Trash\"";
    s << "S: " + t + " OK done";
    return s;
}

// server is declared before client, so it is constructed first and destroyed last. The client gets
// its transport from server.factory().
struct Fixture
{
    FakeServer server;
    std::unique_ptr<MailClient> client;

    explicit Fixture(QList<QStringList> scripts,
                     std::function<void(MailClientSettings &)> adjust = {})
    {
        // Scripts are added in the order given. reconnectsAfterDrop passes two scripts, and the
        // second one opens with a fresh login.
        for (auto &script : scripts)
            server.addScript(script);
        MailClientSettings s;
        s.label = QStringLiteral("test");
        s.host = QStringLiteral("imap.test");
        s.userName = QStringLiteral("u");
        s.password = QStringLiteral("p");
        // A 1 ms reconnect delay and a zero watch resume delay keep the QTRY_ waits in the watch
        // and reconnect cases short.
        s.responseTimeout = 5s;
        s.reconnectDelay = 1ms;
        s.watchResumeDelay = 0ms;
        s.transportFactory = server.factory();
        // adjust runs after the defaults are set, so it can override any of them;
        // expiringTokenIsRefreshed uses it to add OAuth.
        if (adjust)
            adjust(s);
        client = std::make_unique<MailClient>(s);
    }
    // Joined into one text so it can serve as the failure message of QVERIFY2.
    QString errors() const { return server.errors().join('\n'); }
};

Mailbox inbox()
{
    // Built locally with the inbox flag and a '/' delimiter, without a LIST, so a test can address
    // INBOX before any listing happens.
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), MailboxFlag::inbox);
}

Mailbox named(const QString &name, MailboxFlags flags = {})
{
    return Mailbox::fromEncodedPath(name, QChar('/'), flags);
}

} // namespace

void TestMailClient::pagesCountFromTheNewest()
{
    // 130 messages: page 1 asks for sequence 71:130, the newest 60. Page 3 asks for 1:10, the 10
    // left after 60 + 60. The script answers with only some of the FETCH lines, so the sizes count
    // replies, not the range asked for.
    Fixture f({login("") + selectInbox(2, 130, 300) +
               QStringList{"C: A3 FETCH 71:130 " + envelopeItems, fetched(129, 290),
                           fetched(130, 299), "S: A3 OK done", "C: A4 FETCH 1:10 " + envelopeItems,
                           fetched(1, 5), "S: A4 OK done"}});
    runTask(f.client->connectToServer());
    const QList<MessagePtr> first =
        runTask(f.client->fetchMessages(inbox(), FetchPreference::envelope, 1));
    QCOMPARE(first.size(), 2);
    QCOMPARE(*first[0]->uid(), qint64(299)); // newest first
    QCOMPARE(*first[0]->envelope()->messageId, QStringLiteral("<m299@x>"));
    // Page 2 (11:70) is never requested. Page 3 is computed from the message count alone, without
    // fetching earlier pages first.
    const QList<MessagePtr> third =
        runTask(f.client->fetchMessages(inbox(), FetchPreference::envelope, 3));
    QCOMPARE(third.size(), 1);
    // Past the oldest message no command goes out.
    QVERIFY(runTask(f.client->fetchMessages(inbox(), FetchPreference::envelope, 4)).isEmpty());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

void TestMailClient::openUidRangeDropsOlderMessage()
{
    // "9:*" matches the highest message even when its UID is 3 (RFC 3501 6.4.8): without the
    // check, an old message would be reported as new mail on every check.
    Fixture f(
        {login("") + selectInbox(2, 3, 4) +
         QStringList{"C: A3 UID FETCH 9:* " + envelopeItems, fetched(3, 3), "S: A3 OK done"}});
    runTask(f.client->connectToServer());
    // uidsFrom(9) sends the open range 9:*. The server answers with UID 3, which is below 9, so
    // the client must drop it.
    const auto messages = runTask(f.client->fetchMessageSequence(
        inbox(), MessageSequence::uidsFrom(9), FetchPreference::envelope));
    QVERIFY(messages.isEmpty());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

void TestMailClient::partDownloadDoesNotMarkRead()
{
    // BODY.PEEK rather than BODY is what leaves \Seen untouched. The literal {5} carries exactly
    // the five bytes "hello".
    Fixture f({login("") + selectInbox(2, 3, 9) +
               QStringList{"C: A3 UID FETCH 5 (UID BODY.PEEK[1.2])",
                           "S: * 2 FETCH (UID 5 BODY[1.2] {5}\r\nhello)", "S: A3 OK done"}});
    runTask(f.client->connectToServer());
    // Only the UID is set, because the part fetch addresses the message by UID alone.
    auto message = Message::create();
    message->setUid(5);
    QCOMPARE(runTask(f.client->fetchMessagePart(inbox(), message, QStringLiteral("1.2"))),
             QByteArray("hello"));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

void TestMailClient::moveWithoutMoveCapability()
{
    // Without MOVE the copies are removed by UID EXPUNGE of exactly these UIDs: a bare EXPUNGE
    // would also remove messages that another client marked \Deleted.
    Fixture f(
        {login("UIDPLUS") + selectInbox(2, 5, 9) +
         QStringList{"C: A3 UID COPY 4:5 \"Archive\"", "S: A3 OK [COPYUID 77 4:5 20:21] done",
                     "C: A4 UID STORE 4:5 +FLAGS.SILENT (\\Deleted)", "S: A4 OK done",
                     "C: A5 UID EXPUNGE 4:5", "S: * 5 EXPUNGE", "S: * 4 EXPUNGE", "S: A5 OK done"} +
         select(6, "Archive", 2, 22, 77) +
         QStringList{"C: A7 UID COPY 20:21 \"INBOX\"", "S: A7 OK [COPYUID 7 20:21 9:10] done",
                     "C: A8 UID STORE 20:21 +FLAGS.SILENT (\\Deleted)", "S: A8 OK done",
                     "C: A9 UID EXPUNGE 20:21", "S: A9 OK done"}});
    runTask(f.client->connectToServer());
    const auto record =
        runTask(f.client->moveMessages(inbox(), MessageSequence::uids({4, 5}), named("Archive")));
    QVERIFY(record);
    QCOMPARE(record->targetUids, (std::vector<qint64>{20, 21}));
    QCOMPARE(record->targetUidValidity, qint64(77));
    // 5 EXISTS minus the two EXPUNGE replies leaves 3.
    QCOMPARE(*f.client->selectedMailbox()->messageCount, qint64(3));
    // Undo needs only the record: the target mailbox, its UIDs 20:21 and its UID validity.
    runTask(f.client->undo(*record));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

void TestMailClient::moveWithoutCopyUidIsNotUndoable()
{
    // MOVE without UIDPLUS gives no COPYUID. The target UIDs stay unknown, so moveMessages returns
    // an empty record.
    Fixture f({login("MOVE") + selectInbox(2, 5, 9) +
               QStringList{"C: A3 UID MOVE 4 \"Archive\"", "S: * 4 EXPUNGE", "S: A3 OK done"}});
    runTask(f.client->connectToServer());
    QVERIFY(
        !runTask(f.client->moveMessages(inbox(), MessageSequence::uids({4}), named("Archive"))));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

void TestMailClient::deleteWithoutTrashMarksDeleted()
{
    // No \Trash in the LIST reply, so delete only sets \Deleted on UID 2, and undo clears it. No
    // EXPUNGE is sent in either step.
    Fixture f({login("MOVE UIDPLUS") + listing(2, false) + selectInbox(3, 5, 9) +
               QStringList{"C: A4 UID STORE 2 +FLAGS.SILENT (\\Deleted)", "S: A4 OK done",
                           "C: A5 UID STORE 2 -FLAGS.SILENT (\\Deleted)", "S: A5 OK done"}});
    runTask(f.client->connectToServer());
    const auto record = runTask(f.client->deleteMessages(inbox(), MessageSequence::uids({2})));
    QVERIFY(record);
    QCOMPARE(record->kind, UndoRecord::Kind::markedDeleted);
    runTask(f.client->undo(*record));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

void TestMailClient::deleteMovesToTrashAndUndoes()
{
    // The COPYUID arrives in an untagged OK before the EXPUNGE, not in the tagged OK, and the
    // client still has to take the target UID 40 from it. Undo selects Trash (UIDVALIDITY 55) and
    // moves 40 back.
    Fixture f({login("MOVE UIDPLUS") + listing(2, true) + selectInbox(3, 5, 9) +
               QStringList{"C: A4 UID MOVE 3 \"Trash\"", "S: * OK [COPYUID 55 3 40] moved",
                           "S: * 3 EXPUNGE", "S: A4 OK done"} +
               select(5, "Trash", 1, 41, 55) +
               QStringList{"C: A6 UID MOVE 40 \"INBOX\"", "S: A6 OK [COPYUID 7 40 9] done"}});
    runTask(f.client->connectToServer());
    const auto record = runTask(f.client->deleteMessages(inbox(), MessageSequence::uids({3})));
    QVERIFY(record);
    QCOMPARE(record->kind, UndoRecord::Kind::moved);
    QCOMPARE(record->target.encodedPath, QStringLiteral("Trash"));
    runTask(f.client->undo(*record));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QVERIFY(f.server.allScriptsDone());
}

void TestMailClient::watchReselectsInboxAfterOtherWork()
{
    // Work on another folder leaves that folder selected; idling there would silently stop
    // new-mail events for the Inbox. The watch selects the Inbox again before it idles.
    Fixture f({login("IDLE") + listing(2, false) + selectInbox(3, 2, 9) +
               QStringList{"C: A4 IDLE", "S: + idling", "C: DONE", "S: A4 OK done"} +
               select(5, "Archive", 1, 3) +
               QStringList{"C: A6 FETCH 1:1 " + envelopeItems, fetched(1, 2), "S: A6 OK done"} +
               selectInbox(7, 2, 9) + QStringList{"C: A8 IDLE", "S: + idling"}});
    runTask(f.client->connectToServer());
    runTask(f.client->startWatching());
    // The first IDLE has to be on the wire before the fetch, so the fetch must end it with DONE
    // before it selects Archive.
    QTRY_COMPARE(f.server.written(0).count("IDLE"), 1);
    const auto messages =
        runTask(f.client->fetchMessages(named("Archive"), FetchPreference::envelope));
    QCOMPARE(messages.size(), 1);
    // The script ends with A7 reselecting INBOX and A8 IDLE, so finishing it proves the watch
    // idles on the Inbox again.
    QTRY_VERIFY(f.server.allScriptsDone());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
    QCOMPARE(f.client->selectedMailbox()->encodedPath, QStringLiteral("INBOX"));
    // What the fetch worked on is still known, for whoever records the folder's state after it.
    QVERIFY(f.client->previousSelection());
    QCOMPARE(f.client->previousSelection()->encodedPath, QStringLiteral("Archive"));
}

void TestMailClient::newMailDuringIdleIsLoaded()
{
    Fixture f(
        {login("IDLE") + listing(2, false) + selectInbox(3, 2, 9) +
         QStringList{"C: A4 IDLE", "S: + idling", "S: * 3 EXISTS", "C: DONE", "S: A4 OK done",
                     "C: A5 UID FETCH 9:* " + envelopeItems, fetched(3, 9, "new"), "S: A5 OK done",
                     "C: A6 UID FETCH 9 (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODY.PEEK[])",
                     "S: * 3 FETCH (UID 9 BODY[] {20}\r\nSubject: new\r\n\r\nhi\r\n)",
                     "S: A6 OK done", "C: A7 IDLE", "S: + idling"}});
    QList<std::pair<MessagePtr, Mailbox>> loaded;
    QObject::connect(f.client.get(), &MailClient::messageLoaded,
                     [&](const MessagePtr &m, const Mailbox &box) {
                         loaded.append({m, box});
                     });
    runTask(f.client->connectToServer());
    runTask(f.client->startWatching());
    QTRY_COMPARE(loaded.size(), 1);
    QCOMPARE(*loaded[0].first->uid(), qint64(9));
    QVERIFY(loaded[0].first->hasContent());
    QCOMPARE(loaded[0].second.encodedPath, QStringLiteral("INBOX"));
    QTRY_VERIFY(f.server.allScriptsDone());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

void TestMailClient::reconnectsAfterDrop()
{
    // The first connection receives BYE while idling. The second script logs in again with tags
    // restarting at A1 and has no LIST, so after reconnecting the client goes straight to SELECT
    // and IDLE.
    Fixture f({login("IDLE") + listing(2, false) + selectInbox(3, 2, 9) +
                   QStringList{"C: A4 IDLE", "S: + idling", "S: * BYE shutting down", "X"},
               login("IDLE") + selectInbox(2, 2, 9) + QStringList{"C: A3 IDLE", "S: + idling"}});
    QSignalSpy lost(f.client.get(), &MailClient::connectionLost);
    QSignalSpy back(f.client.get(), &MailClient::connectionReestablished);
    runTask(f.client->connectToServer());
    runTask(f.client->startWatching());
    QTRY_COMPARE(lost.size(), 1);
    // The first argument of connectionLost is the reason text.
    QVERIFY(lost[0][0].toString().contains(QLatin1String("Connection")));
    QTRY_COMPARE(back.size(), 1);
    QTRY_VERIFY(f.server.allScriptsDone());
    QVERIFY(f.client->isConnected());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

void TestMailClient::refusedConnectionSaysConnection()
{
    // No scripts are added; the only connection attempt is refused.
    Fixture f({});
    f.server.addRefusedConnection();
    try {
        runTask(f.client->connectToServer());
        QFAIL("connected");
    } catch (const ImapConnectionError &e) {
        QVERIFY(e.message().contains(QLatin1String("Connection")));
    }
    // A failed connect must leave the client disconnected, not half open.
    QVERIFY(!f.client->isConnected());
}

void TestMailClient::loginRefusalKeepsServerText()
{
    Fixture f({{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: A1 LOGIN \"u\" \"p\"",
                "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."}});
    try {
        runTask(f.client->connectToServer());
        QFAIL("connected");
    } catch (const ImapLoginError &e) {
        // The message is the server's text after the status word, response code included.
        QCOMPARE(e.message(), QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
    }
}

void TestMailClient::searchPages()
{
    // An untagged SEARCH reply listing UIDs 1 to 30.
    QString all = QStringLiteral("S: * SEARCH");
    for (int uid = 1; uid <= 30; ++uid)
        all += QStringLiteral(" %1").arg(uid);
    Fixture f(
        {login("") + selectInbox(2, 30, 31) +
         QStringList{"C: A3 UID SEARCH CHARSET UTF-8 SINCE 1-Feb-2024 FROM \"bob\"", all,
                     "S: A3 OK done", "C: A4 UID FETCH 6:30 " + envelopeItems, fetched(30, 30),
                     fetched(6, 6), "S: A4 OK done", "C: A5 UID FETCH 1:5 " + envelopeItems,
                     fetched(1, 1), "S: A5 OK done"}});
    runTask(f.client->connectToServer());
    MailSearch search;
    search.query = QStringLiteral("bob");
    search.type = SearchQueryType::from;
    search.since = QDate(2024, 2, 1);
    SearchResult result = runTask(f.client->searchMessages(inbox(), search));
    QCOMPARE(result.matchCount(), qint64(30));
    QCOMPARE(result.messages.size(), 2);
    QCOMPARE(*result.messages[0]->uid(), qint64(30));
    QVERIFY(result.hasNextPage());
    const auto next = runTask(f.client->fetchNextSearchPage(result));
    QCOMPARE(next.size(), 1);
    // fetchNextSearchPage both returns the new messages and appends them to result: 2 + 1 = 3.
    QCOMPARE(result.messages.size(), 3);
    QVERIFY(!result.hasNextPage());
    // With no page left, no command is sent; any extra command would show up in the server's
    // errors.
    QVERIFY(runTask(f.client->fetchNextSearchPage(result)).isEmpty());
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

void TestMailClient::expiringTokenIsRefreshed()
{
    // The XOAUTH2 initial response is the user and the bearer token, separated by \x01 and ended
    // by two of them, then base64-encoded. It must carry the refreshed token, not the stored one.
    const QByteArray initial = QByteArray("user=u\x01"
                                          "auth=Bearer fresh\x01\x01")
                                   .toBase64();
    int calls = 0;
    Fixture f({{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready",
                "C: A1 AUTHENTICATE XOAUTH2 " + QString::fromLatin1(initial),
                "S: A1 OK [CAPABILITY IMAP4rev1] ok"}},
              [&](MailClientSettings &s) {
                  // The stored token is still valid for 10 minutes, yet the client refreshes it
                  // before authenticating.
                  s.oauth = OAuthAccess{QStringLiteral("stale"),
                                        tolvane::now() + std::chrono::minutes(10)};
                  s.refreshToken = [&](OAuthAccess) -> QCoro::Task<std::optional<OAuthAccess>> {
                      ++calls;
                      co_return OAuthAccess{QStringLiteral("fresh"),
                                            tolvane::now() + std::chrono::hours(1)};
                  };
              });
    runTask(f.client->connectToServer());
    // Exactly one refresh for one connect.
    QCOMPARE(calls, 1);
    QCOMPARE(f.client->oauthAccess()->accessToken, QStringLiteral("fresh"));
    QVERIFY2(f.server.errors().isEmpty(), qPrintable(f.errors()));
}

QTEST_GUILESS_MAIN(TestMailClient)
#include "tst_mail_client.moc"
