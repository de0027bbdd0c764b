// The frame's sound stages on recording handles: the test holds the workers' receiving ends and
// checks what each frame sent — thunder, weather beds, the biome mix after the climate field goes,
// a worker that has gone, and the breathing state with its meter.

#include <quarn_client/audio/frame_sound.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <audio_fixtures.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>

#include <quarn_replica/testing/replica_fixture.hpp>
#include "app/interactive_fixture.hpp"
#include "app/interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using audio::AudioWorkers;
using audio::CueRandom;
using audio::gain_cell_value;
using audio::kAmbienceVolume;
using audio::kBreathingVolume;
using audio::kCueVolume;
using audio::kFootstepVolume;
using audio::kWeatherVolume;
using audio::prompt_cues;
using audio::start_audio_workers;
using audio::weather_muffle;

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// A worker's handle for the application and the ends the test reads.
struct SoundRecordedWorker {
    // Empty until `make` runs. Resetting it destroys the receiving ends, which is how a test plays
    // a worker that has ended.
    std::optional<audio::AudioWorkerInputs> inputs;

    // Builds one channel pair, keeps the worker's end in `inputs` and hands the sending end back
    // for the application. A second call replaces the kept end, so the handle from the first call
    // would then have no receiver.
    audio::AudioWorkerHandle make(float volume) {
        auto [handle, in] = audio::make_worker_channels(volume);
        inputs.emplace(std::move(in));
        // `handle` is a structured binding, which a return statement does not move from by itself;
        // without the explicit move this would ask for a copy.
        return std::move(handle);
    }
    // Drains the queue without waiting, oldest set first, so a second call returns just what was
    // sent since the first. `inputs` must hold a value, so this cannot be called after a reset.
    std::vector<audio::LayerSet> layer_sets() {
        std::vector<audio::LayerSet> out;
        while (auto set = inputs->layers.try_recv())
            out.push_back(std::move(*set));
        return out;
    }
    // Drains in the same way as `layer_sets`. Shots of every kind come out together, and those a
    // caller filters away are gone for later calls as well.
    std::vector<audio::OneShotRequest> one_shots() {
        std::vector<audio::OneShotRequest> out;
        while (auto shot = inputs->one_shots.try_recv())
            out.push_back(std::move(*shot));
        return out;
    }
};

// Of the 13 ambience beds only index 3 has a recording, the class that `sound_meadow_field` fills
// its cells with. The rain beds meet at 0.5, and the upper end of 1.01 keeps full rain, 1.0,
// inside the heavy bed. Cues, footsteps and breathing stay empty, so tests that need them add
// their own.
audio::AudioCatalogue sound_catalogue() {
    audio::AudioCatalogue c;
    c.ambience_beds.assign(13, std::nullopt);
    c.ambience_beds[3] = "meadow.ogg";
    c.weather_beds = {{"rain-light.ogg", 0.0f, 0.5f, 0.51f, 1}, {"rain-heavy.ogg", 0.5f, 1.01f, 0.8f, 1}};
    c.thunder = "thunder.ogg";
    return c;
}

struct SoundCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;
    SoundRecordedWorker ambience, weather;

    // The catalogue has to be in the fixture's content before the application is created, because
    // `create` is handed that content. Changing it afterwards is not how these tests vary sounds;
    // they edit the application's cue table or worker handles instead.
    explicit SoundCase(audio::AudioCatalogue catalogue = sound_catalogue()) {
        fixture.content.audio = std::move(catalogue);
        InteractiveHooks hooks = fixture.hooks();
        // No device: the workers the application starts end at once; the test's handles replace them.
        hooks.audio_output = []() -> std::expected<std::unique_ptr<audio::AudioOutput>, audio::AudioOutputError> {
            using audio::AudioOutputError;
            return std::unexpected(AudioOutputError{AudioOutputError::Backend{"no device in this test"}});
        };
        auto made = InteractiveApp::create(fixture.shared, quarn_render::SceneLighting::create_default(),
                                           build_render_materials(interactive_test::palette(), fixture.content),
                                           fixture.content, true, std::move(hooks));
        // `value()` throws if creation failed, so a broken setup ends the test here and does not
        // go on with a null application.
        app = std::move(made.value());
        // Clears the whole bundle before two handles are put back. Cue, footstep and breathing
        // workers therefore stay absent until a test installs them, and a test expecting their
        // sounds must do so first.
        InteractiveAppTestAccess::sound(*app).workers() = {};
        InteractiveAppTestAccess::sound(*app).workers().ambience = ambience.make(kAmbienceVolume);
        InteractiveAppTestAccess::sound(*app).workers().weather = weather.make(kWeatherVolume);
    }
    // The clock moves before the redraw, so the frame already sees the later time. A frame `after`
    // 250 ms is one drawn 250 ms after the previous instant, not one followed by a pause.
    void frame(std::chrono::nanoseconds after) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
    // Replaces the application's whole snapshot, so anything not passed returns to its default: a
    // call without `rain` stops the rain. `rain` is on a 16-bit scale where 65535 is full, so
    // 20000 is about 0.31. The epoch stays at 3, so successive calls describe the same run of
    // weather.
    void set_weather(std::uint64_t tick, std::uint64_t strike, std::uint64_t strike_tick, std::uint16_t rain = 0) {
        quarn_protocol::WeatherSnapshot w{};
        w.state.epoch = 3;
        w.state.tick = tick;
        w.state.kind = quarn_protocol::WeatherKind::Rain;
        w.state.precipitation = rain;
        w.state.lightning_seed = strike;
        w.state.lightning_start_tick = strike_tick;
        InteractiveAppTestAccess::weather(*app) = w;
    }
    // Counts thunder since the last call, because reading the shots drains them. Calling it twice
    // in a row gives the count and then 0.
    std::size_t thunders() {
        std::size_t n = 0;
        for (const auto& shot : weather.one_shots())
            if (const auto* w = std::get_if<audio::WeatherOneShot>(&shot); w && w->path == "thunder.ogg")
                ++n;
        return n;
    }
};

