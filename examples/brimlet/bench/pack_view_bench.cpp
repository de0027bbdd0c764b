/*
 * Times flame generation for a fire pit and, separately, building the whole pack view anew on each
 * iteration.
 */
#include <brimlet/pack_view/brimlet_pack_view.hpp>

#include <benchmark/benchmark.h>

namespace {

void BM_fire_pit_flames(benchmark::State& state) {
    float t = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(brimlet::pack_view::fire_pit_flames(300.0f, t, 12345, 20));
        // Advances the time so that successive calls get different input.
        t += 0.016f;
    }
}
BENCHMARK(BM_fire_pit_flames);

void BM_pack_view_create(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(brimlet::pack_view::BrimletPackView::create());
}
BENCHMARK(BM_pack_view_create)->Unit(benchmark::kMillisecond);

} // namespace
