// The interactive client's own costs: the p99 of its frame's "other" time (the handler less
// acquisition and presentation) on a 1280 × 720 window under Xvfb and lavapipe against the
// loopback world server, with the replica lock held by another thread in every second frame; the
// p50 of the whole handler on the same session; 1,000 key and mouse events through its handlers;
// and the upload of one rebuild batch of four chunk meshes.
// The display benchmarks skip when no display can be opened. Their repetitions, and the other
// display benchmarks of this executable, share the process's one event loop; each repetition is a
// session of its own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/window/app/run.hpp>
#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/game_renderer.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>
#include <quarn_worldserver/world_server.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "../../tests/window/app/interactive_test_access.hpp"

#include "bench_event_loop.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarn_client;
using namespace quarn_client::window;
using namespace quarn_client::window::app;

quarn_voxel::MaterialTable interactive_bench_palette() {
    quarn_voxel::test_palette::Entry stone = quarn_voxel::test_palette::stone();
    stone.albedo = {0.5f, 0.5f, 0.5f};
    quarn_voxel::test_palette::Entry timber = quarn_voxel::test_palette::timber();
    timber.albedo = {0.6f, 0.4f, 0.2f};
    return quarn_voxel::test_palette::palette({stone, timber});
}

InteractiveHooks interactive_bench_quiet_hooks() {
    InteractiveHooks h = InteractiveHooks::real();
    h.out = [](std::string_view) {};
    h.err = [](std::string_view) {};
    h.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    h.load_bindings = [] { return KeyBindings::defaults(); };
    h.save_bindings = [](const KeyBindings&) {};
    return h;
}

// Holds the replica mutex while asked to, from its own thread.
class InteractiveBenchHolder {
public:
    explicit InteractiveBenchHolder(std::shared_ptr<net::SharedReplica> replica)
        : m_replica(std::move(replica)), m_thread([this] { run(); }) {}
    ~InteractiveBenchHolder() {
        {
            std::lock_guard lock(m_mutex);
            m_want = false;
            m_quit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    /// Returns once the holder holds the replica (or has let it go).
    void set(bool hold) {
        std::unique_lock lock(m_mutex);
        m_want = hold;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_holding == hold; });
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            m_cv.wait(lock, [&] { return m_want || m_quit; });
            if (m_quit)
                break;
            lock.unlock();
            std::unique_lock replica(m_replica->mutex);
            lock.lock();
            m_holding = true;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_want || m_quit; });
            replica.unlock();
            m_holding = false;
            m_cv.notify_all();
        }
    }

    std::shared_ptr<net::SharedReplica> m_replica;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_want = false;
    bool m_holding = false;
    bool m_quit = false;
    std::thread m_thread;
};

// Frames a session measures once terrain is on screen. Lavapipe takes about 0.45 s to render one
// (at 320 × 180 as at 1280 × 720), so 400 frames and five repetitions took the 20 minutes a goal
// run allows. Over five such sessions the median p99 of their first 100 frames was that of all
// 400 (5.42 against 5.46 ms).
constexpr std::size_t kInteractiveBenchFrames = 100;

