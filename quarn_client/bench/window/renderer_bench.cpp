// The window renderer's per-frame costs: a whole frame on lavapipe under Xvfb (the frame's CPU
// time up to its submission), the water upload of 64 rectangles on the same device, and the two
// GPU-free passes over large inputs (screenshot conversion, transparent cube clipping and sorting).
// The display benchmarks skip when no display can be opened.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include <quarn_client/window/render/frame_rules.hpp>
#include <quarn_client/window/render/renderer.hpp>

#include "../../tests/window/render/renderer_test_access.hpp"
#include "bench_event_loop.hpp"

namespace {

using namespace quarn_client;
using namespace quarn_client::window;
using quarn_render::CubeInstance;
using quarn_render::SceneVertex;

// One window and renderer for the process, made inside the loop's resume and used afterwards.
struct RendererBenchDisplay {
    // Members are destroyed in reverse order, so the renderer goes before this reference to its
    // window is released. Keep the window declared first.
    std::shared_ptr<Window> window;
    std::unique_ptr<WindowRenderer> renderer;
    // Holds the reason when renderer stays null; the display benchmarks pass it to SkipWithError.
    std::string failure;
};

// Carries the set-up results out of the event loop by writing them into the display it was given.
// It keeps only a reference, so that display must outlive the run.
class RendererBenchSetUp final : public ApplicationHandler {
public:
    explicit RendererBenchSetUp(RendererBenchDisplay& d) : m_d(d) {}
    void resumed(ActiveEventLoop& loop) override {
        auto window = loop.create_window({"quarn renderer bench", {1280, 720}});
        if (!window) {
            m_d.failure = window.error().message();
            return loop.exit();
        }
        m_d.window = *window;
        WindowRendererSetup setup;
        // Eight equal materials make indices 0 to 7 valid. The frame scene uses 1 to 4 for
        // terrain, 5 for bodies and 6 for cubes, so a higher index there needs a longer list here.
        setup.materials.assign(8, quarn_render::Material{{0.4f, 0.35f, 0.3f}, 0.8f, 0, 0, 1, 0});
        setup.uncapped = true;
        // An empty callback swallows the messages, which keeps them out of the benchmark's output.
        setup.diagnostics = [](std::string_view) {};
        setup.water_trace = false;
        const std::vector<std::string> extensions = loop.surface_extensions();
        auto made = WindowRenderer::create(m_d.window, extensions, std::move(setup));
        if (made)
            m_d.renderer = std::move(*made);
        else
            m_d.failure = made.error().message();
        loop.exit();
    }
    void window_event(ActiveEventLoop&, WindowId, const WindowEvent&) override {}

private:
    RendererBenchDisplay& m_d;
};

// Both display benchmarks share this one renderer, so whatever one leaves in it is there for the
// next. The set-up runs once, and a failure is remembered rather than tried again.
RendererBenchDisplay& renderer_bench_display() {
    static RendererBenchDisplay display = [] {
        RendererBenchDisplay d;
        auto loop = bench_event_loop();
        if (!loop) {
            d.failure = "no display: " + loop.error();
            return d;
        }
        // The handler refers to the local display, which is sound because run has returned before
        // the display is handed out.
        RendererBenchSetUp app(d);
        if (auto ran = (*loop)->run(app); !ran)
            d.failure = ran.error().message();
        return d;
    }();
    return display;
}

// A box of the given corners as 24 vertices and 36 indices.
void renderer_bench_box(std::array<float, 3> lo, std::array<float, 3> hi, std::uint32_t material,
                        std::vector<SceneVertex>& vertices, std::vector<std::uint32_t>& indices) {
    // Each of the six faces gets four vertices of its own, because corners shared between faces
    // would need three different normals.
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            // Indices count from the vertices already present, so several boxes can be appended to
            // the same pair of vectors.
            const auto base = static_cast<std::uint32_t>(vertices.size());
            // The two other axes follow in cyclic order, so u cross v points along +axis: axis 1
            // gives u = 2 and v = 0. The winding below relies on this.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            for (int corner = 0; corner < 4; ++corner) {
                SceneVertex vert;
                vert.position[axis] = side ? hi[axis] : lo[axis];
                // Bit 0 of the corner picks the end along u and bit 1 the end along v, so corner 2
                // is low in u and high in v.
                vert.position[u] = (corner & 1) ? hi[u] : lo[u];
                vert.position[v] = (corner & 2) ? hi[v] : lo[v];
                vert.normal[axis] = side ? 1.0f : -1.0f;
                vert.local_uv = {static_cast<float>(corner & 1), static_cast<float>(corner >> 1)};
                vert.material = material;
                vertices.push_back(vert);
            }
            // The order 0, 1, 2 turns from u towards v and so faces +axis. The low side has to
            // face the other way, and its triangles are therefore wound in reverse.
            const bool flip = side == 0;
            const std::array<std::uint32_t, 6> quad = flip ? std::array<std::uint32_t, 6>{0, 2, 1, 1, 2, 3}
                                                           : std::array<std::uint32_t, 6>{0, 1, 2, 1, 3, 2};
            for (std::uint32_t i : quad)
                indices.push_back(base + i);
        }
}

