/*
 * Drives the per-frame feeds that hand layer sets to the audio workers, with no device or thread
 * involved. FeedWorker owns both ends of a worker's channels, so a test offers sets through the
 * handle and drains the inputs where a worker would. The feeds remember what they last sent and
 * when, so the order of offers, drains and time steps in a test is part of what it checks. The
 * volume, bed, cue and thunder calculations are checked on their own with fixed inputs.
 */
#include <quarn_client/audio/frame_feeds.hpp>

#include <quarn_client/audio/ambience_layers.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace std::chrono_literals;
using quarn_client::audio::testing::example_ambience_catalogue;
using quarn_client::audio::testing::LogLines;

// Times here are offsets from this fixed point, so pacing down to a single millisecond is tested
// without sleeping.
const FrameClock::time_point kFeedT0 = FrameClock::time_point(500s);

// Both ends are optional because losing one is part of the tests: a feed may clear the handle, and
// a test resets the inputs to look like a worker that has ended.
struct FeedWorker {
    std::optional<AudioWorkerHandle> handle;
    std::optional<AudioWorkerInputs> inputs;

    FeedWorker() {
        auto [h, i] = make_worker_channels(0.5f);
        handle.emplace(std::move(h));
        inputs.emplace(std::move(i));
    }

    // Empties the channel as well as reporting on it. A later offer can be refused if an earlier
    // set is still unread, so tests also call this just to make room.
    std::vector<LayerSet> taken() {
        std::vector<LayerSet> out;
        while (auto s = inputs->layers.try_recv())
            out.push_back(std::move(*s));
        return out;
    }
};

TEST(AudioVolumes, CellsFollowTheSettingsAndTheEnvironment) {
    EXPECT_FLOAT_EQ(biome_volume(0.2f, false), 0.2f);
    EXPECT_FLOAT_EQ(biome_volume(1.7f, false), 1.0f);
    EXPECT_FLOAT_EQ(biome_volume(0.2f, true), 0.0f);
    // NaN has to be caught apart from the range limit, since its comparisons are all false and a
    // plain clamp would pass it on.
    EXPECT_FLOAT_EQ(biome_volume(std::numeric_limits<float>::quiet_NaN(), false), 0.0f);
    // With the second argument at 0 a quarter of the setting remains, 0.3 * 0.25 = 0.075; at 1 all
    // of it does. The third argument at 1 then takes away 93 percent, leaving 0.021.
    EXPECT_FLOAT_EQ(weather_master_volume(0.3f, 0.0f, 0.0f, false), 0.075f);
    EXPECT_FLOAT_EQ(weather_master_volume(0.3f, 1.0f, 0.0f, false), 0.3f);
    EXPECT_FLOAT_EQ(weather_master_volume(0.3f, 1.0f, 1.0f, false), 0.3f * (1.0f - 0.93f));
    EXPECT_FLOAT_EQ(weather_master_volume(4.0f, 1.0f, 0.0f, false), 1.0f);
    EXPECT_FLOAT_EQ(weather_master_volume(0.3f, 1.0f, 0.0f, true), 0.0f);
    FeedWorker w;
    // 0.7 differs from the 0.5 given to make_worker_channels, so a store that had no effect would
    // fail the check.
    store_volume(*w.handle, 0.7f);
    EXPECT_FLOAT_EQ(w.inputs->volume->load(), 0.7f);
}

TEST(BiomeFeed, RecomputesEvery250msOrEveryFrameWithAChosenBed) {
    FeedWorker w;
    BiomeFeed feed;
    EXPECT_TRUE(feed.due(kFeedT0, false)) << "before the first computation";
    // An empty set counts as a computation too: the offer starts the 250 ms wait, which ends at
    // exactly 250 ms.
    feed.offer(w.handle, {}, kFeedT0);
    EXPECT_FALSE(feed.due(kFeedT0 + 249ms, false));
    EXPECT_TRUE(feed.due(kFeedT0 + 249ms, true));
    EXPECT_TRUE(feed.due(kFeedT0 + 250ms, false));
}

