// Run by CTest with a driver that does not exist, so no device opens.
#include <quarn_client/audio/ambience_worker.hpp>
#include <quarn_client/audio/frame_feeds.hpp>
#include <quarn_client/audio/openal_output.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace std::chrono_literals;

// The worker opens its output on its own thread, so starting it succeeds even here. The failure
// reaches the game only when the feed's next send finds the channel closed.
TEST(AudioNoDevice, TheWorkerWarnsOnceAndEndsTheBiomeFeedWarnsAndDropsTheHandle) {
    ::unsetenv("QUARN_AUDIO");
    // Created before anything is opened, so that the total of two lines at the end covers the
    // whole run.
    quarn_client::audio::testing::LogLines lines;
    const auto opened = OpenAlOutput::open_default();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), OpenAlOpenError{OpenAlOpenError::NoDevice{}});
    const auto factory_opened = default_output_factory()();
    ASSERT_FALSE(factory_opened);
    EXPECT_EQ(factory_opened.error(),
              AudioOutputError{AudioOutputError::Open{OpenAlOpenError{OpenAlOpenError::NoDevice{}}}});
    std::optional<AudioWorkerHandle> handle = AmbienceWorker::start(0.2f);
    ASSERT_TRUE(handle) << "the thread starts; only the worker finds no device";
    // The offer below must come after the worker has ended; while its channel was open the send
    // could succeed and the handle would stay.
    ASSERT_TRUE(wait_for_workers(5s));
    EXPECT_EQ(lines.count("ambience audio output unavailable; continuing without audio"), 1u);
    BiomeFeed feed;
    feed.offer(handle, {{"bed.ogg", 0.5f}}, FrameClock::now());
    EXPECT_FALSE(handle.has_value());
    EXPECT_EQ(lines.count("ambience worker stopped; continuing without audio"), 1u);
    EXPECT_EQ(lines.lines().size(), 2u) << "nothing else is reported";
}

} // namespace