TEST(FrameSound, ThunderOfAFreshStrikeOnceAndNotWhenMuted) {
    struct Case {
        std::uint64_t age;
        bool muted;
        std::size_t thunders;
    };
    // The first two cases sit on either side of the age limit: a strike 120 ticks old still
    // thunders and one 121 ticks old does not. The third is as fresh as can be, so muting alone
    // keeps it quiet.
    for (const auto& c : std::vector<Case>{{120, false, 1}, {121, false, 0}, {0, true, 0}}) {
        SoundCase s;
        InteractiveAppTestAccess::panels(*s.app).menu_settings().weather_muted = c.muted;
        // The strike's start is written as an age before tick 1000; an age of 121 gives start tick
        // 879.
        s.set_weather(1000, 77, 1000 - c.age);
        s.frame(16ms);
        EXPECT_EQ(s.thunders(), 0u) << "thunder waits 0.75 s";
        // The strike was first seen one frame earlier, so this frame is 750 ms after it and the
        // next 766 ms. The count is read after both and covers either one sending the thunder.
        s.frame(750ms);
        s.frame(16ms);
        EXPECT_EQ(s.thunders(), c.thunders) << c.age << (c.muted ? " muted" : "");
        // The same strike in later frames is not scheduled again.
        s.frame(1s);
        // The snapshot still names strike 77 in these frames, so the zero below rests on the
        // application remembering the strike and not on the strike having gone.
        s.frame(1s);
        EXPECT_EQ(s.thunders(), 0u) << c.age;
    }
}

TEST(FrameSound, BedsInTheSameTwentiethsAreNotResentAndMutingSilencesTheCell) {
    SoundCase s;
    // 20000 / 65535 is about 0.31, inside the light bed's range of 0 to 0.5. Its gain 0.51 is 10.2
    // twentieths, which rounds to 10 and is sent as 0.5.
    s.set_weather(10, 0, 0, 20000);
    s.frame(16ms);
    auto sets = s.weather.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].size(), 1u);
    EXPECT_EQ(sets[0][0].path, "rain-light.ogg");
    EXPECT_FLOAT_EQ(sets[0][0].gain, 0.5f) << "0.51 in twentieths";
    // 30000 / 65535 is about 0.46, still below 0.5, so path and rounded gain equal the set already
    // sent and nothing new goes out.
    s.set_weather(11, 0, 0, 30000);  // another level in the same bed
    s.frame(16ms);
    EXPECT_TRUE(s.weather.layer_sets().empty());
    // 60000 / 65535 is about 0.92, which moves into the heavy bed. The changed path makes the set
    // differ, so it is sent at once.
    s.set_weather(12, 0, 0, 60000);
    s.frame(16ms);
    sets = s.weather.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].at(0).path, "rain-heavy.ogg");
    // (E1 × 0.75 + 0.25) × volume × (1 − 0.93 E2) with the starting exposure 1 and 0.
    EXPECT_FLOAT_EQ(s.weather.inputs->volume->load(), kWeatherVolume);
    // Muting acts on the volume cell that the handle shares with the worker, so the silence does
    // not depend on another layer set being sent.
    InteractiveAppTestAccess::panels(*s.app).menu_settings().weather_muted = true;
    s.frame(16ms);
    EXPECT_EQ(s.weather.inputs->volume->load(), 0.0f);
}

std::shared_ptr<quarn_ecology::living::VegetationVisual> sound_meadow_field() {
    auto frame = std::make_shared<quarn_ecology::living::VegetationVisual>();
    // Side 2, every cell of terrain class 3: one run of four per plane.
    frame->cover_field.side = 2;
    // The bytes are pairs of run length and value. A side of 2 makes 2 × 2 = 4 cells, so each run
    // of 4 fills one plane, and the first pair gives every cell class 3. A larger side would need
    // longer runs to match.
    frame->cover_field.bytes = {4, 3, 4, 10, 4, 40, 4, 0};
    return frame;
}

TEST(FrameSound, TheAmbienceFallsSilentOnceTheClimateFieldGoes) {
    SoundCase s;
    // The player is placed at a known position before the first frame, since the biome mix is
    // taken from the cover around the player.
    s.fixture.shared->update_pose([](PredictedPlayer& p) {
        p.state.position = {8, 2, 8};
        p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
    });
    s.fixture.shared->set_vegetation_frame(sound_meadow_field());
    s.frame(16ms);
    auto sets = s.ambience.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_FALSE(sets[0].empty());
    EXPECT_EQ(sets[0][0].path, "meadow.ogg");
    // A null frame takes the climate field away while the last mix is still playing.
    s.fixture.shared->set_vegetation_frame(nullptr);
    s.frame(100ms);
    EXPECT_TRUE(s.ambience.layer_sets().empty()) << "the next mix is 0.25 s after the last";
    // 100 ms and 200 ms make 300 ms since the first mix, past the 0.25 s interval, so this frame
    // mixes again and finds no field.
    s.frame(200ms);
    sets = s.ambience.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    // Silence is a message of its own: one set without layers, which tells the worker to end what
    // it plays. At 100 ms, by contrast, no set was sent at all.
    EXPECT_TRUE(sets[0].empty());
    EXPECT_FALSE(InteractiveAppTestAccess::sound(*s.app).state().climate_cover.has_value());
}

TEST(FrameSound, AGoneAmbienceWorkerWarnsOnceAndIsDropped) {
    audio::testing::LogLines log;
    SoundCase s;
    InteractiveAppTestAccess::panels(*s.app).menu_settings().chosen_bed = 3;  // a layer every frame
    // With the receiving ends destroyed, the application's next send to this worker fails, and
    // that failure is how it learns the worker is gone.
    s.ambience.inputs.reset();       // the worker has ended
    // Each step is longer than the 0.25 s between mixes, so a handle that was kept would be tried
    // again and could repeat the warning. One line after five frames shows that the first failure
    // dropped it.
    for (int i = 0; i < 5; ++i)
        s.frame(300ms);
    EXPECT_FALSE(InteractiveAppTestAccess::sound(*s.app).workers().ambience.has_value());
    EXPECT_EQ(log.count("ambience worker stopped; continuing without audio"), 1u);
    // The weather worker carries on.
    EXPECT_TRUE(InteractiveAppTestAccess::sound(*s.app).workers().weather.has_value());
}

