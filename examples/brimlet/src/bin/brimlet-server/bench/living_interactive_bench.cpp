// The interactive client in the living world as a player sees it: the program's own launch
// (`--late-join --interactive --uncapped`, the example's palette, creature, player and pack views,
// its lighting following the world clock; audio off) on a real 1280 × 720 window under Xvfb and
// lavapipe, joined late to this server's host of seed 1 ticking on a thread of its own. Once the
// first terrain and plants are on screen it measures frames in which the world lives (the server
// ticking, weather, creatures). On lavapipe the frame's wall time is bound by the per-pixel
// lighting on the rasterizer threads, which the client does not choose; the figures it does are
// the CPU time of the device's queue (whose driver thread prepares every pass for the rasterizer: the
// benchmark's time), the main thread's CPU time and what each pass draws, all per frame; beside them
// the whole process's CPU time per frame, which the shading dominates. Skips when no display can be
// opened.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quarn_client/window/app/run.hpp>
#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_server/run_files.hpp>

#include <brimlet_client/args.hpp>
#include <brimlet_client/interactive_inputs.hpp>
#include <brimlet_client/preparation.hpp>
#include <brimlet_server/host.hpp>

#include <quarn_gpu/testsupport/frame_figures.hpp>

namespace brimlet_server {
namespace {

using namespace std::chrono_literals;
namespace qw = quarn_client::window;
namespace qa = quarn_client::window::app;
namespace gts = quarn_gpu::testsupport;

// At most this many frames, or as many as this much time holds once at least the fewest have been
// drawn: lavapipe draws the living world at about 10 frames a second today, and a repetition must stay
// within about two minutes on a loaded machine.
constexpr std::size_t kLivingFrames = 100;
constexpr std::size_t kLivingFewestFrames = 20;
constexpr auto kLivingMeasureFor = 40s;
// The late join's baseline, the first terrain meshes and the first vegetation reply.
constexpr auto kLivingArrival = 90s;

// The shadow layers kept until the sun, the camera's snapped place or what they hold changes.
constexpr std::string_view kLivingRedrawnOnChange[] = {"quarn-game-shadow-terrain-pass",
                                                       "quarn-game-shadow-foliage-pass", "quarn-game-shadow-pass"};

double living_seconds(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

float living_percentile(std::vector<float> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// The host's 60 Hz loop on a thread of its own, stopped and joined on destruction.
class LivingServerThread {
public:
    explicit LivingServerThread(Host& host) : m_thread([this, &host] { m_ran = host.run(m_stop); }) {}
    ~LivingServerThread() {
        m_stop.store(true);
        m_thread.join();
    }
    /// The CPU time the loop's thread has used so far, seconds.
    double cpu_seconds() {
        clockid_t clock{};
        if (pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0)
            return 0;
        return living_seconds(clock);
    }

private:
    std::atomic<bool> m_stop{false};
    std::expected<void, HostError> m_ran;
    std::thread m_thread;
};

// Wraps the application of the run: waits for terrain and plants, then measures its frames and
// closes the window.
class LivingBenchFrames final : public qw::ApplicationHandler {
public:
    LivingBenchFrames(qw::ApplicationHandler& app, LivingServerThread& server) : m_app(app), m_server(server) {}

    void resumed(qw::ActiveEventLoop& loop) override { m_app.resumed(loop); }
    void window_event(qw::ActiveEventLoop& loop, qw::WindowId window, const qw::WindowEvent& event) override {
        m_window = window;
        m_app.window_event(loop, window, event);
    }
    void device_event(qw::ActiveEventLoop& loop, const qw::DeviceEvent& event) override {
        m_app.device_event(loop, event);
    }
    void user_event(qw::ActiveEventLoop& loop) override { m_app.user_event(loop); }
    void about_to_wait(qw::ActiveEventLoop& loop) override {
        step(loop);
        if (!loop.exiting())
            m_app.about_to_wait(loop);
    }

    std::vector<float> handler_ms, acquire_ms, other_ms, scene_ms, shadow_ms, opaque_ms;
    double process_cpu_s = 0, server_cpu_s = 0, main_cpu_s = 0, wall_s = 0;
    /// The device's counts when the measured frames began and ended.
    gts::DeviceReading device_began, device_ended;
    /// From the loop's start to terrain and plants on screen: the late join, its meshes and the first plants.
    double arrival_s = 0;
    std::uint64_t terrain_chunks = 0, foliage_instances = 0;
    std::string failure;

private:
    void close(qw::ActiveEventLoop& loop) {
        m_done = true;
        m_app.window_event(loop, m_window, qw::events::CloseRequested{});
    }

    void step(qw::ActiveEventLoop& loop) {
        if (m_done)
            return;
        auto& app = dynamic_cast<qa::InteractiveApp&>(m_app);
        const auto now = std::chrono::steady_clock::now();
        if (!m_measuring) {
            if (now > m_deadline) {
                failure = "the terrain and plants did not arrive in time";
                return close(loop);
            }
            const qw::WindowRenderer* renderer = app.renderer();
            if (!renderer || app.frame().frames < 10)
                return;
            const auto& scene = renderer->scene();
            if (scene.mesh_stats().terrain_chunk_meshes == 0 || scene.foliage().count() == 0)
                return;
            m_measuring = true;
            m_frames = app.frame().frames;
            m_began = now;
            arrival_s = std::chrono::duration<double>(now - m_opened).count();
            m_process_cpu = living_seconds(CLOCK_PROCESS_CPUTIME_ID);
            m_server_cpu = m_server.cpu_seconds();
            m_main_cpu = gts::thread_cpu_s();
            device_began = gts::read_device(*renderer->device_handle());
            return;
        }
        if (app.frame().frames == m_frames)
            return;
        m_frames = app.frame().frames;
        handler_ms.push_back(app.frame().handler_ms.samples().back());
        acquire_ms.push_back(app.frame().waits_ms.samples().back()[0]);
        // The handler less acquisition and presentation: the client's own work in the frame.
        other_ms.push_back(app.frame().other_ms.samples().back());
        // The pass timings arrive a few frames late; each frame reads the newest.
        const auto& scene = app.renderer()->scene();
        if (const auto* passes = std::get_if<quarn_render::PassTimes>(&scene.gpu_pass_times())) {
            scene_ms.push_back(static_cast<float>(passes->shadow + passes->opaque + passes->tone));
            shadow_ms.push_back(static_cast<float>(passes->shadow));
            opaque_ms.push_back(static_cast<float>(passes->opaque));
        }
        const bool enough = handler_ms.size() == kLivingFrames ||
                            (handler_ms.size() >= kLivingFewestFrames && now - m_began >= kLivingMeasureFor);
        if (!enough)
            return;
        process_cpu_s = living_seconds(CLOCK_PROCESS_CPUTIME_ID) - m_process_cpu;
        server_cpu_s = m_server.cpu_seconds() - m_server_cpu;
        main_cpu_s = gts::thread_cpu_s() - m_main_cpu;
        device_ended = gts::read_device(*app.renderer()->device_handle());
        wall_s = std::chrono::duration<double>(now - m_began).count();
        terrain_chunks = scene.mesh_stats().terrain_chunk_meshes;
        foliage_instances = scene.foliage().count();
        close(loop);
    }

    qw::ApplicationHandler& m_app;
    LivingServerThread& m_server;
    qw::WindowId m_window{};
    std::uint32_t m_frames = 0;
    bool m_measuring = false;
    bool m_done = false;
    double m_process_cpu = 0, m_server_cpu = 0, m_main_cpu = 0;
    std::chrono::steady_clock::time_point m_began;
    std::chrono::steady_clock::time_point m_opened = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_deadline = m_opened + kLivingArrival;
};

qa::InteractiveHooks living_quiet_hooks() {
    qa::InteractiveHooks h = qa::InteractiveHooks::real();
    h.out = [](std::string_view) {};
    h.err = [](std::string_view) {};
    // Default settings at the measured size, whatever the environment says.
    h.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUARN_WINDOW_SIZE")
            return "1280x720";
        return std::nullopt;
    };
    h.load_bindings = [] { return qw::KeyBindings::defaults(); };
    h.save_bindings = [](const qw::KeyBindings&) {};
    return h;
}

void BM_living_interactive_frame(benchmark::State& state) {
    // The window system allows one loop per process; repetitions share it.
    static const auto loop = qw::EventLoop::create();
    if (!loop) {
        state.SkipWithError(("no display: " + loop.error().message()).c_str());
        return;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("living-bench-" + std::to_string(::getpid()));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir, ignored);
    HostOptions options;
    options.arena.seed = 1;
    options.files = {dir / "server.fp", dir / "join.token", dir / "server.addr"};
    auto host = Host::start(options, [](std::string_view) {});
    if (!host) {
        state.SkipWithError(host.error().message().c_str());
        return;
    }
    std::optional<LivingBenchFrames> frames;
    std::expected<void, qw::ClientRunError> result;
    double server_ticks = 0, server_s = 0;
    {
        const auto began = std::chrono::steady_clock::now();
        LivingServerThread server(**host);
        // The program's own preparation of its command line.
        const std::vector<std::string> argv = {"brimlet-client",
                                               "--connect",
                                               quarn_server::address_text((*host)->endpoint().address()),
                                               "--server-fingerprint",
                                               options.files.fingerprint_file.string(),
                                               "--join-token-file",
                                               options.files.join_token_file.string(),
                                               "--late-join",
                                               "--interactive",
                                               "--uncapped"};
        auto parsed = brimlet_client::parse_args(argv);
        auto* args = std::get_if<brimlet_client::Args>(&parsed);
        if (!args) {
            state.SkipWithError(std::get<brimlet_client::ParseExit>(parsed).err.c_str());
            return;
        }
        auto launch = brimlet_client::prepare_interactive(*args, brimlet_client::PrepareHooks::real());
        if (!launch) {
            state.SkipWithError(launch.error().message().c_str());
            return;
        }
        launch->content.audio.reset();
        auto inputs = brimlet_client::interactive_run_inputs(std::move(*launch));
        if (!inputs) {
            state.SkipWithError(inputs.error().message().c_str());
            return;
        }
        inputs->settings.process_record_path = dir / "client.jsonl";
        qa::RunHooks hooks;
        hooks.journals.folder = dir;
        hooks.journals.console = [](std::string_view) {};
        hooks.app = living_quiet_hooks();
        auto shared = quarn_client::InteractiveShared::create(hooks.journals);
        qa::LoopDriver driver = qa::glfw_loop_driver(**loop);
        driver.run = [&, real = driver.run](qw::ApplicationHandler& app) {
            frames.emplace(app, server);
            return real(*frames);
        };
        for (auto _ : state) {
            result = qa::run_interactive_on(std::move(driver), shared, std::move(*inputs), std::move(hooks));
            if (frames && !frames->handler_ms.empty())
                state.SetIterationTime((frames->device_ended.queue_cpu_s - frames->device_began.queue_cpu_s) /
                                       static_cast<double>(frames->handler_ms.size()));
        }
        server_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    server_ticks = static_cast<double>((*host)->counters().ticks);
    host->reset();
    std::filesystem::remove_all(dir, ignored);
    if (!result) {
        state.SkipWithError(result.error().message().c_str());
        return;
    }
    if (!frames || !frames->failure.empty()) {
        state.SkipWithError(frames ? frames->failure.c_str() : "the loop did not run");
        return;
    }
    if (frames->handler_ms.size() < kLivingFewestFrames) {
        // The session ended first: what was measured is not the figure asked for.
        state.SkipWithError(("the session ended after " + std::to_string(frames->handler_ms.size()) + " frames").c_str());
        return;
    }
    const auto n = static_cast<double>(frames->handler_ms.size());
    const float p50 = living_percentile(frames->handler_ms, 0.50);
    state.counters["frames"] = n;
    state.counters["handler_p50_ms"] = p50;
    state.counters["handler_p99_ms"] = living_percentile(frames->handler_ms, 0.99);
    state.counters["acquire_p50_ms"] = living_percentile(frames->acquire_ms, 0.50);
    state.counters["other_p50_ms"] = living_percentile(frames->other_ms, 0.50);
    state.counters["other_p99_ms"] = living_percentile(frames->other_ms, 0.99);
    state.counters["arrival_s"] = frames->arrival_s;
    state.counters["fps"] = 1000.0 / std::max(p50, 0.001f);
    state.counters["wall_fps"] = n / std::max(frames->wall_s, 1e-9);
    // The process's CPU time per frame: every thread's, the rasterizer's per-pixel lighting and the
    // light cache's passes most of it, the server's thread included (its share beside it).
    state.counters["process_cpu_ms"] = frames->process_cpu_s * 1000.0 / n;
    state.counters["server_cpu_ms"] = frames->server_cpu_s * 1000.0 / n;
    // The main thread's own work: the event loop, the frame's preparation and its recording.
    state.counters["main_cpu_ms"] = frames->main_cpu_s * 1000.0 / n;
    state.counters["main_cpu_fps"] = n / std::max(frames->main_cpu_s, 1e-9);
    for (const auto& [name, value] :
         gts::per_frame_figures(frames->device_began, frames->device_ended, n, frames->wall_s, kLivingRedrawnOnChange))
        state.counters[name] = value;
    if (!frames->scene_ms.empty()) {
        state.counters["scene_gpu_ms"] = living_percentile(frames->scene_ms, 0.50);
        state.counters["shadow_ms"] = living_percentile(frames->shadow_ms, 0.50);
        state.counters["opaque_ms"] = living_percentile(frames->opaque_ms, 0.50);
    }
    state.counters["terrain_chunks"] = static_cast<double>(frames->terrain_chunks);
    state.counters["foliage_instances"] = static_cast<double>(frames->foliage_instances);
    state.counters["server_tick_hz"] = server_ticks / std::max(server_s, 1e-9);
}
BENCHMARK(BM_living_interactive_frame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace brimlet_server
