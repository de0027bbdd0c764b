/*
 * Pins the ice rules to exact numbers: the seeded draw, the chance that turns a rate into yes or
 * no, the packed box extents and the freeze delay. The chance cases reuse two samples whose draws
 * the first test fixes, so if the mix changes, their expected outcomes must be worked out again.
 */
#include <quarn_sim/ice/ice.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>

namespace quarn_sim {
namespace {

constexpr float kIceRulesDt = 1.0f / 60.0f;

IceBreakSample ice_rules_sample(std::uint64_t seed, std::uint64_t tick, std::uint64_t player, std::int64_t x,
                                std::int64_t y, std::int64_t z, std::uint32_t thickness = 1, bool cracked = false,
                                bool moving = false) {
    return {seed, tick, player, x, y, z, thickness, cracked, moving};
}

TEST(IceRules, DrawFollowsTheSeededMix) {
    // Values computed apart from this code, with arbitrary-precision integers.
    EXPECT_EQ(ice_break_draw(ice_rules_sample(0, 1, 1, 0, 0, 0)), 0.3335800922327773);
    EXPECT_EQ(ice_break_draw(ice_rules_sample(42, 1000, 7, -3, 12, 5)), 0.6638105402902169);
    // Only the tick differs, so the same player on the same cell gets a new draw on the next tick.
    EXPECT_NE(ice_break_draw(ice_rules_sample(42, 1001, 7, -3, 12, 5)),
              ice_break_draw(ice_rules_sample(42, 1000, 7, -3, 12, 5)));
    // Widened to double, the float step is slightly more than 1/60, which decides the rounding in
    // FreezeDelayInTicks.
    EXPECT_EQ(static_cast<double>(kIceRulesDt), 0.01666666753590107);
}

TEST(IceRules, ChanceAgainstTheDraw) {
    struct Case {
        const char* what;
        // `cracked` is the rate stored in break_rate, not the sample's flag. With factor 2, rate
        // 15 counts as 30 when moving: p = 0.393, above the draw 0.334. Walking leaves p = 1 -
        // exp(-0.25) = 0.221, below it.
        double thin, thick, cracked, factor;
        IceBreakSample sample;
        bool gives_way;
    };
    // p = 1 - exp(-0.5) = 0.3934693561038859 for rate 30 over one tick.
    const Case cases[] = {
        {"p above the first draw", 30, 0, 0, 1, ice_rules_sample(0, 1, 1, 0, 0, 0), true},
        {"p below the second draw", 30, 0, 0, 1, ice_rules_sample(42, 1000, 7, -3, 12, 5), false},
        {"thick rate on two cells", 0, 30, 0, 1, ice_rules_sample(0, 1, 1, 0, 0, 0, 2), true},
        {"thin rate unused on two cells", 30, 0, 0, 1, ice_rules_sample(0, 1, 1, 0, 0, 0, 2), false},
        {"three cells never", 1e12, 1e12, 0, 1, ice_rules_sample(0, 1, 1, 0, 0, 0, 3), false},
        {"cracked rate at any thickness", 0, 0, 1e12, 1, ice_rules_sample(0, 1, 1, 0, 0, 0, 6, true), true},
        {"cracked ignores the thin rate", 1e12, 1e12, 0, 1, ice_rules_sample(0, 1, 1, 0, 0, 0, 1, true), false},
        {"running doubles rate 15", 15, 0, 0, 2, ice_rules_sample(0, 1, 1, 0, 0, 0, 1, false, true), true},
        {"walking at rate 15", 15, 0, 0, 2, ice_rules_sample(0, 1, 1, 0, 0, 0, 1, false, false), false},
        {"NaN rate never", std::nan(""), 0, 0, 1, ice_rules_sample(0, 1, 1, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        IceSettings s;
        s.crack_rate_thin = c.thin;
        s.crack_rate_thick = c.thick;
        s.break_rate = c.cracked;
        s.running_factor = c.factor;
        EXPECT_EQ(ice_break_chance(s, c.sample, kIceRulesDt), c.gives_way) << c.what;
    }
}

TEST(IceRules, RateZeroNeverAndHugeRateAlways) {
    // Relies on the default settings giving no chance to uncracked ice of thickness 1. At 1e12 the
    // exponential vanishes, so p is 1.
    IceSettings zero;
    IceSettings huge;
    huge.crack_rate_thin = 1e12;
    for (std::uint64_t tick = 1; tick <= 2000; ++tick) {
        const auto sample = ice_rules_sample(99, tick, 3, 4, 5, 6);
        ASSERT_FALSE(ice_break_chance(zero, sample, kIceRulesDt)) << tick;
        ASSERT_TRUE(ice_break_chance(huge, sample, kIceRulesDt)) << tick;
    }
}

TEST(IceRules, BoxExtentsPackByAxisOrder) {
    struct Case {
        std::array<std::size_t, 3> order;
        std::array<std::int64_t, 3> high, low;
        // The lowest byte belongs to order[0]. An extent is high - low + 1, held within 1 to 255:
        // 300 packs as ff, -9 as 01. The last case must reach ff although its difference does not
        // fit in 64 signed bits.
        std::uint32_t packed;
    };
    const Case cases[] = {
        {{0, 1, 2}, {5, 6, 7}, {5, 6, 7}, 0x010101},
        {{0, 1, 2}, {299, 0, 0}, {0, 0, 0}, 0x0101ff},
        {{0, 1, 2}, {2, 3, 4}, {0, 0, 0}, 0x050403},
        {{2, 1, 0}, {2, 3, 4}, {0, 0, 0}, 0x030405},
        {{0, 1, 2}, {-5, 0, 0}, {5, 0, 0}, 0x010101},
        {{0, 1, 2}, {std::numeric_limits<std::int64_t>::max(), 0, 0}, {std::numeric_limits<std::int64_t>::min(), 0, 0},
         0x0101ff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ice_box_extents(c.order, c.high, c.low), c.packed) << c.order[0] << c.order[1] << c.order[2];
    EXPECT_THROW((void)ice_box_extents({0, 3, 2}, {1, 1, 1}, {0, 0, 0}), quarn_core::InvariantError);
}

TEST(IceRules, FreezeDelayInTicks) {
    struct Case {
        double seconds;
        std::uint64_t ticks;
    };
    // 10 / 0.01666666753590107 is 599.99997, and dropping the fraction gives 599. A delay too long
    // for 64 bits stops at the largest value.
    const Case cases[] = {{10.0, 599},
                          {1.0, 59},
                          {0.0, 0},
                          {-3.0, 0},
                          {std::nan(""), 0},
                          {1e30, std::numeric_limits<std::uint64_t>::max()}};
    for (const Case& c : cases) {
        IceSettings s;
        s.freeze_delay = c.seconds;
        EXPECT_EQ(freeze_delay_ticks(s), c.ticks) << c.seconds;
    }
}

} // namespace
} // namespace quarn_sim
