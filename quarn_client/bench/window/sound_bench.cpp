// The frame's sound stages over a replica with 64 fires and 40 creatures near the player and 31
// other players walking around it (32 walkers with the player), with recording handles on every
// worker (their receiving ends are drained outside the timing).
#include <cmath>

#include <benchmark/benchmark.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>
#include <quarn_voxel/testing/palette.hpp>
#include "../../tests/window/app/interactive_test_access.hpp"

namespace {

namespace qw = quarn_client::window;
namespace qa = quarn_client::window::app;

// Builds the world the sound stages read: a flat floor with the fires and creatures standing on
// it. At 4 cells per metre, filling cells y 0 to 3 puts the ground surface at 1.0 m, which is the
// y given to the fires, the creatures and the players, so change these together.
quarn_replica::Replica sound_bench_replica() {
    constexpr quarn_core::VolumeId kTerrain{1};
    // Bricks are 32 cells wide, so the 2 by 2 bricks cover x and z from 0 to 63, exactly the range
    // the edit plan below writes.
    quarn_voxel::Volume volume(kTerrain);
    for (std::int64_t bx = 0; bx < 2; ++bx)
        for (std::int64_t bz = 0; bz < 2; ++bz)
            (void)volume.insert_brick({bx, 0, bz},
                                      quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1}));
    quarn_voxel::EditPlan plan(kTerrain);
    for (std::int64_t x = 0; x < 64; ++x)
        for (std::int64_t z = 0; z < 64; ++z)
            for (std::int64_t y = 0; y <= 3; ++y)
                plan.push({{x, y, z}, 1});
    (void)volume.apply_edit_plan(plan);
    // The volume is moved into the replica here, so every terrain edit has to come before this
    // line.
    auto replica = quarn_replica::Replica::from_fixture(std::move(volume));
    quarn_protocol::WorldItemUpdate update;
    // An 8 by 8 grid 1.5 m apart, from 2.0 to 12.5 m on both axes. The fire farthest from the
    // player at (8, 8) is the one at (2, 2), about 8.5 m away, so all 64 lie inside the 18 m
    // crackle range of the catalogue.
    for (std::uint64_t i = 0; i < 64; ++i) {
        quarn_protocol::WorldItem fire;
        fire.id = i + 1;
        fire.item = 6;
        fire.position = {2.0 + static_cast<double>(i % 8) * 1.5, 1.0, 2.0 + static_cast<double>(i / 8) * 1.5};
        fire.fuel = 20.0f;
        update.items.push_back(fire);
    }
    // All fires travel in one update that is applied once, while the creatures below are applied
    // one spawn at a time.
    replica.apply_world_items(update);
    // Ten creatures to a row, 3 m apart in x and 4 m in z: number 39 gets id 139 and stands at
    // (27, 12). Even numbers are deer and odd ones crows, 20 of each.
    for (std::uint64_t i = 0; i < 40; ++i) {
        quarn_protocol::CreatureSpawn spawn;
        spawn.record.id = 100 + i;
        spawn.record.species = i % 2 == 0 ? "deer" : "crow";
        spawn.record.position = {static_cast<double>(i % 10) * 3.0, 1.0, static_cast<double>(i / 10) * 4.0};
        (void)replica.apply_creature_spawn(spawn);
    }
    return replica;
}

quarn_client::audio::AudioCatalogue sound_bench_catalogue() {
    quarn_client::audio::AudioCatalogue c;
    c.footsteps.surfaces.push_back({"stone", "step.ogg", std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f});
    c.ambience_beds.assign(13, std::filesystem::path("bed.ogg"));
    c.weather_beds = {{"rain.ogg", 0.0f, 1.01f, 0.7f, 1}};
    c.thunder = "thunder.ogg";
    // These names have to equal the species strings the replica spawns, or the creatures would
    // have no matching entry here.
    for (const char* species : {"deer", "crow"})
        c.creature_sounds.push_back({species, 0, {"call.ogg"}, {}, std::pair<float, float>{2.0f, 6.0f}, 40.0f, 1.0f, 1.0f});
    c.cues.fire_crackle.variants = {"crackle.ogg"};
    c.cues.fire_crackle.range_m = 18.0f;
    c.cues.fire_ignite.variants = {"ignite.ogg"};
    c.cues.fire_ignite.range_m = 30.0f;
    c.cues.fire_flare.variants = {"flare.ogg"};
    c.cues.fire_flare.range_m = 30.0f;
    c.cues.heartbeat_slow.variants = {"beat.ogg"};
    return c;
}

