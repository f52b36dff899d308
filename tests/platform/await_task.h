#pragma once

// Blocking waits for tests. QCoro::waitFor never returns when the task fails (its loop is only
// quit on success), so failures are carried out here and rethrown to the test.
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace test_support {

// A task cannot carry a bare exception_ptr as its value (QCoro keeps one for its own failure).
template<typename T>
struct Outcome
{
    std::optional<T> value;
    std::exception_ptr error;
};

struct Failure
{
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<Outcome<T>> captured(QCoro::Task<T> task)
{
    // Not inside the braces: g++ 12 destroys a co_await result in a braced initialiser twice.
    std::optional<T> value;
    try {
        value = co_await std::move(task);
    } catch (...) {
        co_return Outcome<T>{std::nullopt, std::current_exception()};
    }
    co_return Outcome<T>{std::move(value), nullptr};
}

inline QCoro::Task<Failure> capturedVoid(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Failure{std::current_exception()};
    }
    co_return Failure{};
}

template<typename T>
T await(QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        if (const auto failure = QCoro::waitFor(capturedVoid(std::move(task))); failure.error)
            std::rethrow_exception(failure.error);
    } else {
        auto outcome = QCoro::waitFor(captured(std::move(task)));
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        return std::move(*outcome.value);
    }
}

} // namespace test_support
