/*
 * Exercises the coroutine primitives under real threads: mutual exclusion, value watching,
 * wake-ups, the racing of branches with and without a deadline, and what a destroyed runtime
 * frees. Test bodies are coroutines spawned on a thread pool or an io_context, and futures carry
 * their results and exceptions back to the test thread. Where a wake-up or a cancellation could be
 * lost, the test waits on the future with a time limit, so the loss shows as a failure and not as
 * a hang.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_net/async.hpp>

using namespace quarn_net::async;
using namespace std::chrono_literals;

namespace {

// Runs `body` on a pool of threads to its end and returns its value.
template <class T>
T run_on_pool(asio::awaitable<T> body, int threads = 4) {
    asio::thread_pool pool(threads);
    auto f = asio::co_spawn(pool, std::move(body), asio::use_future);
    // Blocks the calling thread and rethrows whatever the body threw, which the test of a failing
    // branch depends on. The pool's destructor then stops and joins its threads.
    return f.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // A cancelled wait throws operation_aborted out of the coroutine, so a losing branch that
    // sleeps here ends long before its time is up.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    AsyncMutex mutex;
    // Plain integers on purpose: the mutex alone orders access to them from the four pool threads.
    // A second holder would raise inside to 2, and max_inside would keep that.
    int inside = 0;
    int max_inside = 0;
    long total = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            auto guard = co_await mutex.lock();
            int now = ++inside;
            max_inside = std::max(max_inside, now);
            ++total;
            // In rounds 0, 50, 100 and 150 the holder suspends with the lock held and may resume
            // on another thread, so exclusion has to hold across a suspension too.
            if (i % 50 == 0)
                co_await sleep_for(0ms);
            --inside;
        }
    };
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i)
        done.push_back(asio::co_spawn(pool, worker(), asio::use_future));
    // The workers refer to the closure and to locals of this test, so all of them must have ended
    // before the results are read and the scope is left.
    for (auto& f : done)
        f.get();
    EXPECT_EQ(max_inside, 1);
    // Eight workers of 200 rounds each; an increment made without exclusion could be lost and
    // leave the sum short.
    EXPECT_EQ(total, 1600);
}

TEST(Watch, ChangesWakeWatchersAndADroppedOwnerEndsThem) {
    auto result = run_on_pool([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = make_watch<bool>(false);
        std::vector<int> seen;
        auto ex = co_await asio::this_coro::executor;
        // Shared ownership decides when the sender goes: the test and the spawned task hold one
        // reference each, and the watch ends only with the last.
        auto owner = std::make_shared<WatchSender<bool>>(std::move(tx));
        // The lambda captures nothing because the closure dies with this statement while its
        // coroutine runs on. The sender goes in as a parameter, which the coroutine frame owns.
        asio::co_spawn(ex, [](std::shared_ptr<WatchSender<bool>> owner) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            owner->send(true);
            // Keeps the sender alive for a while after the value, so the second changed() normally
            // starts waiting before the owner disappears.
            co_await sleep_for(5ms);
        }(owner), asio::detached);
        seen.push_back(co_await rx.changed() ? 1 : 0);
        seen.push_back(rx.borrow_and_update() ? 1 : 0);
        owner.reset();  // the spawned task still holds it until it ends
        seen.push_back(co_await rx.changed() ? 1 : 0);
        co_return seen;
    }());
    // The first wait ends with a change, the value read is true, and the second wait reports false
    // because no sender is left.
    EXPECT_EQ(result, (std::vector<int>{1, 1, 0}));
}

// A wake-up is a post to the waiter's own executor, whoever notifies: a thread of the runtime, a
// thread of no runtime, or the strand the waiter itself runs on. Each wait of the table ends, on
// the waiter's strand where it has one, and the waiter sees the generation moved on.
TEST(Notifier, WakesWaitersFromEveryKindOfThread) {
    enum class From { RuntimeThread, ForeignThread, WaitersStrand };
    struct Case {
        const char* name;
        bool on_strand;
        From from;
    };
    const Case cases[] = {
        {"plain executor, runtime thread", false, From::RuntimeThread},
        {"plain executor, foreign thread", false, From::ForeignThread},
        {"strand, runtime thread", true, From::RuntimeThread},
        {"strand, foreign thread", true, From::ForeignThread},
        {"strand, its own strand", true, From::WaitersStrand},
    };
    for (const Case& c : cases) {
        asio::thread_pool pool(4);
        auto strand = asio::make_strand(pool.get_executor());
        Notifier notifier;
        std::atomic<int> waiting{0};
        auto waiter = [](Notifier* n, std::atomic<int>* waiting,
                         std::optional<asio::strand<asio::thread_pool::executor_type>> strand) -> asio::awaitable<bool> {
            // Read before the count goes up. Once the count is 3, every later notify is newer than
            // what each waiter has seen; the other way round, a notify could fall between the two
            // steps and leave the waiter with nothing to wait for.
            const std::uint64_t seen = n->generation();
            waiting->fetch_add(1);
            if (!co_await n->wait(seen))
                co_return false;
            // A waiter on a strand must also be resumed there, even when the notify came from a
            // foreign thread; without a strand, only the generation is checked.
            co_return n->generation() != seen && (!strand || strand->running_in_this_thread());
        };
        std::vector<std::future<bool>> done;
        // Three waiters, so a notify that woke just one would leave futures unready.
        for (int i = 0; i < 3; ++i) {
            auto w = waiter(&notifier, &waiting, c.on_strand ? std::optional(strand) : std::nullopt);
            done.push_back(c.on_strand ? asio::co_spawn(strand, std::move(w), asio::use_future)
                                       : asio::co_spawn(pool, std::move(w), asio::use_future));
        }
        while (waiting.load() < 3)
            std::this_thread::yield();
        // Every waiter has read its generation; one may still be on its way into the wait, which
        // then ends at once.
        if (c.from == From::ForeignThread)
            std::thread([&] { notifier.notify_all(); }).join();
        else if (c.from == From::RuntimeThread)
            asio::post(pool, [&] { notifier.notify_all(); });
        else
            asio::post(strand, [&] { notifier.notify_all(); });
        for (auto& f : done) {
            // A bounded wait turns a lost wake-up into a named failure, where a bare get() would
            // block for good.
            ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << c.name;
            EXPECT_TRUE(f.get()) << c.name;
        }
    }
}

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

TEST(Select, FirstCompletionWinsAndDeadlineIsBranchZero) {
    run_on_pool([]() -> asio::awaitable<int> {
        auto now = std::chrono::steady_clock::now();
        auto r1 = co_await select_until(now + 1s, value_after(1ms, 7), value_after(500ms, 8));
        // Index 0 belongs to the deadline, so the first branch passed in reports as 1 and its
        // value sits at position 1 of the variant.
        EXPECT_EQ(r1.index(), 1u);
        EXPECT_EQ(std::get<1>(r1), 7);
        auto start = std::chrono::steady_clock::now();
        auto r2 = co_await select_until(start + 10ms, value_after(2s, 1));
        EXPECT_EQ(r2.index(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the loser was cancelled
        auto r3 = co_await select_until(std::chrono::steady_clock::now() - 1ms, value_after(0ms, 1));
        // The deadline has already passed and the branch is due at once, so either may be seen
        // first and both results are right.
        EXPECT_TRUE(r3.index() == 0 || r3.index() == 1);
        co_return 0;
    }());
}

TEST(Select, ReadyBranchesWinInRandomOrder) {
    auto wins = run_on_pool([]() -> asio::awaitable<std::array<int, 2>> {
        std::array<int, 2> w{};
        auto ready = [](int v) -> asio::awaitable<int> { co_return v; };
        for (int i = 0; i < 400; ++i) {
            auto r = co_await select(ready(0), ready(1));
            // The numbering starts at 1 even without a deadline: index 1 counts in slot 0 and
            // index 2 in slot 1.
            ++w[r.index() - 1];
        }
        co_return w;
    }(), 1);
    // A fair choice gives about 200 of 400 rounds to each side with a standard deviation of 10, so
    // 120 lies eight deviations away. A fixed order would give 400 and 0.
    EXPECT_GT(wins[0], 120);
    EXPECT_GT(wins[1], 120);
}

TEST(Select, ALosingLockTakesNothing) {
    auto free_after = run_on_pool([]() -> asio::awaitable<bool> {
        AsyncMutex mutex;
        auto held = co_await mutex.lock();
        auto take = [&mutex]() -> asio::awaitable<int> {
            // Has to queue, because the surrounding body still holds the lock; the other branch
            // wins after 2 ms while this one waits.
            auto g = co_await mutex.lock();
            co_return 1;
        };
        auto r = co_await select(take(), value_after(2ms, 99));
        EXPECT_EQ(r.index(), 2u);
        held.release();
        // Tried straight after the release: had the cancelled waiter kept its place in the queue
        // and been handed the lock, this attempt would find it taken.
        co_return mutex.try_lock().has_value();
    }());
    EXPECT_TRUE(free_after);
}

// A losing branch that waits on another strand is cancelled there, never concurrently with its
// own work on that strand, so every select returns (a lost cancellation would leave one waiting).
TEST(Select, ALoserOnAnotherStrandIsAlwaysCancelled) {
    asio::thread_pool pool(4);
    auto other = asio::make_strand(pool.get_executor());
    // Nothing notifies this object, so a branch waiting on it can end through cancellation alone.
    Notifier never;
    auto body = [](asio::strand<asio::thread_pool::executor_type> other, Notifier* never) -> asio::awaitable<int> {
        int wins = 0;
        // The cancellation races with the start of the wait on the other strand, so one round
        // proves little; many rounds give the bad orderings a chance to occur.
        for (int i = 0; i < 2000; ++i) {
            auto waiting = [](Notifier* n) -> asio::awaitable<int> {
                co_await n->wait(n->generation());
                co_return 0;
            };
            auto ready = []() -> asio::awaitable<int> { co_return 1; };
            auto r = co_await select(spawn_on(other, waiting(never)), ready());
            wins += r.index() == 2;
        }
        co_return wins;
    };
    auto f = asio::co_spawn(pool, body(other, &never), asio::use_future);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), 2000);
}

// A select cancelled from outside ends with operation_aborted, never as if its deadline had
// passed, with a deadline still far off or with none at all.
TEST(Select, ACancelledSelectThrowsRatherThanReportingItsDeadline) {
    for (bool with_deadline : {true, false}) {
        auto seen = run_on_pool([](bool with_deadline) -> asio::awaitable<std::string> {
            // The outer select cancels the inner coroutine and drops its return value, so what the
            // inner one saw is reported through this shared string.
            auto outcome = std::make_shared<std::string>("still running");
            auto inner = [](std::shared_ptr<std::string> outcome, bool with_deadline) -> asio::awaitable<int> {
                // Slow to give up, so the deadline branch is the first of the two to end.
                auto never = []() -> asio::awaitable<int> {
                    try {
                        co_await sleep_for(1h);
                    } catch (...) {
                        // Blocks the thread because a coroutine cannot co_await inside a catch
                        // handler.
                        std::this_thread::sleep_for(20ms);
                        throw;
                    }
                    co_return 1;
                };
                try {
                    auto r = with_deadline ? co_await select_until(std::chrono::steady_clock::now() + 1h, never())
                                           : co_await select(never());
                    *outcome = "returned index " + std::to_string(r.index());
                } catch (const std::system_error& e) {
                    *outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                }
                co_return 0;
            };
            // Cancels the inner select from outside after 5 ms. Reading the outcome next depends
            // on select returning only once the cancelled branch has ended; otherwise the text
            // would still be the initial one.
            auto r = co_await select_until(std::chrono::steady_clock::now() + 5ms, inner(outcome, with_deadline));
            EXPECT_EQ(r.index(), 0u);
            co_return *outcome;
        }(with_deadline));
        EXPECT_EQ(seen, "aborted") << (with_deadline ? "with a deadline" : "without one");
    }
}

TEST(Select, ABranchFailureBeforeAnyWinnerPropagates) {
    EXPECT_THROW(run_on_pool([]() -> asio::awaitable<int> {
                     auto fail = []() -> asio::awaitable<int> {
                         throw std::runtime_error("boom");
                         // Never reached, but it makes the lambda a coroutine. Without it the
                         // exception would leave the call itself, before select had a branch to
                         // run.
                         co_return 0;
                     };
                     auto r = co_await select(fail(), value_after(1s, 1));
                     co_return static_cast<int>(r.index());
                 }()),
                 std::runtime_error);
}

} // namespace

namespace {

// A task left waiting when its runtime is destroyed must be freed with it, even when it owns the
// object it waits on (a reference cycle that only the runtime's shutdown can break).
TEST(RuntimeShutdown, FreesTasksStillWaitingOnTheirOwnObjects) {
    struct Owner {
        Notifier notifier;
        AsyncMutex mutex;
        // Declared after the mutex, so it is destroyed first and releases a mutex that still
        // exists.
        std::optional<AsyncMutex::Guard> held;
        WatchSender<bool> tx;
        WatchReceiver<bool> rx;
        explicit Owner(std::pair<WatchSender<bool>, WatchReceiver<bool>> w)
            : tx(std::move(w.first)), rx(std::move(w.second)) {}
    };
    using Wait = asio::awaitable<void> (*)(std::shared_ptr<Owner>);
    const Wait waits[] = {
        [](std::shared_ptr<Owner> o) -> asio::awaitable<void> { co_await o->notifier.wait(o->notifier.generation()); },
        [](std::shared_ptr<Owner> o) -> asio::awaitable<void> { co_await o->mutex.lock(); },
        [](std::shared_ptr<Owner> o) -> asio::awaitable<void> { co_await o->rx.changed(); },
        [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
            co_await select(o->rx.changed(), [](std::shared_ptr<Owner> o) -> asio::awaitable<int> {
                co_await o->notifier.wait(o->notifier.generation());
                co_return 0;
            }(o));
        },
    };
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        std::weak_ptr<Owner> weak;
        {
            asio::io_context io;
            auto owner = std::make_shared<Owner>(make_watch<bool>(false));
            // Takes the lock up front, so the case that awaits mutex.lock() really has to wait.
            owner->held = owner->mutex.try_lock();
            weak = owner;
            // Moving the pointer in leaves the coroutine frame as the only owner: the frame keeps
            // the object alive, and the object holds the wait that would resume the frame.
            asio::co_spawn(io, waits[i](std::move(owner)), asio::detached);
            // poll() runs what is ready and never blocks; the repeats let nested branches get as
            // far as their waits.
            for (int k = 0; k < 20; ++k)
                io.poll();
            // Shows that the task is still waiting. Had it already ended, the check after the
            // scope would prove nothing about shutdown.
            EXPECT_FALSE(weak.expired()) << i;
        }
        EXPECT_TRUE(weak.expired()) << i;
    }
}

} // namespace
