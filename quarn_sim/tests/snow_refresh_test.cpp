/*
 * Tests the per-tick pass that finds snow surfaces around players and keeps them in step with the
 * terrain. RefreshWorld::run adds one tick of full snowfall and then calls snow_refresh_pass, so a
 * surface first opened by the pass already includes that tick's snow. The pass chooses candidate
 * tiles, takes due tiles from the queue in SnowState, scans them and opens, splits or closes
 * cohorts, while SnowRefreshMemory carries candidates and player tiles to the next tick. Edits
 * reach it as a list of changed bricks, so a test edits the volume first and names the brick in
 * the next run.
 */
#include <quarn_sim/snow/snow_passes.hpp>

#include <gtest/gtest.h>

#include "snow_test_terrain.hpp"

namespace quarn_sim {
namespace {

constexpr std::int64_t kRefreshFullSnow = 143'166;
const quarn_voxel::GlobalCell kRefreshMin{0, 0, 0};
const quarn_voxel::GlobalCell kRefreshMax = snow_test::terrain_max(4, 4);
// Tile (2, 2) spans cells 32..47, or 8 m to 12 m, on x and z. It lies under the player at (10, 10)
// and inside brick (1, 0, 1).
constexpr SnowKey kRefreshGround{2, 2, 10};

// A 128 × 128-cell terrain (tiles 0..7 each way) with ground at cell y 10 and one player standing
// on tile (2, 2).
struct RefreshWorld {
    quarn_voxel::Volume terrain = snow_test::flat_terrain(4, 4, 10);
    SnowState snow;
    SnowRefreshMemory memory;
    std::vector<std::array<double, 3>> players{{10.0, 2.75, 10.0}};

