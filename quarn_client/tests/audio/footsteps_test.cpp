/*
 * Follows a footstep from a walking player to a played buffer. FootfallTracker adds up the
 * distance each walker covers, picks a surface and sends a FootstepRequest through a
 * FootstepWorkerHandle; the worker at the other end owns a FootstepPlayer that slices recordings
 * into steps and plays them on a pool of voices. The tests take these stages one at a time: a
 * recording output stands in for the device, and a bare channel stands in for the worker. A handle
 * whose worker has gone refuses requests, and the tracker then drops it.
 */
#include <quarn_client/audio/footsteps.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;
using namespace std::chrono_literals;
namespace audio = quarn_client::audio;

/// Three 30 ms tones 250 ms apart: a recording of three steps.
void footsteps_write_walk(const std::filesystem::path& path, std::uint32_t rate) {
    // One second of silence holds bursts at 100, 350 and 600 ms. The gaps of 220 ms between them
    // are what the slicer uses to tell three steps apart.
    std::vector<float> s(rate, 0.0f);
    const auto burst = tone(rate, 1, 0.03, 500.0, 0.6f);
    for (int t = 0; t < 3; ++t)
        std::copy(burst.begin(), burst.end(), s.begin() + static_cast<std::ptrdiff_t>(rate * (100 + 250 * t) / 1000));
    write_ogg(path, rate, 1, s);
}

/// Each recording has its own rate, so a buffer's rate tells which one played.
struct FootstepsTable {
    TempFolder dir{"footsteps"};
    std::vector<audio::FootstepSurface> surfaces;

    FootstepsTable() {
        footsteps_write_walk(dir / "generic-walk.ogg", 22050);
        footsteps_write_walk(dir / "gravel-walk.ogg", 32000);
        footsteps_write_walk(dir / "gravel-run.ogg", 44100);
        footsteps_write_walk(dir / "mud-walk.ogg", 24000);
        footsteps_write_walk(dir / "rustle.ogg", 16000);
        // The columns are name, walk, run and layer recordings, layer gain, gain and pitch. Row 0
        // is the fallback, and its gain 0.3 and pitch 0.8 differ from the other rows so that its
        // use shows. Row 3 names a file that was never written. Row 4 shares the mud recording and
        // adds a layer.
        surfaces = {
            {"generic", dir / "generic-walk.ogg", std::nullopt, std::nullopt, 0.0f, 0.3f, 0.8f},
            {"gravel", dir / "gravel-walk.ogg", dir / "gravel-run.ogg", std::nullopt, 0.0f, 1.0f, 1.0f},
            {"mud", dir / "mud-walk.ogg", std::nullopt, std::nullopt, 0.0f, 0.9f, 1.0f},
            {"missing", dir / "missing-walk.ogg", std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f},
            {"grass", dir / "mud-walk.ogg", std::nullopt, dir / "rustle.ogg", 0.25f, 0.8f, 1.0f},
        };
    }
};

struct FootstepsPlayed {
    // Shared with the output that the player owns, so the test can still read what was played.
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    // Buffers are gathered voice by voice, not in the order they were played.
    std::vector<Pcm> buffers() const {
        std::vector<Pcm> all;
        for (const auto& [id, voice] : log->voices)
            for (const auto& b : voice.buffers)
                all.push_back(b);
        return all;
    }
};

// Playback speed is varied by a random pitch draw, so a buffer's rate lands near its base rather
// than on it. The 6 % margin still keeps the recordings compared here apart: 32000 reaches at most
// 33920, and 44100 starts at 41454.
bool footsteps_rate_near(std::uint32_t rate, double base) { return rate >= base * 0.94 && rate <= base * 1.06; }

float footsteps_peak(const Pcm& pcm) {
    float m = 0.0f;
    for (const float v : pcm.samples)
        m = std::max(m, std::fabs(v));
    return m;
}

