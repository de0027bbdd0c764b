/*
 * Pins down how real values become bounded integers and how a smooth ramp behaves at its edges.
 * Rounding is checked against a table and then against the standard library's round and clamp; the
 * ramp is checked on rising, falling and equal edges. NaN has a fixed result in both functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "columns/rounding.hpp"

namespace {

using quarn_worldgen::columns::detail::round_clamp;
using quarn_worldgen::columns::detail::smooth_step;

TEST(PlaneRounding, HalvesAwayFromZeroAndClamped) {
    struct Case {
        double v;
        int lo;
        int hi;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row is value, low, high, expected. 65534.5 rounds up to exactly the high bound, 70000
    // is cut to it, and NaN yields the low bound.
    const Case cases[] = {
        {0.5, -100, 100, 1},   {1.5, -100, 100, 2},  {2.5, -100, 100, 3},   {-0.5, -100, 100, -1},
        {-2.5, -100, 100, -3}, {2.4999, -100, 100, 2}, {-1.2, -100, 100, -1},
        // The largest double below 0.5 rounds down, unlike floor(v + 0.5).
        {0.49999999999999994, -100, 100, 0},
        {0.4, 1, 65535, 1},    {1.49, 1, 65535, 1},  {70000.0, 1, 65535, 65535}, {65534.5, 1, 65535, 65535},
        {-3.0, 0, 255, 0},     {254.5, 0, 255, 255}, {254.49, 0, 255, 254},  {nan, 1, 65535, 1},
        {std::numeric_limits<double>::infinity(), 0, 255, 255}, {-1e300, 0, 255, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_clamp<int>(c.v, c.lo, c.hi), c.expected) << c.v;
        // NaN is left out because it would pass through std::clamp unchanged, and converting it to
        // int is undefined.
        if (!std::isnan(c.v)) {
            EXPECT_EQ(round_clamp<int>(c.v, c.lo, c.hi),
                      static_cast<int>(std::clamp(std::round(c.v), double(c.lo), double(c.hi))))
                << c.v;
        }
    }
}

TEST(PlaneRounding, SmoothStepEdges) {
    EXPECT_EQ(smooth_step(0.2, 0.6, 0.2), 0.0);
    EXPECT_EQ(smooth_step(0.2, 0.6, 0.6), 1.0);
    // Decimal edges such as 0.2 and 0.6 are not exact in binary, so the midpoint is compared with
    // a small tolerance.
    EXPECT_DOUBLE_EQ(smooth_step(0.2, 0.6, 0.4), 0.5);
    // Falling edges.
    EXPECT_EQ(smooth_step(1.0, 0.78, 1.2), 0.0);
    // With the first edge above the second, the ramp reaches 1 below the second edge: 0.5 lies
    // past 0.78.
    EXPECT_EQ(smooth_step(1.0, 0.78, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(smooth_step(0.34, 0.20, 0.27), 0.5);
    // Equal edges give 0 / 0 at the edge: not a number, counted as 0.
    EXPECT_EQ(smooth_step(3.0, 3.0, 3.0), 0.0);
    EXPECT_EQ(smooth_step(0.0, 1.0, std::numeric_limits<double>::quiet_NaN()), 0.0);
}

} // namespace
