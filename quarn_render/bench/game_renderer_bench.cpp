/*
 * Measures the CPU time the renderer spends on a frame when a recording test device stands in for
 * a GPU. The scene is built once, before timing starts: generated ground, foliage, bodies, rain,
 * and a fixed camera and lighting. The loop then hands the renderer its inputs again, encodes and
 * submits a frame and lets the renderer take in the results. With the timer paused, the device
 * completes its outstanding work so that the next iteration can begin.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>

namespace quarn_render {
namespace {

// 1,000 chunks of rolling ground, 16 m each (40 × 25): a 9 × 9 vertex grid of 2 m cells per chunk,
// two triangles a cell.
std::vector<TerrainChunkMesh> rolling_ground() {
    std::vector<TerrainChunkMesh> chunks;
    chunks.reserve(1000);
    for (std::int64_t cz = 0; cz < 25; ++cz)
        for (std::int64_t cx = 0; cx < 40; ++cx) {
            TerrainChunkMesh& m = chunks.emplace_back();
            m.key = {cx, 0, cz};
            for (int j = 0; j <= 8; ++j)
                for (int i = 0; i <= 8; ++i) {
                    // Height depends only on world x and z, so neighbouring chunks meet without a
                    // gap: i = 8 in chunk 0 and i = 0 in chunk 1 both give x = 16. The shared
                    // border vertices are stored in both chunks.
                    const float x = static_cast<float>(cx * 16 + i * 2), z = static_cast<float>(cz * 16 + j * 2);
                    SceneVertex v;
                    v.position = {x, 4 * std::sin(x * 0.05f) * std::cos(z * 0.07f), z};
                    v.normal = {0, 1, 0};
                    v.material = 1;
                    m.vertices.push_back(v);
                }
            for (std::uint32_t j = 0; j < 8; ++j)
                for (std::uint32_t i = 0; i < 8; ++i) {
                    // A row holds 9 vertices, so adding 9 steps one cell along z. For j = 1, i = 2
                    // the corners are 11, 12, 20 and 21, giving triangles 11, 20, 12 and 12, 20,
                    // 21, both wound to face up.
                    const std::uint32_t a = j * 9 + i, b = a + 1, c = a + 9, d = a + 10;
                    m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
                }
        }
    return chunks;
}

// The CPU side of one window frame: the per-frame inputs in the window renderer's order, then the
// frame's encoding and the intake after the submission, on the recording device.
void BM_render_cpu_encode(benchmark::State& state) {
    quarn_gpu::testsupport::FakeDevice device;
    std::vector<Material> materials(64, Material{{0.5f, 0.5f, 0.5f}, 0.8f, 0, 0, 1, 0});
    auto renderer = std::move(*GameRenderer::create(device, quarn_gpu::TextureFormat::Bgra8UnormSrgb, materials, 640,
                                                    360, true, 1.0f));
    auto output = device.create_texture({"quarn-bench-output", 640, 360, 1, quarn_gpu::TextureFormat::Bgra8UnormSrgb,
                                         quarn_gpu::TextureUsage::RenderAttachment})
                      ->create_view();
    if (!renderer->apply_terrain_meshes(device, rolling_ground(), {}, {})) {
        state.SkipWithError("terrain refused");
        return;
    }
    std::vector<CubeInstance> foliage(2000), glass(16);
    // Rows of 50 spread over the 640 by 400 m ground: the last instance, 1999, lands at x = 627.2,
    // z = 390. A height of 7 clears the ground's peak of 4.
    for (std::size_t i = 0; i < foliage.size(); ++i)
        foliage[i].offset = {static_cast<float>(i % 50) * 12.8f, 7, static_cast<float>(i / 50) * 10};
    renderer->set_foliage_instances(device, foliage);
    std::vector<BodyMesh> bodies(8);
    std::vector<std::uint64_t> live;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        bodies[b].id = b + 1;
        bodies[b].vertices.resize(96);
        bodies[b].indices.resize(144);
        live.push_back(b + 1);
    }
    std::vector<WeatherParticle> rain(500);
    // 25 rows of 20 drops, from z = 550 down to 526, which puts them 10 to 34 m in front of the
    // camera along z.
    for (std::size_t i = 0; i < rain.size(); ++i) {
        rain[i].colour = {0.7f, 0.8f, 0.9f, 0.4f};
        rain[i].position = {310 + static_cast<float>(i % 20), 250, 550 - static_cast<float>(i / 20)};
        rain[i].direction = {0, -1, 0.1f};
        rain[i].length = 0.5f;
        rain[i].width = 0.02f;
    }
    // Position plus direction gives (320, 0, 200), the middle of the ground.
    const SceneCamera camera = SceneCamera::create({320, 260, 560}, {0, -260, -360}, 1.1f, 16.0f / 9.0f);
    const SceneLighting lighting = SceneLighting::create_default();
    // Every queried chunk comes back visible, so occlusion keeps the whole frustum list drawn.
    device.set_query_values(*inspect(*renderer).occlusion().query_set(), std::vector<std::uint64_t>(kMaxOcclusionQueries, 64));
    float clock = 0;
    for (auto _ : state) {
        renderer->set_occluder_cubes(device, {});
        renderer->set_body_meshes(device, bodies, live);
        renderer->set_clock(clock += 0.016f);
        renderer->set_fog(40, 400);
        renderer->set_fog_weather(0.2f);
        renderer->set_transparent_cubes(device, glass);
        renderer->set_materials(device, materials);
        (void)renderer->set_weather(rain, WeatherAtmosphere{1, 0.5f, 0.2f, 0.8f, 0, 0});
        (void)renderer->update_snow_meshes(device, {}, {});
        auto encoder = device.create_command_encoder("quarn-bench-frame");
        renderer->render(device, *encoder, output, camera, lighting, RenderView::Shaded);
        device.submit(std::move(encoder));
        renderer->after_submit(device);
        state.PauseTiming();
        // The GPU's side: finished work returns its read-backs; the recording is dropped.
        device.finish_maps();
        device.poll();
        // Keeps the recorded events from piling up over the iterations.
        device.events.clear();
        state.ResumeTiming();
    }
    // Read after the loop, so it is the last frame's count.
    state.counters["drawn_chunks"] = static_cast<double>(renderer->drawn_chunks());
}
BENCHMARK(BM_render_cpu_encode)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quarn_render
