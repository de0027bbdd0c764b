#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string_view>
#include <variant>

#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_gpu/testsupport/frame_figures.hpp>

#include <quarn_mesh/build.hpp>
#include <quarn_render/mesh_transform.hpp>
#include <quarn_voxel/fixtures.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/generate.hpp>

#include "../tests/envelope_scene.hpp"
#include "pass_clock.hpp"

namespace quarn_render {
namespace {

// The "g1-full-envelope" terrain on the Vulkan device (lavapipe where there is no GPU) with sun
// shadows and the light cache at High quality, past its first frames, which light the whole grid.
// Made once per size and kept for the process: the benchmark library calls a benchmark several
// times, and the first frames take seconds on a software device.
struct SteadyScene {
    HeadlessGpu gpu;
    testing::EnvelopeScene scene = testing::envelope_scene();
    std::unique_ptr<GameRenderer> renderer;
    SceneCamera camera;

    explicit SteadyScene(HeadlessGpu made) : gpu(std::move(made)) {}

    // One frame recorded, submitted and waited for.
    bool frame() {
        quarn_gpu::Device& device = *gpu.device;
        auto encoder = device.create_command_encoder("quarn-bench-frame");
        renderer->render(device, *encoder, inspect(*renderer).targets().color_view, camera, scene.lighting, RenderView::Shaded);
        device.submit(std::move(encoder));
        renderer->after_submit(device);
        return device.wait().has_value();
    }
};

// Grass like the living world's: blades a few centimetres wide and 5 to 30 cm tall, each turned
// about the vertical, standing on the envelope's ground.
std::vector<CubeInstance> grass_blades(std::size_t count) {
    const quarn_voxel::Volume volume = quarn_voxel::fixtures::g1_full_envelope(quarn_voxel::VolumeId{1});
    std::vector<CubeInstance> blades;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
    };
    while (blades.size() < count) {
        const auto x = static_cast<std::int64_t>(next() * 256), z = static_cast<std::int64_t>(next() * 256);
        std::int64_t y = 127;
        for (; y > 0; --y)
            if (auto cell = volume.sample({x, y, z}); cell && cell->kind == quarn_voxel::CellSample::Kind::Solid)
                break;
        const float height = 0.05f + 0.25f * next(), turn = next() * 3.14159265f;
        CubeInstance blade;
        blade.size = {0.025f, height, 0.025f};
        blade.offset = {(static_cast<float>(x) + next()) * 0.25f, static_cast<float>(y + 1) * 0.25f + height / 2,
                        (static_cast<float>(z) + next()) * 0.25f};
        blade.rotation = {0, std::sin(turn / 2), 0, std::cos(turn / 2)};
        blade.material = 2;
        blades.push_back(blade);
    }
    return blades;
}

SteadyScene* steady_scene(benchmark::State& state, std::uint32_t width, std::uint32_t height, std::size_t blades = 0) {
    static std::map<std::pair<std::uint32_t, std::size_t>, std::unique_ptr<SteadyScene>> made;
    if (auto it = made.find({width, blades}); it != made.end())
        return it->second.get();
    auto gpu = headless_device();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return nullptr;
    }
    auto s = std::make_unique<SteadyScene>(*gpu);
    quarn_gpu::Device& device = *s->gpu.device;
    s->renderer = std::move(*GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, s->scene.materials,
                                                  width, height, s->gpu.timestamps, device.timestamp_period()));
    if (!s->renderer->apply_terrain_meshes(device, s->scene.chunks, {}, {})) {
        state.SkipWithError("terrain refused");
        return nullptr;
    }
    s->renderer->set_skylight(device, s->scene.occupancy);
    s->renderer->set_lighting_quality(device, LightingQuality::High);
    if (blades > 0 && !s->renderer->set_foliage_instances(device, grass_blades(blades))) {
        state.SkipWithError("foliage refused");
        return nullptr;
    }
    s->camera = s->scene.camera(static_cast<float>(width) / static_cast<float>(height));
    for (int warm = 0; warm < 3; ++warm)
        s->frame();
    return made.emplace(std::pair{width, blades}, std::move(s)).first->second.get();
}

// The shadow layers kept until the sun, the camera's snapped place or what they hold changes.
constexpr std::string_view kRedrawnOnChange[] = {"quarn-game-shadow-terrain-pass", "quarn-game-shadow-foliage-pass",
                                                 "quarn-game-shadow-pass"};

// What a frame's time is taken from: the wall clock, or the CPU time of the device's queue thread,
// which on a software device prepares every pass for the rasterizer threads: the share of the
// frame that follows from what the renderer draws, where the wall time is mostly shading.
enum class FrameTime { Wall, QueueCpu };

