/*
 * Drives AmbienceMixer with a clock the tests advance by hand, 25 ms per pass. apply_set() chooses
 * the layers that should sound, and each pass() moves their gains, starts the requested one-shots
 * and clears away finished voices. The fixture tests use an output that records what is asked of
 * each voice, and they mark a voice as finished themselves. The loopback tests use an output that
 * mixes real samples, so they can measure what is heard, including sound mixed while a pass is
 * still going on.
 */
#include <quarn_client/audio/ambience_mixer.hpp>
#include <quarn_client/audio/sound_decoder.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;
using namespace std::chrono_literals;
using MixClock = AmbienceMixer::Clock;

// Holds one mixer on a recording output. The log is shared with that output, so tests can read and
// alter voices after the output has been moved into the mixer. The folder is declared before the
// mixer and is therefore destroyed after it, which keeps the recordings in place for the mixer's
// whole life.
class AmbienceMixerTest : public ::testing::Test {
protected:
    AmbienceMixerTest() : m_dir("mixer") {
        // Mono at a rate of 22050, so the one-shot test can compare samples directly and work out
        // playback rates from it.
        const auto samples = tone(22050, 1, 0.2, 440.0, 0.5f);
        for (const char* n : {"a.ogg", "b.ogg", "c.ogg", "d.ogg", "e.ogg"})
            write_ogg(m_dir / n, 22050, 1, samples);
        m_log = std::make_shared<RecordingLog>();
        auto mixer = AmbienceMixer::open(std::make_unique<RecordingOutput>(m_log), m_now);
        EXPECT_TRUE(mixer.has_value());
        m_mixer.emplace(std::move(*mixer));
    }

    std::filesystem::path file(std::string_view name) const { return m_dir / name; }

    /// Passes every 25 ms for `length`.
    void run(MixClock::duration length, float master = 1.0f) {
        // The clock moves before each pass, so 1200 ms makes 48 passes. A length that is not a
        // multiple of 25 ms is rounded up to the next pass.
        const auto end = m_now + length;
        while (m_now < end) {
            m_now += 25ms;
            m_mixer->pass(m_now, master, {});
        }
    }

    // Makes a single pass, so all of `requests` compete for voices within it.
    void pass_with(std::vector<OneShotRequest> requests, float master = 1.0f) {
        m_now += 25ms;
        m_mixer->pass(m_now, master, requests);
    }

    // The pointer leads into the mixer's own list, which apply_set() and pass() may change. Fetch
    // it anew after either, and copy the voice id if it is needed later.
    const AmbienceMixer::LayerVoice* layer(std::string_view name) const {
        for (const auto& l : m_mixer->layer_voices())
            if (l.path == file(name))
                return &l;
        return nullptr;
    }

    TempFolder m_dir;
    std::shared_ptr<RecordingLog> m_log;
    MixClock::time_point m_now = MixClock::time_point(100s);
    std::optional<AmbienceMixer> m_mixer;
};

TEST_F(AmbienceMixerTest, OnlyTheFirstFourLayersOfASetAreApplied) {
    m_mixer->apply_set({{file("a.ogg"), 1}, {file("b.ogg"), 1}, {file("c.ogg"), 1}, {file("d.ogg"), 1}, {file("e.ogg"), 1}});
    ASSERT_EQ(m_mixer->layer_voices().size(), 4u);
    EXPECT_EQ(layer("e.ogg"), nullptr);
    // The fifth layer is not merely left out of the list: no stream is ever opened for it.
    EXPECT_TRUE(m_log->streams_of(file("e.ogg")).empty());
}

