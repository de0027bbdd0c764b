/*
 * Exercises the players phase of a world: adding players and their input, pushing them out of
 * edited ground, the collider window cut from the terrain around each player, and the sweep that
 * moves them. Most tests build a floor world, run players_tick and compare the player's state with
 * the window counters, listed as window sweeps, window rebuilds and terrain fallbacks. A window is
 * reused until its player has moved far enough or a nearby collider was published; when it cannot
 * be cut again, the sweep falls back to the terrain's own colliders. Input ages by a tick in each
 * phase, so a walking test must set it again every tick.
 */
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/snow/snow.hpp>

#include "motion_test_world.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using namespace motion_support;

constexpr std::uint64_t kPlayersKey = 7;

// The insertion is checked with EXPECT, since ASSERT would need a function that returns void.
World players_world_with(const WorldPlayer& player) {
    World world = floor_world();
    EXPECT_TRUE(world.add_player(kPlayersKey, player));
    return world;
}

const WorldPlayer& players_only(const World& world) { return world.players().at(kPlayersKey); }

// Runs the players phase alone, without the rest of the world's step. Unless a test passes its own
// values there are no edits and one tick of time; water is absent and grip full in any case.
void players_tick(World& world, std::span<const EditBox> boxes = {}, float dt = kTickDt) {
    WorldTestAccess::step_players(world, dt, boxes, no_water(), full_grip());
}

TEST(PlayersPhase, AddRemoveAndInput) {
    World world = floor_world();
    EXPECT_TRUE(world.add_player(3, standing_player(10, 12)));
    EXPECT_FALSE(world.add_player(3, standing_player(11, 12)));
    EXPECT_EQ(world.players().at(3).id, 3u);
    EXPECT_TRUE(world.update_player(3, [](WorldPlayer& player) { player.input_age = 9; }));
    EXPECT_EQ(world.players().at(3).input_age, 9u);
    EXPECT_FALSE(world.update_player(4, [](WorldPlayer& player) { player.input_age = 1; }));
    // The key is the player's id: a change that breaks that is refused loudly.
    EXPECT_THROW(world.update_player(3, [](WorldPlayer& player) { player.id = 4; }), quarn_core::InvariantError);
    // New input sets the age back to 0 and marks itself fresh; the phase later clears that mark.
    // An unknown key is refused and does not create a player.
    EXPECT_TRUE(world.set_player_input(3, walk_input(1)));
    EXPECT_EQ(world.players().at(3).input_age, 0u);
    EXPECT_EQ(world.players().at(3).input_fresh, 1);
    EXPECT_FALSE(world.set_player_input(4, walk_input(1)));
    EXPECT_TRUE(world.remove_player(3));
    EXPECT_FALSE(world.remove_player(3));
}

