#pragma once

// Collects every log line written while it lives, instead of printing them.
#include "base/log.h"

#include <QStringList>

struct LogCapture
{
    QStringList lines;
    LogCapture()
    {
        tolvane::setLogSink([this](const QString &line) { lines.append(line); });
    }
    ~LogCapture() { tolvane::setLogSink({}); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
};
