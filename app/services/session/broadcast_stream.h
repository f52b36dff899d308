#pragma once

#include <QList>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvane {

// Cancels its listener when cancelled or destroyed. Move-only.
class StreamSubscription
{
public:
    StreamSubscription() = default;
    explicit StreamSubscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    StreamSubscription(StreamSubscription &&other) noexcept
        : _cancel(std::exchange(other._cancel, nullptr))
    {}
    StreamSubscription &operator=(StreamSubscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            _cancel = std::exchange(other._cancel, nullptr);
        }
        return *this;
    }
    StreamSubscription(const StreamSubscription &) = delete;
    StreamSubscription &operator=(const StreamSubscription &) = delete;
    ~StreamSubscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(_cancel, nullptr))
            cancel();
    }

private:
    std::function<void()> _cancel;
};

// A stream of events that any number of listeners receive, each from the moment it subscribed.
// Once closed it delivers nothing more, for good. A listener may subscribe or cancel (itself or
// others) while an event is being delivered; a cancelled listener gets nothing further.
// Use it on one thread; a subscription may outlive the stream.
namespace detail {
template <typename T> struct StreamListener
{
    using type = std::function<void(const T &)>;
};
template <> struct StreamListener<void>
{
    using type = std::function<void()>;
};
} // namespace detail

template <typename T = void> class BroadcastStream
{
    using Listener = typename detail::StreamListener<T>::type;
    struct Entry
    {
        Listener listener;
        bool active = true;
    };
    struct State
    {
        QList<std::shared_ptr<Entry>> entries;
        bool closed = false;
    };

public:
    BroadcastStream() : _state(std::make_shared<State>()) {}
    BroadcastStream(const BroadcastStream &) = delete;
    BroadcastStream &operator=(const BroadcastStream &) = delete;

    [[nodiscard]] StreamSubscription listen(Listener listener) const
    {
        auto entry = std::make_shared<Entry>(Entry{std::move(listener)});
        if (_state->closed)
            return {};
        _state->entries.append(entry);
        std::weak_ptr<State> weak = _state;
        return StreamSubscription([weak, entry] {
            entry->active = false;
            if (auto state = weak.lock())
                state->entries.removeOne(entry);
        });
    }

    template <typename U = T>
    requires(!std::is_void_v<U>) void add(const U &value) const
    {
        if (_state->closed)
            return;
        const auto state = _state;
        const auto entries = state->entries;
        for (const auto &entry : entries)
            if (entry->active && !state->closed)
                entry->listener(value);
    }
    template <typename U = T>
    requires std::is_void_v<U>
    void add() const
    {
        if (_state->closed)
            return;
        const auto state = _state;
        const auto entries = state->entries;
        for (const auto &entry : entries)
            if (entry->active && !state->closed)
                entry->listener();
    }

    void close()
    {
        _state->closed = true;
        for (const auto &entry : _state->entries)
            entry->active = false;
        _state->entries.clear();
    }
    bool isClosed() const { return _state->closed; }
    qsizetype listenerCount() const { return _state->entries.size(); }

private:
    std::shared_ptr<State> _state;
};

} // namespace tolvane
