// Groups 100,000 generated messages with realistic reply chains into conversations, in both
// grouping modes, and lets the test Dovecot thread the same mailbox (UID THREAD REFERENCES);
// prints both times and their ratio.

#include "app/models/email_thread.h"
#include "tests/servers/test_servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>

#include <unistd.h>

using namespace tolvane;

namespace {

// The first threadCount messages each open one conversation, so 60,000 of the 100,000 are replies.
constexpr int messageCount = 100'000;
constexpr int threadCount = 40'000;
// Each grouping mode runs this many times on the same parsed messages, and its best time is
// compared with goalMs.
constexpr int rounds = 5;
// Both grouping modes must stay below this best time for the bench to report met and exit with 0.
constexpr double goalMs = 150;
// The user is the sender of their own replies and the recipient of everyone else's, and this
// address is also handed to buildThreads.
const QString ownAddress = QStringLiteral("me@example.org");

struct Generated
{
    // Each entry is one complete message with CRLF line ends. Entry i becomes UID i + 1 in main
    // and, from index 1 on, file i in the server's maildir.
    QList<QByteArray> raw; // in mailbox (date) order
};

// Conversations of one to a few hundred messages (a few long list threads, many short ones),
// replies that quote their parent's References, subjects with the usual prefixes, about 1% of
// messages without a Message-ID, and the user on most of them.
Generated generate()
{
    // A fixed seed gives the same mailbox on every run, so timings can be compared between runs.
    std::mt19937_64 rng(20240601);
    // Returns 0 to n - 1 by taking a random value modulo n; n must be positive.
    auto uniform = [&](int n) { return int(rng() % std::uint64_t(n)); };
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };

    static const char *words[] = {
        "budget", "meeting", "report",   "lunch",    "release",  "server",  "invoice", "trip",
        "plans",  "review",  "draft",    "question", "update",   "notes",   "party",   "schedule",
        "backup", "photos",  "contract", "offer",    "football", "garden",  "kernel",  "patch",
        "build",  "failure", "holiday",  "school",   "recipe",   "weekend", "project", "design"};
    const int wordCount = int(sizeof(words) / sizeof(*words));
    auto person = [](int n) {
        return QStringLiteral("Person %1 <person%1@domain%2.example>").arg(n).arg(n % 97);
    };