TEST_F(AmbienceMixerTest, NewGainsGlideOnTheSameVoices) {
    m_mixer->apply_set({{file("a.ogg"), 0.1f}, {file("b.ogg"), 0.4f}});
    run(100ms);
    // The log keeps stopped voices too, so an unchanged count shows that no voice was replaced by
    // a new one.
    const auto voices_before = m_log->voices.size();
    const VoiceId a = layer("a.ogg")->voice;
    const double start = layer("a.ogg")->current;
    m_mixer->apply_set({{file("a.ogg"), 1.0f}, {file("b.ogg"), 0.4f}});
    EXPECT_EQ(m_log->voices.size(), voices_before) << "no voice is recreated";
    EXPECT_EQ(layer("a.ogg")->voice, a);
    // 1.2 s covers 1 - 1/e of the way (63 %), 3.6 s 1 - 1/e^3 (95 %), whatever the pass length.
    run(1200ms);
    // The remaining gap to the target shrinks by exp(-t / 1.2 s). From a start of 0.1, for
    // example, the gain would reach 1 - 0.9 * 0.368 = 0.67 after 1.2 s and 1 - 0.9 * 0.050 = 0.96
    // after 3.6 s.
    EXPECT_NEAR(layer("a.ogg")->current, 1.0 - (1.0 - start) * std::exp(-1.0), 1e-4);
    // The lower master must not alter the glide; it only scales the volume handed to the voice, as
    // the last check shows.
    run(2400ms, 0.5f);
    EXPECT_NEAR(layer("a.ogg")->current, 1.0 - (1.0 - start) * std::exp(-3.0), 1e-4);
    EXPECT_FLOAT_EQ(m_log->voices.at(a).volume, 0.5f * layer("a.ogg")->current);
}

TEST_F(AmbienceMixerTest, AnEmptySetFadesEveryLayerOut) {
    m_mixer->apply_set({{file("a.ogg"), 1.0f}, {file("b.ogg"), 0.5f}});
    run(5s);
    // The ids are copied now because the layer entries are gone by the time the voices are
    // checked.
    const VoiceId a = layer("a.ogg")->voice, b = layer("b.ogg")->voice;
    m_mixer->apply_set({});
    run(1s);
    EXPECT_EQ(m_mixer->layer_voices().size(), 2u) << "still fading";
    // Eleven seconds after the empty set, the gains are down to about exp(-11 / 1.2) = 0.0001 of
    // where they stood, low enough for the voices to be stopped and removed.
    run(10s);
    EXPECT_TRUE(m_mixer->layer_voices().empty());
    EXPECT_TRUE(m_log->voices.at(a).stopped);
    EXPECT_TRUE(m_log->voices.at(b).stopped);
}

TEST_F(AmbienceMixerTest, ANewLayerEvictsTheQuietestFadingVoice) {
    m_mixer->apply_set({{file("a.ogg"), 0.5f}, {file("b.ogg"), 0.2f}, {file("c.ogg"), 0.1f}, {file("d.ogg"), 0.3f}});
    // Thirty seconds is 25 time constants, so the current gains have settled on their targets and
    // "c.ogg" at 0.1 is plainly the quietest.
    run(30s);
    const VoiceId c = layer("c.ogg")->voice;
    // The new set names none of the four playing layers, so all of them begin to fade. Four is
    // also the limit on voices, so one has to give way at once; the other three go on fading with
    // a target of 0.
    m_mixer->apply_set({{file("e.ogg"), 0.8f}});
    EXPECT_TRUE(m_log->voices.at(c).stopped) << "stopped at once";
    EXPECT_EQ(layer("c.ogg"), nullptr);
    ASSERT_NE(layer("e.ogg"), nullptr);
    EXPECT_EQ(m_mixer->layer_voices().size(), 4u);
    for (const char* n : {"a.ogg", "b.ogg", "d.ogg"}) {
        ASSERT_NE(layer(n), nullptr) << n;
        EXPECT_EQ(layer(n)->target, 0.0f) << n;
    }
}

TEST_F(AmbienceMixerTest, FourRetargetedVoicesAreNotEvicted) {
    m_mixer->apply_set({{file("a.ogg"), 0.5f}, {file("b.ogg"), 0.2f}, {file("c.ogg"), 0.1f}, {file("d.ogg"), 0.3f}});
    run(1s);
    // The four playing layers come first in the set, in another order, and fill all four places.
    // "e.ogg" is fifth and gets none, even though it is the loudest.
    m_mixer->apply_set({{file("d.ogg"), 0.6f}, {file("c.ogg"), 0.6f}, {file("b.ogg"), 0.6f}, {file("a.ogg"), 0.6f},
                        {file("e.ogg"), 0.9f}});
    EXPECT_EQ(m_mixer->layer_voices().size(), 4u);
    EXPECT_EQ(layer("e.ogg"), nullptr);
    for (const auto& v : m_log->voices)
        EXPECT_FALSE(v.second.stopped);
}

