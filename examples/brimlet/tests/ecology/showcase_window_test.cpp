// The showcase window's logic on a scripted event loop with a scripted clock and a recording
// renderer, over the real scene and world.

#include <brimlet/ecology_scene.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

#include <gtest/gtest.h>

#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_client/window/day_cycle.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>

#include "../../../../quarn_client/tests/ecology_demo/showcase_test_access.hpp"
#include "eco_test_world.hpp"

namespace {

using Access = quarn_client::ecology_demo::EcologyShowcaseAppTestAccess;

using namespace std::chrono_literals;
using brimlet_eco_test::EcoSceneScriptedWorld;
using quarn_client::ecology_demo::Clock;
using quarn_client::ecology_demo::ClientRunError;
using quarn_client::ecology_demo::EcologyShowcaseApp;
using quarn_client::ecology_demo::ShowcaseHooks;
using quarn_client::ecology_demo::ShowcaseRenderer;
using quarn_client::window::ElementState;
using quarn_client::window::KeyCode;
using quarn_client::window::ScriptedEventLoop;
namespace ev = quarn_client::window::events;
namespace win = quarn_client::window;

// What the app asked of its renderer, together with the failures a test wants played back. It
// lives in the fixture, so a test can read it although the app owns the renderer.
struct EcoWinRecord {
    std::vector<bool> uploads;  // per prepare: cubes given
    std::vector<std::vector<quarn_render::CubeInstance>> uploaded;  // each list given, in its order
    std::vector<win::FrameInputs> frames;
    std::vector<win::PhysicalSize> resizes;
    // One-shot: the next prepare_frame moves it out and clears it, so the frame after that
    // succeeds again.
    std::optional<win::FrameAcquire> next_acquire;
    // Unlike next_acquire this is not cleared by use: each later render_frame fails too, until the
    // record is reset.
    std::optional<ClientRunError> fail_render;
    std::vector<std::string> err;
};

// Stands in for the GPU renderer: it draws nothing, notes each call in the record and returns the
// scripted result, or success when none is set.
class EcoWinRenderer final : public ShowcaseRenderer {
public:
    explicit EcoWinRenderer(EcoWinRecord& r) : m_r(r) {}
    // An empty optional means that the app has nothing new to upload, which differs from an empty
    // list. The call is noted before the scripted result is looked at, so a skipped or failed
    // acquire still counts as an upload attempt.
    win::FrameAcquire prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> cubes) override {
        m_r.uploads.push_back(cubes.has_value());
        if (cubes)
            m_r.uploaded.emplace_back(cubes->begin(), cubes->end());
        if (m_r.next_acquire) {
            auto a = std::move(*m_r.next_acquire);
            m_r.next_acquire.reset();
            return a;
        }
        // An empty prepared frame still counts as acquired, so the app goes on to render_frame.
        return win::PreparedFrame{};
    }
    // The inputs are kept even when the call is scripted to fail.
    std::expected<void, ClientRunError> render_frame(win::PreparedFrame, const win::FrameInputs& inputs) override {
        m_r.frames.push_back(inputs);
        if (m_r.fail_render)
            return std::unexpected(*m_r.fail_render);
        return {};
    }
    std::expected<void, ClientRunError> resize(win::PhysicalSize size) override {
        m_r.resizes.push_back(size);
        return {};
    }

private:
    EcoWinRecord& m_r;
};

