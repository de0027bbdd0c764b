#include <benchmark/benchmark.h>

#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>
#include <quarn_render/headless_device.hpp>

#include "../tests/envelope_scene.hpp"

namespace quarn_render {
namespace {

// Frames of the "g1-full-envelope" terrain at 640 × 360 on the Vulkan device (lavapipe where there
// is no GPU) with sun shadows and the light cache, each recorded, submitted and waited for. The
// scene's first frames, which light the whole grid, run before the measurement.
void BM_render_frame_g1_640x360(benchmark::State& state) {
    auto gpu = headless_device();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    quarn_gpu::Device& device = *gpu->device;
    const testing::EnvelopeScene scene = testing::envelope_scene();
    auto renderer = std::move(*GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, scene.materials,
                                                    640, 360, gpu->timestamps, device.timestamp_period()));
    if (!renderer->apply_terrain_meshes(device, scene.chunks, {}, {})) {
        state.SkipWithError("terrain refused");
        return;
    }
    renderer->set_skylight(device, scene.occupancy);
    const SceneCamera camera = scene.camera(640.0f / 360.0f);
    const auto frame = [&] {
        auto encoder = device.create_command_encoder("quarn-bench-frame");
        renderer->render(device, *encoder, inspect(*renderer).targets().color_view, camera, scene.lighting, RenderView::Shaded);
        device.submit(std::move(encoder));
        renderer->after_submit(device);
        return device.wait().has_value();
    };
    for (int warm = 0; warm < 3; ++warm)
        frame();
    for (auto _ : state)
        if (!frame()) {
            state.SkipWithError("device wait failed");
            return;
        }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_render_frame_g1_640x360)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quarn_render
