/*
 * Checks the buoyancy pass with its drag and its cache of sample points, then the physics step's
 * write-back and the sleeping and waking of bodies. A body exists twice, as a record in the world
 * and as a body in the physics region, joined by a BodyId; the helpers create both in agreement,
 * and some tests then change one side alone to show which side a pass reads. The buoyancy tests
 * call that pass directly without stepping the region, so the velocity changes they measure hold
 * no gravity, while the sleep tests run whole world ticks.
 */
#include <quarn_sim/physics_phase/buoyancy.hpp>
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <gtest/gtest.h>

#include "motion_test_world.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using namespace motion_support;

// The float 1/60 widened to double, written out so that the expected values use the same step to
// the last digit.
constexpr double kBodiesDt = 0.01666666753590107;
// Volume in m³ of a cell with size code 0: 0.25 m cubed.
constexpr double kBodiesCoarseCell = 0.015625;

/// A brick whose first `count` cells, in index order, are stone.
quarn_voxel::Brick bodies_brick(std::uint32_t count, std::uint64_t revision) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    // `count` must not exceed kBrickCells, as the loop writes without a bound check. Zero leaves a
    // brick of air.
    for (std::uint32_t n = 0; n < count; ++n)
        cells[n] = test_support::kStone;
    return quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{revision}, false, false);
}

/// A volume whose brick (0, 0, 0) is bodies_brick(count).
quarn_voxel::Volume bodies_volume(std::uint64_t id, std::uint32_t count, std::uint8_t cell_size_code = 0) {
    quarn_voxel::Volume volume(VolumeId{id}, std::nullopt, cell_size_code);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, bodies_brick(count, 1)));
    return volume;
}

// The result of create is dereferenced unchecked, so `n` must be a number that it accepts.
quarn_core::EntityId bodies_entity(std::uint64_t n) { return *quarn_core::EntityId::create(n); }

/// Adds `volume` as a dynamic body at the world origin (its record and its region body agree).
BodyId bodies_add(World& world, quarn_voxel::Volume volume, std::uint64_t entity,
                  std::uint8_t type = quarn_physics::kBodyDynamic) {
    // The grid is taken while `volume` is still whole, since the record takes the volume over at
    // the end. The check has two layers: the extraction must succeed, and it must have found solid
    // cells.
    auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(volume);
    EXPECT_TRUE(grid && *grid);
    quarn_physics::RegionBodyDesc desc;
    desc.grid = std::move(**grid);
    desc.cell_size = static_cast<float>(cell_size_of(volume));
    desc.body_type = type;
    const BodyId body = WorldTestAccess::region(world).add_body(std::move(desc));
    // The region body comes first because the record stores its id.
    WorldTestAccess::insert_body(world, test_support::body_record(std::move(volume), bodies_entity(entity), body));
    return body;
}

// A flat surface at `height` everywhere. The query is asked for many points at once and must fill
// one height per point; the height is captured by value, so the query can outlive this call.
WaterHeightQuery bodies_surface(double height) {
    return [height](std::span<const std::array<double, 3>>, std::span<std::optional<double>> heights) {
        std::fill(heights.begin(), heights.end(), height);
    };
}

// The same flow (x, z) at every point; an empty optional stands for still water.
WaterFlowQuery bodies_flow(std::optional<std::array<float, 2>> flow) {
    return [flow](double, double, double) { return flow; };
}