    struct Thread
    {
        QString subject;
        QStringList people;
        // Seconds since the epoch of the conversation's first message.
        qint64 start;
    };
    struct Mail
    {
        int thread;
        qint64 date;
        QString id;
        QString references;
        QString inReplyTo;
        QString subject;
        QString from;
        QString to;
    };
    std::vector<Thread> threads(threadCount);
    // 2 × 365 × 24 × 3600 = 63,072,000 seconds.
    const qint64 twoYears = 2LL * 365 * 24 * 3600;
    for (Thread &thread : threads) {
        // Subjects of two to five words drawn from the word list.
        const int length = 2 + uniform(4);
        for (int w = 0; w < length; ++w) {
            if (w)
                thread.subject += u' ';
            thread.subject += QString::fromLatin1(words[uniform(wordCount)]);
        }
        // One to three correspondents per conversation.
        const int people = 1 + uniform(3);
        for (int p = 0; p < people; ++p)
            thread.people.append(person(uniform(3000)));
        // Conversations start at random over two years from 1,640,000,000 seconds.
        thread.start = 1'640'000'000 + qint64(rng() % std::uint64_t(twoYears));
    }
    // Every thread has its first message; the other replies favour the busy threads.
    std::vector<int> owner(messageCount);
    for (int i = 0; i < messageCount; ++i) {
        if (i < threadCount) {
            owner[i] = i;
        } else {
            // Cubing u skews replies towards low thread numbers: u = 0.5 gives thread 5,000 and u
            // = 0.9 gives 29,160, so the lowest-numbered threads grow long while most stay short.
            // Since u < 1, the result is always below threadCount.
            const double u = std::uniform_real_distribution<>(0, 1)(rng);
            owner[i] = int(threadCount * u * u * u);
        }
    }
    std::vector<std::vector<Mail>> perThread(threadCount);
    // Index order matters: every thread's first mail (indices below threadCount) is made before
    // any reply to it, so mails.back() below always has a message.
    for (int i = 0; i < messageCount; ++i) {
        const int t = owner[i];
        Thread &thread = threads[t];
        auto &mails = perThread[t];
        Mail mail;
        mail.thread = t;
        // About 1% of mails get no Message-ID. The others combine thread, position, a random
        // number below 100,000 and a host chosen by t % 13; thread 27's third mail uses
        // mail1.example.
        mail.id = chance(0.01) ? QString()
                               : QStringLiteral("<t%1.m%2.%3@mail%4.example>")
                                     .arg(t)
                                     .arg(mails.size())
                                     .arg(rng() % 100000)
                                     .arg(t % 13);
        // A conversation's first message is never from the user; 40% of replies are.
        const bool fromMe = !mails.empty() && chance(0.4);
        const QString other = thread.people[uniform(int(thread.people.size()))];
        mail.from = fromMe ? ownAddress : other;
        mail.to = fromMe ? thread.people.join(u", ") : ownAddress;
        if (mails.empty()) {
            mail.subject = thread.subject;
            mail.date = thread.start;
        } else {
            // 80% of replies answer the latest message and the rest answer a random earlier one,
            // which gives branching trees.
            const Mail &parent = chance(0.8) ? mails.back() : mails[uniform(int(mails.size()))];
            // The reply's References are the parent's plus the parent's own ID; a parent without
            // an ID adds nothing, so the chain skips it.
            QStringList refs = parent.references.split(u' ', Qt::SkipEmptyParts);
            if (!parent.id.isEmpty())
                refs.append(parent.id);
            // Only the last 12 references are kept, dropping the oldest.
            while (refs.size() > 12)
                refs.removeFirst();
            mail.references = refs.join(u' ');
            // Empty when the parent has no Message-ID, and the header is then left out.
            mail.inReplyTo = parent.id;
            // Weighted by repetition: six of the ten entries are "Re: ".
            static const char *prefixes[] = {
                "Re: ", "Re: ", "Re: ", "Re: ", "Re: ", "Re: ", "RE: ", "Re[2]: ", "Fwd: ", "AW: "};
            mail.subject = QString::fromLatin1(prefixes[uniform(10)]) + thread.subject;
            // A new date follows the thread's latest mail by 60 s to about three days, even when
            // the reply answers an earlier message, so dates within a thread keep rising.
            mail.date = mails.back().date + 60 + qint64(rng() % (3 * 24 * 3600));
        }
        mails.push_back(mail);
    }
    // Pointers into perThread stay valid because those vectors are not changed after this point.
    std::vector<const Mail *> all;
    all.reserve(messageCount);
    for (const auto &mails : perThread)
        for (const Mail &mail : mails)
            all.push_back(&mail);
    // The sort is stable, so mails with equal dates keep their generation order.
    std::stable_sort(all.begin(), all.end(),
                     [](const Mail *a, const Mail *b) { return a->date < b->date; });

    Generated generated;
    generated.raw.reserve(messageCount);
    for (const Mail *mail : all) {
        QByteArray bytes;
        // Message-ID, References and In-Reply-To are written only when they are non-empty, which
        // exercises the parser's handling of missing headers.
        if (!mail->id.isEmpty())
            bytes += "Message-ID: " + mail->id.toLatin1() + "\r\n";
        // Dates are written in RFC 2822 form in UTC.
        bytes += "From: " + mail->from.toLatin1() + "\r\nTo: " + mail->to.toLatin1() +
                 "\r\nSubject: " + mail->subject.toLatin1() + "\r\nDate: " +
                 QDateTime::fromSecsSinceEpoch(mail->date, Qt::UTC)
                     .toString(Qt::RFC2822Date)
                     .toLatin1() +
                 "\r\n";
        if (!mail->references.isEmpty())
            bytes += "References: " + mail->references.toLatin1() + "\r\n";
        if (!mail->inReplyTo.isEmpty())
            bytes += "In-Reply-To: " + mail->inReplyTo.toLatin1() + "\r\n";
        // The empty line ends the headers, and the body repeats the subject.
        bytes += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                 "Hello,\r\n\r\nsee the notes about " +
                 mail->subject.toLatin1() + ".\r\n\r\n-- \r\nSent from a bench\r\n";
        generated.raw.append(bytes);
    }
    return generated;
}

