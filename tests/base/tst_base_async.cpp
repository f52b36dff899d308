#include "base/async.h"
#include "base/errors.h"
#include "base/log.h"
#include "tests/base/async_probe.h"
#include "tests/support/log_capture.h"

#include <QTest>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

enum class Ending { Value, ErrorAtOnce, ErrorLater, NonStandardLater };

// Work that ends as told; "later" endings wait for the gate first.
// The probe lives in the frame: it shows when the frame is freed.
QCoro::Task<int> work(Completion<void> gate, Ending ending, std::shared_ptr<LifeProbe> /*probe*/)
{
    if (ending == Ending::ErrorAtOnce)
        throw Error(QStringLiteral("refused at once"));
    co_await gate.result();
    if (ending == Ending::ErrorLater)
        throw Error(QStringLiteral("Connection lost – réseau"));
    if (ending == Ending::NonStandardLater)
        throw 42;
    co_return 7;
}

QCoro::Task<int> waitFor(Completion<int> gate, std::shared_ptr<LifeProbe> /*probe*/)
{
    co_return co_await gate.result();
}

QCoro::Task<void> waitVoid(Completion<void> gate)
{
    co_await gate.result();
}

QCoro::Task<int> finishedAtOnce()
{
    co_return 5;
}

} // namespace

