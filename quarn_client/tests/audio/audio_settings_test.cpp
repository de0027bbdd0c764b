/*
 * Checks how raw settings text becomes an on/off switch and a volume, and that random durations
 * follow from the generator's state and stay inside a window that excludes its upper end.
 */
#include <quarn_client/audio/audio_rng.hpp>
#include <quarn_client/audio/audio_settings.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quarn_client::audio;

TEST(AudioSettings, OnlyExactlyZeroSwitchesAudioOff) {
    struct Case {
        std::optional<std::string_view> raw;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, true}, {"0", false}, {"00", true}, {" 0", true}, {"0 ", true},
        {"false", true},      {"", true},   {"1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audio_enabled(c.raw), c.on) << (c.raw ? std::string(*c.raw) : "<unset>");
}

TEST(AudioSettings, VolumeIsTheWholeTextAsAFiniteNumberClamped) {
    struct Case {
        std::optional<std::string_view> text;
        float volume;
    };
    // Rejected text yields the fallback 0.3, while a finite number outside 0 to 1 is clamped: "-2"
    // gives 0, but "-inf" gives 0.3.
    const Case cases[] = {
        {std::nullopt, 0.3f}, {"0.5", 0.5f}, {"+0.25", 0.25f}, {"1.5", 1.0f}, {"-2", 0.0f}, {"1e-1", 0.1f},
        {".75", 0.75f},       {"nan", 0.3f}, {"inf", 0.3f},    {"-inf", 0.3f}, {"loud", 0.3f}, {"0.5x", 0.3f},
        {" 0.5", 0.3f},       {"", 0.3f},    {"++1", 0.3f},    {"+-1", 0.3f}, {"0x1", 0.3f},
        // Past the f32 range: too small is a finite 0, too large is infinite.
        {"1e-50", 0.0f},      {"+1e-50", 0.0f}, {"-1e-50", 0.0f}, {"1e50", 0.3f}, {"-1e50", 0.3f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audio_volume(c.text, 0.3f), c.volume) << (c.text ? std::string(*c.text) : "<unset>");
}

TEST(AudioRng, DurationFollowsTheTopBitsOfSplitMixFromAFixedState) {
    // Each draw computed here by hand: state += gamma; the two multiply-xor rounds; the top 24 bits.
    AudioRng rng{0x0123'4567'89AB'CDEFULL};
    std::uint64_t state = 0x0123'4567'89AB'CDEFULL;
    for (int i = 0; i < 64; ++i) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        // z >> 40 leaves 24 bits, which a float holds exactly, and dividing by 2^24 gives a
        // fraction from 0 to just below 1. If z >> 40 were 8388608, the fraction would be 0.5 and
        // the duration 11 x 0.5 + 4 = 9.5 s.
        const float fraction = static_cast<float>(z >> 40) / 16777216.0f;
        const float seconds = 11.0f * fraction + 4.0f;
        const auto d = rng.duration_between(4.0f, 15.0f);
        // Equal states show that one duration costs exactly one draw.
        EXPECT_EQ(rng.state, state);
        EXPECT_NEAR(std::chrono::duration<double>(d).count(), seconds, 1e-9);
        EXPECT_GE(d, std::chrono::seconds(4));
        EXPECT_LT(d, std::chrono::seconds(15));
    }
}

TEST(AudioRng, DurationsStayInTheirWindow) {
    AudioRng rng{42};
    for (int i = 0; i < 20000; ++i) {
        const auto d = rng.duration_between(40.0f, 120.0f);
        ASSERT_GE(d, std::chrono::seconds(40));
        ASSERT_LT(d, std::chrono::seconds(120));
    }
}

} // namespace
