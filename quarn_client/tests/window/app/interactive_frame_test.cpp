// The interactive frame on the recording GPU fake: the replica never waited for, a skipped
// acquisition, the frame clock, the timing rings, the rebuild rule, the terrain batches and the
// world reset.

#include <quarn_client/window/app/interactive_app.hpp>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "interactive_fixture.hpp"
#include "interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// Drives the application frame by frame on a scripted event loop with a hand-advanced clock, then
// checks what each redraw leaves behind: presents, timing rings, rebuild requests, kept scene
// inputs and the state a world reset clears. A test plants state through the shared object or the
// test access, calls frame(), and reads the result from the app, the fixture or a fake. The
// replica is shared with worker threads, so a test either holds its mutex to make a frame find it
// busy, or runs a bounded number of frames until one has read it. Content must be set before the
// app is made, which is why some tests make it a second time.
struct InteractiveFrameCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;

    // With `resume` false the app gets no window and no renderer. Tests pass it when they need
    // just the clock or the feeds, or when they change the fixture's content and make the app
    // anew.
    explicit InteractiveFrameCase(bool resume = true) {
        app = fixture.make();
        if (resume)
            app->resumed(loop);
    }
    // The clock moves before the event goes in, so this frame itself sees `after` as the time
    // since the previous one. The other way round, each interval would show up one frame late.
    void frame(std::chrono::nanoseconds after = 16ms) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
};

TEST(InteractiveFrame, HeldReplicaNeverStopsTheFrames) {
    InteractiveFrameCase c;
    auto replica = std::make_shared<net::SharedReplica>(quarn_replica::Replica::create());
    ASSERT_TRUE(c.fixture.shared->replica().set(replica));
    quarn_protocol::WeatherSnapshot old_weather{};
    // A marker: the replica has no weather, so the first status snapshot that gets to read it
    // clears this value. As long as it stays, no snapshot has read the replica.
    InteractiveAppTestAccess::weather(*c.app) = old_weather;

    // `held` makes the test wait until the thread really owns the mutex; without it the frames
    // could run before the lock is taken and prove nothing. `done` keeps the mutex locked until
    // the frames are over. No ASSERT may stand between the thread's start and its join: it would
    // return from the test with the thread still joinable, which ends the program.
    std::latch held(1), done(1);
    std::thread holder([&] {
        std::lock_guard lock(replica->mutex);
        held.count_down();
        done.wait();
    });
    held.wait();
    const std::size_t presents = c.fixture.instance.surface->presents;
    for (int i = 0; i < 40; ++i)
        c.frame(16ms);  // 0.64 s of frames, two status snapshots due
    // Must come before the join, since the holder leaves its wait on this count alone.
    done.count_down();
    holder.join();
    // Each of the 40 frames presented. A frame that waited for the mutex would never come back,
    // because the same thread has to count `done` down afterwards.
    EXPECT_EQ(c.fixture.instance.surface->presents, presents + 40);
    EXPECT_TRUE(c.app->weather().has_value());
    // The rebuild state takes its stamp from the replica, so an empty one shows that this path
    // gave up on the lock as well.
    EXPECT_FALSE(InteractiveAppTestAccess::feeds(*c.app).rebuild().last_stamp.has_value());
    EXPECT_FALSE(c.app->run_error().has_value());
    // Once free, the snapshot copies the replica's (absent) weather. The body-instance worker
    // takes the replica's lock too, so a snapshot may still miss it now and then.
    for (int i = 0; i < 20 && InteractiveAppTestAccess::weather(*c.app).has_value(); ++i)
        c.frame(300ms);
    EXPECT_FALSE(c.app->weather().has_value());
}