TEST(FrameSound, BreathingStateAndTheMeter) {
    SoundCase s;
    // The player is two shared atomics, the state and the volume. The copy given to the
    // application points at the same pair, so the test reads through its own copy what the frame
    // wrote.
    audio::BreathingPlayer breathing{std::make_shared<std::atomic<std::uint8_t>>(0),
                                     std::make_shared<std::atomic<float>>(kBreathingVolume)};
    InteractiveAppTestAccess::sound(*s.app).workers().breathing = breathing;
    // Sets endurance, exhaustion and speed together and then draws one frame, so state and meter
    // both belong to the pose just given.
    const auto pose = [&](float endurance, bool exhausted, float speed) {
        s.fixture.shared->update_pose([&](PredictedPlayer& p) {
            p.state.endurance = endurance;
            p.state.exhausted = exhausted ? 1 : 0;
            p.state.velocity = {speed, 0, 0};
            p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
        });
        s.frame(16ms);
    };
    pose(0.7f, false, 5.0f);
    EXPECT_EQ(breathing.state->load(), 1) << "exerted";
    EXPECT_EQ(InteractiveAppTestAccess::sound(*s.app).meter(), (hud::HudMeter{0.7f, false}));
    // 0.995 is not quite full, yet the meter is hidden and the breathing is back to 0: nearly full
    // counts as rested.
    pose(0.995f, false, 1.0f);
    EXPECT_EQ(breathing.state->load(), 0);
    EXPECT_FALSE(InteractiveAppTestAccess::sound(*s.app).meter().has_value());
    // The same endurance and speed as before with the exhausted flag set. The flag alone raises
    // the state to 2 and brings the meter back.
    pose(0.995f, true, 1.0f);
    EXPECT_EQ(breathing.state->load(), 2);
    EXPECT_EQ(InteractiveAppTestAccess::sound(*s.app).meter(), (hud::HudMeter{0.995f, true}));
    // The pose is still the exhausted one that showed the meter a frame ago, so the flight camera
    // is the one thing that can hide it now.
    InteractiveAppTestAccess::camera(*s.app).flight_camera = std::array<float, 3>{0, 10, 0};
    s.frame(16ms);
    EXPECT_FALSE(InteractiveAppTestAccess::sound(*s.app).meter().has_value()) << "hidden while flying";
}

TEST(FrameSound, TakingAnItemFromThePackPlaysThePickUpClick) {
    SoundCase s;
    SoundRecordedWorker cues;
    // The base case leaves the cue worker out, so without this handle the click would have nowhere
    // to go.
    InteractiveAppTestAccess::sound(*s.app).workers().cues = cues.make(kCueVolume);
    InteractiveAppTestAccess::sound(*s.app).cues().ui_click = audio::SoundCue{{"click-a.ogg", "click-b.ogg"}, 0.6f, 1.0f, 0.0f};
    // Resuming creates the window whose size is read further down through `windows.at(0)`.
    s.app->resumed(s.loop);
    auto& panels = InteractiveAppTestAccess::panels(*s.app);
    panels.open_pack();
    hud::book::CraftingBook book;
    const interactive_test::FixturePack pack;
    // Puts one stack into the pack by the same route as a server answer, which is what gives the
    // first cell something to take.
    panels.craft_session().take_response({1, 5, 1, {quarn_protocol::ProgressionOutcome::Inventory{}}, {{1, 1}}},
                                         book, pack);
    for (int i = 0; i < 4; ++i)
        s.frame(100ms);
    const auto size = s.loop.windows.at(0)->inner_size();
    const hud::Vec2 screen{static_cast<float>(size.width), static_cast<float>(size.height)};
    // The cell's rectangle comes from the panel's own geometry at scale 1, so the cursor positions
    // follow the layout if it changes.
    const hud::Rect first = hud::PackGeometry::at(screen, 1.0f).cell(0);
    const WindowEvent press = events::MouseInput{MouseButton::Left, ElementState::Pressed};
    // Two pixels outside the cell's top left corner, and later two pixels inside it. The press is
    // the same event both times, so the cursor's place alone decides whether there is a click
    // sound.
    s.app->window_event(s.loop, WindowId{1}, events::CursorMoved{first.min.x - 2, first.min.y - 2});
    s.app->window_event(s.loop, WindowId{1}, press);
    EXPECT_TRUE(cues.one_shots().empty()) << "no item under the cursor";
    s.app->window_event(s.loop, WindowId{1}, events::CursorMoved{first.min.x + 2, first.min.y + 2});
    s.app->window_event(s.loop, WindowId{1}, press);
    const auto shots = cues.one_shots();
    ASSERT_EQ(shots.size(), 1u);
    const auto* click = std::get_if<audio::SpatialOneShot>(&shots[0]);
    ASSERT_NE(click, nullptr);
    // The cue has two variants and one is drawn at random, so either path is right, while gain and
    // pan are the same for both.
    EXPECT_TRUE(click->path == "click-a.ogg" || click->path == "click-b.ogg") << click->path;
    EXPECT_FLOAT_EQ(click->gain, 0.6f);
    EXPECT_EQ(click->pan, 0.0f);
}

