/*
 * Checks two steps on terrain near the viewer: carving balls of air for recently noted edits, and
 * collecting glowing cells as small cubes. Carving changes the volume, drops notes that are spent
 * and returns the set of bricks affected. The glow step accepts such a set, so that carved bricks
 * are read afresh and kept out of its cache. Expected counts are the whole-number points within a
 * ball's radius.
 */
#include <quarn_client/window/bridge/terrain_carve.hpp>

#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"

namespace quarn_client::window {
namespace {

using namespace bridge_fixture;
using std::chrono::nanoseconds;

const InteractiveClock::time_point kCarveT0 = InteractiveClock::time_point{} + std::chrono::seconds(100);

// Stone bricks -1..1 on every axis around the origin brick: 96 cells of solid in each direction.
Volume carve_stone_block() {
    Volume v = empty_volume();
    for (std::int64_t z = -1; z <= 1; ++z)
        for (std::int64_t y = -1; y <= 1; ++y)
            for (std::int64_t x = -1; x <= 1; ++x)
                put_uniform(v, {x, y, z}, kStone);
    return v;
}

// Counts only bricks that are stored; in the stone block these are all full at first, so the sum
// is exactly what carving removed.
std::uint64_t carve_air_cells(const Volume& v) {
    std::uint64_t air = 0;
    for (const BrickCoord& b : v.brick_coords())
        air += quarn_voxel::kBrickCells - (*v.brick(b))->solid_cells();
    return air;
}

TEST(TerrainCarve, CarvesBallsOfTheClampedRadiusWhileTheNoteIsInForce) {
    struct Case {
        const char* name;
        std::int64_t radius;
        nanoseconds age;
        std::uint64_t air_cells;
        std::size_t edits_left;
    };
    // Radii are clamped to 0 to 8. Cells with x² + y² + z² ≤ r² number 1 for radius 0, 33 for 2
    // and 2109 for 8. A note lapses at exactly 800 ms, and is then removed without carving.
    const Case cases[] = {
        {"radius 2", 2, nanoseconds(0), 33, 1},
        {"799,999,999 ns old", 2, nanoseconds(799'999'999), 33, 1},
        {"800,000,000 ns old", 2, nanoseconds(800'000'000), 0, 0},
        {"radius 20 is a ball of 8", 20, nanoseconds(0), 2109, 1},
        {"radius 0 is the centre", 0, nanoseconds(0), 1, 1},
        {"negative radius is the centre", -5, nanoseconds(0), 1, 1},
    };
    for (const Case& c : cases) {
        Volume v = carve_stone_block();
        // Cell 16 is the middle of brick 0, so even the largest ball, reaching cells 8 to 24,
        // touches one brick only.
        std::vector<RecentEdit> edits{{{16, 16, 16}, c.radius, kCarveT0}};
        const BrickSet carved = carve_recent_edits(v, edits, kCarveT0 + c.age);
        EXPECT_EQ(carve_air_cells(v), c.air_cells) << c.name;
        EXPECT_EQ(edits.size(), c.edits_left) << c.name;
        // One touched brick marks itself and its 26 neighbours.
        EXPECT_EQ(carved.size(), c.air_cells > 0 ? 27u : 0u) << c.name;
    }
}

TEST(TerrainCarve, ACentreAlreadyAirDropsTheNoteAndOnlySolidCellsAreWritten) {
    Volume v = carve_stone_block();
    set_cells(v, {{16, 16, 16}}, quarn_voxel::kAir);
    // The first centre is already air, so that note goes and its ball of 3 is not carved. The
    // second carves the 7 cells of radius 1 in brick -1, as -20 / 32 rounds down.
    std::vector<RecentEdit> edits{{{16, 16, 16}, 3, kCarveT0}, {{-20, 16, 16}, 1, kCarveT0}};
    const BrickSet carved = carve_recent_edits(v, edits, kCarveT0);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].cell.x, -20);
    EXPECT_EQ(carve_air_cells(v), 1u + 7u);
    // Bricks -2 to 0 along x are marked around the touched brick -1. Brick 1 would be marked only
    // if the dropped note had carved brick 0.
    EXPECT_TRUE(carved.contains({-1, 0, 0}));
    EXPECT_TRUE(carved.contains({-2, 1, 1}));
    EXPECT_FALSE(carved.contains({1, 0, 0}));
}

TEST(TerrainCarve, AnUnloadedCentreKeepsItsNoteButCarvesNothing) {
    Volume v = empty_volume();
    // Cell 500 lies in brick 15, which is not stored. That is not the same as air: the note is
    // kept, so a later call can still carve.
    std::vector<RecentEdit> edits{{{500, 0, 0}, 2, kCarveT0}};
    EXPECT_TRUE(carve_recent_edits(v, edits, kCarveT0).empty());
    EXPECT_EQ(edits.size(), 1u);
}

