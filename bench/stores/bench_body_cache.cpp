// Message body cache throughput on real mail: write then read back 2,000 corpus messages, and
// pick the 96 most recent bodies out of a cache holding 20,000.
#include "app/services/stores/message_body_cache.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>

using namespace tolvane;

namespace {

// Collects up to `wanted` messages from three groups in name order, stopping as soon as there are
// enough; fewer come back when the corpus is smaller.
QList<QByteArray> corpus(qsizetype wanted)
{
    QList<QByteArray> messages;
    const QString root = qEnvironmentVariable("TOLVANE_CORPUS_DIR");
    for (const char *group : {"easy-ham-1", "spam-1", "easy-ham-2"}) {
        QDir dir(root + QLatin1Char('/') + QLatin1String(group));
        for (const QString &name :
             dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            if (messages.size() == wanted)
                return messages;
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                messages.append(file.readAll());
        }
    }
    return messages;
}

// Each n gives its own key only through the "uid:%1" part, since every other field is the same for
// all keys.
MessageBodyCacheKey key(int n)
{
    return {QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"),
            QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e|INBOX"), 1700000000,
            QStringLiteral("uid:%1").arg(n)};
}

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds)
{
    // Bytes are counted in MiB (1,048,576 bytes); 50 MiB in 0.5 s gives 100 MB/s, and zero elapsed
    // time gives 0 instead of a division by zero.
    return nanoseconds > 0 ? (double(bytes) / (1024.0 * 1024.0)) / (double(nanoseconds) / 1e9) : 0;
}

QCoro::Task<int> run()
{
    const QList<QByteArray> messages = corpus(2000);
    // A missing or short corpus skips the bench with status 0 rather than failing.
    if (messages.size() < 2000) {
        std::printf("bench_body_cache: skipped, the corpus (TOLVANE_CORPUS_DIR) is not there\n");
        co_return 0;
    }
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/message_body_cache");
    // The cache gets its directory through a coroutine; this one just yields the path under the
    // temporary directory.
    MessageBodyCache cache([root]() -> QCoro::Task<QString> { co_return QString(root); });

    std::vector<std::pair<MessageBodyCacheKey, QByteArray>> bodies;
    std::vector<MessageBodyCacheKey> keys;
    qint64 bytes = 0;
    // Keys 0 to 1,999 go with the messages in order, and bytes sums their sizes for the throughput
    // figures.
    for (int i = 0; i < messages.size(); ++i) {
        bodies.emplace_back(key(i), messages[i]);
        keys.push_back(key(i));
        bytes += messages[i].size();
    }

    // Writing and reading the same 2,000 keys are timed separately with one timer that is
    // restarted between them.
    QElapsedTimer timer;
    timer.start();
    const auto written = co_await cache.writeMany(bodies);
    const qint64 writeNs = timer.nsecsElapsed();
    timer.restart();
    const auto read = co_await cache.readMany(keys);
    const qint64 readNs = timer.nsecsElapsed();
    // Either call returning fewer entries than keys ends the run with status 1.
    if (written.size() != qsizetype(keys.size()) || read.size() != qsizetype(keys.size())) {
        std::printf("bench_body_cache: FAILED, %lld written and %lld read of %zu\n",
                    (long long)written.size(), (long long)read.size(), keys.size());
        co_return 1;
    }
    std::printf("bench_body_cache: writeMany %d messages (%.1f MB): %.0f ms, %.1f MB/s\n",
                int(keys.size()), double(bytes) / 1048576.0, writeNs / 1e6,
                megabytesPerSecond(bytes, writeNs));
    std::printf("bench_body_cache: readMany  %d messages (%.1f MB): %.0f ms, %.1f MB/s\n",
                int(keys.size()), double(bytes) / 1048576.0, readNs / 1e6,
                megabytesPerSecond(bytes, readNs));

    // Fill up to 20,000 bodies, then ask for the most recent 96 of all of them, as start-up does.
    std::vector<MessageBodyCacheKey> all = keys;
    // Batches 1 to 9 add keys 2,000 to 19,999, reusing the same 2,000 bodies, which makes 20,000
    // keys with the first ones; these writes are not timed.
    for (int batch = 1; batch < 10; ++batch) {
        std::vector<std::pair<MessageBodyCacheKey, QByteArray>> more;
        for (int i = 0; i < messages.size(); ++i) {
            more.emplace_back(key(batch * 2000 + i), messages[i]);
            all.push_back(key(batch * 2000 + i));
        }
        co_await cache.writeMany(std::move(more));
    }
    timer.restart();
    // Asks for the most recent bodies among all 20,000 keys with a 64 MiB limit; only this call is
    // timed.
    const auto recent = co_await cache.readMostRecent(all, 64 * 1024 * 1024);
    const qint64 recentNs = timer.nsecsElapsed();
    qint64 recentBytes = 0;
    for (const auto &entry : recent)
        recentBytes += entry.second.size();
    std::printf("bench_body_cache: readMostRecent 96 of %zu bodies: %lld returned, %.1f ms\n",
                all.size(), (long long)recent.size(), recentNs / 1e6);
    // Success needs exactly 96 entries back.
    co_return recent.size() == 96 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Stays 1 if run() throws, so any exception still exits with a failure.
    int status = 1;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            status = co_await run();
        } catch (const std::exception &e) {
            std::printf("bench_body_cache: FAILED: %s\n", e.what());
        }
    };
    // Runs the event loop until the coroutine ends, and the status it set is returned.
    QCoro::waitFor(body());
    return status;
}
