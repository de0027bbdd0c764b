// Bricks hashed on job workers from the first hash of the process on: nothing in this test
// executable hashes before, so under ThreadSanitizer (scripts/test-tsan.sh) the hashers' first
// use races unless BLAKE3 chose its SIMD path once before them.

#include <quarn_jobs/pool.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>

namespace quarn_jobs {
namespace {

TEST(Blake3OnWorkers, HashersStartingTogetherOnWorkersAgree) {
    constexpr int kJobs = 8;
    std::atomic<bool> go{false};
    std::vector<quarn_core::Hash32> hashes;
    {
        JobPool<quarn_core::Hash32> pool(4);
        for (int i = 0; i < kJobs; ++i) {
            auto result = pool.submit(JobRequest<quarn_core::Hash32>{{}, {}, [&go] {
                // A brick's bytes, hashed at once by every worker.
                std::vector<std::uint8_t> brick(32 * 32 * 32 / 8, 0x5a);
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                return quarn_core::Blake3().update(brick).finalize();
            }, 1, static_cast<JobClass>(i % 5), 0});
            ASSERT_TRUE(std::holds_alternative<JobTicket>(result));
        }
        go.store(true, std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hashes.size() < static_cast<std::size_t>(kJobs) && std::chrono::steady_clock::now() < deadline) {
            for (const CompletedJob<quarn_core::Hash32>& job : pool.take_completed())
                hashes.push_back(job.output);
            std::this_thread::yield();
        }
    }
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(kJobs));
    const std::vector<std::uint8_t> brick(32 * 32 * 32 / 8, 0x5a);
    for (const auto& hash : hashes)
        EXPECT_EQ(hash, quarn_core::blake3(brick));
}

} // namespace
} // namespace quarn_jobs
