/*
 * Checks the conversions between Instant, built from microseconds since 1970-01-01 UTC, and both
 * ISO 8601 text and QDateTime. The round-trip table formats instants into the fixed form with six
 * fraction digits and reads them back, from before 1970 to the end of year 9999. The parse table
 * lists the looser forms fromIso8601 accepts, each rendered back through toIso8601, and the inputs
 * it rejects. The QDateTime cases check that sub-millisecond parts are floored and that the result
 * is in UTC.
 */
#include "base/time.h"

#include <QTest>

using namespace tolvane;
using namespace std::chrono;

Q_DECLARE_METATYPE(std::optional<QString>)

class TestTime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000000Z";
        QTest::newRow("microseconds") << qint64(1797318594123456) << "2026-12-15T07:09:54.123456Z";
        QTest::newRow("leap day") << qint64(1709208000000001) << "2024-02-29T12:00:00.000001Z";
        // One microsecond before the epoch formats as the last microsecond of 1969, because the
        // fraction is taken downward, not toward zero.
        QTest::newRow("before 1970") << qint64(-1) << "1969-12-31T23:59:59.999999Z";
        // The last microsecond of year 9999, where four-digit years end.
        QTest::newRow("end of 9999") << qint64(253402300799999999) << "9999-12-31T23:59:59.999999Z";
    }
    void roundTrip()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        const Instant instant{microseconds(micros)};
        QCOMPARE(toIso8601(instant), text);
        QCOMPARE(fromIso8601(text), std::optional<Instant>(instant));
    }

    // Accepted forms, read as the instant written in the second column (or none).
    void parse_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty: not a date-time
        QTest::newRow("Z") << "2026-12-15T07:09:54Z"
                           << "2026-12-15T07:09:54.000000Z";
        QTest::newRow("lower-case z") << "2026-12-15T07:09:54z"
                                      << "2026-12-15T07:09:54.000000Z";
        QTest::newRow("no offset is UTC") << "2026-12-15T07:09:54"
                                          << "2026-12-15T07:09:54.000000Z";
        QTest::newRow("no seconds") << "2026-12-15T07:09Z"
                                    << "2026-12-15T07:09:00.000000Z";
        QTest::newRow("space separator") << "2026-12-15 07:09:54Z"
                                         << "2026-12-15T07:09:54.000000Z";
        QTest::newRow("positive offset") << "2026-12-15T09:09:54+02:00"
                                         << "2026-12-15T07:09:54.000000Z";
        // 01:39:54 at -05:30 is 01:39:54 + 5:30 = 07:09:54 UTC.
        QTest::newRow("negative offset without colon") << "2026-12-15T01:39:54-0530"
                                                       << "2026-12-15T07:09:54.000000Z";
        // 00:30 at +01:00 is 23:30 UTC on the previous day, so the date and the year roll back
        // too.
        QTest::newRow("offset crosses the day") << "2026-01-01T00:30:00+01:00"
                                                << "2025-12-31T23:30:00.000000Z";
        QTest::newRow("one fraction digit") << "2026-12-15T07:09:54.1Z"
                                            << "2026-12-15T07:09:54.100000Z";
        // Digits past the sixth are dropped, not rounded: .123456789 gives .123456.
        QTest::newRow("nanoseconds kept to the microsecond") << "2026-12-15T07:09:54.123456789Z"
                                                             << "2026-12-15T07:09:54.123456Z";
        QTest::newRow("comma fraction") << "2026-12-15T07:09:54,5Z"
                                        << "2026-12-15T07:09:54.500000Z";
        QTest::newRow("surrounding blanks") << " 2026-12-15T07:09:54Z\n"
                                            << "2026-12-15T07:09:54.000000Z";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("date only") << "2026-12-15"
                                   << "";
        // Out-of-range fields are rejected, never carried into the next month, day or hour.
        QTest::newRow("30 February") << "2026-02-30T00:00:00Z"
                                     << "";
        QTest::newRow("29 February of a common year") << "2025-02-29T00:00:00Z"
                                                      << "";
        QTest::newRow("month 13") << "2026-13-01T00:00:00Z"
                                  << "";
        QTest::newRow("hour 24") << "2026-12-15T24:00:00Z"
                                 << "";
        QTest::newRow("minute 60") << "2026-12-15T07:60:00Z"
                                   << "";
        QTest::newRow("short year") << "26-12-15T07:09:54Z"
                                    << "";
        QTest::newRow("offset name") << "2026-12-15T07:09:54 UTC"
                                     << "";
        QTest::newRow("empty fraction") << "2026-12-15T07:09:54.Z"
                                        << "";
        QTest::newRow("non-ASCII digits") << "٢٠٢٦-12-15T07:09:54Z"
                                          << "";
        QTest::newRow("words") << "yesterday"
                               << "";
    }
    void parse()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const auto parsed = fromIso8601(input);
        // Mapping a rejected input to an empty string lets one column hold both outcomes. Each
        // accepted form is then compared in the canonical six-digit form.
        QCOMPARE(parsed ? toIso8601(*parsed) : QString(), expected);
    }

    // QDateTime keeps milliseconds: the rest is dropped by rounding down, also before 1970.
    void qDateTime_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<qint64>("millis");
        QTest::newRow("after 1970") << qint64(1797318594123456) << qint64(1797318594123);
        // -1500 µs is -1.5 ms; flooring gives -2, where truncation toward zero would give -1.
        QTest::newRow("just before 1970") << qint64(-1500) << qint64(-2);
        QTest::newRow("one microsecond before 1970") << qint64(-1) << qint64(-1);
    }
    void qDateTime()
    {
        QFETCH(qint64, micros);
        QFETCH(qint64, millis);
        const Instant instant{microseconds(micros)};
        const QDateTime dateTime = toQDateTime(instant);
        QCOMPARE(dateTime.toMSecsSinceEpoch(), millis);
        QCOMPARE(dateTime.timeSpec(), Qt::UTC);
        // Going back through QDateTime cannot restore the dropped microseconds, so the expected
        // instant is the whole milliseconds.
        QCOMPARE(fromQDateTime(dateTime), fromMillisecondsSinceEpoch(millis));
        // A local-time QDateTime names the same instant.
        QCOMPARE(fromQDateTime(dateTime.toLocalTime()), fromMillisecondsSinceEpoch(millis));
    }
};

QTEST_GUILESS_MAIN(TestTime)
#include "tst_base_time.moc"