TEST(BiomeFeed, GainsWithinOneTwentiethMakeOneMessage) {
    LogLines log;
    FeedWorker w;
    BiomeFeed feed;
    // In twentieths 0.33 is 6.6 and 0.34 is 6.8, both step 7, so the second offer sends nothing.
    // 0.38 is 7.6, step 8, which is the number the log line shows.
    feed.offer(w.handle, {{"a.ogg", 0.33f}}, kFeedT0);
    feed.offer(w.handle, {{"a.ogg", 0.34f}}, kFeedT0 + 250ms);
    EXPECT_EQ(w.taken().size(), 1u);
    feed.offer(w.handle, {{"a.ogg", 0.38f}}, kFeedT0 + 500ms);
    EXPECT_EQ(w.taken().size(), 1u);
    EXPECT_EQ(log.count("ambience mix changed"), 2u);
    EXPECT_EQ(log.count("layers=[a.ogg:8]"), 1u);
}

TEST(BiomeFeed, AFullChannelIsOfferedAgainNextFrameAGoneWorkerDropsTheHandle) {
    LogLines log;
    FeedWorker w;
    BiomeFeed feed;
    feed.offer(w.handle, {{"a.ogg", 0.5f}}, kFeedT0);
    // The first set is still unread and the channel has no room for a second, so this offer is
    // refused.
    feed.offer(w.handle, {{"b.ogg", 0.5f}}, kFeedT0 + 250ms);
    // Only 10 ms have passed since the last offer, so it is the refusal, not the 250 ms period,
    // that makes the feed due.
    EXPECT_TRUE(feed.due(kFeedT0 + 260ms, false)) << "full: recomputed on the next frame";
    auto sets = w.taken();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0][0].path, "a.ogg");
    // The same set as the refused one. It goes out only because a refused set is not remembered as
    // sent; otherwise it would look unchanged and the worker would stay on a.ogg.
    feed.offer(w.handle, {{"b.ogg", 0.5f}}, kFeedT0 + 260ms);
    sets = w.taken();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0][0].path, "b.ogg");
    EXPECT_EQ(log.count("ambience worker stopped"), 0u);

    // Destroying the receiving end closes the channel. The feed notices on its next send, logs
    // once and clears the caller's handle.
    w.inputs.reset();
    feed.offer(w.handle, {{"c.ogg", 0.5f}}, kFeedT0 + 600ms);
    EXPECT_FALSE(w.handle.has_value());
    EXPECT_EQ(log.count("ambience worker stopped; continuing without audio"), 1u);
    // The handle is empty by now, and offering through it must be a quiet no-op, so the count
    // stays at 1.
    feed.offer(w.handle, {{"d.ogg", 0.5f}}, kFeedT0 + 900ms);
    EXPECT_EQ(log.count("ambience worker stopped; continuing without audio"), 1u);
}

TEST(WeatherBeds, KindIntensityWindowWindAndTwentieths) {
    const auto catalogue = example_ambience_catalogue("/audio");
    struct Case {
        std::uint8_t kind;
        std::uint16_t level;
        float wind;
        LayerSet out;
    };
    // The second bed of kind 3 joins at a level of 0.7: 45874 / 65535 is 0.69999 and 45875 / 65535
    // is 0.70001. Wind raises both gains of kind 5, from 0.3 to 0.65 and from 0.1 to 0.25 at half
    // wind. The order of the layers counts, as they are compared by index.
    const Case cases[] = {
        {0, 65535, 1.0f, {}},
        {1, 0, 0.0f, {{"/audio/weather/light-rain.ogg", 1.0f}}},
        {3, 45874, 0.0f, {{"/audio/weather/light-snow-night.ogg", 1.0f}}},  // 0.69999
        {3, 45875, 0.0f, {{"/audio/weather/light-snow-night.ogg", 1.0f}, {"/audio/weather/arctic-wind-bed.ogg", 0.6f}}},
        {4, 100, 1.0f, {{"/audio/biomes/pine-wind.ogg", 1.0f}}},
        {5, 100, 0.0f, {{"/audio/weather/blizzard-howling-storm.ogg", 0.3f}, {"/audio/weather/arctic-wind-bed.ogg", 0.1f}}},
        {5, 100, 0.5f, {{"/audio/weather/blizzard-howling-storm.ogg", 0.65f}, {"/audio/weather/arctic-wind-bed.ogg", 0.25f}}},
    };
    for (const auto& c : cases) {
        const auto out = weather_bed_layers(catalogue.weather_beds, c.kind, c.level, c.wind);
        // Must stop the test on a mismatch, because the loop below indexes both sets with one
        // counter.
        ASSERT_EQ(out.size(), c.out.size()) << int(c.kind) << "/" << c.level;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].path, c.out[i].path);
            EXPECT_FLOAT_EQ(out[i].gain, c.out[i].gain) << int(c.kind) << "/" << c.level << " #" << i;
        }
    }
}

