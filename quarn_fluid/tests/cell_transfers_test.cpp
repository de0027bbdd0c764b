/*
 * Checks the calls that change a column model's water or tiles outside a step: filling, draining,
 * adding, evaporating, placing the unplaced balance and growing around wet tiles. The tests build
 * a model from tile masks, write volumes and region flags straight into its lists, make a call and
 * read the lists back. A listed volume is a depth in rows of one column, while fills, drains,
 * add_water and the result of evaporate count terrain cells: the two differ by the square of the
 * column width. Some tests check which tiles are marked changed and which regions wake.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <quarn_jobs/parallel_pool.hpp>

#include "allocation_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;
using allocation_fixtures::MaskTerrain;

// Tile (0, 0): column (0, 0) is air over rows [10, 15) only (height 20); the rest flat ground 10.
WaterColumns transfers_model(std::uint32_t width = 1) {
    auto terrain = std::make_shared<MaskTerrain>(0, 20);
    terrain->masks[{0, 0}] = allocation_fixtures::tile_mask(20, [](int x, int y, int z) {
        // The roof closes this column's segment: floor 10, top 15, so five rows fit under the
        // rock.
        if (x == 0 && z == 0)
            return y < 10 || y >= 15;
        return y < 10;
    });
    return allocation_fixtures::allocated(terrain, {{0, 0}}, fluid_fixtures::config(width));
}

// Two widths make a missing or doubled area factor show: at width 3 the same depth of 3 rows is 27
// terrain cells.
TEST(CellTransfers, FillAndDrain) {
    for (const std::uint32_t width : {1u, 3u}) {
        SCOPED_TRACE(width);
        const double area = double(width * width);
        WaterColumns model = transfers_model(width);
        const std::uint32_t s = model.column_segment_range(0, 0)->first;
        // Filling cell 12 raises the surface to the top of that cell, so the column gains 13 - 10
        // = 3 rows from its floor up, not one cell.
        EXPECT_EQ(model.fill_cell({0, 12, 0}), (CellTransfer{true, 3.0 * area}));
        EXPECT_EQ(lists(model).volumes[s], 3.0);
        EXPECT_TRUE(lists(model).changed_tiles.contains({0, 0}));
        EXPECT_TRUE(lists(model).regions[0].awake);
        // Cleared so that the second fill, which finds the cell full already, can be seen to mark
        // nothing. It still reports true with an amount of 0.0, unlike the roof and the missing
        // tile below.
        lists(model).changed_tiles.clear();
        EXPECT_EQ(model.fill_cell({0, 12, 0}), (CellTransfer{true, 0.0}));
        EXPECT_TRUE(lists(model).changed_tiles.empty());
        EXPECT_EQ(model.fill_cell({0, 15, 0}), CellTransfer{});  // the solid roof
        EXPECT_EQ(model.fill_cell({0, 12, 40}), CellTransfer{});  // not resident
        // Drains: above the surface nothing, the surface cell of 2.5 its half, deep cells one each.
        lists(model).volumes[s] = 2.5;
        struct Case {
            std::int64_t y;
            double removed, left;
        };
        // The rows share one running volume, so their order matters. The surface starts at 12.5:
        // cell 13 lies above it and cell 12 gives 0.5. Cell 10 then gives a full row twice while
        // the surface falls from 12 to 10, and nothing on the last try.
        const Case cases[] = {{13, 0.0, 2.5}, {12, 0.5, 2.0}, {10, 1.0, 1.0}, {10, 1.0, 0.0}, {10, 0.0, 0.0}};
        for (const Case& c : cases) {
            EXPECT_EQ(model.drain_cell({0, c.y, 0}), (CellTransfer{true, c.removed * area})) << c.y;
            EXPECT_EQ(lists(model).volumes[s], c.left);
        }
        allocation_fixtures::expect_invariants(model);
    }
}

TEST(CellTransfers, AddWater) {
    // At width 2 a column covers 4 terrain cells, so 2.0 of water is a depth of 0.5.
    WaterColumns model = transfers_model(2);
    const std::uint32_t s = model.column_segment_range(0, 0)->first;
    struct Case {
        double amount;
        WaterAddOutcome outcome;
        double volume;
    };
    // The volumes are running totals, as the model is not reset between rows. Negative zero is
    // accepted as zero. The smallest subnormal divided by 4 rounds to 0, so it is accepted too but
    // leaves the depth unchanged.
    const Case cases[] = {
        {-1.0, InvalidAmount{}, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), InvalidAmount{}, 0.0},
        {std::numeric_limits<double>::infinity(), InvalidAmount{}, 0.0},
        {-0.0, Added{}, 0.0},
        {std::numeric_limits<double>::denorm_min(), Added{}, std::numeric_limits<double>::denorm_min() / 4.0},
        {2.0, Added{}, 0.5 + std::numeric_limits<double>::denorm_min() / 4.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model.add_water({0, 11, 0}, c.amount), c.outcome) << c.amount;
        EXPECT_EQ(lists(model).volumes[s], c.volume) << c.amount;
    }
    for (const double bad : {-1.0, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(model.add_water_direct({0, 11, 0}, bad), WaterAddOutcome{InvalidAmount{}});
    EXPECT_EQ(lists(model).volumes[s], 0.5 + std::numeric_limits<double>::denorm_min() / 4.0);
    // Column (0, 0) is rock from row 15 up to the terrain's top at 20, so there is no segment at
    // row 16 or above it.
    EXPECT_EQ(model.add_water({0, 16, 0}, 1.0), (WaterAddOutcome{NoSegment{{0, 16, 0}}}));
    EXPECT_TRUE(lists(model).changed_tiles.empty());
    // Into an asleep region: only its pending volume, not woken, no tile marked.
    lists(model).volumes[s] = 1.0;
    lists(model).regions[0].awake = false;
    lists(model).regions[0].asleep = true;
    EXPECT_EQ(model.add_water({0, 11, 0}, 6.0), WaterAddOutcome{Added{}});
    // 6.0 terrain cells over an area of 4 are 1.5: the pending volume is a depth, like the
    // volumes.
    EXPECT_EQ(lists(model).regions[0].pending_volume, 1.5);
    EXPECT_EQ(lists(model).volumes[s], 1.0);
    EXPECT_TRUE(lists(model).regions[0].asleep);
    EXPECT_FALSE(lists(model).regions[0].awake);
    EXPECT_TRUE(lists(model).changed_tiles.empty());
    EXPECT_EQ(model.add_water({0, 16, 0}, 1.0), (WaterAddOutcome{NoSegment{{0, 16, 0}}}));
}

// Setting a volume and adding to the unplaced balance check the amount as add_water does: a NaN
// written there would spread to every neighbour at the next step.
TEST(CellTransfers, SetVolumeAndUnplacedRefuseWhatAddWaterRefuses) {
    WaterColumns model = transfers_model();
    const std::uint32_t s = model.column_segment_range(0, 0)->first;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double amount;
        bool taken;
    };
    // -1e-300 shows that there is no tolerance for tiny negative amounts, while -0.0 is taken as
    // zero.
    const Case cases[] = {{-1.0, false}, {-1e-300, false}, {std::numeric_limits<double>::quiet_NaN(), false},
                          {kInf, false}, {-kInf, false}, {-0.0, true}, {0.0, true}, {2.5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        // A known volume before each case tells a refused amount from a written one, as 0.75 is
        // not among the amounts.
        ASSERT_TRUE(model.set_segment_volume(s, 0.75).has_value());
        // The balance carries over from case to case, so the expected value is built from what it
        // was just before the call.
        const double unplaced = model.unplaced_water();
        const auto set = model.set_segment_volume(s, c.amount);
        const auto added = model.add_unplaced_water(c.amount);
        EXPECT_EQ(set.has_value(), c.taken);
        EXPECT_EQ(added.has_value(), c.taken);
        EXPECT_EQ(model.segment_volume(s), c.taken ? c.amount : 0.75);
        EXPECT_EQ(model.unplaced_water(), c.taken ? unplaced + c.amount : unplaced);
    }
}

TEST(CellTransfers, LocateCell) {
    auto terrain = std::make_shared<MaskTerrain>(0, 20);
    // Tile (-1, -1) of width 4; its column (31, 31) = (-1, -1) has rock over [6, 9).
    terrain->masks[{-1, -1}] = allocation_fixtures::tile_mask(20, [](int x, int y, int z) {
        return y < 2 || (x == 31 && z == 31 && y >= 6 && y < 9);
    });
    WaterColumns wide = allocation_fixtures::allocated(terrain, {{-1, -1}}, fluid_fixtures::config(4));
    struct Case {
        std::int64_t x, y, z;
        std::optional<ColumnCell> cell;
    };
    // The input is in terrain cells; the answer has column x and z but an unscaled row. Dividing
    // by 4 rounds down: -4 to -1 give column -1, and -129 gives -33, where truncation would give
    // -32 and stay in the resident tile.
    const Case cases[] = {
        {-1, 5, -1, ColumnCell{-1, 5, -1}},
        {-4, 7, -2, ColumnCell{-1, 9, -1}},    // rock lifted to the floor of the upper span
        {-1, 0, -1, ColumnCell{-1, 2, -1}},    // below the ground: the first span
        {-1, 20, -1, std::nullopt},            // nothing above
        {0, 5, 0, std::nullopt},               // column (0, 0) is not resident
        {-129, 5, -1, std::nullopt},           // column -33 lies in tile -2
    };
    for (const Case& c : cases)
        EXPECT_EQ(wide.locate_cell(c.x, c.y, c.z), c.cell) << c.x << " " << c.y << " " << c.z;
    // Width 1: the cell itself, always.
    WaterColumns fine = WaterColumns::create(terrain, fluid_fixtures::config(1));
    // No tile has been allocated in this model, so at width 1 the answer does not depend on a tile
    // being resident.
    EXPECT_EQ(fine.locate_cell(-7, 3, 99), (ColumnCell{-7, 3, 99}));
}

TEST(CellTransfers, Evaporate) {
    // Level 10.25. Column (0, 0): a closed cave [10, 15) holding 3; (1, 0): an open pool whose
    // surface is the level; (2, 0): a puddle of 0.01 on ground 12; tile (4, 0), far from the
    // observer (tier 8), has the same ground with 1 of water.
    auto terrain = std::make_shared<MaskTerrain>(0, 20);
    terrain->masks[{0, 0}] = allocation_fixtures::tile_mask(20, [](int x, int y, int z) {
        if (x == 0 && z == 0)
            return y < 10 || y >= 15;
        return x == 1 && z == 0 ? y < 10 : y < 12;
    });
    terrain->masks[{4, 0}] = allocation_fixtures::flat_mask(20, 12);
    WaterColumnsConfig cfg = fluid_fixtures::config();
    // The far tile starts at column 128, which is 112 columns from the observer at 16 and so
    // beyond the last distance. Tile (0, 0) contains the observer and loses the full amount.
    cfg.tier2_distance = 40.0f;
    cfg.tier4_distance = 60.0f;
    cfg.tier8_distance = 100.0f;
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}, {4, 0}}, cfg);
    lists(model).observers = {{16.0, 16.0}};
    const auto first = [&](std::int64_t x, std::int64_t z) { return model.column_segment_range(x, z)->first; };
    // The cave's surface is at 13, above the level, so it is the roof that keeps this water.
    lists(model).volumes[first(0, 0)] = 3.0;
    // Ground 10 plus 0.25 is exactly the level, the boundary case: a surface that is not above it
    // loses nothing.
    lists(model).volumes[first(1, 0)] = 0.25;
    lists(model).volumes[first(2, 0)] = 0.01;
    lists(model).volumes[first(128, 0)] = 1.0;
    lists(model).regions[1].asleep = true;  // asleep regions lose water too
    // The puddle holds less than the 0.05 asked for, so only its 0.01 leaves, and the far tile
    // loses 0.05 / 8 = 0.00625. The result sums what really left, 0.01625.
    const double removed = model.evaporate(0.05, 10.25);
    EXPECT_EQ(lists(model).volumes[first(0, 0)], 3.0);
    EXPECT_EQ(lists(model).volumes[first(1, 0)], 0.25);
    EXPECT_EQ(lists(model).volumes[first(2, 0)], 0.0);
    EXPECT_EQ(lists(model).volumes[first(128, 0)], 1.0 - 0.05 / 8.0);
    EXPECT_DOUBLE_EQ(removed, 0.01 + 0.00625);
    // The tile whose puddle dried out is marked; the small loss in the far tile does not mark that
    // one.
    EXPECT_EQ(lists(model).changed_tiles, (std::set<WaterTileKey>{{0, 0}}));
    EXPECT_FALSE(lists(model).regions[0].awake);
    EXPECT_FALSE(lists(model).regions[1].awake);
    // Amounts leave in terrain cells.
    WaterColumns wide = allocation_fixtures::allocated(terrain, {{4, 0}}, fluid_fixtures::config(2));
    // A depth of 0.5 from one column of area 4 is 2.0 terrain cells; the dry columns add nothing.
    lists(wide).volumes[0] = 1.0;
    EXPECT_EQ(wide.evaporate(0.5, 0.0), 2.0);
}

// The result must not depend on how many threads share the work, so the lists of both runs are
// compared exactly, without a tolerance.
TEST(CellTransfers, EvaporateIsTheSameOnAnyPool) {
    const auto run = [](std::size_t threads) {
        auto terrain = std::make_shared<MaskTerrain>(0, 24);
        // Local to the run, so both runs start from the same seed and get the same terrain and
        // volumes.
        std::uint64_t seed = 8;
        const std::vector<WaterTileKey> keys = allocation_fixtures::random_tiles(*terrain, seed, 8, 8);
        auto pool = quarn_jobs::ParallelPool::create(threads, "test-evap-");
        return pool->install([&] {
            WaterColumns model = allocation_fixtures::allocated(terrain, keys);
            EXPECT_GT(lists(model).segments.size(), 65536u);
            // Volumes range from 0 to 99 / 400 = 0.2475, so a loss of 0.1 can dry some columns and
            // only lower others.
            for (std::size_t s = 0; s < lists(model).volumes.size(); ++s)
                lists(model).volumes[s] = double(quarn_core::splitmix_next(seed) % 100) / 400.0;
            model.evaporate(0.1, 3.0);
            return std::pair(lists(model).volumes, lists(model).changed_tiles);
        });
    };
    const auto serial = run(1);
    EXPECT_TRUE(run(4) == serial);
}

// The whole balance goes into the one segment with the lowest surface, and the lower index wins a
// tie. A negative balance stays as it is and wakes nothing.
TEST(CellTransfers, PlaceUnplacedVolume) {
    WaterColumns model = transfers_model();
    lists(model).unplaced_volume = -2.0;
    model.place_unplaced_volume();
    EXPECT_EQ(lists(model).unplaced_volume, -2.0);
    EXPECT_FALSE(lists(model).regions[0].awake);
    // Every open column has its surface at 10, as has the cave: segment 0 (the cave) comes first.
    lists(model).unplaced_volume = 1.5;
    model.place_unplaced_volume();
    EXPECT_EQ(lists(model).unplaced_volume, 0.0);
    EXPECT_EQ(lists(model).volumes[0], 1.5);
    EXPECT_TRUE(lists(model).regions[0].awake);
    // Now the lowest surface is the next one.
    lists(model).unplaced_volume = 0.25;
    model.place_unplaced_volume();
    // Segment 0 now stands at 11.5 while the others are still at 10, so the next index takes the
    // water.
    EXPECT_EQ(lists(model).volumes[1], 0.25);
}

// Growth goes out from wet regions: neighbours with terrain are allocated, those without it are
// noted in pending_terrain, and the region is marked expanded.
TEST(CellTransfers, ExpandWetRegions) {
    auto terrain = std::make_shared<MaskTerrain>(0, 8);
    for (std::int32_t x = -1; x <= 1; ++x)
        for (std::int32_t z = -1; z <= 1; ++z)
            terrain->masks[{x, z}] = allocation_fixtures::flat_mask(8, 2);
    terrain->masks.erase({0, -1});  // its terrain is not there yet
    terrain->masks[{5, 5}] = allocation_fixtures::flat_mask(8, 2);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}, {5, 5}});
    // 1e-3 is enough water to expand a region, unlike the 1e-7 in the next one.
    lists(model).volumes[model.column_segment_range(3, 3)->first] = 1e-3;
    lists(model).volumes[model.column_segment_range(5 * 32, 5 * 32)->first] = 1e-7;  // too little
    model.expand_wet_regions();
    allocation_fixtures::expect_invariants(model);
    EXPECT_TRUE(lists(model).regions[0].expanded);
    EXPECT_FALSE(lists(model).regions[1].expanded);
    for (const WaterTileKey t : {WaterTileKey{1, 0}, WaterTileKey{-1, 0}, WaterTileKey{0, 1}})
        EXPECT_TRUE(model.tile_region(t.x, t.z)) << t.x << " " << t.z;
    EXPECT_EQ(lists(model).pending_terrain, (std::set<WaterTileKey>{{0, -1}}));
    // The new dry regions are not expanded; a wet region whose neighbours are all resident or
    // pending is only marked.
    const std::uint32_t east = *model.tile_region(1, 0);
    lists(model).volumes[lists(model).regions[east].segment_start] = 1.0;
    const std::size_t count = lists(model).regions.size();
    // The mask has to be there before its tile is allocated. With (2, 0), (1, 1) and (1, -1)
    // added, the four side neighbours of tile (1, 0) are resident.
    terrain->masks[{2, 0}] = allocation_fixtures::flat_mask(8, 2);
    model.allocate_tiles(std::vector<WaterTileKey>{{2, 0}, {1, 1}, {1, -1}}, {});
    // Taking the mark back makes region 0 a candidate again. Three side neighbours are resident
    // and (0, -1) is pending, so the second pass has nothing to allocate for it.
    lists(model).regions[0].expanded = false;
    const std::size_t before = lists(model).regions.size();
    model.expand_wet_regions();
    EXPECT_EQ(lists(model).regions.size(), before);
    EXPECT_TRUE(lists(model).regions[0].expanded);
    EXPECT_TRUE(lists(model).regions[east].expanded);
    EXPECT_GT(before, count);
    // The result lists the tiles whose terrain is not available, in the order asked and with
    // duplicates kept; (-1, -1) has a mask and is left out.
    EXPECT_EQ(model.ensure_tiles(std::vector<WaterTileKey>{{0, -1}, {-1, -1}, {0, -1}}),
              (std::vector<WaterTileKey>{{0, -1}, {0, -1}}));
}

} // namespace