TEST(PlayersPhase, DepenetratesOnlyNearThisTicksEdits) {
    // A player half sunk into the floor, right under the edit when there is one.
    WorldPlayer sunk = standing_player(10, 12);
    // The feet are 0.5 m inside the floor. Being sunk is not enough for a push: without an edit
    // box nearby the player stays uncorrected, and with two such boxes it is still corrected once
    // only.
    sunk.motor.position[1] = kFloorTop - 0.5;
    sunk.motor.velocity = {0.0f, -1.0f, 0.0f};
    // The box touches the player's point (10, 3.5, 12) with an edge, while far_box starts 10 m
    // away on x.
    const EditBox near_box{{9, 3, 11}, {10, 4, 12}};
    const EditBox other_near{{10, 2, 12}, {11, 3, 13}};
    const EditBox far_box{{20, 3, 2}, {21, 4, 3}};
    struct Case {
        const char* name;
        std::vector<EditBox> boxes;
        std::uint64_t corrections;
    };
    const Case cases[] = {
        {"no edit boxes", {}, 0},
        {"only far edits", {far_box}, 0},
        {"one near edit", {far_box, near_box}, 1},
        {"two near edits move once", {near_box, other_near}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = players_world_with(sunk);
        // Input older than the limit moves nobody, so a rise in height can only come from the push
        // out of the ground.
        WorldTestAccess::players(world).at(kPlayersKey).input_age = 100;  // stands still
        WorldTestAccess::step_players(world, kTickDt, c.boxes, no_water(), full_grip());
        EXPECT_EQ(players_only(world).corrections, c.corrections);
        if (c.corrections == 1) {
            EXPECT_GT(players_only(world).motor.position[1], sunk.motor.position[1]);
        }
    }
}

// Unrefreshed input drives up to age 14. The fresh mark counts more than the age, so input marked
// fresh drives even at the largest age. There the age must stay put: wrapping round to 0 would
// make long abandoned input drive again.
TEST(PlayersPhase, StaleInputStandsStillButFreshInputDrives) {
    struct Case {
        const char* name;
        std::uint32_t age;
        std::uint8_t fresh;
        bool drives;
        std::uint32_t age_after;
    };
    constexpr std::uint32_t kMaxAge = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {"age 14 still drives", 14, 0, true, 15},
        {"age 15 stands still", 15, 0, false, 16},
        {"fresh at the maximum age", kMaxAge, 1, true, kMaxAge},
        {"stale at the maximum age saturates", kMaxAge, 0, false, kMaxAge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorldPlayer player = standing_player(10, 12);
        // Both parts of the input are checked: the jump through the upward speed, above 5 m/s, and
        // the walk through the horizontal speed, just under 4 m/s. The tilted view has length 1,
        // as 0.36 + 0.64 = 1.
        player.input = walk_input(1, 1);  // forward with jump
        player.input.view = {0.6f, 0.0f, 0.8f};
        player.input_age = c.age;
        player.input_fresh = c.fresh;
        World world = players_world_with(player);
        players_tick(world);
        const WorldPlayer& after = players_only(world);
        EXPECT_EQ(after.input_fresh, 0);
        EXPECT_EQ(after.input_age, c.age_after);
        EXPECT_EQ(after.input, player.input);  // the stored view is kept either way
        if (c.drives) {
            EXPECT_GT(after.motor.velocity[1], 5.0f);
            EXPECT_GT(std::hypot(after.motor.velocity[0], after.motor.velocity[2]), 3.9f);
        } else {
            EXPECT_LE(after.motor.velocity[1], 0.0f);
            EXPECT_EQ(after.motor.velocity[0], 0.0f);
            EXPECT_EQ(after.motor.velocity[2], 0.0f);
        }
    }
}

TEST(PlayersPhase, FallingBelowTheWorldRestoresTheSavedState) {
    struct Case {
        double y;
        bool reset;
    };
    // The limit itself is still allowed: -100.0 stays and only a lower height is reset. The saved
    // position is then taken over exactly, with one correction counted.
    for (const Case c : {Case{-100.5, true}, Case{-100.0, false}}) {
        WorldPlayer player = standing_player(10, 12);
        player.motor.position[1] = c.y;
        player.motor.grounded = 0;
        World world = players_world_with(player);
        players_tick(world, {}, 0.0f);  // dt 0: the step keeps the height
        const WorldPlayer& after = players_only(world);
        EXPECT_EQ(after.corrections, c.reset ? 1u : 0u) << c.y;
        EXPECT_EQ(after.motor.position, c.reset ? player.saved_motor.position : player.motor.position) << c.y;
        // Nothing is loaded down there: no window, the terrain's own colliders serve.
        EXPECT_EQ(WorldTestAccess::window_counters(world), (PlayerWindowCounters{0, 0, 1})) << c.y;
    }
}

TEST(PlayersPhase, WalksUpAStepAgainstAWallAndUpALadder) {
    // From x = 8 along +x: a 0.25 m step from x = 12, then a wall from x = 16 (the air above
    // brick x 2 stays open), or a ladder column at x 11..11.25 reaching 8 m.
    const auto step_and_wall = [](const quarn_voxel::GlobalCell& c, quarn_voxel::MaterialId& m) {
        if ((c.x >= 48 && c.y == 16) || (c.x >= 64 && c.y < 32))
            m = test_support::kStone;
    };
    const auto ladder = [](const quarn_voxel::GlobalCell& c, quarn_voxel::MaterialId& m) {
        if (c.x == 44 && c.z == 48)
            m = kLadder;
    };
    struct Case {
        const char* name;
        World world;
        int ticks;
        double x_min, x_max, y_min, y_max;
        bool climbing;
    };
    // The ladder is within reach (radius + 0.2) after about 38 ticks and climbed at 2.4 m/s.
    Case cases[] = {
        {"a step, then a wall", floor_world(step_and_wall), 150, 15.6, 15.7, kFloorTop + 0.24, kFloorTop + 0.26, false},
        {"a ladder", floor_world(ladder), 60, 10.45, 10.72, kFloorTop + 0.3, kFloorTop + 1.5, true},
        {"over the ladder's top", floor_world(ladder), 150, 11.0, 11.3, 8.0, 8.1, false},
    };
    // Unhindered, 150 ticks at 4 m/s would lead to x = 18, so the wall at 16 is what stops the
    // first walker. On the ladder, 22 of the 60 ticks remain for climbing, about 0.9 m. The full 4
    // m to the top takes 100 ticks, which leaves about 12 ticks to walk over it. The reference is
    // not const because each case steps its own world.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // z = 12.125 is the middle of cell 48, the ladder's column.
        ASSERT_TRUE(c.world.add_player(kPlayersKey, standing_player(8, 12.125)));
        for (int tick = 0; tick < c.ticks; ++tick) {
            // Set again each tick; otherwise the input would reach age 15 and the walker would
            // stop after a quarter of a second.
            c.world.set_player_input(kPlayersKey, walk_input(1));
            players_tick(c.world);
        }
        const WorldPlayer& after = players_only(c.world);
        EXPECT_GE(after.motor.position[0], c.x_min);
        EXPECT_LE(after.motor.position[0], c.x_max);
        EXPECT_GE(after.motor.position[1], c.y_min);
        EXPECT_LE(after.motor.position[1], c.y_max);
        EXPECT_EQ(after.motor.climbing, c.climbing ? 1 : 0);
        EXPECT_EQ(WorldTestAccess::window_counters(c.world).terrain_fallbacks, 0u);
    }
}

