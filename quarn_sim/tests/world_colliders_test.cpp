/*
 * Checks the path from voxel bricks to physics colliders, from the smallest step up to a started
 * world. A brick's solid cells become an occupancy grid, the grid gets a plan (merged boxes, or a
 * single voxel shape), worker threads plan runs of bricks, and the world turns the plans into one
 * static body per brick. The start-up tests read the result back from three places that must
 * agree: the brick map, the physics region, and the terrain revision with its change log. Failures
 * are checked for what they leave untouched as well as for the error they return.
 */
#include <quarn_sim/world/world.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "world_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;
using quarn_physics::kColliderMergedBoxes;
using quarn_physics::kColliderVoxel;

// The box count is looked at first: up to 4096 boxes give merged boxes with one part each,
// whatever the grid's size. Only above that does the number of cells matter, where 131072 cells
// still fit one voxel shape and one cell more is an error.
TEST(PlanBodyCollider, BoxCountThenCellBudgetDecides) {
    struct Case {
        const char* name;
        std::array<std::uint32_t, 3> dims;
        // Serves both as the number of solid cells asked of the fixture and as the box count
        // expected of the planner, which holds because no two of the cells merge.
        std::uint64_t boxes;
        bool fails;
        quarn_physics::ColliderMode mode;
        std::uint64_t parts;
    };
    // 64 * 64 * 32 is 131072 cells, exactly the budget, and 3 * 43691 * 1 is 131073, the smallest
    // excess. The box counts 4096 and 4097 straddle the other limit in the same way.
    const Case cases[] = {
        {"4096 boxes", {64, 64, 32}, 4096, false, kColliderMergedBoxes, 4096},
        {"4097 boxes on 131072 cells", {64, 64, 32}, 4097, false, kColliderVoxel, 1},
        {"4097 boxes on 131073 cells", {3, 43691, 1}, 4097, true, 0, 0},
        {"one box", {4, 4, 4}, 1, false, kColliderMergedBoxes, 1},
    };
    for (const Case& c : cases) {
        const quarn_physics::OccupancyGrid grid = support::isolated_cells(c.dims, c.boxes);
        ASSERT_EQ(grid.solid_count(), c.boxes) << c.name;
        const auto plan = World::plan_body_collider(grid);
        if (c.fails) {
            ASSERT_FALSE(plan) << c.name;
            // The error carries the grid's cell count, the cell limit and the box count, in that
            // order.
            EXPECT_EQ(plan.error(), (ActiveColliderError{131073, 131072, 4097})) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->mode, c.mode) << c.name;
        EXPECT_EQ(plan->parts, c.parts) << c.name;
        // Resolution 1 together with an unchanged grid shows that the planner never coarsens these
        // inputs to make them fit.
        EXPECT_EQ(plan->resolution, 1u) << c.name;
        EXPECT_EQ(plan->grid.solid, grid.solid) << c.name;
        EXPECT_EQ(plan->grid.dims, grid.dims) << c.name;
    }
}