TEST(FrameSound, WorkersStartInOrderAndTheCueWorkerOnlyWithCueSounds) {
    auto log = std::make_shared<audio::testing::RecordingLog>();
    const audio::AudioOutputFactory output =
        [log]() -> std::expected<std::unique_ptr<audio::AudioOutput>, audio::AudioOutputError> {
            return std::make_unique<audio::testing::RecordingOutput>(log);
        };
    audio::AudioCatalogue catalogue = sound_catalogue();
    // `sound_catalogue` has neither footsteps nor breathing, so one entry of each is added for
    // those two workers to have something to start for.
    catalogue.footsteps.surfaces.push_back({"stone", "step.ogg", std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f});
    catalogue.breathing.push_back({"calm.ogg", std::nullopt, 1.0f, true, 0});
    {
        // This set of workers lives in its own block and is destroyed at the closing brace, before
        // the second set starts on the same output factory.
        const AudioWorkers w = start_audio_workers(catalogue, output);
        EXPECT_TRUE(w.ambience && w.weather && w.footsteps && w.breathing);
        EXPECT_FALSE(w.cues.has_value()) << "an empty cue table starts no cue worker";
        EXPECT_FLOAT_EQ(w.ambience->volume->load(), kAmbienceVolume);
        EXPECT_FLOAT_EQ(w.weather->volume->load(), kWeatherVolume);
    }
    // One variant for a single cue is enough to make the table count as filled and bring up the
    // cue worker.
    catalogue.cues.hurt.variants = {"hurt.ogg"};
    const AudioWorkers w = start_audio_workers(catalogue, output);
    ASSERT_TRUE(w.cues.has_value());
    EXPECT_FLOAT_EQ(w.cues->volume->load(), kCueVolume);
}

TEST(FrameSound, PromptCuesForDoorsAndPickUps) {
    audio::SoundCueTable c;
    c.door_open = {{"open.ogg"}, 0.5f, 1.0f, 0.0f};
    // The gain of 2.0 is beyond full on purpose of the last check, which expects it to come out as
    // 1.0. The speed of 0.9 must come through unchanged.
    c.door_latch = {{"latch.ogg"}, 2.0f, 0.9f, 0.0f};
    c.door_close = {{"close.ogg"}, 1.0f, 1.0f, 0.0f};
    c.pickups = {{{"stone"}, {{"stone.ogg"}, 1.0f, 1.0f, 0.0f}}};
    // Every cue here has a single variant, so the random draw cannot change a path and the
    // expected lists hold for whatever seed.
    CueRandom r{5};
    const auto paths = [&](std::string_view prompt) {
        std::vector<std::filesystem::path> out;
        for (const auto& shot : prompt_cues(c, r, prompt))
            out.push_back(shot.path);
        return out;
    };
    using Paths = std::vector<std::filesystem::path>;
    // Opening gives two shots, the door and then its latch, in that order. Closing gives one, and
    // the blank at the end of its prompt does no harm.
    EXPECT_EQ(paths("E  Open"), (Paths{"open.ogg", "latch.ogg"}));
    EXPECT_EQ(paths("E  Close "), (Paths{"close.ogg"}));
    // The rule's word "stone" matches "Flint Stone" in spite of the capital and the word before
    // it. "Stick" meets no rule and gives an empty list, not a default sound.
    EXPECT_EQ(paths("E  Pick up Flint Stone"), (Paths{"stone.ogg"}));
    EXPECT_EQ(paths("E  Pick up Stick"), Paths{});
    EXPECT_EQ(paths("E  Add fuel"), Paths{});
    // The action is recognised even with no blanks after the key's letter.
    const auto latch = prompt_cues(c, r, "EOpen");
    ASSERT_EQ(latch.size(), 2u);
    EXPECT_EQ(latch[1].gain, 1.0f) << "the rule's gain clamped";
    EXPECT_EQ(latch[1].speed, 0.9f);
}

TEST(FrameSound, WeatherMuffleAndGainCells) {
    EXPECT_EQ(weather_muffle(std::nullopt, false), 1.0f);
    quarn_protocol::WeatherSnapshot w{};
    // Rain at the top of its 16-bit range with strong wind gives the lowest factor checked here,
    // 0.35; no weather at all gives 1.
    w.state.precipitation = 65535;
    w.state.wind = 100;
    EXPECT_FLOAT_EQ(weather_muffle(w, false), 0.35f);
    EXPECT_EQ(weather_muffle(w, true), 1.0f) << "a forced layer is not muffled";
    // NaN compares false with both ends of a range, so a plain clamp would let it through to the
    // worker's volume. It has to be turned into 0 by itself.
    EXPECT_EQ(gain_cell_value(std::nanf("")), 0.0f);
    EXPECT_EQ(gain_cell_value(3.0f), 1.0f);
    EXPECT_EQ(gain_cell_value(-1.0f), 0.0f);
}

// 32 m × 32 m of stone whose top is at 8 m, open air above.
quarn_voxel::Volume sound_terrain() {
    // The bounds count bricks with both ends included, so this is 4 × 2 × 4 bricks of 8 m. Cells
    // are 0.25 m, 32 to a brick side, which makes y = 31 the topmost stone cell, from 7.75 m to 8
    // m. The cell numbers in the tests below rest on this.
    quarn_voxel::Volume volume(quarn_replica::testing::kTerrain, quarn_voxel::VolumeBounds{{0, 0, 0}, {3, 1, 3}});
    for (std::int64_t x = 0; x < 4; ++x)
        for (std::int64_t z = 0; z < 4; ++z) {
            (void)volume.insert_brick({x, 0, z}, quarn_voxel::Brick::uniform(1, quarn_voxel::Revision{1}));
            (void)volume.insert_brick({x, 1, z}, quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1}));
        }
    return volume;
}

// The height of 8.0 is exactly the top of the stone, so the player stands on it and neither floats
// nor sinks in.
constexpr std::array<double, 3> kSoundFeet{2.0, 8.0, 1.0};

// A sound case over the stone terrain with a cue worker and a footstep worker that the test reads,
// and the player standing at `kSoundFeet`.
struct WorldSoundCase : SoundCase {
    SoundRecordedWorker cues;
    // Makes the transactions that the tests apply. It starts from the same terrain as the replica;
    // if the two differed, its transactions would not fit what the replica holds.
    quarn_replica::testing::FakeServer server;
    // Shared with the application, whose workers use it from their own threads, so tests lock its
    // mutex before touching the replica inside.
    std::shared_ptr<net::SharedReplica> replica;
    std::optional<quarn_core::Receiver<audio::FootstepRequest>> steps;

