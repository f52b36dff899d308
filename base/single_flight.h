#pragma once

#include "base/async.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolvane {

// At most one run of an asynchronous operation at a time.
//
// `run(start)` invokes `start` (a callable returning QCoro::Task<T>) when no run is in flight;
// while one is, the call joins it instead and `start` is not invoked. Every caller of a run
// receives the same result (each its own copy) or the same error. The in-flight mark is cleared
// before the callers are resumed, so a call made after a run has ended — even by one of its
// callers as it resumes — starts a new run. The callable is kept alive until its task ends.
// Destroying the SingleFlight lets a run in flight finish and deliver to its callers.
template <typename T> class SingleFlight
{
    struct State
    {
        std::optional<Completion<T>> current;
    };

    template <typename Start>
    static QCoro::Task<void> runFlight(Start start, std::shared_ptr<State> state,
                                       Completion<T> done)
    {
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await start();
                value = true;
            } else {
                value = co_await start();
            }
        } catch (...) {
            error = std::current_exception();
        }
        state->current.reset();
        if (error)
            done.fail(error);
        else if constexpr (std::is_void_v<T>)
            done.complete();
        else
            done.complete(std::move(*value));
    }

public:
    SingleFlight() : _state(std::make_shared<State>()) {}
    SingleFlight(const SingleFlight &) = delete;
    SingleFlight &operator=(const SingleFlight &) = delete;

    template <typename Start> QCoro::Task<T> run(Start start)
    {
        if (_state->current)
            return _state->current->result();
        Completion<T> done;
        _state->current = done;
        runFlight(std::move(start), _state, done);
        return done.result();
    }

    bool isRunning() const { return _state->current.has_value(); }

private:
    std::shared_ptr<State> _state;
};

} // namespace tolvane
