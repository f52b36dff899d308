// The mail client against the private Dovecot: what users do, on a real server.
#include "mail/client/mail_client.h"
#include "mail/imap/errors.h"
#include "tests/servers/test_servers.h"
#include "tests/support/run_task.h"

#include <QSignalSpy>
#include <QtTest>

using namespace mail;
using namespace std::chrono_literals;
using tolvane::testing::DovecotServer;
using tolvane::testing::Servers;

// Each case runs against a real server with a user from freshUser and delivers its own mail, so
// counts and UIDs start from that user's empty mailboxes.
class TestMailClientDovecot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loginFailureKeepsServerText();
    void listsSpecialUseMailboxes();
    void pagesOfSixty();
    void moveAndUndo();
    void deleteGoesToTrash();
    void appendWithFlags();
    void searchInPages();
    void largeMessageStructureAndSection();
    void idlePushesNewMail();
    void uidValidityChangeReconnects();
    void kickedSessionReconnectsAndWatches();
    void capabilityPoorServer();
    void startTlsUpgrade();
    void startTlsRequiredOnServerWithoutTls();
};

namespace {

// A TLS server gets the imaps port with Tls, any other server the plain port with Plain. The
// servers' CA certificates are added to the client's trust.
MailClientSettings settingsFor(const Servers &servers, const DovecotServer &dovecot,
                               const QString &user)
{
    MailClientSettings s;
    s.label = user;
    s.host = dovecot.host;
    s.port = dovecot.tls ? dovecot.imapsPort : dovecot.imapPort;
    s.security = dovecot.tls ? imap::Security::Tls : imap::Security::Plain;
    s.userName = user;
    s.password = servers.password(user);
    s.extraCaCertificates = servers.caCertificates();
    s.reconnectDelay = 50ms;
    s.watchResumeDelay = 0ms;
    return s;
}

QByteArray rawMessage(const QString &subject, const QByteArray &body = "Hello.\r\n")
{
    // The Message-ID is built from qHash of the subject, so each subject gets its own ID. Tests
    // find messages by subject.
    return "From: Bob <bob@tolvane.test>\r\nTo: alice@tolvane.test\r\nSubject: " +
           subject.toUtf8() + "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" +
           QByteArray::number(qHash(subject)) + "@tolvane.test>\r\n\r\n" + body;
}

// A macro, not a function, because QVERIFY2 returns from the enclosing test function on failure.
// do/while(false) makes it usable as one statement.
#define DELIVER(dovecot, user, mailbox, raw)                                                       \
    do {                                                                                           \
        const auto outcome = (dovecot).deliver((user), (mailbox), (raw));                          \
        QVERIFY2(outcome.ok(), qPrintable(outcome.error));                                         \
    } while (false)

Mailbox inbox()
{
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), MailboxFlag::inbox);
}

} // namespace

void TestMailClientDovecot::loginFailureKeepsServerText()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    MailClientSettings s = settingsFor(servers, servers.dovecot(), servers.freshUser("badlogin"));
    s.password = QStringLiteral("wrong");
    MailClient client(s);
    try {
        runTask(client.connectToServer());
        QFAIL("signed in with a wrong password");
    } catch (const ImapLoginError &e) {
        // The same text the scripted case expects, here produced by the real server.
        QCOMPARE(e.message(), QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
    }
}

void TestMailClientDovecot::listsSpecialUseMailboxes()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    MailClient client(settingsFor(servers, servers.dovecot(), servers.freshUser("list")));
    runTask(client.connectToServer());
    const QList<Mailbox> mailboxes = runTask(client.listMailboxes());
    // Each special-use flag has to resolve to its standard path after listMailboxes.
    const std::pair<MailboxFlag, QString> expected[] = {
        {MailboxFlag::inbox, "INBOX"},   {MailboxFlag::sent, "Sent"},
        {MailboxFlag::drafts, "Drafts"}, {MailboxFlag::trash, "Trash"},
        {MailboxFlag::junk, "Junk"},     {MailboxFlag::archive, "Archive"}};
    for (const auto &[flag, path] : expected) {
        const auto found = client.mailboxWithFlag(flag);
        QVERIFY2(found, qPrintable(path));
        QCOMPARE(found->path, path);
    }
    // mailboxes() has to hold exactly what listMailboxes returned, with no duplicates or
    // leftovers.
    QCOMPARE(client.mailboxes().size(), mailboxes.size());
}

