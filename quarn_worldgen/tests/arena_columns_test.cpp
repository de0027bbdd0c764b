/*
 * Checks how ArenaColumns answers queries about the water, class, moisture and temperature of one
 * column. Each test takes a fresh flat map from query_map, overwrites a few columns through
 * query_index and reads them back at signed coordinates. The source of water depends on
 * water_levels: while that plane is empty, low ground fills to a fixed level of 128, and once it
 * is filled its values are read instead. In both modes the tested columns of the outer 32-cell
 * strip read as dry.
 */
#include <gtest/gtest.h>

#include <limits>

#include <quarn_worldgen/columns/arena_columns.hpp>

namespace {

using quarn_worldgen::columns::ArenaColumns;
using quarn_worldgen::columns::TerrainClass;

constexpr std::uint32_t kQuerySide = 256;

// A side-256 map of ground at 200 cells without a water plane.
ArenaColumns query_map() {
    ArenaColumns m;
    m.side = kQuerySide;
    const std::size_t count = std::size_t{kQuerySide} * kQuerySide;
    m.heights.assign(count, 200);
    m.classes.assign(count, 0);
    m.wetland.assign(count, 0);
    m.moisture.assign(count, 120);
    m.temperatures.assign(count, 128);
    m.water_distance.assign(count, 255);
    return m;
}

// Row-major and without clamping, so both coordinates must already be in 0..255.
std::size_t query_index(std::int64_t x, std::int64_t z) { return static_cast<std::size_t>(z * kQuerySide + x); }

TEST(ArenaColumnsQueries, SeaLevelRuleWithoutWaterPlane) {
    struct Case {
        std::int64_t x;
        std::int64_t z;
        std::uint16_t height;
        std::uint16_t level;
        std::int32_t depth;
    };
    // x = 31 and x = 224 are in the edge strip and stay dry at height 0, while x = 32 and x = 223
    // can hold water. Ground at 127 gives level 128 and depth 1; ground at 128 gives 0 for both.
    const Case cases[] = {
        {31, 100, 0, 0, 0},    {224, 100, 0, 0, 0},   {100, 31, 5, 0, 0},   {100, 224, 5, 0, 0},
        {32, 100, 0, 128, 128}, {223, 100, 127, 128, 1}, {100, 100, 127, 128, 1}, {100, 100, 128, 0, 0},
        {100, 100, 200, 0, 0},  {100, 100, 100, 128, 28},
    };
    for (const Case& c : cases) {
        ArenaColumns m = query_map();
        m.heights[query_index(c.x, c.z)] = c.height;
        EXPECT_EQ(m.water_level_at(c.x, c.z), c.level) << c.x << "," << c.z << " h " << c.height;
        EXPECT_EQ(m.water_depth_at(c.x, c.z), c.depth) << c.x << "," << c.z;
        EXPECT_EQ(m.is_submerged(c.x, c.z), c.depth > 0) << c.x << "," << c.z;
    }
}

TEST(ArenaColumnsQueries, WaterPlaneRead) {
    ArenaColumns m = query_map();
    m.water_levels.assign(m.heights.size(), 0);
    m.water_levels[query_index(100, 100)] = 210;
    // This column is in the edge strip, so the stored 210 must read back as 0.
    m.water_levels[query_index(10, 100)] = 210;
    m.heights[query_index(60, 60)] = 100; // below 128, but the plane says dry
    EXPECT_EQ(m.water_level_at(100, 100), 210);
    EXPECT_EQ(m.water_depth_at(100, 100), 10);
    EXPECT_TRUE(m.is_submerged(100, 100));
    EXPECT_EQ(m.water_level_at(10, 100), 0);
    EXPECT_EQ(m.water_level_at(60, 60), 0);
    EXPECT_EQ(m.water_depth_at(60, 60), 0);
}

TEST(ArenaColumnsQueries, CoordinatesClampToTheEdge) {
    ArenaColumns m = query_map();
    m.classes[query_index(0, 0)] = 4;
    m.moisture[query_index(0, 0)] = 7;
    m.temperatures[query_index(0, 0)] = 0;
    m.classes[query_index(kQuerySide - 1, 0)] = 12;
    m.moisture[query_index(kQuerySide - 1, 0)] = 250;
    m.temperatures[query_index(kQuerySide - 1, 0)] = 255;
    m.heights[query_index(0, 0)] = 0;

    EXPECT_EQ(m.class_at(-5, -5), TerrainClass::Ocean);
    EXPECT_EQ(m.moisture_at(-5, -5), 7);
    EXPECT_DOUBLE_EQ(m.temperature_at(-5, -5), -30.0);
    EXPECT_EQ(m.water_depth_at(-5, -5), 0); // no water at the edge, even over ground at 0
    EXPECT_EQ(m.class_at(kQuerySide + 10, 0), TerrainClass::PineForest);
    EXPECT_EQ(m.moisture_at(kQuerySide + 10, 0), 250);
    EXPECT_DOUBLE_EQ(m.temperature_at(kQuerySide + 10, 0), 50.0);
    // Each axis clamps on its own: (266, -3) becomes (255, 0).
    EXPECT_EQ(m.class_at(kQuerySide + 10, -3), TerrainClass::PineForest);
    // Clamping has to come before the index product, which would overflow at these extremes. The
    // result is 255 * 256 + 0 = 65280.
    EXPECT_EQ(m.clamped_index(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
              query_index(0, kQuerySide - 1));
}

TEST(ArenaColumnsQueries, TemperatureFromByte) {
    const ArenaColumns m = query_map();
    EXPECT_EQ(m.temperature_at(100, 100), 128.0 / 3.1875 - 30.0);
    EXPECT_NEAR(m.temperature_at(100, 100), 10.157, 1e-3);
}

} // namespace
