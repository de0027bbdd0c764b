/*
 * Drives the ambience worker through its handle, first with no thread behind it, then end to end.
 * One-shots and layer sets travel through two separate bounded channels, and dropping the handle
 * closes both, which is how a running worker learns to stop. The output comes from a factory, so a
 * test can pass in one that records into a shared log. Environment variables are read at start and
 * belong to the whole process, so tests set them first and later wait for the workers to end.
 */
#include <quarn_client/audio/ambience_worker.hpp>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/audio/frame_feeds.hpp>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;
using namespace std::chrono_literals;

// The log is shared with the test, which can still read it after the worker has destroyed its
// output.
AudioOutputFactory worker_recording_factory(std::shared_ptr<RecordingLog> log) {
    return [log]() -> std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> {
        return std::make_unique<RecordingOutput>(log);
    };
}

TEST(AudioWorkerHandle, SixteenWaitingOneShotsRefuseTheNextLayersAreUnaffected) {
    auto [handle, inputs] = make_worker_channels(0.5f);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(handle.play_spatial("a.ogg", 1.0f, 0.0f, 1.0f)) << i;
    EXPECT_FALSE(handle.play_spatial("b.ogg", 1.0f, 0.0f, 1.0f));
    // Spatial and plain one-shots share one queue, so 16 waiting spatial sounds also shut out a
    // plain one.
    EXPECT_FALSE(handle.play("thunder.ogg"));
    EXPECT_TRUE(AmbienceWorker::send_layers(handle, {{"bed.ogg", 1.0f}}));
    // A set while one is unread: full, and handed back whole.
    auto refused = AmbienceWorker::send_layers(handle, {{"other.ogg", 0.5f}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, quarn_core::SendError::Full);
    ASSERT_EQ(refused.error().value.size(), 1u);
    EXPECT_EQ(refused.error().value[0].path, "other.ogg");
    // The first set is still the one waiting: a refused set does not replace it.
    EXPECT_EQ(inputs.layers.try_recv().value()[0].path, "bed.ogg");
    EXPECT_TRUE(std::get<SpatialOneShot>(inputs.one_shots.try_recv().value()).path == "a.ogg");
    EXPECT_TRUE(handle.play("thunder.ogg")) << "room again";
    { auto gone = std::move(inputs); }
    EXPECT_FALSE(handle.play("thunder.ogg"));
    // The layer channel was emptied by the try_recv above, so this error comes from the lost
    // receiver and not from a full channel.
    EXPECT_EQ(AmbienceWorker::send_layers(handle, {}).error().error, quarn_core::SendError::Closed);
}

TEST(AmbienceWorker, SettingsDecideTheStartAndTheVolume) {
    auto log = std::make_shared<RecordingLog>();
    ::setenv("QUARN_AUDIO", "0", 1);
    EXPECT_FALSE(AmbienceWorker::start(0.2f, worker_recording_factory(log)));
    ::setenv("QUARN_AUDIO", "00", 1);
    ::setenv("QUARN_AUDIO_VOLUME", "1.5", 1);
    {
        auto handle = AmbienceWorker::start(0.2f, worker_recording_factory(log));
        ASSERT_TRUE(handle);
        EXPECT_FLOAT_EQ(handle->volume->load(), 1.0f);
    }
    ::setenv("QUARN_AUDIO_VOLUME", "loud", 1);
    {
        auto handle = AmbienceWorker::start(0.2f, worker_recording_factory(log));
        ASSERT_TRUE(handle);
        // Text that is no number falls back to the 0.2 passed to start, whereas 1.5 above is a
        // number and is clamped to 1.
        EXPECT_FLOAT_EQ(handle->volume->load(), 0.2f);
    }
    ::unsetenv("QUARN_AUDIO");
    ::unsetenv("QUARN_AUDIO_VOLUME");
    EXPECT_TRUE(wait_for_workers(5s));
}

TEST(AmbienceWorker, PlaysWhatItIsSentAndEndsAtItsNextReceiveOnceDropped) {
    ::unsetenv("QUARN_AUDIO");
    TempFolder dir("worker");
    write_ogg(dir / "bed.ogg", 22050, 1, tone(22050, 1, 0.2, 330.0, 0.4f));
    auto log = std::make_shared<RecordingLog>();
    auto handle = AmbienceWorker::start(0.5f, worker_recording_factory(log));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(AmbienceWorker::send_layers(*handle, {{dir / "bed.ogg", 1.0f}}));
    ASSERT_TRUE(handle->play_spatial(dir / "bed.ogg", 1.0f, 0.0f, 1.0f));
    // The worker owns the output; its log is only read once the worker has ended.
    std::this_thread::sleep_for(150ms);
    // Results are ignored: the queue holds 16 and may fill up, depending on how fast the worker
    // takes sounds out.
    for (int i = 0; i < 16; ++i)
        handle->play_spatial(dir / "bed.ogg", 1.0f, 0.0f, 1.0f);
    const auto dropped = std::chrono::steady_clock::now();
    handle.reset();
    ASSERT_TRUE(wait_for_workers(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
    // streams_of leaves out stopped voices while log->voices keeps them, so this count is 0
    // although the loop below still finds one stream.
    EXPECT_EQ(log->streams_of(dir / "bed.ogg").size(), 0u) << "stopped at the end";
    std::size_t streams = 0, one_shots = 0;
    for (const auto& [id, v] : log->voices) {
        EXPECT_TRUE(v.stopped) << id;
        streams += v.stream ? 1 : 0;
        one_shots += v.buffers.empty() ? 0 : 1;
    }
    EXPECT_EQ(streams, 1u);
    EXPECT_GE(one_shots, 1u);
    // Even a worker that first ran after the drop takes the queued set and passes once before
    // it finds the channel closed.
    EXPECT_GE(log->pumps, 1u);
}

TEST(AmbienceWorker, OnTheNullDriverAWorkerPlaysAFixtureAndEndsOnDrop) {
    ::unsetenv("QUARN_AUDIO");
    LogLines lines;
    TempFolder dir("worker-null");
    write_ogg(dir / "bed.ogg", 44100, 2, tone(44100, 2, 0.3, 330.0, 0.4f));
    write_ogg(dir / "shot.ogg", 22050, 1, tone(22050, 1, 0.1, 660.0, 0.4f));
    auto handle = AmbienceWorker::start(0.2f);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(AmbienceWorker::send_layers(*handle, {{dir / "bed.ogg", 1.0f}, {dir / "missing.ogg", 1.0f}}));
    ASSERT_TRUE(handle->play_spatial(dir / "shot.ogg", 0.8f, -0.5f, 1.5f));
    ASSERT_TRUE(handle->play(dir / "shot.ogg"));
    // Longer than the 0.3 s bed and the 0.1 s shot, which gives the worker time to load the files
    // and report the missing one before the drop.
    std::this_thread::sleep_for(400ms);
    handle.reset();
    ASSERT_TRUE(wait_for_workers(5s));
    EXPECT_EQ(lines.count("ambience audio output unavailable"), 0u);
    EXPECT_EQ(lines.count("could not load biome ambience; skipping layer"), 1u) << "only the missing layer";
    EXPECT_EQ(lines.count("missing.ogg"), 1u);
    EXPECT_EQ(lines.count("sound unavailable"), 0u);
    EXPECT_EQ(lines.count("weather one-shot unavailable"), 0u);
}

TEST(AmbienceWorker, AnOutputThatCannotOpenWarnsOnceAndTheBiomeFeedLetsGo) {
    ::unsetenv("QUARN_AUDIO");
    LogLines lines;
    auto handle = AmbienceWorker::start(0.2f, []() -> std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> {
        return std::unexpected(AudioOutputError{AudioOutputError::Backend{"no device in this test"}});
    });
    // The handle exists even though the factory fails, because the output is opened on the
    // worker's side; the failure shows only in the log and in the closed channels.
    ASSERT_TRUE(handle);
    ASSERT_TRUE(wait_for_workers(5s));
    EXPECT_EQ(lines.count("ambience audio output unavailable; continuing without audio"), 1u);
    EXPECT_EQ(lines.count("error=no device in this test"), 1u);
    EXPECT_FALSE(handle->play("x.ogg"));
}

} // namespace