TEST_F(AmbienceMixerTest, APathTwiceTakesTheLaterGainAndPathsCompareByComponent) {
    // The second path differs only by a "." component, so it names the same layer and its gain
    // replaces 0.3.
    m_mixer->apply_set({{file("a.ogg"), 0.3f}, {m_dir.path() / "." / "a.ogg", 0.7f}});
    ASSERT_EQ(m_mixer->layer_voices().size(), 1u);
    EXPECT_FLOAT_EQ(m_mixer->layer_voices()[0].target, 0.7f);
    m_mixer->apply_set({{m_dir.path() / "./a.ogg", 2.0f}, {file("b.ogg"), std::numeric_limits<float>::quiet_NaN()}});
    ASSERT_EQ(m_mixer->layer_voices().size(), 2u);
    // layer() uses the plain path comparison, for which "." counts, so finding the voice also
    // shows that it still carries the path without it.
    EXPECT_FLOAT_EQ(layer("a.ogg")->target, 1.0f) << "clamped";
    EXPECT_FLOAT_EQ(layer("b.ogg")->target, 0.0f) << "NaN gives 0";
}

TEST_F(AmbienceMixerTest, AMissingLayerWarnsOncePerSetTheRestPlay) {
    // Must exist before the set is applied, so that the warnings counted below are captured.
    LogLines log;
    const LayerSet set{{file("missing.ogg"), 1.0f}, {file("a.ogg"), 1.0f}, {m_dir / "not-ogg.ogg", 1.0f}};
    {
        // Closed before the set is applied, so the text has reached the file when the mixer opens
        // it.
        std::FILE* f = std::fopen((m_dir / "not-ogg.ogg").c_str(), "wb");
        std::fputs("this is not an ogg file", f);
        std::fclose(f);
    }
    m_mixer->apply_set(set);
    EXPECT_EQ(m_mixer->layer_voices().size(), 1u);
    EXPECT_NE(layer("a.ogg"), nullptr);
    // One warning for the absent file and one for the file of the wrong format; the two checks
    // after this tell the causes apart.
    EXPECT_EQ(log.count("could not load biome ambience; skipping layer"), 2u);
    EXPECT_EQ(log.count("No such file or directory"), 1u);
    EXPECT_EQ(log.count("not an Ogg Vorbis stream"), 1u);
    m_mixer->apply_set(set);
    EXPECT_EQ(log.count("could not load biome ambience; skipping layer"), 4u) << "tried again by the next set";
}