TEST(InteractiveFrame, TimedOutAcquisitionStillRecordsResetsAndRefreshes) {
    InteractiveFrameCase c;
    // Planted so that the reset has something to clear in a frame that draws nothing.
    InteractiveAppTestAccess::camera(*c.app).flight_camera = std::array<float, 3>{0, 20, 0};
    c.fixture.shared->raise_world_reset_epoch();
    // Queued for the next acquisition, so it strikes the single frame() below.
    c.fixture.instance.surface->outcomes.push_back(quarn_gpu::AcquireStatus::Timeout);
    const std::size_t presents = c.fixture.instance.surface->presents;
    c.frame();
    EXPECT_EQ(c.fixture.instance.surface->presents, presents);
    // One entry in each ring: a frame without a picture is still timed, and the three rings stay
    // equally long.
    EXPECT_EQ(c.app->frame().handler_ms.size(), 1u);
    EXPECT_EQ(c.app->frame().waits_ms.size(), 1u);
    EXPECT_EQ(c.app->frame().other_ms.size(), 1u);
    // The reset is taken up in the same frame, before or after the failed acquisition but not
    // skipped by it; the flight camera below goes with it.
    EXPECT_EQ(c.app->reset_epoch_seen(), 1u);
    EXPECT_FALSE(c.app->camera().flight_camera.has_value());
    EXPECT_FALSE(c.app->last_hud_report().empty());
    // The window title is built from the same report the app keeps, so both were refreshed in this
    // frame.
    EXPECT_EQ(c.loop.windows[0]->title(), hud::hud_report_title(c.app->last_hud_report()));
    EXPECT_FALSE(c.app->run_error().has_value());
}

TEST(InteractiveFrame, ClockCapsDtAndStartsTheAverageAtTheFirstInterval) {
    InteractiveFrameCase c(false);
    c.frame();
    // The first frame has no earlier instant to measure from, so both the step and the average
    // stay at zero.
    EXPECT_EQ(c.app->frame().dt, 0.0f);
    EXPECT_EQ(c.app->frame().interval_avg_ms, 0.0f);
    c.frame(20ms);
    EXPECT_FLOAT_EQ(c.app->frame().dt, 0.02f);
    // The first real interval becomes the average as it is. Blended with the zero from before, it
    // would read 0.1 * 20 = 2 ms.
    EXPECT_FLOAT_EQ(c.app->frame().interval_avg_ms, 20.0f);
    c.frame(2s);
    // The step is cut to 0.1 s so that a long stall does not become one huge move. The average
    // below still takes the whole 2000 ms: 0.9 * 20 + 0.1 * 2000 = 218 ms.
    EXPECT_FLOAT_EQ(c.app->frame().dt, 0.1f);
    EXPECT_FLOAT_EQ(c.app->frame().interval_avg_ms, 0.9f * 20.0f + 0.1f * 2000.0f);
    EXPECT_EQ(c.app->frame().frames, 3u);
}

TEST(InteractiveFrame, RingsKeepTheNewest2400Frames) {
    InteractiveFrameCase c;
    // One frame more than a ring holds, so the last push has to drop an entry from each of the
    // three.
    for (int i = 0; i < 2401; ++i)
        c.frame(1ms);
    EXPECT_EQ(c.app->frame().handler_ms.size(), 2400u);
    EXPECT_EQ(c.app->frame().waits_ms.size(), 2400u);
    EXPECT_EQ(c.app->frame().other_ms.size(), 2400u);
}

TEST(InteractiveFrame, CsvLineFollowsTheVariableAtEveryFrame) {
    InteractiveFrameCase c;
    // Counts by prefix, because the timings that follow it differ from frame to frame.
    const auto csv_lines = [&] {
        return std::count_if(c.fixture.err->begin(), c.fixture.err->end(),
                             [](const std::string& l) { return l.starts_with("quarn-frame-csv: "); });
    };
    c.frame();
    EXPECT_EQ(csv_lines(), 0);
    (*c.fixture.env)["QUARN_FRAME_CSV"] = "";
    // The variable is looked up again at each frame, not once at the start: two frames with it set
    // give two lines, and the frame after the erase adds none.
    c.frame();
    c.frame();
    EXPECT_EQ(csv_lines(), 2);
    c.fixture.env->erase("QUARN_FRAME_CSV");
    c.frame();
    EXPECT_EQ(csv_lines(), 2);
}