TEST(ExtractBrickOccupancy, PlansByBrickKind) {
    quarn_voxel::Volume volume(VolumeId{1}, quarn_voxel::VolumeBounds{{-1, -1, -1}, {8, 8, 8}});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{3})));
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{4})));
    // The first argument is the number of solid layers, the second the brick's revision: 16 layers
    // of 32 * 32 cells make the 16384 solid cells expected below.
    ASSERT_TRUE(volume.insert_brick({2, 0, 0}, support::layered_brick(16, 5)));
    ASSERT_TRUE(volume.insert_brick({3, 0, 0}, support::checker_brick(6)));
    // A dense brick whose every cell is solid is full too.
    ASSERT_TRUE(volume.insert_brick({4, 0, 0}, support::layered_brick(32, 7)));
    ASSERT_TRUE(volume.insert_failed({5, 0, 0}));

    struct Case {
        const char* name;
        BrickCoord coord;
        // Marks a call that succeeds without a plan, which is a different outcome from an error.
        bool none;
        quarn_physics::ColliderMode mode;
        std::uint64_t parts;
        std::uint64_t solid;
    };
    // Both half-filled bricks hold 16384 solid cells, yet only the layered one merges into a
    // single box. The checkerboard's cells share no faces, so it passes 4096 boxes and falls back
    // to the voxel shape, which its 32768 cells allow.
    const Case cases[] = {
        {"empty resident brick", {0, 0, 0}, true, 0, 0, 0},
        {"full uniform brick", {1, 0, 0}, false, kColliderMergedBoxes, 1, 32768},
        {"lower half", {2, 0, 0}, false, kColliderMergedBoxes, 1, 16384},
        {"checkerboard", {3, 0, 0}, false, kColliderVoxel, 1, 16384},
        {"full dense brick", {4, 0, 0}, false, kColliderMergedBoxes, 1, 32768},
    };
    for (const Case& c : cases) {
        const auto plan = World::extract_brick_occupancy(volume, c.coord);
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
        // The result wraps an optional, so the outer check must pass before the inner one means
        // anything: an error is refused by the line above, and an empty optional stands for a
        // brick with no solid cell.
        ASSERT_EQ(!plan->has_value(), c.none) << c.name;
        if (c.none)
            continue;
        EXPECT_EQ((*plan)->mode, c.mode) << c.name;
        EXPECT_EQ((*plan)->parts, c.parts) << c.name;
        EXPECT_EQ((*plan)->grid.solid_count(), c.solid) << c.name;
        // The origin is the brick's lowest corner in global cells, 32 to a brick: brick 3 starts
        // at x = 96. The y and z parts are zero because each case lies on the x axis.
        EXPECT_EQ((*plan)->grid.origin, (quarn_voxel::GlobalCell{c.coord.x * 32, 0, 0})) << c.name;
        EXPECT_EQ((*plan)->grid.dims, (std::array<std::uint32_t, 3>{32, 32, 32})) << c.name;
    }

    // Absent, failed and out-of-bounds bricks reach the extraction, which refuses them.
    const std::pair<BrickCoord, quarn_voxel::GlobalCell> refused[] = {
        {{6, 0, 0}, {192, 0, 0}}, {{5, 0, 0}, {160, 0, 0}}, {{9, 0, 0}, {288, 0, 0}}};
    // The error names the first cell of the refused brick, so brick 6 is reported as cell 6 * 32 =
    // 192.
    for (const auto& [coord, cell] : refused) {
        const auto plan = World::extract_brick_occupancy(volume, coord);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(),
                  (WorldError{WorldError::Occupancy{{quarn_physics::OccupancyError::NotResident{cell}}}}));
    }
}

TEST(ExtractBrickOccupancy, CoordinatesMustKeepTheirCellsInsideI64) {
    // A brick spans 32 = 2^5 cells, so brick 2^58 would start at cell 2^63, one past the largest
    // 64-bit signed value. Brick -2^58 starts at -2^63, which is just representable, so the
    // allowed range is lopsided: -2^58 up to 2^58 - 1.
    const std::int64_t limit = std::int64_t{1} << 58;
    const quarn_voxel::Volume volume(VolumeId{1});
    // The upper limit is tried on each axis alone, so a range check that skipped an axis would
    // show up here.
    for (const BrickCoord coord : {BrickCoord{limit, 0, 0}, BrickCoord{0, limit, 0}, BrickCoord{0, 0, limit},
                                   BrickCoord{-limit - 1, 0, 0}}) {
        const auto plan = World::extract_brick_occupancy(volume, coord);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), (WorldError{WorldError::BrickRange{coord}}));
    }
    // -2^58 passes the range check and meets the absent brick.
    const BrickCoord lowest{-limit, -limit, -limit};
    const auto plan = World::extract_brick_occupancy(volume, lowest);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().is<WorldError::Occupancy>()) << plan.error().message();
}

TEST(TerrainColliderWorkers, HalfTheProcessorsWithinOneToEight) {
    // Halving rounds down and the result is then clamped: 3 gives 1, 17 gives 8, and 32 would give
    // 16 but stops at 8. Zero is included because std::thread::hardware_concurrency may return it
    // when the count is unknown.
    const std::pair<unsigned, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 4},
                                                      {16, 8}, {17, 8}, {32, 8}};
    for (const auto& [processors, workers] : cases)
        EXPECT_EQ(terrain_collider_workers(processors), workers) << processors;
}

