/*
 * Checks the path from a footstep recording to playable sound: loud spans are found in mono
 * samples, a decoded file is mixed down and cut into steps, a cache keeps one result per path, and
 * a chosen step is rendered as stereo. The onset tests expect exact sample indices, so a changed
 * block, roll or length limit moves them. Tests that go through Ogg Vorbis files count steps and
 * compare peaks with a tolerance, because the coding is lossy. The render tests use steps of one
 * constant value, so an output sample shows the gain, pan and fade directly.
 */
#include <quarn_client/audio/footsteps.hpp>
#include <quarn_client/audio/sound_decoder.hpp>
#include <quarn_client/audio/step_clips.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;

/// Silence of `n` samples with a full-scale click at each of `clicks`.
std::vector<float> steps_clicks(std::size_t n, std::initializer_list<std::size_t> clicks) {
    std::vector<float> s(n, 0.0f);
    // Each click must be below n, since the index is unchecked.
    for (const std::size_t c : clicks)
        s[c] = 1.0f;
    return s;
}

// One row of the onset table; a span holds its first sample and the one past its last, and the
// name is printed when the row fails.
struct StepsOnsetCase {
    const char* name;
    std::uint32_t rate;
    std::vector<float> samples;
    std::vector<StepSpan> expected;
};

TEST(StepOnsets, BlocksRollsAndLengthsAtBothRates) {
    // 48 kHz: block 240, pre-roll 480, post-roll 2400, minimum 2880, maximum 33600.
    // 44.1 kHz: block 220, pre-roll 441, post-roll 2205, minimum 2646, maximum 30870.
    std::vector<float> long48(110000, 0.0f), long44(100000, 0.0f);
    // The sound starts on a block boundary, 20 * 240, and lasts 96000 samples, far beyond the
    // 33600 maximum. The rest of it must not open a second step.
    std::fill(long48.begin() + 4800, long48.begin() + 4800 + 96000, 0.5f);
    std::fill(long44.begin() + 4400, long44.begin() + 4400 + 88200, 0.5f);
    std::vector<float> tail(6000, 0.0f);
    // The last loud block ends at 23 * 240 = 5520, and 5520 + 2400 = 7920 lies beyond the 6000
    // samples, so the end is clamped.
    std::fill(tail.begin() + 3000, tail.begin() + 5500, 0.5f);
    // A span runs from the start of its first loud block minus the pre-roll to the end of its last
    // loud block plus the post-roll. Sample 2417 lies in block 10, 2400 to 2640, which gives 2400
    // - 480 = 1920 and 2640 + 2400 = 5040. In block 0 the start clamps to 0 and the end is 240 +
    // 2400 = 2640, below the minimum of 2880.
    const StepsOnsetCase cases[] = {
        {"48k click in block 0 spans 2640: dropped", 48000, steps_clicks(20000, {0}), {}},
        {"48k click in block 1 spans exactly 2880", 48000, steps_clicks(20000, {240}), {{0, 2880}}},
        {"48k click in block 2 spans 3120", 48000, steps_clicks(20000, {480}), {{0, 3120}}},
        {"48k click in block 10", 48000, steps_clicks(20000, {2400 + 17}), {{1920, 5040}}},
        {"48k continuous sound cut at 700 ms", 48000, long48, {{4320, 4320 + 33600}}},
        {"44.1k click in block 1 spans 2645: dropped", 44100, steps_clicks(20000, {220}), {}},
        {"44.1k click in block 2 spans 2865", 44100, steps_clicks(20000, {440}), {{0, 2865}}},
        {"44.1k click in block 3", 44100, steps_clicks(20000, {660}), {{219, 3085}}},
        {"44.1k continuous sound cut at 700 ms", 44100, long44, {{3959, 3959 + 30870}}},
        {"a step ending in the post-roll stops at the last sample", 48000, tail, {{2400, 6000}}},
        {"29 quiet blocks join two hits", 48000, steps_clicks(30000, {2400, 2400 + 30 * 240}),
         {{1920, 2400 + 31 * 240 + 2400}}},
        {"30 quiet blocks split them", 48000, steps_clicks(30000, {2400, 2400 + 31 * 240}),
         {{1920, 2640 + 2400}, {2400 + 31 * 240 - 480, 2400 + 32 * 240 + 2400}}},
        {"silence", 48000, std::vector<float>(48000, 0.0f), {}},
        {"nothing at all", 48000, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_step_onsets(c.samples, c.rate), c.expected) << c.name;
}

// NaN compares false with everything, so a peak search can go wrong depending on the order of its
// operands. Blocks made partly of NaN must still yield the same span as the plain click.
TEST(StepOnsets, NanSamplesNeverBecomeThePeak) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> all_nan(20000, nan);
    EXPECT_TRUE(find_step_onsets(all_nan, 48000).empty());
    auto click = steps_clicks(20000, {2400 + 17});
    for (std::size_t i = 0; i < click.size(); i += 3)
        if (i != 2400 + 17)
            click[i] = nan;
    EXPECT_EQ(find_step_onsets(click, 48000), (std::vector<StepSpan>{{1920, 5040}}));
    // A quiet signal's own peak sets the threshold, so its loudest block still opens a step.
    auto quiet = steps_clicks(20000, {2400});
    quiet[2400] = 0.001f;
    EXPECT_EQ(find_step_onsets(quiet, 48000).size(), 1u);
}