TEST(Buoyancy, SamplePointsAndTheirVolumes) {
    struct Case {
        std::uint32_t cells;
        std::uint8_t cell_size_code;
        std::size_t points;
        std::uint64_t stride;
    };
    // Up to 2048 cells each give a point; beyond that only every stride-th cell does, with stride
    // = cells / 2048 rounded up. So 2049 cells take stride 2 and give 1025 points, and 5000 take
    // stride 3 and give 1667.
    const Case cases[] = {
        {1, 0, 1, 1}, {2048, 0, 2048, 1}, {2049, 0, 1025, 2}, {5000, 0, 1667, 3}, {5000, 1, 1667, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells);
        const auto samples = occupancy_sample_points(bodies_volume(20, c.cells, c.cell_size_code));
        ASSERT_TRUE(samples);
        // Code 1 means cells of 0.0625 m, whose cube is 0.000244140625 m³.
        const double cell = c.cell_size_code == 0 ? kBodiesCoarseCell : 0.000244140625;
        EXPECT_EQ(samples->points.size(), c.points);
        // A point speaks for `stride` cells, so points times sample volume can exceed the true
        // total: 1025 points of 2 cells make 2050 against 2049. The total is therefore checked
        // against the real cell count.
        EXPECT_DOUBLE_EQ(samples->sample_volume, static_cast<double>(c.stride) * cell);
        EXPECT_DOUBLE_EQ(samples->total_volume, c.cells * cell);
        // Points are in cell units, not metres, which is why both cell sizes expect the same first
        // centre.
        EXPECT_EQ(samples->points[0], (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
    }
    // A volume without solid cells has no samples at all, rather than an empty list.
    EXPECT_FALSE(occupancy_sample_points(bodies_volume(21, 0)));
}

TEST(Buoyancy, ACellHalfUnderWaterIsLiftedByHalfItsWeightOfWater) {
    World world = floor_world();
    const BodyId body = bodies_add(world, bodies_volume(30, 1), 1);
    // The cell's centre is at 0.125 m: f = 0.5, V = 0.0078125 m³.
    const BuoyancyReport report = WorldTestAccess::apply_buoyancy(world, bodies_surface(0.125), bodies_flow({}), kBodiesDt);
    EXPECT_EQ(report.bodies, 1u);
    EXPECT_DOUBLE_EQ(report.volume, 0.0078125);
    // The body starts at rest and no step is run, so velocity times mass is exactly the impulse
    // that the pass gave.
    const quarn_physics::BodyState state = world.region().body_state(body);
    EXPECT_NEAR(state.linear_velocity[1] * state.mass, 0.0078125 * 9810.0 * kBodiesDt, 1e-4);  // 1.277 N·s
    EXPECT_NEAR(0.0078125 * 9810.0 * kBodiesDt, 1.277, 5e-4);
    EXPECT_EQ(state.linear_velocity[0], 0.0f);
}

TEST(Buoyancy, DragTowardTheFlow) {
    // Drag shrinks the velocity relative to the water by a fixed ratio per tick: 1.2 per second
    // for linear motion, 2.0 for spin.
    const double l = std::exp(-1.2 * kBodiesDt), a = std::exp(-2.0 * kBodiesDt);
    EXPECT_NEAR(l, 0.980, 5e-4);
    EXPECT_NEAR(a, 0.967, 5e-4);
    struct Case {
        const char* name;
        double surface;
        std::optional<std::array<float, 2>> flow;
        bool counted;
        std::array<double, 2> horizontal;  // x, z after the phase
        double spin_y;
    };
    // The new velocity is (v - flow) * l + flow. For the flowing case x goes from 1 to -1 * 0.980
    // + 2 = 1.020 and z from 3 to 4 * 0.980 - 1 = 2.921, both moving toward the flow. Spin decays
    // alike with or without flow.
    const Case cases[] = {
        {"under water, still", 100.0, std::nullopt, true, {1.0 * l, 3.0 * l}, 0.7 * a},
        {"under water, flowing", 100.0, std::array<float, 2>{2.0f, -1.0f}, true, {(1.0 - 2.0) * l + 2.0, (3.0 + 1.0) * l - 1.0}, 0.7 * a},
        {"above the surface", -10.0, std::array<float, 2>{2.0f, -1.0f}, false, {1.0, 3.0}, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = floor_world();
        const BodyId body = bodies_add(world, bodies_volume(30, 1), 1);
        WorldTestAccess::region(world).set_body_velocity(body, {1.0f, 2.0f, 3.0f}, {0.5f, 0.7f, 0.9f});
        const BuoyancyReport report = WorldTestAccess::apply_buoyancy(world, bodies_surface(c.surface), bodies_flow(c.flow), kBodiesDt);
        EXPECT_EQ(report.bodies, c.counted ? 1u : 0u);
        const quarn_physics::BodyState state = world.region().body_state(body);
        EXPECT_NEAR(state.linear_velocity[0], c.horizontal[0], 1e-6);
        EXPECT_NEAR(state.linear_velocity[2], c.horizontal[1], 1e-6);
        EXPECT_NEAR(state.angular_velocity[1], c.spin_y, 1e-6);
        if (c.counted) {
            // The old velocity is damped and the lift of the fully submerged cell is added
            // undamped; applying drag after the lift would give a different sum.
            EXPECT_NEAR(state.linear_velocity[1], 2.0 * l + kBodiesCoarseCell * 9810.0 * kBodiesDt / state.mass, 1e-3);
        } else {
            // Compared exactly: a body clear of the water gets neither lift nor drag, even though
            // the flow query has an answer there.
            EXPECT_EQ(state.linear_velocity[1], 2.0f);
        }
    }
}

TEST(Buoyancy, PointsFollowTheBodysPose) {
    World world = floor_world();
    // Three cells along x: the first two points are turned as a pair, the third alone.
    bodies_add(world, bodies_volume(30, 3), 1);
    // Only the record is moved, while the region body stays at the origin. The points asked for
    // below must follow the record's pose.
    BodyRecord& record = *WorldTestAccess::body_mut(world, bodies_entity(1));
    // A quarter turn about +z, then 1 m along +x: the cell centre (0.125 + 0.25 k, 0.125, 0.125)
    // lands on (0.875, 0.125 + 0.25 k, 0.125).
    record.rotation = {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)};
    record.position = {1.0, 0.0, 0.0};
    std::vector<std::array<double, 3>> asked;
    // Appends instead of assigning, so points spread over several calls would still be gathered in
    // order. Answering with no height means no water there, which must leave the report at its
    // default.
    const WaterHeightQuery height = [&](std::span<const std::array<double, 3>> points,
                                        std::span<std::optional<double>> heights) {
        asked.insert(asked.end(), points.begin(), points.end());
        std::fill(heights.begin(), heights.end(), std::nullopt);
    };
    EXPECT_EQ(WorldTestAccess::apply_buoyancy(world, height, bodies_flow({}), kBodiesDt), BuoyancyReport{});
    ASSERT_EQ(asked.size(), 3u);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        EXPECT_NEAR(asked[k][0], 0.875, 1e-12) << k;
        EXPECT_NEAR(asked[k][1], 0.125 + 0.25 * static_cast<double>(k), 1e-12) << k;
        EXPECT_NEAR(asked[k][2], 0.125, 1e-12) << k;
    }
}

TEST(Buoyancy, TheCacheFollowsEditsAndDepartures) {
    World world = floor_world();
    bodies_add(world, bodies_volume(30, 1), 1);
    const BodyId second = bodies_add(world, bodies_volume(31, 8), 2);
    WorldTestAccess::apply_buoyancy(world, bodies_surface(0.0), bodies_flow({}), kBodiesDt);
    ASSERT_EQ(WorldTestAccess::buoyancy_cache(world).size(), 2u);
    // Kept for comparison with the entry after a second pass over an unchanged volume.
    const auto first_samples = WorldTestAccess::buoyancy_cache(world).at(bodies_entity(1)).samples;
    WorldTestAccess::apply_buoyancy(world, bodies_surface(0.0), bodies_flow({}), kBodiesDt);
    EXPECT_EQ(WorldTestAccess::buoyancy_cache(world).at(bodies_entity(1)).samples, first_samples) << "shared while unchanged";

    // An edit of the first body takes a new change stamp: sampled again, now two cells.
    quarn_voxel::Volume& volume = WorldTestAccess::body_mut(world, bodies_entity(1))->volume;
    // Only the record's volume is edited; the region body keeps its one-cell grid. Finding two
    // points afterwards shows that the samples come from the volume.
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, bodies_brick(2, 2)));
    WorldTestAccess::apply_buoyancy(world, bodies_surface(0.0), bodies_flow({}), kBodiesDt);
    // Do not read this reference after the later passes: the entry it names is gone by then.
    const BuoyancyCacheEntry& edited = WorldTestAccess::buoyancy_cache(world).at(bodies_entity(1));
    EXPECT_EQ(edited.change_stamp, volume.change_stamp());
    EXPECT_EQ(edited.samples->points.size(), 2u);

    // A body outside the region keeps its entry and gets no force; a departed one loses it.
    WorldTestAccess::region(world).set_body_velocity(second, {1.0f, 0.0f, 0.0f}, {0, 0, 0});
    WorldTestAccess::body_mut(world, bodies_entity(2))->suspended = 1;
    // From here on the first body no longer takes part: the next pass counts no body, and the
    // entry has disappeared. The suspended second body keeps its entry until the same call is made
    // for its own volume.
    WorldTestAccess::publish_body_colliders(world, VolumeId{30});
    const BuoyancyReport report = WorldTestAccess::apply_buoyancy(world, bodies_surface(100.0), bodies_flow({}), kBodiesDt);
    EXPECT_EQ(report.bodies, 0u);
    EXPECT_EQ(world.region().body_state(second).linear_velocity[0], 1.0f);
    EXPECT_FALSE(WorldTestAccess::buoyancy_cache(world).contains(bodies_entity(1)));
    EXPECT_TRUE(WorldTestAccess::buoyancy_cache(world).contains(bodies_entity(2)));
    WorldTestAccess::publish_body_colliders(world, VolumeId{31});
    WorldTestAccess::apply_buoyancy(world, bodies_surface(100.0), bodies_flow({}), kBodiesDt);
    EXPECT_TRUE(WorldTestAccess::buoyancy_cache(world).empty());
}

