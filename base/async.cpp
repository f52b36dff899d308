#include "base/async.h"

#include <QTimer>

#include <atomic>
#include <cmath>

namespace tolvane {

namespace {
std::atomic<double> &scaleSetting()
{
    static std::atomic<double> scale{1.0};
    return scale;
}
} // namespace

void setTimeLimitScale(double scale)
{
    scaleSetting().store(scale < 0 || !std::isfinite(scale) ? 1.0 : scale);
}

double timeLimitScale()
{
    return scaleSetting().load();
}

std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit)
{
    if (limit.count() <= 0)
        return std::chrono::milliseconds(0);
    const double scaled = std::round(double(limit.count()) * timeLimitScale());
    // QTimer takes an int: a limit beyond ~24 days is as good as none.
    constexpr double longest = 2147483647.0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(scaled, longest)));
}

namespace detail {

LimitTimer::LimitTimer(std::chrono::milliseconds limit, std::function<void()> fire)
    : _timer(new QTimer)
{
    _timer->setSingleShot(true);
    _timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(_timer, &QTimer::timeout, _timer, std::move(fire));
    _timer->start(limit);
}

LimitTimer::~LimitTimer()
{
    // May run inside the timer's own timeout signal: never delete it directly.
    _timer->stop();
    _timer->deleteLater();
}

QString timeoutText(std::chrono::milliseconds limit)
{
    return QStringLiteral("The operation did not finish within %1 ms.").arg(limit.count());
}

} // namespace detail

} // namespace tolvane