    explicit WorldSoundCase(audio::AudioCatalogue catalogue) : SoundCase(std::move(catalogue)) {
        server.terrain = sound_terrain();
        replica = std::make_shared<net::SharedReplica>(quarn_replica::Replica::from_fixture(sound_terrain()));
        (void)fixture.shared->replica().set(replica);
        // No terrain rebuilds: these cases are about sound, and the worker's terrain copies would
        // only contend for the replica. A worker whose one request never ends stands in for it.
        auto [rebuild_tx, rebuild_rx] = quarn_core::make_channel<RebuildRequest>(1);
        auto [batch_tx, batch_rx] = quarn_core::make_channel<TerrainMeshBatch>(1);
        InteractiveAppTestAccess::feeds(*app).attach_rebuild_worker(TerrainRebuildHandle{JoinedThread{}, std::move(rebuild_tx),
                                                                std::move(batch_rx), std::make_shared<RecentEdits>(),
                                                                true});
        InteractiveAppTestAccess::sound(*app).workers().cues = cues.make(kCueVolume);
        auto [tx, rx] = quarn_core::make_channel<audio::FootstepRequest>(audio::kFootstepChannelCapacity);
        // The receiving end must outlive the frames, or the footstep channel would count as closed
        // and the worker as gone.
        steps.emplace(std::move(rx));
        InteractiveAppTestAccess::sound(*app).workers().footsteps =
            audio::FootstepWorkerHandle{std::move(tx), std::make_shared<std::atomic<float>>(kFootstepVolume)};
        pose(kSoundFeet, {0, 0, 0});
    }
    // Writes grounded and climbing on each call, so a swimming or climbing pose does not linger
    // into the next one. Endurance and exhaustion are left as they were.
    void pose(std::array<double, 3> feet, std::array<float, 3> velocity, bool grounded = true, bool climbing = false) {
        fixture.shared->update_pose([&](PredictedPlayer& p) {
            p.state.position = feet;
            p.state.velocity = velocity;
            p.state.grounded = grounded ? 1 : 0;
            p.state.climbing = climbing ? 1 : 0;
            p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
        });
    }
    void apply(const quarn_protocol::TopologyTransaction& tx) {
        // The lock covers just this one transaction and is released on return, before a frame is
        // drawn that needs the replica itself.
        std::lock_guard lock(replica->mutex);
        // A failed assertion returns from this helper alone; the test is marked as failed but its
        // body carries on.
        ASSERT_TRUE(replica->replica.apply_transaction(tx).is<quarn_replica::TransactionOutcome::Applied>());
    }
    /// Frames (the first `after` later, retries at the same instant) until one holds the replica:
    /// the application's bodies and rebuild workers lock it too, and a frame that finds it busy
    /// skips what needs it. A cell change far away marks the try that got it, as that frame takes
    /// the queued changes. `each` runs before every try.
    void frame_with_replica(std::chrono::nanoseconds after, const std::function<void()>& each = {}) {
        // Cell 120 lies at 30 m, inside the 32 m terrain and far from the player. The first call
        // writes air into stone and the next writes stone back, so each call is a real change and
        // leaves an entry in the queue to watch for.
        apply(server.cells({120, 31, 120}, 1, marker_solid ? 0 : 1));
        marker_solid = !marker_solid;
        for (int i = 0; i < 1000; ++i) {
            if (each)
                each();
            // Only the first try moves the clock. Retries at the same instant keep a busy replica
            // from using up the time spans that the tests measure.
            frame(i == 0 ? after : std::chrono::nanoseconds{0});
            // Taken after the frame and released at the end of each round. Held any longer, it
            // would make the next frame find the replica busy.
            std::lock_guard lock(replica->mutex);
            if (replica->replica.cell_changes().size() == 0)
                return;
        }
        FAIL() << "no frame held the replica";
    }
    bool marker_solid = true;
    /// Water over the first tile up to `surface` metres.
    void flood(float surface) {
        // Fills every column of tile (0, 0) alike, with the floor at 0, and replaces whatever the
        // tile held. The table has its own lock, taken here for writing, so the replica's mutex is
        // not needed.
        const auto table = fixture.shared->surface_table();
        std::unique_lock lock(table->lock);
        quarn_replica::SurfaceColumns columns{};
        columns.target.fill(surface);
        columns.floor.fill(0.0f);
        table->tiles.insert_or_assign(quarn_replica::WaterTileKey{0, 0}, columns);
    }
    // Keeps the spatial shots and discards the rest. It drains the queue, as `cue_paths` does
    // through it, so the sounds of one frame can be read by one of the two and not by both.
    std::vector<audio::SpatialOneShot> cue_shots() {
        std::vector<audio::SpatialOneShot> out;
        for (auto& shot : cues.one_shots())
            if (auto* spatial = std::get_if<audio::SpatialOneShot>(&shot))
                out.push_back(std::move(*spatial));
        return out;
    }
    std::vector<std::filesystem::path> cue_paths() {
        std::vector<std::filesystem::path> out;
        for (const auto& shot : cue_shots())
            out.push_back(shot.path);
        return out;
    }
};

// One variant makes the chosen path certain, and the speed is fixed at 1, so tests need to state
// just the gain and range they measure.
audio::SoundCue sound_cue(std::filesystem::path path, float gain = 1.0f, float range = 0.0f) {
    return audio::SoundCue{{std::move(path)}, gain, 1.0f, range};
}

using SoundPaths = std::vector<std::filesystem::path>;

