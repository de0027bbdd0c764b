#include <chrono>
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
    return f.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    AsyncMutex mutex;
    int inside = 0;
    int max_inside = 0;
    long total = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            auto guard = co_await mutex.lock();
            int now = ++inside;
            max_inside = std::max(max_inside, now);
            ++total;
            if (i % 50 == 0)
                co_await sleep_for(0ms);
            --inside;
        }
    };
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i)
        done.push_back(asio::co_spawn(pool, worker(), asio::use_future));
    for (auto& f : done)
        f.get();
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 1600);
}

TEST(Watch, ChangesWakeWatchersAndADroppedOwnerEndsThem) {
    auto result = run_on_pool([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = make_watch<bool>(false);
        std::vector<int> seen;
        auto ex = co_await asio::this_coro::executor;
        auto owner = std::make_shared<WatchSender<bool>>(std::move(tx));
        asio::co_spawn(ex, [](std::shared_ptr<WatchSender<bool>> owner) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            owner->send(true);
            co_await sleep_for(5ms);
        }(owner), asio::detached);
        seen.push_back(co_await rx.changed() ? 1 : 0);
        seen.push_back(rx.borrow_and_update() ? 1 : 0);
        owner.reset();  // the spawned task still holds it until it ends
        seen.push_back(co_await rx.changed() ? 1 : 0);
        co_return seen;
    }());
    EXPECT_EQ(result, (std::vector<int>{1, 1, 0}));
}

TEST(Channel, BoundedThenReadsClosedAfterDraining) {
    auto result = run_on_pool([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = make_channel<int>(2);
        int a = 1, b = 2, c = 3;
        EXPECT_EQ(tx.try_send(a), ChannelSender<int>::TrySend::Sent);
        EXPECT_EQ(tx.try_send(b), ChannelSender<int>::TrySend::Sent);
        EXPECT_EQ(tx.try_send(c), ChannelSender<int>::TrySend::Full);
        auto ex = co_await asio::this_coro::executor;
        auto sender = std::make_shared<ChannelSender<int>>(std::move(tx));
        asio::co_spawn(ex, [](std::shared_ptr<ChannelSender<int>> sender) -> asio::awaitable<void> {
            co_await sender->send(3);  // waits for room
            sender.reset();            // last sender gone: closed after draining
        }(sender), asio::detached);
        sender.reset();
        std::vector<int> got;
        while (auto v = co_await rx.receive())
            got.push_back(*v);
        got.push_back(rx.is_closed() ? -1 : 0);
        co_return got;
    }());
    EXPECT_EQ(result, (std::vector<int>{1, 2, 3, -1}));
}

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

TEST(Select, FirstCompletionWinsAndDeadlineIsBranchZero) {
    run_on_pool([]() -> asio::awaitable<int> {
        auto now = std::chrono::steady_clock::now();
        auto r1 = co_await select_until(now + 1s, value_after(1ms, 7), value_after(500ms, 8));
        EXPECT_EQ(r1.index(), 1u);
        EXPECT_EQ(std::get<1>(r1), 7);
        auto start = std::chrono::steady_clock::now();
        auto r2 = co_await select_until(start + 10ms, value_after(2s, 1));
        EXPECT_EQ(r2.index(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the loser was cancelled
        auto r3 = co_await select_until(std::chrono::steady_clock::now() - 1ms, value_after(0ms, 1));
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
            ++w[r.index() - 1];
        }
        co_return w;
    }(), 1);
    EXPECT_GT(wins[0], 120);
    EXPECT_GT(wins[1], 120);
}

TEST(Select, ALosingReceiveTakesNothing) {
    auto got = run_on_pool([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = make_channel<int>(4);
        auto rxp = std::make_shared<ChannelReceiver<int>>(std::move(rx));
        auto recv = [rxp]() -> asio::awaitable<int> { co_return (co_await rxp->receive()).value_or(-1); };
        auto r = co_await select(recv(), value_after(2ms, 99));
        EXPECT_EQ(r.index(), 2u);
        int v = 5;
        tx.try_send(v);
        std::vector<int> out;
        out.push_back((co_await rxp->receive()).value_or(-1));
        co_return out;
    }());
    EXPECT_EQ(got, std::vector<int>{5});
}

TEST(Select, ABranchFailureBeforeAnyWinnerPropagates) {
    EXPECT_THROW(run_on_pool([]() -> asio::awaitable<int> {
                     auto fail = []() -> asio::awaitable<int> {
                         throw std::runtime_error("boom");
                         co_return 0;
                     };
                     auto r = co_await select(fail(), value_after(1s, 1));
                     co_return static_cast<int>(r.index());
                 }()),
                 std::runtime_error);
}

} // namespace
