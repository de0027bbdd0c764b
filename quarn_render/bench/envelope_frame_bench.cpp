#include <benchmark/benchmark.h>

#include <variant>

#include <quarn_render/game_renderer.hpp>
#include <quarn_render/headless_device.hpp>

#include "../tests/envelope_scene.hpp"

namespace quarn_render {
namespace {

// Steady frames of the "g1-full-envelope" terrain on the Vulkan device (lavapipe where there is no
// GPU) with sun shadows and the light cache at High quality, each recorded, submitted and waited
// for. The scene's first frames, which light the whole grid, run before the measurement. Each
// frame's pass times arrive at the next frame's start; their means are the GPU counters.
void render_frames(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
    auto gpu = headless_device();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    quarn_gpu::Device& device = *gpu->device;
    const testing::EnvelopeScene scene = testing::envelope_scene();
    auto renderer = std::move(*GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, scene.materials,
                                                    width, height, gpu->timestamps, device.timestamp_period()));
    if (!renderer->apply_terrain_meshes(device, scene.chunks, {}, {})) {
        state.SkipWithError("terrain refused");
        return;
    }
    renderer->set_skylight(device, scene.occupancy);
    renderer->set_lighting_quality(device, LightingQuality::High);
    const SceneCamera camera =
        scene.camera(static_cast<float>(width) / static_cast<float>(height));
    const auto frame = [&] {
        auto encoder = device.create_command_encoder("quarn-bench-frame");
        renderer->render(device, *encoder, renderer->targets().color_view, camera, scene.lighting, RenderView::Shaded);
        device.submit(std::move(encoder));
        renderer->after_submit(device);
        return device.wait().has_value();
    };
    for (int warm = 0; warm < 3; ++warm)
        frame();
    PassTimes sum;
    std::int64_t timed = 0;
    const auto take_times = [&] {
        if (const auto* t = std::get_if<PassTimes>(&renderer->gpu_pass_times())) {
            sum.shadow += t->shadow;
            sum.opaque += t->opaque;
            sum.tone += t->tone;
            ++timed;
        }
    };
    for (auto _ : state) {
        if (!frame()) {
            state.SkipWithError("device wait failed");
            return;
        }
        state.PauseTiming();
        take_times();
        state.ResumeTiming();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (timed > 0) {
        const double n = static_cast<double>(timed);
        state.counters["shadow_gpu_ms"] = sum.shadow / n;
        state.counters["opaque_gpu_ms"] = sum.opaque / n;
        state.counters["tone_gpu_ms"] = sum.tone / n;
    }
}

void BM_render_frame_g1_640x360(benchmark::State& state) { render_frames(state, 640, 360); }
BENCHMARK(BM_render_frame_g1_640x360)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_render_frame_g1_1280x720(benchmark::State& state) { render_frames(state, 1280, 720); }
BENCHMARK(BM_render_frame_g1_1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quarn_render
