// Row previews over the messages of two corpus groups (messages per second), and the preview
// of crafted HTML that makes backtracking patterns go quadratic.

#include "app/models/email_thread.h"
#include "app/models/preview_text.h"
#include "app/models/preview_text_pipeline.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

using namespace tolvane;

namespace {

constexpr int rounds = 3;
constexpr double craftedGoalMs = 500; // one preview: "well under a second" on the UI thread

// Calls work() once per round and returns the fastest round in seconds.
template <typename Work> double bestSeconds(Work work)
{
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString root = qEnvironmentVariable("TOLVANE_CORPUS_DIR");
    // Messages are parsed before any timing, so the rates below cover previews only.
    QList<mail::MessagePtr> messages;
    for (const char *group : {"easy-ham-1", "spam-1"}) {
        const QDir dir(root + u'/' + QLatin1String(group));
        for (const QString &name : dir.entryList({QStringLiteral("*.txt")}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                messages.append(mail::Message::parse(file.readAll()));
        }
    }
    // With no messages the rates would divide by zero time, so the bench stops with status 2.
    if (messages.isEmpty()) {
        std::fprintf(stderr, "bench_preview: no corpus under TOLVANE_CORPUS_DIR (%s)\n",
                     qPrintable(root));
        return 2;
    }
    // Decoding the parts is the body cache's work, not the preview's: warm it once.
    for (const auto &message : messages)
        snippet(*message);

    std::printf("bench_preview: %lld corpus messages (easy-ham-1, spam-1), best of %d rounds\n",
                qlonglong(messages.size()), rounds);
    qsizetype characters = 0;
    // characters sums every preview's length and is printed at the end, so each result is used.
    const double snippetSeconds = bestSeconds([&] {
        characters = 0;
        for (const auto &message : messages)
            characters += snippet(*message).size();
    });
    std::printf("  snippet:              %10.0f messages/s\n",
                double(messages.size()) / snippetSeconds);
    // Builds a one-message thread per message, so the rate includes making the thread as well as
    // its rowPreview.
    const double rowSeconds = bestSeconds([&] {
        for (const auto &message : messages) {
            EmailThread thread;
            thread.messages = {message};
            characters += thread.rowPreview().size();
        }
    });
    std::printf("  rowPreview:           %10.0f messages/s\n",
                double(messages.size()) / rowSeconds);
    const double notificationSeconds = bestSeconds([&] {
        for (const auto &message : messages)
            characters += notificationSnippet(*message).size();
    });
    std::printf("  notificationSnippet:  %10.0f messages/s\n",
                double(messages.size()) / notificationSeconds);
    const double htmlSeconds = bestSeconds([&] {
        for (const auto &message : messages)
            characters += htmlBubbleSnippet(*message).size();
    });
    std::printf("  htmlBubbleSnippet:    %10.0f messages/s\n",
                double(messages.size()) / htmlSeconds);

    struct Crafted
    {
        const char *what;
        QString html;
    };
    // Grows in whole repeats until the text reaches at least 5 Mi UTF-16 characters, each repeat
    // opening a <style> that is never closed.
    QString styles = QStringLiteral("<p>Visible text</p>");
    while (styles.size() < 5 * 1024 * 1024)
        styles += QStringLiteral("<style>p{color:red}/* padding padding padding */");
    // Each input repeats an opener that is never closed; the last one repeats "<div><font>" 50,000
    // times for 100,000 nested elements.
    const Crafted crafted[] = {
        {"5 MB, 100,000 unclosed <style", styles},
        {"100,000 unclosed conditional comments",
         QStringLiteral("<p>Top</p>") + QStringLiteral("<!--[if mso]>x").repeated(100000)},
        {"100,000 unclosed <li",
         QStringLiteral("<p>Top</p>") + QStringLiteral("<li x").repeated(100000)},
        {"100,000 Markdown link openers", QStringLiteral("[a](").repeated(100000)},
        {"100,000 nested elements", QStringLiteral("<div><font>").repeated(50000) + "x"},
    };
    bool ok = true;
    for (const Crafted &each : crafted) {
        // Each input is timed on its own as the best of three calls.
        const double seconds = bestSeconds(
            [&] { characters += preview::bubbleTextOf(std::nullopt, each.html).size(); });
        // The goal is met when the best round is under 500 ms; a single miss makes the exit status
        // 1.
        const bool met = seconds * 1000 < craftedGoalMs;
        ok = ok && met;
        std::printf("  crafted %-40s %8.1f ms  (goal under %.0f ms) %s\n", each.what,
                    seconds * 1000, craftedGoalMs, met ? "met" : "NOT MET");
    }
    std::printf("  (%lld characters of preview)\n", qlonglong(characters));
    // Exits 1 only for a missed crafted-input goal; the corpus rates are printed but not checked.
    return ok ? 0 : 1;
}
