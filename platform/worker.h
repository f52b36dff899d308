#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane {

// Runs blocking work (file I/O, codecs) on the global thread pool and resumes the caller on its
// own thread with the result. The callable must take and return plain data only. Its exception is
// carried back and rethrown to the awaiting coroutine, never to the pool.
//
// Name the callable before awaiting: `auto work = [..] {..}; co_await onWorker(std::move(work));`.
// g++ 12 copies the captures of a closure (or the members of an aggregate) that is a temporary
// of a co_await expression without owning them, and destroys them twice.
template <typename F> QCoro::Task<std::invoke_result_t<F &>> onWorker(F work)
{
    using R = std::invoke_result_t<F &>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Outcome = std::variant<Stored, std::exception_ptr>;
    auto future = QtConcurrent::run([work = std::move(work)]() mutable -> Outcome {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                return Outcome(std::in_place_index<0>);
            } else {
                return Outcome(std::in_place_index<0>, work());
            }
        } catch (...) {
            return Outcome(std::in_place_index<1>, std::current_exception());
        }
    });
    Outcome outcome = co_await future;
    if (auto *error = std::get_if<1>(&outcome))
        std::rethrow_exception(*error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(std::get<0>(outcome));
}

} // namespace tolvane
