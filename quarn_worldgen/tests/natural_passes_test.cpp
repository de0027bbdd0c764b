/*
 * Tests the two passes that turn coarse fields into per-column planes and then into terrain
 * classes. sample_columns interpolates the fields, adds detail noise away from fresh water and
 * writes five integer planes. classify_columns reads those planes back from an ArenaColumns and
 * writes a class and a wetland byte per column. Both work in bands of rows, and the band height
 * must not change a result. The decision rules, the slope and the row-wise noise are also tested
 * alone, so a failure in the whole pass can be narrowed down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <quarn_worldgen/columns/natural_passes.hpp>
#include <quarn_worldgen/columns/noise.hpp>

#include "columns/octaves.hpp"

namespace {

using namespace quarn_worldgen::columns;
using natural::ClassReading;
using natural::classify_reading;

// Coarse fields of side c for an arena of side 4c, filled by functions of the cell.
struct PassFields {
    std::uint64_t c;
    std::vector<double> terrain, water, temperature, moisture, distance;

    // The defaults are flat dry ground with distance 0. At that distance the detail noise is
    // silent, so a test that leaves it alone sees pure interpolation.
    explicit PassFields(std::uint64_t side)
        : c(side), terrain(side * side, 150.0), water(side * side, 0.0), temperature(side * side, 12.0),
          moisture(side * side, 0.5), distance(side * side, 0.0) {}
    natural::CoarseFields fields() const { return {terrain, water, temperature, moisture, distance, c}; }
};

// The five sampled planes of an arena of side n.
struct PassPlanes {
    std::vector<std::uint16_t> heights, water_levels;
    std::vector<std::uint8_t> moisture, temperatures, water_distance;

    explicit PassPlanes(std::uint64_t n)
        : heights(n * n), water_levels(n * n), moisture(n * n), temperatures(n * n), water_distance(n * n) {}
    // The returned object refers to these vectors: pass_sample hands over a temporary and then
    // finds the results in its own PassPlanes. The vectors must therefore outlive the call.
    natural::SampledPlanes planes() { return {heights, water_levels, moisture, temperatures, water_distance}; }
};

PassPlanes pass_sample(const PassFields& f, std::uint64_t rows = 16, std::uint64_t seed = 3) {
    const std::uint64_t n = 4 * f.c;
    PassPlanes p(n);
    // The last two arguments bound the interior, half open: for n = 128 water may appear in
    // columns 32 to 95 of each axis. The test with varying rows relies on that parameter changing
    // only how the work is split.
    natural::sample_columns(p.planes(), rows, n, f.fields(), seed, 32, n - 32);
    return p;
}

TEST(NaturalPasses, FreshWaterTakesTheInterpolatedHeight) {
    PassFields f(32);
    for (std::uint64_t j = 0; j < 32; ++j)
        for (std::uint64_t i = 0; i < 32; ++i)
            f.terrain[j * 32 + i] = 100.0 + 3.0 * i + 7.0 * j;
    const PassPlanes p = pass_sample(f);
    // Column (6, 9): coarse position (1.125, 1.875), so the linear field reads 100 + 3.375 + 13.125.
    EXPECT_EQ(p.heights[9 * 128 + 6], 117);
    // Column (0, 0) clamps to cell (0, 0); column (127, 127) to cell (31, 31).
    EXPECT_EQ(p.heights[0], 100);
    // Column 127 lies at (127 − 1.5) / 4 = 31.375, beyond the last cell, so it reads cell 31
    // unchanged. The sum of 410 is still under the height limit of 440 and is not cut.
    EXPECT_EQ(p.heights[127 * 128 + 127], 100 + 93 + 217);
    for (const std::uint8_t d : p.water_distance)
        EXPECT_EQ(d, 0);

    // 16 columns or more from fresh water the detail noise is at full strength, at most ±1.3.
    std::ranges::fill(f.terrain, 200.0);
    // Distances are in coarse cells, and 4 cells are 16 columns. Ground at 200 with ±1.3 of noise
    // lies in 198.7 to 201.3, which rounds to 199 to 201.
    std::ranges::fill(f.distance, 4.0);
    const PassPlanes q = pass_sample(f);
    bool moved = false;
    for (const std::uint16_t h : q.heights) {
        EXPECT_GE(h, 199);
        EXPECT_LE(h, 201);
        moved = moved || h != 200;
    }
    // The bounds alone would also hold with no noise at all, so at least one column has to move.
    EXPECT_TRUE(moved);
    EXPECT_EQ(q.water_distance[500], 16);
}

TEST(NaturalPasses, HeightsStayWithinBounds) {
    PassFields f(32);
    // Neighbouring cells differ in both axes, so the interpolation mixes huge values of both
    // signs. The clamp to 1..440 has to come before the conversion to 16 bits, since 1e9 does not
    // fit there.
    for (std::size_t i = 0; i < f.terrain.size(); ++i)
        f.terrain[i] = (i % 3 == 0) ? -1e9 : (i % 3 == 1 ? 1e9 : 0.5);
    // The chamfer's distance of a grid without fresh water.
    std::ranges::fill(f.distance, 268435456.0 / 3.0);
    const PassPlanes p = pass_sample(f);
    for (const std::uint16_t h : p.heights) {
        ASSERT_GE(h, 1);
        ASSERT_LE(h, 440);
    }
    // The distance in columns is about 3.6e8, which must be capped at 255 before it becomes a
    // byte.
    for (const std::uint8_t d : p.water_distance)
        ASSERT_EQ(d, 255); // no lake and no river: 255 everywhere
}

TEST(NaturalPasses, WaterOnlyInsideAndFromWetCorners) {
    PassFields f(32);
    std::ranges::fill(f.water, 160.0);
    const PassPlanes p = pass_sample(f);
    for (std::uint64_t z = 0; z < 128; ++z) {
        for (std::uint64_t x = 0; x < 128; ++x) {
            // The border stays dry although the field holds water at 160 over ground at 150
            // everywhere.
            const bool inside = x >= 32 && x < 96 && z >= 32 && z < 96;
            EXPECT_EQ(p.water_levels[z * 128 + x], inside ? 160 : 0) << x << "," << z;
        }
    }
    // One wet corner at 150: a dry corner does not pull the level down. Column x reads coarse
    // cells floor((x − 1.5) / 4) and the next, so columns 46..=53 reach cell 12 in each axis.
    PassFields one(32);
    std::ranges::fill(one.terrain, 140.0);
    // A plain blend with the dry corners' zeros would fail here. At column (46, 46) the wet cell
    // has weight 0.125² ≈ 0.016, giving a level of about 2 instead of 150.
    one.water[12 * 32 + 12] = 150.0;
    const PassPlanes q = pass_sample(one);
    for (std::uint64_t z = 40; z < 60; ++z) {
        for (std::uint64_t x = 40; x < 60; ++x) {
            // Column 46 lies at 11.125 and reads cells 11 and 12, while column 45 lies at 10.875
            // and reads 10 and 11. At the other end 53 lies at 12.875 and 54 at 13.125, already
            // past cell 12.
            const bool reaches = x >= 46 && x <= 53 && z >= 46 && z <= 53;
            EXPECT_EQ(q.water_levels[z * 128 + x], reaches ? 150 : 0) << x << "," << z;
        }
    }
    // Water at or below the ground is no water.
    std::ranges::fill(one.terrain, 150.0);
    // Column (50, 50) had a level of 150 in the previous sample; now the ground is exactly as
    // high, so the equal case counts as dry.
    const PassPlanes r = pass_sample(one);
    EXPECT_EQ(r.water_levels[50 * 128 + 50], 0);
}

TEST(NaturalPasses, ClimateBytesRoundedAndClamped) {
    PassFields f(32);
    std::ranges::fill(f.temperature, 12.0);
    std::ranges::fill(f.moisture, 0.41);
    // Cell 0 gets values beyond both scales: (−100 + 30) × 3.1875 is about −223 and 2 × 255 is
    // 510. Column (0, 0) clamps to that cell alone, so the extremes reach it undiluted, while
    // column (60, 60) reads cells far from it.
    f.temperature[0] = -100.0;
    f.moisture[0] = 2.0;
    const PassPlanes p = pass_sample(f);
    EXPECT_EQ(p.temperatures[0], 0);
    EXPECT_EQ(p.moisture[0], 255);
    EXPECT_EQ(p.temperatures[60 * 128 + 60], 134); // (12 + 30) × 3.1875 = 133.875
    EXPECT_EQ(p.moisture[60 * 128 + 60], 105);     // 0.41 × 255 = 104.55
}

TEST(NaturalPasses, SubmergedColumns) {
    struct Case {
        const char* name;
        ClassReading reading;
        TerrainClass expected;
    };
    // The slope of 2.0 is steep enough for Scree on dry land. A reading that skips the water
    // branch thus shows itself by its class.
    const auto under = [](std::int32_t level, std::int32_t dist, bool interior) {
        ClassReading r;
        r.height = 120;
        r.water_level = level;
        r.interior = interior;
        r.water_distance = dist;
        r.temperature = 12.0;
        r.moisture = 0.4;
        r.slope = 2.0;
        return r;
    };
    // Ocean needs both a level below 130 and a distance of at least 3. The cases step over each
    // limit separately: 129 to 130 with the distance at 5, and 5 to 2 with the level at 129.
    const Case cases[] = {
        {"low water far from fresh water", under(129, 5, true), TerrainClass::Ocean},
        {"water at 130", under(130, 5, true), TerrainClass::Riparian},
        {"low water near fresh water", under(129, 2, true), TerrainClass::Riparian},
        {"low water at distance 3", under(128, 3, true), TerrainClass::Ocean},
        {"outside the interior counts as dry", under(129, 5, false), TerrainClass::Scree},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_reading(c.reading), c.expected) << c.name;
}

TEST(NaturalPasses, DryDecisionTable) {
    struct Case {
        const char* row;
        std::int32_t h;
        // These go into slope, temperature, moisture and pine in the loop below.
        double s, t, m, b;
        std::int32_t dist;
        TerrainClass expected;
    };
    // Many rows sit just beside a limit, often as pairs that differ in one value. Moisture 0.27
    // gives Desert and 0.28 Steppe; height 134 gives Beach and 135 Meadow. Moving a limit in
    // classify_reading should therefore fail a named row.
    const Case cases[] = {
        {"a beach", 134, 0.4, 12, 0.4, 0, 11, TerrainClass::Beach},
        {"a: 135 is no beach", 135, 0.4, 12, 0.4, 0, 11, TerrainClass::Meadow},
        {"b snow", 200, 0.3, 0.9, 0.4, 0, 50, TerrainClass::Snow},
        {"c steep", 200, 1.2, 20, 0.4, 0, 50, TerrainClass::Scree},
        {"c cold and fairly steep", 200, 0.8, 5.9, 0.4, 0, 50, TerrainClass::Scree},
        {"d flat beside fresh water", 200, 0.39, 20, 0.1, 0, 7, TerrainClass::Riparian},
        {"e swamp", 200, 0.2, 5.1, 0.51, 0, 40, TerrainClass::Swamp},
        {"f alpine", 200, 0.5, 3.9, 0.22, 0, 50, TerrainClass::Alpine},
        {"f cold and dry", 200, 0.5, 3.9, 0.21, 0, 50, TerrainClass::Scree},
        {"g cool and dry", 200, 0.5, 8.9, 0.29, 0, 50, TerrainClass::Steppe},
        {"g pine region", 200, 0.5, 8.9, 0.3, 0.03, 50, TerrainClass::PineForest},
        {"g boreal", 200, 0.5, 8.9, 0.3, 0.02, 50, TerrainClass::BorealForest},
        {"h desert", 200, 0.5, 19, 0.27, 0, 50, TerrainClass::Desert},
        {"h desert edge", 200, 0.5, 19, 0.28, 0, 50, TerrainClass::Steppe},
        {"i steppe", 200, 0.5, 10, 0.31, 0, 50, TerrainClass::Steppe},
        {"j meadow", 200, 0.5, 10, 0.49, 0, 50, TerrainClass::Meadow},
        {"k pine", 200, 0.5, 10.9, 0.5, 0.03, 50, TerrainClass::PineForest},
        {"k temperate", 200, 0.5, 11, 0.5, 0.03, 50, TerrainClass::TemperateForest},
    };
    for (const Case& c : cases) {
        ClassReading r;
        r.height = c.h;
        // Level 0 lies below every height in the table, so no row takes the water branch even
        // though interior is true.
        r.water_level = 0;
        r.interior = true;
        r.slope = c.s;
        r.temperature = c.t;
        r.moisture = c.m;
        r.pine = c.b;
        r.water_distance = c.dist;
        EXPECT_EQ(classify_reading(r), c.expected) << c.row;
    }
}

TEST(NaturalPasses, SameBandsForEverySplit) {
    // The fields vary along both axes and fresh water distance is 0 along one line of cells, so a
    // band that started from the wrong row would give other values.
    PassFields f(40);
    for (std::uint64_t j = 0; j < 40; ++j) {
        for (std::uint64_t i = 0; i < 40; ++i) {
            const std::size_t k = j * 40 + i;
            f.terrain[k] = 120.0 + 40.0 * std::sin(i * 0.3) + 30.0 * std::cos(j * 0.2);
            f.water[k] = (i + j) % 7 == 0 ? 150.0 : 0.0;
            f.temperature[k] = -5.0 + 0.7 * i;
            f.moisture[k] = 0.025 * j;
            f.distance[k] = std::abs(static_cast<double>(i) - 20.0);
        }
    }
    const std::uint64_t n = 160;
    std::vector<std::uint8_t> first_classes;
    PassPlanes first = pass_sample(f, n, 9);
    // 1 and 160 are the extremes, one row per band and one band for the whole map. 7 does not
    // divide 160, so the last band has 6 rows.
    for (const std::uint64_t rows : {1u, 7u, 16u, 160u}) {
        const PassPlanes p = pass_sample(f, rows, 9);
        EXPECT_EQ(p.heights, first.heights) << rows;
        EXPECT_EQ(p.water_levels, first.water_levels) << rows;
        EXPECT_EQ(p.moisture, first.moisture) << rows;
        EXPECT_EQ(p.temperatures, first.temperatures) << rows;
        EXPECT_EQ(p.water_distance, first.water_distance) << rows;

        ArenaColumns map;
        map.side = n;
        map.seed = 9;
        map.heights = Plane<std::uint16_t>(n * n);
        std::ranges::copy(p.heights, map.heights.begin());
        map.water_levels = Plane<std::uint16_t>(n * n);
        std::ranges::copy(p.water_levels, map.water_levels.begin());
        map.moisture = Plane<std::uint8_t>(n * n);
        std::ranges::copy(p.moisture, map.moisture.begin());
        map.temperatures = Plane<std::uint8_t>(n * n);
        std::ranges::copy(p.temperatures, map.temperatures.begin());
        map.water_distance = Plane<std::uint8_t>(n * n);
        std::ranges::copy(p.water_distance, map.water_distance.begin());
        // 99 is neither a class byte nor a wetland value, so a column the pass failed to write is
        // caught by the checks below.
        std::vector<std::uint8_t> classes(n * n, 99);
        std::vector<std::uint8_t> wetland(n * n, 99);
        natural::classify_columns(map, classes, wetland, rows, n, 9);
        // The first split supplies the reference classes, and later splits must match them.
        if (first_classes.empty())
            first_classes = classes;
        EXPECT_EQ(classes, first_classes) << rows;
        for (std::size_t i = 0; i < classes.size(); ++i) {
            ASSERT_LE(classes[i], 12);
            ASSERT_EQ(wetland[i], classes[i] == to_byte(TerrainClass::Swamp) ? 255 : 0);
        }
    }
}

TEST(NaturalPasses, SlopeClampsNeighboursIntoTheMap) {
    ArenaColumns map;
    map.side = 16;
    map.heights = Plane<std::uint16_t>(256);
    // The height x² + 3z makes the slope change with x but not with z inside the map, so swapped
    // axes or a wrong offset show up.
    for (std::int64_t z = 0; z < 16; ++z)
        for (std::int64_t x = 0; x < 16; ++x)
            map.heights[static_cast<std::size_t>(z * 16 + x)] = static_cast<std::uint16_t>(x * x + 3 * z);
    struct Case {
        std::int64_t x, z;
        double expected;
    };
    // The slope is the larger of the two differences across ±2 columns, divided by 4. At (0, 0)
    // that is max(4, 6) / 4 = 1.5. The divisor stays 4 when a neighbour is clamped and the real
    // span is shorter, as in 9 / 4 = 2.25 at (1, 14).
    const Case cases[] = {
        {0, 0, 1.5},   // |4 − 0| along x, |6 − 0| along z
        {8, 8, 16.0},  // |100 − 36|, |12|
        {15, 15, 14.0}, // |225 − 169|, |45 − 39|
        {1, 14, 2.25}, // x − 2 clamps to 0: |9 − 0|, and |45 − 36|
        {3, 8, 6.0},   // |25 − 1|, |12|
    };
    for (const Case& c : cases)
        EXPECT_EQ(natural::column_slope(map, c.x, c.z), c.expected) << c.x << "," << c.z;
}

TEST(NaturalPasses, RowNoiseGivesTheSameBits) {
    const std::array<std::uint64_t, 2> keys = {octave_key(5, 0x6e07, 1), octave_key(5, 0x6e07, 2)};
    for (const double z : {-3.7, 0.0, 0.25, 19.5}) {
        // A row object fixes z once and is then asked for many x. It has to agree exactly with the
        // plain functions, because a tolerance would hide differences that can flip a rounded
        // height.
        detail::RowValueNoise row(0x1234, z);
        detail::RowFractal2 fractal(keys, z);
        detail::RowFractal<3> three(detail::octave_keys<3>(5, 0x6e07), z);
        // The step of 0.37 puts two or three samples in each unit interval, so the row is read
        // both within a lattice cell and across its border, for negative x as well.
        for (double x = -12.0; x < 12.0; x += 0.37) {
            EXPECT_EQ(row.at(x), value_noise(0x1234, x, z)) << x << "," << z;
            EXPECT_EQ(fractal.at(x), fractal_noise(5, 0x6e07, 2, x, z)) << x << "," << z;
            EXPECT_EQ(three.at(x), fractal_noise(5, 0x6e07, 3, x, z)) << x << "," << z;
        }
    }
}

TEST(NaturalPasses, ClassTargets) {
    const std::uint8_t temperature[13] = {137, 102, 134, 172, 140, 147, 134, 137, 116, 105, 77, 140, 118};
    const std::uint8_t moisture[13] = {105, 128, 191, 15, 128, 77, 153, 166, 128, 51, 102, 61, 128};
    for (std::size_t c = 0; c < 13; ++c) {
        // The tables follow the order of kAllTerrainClasses, so reordering that list means
        // reordering both arrays.
        EXPECT_EQ(natural::class_target_temperature(kAllTerrainClasses[c]), temperature[c]) << c;
        EXPECT_EQ(natural::class_target_moisture(kAllTerrainClasses[c]), moisture[c]) << c;
    }
}

} // namespace
