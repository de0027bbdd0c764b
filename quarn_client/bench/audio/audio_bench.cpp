/*
 * Times the parts of the client's audio work: choosing and mixing ambience, decoding and rendering
 * sounds, finding steps in a recording, scheduling creature calls and tracking footfalls. Inputs
 * are built before the timed loop from fixed numbers, so runs are comparable. Where time matters,
 * the loop advances a simulated clock or passes a fixed step instead of reading the real one.
 * Mixer, call state and tracker live across iterations, so their benchmarks measure continuing
 * frames, and the small changes made to creatures and walkers inside the loop are part of the
 * measured time.
 */
#include <benchmark/benchmark.h>

#include <quarn_client/audio/ambience_layers.hpp>
#include <quarn_client/audio/ambience_mixer.hpp>
#include <quarn_client/audio/creature_sounds.hpp>
#include <quarn_client/audio/footsteps.hpp>
#include <quarn_client/audio/sound_decoder.hpp>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;
using namespace std::chrono_literals;

// A 512-side field (2048 m) of patches of every class around a listener in its middle: the
// example's surf range makes 67 x 67 blocks.
void BM_ambience_layers_130m(benchmark::State& state) {
    quarn_ecology::cover::CoverField f;
    f.side = 512;
    // Fills row by row with cx running fastest. Patches are 5 cells by 7, and the class cycles
    // through 0 to 12: cell (12, 20) gets (2 + 2) % 13 = 4.
    for (std::uint64_t cz = 0; cz < 512; ++cz)
        for (std::uint64_t cx = 0; cx < 512; ++cx)
            f.terrain_class.push_back(static_cast<std::uint8_t>((cx / 5 + cz / 7) % 13));
    // These layers need one entry for each of the 512 x 512 cells, the same as terrain_class.
    f.moisture.assign(512 * 512, 0);
    f.temperature.assign(512 * 512, 32);
    f.water.assign(512 * 512, 0);
    const auto catalogue = example_ambience_catalogue("/audio");
    for (auto _ : state) {
        // At 4 m a cell, the listener stands in cell (256, 252), inside it and not on an edge.
        auto layers = ambience_layers(0.8f, 512, f, 1024.3, 60.0, 1011.7, catalogue);
        benchmark::DoNotOptimize(layers);
    }
}
BENCHMARK(BM_ambience_layers_130m)->Unit(benchmark::kMicrosecond);

void BM_ambience_pass(benchmark::State& state) {
    TempFolder dir("pass-bench");
    const auto samples = tone(22050, 1, 0.2, 440.0, 0.5f);
    LayerSet set;
    for (const char* n : {"a.ogg", "b.ogg", "c.ogg", "d.ogg"}) {
        write_ogg(dir / n, 22050, 1, samples);
        set.push_back({dir / n, 0.6f});
    }
    auto log = std::make_shared<RecordingLog>();
    auto now = AmbienceMixer::Clock::time_point(10s);
    auto mixer = AmbienceMixer::open(std::make_unique<RecordingOutput>(log), now);
    mixer->apply_set(set);
    const std::vector<OneShotRequest> shots(8, SpatialOneShot{dir / "a.ogg", 0.5f, 0.2f, 1.0f});
    // This untimed pass brings in the layers and the eight one-shots. The loop requests no more,
    // so it measures voices that already exist.
    mixer->pass(now += 25ms, 0.5f, shots);
    // Without this check a mixer that refused the voices would give a fast but meaningless time.
    if (mixer->layer_voices().size() != 4 || mixer->one_shot_voices().size() != 8)
        state.SkipWithError("the mixer did not take 4 layers and 8 one-shots");
    for (auto _ : state)
        mixer->pass(now += 25ms, 0.5f, {});
}
BENCHMARK(BM_ambience_pass)->Unit(benchmark::kMicrosecond);

