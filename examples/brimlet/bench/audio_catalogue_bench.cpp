#include <brimlet/audio_catalogue.hpp>

#include <benchmark/benchmark.h>

namespace {

// With the folder beside the benchmark missing: the fallback root, every existence test a miss.
void BM_audio_catalogue(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(brimlet::audio_catalogue::audio_catalogue());
}
BENCHMARK(BM_audio_catalogue)->Unit(benchmark::kMicrosecond);

} // namespace