/// A volume of stone at the cells where `solid` holds, in brick (0, 0, 0).
template <typename Solid>
quarn_voxel::Volume bodies_shape(std::uint64_t id, Solid&& solid) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
        // Goes from index to coordinates, so shapes do not depend on how cells are ordered within
        // a brick, unlike bodies_brick, which fills by index.
        const auto c = quarn_voxel::BrickLocalCell::from_index(n);
        if (solid(static_cast<std::int64_t>(c.x), static_cast<std::int64_t>(c.y), static_cast<std::int64_t>(c.z)))
            cells[n] = test_support::kStone;
    }
    quarn_voxel::Volume volume{VolumeId{id}};
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1},
                                                                                false, false)));
    return volume;
}

TEST(PhysicsPhase, ABodyAtRestSleepsBesideOneThatIsKeptAwake) {
    // On the floor (its top at 4 m): an L of 4 + 3 cells in x and z, two cells tall, that a push
    // every tick keeps awake, and in the corner of the L, 0.25 m from both arms and touching
    // neither, a cell at rest. Their bounding boxes overlap; only touching bodies may keep each
    // other awake, so the cell falls asleep within the engine's two seconds.
    World world = floor_world();
    // Cell 8 spans 2.0 to 2.25 m and cell 10 starts at 2.5 m, which leaves the gap of 0.25 m to
    // each arm. Layer 16 starts at 4 m, right on the floor, so neither body has to fall before it
    // can rest.
    const BodyId kept = bodies_add(world, bodies_shape(40, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return (y == 16 || y == 17) && ((z == 8 && x >= 8 && x <= 11) || (x == 8 && z >= 8 && z <= 11));
    }), 1);
    bodies_add(world, bodies_shape(41, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return x == 10 && y == 16 && z == 10;
    }), 2);
    std::uint64_t asleep_at = 0;
    for (std::uint64_t tick = 1; tick <= 240 && asleep_at == 0; ++tick) {
        // Far too small to lift the L, but applied before each tick so that it does not fall
        // asleep. The point lies in the corner column that both arms share.
        WorldTestAccess::region(world).apply_impulse_at_point(kept, {0.0f, 1e-3f, 0.0f}, {2.1f, 4.25f, 2.1f});
        ASSERT_TRUE(world.tick());
        if (world.bodies().at(bodies_entity(2)).sleeping != 0)
            asleep_at = tick;
    }
    // asleep_at stays 0 if the cell has not slept within 240 ticks, so this check fails both for
    // sleep that comes too early and for sleep that never comes.
    EXPECT_GT(asleep_at, 100u);  // about two seconds at rest first
    EXPECT_EQ(world.bodies().at(bodies_entity(1)).sleeping, 0);
    const BodyRecord& cell = world.bodies().at(bodies_entity(2));
    // The position is the offset of the volume's origin, not of the cell itself: the cell was
    // built at floor height, so resting there means 0, not 4.
    EXPECT_NEAR(cell.position[1], 0.0, 1e-3);  // still on the floor where it began
    EXPECT_EQ(cell.linear_velocity, (std::array<double, 3>{0, 0, 0}));
}