void BM_window_frame_scene_1280x720(benchmark::State& state) {
    RendererBenchDisplay& d = renderer_bench_display();
    if (!d.renderer) {
        state.SkipWithError(d.failure.c_str());
        return;
    }
    WindowRenderer& r = *d.renderer;
    // About 500 terrain chunks: slabs of 4 m on a 25 × 20 grid around the camera.
    std::vector<quarn_render::TerrainChunkMesh> chunks;
    for (std::int64_t i = 0; i < 25; ++i)
        for (std::int64_t j = 0; j < 20; ++j) {
            quarn_render::TerrainChunkMesh mesh;
            mesh.key = {i, 0, j};
            // The grid spans x from -50 to 50 and z from -70 to 10. Tops vary between 0 and 1 in
            // quarter steps: i = 1, j = 2 gives 13 % 5 = 3, a height of 0.75.
            const float x = static_cast<float>(i) * 4.0f - 50.0f, z = static_cast<float>(j) * 4.0f - 70.0f;
            renderer_bench_box({x, -1.0f, z}, {x + 4.0f, static_cast<float>((i * 7 + j * 3) % 5) * 0.25f, z + 4.0f},
                               1 + static_cast<std::uint32_t>((i + j) % 4), mesh.vertices, mesh.indices);
            chunks.push_back(std::move(mesh));
        }
    // The terrain goes up once, before the timed loop, so frames pay for drawing it and not for
    // uploading it.
    if (auto applied = WindowRendererTestAccess::scene(r).apply_terrain_meshes(WindowRendererTestAccess::device(r), chunks, {}, {}); !applied) {
        state.SkipWithError(applied.error().message().c_str());
        return;
    }
    std::vector<quarn_render::BodyMesh> bodies;
    std::vector<std::uint64_t> live;
    for (std::uint64_t b = 0; b < 50; ++b) {
        quarn_render::BodyMesh body;
        body.id = b + 1;
        // Ten bodies to a row, five rows going back: b = 23 lands at x = -6, z = -16.
        const float x = static_cast<float>(b % 10) * 3.0f - 15.0f, z = -10.0f - static_cast<float>(b / 10) * 3.0f;
        renderer_bench_box({x, 1.0f, z}, {x + 1.0f, 2.0f, z + 1.0f}, 5, body.vertices, body.indices);
        bodies.push_back(std::move(body));
        // Lists each body id, so the frames that send no meshes still name the bodies to keep.
        live.push_back(b + 1);
    }
    std::vector<CubeInstance> cubes(2000);
    // A fixed seed repeats the same cubes on every run of the same build, which keeps results
    // comparable.
    std::mt19937 rng(45);
    std::uniform_real_distribution<float> spread(-40.0f, 40.0f);
    for (CubeInstance& c : cubes) {
        // Heights stay between -0.5 and 3.5, close to the ground, while x and z spread over
        // roughly the same area as the terrain.
        c.offset = {spread(rng), 1.5f + spread(rng) * 0.05f, spread(rng) - 30.0f};
        c.size = {0.25f, 0.25f, 0.25f};
        c.material = 6;
    }
    FrameInputs in;
    in.camera = CameraView{{0, 8, 10}, {0, -0.35f, -1}};
    in.body_meshes = bodies;
    in.keep_body_ids = live;
    in.world_clock = 36'000;
    in.follow_world_clock = true;
    // The bodies are uploaded once; later frames keep them.
    bool first = true;
    double frames = 0;
    for (auto _ : state) {
        // Used only when no frame could be prepared. With manual timing each iteration has to
        // report a time of its own, so the elapsed time stands in for the missing timings.
        const auto start = std::chrono::steady_clock::now();
        FrameAcquire acquired = r.prepare_frame(std::nullopt, cubes);
        auto* prepared = std::get_if<PreparedFrame>(&acquired);
        if (!prepared) {
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            continue;
        }
        // Works on a copy, because the meshes are removed from it after the first frame while the
        // shared inputs stay whole.
        FrameInputs frame_in = in;
        if (!first)
            frame_in.body_meshes = {};
        // Cleared only once a frame has been prepared, so an iteration that got none doesn't use
        // up the single body upload.
        first = false;
        // Timings come back in milliseconds and the manual time is set in seconds: a total of 9
        // with 2.5 for submission and 1.5 for presentation counts as 0.005.
        auto timings = r.render_frame(std::move(*prepared), frame_in);
        if (!timings) {
            state.SkipWithError(timings.error().message().c_str());
            return;
        }
        // Up to the submission: everything but the submission, its waits and the presentation.
        state.SetIterationTime((timings->total_ms - timings->submit_ms - timings->present_ms) / 1000.0);
        frames += 1;
    }
    // Read once after the loop, so this is a single reading and not an average.
    state.counters["drawn_chunks"] = static_cast<double>(r.scene().drawn_chunks());
    state.counters["frames"] = frames;
    (void)WindowRendererTestAccess::scene(r).set_body_meshes(WindowRendererTestAccess::device(r), {}, {});
}
// The iteration count is fixed at 200, so a frames counter below that shows how many iterations
// had no prepared frame.
BENCHMARK(BM_window_frame_scene_1280x720)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_update_water_64_rects(benchmark::State& state) {
    RendererBenchDisplay& d = renderer_bench_display();
    if (!d.renderer) {
        state.SkipWithError(d.failure.c_str());
        return;
    }
    WindowRenderer& r = *d.renderer;
    const auto t0 = std::chrono::steady_clock::now();
    auto surfaces = quarn_replica::ColumnSurfaces::create(t0);
    const std::array<double, 3> viewer{128.0, 0.0, 128.0};
    // The first call installs the whole field.
    WindowRendererTestAccess::update_water(r, [&](const std::function<void(quarn_replica::ColumnSurfaces&)>& use) { use(surfaces); }, viewer);
    // Two ready-made slices that differ only in level, 256 and 320. The loop alternates between
    // them so that the water changes each time.
    std::array<std::vector<quarn_replica::WaterColumnEntry>, 2> slices;
    for (std::size_t level = 0; level < 2; ++level)
        for (std::uint16_t c = 0; c < 128; ++c)
            slices[level].push_back({c, 0, static_cast<std::uint16_t>(256 + 64 * level), 0x0101});
    int flip = 0;
    double rects = 0;
    for (auto _ : state) {
        // Every frame one slice of each of the 8 × 8 tiles of a lake moves; the previous frame's
        // uploads are submitted and finished, as a frame's submission would do.
        state.PauseTiming();
        // The flush and the new column data are prepared with the timer stopped, leaving only
        // update_water in the figure.
        quarn_gpu::Device& device = WindowRendererTestAccess::device(r);
        device.submit(device.create_command_encoder("quarn-bench-water-flush"));
        (void)device.wait();
        // Swaps the level of each slice between iterations. With flip = 1 the even slices take 320
        // and the odd ones 256, and the next iteration reverses that. Without it the same values
        // would be applied again.
        flip ^= 1;
        for (std::int32_t tx = 4; tx < 12; ++tx)
            for (std::int32_t tz = 4; tz < 12; ++tz)
                for (std::uint8_t s = 0; s < 8; ++s) {
                    // Copied because the column numbers are shifted below, while the templates
                    // must keep 0 to 127 for the next slice.
                    std::vector<quarn_replica::WaterColumnEntry> entries = slices[(s + flip) & 1];
                    // Slice s covers the 128 columns from 128 * s: s = 2 and column 5 give 261.
                    // Eight slices fill columns 0 to 1023 of a tile, and the 64 tiles take 512
                    // updates per iteration.
                    for (auto& e : entries)
                        e.column = static_cast<std::uint16_t>(e.column + 128 * s);
                    surfaces.apply_update(tx, tz, s, entries, std::chrono::steady_clock::now());
                }
        state.ResumeTiming();
        WindowRendererTestAccess::update_water(r, [&](const std::function<void(quarn_replica::ColumnSurfaces&)>& use) { use(surfaces); }, viewer);
        // Summed over all iterations here; kAvgIterations divides the total again, so the counter
        // shows rectangles per update.
        rects += r.rects_uploaded();
    }
    state.counters["rects"] = benchmark::Counter(rects, benchmark::Counter::kAvgIterations);
    // Lets the uploads reach the device before the next benchmark.
    WindowRendererTestAccess::device(r).poll();
}
BENCHMARK(BM_update_water_64_rects)->Unit(benchmark::kMicrosecond);

