/*
 * Rebuilds value, fractal and ridged noise from their formulas and compares the library's results
 * with them. A key and two integer indices hash to a lattice value, four lattice values are
 * blended through a fade curve, and octaves of that blend are summed, so the octave test rests on
 * the value noise checked before it. The formula checks use exact equality, so reordering the
 * floating-point operations in an expected value can make a test fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <quarn_worldgen/columns/noise.hpp>

namespace {

using quarn_worldgen::columns::fractal_noise;
using quarn_worldgen::columns::ridged_noise;
using quarn_worldgen::columns::value_noise;

// SplitMix64's output function, written out here so the lattice is checked against the formula.
std::uint64_t noise_test_mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

double noise_test_lattice(std::uint64_t key, std::int64_t i, std::int64_t j) {
    // The casts make products with negative indices wrap modulo 2^64, where signed arithmetic
    // could overflow. The two different multipliers keep points such as (1, 0) and (0, 1) apart.
    const std::uint64_t h = noise_test_mix((key + static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL) ^
                                           (static_cast<std::uint64_t>(j) * 0x165667b19e3779f9ULL));
    // The top 53 bits fit a double exactly. Scaled by 2^-52 they lie in [0, 2), so the result runs
    // from -1 to 1 - 2^-52 and never reaches 1.
    return std::ldexp(static_cast<double>(h >> 11), -52) - 1.0;
}

// Maps 0, 0.5 and 1 to themselves with zero slope at both ends; 0.25 gives 0.015625 * 6.625 =
// 0.103515625.
double noise_test_fade(double t) { return t * t * t * (t * (6.0 * t - 15.0) + 10.0); }

TEST(Noise, LatticeValuesAtIntegerPoints) {
    const std::uint64_t key = 0x1234abcdULL;
    const std::int64_t points[][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {-3, -7}, {5, -2}, {-1000000007, 42}};
    for (const auto& p : points)
        EXPECT_EQ(value_noise(key, static_cast<double>(p[0]), static_cast<double>(p[1])),
                  noise_test_lattice(key, p[0], p[1]))
            << p[0] << "," << p[1];
}

TEST(Noise, BlendBetweenLatticePoints) {
    const std::uint64_t key = 77;
    const double points[][2] = {{2.25, -1.75}, {-0.5, -0.5}, {10.9, 3.1}};
    for (const auto& p : points) {
        // Floor rather than a bare cast: -0.5 must fall in cell -1 with fraction 0.5, not in cell
        // 0 with fraction -0.5.
        const auto ix = static_cast<std::int64_t>(std::floor(p[0]));
        const auto iz = static_cast<std::int64_t>(std::floor(p[1]));
        const double fx = noise_test_fade(p[0] - static_cast<double>(ix));
        const double fz = noise_test_fade(p[1] - static_cast<double>(iz));
        const double a = noise_test_lattice(key, ix, iz) +
                         (noise_test_lattice(key, ix + 1, iz) - noise_test_lattice(key, ix, iz)) * fx;
        const double b = noise_test_lattice(key, ix, iz + 1) +
                         (noise_test_lattice(key, ix + 1, iz + 1) - noise_test_lattice(key, ix, iz + 1)) * fx;
        EXPECT_EQ(value_noise(key, p[0], p[1]), a + (b - a) * fz) << p[0] << "," << p[1];
    }
}

TEST(Noise, ResultsStayInRange) {
    for (int i = 0; i < 20000; ++i) {
        // The grid spans x from -40 to 37.7 and z from -25 to 24.82, so cells on both sides of
        // zero are sampled.
        const double x = (i % 211) * 0.37 - 40.0;
        const double z = (i / 211) * 0.53 - 25.0;
        const double v = value_noise(static_cast<std::uint64_t>(i % 7), x, z);
        EXPECT_GE(v, -1.0);
        EXPECT_LT(v, 1.0);
        const double f = fractal_noise(9, 0x21, 4, x, z);
        EXPECT_GE(f, -1.0);
        EXPECT_LT(f, 1.0);
    }
}

TEST(Noise, FractalOctaveKeys) {
    const std::uint64_t seed = 0xfeedULL;
    const std::uint64_t tag = 0x31;
    // The wrapping products k × 0xa0761d6478bd642f for octaves 1 to 4.
    const std::uint64_t steps[4] = {0xa0761d6478bd642fULL, 0x40ec3ac8f17ac85eULL, 0xe162582d6a382c8dULL,
                                    0x81d87591e2f590bcULL};
    const double x = 3.3;
    const double z = -8.6;
    double sum = 0.0;
    double ridge = 0.0;
    double amp = 1.0;
    double freq = 1.0;
    for (const std::uint64_t step : steps) {
        const double n = value_noise(noise_test_mix(seed ^ step ^ tag), x * freq, z * freq);
        sum += amp * n;
        // A ridge peaks at 1 where the noise crosses zero and falls to 0 where its magnitude is 1.
        ridge += amp * ((1.0 - std::fabs(n)) * (1.0 - std::fabs(n)));
        amp *= 0.5;
        freq *= 2.0;
    }
    // The amplitudes 1 + 0.5 + 0.25 + 0.125 add up to 1.875, which brings the sum back to the
    // range of one octave.
    EXPECT_EQ(fractal_noise(seed, tag, 4, x, z), sum / 1.875);
    EXPECT_EQ(ridged_noise(seed, tag, 4, x, z), ridge / 1.875);
    const double two = value_noise(noise_test_mix(seed ^ steps[0] ^ tag), x, z) +
                       0.5 * value_noise(noise_test_mix(seed ^ steps[1] ^ tag), 2 * x, 2 * z);
    // With two octaves the divisor is 1 + 0.5, so it has to follow the octave count.
    EXPECT_EQ(fractal_noise(seed, tag, 2, x, z), two / 1.5);
    // No octaves means an amplitude total of 0; the result must be 0, not 0 / 0.
    EXPECT_EQ(fractal_noise(seed, tag, 0, x, z), 0.0);
}

TEST(Noise, OddCoordinatesDoNotFault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares unequal to itself, so isnan is needed here instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(value_noise(1, nan, 0.0)));
    EXPECT_TRUE(std::isnan(fractal_noise(1, 2, 3, 0.0, nan)));
    // Saturated lattice indices wrap in the hash instead of overflowing.
    const double inf = std::numeric_limits<double>::infinity();
    (void)value_noise(1, -1e300, 1e300);
    (void)value_noise(1, inf, -inf);
}

} // namespace
