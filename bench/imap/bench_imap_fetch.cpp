// Envelopes of 10,000 messages from the test Dovecot over TLS on loopback, into complete
// message objects, against the same FETCH read to its end by a bare TLS socket (parsing
// nothing) and by Python's imaplib. Starts the test servers itself when none are running.
#include "base/log.h"
#include "mail/client/mail_client.h"
#include "mail/client/message_mapping.h"
#include "tests/support/run_task.h"
#include "tests/servers/test_servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include <cstdio>

using namespace mail;
using tolvane::testing::Servers;

namespace {

constexpr int messageCount = 10'000;
constexpr int rounds = 5; // best of; ours and the raw transfer alternate so load hits both alike

// Reads every .txt file of the two groups in name order; unreadable files are skipped, and a
// missing directory gives an empty list.
QList<QByteArray> corpusMessages()
{
    QList<QByteArray> out;
    const QString root = qEnvironmentVariable("TOLVANE_CORPUS_DIR");
    for (const char *group : {"easy-ham-1", "spam-1"}) {
        QDir dir(root + '/' + QLatin1String(group));
        for (const QString &name :
             dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                out << file.readAll();
        }
    }
    return out;
}

// Builds a small distinct message for index i, used only when no corpus is found.
QByteArray fallbackMessage(int i)
{
    return "From: Sender " + QByteArray::number(i) + " <s" + QByteArray::number(i) +
           "@tolvane.test>\r\nTo: alice@tolvane.test\r\nSubject: Message number " +
           QByteArray::number(i) + "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" +
           QByteArray::number(i) + "@tolvane.test>\r\n\r\nBody.\r\n";
}

// Reads the answer to one FETCH from a bare TLS socket until its tagged OK; returns seconds.
double rawTransfer(const tolvane::testing::DovecotServer &dovecot, const Servers &servers,
                   const QString &user, const QByteArray &items)
{
    // Adds the test servers' CA certificates to the defaults so the TLS handshake accepts the test
    // server's certificate; a failure within 10 s ends the process through qFatal.
    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(servers.caCertificates());
    socket.setSslConfiguration(config);
    socket.connectToHostEncrypted(dovecot.host, dovecot.imapsPort);
    if (!socket.waitForEncrypted(10'000))
        qFatal("raw TLS connection failed: %s", qPrintable(socket.errorString()));
    // Waits until the marker has arrived; only the last 4096 bytes are kept, which bounds memory
    // while still catching a marker that is split across two reads.
    auto readUntil = [&](const QByteArray &marker) {
        QByteArray seen;
        while (!seen.contains(marker)) {
            if (!socket.waitForReadyRead(30'000))
                qFatal("raw socket: no answer");
            seen += socket.readAll();
            if (seen.size() > 4096)
                seen = seen.right(4096);
        }
    };
    // Sends the same login, ENABLE and SELECT that the client uses before it fetches, so that only
    // the FETCH falls inside the timed part.
    readUntil("\r\n");
    socket.write("a1 LOGIN \"" + user.toUtf8() + "\" \"" + servers.password(user).toUtf8() +
                 "\"\r\n");
    readUntil("a1 OK");
    socket.write("a2 ENABLE CONDSTORE\r\na3 SELECT INBOX\r\n");
    readUntil("a3 OK");
    QElapsedTimer timer;
    timer.start();
    // Asks for the same items over the same range, 1 to 10,000, as the client's fetchMessages, so
    // both read the same answer from the server.
    socket.write("a4 FETCH 1:" + QByteArray::number(messageCount) + ' ' + items + "\r\n");
    // Only the tail is kept: the tagged OK is all that is looked for.
    QByteArray tail;
    for (;;) {
        if (!socket.waitForReadyRead(30'000))
            qFatal("raw socket: FETCH did not finish");
        tail += socket.readAll();
        if (tail.contains("\r\na4 OK"))
            break;
        // Keeping 64 bytes, more than the seven-byte "\r\na4 OK", lets the tag be found when it
        // straddles two reads.
        if (tail.size() > 64)
            tail = tail.right(64);
    }
    // The time runs from sending the FETCH to the tagged OK; the logout is skipped and the socket
    // is aborted outside the timing.
    const double seconds = timer.nsecsElapsed() / 1e9;
    socket.abort();
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tolvane::setLogSink([](const QString &) {});

    // The temporary directory holds the servers' state only when this program starts them; it must
    // outlive stop(), which runs before main returns.
    QTemporaryDir stateDir;
    bool started = false;
    QString stateDirPath = qEnvironmentVariable("TOLVANE_SERVERS_STATE");
    // An empty TOLVANE_SERVERS_STATE means no servers are running, so the script is told to start
    // them and a non-zero exit ends the bench with status 1.
    if (stateDirPath.isEmpty()) {
        stateDirPath = stateDir.path() + QStringLiteral("/servers");
        if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                              {QStringLiteral(TOLVANE_SERVERS_SCRIPT), QStringLiteral("start"),
                               stateDirPath}) != 0) {
            std::fprintf(stderr, "bench_imap_fetch: could not start the test servers\n");
            return 1;
        }
        started = true;
    }
    // Stops the servers only if this program started them, so servers that were already running
    // are left up.
    auto stop = [&] {
        if (started)
            QProcess::execute(
                QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(TOLVANE_SERVERS_SCRIPT), QStringLiteral("stop"), stateDirPath});
    };
    QString error;
    const auto servers = Servers::load(stateDirPath, &error);
    if (!servers) {
        std::fprintf(stderr, "bench_imap_fetch: %s\n", qPrintable(error));
        stop();
        return 1;
    }
    const auto &dovecot = servers->dovecot();
    // A user filled by an earlier run may be named to skip the filling (while tuning).
    const QString reuse = qEnvironmentVariable("TOLVANE_BENCH_IMAP_USER");
    // A named user is taken as already filled, and the append loop below then does no work.
    const QString user = reuse.isEmpty() ? servers->freshUser(QStringLiteral("bench")) : reuse;

    MailClientSettings settings;
    settings.label = user;
    settings.host = dovecot.host;
    settings.port = dovecot.imapsPort;
    settings.userName = user;
    settings.password = servers->password(user);
    settings.extraCaCertificates = servers->caCertificates();

    int status = 0;
    // Any std::exception thrown by the client or the fill sets status 1, and the servers are still
    // stopped afterwards.
    try {
        // Filling the Inbox is not measured.
        MailClient filler(settings);
        runTask(filler.connectToServer());
        const QList<QByteArray> corpus = corpusMessages();
        const Mailbox inbox =
            Mailbox::fromEncodedPath(QStringLiteral("INBOX"), QChar('/'), MailboxFlag::inbox);
        // Cycles through the corpus with i % corpus.size(); with 3,000 corpus files, message 3,500
        // reuses file 500.
        for (int i = 0; reuse.isEmpty() && i < messageCount; ++i)
            runTask(filler.appendMessage(
                inbox, corpus.isEmpty() ? fallbackMessage(i) : corpus[i % corpus.size()], {}));
        runTask(filler.disconnectFromServer());

        MailClient client(settings);
        runTask(client.connectToServer());
        runTask(client.selectInbox());
        // Passes the client's own CONDSTORE support so the raw socket and Python request exactly
        // the item list that the client sends.
        const QByteArray items =
            fetchItemsFor(FetchPreference::envelope, client.hasCapability("CONDSTORE"));

        // 1e9 seconds stands in for "no round yet", so the first std::min takes the first measured
        // time.
        double ours = 1e9;
        double raw = 1e9;
        int parsed = 0;
        // Each round times our fetch and then one raw transfer, and keeps the best of each over
        // the five rounds.
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            const QList<MessagePtr> messages =
                runTask(client.fetchMessages(inbox, FetchPreference::envelope, 1, messageCount));
            ours = std::min(ours, timer.nsecsElapsed() / 1e9);
            // A message counts as parsed only if it has an envelope, a UID and flags; the count
            // from the last round decides the exit status.
            parsed = 0;
            for (const MessagePtr &m : messages)
                if (m->envelope() && m->uid() && m->flags())
                    ++parsed;
            raw = std::min(raw, rawTransfer(dovecot, *servers, user, items));
        }

        // The Python script does its own rounds and is expected to print one number of seconds; no
        // output, or output that is not a number, leaves py at 0.
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(TOLVANE_BENCH_DIR "/imaplib_fetch.py"), dovecot.host,
                      QString::number(dovecot.imapsPort), servers->caPath, user,
                      servers->password(user), QString::fromLatin1(items),
                      QString::number(messageCount), QString::number(rounds)});
        python.waitForFinished(300'000);
        const double py = python.readAllStandardOutput().trimmed().toDouble();

        std::printf("bench_imap_fetch: %d envelopes over TLS, %d parsed into messages (user %s)\n",
                    messageCount, parsed, qPrintable(user));
        std::printf("  tolvane       %8.0f messages/s  (%.3f s)\n", messageCount / ours, ours);
        std::printf("  raw transfer  %8.0f messages/s  (%.3f s)\n", messageCount / raw, raw);
        // The Python line is printed only when a positive time was read.
        if (py > 0)
            std::printf("  python imaplib%8.0f messages/s  (%.3f s, bytes only)\n",
                        messageCount / py, py);
        // ours / raw compares wall times; 1.30 means our fetch and parsing took 30% longer than
        // just reading the bytes.
        std::printf("  ratio to raw transfer: %.2fx (goal: at most 1.30x)\n", ours / raw);
        // The exit status depends only on every message being parsed; the speed ratio is printed
        // but not checked.
        if (parsed != messageCount)
            status = 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_imap_fetch: %s\n", e.what());
        status = 1;
    }
    // Runs on both the success and exception paths before the status is returned.
    stop();
    return status;
}
