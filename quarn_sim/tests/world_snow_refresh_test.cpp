#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>

#include "commit_test_support.hpp"
#include "snow_test_terrain.hpp"
#include "water_test_terrain.hpp"
#include "world_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;

constexpr int kSnowWorldGround = 9;

TerrainSetup snow_world_terrain(quarn_voxel::Volume volume, int bricks_x, int bricks_z) {
    return TerrainSetup{std::move(volume), test_support::materials(), quarn_physics::PhysicsRegionSettings{},
                        CellBounds{{0, 0, 0}, snow_test::terrain_max(bricks_x, bricks_z)}, 0};
}

World snow_world(TerrainSetup terrain, std::optional<column_water::ColumnWaterSetup> water = std::nullopt) {
    WorldSetup setup{.terrain = std::move(terrain),
                     .column_water = std::move(water),
                     .vegetation = std::nullopt,
                     .intent_capacity = 64,
                     .seed = 0,
                     .intent_stale_limit = 8,
                     .whole_terrain_collider = true,
                     .start_water_workers = false,
                     .short_weather = false};
    auto world = World::start(std::move(setup), 1);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

World snow_flat_world(int bricks_x, int bricks_z) {
    return snow_world(
        snow_world_terrain(snow_test::flat_terrain(bricks_x, bricks_z, kSnowWorldGround), bricks_x, bricks_z));
}

/// A player standing on the flat ground at (x, z) metres.
WorldPlayer snow_world_player(double x, double z) { return player_at({x, (kSnowWorldGround + 1) * 0.25, z}); }

/// Requests a stone cell on the flat ground at column (x, x).
bool submit_stone(World& world, std::int64_t x) {
    IntentPayload fill{kIntentFill, test_support::kStone, std::monostate{}};
    return world
        .submit_intent(IntentRequest{.impulse = std::nullopt,
                                     .payload = fill,
                                     .request_word_a = kShowcaseRequestWord,
                                     .id = quarn_core::RequestId{3},
                                     .target_body = 0,
                                     .anchor = *Brush::create({x * 256 + 128, (kSnowWorldGround + 1) * 256 + 128,
                                                               x * 256 + 128},
                                                              0)})
        .has_value();
}

TEST(WorldSnowRefresh, FineTerrainRunsNothingButTheSpan) {
    quarn_voxel::Volume fine(snow_test::kTerrainId, std::nullopt, 1);
    const quarn_voxel::Volume coarse = snow_test::flat_terrain(2, 2, kSnowWorldGround);
    for (const auto& coord : coarse.brick_coords())
        (void)fine.insert_brick(coord, **coarse.brick(coord));
    World world = snow_world(snow_world_terrain(std::move(fine), 2, 2));
    ASSERT_TRUE(world.add_player(1, player_at({0.5, (kSnowWorldGround + 1) * 0.0625, 0.5})));
    std::vector<std::string> spans;
    std::thread worker([&] {
        for (int n = 0; n < 3; ++n)
            ASSERT_TRUE(world.tick());
        for (const auto& sample : prof::thread_samples())
            if (sample.name == "tick.snow_refresh")
                spans.emplace_back(sample.name);
    });
    worker.join();
    EXPECT_EQ(spans.size(), 3u);
    EXPECT_TRUE(world.snow().refresh_queue().empty()) << "not even the whole-terrain queueing";
    EXPECT_TRUE(world.snow().known_tiles().empty());
    EXPECT_TRUE(WorldTestAccess::snow_refresh_memory(world).player_tiles.empty());
    EXPECT_EQ(WorldTestAccess::snow_refresh_memory(world).last_scan_tick, 0u);
}

TEST(WorldSnowRefresh, WithoutPlayersQueuedTilesAreScannedSixteenATick) {
    World world = snow_flat_world(3, 3);
    std::vector<std::size_t> known;
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(world.tick());
        known.push_back(world.snow().known_tiles().size());
    }
    EXPECT_EQ(known, (std::vector<std::size_t>{16, 32, 36}));
    EXPECT_TRUE(WorldTestAccess::snow_refresh_memory(world).candidates.empty());
}

