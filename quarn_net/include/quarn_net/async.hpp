#pragma once
// The asynchronous primitives the transport and its callers need beyond Asio: a wake-up list, an
// asynchronous mutex, a watched value whose changes wake its watchers, a bounded channel that
// reads as closed once every sender is gone, and a select over several awaitables with a deadline
// whose branch order is shuffled on every call. All are safe to use from any thread; waits honour
// Asio's per-operation (terminal) cancellation.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include <asio.hpp>

namespace quarn_net::async {

/// A generation counter with waiters. The pattern that cannot lose a wake-up:
///   for (;;) { auto g = n.generation(); if (ready()) break; co_await n.wait(g); }
/// where whoever makes ready() true calls notify_all() afterwards.
class Notifier {
public:
    Notifier() : m_impl(std::make_shared<Impl>()) {}

    std::uint64_t generation() const {
        std::lock_guard lock(m_impl->mutex);
        return m_impl->generation;
    }

    /// Wakes every waiter; later waits with an older generation complete at once.
    void notify_all() const;

    /// Completes when the generation differs from `seen` (success) or the wait is cancelled
    /// (operation_aborted).
    template <class Token>
    auto async_wait(std::uint64_t seen, Token&& token) const {
        return asio::async_initiate<Token, void(std::error_code)>(
            [impl = m_impl, seen](auto handler) mutable {
                auto ex = asio::get_associated_executor(handler, asio::system_executor());
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(impl->mutex);
                if (impl->generation != seen || impl->closed) {
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable { h(std::error_code{}); });
                    return;
                }
                std::uint64_t id = ++impl->next_id;
                auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
                impl->waiters.push_back(Waiter{
                    id, [h = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
                        asio::post(work, [h = std::move(h), ec]() mutable { h(ec); });
                    }});
                lock.unlock();
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
                        if (auto i = weak.lock())
                            cancel(*i, id);
                    });
                }
            },
            token);
    }

    /// Awaitable form; returns false when cancelled.
    asio::awaitable<bool> wait(std::uint64_t seen) const {
        std::error_code ec;
        co_await async_wait(seen, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

private:
    struct Waiter {
        std::uint64_t id;
        std::move_only_function<void(std::error_code)> complete;
    };
    struct Impl {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::uint64_t next_id = 0;
        bool closed = false;
        std::list<Waiter> waiters;
    };
    static void cancel(Impl& impl, std::uint64_t id);

    std::shared_ptr<Impl> m_impl;
};

/// Throws the error a cancelled wait reports.
[[noreturn]] void throw_cancelled();

/// A mutex whose lock is awaited. Not recursive; no ownership order among waiters.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(const AsyncMutex* m) : m_mutex(m) {}
        Guard(Guard&& o) noexcept : m_mutex(std::exchange(o.m_mutex, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_mutex = std::exchange(o.m_mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto m = std::exchange(m_mutex, nullptr))
                m->unlock();
        }
        explicit operator bool() const { return m_mutex != nullptr; }

    private:
        const AsyncMutex* m_mutex = nullptr;
    };

    bool try_lock() const { return !m_state->locked.exchange(true, std::memory_order_acquire); }
    void unlock() const {
        m_state->locked.store(false, std::memory_order_release);
        m_state->released.notify_all();
    }
    /// Waits for the lock; throws operation_aborted when cancelled.
    asio::awaitable<Guard> lock() const {
        for (;;) {
            auto g = m_state->released.generation();
            if (try_lock())
                co_return Guard(this);
            if (!co_await m_state->released.wait(g))
                throw_cancelled();
        }
    }

private:
    struct State {
        std::atomic<bool> locked{false};
        Notifier released;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    Notifier changed;
};
} // namespace detail

/// The owner of a watched value.
template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : m_state(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            close();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    /// Replaces the value and wakes every watcher.
    void send(T value) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->changed.notify_all();
    }
    T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_state); }

private:
    void close() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->changed.notify_all();
        m_state.reset();
    }
    std::shared_ptr<detail::WatchState<T>> m_state;
};

