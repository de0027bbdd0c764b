#include <benchmark/benchmark.h>

#include <chrono>

#include <quarn_render/headless_device.hpp>
#include <quarn_render/light_cache.hpp>
#include <quarn_render/materials_buffer.hpp>

#include "../tests/envelope_scene.hpp"
#include "pass_clock.hpp"

namespace quarn_render {
namespace {

using Clock = std::chrono::steady_clock;


// The light cache of the "g1-full-envelope" scene on the Vulkan device, centred on its camera.
struct LightBench {
    HeadlessGpu gpu;
    testing::EnvelopeScene scene = testing::envelope_scene();
    LightPipelines pipelines = LightPipelines::create(*gpu.device);
    std::unique_ptr<LightCache> cache =
        LightCache::create(*gpu.device, pipelines, create_materials_buffer(*gpu.device, scene.materials).value())
            .value();
    bench::PassClock clock{*gpu.device};

    explicit LightBench(HeadlessGpu made) : gpu(std::move(made)) {}

    // One frame of the light cache's passes with the named pass timed: its wall time (record, submit,
    // wait) in seconds and the pass's GPU milliseconds when it ran.
    struct Frame {
        double wall_s = 0;
        double cpu_s = 0;
        LightFrameResult ran;
        std::optional<double> gpu_ms;
    };
    Frame frame(bool time_sky) {
        quarn_gpu::Device& device = *gpu.device;
        const auto start = Clock::now();
        const double cpu_start = bench::process_cpu_s();
        auto encoder = device.create_command_encoder("quarn-bench-light-frame");
        const auto writes = std::optional(clock.writes());
        Frame f;
        f.ran = cache->encode_frame(pipelines, device, *encoder, time_sky ? writes : std::nullopt,
                                    time_sky ? std::nullopt : writes);
        clock.resolve(*encoder);
        device.submit(std::move(encoder));
        f.gpu_ms = clock.read(device);
        f.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
        f.cpu_s = bench::process_cpu_s() - cpu_start;
        return f;
    }
};

std::optional<LightBench> light_bench(benchmark::State& state) {
    auto gpu = headless_device();
    if (!gpu || !gpu->timestamps) {
        state.SkipWithError("no Vulkan device with timestamps");
        return std::nullopt;
    }
    return std::optional<LightBench>(std::in_place, *gpu);
}

// The whole-grid sky-visibility pass over the scene's grid: one moved occluder cell marks the
// occupancy changed, and without a lighting record the sweep is that one pass.
void BM_light_cache_sky_visibility(benchmark::State& state) {
    auto b = light_bench(state);
    if (!b)
        return;
    b->cache->set_camera(testing::EnvelopeScene::kEye);
    b->cache->set_source(*b->gpu.device, b->scene.occupancy);
    b->frame(true);
    double gpu_ms = 0, cpu_s = 0;
    std::int64_t timed = 0;
    bool moved = false;
    for (auto _ : state) {
        CubeInstance cube;
        cube.offset = {testing::EnvelopeScene::kEye[0] + (moved ? 1.0f : 0.0f), testing::EnvelopeScene::kEye[1] + 20,
                       testing::EnvelopeScene::kEye[2]};
        cube.material = 1;
        moved = !moved;
        b->cache->set_occluder_cubes(*b->gpu.device, std::span(&cube, 1));
        const auto f = b->frame(true);
        if (!f.ran.sky || !f.gpu_ms) {
            state.SkipWithError("the sky pass did not run");
            return;
        }
        state.SetIterationTime(f.wall_s);
        gpu_ms += *f.gpu_ms;
        cpu_s += f.cpu_s;
        ++timed;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(timed, 1));
    state.counters["gpu_ms"] = gpu_ms / n;
    state.counters["process_cpu_ms"] = cpu_s * 1e3 / n;
}
BENCHMARK(BM_light_cache_sky_visibility)->Unit(benchmark::kMillisecond)->UseManualTime();

// One of the 32 bounce slices of a relight at High quality, the camera known: a sun that brightens
// or dims past the relight threshold starts each bounce-only sweep (a gather, then the slices).
void BM_light_cache_bounce_slice(benchmark::State& state) {
    auto b = light_bench(state);
    if (!b)
        return;
    quarn_gpu::Device& device = *b->gpu.device;
    SceneLighting lighting = b->scene.lighting;
    b->cache->set_camera(testing::EnvelopeScene::kEye);
    b->cache->set_lighting(device, lighting);
    b->cache->set_source(device, b->scene.occupancy);
    b->frame(false);  // the first source's full relight
    double gpu_ms = 0, cpu_s = 0;
    std::int64_t timed = 0;
    bool brighter = false;
    for (auto _ : state) {
        std::optional<LightBench::Frame> slice;
        for (int tries = 0; tries < 3 && !slice; ++tries) {
            if (b->cache->sweep().state == SweepState::Idle) {
                brighter = !brighter;
                lighting.sun_intensity = b->scene.lighting.sun_intensity + (brighter ? 0.25f : 0.0f);
                b->cache->set_lighting(device, lighting);
            }
            auto f = b->frame(false);
            if (f.ran.bounce && f.gpu_ms)
                slice = f;
        }
        if (!slice) {
            state.SkipWithError("no bounce slice ran");
            return;
        }
        state.SetIterationTime(slice->wall_s);
        gpu_ms += *slice->gpu_ms;
        cpu_s += slice->cpu_s;
        ++timed;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(timed, 1));
    state.counters["gpu_ms"] = gpu_ms / n;
    state.counters["process_cpu_ms"] = cpu_s * 1e3 / n;
}
BENCHMARK(BM_light_cache_bounce_slice)->Unit(benchmark::kMillisecond)->UseManualTime();

// A moved occluder cell's whole relight at High quality with the bounce on, the measured bounce
// times fed back as the frame feeds them: the time from the change to its last bounce slice, and
// in `frames_to_last_slice` how many frames that takes (a sky pass, a gather and 32 slices: 34).
// `pace_against_34_frames` is 34 over that count, so a schedule that stretches falls below 1.
void BM_light_cache_occupancy_relight(benchmark::State& state) {
    auto b = light_bench(state);
    if (!b)
        return;
    quarn_gpu::Device& device = *b->gpu.device;
    b->cache->set_camera(testing::EnvelopeScene::kEye);
    b->cache->set_lighting(device, b->scene.lighting);
    b->cache->set_source(device, b->scene.occupancy);
    b->frame(false);  // the first source's full relight
    double frames = 0, cpu_s = 0;
    std::int64_t relights = 0;
    bool moved = false;
    for (auto _ : state) {
        CubeInstance cube;
        cube.offset = {testing::EnvelopeScene::kEye[0] + (moved ? 1.0f : 0.0f), testing::EnvelopeScene::kEye[1] + 20,
                       testing::EnvelopeScene::kEye[2]};
        cube.material = 1;
        moved = !moved;
        if (b->cache->set_occluder_cubes(device, std::span(&cube, 1)) == 0) {
            state.SkipWithError("the occluder changed no cell");
            return;
        }
        double wall_s = 0;
        int count = 0;
        do {
            const auto f = b->frame(false);
            if (f.ran.bounce && f.gpu_ms)
                b->cache->record_bounce_time(*f.gpu_ms);
            wall_s += f.wall_s;
            cpu_s += f.cpu_s;
            ++count;
        } while (b->cache->sweep().state != SweepState::Idle && count < 1000);
        state.SetIterationTime(wall_s);
        frames += count;
        ++relights;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(relights, 1));
    state.counters["frames_to_last_slice"] = frames / n;
    state.counters["pace_against_34_frames"] = frames > 0 ? 34.0 * n / frames : 0.0;
    state.counters["process_cpu_ms"] = cpu_s * 1e3 / n;
}
BENCHMARK(BM_light_cache_occupancy_relight)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace
} // namespace quarn_render