TEST(FootstepPlayer, CandidatesFallBackToTheLastRowAndToRowZero) {
    FootstepsTable table;
    struct Case {
        const char* name;
        FootstepRequest request;
        double base_rate; ///< recording rate x the surface's pitch
    };
    // Index 99 resolves to the last row, grass, which plays the mud recording at 24000. That row
    // also has a layer, which is why more than one buffer is allowed. The missing recording falls
    // back to row 0, and its pitch gives 22050 × 0.8 = 17640.
    const Case cases[] = {
        {"an index past the table plays the last row", {99, 1.0f, 0.0f, false}, 24000},
        {"running plays the run recording", {1, 1.0f, 0.0f, true}, 44100},
        {"running without one plays the walk recording", {2, 1.0f, 0.0f, true}, 24000},
        {"a missing recording plays row 0 at its pitch", {3, 1.0f, 0.0f, false}, 22050 * 0.8},
    };
    for (const auto& c : cases) {
        FootstepsPlayed played;
        FootstepPlayer player(std::make_unique<RecordingOutput>(played.log), table.surfaces, 42, false);
        player.play(c.request, 1.0f);
        const auto buffers = played.buffers();
        // Checked before buffers[0] is read.
        ASSERT_GE(buffers.size(), 1u) << c.name;
        EXPECT_TRUE(footsteps_rate_near(buffers[0].rate, c.base_rate)) << c.name << ": " << buffers[0].rate;
    }
}

TEST(FootstepPlayer, GainsOfTheFallbackTheRunAndTheLayer) {
    FootstepsTable table;
    // Builds a fresh player with the same seed for each request, and returns the generator's final
    // state as well so that draws can be counted.
    auto render = [&](FootstepRequest request, float master) {
        FootstepsPlayed played;
        FootstepPlayer player(std::make_unique<RecordingOutput>(played.log), table.surfaces, 42, false);
        player.play(request, master);
        return std::pair{played.buffers(), player.rng()};
    };
    // The same seed makes the same draws, so only the named factor differs.
    const auto walk = render({2, 1.0f, 0.0f, false}, 1.0f).first;
    const auto run = render({2, 1.0f, 0.0f, true}, 1.0f).first;
    ASSERT_EQ(walk.size(), 1u);
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(walk[0].rate, run[0].rate);
    // Running on a surface without a run recording reuses the walk recording and makes it louder
    // by a quarter.
    EXPECT_NEAR(footsteps_peak(run[0]) / footsteps_peak(walk[0]), 1.25f, 1e-4f);

    const auto fallback = render({3, 1.0f, 0.5f, false}, 1.0f).first;
    const auto row0 = render({0, 1.0f, 0.5f, false}, 1.0f).first;
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].rate, row0[0].rate);
    EXPECT_EQ(fallback[0].samples, row0[0].samples) << "row 0's gain and pitch, not the requested row's";

    // The layer: at its recording's own rate, volume x master x layer gain, one more draw.
    const auto [grass, grass_rng] = render({4, 0.5f, 0.0f, true}, 0.8f);
    ASSERT_EQ(grass.size(), 2u);
    // Step and layer play on separate voices whose order is not relied on, so the layer is found
    // by its rate of 16000.
    const auto& layer = grass[0].rate == 16000 ? grass[0] : grass[1];
    EXPECT_EQ(layer.rate, 16000u);
    // Replays the generator from the player's seed. A surface without a layer would need one draw
    // fewer.
    std::uint64_t expected_rng = 42;
    for (int i = 0; i < 4; ++i)
        xorshift_next(expected_rng);
    EXPECT_EQ(grass_rng, expected_rng) << "pitch, gain, step and the layer's step";
    // The burst peaks at 0.6, so the product is 0.5 × 0.8 × 0.25 × 0.6 = 0.06, and the gain draw
    // may move it between 0.03 and 0.066. The request is for running, but the run boost does not
    // reach the layer: with it the limit would be exceeded at the top of the range.
    EXPECT_LE(footsteps_peak(layer), 0.5f * 0.8f * 0.25f * 0.6f * 1.1f);
    EXPECT_GE(footsteps_peak(layer), 0.5f * 0.8f * 0.25f * 0.6f * 0.5f);
}

