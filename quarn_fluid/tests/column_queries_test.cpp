/*
 * Checks how tile masks are cut into segments and how positions, columns and tiles are then looked
 * up. segment_tile turns solid bytes into runs of air per column and appends them to shared
 * segment and offset lists; the queries go from a position or column through those offsets to a
 * segment and its water. Positions are in metres with 0.25 m to a row, and a column is 0.25 m
 * times the column width wide. The query tests write volumes, flows and region flags directly into
 * the model's lists, so no step has to run first.
 */
#include <quarn_fluid/columns/segment_tile.hpp>
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <quarn_core/expect.hpp>

#include "fluid_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

// A mask of height h whose column (x, z) is solid at the listed rows (relative to bottom).
std::vector<std::uint8_t> queries_mask(std::size_t h, std::size_t x, std::size_t z, std::vector<std::size_t> rows) {
    // One byte per cell, ordered by z, then row, then x; rows that are not listed stay 0, which is
    // air.
    std::vector<std::uint8_t> mask(h * kTileColumns, 0);
    for (std::size_t y : rows)
        mask[(z * h + y) * 32 + x] = 1;
    return mask;
}

TEST(SegmentTile, CutsColumnsIntoAirRuns) {
    struct Case {
        const char* name;
        std::vector<std::size_t> solid_rows;
        std::vector<ColumnSegment> column;
    };
    // Rows count from the bottom at 100. With rows 0, 3 and 4 solid, the air in rows 1 to 2
    // becomes [101, 103) and rows 5 to 9 become [105, 110). The flag is true for a run that
    // reaches the top of the mask.
    const Case cases[] = {
        {"all solid", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {"no solid cell", {}, {{100, 110, true}}},
        {"solid only at 5", {5}, {{100, 105, false}, {106, 110, true}}},
        {"solid at the top", {9}, {{100, 109, false}}},
        {"solid at the bottom and between", {0, 3, 4}, {{101, 103, false}, {105, 110, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Column (3, 1) is local column 35; every other column is open air.
        std::vector<ColumnSegment> segments = {{-7, -5, false}};
        // Both lists start with an old entry, as when a further tile is cut. segment_tile must
        // append after them and count offsets from the segments already there, so column 0 begins
        // at 1.
        std::vector<std::uint32_t> offsets = {9};
        segment_tile(queries_mask(10, 3, 1, c.solid_rows), 100, 110, segments, offsets);
        // There is one offset per column and no closing one; mask_model appends that itself after
        // its last tile. Here the start of column 36 serves as the end of column 35.
        ASSERT_EQ(offsets.size(), 1u + kTileColumns);
        EXPECT_EQ(offsets[1], 1u);
        const std::uint32_t first = offsets[1 + 35], end = offsets[1 + 36];
        EXPECT_EQ(std::vector<ColumnSegment>(segments.begin() + first, segments.begin() + end), c.column);
        EXPECT_EQ(end - first, c.column.size());
        // One old segment, one for each of the 1023 open columns, and those of the column under
        // test.
        EXPECT_EQ(segments.size(), 1u + 1023u + c.column.size());
        EXPECT_EQ(segments[offsets[1 + 34]], (ColumnSegment{100, 110, true}));
    }
    std::vector<ColumnSegment> segments(2);
    std::vector<std::uint32_t> offsets;
    // With a height of zero rows the columns still get offsets, all equal to the current segment
    // count of 2, but no segments.
    segment_tile({}, 64, 64, segments, offsets);
    EXPECT_EQ(offsets, std::vector<std::uint32_t>(kTileColumns, 2u));
    EXPECT_EQ(segments.size(), 2u);
    // One row takes 1024 bytes, so a mask of 100 does not match the height and is refused.
    EXPECT_THROW(segment_tile(std::vector<std::uint8_t>(100), 0, 1, segments, offsets), quarn_core::InvariantError);
}

TEST(SegmentTile, AgreesWithACellByCellCutOfRandomMasks) {
    std::uint64_t seed = 77;
    for (const std::int32_t height : {1, 7, 32, 40, 96}) {
        // random_mask draws the ground modulo half the height, which would be modulo zero for
        // height 1, so it is asked for at least 4 rows.
        const std::vector<std::uint8_t> mask = fluid_fixtures::random_mask(seed, height < 4 ? 4 : height);
        const std::vector<std::uint8_t> cut(mask.begin(), mask.begin() + std::ptrdiff_t(height) * kTileColumns);
        std::vector<ColumnSegment> expected;
        std::vector<std::uint32_t> expected_offsets;
        // The plain rule, one cell at a time. The first `height` x 1024 bytes of a taller mask
        // are a mask of `height` rows with other contents, which is all the test needs.
        for (std::size_t z = 0; z < 32; ++z)
            for (std::size_t x = 0; x < 32; ++x) {
                // Recorded before the column's runs are added, so a column without air gets the
                // same offset as the column after it.
                expected_offsets.push_back(static_cast<std::uint32_t>(expected.size()));
                auto solid = [&](std::size_t y) { return cut[(z * std::size_t(height) + y) * 32 + x] != 0; };
                for (std::size_t y = 0; y < std::size_t(height);) {
                    if (solid(y)) {
                        ++y;
                        continue;
                    }
                    std::size_t k = y;
                    while (k < std::size_t(height) && !solid(k))
                        ++k;
                    // k is either the first solid row above the run or the height itself, and only
                    // in the second case is the run open. The bottom of -50 covers rows below
                    // zero.
                    expected.push_back({-50 + std::int32_t(y), -50 + std::int32_t(k), k == std::size_t(height)});
                    y = k;
                }
            }
        std::vector<ColumnSegment> segments;
        std::vector<std::uint32_t> offsets;
        segment_tile(cut, -50, -50 + height, segments, offsets);
        EXPECT_EQ(segments, expected) << "height " << height;
        EXPECT_EQ(offsets, expected_offsets) << "height " << height;
    }
}

// Tile (0, 0), bottom 0, height 32: column (0, 0) solid below 10, column (1, 0) solid below 12;
// everything else open from 0.
WaterColumns queries_model(std::uint32_t width = 1) {
    std::vector<std::uint8_t> mask(32 * kTileColumns, 0);
    for (std::size_t y = 0; y < 10; ++y)
        mask[y * 32 + 0] = 1;
    for (std::size_t y = 0; y < 12; ++y)
        mask[y * 32 + 1] = 1;
    return fluid_fixtures::mask_model({{WaterTileKey{0, 0}, mask}}, 0, 32, fluid_fixtures::config(width));
}

TEST(ColumnQueries, WetSegmentAtAPosition) {
    WaterColumns model = queries_model();
    const std::uint32_t s = model.column_segment_range(0, 0)->first;
    ASSERT_EQ(lists(model).segments[s].floor, 10);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double volume, x, y, z;
        WetSegment expected;
    };
    // Two limits are probed from both sides: a position up to half a row below the floor still
    // finds the segment, and a volume must be above 0.02 to be wet. y = 3.0 is row 12, well inside
    // the segment [10, 32).
    const Case cases[] = {
        {0.021, 0.1, 2.375, 0.1, {true, s}},  // 9.5 cells: at floor - 0.5
        {0.021, 0.1, 2.35, 0.1, {false, 0}},  // 9.4 cells: below every segment
        {0.02, 0.1, 3.0, 0.1, {false, s}},    // found, but 0.02 is dry
        {0.021, 0.1, 8.0, 0.1, {false, 0}},   // at the top (32 cells): outside
        {5.0, nan, 3.0, 0.1, {true, s}},      // not a number: column 0
        {5.0, -0.1, 3.0, 0.1, {false, 0}},    // column -1: tile not resident
        {5.0, 1e300, 3.0, 0.1, {false, 0}},   // saturates far away
    };
    for (const Case& c : cases) {
        lists(model).volumes[s] = c.volume;
        EXPECT_EQ(model.wet_segment_at(c.x, c.y, c.z), c.expected) << c.volume << " at " << c.x << ", " << c.y;
    }
    // Width 4: a column is one metre wide, so x = 0.9 m is still column 0.
    WaterColumns wide = queries_model(4);
    lists(wide).volumes[s] = 1.0;
    EXPECT_EQ(wide.wet_segment_at(0.9, 3.0, 0.9), (WetSegment{true, s}));
    // Only the segment is compared, since column 1 holds no water. Its floor of 12 is exactly y =
    // 3.0 m: the width stretches x and z but not the rows.
    EXPECT_EQ(wide.wet_segment_at(1.1, 3.0, 0.9).segment, wide.column_segment_range(1, 0)->first);
}

TEST(ColumnQueries, ObserversTurnIntoColumns) {
    struct Case {
        std::uint32_t width;
        std::pair<double, double> columns;
    };
    // At width 4 a column is 1 m wide and metres pass unchanged; at width 1 it is 0.25 m wide and
    // 10.0 becomes 40.0.
    for (const Case& c : {Case{4, {10.0, 3.0}}, Case{1, {40.0, 12.0}}}) {
        WaterColumns model = WaterColumns::create(nullptr, fluid_fixtures::config(c.width));
        const std::vector<std::pair<double, double>> metres = {{10.0, 3.0}, {-1.0, 0.5}};
        model.set_observers(metres);
        ASSERT_EQ(lists(model).observers.size(), 2u);
        EXPECT_EQ(lists(model).observers[0], c.columns);
        // Negative and fractional values are kept, not rounded to a whole column: at width 4 this
        // observer is at (-1.0, 0.5).
        EXPECT_EQ(lists(model).observers[1], std::pair(-4.0 / c.width, 2.0 / c.width));
    }
}

TEST(ColumnQueries, RegionStatesAndCounts) {
    // Regions are numbered in the order of this list, so region 1 is tile (0, 1) and region 2 is
    // tile (1, 0).
    WaterColumns model = fluid_fixtures::mask_model({{WaterTileKey{0, 0}, std::vector<std::uint8_t>(32 * 1024, 0)},
                                                     {WaterTileKey{0, 1}, std::vector<std::uint8_t>(32 * 1024, 0)},
                                                     {WaterTileKey{1, 0}, std::vector<std::uint8_t>(32 * 1024, 0)}},
                                                    0, 32);
    lists(model).regions[0].awake = true;
    lists(model).regions[0].skipped = true;
    lists(model).regions[1].asleep = true;
    lists(model).regions[1].skipped = true;
    // Region 2 is idle.
    EXPECT_EQ(model.region_state(0, 0), 1);
    EXPECT_EQ(model.region_state(0, 1), 0);
    EXPECT_EQ(model.region_state(1, 0), 0);
    EXPECT_EQ(model.region_state(5, 5), 0);
    // region_skipped takes a column, while region_state takes a tile. (31, 31) is the last column
    // of tile (0, 0); (0, 32) lies in tile (0, 1), whose skipped flag does not count because its
    // region is asleep.
    EXPECT_TRUE(model.region_skipped(31, 31));
    EXPECT_FALSE(model.region_skipped(0, 32));
    EXPECT_FALSE(model.region_skipped(-1, 0));
    EXPECT_EQ(model.tile_region(1, 0), 2u);
    EXPECT_FALSE(model.tile_region(-1, 0).has_value());
    EXPECT_EQ(model.awake_region_count(), 1u);
    EXPECT_EQ(model.asleep_region_count(), 1u);
    // Missing terrain overrides the other flags: the region is neither reported as skipped nor
    // counted as awake, though both flags are still set.
    lists(model).regions[0].terrain_missing = true;
    EXPECT_FALSE(model.region_skipped(31, 31));
    EXPECT_EQ(model.awake_region_count(), 0u);
}

TEST(ColumnQueries, ColumnSegmentsReportOverflowOnlyAboveTheHeight) {
    // Column (2, 0): segments 0..4 (closed) and 5..32 (open).
    WaterColumns model = fluid_fixtures::mask_model({{WaterTileKey{0, 0}, queries_mask(32, 2, 0, {4})}}, 0, 32);
    const auto [first, end] = *model.column_segment_range(2, 0);
    ASSERT_EQ(end - first, 2u);
    // More than the 4 rows of this closed segment: the depth stops at 4.0, the other 2.5 is
    // overflow, and the level is 0 + 6.5, above the roof. The open segment has no overflow and a
    // level of 5 + 4 = 9.
    lists(model).volumes[first] = 6.5;
    lists(model).volumes[first + 1] = 4.0;
    const auto states = model.column_segments(2, 0);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], (ColumnSegmentState{first, 0, 4, 6.5, 4.0, 2.5, 6.5, false}));
    EXPECT_EQ(states[1], (ColumnSegmentState{first + 1, 5, 32, 4.0, 4.0, 0.0, 9.0, true}));
    EXPECT_TRUE(model.column_segments(-1, 0).empty());
}

TEST(ColumnQueries, SegmentVelocity) {
    // a: column 0, b at +x, c at +z of a; all open 0..8 with water 2 (wet openings).
    WaterColumns model = fluid_fixtures::segments_model({{0, 8, true}, {0, 8, true}, {0, 8, true}}, {2.0, 2.0, 2.0});
    fluid_fixtures::set_links(model, {{0, 1, 0, 8, 0, 0, 0}, {0, 2, 0, 8, 0, 0, 1}});
    EXPECT_EQ(model.segment_velocity(0), (ColumnVelocity{0.0f, 0.0f}));
    // Set after set_links, which zeroes the flows. Along x, 4 / 2 = 2 is halved to 1 and times
    // 0.25 gives 0.25; along z, -1 / 2 = -0.5 is halved to -0.25 and gives -0.0625.
    lists(model).flows = {4.0f, -1.0f};
    // Each side speed is flow / wet (2); one side per axis: half of it, times 0.25 m per column.
    EXPECT_EQ(model.segment_velocity(0), (ColumnVelocity{1.0f * 0.25f, -0.25f * 0.25f}));
    // b sees the same link from the other side.
    EXPECT_EQ(model.segment_velocity(1), (ColumnVelocity{0.25f, 0.0f}));
    // Below the least wet depth a link does not count.
    lists(model).volumes = {0.01, 0.01, 0.01};
    EXPECT_EQ(model.segment_velocity(0), (ColumnVelocity{0.0f, 0.0f}));
    // flow_at gives no value at a volume of 0.01, where segment_velocity gives a zero velocity.
    EXPECT_FALSE(model.flow_at(0.1, 0.5, 0.1).has_value());

    lists(model).volumes = {2.0, 2.0, 2.0};
    EXPECT_EQ(model.flow_at(0.1, 0.5, 0.1), (ColumnVelocity{0.25f, -0.0625f}));
    // Links run along axis 0 or 1; another value throws instead of being ignored.
    lists(model).links[1].axis = 2;
    EXPECT_THROW(model.segment_velocity(0), quarn_core::InvariantError);
}

} // namespace