TEST_F(AmbienceMixerTest, OneShotPanSpeedAndGainLimits) {
    struct Case {
        const char* name;
        float pan, speed, gain;
        float left, right; // per unit of the summed signal
        std::uint32_t rate;
        float volume;
    };
    // Pan sets the two channel factors along a quarter circle, so the centre gives cos(pi / 4),
    // about 0.707, on each side, and either end gives 1 and 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float c = std::cos(std::numbers::pi_v<float> / 4);
    // Volumes are for the master of 0.5 used below: a gain of 0.5 gives 0.25. Speed is limited to
    // 0.25..4 and changes the playback rate: 22050 * 4 = 88200, and 22050 * 0.25 = 5512.5 is
    // rounded to 5513.
    const Case cases[] = {
        {"centre", 0.0f, 1.0f, 0.5f, c, c, 22050, 0.25f},
        {"left only", -1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 22050, 0.5f},
        {"pan 3 is right", 3.0f, 1.0f, 1.0f, 0.0f, 1.0f, 22050, 0.5f},
        {"pan NaN is centre", nan, 1.0f, 1.0f, c, c, 22050, 0.5f},
        {"speed 10 is 4", 0.0f, 10.0f, 1.0f, c, c, 88200, 0.5f},
        {"speed 0 is 0.25", 0.0f, 0.0f, 1.0f, c, c, 5513, 0.5f},
        {"speed NaN is 1", 0.0f, nan, 1.0f, c, c, 22050, 0.5f},
        {"gain NaN is silent", 0.0f, 1.0f, nan, c, c, 22050, 0.0f},
        {"gain 5 is 1", 0.0f, 1.0f, 5.0f, c, c, 22050, 0.5f},
    };
    const auto source = decode_sound(file("a.ogg"));
    ASSERT_TRUE(source);
    for (const auto& k : cases) {
        const auto before = m_log->voices.size();
        pass_with({SpatialOneShot{file("a.ogg"), k.gain, k.pan, k.speed}}, 0.5f);
        ASSERT_EQ(m_log->voices.size(), before + 1) << k.name;
        // Voices are ordered by id, so the last entry is taken as the one just created.
        const auto& v = m_log->voices.rbegin()->second;
        ASSERT_EQ(v.buffers.size(), 1u) << k.name;
        const Pcm& out = v.buffers[0];
        EXPECT_EQ(out.channels, 2) << k.name;
        EXPECT_EQ(out.rate, k.rate) << k.name;
        EXPECT_FLOAT_EQ(v.volume, k.volume) << k.name;
        // Speed acts through the rate alone, so the number of frames stays that of the source.
        ASSERT_EQ(out.frames(), source->frames()) << k.name;
        for (std::size_t i = 0; i < out.frames(); i += 97) {
            EXPECT_NEAR(out.samples[2 * i], source->samples[i] * k.left, 1e-6) << k.name;
            EXPECT_NEAR(out.samples[2 * i + 1], source->samples[i] * k.right, 1e-6) << k.name;
        }
        // Finishing the voice and making another pass frees its place. The table has nine rows and
        // only eight one-shots may sound together, so without this the last row would get no
        // voice.
        m_log->voices.rbegin()->second.finished = true;
        pass_with({});
    }
}

TEST_F(AmbienceMixerTest, EightOneShotsAtOnceFinishedOnesMakeRoom) {
    std::vector<OneShotRequest> ten(10, SpatialOneShot{file("a.ogg"), 1.0f, 0.0f, 1.0f});
    pass_with(ten);
    EXPECT_EQ(m_mixer->one_shot_voices().size(), 8u);
    // A finished voice keeps its entry until the next pass, so index 2 still names the same voice
    // on the following line.
    m_log->voices.at(m_mixer->one_shot_voices()[2].voice).finished = true;
    const VoiceId done = m_mixer->one_shot_voices()[2].voice;
    pass_with({});
    EXPECT_EQ(m_mixer->one_shot_voices().size(), 7u);
    EXPECT_TRUE(m_log->voices.at(done).stopped);
    // Seven are sounding, so the first request takes the free place and the second is dropped.
    pass_with({SpatialOneShot{file("a.ogg"), 1.0f, 0.0f, 1.0f}, SpatialOneShot{file("b.ogg"), 1.0f, 0.0f, 1.0f}});
    EXPECT_EQ(m_mixer->one_shot_voices().size(), 8u);
}

TEST_F(AmbienceMixerTest, AThunderWhileOneSoundsIsIgnored) {
    LogLines log;
    // Weather sounds share this one voice, which exists from the start; its buffer count tells how
    // many were accepted.
    const VoiceId w = m_mixer->weather_voice();
    // The first request occupies the voice, so the second in the same pass is ignored, as is
    // "c.ogg" in the next one.
    pass_with({WeatherOneShot{file("a.ogg")}, WeatherOneShot{file("b.ogg")}});
    pass_with({WeatherOneShot{file("c.ogg")}});
    EXPECT_EQ(m_log->voices.at(w).buffers.size(), 1u);
    // The voice is free again, but the missing recording queues nothing, so "d.ogg" can still
    // follow and becomes the second buffer.
    m_log->voices.at(w).finished = true;
    pass_with({WeatherOneShot{file("missing.ogg")}});
    EXPECT_EQ(log.count("weather one-shot unavailable"), 1u);
    pass_with({WeatherOneShot{file("d.ogg")}});
    EXPECT_EQ(m_log->voices.at(w).buffers.size(), 2u);
    pass_with({SpatialOneShot{file("missing.ogg"), 1.0f, 0.0f, 1.0f}});
    EXPECT_EQ(log.count("sound unavailable"), 1u);
    // One mention comes from the weather warning and one from the spatial warning; having warned
    // about a path as weather does not silence the other kind.
    EXPECT_EQ(log.count("missing.ogg"), 2u) << "the spatial warning names the path";
}