TEST(FootstepPlayer, MasterZeroPlaysAndLoadsNothing) {
    FootstepsTable table;
    LogLines lines;
    FootstepsPlayed played;
    FootstepPlayer player(std::make_unique<RecordingOutput>(played.log), table.surfaces, 42, false);
    // Row 3 has no file, so any attempt to load it would log a warning. That makes the absence of
    // the warning proof that a silent master volume returns before loading.
    player.play({3, 1.0f, 0.0f, false}, 0.0f);
    player.play({3, 1.0f, 0.0f, false}, -1.0f);
    EXPECT_TRUE(played.buffers().empty());
    // No draw was made either, so muting does not shift the random sequence.
    EXPECT_EQ(player.rng(), 42u);
    EXPECT_EQ(lines.count("footstep recording unavailable"), 0u) << "nothing was loaded";
    player.play({3, 1.0f, 0.0f, false}, 1.0f);
    EXPECT_EQ(lines.count("footstep recording unavailable"), 1u);
}

TEST(FootstepPlayer, StepsOverlapOnAPoolOfVoicesAndAFullPoolDropsTheStep) {
    FootstepsTable table;
    FootstepsPlayed played;
    FootstepPlayer player(std::make_unique<RecordingOutput>(played.log), table.surfaces, 42, false);
    // One step more than there are voices. None has finished, so the last step finds no free voice
    // and is dropped without cutting off a step that is still sounding.
    for (std::size_t i = 0; i < kFootstepVoices + 1; ++i)
        player.play({1, 1.0f, 0.0f, false}, 1.0f);
    EXPECT_EQ(played.log->voices.size(), kFootstepVoices);
    EXPECT_EQ(played.buffers().size(), kFootstepVoices);
    // Only a voice that reports itself finished is given a new buffer; the pool does not grow for
    // it.
    played.log->voices.begin()->second.finished = true;
    player.play({1, 1.0f, 0.0f, false}, 1.0f);
    EXPECT_EQ(played.log->voices.size(), kFootstepVoices);
    EXPECT_EQ(played.buffers().size(), kFootstepVoices + 1) << "a finished voice is used again";
}

TEST(FootstepWorkerHandle, SixteenWaitingDropTheNextAndAGoneWorkerRefuses) {
    auto [tx, rx] = quarn_core::make_channel<FootstepRequest>(kFootstepChannelCapacity);
    // Built by hand from the sending end and a shared volume cell, so no worker empties the
    // channel and it can be filled exactly.
    FootstepWorkerHandle handle{std::move(tx), std::make_shared<std::atomic<float>>(0.5f)};
    for (int i = 0; i < 17; ++i)
        EXPECT_TRUE(handle.send({static_cast<std::uint64_t>(i), 1.0f, 0.0f, false})) << i;
    std::size_t waiting = 0;
    while (auto r = rx.try_recv()) {
        // The surface number doubles as a serial number. Numbers 0 to 15 are still there, so a
        // full channel loses the newest request, not the oldest.
        EXPECT_LT(r->surface, 16u);
        ++waiting;
    }
    EXPECT_EQ(waiting, 16u);
    { auto gone = std::move(rx); }
    // A full channel still counts as sent, since the worker is alive. False is reserved for a
    // receiver that is gone, which tells the caller to give up the handle.
    EXPECT_FALSE(handle.send({}));
}

TEST(FootstepSeed, WallClockWithTheLowestBitSet) {
    // Times before the epoch count as 0, and the lowest bit is then set. The seed must not be 0,
    // because a xorshift generator started at 0 yields nothing but 0; 7 is already odd and stays
    // as it is.
    EXPECT_EQ(footstep_seed(-5), 1u);
    EXPECT_EQ(footstep_seed(0), 1u);
    EXPECT_EQ(footstep_seed(1'700'000'000'000'000'000), 1'700'000'000'000'000'001u);
    EXPECT_EQ(footstep_seed(7), 7u);
}

// Each call makes a new output, but all of them write to the same log, so the test can see what a
// worker played on its own thread.
AudioOutputFactory footsteps_factory(std::shared_ptr<RecordingLog> log) {
    return [log]() -> std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> {
        return std::make_unique<RecordingOutput>(log);
    };
}

