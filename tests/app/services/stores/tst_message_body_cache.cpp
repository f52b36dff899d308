// The on-disk body cache: paths, limits, least-recently-used trimming, touches and clears.
#include "app/services/stores/message_body_cache.h"
#include "platform/atomic_file.h"
#include "tests/support/run_task.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvane;
using namespace std::chrono;

namespace {

// The mailbox id is the account followed by "|INBOX", uidValidity defaults to 7, and the message
// part is "uid:" plus n. Passing another account or uidValidity puts the key into another
// generation or account.
MessageBodyCacheKey key(int n, qint64 uidValidity = 7,
                        const QString &account = QStringLiteral("acc"))
{
    return {account, account + QStringLiteral("|INBOX"), uidValidity,
            QStringLiteral("uid:%1").arg(n)};
}

QByteArray body(qsizetype size, char fill = 'x')
{
    return QByteArray(size, fill);
}

// Walks the tree recursively and returns every file path containing the text; used to count ".eml"
// bodies and ".part-" leftovers.
QStringList filesUnder(const QString &root, const QString &contains)
{
    QStringList found;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(contains))
            found.append(path);
    }
    return found;
}

// A cache with small limits and a clock that moves one second a reading, so that every write
// has its own modification time.
struct Fixture
{
    QTemporaryDir dir;
    QString root = dir.path() + QStringLiteral("/message_body_cache");
    // Truncated to whole seconds and set an hour back. Each clock reading adds one second and
    // returns the new value, so the field always equals the last time the cache read.
    Instant clockTime = floor<seconds>(tolvane::now()) - hours(1);
    std::unique_ptr<MessageBodyCache> cache;

    explicit Fixture(MessageBodyCache::Settings settings = {}) { open(std::move(settings)); }

    // Calling this again replaces the cache with a fresh instance on the same root, which is how
    // tests model a new run.
    void open(MessageBodyCache::Settings settings = {})
    {
        settings.clock = [this] { return clockTime += seconds(1); };
        const QString path = root;
        // The root is handed over as a coroutine that returns the captured path.
        cache = std::make_unique<MessageBodyCache>(
            [path]() -> QCoro::Task<QString> { co_return QString(path); }, std::move(settings));
    }

    QString fileOf(const MessageBodyCacheKey &k) const
    {
        return root + QLatin1Char('/') + MessageBodyCache::relativePath(k);
    }
};

MessageBodyCache::Settings small(qint64 maxTotal, qint64 maxBody = 1000)
{
    MessageBodyCache::Settings s;
    s.maxTotalBytes = maxTotal;
    s.maxBodyBytes = maxBody;
    return s;
}

} // namespace