TEST(FrameSound, AToolHitSoundsAtOnceAndASplitWithinFourSecondsIsTheTreeFalling) {
    struct Case {
        std::uint16_t tool;
        std::chrono::milliseconds split_after;
        SoundPaths at_hit, at_split;
    };
    const std::vector<Case> cases = {
        {7, 4000ms, {"chop.ogg"}, {"fall.ogg"}},
        {7, 4100ms, {"chop.ogg"}, {}},
        {6, 1000ms, {}, {}},  // no rule for the tool: nothing to confirm
    };
    for (const auto& c : cases) {
        audio::AudioCatalogue catalogue = sound_catalogue();
        catalogue.cues.tool_cues = {{{}, sound_cue("chop.ogg", 0.8f), 7}};
        catalogue.cues.tree_fall = sound_cue("fall.ogg", 0.9f, 80.0f);
        WorldSoundCase s(std::move(catalogue));
        // Straight down onto the stone cell (4, 31, 4).
        const audio::ToolHit hit{c.tool, {1.125f, 9.5f, 1.125f}, {0, -1, 0}, *s.fixture.time + 16ms};
        // Queued again before every try, so that the try which gets hold of the replica has a hit
        // to look up in the terrain.
        s.frame_with_replica(16ms, [&] { InteractiveAppTestAccess::sound(*s.app).queue_tool_hit(hit); });
        EXPECT_EQ(s.cue_paths(), c.at_hit) << c.tool;
        // The hit's frame has passed and the split's frame adds 16 ms, so taking 16 ms off here
        // makes the split seen exactly `split_after` after the hit. At 4000 ms it still counts as
        // the tree falling; at 4100 ms it does not.
        s.fixture.advance(c.split_after - 16ms);
        s.apply(quarn_replica::testing::split_transaction(s.server, {4, 31, 4}));
        s.frame_with_replica(16ms);
        const auto shots = s.cue_shots();
        ASSERT_EQ(shots.size(), c.at_split.size()) << c.split_after.count();
        if (shots.empty())
            continue;
        EXPECT_EQ(shots[0].path, "fall.ogg");
        // Heard from the feet at the hit cell's centre (1.125, 7.875, 1.125).
        const double d = std::hypot(2.0 - 1.125, 8.0 - 7.875, 1.0 - 1.125);
        // The distance is about 0.893 m, so closeness is about 0.989 of the 80 m range. Squared
        // and times 0.9, the expected gain is about 0.880.
        const float closeness = 1.0f - static_cast<float>(d) / 80.0f;
        EXPECT_NEAR(shots[0].gain, closeness * closeness * 0.9f, 1e-6);
        // The confirmation is used up.
        s.apply(quarn_replica::testing::split_transaction(s.server, {8, 31, 8}, quarn_core::VolumeId{21}, 31));
        s.frame_with_replica(16ms);
        EXPECT_TRUE(s.cue_shots().empty());
    }
}

TEST(FrameSound, IceTheReplicaBreaksSoundsOnceAndTheSplashAfterItGasps) {
    audio::AudioCatalogue catalogue = sound_catalogue();
    catalogue.cues.ice_materials = {223, 224};
    catalogue.cues.cracked_ice = 224;
    catalogue.cues.ice_crack = sound_cue("crack.ogg", 0.9f, 60.0f);
    catalogue.cues.ice_break_through = sound_cue("break.ogg", 0.9f, 60.0f);
    catalogue.cues.ice_splash = sound_cue("splash.ogg");
    catalogue.cues.cold_gasp = sound_cue("gasp.ogg");
    WorldSoundCase s(std::move(catalogue));
    // Cell (8, 31, 4) starts at x = 2 m and z = 1 m, right under the feet, so these sounds are
    // well inside their 60 m range.
    s.apply(s.server.cells({8, 31, 4}, 1, 223));
    s.frame_with_replica(16ms);
    EXPECT_TRUE(s.cue_paths().empty()) << "freezing is no ice cue";
    // Both changes wait in the queue for one frame: 223 to 224 is the crack and 224 to air the
    // break. Each step must be handled in order, since comparing just the first and last material
    // would lose the crack.
    s.apply(s.server.cells({8, 31, 4}, 1, 224));
    s.apply(s.server.cells({8, 31, 4}, 1, 0));
    s.frame_with_replica(16ms);
    EXPECT_EQ(s.cue_paths(), (SoundPaths{"crack.ogg", "break.ogg"}));
    s.frame_with_replica(16ms);
    EXPECT_TRUE(s.cue_paths().empty()) << "the frame took the changes";
    // Falling in within 10 s of the break.
    s.fixture.advance(9s);
    s.flood(9.5f);
    s.frame(16ms);
    EXPECT_EQ(s.cue_paths(), (SoundPaths{"splash.ogg", "gasp.ogg"}));
}

TEST(FrameSound, SwimStrokesFollowTheVerticalSpeedWhileSwimming) {
    struct Case {
        const char* name;
        float vy;
        bool climbing;
        bool flying;
        SoundPaths strokes;
    };
    const std::vector<Case> cases = {
        {"rising", 0.5f, false, false, {"rise.ogg"}},
        {"sinking", -2.0f, false, false, {"sink.ogg"}},
        {"treading water", 0.0f, false, false, {}},
        {"slowly sinking", -1.5f, false, false, {}},
        {"on a ladder", 0.5f, true, false, {}},
        {"flying", 0.5f, false, true, {}},
    };
    for (const auto& c : cases) {
        audio::AudioCatalogue catalogue = sound_catalogue();
        catalogue.cues.swim_rise = sound_cue("rise.ogg");
        catalogue.cues.swim_sink = sound_cue("sink.ogg");
        WorldSoundCase s(std::move(catalogue));
        s.flood(9.5f);  // 1.5 m over the feet
        // The player must be off the ground to swim. The climbing case has the same depth and
        // speed as "rising", so the ladder alone keeps it quiet.
        s.pose(kSoundFeet, {0, c.vy, 0}, false, c.climbing);
        if (c.flying)
            InteractiveAppTestAccess::camera(*s.app).flight_camera = std::array<float, 3>{2, 12, 1};
        s.frame(16ms);
        EXPECT_EQ(s.cue_paths(), c.strokes) << c.name;
    }
    // The next stroke waits 3 s while rising, 1.1 s while sinking.
    for (const auto& [vy, wait] : {std::pair{0.5f, 3000ms}, std::pair{-2.0f, 1100ms}}) {
        // Each speed gets a fresh case, so the wait left by one stroke cannot reach into the
        // other's timing.
        audio::AudioCatalogue catalogue = sound_catalogue();
        catalogue.cues.swim_rise = sound_cue("rise.ogg");
        catalogue.cues.swim_sink = sound_cue("sink.ogg");
        WorldSoundCase s(std::move(catalogue));
        s.flood(9.5f);
        s.pose(kSoundFeet, {0, vy, 0}, false);
        s.frame(16ms);
        ASSERT_EQ(s.cue_paths().size(), 1u);
        // One millisecond short of the wait stays silent, and the next frame lands exactly on it
        // and sounds, so the end of the wait is included.
        s.frame(wait - 1ms);
        EXPECT_TRUE(s.cue_paths().empty()) << vy;
        s.frame(1ms);
        EXPECT_EQ(s.cue_paths().size(), 1u) << vy;
    }
}