TEST_F(AmbienceMixerTest, VolumeZeroSilencesEverythingAndStopsNothing) {
    m_mixer->apply_set({{file("a.ogg"), 1.0f}, {file("b.ogg"), 0.5f}});
    pass_with({SpatialOneShot{file("c.ogg"), 1.0f, 0.0f, 1.0f}, WeatherOneShot{file("d.ogg")}});
    run(2s);
    // A single pass at master 0 is enough: the master applies at once and does not glide as layer
    // gains do.
    run(25ms, 0.0f);
    for (const auto& [id, v] : m_log->voices) {
        EXPECT_EQ(v.volume, 0.0f) << id;
        EXPECT_FALSE(v.stopped) << id;
    }
    run(25ms, 1.0f);
    // The layer's own gain was kept while silent, so the sound returns at its former level in one
    // pass instead of fading in from nothing.
    EXPECT_GT(m_log->voices.at(layer("a.ogg")->voice).volume, 0.5f);
}

TEST_F(AmbienceMixerTest, StoppingStopsEveryVoice) {
    m_mixer->apply_set({{file("a.ogg"), 1.0f}});
    pass_with({SpatialOneShot{file("c.ogg"), 1.0f, 0.0f, 1.0f}});
    m_mixer->stop_all();
    // The log also holds the weather voice, so that one has to be stopped too.
    for (const auto& [id, v] : m_log->voices)
        EXPECT_TRUE(v.stopped) << id;
}

/// A mixer on the loopback output, whose device mixes between any two calls of a pass.
struct LoopbackMixerRig {
    TempFolder dir{"mixer-loopback"};
    // Points at the output the mixer owns, so it is valid only while `mixer` holds a value.
    MixingLoopback* out = nullptr;
    std::optional<AmbienceMixer> mixer;
    MixClock::time_point now = MixClock::time_point(100s);

    LoopbackMixerRig() {
        auto opened = MixingLoopback::open();
        EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().message());
        // A constructor cannot use the ASSERT macros, so a failure returns with `mixer` empty.
        // Tests must check `rig.mixer` before calling pass(), which dereferences it unchecked.
        if (!opened)
            return;
        // Has to be taken before the move on the next line, which leaves `opened` without the
        // output.
        out = opened->get();
        auto m = AmbienceMixer::open(std::move(*opened), now);
        EXPECT_TRUE(m);
        if (m)
            mixer.emplace(std::move(*m));
    }
    /// One pass with `requests`, then the 25 ms of sound until the next.
    void pass(std::vector<OneShotRequest> requests, float master = 1.0f) {
        now += 25ms;
        mixer->pass(now, master, requests);
        // A fortieth of a second of frames is 25 ms, so the sound keeps step with the clock.
        out->render(MixingLoopback::kRate / 40);
    }
};

