/*
 * Checks the small value types: the day clock, player input, packed rotations and motion poses.
 * The tests are mostly tables of edge values, since the rules differ by type: input movement is
 * repaired, while a rotation or a translation with a non-finite part is refused. Floating point
 * results are compared exactly except for the yaw.
 */
#include <quarn_core/motion_pose.hpp>
#include <quarn_core/player_input.hpp>
#include <quarn_core/time_of_day.hpp>

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace qc = quarn_core;

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
} // namespace

// A length from 3600 to 5184000 is valid, both ends included, and the offset must be below the
// length.
TEST(DayClock, ValidityBounds) {
    struct Case {
        std::uint32_t length, offset;
        bool valid;
    } cases[] = {
        {3599, 0, false},     {3600, 0, true},           {3600, 3599, true}, {3600, 3600, false},
        {5184000, 5183999, true}, {5184001, 0, false},   {0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ((qc::DayClock{c.length, c.offset}.is_valid()), c.valid) << c.length << " " << c.offset;
}

// The offset is added before dividing: 2699 + 900 = 3599 is the last second of day 0, and 2700 +
// 900 = 3600 starts day 1 at fraction 0.
TEST(DayClock, DayNumberAndFraction) {
    const qc::DayClock clock{3600, 900};
    struct Case {
        std::uint64_t t;
        std::uint64_t day;
        double fraction;
    } cases[] = {
        {0, 0, 0.25},
        {2699, 0, 3599.0 / 3600.0},
        {2700, 1, 0.0},
        {6300, 2, 0.0},
        // t + offset passes 2^64: 18446744073709552515 = 5124095576030431 days and 915 s.
        {UINT64_MAX, 5124095576030431, 915.0 / 3600.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clock.day_number(c.t), c.day) << c.t;
        EXPECT_EQ(clock.time_of_day(c.t), c.fraction) << c.t;
    }
}

// Movement is clamped to -1..1 per axis with NaN turned into 0, while the view keeps its raw
// values, NaN included.
TEST(PlayerInput, MovementIsNormalisedAndTheRestCarried) {
    const auto input = qc::PlayerInput::create({kNaN, 2.5f, -7.0f}, {kNaN, 3.0f, -9.0f}, {1, 2, 3, 4});
    EXPECT_EQ(input.movement, (std::array<float, 3>{0.0f, 1.0f, -1.0f}));
    EXPECT_TRUE(std::isnan(input.view[0]));
    EXPECT_EQ(input.view[1], 3.0f);
    EXPECT_EQ(input.view[2], -9.0f);
    EXPECT_EQ(input.buttons, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

    // Infinity becomes 0 and is not clamped to 1, so a broken axis means no movement.
    const auto edges = qc::PlayerInput::create({kInf, -kInf, 0.5f}, {}, {});
    EXPECT_EQ(edges.movement, (std::array<float, 3>{0.0f, 0.0f, 0.5f}));
}

// The finite cases fit atan2(x, -z): looking along -z is 0 and along +x is a quarter turn. The y
// part has no effect, and a zero or non-finite x or z direction gives 0.
TEST(PlayerInput, Yaw) {
    const float half_pi = std::numbers::pi_v<float> / 2;
    struct Case {
        std::array<float, 3> view;
        float yaw;
    } cases[] = {
        {{0, 0, 0}, 0.0f},   {{kInf, 0, 1}, 0.0f},       {{0, 0, kNaN}, 0.0f}, {{1, 0, 0}, half_pi},
        {{0, 0, -1}, 0.0f},  {{-1, 5, 0}, -half_pi},     {{0, 9, 1}, std::numbers::pi_v<float>},
        {{1, 0, -1}, std::numbers::pi_v<float> / 4},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(qc::PlayerInput::create({}, c.view, {}).yaw(), c.yaw) << c.view[0] << "," << c.view[2];
}

TEST(PackRotation, Cases) {
    using P = qc::PackedRotation;
    struct Case {
        std::array<float, 4> q;
        std::optional<P> packed;
    } cases[] = {
        {{0, 0, 0, 1}, P{0, 0, 0, 32767}},
        {{0, 0, 0, 0}, std::nullopt},
        {{kInf, 0, 0, 1}, std::nullopt},
        {{kNaN, 0, 0, 1}, std::nullopt},
        {{1e-8f, 0, 0, 0}, std::nullopt},
        {{1, 1, 1, 1}, P{16384, 16384, 16384, 16384}},
        {{-1, -1, -1, -1}, P{-16384, -16384, -16384, -16384}},
        {{0, -2, 0, 0}, P{0, -32767, 0, 0}},
        {{3, 0, 4, 0}, P{19660, 0, 26214, 0}},  // 0.6 and 0.8 of 32767: 19660.2, 26213.6
    };
    for (const Case& c : cases)
        EXPECT_EQ(qc::pack_rotation_i16x4(c.q[0], c.q[1], c.q[2], c.q[3]), c.packed) << c.q[0] << "," << c.q[3];
    EXPECT_EQ(qc::unpack_rotation_i16x4({0, -32767, 32767, 16384}),
              (std::array<float, 4>{0.0f, -1.0f, 1.0f, 16384.0f / 32767.0f}));
}

TEST(MotionPose, RefusesNonFiniteTranslation) {
    // -32768 lies outside the ±32767 that a unit component scales to, so it shows that the
    // rotation passes through as given.
    const qc::PackedRotation odd{-32768, 5, 0, 0};  // not examined
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(qc::MotionPose::create({nan, 0, 0}, odd).has_value());
    EXPECT_FALSE(qc::MotionPose::create({0, -inf, 0}, odd).has_value());
    EXPECT_FALSE(qc::MotionPose::create({0, 0, inf}, odd).has_value());
    // Finiteness is the sole condition; even -2e300 is accepted.
    const auto pose = qc::MotionPose::create({1.5, -2e300, 0}, odd);
    ASSERT_TRUE(pose.has_value());
    EXPECT_EQ(pose->translation, (std::array<double, 3>{1.5, -2e300, 0}));
    EXPECT_EQ(pose->rotation, odd);
}
