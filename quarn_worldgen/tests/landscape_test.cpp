/*
 * Tests the coarse landscape, which has one cell for 4 × 4 arena columns, from its drainage limits
 * and size check to the finished build. build_landscape refuses a bad size with an error, and
 * otherwise returns heights, uplift, coasts and a drainage computed on the same grid. Heights are
 * compared with the drainage in whole sixteenths, which is why snapping and quantising matter
 * here. The remaining tests require identical results for repeated builds and for different
 * parallelism.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <quarn_worldgen/landscape.hpp>

namespace {

using namespace quarn_worldgen;

TEST(Landscape, DrainageParamsTable) {
    struct Case {
        std::uint32_t size;
        hydrology::DrainageParams expected;
    };
    const Case cases[] = {
        {1024, {1638, 150, 2000, 64, 2688, 64}},
        {512, {1500, 150, 2000, 64, 2688, 64}},
        {128, {1500, 150, 2000, 64, 2688, 64}},
        {4096, {26214, 1048, 10485, 64, 2688, 64}},
    };
    for (const Case& c : cases) {
        // The limits depend on the number of coarse cells. Size 1024 gives 256² = 65536 cells, and
        // a fortieth of that is 1638.4, listed as 1638. Size 512 gives 16384 cells, whose fortieth
        // of 409 is below the floor of 1500.
        const std::uint64_t n = c.size / 4;
        const hydrology::DrainageParams p = landscape::drainage_params(n * n);
        EXPECT_EQ(p.river_area, c.expected.river_area) << c.size;
        EXPECT_EQ(p.lake_min_cells, c.expected.lake_min_cells) << c.size;
        EXPECT_EQ(p.lake_max_cells, c.expected.lake_max_cells) << c.size;
        EXPECT_EQ(p.lake_min_depth, c.expected.lake_min_depth) << c.size;
        EXPECT_EQ(p.river_min_head, c.expected.river_min_head) << c.size;
        EXPECT_EQ(p.fall_min_drop, c.expected.fall_min_drop) << c.size;
    }
}

TEST(Landscape, RefusesSizesOutsideItsGrid) {
    // 124 and 4100 are multiples of 4 just outside the range, while 130 is inside it but does not
    // divide by 4.
    for (const std::uint32_t size : {0u, 124u, 130u, 4097u, 4100u}) {
        const auto result = landscape::build_landscape(1, size);
        ASSERT_FALSE(result.has_value()) << size;
        EXPECT_EQ(result.error().message(),
                  "arena size " + std::to_string(size) + " cells must be a multiple of 32 in 128..=4096");
    }
    // A multiple of 4 that is not one of 32 is the landscape's to build.
    const auto odd = landscape::build_landscape(1, 132);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->side, 33u);
    EXPECT_EQ(odd->heights.size(), 33u * 33u);
}

TEST(Landscape, SnapNeverRaises) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> h = {10.03, 10.0, 10.0, -0.03, nan, 300.5};
    const std::vector<std::int32_t> q = {160, 170, 100, -1, 5, 4808};
    // Each result is the lower of the height rounded down to a sixteenth and q / 16. For 10.03
    // that is floor(160.48) = 160, so 10.0. For −0.03 it is floor(−0.48) = −1, where cutting
    // towards zero would raise the height to 0. NaN passes through although its q is a valid 5.
    landscape::snap_heights(h, q);
    EXPECT_EQ(h[0], 10.0);     // down to the whole sixteenth
    EXPECT_EQ(h[1], 10.0);     // a higher breached value does not raise
    EXPECT_EQ(h[2], 6.25);     // a breach channel lowers
    EXPECT_EQ(h[3], -0.0625);  // floor below zero
    EXPECT_TRUE(std::isnan(h[4]));
    EXPECT_EQ(h[5], 300.5);
}

TEST(Landscape, DrainsToTheSeaAndRepeats) {
    for (const std::uint64_t seed : {3ull, 0xfeedull}) {
        const auto a = landscape::build_landscape(seed, 256);
        const auto b = landscape::build_landscape(seed, 256);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(a->side, 64u);
        EXPECT_EQ(a->seed, seed);
        EXPECT_EQ(a->heights, b->heights);
        EXPECT_EQ(a->uplift, b->uplift);
        EXPECT_EQ(a->coasts, b->coasts);
        EXPECT_EQ(a->drainage.filled, b->drainage.filled);
        EXPECT_EQ(a->drainage.surface, b->drainage.surface);
        EXPECT_EQ(a->drainage.catchments, b->drainage.catchments);
        EXPECT_EQ(a->drainage.lakes, b->drainage.lakes);
        const hydrology::Drainage& d = a->drainage;
        ASSERT_EQ(d.side, 64u);
        std::size_t sea = 0;
        for (std::size_t i = 0; i < d.outlets.size(); ++i) {
            sea += d.outlets[i] != 0 ? 1 : 0;
            // Every cell that lies below the sea level after erosion is an outlet.
            if (hydrology::quantise_height(a->heights[i]) < landscape::kSeaLevelSixteenths) {
                EXPECT_EQ(d.outlets[i], 1) << i;
            }
            EXPECT_GE(d.receivers[i], 0) << i;
        }
        // Without this check a landscape with no outlet at all could pass the loop above.
        EXPECT_GT(sea, 0u);
    }
}

TEST(Landscape, SameLandscapeForEveryParallelism) {
    // Bitwise equal: the landform's rows (65 and 129, a short last piece) are split over the pool
    // differently for each count.
    for (const std::uint32_t size : {260u, 516u}) {
        // The build with parallelism 1 is the reference for the others.
        const auto one = landscape::build_landscape(0xbe4c4, size, 1);
        ASSERT_TRUE(one.has_value());
        for (const std::uint32_t p : {3u, 40u}) {
            const auto other = landscape::build_landscape(0xbe4c4, size, p);
            ASSERT_TRUE(other.has_value());
            // memcmp compares the stored bits, so it is stricter than ==, which treats 0.0 and
            // −0.0 as equal.
            EXPECT_EQ(std::memcmp(other->heights.data(), one->heights.data(), one->heights.size() * sizeof(double)), 0)
                << size << " " << p;
            EXPECT_EQ(std::memcmp(other->uplift.data(), one->uplift.data(), one->uplift.size() * sizeof(double)), 0)
                << size << " " << p;
            EXPECT_EQ(other->drainage.receivers, one->drainage.receivers) << size << " " << p;
            EXPECT_EQ(other->drainage.order, one->drainage.order) << size << " " << p;
            EXPECT_EQ(other->drainage.lakes, one->drainage.lakes) << size << " " << p;
            EXPECT_EQ(other->drainage.rivers, one->drainage.rivers) << size << " " << p;
        }
    }
}

} // namespace
