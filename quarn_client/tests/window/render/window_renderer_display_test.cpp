// The window renderer on a GLFW window with lavapipe under Xvfb: the connecting clear, terrain
// meshed by the rebuild worker, a resize, the uncapped present mode and no validation errors.
// Skips when no display can be opened.

#include <quarn_client/window/render/renderer.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_client/window/bridge/terrain_mesh.hpp>
#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_render/png_image.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "renderer_test_access.hpp"

namespace quarn_client::window {
namespace {

// One captured frame as the screenshot saver received it: RGBA rows without padding, four bytes to
// a pixel, so a shot of 1280 × 720 holds 3,686,400 bytes.
struct DisplayShot {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;

    // Widening y to size_t first keeps the product out of 32-bit arithmetic. In a 1280-wide shot,
    // pixel (640, 360) starts at (360 × 1280 + 640) × 4 = 1,845,760. There is no bounds check, so
    // x must stay below width and y below height.
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

// Runs the scene in steps, one per redraw: the connecting clear, the terrain, then a resize.
class RenderDisplayApp final : public ApplicationHandler {
public:
    // Builds the window and the renderer, then asks for the first redraw. A failed ASSERT leaves
    // just this function with renderer still null, which is why the test body checks the pointer
    // once the loop has ended.
    void resumed(ActiveEventLoop& loop) override {
        // The deadline is an absolute time and the loop is told to wake at it, so about_to_wait
        // gets its turn to fail the test even when the window system sends no more events.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        loop.set_control_flow(ControlFlow::wait_until(deadline));
        auto window = loop.create_window({"quarn renderer test", {1280, 720}});
        ASSERT_TRUE(window) << window.error().message();
        m_window = *window;
        WindowRendererSetup setup;
        setup.materials.assign(4, quarn_render::Material{{0.45f, 0.3f, 0.2f}, 0.8f, 0, 0, 1, 0});
        // Without the cap the renderer may pick a present mode other than Fifo. The test expects
        // Immediate, both in the printed line and in the configuration.
        setup.uncapped = true;
        setup.follow_world_clock = true;
        setup.diagnostics = [this](std::string_view line) { lines.emplace_back(line); };
        // Stands in for the file writer: the pixels are kept in memory, and the length of shots
        // doubles as the scene's progress, which step() reads to decide what comes next.
        setup.start_screenshot_saver = [this](std::filesystem::path, std::vector<std::uint8_t> rgba, std::uint32_t w,
                                              std::uint32_t h) -> std::expected<void, ScreenshotSaverError> {
            shots.push_back({std::move(rgba), w, h});
            return {};
        };
        const std::vector<std::string> extensions = loop.surface_extensions();
        auto made = WindowRenderer::create(m_window, extensions, std::move(setup));
        ASSERT_TRUE(made) << made.error().message();
        renderer = std::move(*made);
        // Starts the chain of redraws. From here window_event asks for the next one after each
        // step that returns true.
        m_window->request_redraw();
    }

    // The renderer sees an event before the test acts on it. A Resized event reconfigures and
    // returns without asking for a redraw, since the chain of redraws is already running; a
    // RedrawRequested event runs one step.
    void window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) override {
        renderer->handle_window_event(event);
        if (const auto* resized = std::get_if<events::Resized>(&event)) {
            auto done = renderer->resize(resized->size);
            EXPECT_TRUE(done) << done.error().message();
            return;
        }
        if (!std::holds_alternative<events::RedrawRequested>(event))
            return;
        // A finished or failed scene leaves the loop here, before another redraw is requested.
        if (!step(loop))
            return loop.exit();
        m_window->request_redraw();
    }

    // The watchdog: if shots stop arriving, redraws would go on for ever, so passing the deadline
    // is recorded as a failure and ends the loop.
    void about_to_wait(ActiveEventLoop& loop) override {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the scene did not finish in time";
            loop.exit();
        }
    }