void TestMailClientDovecot::pagesOfSixty()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("pages");
    for (int i = 1; i <= 130; ++i)
        DELIVER(dovecot, user, "INBOX", rawMessage(QStringLiteral("page message %1").arg(i)));
    MailClient client(settingsFor(servers, dovecot, user));
    runTask(client.connectToServer());
    const auto first = runTask(client.fetchMessages(inbox(), FetchPreference::envelope, 1));
    const auto second = runTask(client.fetchMessages(inbox(), FetchPreference::envelope, 2));
    const auto third = runTask(client.fetchMessages(inbox(), FetchPreference::envelope, 3));
    // 130 messages in pages of 60 gives 60, 60 and 10. Newest first puts message 130 at the front
    // of page 1 and message 1 at the back of page 3.
    QCOMPARE(first.size(), 60);
    QCOMPARE(second.size(), 60);
    QCOMPARE(third.size(), 10);
    QCOMPARE(*first.front()->subject(), QStringLiteral("page message 130"));
    QCOMPARE(*third.back()->subject(), QStringLiteral("page message 1"));
    // UIDs 1 to 130 were assigned, so UIDNEXT is 131.
    QCOMPARE(*client.selectedMailbox()->uidNext, qint64(131));
    // The server reports mod-sequences, and the client keeps them on both the mailbox and each
    // message.
    QVERIFY(client.selectedMailbox()->highestModSequence);
    QVERIFY(first.front()->modSequence());
    QVERIFY(runTask(client.fetchMessages(inbox(), FetchPreference::envelope, 4)).isEmpty());
}

void TestMailClientDovecot::moveAndUndo()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("move");
    DELIVER(dovecot, user, "INBOX", rawMessage("to archive"));
    DELIVER(dovecot, user, "INBOX", rawMessage("stays"));
    MailClient client(settingsFor(servers, dovecot, user));
    runTask(client.connectToServer());
    runTask(client.listMailboxes());
    // UID 1 is "to archive", the first message delivered.
    const auto record = runTask(client.archiveMessages(inbox(), MessageSequence::uids({1})));
    QVERIFY(record);
    // Counts are read on the server side, not through the client.
    QCOMPARE(dovecot.status(user, "INBOX")->messages, 1u);
    QCOMPARE(dovecot.status(user, "Archive")->messages, 1u);
    runTask(client.undo(*record));
    QCOMPARE(dovecot.status(user, "INBOX")->messages, 2u);
    QCOMPARE(dovecot.status(user, "Archive")->messages, 0u);
}

void TestMailClientDovecot::deleteGoesToTrash()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("delete");
    DELIVER(dovecot, user, "INBOX", rawMessage("to trash"));
    MailClient client(settingsFor(servers, dovecot, user));
    runTask(client.connectToServer());
    const auto record = runTask(client.deleteMessages(inbox(), MessageSequence::uids({1})));
    QVERIFY(record);
    QCOMPARE(dovecot.status(user, "INBOX")->messages, 0u);
    QCOMPARE(dovecot.status(user, "Trash")->messages, 1u);
    // Deleting from the Trash only marks the message.
    const Mailbox trash = *client.mailboxWithFlag(MailboxFlag::trash);
    const auto second =
        runTask(client.deleteMessages(trash, MessageSequence::uids({record->targetUids})));
    QVERIFY(second);
    QCOMPARE(second->kind, UndoRecord::Kind::markedDeleted);
    const auto stored = dovecot.messages(user, "Trash");
    QCOMPARE(stored->size(), 1);
    // The message is still there, only flagged; nothing was expunged.
    QVERIFY(stored->front().flags.contains("\\Deleted"));
}

void TestMailClientDovecot::appendWithFlags()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("append");
    MailClient client(settingsFor(servers, dovecot, user));
    runTask(client.connectToServer());
    runTask(client.listMailboxes());
    const Mailbox sent = *client.mailboxWithFlag(MailboxFlag::sent);
    const auto uid =
        runTask(client.appendMessage(sent, rawMessage("sent copy"), {QStringLiteral("\\Seen")}));
    QVERIFY(uid);
    const auto stored = dovecot.messages(user, "Sent");
    QCOMPARE(stored->size(), 1);
    // The UID the client returns is the one the server stored.
    QCOMPARE(qint64(stored->front().uid), *uid);
    QVERIFY(stored->front().flags.contains("\\Seen"));
    const Mailbox created = runTask(client.createMailbox(QStringLiteral("Projekte/Entw\u00fcrfe")));
    // The client sends the name in IMAP's modified UTF-7, while the server lists it decoded.
    QCOMPARE(created.encodedPath, QStringLiteral("Projekte/Entw&APw-rfe"));
    QVERIFY(dovecot.mailboxes(user)->contains(QStringLiteral("Projekte/Entw\u00fcrfe")));
}

