#pragma once

#include "base/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>

// Awaits a task in a detached coroutine and records how it ended, so a test can start work,
// drive it step by step through gates (Completion objects) and look at the outcome.
template <typename T> struct Outcome
{
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    QString error;     // what() of the exception, when it failed
    QString errorType; // "timeout" or "other"
    std::exception_ptr exception;
};

namespace probe_detail {
template <typename T> QCoro::Task<void> record(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out->value = true;
        } else {
            out->value = co_await task;
        }
    } catch (...) {
        out->exception = std::current_exception();
    }
    try {
        if (out->exception)
            std::rethrow_exception(out->exception);
    } catch (const tolvane::TimeoutError &e) {
        out->error = e.message();
        out->errorType = QStringLiteral("timeout");
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
        out->errorType = QStringLiteral("other");
    } catch (...) {
        out->error = QStringLiteral("non-standard exception");
        out->errorType = QStringLiteral("other");
    }
    out->done = true;
}
} // namespace probe_detail

template <typename T> std::shared_ptr<Outcome<T>> observe(QCoro::Task<T> task)
{
    auto out = std::make_shared<Outcome<T>>();
    probe_detail::record(std::move(task), out);
    return out;
}

// Counts live instances: a work frame that holds one shows whether the frame was freed.
struct LifeProbe
{
    explicit LifeProbe(int *live) : live(live) { ++*live; }
    LifeProbe(const LifeProbe &other) : live(other.live) { ++*live; }
    ~LifeProbe() { --*live; }
    int *live;
};
