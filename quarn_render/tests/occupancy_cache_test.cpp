/*
 * Tests the occupancy grid and the functions that overlay moving cubes on it. The grid has 128
 * cells of 0.5 m per axis from a given origin, zero meaning air, and fill_box writes into it
 * directly. Cubes stay out of the grid: occluder_cells turns a cube list into a map from cell
 * index to material, changed_cells compares two such maps and falls back to the grid where a cube
 * has left, and cell_runs joins the result into stretches of consecutive indices.
 */
#include <quarn_render/occupancy_cache.hpp>

#include <cmath>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

using Cell = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// Any nonzero value counts as filled, so the result does not depend on the material.
std::set<Cell> filled(const OccupancyCache& cache) {
    std::set<Cell> out;
    auto cells = cache.cells();
    for (std::uint32_t z = 0; z < kOccupancyDim; ++z)
        for (std::uint32_t y = 0; y < kOccupancyDim; ++y)
            for (std::uint32_t x = 0; x < kOccupancyDim; ++x)
                if (cells[OccupancyCache::index(x, y, z)] != 0)
                    out.insert({x, y, z});
    return out;
}

TEST(OccupancyCache, BoxFillTouchesExactlyTheCellsItOverlaps) {
    // The origin is off zero and differs per axis, so a fill that ignored it or swapped axes would
    // miss the expected cells.
    const std::array<float, 3> o{-8.5f, 3, 16};
    auto at = [&](float x, float y, float z) { return std::array<float, 3>{o[0] + x, o[1] + y, o[2] + z}; };
    struct Case {
        std::array<float, 3> min, max;
        std::set<Cell> cells;
    };
    // Bounds are half open: a box takes cells floor(min / 0.5) up to but excluding ceil(max /
    // 0.5). A maximum of 0.5 stays in cell 0, while 0.51 gives ceil(1.02) = 2 and adds cell 1.
    // From 63.75 to 70 the range starts at 127 and is cut at 128.
    const Case cases[] = {
        {at(0, 0, 0), at(0.25f, 0.25f, 0.25f), {{0, 0, 0}}},
        {at(0, 0, 0), at(0.5f, 0.5f, 0.5f), {{0, 0, 0}}},
        {at(0, 0, 0), at(0.51f, 0.5f, 0.5f), {{0, 0, 0}, {1, 0, 0}}},
        {at(63.75f, 0.3f, 10), at(70, 0.4f, 10.5f), {{127, 0, 20}}},
        // Columns one cell wide, three, four and five cells tall.
        {at(0, 0, 0), at(0.25f, 1.5f, 0.25f), {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}},
        {at(2, 1, 0), at(2.25f, 3, 0.25f), {{4, 2, 0}, {4, 3, 0}, {4, 4, 0}, {4, 5, 0}}},
        {at(0, 0, 3), at(0.25f, 2.5f, 3.25f), {{0, 0, 6}, {0, 1, 6}, {0, 2, 6}, {0, 3, 6}, {0, 4, 6}}},
        {at(-5, -5, -5), at(-1, 2, 2), {}},         // wholly below the origin on x
        {at(64, 0, 0), at(65, 1, 1), {}},           // past the far face
        {at(1, 1, 1), at(1, 2, 2), {}},             // empty range on x
    };
    for (const auto& c : cases) {
        auto cache = OccupancyCache::create(o);
        cache.fill_box(c.min, c.max, 7);
        EXPECT_EQ(filled(cache), c.cells) << c.min[0] - o[0] << " " << c.max[0] - o[0];
    }
}

TEST(OccupancyCache, BrickOfQuarterCellsFillsSixteenCellsAndHugeBoxesTheGrid) {
    auto cache = OccupancyCache::create({0, 0, 0});
    // 32 cells of 0.25 m along each axis, filled one by one as the client does.
    for (int i = 0; i < 32; ++i)
        cache.fill_box({i * 0.25f, 0, 0}, {(i + 1) * 0.25f, 0.25f, 0.25f}, 3);
    // Two quarter-metre boxes land in each cell, i = 30 and 31 in cell 15. The last box ends at
    // 8.0, exactly where cell 16 begins, so that one stays air.
    EXPECT_EQ(filled(cache).size(), 16u);
    EXPECT_EQ(cache.cells()[OccupancyCache::index(15, 0, 0)], 3u);
    EXPECT_EQ(cache.cells()[OccupancyCache::index(16, 0, 0)], 0u);

    // Cell coordinates this large fit no integer type, so the bounds have to be clamped while
    // still floating point.
    cache.fill_box({-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}, kUnknownCell);
    for (std::uint32_t v : cache.cells())
        ASSERT_EQ(v, kUnknownCell);
    EXPECT_EQ(cache.cells().size(), kOccupancyCellCount);
}

