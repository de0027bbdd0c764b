// The whole interactive run on a GLFW window with lavapipe under Xvfb against the in-process
// world server: the server's goodbye closes the window by itself, a wrong fingerprint is the
// session's error, a window of no size is the GPU error, and a walk with a screenshot taken by
// keys fed through the application's handlers, and the armed hammer's cut of the aimed cell, shown
// before the server commits it. One event loop per process: each test runs in its own process.
// Skips when no display can be opened.

#include <quarn_client/window/app/run.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/window/glfw_event_loop.hpp>
#include <quarn_client/window/shots.hpp>
#include <quarn_testsupport/world_server.hpp>

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;

quarn_voxel::MaterialTable interactive_display_palette() {
    std::vector<quarn_voxel::MaterialDef> defs(3);
    defs[0].name = "air";
    defs[1].id = 1;
    defs[1].name = "stone";
    defs[1].albedo = {0.5f, 0.5f, 0.5f};
    defs[1].density_kg_m3 = 2600;
    defs[1].flags = 1;
    defs[2].id = 2;
    defs[2].name = "timber";
    defs[2].albedo = {0.6f, 0.4f, 0.2f};
    defs[2].density_kg_m3 = 600;
    defs[2].flags = 1;
    return quarn_voxel::MaterialTable::create(std::move(defs)).value();
}

struct InteractiveDisplayRun {
    std::unique_ptr<quarn_testsupport::WorldServer> server;
    std::filesystem::path dir;
    std::map<std::string, std::string> env;
    std::vector<std::string> err;
    /// Set on the main thread once the frame printed its periodic report.
    std::atomic<bool> reported{false};

    explicit InteractiveDisplayRun(quarn_testsupport::WorldServerOptions options = {}) {
        server = quarn_testsupport::WorldServer::start(std::move(options)).value();
        dir = std::filesystem::temp_directory_path() / ("interactive-display-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        env["QUARN_WINDOW_SIZE"] = "320x180";
    }
    ~InteractiveDisplayRun() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    InteractiveRunInputs inputs() {
        InteractiveRunInputs in{{}, interactive_display_palette(), {}, {},
                                quarn_render::SceneLighting::create_default(), {}};
        in.settings.net.handshake_timeout = 5s;
        in.settings.server_addr = server->address();
        in.settings.fingerprint = server->fingerprint();
        in.settings.join_token = server->join_token();
        in.settings.process_record_path = dir / "runs" / "client.jsonl";
        in.settings.timeout = 30s;
        in.content.uncapped = true;
        return in;
    }

    RunHooks hooks() {
        RunHooks hooks;
        hooks.journals.folder = dir / "runs";
        hooks.journals.console = [](std::string_view) {};
        hooks.app.out = [](std::string_view) {};
        hooks.app.err = [this](std::string_view line) {
            err.emplace_back(line);
            if (line.starts_with("quarn-interactive: "))
                reported.store(true);
        };
        hooks.app.env = [this](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        hooks.app.load_bindings = [] { return KeyBindings::defaults(); };
        hooks.app.save_bindings = [](const KeyBindings&) {};
        return hooks;
    }

    std::expected<void, ClientRunError> run(InteractiveRunInputs in) {
        return run_interactive(std::move(in), hooks());
    }
};

bool interactive_display_present() { return std::getenv("DISPLAY") != nullptr; }

TEST(InteractiveDisplay, ServerGoodbyeClosesTheWindow) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    InteractiveDisplayRun run;
    // The server says goodbye once the frames run (the device set-up takes seconds under load).
    std::thread closer([&run] {
        const auto limit = std::chrono::steady_clock::now() + 90s;
        while (!run.reported.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        run.server->goodbye_all("server closing");
    });
    const auto result = run.run(run.inputs());
    closer.join();
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(run.reported.load());
}

TEST(InteractiveDisplay, WrongFingerprintIsTheSessionError) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    InteractiveDisplayRun run;
    auto in = run.inputs();
    in.settings.fingerprint.bytes[0] ^= 0xFF;
    in.settings.net.handshake_timeout = 2s;
    const auto result = run.run(std::move(in));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("network session failed: ")) << result.error().message();
}

