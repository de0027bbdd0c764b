// The time to build every scene pipeline, layout, buffer and cascade array on the device.
#include <benchmark/benchmark.h>

#include <quarn_render/headless_device.hpp>
#include <quarn_render/scene_pipeline.hpp>

namespace {

void BM_scene_pipeline_create(benchmark::State& state) {
    auto gpu = quarn_render::headless_device();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    for (auto _ : state) {
        auto pipeline = quarn_render::ScenePipeline::create(*gpu->device, quarn_gpu::TextureFormat::Rgba8UnormSrgb);
        benchmark::DoNotOptimize(pipeline);
        if (!gpu->device->wait())
            state.SkipWithError("GPU wait failed");
    }
}
BENCHMARK(BM_scene_pipeline_create)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
