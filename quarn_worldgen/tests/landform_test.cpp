/*
 * Checks the landform step as a pure function of its seed, from single hash draws up to whole
 * height grids. Coasts and mountain ranges are drawn from the seed first. landform_cell then
 * combines them for one cell into a rim and a coast distance, and build_landform returns the
 * finished heights, uplift and coasts. The bounds and proportions are tested over many fixed
 * seeds, so a failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <quarn_worldgen/landform.hpp>

namespace {

using namespace quarn_worldgen::landform;

TEST(Landform, ManySeedsStayInBounds) {
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        const Landform form = build_landform(seed * 0x9e3779b97f4a7c15ULL + 7, 40);
        ASSERT_EQ(form.heights.size(), 1600u);
        // Both sizes are asserted before the loop, because it indexes uplift by the length of
        // heights.
        ASSERT_EQ(form.uplift.size(), 1600u);
        EXPECT_TRUE(std::ranges::count(form.coasts, true) >= 1) << seed;
        for (std::size_t i = 0; i < form.heights.size(); ++i) {
            EXPECT_GE(form.heights[i], 2.0) << seed;
            EXPECT_LE(form.heights[i], 440.0) << seed;
            EXPECT_GE(form.uplift[i], 0.0) << seed;
        }
    }
}

TEST(Landform, RangesAndCoastsOverManySeeds) {
    std::size_t counts[4] = {0, 0, 0, 0};
    std::size_t two_coasts = 0;
    for (std::uint64_t seed = 0; seed < 2000; ++seed) {
        const CoastFlags coasts = landform_coasts(seed);
        const auto set = std::ranges::count(coasts, true);
        ASSERT_GE(set, 1);
        ASSERT_LE(set, 2);
        if (set == 2) {
            ++two_coasts;
            // The second coast lies on the other axis.
            EXPECT_NE(coasts[0] || coasts[1], coasts[2] && coasts[3]) << seed;
            EXPECT_TRUE((coasts[0] || coasts[1]) && (coasts[2] || coasts[3])) << seed;
        }
        const std::vector<MountainRange> ranges = landform_ranges(seed);
        ASSERT_GE(ranges.size(), 1u);
        ASSERT_LE(ranges.size(), 3u);
        // The two asserts above keep the index within 1 to 3, so a wrong range count ends the test
        // before it can write past the array.
        ++counts[ranges.size()];
        for (const MountainRange& range : ranges) {
            for (const auto& p : range.points) {
                EXPECT_GE(p[0], 0.08);
                EXPECT_LE(p[0], 0.92);
                EXPECT_GE(p[1], 0.08);
                EXPECT_LE(p[1], 0.92);
            }
            EXPECT_GE(range.width, 0.07);
            EXPECT_LT(range.width, 0.12);
            EXPECT_GE(range.peak, 150.0);
            EXPECT_LT(range.peak, 230.0);
        }
    }
    // About 20 % of seeds have a second coast; 40 %, 40 % and 20 % have one, two and three ranges.
    EXPECT_NEAR(static_cast<double>(two_coasts) / 2000.0, 0.2, 0.04);
    // The tolerance of 0.04 is 80 of the 2000 seeds, so 720 to 880 seeds may have one range.
    EXPECT_NEAR(static_cast<double>(counts[1]) / 2000.0, 0.4, 0.04);
    EXPECT_NEAR(static_cast<double>(counts[3]) / 2000.0, 0.2, 0.04);
}

TEST(Landform, UnitDrawsMatchTheirHashes) {
    // mix64(0) is 0, so unit(0) is 0; mix64(1) = 0x5692161d100b05e5.
    EXPECT_EQ(unit(0), 0.0);
    // The shift keeps the top 53 bits, which a double holds exactly, and the factor 2^-53 scales
    // them into [0, 1). Nothing is rounded, so exact equality holds; here the draw is about 0.338.
    EXPECT_EQ(unit(1), static_cast<double>(0x5692161d100b05e5ULL >> 11) * 0x1p-53);
    EXPECT_EQ(range_unit(0x4c10, 0), 0.0); // mix64(0) ^ (s ^ 0x4c10) is 0
}

TEST(Landform, RimOnlyAlongEdgesThatAreNotCoasts) {
    const std::uint32_t n = 64;
    const CoastFlags coasts = {true, false, false, true};
    const std::vector<MountainRange> ranges = landform_ranges(11);
    for (std::uint32_t z = 0; z < n; ++z) {
        for (std::uint32_t x = 0; x < n; ++x) {
            const LandformCell cell = landform_cell(11, n, coasts, ranges, x, z);
            const double u = (x + 0.5) / n;
            const double v = (z + 0.5) / n;
            // Edges 0 and 1 lie at v = 0 and v = 1, edges 2 and 3 at u = 0 and u = 1. With coasts
            // on 0 and 3, a rim may appear within 0.1 of edge 1 or 2.
            const bool near_rim_edge = 1.0 - v < 0.1 || u < 0.1;
            if (!near_rim_edge) {
                EXPECT_EQ(cell.rim, 0.0) << x << "," << z;
            }
            EXPECT_EQ(cell.coast_distance, std::min(v, 1.0 - u)) << x << "," << z;
        }
    }
    EXPECT_GT(landform_cell(11, n, coasts, ranges, n / 2, n - 1).rim, 0.9); // edge 1
    EXPECT_GT(landform_cell(11, n, coasts, ranges, 0, n / 2).rim, 0.9);     // edge 2
    EXPECT_EQ(landform_cell(11, n, coasts, ranges, n / 2, 0).rim, 0.0);     // edge 0 is a coast
    EXPECT_EQ(landform_cell(11, n, coasts, ranges, n - 1, n / 2).rim, 0.0); // edge 3 is a coast
    // All four edges coasts: no rim anywhere.
    EXPECT_EQ(landform_cell(11, n, {true, true, true, true}, ranges, 0, 0).rim, 0.0);
}

TEST(Landform, EqualSeedsGiveEqualLandforms) {
    const Landform a = build_landform(99, 48);
    const Landform b = build_landform(99, 48);
    const Landform c = build_landform(100, 48);
    EXPECT_EQ(a.heights, b.heights);
    EXPECT_EQ(a.uplift, b.uplift);
    EXPECT_EQ(a.coasts, b.coasts);
    EXPECT_NE(a.heights, c.heights);
}

} // namespace
