#pragma once
// The asynchronous primitives the transport and its callers need beyond Asio: a wake-up list, an
// asynchronous mutex, a value behind one, a watched value whose changes wake its watchers, a
// select over several awaitables with a deadline whose branch order is shuffled on every call,
// and a hop onto another executor that carries cancellation across safely. All are safe to use
// from any thread; waits honour Asio's per-operation cancellation.
//
// Every suspended wait is owned by a service of the waiter's own runtime, never only by a list of
// ours: a task still waiting when its runtime is destroyed is destroyed with it, even when the
// task owns the object it waits on. A wake-up is a post to the waiter's executor, with no timer
// or reactor in between.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace quarn_net::async {

namespace detail {

/// A suspended wait. Exactly one of the notifier, the waiter's cancellation or the runtime's
/// shutdown claims it, and that one completes it or frees its handler.
class PendingWait {
public:
    virtual ~PendingWait() = default;
    bool claim() { return !m_claimed.exchange(true, std::memory_order_acq_rel); }
    /// Queues the handler with `ec` on its own executor; claimed first.
    virtual void complete(std::error_code ec) = 0;
    /// Frees the handler without running it; claimed first.
    virtual void discard() = 0;

private:
    std::atomic<bool> m_claimed{false};
};

/// The waits pending on one runtime. It owns them, so the runtime's shutdown frees every task still
/// waiting (and whatever the task owns) even where the task owns the notifier it waits on.
class WaitRegistry : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit WaitRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~WaitRegistry() override;
    void add(std::shared_ptr<PendingWait> wait);
    void remove(const PendingWait* wait);

private:
    void shutdown() override;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<PendingWait>> m_waits;
};

template <class Handler, class Executor>
class HandlerWait final : public PendingWait {
public:
    HandlerWait(Handler handler, const Executor& ex, WaitRegistry& registry)
        : m_handler(std::move(handler)),
          m_work(asio::prefer(ex, asio::execution::outstanding_work.tracked)), m_registry(registry) {}

    void complete(std::error_code ec) override {
        m_registry.remove(this);
        auto handler = std::move(*m_handler);
        m_handler.reset();
        // Posted, not run here: the notifier may hold locks of its own and be deep in other work. A
        // waiter on a strand this thread is running is queued behind the current handler there.
        asio::post(m_work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    void discard() override { m_handler.reset(); }
    Handler& handler() { return *m_handler; }

private:
    std::optional<Handler> m_handler;
    typename asio::prefer_result<Executor, asio::execution::outstanding_work_t::tracked_t>::type m_work;
    WaitRegistry& m_registry;
};

} // namespace detail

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
    /// (operation_aborted). The handler's executor must belong to an I/O runtime.
    template <class Token>
    auto async_wait(std::uint64_t seen, Token&& token) const {
        return asio::async_initiate<Token, void(std::error_code)>(
            [impl = m_impl, seen](auto handler) mutable {
                auto ex = asio::get_associated_executor(handler);
                std::unique_lock lock(impl->mutex);
                if (impl->generation != seen) {
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable { h(std::error_code{}); });
                    return;
                }
                // The runtime's registry owns the handler; the list here only refers to it.
                auto& registry = asio::use_service<detail::WaitRegistry>(asio::query(ex, asio::execution::context));
                auto op = std::make_shared<detail::HandlerWait<decltype(handler), decltype(ex)>>(std::move(handler),
                                                                                               ex, registry);
                const std::uint64_t id = ++impl->next_id;
                auto slot = asio::get_associated_cancellation_slot(op->handler());
                if (slot.is_connected())
                    slot.template emplace<Cancel>(std::weak_ptr<detail::PendingWait>(op), std::weak_ptr<Impl>(impl),
                                                  id);
                impl->waiters.push_back({id, op});
                registry.add(std::move(op));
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
        std::weak_ptr<detail::PendingWait> op;
    };
    struct Impl {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::uint64_t next_id = 0;
        std::vector<Waiter> waiters;
    };
    struct Cancel {
        std::weak_ptr<detail::PendingWait> op;
        std::weak_ptr<Impl> impl;
        std::uint64_t id;
        void operator()(asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none)
                return;
            auto wait = op.lock();
            if (!wait || !wait->claim())
                return;
            if (auto i = impl.lock())
                forget(*i, id);
            wait->complete(asio::error::operation_aborted);
        }
    };
    static void forget(Impl& impl, std::uint64_t id);

