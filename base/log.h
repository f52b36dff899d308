#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace tolvane {

// One debug line per handled failure; there are no levels and no log file.
// "zerra: <what> failed: <error>" for background work, "tolvane: ..." for start-up.
void logLine(const QString &line);
void logFailure(const QString &what, const QString &error); // "zerra: " + what + " failed: " + error

// The text of an exception for log lines and user-facing messages.
QString describeException(std::exception_ptr error);

// Tests capture the lines: the sink receives each line instead of the debug output while set.
using LogSink = std::function<void(const QString &)>;
void setLogSink(LogSink sink);

} // namespace tolvane