void TestMailClientDovecot::searchInPages()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("search");
    for (int i = 1; i <= 30; ++i)
        DELIVER(dovecot, user, "INBOX", rawMessage(QStringLiteral("needle %1").arg(i)));
    for (int i = 1; i <= 5; ++i)
        DELIVER(dovecot, user, "INBOX", rawMessage(QStringLiteral("hay %1").arg(i)));
    MailClient client(settingsFor(servers, dovecot, user));
    runTask(client.connectToServer());
    MailSearch search;
    search.query = QStringLiteral("needle");
    search.type = SearchQueryType::subject;
    search.since = QDate(2000, 1, 1);
    SearchResult result = runTask(client.searchMessages(inbox(), search));
    QCOMPARE(result.matchCount(), qint64(30));
    QCOMPARE(result.messages.size(), 25);
    QCOMPARE(*result.messages.front()->subject(), QStringLiteral("needle 30"));
    const auto next = runTask(client.fetchNextSearchPage(result));
    QCOMPARE(next.size(), 5);
    QVERIFY(!result.hasNextPage());
}

void TestMailClientDovecot::largeMessageStructureAndSection()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("large");
    QByteArray attachment;
    const QByteArray line = QByteArray(76, 'A') + "\r\n";
    // Lines of 76 characters until the data reaches 30 MiB, so the message is larger than a small
    // buffer could hold.
    while (attachment.size() < 30 * 1024 * 1024)
        attachment += line;
    const QByteArray body =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe text part.\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\n" +
        attachment + "--b--\r\n";
    const QByteArray raw =
        "From: Bob <bob@tolvane.test>\r\nTo: alice@tolvane.test\r\nSubject: large\r\n"
        "Message-ID: <large@tolvane.test>\r\n" +
        body;
    DELIVER(dovecot, user, "INBOX", raw);
    MailClient client(settingsFor(servers, dovecot, user));
    runTask(client.connectToServer());
    const auto messages = runTask(client.fetchMessages(inbox(), FetchPreference::bodyStructure));
    QCOMPARE(messages.size(), 1);
    const MessagePtr message = messages.front();
    QVERIFY(*message->size() > 30 * 1024 * 1024);
    const BodyPart *root = message->parts();
    QVERIFY(root);
    QCOMPARE(root->children.size(), 2);
    // Section numbers follow part order under the multipart root.
    QCOMPARE(root->children[0].section, QStringLiteral("1"));
    QCOMPARE(root->children[1].section, QStringLiteral("2"));
    QCOMPARE(*root->children[1].disposition, QStringLiteral("attachment"));
    QVERIFY(*root->children[1].size >= 30 * 1024 * 1024);
    QCOMPARE(runTask(client.fetchMessagePart(inbox(), message, QStringLiteral("1"))),
             QByteArray("The text part."));
    const QByteArray big = runTask(client.fetchMessagePart(inbox(), message, QStringLiteral("2")));
    QCOMPARE(big.size(), attachment.size() - 2); // the last CRLF belongs to the boundary
    // Downloading parts must not mark the message read.
    QVERIFY(!dovecot.messages(user, "INBOX")->front().flags.contains("\\Seen"));
    // The first bytes only, for a bounded download.
    const MessagePtr head = runTask(client.fetchMessageContents(inbox(), message, 4096));
    QCOMPARE(head->content()->bytes().size(), 4096);
    QCOMPARE(*head->subject(), QStringLiteral("large"));
}

void TestMailClientDovecot::idlePushesNewMail()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("idle");
    DELIVER(dovecot, user, "INBOX", rawMessage("old"));
    MailClient client(settingsFor(servers, dovecot, user));
    QList<MessagePtr> loaded;
    QObject::connect(&client, &MailClient::messageLoaded,
                     [&](const MessagePtr &m, const Mailbox &box) {
                         // A failing QCOMPARE here returns only from the lambda and skips the
                         // append, so the wait below fails instead.
                         QCOMPARE(box.encodedPath, QStringLiteral("INBOX"));
                         loaded << m;
                     });
    runTask(client.connectToServer());
    runTask(client.startWatching());
    // Work in another folder must not stop the Inbox watch.
    runTask(client.fetchMessages(*client.mailboxWithFlag(MailboxFlag::archive),
                                 FetchPreference::envelope));
    DELIVER(dovecot, user, "INBOX", rawMessage("pushed"));
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
    QCOMPARE(*loaded.front()->subject(), QStringLiteral("pushed"));
    QVERIFY(loaded.front()->hasContent());
}

