// Terrain commits next to moving water, through the driver's tick: inline passes and passes on the
// worker thread "quarn-column-water" alike, with the water total checked after every tick.

#include <quarn_sim/water/column_water.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <quarn_core/splitmix.hpp>
#include <quarn_voxel/edit_plan.hpp>

#include "column_water_test_access.hpp"
#include "water_test_terrain.hpp"

namespace column_water_edits {
namespace {

using namespace quarn_sim::column_water;
using namespace std::chrono_literals;
using quarn_voxel::GlobalCell;

const double kEditsTickDt = double(1.0f / 60.0f);

// Waits until the worker has taken every whole step and finished its pass.
void settle(ColumnWater& water) {
    if (!water.has_worker())
        return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    ColumnWaterShared& shared = *ColumnWaterTestAccess::shared(water);
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not finish its pass";
        bool taken = false;
        {
            std::lock_guard clock(shared.clock_lock);
            taken = shared.clock.pending_seconds + 1e-9 < 1.0 / 60.0 && !shared.clock.terrain_dirty;
        }
        if (taken && water.try_lock_model())
            return;
        std::this_thread::sleep_for(100us);
    }
}

// Writes rock or air over a box of cells of brick row 0 and lists the bricks it touched.
std::vector<quarn_voxel::BrickCoord> write_box(quarn_voxel::Volume& volume, GlobalCell low, GlobalCell high, bool rock) {
    quarn_voxel::EditPlan plan;
    plan.volume = quarn_core::VolumeId{1};
    std::vector<quarn_voxel::BrickCoord> bricks;
    for (std::int64_t z = low.z; z <= high.z; ++z)
        for (std::int64_t y = low.y; y <= high.y; ++y)
            for (std::int64_t x = low.x; x <= high.x; ++x)
                plan.writes.push_back({{x, y, z}, rock ? water_fixtures::kRock : quarn_voxel::kAir});
    EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
    for (std::int64_t bx = low.x >> 5; bx <= high.x >> 5; ++bx)
        bricks.push_back({bx, 0, low.z >> 5});
    return bricks;
}

// The pond spilling into its stream (no spring: the water only moves), ticked with every commit of
// `edits` while it runs; the total stays the initial volume at every tick.
void run_edits(bool threaded, std::uint64_t seed) {
    auto volume = water_fixtures::pond_and_stream_volume();
    ColumnWaterSetup setup = water_fixtures::pond_and_stream_setup();
    setup.springs.clear();
    auto built = ColumnWater::setup(volume, setup);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    ColumnWater water = std::move(*built);
    if (threaded) {
        ASSERT_TRUE(water.start_workers().has_value());
    }
    const double initial = water.initial_volume_m3();
    const auto tick = [&](std::vector<quarn_voxel::BrickCoord> bricks, int at) {
        auto report = water.tick(volume, bricks, {}, kEditsTickDt);
        ASSERT_TRUE(report.has_value()) << "tick " << at << ": " << report.error().message();
        settle(water);
        report = water.tick(volume, {}, {}, 1e-12);
        ASSERT_TRUE(report.has_value()) << "tick " << at << ": " << report.error().message();
        ASSERT_NEAR(report->total_volume_m3, initial, 1e-9 * initial) << "tick " << at;
    };
    for (int i = 0; i < 30; ++i)
        ASSERT_NO_FATAL_FAILURE(tick({}, i));
    // A full-height wall across the flowing stream, ice over it that breaks, the wall dug away.
    ASSERT_NO_FATAL_FAILURE(tick(write_box(volume, {40, 0, 13}, {40, 31, 18}, true), 30));
    ASSERT_NO_FATAL_FAILURE(tick({}, 31));
    ASSERT_NO_FATAL_FAILURE(tick(write_box(volume, {33, 7, 13}, {62, 8, 18}, true), 32));
    ASSERT_NO_FATAL_FAILURE(tick({}, 33));
    ASSERT_NO_FATAL_FAILURE(tick(write_box(volume, {33, 7, 13}, {62, 8, 18}, false), 34));
    ASSERT_NO_FATAL_FAILURE(tick(write_box(volume, {40, 6, 13}, {40, 31, 18}, false), 35));
    std::uint64_t rng = seed;
    const auto below = [&](std::uint64_t n) { return std::int64_t(quarn_core::splitmix_next(rng) % n); };
    for (int i = 36; i < 150; ++i) {
        std::vector<quarn_voxel::BrickCoord> bricks;
        if (below(3) == 0) {
            const GlobalCell low{1 + below(56), 2 + below(20), 1 + below(28)};
            const GlobalCell high{std::min<std::int64_t>(low.x + below(6), 62), low.y + below(6),
                                  std::min<std::int64_t>(low.z + below(10), 30)};
            bricks = write_box(volume, low, high, below(2) == 0);
        }
        ASSERT_NO_FATAL_FAILURE(tick(std::move(bricks), i));
    }
}

TEST(ColumnWaterEdits, CommitsNextToMovingWaterInlineAndOnTheWorker) {
    for (const bool threaded : {false, true})
        for (const std::uint64_t seed : {7u, 8u}) {
            SCOPED_TRACE(std::string(threaded ? "worker" : "inline") + " seed " + std::to_string(seed));
            run_edits(threaded, seed);
        }
}

} // namespace
} // namespace column_water_edits
