/*
 * Checks the wind, temperature and moisture that build_climate derives from a seed and a square
 * grid of ground. A test fills a ClimateGrid, hands it over through input() and compares the
 * fields, stored row by row as z * side + x, with values worked out by hand. Wind sets the
 * direction in which air crosses the grid, so tests that trace moisture first look up a seed
 * giving the wind they need. The noise term depends on the seed too and is recomputed here for the
 * expected values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <quarn_worldgen/climate.hpp>
#include <quarn_worldgen/columns/noise.hpp>

namespace {

using namespace quarn_worldgen::climate;

// Default distance to fresh water, far past the 14 cells at which nearness stops adding moisture.
constexpr double kClimateFar = 89478485.0;

// A square grid of flat ground with the given fill; no fresh water unless set.
struct ClimateGrid {
    std::uint64_t side;
    std::vector<double> terrain;
    std::vector<std::uint8_t> ocean;
    std::vector<std::uint8_t> fresh;
    std::vector<double> distance;

    ClimateGrid(std::uint64_t n, double height, std::uint8_t sea)
        : side(n), terrain(n * n, height), ocean(n * n, sea), fresh(n * n, 0), distance(n * n, kClimateFar) {}
    ClimateInput input() const { return ClimateInput{terrain, ocean, fresh, distance, side}; }
};

// Tries seeds upward from 0 and returns the smallest match. The index must be below 8, the range
// wind_index is checked for; with an index it never returns, the loop has no way out.
std::uint64_t climate_seed_with_wind(std::uint32_t index) {
    for (std::uint64_t seed = 0;; ++seed)
        if (wind_index(seed) == index)
            return seed;
}

// Samples at cell centres and spreads 8 noise units over the grid whatever its side: on side 12,
// cell 0 is read at 8 × 0.5 / 12, about 0.33. The constants must match those build_climate uses,
// or the expected moisture drifts from the result.
double climate_moisture_noise(std::uint64_t seed, std::uint64_t side, std::uint64_t x, std::uint64_t z) {
    const double n = static_cast<double>(side);
    return quarn_worldgen::columns::fractal_noise(seed, 0x5c04, 3, 8.0 * (x + 0.5) / n, 8.0 * (z + 0.5) / n);
}

TEST(Climate, WindIndexOfKnownSeeds) {
    // floor(unit(seed ^ 0xeb37169ec1e42878) × 8), computed apart.
    EXPECT_EQ(wind_index(16), 4u);
    EXPECT_EQ(climate_seed_with_wind(4), 16u);
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        EXPECT_LT(wind_index(seed), 8u);
        // An empty input still gets its wind, since that depends on the seed alone.
        EXPECT_EQ(build_climate(seed, ClimateInput{}).wind, kWinds[wind_index(seed)]);
    }
}

TEST(Climate, DiagonalWindRunsPathsFromRowAndColumnZero) {
    const std::uint64_t seed = climate_seed_with_wind(4); // (1, 1)
    const ClimateGrid g(12, 100.0, 1);
    const ClimateFields f = build_climate(seed, g.input());
    // The path length min(x, z) + 1 used below holds for this direction only, so a different wind
    // ends the test here.
    ASSERT_EQ(f.wind, (Wind{1, 1}));
    for (std::uint64_t z = 0; z < g.side; ++z) {
        for (std::uint64_t x = 0; x < g.side; ++x) {
            // Over ocean the air gains 40 % of what it misses in every cell: after k cells of a
            // path, 1 − 0.45 × 0.6^k; a cell lies min(x, z) + 1 cells along its path.
            const double carried = 1.0 - 0.45 * std::pow(0.6, static_cast<double>(std::min(x, z) + 1));
            // Cell (2, 5) is the third of its path: carried is 1 − 0.45 × 0.216 = 0.9028, which
            // gives 0.677 before the constant and the noise.
            const double expected =
                std::clamp(0.75 * carried + 0.04 + 0.08 * climate_moisture_noise(seed, g.side, x, z), 0.0, 1.0);
            EXPECT_NEAR(f.moisture[z * g.side + x], expected, 1e-12) << x << "," << z;
        }
    }
    // No rain over the ocean, and 0.73 carried after the first cell.
    EXPECT_NEAR(f.moisture[0], std::clamp(0.75 * 0.73 + 0.04 + 0.08 * climate_moisture_noise(seed, 12, 0, 0), 0.0, 1.0),
                1e-12);
}

TEST(Climate, LandRainsOutOnRisingGround) {
    const std::uint64_t seed = climate_seed_with_wind(0); // (1, 0): every row is a path
    ClimateGrid g(8, 150.0, 0);
    for (std::uint64_t z = 0; z < 8; ++z)
        for (std::uint64_t x = 1; x < 8; ++x)
            g.terrain[z * 8 + x] = 153.0; // a rise of 3 cells into x = 1
    const ClimateFields f = build_climate(seed, g.input());
    // First cell: no rise, 0.4 % rains out, then the drift towards 0.5.
    const double r0 = 0.004 * 0.55;
    double m = 0.55 - r0;
    m += (0.5 - m) * 0.0015;
    EXPECT_NEAR(f.moisture[0], 6.0 * r0 + 0.75 * m + 0.04 + 0.08 * climate_moisture_noise(seed, 8, 0, 0), 1e-12);
    // Second cell: the rise takes 6 % of the air plus 0.4 %.
    const double r1 = (std::min(3.0 * 0.04, 0.5) * 0.5 + 0.004) * m;
    m -= r1;
    m += (0.5 - m) * 0.0015;
    EXPECT_NEAR(f.moisture[1], 6.0 * r1 + 0.75 * m + 0.04 + 0.08 * climate_moisture_noise(seed, 8, 1, 0), 1e-12);
}

TEST(Climate, NearnessOnlyCloseToFreshWater) {
    const std::uint64_t seed = 77;
    ClimateGrid far(10, 150.0, 0);
    ClimateGrid edge = far;
    ClimateGrid at = far;
    std::ranges::fill(edge.distance, 14.0);
    std::ranges::fill(at.distance, 0.0);
    // One seed for the three grids keeps wind and noise the same, so any difference comes from the
    // distance.
    const ClimateFields a = build_climate(seed, far.input());
    const ClimateFields b = build_climate(seed, edge.input());
    const ClimateFields c = build_climate(seed, at.input());
    EXPECT_EQ(a.moisture, b.moisture); // 14 coarse cells and beyond add nothing
    for (std::size_t i = 0; i < a.moisture.size(); ++i) {
        // Cells that the bonus would lift to 1 or more are skipped, because the clamp there makes
        // the gain smaller than 0.3.
        if (a.moisture[i] + 0.3 < 1.0) {
            EXPECT_NEAR(c.moisture[i] - a.moisture[i], 0.3, 1e-12) << i;
        }
    }
}

TEST(Climate, AltitudeCoolsAboveTheSeaOnly) {
    const std::uint64_t seed = 5;
    const ClimateGrid base(6, 128.0, 0);
    ClimateGrid high = base;
    ClimateGrid low = base;
    // Cell 14 is (2, 2) on a side of 6. It stands 12 above the base of 128 and cools by 0.78, or
    // 0.065 for each cell of height.
    high.terrain[14] = 140.0;
    low.terrain[14] = 100.0;
    const ClimateFields f0 = build_climate(seed, base.input());
    const ClimateFields f1 = build_climate(seed, high.input());
    const ClimateFields f2 = build_climate(seed, low.input());
    EXPECT_NEAR(f0.temperature[14] - f1.temperature[14], 0.78, 1e-12);
    // Ground under 128 gets no warming in return, so the two values agree exactly.
    EXPECT_EQ(f2.temperature[14], f0.temperature[14]);
    EXPECT_EQ(f1.temperature[13], f0.temperature[13]);
}

TEST(Climate, GradientNormalisation) {
    struct Case {
        double gx, gz, ex, ez;
    };
    // Short gradients are divided by 1e−9 instead of their length: 1e−12 becomes 1e−3, and a zero
    // gradient stays zero where 0 / 0 would give NaN.
    const Case cases[] = {
        {3.0, 4.0, 0.6, 0.8},
        {1e-12, 0.0, 1e-3, 0.0}, // the divisor is floored at 1e−9
        {0.0, 0.0, 0.0, 0.0},
        {-1e-10, 1e-10, -0.1, 0.1},
    };
    for (const Case& c : cases) {
        const auto [x, z] = normalised_gradient(c.gx, c.gz);
        EXPECT_TRUE(std::isfinite(x) && std::isfinite(z));
        EXPECT_NEAR(x, c.ex, 1e-12);
        EXPECT_NEAR(z, c.ez, 1e-12);
    }
}

TEST(Climate, EmptyAndRepeatable) {
    const ClimateFields empty = build_climate(1, ClimateInput{});
    EXPECT_TRUE(empty.temperature.empty());
    EXPECT_TRUE(empty.moisture.empty());
    ClimateGrid g(16, 150.0, 0);
    for (std::uint64_t i = 0; i < 16; ++i)
        g.ocean[i] = 1;
    // Uneven ground between 150 and 172, such as 150 + 37 % 23 = 164 in cell 1, makes the air rise
    // and fall along its paths.
    for (std::uint64_t i = 0; i < g.terrain.size(); ++i)
        g.terrain[i] += static_cast<double>((i * 37) % 23);
    const ClimateFields a = build_climate(9, g.input());
    const ClimateFields b = build_climate(9, g.input());
    const ClimateFields c = build_climate(10, g.input());
    EXPECT_EQ(a.temperature, b.temperature);
    EXPECT_EQ(a.moisture, b.moisture);
    EXPECT_NE(a.temperature, c.temperature);
    EXPECT_NE(a.moisture, c.moisture);
    for (const double m : a.moisture) {
        EXPECT_GE(m, 0.0);
        EXPECT_LE(m, 1.0);
    }
}

} // namespace