    // One redraw; false once the scene is done.
    bool step(ActiveEventLoop&) {
        // The number of shots taken so far selects the work: 0 is the clear, 1 the terrain, 2 the
        // resize and 3 the end. A step that yields no shot leaves the number alone, so the next
        // redraw does the same stage again.
        FrameInputs in;
        // The clock stays at 0 in each frame, which the test reads back as 06:00 on day 1, so the
        // expected horizon colour doesn't depend on how long the run takes.
        in.world_clock = 0;
        // The first shot must be taken without a camera, because that is what makes the renderer
        // draw the connecting clear. The camera is given from the second shot on.
        if (shots.size() >= 1)
            in.camera = CameraView{{2.75f, 2.0f, 4.0f}, {0.0f, -0.2857f, -1.0f}};
        // The meshes go in before this step asks for its screenshot, so the second shot can't miss
        // them. The flag stops a second upload if more redraws pass before that shot arrives.
        if (shots.size() == 1 && !terrain_applied) {
            apply_bridge_terrain();
            terrain_applied = true;
        }
        // The size is asked for once. The new size comes back later as a Resized event, and until
        // window_event has handled it the configuration keeps its width of 1280.
        if (shots.size() == 2 && !resize_asked) {
            resize_asked = true;
            m_window->request_inner_size({960, 540});
        }
        // Returns before another image is acquired, so the loop ends with no prepared frame left
        // over.
        if (shots.size() == 3)
            return false;
        // While the resize is on its way the frames go on without a screenshot.
        if (shots.size() < 2 || renderer->configuration().width == 960)
            renderer->request_screenshot("display.png");
        // There are three outcomes: an error ends the scene, a prepared frame is drawn, and a
        // skipped frame falls through to return true so that the next redraw tries again.
        FrameAcquire acquired = renderer->prepare_frame(std::nullopt, {});
        if (auto* failed = std::get_if<ClientRunError>(&acquired)) {
            ADD_FAILURE() << failed->message();
            return false;
        }
        if (auto* prepared = std::get_if<PreparedFrame>(&acquired)) {
            auto drawn = renderer->render_frame(std::move(*prepared), in);
            if (!drawn) {
                ADD_FAILURE() << drawn.error().message();
                return false;
            }
        }
        return true;
    }

    // Meshes the bridge fixture with the real rebuild worker and blocks the event loop until the
    // whole request is answered, so the second shot shows complete terrain instead of whatever was
    // ready.
    void apply_bridge_terrain() {
        auto shared = std::make_shared<InteractiveShared>();
        // The replica is put in place before the worker starts and before the request is sent, so
        // there is a world to mesh when the request is taken up.
        ASSERT_TRUE(shared->replica().set(std::make_shared<net::SharedReplica>(
            quarn_replica::Replica::from_fixture(quarn_voxel::fixtures::bridge_scene(quarn_voxel::VolumeId{1})))));
        TerrainRebuildConfig config;
        config.emissive.assign(8, 0);
        auto worker = spawn_terrain_rebuild_thread(shared, config);
        ASSERT_TRUE(worker) << worker.error().message();
        // The request is centred on (2.75, 2, 4), the same point where step() puts the camera.
        // Moving one without the other could leave the view without its terrain.
        ASSERT_TRUE(worker->requests.try_send(RebuildRequest{{2.75, 2.0, 4.0}}));
        // One request may be answered in several batches. Those without terrain are passed over,
        // the others are applied in the order they arrive, and the loop ends at the terrain batch
        // marked as completing the request.
        for (;;) {
            // A wait of 60 seconds without a batch gives an empty result, which fails the test
            // here instead of hanging it.
            auto batch = worker->batches.recv(std::chrono::seconds(60));
            ASSERT_TRUE(batch.has_value());
            if (!batch->terrain)
                continue;
            // The worker and the scene renderer use different key types, so the chunk coordinates
            // are copied field by field.
            std::vector<quarn_render::ChunkKey> removed, lod_only;
            for (const auto& b : batch->removed)
                removed.push_back({b.x, b.y, b.z});
            for (const auto& b : batch->lod_only)
                lod_only.push_back({b.x, b.y, b.z});
            // Counted so that the test can tell real terrain from a run in which the worker
            // answered with no meshes at all.
            meshes_applied += batch->updated.size();
            ASSERT_TRUE(WindowRendererTestAccess::scene(*renderer).apply_terrain_meshes(WindowRendererTestAccess::device(*renderer), batch->updated, removed, lod_only));
            if (batch->completes_request)
                break;
        }
    }

