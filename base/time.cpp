/*
 * Converts between the microsecond UTC Instant and ISO-8601 text or QDateTime. Formatting splits
 * the instant into a calendar day and a time of day. Parsing matches one pattern, checks the field
 * ranges, builds the instant from its fields, then removes the zone offset so the result is UTC.
 * The QDateTime conversions pass through milliseconds since the epoch.
 */
#include "base/time.h"

#include <QRegularExpression>

namespace tolvane {

using namespace std::chrono;

Instant now()
{
    return time_point_cast<microseconds>(system_clock::now());
}

QString toIso8601(Instant instant)
{
    // floor, not a cast, so instants before 1970 fall on the earlier day and the time of day below
    // stays non-negative.
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{instant - day};
    return QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", int(ymd.year()),
                             unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                             int(tod.minutes().count()), int(tod.seconds().count()),
                             static_cast<long long>(tod.subseconds().count()));
}

std::optional<Instant> fromIso8601(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}:?\d{2})?$)"));
    const auto m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const year_month_day ymd{year(m.captured(1).toInt()), month(m.captured(2).toUInt()),
                             day(m.captured(3).toUInt())};
    const int h = m.captured(4).toInt(), mi = m.captured(5).toInt(), s = m.captured(6).toInt();
    // The pattern bounds only digit counts, so month 13 or hour 24 is turned away here; a seconds
    // value of 60 is let through.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    QString fraction = m.captured(7).left(6);
    // A fraction "5" becomes "500000" microseconds, while "1234567" was already cut to "123456".
    while (!fraction.isEmpty() && fraction.size() < 6)
        fraction.append(QLatin1Char('0'));
    Instant result = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) +
                     microseconds(fraction.isEmpty() ? 0 : fraction.toLongLong());
    const QString zone = m.captured(8);
    if (zone.size() > 1) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        // "+05:30" and "+0530" both give 330 minutes, subtracted so 10:00 at that offset becomes
        // 04:30 UTC; a lone "Z" or "z" has size 1 and adds nothing.
        const int offset = digits.left(2).toInt() * 60 + digits.mid(2).toInt();
        result -= minutes(zone.startsWith(QLatin1Char('-')) ? -offset : offset);
    }
    return result;
}

Instant fromQDateTime(const QDateTime &dateTime)
{
    return fromMillisecondsSinceEpoch(dateTime.toMSecsSinceEpoch());
}

QDateTime toQDateTime(Instant instant)
{
    return QDateTime::fromMSecsSinceEpoch(toMillisecondsSinceEpoch(instant), Qt::UTC);
}

} // namespace tolvane