struct Timing
{
    // The first round includes working out what is kept on the messages; later rounds reuse it.
    double firstMs = 0; // includes working out what is kept on the messages
    // Starts high so that the first round always replaces it.
    double bestMs = 1e9;
    // Conversation count from the last round; every round groups the same input.
    qsizetype threads = 0;
};

// Times only the buildThreads call, in nanoseconds converted to milliseconds, rounds times over
// the same messages.
Timing timeGrouping(const QList<mail::MessagePtr> &messages, ConversationGrouping grouping)
{
    Timing timing;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QList<EmailThread> threads =
            buildThreads(messages, grouping, nullptr, QStringList{ownAddress});
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (round == 0)
            timing.firstMs = ms;
        timing.bestMs = std::min(timing.bestMs, ms);
        timing.threads = threads.size();
    }
    return timing;
}

// --- the server side -------------------------------------------------------------------------

struct ServerTiming
{
    // A non-empty failure makes main print the reason and leave the server out of the exit status.
    QString failure; // empty when measured
    // coldMs is the first THREAD on the new mailbox; warmMs is the best of the later rounds.
    double coldMs = 0;
    double warmMs = 0;
    qsizetype threads = 0;
};

// A blocking IMAP client that sends a tagged command and reads line by line until it sees that
// tag's answer.
class LineClient
{
public:
    bool connect(const testing::Servers &servers, const testing::DovecotServer &imap)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The TLS peer is verified against the certificate authorities that the test servers
        // provide.
        config.setCaCertificates(servers.caCertificates());
        _socket.setSslConfiguration(config);
        _socket.connectToHostEncrypted(servers.host, imap.imapsPort);
        // Succeeds only when the handshake completes within 10 s and the greeting line arrives.
        return _socket.waitForEncrypted(10'000) && !readLine().isEmpty();
    }