TEST(TerrainColliderWorkers, RunsAreConsecutiveAndComeBackInOrder) {
    constexpr std::int64_t kBricks = 200;
    std::vector<BrickCoord> coords;
    for (std::int64_t n = 0; n < kBricks; ++n)
        coords.push_back({n, 0, 0});
    // The run length is the brick count over 64 * workers, rounded up. For one worker 200 / 64
    // gives 4 and so 50 runs; for three, 200 / 192 gives 2 and so 100 runs; from four workers on
    // it stays at 1.
    struct Case {
        std::size_t workers;
        std::size_t length;  // of every run but the last
        std::size_t runs;
    };
    // Sixty-four runs a worker, at least one brick each.
    const Case cases[] = {{1, 4, 50}, {2, 2, 100}, {3, 2, 100}, {4, 1, 200}, {16, 1, 200}};
    for (const Case& c : cases) {
        const auto results = run_terrain_collider_workers(coords, c.workers, [](std::span<const BrickCoord> run) {
            // Later runs finish first, so order comes from the walk, not from completion.
            std::this_thread::sleep_for(std::chrono::microseconds(10 * (kBricks - run.front().x)));
            // Each plan is stamped with its brick's coordinate, which lets the caller's side check
            // which brick ended up where.
            std::vector<TerrainBrickPlan> plans(run.size());
            for (std::size_t n = 0; n < run.size(); ++n)
                plans[n].coord = run[n];
            return TerrainPlanResult(std::move(plans));
        });
        ASSERT_EQ(results.size(), c.runs) << c.workers;
        // Counts on across all runs instead of restarting in each, so a gap, a repeat or two
        // swapped runs breaks the sequence.
        std::int64_t x = 0;
        for (std::size_t n = 0; n < results.size(); ++n) {
            ASSERT_TRUE(results[n]);
            // The last run takes what the others left: with runs of 4, run 49 gets 200 - 49 * 4 =
            // 4 bricks.
            const std::size_t length = n + 1 < c.runs ? c.length : static_cast<std::size_t>(kBricks) - n * c.length;
            ASSERT_EQ(results[n]->size(), length) << c.workers << " run " << n;
            for (const TerrainBrickPlan& plan : *results[n])
                EXPECT_EQ(plan.coord.x, x++) << c.workers << " run " << n;
        }
        EXPECT_EQ(x, kBricks) << c.workers;
    }
    // With no bricks the job must not be called at all, and the result is an empty list rather
    // than one empty run.
    EXPECT_TRUE(run_terrain_collider_workers({}, 4, [](std::span<const BrickCoord>) {
                    ADD_FAILURE() << "no run for no bricks";
                    return TerrainPlanResult{};
                }).empty());
}

// The job works on a span of bricks and on captured references that belong to the caller. If the
// call were left by exception while helpers still ran, they could touch data that is already gone,
// so it has to wait for them first.
TEST(TerrainColliderWorkers, AThrowingJobStopsTheCallerOnlyAfterEveryWorkerEnded) {
    std::vector<BrickCoord> coords;
    for (std::int64_t n = 0; n < 8; ++n)
        coords.push_back({n, 0, 0});
    // Atomic because several workers run the job at once.
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    try {
        run_terrain_collider_workers(coords, 4, [&](std::span<const BrickCoord> run) -> TerrainPlanResult {
            started.fetch_add(1);
            if (run.front().x == 0)
                throw std::runtime_error("bad brick");
            // Keeps the other runs busy well past the moment of the throw. A caller that did not
            // wait would then find fewer runs ended than started.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ended.fetch_add(1);
            return std::vector<TerrainBrickPlan>{};
        });
        FAIL() << "no invariant failure";
    } catch (const quarn_core::InvariantError& error) {
        // The job's own text, \"bad brick\", does not reach the caller: the exception is replaced
        // by an InvariantError with a fixed message.
        EXPECT_STREQ(error.what(), "terrain collider worker panicked");
        // Every run taken besides the throwing one has ended.
        EXPECT_EQ(ended.load(), started.load() - 1);
    }
    // On one worker the throw is seen before the next run is taken.
    started = 0;
    EXPECT_THROW(run_terrain_collider_workers(coords, 1,
                                              [&](std::span<const BrickCoord>) -> TerrainPlanResult {
                                                  started.fetch_add(1);
                                                  throw std::runtime_error("bad brick");
                                              }),
                 quarn_core::InvariantError);
    // Eight bricks on one worker make eight runs, so a count of 1 shows that the other seven were
    // dropped.
    EXPECT_EQ(started.load(), 1);
}