void BM_screenshot_convert_1280x720(benchmark::State& state) {
    // The row pitch is kept apart from the width because mapped rows may carry padding. The buffer
    // is therefore sized by pitch, while the throughput below counts only the 1280 * 720 * 4
    // picture bytes.
    const std::uint32_t w = 1280, h = 720, pitch = render::screenshot_row_pitch(w);
    std::vector<std::byte> mapped(std::size_t{pitch} * h);
    // The product is cut to its low byte, and as 7 is odd the pattern passes through all 256
    // values before repeating: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < mapped.size(); ++i)
        mapped[i] = static_cast<std::byte>(i * 7);
    // Lives outside the loop so that its storage can be reused from one conversion to the next.
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        render::convert_screenshot(mapped, w, h, pitch, true, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_screenshot_convert_1280x720)->Unit(benchmark::kMicrosecond);

// The same bytes copied with memcpy: the floor of any conversion.
void BM_screenshot_memcpy_1280x720(benchmark::State& state) {
    // Holds the same 3,686,400 picture bytes the conversion reports, so the two throughput figures
    // can be compared directly.
    std::vector<std::uint8_t> from(1280 * 720 * 4, 3), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_screenshot_memcpy_1280x720)->Unit(benchmark::kMicrosecond);

// Offsets reach 120 either way in x and z but only 36 in y, so with the 96 passed below the input
// has cubes on both sides of the limit.
void BM_transparent_cubes_clip_sort_10000(benchmark::State& state) {
    std::vector<CubeInstance> source(10'000);
    std::mt19937 rng(10'000);
    std::uniform_real_distribution<float> spread(-120.0f, 120.0f);
    for (CubeInstance& c : source) {
        c.offset = {spread(rng), spread(rng) * 0.3f, spread(rng)};
        c.size = {1.0f, 2.0f, 1.0f};
    }
    const std::array<double, 3> centre{0, 0, 0};
    const std::array<float, 3> eye{3, 2, 1};
    std::vector<CubeInstance> out;
    // Room for every source cube is set aside first, so filling the output needn't allocate in the
    // timed loop while no more cubes come out than go in.
    out.reserve(source.size());
    for (auto _ : state) {
        render::clip_and_sort_transparent(source, centre, eye, 96.0f, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The inputs never change, so the size left by the last iteration speaks for them all.
    state.counters["kept"] = static_cast<double>(out.size());
}
BENCHMARK(BM_transparent_cubes_clip_sort_10000)->Unit(benchmark::kMicrosecond);

} // namespace
