/*
 * Checks the gallery map, which lays out 13 square regions, one for each terrain class, and gives
 * every other column the class of its nearest region. Layout, nearest-region choice and column
 * shaping are tested through their own functions, and the finished columns through a map of side
 * 256. That map is built once and shared, so tests may read it but not change it. Small sides,
 * where the regions turn inside out, get maps of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <quarn_worldgen/columns/gallery.hpp>
#include <quarn_worldgen/columns/generate.hpp>
#include <quarn_worldgen/columns/noise.hpp>

namespace {

using quarn_worldgen::columns::ArenaColumns;
using quarn_worldgen::columns::ArenaSpec;
using quarn_worldgen::columns::GeneratorKind;
using quarn_worldgen::columns::TerrainClass;
namespace gallery = quarn_worldgen::columns::gallery;

// Used both to generate the map and to recompute its ground noise, so the two must stay the same
// for the height formula to match.
constexpr std::uint64_t kGallerySeed = 4242;

ArenaColumns gallery_map(std::uint32_t side) {
    auto map = quarn_worldgen::columns::generate(
        ArenaSpec::create(GeneratorKind::Gallery, kGallerySeed, side, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_TRUE(map.has_value());
    return std::move(*map);
}

const ArenaColumns& gallery_256() {
    // A local static is built on the first call and then reused, which saves a full generation in
    // each test that needs it.
    static const ArenaColumns map = gallery_map(256);
    return map;
}

TEST(Gallery, LayoutAtSide256) {
    EXPECT_EQ(gallery::grid_step(256), 44);
    const std::vector<gallery::Region> regions = gallery::gallery_regions(256);
    ASSERT_EQ(regions.size(), 13u);
    // Starts lie one grid step of 44 apart. A region is 20 wide, which leaves a gap of 24, and the
    // last one ends at 204, as far from the edge as the first: 256 − 204 = 52.
    const std::int64_t starts[4] = {52, 96, 140, 184};
    // Column and row of each region in a 4 × 4 layout, in the same order as the classes below.
    // Twelve regions fill three rows, and the thirteenth stands alone in the far corner.
    const int places[13][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1},
                               {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {3, 3}};
    const TerrainClass classes[13] = {
        TerrainClass::Meadow, TerrainClass::TemperateForest, TerrainClass::BorealForest, TerrainClass::PineForest,
        TerrainClass::Steppe, TerrainClass::Alpine,          TerrainClass::Scree,        TerrainClass::Snow,
        TerrainClass::Desert, TerrainClass::Swamp,           TerrainClass::Riparian,     TerrainClass::Beach,
        TerrainClass::Ocean};
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(regions[i].x0, starts[places[i][0]]) << i;
        EXPECT_EQ(regions[i].z0, starts[places[i][1]]) << i;
        EXPECT_EQ(regions[i].x1 - regions[i].x0, 20) << i;
        EXPECT_EQ(regions[i].z1 - regions[i].z0, 20) << i;
        EXPECT_EQ(regions[i].terrain, classes[i]) << i;
    }
    const ArenaColumns& m = gallery_256();
    // The map corners lie outside the regions and show the nearest-region rule. Column (0, 255)
    // turns to Desert in the third row, because the fourth row holds just the Ocean at its other
    // end.
    EXPECT_EQ(m.class_at(0, 0), TerrainClass::Meadow);
    EXPECT_EQ(m.class_at(255, 255), TerrainClass::Ocean);
    EXPECT_EQ(m.class_at(0, 255), TerrainClass::Desert);
    EXPECT_EQ(m.class_at(255, 0), TerrainClass::PineForest);
    EXPECT_TRUE(m.mapped_water);
    EXPECT_TRUE(m.gallery_layout);
    EXPECT_EQ(m.class_mask, 0);
    EXPECT_TRUE(m.springs.empty() && m.sinks.empty());
}

TEST(Gallery, TiesGoToTheEarlierRegion) {
    // Column 15 lies 6 columns outside both regions.
    const gallery::Region a{0, 0, 10, 10, TerrainClass::Snow};
    // The far bounds are exclusive: a ends at column 9, and 15 − 9 equals 21 − 15.
    const gallery::Region b{21, 0, 31, 10, TerrainClass::Swamp};
    const std::vector<gallery::Region> ab = {a, b};
    const std::vector<gallery::Region> ba = {b, a};
    EXPECT_EQ(gallery::nearest_region(ab, 15, 5), 0u);
    // Swapping the list still gives index 0, so the place in the list decides a tie and not the
    // position or class.
    EXPECT_EQ(gallery::nearest_region(ba, 15, 5), 0u);
    // One column to the right breaks the tie: 7 columns from a against 5 from b.
    EXPECT_EQ(gallery::nearest_region(ab, 16, 5), 1u);
    EXPECT_EQ(gallery::nearest_region(ab, 14, 5), 0u);
    // Diagonal tie: 3² + 4² against 4² + 3².
    const gallery::Region c{0, 0, 10, 10, TerrainClass::Meadow};
    const gallery::Region d{16, 16, 30, 30, TerrainClass::Ocean};
    EXPECT_EQ(gallery::nearest_region(std::vector{d, c}, 12, 13), 0u);
    EXPECT_EQ(gallery::nearest_region(std::vector{c, d}, 12, 13), 0u);
}

TEST(Gallery, SwampWetnessThreshold) {
    gallery::ShapeInputs in;
    // Exactly 0.4 still counts as dry. The distance to water is 14 × (1 − wetness), here 8.4.
    in.wetness = 0.4;
    const gallery::ShapedColumn at = gallery::shape_column(TerrainClass::Swamp, in);
    EXPECT_EQ(at.water_level, 0);
    EXPECT_EQ(at.wetland, 255);
    EXPECT_DOUBLE_EQ(at.height, 134.0);
    EXPECT_DOUBLE_EQ(at.water_distance, 14.0 * 0.6);
    // The next double above 0.4 is enough to bring water in at 135, one cell over the unchanged
    // ground of 134.
    in.wetness = std::nextafter(0.4, 1.0);
    const gallery::ShapedColumn above = gallery::shape_column(TerrainClass::Swamp, in);
    EXPECT_EQ(above.water_level, 135);
    EXPECT_NEAR(above.height, 134.0, 1e-9);
}

TEST(Gallery, WaterOnlyWhereTheClassHoldsIt) {
    const ArenaColumns& m = gallery_256();
    std::size_t sea = 0;
    std::size_t shelf = 0;
    for (std::int64_t z = 0; z < 256; ++z) {
        for (std::int64_t x = 0; x < 256; ++x) {
            const auto i = static_cast<std::size_t>(z * 256 + x);
            const TerrainClass c = m.class_at(x, z);
            const bool wet_class = c == TerrainClass::Swamp || c == TerrainClass::Ocean || c == TerrainClass::Riparian;
            if (!wet_class) {
                EXPECT_EQ(m.water_levels[i], 0) << x << "," << z;
            }
            // Ocean columns also read 255 here, even when they hold water; the distance is kept
            // for the Swamp and Riparian classes.
            if (c != TerrainClass::Swamp && c != TerrainClass::Riparian) {
                EXPECT_EQ(m.water_distance[i], 255) << x << "," << z;
            }
            EXPECT_EQ(m.wetland[i], c == TerrainClass::Swamp ? 255 : 0);
            EXPECT_EQ(m.temperatures[i], gallery::class_temperature(c));
            if (c == TerrainClass::Ocean) {
                // Rounding may lift a shaped 127.6 to 128, never across further.
                if (m.water_levels[i] == 128) {
                    ++sea;
                    EXPECT_LE(m.heights[i], 128);
                } else {
                    ++shelf;
                    EXPECT_EQ(m.water_levels[i], 0);
                    EXPECT_GE(m.heights[i], 128);
                }
            }
        }
    }
    // Minimum counts make sure that both branches above were really exercised.
    EXPECT_GT(sea, 1000u);
    EXPECT_GT(shelf, 100u);
}

TEST(Gallery, ColumnsMatchTheFormula) {
    const ArenaColumns& m = gallery_256();
    // Ground before shaping: 152 plus or minus a little noise. The noise arguments have to equal
    // the generator's, since the checks below compare rounded heights exactly.
    const auto base = [](double x, double z) {
        return 152.0 + 0.9 * quarn_worldgen::columns::fractal_noise(kGallerySeed, 0x6a01, 2, x / 14.0, z / 14.0);
    };
    const auto at = [&m](std::int64_t x, std::int64_t z) { return static_cast<std::size_t>(z * 256 + x); };
    // The centre of the Snow region (x 184..204, z 96..116): the dome's full 30 cells.
    EXPECT_EQ(m.heights[at(194, 106)], std::round(base(194, 106) + 30.0));
    // The centre of a flat Steppe region, and a column far outside every region.
    EXPECT_EQ(m.heights[at(62, 106)], std::round(base(62, 106)));
    EXPECT_EQ(m.heights[at(3, 250)], std::round(base(3, 250)));
    // The pond centre of the Riparian region (x 140..160, z 140..160) at u 0.5, v 0.55.
    EXPECT_EQ(m.heights[at(150, 151)], 102);
    EXPECT_EQ(m.water_levels[at(150, 151)], 143);
    EXPECT_EQ(m.water_distance[at(150, 151)], 0);
    // Moisture follows x across a region: Desert (x 52..72, z 140..160) 0.06 ± 0.12.
    EXPECT_EQ(m.moisture[at(52, 150)], 0);
    EXPECT_EQ(m.moisture[at(72, 150)], 46);
    EXPECT_EQ(m.moisture[at(62, 150)], 15);
}

TEST(Gallery, SmallestSidesAreComplete) {
    for (const std::uint32_t side : {128u, 160u}) {
        const std::vector<gallery::Region> regions = gallery::gallery_regions(side);
        // At these sides the far bound falls before the near one, so a region has a negative
        // width, and the map must still be filled completely.
        EXPECT_LT(regions[0].x1 - regions[0].x0, 0) << side;
        const ArenaColumns m = gallery_map(side);
        const std::size_t count = std::size_t{side} * side;
        // The sizes are asserted first because the loop below indexes these lists up to count.
        ASSERT_EQ(m.heights.size(), count);
        ASSERT_EQ(m.water_levels.size(), count);
        ASSERT_EQ(m.classes.size(), count);
        ASSERT_EQ(m.wetland.size(), count);
        ASSERT_EQ(m.moisture.size(), count);
        ASSERT_EQ(m.temperatures.size(), count);
        ASSERT_EQ(m.water_distance.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_GE(m.heights[i], 1) << side << " " << i;
            ASSERT_LE(m.heights[i], 400) << side << " " << i;
            ASSERT_LE(m.classes[i], 12) << side << " " << i;
        }
        // The shaped values themselves stay finite: rounding would hide a NaN as the lower bound.
        for (std::int64_t z = 0; z < side; ++z) {
            for (std::int64_t x = 0; x < side; ++x) {
                const gallery::Region& g = regions[gallery::nearest_region(regions, x, z)];
                gallery::ShapeInputs in;
                // With a negative width the quotient changes sign, so columns right of x0 clamp to
                // 0 and the clamp keeps u within range.
                in.u = std::clamp(double(x - g.x0) / double(g.x1 - g.x0), 0.0, 1.0);
                in.v = std::clamp(double(z - g.z0) / double(g.z1 - g.z0), 0.0, 1.0);
                in.width = double(g.x1 - g.x0);
                in.base = quarn_worldgen::columns::fractal_noise(kGallerySeed, 0x6a01, 2, x / 14.0, z / 14.0);
                in.hills = 1.0;
                // A wetness of 0.7 is above the swamp's threshold of 0.4, so its water branch is
                // covered too.
                in.wetness = 0.7;
                in.ripples = -1.0;
                const gallery::ShapedColumn c = gallery::shape_column(g.terrain, in);
                ASSERT_TRUE(std::isfinite(c.height)) << side << " " << x << "," << z;
                ASSERT_TRUE(std::isfinite(c.water_distance)) << side << " " << x << "," << z;
            }
        }
    }
}

} // namespace
