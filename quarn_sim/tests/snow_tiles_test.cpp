/*
 * Tests the tile side of the snow state: the refresh queue, the scan that finds the topmost solid
 * cells of a tile, and the cohorts built from such scans. A queue entry holds a first tick, from
 * which exposed columns count their snow, and a due tick, before which take_due_tiles leaves it
 * alone. Taking a tile removes its entry, so the caller must mark it known or queue it again.
 * Cohorts start from open_cohort at the accumulated total, or from update_cohort, which keeps
 * surviving columns and gives new ones a cohort of their own. Here the tests play the part of the
 * caller and pass masks, revisions and ticks by hand.
 */
#include <quarn_sim/snow/snow.hpp>
#include <quarn_sim/snow/snow_query.hpp>

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "snow_test_terrain.hpp"

namespace quarn_sim {
namespace {

using snow_query::ScanFailure;
using snow_query::tile_surface;

constexpr std::int64_t kTilesFullSnow = 143'166;

// Both ends are included, and columns are numbered z × 16 + x, so 0 to 255 covers a whole tile and
// 0 to 15 its first row.
SnowColumnMask tiles_columns(unsigned first, unsigned last) {
    SnowColumnMask mask{};
    for (unsigned c = first; c <= last; ++c)
        snow_mask_set(mask, c);
    return mask;
}

TEST(SnowTiles, QueueOperationsUpsertTheirOwnWay) {
    using Entry = std::optional<SnowRefreshEntry>;
    // One row is one operation on a tile that may already have an entry or be known. An empty
    // `expected` means that no entry is left afterwards.
    struct Case {
        std::string name;
        Entry existing;
        bool known;
        std::function<void(SnowState&, SnowTile)> op;
        Entry expected;
        bool dirty;
    };
    const std::uint64_t kMax = UINT64_MAX;
    // The rules the rows pin down: queue_refresh takes the larger of each tick and adds 60 to the
    // current one, stopping at the maximum instead of wrapping. queue_now makes the tile due at 0
    // and raises a first tick of 0 to 1, because 0 belongs to tiles never scanned. queue_tile with
    // first 0 skips known tiles and leaves an existing due tick alone, while a later first tick
    // makes the tile due at once. queue_unscanned_tiles only adds missing entries.
    const Case cases[] = {
        {"refresh new", {}, false, [](SnowState& s, SnowTile t) { s.queue_refresh(t, 5, 10); }, SnowRefreshEntry{5, 70}, true},
        {"refresh keeps larger", SnowRefreshEntry{8, 200}, false,
         [](SnowState& s, SnowTile t) { s.queue_refresh(t, 5, 10); }, SnowRefreshEntry{8, 200}, true},
        {"refresh raises", SnowRefreshEntry{3, 65}, false, [](SnowState& s, SnowTile t) { s.queue_refresh(t, 5, 10); },
         SnowRefreshEntry{5, 70}, true},
        {"refresh saturates", {}, false, [kMax](SnowState& s, SnowTile t) { s.queue_refresh(t, 1, kMax - 10); },
         SnowRefreshEntry{1, kMax}, true},
        {"now at 0", {}, false, [](SnowState& s, SnowTile t) { s.queue_now(t, 0); }, SnowRefreshEntry{1, 0}, true},
        {"now of a known tile", SnowRefreshEntry{50, 90}, true, [](SnowState& s, SnowTile t) { s.queue_now(t, 40); },
         SnowRefreshEntry{50, 0}, true},
        {"now raises", SnowRefreshEntry{20, 90}, false, [](SnowState& s, SnowTile t) { s.queue_now(t, 40); },
         SnowRefreshEntry{40, 0}, true},
        {"tile known, first 0", {}, true, [](SnowState& s, SnowTile t) { s.queue_tile(t, 0); }, {}, false},
        {"tile known, first 7", {}, true, [](SnowState& s, SnowTile t) { s.queue_tile(t, 7); }, SnowRefreshEntry{7, 0}, true},
        {"tile new", {}, false, [](SnowState& s, SnowTile t) { s.queue_tile(t, 0); }, SnowRefreshEntry{0, 0}, true},
        {"tile keeps due with first 0", SnowRefreshEntry{0, 70}, false,
         [](SnowState& s, SnowTile t) { s.queue_tile(t, 0); }, SnowRefreshEntry{0, 70}, true},
        {"tile due now with first", SnowRefreshEntry{3, 70}, false, [](SnowState& s, SnowTile t) { s.queue_tile(t, 9); },
         SnowRefreshEntry{9, 0}, true},
        {"unscanned new", {}, false,
         [](SnowState& s, SnowTile) { s.queue_unscanned_tiles(std::vector<quarn_voxel::BrickCoord>{{1, 5, 1}}); },
         SnowRefreshEntry{0, 0}, true},
        {"unscanned keeps entry", SnowRefreshEntry{4, 70}, false,
         [](SnowState& s, SnowTile) { s.queue_unscanned_tiles(std::vector<quarn_voxel::BrickCoord>{{1, 5, 1}}); },
         SnowRefreshEntry{4, 70}, false},
        {"unscanned known", {}, true,
         [](SnowState& s, SnowTile) { s.queue_unscanned_tiles(std::vector<quarn_voxel::BrickCoord>{{1, 5, 1}}); },
         {}, false},
        {"mark known", SnowRefreshEntry{4, 70}, false, [](SnowState& s, SnowTile t) { s.mark_known(t); }, {}, true},
    };
    // Brick (1, *, 1) holds tiles (2..3, 2..3); the case tile is (3, 2).
    const SnowTile tile{3, 2};
    for (const Case& c : cases) {
        SnowState snow;
        // The whole brick is made known, not just the case tile, because queue_unscanned_tiles
        // works on all four tiles of a brick.
        if (c.known)
            for (std::int32_t x = 2; x <= 3; ++x)
                for (std::int32_t z = 2; z <= 3; ++z)
                    snow.mark_known({x, z});
        // queue_refresh adds kSnowRetryTicks to the tick it gets, so that is taken off first: an
        // entry due at 200 is queued at 140. An existing due tick below 60 would wrap around here,
        // so the rows stay above that.
        if (c.existing)
            snow.queue_refresh(tile, c.existing->first_tick, c.existing->due_tick - kSnowRetryTicks);
        // Nothing clears the dirty flag, so it is only checked where the setup left it clear.
        const bool dirty_before = snow.dirty();
        c.op(snow, tile);
        const auto it = snow.refresh_queue().find(tile);
        const Entry got = it == snow.refresh_queue().end() ? Entry{} : Entry{it->second};
        EXPECT_EQ(got, c.expected) << c.name;
        if (!dirty_before) {
            EXPECT_EQ(snow.dirty(), c.dirty) << c.name;
        }
        // One brick spans 2 × 2 tiles, so a single coordinate queues four entries.
        if (c.name == "unscanned new") {
            EXPECT_EQ(snow.refresh_queue().size(), 4u) << c.name;
        }
    }
}

TEST(SnowTiles, TakeDueTilesPrefersCandidatesThenWrapsAfterTheCursor) {
    SnowState snow;
    const auto t = [](std::int32_t i) { return SnowTile{i, 0}; };
    for (std::int32_t i = 0; i <= 5; ++i)
        snow.queue_tile(t(i), 0);
    // Tile 3 was queued with first tick 0; the second call raises it to 7 and adds no second
    // entry.
    snow.queue_tile(t(3), 7);
    snow.queue_refresh(t(6), 0, 40); // due at 100

    // Only tile 4 can be taken from this list: tile 9 is not queued and tile 6 is not due until
    // 100. The remaining two places are filled in key order with tiles 0 and 1.
    const std::vector<SnowTile> candidates{t(4), t(9), t(6)};
    EXPECT_EQ(snow.take_due_tiles(candidates, 3, 50),
              (std::vector<SnowDueTile>{{t(4), 0}, {t(0), 0}, {t(1), 0}}));
    EXPECT_EQ(snow.take_cursor(), t(1));
    // Tile 0 was taken above, so it needs a new entry. It now lies before the cursor at tile 1 and
    // shows the wrap: 2, 3 and 5 come first, then 0.
    snow.queue_tile(t(0), 0);
    // After the cursor first, then from the first key; the entry not yet due stays.
    EXPECT_EQ(snow.take_due_tiles({}, 10, 50),
              (std::vector<SnowDueTile>{{t(2), 0}, {t(3), 7}, {t(5), 0}, {t(0), 0}}));
    EXPECT_EQ(snow.take_cursor(), t(0));
    EXPECT_TRUE(snow.take_due_tiles({}, 10, 99).empty());
    // The due tick itself counts as due: nothing is taken at 99, and tile 6 is taken at 100.
    EXPECT_EQ(snow.take_due_tiles({}, 10, 100), (std::vector<SnowDueTile>{{t(6), 0}}));
    EXPECT_TRUE(snow.refresh_queue().empty());
}

TEST(SnowTiles, UnscannedTilesReturnWhenTakenWithoutAScan) {
    SnowState snow;
    // Two bricks of one column and a brick beyond i32 tiles: four tiles in all.
    const std::vector<quarn_voxel::BrickCoord> bricks{
        {0, 0, 0}, {0, 1, 0}, {std::int64_t{1} << 40, 0, 0}};
    snow.mark_known({1, 1});
    snow.queue_unscanned_tiles(bricks);
    // The first two bricks cover the same tiles, (0..1, 0..1), which are queued once. (1, 1) is
    // known already, and the far brick adds nothing because its tile does not fit 32 bits.
    const std::map<SnowTile, SnowRefreshEntry> three{{{0, 0}, {0, 0}}, {{0, 1}, {0, 0}}, {{1, 0}, {0, 0}}};
    EXPECT_EQ(snow.refresh_queue(), three);

    // Taken tiles that are neither scanned nor requeued are queued again by the same list;
    // a tile made known meanwhile is not.
    ASSERT_EQ(snow.take_due_tiles({}, 3, 5).size(), 3u);
    snow.mark_known({0, 1});
    snow.queue_unscanned_tiles(bricks);
    const std::map<SnowTile, SnowRefreshEntry> two{{{0, 0}, {0, 0}}, {{1, 0}, {0, 0}}};
    EXPECT_EQ(snow.refresh_queue(), two);
    // A requeued tile keeps its own entry.
    ASSERT_EQ(snow.take_due_tiles(std::vector<SnowTile>{{0, 0}}, 1, 5).size(), 1u);
    // Stands for a scan that failed at tick 5: the entry is due at 5 + 60 = 65, and the unscanned
    // list must not reset it to {0, 0}.
    snow.queue_refresh({0, 0}, 4, 5);
    snow.queue_unscanned_tiles(bricks);
    EXPECT_EQ(snow.refresh_queue().at({0, 0}), (SnowRefreshEntry{4, 65}));
    // Disabled, nothing is queued.
    ASSERT_EQ(snow.take_due_tiles({}, 5, 100).size(), 2u);
    snow.set_disabled(true);
    snow.queue_unscanned_tiles(bricks);
    EXPECT_TRUE(snow.refresh_queue().empty());
    snow.set_disabled(false);
    snow.queue_unscanned_tiles(bricks);
    // Only two tiles return, so the known ones were not forgotten while snow was disabled. The
    // retried tile starts again at {0, 0} because its entry was taken.
    EXPECT_EQ(snow.refresh_queue(), two);
}

TEST(SnowTiles, TileSurfaceFailureCodes) {
    using quarn_voxel::GlobalCell;
    // The terrain spans cells 0..63 on each axis, which makes tiles 0..3 and brick layers 0 and 1.
    // The variants are copies, so spoiling one leaves the others as they were.
    const quarn_voxel::Volume flat = snow_test::flat_terrain(2, 2, 10);
    quarn_voxel::Volume fine = flat;
    fine.set_cell_size_code(1);
    quarn_voxel::Volume failed = flat;
    ASSERT_TRUE(failed.insert_failed({0, 1, 0}));
    quarn_voxel::Volume bounded(snow_test::kTerrainId, quarn_voxel::VolumeBounds{{0, 0, 0}, {1, 1, 1}});
    ASSERT_TRUE(bounded.insert_brick({0, 0, 0}, snow_test::layer_brick(10, 1)));
    // Kept as a 64-bit value so that the cases can step past the 32-bit range without overflowing.
    constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        const quarn_voxel::Volume* volume;
        SnowTile tile;
        GlobalCell min;
        GlobalCell max;
        ScanFailure failure;
    };
    // The height limit is 128 bricks: cells 0..4095 fill exactly 128, so that row gets as far as
    // the absent brick, while cell 4096 starts the 129th. The 32-bit rows span only a few bricks,
    // so their height cannot be the reason for the failure. Top cell 95 of the bounded volume lies
    // in brick layer 2, outside its bounds.
    const Case cases[] = {
        {"fine cells", &fine, {0, 0}, {0, 0, 0}, {63, 63, 63}, ScanFailure::FineCells},
        {"inverted bounds", &flat, {0, 0}, {0, 64, 0}, {63, 63, 63}, ScanFailure::OutsideBounds},
        {"tile outside the world", &flat, {4, 0}, {0, 0, 0}, {63, 63, 63}, ScanFailure::OutsideBounds},
        {"brick outside the volume", &bounded, {0, 0}, {0, 0, 0}, {63, 95, 63}, ScanFailure::OutsideBounds},
        {"129 bricks of height", &flat, {0, 0}, {0, 0, 0}, {63, 4096, 63}, ScanFailure::TooTall},
        {"128 bricks reach an absent brick", &flat, {0, 0}, {0, 0, 0}, {63, 4095, 63}, ScanFailure::BrickUnavailable},
        {"minimum below i32", &flat, {0, 0}, {0, -kI32Max - 2, 0}, {63, -kI32Max + 60, 63}, ScanFailure::OutOfRange},
        {"top brick beyond i32", &flat, {0, 0}, {0, kI32Max - 40, 0}, {63, kI32Max + 1, 63}, ScanFailure::OutOfRange},
        {"absent brick", &flat, {1, 1}, {0, 0, 0}, {63, 127, 63}, ScanFailure::BrickUnavailable},
        {"failed brick", &failed, {0, 1}, {0, 0, 0}, {63, 63, 63}, ScanFailure::BrickUnavailable},
    };
    for (const Case& c : cases) {
        const auto scan = tile_surface(*c.volume, c.tile, c.min, c.max);
        ASSERT_FALSE(scan) << c.name;
        EXPECT_EQ(scan.error(), c.failure) << c.name;
    }
    // The largest top brick that fits scans (and finds the absent brick).
    EXPECT_EQ(tile_surface(flat, {0, 0}, {0, kI32Max - 40, 0}, {63, kI32Max, 63}).error(),
              ScanFailure::BrickUnavailable);
}

TEST(SnowTiles, TileSurfaceFindsTopmostCellsByHeight) {
    using quarn_voxel::GlobalCell;
    quarn_voxel::Volume terrain(snow_test::kTerrainId);
    ASSERT_TRUE(terrain.insert_brick({0, 0, 0}, snow_test::layer_brick(31, 4)));
    ASSERT_TRUE(terrain.insert_brick({0, 1, 0}, snow_test::layer_brick(-1, 4)));
    // A third layer that stays all air, so the scan has one brick it can skip; the layer below it
    // gets rock from the edit.
    ASSERT_TRUE(terrain.insert_brick({0, 2, 0}, snow_test::layer_brick(-1, 4)));
    // Tile (1, 0) covers cells x 16..31: two pillars in brick 1, the rest on the solid brick 0.
    snow_test::write_cells(terrain, {{17, 40, 0}, {17, 35, 0}, {20, 33, 3}}, snow_test::kRock);
    const std::uint64_t pillar_revision = terrain.brick_revision({0, 1, 0})->value().value;
    // The solid brick keeps revision 4. Only if the edited brick differs can the expected map show
    // that a surface takes the revision of the brick holding its top cell.
    ASSERT_NE(pillar_revision, 4u);

    const auto scan = tile_surface(terrain, {1, 0}, {0, 0, 0}, {31, 95, 31});
    ASSERT_TRUE(scan);
    SnowColumnMask low{~0ull, ~0ull, ~0ull, ~0ull};
    // Cell (17, 0) is local column 1 and cell (20, 3) is 3 × 16 + 4 = 52. Both fall in the first
    // 64-bit word, and both leave the ground surface because a pillar covers them.
    low[0] &= ~(std::uint64_t{1} << 1) & ~(std::uint64_t{1} << (3 * 16 + 4));
    SnowColumnMask at40{}, at33{};
    snow_mask_set(at40, 1);
    snow_mask_set(at33, 3 * 16 + 4);
    // Column 1 has rock at 35 and 40, but only the topmost cell counts, so there is no surface at
    // 35.
    const std::map<std::int32_t, snow_query::ScannedSurface> expected{
        {31, {low, 4}}, {33, {at33, pillar_revision}}, {40, {at40, pillar_revision}}};
    EXPECT_EQ(scan->surfaces, expected);
    EXPECT_EQ(scan->bricks_visited, 3u);
    EXPECT_EQ(scan->air_bricks_skipped, 1u);
    // The same cells in palette storage scan the same.
    quarn_voxel::Volume packed = terrain;
    quarn_voxel::Brick pillars = *terrain.brick({0, 1, 0}).value();
    pillars.repack();
    // Guards the comparison below: without it the test could scan the same storage kind twice.
    ASSERT_EQ(pillars.storage_kind(), quarn_voxel::BrickStorageKind::Palette);
    ASSERT_TRUE(packed.insert_brick({0, 1, 0}, pillars));
    EXPECT_EQ(tile_surface(packed, {1, 0}, {0, 0, 0}, {31, 95, 31})->surfaces, expected);

    // A lower top clips the solid brick's surface; bounds on x and z remove columns.
    const auto clipped = tile_surface(terrain, {1, 0}, {20, 0, 0}, {31, 20, 14});
    ASSERT_TRUE(clipped);
    ASSERT_EQ(clipped->surfaces.size(), 1u);
    const auto& [y, surface] = *clipped->surfaces.begin();
    EXPECT_EQ(y, 20);
    SnowColumnMask inside{};
    for (unsigned z = 0; z <= 14; ++z)
        for (unsigned x = 4; x < 16; ++x)
            snow_mask_set(inside, z * 16 + x);
    EXPECT_EQ(surface.columns, inside);
    EXPECT_EQ(surface.source_revision, 4u);
}

TEST(SnowTiles, FirstSeenSurfaceTakesTheClampedTotal) {
    SnowState snow;
    // A jump from tick 0 to 100 applies the rate to all 100 ticks, so the total is 14,316,600.
    ASSERT_TRUE(snow.tick_rate(kTilesFullSnow, 100));
    const SnowKey key{2, -3, 9};
    snow.open_cohort(key, 6, tiles_columns(0, 255));
    const SnowCohort expected{tiles_columns(0, 255), {2, -3, 9, 1}, 100 * kTilesFullSnow, 100, 6, 1};
    ASSERT_NE(snow.cohorts_of(key), nullptr);
    EXPECT_EQ(*snow.cohorts_of(key), std::vector<SnowCohort>{expected});
    // The cohort counts as one user of the history from tick 100, which keeps later segments until
    // it has moved on.
    EXPECT_EQ(snow.history().reference_counts, (std::map<std::uint64_t, std::uint64_t>{{100, 1}}));
    // Opening again or with no columns does nothing.
    snow.open_cohort(key, 7, tiles_columns(0, 3));
    snow.open_cohort({2, -3, 10}, 7, SnowColumnMask{});
    EXPECT_EQ(*snow.cohorts_of(key), std::vector<SnowCohort>{expected});
    EXPECT_EQ(snow.cohorts().size(), 1u);
}

TEST(SnowTiles, ExposedColumnsCountFromTheFirstQueuedTick) {
    SnowState snow;
    const SnowKey key{0, 0, 12};
    ASSERT_TRUE(snow.tick_rate(kTilesFullSnow, 99));
    // Opened at tick 99, so these columns carry 99 ticks of snow before the terrain change at 100.
    snow.open_cohort(key, 1, tiles_columns(0, 7));
    ASSERT_TRUE(snow.tick_rate(kTilesFullSnow, 100));
    snow.queue_now(key.tile(), 100);
    for (std::uint64_t tick = 101; tick <= 130; ++tick)
        ASSERT_TRUE(snow.tick_rate(kTilesFullSnow, tick));
    const auto due = snow.take_due_tiles(std::vector<SnowTile>{key.tile()}, 16, 130);
    ASSERT_EQ(due, (std::vector<SnowDueTile>{{key.tile(), 100}}));

    // The tile is scanned 30 ticks after the change. The first tick taken from the queue, 100, is
    // passed on so that this delay costs the new columns no snow.
    snow.update_cohort(key, 2, tiles_columns(0, 15), 100, 130);
    const std::vector<SnowCohort>& cohorts = *snow.cohorts_of(key);
    ASSERT_EQ(cohorts.size(), 2u);
    // Columns that were there before keep generation 1, are brought to tick 130 and take the new
    // revision.
    EXPECT_EQ(cohorts[0], (SnowCohort{tiles_columns(0, 7), {0, 0, 12, 1}, 130 * kTilesFullSnow, 130, 2, 1}));
    // The exposed columns form a second cohort, bare at tick 100. advance_cohorts then replays 30
    // ticks, which gives 4,294,980.
    EXPECT_EQ(cohorts[1], (SnowCohort{tiles_columns(8, 15), {0, 0, 12, 2}, 0, 100, 2, 2}));
    snow.advance_cohorts(key);
    EXPECT_EQ(snow.cohorts_of(key)->at(1).depth, 30u * kTilesFullSnow);
}

TEST(SnowTiles, LosingEveryColumnReleasesTheHistory) {
    SnowState snow;
    const SnowKey key{1, 1, 3};
    ASSERT_TRUE(snow.tick_rate(kTilesFullSnow, 10));
    snow.update_cohort(key, 1, tiles_columns(0, 255), 5, 10);
    ASSERT_FALSE(snow.history().reference_counts.empty());
    // An empty mask closes the surface. Its reference has to go with it, or the history would keep
    // segments for a cohort that no longer exists.
    snow.update_cohort(key, 0, SnowColumnMask{}, 10, 10);
    EXPECT_EQ(snow.cohorts_of(key), nullptr);
    EXPECT_TRUE(snow.history().reference_counts.empty());
    ASSERT_TRUE(snow.tick_rate(-5, 11));
    // With no cohort left and no tile queued, nothing needs the new rate replayed, so its segment
    // is not kept.
    EXPECT_TRUE(snow.history().segments.empty());
}

TEST(SnowTiles, CohortsSortByIdentityBytes) {
    const SnowCohortIdentity identity{-1, 2, 0x01020304, 256};
    // Each of the four values is written as 32 bits with the lowest byte first, so generation 256
    // becomes 0, 1, 0, 0.
    const std::array<std::uint8_t, 16> bytes{0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0x01, 0, 0};
    EXPECT_EQ(identity.bytes(), bytes);

    // A new cohort's generation is one above the largest left in the list: generation 2 stays on
    // column 1 while columns 0 and 2 take turns carrying the newest.
    SnowState snow;
    const SnowKey key{0, 0, 0};
    const auto mask = [](std::initializer_list<unsigned> columns) {
        SnowColumnMask m{};
        for (const unsigned c : columns)
            snow_mask_set(m, c);
        return m;
    };
    snow.open_cohort(key, 1, mask({0}));
    snow.update_cohort(key, 1, mask({0, 1}), 0, 0);
    snow.update_cohort(key, 1, mask({1, 2}), 0, 0);
    unsigned newest = 2;
    for (int generation = 4; generation <= 256; ++generation) {
        // Switches between columns 0 and 2, since 2 − 2 = 0 and 2 − 0 = 2.
        const unsigned other = 2 - newest;
        // The new column has to join before the old one leaves. At generation 4 the list holds 2
        // and 3, so column 0 gets 4. If 3 left first, the largest would be 2 and the count would
        // never get past 3.
        snow.update_cohort(key, 1, mask({1, newest, other}), 0, 0);
        snow.update_cohort(key, 1, mask({1, other}), 0, 0);
        newest = other;
    }
    const std::vector<SnowCohort>& cohorts = *snow.cohorts_of(key);
    ASSERT_EQ(cohorts.size(), 2u);
    // By bytes 256 sorts before 2, as its lowest byte is 0 against 2; sorted as numbers the two
    // cohorts would be the other way round.
    EXPECT_EQ(cohorts[0].identity.generation, 256u);
    EXPECT_EQ(cohorts[0].columns, mask({newest}));
    EXPECT_EQ(cohorts[1].identity.generation, 2u);
    EXPECT_EQ(cohorts[1].generation, 2u);
}

} // namespace
} // namespace quarn_sim