TEST(InteractiveRebuildRule, WhenARequestGoesOut) {
    const InteractiveClock::time_point t0{std::chrono::hours(1)};
    struct Case {
        const char* name;
        bool in_flight;
        std::array<double, 3> viewer;
        bool forced;
        std::chrono::milliseconds since_request;
        std::optional<std::uint64_t> stamp;
        bool due;
    };
    // Each row departs from a state centred on the origin with stamp 7. The limits are inclusive:
    // 0.5 s and 1.0 m are due, 0.4 s and 0.9 m are not. An unknown stamp does not count as a
    // change. The last row meets every other condition at once (30 m away, forced, 5 s, stamp 9)
    // and is still held back by the request in flight.
    const Case cases[] = {
        {"still, 0.4 s", false, {0, 0, 0}, false, 400ms, 7, false},
        {"still, 0.5 s", false, {0, 0, 0}, false, 500ms, 7, true},
        {"0.9 m", false, {0.9, 0, 0}, false, 100ms, 7, false},
        {"1.0 m", false, {0, 0, 1.0}, false, 100ms, 7, true},
        {"new stamp", false, {0, 0, 0}, false, 100ms, 8, true},
        {"stamp unknown", false, {0, 0, 0}, false, 100ms, std::nullopt, false},
        {"forced", false, {0, 0, 0}, true, 1ms, 7, true},
        {"in flight", true, {30, 0, 0}, true, 5s, 9, false},
    };
    for (const Case& c : cases) {
        RebuildState s;
        s.centre = std::array<double, 3>{0, 0, 0};
        s.last_request = t0;
        s.last_stamp = 7;
        s.forced = c.forced;
        // The row's name is printed on failure, since all rows share this one line.
        EXPECT_EQ(rebuild_due(c.in_flight, c.viewer, s, c.stamp, t0 + c.since_request), c.due) << c.name;
    }
    // Without a viewer there is no place to build around, so even a fresh state asks for nothing.
    // With a viewer, a state that has no centre yet is due at once, stamp or no stamp.
    EXPECT_FALSE(rebuild_due(false, std::nullopt, RebuildState{}, 1, t0));
    EXPECT_TRUE(rebuild_due(false, std::array<double, 3>{}, RebuildState{}, std::nullopt, t0));
}

// The app's rebuild worker replaced by channels the test holds.
struct InteractiveFakeRebuild {
    // The test's ends of the two channels: it receives the requests the app sends and sends the
    // batches the app receives. They are optional because they come into being in install().
    std::optional<quarn_core::Receiver<RebuildRequest>> requests;
    std::optional<quarn_core::Sender<TerrainMeshBatch>> batches;

    // Makes both channels, keeps one end of each and gives the app the other ends with an empty
    // thread, so nothing answers a request unless the test sends a batch. Install it before the
    // first frame, or that frame's request goes elsewhere.
    void install(InteractiveApp& app) {
        auto [req_tx, req_rx] = quarn_core::make_channel<RebuildRequest>(64);
        auto [batch_tx, batch_rx] = quarn_core::make_channel<TerrainMeshBatch>(64);
        requests.emplace(std::move(req_rx));
        batches.emplace(std::move(batch_tx));
        InteractiveAppTestAccess::feeds(app).attach_rebuild_worker(TerrainRebuildHandle{JoinedThread{}, std::move(req_tx), std::move(batch_rx),
                                                        std::make_shared<RecentEdits>(), false});
    }
};

TEST(InteractiveFrame, TwoBatchesInOneFrameAndTheInFlightMark) {
    InteractiveFrameCase c;
    InteractiveFakeRebuild fake;
    fake.install(*c.app);
    c.fixture.shared->update_pose([](PredictedPlayer& p) {
        p.state.position = {4, 2, 4};
        p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
    });
    // No centre is known yet, so the first frame with a pose sends a request and sets the mark.
    c.frame();
    ASSERT_TRUE(fake.requests->try_recv().has_value());
    EXPECT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->request_in_flight);
    // 600 ms is past the 0.5 s limit, so the mark alone keeps a second request back.
    c.frame(600ms);
    EXPECT_FALSE(fake.requests->try_recv().has_value());  // one in flight at a time

    // An intermediate batch: it does not complete the request, and its viewer differs from the
    // last one's so that the check on the centre can tell which of the two was kept.
    TerrainMeshBatch first;
    first.terrain = true;
    first.viewer = {1, 2, 3};
    first.removed = {{0, 0, 0}};
    TerrainMeshBatch last;
    last.terrain = true;
    last.completes_request = true;
    last.viewer = {4, 2, 4};
    ASSERT_TRUE(fake.batches->try_send(std::move(first)));
    ASSERT_TRUE(fake.batches->try_send(std::move(last)));
    // Both batches are waiting and have to be taken in this one frame. The centre ends at the last
    // batch's viewer, and the key removed by the first is already uploaded.
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::feeds(*c.app).rebuild().centre, (std::optional<std::array<double, 3>>(std::array<double, 3>{4, 2, 4})));
    EXPECT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild().pending_removed.empty());  // uploaded in this frame
    // The completing batch cleared the mark, and 0.5 s have passed since the request: a new one.
    EXPECT_TRUE(fake.requests->try_recv().has_value());
    EXPECT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->request_in_flight);
    EXPECT_FALSE(c.app->run_error().has_value());
}

