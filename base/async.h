#pragma once

#include "base/errors.h"
#include "base/log.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class QTimer;

namespace tolvane {

// ---------------------------------------------------------------------------------------------
// Completion: a result that is set once and awaited by any number of coroutines.
//
// A copyable handle to shared state. `complete` / `fail` store the outcome and resume every
// waiter at once, in the order they started waiting; a waiter that comes later gets the stored
// outcome without suspending. Setting an outcome twice keeps the first one.
// ---------------------------------------------------------------------------------------------
template <typename T> class Completion
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State
    {
        std::variant<std::monostate, Stored, std::exception_ptr> outcome;
        std::vector<std::coroutine_handle<>> waiters;
        bool done() const { return outcome.index() != 0; }
    };

    struct Awaiter
    {
        std::shared_ptr<State> state;
        bool take;
        bool await_ready() const noexcept { return state->done(); }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        T await_resume()
        {
            if (auto *error = std::get_if<std::exception_ptr>(&state->outcome))
                std::rethrow_exception(*error);
            if constexpr (!std::is_void_v<T>) {
                if (take)
                    return std::move(std::get<Stored>(state->outcome));
                return std::get<Stored>(state->outcome);
            }
        }
    };

    // A static coroutine with by-value parameters: the frame owns the state, never a handle
    // object that may be gone by the time the coroutine resumes.
    // The awaiter is a named local: g++ 12 destroys some temporaries of a co_await expression
    // twice.
    static QCoro::Task<T> waitOn(std::shared_ptr<State> state, bool take)
    {
        Awaiter awaiter{state, take};
        if constexpr (std::is_void_v<T>)
            co_await awaiter;
        else
            co_return co_await awaiter;
    }

    void settle(decltype(State::outcome) outcome) const
    {
        // Keep the state alive on our own: a resumed waiter may destroy this handle.
        const auto state = _state;
        if (state->done())
            return;
        state->outcome = std::move(outcome);
        const auto waiters = std::exchange(state->waiters, {});
        for (const auto waiter : waiters)
            waiter.resume();
    }

public:
    Completion() : _state(std::make_shared<State>()) {}

    template <typename U = T>
    requires(!std::is_void_v<U>) void complete(U value) const
    {
        settle(decltype(State::outcome){std::in_place_index<1>, Stored(std::move(value))});
    }
    template <typename U = T>
    requires std::is_void_v<U>
    void complete() const { settle(decltype(State::outcome){std::in_place_index<1>}); }
    void fail(std::exception_ptr error) const
    {
        settle(decltype(State::outcome){std::in_place_index<2>, std::move(error)});
    }

    bool isDone() const { return _state->done(); }

    // Each waiter receives its own copy of the value (or the same error).
    QCoro::Task<T> result() const { return waitOn(_state, false); }
    // Moves the value out: only for a completion that has exactly one waiter.
    QCoro::Task<T> takeResult() const { return waitOn(_state, true); }

private:
    std::shared_ptr<State> _state;
};

// ---------------------------------------------------------------------------------------------
// spawn: start work without waiting for it.
//
// The task is owned by a detached coroutine until it ends, so the caller may go away at once.
// Any failure is caught and logged as "zerra: <what> failed: <error>"; nothing ever reaches
// the event loop. The task's own code must still guard what it touches after each co_await.
// ---------------------------------------------------------------------------------------------
namespace detail {
template <typename T> QCoro::Task<void> runDetached(QCoro::Task<T> task, QString what)
{
    try {
        co_await task;
    } catch (...) {
        logFailure(what, describeException(std::current_exception()));
    }
}
} // namespace detail

template <typename T> void spawn(QCoro::Task<T> task, QString what)
{
    // Dropping the wrapper's handle is fine: an unfinished QCoro frame frees itself at its end.
    detail::runDetached(std::move(task), std::move(what));
}

// ---------------------------------------------------------------------------------------------
// Time limits.
//
// Every limit is a std::chrono parameter chosen by the caller, so a component takes its limits
// from its constructor or its callers. On top of that, every limit passed to withTimeout is
// multiplied by one process-wide scale (1 by default). Tests that exercise the expiry of limits
// built into components set the scale to 0 with ScopedTimeLimitScale: every limit then runs out
// at the next turn of the event loop, so no test waits in real time.
// ---------------------------------------------------------------------------------------------
void setTimeLimitScale(double scale);
double timeLimitScale();
std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit);

class ScopedTimeLimitScale
{
public:
    explicit ScopedTimeLimitScale(double scale) : _previous(timeLimitScale())
    {
        setTimeLimitScale(scale);
    }
    ~ScopedTimeLimitScale() { setTimeLimitScale(_previous); }
    ScopedTimeLimitScale(const ScopedTimeLimitScale &) = delete;
    ScopedTimeLimitScale &operator=(const ScopedTimeLimitScale &) = delete;

private:
    double _previous;
};

namespace detail {

// A single-shot timer on the current thread that calls `fire` once, unless stopped first.
// Stopping is safe from inside `fire`; the QTimer is released with deleteLater.
class LimitTimer
{
public:
    LimitTimer(std::chrono::milliseconds limit, std::function<void()> fire);
    ~LimitTimer();
    LimitTimer(const LimitTimer &) = delete;
    LimitTimer &operator=(const LimitTimer &) = delete;

private:
    QTimer *_timer;
};

QString timeoutText(std::chrono::milliseconds limit);

template <typename T> struct TimeoutState
{
    Completion<T> outcome;
    std::unique_ptr<LimitTimer> timer;
};

template <typename T>
QCoro::Task<void> watchWork(QCoro::Task<T> work, std::shared_ptr<TimeoutState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
            state->outcome.complete();
        } else {
            state->outcome.complete(co_await work);
        }
    } catch (...) {
        // After a time-out nobody waits any more: the late error is dropped with the state.
        state->outcome.fail(std::current_exception());
    }
    state->timer.reset();
}

} // namespace detail

// Waits for `task` at most `limit` (times the process-wide scale). When the limit runs out the
// waiting ends with a TimeoutError carrying `message` (a default text when empty); the work goes
// on, and its later result or error is dropped. The work's frame lives until the work ends.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                           QString message = {})
{
    auto state = std::make_shared<detail::TimeoutState<T>>();
    detail::watchWork(std::move(task), state);
    if (!state->outcome.isDone()) {
        if (message.isEmpty())
            message = detail::timeoutText(limit);
        std::weak_ptr<detail::TimeoutState<T>> weak = state;
        state->timer = std::make_unique<detail::LimitTimer>(scaledLimit(limit), [weak, message] {
            if (const auto alive = weak.lock())
                alive->outcome.fail(std::make_exception_ptr(TimeoutError(message)));
        });
    }
    const Completion<T> outcome = state->outcome;
    state.reset(); // the watcher alone keeps the timer: it goes when the work ends
    co_return co_await outcome.takeResult();
}

} // namespace tolvane