/// A watcher of a watched value; copies watch independently.
template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : m_state(std::move(s)) {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
    }

    /// The current value; marks it seen.
    T borrow_and_update() {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }
    T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    /// True when a value newer than the last seen one is present.
    bool has_changed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }
    /// Waits for a value not yet seen (true, and marks it seen) or for the sender to be dropped
    /// (false). Throws operation_aborted when cancelled.
    asio::awaitable<bool> changed() {
        for (;;) {
            auto g = m_state->changed.generation();
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->version != m_seen) {
                    m_seen = m_state->version;
                    co_return true;
                }
                if (!m_state->sender_alive)
                    co_return false;
            }
            if (!co_await m_state->changed.wait(g))
                throw_cancelled();
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> tx(s);
    WatchReceiver<T> rx(s);
    return {std::move(tx), std::move(rx)};
}

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool closed = false;
    Notifier readable;
    Notifier writable;
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        readable.notify_all();
        writable.notify_all();
    }
};
} // namespace detail

/// The sending side of a bounded channel; the channel reads as closed once every sender is gone
/// (and what was queued has been read).
template <class T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : m_state(std::move(s)) { attach(); }
    ChannelSender(const ChannelSender& o) : m_state(o.m_state) { attach(); }
    ChannelSender(ChannelSender&& o) noexcept : m_state(std::move(o.m_state)) {}
    ChannelSender& operator=(ChannelSender o) noexcept {
        std::swap(m_state, o.m_state);
        return *this;
    }
    ~ChannelSender() { detach(); }

    enum class TrySend : std::uint8_t { Sent, Full, Closed };
    TrySend try_send(T& value) {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->closed)
                return TrySend::Closed;
            if (m_state->items.size() >= m_state->capacity)
                return TrySend::Full;
            m_state->items.push_back(std::move(value));
        }
        m_state->readable.notify_all();
        return TrySend::Sent;
    }
    /// Waits for room; false when the channel is closed (the value is dropped).
    asio::awaitable<bool> send(T value) {
        for (;;) {
            auto g = m_state->writable.generation();
            switch (try_send(value)) {
            case TrySend::Sent:
                co_return true;
            case TrySend::Closed:
                co_return false;
            case TrySend::Full:
                break;
            }
            if (!co_await m_state->writable.wait(g))
                throw_cancelled();
        }
    }
    /// Closes the channel for everyone: receivers drain what is queued, then read closed.
    void close() { m_state->close(); }

private:
    void attach() {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void detach() {
        if (!m_state)
            return;
        bool last;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->close();
        m_state.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : m_state(std::move(s)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
    ~ChannelReceiver() {
        if (m_state)
            m_state->close();
    }

    /// A queued value; none when empty (see `is_closed`).
    std::optional<T> try_receive() {
        std::optional<T> out;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->items.empty())
                return std::nullopt;
            out.emplace(std::move(m_state->items.front()));
            m_state->items.pop_front();
        }
        m_state->writable.notify_all();
        return out;
    }
    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed && m_state->items.empty();
    }
    /// The next value, or none once the channel is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto g = m_state->readable.generation();
            if (auto v = try_receive())
                co_return v;
            if (is_closed())
                co_return std::nullopt;
            if (!co_await m_state->readable.wait(g))
                throw_cancelled();
        }
    }

private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    ChannelSender<T> tx(s);
    ChannelReceiver<T> rx(s);
    return {std::move(tx), std::move(rx)};
}

/// The outcome of a select whose deadline came first.
struct DeadlinePassed {
    friend bool operator==(DeadlinePassed, DeadlinePassed) = default;
};

/// A random source for branch order, one per thread.
std::minstd_rand& branch_order_rng();

namespace detail {

template <class Result, std::size_t N>
struct SelectState {
    std::optional<Result> result;
    std::exception_ptr error;
    std::array<asio::cancellation_signal, N> signals;
    std::size_t remaining = 0;
    Notifier done;

