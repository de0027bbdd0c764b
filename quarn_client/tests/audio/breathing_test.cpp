/*
 * Tests the breathing sounds from the choice of state up to the worker thread. Each tick hands the
 * worker a state byte, a master volume and a time; it fades loops towards that state, plays an
 * accent on entry and releases loops that have faded out. Most tests call tick directly with a
 * made-up clock, on an output that records calls or one that mixes real samples. The player tests
 * at the end run the thread itself, which stops once its handle is dropped.
 */
#include <quarn_client/audio/breathing.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;
using namespace std::chrono_literals;
namespace audio = quarn_client::audio;
using BreathClock = BreathingWorker::Clock;

/// The example's three sounds with recordings written into a folder; `missing` names files left out.
struct BreathingFiles {
    TempFolder dir{"breathing"};
    std::vector<audio::BreathingSound> sounds;

    explicit BreathingFiles(std::initializer_list<const char*> missing = {}) {
        for (const char* n : {"calm.ogg", "exerted.ogg", "exhausted.ogg", "accent.ogg"})
            if (std::find_if(missing.begin(), missing.end(), [&](const char* m) { return std::strcmp(m, n) == 0; }) ==
                missing.end())
                write_ogg(dir / n, 22050, 1, tone(22050, 1, 0.2, 300.0, 0.4f));
        // The third value is the sound's gain and the last one the state that selects it.
        // loop_voice takes the position in this vector instead; the two agree here, but not in a
        // list that leaves states out.
        sounds = {{dir / "calm.ogg", std::nullopt, 0.12f, true, 0},
                  {dir / "exerted.ogg", std::nullopt, 0.45f, true, 1},
                  {dir / "exhausted.ogg", dir / "accent.ogg", 0.5f, true, 2}};
    }
};

/// A worker on a recording output driven in 25 ms ticks of a made-up clock.
struct BreathingRig {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    BreathClock::time_point now{};
    // Declared after log and now because its initialiser uses both, and members are initialised in
    // declaration order.
    BreathingWorker worker;

    explicit BreathingRig(std::vector<audio::BreathingSound> sounds)
        : worker(std::make_unique<RecordingOutput>(log), std::move(sounds), now) {}
    void ticks(int n, std::uint8_t state, float master = 1.0f) {
        for (int i = 0; i < n; ++i) {
            // The clock moves before the tick, so n ticks amount to n x 25 ms since the worker was
            // built.
            now += 25ms;
            worker.tick(state, master, now);
        }
    }
};

TEST(BreathingWorker, CalmToExertedCrossFadesAndReleasesTheCalmLoop) {
    BreathingFiles files;
    BreathingRig rig(files.sounds);
    rig.ticks(400, 0, 0.6f);
    ASSERT_TRUE(rig.worker.loop_voice(0));
    const VoiceId calm = *rig.worker.loop_voice(0);
    EXPECT_NEAR(rig.worker.weight(0), 1.0f, 1e-5f);
    EXPECT_EQ(rig.log->streams_of(files.dir / "calm.ogg"), std::vector<VoiceId>{calm});

    rig.ticks(28, 1, 0.6f);
    EXPECT_NEAR(rig.worker.weight(1), 1.0f - std::exp(-1.0f), 1e-4f) << "63 % after 0.7 s";
    // A loop's volume is weight x gain x master, here about 0.632 x 0.45 x 0.6 = 0.171.
    EXPECT_NEAR(rig.log->voices.at(*rig.worker.loop_voice(1)).volume, rig.worker.weight(1) * 0.45f * 0.6f, 1e-6f);
    EXPECT_NEAR(rig.worker.weight(0), std::exp(-1.0f), 1e-4f);
    // exp(-t / 0.7) falls below 0.005 between 3.700 s and 3.725 s.
    rig.ticks(148 - 28, 1, 0.6f);
    EXPECT_EQ(rig.worker.loop_voice(0), calm) << "still fading at 3.7 s";
    EXPECT_FALSE(rig.log->voices.at(calm).stopped);
    // This single tick takes the weight from about 0.00506 to about 0.00489, across the release
    // limit of 0.005.
    rig.ticks(1, 1, 0.6f);
    EXPECT_FALSE(rig.worker.loop_voice(0)) << "released at 3.725 s";
    EXPECT_TRUE(rig.log->voices.at(calm).stopped);
    EXPECT_EQ(rig.worker.one_shots(), 0u) << "Exerted has no accent";
}