TEST(OccupancyCache, OccluderFootprintIsTheRotatedBoxesBounds) {
    const std::array<float, 3> o{0, 0, 0};
    struct Case {
        CubeInstance cube;
        std::array<std::uint32_t, 3> lo, hi;
    };
    // Unrotated, 4.5 to 5.5 over 0.5 gives 9 to 11, so cells 9 and 10; turned, 4.293 to 5.707
    // gives 8.59 to 11.41, so cells 8 to 11. The corner cell at x = z = 8 is expected too, though
    // the turned cube does not reach it.
    const Case cases[] = {
        // Unit cube on the corner between cells 9 and 10 on every axis.
        {{{5, 5, 5}, 4, {1, 1, 1}, 0, {0, 0, 0, 1}}, {9, 9, 9}, {10, 10, 10}},
        // Turned 45° about y: half extent √2 × 0.5 on x and z.
        {{{5, 5, 5}, 4, {1, 1, 1}, 0, {0, std::sin(0.3926991f), 0, std::cos(0.3926991f)}},
         {8, 9, 8},
         {11, 10, 11}},
        // Clipped at the minimum corner.
        {{{0.2f, 0.2f, 0.2f}, 4, {1, 1, 1}, 0, {0, 0, 0, 1}}, {0, 0, 0}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        CubeInstance cubes[] = {c.cube};
        auto map = occluder_cells(o, cubes);
        std::size_t n = 0;
        for (std::uint32_t z = c.lo[2]; z <= c.hi[2]; ++z)
            for (std::uint32_t y = c.lo[1]; y <= c.hi[1]; ++y)
                for (std::uint32_t x = c.lo[0]; x <= c.hi[0]; ++x) {
                    auto it = map.find(static_cast<std::uint32_t>(OccupancyCache::index(x, y, z)));
                    ASSERT_NE(it, map.end()) << x << " " << y << " " << z;
                    EXPECT_EQ(it->second, 4u);
                    ++n;
                }
        // All expected cells were found, so equal counts rule out extra ones.
        EXPECT_EQ(map.size(), n);
    }
    // A cube wholly outside the grid covers nothing; a later cube wins a shared cell.
    CubeInstance two[] = {{{5, 5, 5}, 1, {1, 1, 1}, 0, {0, 0, 0, 1}}, {{5.5f, 5, 5}, 2, {1, 1, 1}, 0, {0, 0, 0, 1}},
                          {{-9, 5, 5}, 3, {1, 1, 1}, 0, {0, 0, 0, 1}}};
    auto map = occluder_cells(o, two);
    EXPECT_EQ(map.at(static_cast<std::uint32_t>(OccupancyCache::index(10, 9, 9))), 2u);
    EXPECT_EQ(map.at(static_cast<std::uint32_t>(OccupancyCache::index(9, 9, 9))), 1u);
    // The first two cubes span x = 9 to 11 together, 3 × 2 × 2 cells.
    EXPECT_EQ(map.size(), 12u);
}

TEST(OccupancyCache, MovingAnOccluderChangesTheCellsItLeftAndEntered) {
    auto cache = OccupancyCache::create({0, 0, 0});
    cache.fill_box({4.5f, 4.5f, 4.5f}, {5, 5, 5}, 9);  // base cell (9, 9, 9)
    CubeInstance before[] = {{{5, 5, 5}, 4, {1, 1, 1}, 0, {0, 0, 0, 1}}};
    CubeInstance after[] = {{{5.5f, 5, 5}, 4, {1, 1, 1}, 0, {0, 0, 0, 1}}};
    auto old_map = occluder_cells(cache.origin(), before);
    auto new_map = occluder_cells(cache.origin(), after);
    // Cells at x = 10 hold material 4 before and after, so they are not listed.
    auto changes = changed_cells(cache.cells(), old_map, new_map);

    std::vector<CellChange> expected;
    for (std::uint32_t z = 9; z <= 10; ++z)
        for (std::uint32_t y = 9; y <= 10; ++y) {
            // Left x = 9 (back to the base), entered x = 11.
            auto i = static_cast<std::uint32_t>(OccupancyCache::index(9, y, z));
            expected.push_back({i, (y == 9 && z == 9) ? 9u : 0u});
            // x runs fastest in index(), so +2 is x = 11 and the loops yield ascending indices.
            expected.push_back({i + 2, 4});
        }
    EXPECT_EQ(changes, expected);

    auto runs = cell_runs(changes);
    ASSERT_EQ(runs.size(), 8u);  // no two changed indices are adjacent
    EXPECT_EQ(runs[0], (CellRun{expected[0].index, {9}}));

    // The same list twice changes nothing; removing the occluder restores the base.
    EXPECT_TRUE(changed_cells(cache.cells(), new_map, new_map).empty());
    auto removed = changed_cells(cache.cells(), old_map, {});
    ASSERT_EQ(removed.size(), 8u);
    for (const auto& c : removed)
        EXPECT_EQ(c.value, cache.cells()[c.index]);
}

TEST(OccupancyCache, RunsGroupConsecutiveIndices) {
    const std::vector<CellChange> changes{{3, 1}, {4, 2}, {5, 3}, {9, 4}, {11, 5}, {12, 6}};
    EXPECT_EQ(cell_runs(changes), (std::vector<CellRun>{{3, {1, 2, 3}}, {9, {4}}, {11, {5, 6}}}));
    EXPECT_TRUE(cell_runs({}).empty());
}

TEST(OccupancyCache, ChangesAgainstAShortBaseUseAir) {
    OccluderMap old_map{{5, 2}};
    const std::uint32_t base[] = {0, 0, 0};
    // Index 5 lies past the three base entries, so the cell goes back to 0.
    EXPECT_EQ(changed_cells(base, old_map, {}), (std::vector<CellChange>{{5, 0}}));
}

} // namespace
} // namespace quarn_render
