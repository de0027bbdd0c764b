#include <quarn_voxel/residency.hpp>
#include <quarn_voxel/volume.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_voxel {
namespace {

// What a holder of a const volume, or of a chunk handle copied out of one, can write: nothing.
template <typename V>
concept ChunksWritableThroughConst = requires(const V& v) { v.chunks().begin()->second->bricks.clear(); };
template <typename V>
concept ChunkStampWritableThroughConst = requires(const V& v) { v.chunks().begin()->second->change_stamp = 0; };
template <typename V>
concept SlotWritableThroughConst =
    requires(const V& v) { v.chunks().begin()->second->find(BrickCoord{})->brick()->set_revision(Revision{}); };
template <typename V>
concept CopiedHandleWritableThroughArrow = requires(typename V::ChunkMap::mapped_type handle) {
    handle->bricks.clear();
};
template <typename V>
concept ChunksReadable = requires(const V& v) {
    v.chunks().begin()->second->bricks.size();
    v.chunks().begin()->second->change_stamp + 1;
};
template <typename R>
concept RetainedWritableThroughConst = requires(const R& r) { r.chunks().begin()->second->digests.clear(); };
template <typename R>
concept RetainedReadable = requires(const R& r) { r.chunks().begin()->second->digests.size(); };

static_assert(ChunksReadable<Volume>);
static_assert(!ChunksWritableThroughConst<Volume>);
static_assert(!ChunkStampWritableThroughConst<Volume>);
static_assert(!SlotWritableThroughConst<Volume>);
static_assert(!CopiedHandleWritableThroughArrow<Volume>);
static_assert(RetainedReadable<RetainedDigests>);
static_assert(!RetainedWritableThroughConst<RetainedDigests>);

std::vector<MaterialId> noise_cells() {
    // More materials than a palette holds, so the brick stays dense through edits.
    std::vector<MaterialId> cells(kBrickCells);
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        cells[i] = static_cast<MaterialId>(i % 997 + 1);
    return cells;
}

TEST(VolumeConstAccess, AChunkHandleWrittenOutsideLeavesTheVolumeAndItsCopies) {
    Volume volume(VolumeId{1});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::from_cells(noise_cells(), Revision{1}, false, false)));
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, Brick::uniform(3, Revision{1})));
    const Volume before = volume;
    const Volume& view = volume;
    const std::uint64_t stamp = view.chunks().at({0, 0, 0})->change_stamp;

    // The only write a handle allows is to a copy of its own.
    auto handle = view.chunks().at({0, 0, 0});
    handle.write().bricks.clear();
    handle.write().change_stamp = 0;

    EXPECT_TRUE(handle->bricks.empty());
    for (const Volume* v : {&view, &before}) {
        EXPECT_EQ(v->brick_count(), 2u);
        EXPECT_EQ(v->chunks().at({0, 0, 0})->bricks.size(), 2u);
        EXPECT_EQ(v->chunks().at({0, 0, 0})->change_stamp, stamp);
        EXPECT_EQ(v->sample({0, 0, 0}).value(), CellSample::solid(1));
        EXPECT_EQ(v->sample({32, 0, 0}).value(), CellSample::solid(3));
    }
    EXPECT_EQ(volume.chunks().at({0, 0, 0}), before.chunks().at({0, 0, 0}));
}