    // Sends a command and reads up to its tagged answer; the untagged lines go to `untagged`.
    QByteArray command(const QByteArray &tag, const QByteArray &text, QList<QByteArray> *untagged,
                       int timeoutMs = 600'000)
    {
        // An empty return means a timeout or a closed socket; callers test for " OK", so that
        // counts as failure.
        _socket.write(tag + ' ' + text + "\r\n");
        while (true) {
            // The wait per line defaults to 600 s, so that a long THREAD over 100,000 messages is
            // not cut off.
            const QByteArray line = readLine(timeoutMs);
            if (line.isEmpty())
                return {};
            if (line.startsWith(tag + ' '))
                return line;
            if (untagged)
                untagged->append(line);
        }
    }

private:
    QByteArray readLine(int timeoutMs = 10'000)
    {
        // Waits until a whole line is buffered, since partial reads may arrive in pieces.
        while (!_socket.canReadLine()) {
            if (!_socket.waitForReadyRead(timeoutMs))
                return {};
        }
        // Trimming removes the CRLF, so tag and OK checks see only the text.
        return _socket.readLine().trimmed();
    }

    QSslSocket _socket;
};

// Top-level groups of a THREAD answer ("(1 2)(3)(4 (5)(6))" has three).
qsizetype countThreads(const QList<QByteArray> &untagged)
{
    // A group is counted when a '(' opens at depth 0; in "(1 2)(3)(4 (5)(6))" only the three outer
    // parentheses do. Lines other than THREAD answers are skipped.
    qsizetype count = 0;
    for (const QByteArray &line : untagged) {
        if (!line.startsWith("* THREAD"))
            continue;
        int depth = 0;
        for (char c : line) {
            if (c == '(') {
                if (depth == 0)
                    ++count;
                ++depth;
            } else if (c == ')') {
                --depth;
            }
        }
    }
    return count;
}

ServerTiming timeServer(const Generated &generated)
{
    ServerTiming result;
    // The repository root, derived from the bench directory set at build time.
    const QString repo = QStringLiteral(TOLVANE_BENCH_DIR "/../..");
    const QString harness = repo + QStringLiteral("/tests/servers/mailservers.py");
    // Set only when this function starts the harness itself; stopServers then stops only those
    // servers and leaves servers named by TOLVANE_SERVERS_STATE running.
    std::unique_ptr<QTemporaryDir> ownState;
    QString stateDir = qEnvironmentVariable("TOLVANE_SERVERS_STATE");
    auto stopServers = [&] {
        if (ownState) {
            QProcess::execute(QStringLiteral("python3"),
                              {harness, QStringLiteral("stop"), stateDir});
            ownState.reset();
        }
    };
    // Without the harness script or a dovecot binary, the server part is reported as not measured
    // instead of failing the bench.
    if (stateDir.isEmpty()) {
        if (!QFile::exists(harness) ||
            QStandardPaths::findExecutable("dovecot", {"/usr/sbin"}).isEmpty()) {
            result.failure = QStringLiteral("no test server");
            return result;
        }
        ownState = std::make_unique<QTemporaryDir>();
        stateDir = ownState->path();
        QProcess start;
        start.start(QStringLiteral("python3"), {harness, QStringLiteral("start"), stateDir});
        // The harness gets up to 120 s to start the servers.
        if (!start.waitForFinished(120'000) || start.exitCode() != 0) {
            result.failure = QStringLiteral("no test server (the harness did not start)");
            // Deleting the temporary state directory here skips the stop command, since the start
            // did not succeed.
            ownState.reset();
            return result;
        }
    }
    QString error;
    auto servers = testing::Servers::load(stateDir, &error);
    if (!servers) {
        result.failure = QStringLiteral("no test server (") + error + u')';
        stopServers();
        return result;
    }
    const testing::DovecotServer &imap = servers->dovecot();
    const QString user = servers->freshUser(QStringLiteral("thread-bench"));

    // One delivery makes the user's maildir; the rest are written straight into it, as a
    // delivery agent would, so loading 100,000 messages takes seconds rather than an hour.
    if (auto delivered = imap.deliver(user, QStringLiteral("INBOX"), generated.raw.first());
        !delivered) {
        result.failure = QStringLiteral("delivery failed: ") + delivered.error;
        stopServers();
        return result;
    }
    // Messages are written directly into the cur directory of the maildir that the first delivery
    // created.
    const QString cur = imap.homeRoot + u'/' + user + QStringLiteral("/Maildir/cur");
    if (!QDir(cur).exists()) {
        result.failure = QStringLiteral("no maildir at ") + cur;
        stopServers();
        return result;
    }
    // Starts at 1 because message 0 was delivered above.
    for (qsizetype i = 1; i < generated.raw.size(); ++i) {
        // The index keeps file names unique; S= carries the size in bytes and ":2," an empty flag
        // list.
        const QString path =
            cur +
            QStringLiteral("/1700000000.M%1P1.bench,S=%2:2,").arg(i).arg(generated.raw[i].size());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(generated.raw[i]) < 0) {
            result.failure = QStringLiteral("cannot write ") + path;
            stopServers();
            return result;
        }
        file.close();
        // Under root the files would belong to root, so they are handed to the mail user's uid and
        // gid.
        if (::geteuid() == 0 &&
            ::chown(QFile::encodeName(path).constData(), imap.mailUid, imap.mailGid) != 0) {
            result.failure = QStringLiteral("cannot chown ") + path;
            stopServers();
            return result;
        }
    }

    LineClient client;
    QList<QByteArray> untagged;
    // SELECT's untagged lines land in untagged, which each round clears before use.
    if (!client.connect(*servers, imap) ||
        !client
             .command("a1", "LOGIN " + user.toUtf8() + " " + servers->testPassword.toUtf8(),
                      nullptr)
             .contains(" OK") ||
        !client.command("a2", "SELECT INBOX", &untagged).contains(" OK")) {
        result.failure = QStringLiteral("IMAP login or SELECT failed");
        stopServers();
        return result;
    }
    // Three rounds: the first is the cold run, and the later two give the best warm time.
    for (int round = 0; round < 3; ++round) {
        untagged.clear();
        QElapsedTimer timer;
        timer.start();
        // A distinct tag per round lets command() recognise that round's answer.
        const QByteArray tag = "t" + QByteArray::number(round);
        const QByteArray done = client.command(tag, "UID THREAD REFERENCES UTF-8 ALL", &untagged);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!done.contains(" OK")) {
            result.failure = QStringLiteral("THREAD failed: ") + QString::fromUtf8(done);
            // A failure stops the rounds; main then reports "not measured", whatever times were
            // already recorded.
            break;
        }
        if (round == 0)
            result.coldMs = ms;
        else
            result.warmMs = round == 1 ? ms : std::min(result.warmMs, ms);
        result.threads = countThreads(untagged);
    }
    // LOGOUT gets 5 s and its answer is ignored, since the measurement is already done.
    client.command("z", "LOGOUT", nullptr, 5'000);
    stopServers();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer setup;
    setup.start();
    // The setup time covers both generating and parsing the messages.
    const Generated generated = generate();
    QList<mail::MessagePtr> messages;
    messages.reserve(generated.raw.size());
    for (qsizetype i = 0; i < generated.raw.size(); ++i) {
        auto message = mail::Message::parse(generated.raw[i]);
        // UIDs and sequence numbers run from 1 in date order, matching the order written to the
        // server.
        message->setUid(i + 1);
        message->setSequenceNumber(i + 1);
        messages.append(std::move(message));
    }
    std::printf("bench_threading: %lld generated messages (made and parsed in %.1f s), best of %d "
                "rounds\n",
                qlonglong(messages.size()), double(setup.elapsed()) / 1000, rounds);

    // Decoded subjects and dates are kept on the messages, as in the store after its first
    // rebuild; the first round pays for them, the best round is what a rebuild costs.
    const Timing subject = timeGrouping(messages, ConversationGrouping::subject);
    // Times the participants grouping mode on the same messages.
    const Timing people = timeGrouping(messages, ConversationGrouping::participants);
    std::printf("  buildThreads subject:       %8.1f ms  (%lld threads; goal under %.0f ms) %s\n",
                subject.bestMs, qlonglong(subject.threads), goalMs,
                subject.bestMs < goalMs ? "met" : "NOT MET");
    std::printf("  buildThreads participants:  %8.1f ms  (%lld threads; goal under %.0f ms) %s\n",
                people.bestMs, qlonglong(people.threads), goalMs,
                people.bestMs < goalMs ? "met" : "NOT MET");
    std::printf("  first rounds: subject %.1f ms (reads every message), participants %.1f ms\n",
                subject.firstMs, people.firstMs);

    const ServerTiming server = timeServer(generated);
    // Our side passes only when both modes beat goalMs.
    bool ok = subject.bestMs < goalMs && people.bestMs < goalMs;
    if (!server.failure.isEmpty()) {
        std::printf("  server threading: not measured (%s)\n", qPrintable(server.failure));
    } else {
        std::printf("  Dovecot UID THREAD REFERENCES: %8.1f ms first, %8.1f ms again  (%lld "
                    "threads)\n",
                    server.coldMs, server.warmMs, qlonglong(server.threads));
        // The server's warm time is compared with the subject mode's best: 300 ms against 100 ms
        // gives 3.0x, which is met.
        const double ratio = server.warmMs / subject.bestMs;
        std::printf("  ratio (server again / ours): %6.1fx  (goal: faster than the server) %s\n",
                    ratio, ratio > 1 ? "met" : "NOT MET");
        ok = ok && ratio > 1;
    }
    // Exits with 1 when any goal measured here is missed; an unavailable server does not fail the
    // bench.
    return ok ? 0 : 1;
}
