#include "base/serial_queue.h"
#include "tests/base/async_probe.h"

#include <QHash>
#include <QTest>

using namespace tolvane;

namespace {

QCoro::Task<int> readyValue(int value)
{
    co_return value;
}

} // namespace

class TestSerialQueue : public QObject
{
    Q_OBJECT

    // Operations that record their start and wait for their own gate; a test releases them.
    struct Stage
    {
        std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>();
        QStringList started;
        QHash<QString, Completion<void>> gates;
        QHash<QString, std::shared_ptr<Outcome<QString>>> outcomes;
        int running = 0;
        int mostAtOnce = 0;

        void add(const QString &name, bool head)
        {
            Completion<void> gate;
            gates.insert(name, gate);
            // A capturing lambda coroutine: the queue keeps it alive while its task runs.
            auto op = [this, name, gate]() -> QCoro::Task<QString> {
                started.append(name);
                mostAtOnce = std::max(mostAtOnce, ++running);
                co_await gate.result();
                --running;
                co_return name;
            };
            outcomes.insert(name, observe(head ? queue->enqueueHead(op) : queue->enqueue(op)));
        }
        bool releaseRunning()
        {
            for (const QString &name : started) {
                if (!outcomes.value(name)->done) {
                    gates[name].complete();
                    return true;
                }
            }
            return false;
        }
    };

private Q_SLOTS:
    // Script tokens: "t:x" enqueue x at the tail, "h:x" at the head, "r" release the running
    // operation. Whatever is left is then released one by one.
    void ordering_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tail only") << "t:a t:b t:c"
                                   << "a b c";
        QTest::newRow("head on an idle queue runs at once") << "h:a t:b"
                                                            << "a b";
        QTest::newRow("one priority overtakes waiting work") << "t:a t:b t:c h:d"
                                                             << "a d b c";
        QTest::newRow("priorities queued while one runs: newest first") << "t:a h:b h:c h:d"
                                                                        << "a d c b";
        QTest::newRow("mixed") << "t:a t:b h:c t:d h:e"
                               << "a e c b d";
        QTest::newRow("priority queued while the second runs") << "t:a t:b t:c r h:d"
                                                               << "a b d c";
        QTest::newRow("idle again between bursts") << "t:a r t:b h:c"
                                                   << "a b c";
    }
    void ordering()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        Stage stage;
        for (const QString &token : script.split(QLatin1Char(' '))) {
            if (token == QLatin1String("r"))
                QVERIFY(stage.releaseRunning());
            else
                stage.add(token.mid(2), token.startsWith(QLatin1Char('h')));
        }
        while (stage.releaseRunning()) {
        }
        QCOMPARE(stage.started.join(QLatin1Char(' ')), expected);
        QCOMPARE(stage.mostAtOnce, 1);
        QVERIFY(stage.queue->isIdle());
        // Each caller got its own operation's result.
        for (auto it = stage.outcomes.cbegin(); it != stage.outcomes.cend(); ++it)
            QCOMPARE(it.value()->value, it.key());
    }

    void lengthAndIdle()
    {
        Stage stage;
        QVERIFY(stage.queue->isIdle());
        QCOMPARE(stage.queue->length(), 0);
        stage.add(QStringLiteral("a"), false);
        stage.add(QStringLiteral("b"), false);
        QVERIFY(stage.queue->isRunning());
        QCOMPARE(stage.queue->length(), 2);
        stage.releaseRunning();
        QCOMPARE(stage.queue->length(), 1);
        stage.releaseRunning();
        QVERIFY(stage.queue->isIdle());
        QCOMPARE(stage.queue->length(), 0);

        // An operation that finishes without suspending leaves the queue idle at once.
        auto out = observe(stage.queue->enqueue([] { return readyValue(11); }));
        QVERIFY(out->done);
        QCOMPARE(out->value, 11);
        QVERIFY(stage.queue->isIdle());
    }

    // A failing operation reaches only its own caller; the next ones still run.
    void failureIsolation()
    {
        SerialQueue queue;
        Completion<void> gate;
        auto late = observe(queue.enqueue([gate]() -> QCoro::Task<int> {
            co_await gate.result();
            throw Error(QStringLiteral("Connection reset by peer"));
        }));
        // A callable that throws before it even returns a task.
        auto atOnce = observe(
            queue.enqueue([]() -> QCoro::Task<int> { throw Error(QStringLiteral("refused")); }));
        auto fine = observe(queue.enqueue([] { return readyValue(2); }));
        auto nothing = observe(queue.enqueue([]() -> QCoro::Task<void> { co_return; }));
        QVERIFY(!fine->done);
        gate.complete();
        QCOMPARE(late->error, QStringLiteral("Connection reset by peer"));
        QCOMPARE(atOnce->error, QStringLiteral("refused"));
        QCOMPARE(fine->value, 2);
        QVERIFY(nothing->done);
        QVERIFY(nothing->error.isEmpty());
        QVERIFY(queue.isIdle());
    }

    // Destroying the queue: the running operation finishes and delivers; waiting ones never
    // start and their callers get a QueueClosedError after the running one ended, not inside
    // the destructor.
    void destroyedWhileBusy()
    {
        Stage stage;
        stage.add(QStringLiteral("a"), false);
        stage.add(QStringLiteral("b"), false);
        stage.add(QStringLiteral("c"), true);
        stage.queue.reset();
        QVERIFY(!stage.outcomes[QStringLiteral("b")]->done);
        stage.gates[QStringLiteral("a")].complete();
        QCOMPARE(stage.outcomes[QStringLiteral("a")]->value, QStringLiteral("a"));
        for (const char *name : {"b", "c"}) {
            const auto out = stage.outcomes[QString::fromLatin1(name)];
            QVERIFY(out->done);
            QVERIFY_THROWS_EXCEPTION(QueueClosedError, std::rethrow_exception(out->exception));
        }
        QCOMPARE(stage.started, QStringList{QStringLiteral("a")});
    }
};

QTEST_GUILESS_MAIN(TestSerialQueue)
#include "tst_base_serial_queue.moc"