TEST(PlayersPhase, SweepsIgnoreStaleWindows) {
    // A wall from x = 11 m is cut into every window. Then the wall goes and one air brick is
    // unloaded, so the windows around it cannot be cut again and keep the wall. The walker must
    // pass through where the wall was: on the terrain's own colliders when its own window is
    // stale, on its new window when only another player's window is stale.
    struct Case {
        const char* name;
        double walker_z;
        BrickCoord unloaded;
        PlayerWindowCounters walker;  // after the 30 steps that follow the first
    };
    // A window reaches 4.25 m to each side. The first brick, at z 8 to 16, lies under both
    // windows, so neither can be cut again. The second, at z 0 to 8, is missed by a walker at z =
    // 12.5, whose window starts at 8.25, but not by the player at z = 9.
    const Case cases[] = {
        {"its own window", 12.0, {0, 1, 1}, {0, 0, 30}},
        // The other player stands at z = 9 m: its window reaches z = 13.25 m over brick z 0.
        {"another player's window", 12.5, {0, 1, 0}, {30, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = floor_world([](const quarn_voxel::GlobalCell& cell, quarn_voxel::MaterialId& m) {
            if (cell.x >= 44 && cell.x < 64 && cell.y >= 16)
                m = test_support::kStone;
        });
        ASSERT_TRUE(world.add_player(kPlayersKey, standing_player(10, c.walker_z)));
        ASSERT_TRUE(world.add_player(kPlayersKey + 1, standing_player(10, 9)));
        // The second player stands still, so its window keeps its place and its share of the
        // counts stays fixed.
        WorldTestAccess::players(world).at(kPlayersKey + 1).input_age = 100;
        players_tick(world);
        // A copy, not a reference: the counters go on rising, and only the difference to this
        // state is checked.
        const PlayerWindowCounters first = WorldTestAccess::window_counters(world);
        BodyRecord& terrain = *WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId);
        for (const BrickCoord coord : {BrickCoord{1, 0, 0}, BrickCoord{1, 0, 1}, BrickCoord{1, 0, 2}}) {
            ASSERT_TRUE(terrain.volume.insert_brick(coord, test_support::layered_brick(16, 3)));
            // Replacing the brick changes only the voxels. The terrain's own collider has to be
            // refreshed as well, or the wall would still block a sweep that falls back to it.
            const auto plan = World::extract_brick_occupancy(terrain.volume, coord);
            ASSERT_TRUE(plan);
            ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(world, coord, *plan));
        }
        terrain.volume.remove_brick(c.unloaded);
        // The other player's counts are fixed: one fallback a tick (its box holds the brick).
        for (int tick = 0; tick < 30; ++tick) {
            world.set_player_input(kPlayersKey, walk_input(1));
            players_tick(world);
        }
        const PlayerWindowCounters& now = WorldTestAccess::window_counters(world);
        // The walker covers 2 m in 30 ticks, less than the 2.5 m after which a window is cut
        // again. The one rebuild in the second case therefore comes from the changed colliders and
        // not from the walk.
        EXPECT_EQ(now.window_sweeps - first.window_sweeps, c.walker.window_sweeps);
        EXPECT_EQ(now.window_rebuilds - first.window_rebuilds, c.walker.window_rebuilds);
        EXPECT_EQ(now.terrain_fallbacks - first.terrain_fallbacks, c.walker.terrain_fallbacks + 30);
        // 11.5 m lies inside the former wall, which would have stopped the walker before x = 11.
        EXPECT_GT(players_only(world).motor.position[0], 11.5);
        EXPECT_NEAR(players_only(world).motor.position[1], kFloorTop, 0.03);
    }
}