// One stone brick below 4 m, air above, and a cell (entity 2) come to rest and asleep on it.
void start_with_a_sleeping_cell(std::optional<World>& out) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    std::vector<quarn_voxel::MaterialId> ground(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n)
        if (quarn_voxel::BrickLocalCell::from_index(n).y < 16)
            ground[n] = test_support::kStone;
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells(ground, quarn_voxel::Revision{2},
                                                                                false, false)));
    ASSERT_TRUE(volume.insert_brick({0, 1, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{2})));
    auto started = World::start(showcase_world_setup(test_support::setup_of(std::move(volume))), 1);
    ASSERT_TRUE(started) << started.error().message();
    World& world = out.emplace(std::move(*started));
    bodies_add(world, bodies_shape(41, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return x == 10 && y == 16 && z == 10;
    }), 2);
    // Stops at the first tick that finds the cell asleep, so the tests start with a body that has
    // only just gone to sleep. The check after the loop catches running out of ticks.
    for (int tick = 0; tick < 240 && world.bodies().at(bodies_entity(2)).sleeping == 0; ++tick)
        ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.bodies().at(bodies_entity(2)).sleeping, 1);
}

TEST(PhysicsPhase, ASleepingBodyWakesWhenTheGroundUnderItIsCarved) {
    // The ground under the sleeping cell is carved away through the world's pipeline: it wakes
    // and falls.
    std::optional<World> started;
    ASSERT_NO_FATAL_FAILURE(start_with_a_sleeping_cell(started));
    World& world = *started;
    // Looks the record up afresh on each use, so no reference has to stay valid across ticks.
    const auto cell = [&]() -> const BodyRecord& { return world.bodies().at(bodies_entity(2)); };
    IntentRequest carve;
    carve.id = quarn_core::RequestId{1};
    carve.payload = IntentPayload{kIntentCarve, 0, {}};
    // Brush coordinates count 256 to a cell, and 128 more reaches the cell's centre. Radius 512 is
    // two cells: centred in cell (10, 14, 10), it takes away (10, 15, 10), the cell that the body
    // stands on.
    carve.anchor = *Brush::create({10 * 256 + 128, 14 * 256 + 128, 10 * 256 + 128}, 512);
    ASSERT_TRUE(world.submit_intent(carve));
    const auto report = world.tick();
    ASSERT_TRUE(report) << report.error().message();
    // The carve must be committed in this very tick; otherwise the body would have no reason to
    // wake, and the checks below would fail for the wrong cause.
    ASSERT_EQ(report->committed.size(), 1u);
    for (int tick = 0; tick < 20; ++tick)
        ASSERT_TRUE(world.tick());
    EXPECT_EQ(cell().sleeping, 0);
    // Less than half a cell, but well beyond the 1e-3 allowed for a body that has stayed in place.
    EXPECT_LT(cell().position[1], -0.1);
}