// Volume is gain times master: 0.01 * 0.8 = 0.008 and 0.5 * 0.1 = 0.05, while thunder has no gain
// of its own and takes the master alone. A voice that started before its volume was set would play
// too loud for a moment, and the upper bound on the peak would catch it.
TEST(AmbienceMixerLoopback, OneShotsSoundAtTheirVolumeFromTheirFirstSample) {
    struct Case {
        const char* name;
        OneShotRequest request; // heard on the left channel
        float master;
        float volume;
    };
    TempFolder dir("mixer-volume");
    const auto left = dir / "left.ogg", right = dir / "right.ogg";
    write_ogg(left, MixingLoopback::kRate, 1, tone(MixingLoopback::kRate, 1, 0.15, 440.0, 0.9f));
    write_ogg(right, MixingLoopback::kRate, 1, tone(MixingLoopback::kRate, 1, 0.15, 330.0, 0.9f));
    const auto source = decode_sound(left);
    ASSERT_TRUE(source);
    // Measured on the decoded sound because Vorbis is lossy, so the peak need not be exactly the
    // 0.9 that was written.
    float source_peak = 0.0f;
    for (const float v : source->samples)
        source_peak = std::max(source_peak, std::abs(v));
    const Case cases[] = {
        {"a call at gain 0", SpatialOneShot{left, 0.0f, -1.0f, 1.0f}, 0.8f, 0.0f},
        {"a call at gain 0.01", SpatialOneShot{left, 0.01f, -1.0f, 1.0f}, 0.8f, 0.008f},
        {"a cue at gain 0.5 under master 0.1", SpatialOneShot{left, 0.5f, -1.0f, 2.0f}, 0.1f, 0.05f},
        {"thunder at master 0.25", WeatherOneShot{left}, 0.25f, 0.25f},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so the recorded sound and the voices of one cannot affect the
        // next.
        LoopbackMixerRig rig;
        ASSERT_TRUE(rig.mixer) << c.name;
        // A loud request on the right behind it in the same pass: whatever the left voice plays
        // while the pass goes on is heard.
        rig.pass({c.request, SpatialOneShot{right, 1.0f, 1.0f, 1.0f}}, c.master);
        // Together with the pass above this renders 9 * 25 = 225 ms, longer than the 150 ms
        // recordings.
        for (int i = 0; i < 8; ++i)
            rig.pass({}, c.master);
        const float peak = channel_peak(rig.out->heard, 0);
        EXPECT_LE(peak, c.volume * source_peak + 1e-6f) << c.name;
        // The right voice leaks cos(pi / 2), about 4e-8, into the left channel.
        if (c.volume == 0.0f)
            EXPECT_LT(peak, 1e-6f) << c.name;
        else
            EXPECT_GT(peak, 0.5f * c.volume * source_peak) << c.name << ": it is heard";
        // The right sound was written at 0.9 and plays at full gain, so half the master leaves
        // room for coding loss while still proving that it played.
        EXPECT_GT(channel_peak(rig.out->heard, 1), 0.5f * c.master) << c.name;
    }
}

// A layer cut in its audio is treated differently from one that cannot be opened: it is warned
// about once for all sets, not once per set.
TEST(AmbienceMixerLoopback, ACutLayerWarnsOnceAndItsVoiceGoesToTheNextLayer) {
    LoopbackMixerRig rig;
    ASSERT_TRUE(rig.mixer);
    LogLines log;
    for (const char* n : {"a.ogg", "b.ogg", "c.ogg", "d.ogg"})
        write_ogg(rig.dir / n, MixingLoopback::kRate, 1, tone(MixingLoopback::kRate, 1, 0.2, 440.0, 0.5f));
    const auto cut = rig.dir / "cut.ogg";
    write_cut_ogg(cut, Cut::InAudio);
    const auto a = rig.dir / "a.ogg", b = rig.dir / "b.ogg", c = rig.dir / "c.ogg", d = rig.dir / "d.ogg";
    const auto has_cut = [&] {
        const auto voices = rig.mixer->layer_voices();
        return std::any_of(voices.begin(), voices.end(), [&](const auto& l) { return l.path == cut; });
    };
    // Each round asks for the cut layer again. It must neither warn again nor hold one of the four
    // places, so three layers remain every time.
    for (int set = 0; set < 4; ++set) {
        rig.mixer->apply_set({{a, 1.0f}, {b, 1.0f}, {cut, 1.0f}, {c, 1.0f}});
        for (int i = 0; i < 4; ++i)
            rig.pass({});
        EXPECT_EQ(log.count("could not load biome ambience; skipping layer"), 1u) << "set " << set;
        EXPECT_EQ(log.count("cut.ogg"), 1u) << "the warning names the recording";
        EXPECT_EQ(rig.mixer->layer_voices().size(), 3u) << "set " << set;
        EXPECT_FALSE(has_cut()) << "set " << set;
    }
    // Four good layers need all four places, so this succeeds only if the cut layer's place was
    // given back.
    rig.mixer->apply_set({{a, 1.0f}, {b, 1.0f}, {c, 1.0f}, {d, 1.0f}});
    rig.pass({});
    EXPECT_EQ(rig.mixer->layer_voices().size(), 4u);
    EXPECT_GT(channel_peak(rig.out->heard, 0), 0.1f) << "the other layers play";
}