TEST(TerrainColliderWorkers, HelpersAreThePoolsThreadsOnEveryCall) {
    std::vector<BrickCoord> coords;
    for (std::int64_t n = 0; n < 64; ++n)
        coords.push_back({n, 0, 0});
    // Reads the name the operating system holds for the calling thread. Linux limits such names to
    // 16 bytes with the terminator, so the buffer is large enough.
    const auto os_name = [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    // The calling thread takes runs too, so three workers mean the caller and two helpers. Its
    // name is kept to leave it out of the set.
    const std::string caller = os_name();
    std::mutex mutex;
    std::set<std::string> helpers;
    for (int call = 0; call < 4; ++call) {
        // Made anew for each call, so that the three threads have to meet again every time.
        std::atomic<int> arrived{0};
        const auto results = run_terrain_collider_workers(coords, 3, [&](std::span<const BrickCoord> run) {
            // The first three runs wait for each other, so three threads work every call.
            if (arrived.fetch_add(1) < 3) {
                // The deadline keeps the test from hanging if fewer than three threads ever turn
                // up; the checks then run and can report it.
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (arrived.load() < 3 && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::yield();
            }
            // Taken only after the wait. A run holding the mutex while it waited could keep others
            // from getting through the job.
            std::lock_guard lock(mutex);
            if (const std::string name = os_name(); name != caller)
                helpers.insert(name);
            return TerrainPlanResult(std::vector<TerrainBrickPlan>(run.size()));
        });
        // 64 bricks over 64 * 3 runs round up to one brick a run, hence 64 results.
        ASSERT_EQ(results.size(), 64u);
    }
    // Four calls, the same two threads started once: none per call.
    EXPECT_EQ(helpers, (std::set<std::string>{"quarn-par3-1", "quarn-par3-2"}));
}

// Bricks (0, 0, 0) empty, (0, 0, 1) lower quarter, (0, 1, 0) lower half and (1, 0, 0) full: in
// (x, y, z) order the first solid brick is (0, 0, 1), in canonical (z, y, x) order it would be
// (1, 0, 0). Empty bricks fill the rest of the box of solid cells.
quarn_voxel::Volume startup_terrain() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    // The checks in this helper are EXPECT rather than ASSERT, because GoogleTest's fatal
    // assertions return without a value and so need a void function.
    for (const BrickCoord coord : {BrickCoord{0, 1, 1}, BrickCoord{1, 0, 1}, BrickCoord{1, 1, 0}, BrickCoord{1, 1, 1}})
        EXPECT_TRUE(volume.insert_brick(coord, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1})));
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1})));
    // Revisions 2, 3 and 4 differ between the solid bricks, so a collider filed under the wrong
    // brick can be told by its revision.
    EXPECT_TRUE(volume.insert_brick({0, 0, 1}, support::layered_brick(8, 2)));
    EXPECT_TRUE(volume.insert_brick({0, 1, 0}, support::layered_brick(16, 3)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{4})));
    return volume;
}

