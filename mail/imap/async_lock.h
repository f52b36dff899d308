#pragma once

// moc runs without C++20 and cannot read <coroutine>; nothing here needs it.
#ifndef Q_MOC_RUN

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace mail::imap {

// A first-come first-served lock for coroutines: one command owns the connection at a time.
// Releasing it hands it straight to the oldest waiter. `failAll` wakes every waiter with an
// error (the connection closed).
class AsyncLock
{
    struct Waiter
    {
        std::coroutine_handle<> handle;
        std::exception_ptr error;
    };

public:
    class Guard
    {
    public:
        Guard() = default;
        explicit Guard(AsyncLock *lock) : _lock(lock) {}
        Guard(Guard &&other) noexcept : _lock(std::exchange(other._lock, nullptr)) {}
        Guard &operator=(Guard &&other) noexcept
        {
            release();
            _lock = std::exchange(other._lock, nullptr);
            return *this;
        }
        ~Guard() { release(); }
        void release()
        {
            if (auto *lock = std::exchange(_lock, nullptr))
                lock->unlock();
        }

    private:
        AsyncLock *_lock = nullptr;
    };

    struct Awaiter
    {
        AsyncLock *lock;
        std::shared_ptr<Waiter> waiter;
        bool await_ready()
        {
            if (lock->_failure)
                return true;
            if (!lock->_locked) {
                lock->_locked = true;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> handle)
        {
            waiter = std::make_shared<Waiter>();
            waiter->handle = handle;
            lock->_waiters.push_back(waiter);
            if (lock->onContention)
                lock->onContention();
        }
        Guard await_resume()
        {
            if (waiter && waiter->error)
                std::rethrow_exception(waiter->error);
            if (!waiter && lock->_failure)
                std::rethrow_exception(lock->_failure);
            return Guard(lock);
        }
    };

    Awaiter acquire() { return Awaiter{this, nullptr}; }
    bool hasWaiters() const { return !_waiters.empty(); }
    bool isLocked() const { return _locked; }

    // Every current and later waiter fails with `error` (the owner is going away or closed).
    void failAll(std::exception_ptr error)
    {
        _failure = error;
        auto waiters = std::move(_waiters);
        _waiters.clear();
        for (auto &waiter : waiters) {
            waiter->error = error;
            waiter->handle.resume();
        }
    }

    // Called when a coroutine starts waiting, so that an idling owner can step aside.
    std::function<void()> onContention;

private:
    void unlock()
    {
        if (_waiters.empty() || _failure) {
            _locked = false;
            return;
        }
        auto next = _waiters.front();
        _waiters.pop_front();
        next->handle.resume(); // the lock stays held: it passes to the waiter
    }

    bool _locked = false;
    std::exception_ptr _failure;
    std::deque<std::shared_ptr<Waiter>> _waiters;
};

} // namespace mail::imap

#endif // Q_MOC_RUN