// Runs the app against a scripted world, clock, renderer and error sink. SetUp only starts the
// app; the window and renderer come with the first resume, either through open() or through
// m_loop.run(). Some tests call SetUp again to get a fresh app, which replaces m_app and m_world
// but leaves m_now, m_loop and m_record as they were.
class ShowcaseWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ShowcaseHooks hooks = brimlet_eco_test::eco_scene_scripted(m_world);
        hooks.clock = [this] { return m_now; };
        // The hook is called when the app resumes, not at start, so a test can still set
        // m_refuse_renderer after SetUp.
        hooks.make_renderer = [this](std::shared_ptr<win::Window>, win::ActiveEventLoop&,
                                     const quarn_render::SceneLighting&, std::vector<quarn_render::Material> materials)
            -> std::expected<std::unique_ptr<ShowcaseRenderer>, ClientRunError> {
            // Counted before the refusal check, so the number is known even if no renderer is
            // made.
            m_materials = materials.size();
            if (m_refuse_renderer)
                return std::unexpected(*m_refuse_renderer);
            return std::make_unique<EcoWinRenderer>(m_record);
        };
        hooks.err = [this](std::string_view text) { m_record.err.emplace_back(text); };
        // The hooks are moved in here, so all of them have to be set before this call.
        auto app = EcologyShowcaseApp::start(brimlet::ecology_scene::build_ecology_scene(), std::move(hooks));
        ASSERT_TRUE(app) << app.error().message();
        m_app = std::move(*app);
    }
    // Opens the window and renderer as the first resume does.
    void open() {
        // The window is made before the renderer, which receives it through the hook.
        m_app->resumed(m_loop);
        ASSERT_TRUE(m_app->window());
        // Start from zero, so that the tests count only the ticks and edits of their own frames.
        m_world->ticks = 0;
        m_world->submits = 0;
    }
    // World ticks of the real-time clock, without the one each growth edit costs.
    int clock_ticks() const { return m_world->ticks - m_world->submits; }
    // Time moves before the frame because the app measures the elapsed time through the clock
    // hook. Nothing else advances m_now, so key and mouse events take no time.
    void frame_after(std::chrono::nanoseconds dt) {
        m_now += dt;
        m_app->frame(m_loop);
    }
    // By default a press without a release: the key stays held over later frames until the test
    // sends Released or the window loses focus.
    void key(KeyCode code, ElementState state = ElementState::Pressed, bool repeat = false) {
        m_app->window_event(m_loop, {}, ev::KeyboardInput{code, 0, state, repeat});
    }
    // The first window this loop made, so open() has to come first.
    win::ScriptedWindow& window() { return *m_loop.windows.at(0); }