// Start-up goes through two stages: one body is built first, then per-brick bodies take its place.
// The test looks for traces of both.
TEST(BuildWorldAndCollision, PerBrickBodiesReplaceTheFirstBrickBody) {
    auto world = build_world_and_collision(support::setup_of(startup_terrain()), false, {0, 0, 0}, 2);
    ASSERT_TRUE(world) << world.error().message();
    const quarn_physics::PhysicsRegion& region = world->region();

    // The start-up body was built from brick (0, 0, 1) alone (its grid's corner is at z = 8 m)
    // and then removed.
    const BodyId start = world->terrain().body;
    // The region still answers for a removed body, and the terrain record goes on naming it, so
    // code that wants the live colliders has to go through the brick map.
    EXPECT_EQ(region.body(start).removed, 1);
    EXPECT_EQ(region.body(start).collider_offset, (std::array<float, 3>{0, 0, 8}));

    ASSERT_TRUE(world->terrain_bricks());
    const TerrainBrickMap& bricks = *world->terrain_bricks();
    // Eight bricks are resident but only three have solid cells; the empty ones get no entry.
    ASSERT_EQ(bricks.size(), 3u);
    const std::pair<BrickCoord, std::uint64_t> expected[] = {{{0, 0, 1}, 2}, {{0, 1, 0}, 3}, {{1, 0, 0}, 4}};
    for (const auto& [coord, revision] : expected) {
        ASSERT_TRUE(bricks.contains(coord));
        const TerrainBrickCollider& brick = bricks.at(coord);
        EXPECT_EQ(brick.revision, revision);
        EXPECT_TRUE(brick.has_collider);
        EXPECT_NE(brick.body, start);
        EXPECT_TRUE(region.body_has_collider(brick.body));
        EXPECT_EQ(region.body(brick.body).collider_offset,
                  (std::array<float, 3>{8.0f * coord.x, 8.0f * coord.y, 8.0f * coord.z}));
    }
    // The removed start-up body is no longer counted, which leaves one engine body for each solid
    // brick.
    EXPECT_EQ(region.engine_body_count(), 3u);
    EXPECT_EQ(region.body(bricks.at({1, 0, 0}).body).collider_mode, kColliderMergedBoxes);

    // Revision 1 belongs to the start-up body and 2 to the switch to bricks. The switch is logged
    // as one change of the whole terrain, not as one change per brick.
    EXPECT_EQ(world->terrain_revision(), 2u);
    ASSERT_EQ(WorldTestAccess::change_log(*world).entries().size(), 1u);
    EXPECT_EQ(WorldTestAccess::change_log(*world).entries().front(),
              (TerrainChange{2, TerrainChange::Kind::WholeTerrain, {}, {}}));
    EXPECT_EQ(WorldTestAccess::change_log(*world).oldest_covered_revision(), 0u);
    EXPECT_FALSE(WorldTestAccess::terrain_body_set(*world));

    const BodyRecord& terrain = world->terrain();
    EXPECT_EQ(terrain.volume_id, kTerrainVolumeId);
    EXPECT_FALSE(terrain.entity);
    EXPECT_EQ(terrain.rotation, (std::array<double, 4>{0, 0, 0, 1}));
    // The upper corner is inclusive: two bricks of 32 cells along each axis end at cell 63.
    EXPECT_EQ(terrain.cell_bounds, (CellBounds{{0, 0, 0}, {63, 63, 63}}));
    EXPECT_EQ(terrain.resolution, 1u);
    EXPECT_EQ(terrain.fenced, 0);
    EXPECT_EQ(terrain.suspended, 0);
    // Terrain has no entity, so it appears neither among the bodies nor in the index from volume
    // to entity.
    EXPECT_TRUE(world->bodies().empty());
    EXPECT_TRUE(world->volume_index().empty());

    // Already per brick: nothing more happens.
    ASSERT_TRUE(world->ensure_terrain_brick_colliders(2));
    // A repeated call succeeds but must not raise the revision or add bodies.
    EXPECT_EQ(world->terrain_revision(), 2u);
    EXPECT_EQ(world->region().engine_body_count(), 3u);
}

