// The frame's sound stages on recording handles: the test holds the workers' receiving ends and
// checks what each frame sent — thunder, weather beds, the biome mix after the climate field goes,
// a worker that has gone, and the breathing state with its meter.

#include <quarn_client/window/sound.hpp>

#include <gtest/gtest.h>

#include <audio_fixtures.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

#include "app/interactive_fixture.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// A worker's handle for the application and the ends the test reads.
struct SoundRecordedWorker {
    std::optional<audio::AudioWorkerInputs> inputs;

    audio::AudioWorkerHandle make(float volume) {
        auto [handle, in] = audio::make_worker_channels(volume);
        inputs.emplace(std::move(in));
        return std::move(handle);
    }
    std::vector<audio::LayerSet> layer_sets() {
        std::vector<audio::LayerSet> out;
        while (auto set = inputs->layers.try_recv())
            out.push_back(std::move(*set));
        return out;
    }
    std::vector<audio::OneShotRequest> one_shots() {
        std::vector<audio::OneShotRequest> out;
        while (auto shot = inputs->one_shots.try_recv())
            out.push_back(std::move(*shot));
        return out;
    }
};

content::AudioCatalogue sound_catalogue() {
    content::AudioCatalogue c;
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

    SoundCase() {
        fixture.content.audio = sound_catalogue();
        InteractiveHooks hooks = fixture.hooks();
        // No device: the workers the application starts end at once; the test's handles replace them.
        hooks.audio_output = []() -> std::expected<std::unique_ptr<audio::AudioOutput>, std::string> {
            return std::unexpected(std::string("no device in this test"));
        };
        auto made = InteractiveApp::create(fixture.shared, quarn_render::SceneLighting::create_default(),
                                           build_render_materials(interactive_test::palette(), fixture.content),
                                           fixture.content, true, std::move(hooks));
        app = std::move(made.value());
        app->sound.workers = {};
        app->sound.workers.ambience = ambience.make(kAmbienceVolume);
        app->sound.workers.weather = weather.make(kWeatherVolume);
    }
    void frame(std::chrono::nanoseconds after) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
    void set_weather(std::uint64_t tick, std::uint64_t strike, std::uint64_t strike_tick, std::uint16_t rain = 0) {
        quarn_protocol::WeatherSnapshot w{};
        w.state.epoch = 3;
        w.state.tick = tick;
        w.state.kind = quarn_protocol::WeatherKind::Rain;
        w.state.precipitation = rain;
        w.state.lightning_seed = strike;
        w.state.lightning_start_tick = strike_tick;
        app->weather = w;
    }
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
    for (const auto& c : std::vector<Case>{{120, false, 1}, {121, false, 0}, {0, true, 0}}) {
        SoundCase s;
        s.app->sound.weather_muted = c.muted;
        s.set_weather(1000, 77, 1000 - c.age);
        s.frame(16ms);
        EXPECT_EQ(s.thunders(), 0u) << "thunder waits 0.75 s";
        s.frame(750ms);
        s.frame(16ms);
        EXPECT_EQ(s.thunders(), c.thunders) << c.age << (c.muted ? " muted" : "");
        // The same strike in later frames is not scheduled again.
        s.frame(1s);
        s.frame(1s);
        EXPECT_EQ(s.thunders(), 0u) << c.age;
    }
}

TEST(FrameSound, BedsInTheSameTwentiethsAreNotResentAndMutingSilencesTheCell) {
    SoundCase s;
    s.set_weather(10, 0, 0, 20000);
    s.frame(16ms);
    auto sets = s.weather.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].size(), 1u);
    EXPECT_EQ(sets[0][0].path, "rain-light.ogg");
    EXPECT_FLOAT_EQ(sets[0][0].gain, 0.5f) << "0.51 in twentieths";
    s.set_weather(11, 0, 0, 30000);  // another level in the same bed
    s.frame(16ms);
    EXPECT_TRUE(s.weather.layer_sets().empty());
    s.set_weather(12, 0, 0, 60000);
    s.frame(16ms);
    sets = s.weather.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].at(0).path, "rain-heavy.ogg");
    // (E1 × 0.75 + 0.25) × volume × (1 − 0.93 E2) with the starting exposure 1 and 0.
    EXPECT_FLOAT_EQ(s.weather.inputs->volume->load(), kWeatherVolume);
    s.app->sound.weather_muted = true;
    s.frame(16ms);
    EXPECT_EQ(s.weather.inputs->volume->load(), 0.0f);
}

std::shared_ptr<quarn_ecology::living::VegetationVisual> sound_meadow_field() {
    auto frame = std::make_shared<quarn_ecology::living::VegetationVisual>();
    // Side 2, every cell of terrain class 3: one run of four per plane.
    frame->cover_field.side = 2;
    frame->cover_field.bytes = {4, 3, 4, 10, 4, 40, 4, 0};
    return frame;
}

TEST(FrameSound, TheAmbienceFallsSilentOnceTheClimateFieldGoes) {
    SoundCase s;
    s.fixture.shared->update_pose([](PredictedPlayer& p) {
        p.state.position = {8, 2, 8};
        p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
    });
    s.fixture.shared->set_climate_field(sound_meadow_field());
    s.frame(16ms);
    auto sets = s.ambience.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_FALSE(sets[0].empty());
    EXPECT_EQ(sets[0][0].path, "meadow.ogg");
    s.fixture.shared->set_climate_field(nullptr);
    s.frame(100ms);
    EXPECT_TRUE(s.ambience.layer_sets().empty()) << "the next mix is 0.25 s after the last";
    s.frame(200ms);
    sets = s.ambience.layer_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].empty());
    EXPECT_FALSE(s.app->sound.climate_cover.has_value());
}