public:
    Clock::time_point m_now{Clock::duration{1'000'000'000}};
    // Not owned here; it points to the world of the current app and changes with each SetUp.
    EcoSceneScriptedWorld* m_world = nullptr;
    std::unique_ptr<EcologyShowcaseApp> m_app;
    ScriptedEventLoop m_loop;
    EcoWinRecord m_record;
    std::optional<ClientRunError> m_refuse_renderer;
    std::size_t m_materials = 0;
};

// The cap applies to the elapsed time before the speed factor: 500 ms count as 100 ms, which gives
// 100, 400 or 1600 ecology milliseconds at 1×, 4× and 16×.
TEST_F(ShowcaseWindow, HalfASecondIsCappedToATenthWithFiveTicks) {
    open();
    struct Case {
        std::uint8_t speed;
        std::uint64_t clock, pending;
    };
    // Ecology time reaches clock_ms in whole steps of 1000 ms and the rest waits in pending_ms, so
    // 1600 ms split into 1000 and 600.
    for (Case c : {Case{0, 0, 100}, Case{1, 0, 400}, Case{2, 1000, 600}}) {
        // A fresh app for each speed, since pending time and tick debt would otherwise add up over
        // the cases.
        SetUp();
        open();
        Access::speed(*m_app) = c.speed;
        frame_after(500ms);
        EXPECT_EQ(m_app->ecology().state().clock_ms, c.clock) << int(c.speed);
        EXPECT_EQ(m_app->ecology().state().pending_ms, c.pending) << int(c.speed);
        EXPECT_EQ(clock_ticks(), 5);
        // Five ticks of 16'666'668 ns use 83'333'340 ns of the 100 ms. The rest is 8 ns short of a
        // sixth tick and is kept as debt, whatever the ecology speed.
        EXPECT_EQ(m_app->clock().tick_debt(), 16'666'660ns);
        EXPECT_EQ(m_app->clock().ecology_carry_ms(), 0.0);
    }
}

TEST_F(ShowcaseWindow, FractionsOfAMillisecondAreCarried) {
    open();
    Access::speed(*m_app) = 2;
    frame_after(16ms);
    // 16 ms at 16× are exactly 256 ms, so nothing is left to carry.
    EXPECT_EQ(m_app->ecology().state().pending_ms, 256u);
    EXPECT_EQ(m_app->clock().ecology_carry_ms(), 0.0);
    Access::speed(*m_app) = 0;
    // 1.5 ms at 1× add one whole millisecond to the 256 and carry 0.5. The next 1.5 ms make 2.0
    // with that carry, so 259 is reached and no time is lost to rounding.
    frame_after(1'500'000ns);
    EXPECT_EQ(m_app->ecology().state().pending_ms, 257u);
    EXPECT_DOUBLE_EQ(m_app->clock().ecology_carry_ms(), 0.5);
    frame_after(1'500'000ns);
    EXPECT_EQ(m_app->ecology().state().pending_ms, 259u);
    EXPECT_DOUBLE_EQ(m_app->clock().ecology_carry_ms(), 0.0);
}

TEST_F(ShowcaseWindow, PausedTheWorldTicksOnAndPeriodSteps) {
    open();
    key(KeyCode::Space);
    ASSERT_TRUE(m_app->clock().paused());
    // A carry set by hand shows that a paused frame neither uses nor clears it.
    Access::ecology_carry_ms(*m_app) = 0.25;
    frame_after(100ms);
    EXPECT_EQ(clock_ticks(), 5);
    EXPECT_EQ(m_app->ecology().state().pending_ms, 0u);
    EXPECT_EQ(m_app->clock().ecology_carry_ms(), 0.25);
    // The step advances ecology time by a full second at once, even while paused and without a
    // frame.
    key(KeyCode::Period);
    EXPECT_EQ(m_app->ecology().state().clock_ms, 1000u);
    // Still 0.0s: the last recorded frame was drawn before the step, and a key press draws none.
    EXPECT_NE(m_record.frames.back().panel->status.find("PAUSED · ecology 0.0s"), std::string::npos);
}

TEST_F(ShowcaseWindow, RepeatsDoNotActButStayHeld) {
    open();
    // A repeat without a first press: it must not toggle the pause, yet the key counts as held.
    key(KeyCode::Space, ElementState::Pressed, true);
    EXPECT_FALSE(m_app->clock().paused());
    EXPECT_TRUE(m_app->flight().held_keys().contains(KeyCode::Space));
    key(KeyCode::Space, ElementState::Released);
    EXPECT_FALSE(m_app->flight().held_keys().contains(KeyCode::Space));
    key(KeyCode::Equal);
    // Were repeats acted on, the speed index would go on to 2.
    key(KeyCode::Equal, ElementState::Pressed, true);
    EXPECT_EQ(m_app->clock().speed(), 1);
}

TEST_F(ShowcaseWindow, DiagonalFlightIsEightMetresASecond) {
    open();
    const auto start = m_app->camera().eye;
    const auto forward = m_app->camera().forward(), right = m_app->camera().right();
    key(KeyCode::KeyW);
    key(KeyCode::KeyD);
    frame_after(100ms);
    const std::array<float, 3> moved{m_app->camera().eye[0] - start[0], m_app->camera().eye[1] - start[1],
                                     m_app->camera().eye[2] - start[2]};
    // Two keys must not add up to a faster flight: 8 m/s for 0.1 s is 0.8 m in total, not 0.8 m
    // along each axis.
    EXPECT_NEAR(std::sqrt(moved[0] * moved[0] + moved[1] * moved[1] + moved[2] * moved[2]), 0.8f, 1e-4f);
    // The share of each direction, about 0.566 m, as forward and right are perpendicular unit
    // vectors.
    const float k = 0.8f / std::sqrt(2.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(moved[i], k * (forward[i] + right[i]), 1e-4f) << i;
    // S against W cancels; only D is left.
    key(KeyCode::KeyS);
    const auto before = m_app->camera().eye;
    frame_after(100ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(m_app->camera().eye[i] - before[i], 0.8f * right[i], 1e-4f) << i;
    // Losing the focus releases every key: the camera stops.
    m_app->window_event(m_loop, {}, ev::Focused{false});
    EXPECT_TRUE(m_app->flight().held_keys().empty());
    const auto stopped = m_app->camera().eye;
    frame_after(100ms);
    EXPECT_EQ(m_app->camera().eye, stopped);
}

TEST_F(ShowcaseWindow, WindowTitleOverlayAndView) {
    open();
    EXPECT_EQ(window().title(), "Quarn ecology showcase — click to capture mouse");
    EXPECT_EQ(window().inner_size(), (win::PhysicalSize{1440, 900}));
    EXPECT_EQ(m_loop.control_flow().kind, win::ControlFlow::Kind::Poll);
    // The hook sets this when the renderer is made, so it also shows that the scene's materials
    // reached it.
    EXPECT_GT(m_materials, 214u);
    frame_after(100ms);
    // 100 ms since the last title: not yet.
    EXPECT_EQ(window().title(), "Quarn ecology showcase — click to capture mouse");
    // Now 251 ms have passed since the title was set, enough for a new one. The ecology clock
    // still reads 0.0s because the pending time is below a full second.
    frame_after(151ms);
    const std::string line =
        "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 1 (Some(Seedling)) · seeds 0 · Showcase ready";
    EXPECT_EQ(window().title(), "Quarn ecology showcase — " + line);
    ASSERT_EQ(m_record.frames.size(), 2u);
    const auto& inputs = m_record.frames.back();
    ASSERT_TRUE(inputs.panel);
    EXPECT_EQ(inputs.panel->title, "ECOLOGY SHOWCASE");
    EXPECT_EQ(inputs.panel->help,
              "Space pause · . step +1s · +/- speed 1×/4×/16× · H harvest grass · B cut branch · X destroy root · "
              "WASD/QE fly · click capture mouse · Esc release");
    EXPECT_EQ(inputs.panel->status, line);
    EXPECT_EQ(inputs.day, win::kDefaultWindowDay);
    EXPECT_FALSE(inputs.world_clock);
    ASSERT_TRUE(inputs.camera);
    EXPECT_EQ(inputs.camera->eye, m_app->camera().eye);
    EXPECT_EQ(inputs.camera->forward, m_app->camera().forward());
    // The cubes went up with the first frame only.
    EXPECT_EQ(m_record.uploads, (std::vector<bool>{true, false}));
    m_app->window_event(m_loop, {}, ev::Resized{{800, 400}});
    EXPECT_EQ(m_record.resizes, (std::vector<win::PhysicalSize>{{800, 400}}));
    EXPECT_FLOAT_EQ(m_app->camera().aspect, 2.0f);
    // A window with no width has no usable aspect ratio or surface, so the size is not passed on
    // to the renderer.
    m_app->window_event(m_loop, {}, ev::Resized{{0, 400}});
    EXPECT_EQ(m_record.resizes.size(), 1u);
}

// The cubes go to the renderer nearest the eye first, every one of them once; the eye's drift
// below a metre keeps that order, a longer flight sends them again in the new eye's order.
TEST_F(ShowcaseWindow, CubesGoUpNearestTheEyeFirst) {
    open();
    key(KeyCode::Space);  // paused: no growth changes the cubes
    const auto distance = [](const quarn_render::CubeInstance& c, const quarn_render::Vec3& eye) {
        const float dx = c.offset[0] - eye[0], dy = c.offset[1] - eye[1], dz = c.offset[2] - eye[2];
        return dx * dx + dy * dy + dz * dz;
    };
    // Compares with the eye as it is now, so it has to run before another frame moves the camera.
    // It first checks that distances never decrease, then that the same cubes are there.
    const auto expect_drawing_order = [&](const std::vector<quarn_render::CubeInstance>& drawn) {
        const quarn_render::Vec3 eye = m_app->camera().eye;
        ASSERT_EQ(drawn.size(), m_app->cubes().list().size());
        for (std::size_t i = 1; i < drawn.size(); ++i)
            ASSERT_LE(distance(drawn[i - 1], eye), distance(drawn[i], eye)) << i;
        const auto key = [](const quarn_render::CubeInstance& c) {
            return std::tuple(c.offset, c.size, c.material);
        };
        // The upload and the app's own list differ in order, so both are sorted before comparing.
        // Duplicates are kept, so a cube sent twice or left out shows up.
        std::vector<std::tuple<std::array<float, 3>, std::array<float, 3>, std::uint32_t>> a, b;
        for (const auto& c : drawn)
            a.push_back(key(c));
        for (const auto& c : m_app->cubes().list())
            b.push_back(key(c));
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    };
    frame_after(16ms);
    ASSERT_EQ(m_record.uploaded.size(), 1u);
    // Without this the order check could pass on a list that happened to be sorted already.
    ASSERT_NE(m_record.uploaded[0].front().offset, m_app->cubes().list().front().offset);  // reordered
    expect_drawing_order(m_record.uploaded[0]);

    key(KeyCode::KeyW);
    frame_after(62ms);  // 0.5 m
    EXPECT_EQ(m_record.uploaded.size(), 1u);
    frame_after(100ms);  // 0.8 m more, 1.3 m from where the order was made
    key(KeyCode::KeyW, ElementState::Released);
    // The order matches the eye after this frame's movement, so the camera moves before the cubes
    // are sorted.
    ASSERT_EQ(m_record.uploaded.size(), 2u);
    expect_drawing_order(m_record.uploaded[1]);
    // The distance is measured from the eye of the latest upload, so a camera at rest does not
    // cause another.
    frame_after(16ms);
    EXPECT_EQ(m_record.uploaded.size(), 2u);
}

TEST_F(ShowcaseWindow, CursorCaptureFollowsClicksEscapeAndFocus) {
    // Without a window nothing changes.
    m_app->set_cursor_capture(true);
    EXPECT_FALSE(m_app->flight().captured());
    open();
    m_app->window_event(m_loop, {}, ev::MouseInput{win::MouseButton::Left, ElementState::Pressed});
    EXPECT_TRUE(m_app->flight().captured());
    // No confined mode on this window system: locked instead.
    EXPECT_EQ(window().cursor_grab(), win::CursorGrabMode::Locked);
    EXPECT_FALSE(window().cursor_visible());
    const float yaw = m_app->camera().yaw;
    // Moving left by 100 raises the yaw by 0.25, that is 0.0025 radians per unit.
    m_app->device_event(m_loop, ev::MouseMotion{-100, 0});
    EXPECT_FLOAT_EQ(m_app->camera().yaw, yaw + 0.25f);
    key(KeyCode::Escape);
    EXPECT_FALSE(m_app->flight().captured());
    EXPECT_EQ(window().cursor_grab(), win::CursorGrabMode::None);
    EXPECT_TRUE(window().cursor_visible());
    // Once released, mouse motion must leave the view alone.
    m_app->device_event(m_loop, ev::MouseMotion{-100, 0});
    EXPECT_FLOAT_EQ(m_app->camera().yaw, yaw + 0.25f);
    m_app->window_event(m_loop, {}, ev::MouseInput{win::MouseButton::Left, ElementState::Pressed});
    m_app->window_event(m_loop, {}, ev::Focused{false});
    EXPECT_FALSE(m_app->flight().captured());
    EXPECT_TRUE(window().cursor_visible());
}

TEST_F(ShowcaseWindow, SkippedFrameKeepsTheCubesForTheNext) {
    open();
    m_record.next_acquire = win::SkippedFrame{};
    frame_after(10ms);
    EXPECT_TRUE(m_record.frames.empty());
    // The cubes were offered to prepare_frame, but only an acquired frame may clear the flag;
    // otherwise the renderer would never get them.
    EXPECT_TRUE(m_app->cubes().dirty());
    frame_after(10ms);
    EXPECT_EQ(m_record.uploads, (std::vector<bool>{true, true}));
    EXPECT_FALSE(m_app->cubes().dirty());
}

TEST_F(ShowcaseWindow, TickFailurePausesAndShows) {
    open();
    m_world->fail_tick = quarn_sim::TickError{quarn_sim::TickError::CounterExhausted{}};
    frame_after(100ms);
    EXPECT_TRUE(m_app->clock().paused());
    EXPECT_EQ(m_app->ecology().status(), "tick counter exhausted");
    // The 100 ms would allow five ticks, but the loop stops at the first failure.
    EXPECT_EQ(m_world->ticks, 1);
    // The debt left by the failed tick stays.
    EXPECT_EQ(m_app->clock().tick_debt(), 100ms - 16'666'668ns);
    EXPECT_FALSE(m_loop.exiting());
}

// The first two cases fail while the app opens and are reported as GPU errors; the other two fail
// within a frame. All must take the same way out: printed, stored, loop ended.
TEST_F(ShowcaseWindow, FailuresArePrintedStoredAndEndTheLoop) {
    struct Case {
        const char* name;
        std::function<void(ShowcaseWindow&)> arrange;
        std::string text;
        bool gpu;
    };
    const Case cases[] = {
        {"window", [](ShowcaseWindow& t) { t.m_loop.refuse_windows = "no display"; },
         "GPU initialization failed: no display", true},
        {"renderer", [](ShowcaseWindow& t) { t.m_refuse_renderer = ClientRunError::gpu("no adapter"); },
         "GPU initialization failed: no adapter", true},
        {"prepare", [](ShowcaseWindow& t) { t.m_record.next_acquire = ClientRunError::render("lost"); },
         "rendering failed: lost", false},
        {"render", [](ShowcaseWindow& t) { t.m_record.fail_render = ClientRunError::render("device lost"); },
         "rendering failed: device lost", false},
    };
    for (const auto& c : cases) {
        SetUp();
        m_loop = ScriptedEventLoop({win::ScriptedIdle{}});
        // Arranged only after SetUp and the new loop, because replacing m_loop would drop a
        // refusal set on the old one.
        c.arrange(*this);
        m_loop.run(*m_app);
        ASSERT_TRUE(m_app->run_error()) << c.name;
        EXPECT_EQ(m_app->run_error()->message(), c.text) << c.name;
        EXPECT_EQ(m_app->run_error()->is<ClientRunError::Gpu>(), c.gpu) << c.name;
        // Comparing the whole list also proves that the error is printed just once.
        EXPECT_EQ(m_record.err, (std::vector<std::string>{"brimlet-client ecology demo: " + c.text + "\n"})) << c.name;
        EXPECT_TRUE(m_loop.exiting());
        // SetUp does not clear these, so a failure left behind would leak into the next case. The
        // assignment keeps the same object, to which the renderer refers.
        m_record = {};
        m_refuse_renderer.reset();
    }
}

TEST_F(ShowcaseWindow, CloseRequestEndsTheRun) {
    // The idle step lets the app run a turn before the close request arrives.
    m_loop = ScriptedEventLoop({win::ScriptedIdle{}, win::WindowEvent{ev::CloseRequested{}}});
    m_loop.run(*m_app);
    EXPECT_TRUE(m_loop.exiting());
    EXPECT_FALSE(m_app->run_error());
    // The window shows that the run really resumed the app, rather than ending before anything was
    // opened.
    EXPECT_TRUE(m_app->window());
}

} // namespace