TEST(InteractiveDisplay, WindowWithoutSizeIsTheGpuError) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    InteractiveDisplayRun run;
    run.env["QUARN_WINDOW_SIZE"] = "0x0";
    const auto result = run.run(run.inputs());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ClientRunError::Gpu>()) << result.error().message();
}

// Wraps the application the run built and, once frames run with a pose and terrain, feeds it what
// the window system would: the mouse looking down, W held for one second, then F12; the window is
// closed once the screenshot was written (or at the deadline).
class InteractiveDisplayWalk final : public ApplicationHandler {
public:
    enum class Phase { Settling, Walking, Shooting, Closing };

    InteractiveDisplayWalk(ApplicationHandler& app, std::shared_ptr<InteractiveShared> shared,
                           const std::atomic<bool>& saved)
        : m_app(app), m_shared(std::move(shared)), m_saved(saved) {}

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

    Phase phase = Phase::Settling;
    bool timed_out = false;
    std::optional<std::array<double, 3>> feet_before;
    std::optional<std::array<double, 3>> feet_after;
    float pitch_after_look = 0;

private:
    void key(ActiveEventLoop& loop, KeyCode code, ElementState state) {
        m_app.window_event(loop, m_window, events::KeyboardInput{code, 0, state, false});
    }

    void ensure_captured(ActiveEventLoop& loop, InteractiveApp& app) {
        if (app.cursor_captured)
            return;
        m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Pressed});
        m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Released});
    }

    std::optional<std::array<double, 3>> feet() const {
        const auto pose = m_shared->latest_pose();
        if (!pose || !pose->published_at)
            return std::nullopt;
        return pose->state.position;
    }

    void step(ActiveEventLoop& loop) {
        const auto now = std::chrono::steady_clock::now();
        auto& app = dynamic_cast<InteractiveApp&>(m_app);
        if (now > m_deadline && phase != Phase::Closing) {
            timed_out = true;
            phase = Phase::Closing;
            m_app.window_event(loop, m_window, events::CloseRequested{});
            return;
        }
        switch (phase) {
        case Phase::Settling:
            // Terrain has arrived and the player stands on it.
            feet_before = feet();
            if (!app.renderer() || !app.rebuild.centre || app.frame.frames < 3 || !feet_before)
                return;
            ensure_captured(loop, app);
            // A quarter turn to walk along the arena (+x), then 0.6 rad down.
            m_app.device_event(loop, events::MouseMotion{628, 240});
            pitch_after_look = app.camera.pitch;
            key(loop, KeyCode::KeyW, ElementState::Pressed);
            m_walk_started = now;
            phase = Phase::Walking;
            return;
        case Phase::Walking:
            // Another window on the same display may take the focus, which releases every key:
            // the user clicks back in and holds W again.
            if (!app.camera.held.forward) {
                ensure_captured(loop, app);
                key(loop, KeyCode::KeyW, ElementState::Pressed);
            }
            // The session may briefly publish no pose: W stays held until one is read.
            feet_after = feet();
            if (now - m_walk_started < 1s || !feet_after)
                return;
            key(loop, KeyCode::KeyW, ElementState::Released);
            key(loop, KeyCode::F12, ElementState::Pressed);
            key(loop, KeyCode::F12, ElementState::Released);
            phase = Phase::Shooting;
            return;
        case Phase::Shooting:
            if (!m_saved.load())
                return;
            phase = Phase::Closing;
            m_app.window_event(loop, m_window, events::CloseRequested{});
            return;
        case Phase::Closing:
            return;
        }
    }

    ApplicationHandler& m_app;
    std::shared_ptr<InteractiveShared> m_shared;
    const std::atomic<bool>& m_saved;
    WindowId m_window{};
    std::chrono::steady_clock::time_point m_walk_started{};
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::now() + 150s;
};

// The share of pixels in the lower half of the picture that are not sky: the sky is clearly
// bluer than it is red, the lit stone is grey.
double interactive_display_ground_share(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                        std::uint32_t height) {
    std::size_t ground = 0, total = 0;
    for (std::uint32_t y = height / 2; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            ground += int(p[2]) - int(p[0]) < 30 ? 1 : 0;
            ++total;
        }
    return total == 0 ? 0.0 : double(ground) / double(total);
}