TEST(BreathingWorker, ASwitchBackBeforeTheReleaseReusesTheSinkLaterOnesRestart) {
    BreathingFiles files;
    BreathingRig rig(files.sounds);
    rig.ticks(40, 0);
    const VoiceId calm = *rig.worker.loop_voice(0);
    // One second of fading leaves calm at about exp(-1 / 0.7) = 0.24 of its weight, far above the
    // release limit, so its voice is still there to be taken up again.
    rig.ticks(40, 1);
    rig.ticks(40, 0);
    EXPECT_EQ(rig.worker.loop_voice(0), calm);
    EXPECT_EQ(rig.log->voices.size(), 2u) << "one calm and one exerted sink, no new one";
    rig.ticks(400, 1);
    rig.ticks(1, 0);
    ASSERT_TRUE(rig.worker.loop_voice(0));
    EXPECT_NE(rig.worker.loop_voice(0), calm) << "re-entry after the release starts the file again";
}

TEST(BreathingWorker, AccentsOnEntryOnlyAndAnyOtherByteIsCalm) {
    BreathingFiles files;
    files.sounds[0].accent = files.dir / "accent.ogg";
    BreathingRig rig(files.sounds);
    rig.ticks(5, 7, 0.8f);
    EXPECT_TRUE(rig.worker.loop_voice(0)) << "byte 7 plays the calm loop";
    EXPECT_EQ(rig.worker.one_shots(), 0u) << "starting calm plays no onset";
    rig.ticks(10, 2, 0.8f);
    ASSERT_EQ(rig.worker.one_shots(), 1u);
    std::size_t accents = 0;
    for (const auto& [id, voice] : rig.log->voices)
        if (!voice.buffers.empty()) {
            ++accents;
            // An accent ignores the fade and plays at gain x master at once, 0.5 x 0.8 = 0.4,
            // although the exhausted loop has only begun to rise.
            EXPECT_FLOAT_EQ(voice.volume, 0.5f * 0.8f);
        }
    EXPECT_EQ(accents, 1u) << "once per entry";
    // Marks the accents as finished by hand, as if they had played to their end; loops have no
    // buffers and stay unfinished. The next tick acts on the flag.
    for (auto& [id, voice] : rig.log->voices)
        voice.finished = !voice.buffers.empty();
    rig.ticks(1, 2, 0.8f);
    EXPECT_EQ(rig.worker.one_shots(), 0u) << "a finished accent is dropped";
    rig.ticks(1, 0, 0.8f);
    EXPECT_EQ(rig.worker.one_shots(), 1u) << "calm's own accent on re-entry";
}

TEST(BreathingWorker, AFailedLoopReportsOnceAFailedOnsetEveryEntry) {
    BreathingFiles files({"exerted.ogg", "accent.ogg"});
    LogLines lines;
    BreathingRig rig(files.sounds);
    // Each round enters Exerted and Exhausted once. The missing loop is reported in the first
    // round only, the missing accent in both, which makes 1 + 2 = 3 lines with the system's error
    // text.
    for (int round = 0; round < 2; ++round) {
        rig.ticks(10, 1);
        rig.ticks(10, 2);
        rig.ticks(10, 0);
    }
    EXPECT_EQ(lines.count("breathing recording unavailable; silent"), 1u);
    EXPECT_EQ(lines.count("breathing onset unavailable; skipped"), 2u);
    EXPECT_EQ(lines.count(std::strerror(ENOENT)), 3u);
    EXPECT_EQ(lines.count("Exerted"), 1u);
    EXPECT_EQ(lines.count("Exhausted"), 2u);
}

/// A worker on the loopback output, whose device mixes between any two calls of a tick.
struct LoopbackBreathingRig {
    // Borrowed from the worker, which owns the output: it may be used only while the worker
    // exists, and it is null if the device did not open.
    MixingLoopback* out = nullptr;
    std::optional<BreathingWorker> worker;
    BreathClock::time_point now{};

    explicit LoopbackBreathingRig(std::vector<audio::BreathingSound> sounds) {
        auto opened = MixingLoopback::open();
        // EXPECT and not ASSERT, because ASSERT returns from the function and does not compile in
        // a constructor. The tests therefore check worker before they use the rig.
        EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().message());
        if (!opened)
            return;
        // Taken before the move below, which leaves the pointer in opened null.
        out = opened->get();
        worker.emplace(std::move(*opened), std::move(sounds), now);
    }
    /// `n` ticks, each followed by its 25 ms of sound.
    void ticks(int n, std::uint8_t state, float master) {
        for (int i = 0; i < n; ++i) {
            now += 25ms;
            worker->tick(state, master, now);
            // kRate / 40 is the number of frames in 25 ms, so the rendered sound keeps pace with
            // the made-up clock.
            out->render(MixingLoopback::kRate / 40);
        }
    }
};

