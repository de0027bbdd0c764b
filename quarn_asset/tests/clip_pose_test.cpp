#include <quarn_asset/clip_pose.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qa = quarn_asset;

namespace {

using T3 = std::array<std::int32_t, 3>;
using Q4 = std::array<std::int16_t, 4>;

qa::Keyframe tkey(std::uint32_t tick, qa::Interpolation interp, T3 t) {
    qa::Keyframe k;
    k.tick = tick;
    k.interpolation = interp;
    k.translation = t;
    return k;
}

qa::Keyframe qkey(std::uint32_t tick, qa::Interpolation interp, Q4 q) {
    qa::Keyframe k;
    k.tick = tick;
    k.interpolation = interp;
    k.rotation = q;
    return k;
}

// Root plus part 2 ("leg", rest translation (3, 0, 0)) and part 3 without any track.
qa::Asset asset_with(std::vector<qa::Keyframe> keys, std::uint32_t duration = 40, qa::LoopMode mode = qa::LoopMode::Once) {
    qa::Asset a;
    a.parts = {qa::Part::default_root(), qa::Part{2, 1, "leg", {}, 0}, qa::Part{3, 1, "tail", {}, 0}};
    a.parts[1].rest.translation = {3.0f, 0.0f, 0.0f};
    a.clips = {qa::Clip{"walk", duration, mode, {qa::Track{2, std::move(keys)}}, {}}};
    return a;
}

qa::PartPose leg_at(const qa::Asset& a, double t) {
    auto r = qa::sample_clip_pose(a, "walk", t);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->at(2) : qa::PartPose{};
}

// A clip whose leg translation x equals the local time, to observe the time mapping.
qa::Asset clock_asset(std::uint32_t duration, qa::LoopMode mode) {
    const std::int32_t end = std::int32_t(duration) * 256;
    if (duration == 0) return asset_with({tkey(0, qa::Interpolation::Linear, {0, 0, 0})}, 0, mode);
    return asset_with({tkey(0, qa::Interpolation::Linear, {0, 0, 0}), tkey(duration, qa::Interpolation::Step, {end, 0, 0})},
                      duration, mode);
}

} // namespace

TEST(ClipPose, LocalTimeByLoopMode) {
    struct Case {
        std::uint32_t duration;
        qa::LoopMode mode;
        double t;
        float w;
    } cases[] = {
        {40, qa::LoopMode::Once, 100, 40},   {40, qa::LoopMode::Loop, 40, 0},     {40, qa::LoopMode::Loop, 50, 10},
        {40, qa::LoopMode::PingPong, 50, 30}, {40, qa::LoopMode::PingPong, 80, 0}, {40, qa::LoopMode::PingPong, 40, 40},
        {40, qa::LoopMode::Once, -5, 0},     {40, qa::LoopMode::Loop, -0.0, 0},   {40, qa::LoopMode::Once, 12.5, 12.5},
        {0, qa::LoopMode::Once, 17, 0},      {0, qa::LoopMode::Loop, 17, 0},      {0, qa::LoopMode::PingPong, 17, 0},
    };
    for (const auto& c : cases) {
        const auto pose = leg_at(clock_asset(c.duration, c.mode), c.t);
        EXPECT_FLOAT_EQ(pose.transform.translation[0], c.w) << c.duration << " " << int(c.mode) << " " << c.t;
    }
}

TEST(ClipPose, TimeMustBeFinite) {
    const auto a = clock_asset(40, qa::LoopMode::Once);
    for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        auto r = qa::sample_clip_pose(a, "walk", t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid QNVX asset: animation time must be finite");
    }
}

TEST(ClipPose, TranslationChannel) {
    const auto linear = asset_with({tkey(10, qa::Interpolation::Linear, {256, 0, 0}), tkey(20, qa::Interpolation::Step, {512, 0, 0})});
    EXPECT_EQ(leg_at(linear, 15).transform.translation, (std::array<float, 3>{1.5f, 0, 0}));
    EXPECT_EQ(leg_at(linear, 5).transform.translation, (std::array<float, 3>{3.0f, 0, 0})); // rest
    EXPECT_EQ(leg_at(linear, 25).transform.translation, (std::array<float, 3>{2.0f, 0, 0}));
    EXPECT_EQ(leg_at(linear, 10).transform.translation, (std::array<float, 3>{1.0f, 0, 0}));
    const auto step = asset_with({tkey(10, qa::Interpolation::Step, {256, 0, 0}), tkey(20, qa::Interpolation::Step, {512, 0, 0})});
    EXPECT_EQ(leg_at(step, 15).transform.translation, (std::array<float, 3>{1.0f, 0, 0}));
}

