#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <quarn_worldgen/columns/class_coverage.hpp>

namespace {

using namespace quarn_worldgen::columns;
using namespace quarn_worldgen::columns::natural;

// A flat, dry map of side n at height h, every column of class `fill`.
ArenaColumns coverage_map(std::uint32_t n, std::uint16_t h, TerrainClass fill) {
    ArenaColumns map;
    map.side = n;
    map.seed = 17;
    const std::size_t count = std::size_t{n} * n;
    map.heights = Plane<std::uint16_t>(count, h);
    map.water_levels = Plane<std::uint16_t>(count);
    map.classes = Plane<std::uint8_t>(count, to_byte(fill));
    map.wetland = Plane<std::uint8_t>(count);
    map.moisture = Plane<std::uint8_t>(count, 128);
    map.temperatures = Plane<std::uint8_t>(count, 128);
    map.water_distance = Plane<std::uint8_t>(count, 50);
    map.mapped_water = true;
    return map;
}

std::uint64_t coverage_count(const ArenaColumns& map, TerrainClass c) {
    return static_cast<std::uint64_t>(std::ranges::count(map.classes, to_byte(c)));
}

TEST(ClassCoverage, NeedRadiusAndLatticeAtSide128) {
    EXPECT_EQ(coverage_need(4096), 64u);
    EXPECT_EQ(coverage_need(6499), 64u);
    EXPECT_EQ(coverage_need(12899), 128u);
    EXPECT_EQ(first_stamp_radius(64), 10.0); // 1.25 √(64 / π) is about 5.64
    EXPECT_NEAR(first_stamp_radius(10000), 1.25 * std::sqrt(10000 / 3.141592653589793), 1e-12);

    const ArenaColumns map = coverage_map(128, 150, TerrainClass::Meadow);
    const auto candidates = site_candidates(map, TerrainClass::Meadow);
    ASSERT_EQ(candidates.size(), 64u);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        // z outer, x inner: 32, 40, ..., 88.
        EXPECT_EQ(candidates[k].first[0], 32 + 8 * static_cast<std::int64_t>(k % 8));
        EXPECT_EQ(candidates[k].first[1], 32 + 8 * static_cast<std::int64_t>(k / 8));
    }
    // Equal scores everywhere: the first visited wins.
    EXPECT_EQ(best_site(map, TerrainClass::Meadow), (std::array<std::int64_t, 2>{32, 32}));
}

TEST(ClassCoverage, LowestScoreWins) {
    ArenaColumns map = coverage_map(128, 150, TerrainClass::Meadow);
    map.heights[64 * 128 + 72] = 300; // the highest lattice column is the snow site
    EXPECT_EQ(best_site(map, TerrainClass::Snow), (std::array<std::int64_t, 2>{72, 64}));
    map.water_levels[64 * 128 + 72] = 301; // submerged: no longer a candidate
    EXPECT_EQ(site_candidates(map, TerrainClass::Snow).size(), 63u);
}

TEST(ClassCoverage, EdgeColumnsCountButAreNeverStamped) {
    ArenaColumns map = coverage_map(128, 150, TerrainClass::TemperateForest);
    // 128 Snow columns, all in the outer strip: enough by count.
    for (std::size_t x = 0; x < 128; ++x)
        map.classes[x] = to_byte(TerrainClass::Snow);
    // A submerged patch in the interior.
    for (std::size_t z = 60; z < 70; ++z)
        for (std::size_t x = 60; x < 70; ++x)
            map.water_levels[z * 128 + x] = 200;
    const ArenaColumns before = map;
    const std::uint16_t mask = ensure_class_coverage(map);
    EXPECT_EQ(mask & (1u << to_byte(TerrainClass::Snow)), 0u);
    EXPECT_EQ(coverage_count(map, TerrainClass::Snow), 128u);
    EXPECT_EQ(mask & (1u << to_byte(TerrainClass::Ocean)), 0u);
    EXPECT_EQ(mask & (1u << to_byte(TerrainClass::TemperateForest)), 0u); // it covers the map
    // Every other class was missing and found a site.
    EXPECT_NE(mask & (1u << to_byte(TerrainClass::Alpine)), 0u);

    std::size_t blended_only = 0;
    for (std::int64_t z = 0; z < 128; ++z) {
        for (std::int64_t x = 0; x < 128; ++x) {
            const auto i = static_cast<std::size_t>(z * 128 + x);
            const bool edge = x < 32 || z < 32 || x >= 96 || z >= 96;
            const bool submerged = map.heights[i] < map.water_levels[i];
            const bool changed = map.classes[i] != before.classes[i] || map.moisture[i] != before.moisture[i] ||
                                 map.temperatures[i] != before.temperatures[i] || map.wetland[i] != before.wetland[i];
            if (edge || submerged) {
                EXPECT_FALSE(changed) << x << "," << z;
            }
            if (map.classes[i] == before.classes[i] && map.moisture[i] != before.moisture[i])
                ++blended_only;
            EXPECT_EQ(map.wetland[i], map.classes[i] == to_byte(TerrainClass::Swamp) ? 255 : 0);
        }
    }
    EXPECT_GT(blended_only, 0u); // the rims of the stamps blend but keep their class
}

TEST(ClassCoverage, BeachNeedsLowGround) {
    ArenaColumns map = coverage_map(128, 141, TerrainClass::Meadow);
    const std::uint16_t mask = ensure_class_coverage(map);
    EXPECT_EQ(mask & (1u << to_byte(TerrainClass::Beach)), 0u);
    EXPECT_EQ(coverage_count(map, TerrainClass::Beach), 0u);
    ArenaColumns low = coverage_map(128, 140, TerrainClass::Meadow);
    EXPECT_NE(ensure_class_coverage(low) & (1u << to_byte(TerrainClass::Beach)), 0u);
    EXPECT_GE(coverage_count(low, TerrainClass::Beach), 1u);
}

TEST(ClassCoverage, StampWeight) {
    struct Case {
        double d, r, expected;
    };
    const Case cases[] = {
        {0.0, 10.0, 1.0},
        {5.5, 10.0, 1.0}, // exactly 0.55 r: the full targets
        {-3.0, 10.0, 1.0},
        {10.0, 10.0, 0.0},
        {7.75, 10.0, 0.5},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(stamp_weight(c.d, c.r), c.expected, 1e-12) << c.d;
    EXPECT_LT(stamp_weight(9.5, 10.0), 0.5); // just inside the rim: blended, class kept
    EXPECT_GT(stamp_weight(9.5, 10.0), 0.0);
}

TEST(ClassCoverage, FullTargetsAtTheSite) {
    // Every score ties on a flat map, so every class stamps at the first lattice column (32, 32);
    // `Beach` comes last. The noise moves d by at most 5 < 0.55 × 10, so the site takes the full
    // targets.
    ArenaColumns map = coverage_map(128, 140, TerrainClass::Meadow);
    const std::uint16_t mask = ensure_class_coverage(map);
    const std::size_t site = 32 * 128 + 32;
    EXPECT_EQ(map.classes[site], to_byte(TerrainClass::Beach));
    EXPECT_EQ(map.temperatures[site], 147);
    EXPECT_EQ(map.moisture[site], 77);
    EXPECT_EQ(map.wetland[site], 0);
    // Meadow covers the map; every other class but Ocean was stamped.
    EXPECT_EQ(mask, 0x1fff & ~(1u << 0) & ~(1u << 4));
}

} // namespace
