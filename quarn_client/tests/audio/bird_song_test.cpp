/*
 * Tests the timer that alternates bird song and pauses, and the mixing step that turns its state
 * into layers. The timer is polled with a made-up time and a trigger flag; at each switch it draws
 * the next one from its own generator, so a seed fixes the whole sequence. The mixer then uses the
 * timer's variant, the singing flag, a level and a floor to silence, scale or replace the bird
 * beds in a layer set.
 */
#include <quarn_client/audio/bird_song.hpp>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace std::chrono_literals;
using quarn_client::audio::testing::example_ambience_catalogue;
using BirdClock = BirdSongTimer::Clock;

const std::filesystem::path kBirdRoot = "/audio";
const BirdClock::time_point kBirdT0 = BirdClock::time_point(1000s);

struct BirdSwitch {
    BirdClock::time_point at;
    bool singing; // what started there
};

// Runs the timer on a 50 ms clock and lists every switch between pause and song.
std::vector<BirdSwitch> bird_switches(BirdSongTimer& timer, BirdClock::time_point from, BirdClock::duration length,
                                      const std::function<bool(BirdClock::time_point)>& trigger) {
    std::vector<BirdSwitch> out;
    // Starting from the timer's own state keeps a song already under way from being listed as a
    // switch.
    bool was = timer.singing;
    for (auto t = from; t < from + length; t += 50ms) {
        const bool now = timer.update(t, trigger(t));
        if (now != was)
            out.push_back({t, now});
        was = now;
    }
    return out;
}

TEST(BirdSongTimer, WithoutTriggerShortSongsAndLongPausesFirstSongWithin15s) {
    for (std::int64_t seed : {0LL, 1LL, 1'700'000'000'000'000'000LL, -5LL}) {
        auto timer = BirdSongTimer::start(kBirdT0, seed);
        const auto switches = bird_switches(timer, kBirdT0, 3000s, [](auto) { return false; });
        // A song and its pause last at most about 128 s together, so 3000 s hold far more than ten
        // switches; the check also guards the access to switches[0].
        ASSERT_GE(switches.size(), 10u);
        ASSERT_TRUE(switches[0].singing);
        EXPECT_GE(switches[0].at - kBirdT0, 4s);
        // The timer is polled in 50 ms steps, so a switch may be seen up to one step after it
        // falls due. The upper bounds below carry the same slack.
        EXPECT_LT(switches[0].at - kBirdT0, 15s + 50ms);
        for (std::size_t i = 1; i < switches.size(); ++i) {
            const auto gap = switches[i].at - switches[i - 1].at;
            if (switches[i - 1].singing) {
                EXPECT_GE(gap, 3s) << i;
                EXPECT_LT(gap, 8s + 50ms) << i;
            } else {
                EXPECT_GE(gap, 40s) << i;
                EXPECT_LT(gap, 120s + 50ms) << i;
            }
        }
    }
}

TEST(BirdSongTimer, ATriggerDuringALongPauseBringsASongWithin15s) {
    for (std::int64_t seed = 0; seed < 40; ++seed) {
        auto timer = BirdSongTimer::start(kBirdT0, seed);
        // Past the first song into its long pause.
        auto t = kBirdT0;
        while (!timer.update(t, false))
            t += 50ms;
        while (timer.update(t, false))
            t += 50ms;
        // This is when the pause would end without a trigger. Switching the trigger on 100 s
        // earlier means that a song within 15 s can only be the trigger's doing.
        const auto pause_end = timer.next_switch;
        const auto on = pause_end - 100s;
        if (on <= t)
            continue; // this pause is shorter than 100 s
        while (t < on)
            ASSERT_FALSE(timer.update(t += 50ms, false));
        auto song = t;
        while (!timer.update(song, true))
            song += 50ms;
        EXPECT_LE(song - on, 15s + 50ms) << seed;
    }
}

