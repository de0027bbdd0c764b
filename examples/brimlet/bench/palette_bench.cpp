#include <brimlet/game.hpp>

#include <benchmark/benchmark.h>

namespace {

// Every version is built on the way to the palette.
void BM_brimlet_palette(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(brimlet::game::brimlet_palette());
}
BENCHMARK(BM_brimlet_palette)->Unit(benchmark::kMicrosecond);

} // namespace