TEST(PhysicsPhase, ASleepingBodyStaysAsleepWhenItsBrickIsCarvedElsewhere) {
    // The same ground and resting cell, carved by radii of 0.5 m: away from the cell it stays
    // asleep however often its brick is dug, under it it falls.
    std::optional<World> started;
    ASSERT_NO_FATAL_FAILURE(start_with_a_sleeping_cell(started));
    World& world = *started;
    const auto cell = [&]() -> const BodyRecord& { return world.bodies().at(bodies_entity(2)); };
    // Each call needs its own request id: the loop uses 1 to 8 and the last dig 9. A failed ASSERT
    // in here leaves only the lambda, and the test goes on.
    const auto carve_at = [&](std::uint64_t id, std::int64_t x, std::int64_t y, std::int64_t z) {
        IntentRequest carve;
        carve.id = quarn_core::RequestId{id};
        carve.payload = IntentPayload{kIntentCarve, 0, {}};
        carve.anchor = *Brush::create({x * 256 + 128, y * 256 + 128, z * 256 + 128}, 512);
        ASSERT_TRUE(world.submit_intent(carve));
        const auto report = world.tick();
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->committed.size(), 1u);
    };
    for (std::uint64_t n = 0; n < 8; ++n) {
        // Digs at x = 2, 5, 8, 11, first along z = 2 and then along z = 22. The nearest centre is
        // 8 cells from the body in z and the radius is 2, so the ground under the body is never
        // touched.
        carve_at(1 + n, 2 + 3 * static_cast<std::int64_t>(n % 4), 15, 2 + 20 * static_cast<std::int64_t>(n / 4));
        // One more tick, so that a wake-up arriving late would show as well.
        ASSERT_TRUE(world.tick());
        EXPECT_EQ(cell().sleeping, 1) << "dig " << n;
    }
    EXPECT_NEAR(cell().position[1], 0.0, 1e-3);
    // Now straight below the body: the same radius removes its support, which shows that the
    // earlier digs left it asleep because of where they were, not because carving cannot wake it.
    carve_at(9, 10, 15, 10);
    for (int tick = 0; tick < 20; ++tick)
        ASSERT_TRUE(world.tick());
    EXPECT_EQ(cell().sleeping, 0);
    EXPECT_LT(cell().position[1], -0.1);
}