TEST(PlayersPhase, WindowsFollowNearbyColliderPublications) {
    // The player stands at x = 10: brick (2, 0, 1) spans x 16..24, 6 m from the window's centre on
    // x; brick (1, 0, 1) holds the player.
    struct Case {
        const char* name;
        std::vector<BrickCoord> bricks;
        bool whole_terrain;
        bool rebuilt;
    };
    const Case cases[] = {
        {"6 m off on one axis", {{2, 0, 1}}, false, false},
        {"two far publications", {{2, 0, 1}, {2, 0, 0}}, false, false},
        {"near on every axis", {{1, 0, 1}}, false, true},
        {"a far and a near one", {{2, 0, 1}, {1, 0, 1}}, false, true},
        {"the whole terrain", {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = players_world_with(standing_player(10, 12));
        WorldTestAccess::players(world).at(kPlayersKey).input_age = 100;
        players_tick(world);
        ASSERT_EQ(WorldTestAccess::window_counters(world), (PlayerWindowCounters{1, 1, 0}));
        for (const BrickCoord& coord : c.bricks) {
            // The occupancy is published unchanged. Whether a window is cut again depends on where
            // a publication lies, not on whether the shape differs.
            auto plan = World::extract_brick_occupancy(world.terrain().volume, coord);
            ASSERT_TRUE(plan);
            ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(world, coord, *plan));
        }
        if (c.whole_terrain)
            WorldTestAccess::publish_body_colliders(world, kTerrainVolumeId);
        players_tick(world);
        EXPECT_EQ(WorldTestAccess::window_counters(world).window_rebuilds, c.rebuilt ? 2u : 1u);
        // The key catches up with the terrain revision even when nothing is rebuilt, so far
        // publications that were already looked at need not be looked at again.
        EXPECT_EQ(WorldTestAccess::player_windows(world).at(kPlayersKey).key, world.terrain_revision());
    }
}

TEST(PlayersPhase, AWindowOlderThanTheChangeLogIsRebuilt) {
    World world = players_world_with(standing_player(10, 12));
    WorldTestAccess::players(world).at(kPlayersKey).input_age = 100;
    players_tick(world);
    // One far solid cell, published again and again.
    quarn_voxel::Volume scratch(VolumeId{90});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    cells[0] = test_support::kStone;
    ASSERT_TRUE(scratch.insert_brick({2, 1, 2}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{5},
                                                                                 false, false)));
    const auto plan = World::extract_brick_occupancy(scratch, {2, 1, 2});
    ASSERT_TRUE(plan && *plan);
    // Exactly as many publications as the log holds. Each can still be looked up and found to be
    // far away, so the window stays and its key moves on to the newest revision.
    for (std::size_t n = 0; n < kTerrainChangeLogLimit; ++n)
        ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(world, {2, 1, 2}, *plan));
    players_tick(world);
    EXPECT_EQ(WorldTestAccess::window_counters(world).window_rebuilds, 1u) << "4096 far publications are still covered";
    // One publication more than the log holds, counted from the tick above. The oldest is gone,
    // the gap cannot be judged, and the window is cut again although each change was far off.
    for (std::size_t n = 0; n <= kTerrainChangeLogLimit; ++n)
        ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(world, {2, 1, 2}, *plan));
    players_tick(world);
    EXPECT_EQ(WorldTestAccess::window_counters(world).window_rebuilds, 2u);
}