// Frames of `renderer`, each drawn by `draw` (false: the device wait failed) after `before(frame)`
// has changed what it needs: the time of each, and as counters the process's, the recording
// thread's and the queue thread's CPU time per frame, the wall time's p50 and p99, what each pass
// drew per frame and the mean GPU time of each timed pass. Each frame's pass times arrive at the
// next frame's start.
template <class Before, class Draw>
void time_frames(benchmark::State& state, quarn_gpu::Device& device, GameRenderer& renderer, FrameTime time,
                 Before before, Draw draw) {
    namespace ts = quarn_gpu::testsupport;
    PassTimes sum;
    std::int64_t timed = 0, frame = 0;
    std::vector<double> wall_ms;
    const double cpu_start = bench::process_cpu_s(), main_start = ts::thread_cpu_s();
    const ts::DeviceReading start = ts::read_device(device);
    for (auto _ : state) {
        before(++frame);
        const double queue_before = device.queue_thread_cpu_seconds().value_or(0.0);
        const auto began = std::chrono::steady_clock::now();
        if (!draw()) {
            state.SkipWithError("device wait failed");
            return;
        }
        wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        if (time == FrameTime::QueueCpu)
            state.SetIterationTime(device.queue_thread_cpu_seconds().value_or(0.0) - queue_before);
        state.PauseTiming();
        if (const auto* t = std::get_if<PassTimes>(&renderer.gpu_pass_times())) {
            sum.shadow += t->shadow;
            sum.opaque += t->opaque;
            sum.tone += t->tone;
            ++timed;
        }
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["process_cpu_ms"] = (bench::process_cpu_s() - cpu_start) * 1e3 / frames;
    state.counters["main_cpu_ms"] = (ts::thread_cpu_s() - main_start) * 1e3 / frames;
    state.counters["main_cpu_fps"] = frames / std::max(ts::thread_cpu_s() - main_start, 1e-9);
    double wall_s = 0;
    for (double ms : wall_ms)
        wall_s += ms / 1000.0;
    for (const auto& [name, value] : ts::per_frame_figures(start, ts::read_device(device), frames, wall_s, kRedrawnOnChange))
        state.counters[name] = value;
    std::sort(wall_ms.begin(), wall_ms.end());
    if (!wall_ms.empty()) {
        state.counters["wall_p50_ms"] = wall_ms[(wall_ms.size() - 1) / 2];
        state.counters["wall_p99_ms"] = wall_ms[std::min(wall_ms.size() - 1, wall_ms.size() * 99 / 100)];
    }
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    if (timed > 0) {
        const double n = static_cast<double>(timed);
        state.counters["shadow_gpu_ms"] = sum.shadow / n;
        state.counters["opaque_gpu_ms"] = sum.opaque / n;
        state.counters["tone_gpu_ms"] = sum.tone / n;
    }
}

// The sun's direction at `elevation` after `frame` steps of half a degree of azimuth.
Vec3 turned_sun(std::int64_t frame, float elevation) {
    const float azimuth = static_cast<float>(frame) * 0.008726646f;
    return {-std::cos(elevation) * std::cos(azimuth), -std::sin(elevation), -std::cos(elevation) * std::sin(azimuth)};
}

// Steady frames.
void render_frames(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
    SteadyScene* s = steady_scene(state, width, height);
    if (!s)
        return;
    time_frames(state, *s->gpu.device, *s->renderer, FrameTime::Wall, [](std::int64_t) {}, [&] { return s->frame(); });
}

// Frames while the sun turns half a degree between frames, as in a window whose day lasts a minute
// or two: every cascade's terrain and foliage depth is drawn again each frame, over 12,000 blades
// of grass. Each frame's time is its queue thread's CPU time (the wall time's p50 and p99 are
// counters); the counters are those of the steady frames.
void BM_render_frame_sun_step_g1_1280x720(benchmark::State& state) {
    SteadyScene* s = steady_scene(state, 1280, 720, 12000);
    if (!s)
        return;
    const SceneLighting steady = s->scene.lighting;
    time_frames(
        state, *s->gpu.device, *s->renderer, FrameTime::QueueCpu,
        [&](std::int64_t frame) { s->scene.lighting.sun_direction = turned_sun(frame, 0.9f); },
        [&] { return s->frame(); });
    s->scene.lighting = steady;
}
BENCHMARK(BM_render_frame_sun_step_g1_1280x720)->Unit(benchmark::kMillisecond)->UseManualTime();

// The living world's ground: seed 1's natural arena of 256 columns (64 m), a top cell, three of
// subsoil and stone below, meshed brick by brick as the client meshes it, and the same grass.
struct ArenaScene {
    HeadlessGpu gpu;
    std::unique_ptr<GameRenderer> renderer;
    SceneCamera camera;
    SceneLighting lighting = SceneLighting::create_default();
};

ArenaScene* arena_scene(benchmark::State& state) {
    static std::unique_ptr<ArenaScene> made;
    if (made)
        return made.get();
    namespace wg = quarn_worldgen::columns;
    wg::TerrainPalette palette{};
    for (std::size_t role = 0; role < palette.size(); ++role)
        palette[role] = static_cast<quarn_voxel::MaterialId>(role + 1);
    auto columns = wg::generate(wg::ArenaSpec::create(wg::GeneratorKind::Natural, 1, 256, palette));
    auto gpu = headless_device();
    if (!columns || !gpu) {
        state.SkipWithError("no arena or no Vulkan device");
        return nullptr;
    }
    const std::int64_t highest = *std::max_element(columns->heights.begin(), columns->heights.end());
    quarn_voxel::Volume volume{quarn_voxel::VolumeId{1}};
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bz = 0; bz < 8; ++bz)
        for (std::int64_t bx = 0; bx < 8; ++bx)
            for (std::int64_t by = 0; by <= highest / 32; ++by) {
                for (std::int64_t z = 0; z < 32; ++z)
                    for (std::int64_t x = 0; x < 32; ++x) {
                        const std::size_t column = columns->clamped_index(bx * 32 + x, bz * 32 + z);
                        const std::int64_t height = columns->heights[column];
                        const auto top = static_cast<quarn_voxel::MaterialId>(2 + columns->classes[column] % 3);
                        for (std::int64_t y = 0; y < 32; ++y) {
                            const std::int64_t cy = by * 32 + y;
                            cells[static_cast<std::size_t>(x + 32 * y + 1024 * z)] =
                                cy >= height ? quarn_voxel::kAir
                                : cy == height - 1 ? top
                                : cy >= height - 4 ? quarn_voxel::MaterialId{5}
                                                   : quarn_voxel::MaterialId{1};
                        }
                    }
                (void)volume.insert_brick({bx, by, bz},
                                          quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false));
            }
    std::vector<TerrainChunkMesh> chunks;
    for (std::int64_t bz = 0; bz < 8; ++bz)
        for (std::int64_t bx = 0; bx < 8; ++bx)
            for (std::int64_t by = 0; by <= highest / 32; ++by) {
                auto built = quarn_mesh::build_brick_mesh(volume, {bx, by, bz}, 1, 0, 0, 0);
                if (!built || built->mesh.indices.empty())
                    continue;
                SceneMesh placed = transform_mesh(built->mesh, kIdentity);
                chunks.push_back({{bx, by, bz}, std::move(placed.vertices), std::move(placed.indices)});
            }
    auto s = std::make_unique<ArenaScene>(ArenaScene{*gpu, nullptr, {}, SceneLighting::create_default()});
    quarn_gpu::Device& device = *s->gpu.device;
    std::vector<Material> materials(6, Material{{0.4f, 0.45f, 0.3f}, 0.9f, 0, 0, 1, 0.1f});
    s->renderer = std::move(*GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, materials, 1280,
                                                  720, s->gpu.timestamps, device.timestamp_period()));
    if (!s->renderer->apply_terrain_meshes(device, chunks, {}, {}) ||
        !s->renderer->set_foliage_instances(device, grass_blades(12000))) {
        state.SkipWithError("terrain or foliage refused");
        return nullptr;
    }
    const std::size_t centre = columns->clamped_index(128, 128);
    const float ground = static_cast<float>(columns->heights[centre]) * 0.25f;
    s->camera = SceneCamera::create({32, ground + 1.7f, 32}, {-0.7f, -0.15f, -0.7f}, 1.3089969f, 1280.0f / 720.0f);
    s->camera.far = 300;
    made = std::move(s);
    return made.get();
}