    std::shared_ptr<Impl> m_impl;
};

/// Throws the error a cancelled wait reports.
[[noreturn]] void throw_cancelled();

/// A mutex whose lock is awaited. Not recursive; no ownership order among waiters.
class AsyncMutex {
    struct State {
        std::atomic<bool> locked{false};
        Notifier released;
        void unlock() {
            locked.store(false, std::memory_order_release);
            released.notify_all();
        }
    };

public:
    /// Holds the lock until dropped (it keeps the mutex's state alive).
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_state = std::move(o.m_state);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto s = std::move(m_state))
                s->unlock();
        }
        explicit operator bool() const { return m_state != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : m_state(std::move(s)) {}
        std::shared_ptr<State> m_state;
    };

    /// The lock when free at once.
    std::optional<Guard> try_lock() const {
        if (m_state->locked.exchange(true, std::memory_order_acquire))
            return std::nullopt;
        return Guard(m_state);
    }
    /// Waits for the lock; throws operation_aborted when cancelled.
    asio::awaitable<Guard> lock() const {
        for (;;) {
            auto g = m_state->released.generation();
            if (auto guard = try_lock())
                co_return std::move(*guard);
            if (!co_await m_state->released.wait(g))
                throw_cancelled();
        }
    }

private:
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

/// A value behind an asynchronous mutex; `lock` yields a handle that holds the lock.
template <class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(AsyncMutex::Guard guard, T* value) : m_guard(std::move(guard)), m_value(value) {}
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        AsyncMutex::Guard m_guard;
        T* m_value;
    };

    Guarded()
        requires std::default_initializable<T>
        : m_value{} {}
    explicit Guarded(T value) : m_value(std::move(value)) {}

    /// Waits for the lock; throws operation_aborted when cancelled.
    asio::awaitable<Locked> lock() {
        auto guard = co_await m_mutex.lock();
        co_return Locked(std::move(guard), &m_value);
    }

private:
    AsyncMutex m_mutex;
    T m_value;
};

/// The outcome of a select whose deadline came first.
struct DeadlinePassed {
    friend bool operator==(DeadlinePassed, DeadlinePassed) = default;
};

/// A random source for branch order, one per thread.
std::minstd_rand& branch_order_rng();

namespace detail {

// A deferred operation that names its executor: a parallel group then dispatches its
// cancellation onto that executor instead of emitting it on whichever thread cancels.
template <class Ex, class Op>
struct OnExecutor {
    using executor_type = Ex;
    Ex ex;
    Op op;
    executor_type get_executor() const noexcept { return ex; }
    template <class Handler>
    decltype(auto) operator()(Handler&& handler) && {
        return std::move(op)(std::forward<Handler>(handler));
    }
};

template <class Ex, class T>
auto launch_on(const Ex& ex, asio::awaitable<T> body) {
    auto op = asio::co_spawn(ex, std::move(body), asio::experimental::deferred);
    return OnExecutor<Ex, decltype(op)>{ex, std::move(op)};
}

template <class Result, std::size_t I, class T>
asio::awaitable<Result> tagged(asio::awaitable<T> branch) {
    co_return Result(std::in_place_index<I>, co_await std::move(branch));
}

template <class Result>
asio::awaitable<Result> deadline_branch(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // A cancelled wait ends without an exception: where another branch won (the usual end of a
    // select), throwing and unwinding it cost more than the rest of the select's end and the group
    // ignores it anyway; a cancelled select is told apart by its caller (`select_impl`).
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Result(std::in_place_index<0>, DeadlinePassed{});
}

template <class Result, std::size_t N, std::size_t... I>
asio::awaitable<Result> race(asio::any_io_executor ex, std::array<std::optional<asio::awaitable<Result>>, N> ops,
                             std::index_sequence<I...>) {
    // Each branch runs on a strand of its own; the group waits for the first, cancels the rest and
    // waits for them to end, so no branch outlives the select.
    auto all = co_await asio::experimental::make_parallel_group(
                   launch_on(asio::make_strand(ex), std::move(*ops[I]))...)
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(all);
    std::array<std::exception_ptr, N> errors{std::get<1 + 2 * I>(all)...};
    std::array<Result*, N> results{&std::get<2 + 2 * I>(all)...};
    std::size_t winner = order[0];
    if (errors[winner])
        std::rethrow_exception(errors[winner]);
    co_return std::move(*results[winner]);
}

template <class Result, class... T, std::size_t... I>
asio::awaitable<Result> select_impl(std::chrono::steady_clock::time_point deadline, std::index_sequence<I...>,
                                    asio::awaitable<T>... branches) {
    constexpr std::size_t N = sizeof...(T) + 1;
    auto ex = co_await asio::this_coro::executor;
    std::array<std::optional<asio::awaitable<Result>>, N> tagged_ops;
    tagged_ops[0].emplace(deadline_branch<Result>(deadline));
    (..., tagged_ops[I + 1].emplace(tagged<Result, I + 1>(std::move(branches))));
    // Launch order decides among branches that are ready at once: shuffle it on every call.
    std::array<std::size_t, N> perm;
    for (std::size_t i = 0; i < N; ++i)
        perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), branch_order_rng());
    std::array<std::optional<asio::awaitable<Result>>, N> ops;
    for (std::size_t i = 0; i < N; ++i)
        ops[i].emplace(std::move(*tagged_ops[perm[i]]));
    auto won = co_await race<Result, N>(ex, std::move(ops), std::make_index_sequence<N>{});
    // The deadline branch first to end before its time: the select itself was cancelled.
    if (won.index() == 0 && std::chrono::steady_clock::now() < deadline)
        throw_cancelled();
    co_return won;
}

} // namespace detail