TEST(WorldSnowRefresh, AWalkOntoAnotherTileScansAtOnce) {
    World world = snow_flat_world(2, 2);
    ASSERT_TRUE(world.add_player(1, snow_world_player(2.0, 2.0)));
    for (int n = 0; n < 10; ++n)
        ASSERT_TRUE(world.tick());
    EXPECT_EQ(WorldTestAccess::snow_refresh_memory(world).last_scan_tick, 1u) << "the player stayed on its tile";
    EXPECT_EQ(WorldTestAccess::snow_refresh_memory(world).player_tiles, (std::vector<SnowTile>{{0, 0}}));
    WorldTestAccess::players(world).at(1).motor.position = {6.0, (kSnowWorldGround + 1) * 0.25, 2.0};
    ASSERT_TRUE(world.tick());
    EXPECT_EQ(WorldTestAccess::snow_refresh_memory(world).last_scan_tick, 11u);
    EXPECT_EQ(WorldTestAccess::snow_refresh_memory(world).player_tiles, (std::vector<SnowTile>{{1, 0}}));
    EXPECT_EQ(WorldTestAccess::snow_refresh_memory(world).candidates.front(), (SnowTile{1, 0}));
}

TEST(WorldSnowRefresh, TheWorldsWaterAboveTheSnowRemovesItsColumns) {
    // One cell of water spread over a basin of 8 columns stands 1/8 cell (3.1 cm) above its
    // floor; over 16 columns 1/16 cell (1.6 cm). Only the first leaves the snow.
    const struct {
        std::int64_t basin_x_last;
        bool removed;
    } cases[] = {{5, true}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.basin_x_last);
        quarn_voxel::Volume volume = snow_test::flat_terrain(1, 1, 20);
        std::vector<GlobalCell> basin;
        for (std::int64_t x = 4; x <= c.basin_x_last; ++x)
            for (std::int64_t z = 4; z <= 7; ++z)
                for (std::int64_t y = kSnowWorldGround + 1; y <= 20; ++y)
                    basin.push_back({x, y, z});
        snow_test::write_cells(volume, basin, quarn_voxel::kAir);
        column_water::ColumnWaterSetup water = water_fixtures::setup_over(1);
        water.top = 64;
        water.initial_cells = {{4, kSnowWorldGround + 1, 4}};
        water.prewarm_seconds = 20.0;
        World world = snow_world(snow_world_terrain(std::move(volume), 1, 1), std::move(water));
        ASSERT_TRUE(world.tick());
        ASSERT_TRUE(world.snow().is_known({0, 0}));
        const std::vector<SnowCohort>* floor = world.snow().cohorts_of({0, 0, kSnowWorldGround});
        EXPECT_EQ(floor == nullptr, c.removed);
        EXPECT_NE(world.snow().cohorts_of({0, 0, 20}), nullptr) << "the dry ground keeps its snow";
    }
}

TEST(WorldSnowRefresh, AnEditNearThePlayerIsRescannedInItsTick) {
    World world = snow_flat_world(3, 1);
    ASSERT_TRUE(world.add_player(1, snow_world_player(2.0, 2.0)));
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.snow().known_tiles().size(), 12u);
    const auto revision_of = [&](const SnowKey& key) {
        const auto* cohorts = world.snow().cohorts_of(key);
        return cohorts && !cohorts->empty() ? cohorts->front().source_revision : 0;
    };
    const std::uint64_t scanned_revision = revision_of({1, 0, kSnowWorldGround});
    // A stone on the ground of column (5, 5): brick (0, 0, 0) changes, so do its tiles (0..1, 0..1).
    ASSERT_TRUE(submit_stone(world, 5));
    ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.terrain().volume.sample({5, 10, 5})->material, test_support::kStone);
    const std::uint64_t revision = (*world.terrain().volume.brick_revision({0, 0, 0}))->value;
    ASSERT_NE(revision, scanned_revision);
    EXPECT_NE(world.snow().cohorts_of({0, 0, 10}), nullptr) << "the stone's surface under the player";
    EXPECT_EQ(revision_of({0, 0, kSnowWorldGround}), revision) << "the player's tile rescanned";
    EXPECT_EQ(revision_of({1, 0, kSnowWorldGround}), revision) << "a known neighbour of the same brick too";
}