// The owner edits the same bricks, chunks and retained digests that copies handed to workers
// read, while the workers release those copies whenever they are done. Each copy must keep what
// it held when it was taken, and (under ThreadSanitizer) no write of the owner may race with a
// worker's reads: nothing but the holder counts orders the two.
TEST(VolumeCopiesOnWorkers, ReleasedWhileTheOwnerEdits) {
    constexpr std::uint32_t kRounds = 600;
    constexpr std::size_t kWorkers = 3;
    const std::array<BrickCoord, 3> noise{{{0, 0, 0}, {1, 0, 0}, {8, 0, 0}}};
    const std::array<BrickCoord, 2> sparse{{{0, 1, 0}, {16, 0, 0}}};
    const BrickCoord churn{24, 0, 0};
    const BrickCoord evicted{40, 0, 0};
    const BrickCoord kept{48, 0, 0};

    Volume volume(VolumeId{3});
    RetainedDigests retained;
    for (const BrickCoord& c : noise)
        ASSERT_TRUE(volume.insert_brick(c, Brick::from_cells(noise_cells(), Revision{1}, false, false)));
    for (const BrickCoord& c : sparse)
        ASSERT_TRUE(volume.insert_brick(c, Brick::uniform(kAir, Revision{1})));
    ASSERT_TRUE(retained.insert(kept, Brick::uniform(2, Revision{4}).digest()));

    // Cell r of a brick: x = r % 32, y = r / 32 within it.
    const auto cell_of = [](const BrickCoord& b, std::uint32_t r) {
        return GlobalCell{b.x * 32 + static_cast<std::int64_t>(r % 32), b.y * 32 + static_cast<std::int64_t>(r / 32),
                          b.z * 32};
    };

    struct Job {
        Volume volume;
        RetainedDigests retained;
        std::uint32_t rounds;
    };
    // Copies go to the workers through these slots and nothing comes back, so no lock or
    // acquire of the owner's orders a worker's reads before the owner's next writes.
    std::array<std::atomic<Job*>, kWorkers> slots{};
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> checked{0};
    std::atomic<std::uint32_t> failures{0};

    const auto check = [&](const Job& job) {
        const Volume& v = job.volume;
        const std::uint32_t r = job.rounds;
        bool ok = v.brick_count() == noise.size() + sparse.size() + (r % 2);
        std::optional<BrickHash> noise_hash;
        for (const BrickCoord& c : noise) {
            const Brick* brick = v.find_slot(c)->brick();
            ok = ok && brick->solid_cells() == kBrickCells - r;
            ok = ok && (!noise_hash || *noise_hash == brick->content_hash());
            noise_hash = brick->content_hash();
            ok = ok && (r == 0 || v.sample(cell_of(c, r - 1)).value().is_empty());
            ok = ok && v.sample(cell_of(c, r)).value().is_solid();
        }
        for (const BrickCoord& c : sparse) {
            const Brick* brick = v.find_slot(c)->brick();
            ok = ok && brick->solid_cells() == r;
            ok = ok && (r == 0 || v.sample(cell_of(c, r - 1)).value() == CellSample::solid(5));
            ok = ok && v.sample(cell_of(c, r)).value().is_empty();
        }
        ok = ok && (v.find_slot(churn) != nullptr) == (r % 2 == 1);
        ok = ok && job.retained.contains(evicted) == (r % 2 == 1);
        ok = ok && job.retained.get(kept) == Brick::uniform(2, Revision{4}).digest();
        ok = ok && job.retained.total() == 1 + (r % 2);
        failures.fetch_add(ok ? 0 : 1, std::memory_order_relaxed);
        checked.fetch_add(1, std::memory_order_relaxed);
    };

    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            while (!done.load(std::memory_order_acquire)) {
                std::unique_ptr<Job> job(slots[w].exchange(nullptr, std::memory_order_acquire));
                if (!job) {
                    std::this_thread::yield();
                    continue;
                }
                check(*job);
                // The copy is released here, on the worker, while the owner goes on editing.
            }
        });
    }

    for (std::uint32_t r = 1; r <= kRounds; ++r) {
        EditPlan plan(VolumeId{3});
        for (const BrickCoord& c : noise)
            plan.push({cell_of(c, r - 1), kAir});
        for (const BrickCoord& c : sparse)
            plan.push({cell_of(c, r - 1), 5});
        ASSERT_TRUE(volume.apply_edit_plan(plan));
        if (r % 2 == 1) {
            ASSERT_TRUE(volume.insert_brick(churn, Brick::uniform(6, Revision{r})));
            ASSERT_TRUE(retained.insert(evicted, Brick::uniform(7, Revision{r}).digest()));
        } else {
            volume.remove_brick(churn);
            ASSERT_TRUE(retained.take(evicted));
        }
        // Every round hands a copy on; a worker takes it and reads it while the next rounds
        // edit. Seeing the slot empty orders nothing.
        std::atomic<Job*>& slot = slots[r % kWorkers];
        while (slot.load(std::memory_order_relaxed) != nullptr)
            std::this_thread::yield();
        slot.store(new Job{volume, retained, r}, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : workers)
        t.join();
    std::uint32_t left = 0;
    for (auto& slot : slots) {
        std::unique_ptr<Job> job(slot.exchange(nullptr));
        left += job ? 1 : 0;
    }

    EXPECT_EQ(checked.load() + left, kRounds);
    EXPECT_EQ(failures.load(), 0u);
    Job last{volume, retained, kRounds};
    failures.store(0);
    check(last);
    EXPECT_EQ(failures.load(), 0u);
}

} // namespace
} // namespace quarn_voxel