TEST(InteractiveFrame, ForcedRebuildGoesOutOnTheNextFrame) {
    InteractiveFrameCase c(false);
    InteractiveFakeRebuild fake;
    fake.install(*c.app);
    c.fixture.shared->update_pose([](PredictedPlayer& p) {
        p.state.position = {0, 2, 0};
        p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
    });
    // Sends the first request, which the batch below answers at the same spot the player stands
    // on.
    c.frame();
    ASSERT_TRUE(fake.requests->try_recv().has_value());
    TerrainMeshBatch done;
    done.terrain = true;
    done.completes_request = true;
    done.viewer = {0, 2, 0};
    ASSERT_TRUE(fake.batches->try_send(std::move(done)));
    c.frame(10ms);
    // The completing batch cleared the mark, but the viewer is at the new centre and 10 ms is far
    // below 0.5 s, so no rule asks for a rebuild.
    EXPECT_FALSE(fake.requests->try_recv().has_value());
    InteractiveAppTestAccess::feeds(*c.app).force_rebuild();
    c.frame(10ms);
    EXPECT_TRUE(fake.requests->try_recv().has_value());
    // The force is used up by the request it caused; left set, it would ask again as soon as the
    // next batch completed.
    EXPECT_FALSE(InteractiveAppTestAccess::feeds(*c.app).rebuild().forced);
}

TEST(InteractiveFrame, WorldResetClearsSnowWeatherAndFlight) {
    InteractiveFrameCase c;
    c.frame();
    // Values of the old world, planted straight into the kept inputs, so that finding them empty
    // later proves the reset cleared them.
    InteractiveAppTestAccess::frame_inputs(*c.app).kept.snow_revision = 5;
    InteractiveAppTestAccess::frame_inputs(*c.app).kept.weather_input = quarn_protocol::WeatherSnapshot{};
    // Two snow meshes of the old world in the scene.
    std::vector<quarn_render::SnowChunkMesh> snow(2);
    for (std::size_t i = 0; i < snow.size(); ++i) {
        // The two keys differ, (0, 0, 3) and (1, 0, 3), so the scene holds two meshes; one
        // triangle is enough for each.
        snow[i].key = {static_cast<std::int32_t>(i), 0, 3};
        snow[i].vertices.resize(3);
        snow[i].indices = {0, 1, 2};
    }
    WindowRenderer& renderer = *InteractiveAppTestAccess::renderer(*c.app);
    ASSERT_TRUE(WindowRendererTestAccess::scene(renderer).update_snow_meshes(WindowRendererTestAccess::device(renderer),
                                                                             snow, {}));
    // Guards the later check: had the upload not taken, an empty scene after the reset would prove
    // nothing.
    ASSERT_EQ(InteractiveAppTestAccess::renderer(*c.app)->scene().snow_mesh_keys().size(), 2u);
    InteractiveAppTestAccess::weather(*c.app) = quarn_protocol::WeatherSnapshot{};
    InteractiveAppTestAccess::camera(*c.app).flight_camera = std::array<float, 3>{0, 9, 0};
    // With a centre left from the old world, the rebuild rule would measure the new player's
    // distance from it. Cleared, the next known viewer is due a request at once.
    InteractiveAppTestAccess::feeds(*c.app).set_centre(std::array<double, 3>{1, 1, 1});
    c.fixture.shared->raise_world_reset_epoch();
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).kept.snow_revision.has_value());
    EXPECT_TRUE(InteractiveAppTestAccess::frame_inputs(*c.app).kept.snow_chunks.empty());
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).kept.weather_input.has_value());
    EXPECT_TRUE(InteractiveAppTestAccess::renderer(*c.app)->scene().snow_mesh_keys().empty());
    EXPECT_FALSE(c.app->weather().has_value());
    EXPECT_FALSE(c.app->camera().flight_camera.has_value());
    EXPECT_FALSE(InteractiveAppTestAccess::feeds(*c.app).rebuild().centre.has_value());
    EXPECT_EQ(c.app->reset_epoch_seen(), 1u);
}