class TestMessageBodyCache : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The path has four parts. The first is the first 16 characters of the hash of "account", a
    // NUL and the account id; the third is the uidValidity component; the last is a 64-character
    // name plus ".eml".
    void thePathIsComputedFromTheKey()
    {
        const QString path = MessageBodyCache::relativePath(key(1));
        const QStringList parts = path.split(QLatin1Char('/'));
        QCOMPARE(parts.size(), 4);
        QCOMPARE(
            parts[0],
            MessageBodyCache::_hash(QStringLiteral("account") + QChar(u'\0') + "acc").left(16));
        QCOMPARE(parts[2], MessageBodyCache::_uidValidityComponent(7));
        QCOMPARE(parts[3].size(), 64 + 4);
        QVERIFY(parts[3].endsWith(QStringLiteral(".eml")));
    }

    void writtenBodiesReadBackAndMissingOnesAreLeftOut()
    {
        Fixture f;
        const auto written = runTask(f.cache->writeMany({{key(1), "one"}, {key(2), "two"}}));
        QCOMPARE(written, QSet<MessageBodyCacheKey>({key(1), key(2)}));
        // key(3) was never written, so it is left out of the result rather than mapped to an empty
        // body.
        const auto read = runTask(f.cache->readMany({key(2), key(3), key(1)}));
        QCOMPARE(read.size(), 2);
        QCOMPARE(read.value(key(1)), QByteArray("one"));
        QCOMPARE(read.value(key(2)), QByteArray("two"));
    }

    void writingAKeyTwiceKeepsOneEntry()
    {
        Fixture f;
        runTask(f.cache->writeMany({{key(1), body(10)}}));
        runTask(f.cache->writeMany({{key(1), body(25)}}));
        QCOMPARE(f.cache->indexedFiles(), 1);
        // The second write replaces the first, so the total is 25, not 35.
        QCOMPARE(f.cache->totalBytes(), 25);
        QCOMPARE(filesUnder(f.root, QStringLiteral(".eml")).size(), 1);
    }

    void bodiesAboveTheLimitAreSkipped()
    {
        Fixture f(small(10000, 100));
        // A body exactly at maxBodyBytes (100) is kept; one byte more and it is skipped, left out
        // of the returned set, and no file is written.
        const auto written =
            runTask(f.cache->writeMany({{key(1), body(100)}, {key(2), body(101)}}));
        QCOMPARE(written, QSet<MessageBodyCacheKey>({key(1)}));
        QVERIFY(!QFile::exists(f.fileOf(key(2))));
    }

    // Pushing the total above the maximum deletes the least recently used files until the trim
    // target is reached, never the file just written.
    void trimmingDeletesTheOldestFirst()
    {
        Fixture f(small(1000, 1000));
        for (int i = 1; i <= 3; ++i)
            runTask(f.cache->writeMany({{key(i), body(300)}}));
        // Three bodies of 300 bytes stay under the 1000 limit.
        QCOMPARE(f.cache->totalBytes(), 900);
        // The total reaches 1200, which is over 1000; deleting the least recently used key(1)
        // brings it back to 900.
        runTask(f.cache->writeMany({{key(4), body(300)}}));
        QCOMPARE(f.cache->totalBytes(), 900);
        QVERIFY(!QFile::exists(f.fileOf(key(1))));
        for (int i = 2; i <= 4; ++i)
            QVERIFY(QFile::exists(f.fileOf(key(i))));

        // A big write may leave only itself.
        runTask(f.cache->writeMany({{key(5), body(1000)}}));
        QCOMPARE(f.cache->totalBytes(), 1000);
        QVERIFY(QFile::exists(f.fileOf(key(5))));
        QCOMPARE(filesUnder(f.root, QStringLiteral(".eml")).size(), 1);
    }

    void aReadRefreshesTheTimeOnlyAfterTheTouchInterval()
    {
        Fixture f;
        runTask(f.cache->writeMany({{key(1), "body"}}));
        const QString path = f.fileOf(key(1));
        const Instant clock = f.clockTime;

        // The touch interval is 15 minutes. A file modified 14 minutes before the clock is left
        // alone; at 15 minutes, the read sets the time to the clock's next reading.
        const Instant recent = clock - minutes(14);
        setModificationTime(path, recent);
        runTask(f.cache->readMany({key(1)}));
        QCOMPARE(modificationTime(path), recent);

        setModificationTime(path, clock - minutes(15));
        runTask(f.cache->readMany({key(1)}));
        QCOMPARE(modificationTime(path), f.clockTime);

        // A time in the future also counts as stale and is reset to the current reading.
        setModificationTime(path, f.clockTime + hours(2)); // in the future
        runTask(f.cache->readMany({key(1)}));
        QCOMPARE(modificationTime(path), f.clockTime);
    }

    void readMostRecentHonoursBudgetAndCount()
    {
        Fixture f;
        // A budget of 0 returns nothing.
        QVERIFY(runTask(f.cache->readMostRecent({key(1)}, 0)).empty());

        runTask(f.cache->writeMany({{key(1), body(10)}})); // oldest, small
        runTask(f.cache->writeMany({{key(2), body(50)}})); // newest, too big for the budget
        // key(2) (50 bytes) exceeds the 30-byte budget and is skipped, while key(1) (10 bytes)
        // fits. The repeated key(1) and the unwritten key(9) add nothing.
        const auto picked = runTask(f.cache->readMostRecent({key(1), key(2), key(1), key(9)}, 30));
        QCOMPARE(picked.size(), 1u);
        QCOMPARE(picked[0].first, key(1));

        std::vector<std::pair<MessageBodyCacheKey, QByteArray>> many;
        std::vector<MessageBodyCacheKey> keys;
        for (int i = 100; i < 200; ++i) {
            many.emplace_back(key(i), body(5));
            keys.push_back(key(i));
        }
        runTask(f.cache->writeMany(many));
        const auto newest = runTask(f.cache->readMostRecent(keys, 1 << 20));
        // The budget is ample, but the count stops at 96 of the 100 bodies, newest first.
        QCOMPARE(newest.size(), 96u);
        QCOMPARE(newest.front().first, key(199)); // newest first
    }

    void clearMailboxRemovesOneGenerationOnly()
    {
        Fixture f;
        runTask(f.cache->writeMany({{key(1, 7), body(10)},
                                    {key(2, 8), body(20)},
                                    {key(3, 0), body(30)},
                                    {key(4, 7, "other"), body(40)}}));
        // Only key(1, 7) matches this account, mailbox and uidValidity: 100 - 10 = 90 bytes
        // remain, and uidValidity 0 counts as a generation of its own.
        runTask(f.cache->clearMailbox("acc", "acc|INBOX", 7));
        QCOMPARE(runTask(f.cache->readMany({key(1, 7), key(2, 8), key(3, 0), key(4, 7, "other")}))
                     .size(),
                 3);
        QCOMPARE(f.cache->totalBytes(), 90);

        // Clearing the account removes key(2, 8) and key(3, 0), leaving only the 40 bytes stored
        // under "other".
        runTask(f.cache->clear("acc"));
        QCOMPARE(f.cache->totalBytes(), 40);
        QCOMPARE(f.cache->indexedFiles(), 1);
        QCOMPARE(runTask(f.cache->readMany({key(2, 8), key(3, 0)})).size(), 0);
    }

    // A write interrupted before its rename leaves the previous body and a ".part-" file; the
    // first write of the next run sweeps the leftover and counts what the previous run stored.
    void leftoversOfAnInterruptedRunAreSweptByTheNextOne()
    {
        Fixture f;
        runTask(f.cache->writeMany({{key(1), "previous"}}));
        const QString target = f.fileOf(key(1));
        QFile part(target + ".part-4242-1700000000000000-1");
        QVERIFY(part.open(QIODevice::WriteOnly));
        part.write("half");
        part.close();

        f.open(); // the next run
        // The new instance reads existing bodies without scanning the root first.
        QCOMPARE(runTask(f.cache->readMany({key(1)})).value(key(1)), QByteArray("previous"));
        QVERIFY(!f.cache->isScanned()); // reads do not scan
        runTask(f.cache->writeMany({{key(2), "new"}}));
        QVERIFY(f.cache->isScanned());
        // The scan made by the first write counts the previous run's 8-byte body plus the new 3
        // bytes, deletes the ".part-" file and does not count it.
        QCOMPARE(f.cache->totalBytes(), 8 + 3);
        QVERIFY(filesUnder(f.root, QStringLiteral(".part-")).isEmpty());
    }

    void aFailedScanFailsTheWriteAndIsTriedAgain()
    {
        Fixture f;
        QFile blocker(f.root);
        // A file sits where the root directory should be, so the scan fails, the write throws, and
        // the cache stays unscanned.
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the root should be
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(f.cache->writeMany({{key(1), "x"}})));
        QVERIFY(!f.cache->isScanned());
        QFile::remove(f.root);
        // Once the file is removed, the next write scans again and stores the body.
        QCOMPARE(runTask(f.cache->writeMany({{key(1), "x"}})).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestMessageBodyCache)
#include "tst_message_body_cache.moc"
