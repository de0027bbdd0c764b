// The GLFW window system with lavapipe under Xvfb. Every test here shares the process's one event
// loop and skips when no display can be opened.

#include <quarn_client/window/platform/glfw_event_loop.hpp>

#include <atomic>
#include <cstring>
#include <thread>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <quarn_client/window/platform/offline_host.hpp>
#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_render/headless_device.hpp>

namespace quarn_client::window {
namespace {

// The static makes the loop on the first call and keeps the result, success or failure, for the
// rest of the process, because a second creation is refused. Callers get a borrowed pointer and
// must not delete it.
std::expected<EventLoop*, std::string> shared_loop() {
    static auto loop = EventLoop::create();
    if (!loop)
        return std::unexpected(loop.error().message());
    return loop->get();
}

// Expands to several statements that declare names in the enclosing scope, so it belongs at the
// top level of a test body, not under an unbraced if. The skip returns from the function it stands
// in, which is why this is a macro and not a helper function.
#define QUARN_NEED_DISPLAY(loop_var)                                                                \
    auto loop_var##_or = shared_loop();                                                             \
    if (!loop_var##_or)                                                                             \
        GTEST_SKIP() << "no display: " << loop_var##_or.error();                                    \
    EventLoop& loop_var = **loop_var##_or

// Draws frames into a small window: acquire, clear, present, reading the last image back.
class GlfwFrames final : public ApplicationHandler {
public:
    // Each step needs the one before: the window gives the surface its target, the surface picks
    // the adapter, and the adapter makes the device that configures the surface. A failed
    // assertion returns from this callback only, not from the test, so set_up is written last and
    // the test checks it after the run.
    void resumed(ActiveEventLoop& loop) override {
        auto window = loop.create_window({"quarn test", {160, 120}});
        ASSERT_TRUE(window) << window.error().message();
        m_window = *window;
        // The instance must be made with the extensions the window system names, or no surface
        // could be created from the window.
        auto instance = quarn_gpu::create_vulkan_instance({loop.surface_extensions()});
        ASSERT_TRUE(instance) << instance.error().message();
        auto surface = (*instance)->create_surface(m_window->surface_target());
        ASSERT_TRUE(surface) << surface.error().message();
        m_surface = *surface;
        adapter = (*instance)->request_adapter(*m_surface);
        ASSERT_NE(adapter, nullptr);
        auto device = adapter->request_device("quarn-test-device", quarn_gpu::Features::None,
                                              quarn_render::headless_limits());
        ASSERT_TRUE(device) << device.error().message();
        this->device = *device;
        caps = m_surface->capabilities(*adapter);
        ASSERT_FALSE(caps.formats.empty());
        config.format = *quarn_gpu::preferred_surface_format(caps.formats);
        // CopySrc is there for draw(), which copies a pixel out of the swapchain image; rendering
        // alone would need only RenderAttachment.
        config.usage = quarn_gpu::TextureUsage::RenderAttachment | quarn_gpu::TextureUsage::CopySrc;
        config.width = 160;
        config.height = 120;
        ASSERT_TRUE(m_surface->configure(this->device, config));
        // Starts the chain of frames: each redraw that does not end the run asks for the next one.
        m_window->request_redraw();
        set_up = true;
    }

    void window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) override {
        if (const auto* resized = std::get_if<events::Resized>(&event)) {
            // A swapchain cannot have an empty side, so the last usable configuration stays and
            // the size is not recorded.
            if (resized->size.width == 0 || resized->size.height == 0)
                return;
            config.width = resized->size.width;
            config.height = resized->size.height;
            EXPECT_TRUE(m_surface->configure(device, config));
            resizes.push_back(resized->size);
            return;
        }
        if (!std::holds_alternative<events::RedrawRequested>(event))
            return;
        // A timeout falls through both branches below: nothing is drawn or reconfigured, and the
        // redraw requested at the end tries again.
        auto acquired = m_surface->acquire(std::chrono::seconds(5));
        if (acquired.status == quarn_gpu::AcquireStatus::Success) {
            draw(*acquired.texture);
        } else if (acquired.status != quarn_gpu::AcquireStatus::Timeout) {
            // Suboptimal, outdated or lost: the window changed under the swapchain.
            acquired.texture.reset();
            // The image is let go first, because configuring replaces the swapchain it belongs to.
            // No frame is counted for this round.
            EXPECT_TRUE(m_surface->configure(device, config));
        }
        // The count can stay at 10 over several redraws when an acquisition yields no image, so
        // the flag keeps the size from being requested twice.
        if (frames.size() == 10 && !resize_asked) {
            resize_asked = true;
            m_window->request_inner_size({960, 540});
        }
        // The resize event alone is not enough: the run goes on until a frame has really been
        // drawn at the latest reported size.
        if (frames.size() >= 10 && !resizes.empty() && frames.back() == resizes.back())
            return loop.exit();
        // Bounds the run when the window never takes the new size; the size checks in the test
        // then report it.
        if (frames.size() > 200)
            return loop.exit();
        m_window->request_redraw();
    }

    // Clears the image, copies one texel into a buffer, submits and presents, then waits for the
    // copy to arrive. The copy is recorded in the same encoder after the pass, so it sees the
    // cleared colour, and it is submitted before the present gives the image back.
    void draw(quarn_gpu::Texture& texture) {
        auto encoder = device->create_command_encoder("quarn-clear-encoder");
        quarn_gpu::RenderPassDesc pass;
        pass.label = "quarn-clear-pass";
        pass.colors.push_back({texture.create_view(), quarn_gpu::LoadOp::Clear, kOfflineClearColour,
                               quarn_gpu::StoreOp::Store});
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
        // The copy is 1 x 1 texel, so of the 256 bytes only the first 4 are mapped and read below.
        auto readback = device->create_buffer({"quarn-test-readback", 256, quarn_gpu::BufferUsage::MapRead |
                                                                            quarn_gpu::BufferUsage::CopyDst});
        encoder->copy_texture_to_buffer({texture.shared_from_this(), 0, 0, 0}, {readback, 0, 256, 1}, 1, 1);
        device->submit(std::move(encoder));
        m_surface->present();
        // The size comes from the acquired texture and not from config, so the list shows what the
        // swapchain delivered.
        frames.push_back({texture.width(), texture.height()});
        // The callback has nothing to do because the wait that follows completes the mapping; the
        // range may be read only after it.
        device->map_async(readback, quarn_gpu::MapMode::Read, 0, 4, [](auto) {});
        ASSERT_TRUE(device->wait());
        auto bytes = readback->mapped_range(0, 4);
        ASSERT_TRUE(bytes);
        // The bytes have to be copied out before the unmap, which ends access to the mapped range.
        std::memcpy(pixel.data(), bytes->data(), 4);
        readback->unmap();
        pixel_format = texture.format();
    }

    // Stays false if any assertion in resumed() fails, so the test can stop before it touches
    // members that were never filled.
    bool set_up = false;
    bool resize_asked = false;
    std::shared_ptr<quarn_gpu::Adapter> adapter;
    std::shared_ptr<quarn_gpu::Device> device;
    quarn_gpu::SurfaceCapabilities caps;
    // Kept between events: a resize changes only width and height, and a reconfigure after a
    // failed acquisition uses the values as they stand.
    quarn_gpu::SurfaceConfiguration config;
    std::vector<PhysicalSize> frames;
    std::vector<PhysicalSize> resizes;
    // Overwritten by each frame, so after the run it holds the top left texel of the last one.
    std::array<std::uint8_t, 4> pixel{};
    quarn_gpu::TextureFormat pixel_format{};
    std::shared_ptr<Window> m_window;
    // Declared after the window and therefore destroyed before it, as the surface was made from
    // that window.
    std::shared_ptr<quarn_gpu::Surface> m_surface;
};

TEST(GlfwWindow, TenClearedFramesThenAResizedSwapchainWithoutValidationErrors) {
    // Has to come before the run, since resumed() creates the Vulkan instance during it.
    quarn_gpu::testsupport::request_validation_layers();
    QUARN_NEED_DISPLAY(loop);
    GlfwFrames app;
    ASSERT_TRUE(loop.run(app));
    ASSERT_TRUE(app.set_up);
    // Lavapipe under Xvfb.
    EXPECT_EQ(app.caps.formats.front(), quarn_gpu::TextureFormat::Bgra8UnormSrgb);
    EXPECT_EQ(app.caps.present_modes.size(), 4u);
    EXPECT_TRUE(has(app.caps.usages, quarn_gpu::TextureUsage::CopySrc));
    EXPECT_GE(app.caps.min_image_count, 2u);
    // Ten frames at the first size and at least one after the resize.
    ASSERT_GE(app.frames.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(app.frames[i], (PhysicalSize{160, 120})) << i;
    EXPECT_EQ(app.frames.back(), (PhysicalSize{960, 540}));
    // (0.025, 0.04, 0.08) encoded as sRGB bytes, in BGRA order.
    ASSERT_EQ(app.pixel_format, quarn_gpu::TextureFormat::Bgra8UnormSrgb);
    // The sRGB curve takes 0.08 to about 0.313, and 0.313 x 255 gives 80 for blue; 0.04 gives 56
    // and 0.025 gives 44. Alpha is not curved, so 1 becomes 255. The tolerance of 1 below leaves
    // room for rounding.
    const std::array<int, 4> expected{80, 56, 44, 255};
    for (std::size_t c = 0; c < 4; ++c)
        EXPECT_NEAR(app.pixel[c], expected[c], 1) << c;
    // The surface goes first and the device then finishes its work, so that messages raised by the
    // teardown are in the counts read below.
    app.m_surface.reset();
    ASSERT_TRUE(app.device->wait());
    EXPECT_EQ(app.device->validation_errors(), 0u);
    EXPECT_EQ(app.device->validation_warnings(), 0u);
}

// Opens one window, hands it to the test's own hook and counts what the loop delivers. The hooks
// are optional; an empty one is skipped. Each callback looks at exiting() before it does anything
// else, so after_exit counts calls that arrive once an exit was already asked for, and not the
// call that asks for it.
class GlfwOneShot final : public ApplicationHandler {
public:
    std::function<void(ActiveEventLoop&, Window&)> on_resume;
    std::function<void(ActiveEventLoop&)> on_idle;
    void resumed(ActiveEventLoop& loop) override {
        auto made = loop.create_window({"quarn test", {64, 48}});
        ASSERT_TRUE(made) << made.error().message();
        window = *made;
        if (on_resume)
            on_resume(loop, *window);
    }
    void window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) override {
        if (loop.exiting())
            ++after_exit;
        if (std::holds_alternative<events::RedrawRequested>(event)) {
            ++redraws;
            if (exit_on_redraw)
                loop.exit();
        }
    }
    void user_event(ActiveEventLoop& loop) override {
        if (loop.exiting())
            ++after_exit;
        ++user_events;
    }
    void about_to_wait(ActiveEventLoop& loop) override {
        if (loop.exiting())
            ++after_exit;
        if (on_idle)
            on_idle(loop);
    }
    std::shared_ptr<Window> window;
    bool exit_on_redraw = false;
    int redraws = 0, user_events = 0, after_exit = 0;
};

TEST(GlfwWindow, ACursorGrabIsLockedAndConfinedIsRefused) {
    QUARN_NEED_DISPLAY(loop);
    GlfwOneShot app;
    app.on_resume = [](ActiveEventLoop& active, Window& window) {
        EXPECT_FALSE(window.set_cursor_grab(CursorGrabMode::Confined));
        // A refused mode must leave the earlier one in force.
        EXPECT_EQ(window.cursor_grab(), CursorGrabMode::None);
        auto locked = window.set_cursor_grab(CursorGrabMode::Locked);
        EXPECT_TRUE(locked) << locked.error().message();
        EXPECT_EQ(window.cursor_grab(), CursorGrabMode::Locked);
        EXPECT_TRUE(window.set_cursor_grab(CursorGrabMode::None));
        active.exit();
    };
    ASSERT_TRUE(loop.run(app));
}

// Sides GLFW would take as negative ints, or X11 could not keep, are the window system's error.
class GlfwSizeProbe final : public ApplicationHandler {
public:
    std::vector<PhysicalSize> sizes;
    // The results outlive the run, so the test can examine them afterwards, and the windows that
    // were made stay open until the probe is destroyed.
    std::vector<std::expected<std::shared_ptr<Window>, CreateWindowError>> made;
    void resumed(ActiveEventLoop& loop) override {
        for (const PhysicalSize size : sizes)
            made.push_back(loop.create_window({"quarn test", size}));
        loop.exit();
    }
    void window_event(ActiveEventLoop&, WindowId, const WindowEvent&) override {}
};

TEST(GlfwWindow, SidesPastTheWindowSystemAreRefused) {
    QUARN_NEED_DISPLAY(loop);
    GlfwSizeProbe app;
    // As 32-bit signed ints the first two large sides would read as -1 and -2147483648. 32768 is
    // one past the largest side allowed, and the ordinary last size shows that refusals do not
    // spoil later windows.
    app.sizes = {{4294967295u, 1}, {1, 2147483648u}, {32768, 64}, {64, 48}};
    ASSERT_TRUE(loop.run(app));
    ASSERT_EQ(app.made.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_FALSE(app.made[i].has_value()) << i;
        EXPECT_TRUE(app.made[i].error().is<CreateWindowError::TooLarge>()) << i;
    }
    EXPECT_EQ(app.made[0].error().message(),
              "the window system could not create a window of 4294967295 x 1 pixels (at most 32767 per side)");
    EXPECT_TRUE(app.made[3].has_value()) << app.made[3].error().message();
}

TEST(GlfwWindow, AZeroSideOpensAsOnePixel) {
    QUARN_NEED_DISPLAY(loop);
    GlfwSizeProbe app;
    app.sizes = {{0, 0}, {0, 48}, {64, 0}};
    ASSERT_TRUE(loop.run(app));
    // Only the zero side is raised: 0 x 48 becomes 1 x 48, with the other side kept.
    const PhysicalSize expected[] = {{1, 1}, {1, 48}, {64, 1}};
    ASSERT_EQ(app.made.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(app.made[i].has_value()) << i << ": " << app.made[i].error().message();
        EXPECT_EQ((*app.made[i])->inner_size(), expected[i]) << i;
    }
}

TEST(GlfwWindow, ASecondEventLoopIsRefused) {
    QUARN_NEED_DISPLAY(loop);
    (void)loop;
    // The macro above has already made the process's loop, so this creation is the second one even
    // when the test runs alone.
    auto second = EventLoop::create();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "the window event loop can be created only once per process");
}

TEST(GlfwWindow, AWakeFromAnotherThreadDeliversExactlyOneUserEvent) {
    QUARN_NEED_DISPLAY(loop);
    GlfwOneShot app;
    EventLoopProxy proxy = loop.create_proxy();
    std::thread waker;
    // Ends the run after 10 seconds if the wake-up never arrives, so a lost one fails the count
    // instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    app.on_resume = [&](ActiveEventLoop& active, Window&) {
        // The loop sleeps until the deadline, which leaves the other thread's wake-up to interrupt
        // it.
        active.set_control_flow(ControlFlow::wait_until(deadline));
        waker = std::thread([&] { EXPECT_TRUE(proxy.wake_up()); });
    };
    std::optional<std::chrono::steady_clock::time_point> quiet_until;
    app.on_idle = [&](ActiveEventLoop& active) {
        // Once the wake-up has been taken, 200 ms more of waiting show that nothing else arrives.
        auto now = std::chrono::steady_clock::now();
        // Set once, at the first idle after the event. A wake-up taken at 1 s gives an end at 1.2
        // s, and a later round does not push it back.
        if (app.user_events > 0 && !quiet_until)
            quiet_until = now + std::chrono::milliseconds(200);
        auto until = quiet_until ? std::min(*quiet_until, deadline) : deadline;
        if (now >= until)
            return active.exit();
        // Waits again for the time that is left, since the loop may come round before it is over.
        active.set_control_flow(ControlFlow::wait_until(until));
    };
    ASSERT_TRUE(loop.run(app));
    // The thread uses the proxy by reference, so it must finish before the proxy goes out of
    // scope.
    waker.join();
    EXPECT_EQ(app.user_events, 1);
}