TEST(BirdSongTimer, DrawsTwiceToStartASongAndOnceToEndIt) {
    auto timer = BirdSongTimer::start(kBirdT0, 77);
    // The mirror is seeded like the timer, seed xor gamma, and has to draw in the same order:
    // first pause, variant, song length, next pause. A swapped or extra draw would make the values
    // differ from there on.
    AudioRng mirror{77ULL ^ 0x9E3779B97F4A7C15ULL};
    EXPECT_EQ(timer.next_switch, kBirdT0 + mirror.duration_between(4, 15));
    const auto song_at = timer.next_switch;
    ASSERT_TRUE(timer.update(song_at, true));
    EXPECT_EQ(timer.variant, mirror.next_u64());
    EXPECT_EQ(timer.next_switch, song_at + mirror.duration_between(3, 8));
    // The song began with the trigger; it ends without it, so the pause is a long one.
    const auto end_at = timer.next_switch;
    ASSERT_FALSE(timer.update(end_at, false));
    EXPECT_EQ(timer.next_switch, end_at + mirror.duration_between(40, 120));
    EXPECT_EQ(timer.rng.state, mirror.state);
}

TEST(BirdSongTimer, BeforeTheEpochTheSeedIsTheGammaAlone) {
    const auto a = BirdSongTimer::start(kBirdT0, -1);
    const auto b = BirdSongTimer::start(kBirdT0, 0);
    // Seed 0 xor gamma is the gamma itself. A -1 taken bit for bit would flip all bits of it
    // instead, so equal states show that the negative seed is treated as 0.
    EXPECT_EQ(a.rng.state, b.rng.state);
    EXPECT_FALSE(a.singing);
    EXPECT_EQ(a.variant, 0u);
}

TEST(WildlifeLayer, MixCases) {
    const auto catalogue = example_ambience_catalogue(kBirdRoot);
    const auto meadow = kBirdRoot / "biomes/meadow-pipit.ogg";
    const auto forest = kBirdRoot / "biomes/temperate-forest.ogg";
    const auto swamp = kBirdRoot / "biomes/swamp-ambience.ogg";
    const auto pine = kBirdRoot / "biomes/pine-wind.ogg";
    const auto dry = kBirdRoot / "biomes/dry-grass-wind.ogg";
    auto no_loops = catalogue;
    no_loops.bird_songs.clear();
    struct Case {
        const char* name;
        const quarn_client::audio::AudioCatalogue* catalogue;
        LayerSet in;
        // Picks who sings: one of the song loops or, when the set holds a bird bed, possibly the
        // beds themselves.
        std::uint64_t variant;
        bool singing;
        float level, floor;
        LayerSet out;
    };
    // In the third case the forest bed's 0.5 beats the floor of 0.35, so the loop gets 1.0 x 0.5.
    // In the fourth only the floor counts: 0.5 x 0.8 = 0.4. In the last, 0.03 x 0.5 = 0.015 is
    // under 0.02, and the bed is taken out as well, which leaves an empty set.
    const Case cases[] = {
        {"between songs a meadow bed is silent", &catalogue, {{meadow, 0.8f}, {swamp, 0.5f}}, 3, false, 1.0f, 0.0f,
         {{swamp, 0.5f}}},
        {"choice n: the bird beds sing", &catalogue, {{meadow, 0.8f}, {swamp, 0.5f}}, 3, true, 0.5f, 0.0f,
         {{meadow, 0.4f}, {swamp, 0.5f}}},
        {"a loop enters first at level x max(bed, floor)", &catalogue, {{swamp, 0.3f}, {forest, 0.5f}}, 0, true, 1.0f,
         0.35f, {{kBirdRoot / "birds/blackbird.ogg", 0.5f}, {swamp, 0.3f}}},
        {"without a bird bed the floor decides", &catalogue, {{swamp, 0.3f}}, 5, true, 0.5f, 0.8f,
         {{kBirdRoot / "birds/blackcap.ogg", 0.4f}, {swamp, 0.3f}}},
        {"trigger off, no bird bed: no loop", &catalogue, {{swamp, 0.3f}}, 1, true, 1.0f, 0.0f, {{swamp, 0.3f}}},
        {"four layers and a loop: the last goes", &catalogue,
         {{swamp, 0.9f}, {pine, 0.8f}, {dry, 0.7f}, {kBirdRoot / "biomes/ocean-waves.ogg", 0.6f}}, 1, true, 1.0f, 0.5f,
         {{kBirdRoot / "birds/robin.ogg", 0.5f}, {swamp, 0.9f}, {pine, 0.8f}, {dry, 0.7f}}},
        {"no loops, a bird bed: the beds sing", &no_loops, {{meadow, 0.6f}}, 12345, true, 0.5f, 0.0f, {{meadow, 0.3f}}},
        {"no loops, a bird bed, no song", &no_loops, {{meadow, 0.6f}, {swamp, 0.01f}}, 12345, false, 0.5f, 0.9f, {}},
        {"no loops, no bird bed: only the faint go", &no_loops, {{swamp, 0.5f}, {pine, 0.019f}}, 7, true, 1.0f, 0.9f,
         {{swamp, 0.5f}}},
        {"a loop below 0.02 is not added", &catalogue, {{forest, 0.03f}}, 0, true, 0.5f, 0.0f, {}},
    };
    for (const auto& c : cases) {
        BirdSongTimer timer;
        timer.variant = c.variant;
        const auto out = mix_in_wildlife_layer(c.in, *c.catalogue, timer, c.singing, c.level, c.floor);
        ASSERT_EQ(out.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].path, c.out[i].path) << c.name << " #" << i;
            EXPECT_FLOAT_EQ(out[i].gain, c.out[i].gain) << c.name << " #" << i;
        }
    }
}