TEST(InteractiveDisplay, WalkForwardAndScreenshotByKeys) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    quarn_testsupport::WorldServerOptions options;
    options.scene = "walk";
    InteractiveDisplayRun run(std::move(options));
    // Windows of other tests on the same display may take the focus from this one; the script
    // clicks back in as a user would. The screenshot goes under the working folder.
    const auto previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(run.dir);

    auto hooks = run.hooks();
    std::atomic<bool> saved{false};
    std::filesystem::path shot_path;
    std::vector<std::uint8_t> shot;
    std::uint32_t shot_width = 0, shot_height = 0;
    hooks.app.make_renderer = [&, real = InteractiveHooks::real().make_renderer](
                                  std::shared_ptr<Window> window, ActiveEventLoop& loop, WindowRendererSetup setup) {
        // The real writer, on the main thread so that the file is complete once `saved` is set.
        setup.start_screenshot_saver = [&](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                           std::uint32_t width, std::uint32_t height)
            -> std::expected<void, std::string> {
            shot_path = path;
            shot = rgba;
            shot_width = width;
            shot_height = height;
            screenshot_saver(std::move(path), std::move(rgba), width, height);
            saved.store(true);
            return {};
        };
        return real(std::move(window), loop, std::move(setup));
    };

    auto shared = InteractiveShared::create(hooks.journals);
    auto event_loop = EventLoop::create();
    ASSERT_TRUE(event_loop.has_value()) << event_loop.error().message();
    LoopDriver driver = glfw_loop_driver(**event_loop);
    std::optional<InteractiveDisplayWalk> walk;
    driver.run = [&, real = driver.run](ApplicationHandler& app) {
        walk.emplace(app, shared, saved);
        return real(*walk);
    };
    const std::uint64_t before_ms = InteractiveHooks::real().wall_ms();
    // The session must outlast the script however slow the machine is.
    auto in = run.inputs();
    in.settings.timeout = 600s;
    const auto result = run_interactive_on(std::move(driver), shared, std::move(in), std::move(hooks));
    std::filesystem::current_path(previous_dir);

    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(walk.has_value());
    ASSERT_FALSE(walk->timed_out) << "phase " << static_cast<int>(walk->phase);
    ASSERT_EQ(walk->phase, InteractiveDisplayWalk::Phase::Closing);
    EXPECT_LT(walk->pitch_after_look, -0.5f);

    // The session sent W as forward movement, and the player walked.
    const auto session = run.server->next_session(1s);
    ASSERT_TRUE(session);
    const auto inputs = session->inputs();
    EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(), [](const quarn_testsupport::SeenInput& in) {
        return in.movement == std::array<float, 3>{0, 0, 1};
    }));
    ASSERT_TRUE(walk->feet_before && walk->feet_after);
    const double dx = (*walk->feet_after)[0] - (*walk->feet_before)[0];
    const double dz = (*walk->feet_after)[2] - (*walk->feet_before)[2];
    EXPECT_GT(std::sqrt(dx * dx + dz * dz), 0.5);

    // ".local/screenshots/quarn-{ms}.png", written, of the terrain below the horizon.
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(shot_path.parent_path(), std::filesystem::path(".local/screenshots"));
    const std::string name = shot_path.filename().string();
    ASSERT_TRUE(name.starts_with("quarn-") && name.ends_with(".png")) << name;
    const std::uint64_t ms = std::stoull(name.substr(6, name.size() - 10));
    EXPECT_GE(ms, before_ms);
    const auto written = run.dir / shot_path;
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_GT(std::filesystem::file_size(written), 100u);
    ASSERT_EQ(shot.size(), std::size_t{shot_width} * shot_height * 4);
    const double ground = interactive_display_ground_share(shot, shot_width, shot_height);
    EXPECT_GT(ground, 0.2);
}

