#pragma once
// A window renderer on the recording GPU fake: a window of a chosen size, a clock the test moves,
// the console lines, the foliage worker's ends kept by the test and the screenshots handed over.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/render/renderer.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

#include "renderer_test_access.hpp"

namespace quarn_client::window::render_test {

class FakeRenderWindow final : public Window, public std::enable_shared_from_this<FakeRenderWindow> {
public:
    explicit FakeRenderWindow(PhysicalSize size) : size(size) {}
    WindowId id() const override { return {1}; }
    PhysicalSize inner_size() const override { return size; }
    void request_inner_size(PhysicalSize s) override { size = s; }
    void set_title(std::string_view) override {}
    std::expected<void, CursorGrabError> set_cursor_grab(CursorGrabMode) override { return {}; }
    CursorGrabMode cursor_grab() const override { return CursorGrabMode::None; }
    void set_cursor_visible(bool) override {}
    void request_redraw() override {}
    quarn_gpu::SurfaceTarget surface_target() override {
        return {[](void*) -> std::expected<std::uint64_t, quarn_gpu::SurfaceTargetError> { return 1; }, shared_from_this()};
    }
    PhysicalSize size;
};

struct SavedShot {
    std::filesystem::path path;
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

struct RenderFixture {
    using Clock = std::chrono::steady_clock;

    quarn_gpu::testsupport::FakeInstance instance;
    std::shared_ptr<FakeRenderWindow> window = std::make_shared<FakeRenderWindow>(PhysicalSize{320, 180});
    std::shared_ptr<Clock::time_point> time = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
    /// Added to the clock at every reading.
    std::shared_ptr<Clock::duration> tick = std::make_shared<Clock::duration>(Clock::duration::zero());
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<SavedShot>> shots = std::make_shared<std::vector<SavedShot>>();
    std::optional<quarn_core::Receiver<FoliageRequest>> foliage_requests;
    std::optional<quarn_core::Sender<FoliageReply>> foliage_replies;
    std::optional<std::uint32_t> foliage_base;

    WindowRendererSetup setup() {
        WindowRendererSetup s;
        s.diagnostics = [lines = lines](std::string_view line) { lines->emplace_back(line); };
        s.clock = [time = time, tick = tick] {
            *time += *tick;
            return *time;
        };
        s.start_foliage = [this](std::uint32_t base) -> std::expected<FoliageLink, ClientRunError> {
            foliage_base = base;
            auto [request_tx, request_rx] = quarn_core::make_channel<FoliageRequest>(1);
            auto [reply_tx, reply_rx] = quarn_core::make_channel<FoliageReply>(1);
            foliage_requests.emplace(std::move(request_rx));
            foliage_replies.emplace(std::move(reply_tx));
            return FoliageLink{std::move(request_tx), std::move(reply_rx)};
        };
        s.start_screenshot_saver = [shots = shots](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                                   std::uint32_t w,
                                                   std::uint32_t h) -> std::expected<void, ScreenshotSaverError> {
            shots->push_back({std::move(path), std::move(rgba), w, h});
            return {};
        };
        s.water_trace = false;
        s.vegetation_trace = false;
        return s;
    }

    /// The environment inputs the tests fill, handed to every frame of `frame(r)` and `at`.
    FrameInputs stage;

    std::unique_ptr<WindowRenderer> make(WindowRendererSetup s) {
        auto made = WindowRenderer::create(window, instance, std::move(s));
        EXPECT_TRUE(made.has_value()) << (made ? std::string() : made.error().message());
        return made ? std::move(*made) : nullptr;
    }
    std::unique_ptr<WindowRenderer> make() { return make(setup()); }

    quarn_gpu::testsupport::FakeDevice& device() { return *instance.adapters.front()->devices.back().second; }
    void advance(Clock::duration d) { *time += d; }

    /// The inputs kept between frames, as the application keeps them, with the camera at (x, 20, z)
    /// looking along -z.
    const FrameInputs& at(float x, float z) {
        stage.camera = CameraView{{x, 20, z}, {0, 0, -1}};
        return stage;
    }
    /// One frame with the kept inputs; the frame must be drawn.
    FrameTimings frame(WindowRenderer& r) { return frame(r, stage); }
    /// One frame with the given inputs; the frame must be drawn.
    FrameTimings frame(WindowRenderer& r, const FrameInputs& inputs) {
        FrameAcquire acquired = r.prepare_frame(std::nullopt, {});
        auto* prepared = std::get_if<PreparedFrame>(&acquired);
        EXPECT_NE(prepared, nullptr);
        if (!prepared)
            return {};
        auto drawn = r.render_frame(std::move(*prepared), inputs);
        EXPECT_TRUE(drawn.has_value()) << (drawn ? std::string() : drawn.error().message());
        return drawn ? *drawn : FrameTimings{};
    }

    bool printed(std::string_view line) const {
        for (const auto& l : *lines)
            if (l == line)
                return true;
        return false;
    }
};

} // namespace quarn_client::window::render_test
