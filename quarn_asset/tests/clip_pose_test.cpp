/*
 * Checks how a named clip and a time turn into a pose per part, with assets built in memory by
 * small helpers. Early tests sample a two-key or three-key track on part 2 and compare against
 * hand-worked values for the time mapping and each channel, then for lookup and validation errors.
 * Later ones cut a track down to the keys around the sampled time by a plain linear scan, and
 * require the full track to give the identical pose, both through the one-off function and through
 * a reusable sampler. Raw key values are fixed point: 256 is 1.0 in translation, 1024 is 1.0 in
 * scale.
 */
#include <quarn_asset/clip_pose.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qa = quarn_asset;

namespace {

using T3 = std::array<std::int32_t, 3>;
using Q4 = std::array<std::int16_t, 4>;

// Sets the translation channel alone; channels are optionals, so a key can take part in one
// channel and be passed over by the others.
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
    // A nonzero rest lets a test tell a fallback to the rest pose from a keyed translation of
    // zero.
    a.parts[1].rest.translation = {3.0f, 0.0f, 0.0f};
    a.clips = {qa::Clip{"walk", duration, mode, {qa::Track{2, std::move(keys)}}, {}}};
    return a;
}

// A failed sample is recorded without ending the test, and a default pose is returned so that the
// caller's comparison can still run. The pose is looked up by part id, not by position.
qa::PartPose leg_at(const qa::Asset& a, double t) {
    auto r = qa::sample_clip_pose(a, "walk", t);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->at(2) : qa::PartPose{};
}

// A clip whose leg translation x equals the local time, to observe the time mapping.
qa::Asset clock_asset(std::uint32_t duration, qa::LoopMode mode) {
    // With 256 raw units to 1.0, the last key at tick 40 holds 10240, which is 40.0, so linear
    // blending at local time 12.5 reads 12.5.
    const std::int32_t end = std::int32_t(duration) * 256;
    // With zero duration both keys would fall on tick 0 and break the strict ordering that
    // validation demands, so one key is used.
    if (duration == 0) return asset_with({tkey(0, qa::Interpolation::Linear, {0, 0, 0})}, 0, mode);
    return asset_with({tkey(0, qa::Interpolation::Linear, {0, 0, 0}), tkey(duration, qa::Interpolation::Step, {end, 0, 0})},
                      duration, mode);
}

} // namespace

// Once clamps to the clip, so 100 gives 40 and -5 gives 0. Loop wraps, so 50 gives 10 and the end
// tick 40 already gives 0. PingPong folds back over a period of 80, so 50 gives 30, 40 stays 40
// and 80 returns to 0. A zero duration gives 0 in all three modes.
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
        // message() puts the asset prefix before the reason, while text(), used in later tests,
        // gives the reason alone.
        EXPECT_EQ(r.error().message(), "invalid QNVX asset: animation time must be finite");
    }
}

TEST(ClipPose, TranslationChannel) {
    const auto linear = asset_with({tkey(10, qa::Interpolation::Linear, {256, 0, 0}), tkey(20, qa::Interpolation::Step, {512, 0, 0})});
    // Tick 15 is halfway between raw 256 and 512, that is between 1.0 and 2.0.
    EXPECT_EQ(leg_at(linear, 15).transform.translation, (std::array<float, 3>{1.5f, 0, 0}));
    EXPECT_EQ(leg_at(linear, 5).transform.translation, (std::array<float, 3>{3.0f, 0, 0})); // rest
    // After the last key its value is held, whereas before the first key the part stays at rest.
    EXPECT_EQ(leg_at(linear, 25).transform.translation, (std::array<float, 3>{2.0f, 0, 0}));
    EXPECT_EQ(leg_at(linear, 10).transform.translation, (std::array<float, 3>{1.0f, 0, 0}));
    const auto step = asset_with({tkey(10, qa::Interpolation::Step, {256, 0, 0}), tkey(20, qa::Interpolation::Step, {512, 0, 0})});
    // The earlier key's mode governs the segment: Step holds 1.0 until tick 20 is reached.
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
    // Tick 10 is the midpoint of the scale keys at 0 and 20: raw x is (1024 + 3072) / 2 = 2048, or
    // 2.0, and raw z is (1024 + 512) / 2 = 768, or 0.75.
    EXPECT_EQ(leg_at(a, 10).transform.scale, (std::array<float, 3>{2.0f, 1.0f, 0.75f}));
}