TEST(WildlifeLayer, BirdBedsTriggerAndLevel) {
    const auto catalogue = example_ambience_catalogue(kBirdRoot);
    // The extra "./" checks that two spellings of one path are recognised as the same bed.
    EXPECT_TRUE(is_bird_bed(catalogue, kBirdRoot / "biomes/./meadow-pipit.ogg"));
    EXPECT_TRUE(is_bird_bed(catalogue, kBirdRoot / "biomes/temperate-forest.ogg"));
    EXPECT_FALSE(is_bird_bed(catalogue, kBirdRoot / "biomes/pine-wind.ogg"));
    auto short_flags = catalogue;
    short_flags.bird_beds.resize(1);
    EXPECT_FALSE(is_bird_bed(short_flags, kBirdRoot / "biomes/alpine-chiffchaff.ogg")) << "beyond the flags";

    struct Case {
        std::optional<double> d;
        bool trigger;
        float level;
    };
    // The level is 1 up to 15, falls in a straight line to 0.15 at 60 and stays there. 37.5 is
    // halfway, so 0.15 + 0.85 x 0.5 = 0.575. The trigger is already off at exactly 60, and a
    // missing value acts like a large one.
    const Case cases[] = {{std::nullopt, false, 0.15f}, {5.0, true, 1.0f},      {15.0, true, 1.0f},
                          {37.5, true, 0.575f},        {59.9, true, 0.15f + 0.85f * (0.1f / 45.0f)},
                          {60.0, false, 0.15f},        {200.0, false, 0.15f}};
    for (const auto& c : cases) {
        EXPECT_EQ(bird_trigger(c.d), c.trigger) << (c.d ? *c.d : -1);
        EXPECT_NEAR(bird_level(c.d), c.level, 1e-5) << (c.d ? *c.d : -1);
    }
    EXPECT_FLOAT_EQ(bird_floor(true, 0.6f), 0.6f);
    // A floor of 0 is what keeps the mixer from adding a loop to a set without a bird bed while
    // the trigger is off.
    EXPECT_FLOAT_EQ(bird_floor(false, 0.6f), 0.0f);
}

} // namespace