TEST(FrameSound, OtherPlayersWithinThirtyTwoMetresAreHeardPannedAndFainter) {
    audio::AudioCatalogue catalogue = sound_catalogue();
    catalogue.footsteps.surfaces.push_back({"stone", "step.ogg", std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f});
    catalogue.footsteps.min_speed = 0.3f;
    catalogue.footsteps.run_speed = 4.9f;
    catalogue.footsteps.walk_stride_m = 1.05f;
    catalogue.footsteps.run_stride_m = 1.55f;
    WorldSoundCase s(std::move(catalogue));
    InteractiveAppTestAccess::camera(*s.app).yaw = 0.0f;  // +x is to the right
    PlayerBodySample near, far;
    // The 1 is made 64 bits wide before the shift; shifting a plain int by 50 places would be
    // undefined.
    near.player_id = std::uint64_t{1} << 50;
    near.position = {12.0, 8.0, 1.0};  // 10 m to the right
    // 2 m/s lies between the least speed of 0.3 and the running speed of 4.9. Over 200 frames of
    // 16 ms that is 6.4 m, enough for about six walking strides or four running ones.
    near.velocity = {0, 0, 2.0f};
    far.player_id = near.player_id + 1;
    far.position = {30.0, 8.0, 30.0};  // 40 m away
    far.velocity = {0, 0, 2.0f};
    InteractiveAppTestAccess::feeds(*s.app).last_read().remote_players = {near, far};
    // Frames that find the replica busy walk no one; 200 frames hold the lock often enough for
    // a few strides.
    std::vector<audio::FootstepRequest> heard;
    for (int i = 0; i < 200; ++i) {
        s.frame(16ms);
        while (auto step = s.steps->try_recv())
            heard.push_back(*step);
    }
    // Only the near walker: the far one is out of hearing and the player stands still.
    ASSERT_FALSE(heard.empty());
    // The sample's position never moves, so each step has the same volume: 10 m of 32 m leaves
    // 0.6875, squared about 0.473. Straight to the right means a full pan of 1.
    for (const auto& step : heard) {
        EXPECT_NEAR(step.volume, (1.0f - 10.0f / 32.0f) * (1.0f - 10.0f / 32.0f), 1e-5);
        EXPECT_FLOAT_EQ(step.pan, 1.0f);
    }
}

TEST(FrameSound, TheAdminPanelSetsTheVolumesMutesAndTheChosenBed) {
    audio::AudioCatalogue catalogue = sound_catalogue();
    catalogue.ambience_beds[0] = "bed-zero.ogg";
    WorldSoundCase s(std::move(catalogue));
    s.app->resumed(s.loop);
    s.frame(16ms);
    EXPECT_FLOAT_EQ(s.ambience.inputs->volume->load(), kAmbienceVolume);
    EXPECT_FLOAT_EQ(InteractiveAppTestAccess::sound(*s.app).workers().footsteps->volume->load(), kFootstepVolume);
    // The clicks are set as if the panel's buttons had been pressed. The first frame after them
    // applies them, and the second is the first to carry them to the workers, hence the pairs of
    // frames.
    InteractiveAppTestAccess::panels(*s.app).admin_clicks().nature_volume_delta = 0.1f;
    InteractiveAppTestAccess::panels(*s.app).admin_clicks().footsteps_volume_delta = -0.1f;
    InteractiveAppTestAccess::panels(*s.app).admin_clicks().next_biome_sound = true;
    s.frame(16ms);  // the panel's results apply after the render
    // Throws away the sets sent so far, so that the later read sees just what the frame with the
    // new choice sends.
    s.ambience.layer_sets();
    s.frame(16ms);
    // 0.3 and 0.4 are the starting volumes moved by 0.1 each, so they have to be changed together
    // with those constants.
    EXPECT_NEAR(s.ambience.inputs->volume->load(), 0.3f, 1e-6);
    EXPECT_NEAR(InteractiveAppTestAccess::sound(*s.app).workers().footsteps->volume->load(), 0.4f, 1e-6);
    const auto sets = s.ambience.layer_sets();
    ASSERT_FALSE(sets.empty());
    ASSERT_EQ(sets.back().size(), 1u);
    // No bed was chosen before, so the first step of "next" lands on bed 0, which then plays alone
    // at full gain.
    EXPECT_EQ(sets.back()[0].path, "bed-zero.ogg");
    EXPECT_EQ(sets.back()[0].gain, 1.0f);
    InteractiveAppTestAccess::panels(*s.app).admin_clicks().toggle_nature_mute = true;
    InteractiveAppTestAccess::panels(*s.app).admin_clicks().toggle_weather_audio = true;
    s.frame(16ms);
    s.frame(16ms);
    EXPECT_EQ(s.ambience.inputs->volume->load(), 0.0f);
    EXPECT_EQ(s.weather.inputs->volume->load(), 0.0f);
}