// The fixture is encoded once, but the loop starts from the path each time, so getting the sound
// out of the file is measured together with rendering it.
void BM_one_shot_decode_render(benchmark::State& state) {
    TempFolder dir("decode-bench");
    write_ogg(dir / "shot.ogg", 44100, 1, tone(44100, 1, 2.0, 523.25, 0.5f));
    // As the worker does it: into buffers kept from the previous one-shot.
    Pcm sound, out;
    for (auto _ : state) {
        if (!decode_sound_into(dir / "shot.ogg", sound))
            state.SkipWithError("the fixture does not decode");
        render_one_shot_into(sound, -0.3f, 1.25f, out);
        benchmark::DoNotOptimize(out.samples.data());
    }
}
BENCHMARK(BM_one_shot_decode_render)->Unit(benchmark::kMillisecond);

/// 60 s at 48 kHz: a 40 ms thump every 0.55 s over a low noise floor.
std::vector<float> bench_walk_recording() {
    std::vector<float> s(60 * 48000);
    // The fixed seed gives the baseline and the onset search exactly the same recording.
    std::uint64_t noise = 0x9E37;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The shift leaves 24 bits, which a float holds exactly. Scaling by 2^-24 gives a value
        // from 0 up to but not including 1, and the last factor keeps the noise below 0.01.
        const float floor = static_cast<float>(xorshift_next(noise) >> 40) * 0x1p-24f * 0.01f;
        // At 48 kHz, 26,400 samples are 0.55 s and 1,920 are 40 ms. Sixty seconds hold 110 thumps,
        // the last starting at sample 2,877,600 and ending before the recording does.
        const bool thump = i % 26400 < 1920;
        // A step of 0.07 radians per sample is a tone of about 535 Hz, and its peak of 0.6 stands
        // at least sixty times above the noise.
        s[i] = thump ? 0.6f * std::sin(static_cast<float>(i) * 0.07f) : floor;
    }
    return s;
}

// The baseline: one pass keeping the block maxima, the least an onset search must do.
void BM_envelope_pass_60s_48k(benchmark::State& state) {
    const auto s = bench_walk_recording();
    // Blocks of 240 samples are 5 ms. The extra entry takes a partial last block; here 2,880,000
    // divides evenly into 12,000 blocks, so entry 12,001 covers no samples and stays 0.
    std::vector<float> envelope(s.size() / 240 + 1);
    for (auto _ : state) {
        for (std::size_t b = 0; b < envelope.size(); ++b) {
            float m = 0.0f;
            // The clamp to s.size() keeps the last block from reading past the recording.
            for (std::size_t i = b * 240; i < std::min(s.size(), (b + 1) * 240); ++i)
                m = std::max(m, std::fabs(s[i]));
            envelope[b] = m;
        }
        benchmark::DoNotOptimize(envelope.data());
    }
}
BENCHMARK(BM_envelope_pass_60s_48k)->Unit(benchmark::kMillisecond);

void BM_find_step_onsets_60s_48k(benchmark::State& state) {
    // Uses the same recording as the envelope baseline, so the difference between the two times is
    // the cost of the search beyond a plain pass.
    const auto s = bench_walk_recording();
    for (auto _ : state) {
        auto spans = find_step_onsets(s, 48000);
        benchmark::DoNotOptimize(spans.data());
    }
}
BENCHMARK(BM_find_step_onsets_60s_48k)->Unit(benchmark::kMillisecond);

void BM_render_step_700ms(benchmark::State& state) {
    StepSet set;
    set.sample_rate = 48000;
    // Four steps of 33,600 samples, 0.7 s each at 48 kHz, so whichever one is picked costs the
    // same.
    for (int k = 0; k < 4; ++k)
        set.steps.emplace_back(33600, 0.25f);
    // The generator and the output buffer stay outside the loop: the random sequence continues
    // from one render to the next, and the buffer's storage can be reused.
    std::uint64_t rng = 1;
    Pcm out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.render_step_into(rng, 1.03f, 0.8f, -0.2f, out));
        benchmark::DoNotOptimize(out.samples.data());
    }
}
BENCHMARK(BM_render_step_700ms)->Unit(benchmark::kMicrosecond);