TEST(WeatherFeed, SendsChangesOnlyAndOffersARefusedSetAgain) {
    FeedWorker w;
    WeatherFeed feed;
    const LayerSet rain{{"rain.ogg", 1.0f}};
    feed.offer(w.handle, rain);
    feed.offer(w.handle, rain);
    EXPECT_EQ(w.taken().size(), 1u);
    const LayerSet storm{{"storm.ogg", 1.0f}};
    // An empty set takes the only free place, so the storm offered next is refused.
    ASSERT_TRUE(w.handle->layers.try_send(LayerSet{})); // fill the channel
    feed.offer(w.handle, storm);
    EXPECT_EQ(w.taken().size(), 1u) << "only the filler";
    // Identical to the refused offer, yet it has to be sent: only a set that got through counts as
    // the last one.
    feed.offer(w.handle, storm);
    const auto sets = w.taken();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0][0].path, "storm.ogg");
    // A closed channel leaves this handle in place, whereas BiomeFeed clears the one it is given.
    w.inputs.reset();
    feed.offer(w.handle, rain);
    EXPECT_TRUE(w.handle.has_value()) << "the weather worker's handle is kept";
}

// Each case is asked 1 ms early, exactly on time and again later. A strike up to and including 120
// ticks old still thunders.
TEST(ThunderSchedule, AFreshStrikeThundersThreeQuartersOfASecondLater) {
    const std::filesystem::path clap = "thunder.ogg";
    struct Case {
        const char* name;
        std::uint64_t age;
        bool muted_at_strike, muted_when_due;
        std::filesystem::path thunder;
        bool plays;
    };
    const Case cases[] = {
        {"120 ticks old", 120, false, false, clap, true},
        {"121 ticks old", 121, false, false, clap, false},
        {"muted at the strike", 0, true, false, clap, false},
        {"muted by the time it is due", 0, false, true, clap, false},
        {"no recording", 0, false, false, {}, false},
    };
    for (const auto& c : cases) {
        ThunderSchedule s;
        s.observe(LightningStrike{{7, 9}, c.age}, c.muted_at_strike, c.thunder, kFeedT0);
        EXPECT_FALSE(s.take_due(kFeedT0 + 749ms, c.muted_when_due)) << c.name;
        EXPECT_EQ(s.take_due(kFeedT0 + 750ms, c.muted_when_due).has_value(), c.plays) << c.name;
        // Asked unmuted on purpose: a clap that was muted when due is dropped, not held back until
        // the sound returns.
        EXPECT_FALSE(s.take_due(kFeedT0 + 2s, false)) << c.name << ": taken once";
    }
    EXPECT_EQ(strike_age(1000, 880), 120u);
    // A strike tick ahead of the current one gives age 0; an unsigned subtraction would wrap to a
    // huge age and silence the strike.
    EXPECT_EQ(strike_age(5, 10), 0u);
}

TEST(ThunderSchedule, OnePendingANewerStrikeReplacesItTheSameStrikeIsHandledOnce) {
    ThunderSchedule s;
    s.observe(LightningStrike{{1, 1}, 0}, false, "a.ogg", kFeedT0);
    s.observe(LightningStrike{{1, 2}, 0}, false, "b.ogg", kFeedT0 + 500ms);
    // The first strike was due at 750 ms, so it would play here if it were still pending. The
    // newer one is due at 500 + 750 = 1250 ms.
    EXPECT_FALSE(s.take_due(kFeedT0 + 800ms, false)) << "replaced: now due 0.75 s after the newer strike";
    EXPECT_EQ(s.take_due(kFeedT0 + 1250ms, false), std::filesystem::path("b.ogg"));
    // Strike {1, 2} has already been taken, so seeing it again schedules nothing, and neither does
    // a frame without a strike. A new clap would be due at 2.75 s and show up at 5 s.
    s.observe(LightningStrike{{1, 2}, 0}, false, "b.ogg", kFeedT0 + 2s);
    s.observe(std::nullopt, false, "b.ogg", kFeedT0 + 2s);
    EXPECT_FALSE(s.take_due(kFeedT0 + 5s, false));
}