TEST(FrameSound, TheInteractRequestsPromptSoundsOnTheCueWorker) {
    audio::AudioCatalogue catalogue = sound_catalogue();
    catalogue.cues.door_open = sound_cue("open.ogg");
    catalogue.cues.door_latch = sound_cue("latch.ogg");
    WorldSoundCase s(std::move(catalogue));
    InteractiveAppTestAccess::sound(*s.app).queue_prompt("E  Open");
    s.frame(16ms);
    EXPECT_EQ(s.cue_paths(), (SoundPaths{"open.ogg", "latch.ogg"}));
    // The frame takes the prompt as it plays it; left in place, the door would sound again in each
    // later frame.
    EXPECT_FALSE(InteractiveAppTestAccess::sound(*s.app).pending_prompt().has_value());
}

TEST(FrameSound, ABusyReplicaKeepsTheCrackleAndTheHeartbeatLooping) {
    audio::AudioCatalogue catalogue = sound_catalogue();
    catalogue.cues.fire_crackle = sound_cue("crackle.ogg", 0.55f, 18.0f);
    catalogue.cues.heartbeat_fast = sound_cue("fast.ogg", 0.7f);
    WorldSoundCase s(std::move(catalogue));
    const quarn_protocol::PlayerHealth weak{20, 100, 255, 0};
    {
        // The block frees the mutex before any frame is drawn, since those frames need the replica
        // to find the fire.
        std::lock_guard lock(s.replica->mutex);
        quarn_protocol::WorldItemUpdate update;
        quarn_protocol::WorldItem fire;
        fire.id = 9;
        fire.item = 6;
        // The fire is 3 m from the feet, well within the crackle's 18 m range.
        fire.position = {5.0, 8.0, 1.0};
        fire.fuel = 20.0f;
        update.items.push_back(fire);
        s.replica->replica.apply_world_items(update);
        s.replica->replica.apply_player_health(weak);
    }
    InteractiveAppTestAccess::feeds(*s.app).last_read().player_health = weak;  // as the scene feed last read it
    const auto loop_paths = [&] {
        std::vector<SoundPaths> sets;
        for (const auto& set : s.cues.layer_sets()) {
            sets.emplace_back();
            for (const auto& layer : set)
                sets.back().push_back(layer.path);
        }
        return sets;
    };
    // A first frame that found the replica busy sends the heartbeat alone; the set is not resent
    // within 0.2 s, so frames go on until the fire is in it.
    const SoundPaths both{"crackle.ogg", "fast.ogg"};
    std::vector<SoundPaths> sets;
    // Steps of 250 ms are longer than the 0.2 s between sends, so each round may send a changed
    // set. The loop stops as soon as the latest set holds both sounds.
    for (int i = 0; i < 20 && (sets.empty() || sets.back() != both); ++i) {
        s.frame_with_replica(250ms);
        for (auto& set : loop_paths())
            sets.push_back(std::move(set));
    }
    ASSERT_FALSE(sets.empty());
    ASSERT_EQ(sets.back(), both);
    // Holding the mutex here makes each frame below find the replica busy. They must be plain
    // frames: `frame_with_replica` locks the same mutex on this thread and would never return.
    std::lock_guard busy(s.replica->mutex);
    for (int i = 0; i < 4; ++i)
        s.frame(250ms);
    // The four frames span 1 s, far beyond the 0.2 s between sends, so it is the unchanged set
    // that keeps the queue empty and not the timer.
    EXPECT_TRUE(loop_paths().empty()) << "the loops are not resent without the fire or the heartbeat";
}

TEST(FrameSound, AWorldResetForgetsTheWaitingThunder) {
    SoundCase s;
    s.app->resumed(s.loop);
    s.set_weather(1000, 77, 1000);
    s.frame(16ms);
    // The reset takes effect in the next frame, which drops the weather snapshot together with the
    // thunder still waiting.
    s.fixture.shared->raise_world_reset_epoch();
    s.frame(16ms);
    EXPECT_FALSE(s.app->weather().has_value());
    s.frame(750ms);
    s.frame(16ms);
    EXPECT_EQ(s.thunders(), 0u) << "the reset dropped the thunder";
    // The strike is forgotten too: the new world's state naming it thunders again.
    s.set_weather(1010, 77, 1000);
    s.frame(16ms);
    s.frame(750ms);
    EXPECT_EQ(s.thunders(), 1u);
}

// An audio folder without a recording (an empty assets/audio beside the program) is said once at
// the start, instead of a game that is silent without a word.
TEST(FrameSound, AnAudioFolderWithoutRecordingsIsSaidAtTheStart) {
    audio::testing::TempFolder dir("sound-root");
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "full" / "biomes");
    std::ofstream(dir / "full" / "notes.txt") << "not a recording";
    // The recording lies one folder down, so the search has to go into subfolders. Its bytes are
    // no real sound, which shows that the files are not decoded to be counted; the text file
    // beside it does not count.
    std::ofstream(dir / "full" / "biomes" / "meadow.ogg") << "any bytes";
    const struct {
        const char* folder;
        std::size_t said;
    } cases[] = {{"empty", 1}, {"full", 0}, {"missing", 1}};
    for (const auto& c : cases) {
        // Stands before the case because the line is written while the application is being
        // created.
        audio::testing::LogLines log;
        audio::AudioCatalogue catalogue = sound_catalogue();
        catalogue.root = dir / c.folder;
        SoundCase sound(std::move(catalogue));
        EXPECT_EQ(log.count("no recordings in the audio folder; playing without sound"), c.said) << c.folder;
        // The folder's path is logged as well, so a player can see where recordings were looked
        // for. A folder that does not exist is treated like an empty one.
        EXPECT_EQ(log.count((dir / c.folder).string()), c.said) << c.folder;
    }
}

} // namespace
} // namespace quarn_client::window::app