// The wolf's calls both creature benchmarks schedule: a howl with a chorus, barks, yips and steps.
std::vector<quarn_client::audio::CreatureSoundRule> wolf_call_rules() {
    using P = std::vector<std::filesystem::path>;
    return {
        {"wolf", 24, P{"howl"}, P{"chorus"}, std::nullopt, 320.0f, 0.9f, 1.0f},
        {"wolf", 26, P{"bark", "bark-pack"}, P{}, std::nullopt, 60.0f, 0.7f, 0.5f},
        {"wolf", 0, P{"yips"}, P{}, std::pair{20.0f, 60.0f}, 30.0f, 0.5f, 0.1f},
        {"wolf", 1, P{"steps"}, P{}, std::pair{3.0f, 3.0f}, 10.0f, 0.35f, 1.0f},
    };
}

void BM_schedule_creature_calls_200(benchmark::State& state) {
    const std::vector<quarn_client::audio::CreatureSoundRule> rules = wolf_call_rules();
    // wolf_call_rules() has no rule for 20, so one wolf in five starts in a state without a call.
    const std::uint8_t states[] = {0, 1, 24, 26, 20};
    std::vector<HeardCreature> creatures;
    // Lays the wolves out in 10 rows of 20, 6 m apart: number 45 stands at x = 30, z = 12.
    for (std::uint64_t id = 0; id < 200; ++id)
        creatures.push_back({"wolf", id, {static_cast<double>(id % 20) * 6.0, 0.0, static_cast<double>(id / 20) * 6.0},
                             states[id % 5]});
    CreatureCallState calls{{}, 42, {}, {}};
    CallClock::time_point now{};
    std::uint64_t frame = 0;
    for (auto _ : state) {
        // A few creatures change behaviour every frame, as a pack does.
        for (int k = 0; k < 4; ++k) {
            // Frame 3 with k = 1 picks (21 + 53) % 200 = 74 and gives it state index 4, which is
            // 20. The four picks of a frame are distinct, though a wolf may be given the state it
            // already has.
            auto& c = creatures[(frame * 7 + static_cast<std::uint64_t>(k) * 53) % creatures.size()];
            c.state = states[(frame + static_cast<std::uint64_t>(k)) % 5];
        }
        ++frame;
        // Moves the clock before the call, so successive calls see times 16 ms apart however fast
        // the loop runs.
        now += 16ms;
        auto out = schedule_creature_calls(calls, rules, now, {60.0, 0.0, 30.0}, {1.0, 0.0}, creatures);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_schedule_creature_calls_200)->Unit(benchmark::kMicrosecond);

// A frame of creature calls over N heard wolves 6 m apart, one in fifty changing behaviour a frame
// (a state with a chorus among them) and one in a hundred replaced by a newcomer.
void BM_creature_calls(benchmark::State& state) {
    const std::vector<quarn_client::audio::CreatureSoundRule> rules = wolf_call_rules();
    const std::uint8_t states[] = {0, 1, 24, 26, 20};
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::vector<HeardCreature> creatures;
    for (std::uint64_t id = 0; id < n; ++id)
        creatures.push_back({"wolf", id, {static_cast<double>(id % 64) * 6.0, 0.0, static_cast<double>(id / 64) * 6.0},
                             states[id % 5]});
    CreatureCallState calls{{}, 42, {}, {}};
    CallClock::time_point now{};
    // Newcomers are numbered from n upwards, so they never share an ID with a wolf of the starting
    // set.
    std::uint64_t frame = 0, next_id = n;
    (void)schedule_creature_calls(calls, rules, now, {180.0, 0.0, 180.0}, {1.0, 0.0}, creatures);
    // The scheduler has met the whole starting set in the call above, so the first encounter with
    // 4,000 wolves is not timed.
    for (auto _ : state) {
        for (std::uint64_t k = 0; k < n / 50; ++k) {
            // With n = 4000 this changes 80 wolves a frame. 53 shares no factor with 4000, so the
            // 80 picks are distinct; the same holds for 97 and the 40 replacements below.
            auto& c = creatures[(frame * 7919 + k * 53) % n];
            c.state = states[(frame + k) % 5];
        }
        // Only the ID changes. To the scheduler one wolf vanishes and another appears with the
        // same place and state, while the number heard stays the same.
        for (std::uint64_t k = 0; k < n / 100; ++k)
            creatures[(frame * 104729 + k * 97) % n].id = next_id++;
        ++frame;
        now += 16ms;
        auto out = schedule_creature_calls(calls, rules, now, {180.0, 0.0, 180.0}, {1.0, 0.0}, creatures);
        benchmark::DoNotOptimize(out.data());
    }
}
// An argument below 100 would bring no newcomers, and one below 50 no state changes, because both
// counts are integer divisions.
BENCHMARK(BM_creature_calls)->Arg(4000)->Unit(benchmark::kMicrosecond);

// Answers from simple arithmetic with no stored voxels, so the benchmark's time is spent mostly in
// the tracker.
class BenchFootfallWorld final : public FootfallWorld {
public:
    std::optional<quarn_voxel::MaterialId> solid_material(std::int64_t x, std::int64_t y, std::int64_t) const override {
        // Ground is solid below y = 0. Columns whose x is a multiple of 4 are material 215 and the
        // rest are 10, so walkers moving along x keep crossing from one surface to the other.
        return y < 0 ? std::optional<quarn_voxel::MaterialId>(static_cast<quarn_voxel::MaterialId>(x & 3 ? 10 : 215))
                     : std::nullopt;
    }
    // Rows whose z is a multiple of 8 carry 0.02 of snow, the others none.
    float snow_depth(std::int64_t, std::int64_t, std::int64_t z) const override { return (z & 7) == 0 ? 0.02f : 0.0f; }
    bool water_at(const std::array<double, 3>&) const override { return false; }
};

void BM_footfall_update_16_walkers(benchmark::State& state) {
    quarn_client::audio::FootstepSounds sounds;
    // An index into surfaces, as are the values in surface_by_material: 0 generic, 1 snow, 2
    // gravel, 3 grass. The order of the names in the loop must therefore stay as it is.
    sounds.snow_surface = 1;
    for (const char* name : {"generic", "snow", "gravel", "grass"})
        sounds.surfaces.push_back({name, std::nullopt, std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f});
    sounds.surface_by_material = {{215, 2}, {10, 3}};
    FootfallTracker tracker(sounds, false);
    auto [tx, rx] = quarn_core::make_channel<FootstepRequest>(kFootstepChannelCapacity);
    // Held in an optional because update() takes it that way and may clear it; the check after the
    // loop relies on this.
    std::optional<FootstepWorkerHandle> handle{FootstepWorkerHandle{std::move(tx), std::make_shared<std::atomic<float>>(0.5f)}};
    std::vector<Walker> walkers;
    for (std::uint64_t k = 0; k < 16; ++k)
        walkers.push_back({k, {static_cast<double>(k) * 1.7, 0.0, static_cast<double>(k % 4) * 2.3},
                           {1.2f + 0.3f * static_cast<float>(k % 5), 0.0f, 0.4f}, WalkerContact::NotReported, false});
    const BenchFootfallWorld world;
    for (auto _ : state) {
        // 0.02 per step of 1/60 s is 1.2 per second, the x velocity given to walkers 0, 5, 10 and
        // 15.
        for (auto& w : walkers)
            w.position[0] += 0.02;
        tracker.update(walkers, 1.0f / 60.0f, walkers[0].position, 0.3, &world, handle);
        // The worker's side: the queue is emptied as it would be.
        while (rx.try_recv())
            ;
    }
    // If the handle had gone, later iterations would have run without a worker to send to, and the
    // time would not describe normal play.
    if (!handle)
        state.SkipWithError("the handle was dropped");
}
BENCHMARK(BM_footfall_update_16_walkers)->Unit(benchmark::kMicrosecond);

} // namespace