// Wraps the application the run built and, once frames run with a pose and terrain, looks down at
// the floor ahead, arms the hammer through the admin menu's switch and clicks once the aim has a
// target; then watches the aimed brick's terrain mesh, the server's transactions and the replica,
// and takes a screenshot with the HUD once the cut is committed and applied.
class InteractiveDisplayHammer final : public ApplicationHandler {
public:
    enum class Phase { Settling, Aiming, Carving, Shooting, Closing };

    InteractiveDisplayHammer(ApplicationHandler& app, const quarn_testsupport::WorldServer& server,
                             const std::atomic<bool>& saved)
        : m_app(app), m_server(server), m_saved(saved) {}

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

    Phase phase = Phase::Settling;
    /// Where the deadline found the script.
    Phase stuck_in = Phase::Settling;
    bool timed_out = false;
    std::optional<quarn_voxel::GlobalCell> aimed;
    /// The aimed brick's mesh changed while the server had committed nothing.
    bool carve_before_commit = false;
    /// The replica read the aimed cell as solid when the carve showed.
    bool solid_in_replica_at_carve = false;
    std::optional<std::string> status_line;

private:
    void ensure_captured(ActiveEventLoop& loop, InteractiveApp& app) {
        if (app.cursor_captured)
            return;
        m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Pressed});
        m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Released});
    }

    // The aimed cell as the replica reads it: solid, air, or none while the lock is busy.
    std::optional<bool> aimed_solid(InteractiveApp& app) const {
        const auto* handle = app.shared()->replica().get();
        if (!handle || !*handle)
            return std::nullopt;
        std::unique_lock lock((*handle)->mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        const quarn_voxel::Volume* terrain = (*handle)->replica.terrain_volume();
        if (!terrain)
            return std::nullopt;
        const auto sample = terrain->sample(*aimed);
        if (!sample)
            return std::nullopt;
        return sample->is_solid();
    }

    std::optional<std::uint32_t> aimed_mesh_indices(InteractiveApp& app) const {
        const auto brick = aimed->split().brick;
        const auto& meshes = app.renderer()->scene().terrain_meshes();
        const auto it = meshes.find(quarn_render::ChunkKey{brick.x, brick.y, brick.z});
        if (it == meshes.end())
            return std::nullopt;
        return it->second.index_count;
    }

    void step(ActiveEventLoop& loop) {
        const auto now = std::chrono::steady_clock::now();
        auto& app = dynamic_cast<InteractiveApp&>(m_app);
        if (now > m_deadline && phase != Phase::Closing) {
            timed_out = true;
            stuck_in = phase;
            phase = Phase::Closing;
            m_app.window_event(loop, m_window, events::CloseRequested{});
            return;
        }
        switch (phase) {
        case Phase::Settling: {
            const auto pose = app.shared()->latest_pose();
            if (!app.renderer() || !app.rebuild.centre || app.frame.frames < 3 || !pose || !pose->published_at)
                return;
            ensure_captured(loop, app);
            // A quarter turn along the arena (+x), then 1 rad down onto the floor about a metre ahead.
            m_app.device_event(loop, events::MouseMotion{628, 400});
            app.admin_actions.toggle_hammer = true;
            phase = Phase::Aiming;
            return;
        }
        case Phase::Aiming: {
            ensure_captured(loop, app);
            if (!app.hammer_armed || !app.aim_target)
                return;
            const auto* hit = std::get_if<quarn_voxel::query::RayHit::Hit>(&app.aim_target->outcome);
            if (!hit)
                return;
            aimed = hit->cell;
            m_mesh_at_click = aimed_mesh_indices(app);
            if (!m_mesh_at_click)
                return;
            m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Pressed});
            m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Released});
            phase = Phase::Carving;
            return;
        }
        case Phase::Carving: {
            // Read before the mesh, so a commit landing in between cannot pass for an earlier one.
            const bool committed = m_server.transactions() > 0;
            if (!committed && !carve_before_commit) {
                const auto indices = aimed_mesh_indices(app);
                if (indices && indices != m_mesh_at_click) {
                    carve_before_commit = true;
                    solid_in_replica_at_carve = aimed_solid(app).value_or(true);
                }
            }
            if (!committed || aimed_solid(app) != false)
                return;
            if (app.renderer()->hud.status)
                status_line = app.renderer()->hud.status->text;
            m_app.window_event(loop, m_window, events::KeyboardInput{KeyCode::F12, 0, ElementState::Pressed, false});
            m_app.window_event(loop, m_window, events::KeyboardInput{KeyCode::F12, 0, ElementState::Released, false});
            phase = Phase::Shooting;
            return;
        }
        case Phase::Shooting:
            if (!m_saved.load())
                return;
            phase = Phase::Closing;
            m_app.window_event(loop, m_window, events::CloseRequested{});
            return;
        case Phase::Closing:
            return;
        }
    }

    ApplicationHandler& m_app;
    const quarn_testsupport::WorldServer& m_server;
    const std::atomic<bool>& m_saved;
    WindowId m_window{};
    std::optional<std::uint32_t> m_mesh_at_click;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::now() + 150s;
};