// Creatures as one cube each at their replicated position, remembering the cone it was given.
class InteractiveFrameCreatures final : public CreatureView {
public:
    std::string debug() const override { return "frame creatures"; }
    std::vector<MaterialColour> material_colours() const override { return {}; }
    // Does no culling of its own and ignores revision and time: each replicated creature gives a
    // cube, whatever the cone. The tint base goes into the material unchanged, so a test can
    // compare it with the app's creature base.
    std::vector<quarn_render::CubeInstance> sample_creatures(const quarn_replica::ReplicatedCreatures& creatures, std::uint64_t,
                                                             std::uint32_t tint_base,
                                                             std::chrono::steady_clock::time_point,
                                                             std::optional<quarn_client::ViewCone> cone) const override {
        cones.push_back(cone);
        std::vector<quarn_render::CubeInstance> out;
        for (const auto& [id, c] : creatures.states()) {
            quarn_render::CubeInstance cube;
            cube.offset = {static_cast<float>(c.position[0]), static_cast<float>(c.position[1]),
                           static_cast<float>(c.position[2])};
            cube.material = tint_base;
            out.push_back(cube);
        }
        return out;
    }
    // One entry per call, so its size also tells how often the view was asked. Mutable because the
    // view is sampled through a const method.
    mutable std::vector<std::optional<quarn_client::ViewCone>> cones;
};

// Builds the scene as volume 1, the id a later test looks for in the copied terrain. The pointer
// returned is the one the app reads, so changes made through it reach the next frame that gets the
// lock. EXPECT is used because an ASSERT cannot leave a function that returns a value.
std::shared_ptr<net::SharedReplica> interactive_frame_replica(InteractiveFrameCase& c) {
    auto replica = std::make_shared<net::SharedReplica>(
        quarn_replica::Replica::from_fixture(quarn_voxel::fixtures::find_fixture_scene("bridge-cut")->build(quarn_core::VolumeId{1})));
    EXPECT_TRUE(c.fixture.shared->replica().set(replica));
    return replica;
}

// The ASSERT leaves just this helper; the calling test runs on after a failed spawn.
void interactive_frame_spawn(quarn_replica::Replica& replica, std::uint64_t id, std::string species, std::array<double, 3> at) {
    quarn_protocol::CreatureSpawn spawn;
    spawn.record.id = id;
    spawn.record.species = std::move(species);
    spawn.record.position = at;
    ASSERT_TRUE(replica.apply_creature_spawn(spawn));
}

void interactive_frame_pose(InteractiveFrameCase& c, std::array<double, 3> feet) {
    c.fixture.shared->update_pose([&](PredictedPlayer& p) {
        p.state.position = feet;
        p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
    });
}

TEST(InteractiveFrame, StatusSnapshotFindsTheNearestBird) {
    InteractiveFrameCase c(false);
    // Set before make(), so the app built in the constructor is replaced by one that knows these
    // kinds.
    c.fixture.content.bird_kinds = {"finch", "crow"};
    c.app = c.fixture.make();
    auto replica = interactive_frame_replica(c);
    // The deer is nearest at 1 m but is no bird, so it must not count. From the origin the crow is
    // 12 m away and the finch 5 m (3, 4, 0).
    interactive_frame_spawn(replica->replica, 1, "deer", {1, 0, 0});
    interactive_frame_spawn(replica->replica, 2, "crow", {0, 0, 12});
    interactive_frame_spawn(replica->replica, 3, "finch", {3, 4, 0});

    // A snapshot that finds the replica busy (the bodies worker reads it too) only moves its
    // instant on: snapshots go on, 0.3 s apart, until one has read the wanted distance.
    const auto snapshots_until = [&](double wanted) {
        for (int i = 0; i < 50 && InteractiveAppTestAccess::nearest_bird_m(*c.app) != wanted; ++i)
            c.frame(300ms);
    };
    c.frame();
    EXPECT_FALSE(c.app->nearest_bird_m().has_value());  // no feet yet
    interactive_frame_pose(c, {0, 0, 0});
    c.frame(300ms);
    snapshots_until(5.0);
    ASSERT_TRUE(c.app->nearest_bird_m().has_value());
    EXPECT_DOUBLE_EQ(*c.app->nearest_bird_m(), 5.0);
    // Not before 0.25 s have passed.
    interactive_frame_pose(c, {0, 0, 11});
    c.frame(100ms);
    EXPECT_DOUBLE_EQ(*c.app->nearest_bird_m(), 5.0);
    c.frame(200ms);
    snapshots_until(1.0);
    EXPECT_DOUBLE_EQ(*c.app->nearest_bird_m(), 1.0);
}