TEST(GlfwWindow, NothingIsDispatchedAfterExit) {
    QUARN_NEED_DISPLAY(loop);
    GlfwOneShot app;
    EventLoopProxy proxy = loop.create_proxy();
    app.exit_on_redraw = true;
    // Leaves a redraw, a resize and a wake-up pending together. The redraw asks for the exit, and
    // after that neither of the others may reach the handler.
    app.on_resume = [&](ActiveEventLoop&, Window& window) {
        window.request_redraw();
        window.request_inner_size({80, 60});
        proxy.wake_up();  // pending with the redraw: not delivered after the exit
    };
    ASSERT_TRUE(loop.run(app));
    EXPECT_EQ(app.redraws, 1);
    EXPECT_EQ(app.user_events, 0);
    EXPECT_EQ(app.after_exit, 0);
}

// A wake-up sent while no run goes on waits for the next run, unless it is dropped as one meant
// for the run that ended: with it kept the next run's first round takes it, dropped that run
// goes on until its own end.
TEST(GlfwWindow, AWakeUpBetweenRunsReachesTheNextRunUnlessDropped) {
    QUARN_NEED_DISPLAY(loop);
    EventLoopProxy proxy = loop.create_proxy();
    // Both rounds use the same process-wide loop. Each one uses up its wake-up, by discarding it
    // or by delivering it to the second run, so none is left over for what follows.
    for (const bool dropped : {true, false}) {
        GlfwOneShot first;
        first.exit_on_redraw = true;
        first.on_resume = [](ActiveEventLoop&, Window& window) { window.request_redraw(); };
        ASSERT_TRUE(loop.run(first));
        // The first run has returned by now, so no handler is there to take this wake-up.
        ASSERT_TRUE(proxy.wake_up());
        if (dropped)
            loop.discard_wake_up();

        GlfwOneShot second;
        int rounds = 0;
        second.on_idle = [&](ActiveEventLoop& active) {
            // The order of the two conditions matters: when the event has come, the count is not
            // touched and rounds stays 0. Without it the idles count 1 to 4 and the fifth ends the
            // run.
            if (second.user_events > 0 || ++rounds == 5)
                return active.exit();
            // Polling keeps the rounds coming; a loop that waited would have no event to wake it
            // when the wake-up was dropped.
            active.set_control_flow(ControlFlow::poll());
        };
        ASSERT_TRUE(loop.run(second));
        EXPECT_EQ(second.user_events, dropped ? 0 : 1) << (dropped ? "dropped" : "kept");
        EXPECT_EQ(rounds, dropped ? 5 : 0) << (dropped ? "dropped" : "kept");
    }
}

} // namespace
} // namespace quarn_client::window
