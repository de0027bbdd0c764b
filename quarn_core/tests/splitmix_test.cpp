/*
 * Compares the SplitMix64 functions with known outputs, both as a stream with state and as
 * stateless calls.
 */
#include <quarn_core/splitmix.hpp>

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace quarn_core;

TEST(SplitMix, StreamFromZeroMatchesTheReferenceGenerator) {
    // The first outputs of the reference SplitMix64 seeded with 0.
    const std::uint64_t expected[] = {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL,
                                      0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL};
    std::uint64_t state = 0;
    for (const std::uint64_t value : expected)
        EXPECT_EQ(splitmix_next(state), value);
    // Each call adds the gamma once, modulo 2^64, and nothing else changes the state.
    EXPECT_EQ(state, 4 * kSplitMixGamma);
}

TEST(SplitMix, OutputFunctionAndStatelessStep) {
    EXPECT_EQ(mix64(0), 0u);
    EXPECT_EQ(mix64(1), 0x5692161D100B05E5ULL);
    EXPECT_EQ(mix64(~0ULL), 0xB4D055FCF2CBBD7BULL);
    EXPECT_EQ(mix64(kSplitMixGamma), 0xE220A8397B1DCDAFULL);
    // Seeded with 42, as the benchmarks' streams are.
    EXPECT_EQ(splitmix(42), 0xBDD732262FEB6E95ULL);
    // Adding the gamma to the seed gives the stream's second output, so any position can be
    // reached directly.
    EXPECT_EQ(splitmix(42 + kSplitMixGamma), 0x28EFE333B266F103ULL);
    // Also requires mix64 to work at compile time.
    static_assert(mix64(kSplitMixGamma) == 0xE220A8397B1DCDAFULL);
}

} // namespace
