/*
 * Checks how a world clock in milliseconds becomes a calendar reading and sky lighting, and how
 * material tables follow the seasons. The lighting tests pass a clock and a day description to
 * time_of_day_lighting and compare the returned record with fixed numbers. Clock 0 is 06:00, so in
 * the 72,000 ms day noon falls at 18,000 and midnight at 54,000. The season tests call step
 * repeatedly on the same SeasonBlend, because each result depends on the weights that earlier
 * calls left behind.
 */
#include <quarn_client/window/day_cycle.hpp>

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace qw = quarn_client::window;

namespace {

// Expected values written to four decimals can be off by 0.00005 from rounding alone, so the
// tolerance has to stay above that.
constexpr float kDayCycleTol = 1e-4f;

void day_cycle_expect_near(const std::array<float, 3>& got, const std::array<float, 3>& want, float tol = kDayCycleTol) {
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

using DayCycleBytes = std::array<std::uint8_t, 3>;

} // namespace

TEST(DayCycle, DawnOfTheFirstDay) {
    const qw::DayCycle c = qw::time_of_day_lighting(0, qw::kDefaultWindowDay);
    EXPECT_EQ(c.day, 0u);
    EXPECT_EQ(c.hour, 6);
    EXPECT_EQ(c.minute, 0);
    EXPECT_FLOAT_EQ(c.moon_phase, 0.5f);
    // Directions point the way the light travels, not towards the body: at noon the sun gives {0,
    // -1, 0}. At dawn it shines towards -x, and the full moon, standing opposite, shines towards
    // +x.
    day_cycle_expect_near(c.lighting.sun_direction, {-1, 0, 0});
    // The noon peak is 5.0, so dividing by it leaves the ramp alone: 1.9128 / 5 = 0.38256.
    EXPECT_NEAR(c.lighting.sun_intensity, 1.9128f, kDayCycleTol);
    EXPECT_NEAR(c.lighting.sun_intensity / 5.0f, 0.3826f, kDayCycleTol);  // the day ramp
    EXPECT_NEAR(c.lighting.sun_enabled, 0.7407f, kDayCycleTol);
    EXPECT_EQ(c.lighting.exposure, 1.0f);
    EXPECT_EQ(c.lighting.sun_angular_diameter_deg, 1.0f);
    day_cycle_expect_near(c.lighting.sun_color, {1, 0.7069f, 0.5219f});
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into more macro arguments.
    EXPECT_EQ(c.lighting.horizon_srgb, (DayCycleBytes{178, 104, 81}));
    day_cycle_expect_near(c.lighting.moon_direction, {1, 0, 0});
    EXPECT_NEAR(c.lighting.moon_intensity, 0.0476f, kDayCycleTol);
    EXPECT_NEAR(c.lighting.moon_visibility, 0.4023f, kDayCycleTol);
}

TEST(DayCycle, NoonAndMidnight) {
    const qw::DayCycle noon = qw::time_of_day_lighting(18'000, qw::kDefaultWindowDay);
    EXPECT_EQ(noon.hour, 12);
    EXPECT_EQ(noon.minute, 0);
    day_cycle_expect_near(noon.lighting.sun_direction, {0, -1, 0});
    EXPECT_NEAR(noon.lighting.sun_intensity, 5.0f, kDayCycleTol);
    day_cycle_expect_near(noon.lighting.sun_color, {1, 0.96f, 0.88f});
    day_cycle_expect_near(noon.lighting.sky_color, {0.3f, 0.4f, 0.6f});
    day_cycle_expect_near(noon.lighting.ground_color, {0.14f, 0.13f, 0.11f});
    EXPECT_EQ(noon.lighting.horizon_srgb, (DayCycleBytes{120, 170, 220}));
    EXPECT_EQ(noon.lighting.moon_intensity, 0.0f);  // the full moon is below the horizon
    EXPECT_EQ(noon.lighting.moon_visibility, 0.0f);

    const qw::DayCycle midnight = qw::time_of_day_lighting(54'000, qw::kDefaultWindowDay);
    EXPECT_EQ(midnight.hour, 0);
    EXPECT_EQ(midnight.minute, 0);
    EXPECT_NEAR(midnight.lighting.sun_intensity, 0.0f, kDayCycleTol);
    EXPECT_NEAR(midnight.lighting.sun_enabled, 0.0f, kDayCycleTol);
    // The full moon lifts each channel by 0.035 over the moonless night colour {0.075, 0.095,
    // 0.16} that the new moon test expects.
    day_cycle_expect_near(midnight.lighting.sky_color, {0.11f, 0.13f, 0.195f});
    EXPECT_EQ(midnight.lighting.horizon_srgb, (DayCycleBytes{8, 13, 32}));
    EXPECT_NEAR(midnight.lighting.moon_intensity, 0.11f, kDayCycleTol);
    EXPECT_NEAR(midnight.lighting.moon_visibility, 1.0f, kDayCycleTol);
}

TEST(DayCycle, NewMoonOnTheFifthDayGivesNoMoonlight) {
    // Four whole days plus 18 hours. Midnight still belongs to day 4, because the day number turns
    // at 06:00 and not at 00:00. The phase starts at 0.5 and gains 1/8 a day, so 0.5 + 4/8 reaches
    // 1 and wraps to 0.
    const qw::DayCycle c = qw::time_of_day_lighting(288'000 + 54'000, qw::kDefaultWindowDay);
    EXPECT_EQ(c.day, 4u);
    EXPECT_EQ(c.moon_phase, 0.0f);
    EXPECT_EQ(c.lighting.moon_phase, 0.0f);
    EXPECT_EQ(c.lighting.moon_intensity, 0.0f);
    EXPECT_EQ(c.lighting.moon_visibility, 0.0f);
    // Without moonlight the night sky is the bare ramp.
    day_cycle_expect_near(c.lighting.sky_color, {0.075f, 0.095f, 0.16f});
}

TEST(DayCycle, MoonPhaseRunsThroughEightDays) {
    const std::array<float, 8> phases{0.5f, 0.625f, 0.75f, 0.875f, 0.0f, 0.125f, 0.25f, 0.375f};
    // Sixteen days cover the cycle twice, so the wrap from 0.375 back to 0.5 is checked as well.
    // The extra 100 ms keeps each sample just inside its day.
    for (std::uint64_t d = 0; d < 16; ++d)
        EXPECT_FLOAT_EQ(qw::time_of_day_lighting(d * 72'000 + 100, qw::kDefaultWindowDay).moon_phase, phases[d % 8])
            << "day " << d;
}

TEST(DayCycle, OffsetOfOneDayIsTheNextDay) {
    const quarn_core::DayClock shifted{72'000, 72'000};
    // The samples include the first and the last millisecond of a day, where an offset handled
    // wrongly would show up as a wrong day number.
    for (std::uint64_t clock : {0ull, 5'000ull, 18'000ull, 54'000ull, 71'999ull}) {
        const qw::DayCycle a = qw::time_of_day_lighting(clock, qw::kDefaultWindowDay);
        const qw::DayCycle b = qw::time_of_day_lighting(clock, shifted);
        EXPECT_EQ(b.day, a.day + 1) << clock;
        // Compared without a tolerance: a whole-day offset may change the day number but not a
        // single bit of the time within the day.
        EXPECT_EQ(b.day_fraction, a.day_fraction) << clock;
        EXPECT_EQ(b.lighting.sun_direction, a.lighting.sun_direction) << clock;
        EXPECT_EQ(b.lighting.horizon_srgb, a.lighting.horizon_srgb) << clock;
        EXPECT_EQ(b.hour, a.hour);
        EXPECT_EQ(b.minute, a.minute);
    }
}

TEST(DayCycle, ClockReadsHoursAndMinutes) {
    struct Row {
        std::uint64_t clock;
        std::uint8_t hour, minute;
    };
    // 50 ms of world time is one minute of a 72 s day.
    for (const Row& r : {Row{36'000, 18, 0}, Row{71'950, 5, 59}, Row{50, 6, 1}, Row{49, 6, 0}, Row{72'000 + 3'050, 7, 1}}) {
        // Partial minutes are cut off, so 49 ms still reads 06:00. Clock 71,950 is 1,439 minutes
        // after 06:00, which is 05:59, and 75,050 is 61 minutes into the second day, which is
        // 07:01.
        const qw::DayCycle c = qw::time_of_day_lighting(r.clock, qw::kDefaultWindowDay);
        EXPECT_EQ(c.hour, r.hour) << r.clock;
        EXPECT_EQ(c.minute, r.minute) << r.clock;
    }
}

namespace {

// Builds a blend with one identical base material per class entry, since the two vectors are
// matched by index.
qw::SeasonBlend day_cycle_blend(std::vector<std::uint8_t> classes) {
    qw::SeasonBlend blend;
    for (std::size_t i = 0; i < classes.size(); ++i)
        blend.base_materials.push_back({{0.2f, 0.6f, 0.1f}, 0.7f, 0.0f, 0.0f, 1.0f, 0.1f});
    // Moved only after the loop, which still needs the size of the vector.
    blend.classes = std::move(classes);
    return blend;
}

} // namespace

TEST(DayCycleSeasonBlend, FirstUseSnapsThenEqualTargetGivesNothing) {
    qw::SeasonBlend blend = day_cycle_blend({0, 4});
    const qw::SeasonWeights winter{0, 0, 0, 1};
    // The step of 0.001 is far too small to reach winter, yet the first call takes the target over
    // at once instead of fading in.
    const auto first = blend.step(winter, 0.001f);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(blend.applied);
    EXPECT_EQ(blend.current, winter);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_NE((*first)[0].albedo, blend.base_materials[0].albedo);
    EXPECT_EQ((*first)[0].roughness, 0.7f);
    EXPECT_EQ((*first)[0].jitter, 0.1f);
    EXPECT_EQ((*first)[1], blend.base_materials[1]);  // not seasonal: copied
    EXPECT_FALSE(blend.step(winter, 0.25f).has_value());
}

TEST(DayCycleSeasonBlend, SummerToAutumnGivesATableEverySecondCall) {
    qw::SeasonBlend blend = day_cycle_blend({0});
    ASSERT_TRUE(blend.step({0, 1, 0, 0}, 0.01f).has_value());
    const qw::SeasonWeights autumn{0, 0, 1, 0};
    std::vector<int> tables;
    // Each call shifts the weights by 0.01. One such change since the last table is too small to
    // report, two are enough, so tables come on the even calls and the tenth leaves autumn at 0.1.
    for (int call = 1; call <= 10; ++call)
        if (blend.step(autumn, 0.01f))
            tables.push_back(call);
    EXPECT_EQ(tables, (std::vector<int>{2, 4, 6, 8, 10}));
    EXPECT_NEAR(blend.last_applied[2], 0.1f, 1e-6f);
}

TEST(DayCycleSeasonBlend, ArrivalBelowTheThresholdStillGivesTheFinalTable) {
    qw::SeasonBlend blend = day_cycle_blend({1});
    ASSERT_TRUE(blend.step({0, 1, 0, 0}, 1.0f).has_value());
    // A change of 0.01 alone gives no table during a longer fade. Here it completes the move, so a
    // table must still come, or the materials would stay slightly short of the target.
    const qw::SeasonWeights near{0, 0.99f, 0.01f, 0};
    const auto table = blend.step(near, 1.0f);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(blend.last_applied, near);
    EXPECT_FALSE(blend.step(near, 1.0f).has_value());
}

TEST(DayCycleSeasonBlend, NoSeasonalMaterialNeverGivesATable) {
    // Class 4 is not seasonal. With nothing to recolour, even the snap of the first call is left
    // out and applied stays false.
    for (auto classes : {std::vector<std::uint8_t>{4, 4, 4}, std::vector<std::uint8_t>{}}) {
        qw::SeasonBlend blend = day_cycle_blend(classes);
        EXPECT_FALSE(blend.step({0, 0, 0, 1}, 1.0f).has_value());
        EXPECT_FALSE(blend.step({1, 0, 0, 0}, 1.0f).has_value());
        EXPECT_FALSE(blend.applied);
    }
}