TEST(PhysicsPhase, WritesTheRegionsMotionBackInEntityOrder) {
    // The region works relative to this origin, so a correct write-back has to add it: the falling
    // body ends near (100, 5, -50) in the world.
    const std::array<double, 3> origin{100.0, 0.0, -50.0};
    World world = floor_world([](const quarn_voxel::GlobalCell&, quarn_voxel::MaterialId&) {}, origin);
    const BodyId falling = bodies_add(world, bodies_volume(30, 8), 3);
    // A metre above the floor, so the single step is free fall: the speed turns negative, but the
    // drop stays far within the 0.01 m allowed below.
    WorldTestAccess::region(world).set_body_pose(falling, {0.0f, 5.0f, 0.0f}, {0, 0, 0, 1});
    // Fixed, so the step does not move it, and given an all-zero quaternion, which is no rotation.
    // The record must receive the identity instead.
    const BodyId degenerate = bodies_add(world, bodies_volume(31, 1), 4, quarn_physics::kBodyFixed);
    WorldTestAccess::region(world).set_body_pose(degenerate, {3.0f, 6.0f, 0.0f}, {0, 0, 0, 0});
    // Outside the region, with an id of another region: reading it would stop the thread.
    bodies_add(world, bodies_volume(32, 1), 5);
    BodyRecord& outside = *WorldTestAccess::body_mut(world, bodies_entity(5));
    outside.body = BodyId{1} << 32;
    outside.suspended = 1;
    // Values that the region could not have produced for this record, so that any write to it
    // would show in the last checks.
    outside.position = {7, 8, 9};
    outside.rotation = {0, 1, 0, 0};

    const std::uint64_t steps = world.region().step_counter();
    WorldTestAccess::step_physics(world);
    EXPECT_EQ(world.region().step_counter(), steps + 1);
    const quarn_physics::BodyState state = world.region().body_state(falling);
    const BodyRecord& record = world.bodies().at(bodies_entity(3));
    // Exact equality, because the record must hold the result of this same double-precision sum,
    // not a position rounded to float.
    EXPECT_EQ(record.position, quarn_physics::offset_position(origin, state.translation));
    EXPECT_NEAR(record.position[1], 5.0, 0.01);
    EXPECT_LT(record.linear_velocity[1], 0.0);
    // Three f64 each, the region's f32 widened exactly.
    static_assert(std::is_same_v<decltype(record.linear_velocity), std::array<double, 3>>);
    static_assert(std::is_same_v<decltype(record.angular_velocity), std::array<double, 3>>);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(record.linear_velocity[axis], static_cast<double>(state.linear_velocity[axis]));
        EXPECT_EQ(record.angular_velocity[axis], static_cast<double>(state.angular_velocity[axis]));
    }
    EXPECT_EQ(record.sleeping, state.sleeping);
    EXPECT_NEAR(record.rotation[3], 1.0, 1e-6);

    EXPECT_EQ(world.bodies().at(bodies_entity(4)).rotation, (std::array<double, 4>{0, 0, 0, 1}));
    EXPECT_EQ(outside.position, (std::array<double, 3>{7, 8, 9}));
    EXPECT_EQ(outside.rotation, (std::array<double, 4>{0, 1, 0, 0}));
}

TEST(PhysicsPhase, WithoutBodiesOnlyTheRegionSteps) {
    World world = floor_world();
    // Measured as a difference, so the test does not depend on steps taken while the world was set
    // up.
    const std::uint64_t steps = world.region().step_counter();
    WorldTestAccess::step_physics(world);
    WorldTestAccess::step_physics(world);
    EXPECT_EQ(world.region().step_counter(), steps + 2);
    EXPECT_TRUE(world.bodies().empty());
}

} // namespace
} // namespace quarn_sim