TEST(FrameSound, AGoneAmbienceWorkerWarnsOnceAndIsDropped) {
    audio::testing::LogLines log;
    SoundCase s;
    s.app->sound.forced_layer = 3;  // a layer every frame
    s.ambience.inputs.reset();       // the worker has ended
    for (int i = 0; i < 5; ++i)
        s.frame(300ms);
    EXPECT_FALSE(s.app->sound.workers.ambience.has_value());
    EXPECT_EQ(log.count("ambience worker stopped; continuing without audio"), 1u);
    // The weather worker carries on.
    EXPECT_TRUE(s.app->sound.workers.weather.has_value());
}

TEST(FrameSound, BreathingStateAndTheMeter) {
    SoundCase s;
    audio::BreathingPlayer breathing{std::make_shared<std::atomic<std::uint8_t>>(0),
                                     std::make_shared<std::atomic<float>>(kBreathingVolume)};
    s.app->sound.workers.breathing = breathing;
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
    EXPECT_EQ(s.app->sound.meter, (BreathMeter{0.7f, false}));
    pose(0.995f, false, 1.0f);
    EXPECT_EQ(breathing.state->load(), 0);
    EXPECT_FALSE(s.app->sound.meter.has_value());
    pose(0.995f, true, 1.0f);
    EXPECT_EQ(breathing.state->load(), 2);
    EXPECT_EQ(s.app->sound.meter, (BreathMeter{0.995f, true}));
    s.app->camera.flight_camera = std::array<float, 3>{0, 10, 0};
    s.frame(16ms);
    EXPECT_FALSE(s.app->sound.meter.has_value()) << "hidden while flying";
}

TEST(FrameSound, WorkersStartInOrderAndTheCueWorkerOnlyWithCueSounds) {
    auto log = std::make_shared<audio::testing::RecordingLog>();
    const audio::AudioOutputFactory output = [log]() -> std::expected<std::unique_ptr<audio::AudioOutput>, std::string> {
        return std::make_unique<audio::testing::RecordingOutput>(log);
    };
    content::AudioCatalogue catalogue = sound_catalogue();
    catalogue.footsteps.surfaces.push_back({"stone", "step.ogg", std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f});
    catalogue.breathing.push_back({"calm.ogg", std::nullopt, 1.0f, true, 0});
    {
        const AudioWorkers w = start_audio_workers(catalogue, CueCatalogue::from_table({}), output);
        EXPECT_TRUE(w.ambience && w.weather && w.footsteps && w.breathing);
        EXPECT_FALSE(w.cues.has_value()) << "an empty cue table starts no cue worker";
        EXPECT_FLOAT_EQ(w.ambience->volume->load(), kAmbienceVolume);
        EXPECT_FLOAT_EQ(w.weather->volume->load(), kWeatherVolume);
    }
    content::SoundCueTable table;
    table.hurt.variants = {"hurt.ogg"};
    const AudioWorkers w = start_audio_workers(catalogue, CueCatalogue::from_table(table), output);
    ASSERT_TRUE(w.cues.has_value());
    EXPECT_FLOAT_EQ(w.cues->volume->load(), kCueVolume);
}

TEST(FrameSound, PromptCuesForDoorsAndPickUps) {
    CueCatalogue c;
    c.door_open = {{"open.ogg"}, 0.5f, 1.0f, 0.0f};
    c.door_latch = {{"latch.ogg"}, 2.0f, 0.9f, 0.0f};
    c.door_close = {{"close.ogg"}, 1.0f, 1.0f, 0.0f};
    c.pickups = {{{"stone"}, {{"stone.ogg"}, 1.0f, 1.0f, 0.0f}}};
    CueRandom r{5};
    const auto paths = [&](std::string_view prompt) {
        std::vector<std::filesystem::path> out;
        for (const auto& shot : prompt_cues(c, r, prompt))
            out.push_back(shot.path);
        return out;
    };
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(paths("E  Open"), (Paths{"open.ogg", "latch.ogg"}));
    EXPECT_EQ(paths("E  Close "), (Paths{"close.ogg"}));
    EXPECT_EQ(paths("E  Pick up Flint Stone"), (Paths{"stone.ogg"}));
    EXPECT_EQ(paths("E  Pick up Stick"), Paths{});
    EXPECT_EQ(paths("E  Add fuel"), Paths{});
    const auto latch = prompt_cues(c, r, "EOpen");
    ASSERT_EQ(latch.size(), 2u);
    EXPECT_EQ(latch[1].gain, 1.0f) << "the rule's gain clamped";
    EXPECT_EQ(latch[1].speed, 0.9f);
}

TEST(FrameSound, WeatherMuffleAndGainCells) {
    EXPECT_EQ(weather_muffle(std::nullopt, false), 1.0f);
    quarn_protocol::WeatherSnapshot w{};
    w.state.precipitation = 65535;
    w.state.wind = 100;
    EXPECT_FLOAT_EQ(weather_muffle(w, false), 0.35f);
    EXPECT_EQ(weather_muffle(w, true), 1.0f) << "a forced layer is not muffled";
    EXPECT_EQ(gain_cell_value(std::nanf("")), 0.0f);
    EXPECT_EQ(gain_cell_value(3.0f), 1.0f);
    EXPECT_EQ(gain_cell_value(-1.0f), 0.0f);
}

} // namespace
} // namespace quarn_client::window::app
