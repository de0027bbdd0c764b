#include <benchmark/benchmark.h>

#include <quarn_sim/world.hpp>

#include "../tests/world_showcase_fixture.hpp"

namespace {

using namespace quarn_sim;

void BM_world_start_showcase(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        WorldSetup setup = showcase_fixture::showcase_setup();
        state.ResumeTiming();
        auto world = World::start(std::move(setup));
        benchmark::DoNotOptimize(world);
        state.PauseTiming();
        world = std::unexpected(WorldError{WorldError::TerrainWithoutSolid{}});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_world_start_showcase)->Unit(benchmark::kMicrosecond);

void BM_world_tick_showcase_idle(benchmark::State& state) {
    auto world = World::start(showcase_fixture::showcase_setup());
    if (!world) {
        state.SkipWithError("start failed");
        return;
    }
    for (auto _ : state) {
        auto report = world->tick();
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_world_tick_showcase_idle)->Unit(benchmark::kMicrosecond);

} // namespace
