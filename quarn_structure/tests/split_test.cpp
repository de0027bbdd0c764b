/*
 * Checks how components are cut into runs of cells along x, first on loose shapes with every run
 * written out, then on a volume that mixes grounded, unresolved and floating parts. Each test
 * edits a Volume through the fixtures, builds an index from it, and compares the index's split
 * plan with its own report. The second test builds again after its later edits.
 */
#include <quarn_structure/structure_index.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "structure_fixtures.hpp"

namespace {

using namespace structure_test;
using quarn_structure::SplitPiece;
using quarn_structure::SplitRun;

const VolumeId kSplitId{33};

TEST(SplitPlan, PiecesAreMaximalRunsAlongX) {
    // A run is {z, y, first x, last x} with both ends included, and a piece is its runs, its cell
    // count and its component id. Runs ascend by z, then y, then x. They ignore brick borders: x
    // -33 to -31 is one run although a brick starts at -32.
    const struct {
        const char* what;
        std::vector<GlobalCell> cells;
        std::vector<SplitPiece> expected;
    } cases[] = {
        {"two cells across bricks x -1 and 0", {{-1, 0, 0}, {0, 0, 0}}, {{{{0, 0, -1, 0}}, 2, 0}}},
        {"L of three cells", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{{0, 0, 0, 1}, {0, 1, 0, 0}}, 3, 0}}},
        {"two loose pieces in id order",
         {{40, 5, 5}, {41, 5, 5}, {-3, -40, 2}},
         {{{{2, -40, -3, -3}}, 1, 0}, {{{5, 5, 40, 41}}, 2, 1}}},
        {"a long row through three bricks and a gap",
         {{-33, 7, -1}, {-32, 7, -1}, {-31, 7, -1}, {0, 7, -1}, {31, 7, -1}, {32, 7, -1}, {-32, 8, -1}, {-32, 9, -1},
          {-32, 9, 0}},
         {{{{-1, 7, -33, -31}, {-1, 8, -32, -32}, {-1, 9, -32, -32}, {0, 9, -32, -32}}, 6, 0},
          {{{-1, 7, 0, 0}}, 1, 1},
          {{{-1, 7, 31, 32}}, 2, 2}}},
    };
    for (const auto& c : cases) {
        Volume volume(kSplitId);
        set_cells(volume, c.cells, 1);
        // No cell lies in the support row, so every piece floats.
        const auto index = build(volume, {1000, false});
        const auto plan = index.split_plan();
        EXPECT_EQ(plan, c.expected) << c.what;
        // No cell may be lost or counted twice, so the pieces must add up to the floating total.
        const std::uint64_t cells = std::accumulate(plan.begin(), plan.end(), std::uint64_t{0},
                                                    [](std::uint64_t sum, const SplitPiece& p) { return sum + p.cells; });
        EXPECT_EQ(cells, index.report().floating_cells) << c.what;
    }
}

TEST(SplitPlan, OnlyFloatingComponentsAreSplit) {
    // The bounds count bricks, not cells: cell (60, 40, 0) lies in brick (1, 1, 0).
    Volume volume(kSplitId, quarn_voxel::VolumeBounds{{-4, 0, -4}, {4, 4, 4}});
    fill(volume, {0, 0, 0}, {9, 2, 9}, 1);      // grounded
    // Cell x 63 is the last of its brick, so its +x neighbour at 64 falls in the failed brick (2,
    // 1, 0). That makes the piece unresolved, not floating.
    fill(volume, {60, 40, 0}, {63, 41, 1}, 2);  // beside a failed brick
    ASSERT_TRUE(volume.insert_failed({2, 1, 0}).has_value());
    const auto index = build(volume);
    ASSERT_EQ(index.report().entries.size(), 2u);
    EXPECT_TRUE(index.split_plan().empty());

    // Any component can still be split on its own.
    const SplitPiece grounded = index.split_component(index.components()[0]);
    // 10 * 3 * 10 cells, in one run of ten for each of the 30 pairs of z and y.
    EXPECT_EQ(grounded.cells, 300u);
    EXPECT_EQ(grounded.runs.size(), 30u);
    EXPECT_EQ(grounded.runs.front(), (SplitRun{0, 0, 0, 9}));
    EXPECT_EQ(grounded.runs.back(), (SplitRun{9, 2, 0, 9}));

    // Material 0 clears the unresolved piece. The two pieces added next lie clear of the grounded
    // block, whose top is y 2.
    fill(volume, {60, 40, 0}, {63, 41, 1}, 0);
    fill(volume, {0, 10, 0}, {3, 10, 0}, 1);
    fill(volume, {0, 20, 0}, {0, 20, 0}, 1);
    const auto loose = build(volume);
    const auto plan = loose.split_plan();
    ASSERT_EQ(plan.size(), 2u);
    // Ids start at 1 here because the grounded block is component 0 and is left out of the plan.
    EXPECT_EQ(plan[0], (SplitPiece{{{0, 10, 0, 3}}, 4, 1}));
    EXPECT_EQ(plan[1], (SplitPiece{{{0, 20, 0, 0}}, 1, 2}));
    EXPECT_EQ(plan[0].cells + plan[1].cells, loose.report().floating_cells);
}

} // namespace
