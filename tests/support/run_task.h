#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <optional>

// Runs a task to its end in a nested event loop and returns its value or rethrows its failure.
// QCoro 0.8's waitFor never returns when the task throws, so the failure is caught inside.
template <typename T> T runTask(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    std::optional<T> value;
    auto wrapper = [](QCoro::Task<T> inner, std::exception_ptr &error,
                      std::optional<T> &out) -> QCoro::Task<void> {
        try {
            out = co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper(std::move(task), failure, value));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

inline void runTask(QCoro::Task<void> task)
{
    std::exception_ptr failure;
    auto wrapper = [](QCoro::Task<void> inner, std::exception_ptr &error) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper(std::move(task), failure));
    if (failure)
        std::rethrow_exception(failure);
}

// The failure text of a task that must fail, or "" when it succeeded; `E` checks the type.
template <typename E, typename T> QString failureOf(QCoro::Task<T> task, bool *matched = nullptr)
{
    try {
        static_cast<void>(runTask(std::move(task)));
    } catch (const E &error) {
        if (matched)
            *matched = true;
        return QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        if (matched)
            *matched = false;
        return QStringLiteral("unexpected failure: ") + QString::fromUtf8(error.what());
    }
    if (matched)
        *matched = false;
    return {};
}