/// Three 30 ms tones 250 ms apart from 100 ms on, in `channels` channels (the second silent).
std::vector<float> steps_three_tones(std::uint32_t rate, std::uint16_t channels, float amplitude) {
    std::vector<float> s(static_cast<std::size_t>(rate) * channels, 0.0f);
    const auto burst = tone(rate, 1, 0.03, 500.0, amplitude);
    for (int t = 0; t < 3; ++t) {
        // The tones start at 100, 350 and 600 ms, leaving 220 ms of silence between them, more
        // than the 30 blocks of 5 ms that split two steps. Multiplying before dividing keeps the
        // position exact: 44100 * 350 / 1000 = 15435.
        const std::size_t at = static_cast<std::size_t>(rate) * (100 + 250 * t) / 1000;
        for (std::size_t i = 0; i < burst.size(); ++i)
            s[(at + i) * channels] = burst[i];
    }
    return s;
}

// Only channel 0 carries the tone, so a loader that took the first channel instead of the mean
// would give a peak of 0.8 rather than 0.4 for stereo.
TEST(StepRecording, StereoAndSixChannelsAreCutAtTheirRateFromTheMeanOfTheirChannels) {
    TempFolder dir("steps-load");
    for (const std::uint16_t channels : {std::uint16_t{2}, std::uint16_t{6}}) {
        const auto path = dir / fmt::format("steps-{}.ogg", channels);
        write_ogg(path, 44100, channels, steps_three_tones(44100, channels, 0.8f));
        auto set = load_step_recording(path);
        ASSERT_TRUE(set) << set.error().message();
        EXPECT_EQ(set->steps.size(), 3u) << channels;
        EXPECT_EQ(set->sample_rate, 44100u);
        // No step has been played after loading, so the first render has no predecessor to avoid.
        EXPECT_FALSE(set->last_played);
        float peak = 0.0f;
        for (const auto& step : set->steps)
            for (const float v : step)
                peak = std::max(peak, std::fabs(v));
        // One loud channel among silent ones: the level divided by the channel count.
        EXPECT_NEAR(peak, 0.8f / channels, 0.16f / channels) << channels;
    }
}

// The silent file decodes and fails only when no span is found, while the other two fail before
// any samples exist.
TEST(StepRecording, FailuresCarryTheirTexts) {
    TempFolder dir("steps-fail");
    write_ogg(dir / "silent.ogg", 48000, 1, std::vector<float>(48000, 0.0f));
    { std::ofstream(dir / "text.ogg") << "this is not a recording"; }
    EXPECT_EQ(load_step_recording(dir / "silent.ogg").error().message(), "no steps found in recording");
    EXPECT_EQ(load_step_recording(dir / "missing.ogg").error().message(), std::strerror(ENOENT));
    EXPECT_EQ(load_step_recording(dir / "text.ogg").error().message(),
              "cannot decode " + (dir / "text.ogg").string() + ": not an Ogg Vorbis stream");
}

