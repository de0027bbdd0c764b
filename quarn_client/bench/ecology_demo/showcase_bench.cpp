// The showcase's per-frame costs: the drawable cubes of a grown scene, a whole frame on a recording
// renderer, and the frames of the real window on lavapipe (under Xvfb) as a person sees them.
// The window benchmark skips when no display can be opened.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string_view>
#include <vector>

#include <brimlet/ecology_scene.hpp>
#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>
#include <quarn_gpu/testsupport/frame_figures.hpp>

#include <sys/resource.h>

#include "../../tests/ecology_demo/showcase_test_access.hpp"
#include "../window/bench_event_loop.hpp"

namespace {

using quarn_client::ecology_demo::Clock;
using quarn_client::ecology_demo::ClientRunError;
using quarn_client::ecology_demo::EcologyShowcaseApp;
using quarn_client::ecology_demo::EcologyShowcaseAppTestAccess;
using quarn_client::ecology_demo::ShowcaseHooks;
using quarn_client::ecology_demo::ShowcaseRenderer;
namespace win = quarn_client::window;

class ShowcaseBenchRenderer final : public ShowcaseRenderer {
public:
    win::FrameAcquire prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> cubes) override {
        if (cubes)
            uploaded += cubes->size();
        return win::PreparedFrame{};
    }
    std::expected<void, ClientRunError> render_frame(win::PreparedFrame, const win::FrameInputs& inputs) override {
        benchmark::DoNotOptimize(inputs.panel->status.data());
        return {};
    }
    std::expected<void, ClientRunError> resize(win::PhysicalSize) override { return {}; }
    std::uint64_t uploaded = 0;
};

// The scene after 30 one-second ecology steps, its growth committed tick by tick.
std::unique_ptr<EcologyShowcaseApp> showcase_bench_grown(ShowcaseHooks hooks = {}) {
    auto app = EcologyShowcaseApp::start(brimlet::ecology_scene::build_ecology_scene(), std::move(hooks));
    if (!app)
        return nullptr;
    for (int i = 0; i < 30; ++i)
        (*app)->advance_ecology(1000);
    return std::move(*app);
}

void BM_showcase_rebuild_cubes(benchmark::State& state) {
    auto app = showcase_bench_grown();
    if (!app || app->ecology().state().trees.empty() || app->ecology().state().trees.begin()->second.grown == 0) {
        state.SkipWithError("the showcase tree did not grow");
        return;
    }
    for (auto _ : state) {
        app->rebuild_cubes();
        benchmark::DoNotOptimize(app->cubes().list().data());
    }
    state.counters["cubes"] = static_cast<double>(app->cubes().list().size());
    state.counters["wood_cells"] = static_cast<double>(app->ecology().state().trees.begin()->second.grown);
}
BENCHMARK(BM_showcase_rebuild_cubes)->Unit(benchmark::kMicrosecond);