    SnowRefreshReport run(std::uint64_t tick, std::vector<quarn_voxel::BrickCoord> changed = {},
                          const SnowWaterLookup& water = {}) {
        EXPECT_TRUE(snow.tick_rate(kRefreshFullSnow, tick));
        return snow_refresh_pass(snow, memory, terrain, players, kRefreshMin, kRefreshMax, changed, tick, water);
    }
};

TEST(SnowRefresh, CandidateScansFollowThePlayer) {
    RefreshWorld world;
    std::vector<std::uint64_t> scans;
    // With the player standing still, the candidates are renewed 60 ticks after the last scan. The
    // ticks in between let the pass work through the queued tiles, a limited number at a time.
    for (std::uint64_t tick = 1; tick <= 130; ++tick)
        if (world.run(tick).candidate_scan)
            scans.push_back(tick);
    EXPECT_EQ(scans, (std::vector<std::uint64_t>{1, 61, 121}));
    // Every tile of the terrain is a candidate (rings cover the 8 × 8 tiles); all are known now.
    EXPECT_EQ(world.snow.known_tiles().size(), 64u);
    EXPECT_EQ(world.memory.candidates.front(), (SnowTile{2, 2}));
    EXPECT_TRUE(world.snow.refresh_queue().empty());

    // 14.5 m is cell 58, in tile 3. Entering another tile brings a scan at once, 10 ticks after
    // the one at 121 instead of 60.
    world.players[0] = {14.5, 2.75, 10.0};
    EXPECT_TRUE(world.run(131).candidate_scan);
    EXPECT_EQ(world.memory.player_tiles, (std::vector<SnowTile>{{3, 2}}));
    EXPECT_FALSE(world.run(132).candidate_scan);
    // Outside the world's tiles a player adds no tile.
    world.players.push_back({-1.0, 2.75, 10.0});
    EXPECT_FALSE(world.run(133).candidate_scan);
}

TEST(SnowRefresh, FirstScanOpensTheSurfaceAtTheClampedTotal) {
    RefreshWorld world;
    const SnowRefreshReport first = world.run(1);
    // The terrain has 64 tiles but one pass takes only this many. The player's tile is the first
    // candidate, so its surface is open after a single tick.
    EXPECT_EQ(first.tiles_taken, kSnowTilesPerTick);
    const std::vector<SnowCohort>* ground = world.snow.cohorts_of(kRefreshGround);
    ASSERT_NE(ground, nullptr);
    ASSERT_EQ(ground->size(), 1u);
    EXPECT_EQ(ground->front().columns, (SnowColumnMask{~0ull, ~0ull, ~0ull, ~0ull}));
    EXPECT_EQ(ground->front().depth, static_cast<std::uint64_t>(kRefreshFullSnow));
    EXPECT_EQ(ground->front().source_revision, 3u);
}

TEST(SnowRefresh, FineTerrainRunsNothing) {
    RefreshWorld world;
    world.terrain.set_cell_size_code(1);
    EXPECT_FALSE(world.run(1).candidate_scan);
    EXPECT_TRUE(world.snow.refresh_queue().empty());
    EXPECT_TRUE(world.snow.known_tiles().empty());
}

TEST(SnowRefresh, RetriedTileKeepsItsFirstTick) {
    RefreshWorld world;
    // This brick holds tiles 6..7 on both axes, so a scan of (6, 6) fails and the tile has to be
    // tried again.
    world.terrain.remove_brick({3, 0, 3});
    const SnowTile missing{6, 6};
    for (std::uint64_t tick = 1; tick < 10; ++tick)
        world.run(tick);
    // The reported change makes the tile due at once with first tick 10. The same pass takes it,
    // fails to scan it and queues it again for 10 + 60 = 70.
    world.run(10, {{3, 0, 3}});
    EXPECT_EQ(world.snow.refresh_queue().at(missing), (SnowRefreshEntry{10, 70}));
    EXPECT_FALSE(world.snow.is_known(missing));
    for (std::uint64_t tick = 11; tick <= 70; ++tick)
        world.run(tick);
    // The retry at 70 moves only the due tick. Keeping 10 as the first tick preserves when the
    // change happened, however long the brick stays away.
    EXPECT_EQ(world.snow.refresh_queue().at(missing), (SnowRefreshEntry{10, 130}));
}

TEST(SnowRefresh, WaterAboveTheSnowBaseRemovesColumns) {
    RefreshWorld world;
    std::vector<double> probes;
    // Cells x 32..39 hold water 2 cm above the snow base at 2.75 m, cells 40..47 3 cm.
    const SnowWaterLookup water = [&](double x, double y, double) -> std::optional<double> {
        probes.push_back(y);
        const auto cell = static_cast<std::int64_t>(std::floor(4.0 * x));
        if (cell >= 32 && cell < 40)
            return 2.75 + 0.02;
        if (cell >= 40 && cell < 48)
            return 2.75 + 0.03;
        return std::nullopt;
    };
    world.run(1, {}, water);
    SnowColumnMask dry{};
    // Local columns x 0..7 are cells 32..39, whose 2 cm of water is tolerated; x 8..15 are cells
    // 40..47, where 3 cm removes the snow surface.
    for (unsigned column = 0; column < 256; ++column)
        if ((column & 15) < 8)
            snow_mask_set(dry, column);
    ASSERT_NE(world.snow.cohorts_of(kRefreshGround), nullptr);
    EXPECT_EQ(world.snow.cohorts_of(kRefreshGround)->front().columns, dry);
    ASSERT_FALSE(probes.empty());
    EXPECT_DOUBLE_EQ(probes.front(), 2.76);
}

TEST(SnowRefresh, DiggingSplitsAndThenClosesSurfaces) {
    RefreshWorld world;
    for (std::uint64_t tick = 1; tick <= 5; ++tick)
        world.run(tick);
    const std::vector<quarn_voxel::GlobalCell> hole{{32, 10, 32}, {33, 10, 32}, {34, 10, 32}, {35, 10, 32}};
    snow_test::write_cells(world.terrain, hole, quarn_voxel::kAir);
    // Read after the edit, which gives the brick a new revision; both cohorts below must carry
    // that one.
    const std::uint64_t dug = world.terrain.brick_revision({1, 0, 1})->value().value;
    world.run(6, {{1, 0, 1}});

    SnowColumnMask hole_mask{};
    for (unsigned c = 0; c < 4; ++c)
        snow_mask_set(hole_mask, c);
    const std::vector<SnowCohort>& ground = *world.snow.cohorts_of(kRefreshGround);
    ASSERT_EQ(ground.size(), 1u);
    EXPECT_EQ(ground[0].columns, (SnowColumnMask{~0ull & ~0xfull, ~0ull, ~0ull, ~0ull}));
    EXPECT_EQ(ground[0].source_revision, dug);
    EXPECT_EQ(ground[0].depth, 6u * kRefreshFullSnow);
    const std::vector<SnowCohort>* below = world.snow.cohorts_of({2, 2, 9});
    ASSERT_NE(below, nullptr);
    // The tile was already known, so the newly exposed floor starts bare at tick 6 instead of
    // taking the total of all six ticks, as a first scan would.
    EXPECT_EQ(*below, (std::vector<SnowCohort>{{hole_mask, {2, 2, 9, 1}, 0, 6, dug, 1}}));

    // Taking the whole top layers away closes both and opens the new floor.
    std::vector<quarn_voxel::GlobalCell> layers;
    for (std::int64_t y = 9; y <= 10; ++y)
        for (std::int64_t z = 32; z < 48; ++z)
            for (std::int64_t x = 32; x < 48; ++x)
                layers.push_back({x, y, z});
    snow_test::write_cells(world.terrain, layers, quarn_voxel::kAir);
    // This run closes the cohorts that `ground` and `below` point to, so neither may be used after
    // it.
    world.run(7, {{1, 0, 1}});
    EXPECT_EQ(world.snow.cohorts_of(kRefreshGround), nullptr);
    EXPECT_EQ(world.snow.cohorts_of({2, 2, 9}), nullptr);
    ASSERT_NE(world.snow.cohorts_of({2, 2, 8}), nullptr);
    EXPECT_EQ(world.snow.cohorts_of({2, 2, 8})->front().known_tick, 7u);
    EXPECT_TRUE(world.snow.changed_keys().contains(kRefreshGround));
}

TEST(SnowRefresh, TwoRunsAgree) {
    const auto run = [] {
        RefreshWorld world;
        for (std::uint64_t tick = 1; tick <= 40; ++tick) {
            // The player walks from 10.3 m to 22 m and crosses tile borders at 12, 16 and 20 m,
            // while every seventh tick reports a change to a brick whose cells stay the same.
            world.players[0][0] = 10.0 + 0.3 * static_cast<double>(tick);
            world.run(tick, tick % 7 == 0 ? std::vector<quarn_voxel::BrickCoord>{{1, 0, 1}} : std::vector<quarn_voxel::BrickCoord>{});
        }
        std::vector<std::pair<SnowKey, std::vector<SnowCohort>>> out(world.snow.cohorts().begin(),
                                                                     world.snow.cohorts().end());
        return std::pair{out, world.memory.candidates};
    };
    EXPECT_EQ(run(), run());
}

} // namespace
} // namespace quarn_sim