TEST(BreathingLoopback, ALoopAndAnOnsetSoundAtTheirVolumeFromTheirFirstSample) {
    TempFolder dir("breathing-loopback");
    write_ogg(dir / "exerted.ogg", MixingLoopback::kRate, 1, tone(MixingLoopback::kRate, 1, 0.3, 300.0, 0.9f));
    write_ogg(dir / "accent.ogg", MixingLoopback::kRate, 1, tone(MixingLoopback::kRate, 1, 0.3, 500.0, 0.9f));
    // Calm has no recording and Exhausted has no loop, so only the exerted loop and the accent can
    // be heard.
    const std::vector<audio::BreathingSound> sounds{{std::nullopt, std::nullopt, 0.12f, true, 0},
                                                      {dir / "exerted.ogg", std::nullopt, 0.45f, true, 1},
                                                      {std::nullopt, dir / "accent.ogg", 0.5f, true, 2}};
    constexpr float kMaster = 0.6f;
    // One 25 ms tick of the 0.7 s fade-in.
    const float first_weight = 1.0f - std::exp(-0.025f / 0.7f);
    LoopbackBreathingRig rig(sounds);
    ASSERT_TRUE(rig.worker);
    rig.ticks(2, 0, kMaster);
    EXPECT_EQ(channel_peak(rig.out->heard, 0), 0.0f);
    rig.out->heard.clear();
    rig.ticks(1, 1, kMaster);
    const float loop_peak = channel_peak(rig.out->heard, 0);
    // first_weight is about 0.035, which puts the limit near 0.0097. A start at unfaded volume
    // would peak at about 0.9 x 0.45 x 0.6 = 0.24, and a peak shows it even if it lasts only a few
    // samples.
    EXPECT_LE(loop_peak, first_weight * 0.45f * kMaster * 1.02f) << "the loop starts faded out";
    EXPECT_GT(loop_peak, 0.5f * first_weight * 0.45f * kMaster);
    rig.out->heard.clear();
    rig.ticks(1, 2, kMaster);
    const float accent_peak = channel_peak(rig.out->heard, 0);
    // The exerted loop is still fading out under the accent. It never got beyond first_weight, so
    // that much is allowed on top of the accent's 0.5.
    EXPECT_LE(accent_peak, (0.5f + first_weight * 0.45f) * kMaster * 1.02f) << "the onset starts at its volume";
    EXPECT_GT(accent_peak, 0.5f * 0.5f * kMaster);
}

TEST(BreathingLoopback, ALoopCutInItsAudioIsReportedOnceAndItsVoiceFreed) {
    TempFolder dir("breathing-cut");
    write_cut_ogg(dir / "exerted.ogg", Cut::InAudio);
    // The only sound sits at position 0 but answers to state 1, so loop_voice(0) below means the
    // exerted loop.
    const std::vector<audio::BreathingSound> sounds{{dir / "exerted.ogg", std::nullopt, 0.45f, true, 1}};
    LogLines lines;
    LoopbackBreathingRig rig(sounds);
    ASSERT_TRUE(rig.worker);
    for (int round = 0; round < 3; ++round) {
        rig.ticks(4, 1, 1.0f);
        EXPECT_FALSE(rig.worker->loop_voice(0)) << "round " << round;
        rig.ticks(4, 0, 1.0f);
    }
    EXPECT_EQ(lines.count("breathing recording unavailable; silent"), 1u);
    EXPECT_EQ(lines.count("exerted.ogg"), 1u) << "the report names the recording";
    EXPECT_EQ(lines.count("Exerted"), 1u);
    // heard was not cleared in between, so this covers all three rounds, including the part of the
    // file before the cut.
    EXPECT_EQ(channel_peak(rig.out->heard, 0), 0.0f);
}

TEST(BreathingSink, OpenFailsWithTheSystemsWordsALoadedLineComesBeforeDecoding) {
    TempFolder dir("breathing-sink");
    { std::ofstream(dir / "text.ogg") << "not audio"; }
    auto log = std::make_shared<RecordingLog>();
    RecordingOutput output(log);
    EXPECT_EQ(make_breathing_sink(output, dir / "missing.ogg", true, 1.0f).error().message(), std::strerror(ENOENT));
    // The missing file fails before a voice is made, whereas the text file below opens, gets a
    // voice and is refused only at decoding.
    EXPECT_TRUE(log->voices.empty());
    ::setenv("QUARN_BREATHING_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    auto refused = make_breathing_sink(output, dir / "text.ogg", false, 1.0f);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QUARN_BREATHING_LOG");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot decode " + (dir / "text.ogg").string() + ": not an Ogg Vorbis stream");
    EXPECT_EQ(err, "quarn-breathing: loaded " + (dir / "text.ogg").string() + "\n");
    ASSERT_EQ(log->voices.size(), 1u);
    EXPECT_TRUE(log->voices.begin()->second.stopped) << "the sink is released";
}

