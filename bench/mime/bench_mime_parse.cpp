// Parses the messages of two corpus groups and takes out their plain text, and lets Python's
// email package do the same work over the same files; prints both rates and their ratio.

#include "mail/mime/message.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>

namespace {

// Best of three rounds; the goal is for our rate to be at least five times Python's.
constexpr int rounds = 3;
constexpr double goal = 5.0;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Gathers the file paths first, because the Python run is handed the same list of files.
    const QString root = qEnvironmentVariable("TOLVANE_CORPUS_DIR");
    QStringList files;
    for (const char *group : {"easy-ham-1", "spam-1"}) {
        const QDir dir(root + u'/' + QLatin1String(group));
        for (const QString &name :
             dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name))
            files.append(dir.filePath(name));
    }
    // Exit status 2 marks a missing corpus or an unreadable file, kept apart from 1, which marks a
    // failed measurement or a missed goal.
    if (files.isEmpty()) {
        std::fprintf(stderr, "bench_mime_parse: no corpus under TOLVANE_CORPUS_DIR (%s)\n",
                     qPrintable(root));
        return 2;
    }
    QList<QByteArray> messages;
    messages.reserve(files.size());
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        messages.append(file.readAll());
    }

    double bestSeconds = 1e9;
    int withPlain = 0;
    // Files are read into memory first, so only parsing and plain-text extraction are timed.
    for (int round = 0; round < rounds; ++round) {
        // Reset each round, so the printed count comes from one full pass over the messages.
        withPlain = 0;
        QElapsedTimer timer;
        timer.start();
        for (const QByteArray &bytes : messages) {
            const mail::MessagePtr message = mail::Message::parse(bytes);
            // A message counts when its plain text exists and is non-empty.
            const auto plain = message->plainText();
            if (plain && !plain->isEmpty())
                ++withPlain;
        }
        bestSeconds = std::min(bestSeconds, double(timer.nsecsElapsed()) / 1e9);
    }
    // Rate comes from the fastest round; for example, 5,000 messages in 0.25 s gives 20,000
    // messages per second.
    const double ourRate = double(messages.size()) / bestSeconds;
    std::printf("bench_mime_parse: %lld messages (easy-ham-1, spam-1), best of %d rounds\n",
                qlonglong(messages.size()), rounds);
    std::printf("  tolvane (GMime):     %10.0f messages/s  (%d with a plain-text body)\n", ourRate,
                withPlain);

    QProcess python;
    QStringList arguments{QStringLiteral(TOLVANE_BENCH_DIR "/python_parse.py"),
                          QString::number(rounds)};
    arguments += files;
    // Runs "python3" as found on PATH with the round count followed by every file path.
    python.start(QStringLiteral("python3"), arguments);
    // Times out after ten minutes; a timeout or a non-zero exit prints Python's stderr and gives
    // status 1.
    if (!python.waitForFinished(600'000) || python.exitCode() != 0) {
        std::printf("  python email:        not measured (%s)\n",
                    qPrintable(QString::fromLocal8Bit(python.readAllStandardError()).trimmed()));
        return 1;
    }
    double pythonRate = 0;
    int pythonPlain = 0;
    // Reads "rate N" and "plain N" lines and ignores any other output.
    for (const QByteArray &line : python.readAllStandardOutput().split('\n')) {
        if (line.startsWith("rate "))
            pythonRate = line.mid(5).toDouble();
        else if (line.startsWith("plain "))
            pythonPlain = line.mid(6).toInt();
    }
    if (pythonRate <= 0) {
        std::printf("  python email:        no rate reported\n");
        return 1;
    }
    // For example, 20,000 against 3,000 messages per second gives 6.7x, which meets the goal.
    const double ratio = ourRate / pythonRate;
    std::printf("  python email:        %10.0f messages/s  (%d with a plain-text body)\n",
                pythonRate, pythonPlain);
    std::printf("  ratio:               %10.1fx  (goal: at least %.0fx) %s\n", ratio, goal,
                ratio >= goal ? "met" : "NOT MET");
    return ratio >= goal ? 0 : 1;
}