// A file cut in its headers does not decode; one cut after them decodes to no sample. Either is
// said once and then dropped.
TEST(AmbienceMixerLoopback, ACutOneShotWarnsOnceAndIsThenDroppedSilently) {
    for (const Cut where : {Cut::InHeaders, Cut::InAudio}) {
        LoopbackMixerRig rig;
        ASSERT_TRUE(rig.mixer);
        LogLines log;
        const auto cut = rig.dir / "cut.ogg", good = rig.dir / "good.ogg";
        write_cut_ogg(cut, where);
        write_ogg(good, MixingLoopback::kRate, 1, tone(MixingLoopback::kRate, 1, 0.1, 440.0, 0.5f));
        // Twelve requests give two warnings, one for each kind. The two spatial requests differ in
        // gain, pan and speed, so the warning must depend on the path and not on the whole
        // request.
        for (int i = 0; i < 4; ++i)
            rig.pass({SpatialOneShot{cut, 1.0f, 0.0f, 1.0f}, SpatialOneShot{cut, 0.5f, 0.5f, 2.0f}, WeatherOneShot{cut}});
        EXPECT_EQ(log.count("sound unavailable"), 1u);
        EXPECT_EQ(log.count("weather one-shot unavailable"), 1u);
        EXPECT_EQ(log.count("cut.ogg"), 2u) << "each warning names the recording";
        EXPECT_TRUE(rig.mixer->one_shot_voices().empty());
        EXPECT_EQ(channel_peak(rig.out->heard, 0), 0.0f);
        // Both requests are accepted, but the thunder plays on the weather voice and is not
        // counted among the one-shot voices.
        rig.pass({SpatialOneShot{good, 1.0f, 0.0f, 1.0f}, WeatherOneShot{good}});
        EXPECT_EQ(rig.mixer->one_shot_voices().size(), 1u) << "other recordings still play";
        EXPECT_GT(channel_peak(rig.out->heard, 0), 0.1f);
        // Counts the whole log, so no other message may have appeared, not even while the good
        // recording played.
        EXPECT_EQ(log.lines().size(), 2u);
    }
}

// A stereo or six-channel one-shot with the same sound on every channel plays at the level it was
// recorded at, not louder: at pan -1 the left output is the recording.
TEST(AmbienceMixerLoopback, AOneShotOfManyChannelsKeepsItsRecordedLevel) {
    for (const std::uint16_t channels : {std::uint16_t{2}, std::uint16_t{6}}) {
        LoopbackMixerRig rig;
        ASSERT_TRUE(rig.mixer);
        const auto path = rig.dir / "loud.ogg";
        write_ogg(path, MixingLoopback::kRate, channels, tone(MixingLoopback::kRate, channels, 0.15, 440.0, 0.9f));
        // The mono decode gives the reference level. Merely adding the channels would give about
        // 1.8 for two and 5.4 for six from a tone of 0.9, far above the bound of 1.01 times the
        // level.
        const auto recorded = decode_mono(path);
        ASSERT_TRUE(recorded) << recorded.error().message();
        float level = 0.0f;
        for (const float v : recorded->samples)
            level = std::max(level, std::abs(v));
        rig.pass({SpatialOneShot{path, 1.0f, -1.0f, 1.0f}});
        for (int i = 0; i < 8; ++i)
            rig.pass({});
        const float peak = channel_peak(rig.out->heard, 0);
        EXPECT_LE(peak, level * 1.01f) << channels;
        // The lower bound rules out the opposite mistake, a mix that comes out too quiet, such as
        // dividing by the channel count twice.
        EXPECT_GT(peak, level * 0.95f) << channels;
    }
}

} // namespace