    std::chrono::steady_clock::time_point deadline{};
    std::shared_ptr<Window> m_window;
    std::unique_ptr<WindowRenderer> renderer;
    std::vector<std::string> lines;
    std::vector<DisplayShot> shots;
    std::size_t meshes_applied = 0;
    bool terrain_applied = false;
    bool resize_asked = false;
};

TEST(WindowRendererDisplay, ClearTerrainAndResizeOnLavapipe) {
    // The layers are requested before the app creates its device; the zero error count checked at
    // the end depends on their having watched the run.
    quarn_gpu::testsupport::request_validation_layers();
    auto loop = EventLoop::create();
    if (!loop)
        GTEST_SKIP() << "no display: " << loop.error().message();
    RenderDisplayApp app;
    ASSERT_TRUE((*loop)->run(app));
    ASSERT_NE(app.renderer, nullptr);
    // The present mode has to be the first line printed. With no lines at all, at(0) throws and
    // the test fails, where an index would read past the end.
    EXPECT_EQ(app.lines.at(0), "quarn-interactive: present mode Immediate\n");
    EXPECT_EQ(app.renderer->configuration().present_mode, quarn_gpu::PresentMode::Immediate);
    ASSERT_EQ(app.shots.size(), 3u);

    // Before the first camera: the horizon colour of 06:00 on the first day, everywhere.
    const DisplayShot& clear = app.shots[0];
    ASSERT_EQ(clear.width, 1280u);
    ASSERT_EQ(clear.height, 720u);
    EXPECT_EQ(app.renderer->outputs().calendar_line, "Day 1 · 06:00 · full moon");
    // Two opposite corners, the centre and a point off the centre: a clear that covered just part
    // of the image would miss one of them.
    for (auto [x, y] : {std::pair{0u, 0u}, {640u, 360u}, {1279u, 719u}, {100u, 600u}}) {
        const auto p = clear.at(x, y);
        // Colour channels may be off by one for rounding, while alpha has to be exactly opaque.
        EXPECT_NEAR(p[0], 178, 1) << x << "," << y;
        EXPECT_NEAR(p[1], 104, 1);
        EXPECT_NEAR(p[2], 81, 1);
        EXPECT_EQ(p[3], 255);
    }

    // The bridge in view: the centre is not the sky above it.
    const DisplayShot& scene = app.shots[1];
    EXPECT_GT(app.meshes_applied, 0u);
    // The picture is written before its pixels are judged, so a failing run still leaves an image
    // to look at.
    const std::filesystem::path out = std::filesystem::path(QUARN_RENDER_TEST_OUTPUT) / "window-renderer-bridge.png";
    std::filesystem::create_directories(out.parent_path());
    EXPECT_TRUE(quarn_render::write_png(out, scene.width, scene.height, scene.rgba));
    // Both samples come from the same column, one in the middle and one four rows below the top
    // edge.
    const auto centre = scene.at(640, 360);
    const auto sky = scene.at(640, 4);
    // Takes the largest difference over red, green and blue. A centre of (100, 90, 80) against a
    // sky of (150, 160, 170) gives 50, 70 and 90, so 90 is compared with the threshold of 12.
    int difference = 0;
    for (std::size_t i = 0; i < 3; ++i)
        difference = std::max(difference, std::abs(int{centre[i]} - int{sky[i]}));
    EXPECT_GT(difference, 12) << "centre " << int{centre[0]} << "," << int{centre[1]} << "," << int{centre[2]}
                              << " sky " << int{sky[0]} << "," << int{sky[1]} << "," << int{sky[2]};

    const DisplayShot& resized = app.shots[2];
    EXPECT_EQ(resized.width, 960u);
    EXPECT_EQ(resized.height, 540u);
    // Also none while the renderer is taken apart.
    const std::shared_ptr<const quarn_gpu::Device> device = app.renderer->device_handle();
    // The device handle taken above keeps the device alive past the renderer, so errors raised
    // during teardown are still in the count read next.
    app.renderer.reset();
    EXPECT_EQ(device->validation_errors(), 0u);
}

// A window grown past the device's largest image: the surface refuses the size, the frames go on
// at the last good size, and the next good size is taken.
class RefusedResizeApp final : public ApplicationHandler {
public:
    // kHuge is past the 16384 limit named in the expected message, while the other two are well
    // inside it and differ in both sides, so a shot's size tells which one was in force.
    static constexpr PhysicalSize kGood{320, 200}, kHuge{30000, 30000}, kNext{400, 300};