TEST(PlayersPhase, ALeavingPlayerLosesItsWindowCollider) {
    World world = players_world_with(standing_player(10, 12));
    ASSERT_TRUE(world.add_player(8, standing_player(14, 12)));
    players_tick(world);
    // The body is noted before the player leaves, because the window entry that names it is
    // dropped in the next phase.
    const BodyId body = WorldTestAccess::player_windows(world).at(kPlayersKey).body;
    ASSERT_TRUE(world.region().body_has_collider(body));
    ASSERT_TRUE(world.remove_player(kPlayersKey));
    EXPECT_TRUE(world.region().body_has_collider(body)) << "kept until the next players phase";
    players_tick(world);
    EXPECT_FALSE(world.region().body_has_collider(body));
    EXPECT_FALSE(WorldTestAccess::player_windows(world).contains(kPlayersKey));
    EXPECT_TRUE(WorldTestAccess::player_windows(world).contains(8));
}

TEST(PlayersPhase, QueriesWithoutWaterGroundOrSnow) {
    const World world = floor_world();
    const quarn_voxel::Volume& terrain = world.terrain().volume;
    EXPECT_EQ(water_sample_query({})(10, 4, 12).present, 0u);
    const auto heights_at = [](const WaterHeightQuery& query, const std::array<double, 3>& point) {
        // Starts with a value, so a query that failed to write its answer would show up as -1 and
        // not pass for missing water.
        std::optional<double> height = -1.0;
        query(std::span(&point, 1), std::span(&height, 1));
        return height;
    };
    EXPECT_FALSE(heights_at(water_height_query({}), {10, 4, 12}));
    EXPECT_FALSE(water_flow_query({})(10, 4, 12));
    const auto lake = [](double, double, double) { return std::optional<WaterSurfacePoint>({5.5, {0.5f, -2.0f}}); };
    // The surface point's flow has two parts, x and z. The sample spreads them over three axes
    // with 0 for the vertical one, while the flow query hands them out as they are.
    const WaterSample sample = water_sample_query(lake)(10, 4, 12);
    EXPECT_EQ(sample.present, 1u);
    EXPECT_EQ(sample.surface_height, 5.5);
    EXPECT_EQ(sample.flow, (std::array<float, 3>{0.5f, 0.0f, -2.0f}));
    EXPECT_EQ(heights_at(water_height_query(lake), {1, 2, 3}), 5.5);
    EXPECT_EQ(water_flow_query(lake)(1, 2, 3), (std::array<float, 2>{0.5f, -2.0f}));

    // Ground cell (40, 15, 48) under (10, 4, 12): tile (2, 3), surface y 15.
    const SnowKey ground{2, 3, 15};
    const SnowColumnMask all{~0ull, ~0ull, ~0ull, ~0ull};
    const auto snow_of = [&](std::int64_t depth, SnowColumnMask columns) {
        SnowState snow;
        EXPECT_TRUE(snow.tick_rate(depth, 1));
        snow.open_cohort(ground, 2, columns);
        return snow;
    };
    // The neighbouring column in the same tile, which shows that grip is looked up by column and
    // not by tile.
    SnowColumnMask other_columns{};
    snow_mask_set(other_columns, snow_column_index(41, 48));
    const SnowState thin = snow_of(1000, all);
    const SnowState deep = snow_of(kSnowDepthMax, all);
    const SnowState beside = snow_of(kSnowDepthMax, other_columns);
    struct Case {
        const char* name;
        const SnowState* snow;
        bool blizzard;
        std::array<double, 3> at;
        float grip;
    };
    // A depth of 1000 is too thin to give a snow word above 0, so the grip stays full. The
    // blizzard's factor of 0.9 applies only on top of snow: 0.6 * 0.9 = 0.54 on the deepest, but 1
    // on bare ground.
    const Case cases[] = {
        {"no ground under the point", &deep, true, {10, 12, 12}, 1.0f},
        {"no snow state", nullptr, true, {10, 4, 12}, 1.0f},
        {"snow word 0 in a blizzard", &thin, true, {10, 4, 12}, 1.0f},
        {"deepest snow", &deep, false, {10, 4, 12}, 0.6f},
        {"deepest snow in a blizzard", &deep, true, {10, 4, 12}, 0.6f * 0.9f},
        {"snow on the next column only", &beside, true, {10, 4, 12}, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(ground_grip_query(c.snow, c.blizzard)(terrain, c.at), c.grip) << c.name;
    EXPECT_EQ(snow_word_at(deep, {40, 15, 48}), 32768);
}

TEST(PlayersPhase, ContactsFindTheLadderAndTheWaterAtTheFeet) {
    // A ladder column at cells x 44, z 48 through the floor brick: its top is at 32 cells, 8 m.
    World world = floor_world([](const quarn_voxel::GlobalCell& c, quarn_voxel::MaterialId& m) {
        if (c.x == 44 && c.z == 48)
            m = kLadder;
    });
    WorldPlayer player = standing_player(10.9, 12.1);
    double asked_y = 0;
    const WaterSampleQuery water = [&](double, double y, double) {
        asked_y = y;
        return WaterSample{};
    };
    const PlayerContacts contacts = probe_player_contacts(player, water, world.terrain().volume, world.materials());
    // The water is sampled 0.05 m above the feet, not at the floor itself.
    EXPECT_EQ(asked_y, kFloorTop + 0.05);
    ASSERT_TRUE(contacts.climb);
    // The player stands at x = 10.9 and the ladder starts at 11, so the climb direction points
    // along +x. The wide tolerance allows for the small offset in z.
    EXPECT_NEAR(contacts.climb->direction[0], 1.0f, 0.2f);
    EXPECT_EQ(contacts.climb->top, 8.0);
}

TEST(PlayersPhase, TheWorldStepSweepsFromTheFeetRelativeToTheOrigin) {
    // The same floor seen from an origin 1000 m away: the step lands the same.
    World near = floor_world();
    // Player positions are world coordinates, and the sweep subtracts the origin: x = 10 becomes
    // -990 here. Floats near 990 are about 6e-5 apart, which the tolerance of 1e-4 allows for.
    World far = floor_world([](const quarn_voxel::GlobalCell&, quarn_voxel::MaterialId&) {}, {1000.0, 0.0, 0.0});
    const std::unordered_set<BodyId> none;
    WorldPlayer player = standing_player(10, 12);
    // Starting 0.1 m up and off the ground makes the step fall, so the two heights result from a
    // real movement.
    player.motor.position[1] += 0.1;
    player.motor.grounded = 0;
    const CharacterState a = step_character(player.motor, walk_input(1), kTickDt, {}, 1.0f,
                                            SweepContext{near.origin(), WorldTestAccess::region(near), player.capsule, kTickDt, none, {}});
    const CharacterState b = step_character(player.motor, walk_input(1), kTickDt, {}, 1.0f,
                                            SweepContext{far.origin(), WorldTestAccess::region(far), player.capsule, kTickDt, none, {}});
    EXPECT_NEAR(a.position[1], b.position[1], 1e-4);
    EXPECT_LT(a.position[1], player.motor.position[1]);

    // 1e40 is a valid double but beyond the largest float, about 3.4e38, so it has no place in the
    // physics frame.
    player.motor.position[0] = 1e40;
    try {
        step_character(player.motor, walk_input(1), kTickDt, {}, 1.0f,
                       SweepContext{near.origin(), WorldTestAccess::region(near), player.capsule, kTickDt, none, {}});
        ADD_FAILURE() << "a position beyond the physics frame was swept";
    } catch (const quarn_core::InvariantError& e) {
        EXPECT_STREQ(e.what(), "player stayed inside the owning physics frame");
    }
    // The players phase never gets there: it counts a correction and leaves the player.
    ASSERT_TRUE(near.add_player(kPlayersKey, player));
    players_tick(near);
    EXPECT_EQ(players_only(near).corrections, 1u);
    EXPECT_EQ(players_only(near).motor.position[0], 1e40);
}

TEST(PlayersPhase, AWalkKeepsItsWindowAndCountsEverySweep) {
    // On a thread of its own: the span list of a fresh thread starts empty.
    std::vector<prof::SpanSample> samples;
    PlayerWindowCounters counters;
    std::array<double, 3> end{};
    // The world lives only inside the thread, so the counters and the position are copied out
    // before it ends. The span samples belong to the thread that recorded them and must be fetched
    // there too. Nothing is read outside until the join.
    std::thread walker([&] {
        World world = players_world_with(standing_player(6, 12));
        for (int tick = 0; tick < 120; ++tick) {
            world.set_player_input(kPlayersKey, walk_input(1));
            players_tick(world);
        }
        counters = WorldTestAccess::window_counters(world);
        end = players_only(world).motor.position;
        samples = prof::thread_samples();
    });
    walker.join();
    const auto count = [&](std::string_view name) {
        return std::count_if(samples.begin(), samples.end(), [&](const auto& s) { return s.name == name; });
    };
    EXPECT_EQ(counters.window_sweeps, 120u);
    EXPECT_EQ(counters.terrain_fallbacks, 0u);
    // The walk covers 120 * 4 / 60 = 8 m. One window is cut at the start and three more after 2.5,
    // 5 and 7.5 m; the upper bound leaves room for one extra.
    EXPECT_GE(counters.window_rebuilds, 4u);  // every 2.5 m of 8 m, and the first
    EXPECT_LE(counters.window_rebuilds, 5u);
    // The three parts of cutting a window are recorded once per rebuild, so a tick that reuses its
    // window must leave no such spans.
    EXPECT_EQ(count(prof::names::kPlayersWindowExtraction), static_cast<long>(counters.window_rebuilds));
    EXPECT_EQ(count(prof::names::kPlayersWindowCollider), static_cast<long>(counters.window_rebuilds));
    EXPECT_EQ(count(prof::names::kPlayersWindowQuerySync), static_cast<long>(counters.window_rebuilds));
    // In contrast, the three stages of the phase are recorded once a tick, whether or not they
    // find work to do.
    for (const auto name : {prof::names::kPlayersDepenetrate, prof::names::kPlayersWindows, prof::names::kPlayersSweep})
        EXPECT_EQ(count(name), 120);
    EXPECT_NEAR(end[0], 6.0 + 120 * 4.0 / 60.0, 0.05);
    EXPECT_NEAR(end[1], kFloorTop, 0.03);
    EXPECT_NEAR(end[2], 12.0, 1e-6);
}

} // namespace
} // namespace quarn_sim