void BM_showcase_frame_cpu(benchmark::State& state) {
    Clock::time_point now{};
    ShowcaseHooks hooks;
    hooks.clock = [&now] { return now; };
    hooks.make_renderer = [](std::shared_ptr<win::Window>, win::ActiveEventLoop&, const quarn_render::SceneLighting&,
                             std::vector<quarn_render::Material>)
        -> std::expected<std::unique_ptr<ShowcaseRenderer>, ClientRunError> {
        return std::make_unique<ShowcaseBenchRenderer>();
    };
    auto app = showcase_bench_grown(std::move(hooks));
    if (!app) {
        state.SkipWithError("the showcase did not start");
        return;
    }
    // Cutting the root leaves the trunk without support: it falls as a body.
    app->handle_key(win::KeyCode::KeyX);
    for (int i = 0; i < 10 && app->world().bodies().empty(); ++i)
        (void)EcologyShowcaseAppTestAccess::world(*app).tick();
    if (app->world().bodies().empty()) {
        state.SkipWithError("no body in the scene");
        return;
    }
    win::ScriptedEventLoop loop;
    app->resumed(loop);
    app->handle_key(win::KeyCode::Space);  // paused
    std::vector<double> frame_us;
    frame_us.reserve(1 << 16);
    for (auto _ : state) {
        now += std::chrono::nanoseconds{16'666'668};
        const auto t0 = std::chrono::steady_clock::now();
        app->frame(loop);
        frame_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(frame_us.begin(), frame_us.end());
    if (!frame_us.empty())
        state.counters["p99_us"] = frame_us[std::min(frame_us.size() - 1, frame_us.size() * 99 / 100)];
    state.counters["bodies"] = static_cast<double>(app->world().bodies().size());
    state.counters["cubes"] = static_cast<double>(app->cubes().list().size());
}
BENCHMARK(BM_showcase_frame_cpu)->Unit(benchmark::kMicrosecond);

// CPU seconds of every thread of the process: on a software device mostly the drawing's own cost,
// which a loaded machine stretches less than the wall time.
double showcase_bench_process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The shadow layers kept until the sun, the camera's snapped place or what they hold changes.
constexpr std::string_view kShowcaseRedrawnOnChange[] = {"quarn-game-shadow-terrain-pass",
                                                         "quarn-game-shadow-foliage-pass", "quarn-game-shadow-pass"};

// Frames before the measured ones (the first fill the shadow layers), and the measured ones.
constexpr std::size_t kShowcaseWarmFrames = 5;
constexpr std::size_t kShowcaseMeasuredFrames = 40;

// Forwards every event to the showcase and times its redraws: a frame is the time from one redraw's
// start to the next one's, so the GPU work that a frame leaves in flight is counted too. Over the
// same frames it reads the main thread's CPU time and the device's counts. The window is closed
// after the measured frames.
class ShowcaseBenchFrames final : public win::ApplicationHandler {
public:
    ShowcaseBenchFrames(EcologyShowcaseApp& app, const quarn_gpu::Device* const& device)
        : m_app(app), m_device(device) {}

    void resumed(win::ActiveEventLoop& loop) override { m_app.resumed(loop); }
    void window_event(win::ActiveEventLoop& loop, win::WindowId id, const win::WindowEvent& event) override {
        m_window = id;
        if (std::holds_alternative<win::events::RedrawRequested>(event))
            count(std::chrono::steady_clock::now());
        m_app.window_event(loop, id, event);
    }
    void device_event(win::ActiveEventLoop& loop, const win::DeviceEvent& event) override {
        m_app.device_event(loop, event);
    }
    void about_to_wait(win::ActiveEventLoop& loop) override {
        if (frame_ms.size() == kShowcaseMeasuredFrames && !m_closed) {
            m_closed = true;
            m_app.window_event(loop, m_window, win::events::CloseRequested{});
            return;
        }
        m_app.about_to_wait(loop);
    }

    std::vector<double> frame_ms;
    double cpu_s = 0, main_cpu_s = 0;
    quarn_gpu::testsupport::DeviceReading device_began, device_ended;

private:
    void count(std::chrono::steady_clock::time_point now) {
        namespace gts = quarn_gpu::testsupport;
        ++m_redraws;
        if (m_redraws == kShowcaseWarmFrames + 1) {
            m_cpu_start = showcase_bench_process_cpu_s();
            m_main_start = gts::thread_cpu_s();
            if (m_device)
                device_began = gts::read_device(*m_device);
        } else if (m_redraws > kShowcaseWarmFrames + 1 && frame_ms.size() < kShowcaseMeasuredFrames) {
            frame_ms.push_back(std::chrono::duration<double, std::milli>(now - m_last).count());
            if (frame_ms.size() == kShowcaseMeasuredFrames) {
                cpu_s = showcase_bench_process_cpu_s() - m_cpu_start;
                main_cpu_s = gts::thread_cpu_s() - m_main_start;
                if (m_device)
                    device_ended = gts::read_device(*m_device);
            }
        }
        m_last = now;
    }

    EcologyShowcaseApp& m_app;
    // Set once the window's renderer exists.
    const quarn_gpu::Device* const& m_device;
    win::WindowId m_window{};
    std::size_t m_redraws = 0;
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_last{};
    double m_cpu_start = 0, m_main_start = 0;
};

double showcase_bench_percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// The showcase window as the program opens it (1440 × 900, the real world, renderer and clock),
// its tree grown for 30 s and the ecology live. On lavapipe the wall time of a frame is bound by
// the per-pixel lighting on the rasterizer threads; each repetition's time is instead the CPU time
// per frame of the device's queue thread, which prepares every pass for the rasterizer, with the
// main thread's and the whole process's CPU time and what each pass draws per frame as counters,
// and the wall time's p50 and p99 beside them.
void BM_showcase_window_frame(benchmark::State& state) {
    auto loop = quarn_client::window::bench_event_loop();
    if (!loop) {
        state.SkipWithError(("no display: " + loop.error()).c_str());
        return;
    }
    const quarn_gpu::Device* device = nullptr;
    ShowcaseHooks hooks;
    hooks.make_renderer = [&device, real = ShowcaseHooks::real().make_renderer](
                              std::shared_ptr<win::Window> window, win::ActiveEventLoop& loop,
                              const quarn_render::SceneLighting& lighting, std::vector<quarn_render::Material> materials) {
        auto made = real(std::move(window), loop, lighting, std::move(materials));
        if (made)
            device = (*made)->device();
        return made;
    };
    auto app = showcase_bench_grown(std::move(hooks));
    if (!app) {
        state.SkipWithError("the showcase did not start");
        return;
    }
    ShowcaseBenchFrames frames(*app, device);
    const double n = static_cast<double>(kShowcaseMeasuredFrames);
    for (auto _ : state) {
        if (auto ran = (*loop)->run(frames); !ran) {
            state.SkipWithError(ran.error().message().c_str());
            return;
        }
        if (app->run_error()) {
            state.SkipWithError(app->run_error()->message().c_str());
            return;
        }
        if (frames.frame_ms.size() < kShowcaseMeasuredFrames || device == nullptr) {
            state.SkipWithError("the window closed before its frames were drawn");
            return;
        }
        state.SetIterationTime((frames.device_ended.queue_cpu_s - frames.device_began.queue_cpu_s) / n);
    }
    const double p50 = showcase_bench_percentile(frames.frame_ms, 0.5);
    state.counters["fps"] = 1000.0 / std::max(p50, 0.001);
    state.counters["wall_p50_ms"] = p50;
    state.counters["wall_p90_ms"] = showcase_bench_percentile(frames.frame_ms, 0.9);
    state.counters["wall_p99_ms"] = showcase_bench_percentile(frames.frame_ms, 0.99);
    // Every thread's CPU time, the rasterizer's per-pixel lighting most of it.
    state.counters["process_cpu_ms"] = frames.cpu_s * 1000.0 / n;
    state.counters["main_cpu_ms"] = frames.main_cpu_s * 1000.0 / n;
    state.counters["main_cpu_fps"] = n / std::max(frames.main_cpu_s, 1e-9);
    double wall_ms = 0;
    for (double ms : frames.frame_ms)
        wall_ms += ms;
    for (const auto& [name, value] : quarn_gpu::testsupport::per_frame_figures(
             frames.device_began, frames.device_ended, n, wall_ms / 1000.0, kShowcaseRedrawnOnChange))
        state.counters[name] = value;
    state.counters["cubes"] = static_cast<double>(app->cubes().list().size());
}
BENCHMARK(BM_showcase_window_frame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