    void resumed(ActiveEventLoop& loop) override {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        loop.set_control_flow(ControlFlow::wait_until(deadline));
        auto window = loop.create_window({"quarn refused resize test", kGood});
        ASSERT_TRUE(window) << window.error().message();
        m_window = *window;
        WindowRendererSetup setup;
        setup.materials.assign(4, quarn_render::Material{{0.45f, 0.3f, 0.2f}, 0.8f, 0, 0, 1, 0});
        setup.diagnostics = [](std::string_view) {};
        setup.start_screenshot_saver = [this](std::filesystem::path, std::vector<std::uint8_t> rgba, std::uint32_t w,
                                              std::uint32_t h) -> std::expected<void, ScreenshotSaverError> {
            shots.push_back({std::move(rgba), w, h});
            return {};
        };
        auto made = WindowRenderer::create(m_window, loop.surface_extensions(), std::move(setup));
        ASSERT_TRUE(made) << made.error().message();
        renderer = std::move(*made);
        m_window->request_redraw();
    }

    void window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) override {
        renderer->handle_window_event(event);
        if (const auto* resized = std::get_if<events::Resized>(&event)) {
            // A size with a zero side is passed over here, so it can't end up among the refusals
            // that the test counts.
            if (resized->size.width == 0 || resized->size.height == 0)
                return;
            auto done = renderer->resize(resized->size);
            // A refusal is an expected result here, not a failure. The drawing size is read at
            // once, because the later resize to kNext would overwrite it.
            if (!done) {
                refusals.push_back(done.error().message());
                drawing_after_refusal = renderer->drawing_size();
            }
            return;
        }
        if (!std::holds_alternative<events::RedrawRequested>(event))
            return;
        if (!step())
            return loop.exit();
        m_window->request_redraw();
    }