TEST(InteractiveFrame, SceneFeedCopiesTerrainBySnowRevisionAndStamp) {
    InteractiveFrameCase c;
    auto replica = interactive_frame_replica(c);
    replica->replica.apply_player_health(quarn_protocol::PlayerHealth{40, 100, 200, 3});
    // A reference into the app, so the checks below see each frame's changes and the test can
    // plant values in place.
    FrameInputs& stage = InteractiveAppTestAccess::frame_inputs(*c.app);
    // A frame that finds the replica busy (the bodies worker reads it too) reads nothing.
    const auto frames_until = [&](const auto& done) {
        for (int i = 0; i < 100 && !done(); ++i)
            c.frame();
    };
    frames_until([&] { return stage.kept.terrain_copy.has_value(); });
    ASSERT_TRUE(stage.kept.terrain_copy.has_value());
    EXPECT_EQ(stage.kept.terrain_copy_stamp, replica->replica.change_stamp());
    EXPECT_EQ(stage.kept.terrain_copy->brick_count(), replica->replica.terrain_volume()->brick_count());
    EXPECT_EQ(stage.kept.snow_revision, std::optional<std::uint64_t>(replica->replica.snow().environment_revision()));
    ASSERT_TRUE(InteractiveAppTestAccess::feeds(*c.app).last_read().player_health.has_value());
    EXPECT_EQ(InteractiveAppTestAccess::feeds(*c.app).last_read().player_health->health, 40);

    // A copy is replaced only when the stamps differ; the snow keys only on a new revision.
    stage.kept.terrain_copy = quarn_voxel::Volume(quarn_core::VolumeId{9});
    c.frame();
    EXPECT_EQ(stage.kept.terrain_copy->id(), quarn_core::VolumeId{9});
    // Moving the kept stamp, not the replica, is enough to make the two differ; the snow revision
    // is put off in the same way.
    stage.kept.terrain_copy_stamp += 1;
    stage.kept.snow_revision = 1234;
    {
        // Busy: nothing is read this frame.
        std::lock_guard lock(replica->mutex);
        c.frame();
    }
    EXPECT_EQ(stage.kept.terrain_copy->id(), quarn_core::VolumeId{9});
    EXPECT_EQ(stage.kept.snow_revision, std::optional<std::uint64_t>(1234));
    // Id 1 is the fixture scene's, so its return shows that the marker volume was replaced by a
    // fresh copy.
    frames_until([&] { return stage.kept.terrain_copy->id() == quarn_core::VolumeId{1}; });
    EXPECT_EQ(stage.kept.terrain_copy->id(), quarn_core::VolumeId{1});
    EXPECT_EQ(stage.kept.terrain_copy_stamp, replica->replica.change_stamp());
    EXPECT_EQ(stage.kept.snow_revision, std::optional<std::uint64_t>(replica->replica.snow().environment_revision()));
    EXPECT_FALSE(c.app->run_error().has_value());
}