TEST(StepRecording, TakesOnlyWhatAOneShotMay) {
    TempFolder dir("steps-limits");
    const auto seconds = kMaxOneShotSeconds + 1.0;
    // The file is silent as well as too long, and the length error must win over the one for
    // finding no steps. The low rate keeps the fixture small.
    write_ogg(dir / "long.ogg", 8000, 1, std::vector<float>(static_cast<std::size_t>(seconds * 8000), 0.0f));
    EXPECT_EQ(load_step_recording(dir / "long.ogg").error().message(),
              "cannot play " + (dir / "long.ogg").string() + ": longer than 120 s");
}

TEST(StepCache, OneEventPerPathOneLoadAndTheOptInLine) {
    TempFolder dir("steps-cache");
    write_ogg(dir / "grass.ogg", 48000, 1, steps_three_tones(48000, 1, 0.5f));
    // The capture must exist before the first lookup, because it sees only what is logged after
    // its construction.
    LogLines lines;
    StepCache cache;
    EXPECT_EQ(cache.get_or_load(dir / "missing.ogg", "mud"), nullptr);
    // The folder x is never created; the path is the same as the one above only once its dots are
    // normalised. The failed load must be remembered under that key, or a second event would be
    // logged.
    EXPECT_EQ(cache.get_or_load(dir.path() / "." / "x" / ".." / "missing.ogg", "mud"), nullptr);
    EXPECT_EQ(lines.count("footstep recording unavailable; using the default"), 1u);
    EXPECT_EQ(lines.count("mud"), 1u);

    ::setenv("QUARN_FOOTSTEP_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    StepSet* first = cache.get_or_load(dir / "grass.ogg", "grass");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QUARN_FOOTSTEP_LOG");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(err, "quarn-footsteps: grass sliced into 3 steps\n");
    // With the file gone, a second load would fail, so getting the same pointer proves that the
    // set came from the cache.
    std::filesystem::remove(dir / "grass.ogg");
    EXPECT_EQ(cache.get_or_load(dir / "grass.ogg", "grass"), first) << "kept, not loaded again";
}

TEST(StepXorshift, ShiftsThirteenSevenSeventeen) {
    // The state is advanced in place and is also the returned value. A xorshift state of zero
    // would stay zero, so a seed must be nonzero.
    std::uint64_t s = 1;
    // 1 ^ 1 << 13 = 0x2001; ^ >> 7 = 0x2041; ^ << 17 = 0x40822041.
    EXPECT_EQ(xorshift_next(s), 0x40822041u);
    EXPECT_EQ(s, 0x40822041u);
}

// Step i is filled with (i + 1) * 0.1, so the first holds 0.1 and the second 0.2.
StepSet steps_constant_set(std::size_t count, std::size_t length, std::uint32_t rate) {
    StepSet set;
    for (std::size_t i = 0; i < count; ++i)
        set.steps.emplace_back(length, static_cast<float>(i + 1) * 0.1f);
    set.sample_rate = rate;
    return set;
}

// The step played last is excluded from the next choice when there is another, so two steps leave
// no freedom to the random state. A single step has to repeat.
TEST(StepRender, OneStepAlwaysTwoStrictlyAlternate) {
    std::uint64_t rng = 12345;
    auto one = steps_constant_set(1, 100, 48000);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(one.render_step(rng, 1.0f, 1.0f, 0.0f).first, 0u);
    auto two = steps_constant_set(2, 100, 48000);
    std::size_t previous = two.render_step(rng, 1.0f, 1.0f, 0.0f).first;
    for (int i = 0; i < 50; ++i) {
        const std::size_t now = two.render_step(rng, 1.0f, 1.0f, 0.0f).first;
        EXPECT_NE(now, previous);
        previous = now;
    }
    EXPECT_EQ(two.last_played, previous);
}