TEST(InteractiveDisplay, ArmedHammerCutsTheAimedCellShownBeforeTheServerCommits) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    quarn_testsupport::WorldServerOptions options;
    options.scene = "walk";
    // The server answers late, so the carve reaches a mesh first however slow lavapipe's frames are.
    options.script.answer_delay = 4s;
    InteractiveDisplayRun run(std::move(options));
    // The light cache off keeps lavapipe's frames short on a loaded machine.
    run.env["QUARN_LIGHTING"] = "off";
    const auto previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(run.dir);

    auto hooks = run.hooks();
    std::atomic<bool> saved{false};
    const std::filesystem::path kept = std::filesystem::path(QUARN_INTERACTIVE_TEST_OUTPUT) / "interactive-hammer.png";
    std::error_code ignored;
    std::filesystem::remove(kept, ignored);
    hooks.app.make_renderer = [&, real = InteractiveHooks::real().make_renderer](
                                  std::shared_ptr<Window> window, ActiveEventLoop& loop, WindowRendererSetup setup) {
        setup.start_screenshot_saver = [&](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                           std::uint32_t width, std::uint32_t height)
            -> std::expected<void, std::string> {
            std::filesystem::create_directories(kept.parent_path());
            screenshot_saver(kept, rgba, width, height);
            screenshot_saver(std::move(path), std::move(rgba), width, height);
            saved.store(true);
            return {};
        };
        return real(std::move(window), loop, std::move(setup));
    };

    auto shared = InteractiveShared::create(hooks.journals);
    auto event_loop = EventLoop::create();
    ASSERT_TRUE(event_loop.has_value()) << event_loop.error().message();
    LoopDriver driver = glfw_loop_driver(**event_loop);
    std::optional<InteractiveDisplayHammer> hammer;
    driver.run = [&, real = driver.run](ApplicationHandler& app) {
        hammer.emplace(app, *run.server, saved);
        return real(*hammer);
    };
    auto in = run.inputs();
    in.settings.timeout = 600s;
    const auto result = run_interactive_on(std::move(driver), shared, std::move(in), std::move(hooks));
    std::filesystem::current_path(previous_dir);

    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(hammer.has_value());
    ASSERT_FALSE(hammer->timed_out) << "phase " << static_cast<int>(hammer->stuck_in);
    ASSERT_TRUE(hammer->aimed);
    EXPECT_TRUE(hammer->carve_before_commit);
    EXPECT_TRUE(hammer->solid_in_replica_at_carve);
    ASSERT_TRUE(hammer->status_line);
    EXPECT_TRUE(hammer->status_line->starts_with("hammer r2  ")) << *hammer->status_line;

    // One cut, with the radius and no centre, which the server committed.
    const auto session = run.server->next_session(1s);
    ASSERT_TRUE(session);
    const auto actions = session->actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].request.kind, quarn_protocol::ActionKind::Use);
    EXPECT_EQ(actions[0].request.brush.radius, 2 << 8);
    EXPECT_EQ(actions[0].request.brush.centre, (std::array<std::int64_t, 3>{0, 0, 0}));
    EXPECT_EQ(actions[0].answer, "committed");
    EXPECT_EQ(run.server->transactions(), 1u);
    EXPECT_TRUE(saved.load());
    EXPECT_GT(std::filesystem::file_size(kept), 100u);
}

} // namespace
} // namespace quarn_client::window::app
