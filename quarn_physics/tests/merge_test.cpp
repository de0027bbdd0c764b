/*
 * Checks the greedy merger that turns solid cells into boxes, in three ways: small grids worked by
 * hand, random grids whose boxes must cover each solid cell exactly once, and a comparison with a
 * slow reference that applies the rule cell by cell. The order of the boxes matters as well as
 * their extent, since lists are compared element by element. The random generators have fixed
 * seeds, so a failing round can be repeated.
 */
#include <quarn_physics/merge.hpp>

#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace quarn_physics::merge {
namespace {

OccupancyGrid grid_of(std::array<std::uint32_t, 3> dims, std::vector<std::uint8_t> solid) {
    std::vector<MaterialId> materials(solid.size());
    for (std::size_t n = 0; n < solid.size(); ++n)
        materials[n] = solid[n];
    auto g = OccupancyGrid::from_parts({0, 0, 0}, dims, std::move(solid), std::move(materials));
    EXPECT_TRUE(g);
    return *g;
}

TEST(GreedyBoxes, WorkedExamples) {
    struct Case {
        std::array<std::uint32_t, 3> dims;
        std::vector<std::uint8_t> solid;
        // A box is its minimum corner followed by its maximum corner, both inclusive, so a single
        // cell has two equal corners.
        std::vector<MergedBox> boxes;
    };
    // In the first row the run x = 0 to 1 cannot grow in y because cell (1, 1) is empty, so the
    // cell at (0, 1) becomes a box of its own. In the third row growth goes through y and then z,
    // and gives one box.
    const Case cases[] = {
        {{2, 2, 1}, {1, 1, 1, 0}, {{0, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 1, 0}}},
        {{3, 2, 2}, std::vector<std::uint8_t>(12, 1), {{0, 0, 0, 2, 1, 1}}},
        {{1, 2, 2}, {1, 1, 1, 1}, {{0, 0, 0, 0, 1, 1}}},
        // A plus in one layer: the upright grows along y first, then the two arms.
        {{3, 3, 1}, {0, 1, 0, 1, 1, 1, 0, 1, 0}, {{1, 0, 0, 1, 2, 0}, {0, 1, 0, 0, 1, 0}, {2, 1, 0, 2, 1, 0}}},
        // Byte 2 is not solid for the merger.
        {{3, 1, 1}, {1, 2, 1}, {{0, 0, 0, 0, 0, 0}, {2, 0, 0, 2, 0, 0}}},
        {{2, 2, 2}, std::vector<std::uint8_t>(8, 0), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(greedy_boxes(grid_of(c.dims, c.solid)), c.boxes);
}

TEST(GreedyBoxes, DisjointExactCoverOfRandomGrids) {
    std::mt19937 rng(7);
    auto roll = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int round = 0; round < 40; ++round) {
        const std::array<std::uint32_t, 3> dims = {1 + roll(9), 1 + roll(9), 1 + roll(9)};
        // A share from 0 to 99 percent, so the grids range from empty to nearly full.
        const std::uint32_t fill = roll(100);
        std::vector<std::uint8_t> solid(std::size_t{dims[0]} * dims[1] * dims[2]);
        for (auto& b : solid)
            b = roll(100) < fill ? 1 : 0;
        const OccupancyGrid g = grid_of(dims, solid);
        std::vector<int> cover(solid.size(), 0);
        std::uint64_t previous = 0;
        bool first = true;
        for (const MergedBox& b : greedy_boxes(g)) {
            ASSERT_LE(b.max_x, dims[0] - 1);
            ASSERT_LE(b.max_y, dims[1] - 1);
            ASSERT_LE(b.max_z, dims[2] - 1);
            // Indexing the minimum corner gives its place in scan order; strictly rising values
            // also rule out listing a box twice.
            const std::uint64_t start = g.index(b.min_x, b.min_y, b.min_z);
            ASSERT_TRUE(first || start > previous) << "boxes in scan order of their minimum corners";
            previous = start;
            first = false;
            for (std::uint32_t z = b.min_z; z <= b.max_z; ++z)
                for (std::uint32_t y = b.min_y; y <= b.max_y; ++y)
                    for (std::uint32_t x = b.min_x; x <= b.max_x; ++x)
                        ++cover[g.index(x, y, z)];
        }
        // One check settles both properties: overlapping boxes give a count of 2, while a missed
        // solid cell or a covered empty one differs by 1.
        for (std::size_t n = 0; n < solid.size(); ++n)
            ASSERT_EQ(cover[n], solid[n]) << "cell " << n << " of round " << round;
    }
}

// The greedy rule stated cell by cell, as plainly as it reads: the merger must list exactly these
// boxes, whatever shortcuts it takes over empty and visited cells.
std::vector<MergedBox> greedy_by_cells(const OccupancyGrid& g, bool any_nonzero, std::size_t max_boxes) {
    // `open` marks cells that are solid under the chosen rule and not yet in a box. The scan takes
    // the first open cell as a minimum corner, grows the box along x, then y, then z, and closes
    // its cells before moving on.
    const auto [dx, dy, dz] = g.dims;
    std::vector<bool> open(g.solid.size());
    for (std::size_t n = 0; n < open.size(); ++n)
        open[n] = any_nonzero ? g.solid[n] != 0 : g.solid[n] == 1;
    const auto run_open = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y, std::uint32_t z) {
        for (std::uint32_t x = x0; x <= x1; ++x)
            if (!open[g.index(x, y, z)])
                return false;
        return true;
    };
    std::vector<MergedBox> boxes;
    for (std::uint32_t z = 0; z < dz; ++z)
        for (std::uint32_t y = 0; y < dy; ++y)
            for (std::uint32_t x = 0; x < dx; ++x) {
                if (!open[g.index(x, y, z)])
                    continue;
                std::uint32_t mx = x;
                while (mx + 1 < dx && open[g.index(mx + 1, y, z)])
                    ++mx;
                std::uint32_t my = y;
                // y grows only by whole rows: one closed cell between x and mx stops it, so the
                // box stays a full block.
                while (my + 1 < dy && run_open(x, mx, my + 1, z))
                    ++my;
                std::uint32_t mz = z;
                // A layer counts only if each of its rows is open. The first closed cell clears
                // `layer`, which leaves mz unchanged and ends the loop.
                for (bool layer = true; layer && mz + 1 < dz;) {
                    for (std::uint32_t yy = y; yy <= my && layer; ++yy)
                        layer = run_open(x, mx, yy, mz + 1);
                    mz += layer ? 1 : 0;
                }
                // Closing the cells keeps later boxes from overlapping this one.
                for (std::uint32_t zz = z; zz <= mz; ++zz)
                    for (std::uint32_t yy = y; yy <= my; ++yy)
                        for (std::uint32_t xx = x; xx <= mx; ++xx)
                            open[g.index(xx, yy, zz)] = false;
                boxes.push_back({x, y, z, mx, my, mz});
                // Tested after the push, so a list cut short holds max_boxes + 1 entries. A caller
                // can tell from the extra one that the limit was exceeded.
                if (boxes.size() > max_boxes)
                    return boxes;
            }
    return boxes;
}

TEST(GreedyBoxes, SameBoxesAsTheCellByCellRule) {
    // Rows longer and shorter than a word, with odd tails; bytes 0, 1 and 2 (voxel-shape cells).
    std::mt19937 rng(11);
    auto roll = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    // The last rounds are larger than a brick, past the room a thread keeps for its marks.
    for (int round = 0; round < 64; ++round) {
        using Dims = std::array<std::uint32_t, 3>;
        // The first 60 rounds stay within 40 x 12 x 12 cells; the last four have at least 33 x 30
        // x 30 = 29,700.
        const Dims dims = round < 60 ? Dims{1 + roll(40), 1 + roll(12), 1 + roll(12)}
                                     : Dims{33 + roll(16), 30 + roll(8), 30 + roll(8)};
        const std::uint32_t fill = roll(100);
        const std::uint32_t twos = roll(30);
        std::vector<std::uint8_t> solid(std::size_t{dims[0]} * dims[1] * dims[2]);
        // Runs of one byte value, so that long boxes, empty words and mixed words all occur.
        for (std::size_t n = 0; n < solid.size();) {
            // `twos` is the share of filled runs that hold 2, at most 29 percent. Those cells are
            // open under one rule and closed under the other.
            const std::uint8_t value = roll(100) < fill ? (roll(100) < twos ? 2 : 1) : 0;
            // Runs of 1 to 20 cells ignore row ends, so one may continue into the next row; the
            // size test cuts off the last.
            for (std::uint32_t run = 1 + roll(20); run > 0 && n < solid.size(); --run)
                solid[n++] = value;
        }
        const OccupancyGrid g = grid_of(dims, solid);
        for (const bool any_nonzero : {false, true}) {
            EXPECT_EQ(greedy_boxes_where(g, any_nonzero, std::numeric_limits<std::size_t>::max()),
                      greedy_by_cells(g, any_nonzero, std::numeric_limits<std::size_t>::max()))
                << "round " << round << (any_nonzero ? " any non-zero" : " ones");
            // With a limit of 3 both sides must stop at the same point: four boxes if the grid has
            // that many, otherwise the full list.
            EXPECT_EQ(greedy_boxes_where(g, any_nonzero, 3), greedy_by_cells(g, any_nonzero, 3)) << "round " << round;
        }
    }
}

} // namespace
} // namespace quarn_physics::merge
