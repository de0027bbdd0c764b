#include <benchmark/benchmark.h>

#include <quarn_client/audio/ambience_layers.hpp>
#include <quarn_client/audio/ambience_mixer.hpp>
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
    for (std::uint64_t cz = 0; cz < 512; ++cz)
        for (std::uint64_t cx = 0; cx < 512; ++cx)
            f.terrain_class.push_back(static_cast<std::uint8_t>((cx / 5 + cz / 7) % 13));
    f.moisture.assign(512 * 512, 0);
    f.temperature.assign(512 * 512, 32);
    f.water.assign(512 * 512, 0);
    const auto catalogue = example_ambience_catalogue("/audio");
    for (auto _ : state) {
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
    mixer->pass(now += 25ms, 0.5f, shots);
    if (mixer->layer_voices().size() != 4 || mixer->one_shot_voices().size() != 8)
        state.SkipWithError("the mixer did not take 4 layers and 8 one-shots");
    for (auto _ : state)
        mixer->pass(now += 25ms, 0.5f, {});
}
BENCHMARK(BM_ambience_pass)->Unit(benchmark::kMicrosecond);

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

} // namespace
