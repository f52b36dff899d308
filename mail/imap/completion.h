#pragma once

// moc runs without C++20 and cannot read <coroutine>; nothing here needs it.
#ifndef Q_MOC_RUN

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace mail::imap {

// A one-shot result that one coroutine awaits and the connection's reader completes. The
// waiter is resumed directly from resolve()/fail(); later calls are ignored.
template <typename T> class Completion
{
    struct State
    {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
    };

public:
    Completion() : _state(std::make_shared<State>()) {}

    bool isDone() const { return _state->value || _state->error; }
    void resolve(T value)
    {
        if (isDone())
            return;
        _state->value = std::move(value);
        wake();
    }
    void fail(std::exception_ptr error)
    {
        if (isDone())
            return;
        _state->error = std::move(error);
        wake();
    }

    struct Awaiter
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value || state->error; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        T await_resume()
        {
            if (state->error)
                std::rethrow_exception(state->error);
            return std::move(*state->value);
        }
    };
    Awaiter wait() const { return Awaiter{_state}; }

private:
    void wake()
    {
        // Keep the state alive while the waiter runs: it may drop the last other reference.
        auto keep = _state;
        if (auto handle = std::exchange(keep->waiter, {}))
            handle.resume();
    }

    std::shared_ptr<State> _state;
};

} // namespace mail::imap

#endif // Q_MOC_RUN