/// Waits for the first of `branches` to complete, or for `deadline`, whichever comes first;
/// the others are cancelled and awaited. Branches start in a random order on every call, so
/// among branches that are ready at once none is favoured. Index 0 of the result is the
/// deadline; index i + 1 is branch i. A branch that throws before any other completes makes
/// the select throw; so does cancelling the select (operation_aborted).
template <class... T>
asio::awaitable<std::variant<DeadlinePassed, T...>> select_until(std::chrono::steady_clock::time_point deadline,
                                                                 asio::awaitable<T>... branches) {
    using Result = std::variant<DeadlinePassed, T...>;
    return detail::select_impl<Result>(deadline, std::index_sequence_for<T...>{}, std::move(branches)...);
}

/// `select_until` without a deadline (index 0 never occurs).
template <class... T>
asio::awaitable<std::variant<DeadlinePassed, T...>> select(asio::awaitable<T>... branches) {
    return select_until(std::chrono::steady_clock::time_point::max(), std::move(branches)...);
}

namespace detail {

// Whether a coroutine running on `caller` already runs on `ex`: a strand it is itself confined to.
template <class Executor>
bool confined_to(const asio::any_io_executor& caller, const Executor& ex) {
    if constexpr (requires { ex.running_in_this_thread(); ex.get_inner_executor(); }) {
        const auto* strand = caller.template target<Executor>();
        return strand != nullptr && *strand == ex;
    } else {
        return false;
    }
}

} // namespace detail

/// Runs `body` on `ex` and waits for it. A cancellation of the caller reaches `body` on `ex`, never
/// concurrently with it. T must be default-constructible (a cancelled body yields none). A caller
/// that runs on the strand `ex` itself runs `body` at once, without a hop and a launch.
template <class Executor, class T>
asio::awaitable<T> spawn_on(Executor ex, asio::awaitable<T> body) {
    if (detail::confined_to(co_await asio::this_coro::executor, ex))
        co_return co_await std::move(body);
    auto [order, error, value] = co_await asio::experimental::make_parallel_group(
                                     detail::launch_on(ex, std::move(body)))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (error)
        std::rethrow_exception(error);
    co_return std::move(value);
}

template <class Executor>
asio::awaitable<void> spawn_on(Executor ex, asio::awaitable<void> body) {
    if (detail::confined_to(co_await asio::this_coro::executor, ex)) {
        co_await std::move(body);
        co_return;
    }
    auto [order, error] = co_await asio::experimental::make_parallel_group(detail::launch_on(ex, std::move(body)))
                              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (error)
        std::rethrow_exception(error);
}

} // namespace quarn_net::async