TEST(ClipPose, ScaleChannelUsesItsOwnKeys) {
    qa::Keyframe s0;
    s0.tick = 0;
    s0.interpolation = qa::Interpolation::Linear;
    s0.scale = std::array<std::uint16_t, 3>{1024, 1024, 1024};
    qa::Keyframe s1 = s0;
    s1.tick = 20;
    s1.scale = std::array<std::uint16_t, 3>{3072, 1024, 512};
    // A translation-only key between them does not break the scale pair.
    const auto a = asset_with({s0, tkey(10, qa::Interpolation::Step, {0, 0, 0}), s1});
    EXPECT_EQ(leg_at(a, 10).transform.scale, (std::array<float, 3>{2.0f, 1.0f, 0.75f}));
}

TEST(ClipPose, RotationChannel) {
    const Q4 identity{0, 0, 0, 32767};
    const Q4 quarter_z{0, 0, 23170, 23170};
    const auto linear = asset_with({qkey(0, qa::Interpolation::Linear, identity), qkey(10, qa::Interpolation::Linear, quarter_z)});
    EXPECT_EQ(leg_at(linear, 5).transform.rotation, (std::array<float, 4>{0, 0, 0, 1}));

    const auto spherical =
        asset_with({qkey(0, qa::Interpolation::Spherical, identity), qkey(10, qa::Interpolation::Linear, quarter_z)});
    const auto half = leg_at(spherical, 5).transform.rotation;
    const float s = std::sin(0.3926990817f), c = std::cos(0.3926990817f); // 22.5 degrees
    EXPECT_NEAR(half[0], 0.0f, 1e-6f);
    EXPECT_NEAR(half[2], s, 1e-5f);
    EXPECT_NEAR(half[3], c, 1e-5f);
    const auto at_key = leg_at(spherical, 10).transform.rotation;
    EXPECT_NEAR(at_key[2], 0.70710678f, 1e-6f);
    EXPECT_NEAR(at_key[3], 0.70710678f, 1e-6f);
}

TEST(ClipPose, OppositeQuaternionsKeepOneOrientation) {
    const Q4 q{12000, 0, 0, 30489};
    const Q4 minus{-12000, 0, 0, -30489};
    const auto a = asset_with({qkey(0, qa::Interpolation::Spherical, q), qkey(10, qa::Interpolation::Step, minus)});
    const auto first = leg_at(a, 0).transform.rotation;
    for (double t : {2.5, 5.0, 7.5, 9.9}) {
        const auto r = leg_at(a, t).transform.rotation;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], first[i], 1e-6f) << t;
    }
}

TEST(ClipPose, VisibilityAndUntrackedParts) {
    qa::Keyframe hide;
    hide.tick = 10;
    hide.visibility = false;
    const auto a = asset_with({hide});
    auto before = qa::sample_clip_pose(a, "walk", 9.5).value();
    auto after = qa::sample_clip_pose(a, "walk", 10).value();
    EXPECT_TRUE(before.at(2).visible);
    EXPECT_FALSE(after.at(2).visible);
    EXPECT_EQ(after.at(2).transform, a.parts[1].rest);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at(3), (qa::PartPose{a.parts[2].rest, true}));
    EXPECT_EQ(after.at(1), (qa::PartPose{qa::Transform{}, true}));
}

TEST(ClipPose, ClipLookupAndValidation) {
    auto a = clock_asset(40, qa::LoopMode::Once);
    EXPECT_EQ(qa::sample_clip_pose(a, "run", 0).error().text(), "clip run not found");
    a.clips[0].tracks[0].keys[1].tick = 50; // beyond the duration
    EXPECT_EQ(qa::sample_clip_pose(a, "walk", 0).error().text(),
              "animation keys must be strictly ordered within clip duration");
    a.parts.clear();
    EXPECT_EQ(qa::sample_clip_pose(a, "walk", 0).error().text(), "part hierarchy must begin with root part 1");
}
