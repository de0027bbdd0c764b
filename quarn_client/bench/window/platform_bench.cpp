// The window platform's costs: one cleared frame on a real surface, and the scripted dispatch.

#include <benchmark/benchmark.h>

#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_client/window/platform/offline_host.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>
#include <quarn_render/headless_device.hpp>

#include "bench_event_loop.hpp"

namespace quarn_client::window {
namespace {

// Gives the scripted loop a handler that does next to nothing, so the measured time is mostly the
// dispatch itself. The running sum depends on the event contents, which gives the benchmark a
// result to keep alive.
class PlatformBenchCounter final : public ApplicationHandler {
public:
    void resumed(ActiveEventLoop& loop) override { (void)loop.create_window({"quarn bench", {64, 64}}); }
    void window_event(ActiveEventLoop&, WindowId, const WindowEvent& event) override {
        // Other kinds of event leave the sum alone but still raise the count.
        if (const auto* moved = std::get_if<events::CursorMoved>(&event))
            sum += moved->x;
        ++count;
    }
    double sum = 0;
    std::size_t count = 0;
};

// The x values run from 0 to 999, so a full pass over the script adds 499500 to the sum. The
// handler outlives the loops, and its totals therefore build up across iterations.
void BM_event_dispatch_1000_scripted(benchmark::State& state) {
    std::vector<ScriptedStep> script;
    for (int i = 0; i < 1000; ++i)
        script.emplace_back(WindowEvent{events::CursorMoved{double(i), double(-i)}});
    PlatformBenchCounter app;
    for (auto _ : state) {
        // A loop is made from the script in each iteration, so its construction is part of the
        // measured time.
        ScriptedEventLoop loop(script);
        loop.run(app);
        benchmark::DoNotOptimize(app.sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_event_dispatch_1000_scripted);

// Opens a 1280 × 720 window with an Immediate surface on the first Vulkan adapter that presents to it.
class PlatformBenchFrame final : public ApplicationHandler {
public:
    // Each step needs the result of the one before it: window, instance, surface, adapter, device,
    // configuration. A failure stores its message and leaves the surface member null, which the
    // benchmark takes as its sign to skip.
    void resumed(ActiveEventLoop& loop) override {
        auto window = loop.create_window({"quarn bench", {1280, 720}});
        if (!window) {
            error = window.error().message();
            return loop.exit();
        }
        m_window = *window;
        auto instance = quarn_gpu::create_vulkan_instance({loop.surface_extensions()});
        if (!instance) {
            error = instance.error().message();
            return loop.exit();
        }
        auto surface = (*instance)->create_surface(m_window->surface_target());
        // A failed surface also yields a null adapter here, so both cases end in the one message
        // below.
        auto adapter = surface ? (*instance)->request_adapter(**surface) : nullptr;
        if (!adapter) {
            error = "no adapter presents to the window";
            return loop.exit();
        }
        auto device = adapter->request_device("quarn-bench-device", quarn_gpu::Features::None,
                                              quarn_render::headless_limits());
        if (!device) {
            error = device.error().message();
            return loop.exit();
        }
        auto caps = (*surface)->capabilities(*adapter);
        quarn_gpu::SurfaceConfiguration config;
        config.format = *quarn_gpu::preferred_surface_format(caps.formats);
        config.width = 1280;
        config.height = 720;
        config.present_mode = quarn_gpu::PresentMode::Immediate;
        if (auto configured = (*surface)->configure(*device, config); !configured) {
            error = configured.error().message();
            return loop.exit();
        }
        // The locals hide the members of the same name, hence the explicit this. Both members are
        // set only after configuring has worked, so a non-null surface implies a device as well.
        this->surface = *surface;
        this->device = *device;
        // Success leaves the loop too: the benchmark draws its frames after run has returned.
        loop.exit();
    }
    void window_event(ActiveEventLoop&, WindowId, const WindowEvent&) override {}

    std::string error;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<quarn_gpu::Surface> surface;
    std::shared_ptr<quarn_gpu::Device> device;
};

// The process's one event loop and the window set up on it, kept across the benchmark's runs.
PlatformBenchFrame& platform_bench_frame() {
    // The initialiser runs on the first call only. A failed set-up is kept as well, so later calls
    // return the same error without trying the display again.
    static PlatformBenchFrame frame = [] {
        PlatformBenchFrame made;
        auto loop = bench_event_loop();
        if (!loop)
            made.error = "no display: " + loop.error();
        else
            (void)(*loop)->run(made);
        return made;
    }();
    return frame;
}

void BM_offline_clear_frame_1280x720(benchmark::State& state) {
    PlatformBenchFrame& frame = platform_bench_frame();
    if (!frame.surface) {
        state.SkipWithError(frame.error.c_str());
        return;
    }
    quarn_gpu::SubmissionIndex previous = 0;
    for (auto _ : state) {
        // Waits up to a second for an image. On any status but success the surface is configured
        // again with its current settings and the iteration ends without a submission, leaving
        // previous as it was.
        auto acquired = frame.surface->acquire(std::chrono::seconds(1));
        if (acquired.status != quarn_gpu::AcquireStatus::Success) {
            (void)frame.surface->configure(frame.device, *frame.surface->configuration());
            continue;
        }
        auto encoder = frame.device->create_command_encoder("quarn-clear-encoder");
        quarn_gpu::RenderPassDesc pass;
        pass.label = "quarn-clear-pass";
        pass.colors.push_back({acquired.texture->create_view(), quarn_gpu::LoadOp::Clear, kOfflineClearColour,
                               quarn_gpu::StoreOp::Store});
        // The pass holds no draws; its load operation does the clearing and the store operation
        // keeps the result for presentation.
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
        quarn_gpu::SubmissionIndex index = frame.device->submit(std::move(encoder));
        frame.surface->present();
        // One frame in flight: the figure is the frame's whole cost, not a queue filling up.
        if (previous != 0)
            (void)frame.device->wait_for(previous);
        // Zero stands for no submission yet, so the first frame skips the wait, the second waits
        // for the first, and the third for the second.
        previous = index;
    }
    (void)frame.device->wait();
}
BENCHMARK(BM_offline_clear_frame_1280x720)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace
} // namespace quarn_client::window