float interactive_bench_percentile(std::vector<float> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// What a session's one iteration measures.
enum class InteractiveBenchFigure {
    /// The p99 of the frames' other time, the replica held by another thread in every second frame.
    OtherP99,
    /// The p50 of the whole handler, the replica left alone.
    HandlerP50,
};

// Wraps the application of the run: once terrain is on screen, the benchmark's one iteration
// over the measured frames; its time is the figure asked for. The window is closed when the
// iteration is done.
class InteractiveBenchFrames final : public ApplicationHandler {
public:
    InteractiveBenchFrames(ApplicationHandler& app, std::shared_ptr<InteractiveShared> shared,
                           benchmark::State& state, InteractiveBenchFigure figure)
        : m_app(app), m_shared(std::move(shared)), m_state(state), m_figure(figure) {}

    void resumed(ActiveEventLoop& loop) override { m_app.resumed(loop); }
    void window_event(ActiveEventLoop& loop, WindowId window, const WindowEvent& event) override {
        m_window = window;
        m_app.window_event(loop, window, event);
    }
    void device_event(ActiveEventLoop& loop, const DeviceEvent& event) override { m_app.device_event(loop, event); }
    void user_event(ActiveEventLoop& loop) override { m_app.user_event(loop); }
    void about_to_wait(ActiveEventLoop& loop) override {
        step(loop);
        if (!loop.exiting())
            m_app.about_to_wait(loop);
    }

    std::vector<float> other_ms;
    std::vector<float> handler_ms;
    std::vector<float> acquire_ms;
    std::vector<float> submit_ms;
    std::string failure;

private:
    void close(ActiveEventLoop& loop) {
        m_holder.reset();
        m_done = true;
        m_app.window_event(loop, m_window, events::CloseRequested{});
    }

    void step(ActiveEventLoop& loop) {
        if (m_done)
            return;
        auto& app = dynamic_cast<InteractiveApp&>(m_app);
        if (!m_holder) {
            if (std::chrono::steady_clock::now() > m_deadline) {
                failure = "the terrain did not arrive in time";
                return close(loop);
            }
            const auto* handle = m_shared->replica().get();
            if (!app.renderer() || !InteractiveAppTestAccess::feeds(app).rebuild().centre || !handle || !*handle || app.frame().frames < 10)
                return;
            m_holder.emplace(*handle);
            m_frames = app.frame().frames;
            m_state.KeepRunning();
            return;
        }
        if (app.frame().frames == m_frames)
            return;
        m_frames = app.frame().frames;
        const float other = app.frame().other_ms.samples().back();
        other_ms.push_back(other);
        // The whole handler and its submission step too: submission may overlap the next frame.
        handler_ms.push_back(app.frame().handler_ms.samples().back());
        acquire_ms.push_back(app.frame().waits_ms.samples().back()[0]);
        submit_ms.push_back(app.frame().waits_ms.samples().back()[1]);
        if (other_ms.size() == kInteractiveBenchFrames) {
            const float figure = m_figure == InteractiveBenchFigure::OtherP99
                                     ? interactive_bench_percentile(other_ms, 0.99)
                                     : interactive_bench_percentile(handler_ms, 0.50);
            m_state.SetIterationTime(figure / 1000.0);
            (void)m_state.KeepRunning();
            return close(loop);
        }
        if (m_figure == InteractiveBenchFigure::OtherP99) {
            m_hold = !m_hold;
            m_holder->set(m_hold);
        }
    }

    ApplicationHandler& m_app;
    std::shared_ptr<InteractiveShared> m_shared;
    benchmark::State& m_state;
    InteractiveBenchFigure m_figure;
    WindowId m_window{};
    std::optional<InteractiveBenchHolder> m_holder;
    std::uint32_t m_frames = 0;
    bool m_hold = false;
    bool m_done = false;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::now() + 120s;
};

// One session of the interactive client on a real window against the loopback world server's
// "bridge-cut", default settings, measuring `figure` over its frames.
void interactive_bench_session(benchmark::State& state, InteractiveBenchFigure figure) {
    auto loop = bench_event_loop();
    if (!loop) {
        state.SkipWithError(("no display: " + loop.error()).c_str());
        return;
    }
    auto server = quarn_worldserver::WorldServer::start({});
    if (!server) {
        state.SkipWithError(server.error().message().c_str());
        return;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("interactive-bench-" + std::to_string(::getpid()));
    InteractiveRunInputs in{{}, interactive_bench_palette(), {}, {}, quarn_render::SceneLighting::create_default(), {}};
    in.settings.net.handshake_timeout = 5s;
    in.settings.server_addr = (*server)->address();
    in.settings.fingerprint = (*server)->fingerprint();
    in.settings.join_token = (*server)->join_token();
    in.settings.process_record_path = dir / "client.jsonl";
    // The frames take minutes where lavapipe shares a loaded machine.
    in.settings.timeout = 1800s;
    in.content.uncapped = true;
    RunHooks hooks;
    hooks.journals.folder = dir;
    hooks.journals.console = [](std::string_view) {};
    hooks.app = interactive_bench_quiet_hooks();

    auto shared = InteractiveShared::create(hooks.journals);
    LoopDriver driver = glfw_loop_driver(**loop);
    std::optional<InteractiveBenchFrames> frames;
    driver.run = [&, real = driver.run](ApplicationHandler& app) {
        frames.emplace(app, shared, state, figure);
        return real(*frames);
    };
    const auto result = run_interactive_on(std::move(driver), shared, std::move(in), std::move(hooks));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!result) {
        state.SkipWithError(result.error().message().c_str());
        return;
    }
    if (!frames || !frames->failure.empty()) {
        state.SkipWithError(frames ? frames->failure.c_str() : "the loop did not run");
        return;
    }
    if (frames->other_ms.size() < kInteractiveBenchFrames) {
        // The session ended first (its timeout): what was measured is not the figure asked for.
        state.SkipWithError(("the session ended after " + std::to_string(frames->other_ms.size()) + " frames").c_str());
        return;
    }
    state.counters["other_p50_ms"] = interactive_bench_percentile(frames->other_ms, 0.50);
    state.counters["other_p99_ms"] = interactive_bench_percentile(frames->other_ms, 0.99);
    state.counters["handler_p50_ms"] = interactive_bench_percentile(frames->handler_ms, 0.50);
    state.counters["handler_p99_ms"] = interactive_bench_percentile(frames->handler_ms, 0.99);
    state.counters["acquire_p50_ms"] = interactive_bench_percentile(frames->acquire_ms, 0.50);
    state.counters["submit_p99_ms"] = interactive_bench_percentile(frames->submit_ms, 0.99);
    state.counters["fps"] = 1000.0 / std::max(interactive_bench_percentile(frames->handler_ms, 0.50), 0.001f);
}

void BM_interactive_frame(benchmark::State& state) { interactive_bench_session(state, InteractiveBenchFigure::OtherP99); }
BENCHMARK(BM_interactive_frame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole handler, acquisition and presentation included: what a person sees as the frame rate.
void BM_interactive_frame_handler(benchmark::State& state) {
    interactive_bench_session(state, InteractiveBenchFigure::HandlerP50);
}
BENCHMARK(BM_interactive_frame_handler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// An application on the scripted loop and the recording GPU fake, resumed and with the cursor
// captured, for the input benchmark.
struct InteractiveBenchInput {
    quarn_gpu::testsupport::FakeInstance instance;
    ScriptedEventLoop loop;
    std::vector<std::shared_ptr<void>> keep;
    std::unique_ptr<InteractiveApp> app;

    InteractiveBenchInput() {
        InteractiveHooks hooks = interactive_bench_quiet_hooks();
        hooks.make_renderer = [this](std::shared_ptr<Window> window, ActiveEventLoop&, WindowRendererSetup setup) {
            setup.start_foliage = [this](std::uint32_t) -> std::expected<FoliageLink, ClientRunError> {
                auto [request_tx, request_rx] = quarn_core::make_channel<FoliageRequest>(1);
                auto [reply_tx, reply_rx] = quarn_core::make_channel<FoliageReply>(1);
                keep.push_back(std::make_shared<quarn_core::Receiver<FoliageRequest>>(std::move(request_rx)));
                keep.push_back(std::make_shared<quarn_core::Sender<FoliageReply>>(std::move(reply_tx)));
                return FoliageLink{std::move(request_tx), std::move(reply_rx)};
            };
            setup.diagnostics = [](std::string_view) {};
            setup.water_trace = false;
            setup.vegetation_trace = false;
            return WindowRenderer::create(std::move(window), instance, std::move(setup));
        };
        InteractiveContent content;
        auto made = InteractiveApp::create(std::make_shared<InteractiveShared>(),
                                           quarn_render::SceneLighting::create_default(),
                                           build_render_materials(interactive_bench_palette(), content), content,
                                           true, std::move(hooks));
        if (!made)
            return;
        app = std::move(*made);
        app->resumed(loop);
    }
};

void BM_input_events_1000(benchmark::State& state) {
    InteractiveBenchInput bench;
    if (!bench.app || !bench.app->renderer()) {
        state.SkipWithError("the application did not start");
        return;
    }
    InteractiveApp& app = *bench.app;
    const auto key = [](KeyCode code, ElementState s) -> WindowEvent { return events::KeyboardInput{code, 0, s, false}; };
    // Ten events a round, 100 rounds: walking and strafing keys, jump, the cursor, the wheel,
    // the left button and raw mouse motion.
    std::vector<WindowEvent> round = {
        key(KeyCode::KeyW, ElementState::Pressed),  key(KeyCode::KeyD, ElementState::Pressed),
        events::CursorMoved{640, 360},              events::MouseWheel{events::MouseWheel::Unit::Lines, 0, 1},
        events::MouseInput{MouseButton::Left, ElementState::Pressed},
        events::MouseInput{MouseButton::Left, ElementState::Released},
        key(KeyCode::Space, ElementState::Pressed), key(KeyCode::Space, ElementState::Released),
        key(KeyCode::KeyD, ElementState::Released), key(KeyCode::KeyW, ElementState::Released),
    };
    const WindowId window{1};
    const DeviceEvent motion = events::MouseMotion{3, -2};
    for (auto _ : state) {
        for (int r = 0; r < 100; ++r)
            for (std::size_t i = 0; i < round.size(); ++i) {
                // Every tenth event is raw motion, the rest window events.
                if (i == 3)
                    app.device_event(bench.loop, motion);
                else
                    app.window_event(bench.loop, window, round[i]);
            }
        benchmark::DoNotOptimize(app.camera().yaw);
    }
    state.counters["events"] = 1000;
}
BENCHMARK(BM_input_events_1000)->Unit(benchmark::kMicrosecond);

// A chunk of 8 m of rolling ground at 0.25 m cells: one top quad per column and the side quads
// down to the lower neighbour, as the terrain mesher emits them.
quarn_render::TerrainChunkMesh interactive_bench_chunk(std::int64_t cx, std::int64_t cz) {
    quarn_render::TerrainChunkMesh mesh;
    mesh.key = {cx, 0, cz};
    const auto height = [&](std::int64_t x, std::int64_t z) {
        const double xm = static_cast<double>(cx * 32 + x) * 0.25, zm = static_cast<double>(cz * 32 + z) * 0.25;
        return std::floor((4.0 + 2.0 * std::sin(xm * 0.31) * std::cos(zm * 0.27)) * 4.0) * 0.25;
    };
    const auto quad = [&](std::array<std::array<float, 3>, 4> corners, std::array<float, 3> normal) {
        const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
        for (std::size_t i = 0; i < 4; ++i)
            mesh.vertices.push_back({corners[i], normal, {float(i & 1), float(i >> 1)}, 1.0f, 1});
        for (std::uint32_t i : {0u, 1u, 2u, 1u, 3u, 2u})
            mesh.indices.push_back(base + i);
    };
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t x = 0; x < 32; ++x) {
            const float x0 = static_cast<float>(cx * 32 + x) * 0.25f, z0 = static_cast<float>(cz * 32 + z) * 0.25f;
            const auto h = static_cast<float>(height(x, z));
            quad({{{x0, h, z0}, {x0 + 0.25f, h, z0}, {x0, h, z0 + 0.25f}, {x0 + 0.25f, h, z0 + 0.25f}}}, {0, 1, 0});
            const auto hx = static_cast<float>(height(x + 1, z));
            if (hx < h)
                quad({{{x0 + 0.25f, h, z0}, {x0 + 0.25f, h, z0 + 0.25f}, {x0 + 0.25f, hx, z0},
                       {x0 + 0.25f, hx, z0 + 0.25f}}},
                     {1, 0, 0});
            const auto hz = static_cast<float>(height(x, z + 1));
            if (hz < h)
                quad({{{x0, h, z0 + 0.25f}, {x0 + 0.25f, h, z0 + 0.25f}, {x0, hz, z0 + 0.25f},
                       {x0 + 0.25f, hz, z0 + 0.25f}}},
                     {0, 0, 1});
        }
    return mesh;
}

// A headless device and a 1280 × 720 scene renderer of four grey materials building its depth-only
// shadow meshes beside the frame, as the window's renderer does; none (the state skipped) without.
struct UploadBenchScene {
    quarn_render::HeadlessGpu gpu;
    std::unique_ptr<quarn_render::GameRenderer> scene;
};

std::optional<UploadBenchScene> upload_bench_scene(benchmark::State& state) {
    auto gpu = quarn_render::headless_device();
    if (!gpu) {
        state.SkipWithError(gpu.error().message().c_str());
        return std::nullopt;
    }
    const std::vector<quarn_render::Material> materials(4, quarn_render::Material{{0.5f, 0.5f, 0.5f}, 0.8f, 0, 0, 1, 0});
    auto scene = quarn_render::GameRenderer::create(*gpu->device, quarn_gpu::TextureFormat::Bgra8UnormSrgb, materials,
                                                    1280, 720, false, 1.0f);
    if (!scene) {
        state.SkipWithError(scene.error().message().c_str());
        return std::nullopt;
    }
    (*scene)->build_shadow_meshes_off_thread();
    return UploadBenchScene{std::move(*gpu), std::move(*scene)};
}

void BM_terrain_upload_batch(benchmark::State& state) {
    auto bench = upload_bench_scene(state);
    if (!bench)
        return;
    auto* gpu = &bench->gpu;
    auto* scene = &bench->scene;
    // One batch: four neighbouring chunks, then (as a rebuild brings them again) the same keys.
    std::vector<quarn_render::TerrainChunkMesh> batch;
    for (std::int64_t i = 0; i < 4; ++i)
        batch.push_back(interactive_bench_chunk(i % 2, i / 2));
    std::size_t vertices = 0;
    for (const auto& m : batch)
        vertices += m.vertices.size();
    std::vector<quarn_render::TerrainChunkMesh> pending;
    for (auto _ : state) {
        state.PauseTiming();
        pending = batch;
        state.ResumeTiming();
        // As the frame does: the pending list handed over, then emptied.
        auto done = (*scene)->apply_terrain_meshes(*gpu->device, pending, {}, {});
        pending.clear();
        if (!done) {
            state.SkipWithError(done.error().message().c_str());
            return;
        }
        // The frame's submission carries the queued copies; the next batch comes a frame later.
        state.PauseTiming();
        gpu->device->submit(gpu->device->create_command_encoder("quarn-bench-frame"));
        (void)gpu->device->wait();
        state.ResumeTiming();
    }
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["pool_kib"] = static_cast<double>((*scene)->terrain_pool_bytes()) / 1024.0;
}
BENCHMARK(BM_terrain_upload_batch)->Unit(benchmark::kMicrosecond);

// The same batch in a world of 18 × 18 chunks (the living world holds about 330), counting also
// the frame's taking in of the batch's depth-only shadow meshes once their thread has built them:
// the renderer's part grows with the changed chunks, not with the world.
void BM_terrain_upload_batch_living_world(benchmark::State& state) {
    auto bench = upload_bench_scene(state);
    if (!bench)
        return;
    auto* gpu = &bench->gpu;
    quarn_render::GameRenderer& r = *bench->scene;
    std::vector<quarn_render::TerrainChunkMesh> world;
    for (std::int64_t i = 0; i < 18 * 18; ++i)
        world.push_back(interactive_bench_chunk(i % 18, i / 18));
    const auto settle = [&]() -> bool {
        quarn_render::GameRendererTestSwitches::finish_shadow_builds(r);
        gpu->device->submit(gpu->device->create_command_encoder("quarn-bench-frame"));
        return gpu->device->wait().has_value();
    };
    if (!r.apply_terrain_meshes(*gpu->device, world, {}, {}) || !settle() || !r.apply_terrain_meshes(*gpu->device, {}, {}, {})) {
        state.SkipWithError("the world did not go in");
        return;
    }
    const std::vector<quarn_render::TerrainChunkMesh> batch(world.begin() + 100, world.begin() + 104);
    std::vector<quarn_render::TerrainChunkMesh> pending;
    for (auto _ : state) {
        state.PauseTiming();
        pending = batch;
        state.ResumeTiming();
        auto done = r.apply_terrain_meshes(*gpu->device, pending, {}, {});
        pending.clear();
        state.PauseTiming();
        if (!done || !settle()) {
            state.SkipWithError("a batch did not go in");
            return;
        }
        state.ResumeTiming();
        // As a frame's shadow step takes in the finished meshes (an empty batch takes them in too).
        auto taken = r.apply_terrain_meshes(*gpu->device, {}, {}, {});
        state.PauseTiming();
        gpu->device->submit(gpu->device->create_command_encoder("quarn-bench-frame"));
        if (!taken || !gpu->device->wait()) {
            state.SkipWithError("the shadow meshes did not go in");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["chunks"] = static_cast<double>(world.size());
}
BENCHMARK(BM_terrain_upload_batch_living_world)->Unit(benchmark::kMicrosecond);

} // namespace
