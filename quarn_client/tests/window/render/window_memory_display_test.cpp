// The window renderer's memory while it presents the scene: the second half of a run of frames to
// a small window may not grow the process by more than a few MiB. A driver that kept a little of
// every frame grew it by about 1 MB a frame. Skips when no display can be opened.

#include <quarn_client/window/render/renderer.hpp>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <quarn_client/window/platform/glfw_event_loop.hpp>

namespace quarn_client::window {
namespace {

constexpr int kMemoryFrames = 240;

// The resident set in KiB, as the kernel counts it.
std::int64_t memory_test_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// Draws the sky and the scene with a camera, once per redraw, and samples the resident set halfway
// and at the end.
class MemoryDisplayApp final : public ApplicationHandler {
public:
    void resumed(ActiveEventLoop& loop) override {
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        loop.set_control_flow(ControlFlow::wait_until(m_deadline));
        auto window = loop.create_window({"quarn memory test", {320, 240}});
        ASSERT_TRUE(window) << window.error().message();
        m_window = *window;
        WindowRendererSetup setup;
        setup.materials.assign(4, quarn_render::Material{{0.45f, 0.3f, 0.2f}, 0.8f, 0, 0, 1, 0});
        setup.diagnostics = [](std::string_view) {};
        auto made = WindowRenderer::create(m_window, loop.surface_extensions(), std::move(setup));
        ASSERT_TRUE(made) << made.error().message();
        renderer = std::move(*made);
        m_window->request_redraw();
    }

    void window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) override {
        if (!std::holds_alternative<events::RedrawRequested>(event) || !renderer)
            return;
        FrameInputs in;
        in.camera = CameraView{{2.75f, 2.0f, 4.0f}, {0.0f, -0.2857f, -1.0f}};
        FrameAcquire acquired = renderer->prepare_frame(std::nullopt, {});
        if (auto* failed = std::get_if<ClientRunError>(&acquired)) {
            ADD_FAILURE() << failed->message();
            return loop.exit();
        }
        if (auto* prepared = std::get_if<PreparedFrame>(&acquired)) {
            auto drawn = renderer->render_frame(std::move(*prepared), in);
            if (!drawn) {
                ADD_FAILURE() << drawn.error().message();
                return loop.exit();
            }
            ++drawn_frames;
            if (drawn_frames == kMemoryFrames / 2)
                halfway_kib = memory_test_rss_kib();
            if (drawn_frames == kMemoryFrames) {
                end_kib = memory_test_rss_kib();
                return loop.exit();
            }
        }
        m_window->request_redraw();
    }

    void about_to_wait(ActiveEventLoop& loop) override {
        if (std::chrono::steady_clock::now() > m_deadline) {
            ADD_FAILURE() << "the frames did not finish in time";
            loop.exit();
        }
    }

    std::unique_ptr<WindowRenderer> renderer;
    int drawn_frames = 0;
    std::int64_t halfway_kib = -1;
    std::int64_t end_kib = -1;

private:
    std::chrono::steady_clock::time_point m_deadline{};
    std::shared_ptr<Window> m_window;
};

TEST(WindowMemoryDisplay, PresentingTheSceneDoesNotGrowTheProcess) {
    auto loop = EventLoop::create();
    if (!loop)
        GTEST_SKIP() << "no display: " << loop.error().message();
    MemoryDisplayApp app;
    ASSERT_TRUE((*loop)->run(app));
    ASSERT_EQ(app.drawn_frames, kMemoryFrames);
    ASSERT_GT(app.halfway_kib, 0);
    // The first half warms every cache and pool; the second may only wobble.
    EXPECT_LT(app.end_kib - app.halfway_kib, 16 * 1024)
        << "halfway " << app.halfway_kib << " KiB, at the end " << app.end_kib << " KiB";
}

} // namespace
} // namespace quarn_client::window