TEST(ClipPose, RotationChannel) {
    const Q4 identity{0, 0, 0, 32767};
    // Components run x, y, z, w, so this is a 90 degree turn about z.
    const Q4 quarter_z{0, 0, 23170, 23170};
    const auto linear = asset_with({qkey(0, qa::Interpolation::Linear, identity), qkey(10, qa::Interpolation::Linear, quarter_z)});
    // Linear does not blend rotations: the earlier key's rotation is held exactly, and it takes
    // Spherical to interpolate.
    EXPECT_EQ(leg_at(linear, 5).transform.rotation, (std::array<float, 4>{0, 0, 0, 1}));

    const auto spherical =
        asset_with({qkey(0, qa::Interpolation::Spherical, identity), qkey(10, qa::Interpolation::Linear, quarter_z)});
    const auto half = leg_at(spherical, 5).transform.rotation;
    // Half of the 90 degree turn is 45 degrees, and a quaternion stores half the angle, hence
    // 22.5.
    const float s = std::sin(0.3926990817f), c = std::cos(0.3926990817f); // 22.5 degrees
    EXPECT_NEAR(half[0], 0.0f, 1e-6f);
    EXPECT_NEAR(half[2], s, 1e-5f);
    EXPECT_NEAR(half[3], c, 1e-5f);
    const auto at_key = leg_at(spherical, 10).transform.rotation;
    // 23170 / 32767 is about 0.707114, some 7e-6 too large for this tolerance, so the sampled
    // quaternion has to be brought to unit length.
    EXPECT_NEAR(at_key[2], 0.70710678f, 1e-6f);
    EXPECT_NEAR(at_key[3], 0.70710678f, 1e-6f);
}

// A quaternion and its negation describe the same orientation, so nothing should move between
// these keys. Blending the components without first aligning the signs would pass through zero at
// tick 5. The comparison is by component, so a negated result would fail too.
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
    // A visibility key takes effect on its own tick; before the first one the part is visible.
    auto after = qa::sample_clip_pose(a, "walk", 10).value();
    EXPECT_TRUE(before.at(2).visible);
    EXPECT_FALSE(after.at(2).visible);
    EXPECT_EQ(after.at(2).transform, a.parts[1].rest);
    ASSERT_EQ(after.size(), 3u);
    // A part without a track still appears in the pose, at rest and visible.
    EXPECT_EQ(after.at(3), (qa::PartPose{a.parts[2].rest, true}));
    EXPECT_EQ(after.at(1), (qa::PartPose{qa::Transform{}, true}));
}

TEST(ClipPose, ClipLookupAndValidation) {
    auto a = clock_asset(40, qa::LoopMode::Once);
    EXPECT_EQ(qa::sample_clip_pose(a, "run", 0).error().text(), "clip run not found");
    a.clips[0].tracks[0].keys[1].tick = 50; // beyond the duration
    // Sampling at time 0 still fails on the key at tick 50, so validation covers the whole track
    // and not just the keys in use.
    EXPECT_EQ(qa::sample_clip_pose(a, "walk", 0).error().text(),
              "animation keys must be strictly ordered within clip duration");
    a.parts.clear();
    // The bad key is still there, so this also fixes the order of the checks: the part hierarchy
    // is reported before the keys.
    EXPECT_EQ(qa::sample_clip_pose(a, "walk", 0).error().text(), "part hierarchy must begin with root part 1");
}