// The centre gain is the square root of one half on both sides, which keeps the summed power equal
// to that of a hard pan. Pans outside -1 to 1 are clamped, so -7 acts as -1.
TEST(StepRender, PanGainsAndTheFadeEnvelope) {
    struct Case {
        float pan;
        float left;
        float right;
    };
    const Case cases[] = {{-1.0f, 1.0f, 0.0f}, {0.0f, 0.70710677f, 0.70710677f}, {1.0f, 0.0f, 1.0f},
                          {-7.0f, 1.0f, 0.0f}, {3.0f, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        auto set = steps_constant_set(1, 10000, 48000);
        std::uint64_t rng = 99;
        const auto [index, pcm] = set.render_step(rng, 1.0f, 0.5f, c.pan);
        ASSERT_EQ(pcm.channels, 2);
        ASSERT_EQ(pcm.frames(), 10000u);
        // Frame 5000 is past both fades; the sample value is 0.1 and the gain 0.5.
        EXPECT_NEAR(pcm.samples[2 * 5000], 0.05f * c.left, 1e-6f) << c.pan;
        EXPECT_NEAR(pcm.samples[2 * 5000 + 1], 0.05f * c.right, 1e-6f) << c.pan;
    }
    // A hard left pan has a left gain of 1, so the even indices show the envelope unscaled. The
    // fade in reaches full level at its 96th sample, index 95, and the fade out starts from full
    // level at 10000 - 1920 = 8080.
    auto set = steps_constant_set(1, 10000, 48000);
    std::uint64_t rng = 99;
    const auto [index, pcm] = set.render_step(rng, 1.0f, 1.0f, -1.0f);
    // Fades of 48000 / 500 = 96 and 48000 / 25 = 1920 samples.
    EXPECT_FLOAT_EQ(pcm.samples[0], 0.1f * (1.0f / 96.0f));
    EXPECT_FLOAT_EQ(pcm.samples[2 * 95], 0.1f);
    EXPECT_FLOAT_EQ(pcm.samples[2 * 9999], 0.1f * (1.0f / 1920.0f));
    EXPECT_FLOAT_EQ(pcm.samples[2 * (10000 - 1920)], 0.1f);
}

// The pitch scales the reported rate, held between 1000 and the largest 32-bit value. For example
// 0.01 * 48000 = 480 is raised to 1000, and NaN and negative pitches also end at 1000.
TEST(StepRender, ThePitchSetsTheRate) {
    struct Case {
        float pitch;
        std::uint32_t rate;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {1.0f, 44100, 44100},
        {0.5f, 44100, 22050},
        {0.0f, 48000, 1000},
        {-2.0f, 48000, 1000},
        {std::numeric_limits<float>::quiet_NaN(), 48000, 1000},
        {0.01f, 48000, 1000},
        {1e9f, 48000, std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& c : cases) {
        auto set = steps_constant_set(1, 10, c.rate);
        std::uint64_t rng = 7;
        EXPECT_EQ(set.render_step(rng, c.pitch, 1.0f, 0.0f).second.rate, c.expected) << c.pitch;
    }
    // One tiny step: both fades are a single sample.
    auto tiny = steps_constant_set(1, 3, 20);
    std::uint64_t rng = 7;
    const auto pcm = tiny.render_step(rng, 1.0f, 1.0f, -1.0f).second;
    EXPECT_FLOAT_EQ(pcm.samples[0], 0.1f);
    EXPECT_FLOAT_EQ(pcm.samples[4], 0.1f);
}

// Ranges are half open, so {2, 2} gives an empty clip that keeps its place in the result. One bad
// range empties the whole result, even when the ranges before it are good.
TEST(CutStepClips, CopiesEachRangeAndRefusesRangesOutsideTheRecording) {
    const std::vector<float> samples{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(cut_step_clips(samples, Ranges{{0, 2}, {2, 2}, {3, 5}}),
              (std::vector<std::vector<float>>{{0.1f, 0.2f}, {}, {0.4f, 0.5f}}));
    EXPECT_TRUE(cut_step_clips(samples, Ranges{}).empty());
    EXPECT_TRUE(cut_step_clips(samples, Ranges{{0, 2}, {4, 6}}).empty()); // past the end
    EXPECT_TRUE(cut_step_clips(samples, Ranges{{3, 1}}).empty());          // start after end
}

} // namespace
