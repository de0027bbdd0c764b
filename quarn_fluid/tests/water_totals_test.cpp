/*
 * Checks the read-only sums and listings of the water model: total and excess volume, tile keys,
 * wet spans per tile, and the splitting of masks into column spans. The tests write volumes,
 * parked tiles and pending amounts straight into the model's lists and never step it, so each
 * result follows from the numbers set. Two sources must be told apart throughout: resident regions
 * keep a volume per segment, while a parked tile keeps one level from which its spans are worked
 * out.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "allocation_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

// A parked tile whose columns all stand on one span of floor 4 and height 8, water up to level + 1.
ParkedTile totals_parked_tile(std::int64_t level, double volume) {
    ParkedTile tile;
    tile.columns.assign(kTileColumns, ParkedColumn{4, 8});
    tile.level = level;
    tile.volume = volume;
    return tile;
}

// The total adds parked, unplaced, segment and pending water and then multiplies by the width
// squared. In the last case that is (1 + 0.5 + 10 + 2.5) * 4 = 56. Unplaced volume may be negative
// and then lowers the total.
TEST(WaterTotals, CellsAndCubicMetresScaleWithTheColumnArea) {
    struct Case {
        std::uint32_t width;
        double parked, unplaced, segment_water, pending, cells;
    };
    // Terrain cells per column-cell: w^2.
    const Case cases[] = {
        {1, 1000.0, 0.0, 0.0, 0.0, 1000.0},
        {4, 1000.0, 0.0, 0.0, 0.0, 16000.0},
        {1, 0.0, -2.0, 10.0, 0.0, 8.0},
        {3, 0.0, -2.0, 10.0, 0.0, 72.0},
        {2, 1.0, 0.5, 10.0, 2.5, 56.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        WaterColumns model = fluid_fixtures::segments_model({{0, 20, false}}, {c.segment_water},
                                                            fluid_fixtures::config(c.width));
        lists(model).parked_volume = c.parked;
        lists(model).unplaced_volume = c.unplaced;
        lists(model).regions[0].pending_volume = c.pending;
        EXPECT_EQ(model.total_volume_cells(), c.cells);
        // The factor is 1/64, a power of two, so the product is exact and can be compared without
        // a tolerance.
        EXPECT_EQ(model.total_volume_m3(), c.cells * 0.015625);
    }
}

TEST(WaterTotals, SumsOverManyChunksMatchTheSequentialSum) {
    // Three chunks of 65536 segments of exactly representable values: every order gives one sum.
    std::vector<ColumnSegment> segments(3 * 65536 + 7, ColumnSegment{0, 2, false});
    std::vector<double> volumes(segments.size());
    double expected_total = 0.0, expected_excess = 0.0;
    for (std::size_t s = 0; s < volumes.size(); ++s) {
        // The volumes repeat as 0, 0.75, 1.5, 2.25 and 3. Against a segment height of 2, only the
        // last two have an excess, 0.25 and 1, so each group of five adds 7.5 to the total and
        // 1.25 to the excess.
        volumes[s] = double(s % 5) * 0.75;
        expected_total += volumes[s];
        expected_excess += std::max(0.0, volumes[s] - 2.0);
    }
    WaterColumns model = fluid_fixtures::segments_model(segments, volumes);
    EXPECT_EQ(model.total_volume_cells(), expected_total);
    EXPECT_EQ(model.excess_volume(), expected_excess);
}

TEST(WaterTotals, ExcessCountsOnlyWaterAboveTheTops) {
    struct Case {
        double volume, excess;
    };
    const Case cases[] = {{6.0, 0.0}, {6.5, 0.5}, {3.0, 0.0}, {0.0, 0.0}};
    for (const Case& c : cases) {
        // A closed segment of height 6; the excess is not scaled by the column area.
        WaterColumns model = fluid_fixtures::segments_model({{2, 8, false}}, {c.volume}, fluid_fixtures::config(4));
        EXPECT_EQ(model.excess_volume(), c.excess) << c.volume;
    }
}

// Regions come first in the order they were given, not sorted; parked tiles follow, ordered by x
// and then z. Taking the changed tiles sorts them the same way and empties the list, so a second
// call returns nothing.
TEST(WaterTotals, TileKeysListRegionsThenSortedParkedTiles) {
    WaterColumns model = fluid_fixtures::mask_model(
        {{{3, 0}, fluid_fixtures::flat_mask(8, 2)}, {{-1, 5}, fluid_fixtures::flat_mask(8, 2)}}, 0, 8);
    for (const WaterTileKey key : {WaterTileKey{7, 1}, WaterTileKey{-4, 2}, WaterTileKey{7, -3}})
        lists(model).parked[key] = totals_parked_tile(5, 1.0);
    EXPECT_EQ(model.all_tile_keys(),
              (std::vector<WaterTileKey>{{3, 0}, {-1, 5}, {-4, 2}, {7, -3}, {7, 1}}));
    lists(model).changed_tiles = {{2, 2}, {-1, 0}, {2, -5}};
    EXPECT_EQ(model.take_changed_tiles(), (std::vector<WaterTileKey>{{-1, 0}, {2, -5}, {2, 2}}));
    EXPECT_TRUE(model.take_changed_tiles().empty());
}

TEST(WaterTotals, WetSpansOfAResidentTile) {
    // Column 0 holds two segments ([0, 3) and [4, 8)), column 1 one, column 5 one.
    WaterColumns model = fluid_fixtures::mask_model(
        {{{0, 0}, fluid_fixtures::tile_mask(8, [](int x, int y, int z) {
              return (x == 0 && z == 0 && y == 3) || (z == 0 && x > 1 && x != 5) || z > 0;
          })}},
        0, 8);
    // The range is half open and its indices count over the whole model, so they can be used
    // directly on the volumes list.
    const auto [b0, e0] = *model.column_segment_range(0, 0);
    ASSERT_EQ(e0 - b0, 2u);
    const std::uint32_t s1 = model.column_segment_range(1, 0)->first;
    const std::uint32_t s5 = model.column_segment_range(5, 0)->first;
    lists(model).volumes[b0] = 2.0;
    lists(model).volumes[b0 + 1] = 1e-6;  // not above the threshold
    lists(model).volumes[s1] = 1.5e-6;
    lists(model).volumes[s5] = 3.0;
    // A span counts only when its volume is strictly above the threshold, so the upper segment of
    // column 0, at exactly 1e-6, is left out. The fields are floor, column and volume.
    EXPECT_EQ(model.tile_wet_spans(0, 0, 1e-6),
              (std::vector<TileWetSpan>{{0, 0, 2.0}, {0, 1, 1.5e-6}, {0, 5, 3.0}}));
    const auto details = model.tile_span_details(0, 0, 1e-6);
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[2], (TileSpanDetail{3.0, 0, 8, 5, 0.0f, 0.0f}));
    EXPECT_EQ(details[0].height, 3);
    // A tile that is neither resident nor parked gives an empty list, not an error.
    EXPECT_TRUE(model.tile_wet_spans(1, 0, 1e-6).empty());
}

TEST(WaterTotals, WetSpansOfAParkedTile) {
    WaterColumns model = WaterColumns::create(nullptr, fluid_fixtures::config());
    // Level 6 puts the surface at 7, so a floor of 4 gives 3.0 of water. The tile's own volume is
    // 0.0 here, which shows that the spans come from the level alone.
    ParkedTile tile = totals_parked_tile(6, 0.0);
    tile.columns[3] = {9, 2};    // its level lies below the floor: dry
    tile.columns[10] = {2, 3};   // capped at its height
    lists(model).parked[{2, -1}] = tile;
    const auto spans = model.tile_wet_spans(2, -1, 1e-6);
    // Dry column 3 has no entry, so from there on positions lag behind column numbers: spans[3] is
    // column 4 and spans[9] is column 10. That one has a depth of 7 - 2 = 5, capped at its height
    // of 3.
    ASSERT_EQ(spans.size(), kTileColumns - 1);
    EXPECT_EQ(spans[0], (TileWetSpan{4, 0, 3.0}));
    EXPECT_EQ(spans[3].column, 4u);
    EXPECT_EQ(spans[9], (TileWetSpan{2, 10, 3.0}));
    const auto details = model.tile_span_details(2, -1, 1e-6);
    ASSERT_EQ(details.size(), spans.size());
    EXPECT_EQ(details[9], (TileSpanDetail{3.0, 2, 3, 10, 0.0f, 0.0f}));
    EXPECT_EQ(details[0], (TileSpanDetail{3.0, 4, 8, 0, 0.0f, 0.0f}));
}

// Spans are half open and in world rows, so the bottom of 10 is added to mask rows: rock at rows 1
// and 4 takes out 11 and 14. Lists are indexed by z * 32 + x, and there is one for each column
// even when the range is empty.
TEST(WaterTotals, ColumnSpansOfMasks) {
    const auto solid = tile_column_spans(fluid_fixtures::tile_mask(6, [](int, int, int) { return true; }), 10, 16);
    ASSERT_EQ(solid.size(), kTileColumns);
    for (const auto& spans : solid)
        EXPECT_TRUE(spans.empty());
    const auto open = tile_column_spans(fluid_fixtures::flat_mask(6, 0), 10, 16);
    ASSERT_EQ(open.size(), kTileColumns);
    for (const auto& spans : open)
        EXPECT_EQ(spans, (std::vector<ColumnSpan>{{10, 16}}));
    // Column (1, 2): rock at rows 1 and 4 splits it into three spans; its neighbours stay whole.
    const auto cut = tile_column_spans(
        fluid_fixtures::tile_mask(6, [](int x, int y, int z) { return x == 1 && z == 2 && (y == 1 || y == 4); }), 10, 16);
    EXPECT_EQ(cut[2 * 32 + 1], (std::vector<ColumnSpan>{{10, 11}, {12, 14}, {15, 16}}));
    EXPECT_EQ(cut[2 * 32 + 2], (std::vector<ColumnSpan>{{10, 16}}));
    const auto empty = tile_column_spans({}, 4, 4);
    ASSERT_EQ(empty.size(), kTileColumns);
    EXPECT_TRUE(empty[0].empty());
}

} // namespace
