/*
 * Checks the pool, serial and shared executors on real threads: which thread runs a chunk, how a
 * range is split, and which exception comes back. Passes started through install have pool thread
 * 0 as their caller, while those started directly have the test thread, which takes chunks beside
 * the workers. Where a test must see several threads at work, its chunks wait for one another up
 * to a time limit, so a missing thread gives a failed comparison and not a hang.
 */
#include <quarn_jobs/parallel_pool.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quarn_core/expect.hpp>

namespace {

using quarn_jobs::ParallelExecutor;
using quarn_jobs::ParallelPool;

// Asks the system for the calling thread's name, so the tests see what was really set on the
// thread. A Linux name takes at most 16 bytes with its terminator, so 32 are enough.
std::string pool_test_os_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ParallelPool, ThreadsCarryTheirNamesAndInstallRunsOnThreadZero) {
    auto pool = ParallelPool::create(3, "quarn-water-");
    ASSERT_EQ(pool->thread_count(), 3u);
    std::set<std::string> names;
    const std::string installed = pool->install([&] {
        // Each chunk holds its thread until three threads have arrived, so the three chunks run on
        // three different threads: thread 0 (the caller) and both workers.
        std::atomic<int> arrived{0};
        // Guards names, which three chunks fill at the same time.
        std::mutex mutex;
        pool->for_each_chunk(3, 1, [&](std::size_t, std::size_t) {
            arrived.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // If a worker never came, the waiting thread would give up after 20 seconds and take
            // the next chunk itself, leaving names with fewer than three entries.
            while (arrived.load() < 3 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            std::lock_guard lock(mutex);
            names.insert(pool_test_os_thread_name());
        });
        return pool_test_os_thread_name();
    });
    EXPECT_EQ(installed, "quarn-water-0");
    EXPECT_EQ(names, (std::set<std::string>{"quarn-water-0", "quarn-water-1", "quarn-water-2"}));
}

TEST(ParallelPool, OrderedResultsWhateverTheSplit) {
    struct Case {
        std::size_t threads, count, chunk;
    };
    // The cases cover one thread, no items, a single chunk, chunk 0 (handled as 1) and a chunk
    // larger than the range. With 1000 items in chunks of 64 there are (1000 + 63) / 64 = 16
    // chunks, the last holding the 40 items from 960 on.
    const Case cases[] = {{1, 100, 7}, {4, 0, 16}, {4, 1, 16}, {4, 1000, 1}, {4, 1000, 0}, {3, 1000, 64}, {8, 10, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items, chunk " << c.chunk);
        auto pool = ParallelPool::create(c.threads, "pool-test-");
        const auto squares = pool->map_collect(c.count, c.chunk, [](std::size_t i) { return std::uint64_t(i) * i; });
        ASSERT_EQ(squares.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(squares[i], std::uint64_t(i) * i);
        // One result per chunk, in chunk order, each covering its own range.
        const auto ranges = pool->map_chunks(c.count, c.chunk, [](std::size_t b, std::size_t e) { return std::pair(b, e); });
        const std::size_t size = c.chunk == 0 ? 1 : c.chunk;
        ASSERT_EQ(ranges.size(), (c.count + size - 1) / size);
        for (std::size_t k = 0; k < ranges.size(); ++k)
            EXPECT_EQ(ranges[k], std::pair(k * size, std::min(c.count, (k + 1) * size)));
    }
}

TEST(ParallelPool, ManyPassesVisitEveryIndexOnce) {
    // Back-to-back passes from inside and from outside the pool: a pass that leaks into the next
    // one or loses a chunk shows as a wrong visit count.
    auto pool = ParallelPool::create(4, "pool-test-");
    // 777 items in slices of 13 give 60 chunks, the last with 10 items. Slices do not overlap and
    // a pass ends before the next begins, so plain counters are enough.
    std::vector<std::uint32_t> visits(777, 0);
    auto passes = [&] {
        for (int pass = 0; pass < 2000; ++pass)
            pool->for_each_slice(std::span(visits), 13, [](std::size_t, std::span<std::uint32_t> slice) {
                for (std::uint32_t& v : slice)
                    ++v;
            });
    };
    // Each call adds 2000 to every counter, first with thread 0 as the caller and then with the
    // test thread, hence 4000 below.
    pool->install(passes);
    passes();
    for (std::uint32_t v : visits)
        ASSERT_EQ(v, 4000u);
}

TEST(ParallelPool, FirstFailureReachesTheCallerAfterStartedChunksEnd) {
    auto pool = ParallelPool::create(4, "pool-test-");
    std::atomic<bool> slow_chunk_ended{false};
    try {
        pool->install([&] {
            pool->for_each_chunk(4, 1, [&](std::size_t b, std::size_t) {
                if (b == 0) {
                    // Chunk 0 is meant to be still asleep when the others fail. It is below any
                    // failing index, so it is never skipped, and the pass must wait for it before
                    // rethrowing: its lambda uses locals of this test by reference.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    slow_chunk_ended.store(true);
                } else if (b == 2) {
                    throw std::runtime_error("chunk 2 failed");
                } else if (b == 3) {
                    QUARN_EXPECT(false, "chunk 3 failed");
                }
            });
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 2 failed");
    } catch (const quarn_core::InvariantError&) {
        // Chunk 3 may fail first; chunk 2 still runs, and a serial pass would have thrown its error.
        FAIL() << "the lowest failing chunk's exception is rethrown";
    }
    EXPECT_TRUE(slow_chunk_ended.load());
    // The pool still works afterwards, and an exception of the installed body itself arrives too.
    EXPECT_EQ(pool->map_collect(5, 2, [](std::size_t i) { return int(i); }), (std::vector<int>{0, 1, 2, 3, 4}));
    // The exception is caught on thread 0, stored, and rethrown on the thread that called install.
    EXPECT_THROW(pool->install([] { QUARN_EXPECT(false, "body failed"); }), quarn_core::InvariantError);
}

TEST(ParallelPool, NestedPassesRunInlineAndCurrentExecutorFollowsTheThread) {
    auto pool = ParallelPool::create(4, "pool-test-");
    // The test thread belongs to no pool, so it gets the serial executor.
    EXPECT_EQ(quarn_jobs::current_executor().thread_count(), 1u);
    std::atomic<int> foreign{0};
    pool->install([&] {
        EXPECT_EQ(&quarn_jobs::current_executor(), static_cast<ParallelExecutor*>(pool.get()));
        pool->for_each_chunk(16, 1, [&](std::size_t, std::size_t) {
            const auto outer = std::this_thread::get_id();
            EXPECT_TRUE(pool->owns_current_thread());
            // Inside a chunk the depth counter is above zero, so this pass runs on the same
            // thread. Taking the pool's pass lock here would deadlock: the outer pass holds it
            // until this very chunk is done.
            quarn_jobs::current_executor().for_each_chunk(8, 1, [&](std::size_t, std::size_t) {
                if (std::this_thread::get_id() != outer)
                    foreign.fetch_add(1);
            });
        });
    });
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_FALSE(pool->owns_current_thread());
}

TEST(ParallelPool, SerialExecutorRunsChunksInOrder) {
    quarn_jobs::SerialExecutor serial;
    std::vector<std::size_t> begins;
    // Ten items in threes give 0-3, 3-6, 6-9 and a short last chunk 9-10.
    serial.for_each_chunk(10, 3, [&](std::size_t b, std::size_t e) {
        begins.push_back(b);
        EXPECT_EQ(e, std::min<std::size_t>(b + 3, 10));
    });
    EXPECT_EQ(begins, (std::vector<std::size_t>{0, 3, 6, 9}));
    EXPECT_THROW(serial.for_each_chunk(3, 1, [](std::size_t, std::size_t) { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

} // namespace

namespace {

TEST(SharedExecutor, OnePoolPerWidthStartedOnceAndKept) {
    // Widths 0 and 1 need no pool and get the serial executor.
    EXPECT_EQ(quarn_jobs::shared_executor(0).thread_count(), 1u);
    EXPECT_EQ(quarn_jobs::shared_executor(1).thread_count(), 1u);
    ParallelExecutor& three = quarn_jobs::shared_executor(3);
    EXPECT_EQ(three.thread_count(), 3u);
    EXPECT_NE(&three, &quarn_jobs::shared_executor(2));
    // Widths above the maximum are cut down to it, so this call starts the widest pool, which then
    // stays until the process ends.
    EXPECT_EQ(quarn_jobs::shared_executor(1000).thread_count(), quarn_jobs::kMaxSharedWidth);
    // Every pass of the width runs on the caller and the same named threads: none is started anew.
    std::set<std::string> helpers;
    std::mutex mutex;
    // The caller works in each pass too, so its name is noted here and left out of helpers.
    const std::string caller = pool_test_os_thread_name();
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(&quarn_jobs::shared_executor(3), &three);
        std::atomic<int> arrived{0};
        three.for_each_chunk(3, 1, [&](std::size_t, std::size_t) {
            // Each chunk holds its thread until all three have arrived, so all three threads work.
            arrived.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < 3 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            std::lock_guard lock(mutex);
            if (const std::string name = pool_test_os_thread_name(); name != caller)
                helpers.insert(name);
        });
    }
    // Thread 0 of the pool is missing from the set because it serves only install requests; the
    // test thread takes its place in these passes.
    EXPECT_EQ(helpers, (std::set<std::string>{"quarn-par3-1", "quarn-par3-2"}));
}

} // namespace
