#include <quarn_jobs/pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn_jobs {
namespace {

TEST(JobPool, WorkersRunEveryJobAndTheOwnerCollects) {
    constexpr int kJobs = 200;
    std::set<int> outputs;
    {
        JobPool<int> pool(4);
        for (int i = 0; i < kJobs; ++i) {
            // Classes 0..4 in turn, so several classes run side by side.
            auto result = pool.submit(JobRequest<int>{{}, {}, [i] { return i * 3; }, 1, static_cast<JobClass>(i % 5), 0});
            ASSERT_TRUE(std::holds_alternative<JobTicket>(result));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (outputs.size() < static_cast<std::size_t>(kJobs) && std::chrono::steady_clock::now() < deadline) {
            for (const CompletedJob<int>& job : pool.take_completed())
                outputs.insert(job.output);
            std::this_thread::yield();
        }
    }
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(*outputs.begin(), 0);
    EXPECT_EQ(*outputs.rbegin(), (kJobs - 1) * 3);
}

TEST(JobPool, DroppingThePoolRunsNoPendingJob) {
    std::atomic<int> ran{0};
    auto capture = std::make_shared<int>(0);
    {
        // No workers: the first eight class 0 jobs wait in the ready queue, the rest stay pending.
        JobPool<int> pool(0);
        for (int i = 0; i < 20; ++i)
            (void)pool.submit(JobRequest<int>{{}, {}, [&ran, capture] { return ++ran; }, 0, 0, 0});
        EXPECT_EQ(pool.inspect([](const JobScheduler<int>& s) { return s.pending(0); }), 12u);
        EXPECT_EQ(capture.use_count(), 21);
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(capture.use_count(), 1);
}

TEST(JobPool, SubmitAfterShutdownIsRefused) {
    JobPool<int> pool(2);
    pool.shutdown();
    pool.shutdown();  // a second shutdown does nothing
    auto result = pool.submit(JobRequest<int>{{}, {}, [] { return 1; }, 0, 1, 0});
    ASSERT_TRUE(std::holds_alternative<JobSubmitError<int>>(result));
    EXPECT_TRUE(std::holds_alternative<JobSubmitError<int>::ShuttingDown>(std::get<JobSubmitError<int>>(result).reason));
}


TEST(JobPool, ThrowingBodiesGiveTheirRunningSlotsBack) {
    // Class 0 runs eight jobs at a time. Eight bodies throw, each ending its worker; the ninth
    // worker still gets the job behind them, which eight lost running slots would hold back for
    // ever.
    JobPool<int> pool(9);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(std::holds_alternative<JobTicket>(
            pool.submit(JobRequest<int>{{}, {}, []() -> int { throw std::runtime_error("bad job"); }, 0, 0, 0})));
    ASSERT_TRUE(std::holds_alternative<JobTicket>(pool.submit(JobRequest<int>{{}, {}, [] { return 7; }, 0, 0, 0})));
    // Throwing bodies still on their way out may hold their slots a moment longer.
    const auto running = [&] { return pool.inspect([](const JobScheduler<int>& s) { return s.running(); }); };
    std::vector<int> outputs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((outputs.empty() || running() != 0) && std::chrono::steady_clock::now() < deadline) {
        for (const CompletedJob<int>& job : pool.take_completed())
            outputs.push_back(job.output);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(outputs, (std::vector<int>{7}));
    EXPECT_EQ(running(), 0u);
}

} // namespace
} // namespace quarn_jobs