    void about_to_wait(ActiveEventLoop& loop) override {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the scene did not finish in time";
            loop.exit();
        }
    }

    // The scene runs in order: a shot at 320 × 200, the huge size asked for, its refusal, a second
    // shot with at least six drawn frames, then 400 × 300 and a third shot.
    bool step() {
        if (shots.size() == 1 && !huge_asked) {
            huge_asked = true;
            m_window->request_inner_size(kHuge);
        }
        // Once refused, frames keep coming; then a good size again.
        if (!refusals.empty() && drawn_after_refusal >= kFramesAfterRefusal && shots.size() == 2 && !next_asked) {
            // Reached when the second shot is in and six frames have been drawn since the refusal,
            // so the good size can't arrive before the old one has been shown to last.
            next_asked = true;
            m_window->request_inner_size(kNext);
        }
        if (shots.size() == 3)
            return false;
        // One clause for each shot: the first at once, the second after the refusal, and the third
        // when the configured width has become 400. While the huge request is on its way none
        // holds, and frames are drawn without a shot.
        const bool want_shot = shots.empty() || (!refusals.empty() && shots.size() == 1) ||
                               (next_asked && renderer->configuration().width == kNext.width);
        // A skipped frame leaves its screenshot pending, so asking again would be a second request
        // for the same shot.
        if (want_shot && !renderer->screenshot_pending())
            renderer->request_screenshot("refused.png");
        FrameAcquire acquired = renderer->prepare_frame(std::nullopt, {});
        if (auto* failed = std::get_if<ClientRunError>(&acquired)) {
            ADD_FAILURE() << failed->message();
            return false;
        }
        auto* prepared = std::get_if<PreparedFrame>(&acquired);
        // Counts just the frames between the refusal and the request for kNext. If none is
        // skipped, six are drawn, the seventh step sets next_asked before it gets here, and the
        // count stays at 6.
        if (!refusals.empty() && !next_asked)
            (prepared ? drawn_after_refusal : skipped_after_refusal) += 1;
        if (prepared) {
            // No camera is given in any frame, so each one is the plain horizon clear, and the
            // test can compare two shots byte for byte.
            auto drawn = renderer->render_frame(std::move(*prepared), FrameInputs{});
            if (!drawn) {
                ADD_FAILURE() << drawn.error().message();
                return false;
            }
        }
        return true;
    }

    static constexpr std::size_t kFramesAfterRefusal = 6;
    std::chrono::steady_clock::time_point deadline{};
    std::shared_ptr<Window> m_window;
    std::unique_ptr<WindowRenderer> renderer;
    std::vector<DisplayShot> shots;
    std::vector<std::string> refusals;
    // Empty until a refusal is seen, so the comparison with kGood also fails if none happened.
    std::optional<PhysicalSize> drawing_after_refusal;
    std::size_t drawn_after_refusal = 0, skipped_after_refusal = 0;
    bool huge_asked = false, next_asked = false;
};

TEST(WindowRendererDisplay, ARefusedSizeKeepsDrawingAtTheLastGoodSize) {
    quarn_gpu::testsupport::request_validation_layers();
    auto loop = EventLoop::create();
    if (!loop)
        GTEST_SKIP() << "no display: " << loop.error().message();
    RefusedResizeApp app;
    ASSERT_TRUE((*loop)->run(app));
    ASSERT_NE(app.renderer, nullptr);
    // One oversized request must lead to exactly one refusal; the frames that follow may not add
    // another.
    ASSERT_EQ(app.refusals.size(), 1u);
    // The text carries the device's own limit, so it matches on a device whose largest image is
    // 16384 on a side.
    EXPECT_EQ(app.refusals[0], "the surface refused it: images of 30000 x 30000 pass what the device can make (at "
                               "most 16384 x 16384)");
    EXPECT_EQ(app.drawing_after_refusal, RefusedResizeApp::kGood);
    // Every frame after the refusal is drawn, at the last good size, until the next size is taken.
    EXPECT_GE(app.drawn_after_refusal, RefusedResizeApp::kFramesAfterRefusal);
    EXPECT_EQ(app.skipped_after_refusal, 0u);
    ASSERT_EQ(app.shots.size(), 3u);
    // The second shot was taken after the refusal, yet it has the same 320 × 200 as the first.
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(app.shots[i].width, RefusedResizeApp::kGood.width) << i;
        EXPECT_EQ(app.shots[i].height, RefusedResizeApp::kGood.height) << i;
    }
    // Before the first camera the frame clears to the horizon: the same picture goes on.
    EXPECT_EQ(app.shots[1].rgba, app.shots[0].rgba);
    EXPECT_EQ(app.shots[2].width, RefusedResizeApp::kNext.width);
    EXPECT_EQ(app.shots[2].height, RefusedResizeApp::kNext.height);
    EXPECT_EQ(app.renderer->drawing_size(), RefusedResizeApp::kNext);
    const std::shared_ptr<const quarn_gpu::Device> device = app.renderer->device_handle();
    app.renderer.reset();
    EXPECT_EQ(device->validation_errors(), 0u);
}

} // namespace
} // namespace quarn_client::window
