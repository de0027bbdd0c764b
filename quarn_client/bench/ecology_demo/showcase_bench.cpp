// The showcase's per-frame CPU work: the drawable cubes of a grown scene and a whole frame on a
// recording renderer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <brimlet/ecology_scene.hpp>
#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>

namespace {

using quarn_client::ecology_demo::Clock;
using quarn_client::ecology_demo::ClientRunError;
using quarn_client::ecology_demo::EcologyShowcaseApp;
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
    if (!app || app->state.trees.empty() || app->state.trees.begin()->second.grown == 0) {
        state.SkipWithError("the showcase tree did not grow");
        return;
    }
    for (auto _ : state) {
        app->rebuild_cubes();
        benchmark::DoNotOptimize(app->cubes.data());
    }
    state.counters["cubes"] = static_cast<double>(app->cubes.size());
    state.counters["wood_cells"] = static_cast<double>(app->state.trees.begin()->second.grown);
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
    for (int i = 0; i < 10 && app->world->bodies().empty(); ++i)
        (void)app->world->tick();
    if (app->world->bodies().empty()) {
        state.SkipWithError("no body in the scene");
        return;
    }
    win::ScriptedEventLoop loop;
    app->resumed(loop);
    app->paused = true;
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
    state.counters["bodies"] = static_cast<double>(app->world->bodies().size());
    state.counters["cubes"] = static_cast<double>(app->cubes.size());
}
BENCHMARK(BM_showcase_frame_cpu)->Unit(benchmark::kMicrosecond);

} // namespace
