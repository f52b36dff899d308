#pragma once

#include "base/async.h"
#include "base/errors.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvane {

// Raised to the callers of operations that were still waiting when their queue was destroyed.
class QueueClosedError : public Error
{
public:
    using Error::Error;
};

// Runs queued asynchronous operations strictly one at a time, on the thread's event loop.
//
// An operation is a callable returning QCoro::Task<T>; it is invoked only when its turn comes,
// and the callable is kept alive until its task ends, so a capturing lambda coroutine is safe.
// `enqueue` adds at the tail; `enqueueHead` (priority) inserts at the head, so priority
// operations queued while another runs run newest first. An operation that has started is never
// interrupted. Each caller awaits its own operation's result or error; a failing operation never
// stops the queue.
//
// Destroying the queue lets the running operation finish; the operations still waiting never run
// and their callers get a QueueClosedError once the running one has ended.
class SerialQueue
{
    struct Job
    {
        virtual ~Job() = default;
        virtual QCoro::Task<void> run() = 0; // never fails
        virtual void abandon() = 0;
    };

    template <typename Op, typename T> struct TypedJob final : Job
    {
        TypedJob(Op op, Completion<T> done) : op(std::move(op)), done(std::move(done)) {}
        QCoro::Task<void> run() override { return runJob(this); }
        void abandon() override
        {
            done.fail(std::make_exception_ptr(
                QueueClosedError(QStringLiteral("The operation was cancelled."))));
        }
        Op op;
        Completion<T> done;
    };

    // The drain owns each job (unique_ptr) across the co_await, so `job` stays valid here.
    template <typename Op, typename T> static QCoro::Task<void> runJob(TypedJob<Op, T> *job)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await job->op();
                job->done.complete();
            } else {
                job->done.complete(co_await job->op());
            }
        } catch (...) {
            job->done.fail(std::current_exception());
        }
    }

    struct State
    {
        std::deque<std::unique_ptr<Job>> waiting;
        bool running = false;
        bool closed = false;
    };

    static QCoro::Task<void> drain(std::shared_ptr<State> state);

    template <typename Op> using ResultOf = typename std::invoke_result_t<Op &>::value_type;

    template <typename Op> QCoro::Task<ResultOf<Op>> add(Op op, bool atHead)
    {
        using T = ResultOf<Op>;
        Completion<T> done;
        auto job = std::make_unique<TypedJob<Op, T>>(std::move(op), done);
        if (atHead)
            _state->waiting.push_front(std::move(job));
        else
            _state->waiting.push_back(std::move(job));
        drain(_state);
        return done.takeResult();
    }

public:
    SerialQueue() : _state(std::make_shared<State>()) {}
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    template <typename Op> QCoro::Task<ResultOf<Op>> enqueue(Op op)
    {
        return add(std::move(op), false);
    }
    template <typename Op> QCoro::Task<ResultOf<Op>> enqueueHead(Op op)
    {
        return add(std::move(op), true);
    }

    // Idle: nothing runs and nothing waits.
    bool isIdle() const { return !_state->running && _state->waiting.empty(); }
    bool isRunning() const { return _state->running; }
    // Operations not yet finished: the waiting ones plus the running one.
    qsizetype length() const
    {
        return qsizetype(_state->waiting.size()) + (_state->running ? 1 : 0);
    }

private:
    std::shared_ptr<State> _state;
};

} // namespace tolvane