std::vector<std::uint8_t> glow_flags() {
    // Flags are indexed by material id, so the list must reach kGlow itself, hence the + 1.
    std::vector<std::uint8_t> flags(kGlow + 1, 0);
    flags[kGlow] = 1;
    return flags;
}

TEST(TerrainGlow, AHundredGlowingCellsGiveTheFirstSixtyFourInZYXOrder) {
    Volume v = empty_volume();
    // The box is 10 × 5 × 2 = 100 cells, more than the 64 returned. With x fastest, cube 63 is 50
    // cells of layer z = 0 plus 13, which is x 3, y 1, z 1.
    fill_cells(v, {0, 0, 0}, {9, 4, 1}, kGlow);
    GlowCubeCache cache;
    const auto cubes = terrain_glow_cubes(cache, v, {4.0, 4.0, 4.0}, glow_flags(), {});
    ASSERT_EQ(cubes.size(), 64u);
    const auto at = [](double x, double y, double z) {
        return std::array<float, 3>{float((x + 0.5) * 0.25), float((y + 0.5) * 0.25), float((z + 0.5) * 0.25)};
    };
    EXPECT_EQ(cubes[0].offset, at(0, 0, 0));
    EXPECT_EQ(cubes[11].offset, at(1, 1, 0));
    EXPECT_EQ(cubes[63].offset, at(3, 1, 1));
    EXPECT_EQ(cubes[63].size, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(cubes[63].material, kGlow);
    EXPECT_EQ(cubes[63].rotation, (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(TerrainGlow, CacheServesUntilTheRevisionChangesAndNeverHoldsCarvedOrUniformBricks) {
    Volume v = empty_volume();
    set_cells(v, {{3, 3, 3}}, kGlow);
    put_uniform(v, {1, 0, 0}, kGlow);
    GlowCubeCache cache;
    // An entry for a brick that the volume does not hold; a normal pass must discard it.
    cache[{900, 0, 0}] = {1, {}};
    ASSERT_EQ(terrain_glow_cubes(cache, v, {4, 4, 4}, glow_flags(), {}).size(), 1u);
    EXPECT_FALSE(cache.contains({900, 0, 0}));
    EXPECT_FALSE(cache.contains({1, 0, 0}));
    ASSERT_TRUE(cache.contains({0, 0, 0}));

    // A marked entry proves the cache is what answers while the revision holds.
    cache[{0, 0, 0}].cubes.push_back({});
    EXPECT_EQ(terrain_glow_cubes(cache, v, {4, 4, 4}, glow_flags(), {}).size(), 2u);

    // The edit gives the brick a new revision, so the planted cube disappears and two real ones
    // remain. Adjacent glowing cells are not merged into one box.
    set_cells(v, {{4, 3, 3}}, kGlow);
    EXPECT_EQ(terrain_glow_cubes(cache, v, {4, 4, 4}, glow_flags(), {}).size(), 2u);
    cache[{0, 0, 0}].cubes.push_back({});
    EXPECT_EQ(terrain_glow_cubes(cache, v, {4, 4, 4}, glow_flags(), {}).size(), 3u);

    const BrickSet carved{{0, 0, 0}};
    // The revision still matches here, but a carved brick bypasses its entry: the planted cube is
    // gone from the result and the entry is erased.
    EXPECT_EQ(terrain_glow_cubes(cache, v, {4, 4, 4}, glow_flags(), carved).size(), 2u);
    EXPECT_FALSE(cache.contains({0, 0, 0}));
}

TEST(TerrainGlow, NoEmissiveMaterialGivesNothingAndKeepsTheCache) {
    Volume v = empty_volume();
    set_cells(v, {{3, 3, 3}}, kGlow);
    GlowCubeCache cache;
    cache[{900, 0, 0}] = {1, {}};
    const std::vector<std::uint8_t> none(16, 0);
    EXPECT_TRUE(terrain_glow_cubes(cache, v, {4, 4, 4}, none, {}).empty());
    EXPECT_TRUE(terrain_glow_cubes(cache, v, {4, 4, 4}, {}, {}).empty());
    // With no glowing material the function returns before its cache clean-up, so even the entry
    // for an absent brick survives.
    EXPECT_TRUE(cache.contains({900, 0, 0}));
    // A material past the end of the flag list does not glow.
    const std::vector<std::uint8_t> short_flags{0, 1};
    EXPECT_TRUE(terrain_glow_cubes(cache, v, {4, 4, 4}, short_flags, {}).empty());
}

} // namespace
} // namespace quarn_client::window