// Frames of the arena while the sun turns half a degree between frames at the living world's
// afternoon height: every cascade's terrain and foliage depth is drawn again each frame.
void BM_render_frame_sun_step_arena_1280x720(benchmark::State& state) {
    ArenaScene* s = arena_scene(state);
    if (!s)
        return;
    quarn_gpu::Device& device = *s->gpu.device;
    time_frames(
        state, device, *s->renderer, FrameTime::Wall,
        [&](std::int64_t frame) { s->lighting.sun_direction = turned_sun(frame, 0.5f); },
        [&] {
            auto encoder = device.create_command_encoder("quarn-bench-frame");
            s->renderer->render(device, *encoder, inspect(*s->renderer).targets().color_view, s->camera, s->lighting,
                                RenderView::Shaded);
            device.submit(std::move(encoder));
            s->renderer->after_submit(device);
            return device.wait().has_value();
        });
}
BENCHMARK(BM_render_frame_sun_step_arena_1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_render_frame_g1_640x360(benchmark::State& state) { render_frames(state, 640, 360); }
BENCHMARK(BM_render_frame_g1_640x360)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_render_frame_g1_1280x720(benchmark::State& state) { render_frames(state, 1280, 720); }
BENCHMARK(BM_render_frame_g1_1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quarn_render