// An old cohort holds all 4096 segments of the climate history while the world's weather has a
// rate of its own. A failed tick would advance no cohort and the world would fail for good: the
// tick brings the cohort forward instead and the world keeps ticking.
TEST(WorldSnowRefresh, ClimateHistoryAtItsBoundMovesOn) {
    World world = snow_flat_world(2, 2);
    SnowState& snow = WorldTestAccess::snow(world);
    // 16 keys are advanced per tick: after 4096 ticks the last of 65,537 is still unvisited.
    constexpr std::int32_t kKeys = 65'537;
    const SnowColumnMask all{~0ull, ~0ull, ~0ull, ~0ull};
    for (std::int32_t i = 0; i < kKeys; ++i)
        snow.open_cohort({1000 + (i >> 8), i & 255, 0}, 1, all);
    for (std::uint64_t tick = 1; tick <= 4096; ++tick)
        ASSERT_TRUE(snow.tick_rate(static_cast<std::int64_t>(tick & 1) + 7, tick));
    ASSERT_EQ(snow.history().segments.size(), 4096u);
    WorldTestAccess::set_tick_count(world, 4096);
    ASSERT_NE(snow_rate(world.weather()), 7) << "the world's weather must bring a rate of its own";
    const SnowKey oldest{1000 + ((kKeys - 1) >> 8), (kKeys - 1) & 255, 0};
    ASSERT_EQ(snow.cohorts_of(oldest)->front().known_tick, 0u);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(world.tick().has_value()) << "tick " << world.tick_count();
    EXPECT_EQ(snow.history().last_tick, world.tick_count());
    EXPECT_LT(snow.history().segments.size(), 4096u);
    EXPECT_GE(snow.cohorts_of(oldest)->front().known_tick, 4096u);
}

// A tile whose column lacks a brick is retried every 60 ticks with the first tick of the edit that
// queued it. That entry alone holds the oldest history: at the bound each tick with a new rate
// takes the oldest segment from the entry instead of failing, and the world keeps ticking.
TEST(WorldSnowRefresh, ARetriedTileDoesNotHoldTheClimateHistoryAtItsBound) {
    quarn_voxel::Volume volume = snow_test::flat_terrain(2, 2, kSnowWorldGround);
    volume.remove_brick({1, 1, 1});
    World world = snow_world(snow_world_terrain(std::move(volume), 2, 2));
    SnowState& snow = WorldTestAccess::snow(world);
    // A stone on the ground of column (37, 37): brick (1, 0, 1) changes, so do tiles (2..3, 2..3),
    // whose column misses its brick above.
    ASSERT_TRUE(submit_stone(world, 37));
    ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.terrain().volume.sample({37, 10, 37})->material, test_support::kStone);
    constexpr SnowTile kMissing{2, 2};
    ASSERT_EQ(snow.refresh_queue().at(kMissing).first_tick, 1u);
    ASSERT_FALSE(snow.is_known(kMissing));

    // Weather that changes every tick, in place of the world's, fills the history to its bound.
    std::uint64_t tick = 1;
    const auto changing_weather = [&] {
        ++tick;
        ASSERT_TRUE(snow.tick_rate(static_cast<std::int64_t>(tick & 1) + 7, tick));
        WorldTestAccess::set_tick_count(world, tick);
    };
    while (snow.history().segments.size() < 4096)
        changing_weather();
    ASSERT_NE(snow_rate(world.weather()), 7);
    ASSERT_NE(snow_rate(world.weather()), 8);
    ASSERT_EQ(snow.history().segments.front().start, 2u) << "the entry holds the history from its first tick";

    // Every world tick now brings a new rate; the tile is retried twice and stays unavailable.
    for (int n = 0; n < 130; ++n) {
        changing_weather();
        const auto ticked = world.tick();
        ASSERT_TRUE(ticked) << "tick " << world.tick_count() << ": " << ticked.error().message();
        ++tick;
        EXPECT_LE(snow.history().segments.size(), 4096u);
    }
    EXPECT_EQ(snow.history().last_tick, world.tick_count());
    ASSERT_TRUE(snow.refresh_queue().contains(kMissing));
    EXPECT_FALSE(snow.is_known(kMissing));
    // The entry gave up only what the bound took: it still needs every segment the history holds.
    EXPECT_EQ(snow.refresh_queue().at(kMissing).first_tick + 1, snow.history().segments.front().start);
    EXPECT_GT(snow.refresh_queue().at(kMissing).first_tick, 1u);
}

