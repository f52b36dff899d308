#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace tolvane {

// An instant in UTC with microsecond precision: how every time is held in memory.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant now();

// "2026-12-15T07:09:54.123456Z": always six fraction digits and a Z.
QString toIso8601(Instant instant);

// Reads ISO-8601 date-times with an optional fraction (any number of digits, kept to the
// microsecond) and a "Z" or "+hh:mm" offset; a text without an offset is taken as UTC.
// Returns none for anything else.
std::optional<Instant> fromIso8601(const QString &text);

Instant fromQDateTime(const QDateTime &dateTime);
QDateTime toQDateTime(Instant instant); // milliseconds only, as QDateTime holds them

// Drops the sub-millisecond part by rounding down, also before 1970 (where a plain cast would
// round towards zero and move the time later).
inline std::int64_t toMillisecondsSinceEpoch(Instant instant)
{
    return std::chrono::floor<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}
inline Instant fromMillisecondsSinceEpoch(std::int64_t ms)
{
    return Instant(std::chrono::milliseconds(ms));
}

} // namespace tolvane