TEST(BuildWorldAndCollision, WholeTerrainSwitchKeepsOneBody) {
    auto world = build_world_and_collision(support::setup_of(startup_terrain()), true, {0, 0, 0});
    ASSERT_TRUE(world) << world.error().message();
    EXPECT_FALSE(world->terrain_bricks());
    EXPECT_EQ(world->region().engine_body_count(), 1u);
    EXPECT_TRUE(world->region().body_has_collider(world->terrain().body));
    // The box of all solid cells starts at the origin.
    EXPECT_EQ(world->region().body(world->terrain().body).collider_offset, (std::array<float, 3>{0, 0, 0}));
    // Building the first body sets revision 1 without a log entry; only later changes are logged.
    EXPECT_EQ(world->terrain_revision(), 1u);
    EXPECT_TRUE(WorldTestAccess::change_log(*world).entries().empty());
}

// Covers two ways of having nothing solid, resident bricks full of air and a volume without
// bricks. Both must give the same kind of error, whether or not a single body was asked for.
TEST(BuildWorldAndCollision, TerrainWithoutSolidCellFailsInBothModes) {
    for (const bool whole : {true, false}) {
        quarn_voxel::Volume volume(kTerrainVolumeId);
        ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1})));
        ASSERT_TRUE(volume.insert_brick({2, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1})));
        const auto world = build_world_and_collision(support::setup_of(std::move(volume)), whole, {0, 0, 0});
        ASSERT_FALSE(world) << whole;
        EXPECT_EQ(world.error().message(), "terrain fixture has no solid cell to build a collider from") << whole;
        const auto empty = build_world_and_collision(support::setup_of(quarn_voxel::Volume(kTerrainVolumeId)), whole,
                                                     {0, 0, 0});
        ASSERT_FALSE(empty) << whole;
        EXPECT_TRUE(empty.error().is<WorldError::TerrainWithoutSolid>()) << whole;
    }
}

TEST(BuildWorldAndCollision, AFailedChunkLeavesTheWholeTerrainBody) {
    quarn_voxel::Volume volume = startup_terrain();
    // The failed slot is at x = 3, outside the solid bricks at x = 0 and 1, so building the single
    // body below still succeeds. The per-brick pass does visit it.
    ASSERT_TRUE(volume.insert_failed({3, 0, 0}));
    // The volume is passed by copy here because the per-brick start-up at the end of the test
    // needs it again.
    auto world = build_world_and_collision(support::setup_of(volume), true, {0, 0, 0});
    ASSERT_TRUE(world) << world.error().message();
    // All three attempts run on the same world. That works only because a failed attempt changes
    // nothing, so each starts from the state the checks below confirm.
    for (const std::size_t workers : {1u, 2u, 4u}) {
        const auto result = world->ensure_terrain_brick_colliders(workers);
        ASSERT_FALSE(result) << workers;
        // Brick 3 starts at cell 3 * 32 = 96, and the error is the same for each worker count.
        EXPECT_EQ(result.error(),
                  (WorldError{WorldError::Occupancy{{quarn_physics::OccupancyError::NotResident{{96, 0, 0}}}}}))
            << workers;
        // The switch is all or nothing: no brick map, the old body still in place, and neither
        // revision nor log moved. A partial switch could leave terrain without a collider or with
        // two.
        EXPECT_FALSE(world->terrain_bricks()) << workers;
        EXPECT_EQ(world->region().body(world->terrain().body).removed, 0) << workers;
        EXPECT_EQ(world->region().engine_body_count(), 1u) << workers;
        EXPECT_EQ(world->terrain_revision(), 1u) << workers;
        EXPECT_TRUE(WorldTestAccess::change_log(*world).entries().empty()) << workers;
    }
    // Per-brick start-up meets the same slot and fails as a whole.
    const auto per_brick = build_world_and_collision(support::setup_of(std::move(volume)), false, {0, 0, 0}, 2);
    ASSERT_FALSE(per_brick);
    EXPECT_TRUE(per_brick.error().is<WorldError::Occupancy>());
}