namespace {

// The channel numbers must match those scanned_brackets uses when it copies values: 0 translation,
// 1 scale, 2 rotation, 3 visibility.
bool carries(const qa::Keyframe& k, int channel) {
    switch (channel) {
    case 0: return k.translation.has_value();
    case 1: return k.scale.has_value();
    case 2: return k.rotation.has_value();
    default: return k.visibility.has_value();
    }
}

// The same track cut down, by a scan of every key, to the keys that bracket w in each channel (the
// last at or before w and, but for visibility, the first after it), each carrying only the channels
// it brackets. Any search over it finds exactly those keys.
std::vector<qa::Keyframe> scanned_brackets(const std::vector<qa::Keyframe>& keys, double w) {
    // Keying by tick merges channels that pick the same key and returns the keys in the strictly
    // rising order that validation requires.
    std::map<std::uint32_t, qa::Keyframe> kept;
    for (int channel = 0; channel < 4; ++channel) {
        const qa::Keyframe* earlier = nullptr;
        const qa::Keyframe* later = nullptr;
        for (const qa::Keyframe& k : keys) {
            if (!carries(k, channel)) continue;
            // Relies on keys in rising tick order: earlier is overwritten until the last match,
            // later is set once. For the mixed-channel case below at 11.25, translation and
            // rotation pick 9 and 20, scale picks 4 and 20, and visibility picks 7, so ticks 4, 7,
            // 9 and 20 are kept.
            if (double(k.tick) <= w) earlier = &k;
            else if (!later) later = &k;
        }
        for (const qa::Keyframe* k : {earlier, channel == 3 ? nullptr : later}) {
            if (!k) continue;
            auto [it, fresh] = kept.try_emplace(k->tick);
            qa::Keyframe& out = it->second;
            out.tick = k->tick;
            out.interpolation = k->interpolation;
            if (channel == 0) out.translation = k->translation;
            if (channel == 1) out.scale = k->scale;
            if (channel == 2) out.rotation = k->rotation;
            if (channel == 3) out.visibility = k->visibility;
        }
    }
    std::vector<qa::Keyframe> out;
    for (auto& [tick, k] : kept) {
        // A spherical key kept for another channel than rotation interpolates that channel linearly.
        if (k.interpolation == qa::Interpolation::Spherical && !k.rotation) k.interpolation = qa::Interpolation::Linear;
        out.push_back(k);
    }
    return out;
}

qa::Keyframe key_at(std::uint32_t tick, qa::Interpolation interp, std::optional<T3> t, std::optional<Q4> q,
                    std::optional<std::array<std::uint16_t, 3>> s, std::optional<bool> visible) {
    qa::Keyframe k;
    k.tick = tick;
    k.interpolation = interp;
    k.translation = t;
    k.rotation = q;
    k.scale = s;
    k.visibility = visible;
    return k;
}

} // namespace

