#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_replica/replica.hpp"
#include <quarn_replica/testing/replica_fixture.hpp>

namespace quarn_replica {
namespace {

using namespace quarn_replica::testing;

// Nothing a holder of a const replica reaches writes its volumes' chunks.
template <typename R>
concept TerrainChunksWritable = requires(const R& r) { r.terrain_volume()->chunks().begin()->second->bricks.clear(); };
template <typename R>
concept VolumeChunksWritable = requires(const R& r) { r.volumes().begin()->second.chunks().begin()->second->bricks.clear(); };
template <typename R>
concept TerrainChunksReadable = requires(const R& r) {
    r.terrain_volume()->chunks().begin()->second->bricks.size();
    r.volumes().begin()->second.chunks().begin()->second->bricks.size();
};
static_assert(TerrainChunksReadable<Replica>);
static_assert(!TerrainChunksWritable<Replica>);
static_assert(!VolumeChunksWritable<Replica>);

// Terrain copies go to the renderer's and the water's workers and are released there while the
// replica applies the server's edits to the same bricks. Each copy keeps the terrain it was taken
// from (its topology digest is the server's at that step), and under ThreadSanitizer no edit may
// race with a worker's last reads of a copy.
TEST(ReplicaTerrainCopies, ReleasedOnWorkersWhileTransactionsApply) {
    constexpr int kSteps = 120;
    constexpr std::size_t kWorkers = 2;
    std::mt19937_64 random(11);
    // Two bricks of more materials than a palette holds stay dense, so edits write them in place.
    Volume terrain = test_terrain();
    std::vector<quarn_voxel::MaterialId> noise(quarn_voxel::kBrickCells);
    for (std::uint32_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<quarn_voxel::MaterialId>(i % 997 + 1);
    for (const BrickCoord coord : {BrickCoord{0, 0, 0}, BrickCoord{1, 0, 0}})
        ASSERT_TRUE(terrain.insert_brick(coord, Brick::from_cells(noise, Revision{1}, false, false)));
    Replica replica = Replica::from_fixture(terrain);
    FakeServer server;
    server.terrain = terrain;

    struct Job {
        Volume terrain;
        quarn_protocol::Digest32 expected;
    };
    // Copies only go out: nothing the workers do reaches the applying thread but the releases.
    std::array<std::atomic<Job*>, kWorkers> slots{};
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            while (!done.load(std::memory_order_acquire)) {
                std::unique_ptr<Job> job(slots[w].exchange(nullptr, std::memory_order_acquire));
                if (!job) {
                    std::this_thread::yield();
                    continue;
                }
                mismatches.fetch_add(digest_of(job->terrain) == job->expected ? 0 : 1, std::memory_order_relaxed);
                checked.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    for (int step = 0; step < kSteps; ++step) {
        // Small edits inside the dense bricks, so consecutive steps write the same bricks.
        const GlobalCell cell{static_cast<std::int64_t>(2 + random() % 40), static_cast<std::int64_t>(2 + random() % 28),
                              static_cast<std::int64_t>(2 + random() % 28)};
        const auto material = static_cast<quarn_voxel::MaterialId>(random() % 3);
        const auto tx = random() % 2 ? server.brush(cell, 1 + static_cast<std::int64_t>(random() % 2), material)
                                     : server.cells(cell, 1 + static_cast<std::uint32_t>(random() % 20), material);
        const auto outcome = replica.apply_transaction(tx);
        ASSERT_TRUE(std::holds_alternative<TransactionOutcome::Applied>(outcome.value)) << step;
        // Every step hands a copy on; a worker takes it and reads it while the next steps edit.
        // Seeing the slot empty orders nothing.
        std::atomic<Job*>& slot = slots[static_cast<std::size_t>(step) % kWorkers];
        while (slot.load(std::memory_order_relaxed) != nullptr)
            std::this_thread::yield();
        slot.store(new Job{*replica.terrain_volume(), digest_of(server.terrain)}, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : workers)
        t.join();
    int left = 0;
    for (auto& slot : slots) {
        std::unique_ptr<Job> job(slot.exchange(nullptr));
        left += job ? 1 : 0;
    }
    EXPECT_EQ(checked.load() + left, kSteps);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(replica.world_hash(), digest_of(server.terrain));
}

} // namespace
} // namespace quarn_replica