TEST(BuildWorldAndCollision, WorkerCountDoesNotChangeTheBricks) {
    auto one = build_world_and_collision(support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId)),
                                         false, {0, 0, 0}, 1);
    auto four = build_world_and_collision(support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId)),
                                          false, {0, 0, 0}, 4);
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_TRUE(four) << four.error().message();
    ASSERT_TRUE(one->terrain_bricks() && four->terrain_bricks());
    // With a single brick there would be nothing to divide among workers, and the comparison would
    // prove little.
    EXPECT_GT(one->terrain_bricks()->size(), 1u);
    EXPECT_EQ(*one->terrain_bricks(), *four->terrain_bricks());
    // The collider mode is held by the region and not by the map entry, so it is compared
    // separately.
    for (const auto& [coord, brick] : *one->terrain_bricks())
        EXPECT_EQ(one->region().body(brick.body).collider_mode, four->region().body(brick.body).collider_mode);
}

// Every brick body's shape holds the brick's solid cells: its centroid and the trace of its inertia
// (which the diagonalisation keeps) against sums over the cells. The envelope mixes full bricks,
// which share one shape, with surface bricks planned from their cells.
TEST(BuildWorldAndCollision, EveryBrickShapeHoldsItsSolidCells) {
    auto world = build_world_and_collision(support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId)),
                                           false, {0, 0, 0}, 4);
    ASSERT_TRUE(world) << world.error().message();
    const quarn_voxel::Volume& volume = world->terrain().volume;
    // Edge of one cell, which turns cell indices into the lengths the physics region uses.
    const double s = cell_size_of(volume);
    // Count both kinds of brick, so the test can show at the end that it met each of them.
    std::size_t full = 0, partial = 0;
    for (const auto& [coord, brick] : *world->terrain_bricks()) {
        SCOPED_TRACE(testing::Message() << coord.x << "," << coord.y << "," << coord.z);
        double cells = 0;
        std::array<double, 3> sum{};
        std::vector<std::array<double, 3>> centres;
        const quarn_voxel::BrickSlot* slot = volume.find_slot(coord);
        ASSERT_TRUE(slot && slot->brick());
        for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
            if (slot->brick()->material_at_index(n) == quarn_voxel::kAir)
                continue;
            const auto c = quarn_voxel::BrickLocalCell::from_index(n);
            // Centres are measured from the brick's own corner, because the brick's place in the
            // world is carried by the collider offset: with 0.25 m cells, cell 0 has its centre at
            // 0.125.
            centres.push_back({(c.x + 0.5) * s, (c.y + 0.5) * s, (c.z + 0.5) * s});
            for (int a = 0; a < 3; ++a)
                sum[a] += centres.back()[a];
            ++cells;
        }
        // A brick without solid cells should have no entry, and a zero count would also make the
        // centroid a division by zero.
        ASSERT_GT(cells, 0);
        (cells == quarn_voxel::kBrickCells ? full : partial) += 1;
        const std::array<double, 3> centroid = {sum[0] / cells, sum[1] / cells, sum[2] / cells};
        // A cube of edge s about its centre has trace s^5 / 2; each cell adds 2 v r^2 about the centroid.
        double trace = cells * std::pow(s, 5) / 2;
        // Unit density is assumed, so a cell's mass is its volume s^3. The factor 2 arises because
        // each squared distance along one axis counts towards the moments about the other two.
        for (const auto& c : centres)
            for (int a = 0; a < 3; ++a)
                trace += 2 * s * s * s * (c[a] - centroid[a]) * (c[a] - centroid[a]);
        const quarn_physics::BodyMassSummary mass = world->region().body_mass_summary(brick.body);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(mass.centre_of_mass[a], centroid[a], 1e-4);
        // Widened to double before adding, so that the sum brings in no further single-precision
        // rounding.
        const double got = double(mass.principal_inertia[0]) + mass.principal_inertia[1] + mass.principal_inertia[2];
        // The tolerance is relative because the trace varies greatly between a thin surface brick
        // and a full one.
        EXPECT_NEAR(got, trace, 1e-4 * trace);
        EXPECT_EQ(world->region().body(brick.body).collider_offset,
                  (std::array<float, 3>{float(coord.x * 32 * s), float(coord.y * 32 * s), float(coord.z * 32 * s)}));
    }
    // Without these, a fixture holding only one kind of brick would pass while leaving the other
    // way of making shapes untested.
    EXPECT_GT(full, 1u);
    EXPECT_GT(partial, 1u);
}

} // namespace
} // namespace quarn_sim