// The viewer's 4 m block goes into the replica each frame it is free: the predicted feet, or the
// fly camera while flying. The rebuild worker locks the replica too, so a frame may miss it.
TEST(InteractiveFrame, ViewerBlockFollowsTheFeetOrTheFlyCamera) {
    InteractiveFrameCase c;
    auto replica = interactive_frame_replica(c);
    // Reads the focus under the lock, since frames and workers use the same replica.
    const auto block = [&] {
        std::lock_guard lock(replica->mutex);
        return std::pair{replica->replica.snow().focus_x(), replica->replica.snow().focus_z()};
    };
    // Returns the last block seen, so a failure prints what the replica holds and not just that
    // the wait ran out.
    const auto frames_until = [&](std::pair<std::int32_t, std::int32_t> wanted) {
        for (int i = 0; i < 100 && block() != wanted; ++i)
            c.frame();
        return block();
    };
    c.frame();
    EXPECT_EQ(block(), (std::pair{0, 0}));  // no pose yet
    // Blocks are 4 m: -800 / 4 = -200, and 7.9 / 4 = 1.975 rounds down to 1.
    interactive_frame_pose(c, {-800.0, 3.0, 7.9});
    EXPECT_EQ(frames_until({-200, 1}), (std::pair{-200, 1}));
    // The pose stays set, so this also shows that the fly camera goes before the feet. 9 / 4 gives
    // 2, and -0.5 / 4 rounds down to -1, where cutting off the fraction would give 0.
    InteractiveAppTestAccess::camera(*c.app).flight_camera = std::array<float, 3>{9.0f, 40.0f, -0.5f};
    {
        std::lock_guard lock(replica->mutex);
        c.frame();
        EXPECT_EQ(replica->replica.snow().focus_x(), -200);  // busy: left as it was
    }
    EXPECT_EQ(frames_until({2, -1}), (std::pair{2, -1}));
}

TEST(InteractiveFrame, CreaturesComeThroughTheViewWithTheCone) {
    InteractiveFrameCase c(false);
    auto creatures = std::make_shared<InteractiveFrameCreatures>();
    // The view is content too, so the app is made again after it is set, and then resumed by hand.
    c.fixture.content.creature_view = creatures;
    c.app = c.fixture.make();
    c.app->resumed(c.loop);
    auto replica = interactive_frame_replica(c);
    // A frame that finds the replica busy (a worker reading it) leaves the scene as it was: frames
    // go on until the view has been asked `n` times in all.
    const auto frames_until_asked = [&](std::size_t n) {
        for (int i = 0; i < 100 && creatures->cones.size() < n; ++i)
            c.frame();
    };
    c.frame();
    EXPECT_TRUE(creatures->cones.empty());  // none replicated: the view is not asked
    // The first creature: from here on a frame that gets the replica asks the view.
    interactive_frame_spawn(replica->replica, 7, "deer", {2, 1, -6});
    frames_until_asked(1);
    ASSERT_EQ(creatures->cones.size(), 1u);
    EXPECT_FALSE(creatures->cones[0].has_value());  // no pose, no flight: every creature
    ASSERT_EQ(InteractiveAppTestAccess::feeds(*c.app).last_read().creature_cubes.size(), 1u);
    EXPECT_EQ(InteractiveAppTestAccess::feeds(*c.app).last_read().creature_cubes[0].material, c.app->materials().creature_base);

    // A pose gives the app an eye to look from, so the next call has to carry a cone.
    interactive_frame_pose(c, {0, 2, 0});
    frames_until_asked(2);
    ASSERT_EQ(creatures->cones.size(), 2u);
    ASSERT_TRUE(creatures->cones[1].has_value());
    // The cone starts at the eye, 1.62 m above the feet: 2 + 1.62 = 3.62.
    EXPECT_NEAR(creatures->cones[1]->reference[1], 2.0 + 1.62, 1e-4);
    EXPECT_NEAR(creatures->cones[1]->forward[2], -1.0f, 1e-6f);  // yaw 0, pitch 0 looks along −z
    EXPECT_GT(creatures->cones[1]->max_distance, 3.0f);
    // With the replica busy the previous cubes stay.
    {
        std::lock_guard lock(replica->mutex);
        c.frame();
    }
    // The view was not asked again, and the one cube from the last reading is still there to draw.
    EXPECT_EQ(creatures->cones.size(), 2u);
    EXPECT_EQ(InteractiveAppTestAccess::feeds(*c.app).last_read().creature_cubes.size(), 1u);
}

} // namespace
} // namespace quarn_client::window::app