TEST(ClipPose, KeysFoundByHalvingAreTheKeysOfTheScan) {
    using I = qa::Interpolation;
    const Q4 turn{0, 23170, 0, 23170}, half{0, 12540, 0, 30274}, still{0, 0, 0, 32767};
    std::vector<qa::Keyframe> every_tick;
    // Modes cycle through Step, Linear and Spherical, so neighbouring segments differ and picking
    // a key one tick off would show up in the pose.
    for (std::uint32_t t = 0; t <= 40; ++t)
        every_tick.push_back(key_at(t, t % 3 == 0 ? I::Step : (t % 3 == 1 ? I::Linear : I::Spherical),
                                    T3{std::int32_t(t * t), -std::int32_t(t), 5}, t % 2 ? turn : half,
                                    std::array<std::uint16_t, 3>{std::uint16_t(1024 + t), 1024, 512}, t % 4 == 0));
    std::vector<double> every_half;
    // Runs from -1 to 42 in half ticks, covering each key, each midpoint and both sides outside
    // the clip.
    for (int i = -2; i <= 84; ++i) every_half.push_back(i * 0.5);
    const struct {
        const char* name;
        std::vector<qa::Keyframe> keys;
        std::vector<double> times;
    } cases[] = {
        {"one key", {key_at(5, I::Spherical, T3{256, 0, 0}, turn, std::array<std::uint16_t, 3>{2048, 1024, 1024}, false)},
         {-1, 0, 4.999, 5, 5, 5.001, 6, 40}},
        {"channels on different keys",
         {key_at(0, I::Linear, T3{0, 0, 0}, {}, {}, {}), key_at(3, I::Spherical, {}, half, {}, {}),
          key_at(4, I::Linear, {}, {}, std::array<std::uint16_t, 3>{512, 512, 512}, {}),
          key_at(7, I::Step, {}, {}, {}, false), key_at(9, I::Step, T3{2560, 0, 0}, turn, {}, {}),
          key_at(12, I::Linear, {}, {}, {}, true),
          key_at(20, I::Spherical, T3{-512, 256, 0}, still, std::array<std::uint16_t, 3>{2048, 1024, 4096}, {}),
          key_at(40, I::Linear, {}, half, {}, false)},
         {-3, 0, 0, 1.5, 2.999, 3, 3, 3.5, 4, 6.9, 7, 8, 9, 9, 11.25, 12, 19.5, 20, 20, 33, 39.999, 40, 40, 41, 1e9}},
        {"keys at the clip's first and last tick and on consecutive ticks",
         {key_at(0, I::Linear, T3{0, 0, 0}, {}, {}, true), key_at(1, I::Linear, T3{256, 0, 0}, {}, {}, {}),
          key_at(2, I::Linear, T3{512, 0, 0}, {}, {}, {}), key_at(3, I::Step, T3{768, 0, 0}, {}, {}, false),
          key_at(40, I::Linear, T3{0, 256, 0}, turn, {}, true)},
         {0, 0, 0.5, 1, 1, 2, 2.5, 3, 3, 39, 39.5, 40, 40, 80}},
        {"a key on every tick", every_tick, every_half},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qa::Asset asset = asset_with(c.keys);
        const auto sampler = qa::ClipSampler::create(asset, "walk");
        ASSERT_TRUE(sampler) << sampler.error().text();
        for (const double t : c.times) {
            SCOPED_TRACE(t);
            // Repeats the clamping of Once, the mode asset_with defaults to, because the scan
            // needs local time: -3 becomes 0 and 1e9 becomes 40. The samplers are still given the
            // raw t.
            const double w = std::min(std::max(t, 0.0), 40.0);
            const qa::Asset scanned = asset_with(scanned_brackets(c.keys, w));
            // The reference goes through the same sampling code with fewer keys, so this test
            // judges which keys are chosen, not the interpolation arithmetic.
            const auto expected = qa::sample_clip_pose(scanned, "walk", t);
            ASSERT_TRUE(expected) << expected.error().text();
            const auto halved = qa::sample_clip_pose(asset, "walk", t);
            ASSERT_TRUE(halved);
            // Exact equality is intended: the same bracketing keys lead to the same arithmetic, so
            // no tolerance is needed.
            EXPECT_EQ(*halved, *expected);
            EXPECT_EQ(sampler->pose(t).value(), *expected);
        }
    }
}

TEST(ClipPose, ASamplerChecksOnceAndRefusesWhatTheSamplerRefuses) {
    auto a = clock_asset(40, qa::LoopMode::Loop);
    EXPECT_EQ(qa::ClipSampler::create(a, "run").error().text(), "clip run not found");
    const auto sampler = qa::ClipSampler::create(a, "walk");
    ASSERT_TRUE(sampler);
    // Asset and lookup errors come from create, while a bad time is reported by each pose call.
    EXPECT_EQ(sampler->pose(std::numeric_limits<double>::quiet_NaN()).error().text(), "animation time must be finite");
    EXPECT_EQ(sampler->pose(50).value().at(2).transform.translation, (std::array<float, 3>{10.0f, 0.0f, 0.0f}));
    // The existing sampler is not used after this edit; a new create call validates the changed
    // keys and refuses tick 50 in a clip of 40.
    a.clips[0].tracks[0].keys[1].tick = 50;
    EXPECT_EQ(qa::ClipSampler::create(a, "walk").error().text(),
              "animation keys must be strictly ordered within clip duration");
}