class TestAsync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // spawn: failures become one log line, never an escaped exception.
    void spawnLogsFailure_data()
    {
        QTest::addColumn<int>("ending");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("success") << int(Ending::Value) << QStringList{};
        QTest::newRow("error before the first suspension")
            << int(Ending::ErrorAtOnce)
            << QStringList{QStringLiteral("zerra: inbox refresh failed: refused at once")};
        QTest::newRow("error after resuming")
            << int(Ending::ErrorLater)
            << QStringList{QStringLiteral("zerra: inbox refresh failed: Connection lost – réseau")};
        QTest::newRow("non-standard exception")
            << int(Ending::NonStandardLater)
            << QStringList{QStringLiteral("zerra: inbox refresh failed: unknown error")};
    }
    void spawnLogsFailure()
    {
        QFETCH(int, ending);
        QFETCH(QStringList, expected);
        LogCapture log;
        int live = 0;
        Completion<void> gate;
        spawn(work(gate, Ending(ending), std::make_shared<LifeProbe>(&live)),
              QStringLiteral("inbox refresh"));
        gate.complete();
        QCOMPARE(log.lines, expected);
        QCOMPARE(live, 0); // the work's frame is gone once it ended
    }

    // The caller that spawned work may be destroyed at once; the work still runs to its end.
    void spawnOutlivesCaller()
    {
        LogCapture log;
        int live = 0;
        Completion<void> gate;
        {
            struct Caller
            {
                void start(Completion<void> g, int *live)
                {
                    spawn(work(g, Ending::ErrorLater, std::make_shared<LifeProbe>(live)),
                          QStringLiteral("background history warm"));
                }
            };
            auto caller = std::make_unique<Caller>();
            caller->start(gate, &live);
        }
        QCOMPARE(live, 1);
        gate.complete();
        QCOMPARE(live, 0);
        QCOMPARE(log.lines,
                 QStringList{QStringLiteral(
                     "zerra: background history warm failed: Connection lost – réseau")});
    }

    // The waiting ends at the limit; the work goes on and its late ending is dropped quietly,
    // freeing its frame.
    void withTimeoutEndsWaitingAndLeavesWork_data()
    {
        QTest::addColumn<bool>("lateError");
        QTest::newRow("late value") << false;
        QTest::newRow("late error") << true;
    }
    void withTimeoutEndsWaitingAndLeavesWork()
    {
        QFETCH(bool, lateError);
        LogCapture log;
        ScopedTimeLimitScale instant(0);
        int live = 0;
        Completion<int> gate;
        auto out = observe(withTimeout(waitFor(gate, std::make_shared<LifeProbe>(&live)), 15s));
        QVERIFY(!out->done);
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 2000);
        QCOMPARE(out->errorType, QStringLiteral("timeout"));
        QCOMPARE(out->error, QStringLiteral("The operation did not finish within 15000 ms."));
        QCOMPARE(live, 1); // still running

        if (lateError)
            gate.fail(std::make_exception_ptr(Error(QStringLiteral("late"))));
        else
            gate.complete(9);
        QCOMPARE(live, 0);
        QCOMPARE(out->errorType, QStringLiteral("timeout"));
        QVERIFY(log.lines.isEmpty());
    }

    void withTimeoutPassesOutcomeThrough()
    {
        ScopedTimeLimitScale instant(0);
        int live = 0;

        // Finished before the call: no timer needed, result at once.
        auto atOnce = observe(withTimeout(finishedAtOnce(), 15s));
        QVERIFY(atOnce->done);
        QCOMPARE(atOnce->value, 5);

        // Ends before the limit (the limit's timer has not had a turn yet).
        Completion<int> gate;
        auto value = observe(withTimeout(waitFor(gate, std::make_shared<LifeProbe>(&live)), 15s));
        gate.complete(3);
        QVERIFY(value->done);
        QCOMPARE(value->value, 3);

        // The work's own error keeps its type and text.
        Completion<void> never;
        auto failed = observe(
            withTimeout(work(never, Ending::ErrorAtOnce, nullptr), 15s, QStringLiteral("x")));
        QVERIFY(failed->done);
        QCOMPARE(failed->errorType, QStringLiteral("other"));
        QCOMPARE(failed->error, QStringLiteral("refused at once"));

        // The stopped timers of finished waits get their turn: nothing may fire into them
        // (the sanitizer build would catch a resume into a freed frame).
        QCoreApplication::processEvents();
        QCOMPARE(value->value, 3);
        QCOMPARE(live, 0);
    }

    void withTimeoutVoidAndCustomText()
    {
        ScopedTimeLimitScale instant(0);
        Completion<void> gate;
        const QString text = QStringLiteral("The attachment “a.pdf” could not be read in time.");
        auto out = observe(withTimeout(waitVoid(gate), 15s, text));
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 2000);
        QCOMPARE(out->error, text);
        QVERIFY(out->exception);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, std::rethrow_exception(out->exception));
        gate.complete();

        Completion<void> quick;
        auto ok = observe(withTimeout(waitVoid(quick), 15s));
        quick.complete();
        QVERIFY(ok->done);
        QVERIFY(ok->error.isEmpty());
    }

    // Unscaled, a short real limit runs out too.
    void withTimeoutRealLimit()
    {
        Completion<int> gate;
        auto out = observe(withTimeout(waitFor(gate, nullptr), 1ms));
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 2000);
        QCOMPARE(out->errorType, QStringLiteral("timeout"));
        gate.complete(1);
    }

    void scaledLimits_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<double>("scale");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("unscaled") << qint64(15000) << 1.0 << qint64(15000);
        QTest::newRow("shortened") << qint64(15000) << 0.001 << qint64(15);
        QTest::newRow("zero scale") << qint64(15000) << 0.0 << qint64(0);
        QTest::newRow("negative limit") << qint64(-5) << 1.0 << qint64(0);
        QTest::newRow("negative scale ignored") << qint64(100) << -2.0 << qint64(100);
        QTest::newRow("beyond a timer's range") << qint64(1) << 1e12 << qint64(2147483647);
    }
    void scaledLimits()
    {
        QFETCH(qint64, limit);
        QFETCH(double, scale);
        QFETCH(qint64, expected);
        ScopedTimeLimitScale scoped(scale);
        QCOMPARE(scaledLimit(std::chrono::milliseconds(limit)).count(), expected);
    }

    void completionSharesOutcome()
    {
        Completion<QString> done;
        auto first = observe(done.result());
        auto second = observe(done.result());
        done.complete(QStringLiteral("one"));
        done.complete(QStringLiteral("two")); // ignored: the first outcome stays
        done.fail(std::make_exception_ptr(Error(QStringLiteral("late"))));
        auto third = observe(done.result());
        QCOMPARE(first->value, QStringLiteral("one"));
        QCOMPARE(second->value, QStringLiteral("one"));
        QVERIFY(third->done); // came after the outcome: no suspension
        QCOMPARE(third->value, QStringLiteral("one"));
    }

    // A waiter that drops the last handle while it is being resumed must not break the others.
    void completionSurvivesHandleDroppedByWaiter()
    {
        auto handle = std::make_unique<Completion<int>>();
        auto first = observe(handle->result());
        auto second = observe(handle->result());
        auto dropper = observe(
            [](Completion<int> c, std::unique_ptr<Completion<int>> *owner) -> QCoro::Task<int> {
                const int v = co_await c.result();
                owner->reset();
                co_return v;
            }(*handle, &handle));
        handle->complete(4);
        QVERIFY(!handle);
        QCOMPARE(first->value, 4);
        QCOMPARE(second->value, 4);
        QCOMPARE(dropper->value, 4);
    }

    void describeExceptionTexts()
    {
        QCOMPARE(describeException(std::make_exception_ptr(Error(QStringLiteral("Zürich 😀")))),
                 QStringLiteral("Zürich 😀"));
        QCOMPARE(describeException(std::make_exception_ptr(std::runtime_error("plain"))),
                 QStringLiteral("plain"));
        QCOMPARE(describeException(std::make_exception_ptr(42)), QStringLiteral("unknown error"));
        QCOMPARE(describeException(nullptr), QStringLiteral("unknown error"));
    }
};

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_base_async.moc"