// The setup builds a complete app whose audio output fails to open, then puts channel senders
// where its sound workers would be. The timed loop calls the four sound stages directly, without
// running the app's own frame, so everything that frame would have prepared (weather, dt, remote
// players) is written in by hand first.
void BM_frame_sound_stages(benchmark::State& state) {
    auto shared = std::make_shared<quarn_client::InteractiveShared>();
    (void)shared->replica().set(std::make_shared<quarn_client::net::SharedReplica>(sound_bench_replica()));
    // A grounded player moving at 3 m/s, so that the local player counts among the walkers. The
    // loop never writes the pose again.
    shared->update_pose([](quarn_client::PredictedPlayer& p) {
        p.state.position = {8.0, 1.0, 8.0};
        p.state.velocity = {3.0f, 0.0f, 0.0f};
        p.state.grounded = 1;
        p.state.endurance = 0.8f;
        p.published_at = quarn_client::InteractiveClock::now();
    });
    const auto palette = quarn_voxel::test_palette::palette({quarn_voxel::test_palette::stone()});
    qa::InteractiveContent content;
    content.audio = sound_bench_catalogue();
    qa::InteractiveHooks hooks;
    hooks.out = [](std::string_view) {};
    hooks.err = [](std::string_view) {};
    // No environment variable is ever found, so settings of the host machine can't change what is
    // measured. The binding hooks likewise neither read nor write a file.
    hooks.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    hooks.load_bindings = [] { return qw::KeyBindings::defaults(); };
    hooks.save_bindings = [](const qw::KeyBindings&) {};
    using quarn_client::audio::AudioOutputError;
    // Opening the output always fails, so the run needs no sound device and the worker handles can
    // be supplied below.
    hooks.audio_output = []() -> std::expected<std::unique_ptr<quarn_client::audio::AudioOutput>, AudioOutputError> {
        return std::unexpected(AudioOutputError{AudioOutputError::Backend{"benchmark"}});
    };
    auto app = qa::InteractiveApp::create(shared, quarn_render::SceneLighting::create_default(),
                                          qa::build_render_materials(palette, content), content, true, hooks)
                   .value();
    // Recording handles: the benchmark holds the receiving ends.
    auto [ambience, ambience_in] = quarn_client::audio::make_worker_channels(quarn_client::audio::kAmbienceVolume);
    auto [weather, weather_in] = quarn_client::audio::make_worker_channels(quarn_client::audio::kWeatherVolume);
    auto [cues, cues_in] = quarn_client::audio::make_worker_channels(quarn_client::audio::kCueVolume);
    // This channel has a fixed capacity, which is why the loop has to empty it after each frame:
    // requests left over would take up room needed by the next frame's footfalls.
    auto [steps_tx, steps_rx] = quarn_core::make_channel<quarn_client::audio::FootstepRequest>(
        quarn_client::audio::kFootstepChannelCapacity);
    // The reset must come first, since it clears every handle; done after the assignments below it
    // would throw the recording handles away.
    qa::InteractiveAppTestAccess::sound(*app).workers() = {};
    qa::InteractiveAppTestAccess::sound(*app).workers().ambience = std::move(ambience);
    qa::InteractiveAppTestAccess::sound(*app).workers().weather = std::move(weather);
    qa::InteractiveAppTestAccess::sound(*app).workers().cues = std::move(cues);
    qa::InteractiveAppTestAccess::sound(*app).workers().footsteps = quarn_client::audio::FootstepWorkerHandle{
        std::move(steps_tx), std::make_shared<std::atomic<float>>(quarn_client::audio::kFootstepVolume)};
    // Breathing is driven through two shared atomics, a state byte and a volume, instead of a
    // channel, so the loop has nothing to drain for it.
    qa::InteractiveAppTestAccess::sound(*app).workers().breathing = quarn_client::audio::BreathingPlayer{
        std::make_shared<std::atomic<std::uint8_t>>(0), std::make_shared<std::atomic<float>>(quarn_client::audio::kBreathingVolume)};
    quarn_protocol::WeatherSnapshot weather_block{};
    weather_block.state.kind = quarn_protocol::WeatherKind::Rain;
    weather_block.state.precipitation = 30000;
    qa::InteractiveAppTestAccess::weather(*app) = weather_block;
    // Set once because the loop doesn't run the code that would measure it. It agrees with the
    // 16,667 microseconds by which the loop advances the clock; change both together.
    qa::InteractiveAppTestAccess::frame(*app).dt = 1.0f / 60.0f;
    // Eight players to a row, all within x 1.0 to 14.3 and z 1.0 to 11.5. Every third one moves at
    // about 5.7 m/s (1.5 across, 5.5 along) and the others at about 1.8 m/s, so their steps don't
    // all follow one rhythm.
    for (std::uint64_t i = 0; i < 31; ++i) {
        quarn_client::PlayerBodySample other;
        other.player_id = (std::uint64_t{1} << 50) + i;
        other.position = {1.0 + static_cast<double>(i % 8) * 1.9, 1.0, 1.0 + static_cast<double>(i / 8) * 3.5};
        other.velocity = {i % 2 == 0 ? 1.5f : -1.5f, 0.0f, i % 3 == 0 ? 5.5f : 1.0f};
        qa::InteractiveAppTestAccess::feeds(*app).last_read().remote_players.push_back(other);
    }

    // Only the starting point comes from the real clock. Each iteration then adds one 60 Hz frame,
    // so 600 iterations stand for 10 seconds of sound scheduling however fast the machine runs
    // them.
    auto now = quarn_client::InteractiveClock::now();
    std::uint64_t frames = 0;
    std::uint64_t steps = 0;
    for (auto _ : state) {
        now += std::chrono::microseconds(16'667);
        quarn_client::audio::SoundStage& sound = qa::InteractiveAppTestAccess::sound(*app);
        // Without a renderer the stage receives a null pointer for the outputs.
        sound.weather_beds(now, app->renderer() ? &app->renderer()->outputs() : nullptr, qa::InteractiveAppTestAccess::panels(*app).menu_settings(),
                           app->weather());
        sound.ambience(now, qa::InteractiveAppTestAccess::panels(*app).menu_settings(), app->weather(), quarn_client::audio::sound_listener(app->camera(), *shared),
                       app->nearest_bird_m());
        sound.footsteps_calls_and_cues(now, app->sound_scene());
        sound.breathing(now, app->camera().flight_camera.has_value());
        ++frames;
        // Draining is test work, so it stays off the clock, yet it must happen every frame to keep
        // the queues from growing with the iteration count.
        state.PauseTiming();
        // One message leaves per turn, one-shots only once the layers are empty. With two layers
        // and one one-shot queued, three turns drain them and the fourth check ends the loop.
        while (ambience_in.layers.try_recv() || ambience_in.one_shots.try_recv()) {}
        while (weather_in.layers.try_recv() || weather_in.one_shots.try_recv()) {}
        while (cues_in.layers.try_recv() || cues_in.one_shots.try_recv()) {}
        while (steps_rx.try_recv())
            ++steps;
        state.ResumeTiming();
    }
    state.counters["frames"] = static_cast<double>(frames);
    // Footfalls sent per frame: the walkers are heard, not skipped.
    state.counters["steps_per_frame"] = frames == 0 ? 0.0 : static_cast<double>(steps) / static_cast<double>(frames);
}
BENCHMARK(BM_frame_sound_stages)->Unit(benchmark::kMicrosecond);

} // namespace
