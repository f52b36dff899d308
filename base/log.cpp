/*
 * Sends each line to the sink while one is set, and otherwise to qDebug without quotes; failure
 * lines are built from the fixed prefix around the caller's texts.
 */
#include "base/log.h"

#include <QDebug>

#include <stdexcept>

namespace tolvane {

namespace {
LogSink &sink()
{
    static LogSink current;
    return current;
}
} // namespace

void setLogSink(LogSink s)
{
    sink() = std::move(s);
}

void logLine(const QString &line)
{
    if (sink())
        sink()(line);
    else
        qDebug().noquote() << line;
}

void logFailure(const QString &what, const QString &error)
{
    logLine(QStringLiteral("zerra: ") + what + QStringLiteral(" failed: ") + error);
}

QString describeException(std::exception_ptr error)
{
    if (!error)
        return QStringLiteral("unknown error");
    try {
        // An exception_ptr is inspected by rethrowing it; an exception not derived from
        // std::exception gives "unknown error".
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace tolvane