TEST(BreathingStateChoice, SpeedEnduranceAndExhaustion) {
    struct Case {
        float speed;
        float endurance;
        bool exhausted;
        BreathingState expected;
    };
    // Both limits still count as Calm: speed 4.5 with endurance 0.6 is calm, while 4.51 or 0.59
    // alone is enough for Exerted. Exhaustion overrides both, even at rest with full endurance.
    const Case cases[] = {
        {4.5f, 0.6f, false, BreathingState::Calm},      {4.5f, 0.59f, false, BreathingState::Exerted},
        {4.51f, 1.0f, false, BreathingState::Exerted},  {0.0f, 1.0f, true, BreathingState::Exhausted},
        {9.0f, 0.0f, true, BreathingState::Exhausted},  {0.0f, 1.0f, false, BreathingState::Calm},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_breathing_state(c.speed, c.endurance, c.exhausted), c.expected) << c.speed << " " << c.endurance;
    EXPECT_EQ(breathing_state_from_byte(7), BreathingState::Calm);
    EXPECT_EQ(breathing_state_from_byte(2), BreathingState::Exhausted);
}

TEST(BreathingLog, ChangeLinesAndOneLineASecond) {
    const BreathClock::time_point t0{};
    ::testing::internal::CaptureStderr();
    BreathingLog quiet(false, t0);
    quiet.frame(BreathingState::Exerted, 0.5f, false, 5.0f, t0 + 2s);
    BreathingLog log(true, t0);
    log.frame(BreathingState::Calm, 1.0f, false, 0.0f, t0 + 500ms);
    log.frame(BreathingState::Exerted, 0.456f, false, 5.04f, t0 + 999ms);
    // The change line at 999 ms does not restart the second, so the status line is due 1 ms later.
    // The frame at 1900 ms comes only 0.9 s after it and prints nothing. Values are rounded for
    // printing: 0.456 to 0.46, 5.06 to 5.1.
    log.frame(BreathingState::Exerted, 0.45f, true, 5.06f, t0 + 1s);
    log.frame(BreathingState::Exerted, 0.45f, true, 5.0f, t0 + 1900ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quarn-breathing: Calm -> Exerted (endurance 0.46, exhausted false, speed 5.0 m/s)\n"
                   "quarn-breathing: endurance 0.45 exhausted true speed 5.1 m/s\n");
}

AudioOutputFactory breathing_factory(std::shared_ptr<RecordingLog> log) {
    return [log]() -> std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> {
        return std::make_unique<RecordingOutput>(log);
    };
}

TEST(BreathingPlayer, StartsWithAPlayableSoundAndStopsSoonAfterItsHandleIsDropped) {
    BreathingFiles files;
    auto log = std::make_shared<RecordingLog>();
    // A list whose only sound has neither loop nor accent gives no player, since nothing in it
    // could be played.
    EXPECT_FALSE(BreathingPlayer::start({{std::nullopt, std::nullopt, 1.0f, true, 0}}, 0.6f, breathing_factory(log)));
    ::setenv("QUARN_AUDIO", "0", 1);
    EXPECT_FALSE(BreathingPlayer::start(files.sounds, 0.6f, breathing_factory(log)));
    ::unsetenv("QUARN_AUDIO");
    auto player = BreathingPlayer::start(files.sounds, 1.7f, breathing_factory(log));
    ASSERT_TRUE(player);
    EXPECT_EQ(player->state->load(), 0u);
    EXPECT_FLOAT_EQ(player->volume->load(), 1.0f);
    player->set_state(BreathingState::Exerted);
    // Until the worker has ticked: on a loaded machine its first tick may come late.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        {
            // The worker may be adding voices at this moment, so the log is read under its mutex.
            // The inner block releases the lock before the sleep, or the worker would be held up.
            const std::lock_guard lock(log->mutex);
            if (!log->voices.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - started, 10s) << "the worker never ticked";
        std::this_thread::sleep_for(5ms);
    }
    const auto dropped = std::chrono::steady_clock::now();
    player.reset();
    ASSERT_TRUE(wait_for_workers(10s));
    // One 25 ms tick, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
    ASSERT_FALSE(log->voices.empty());
    for (const auto& [id, voice] : log->voices)
        EXPECT_TRUE(voice.stopped) << id;
}

TEST(BreathingPlayer, OnTheNullDriverAWorkerStartsAndStopsOnDrop) {
    BreathingFiles files;
    ::unsetenv("QUARN_AUDIO");
    auto player = BreathingPlayer::start(files.sounds, 0.6f);
    ASSERT_TRUE(player);
    player->set_state(BreathingState::Exhausted);
    // Leaves room for several 25 ms ticks on the default output, so the drop meets a worker that
    // is already running.
    std::this_thread::sleep_for(150ms);
    player.reset();
    EXPECT_TRUE(wait_for_workers(10s));
}

} // namespace
