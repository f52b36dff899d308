/*
 * Checks that SingleFlight lets concurrent callers share one execution of the start callable.
 * Calls made while a run is pending join it and receive its value or exception, and once the run
 * ends the next call starts a new one. The Runs fixture counts starts and parks each run on a
 * Completion gate that the test resolves by hand. Resolving a gate resumes the waiting coroutines
 * before complete() or fail() returns, so results are checked right after it. Further cases cover
 * a callable that throws before returning a task, destroying the flight mid-run, and void results.
 */
#include "base/single_flight.h"
#include "tests/base/async_probe.h"

#include <QTest>

using namespace tolvane;

class TestSingleFlight : public QObject
{
    Q_OBJECT

    // One run: counts its starts and waits for the gate of the current run.
    struct Runs
    {
        SingleFlight<QStringList> flight;
        int starts = 0;
        Completion<QStringList> gate;

        QCoro::Task<QStringList> call()
        {
            return flight.run([this]() -> QCoro::Task<QStringList> {
                ++starts;
                // Copies the gate as it is when the run starts. The copy shares one result with
                // runs.gate, so resolving runs.gate resolves it too. Later reassigning runs.gate
                // to a fresh Completion gives the next run a new gate without touching this one.
                const Completion<QStringList> mine = gate;
                co_return co_await mine.result();
            });
        }
    };

private Q_SLOTS:
    void callersJoinOneRun_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("shared result") << false;
        QTest::newRow("shared error") << true;
    }
    void callersJoinOneRun()
    {
        QFETCH(bool, fails);
        Runs runs;
        auto first = observe(runs.call());
        auto second = observe(runs.call());
        auto third = observe(runs.call());
        // Only the first call invoked the lambda; the second and third joined its run.
        QCOMPARE(runs.starts, 1);
        QVERIFY(runs.flight.isRunning());
        if (fails)
            runs.gate.fail(std::make_exception_ptr(UserFacingError(QStringLiteral("No route."))));
        else
            runs.gate.complete({QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(!runs.flight.isRunning());
        for (const auto &out : {first, second, third}) {
            QVERIFY(out->done);
            if (fails) {
                QCOMPARE(out->error, QStringLiteral("No route."));
                QVERIFY_THROWS_EXCEPTION(UserFacingError, std::rethrow_exception(out->exception));
            } else {
                QCOMPARE(out->value, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
            }
        }
    }

    // After a run has ended the next call starts afresh — also a call made by a caller of the
    // finished run while it is being resumed.
    void nextCallStartsNewRun()
    {
        Runs runs;
        std::shared_ptr<Outcome<QStringList>> again;
        auto first = observe(runs.call());
        auto chained =
            observe([](Runs *r, std::shared_ptr<Outcome<QStringList>> *again) -> QCoro::Task<int> {
                co_await r->call();
                // Replaces the gate with a fresh one, so the run started next waits on it instead
                // of finding the one just completed.
                r->gate = Completion<QStringList>();
                *again = observe(r->call());
                co_return 0;
            }(&runs, &again));
        runs.gate.complete({QStringLiteral("one")});
        QVERIFY(chained->done);
        QCOMPARE(first->value, QStringList{QStringLiteral("one")});
        QCOMPARE(runs.starts, 2);
        // The call made while the first run's callers were being resumed started its own run
        // rather than joining the one that was ending.
        QVERIFY(again && !again->done);
        runs.gate.complete({QStringLiteral("two")});
        QCOMPARE(again->value, QStringList{QStringLiteral("two")});

        // A run that fails at once does not leave the flight marked as running.
        auto broken = observe(runs.flight.run(
            []() -> QCoro::Task<QStringList> { throw Error(QStringLiteral("refused")); }));
        QCOMPARE(broken->error, QStringLiteral("refused"));
        QVERIFY(!runs.flight.isRunning());
        runs.gate = Completion<QStringList>();
        auto fresh = observe(runs.call());
        // The throwing run used its own lambda, so starts counts only the three runs made through
        // call().
        QCOMPARE(runs.starts, 3);
        runs.gate.complete({});
        QVERIFY(fresh->done);
    }

    // The owner may go away while a run is in flight: its callers still get the result.
    void ownerDestroyedWhileInFlight()
    {
        auto flight = std::make_unique<SingleFlight<int>>();
        Completion<int> gate;
        // Both callers share one run, so the gate value 21 is doubled once and each caller gets
        // 42.
        auto start = [gate]() -> QCoro::Task<int> { co_return co_await gate.result() * 2; };
        auto first = observe(flight->run(start));
        auto second = observe(flight->run(start));
        flight.reset();
        gate.complete(21);
        QCOMPARE(first->value, 42);
        QCOMPARE(second->value, 42);
    }

    void voidRuns()
    {
        SingleFlight<void> flight;
        Completion<void> gate;
        int starts = 0;
        auto start = [&starts, gate]() -> QCoro::Task<void> {
            ++starts;
            co_await gate.result();
        };
        auto a = observe(flight.run(start));
        auto b = observe(flight.run(start));
        gate.complete();
        QCOMPARE(starts, 1);
        QVERIFY(a->done && b->done);
        QVERIFY(a->error.isEmpty() && b->error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSingleFlight)
#include "tst_base_single_flight.moc"