TEST(CueFeed, AudibleCuesAtMostEvery200msByStep) {
    // The lower limit is exclusive: 0.02 is left out and 0.021 stays. A level above 1 is cut to 1.
    const CueLevel levels[] = {{"fire.ogg", 1.7f}, {"water.ogg", 0.02f}, {"chatter.ogg", 0.021f}};
    const auto set = cue_layers(levels);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_FLOAT_EQ(set[0].gain, 1.0f);
    EXPECT_EQ(set[1].path, "chatter.ogg");

    FeedWorker w;
    CueFeed feed;
    feed.offer(w.handle, {{"fire.ogg", 0.5f}}, kFeedT0);
    // 0.9 is step 18 against step 10 for 0.5, so only the 200 ms pace can hold this one back.
    feed.offer(w.handle, {{"fire.ogg", 0.9f}}, kFeedT0 + 199ms);
    EXPECT_EQ(w.taken().size(), 1u) << "too soon after the last send";
    // Now the pace allows a send, but 0.51 is 10.2 twentieths and still step 10.
    feed.offer(w.handle, {{"fire.ogg", 0.51f}}, kFeedT0 + 200ms);
    EXPECT_TRUE(w.taken().empty()) << "the same step";
    ASSERT_TRUE(w.handle->layers.try_send(LayerSet{}));
    feed.offer(w.handle, {{"fire.ogg", 0.9f}}, kFeedT0 + 300ms);
    w.taken();
    // Just 10 ms after the refusal. The pace runs from the last set that got through, at 0 ms, so
    // a failed attempt costs no further wait.
    feed.offer(w.handle, {{"fire.ogg", 0.9f}}, kFeedT0 + 310ms);
    EXPECT_EQ(w.taken().size(), 1u) << "a refused set is retried, unpaced by the failure";
}

} // namespace

namespace {

TEST(BiomeFrameLayers, ChosenBedOrTheMixedLayersOrNothing) {
    const auto catalogue = example_ambience_catalogue("/audio");
    quarn_ecology::cover::CoverField meadow;
    meadow.side = 4;
    // The field is 4 by 4, so every per-cell array needs 16 entries.
    meadow.terrain_class.assign(16, 0);
    meadow.moisture.assign(16, 0);
    meadow.temperature.assign(16, 32);
    meadow.water.assign(16, 0);
    const auto start = BirdSongTimer::start(kFeedT0, 99);
    const auto song = start.next_switch; // the first song begins here

    BiomeFrameInputs in;
    in.listener = std::array<double, 3>{8.0, 0.0, 8.0};
    in.climate_side = 4;
    in.cover = &meadow;
    in.weather_level = 65535;

    // Between songs the meadow's own birdsong bed is silent; during the song it sings (or a bird
    // loop leads), always as the two steps composed by hand.
    for (const auto at : {kFeedT0, song}) {
        // Two copies of one starting state: the function under test advances timer and the steps
        // by hand advance mirror, so comparing next_switch afterwards shows whether both moved
        // alike.
        auto timer = start, mirror = start;
        const auto out = biome_frame_layers(in, catalogue, timer, at);
        const bool singing = mirror.update(at, false);
        // 0.35 is the factor for weather level 65535, checked on its own at the end of this test.
        const auto expected = mix_in_wildlife_layer(
            ambience_layers(0.35f, 4, meadow, 8.0, 0.0, 8.0, catalogue), catalogue, mirror, singing, 0.15f, 0.0f);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].path, expected[i].path);
            EXPECT_FLOAT_EQ(out[i].gain, expected[i].gain);
        }
        EXPECT_EQ(timer.next_switch, mirror.next_switch);
        EXPECT_EQ(out.empty(), !singing);
    }

    auto timer = start;
    // The weather level is still at its maximum, yet the chosen bed plays at gain 1: the 0.35
    // factor applies to the mixed layers only.
    in.chosen_bed = 4;
    const auto chosen = biome_frame_layers(in, catalogue, timer, song);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].path, "/audio/biomes/ocean-waves.ogg");
    EXPECT_EQ(chosen[0].gain, 1.0f);
    EXPECT_TRUE(timer.singing) << "the timer runs on while a bed is chosen";
    // The cover is still set, so an empty result shows that there is no falling back to the mixed
    // layers.
    in.chosen_bed = 9;
    EXPECT_TRUE(biome_frame_layers(in, catalogue, timer, song).empty()) << "a class without a bed";
    in.chosen_bed.reset();
    in.cover = nullptr;
    EXPECT_TRUE(biome_frame_layers(in, catalogue, timer, song).empty());

    EXPECT_FLOAT_EQ(biome_weather_factor(std::nullopt, false), 1.0f);
    EXPECT_FLOAT_EQ(biome_weather_factor(65535, true), 1.0f);
    EXPECT_FLOAT_EQ(biome_weather_factor(65535, false), 0.35f);
}

} // namespace