TEST(FootstepWorker, StartsOnlyWithAudioAndATableAndPrintsStepsWithAnEmptyLogSwitch) {
    FootstepsTable table;
    audio::AudioCatalogue catalogue;
    auto log = std::make_shared<RecordingLog>();
    // Without surfaces there is nothing to play, so no worker is started and no handle comes back.
    EXPECT_FALSE(FootstepWorker::start(catalogue, 0.5f, footsteps_factory(log))) << "an empty table";
    catalogue.footsteps.surfaces = table.surfaces;
    ::setenv("QUARN_AUDIO", "0", 1);
    EXPECT_FALSE(FootstepWorker::start(catalogue, 0.5f, footsteps_factory(log)));
    ::unsetenv("QUARN_AUDIO");
    ::setenv("QUARN_FOOTSTEP_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    {
        // The log switch is set before the start, and being present is enough to turn it on, even
        // when empty. The volume of 3 is cut to 1 in the shared cell.
        auto handle = FootstepWorker::start(catalogue, 3.0f, footsteps_factory(log));
        ASSERT_TRUE(handle);
        EXPECT_FLOAT_EQ(handle->volume->load(), 1.0f);
        EXPECT_TRUE(handle->send({2, 1.0f, -0.25f, false}));
    }
    // Leaving the block destroyed the handle and closed the channel, but the queued step is still
    // played before the worker ends. Waiting here is needed before the captured text and the log
    // are read, since the worker writes both.
    EXPECT_TRUE(wait_for_workers(10s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QUARN_FOOTSTEP_LOG");
    EXPECT_NE(err.find("quarn-footsteps: mud sliced into 3 steps\n"), std::string::npos) << err;
    EXPECT_NE(err.find("quarn-footsteps: mud step "), std::string::npos) << err;
    EXPECT_NE(err.find(" of mud-walk.ogg pitch "), std::string::npos) << err;
    EXPECT_NE(err.find(" pan -0.25\n"), std::string::npos) << err;
    std::size_t buffers = 0;
    for (const auto& [id, voice] : log->voices)
        buffers += voice.buffers.size();
    // One request on mud gives one buffer, as mud has no layer.
    EXPECT_EQ(buffers, 1u);
}

/// Solid ground (material 10) under y = 0 everywhere, with adjustable snow and water.
class FootfallFakeWorld final : public FootfallWorld {
public:
    std::optional<quarn_voxel::MaterialId> material = 10;
    float snow = 0.0f;
    bool water = false;
    std::optional<quarn_voxel::MaterialId> solid_material(std::int64_t, std::int64_t y, std::int64_t) const override {
        // Only the height matters, so a walker at y = 0 stands on the material wherever it goes.
        // An empty material models a world without ground.
        return y < 0 ? material : std::nullopt;
    }
    float snow_depth(std::int64_t, std::int64_t, std::int64_t) const override { return snow; }
    bool water_at(const std::array<double, 3>&) const override { return water; }
};

// The rows have no recordings because only the choice of row is tested. Material 999 points to row
// 40, far past the nine rows, to exercise the bounds check.
audio::FootstepSounds footfall_sounds() {
    audio::FootstepSounds s;
    s.snow_surface = 1;
    s.water_surface = 8;
    for (const char* name : {"generic", "snow", "gravel", "grass", "mud", "rock", "sand", "wood", "water"})
        s.surfaces.push_back({name, std::nullopt, std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f});
    s.surface_by_material = {{215, 2}, {10, 3}, {214, 3}, {2, 4}, {999, 40}};
    return s;
}

TEST(FootstepSurfaceChoice, SnowOverWaterOverMaterial) {
    const auto s = footfall_sounds();
    struct Case {
        const char* name;
        std::optional<quarn_voxel::MaterialId> material;
        float snow;
        bool wading;
        std::size_t expected;
    };
    // Snow of 0.01 m or more wins, then wading, then the material map. A missing map entry or an
    // index outside the table ends at row 0.
    const Case cases[] = {
        {"snow at the threshold", 215, 0.01f, false, 1},
        {"snow just under it", 215, 0.0099f, false, 2},
        {"snow over water", 215, 0.5f, true, 1},
        {"water over the material", 215, 0.0f, true, 8},
        {"the material's surface", 10, 0.0f, false, 3},
        {"an unlisted material", 7, 0.0f, false, 0},
        {"no material", std::nullopt, 0.0f, false, 0},
        {"an index past the table", 999, 0.0f, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sample_for(s, c.material, c.snow, c.wading), c.expected) << c.name;
    // With neither a snow nor a water surface configured, deep snow and wading are passed over and
    // the empty map leads to row 0.
    audio::FootstepSounds bare;
    bare.surfaces = s.surfaces;
    EXPECT_EQ(sample_for(bare, 215, 1.0f, true), 0u) << "no snow or water surface, an empty map";
}

TEST(FootstepSpatialGain, FallsOverThirtyTwoMetres) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float distance;
        float lateral;
        std::optional<std::pair<float, float>> expected;
    };
    // Gain is (1 - d/32)²: 16 m gives 0.25, 4 m gives 0.765625, and 32 m is silent. Pan is lateral
    // over distance, held to -1..1, so -2 at 4 m gives -0.5 and 9 at 4 m gives 1. Up to 0.5 m the
    // pan is 0, and just beyond it the full ratio applies. A value that is not finite gives no
    // sound.
    const Case cases[] = {
        {0.0f, 0.0f, std::pair{1.0f, 0.0f}},       {16.0f, -16.0f, std::pair{0.25f, -1.0f}},
        {31.9f, 0.0f, std::pair{9.765625e-6f, 0.0f}}, {32.0f, 0.0f, std::nullopt},
        {0.5f, 0.5f, std::pair{0.96899414f, 0.0f}}, {0.51f, 0.51f, std::pair{0.968379f, 1.0f}},
        {4.0f, 9.0f, std::pair{0.765625f, 1.0f}},  {4.0f, -2.0f, std::pair{0.765625f, -0.5f}},
        {4.0f, nan, std::nullopt},                 {inf, 0.0f, std::nullopt},
        {4.0f, inf, std::nullopt},                 {nan, 0.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = spatial_gain_pan(c.distance, c.lateral);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.distance << " " << c.lateral;
        if (got) {
            EXPECT_NEAR(got->gain, c.expected->first, 2e-6f) << c.distance;
            EXPECT_FLOAT_EQ(got->pan, c.expected->second) << c.distance;
        }
    }
}

/// A tracker over a channel whose requests the test reads back.
struct FootfallRig {
    FootfallFakeWorld world;
    FootfallTracker tracker{footfall_sounds(), false};
    std::optional<FootstepWorkerHandle> handle;
    std::optional<quarn_core::Receiver<FootstepRequest>> rx;

    FootfallRig() {
        // The channel is much larger than the worker's own, so no request is lost to a full queue
        // while the frames run.
        auto [tx, r] = quarn_core::make_channel<FootstepRequest>(1024);
        handle = FootstepWorkerHandle{std::move(tx), std::make_shared<std::atomic<float>>(0.5f)};
        rx.emplace(std::move(r));
    }
    std::vector<FootstepRequest> taken() {
        std::vector<FootstepRequest> out;
        // A test may reset the receiver to imitate a stopped worker; the loop then ends at once
        // with nothing taken.
        while (rx) {
            auto r = rx->try_recv();
            if (!r)
                break;
            out.push_back(*r);
        }
        return out;
    }
    /// Updates `frames` times; returns the times (frame index x dt) of the requests.
    std::vector<double> walk(std::vector<Walker> walkers, int frames, float dt, const FootfallWorld* w) {
        // The tracker keeps its progress between calls, but the times restart with each call.
        // Emptying the channel after each frame is what ties a request to its frame.
        std::vector<double> at;
        for (int f = 0; f < frames; ++f) {
            tracker.update(walkers, dt, std::array<double, 3>{0.0, 0.0, 0.0}, 0.0, w, handle);
            for (std::size_t i = 0, n = taken().size(); i < n; ++i)
                at.push_back((f + 1) * static_cast<double>(dt));
        }
        return at;
    }
};

// Key 0 is the local player. The position stays the same over many frames, so the strides in these
// tests come from velocity times frame time, not from movement between positions.
Walker footfall_walker(std::uint64_t key, float speed, double x = 0.0, double z = 0.0) {
    return Walker{key, {x, 0.0, z}, {speed, 0.0f, 0.0f}, WalkerContact::NotReported, false};
}

TEST(FootfallTracker, StridesSpeedsAndFrames) {
    {
        FootfallRig rig;
        // The speed limit is exclusive: a walker at 0.3 m/s makes no step in 2 s.
        EXPECT_TRUE(rig.walk({footfall_walker(0, 0.3f)}, 200, 0.01f, &rig.world).empty()) << "exactly min_speed";
    }
    {
        FootfallRig rig;
        rig.tracker.update(std::vector{footfall_walker(0, 4.9f)}, 0.1f, std::array<double, 3>{}, 0.0, &rig.world,
                           rig.handle);
        rig.tracker.update(std::vector{footfall_walker(0, 4.9f)}, 0.1f, std::array<double, 3>{}, 0.0, &rig.world,
                           rig.handle);
        const auto r = rig.taken();
        // A walker starts with half a stride, 0.525 m, in hand. One frame adds 0.49 m and reaches
        // 1.015 m, short of 1.05 m; the second reaches 1.505 m.
        ASSERT_EQ(r.size(), 1u) << "two frames of 0.1 s pass the 1.05 m walk stride";
        EXPECT_FALSE(r[0].running) << "exactly run_speed walks";
        EXPECT_EQ(r[0].surface, 3u);
        EXPECT_FLOAT_EQ(r[0].volume, 1.0f);
    }
    {
        FootfallRig rig;
        const auto at = rig.walk({footfall_walker(0, 1.5f)}, 300, 0.01f, &rig.world);
        ASSERT_GE(at.size(), 3u);
        // The first half stride takes 0.525 / 1.5 = 0.35 s and a full one 1.05 / 1.5 = 0.7 s. The
        // tolerance is one frame, as a step can only fall on a frame's end.
        EXPECT_NEAR(at[0], 0.35, 0.0101);
        EXPECT_NEAR(at[1] - at[0], 0.7, 0.0101);
        EXPECT_NEAR(at[2] - at[1], 0.7, 0.0101);
    }
    {
        FootfallRig rig;
        // 0.25 s frames count 0.1 s: 0.525 m + 4 x 0.15 m reaches the stride, 3 frames do not.
        EXPECT_TRUE(rig.walk({footfall_walker(0, 1.5f)}, 3, 0.25f, &rig.world).empty());
        EXPECT_EQ(rig.walk({footfall_walker(0, 1.5f)}, 1, 0.25f, &rig.world).size(), 1u);
    }
    {
        FootfallRig rig;
        // One step falls at 0.35 s within these 0.4 s, leaving the walker early in its next
        // stride. If the stop did not reset that progress, the following step would come well
        // after 0.35 s.
        ASSERT_EQ(rig.walk({footfall_walker(0, 1.5f)}, 40, 0.01f, &rig.world).size(), 1u);
        rig.walk({footfall_walker(0, 0.0f)}, 1, 0.01f, &rig.world);
        const auto at = rig.walk({footfall_walker(0, 1.5f)}, 100, 0.01f, &rig.world);
        ASSERT_FALSE(at.empty());
        EXPECT_NEAR(at[0], 0.35, 0.0101) << "a stop restarts at half a stride";
    }
}

TEST(FootfallTracker, OtherPlayersListenerTerrainAndContact) {
    {
        FootfallRig rig;
        const std::vector walkers{footfall_walker(0, 0.0f), footfall_walker(5, 1.5f, 16.0, 0.0),
                                  footfall_walker(6, 1.5f, 40.0, 0.0)};
        // Both walkers cover only 0.3 m in 20 frames, too little for a step, so only the tracking
        // differs. Player 6 at 40 m is beyond the 32 m hearing range.
        EXPECT_TRUE(rig.walk(walkers, 20, 0.01f, &rig.world).empty());
        EXPECT_TRUE(rig.tracker.tracks(5));
        EXPECT_FALSE(rig.tracker.tracks(6)) << "far players lose their accumulator";
    }
    {
        FootfallRig rig;
        const std::vector walkers{footfall_walker(0, 0.0f), footfall_walker(5, 1.5f, 16.0, 0.0)};
        // A frame of zero length registers the walkers without adding distance. Four frames of 0.1
        // s then bring player 5 from 0.525 m to 1.125 m, one step past the stride.
        rig.tracker.update(walkers, 0.0f, std::array<double, 3>{}, 0.0, &rig.world, rig.handle);
        rig.tracker.update(walkers, 0.1f, std::array<double, 3>{}, 0.0, &rig.world, rig.handle);
        rig.tracker.update(walkers, 0.1f, std::array<double, 3>{}, 0.0, &rig.world, rig.handle);
        rig.tracker.update(walkers, 0.1f, std::array<double, 3>{}, 0.0, &rig.world, rig.handle);
        rig.tracker.update(walkers, 0.1f, std::array<double, 3>{}, 0.0, &rig.world, rig.handle);
        const auto r = rig.taken();
        ASSERT_EQ(r.size(), 1u);
        // Others are attenuated by distance: (1 - 16/32)² = 0.25. The local player's own steps are
        // sent at full volume.
        EXPECT_FLOAT_EQ(r[0].volume, 0.25f);
        EXPECT_FLOAT_EQ(r[0].pan, 1.0f) << "16 m along +x is to the right at yaw 0";
    }
    {
        FootfallRig rig;
        // The listener's own walker is missing from the list, and even a player 1 m away is then
        // ignored.
        EXPECT_TRUE(rig.walk({footfall_walker(5, 1.5f, 1.0, 0.0)}, 100, 0.01f, &rig.world).empty());
        EXPECT_FALSE(rig.tracker.tracks(5)) << "no local player: others are skipped";
    }
    {
        FootfallRig rig;
        rig.walk({footfall_walker(0, 1.5f), footfall_walker(5, 1.5f, 1.0, 0.0)}, 10, 0.01f, &rig.world);
        EXPECT_TRUE(rig.tracker.tracks(5));
        // A null world makes no steps, but the list of walkers is still compared with the tracked
        // ones, so player 5 is removed all the same.
        EXPECT_TRUE(rig.walk({footfall_walker(0, 1.5f)}, 100, 0.01f, nullptr).empty()) << "no terrain";
        EXPECT_FALSE(rig.tracker.tracks(5)) << "absent walkers are forgotten first";
    }
    {
        FootfallRig rig;
        auto airborne = footfall_walker(0, 1.5f);
        airborne.contact = WalkerContact::Airborne;
        EXPECT_TRUE(rig.walk({airborne}, 100, 0.01f, &rig.world).empty());
        auto suppressed = footfall_walker(0, 1.5f);
        suppressed.contact = WalkerContact::Grounded;
        suppressed.suppressed = true;
        EXPECT_TRUE(rig.walk({suppressed}, 100, 0.01f, &rig.world).empty());
        auto falling = footfall_walker(0, 1.5f);
        falling.velocity[1] = -2.0f;
        // Without a reported contact the vertical speed decides, and a fall of 2 m/s counts as
        // being in the air.
        EXPECT_TRUE(rig.walk({falling}, 100, 0.01f, &rig.world).empty()) << "not reported, falling at 2 m/s";
        rig.world.material = std::nullopt;
        EXPECT_TRUE(rig.walk({footfall_walker(0, 1.5f)}, 100, 0.01f, &rig.world).empty()) << "no ground";
        auto grounded = footfall_walker(0, 1.5f);
        grounded.contact = WalkerContact::Grounded;
        // A reported contact takes the place of the ground lookup, so steps sound even where the
        // world has no material. 36 frames add 0.54 m to the half stride, giving 1.065 m and
        // exactly one step.
        EXPECT_EQ(rig.walk({grounded}, 36, 0.01f, &rig.world).size(), 1u) << "reported grounded over no ground";
    }
}

TEST(FootfallTracker, TheLogLineAndAFailedSendDropsTheHandle) {
    FootfallRig rig;
    rig.tracker = FootfallTracker(footfall_sounds(), true);
    // Too thin to count as snow, so the surface stays grass, yet the depth is still printed in the
    // log line.
    rig.world.snow = 0.004f;
    ::testing::internal::CaptureStdout();
    rig.walk({footfall_walker(0, 1.5f)}, 36, 0.01f, &rig.world);
    rig.world.material = 77;
    // 6 m/s is above the run speed. Material 77 is not in the map, which makes the surface
    // generic.
    rig.walk({footfall_walker(0, 6.0f)}, 36, 0.01f, &rig.world);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("quarn-interactive: footfall player 0 surface grass material Some(10) snow 0.004 m walk\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quarn-interactive: footfall player 0 surface generic material Some(77) snow 0.004 m run\n"),
              std::string::npos)
        << out;

    LogLines lines;
    // Destroys the receiving end, so the next send fails just as it would after the worker
    // stopped.
    rig.rx.reset();
    rig.tracker = FootfallTracker(footfall_sounds(), false);
    rig.walk({footfall_walker(0, 1.5f)}, 200, 0.01f, &rig.world);
    EXPECT_FALSE(rig.handle.has_value());
    // Two seconds of walking hold several strides, but the first failed send clears the handle, so
    // the warning is not repeated.
    EXPECT_EQ(lines.count("footstep worker stopped; continuing without footsteps"), 1u);
}

TEST(FootfallTracker, AWorkerWithoutOutputWarnsThenTheFrameDropsItsHandle) {
    LogLines lines;
    FootstepsTable table;
    audio::AudioCatalogue catalogue;
    catalogue.footsteps = footfall_sounds();
    catalogue.footsteps.surfaces = table.surfaces;
    // The output is opened on the worker, so the start succeeds and the failure shows only later,
    // when the worker logs it and ends.
    std::optional<FootstepWorkerHandle> handle = FootstepWorker::start(
        catalogue, 0.5f, []() -> std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> {
            return std::unexpected(AudioOutputError{AudioOutputError::Backend{"no device here"}});
        });
    ASSERT_TRUE(handle);
    ASSERT_TRUE(wait_for_workers(10s));
    EXPECT_EQ(lines.count("footstep audio output unavailable; continuing without it"), 1u);
    EXPECT_EQ(lines.count("no device here"), 1u);
    EXPECT_FALSE(handle->send({}));
    FootfallFakeWorld world;
    FootfallTracker tracker(catalogue.footsteps, false);
    // The tracker notices the missing worker only when it tries to send, about 0.35 s into the
    // walk; the loop stops as soon as the handle is gone.
    for (int f = 0; f < 100 && handle; ++f)
        tracker.update(std::vector{footfall_walker(0, 1.5f)}, 0.01f, std::array<double, 3>{}, 0.0, &world, handle);
    EXPECT_FALSE(handle.has_value());
    EXPECT_EQ(lines.count("footstep worker stopped; continuing without footsteps"), 1u);
}

TEST(FootstepVolume, TheSettingIsClampedIntoTheCell) {
    FootstepWorkerHandle handle{quarn_core::make_channel<FootstepRequest>(1).first,
                                std::make_shared<std::atomic<float>>(0.5f)};
    // NaN and infinity both become 0, so a broken setting mutes the steps, whereas a finite 2 is
    // cut to 1.
    const std::pair<float, float> cases[] = {{0.3f, 0.3f}, {-1.0f, 0.0f}, {2.0f, 1.0f},
                                             {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                             {std::numeric_limits<float>::infinity(), 0.0f}};
    for (const auto& [setting, stored] : cases) {
        store_footstep_volume(handle, setting);
        EXPECT_EQ(handle.volume->load(), stored) << setting;
    }
}

} // namespace

namespace {

TEST(FootstepWorker, OnTheNullDriverARealWorkerPlaysAFixture) {
    using namespace quarn_client::audio;
    using namespace std::chrono_literals;
    ::unsetenv("QUARN_AUDIO");
    // The recordings must stay on disk until the worker has ended, so the table lives outside the
    // block that holds the handle.
    FootstepsTable table;
    quarn_client::audio::AudioCatalogue catalogue;
    catalogue.footsteps.surfaces = table.surfaces;
    // Collecting starts before the worker does, so a warning about the device or a recording
    // cannot be missed.
    quarn_client::audio::testing::LogLines lines;
    {
        // No output factory is passed, so the worker opens a real audio output instead of the
        // recording one.
        auto handle = FootstepWorker::start(catalogue, 0.5f);
        ASSERT_TRUE(handle);
        // Row 3 is left out because its recording does not exist, and the warning about it would
        // break the count at the end.
        for (std::uint64_t s : {1u, 2u, 4u})
            EXPECT_TRUE(handle->send({s, 1.0f, 0.0f, false}));
        // Gives the worker time to open the device and play. Had opening failed, the worker would
        // have ended and the next send would be refused.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(handle->send({1, 1.0f, 0.0f, true})) << "still running";
    }
    EXPECT_TRUE(wait_for_workers(10s));
    EXPECT_EQ(lines.count("unavailable"), 0u) << "the device opened and every recording loaded";
}

} // namespace
