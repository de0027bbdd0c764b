#pragma once
// The bounded channel between threads: senders never block, the receiver waits with a time-out.
// The channel closes when its last sender or its receiver goes; a receiver still takes what was
// queued before the last sender went, a sender learns at once that the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <quarn_core/expect.hpp>

namespace quarn_core {

enum class SendError {
    Full,   ///< the channel holds its capacity
    Closed, ///< the receiver is gone
};

/// A refused send: why, and the value handed back to the caller.
template <class T>
struct Refused {
    SendError error;
    T value;
};

enum class RecvError {
    Empty,  ///< nothing arrived (at once, or within the time-out)
    Closed, ///< every sender is gone and nothing is left
};

namespace detail {

template <class T>
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : m_core(other.m_core) {
        if (m_core) {
            std::lock_guard lock(m_core->mutex);
            ++m_core->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_core, other.m_core);
        return *this;
    }
    ~Sender() { release(); }

    /// Queues `value` without waiting. Errors: Full when the channel holds its capacity, Closed
    /// when the receiver is gone; either way the value comes back.
    std::expected<void, Refused<T>> try_send(T value) {
        QUARN_EXPECT(m_core != nullptr, "a channel sender is used after it was moved from");
        {
            std::lock_guard lock(m_core->mutex);
            if (!m_core->receiver_alive)
                return std::unexpected(Refused<T>{SendError::Closed, std::move(value)});
            if (m_core->queue.size() >= m_core->capacity)
                return std::unexpected(Refused<T>{SendError::Full, std::move(value)});
            m_core->queue.push_back(std::move(value));
        }
        m_core->ready.notify_one();
        return {};
    }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : m_core(std::move(core)) {}

    void release() {
        if (!m_core)
            return;
        bool last = false;
        {
            std::lock_guard lock(m_core->mutex);
            last = --m_core->senders == 0;
        }
        if (last)
            m_core->ready.notify_all();
        m_core.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(m_core, other.m_core);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    /// Takes the oldest value, waiting at most `timeout`. Errors: Empty when nothing arrived in
    /// time, Closed when every sender is gone and the queue is drained.
    std::expected<T, RecvError> recv(std::chrono::nanoseconds timeout) {
        QUARN_EXPECT(m_core != nullptr, "a channel receiver is used after it was moved from");
        std::unique_lock lock(m_core->mutex);
        m_core->ready.wait_for(lock, timeout, [&] { return !m_core->queue.empty() || m_core->senders == 0; });
        return take(lock);
    }

    /// Takes the oldest value without waiting; errors as recv.
    std::expected<T, RecvError> try_recv() {
        QUARN_EXPECT(m_core != nullptr, "a channel receiver is used after it was moved from");
        std::unique_lock lock(m_core->mutex);
        return take(lock);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : m_core(std::move(core)) {}

    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (!m_core->queue.empty()) {
            // Built in place: g++ 12, inlining a moved local into the result, reports an optional
            // member of it as uninitialized.
            std::expected<T, RecvError> value(std::in_place, std::move(m_core->queue.front()));
            m_core->queue.pop_front();
            return value;
        }
        return std::unexpected(m_core->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }

    void release() {
        if (!m_core)
            return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_core->mutex);
            m_core->receiver_alive = false;
            dropped.swap(m_core->queue);
        }
        m_core.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

/// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    QUARN_EXPECT(capacity > 0, "a bounded channel holds at least one value");
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

} // namespace quarn_core