// The same retried tile, but its brick comes back at the bound (an edit next to it reloads it from
// the evicted geometry): the retry then finds the surface and gives it a cohort known from the
// entry's first tick, which holds every segment. The history still moves on at each new rate,
// the cohort brought forward to its exact depth, and the world keeps ticking.
TEST(WorldSnowRefresh, AReloadAtTheBoundDoesNotPinTheClimateHistory) {
    constexpr quarn_voxel::BrickCoord kAbove{1, 1, 1};
    const quarn_voxel::Volume full = snow_test::flat_terrain(2, 2, kSnowWorldGround);
    quarn_voxel::Volume volume = full;
    volume.remove_brick(kAbove);
    World world = snow_world(snow_world_terrain(std::move(volume), 2, 2));
    SnowState& snow = WorldTestAccess::snow(world);
    ASSERT_TRUE(submit_stone(world, 37));
    ASSERT_TRUE(world.tick());
    constexpr SnowTile kMissing{2, 2};
    ASSERT_EQ(snow.refresh_queue().at(kMissing).first_tick, 1u);

    std::uint64_t tick = 1;
    const auto changing_weather = [&] {
        ++tick;
        ASSERT_TRUE(snow.tick_rate(static_cast<std::int64_t>(tick & 1) + 7, tick));
        WorldTestAccess::set_tick_count(world, tick);
    };
    while (snow.history().segments.size() < 4096)
        changing_weather();

    // The missing brick is the evicted geometry the world reloads.
    auto source = std::make_shared<commit_support::TableGeometrySource>();
    source->put(kTerrainVolumeId, kAbove, EvictedGeometry{**full.brick(kAbove)});
    world.set_evicted_geometry_source(source);
    ASSERT_TRUE(
        WorldTestAccess::retained_digests_mut(world, kTerrainVolumeId).insert(kAbove, *full.brick_digest(kAbove)));
    ASSERT_TRUE(WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, kAbove).value_or(false));
    std::optional<std::uint64_t> pinned_from;
    for (int n = 0; n < 130; ++n) {
        changing_weather();
        const auto ticked = world.tick();
        ASSERT_TRUE(ticked) << "tick " << world.tick_count() << ": " << ticked.error().message();
        ++tick;
        EXPECT_LE(snow.history().segments.size(), 4096u);
        const auto* cohorts = snow.cohorts_of({kMissing.x, kMissing.z, 10});
        if (!pinned_from && cohorts != nullptr)
            pinned_from = cohorts->front().known_tick;
    }
    EXPECT_TRUE(snow.is_known(kMissing));
    ASSERT_TRUE(pinned_from) << "the retry found the stone's surface";
    EXPECT_LT(*pinned_from, snow.history().last_tick - 4096) << "the cohort was born holding the whole history";
    EXPECT_EQ(snow.history().last_tick, world.tick_count());
    // Brought forward, the cohort's depth is the replay of what it missed: every later tick, the
    // depth follows the history exactly as a cohort never left behind.
    const std::vector<SnowCohort>& cohorts = *snow.cohorts_of({kMissing.x, kMissing.z, 10});
    ASSERT_EQ(cohorts.size(), 1u);
    EXPECT_LE(cohorts.front().depth, static_cast<std::uint64_t>(kSnowDepthMax));
    EXPECT_GT(cohorts.front().known_tick, *pinned_from);
}

} // namespace
} // namespace quarn_sim