    void settle(std::size_t winner) {
        for (std::size_t i = 0; i < N; ++i)
            if (i != winner)
                signals[i].emit(asio::cancellation_type::terminal);
    }
};

template <std::size_t I, class Result, std::size_t N, class U>
asio::awaitable<void> select_branch(std::shared_ptr<SelectState<Result, N>> st, asio::awaitable<U> branch) {
    try {
        U value = co_await std::move(branch);
        if (!st->result) {
            st->result.emplace(std::in_place_index<I>, std::move(value));
            st->settle(I);
        }
    } catch (...) {
        // A branch that loses is cancelled and throws; only a failure before any winner counts.
        if (!st->result) {
            st->error = std::current_exception();
            st->result.emplace(std::in_place_index<0>, DeadlinePassed{});
            st->settle(I);
        }
    }
}

template <class Result, std::size_t N>
asio::awaitable<void> select_timer(std::shared_ptr<SelectState<Result, N>> st,
                                   std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !st->result) {
        st->result.emplace(std::in_place_index<0>, DeadlinePassed{});
        st->settle(0);
    }
}

template <class Result, std::size_t N, class... T, std::size_t... I>
asio::awaitable<Result> select_on_strand(std::chrono::steady_clock::time_point deadline,
                                         std::index_sequence<I...>, asio::awaitable<T>... branches) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<SelectState<Result, N>>();
    std::array<std::move_only_function<void()>, N> launch;
    auto finished = [st] {
        return [st](std::exception_ptr) {
            if (--st->remaining == 0)
                st->done.notify_all();
        };
    };
    bool has_deadline = deadline != std::chrono::steady_clock::time_point::max();
    launch[0] = [&, has_deadline] {
        if (!has_deadline)
            return;
        ++st->remaining;
        asio::co_spawn(ex, select_timer<Result, N>(st, deadline),
                       asio::bind_cancellation_slot(st->signals[0].slot(), finished()));
    };
    (..., (launch[I + 1] = [&, b = std::move(branches)]() mutable {
         ++st->remaining;
         asio::co_spawn(ex, select_branch<I + 1, Result, N>(st, std::move(b)),
                        asio::bind_cancellation_slot(st->signals[I + 1].slot(), finished()));
     }));
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), branch_order_rng());
    for (std::size_t i : order)
        if (!st->result)
            launch[i]();
    // Every launched branch is awaited to its end so none outlives the select.
    bool cancelled = false;
    for (;;) {
        auto g = st->done.generation();
        if (st->remaining == 0)
            break;
        if (!co_await st->done.wait(g) && !cancelled) {
            cancelled = true;
            co_await asio::this_coro::reset_cancellation_state();
            if (!st->result)
                st->result.emplace(std::in_place_index<0>, DeadlinePassed{});
            st->settle(N);
        }
    }
    if (cancelled)
        throw_cancelled();
    if (st->error)
        std::rethrow_exception(st->error);
    co_return std::move(*st->result);
}

} // namespace detail

/// Waits for the first of `branches` to complete, or for `deadline`, whichever comes first;
/// the others are cancelled and awaited. Branches start in a random order on every call, so
/// among branches that are ready at once none is favoured. Index 0 of the result is the
/// deadline; index i + 1 is branch i. A branch that throws before any other completes makes
/// the select throw.
template <class... T>
asio::awaitable<std::variant<DeadlinePassed, T...>> select_until(std::chrono::steady_clock::time_point deadline,
                                                                 asio::awaitable<T>... branches) {
    using Result = std::variant<DeadlinePassed, T...>;
    constexpr std::size_t N = sizeof...(T) + 1;
    auto ex = co_await asio::this_coro::executor;
    // The branches share state without locks: they all run on one strand.
    auto strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(
        strand,
        detail::select_on_strand<Result, N>(deadline, std::index_sequence_for<T...>{}, std::move(branches)...),
        asio::use_awaitable);
}

/// `select_until` without a deadline (index 0 never occurs).
template <class... T>
asio::awaitable<std::variant<DeadlinePassed, T...>> select(asio::awaitable<T>... branches) {
    return select_until(std::chrono::steady_clock::time_point::max(), std::move(branches)...);
}

} // namespace quarn_net::async
