/*
 * Checks the numeric helpers at the edges of their types, where plain C++ conversions and signed
 * arithmetic would be undefined.
 */
#include <quarn_core/numeric.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace quarn_core;

TEST(Numeric, SaturatingCastMapsNanToZeroAndClampsAtTheEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
    // Truncation is toward zero and comes before the range matters, so 255.9 still fits a byte
    // while 256.0 is clamped.
    EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
    EXPECT_EQ(saturating_cast<std::uint8_t>(-1.0), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
    EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
    EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    // Doubles just below 2^64 are 2048 apart; this is the largest of them, so it must convert
    // exactly and not be clamped.
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709550e19), 18446744073709549568ull);
}

// A NaN loses to a number on either side; two NaNs stay NaN.
TEST(Numeric, NanIgnoringMinMax) {
    const float nan = std::nanf("");
    EXPECT_EQ(nan_max(nan, 2.0f), 2.0f);
    EXPECT_EQ(nan_max(3.0f, nan), 3.0f);
    EXPECT_EQ(nan_min(nan, -1.0f), -1.0f);
    EXPECT_TRUE(std::isnan(nan_max(nan, nan)));
}

TEST(Numeric, CheckedAndWrappingArithmetic) {
    EXPECT_FALSE(checked_add<std::uint64_t>(~0ull, 1).has_value());
    EXPECT_EQ(checked_add<std::int64_t>(-5, 3), -2);
    // 2^62 * 2 is 2^63, one past the largest signed value.
    EXPECT_FALSE(checked_mul<std::int64_t>(std::int64_t{1} << 62, 2).has_value());
    EXPECT_EQ(wrapping_add<std::int64_t>(std::numeric_limits<std::int64_t>::max(), 1),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_sub<std::uint32_t>(1, 5), 0u);
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1, whose upper half is 2^64 - 2.
    EXPECT_EQ(mul_u128(~0ull, ~0ull) >> 64, ~0ull - 1);
}

} // namespace
