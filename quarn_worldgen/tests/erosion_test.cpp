/*
 * Checks erode, which wears a square grid of heights in place. Its last two parameters count the
 * stream passes, which pull a cell toward its receiver, and the slope passes, which move material
 * down steep drops. The two tables run one kind of pass at a time on 2 × 2 grids, so that the
 * result can be worked out by hand. Later tests cover the effect of gathered water, runs without
 * passes, repeatability and lists of the wrong length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/noise.hpp>
#include <quarn_worldgen/erosion.hpp>

namespace {

using quarn_worldgen::erosion::erode;
using quarn_worldgen::erosion::ErosionParams;

// The largest drop between orthogonal neighbours that the slope pass leaves alone; a diagonal pair
// may differ by sqrt2 times as much, about 3.39.
constexpr double kErosionT = 2.4;
constexpr double kErosionSqrt2 = 1.4142135623730951;

TEST(Erosion, SlopePassTable) {
    // 2 × 2 grids; cells 0..3 are (0,0), (1,0), (0,1), (1,1); mask 1 marks sea.
    struct Case {
        const char* name;
        std::vector<double> heights;
        std::vector<std::uint8_t> outlets;
        std::vector<double> expected;
    };
    const double diag = kErosionSqrt2 * kErosionT;
    // A quarter of the excess moves: 12.8 over 10 exceeds 2.4 by 0.4, so 0.1 passes from the upper
    // cell to the lower. The same 2.8 across a diagonal is below 3.39 and stays. Land keeps its
    // height beside sea, even with a drop of 50.
    const Case cases[] = {
        {"orthogonal drop of exactly t", {kErosionT, 0, 0, 0}, {0, 0, 1, 1}, {kErosionT, 0, 0, 0}},
        {"orthogonal drop of t + 0.4", {12.8, 10, 0, 0}, {0, 0, 1, 1}, {12.7, 10.1, 0, 0}},
        {"diagonal drop of exactly sqrt2 t", {diag, 0, 0, 0}, {0, 1, 1, 0}, {diag, 0, 0, 0}},
        {"diagonal drop of t + 0.4", {12.8, 0, 0, 10}, {0, 1, 1, 0}, {12.8, 0, 0, 10}},
        {"diagonal drop of sqrt2 t + 0.4", {10 + diag + 0.4, 0, 0, 10}, {0, 1, 1, 0}, {10 + diag + 0.3, 0, 0, 10.1}},
        {"sea neighbour takes nothing", {50, 0, 0, 0}, {0, 1, 1, 1}, {50, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> h = c.heights;
        // No stream pass and one slope pass, with no uplift.
        erode(h, 2, c.outlets, std::vector<double>(4, 0.0), ErosionParams{0.004, 1.0, kErosionT, 0, 1});
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(h[i], c.expected[i], 1e-12) << c.name << " cell " << i;
        // The tolerance above would let a tiny shift through, so the cases that should not move
        // are compared exactly as well.
        if (c.heights == c.expected) {
            EXPECT_EQ(h, c.heights) << c.name; // nothing moved, not even a rounding residue
        }
    }
}

TEST(Erosion, StreamPassTable) {
    struct Case {
        const char* name;
        std::vector<double> heights;
        std::vector<std::uint8_t> outlets;
        std::vector<double> uplift;
        double k;
        std::vector<double> expected;
    };
    const double l_diag = 1.0 / kErosionSqrt2;
    // The new height is (h + uplift + l × receiver) / (1 + l). With l = 1 and the receiver at 0,
    // 10 becomes 5, and with an uplift of 3 it becomes 13 / 2 = 6.5. Across a diagonal l is 1 /
    // 1.414 = 0.707, giving about 5.86.
    const Case cases[] = {
        {"l = 1 without uplift gives the mean", {0, 10, 0, 0}, {1, 0, 1, 1}, {0, 0, 0, 0}, 1.0, {0, 5, 0, 0}},
        {"uplift is added back", {0, 10, 0, 0}, {1, 0, 1, 1}, {0, 3, 0, 0}, 1.0, {0, 6.5, 0, 0}},
        {"diagonal receiver divides by sqrt2", {0, 0, 0, 10}, {1, 1, 1, 0}, {0, 0, 0, 0}, 1.0,
         {0, 0, 0, 10 / (1 + l_diag)}},
        {"a cell below its receiver is untouched", {5, 2, 5, 5}, {1, 0, 1, 1}, {0, 0, 0, 0}, 1.0, {5, 2, 5, 5}},
    };
    for (const Case& c : cases) {
        std::vector<double> h = c.heights;
        // One stream pass and no slope pass, so that slope movement cannot blur the expected
        // heights.
        erode(h, 2, c.outlets, c.uplift, ErosionParams{c.k, 1.0, kErosionT, 1, 0});
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(h[i], c.expected[i]) << c.name << " cell " << i;
    }
}

TEST(Erosion, AccumulationWeighsTheStreamPower) {
    // A 3-wide strip draining down x = 1: the lowest land cell carries the strip's water.
    std::vector<double> h(9);
    std::vector<std::uint8_t> outlets = {1, 1, 1, 0, 0, 0, 0, 0, 0};
    // Row 1 becomes 15, 10, 15 and row 2 becomes 25, 20, 25. The sea row keeps the 0 it was
    // created with.
    for (std::size_t i = 3; i < 9; ++i)
        h[i] = (i / 3) * 10.0 + (i % 3 == 1 ? 0.0 : 5.0);
    std::vector<double> eroded = h;
    erode(eroded, 3, outlets, std::vector<double>(9, 0.0), ErosionParams{0.5, 0.0, kErosionT, 1, 0});
    // Every land cell moved toward its receiver, none below it.
    for (std::size_t i = 3; i < 9; ++i)
        EXPECT_LT(eroded[i], h[i]) << i;
    // Cell 4 (acc above 1) drops further in proportion than cell 7 above it.
    EXPECT_LT(eroded[4] / h[4], eroded[7] / h[7]);
}

TEST(Erosion, ZeroPassesChangeNothing) {
    const std::uint32_t n = 16;
    std::vector<double> h(n * n);
    std::vector<std::uint8_t> outlets(n * n, 0);
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = 100 + 60 * quarn_worldgen::columns::fractal_noise(5, 9, 3, (i % n) / 3.0, (i / n) / 3.0);
    for (std::uint32_t x = 0; x < n; ++x)
        outlets[x] = 1;
    std::vector<double> same = h;
    // An uplift of 1 on the whole grid shows that uplift, too, is applied only as part of a pass.
    erode(same, n, outlets, std::vector<double>(n * n, 1.0), ErosionParams{0.004, 1.0, kErosionT, 0, 0});
    EXPECT_EQ(same, h);
    // The same ground does change under 10 stream and 3 slope passes, so the equality above is not
    // due to terrain that has nothing to wear down.
    std::vector<double> worn = h;
    erode(worn, n, outlets, std::vector<double>(n * n, 0.0), ErosionParams{0.004, 1.0, kErosionT, 10, 3});
    EXPECT_NE(worn, h);
    std::vector<double> again = h;
    erode(again, n, outlets, std::vector<double>(n * n, 0.0), ErosionParams{0.004, 1.0, kErosionT, 10, 3});
    EXPECT_EQ(worn, again);
}

TEST(Erosion, MismatchedListsStopTheThread) {
    std::vector<double> h(4, 1.0);
    const std::vector<std::uint8_t> outlets = {1, 0, 0, 0};
    // First the uplift list is one short of the 4 cells; then a side of 3 asks for 9 heights and h
    // has 4.
    EXPECT_THROW(erode(h, 2, outlets, std::vector<double>(3, 0.0), ErosionParams{}), quarn_core::InvariantError);
    EXPECT_THROW(erode(h, 3, outlets, std::vector<double>(9, 0.0), ErosionParams{}), quarn_core::InvariantError);
}

} // namespace