void TestMailClientDovecot::uidValidityChangeReconnects()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("uidvalidity");
    DELIVER(dovecot, user, "INBOX", rawMessage("one"));
    MailClient client(settingsFor(servers, dovecot, user));
    QSignalSpy lost(&client, &MailClient::connectionLost);
    QSignalSpy back(&client, &MailClient::connectionReestablished);
    runTask(client.connectToServer());
    const Mailbox before = runTask(client.selectInbox());
    runTask(client.startWatching());
    // A UID validity the INBOX never had before, changed on the server behind the client's back.
    const quint32 changed = quint32(*before.uidValidity + 1000);
    const auto outcome = dovecot.setUidValidity(user, "INBOX", changed);
    QVERIFY2(outcome.ok(), qPrintable(outcome.error));
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, 10000);
    // After reconnecting, the client holds the new UID validity.
    QCOMPARE(*client.selectedMailbox()->uidValidity, qint64(changed));
}

void TestMailClientDovecot::kickedSessionReconnectsAndWatches()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    const QString user = servers.freshUser("kick");
    MailClient client(settingsFor(servers, dovecot, user));
    QSignalSpy lost(&client, &MailClient::connectionLost);
    QSignalSpy back(&client, &MailClient::connectionReestablished);
    QList<MessagePtr> loaded;
    QObject::connect(&client, &MailClient::messageLoaded,
                     [&](const MessagePtr &m, const Mailbox &) { loaded << m; });
    runTask(client.connectToServer());
    runTask(client.startWatching());
    const auto outcome = dovecot.kick(user);
    QVERIFY2(outcome.ok(), qPrintable(outcome.error));
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
    QVERIFY(lost.front().front().toString().contains(QLatin1String("Connection")));
    QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, 10000);
    // Delivered only after reconnecting, so messageLoaded proves the watch resumed.
    DELIVER(dovecot, user, "INBOX", rawMessage("after kick"));
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
    // The Inbox holds only the message delivered after the kick.
    QCOMPARE(runTask(client.fetchMessages(inbox(), FetchPreference::envelope)).size(), 1);
}

void TestMailClientDovecot::capabilityPoorServer()
{
    // Without MOVE, UIDPLUS and IDLE: moves copy and mark, nothing is expunged or undoable, and
    // the watch polls.
    TOLVANE_REQUIRE_SERVERS(servers);
    // A server without the MOVE, UIDPLUS and IDLE extensions.
    const DovecotServer &dovecot = servers.dovecot("no-extensions");
    const QString user = servers.freshUser("poor");
    DELIVER(dovecot, user, "INBOX", rawMessage("poor one"));
    MailClientSettings s = settingsFor(servers, dovecot, user);
    // Without IDLE the watch polls, and 200 ms keeps the wait short.
    s.pollInterval = 200ms;
    MailClient client(s);
    runTask(client.connectToServer());
    QVERIFY(!client.hasCapability("MOVE"));
    QVERIFY(!client.hasCapability("IDLE"));
    runTask(client.listMailboxes());
    const auto record = runTask(client.archiveMessages(inbox(), MessageSequence::uids({1})));
    QVERIFY(!record);
    QCOMPARE(dovecot.status(user, "Archive")->messages, 1u);
    const auto left = dovecot.messages(user, "INBOX");
    QCOMPARE(left->size(), 1);
    // The copy landed in Archive, and the original stays in INBOX with \Deleted set.
    QVERIFY(left->front().flags.contains("\\Deleted"));

    QList<MessagePtr> loaded;
    QObject::connect(&client, &MailClient::messageLoaded,
                     [&](const MessagePtr &m, const Mailbox &) { loaded << m; });
    runTask(client.startWatching());
    DELIVER(dovecot, user, "INBOX", rawMessage("polled"));
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
    QCOMPARE(*loaded.front()->subject(), QStringLiteral("polled"));
}

void TestMailClientDovecot::startTlsUpgrade()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot();
    MailClientSettings s = settingsFor(servers, dovecot, servers.freshUser("starttls"));
    // The plain port with StartTls, so the connection is upgraded in place.
    s.port = dovecot.imapPort;
    s.security = imap::Security::StartTls;
    MailClient client(s);
    runTask(client.connectToServer());
    QVERIFY(client.isConnected());
    QVERIFY(!runTask(client.listMailboxes()).isEmpty());
}

void TestMailClientDovecot::startTlsRequiredOnServerWithoutTls()
{
    TOLVANE_REQUIRE_SERVERS(servers);
    const DovecotServer &dovecot = servers.dovecot("no-tls");
    MailClientSettings s = settingsFor(servers, dovecot, servers.freshUser("notls"));
    // settingsFor gave the plain port; StartTls is demanded on a server without TLS.
    s.security = imap::Security::StartTls;
    MailClient client(s);
    // The failure must be thrown as ImapError and leave the client disconnected.
    QVERIFY_THROWS_EXCEPTION(ImapError, runTask(client.connectToServer()));
    QVERIFY(!client.isConnected());
}

QTEST_GUILESS_MAIN(TestMailClientDovecot)
#include "tst_mail_client_dovecot.moc"
