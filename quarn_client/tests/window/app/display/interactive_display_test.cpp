// The whole interactive run on a GLFW window with lavapipe under Xvfb against the in-process
// world server: the server's goodbye closes the window by itself, a wrong fingerprint is the
// session's error, a window of no size opens as one pixel, and a walk with a screenshot taken by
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
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_client/window/tour/shots.hpp>
#include <quarn_worldserver/world_server.hpp>
#include <quarn_voxel/testing/palette.hpp>
#include "../interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;

quarn_voxel::MaterialTable interactive_display_palette() {
    quarn_voxel::test_palette::Entry stone = quarn_voxel::test_palette::stone();
    stone.albedo = {0.5f, 0.5f, 0.5f};
    quarn_voxel::test_palette::Entry timber = quarn_voxel::test_palette::timber();
    timber.albedo = {0.6f, 0.4f, 0.2f};
    return quarn_voxel::test_palette::palette({stone, timber});
}

struct InteractiveDisplayRun {
    std::unique_ptr<quarn_worldserver::WorldServer> server;
    std::filesystem::path dir;
    std::map<std::string, std::string> env;
    std::vector<std::string> err;
    /// Set on the main thread once the frame printed its periodic report.
    std::atomic<bool> reported{false};

    explicit InteractiveDisplayRun(quarn_worldserver::WorldServerOptions options = {}) {
        server = quarn_worldserver::WorldServer::start(std::move(options)).value();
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

    /// The real renderer with `saved` as its screenshot writer, called on the main thread.
    static void on_screenshot(RunHooks& hooks,
                              std::function<void(std::filesystem::path, std::vector<std::uint8_t>, std::uint32_t,
                                                 std::uint32_t)>
                                  saved) {
        hooks.app.make_renderer = [saved = std::move(saved), real = InteractiveHooks::real().make_renderer](
                                      std::shared_ptr<Window> window, ActiveEventLoop& loop,
                                      WindowRendererSetup setup) {
            setup.start_screenshot_saver = [saved](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                                   std::uint32_t width,
                                                   std::uint32_t height) -> std::expected<void, ScreenshotSaverError> {
                saved(std::move(path), std::move(rgba), width, height);
                return {};
            };
            return real(std::move(window), loop, std::move(setup));
        };
    }

    /// The run on the process's GLFW loop, `wrap` making the script around the application, in the
    /// run's folder (screenshots land under it); the session outlasts any script.
    std::expected<void, ClientRunError> run_scripted(RunHooks hooks, std::shared_ptr<InteractiveShared> shared,
                                                     const std::function<ApplicationHandler&(ApplicationHandler&)>& wrap) {
        auto event_loop = EventLoop::create();
        if (!event_loop)
            return std::unexpected(ClientRunError::render(std::string(event_loop.error().message())));
        LoopDriver driver = glfw_loop_driver(**event_loop);
        driver.run = [&wrap, real = driver.run](ApplicationHandler& app) { return real(wrap(app)); };
        auto in = inputs();
        in.settings.timeout = 600s;
        const auto previous_dir = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        auto result = run_interactive_on(std::move(driver), std::move(shared), std::move(in), std::move(hooks));
        std::filesystem::current_path(previous_dir);
        return result;
    }
};

bool interactive_display_present() { return std::getenv("DISPLAY") != nullptr; }

/// The run, with the server saying goodbye once the frames run (the device set-up takes seconds
/// under load).
std::expected<void, ClientRunError> run_until_goodbye(InteractiveDisplayRun& run) {
    std::thread closer([&run] {
        const auto limit = std::chrono::steady_clock::now() + 90s;
        while (!run.reported.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        run.server->goodbye_all("server closing");
    });
    auto result = run.run(run.inputs());
    closer.join();
    return result;
}

TEST(InteractiveDisplay, ServerGoodbyeClosesTheWindow) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    InteractiveDisplayRun run;
    const auto result = run_until_goodbye(run);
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

TEST(InteractiveDisplay, WindowWithoutSizeOpensAsOnePixelAndRuns) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    InteractiveDisplayRun run;
    run.env["QUARN_WINDOW_SIZE"] = "0x0";
    const auto result = run_until_goodbye(run);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(run.reported.load());
}

// A window the window system cannot make fails the GPU set-up with the window system's text, the
// size the environment asked for included.
TEST(InteractiveDisplay, AWindowTheWindowSystemCannotMakeFailsTheGpuSetUp) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    InteractiveDisplayRun run;
    run.env["QUARN_WINDOW_SIZE"] = "4294967295x1";
    const auto result = run.run(run.inputs());
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<ClientRunError::Gpu>()) << result.error().message();
    const auto& cause = std::get<ClientRunError::Gpu>(result.error().value).cause;
    ASSERT_TRUE(std::holds_alternative<CreateWindowError>(cause)) << result.error().message();
    EXPECT_TRUE(std::get<CreateWindowError>(cause).is<CreateWindowError::TooLarge>());
    EXPECT_EQ(result.error().message(), "GPU initialization failed: the window system could not create a window of "
                                        "4294967295 x 1 pixels (at most 32767 per side)");
    EXPECT_EQ(result.error().exit_code(), 3);
}

// Wraps the application the run built: hands it every event the window system sends and, before
// each wait, lets the script feed it events of its own as the window system would; the window is
// closed at the deadline.
class InteractiveDisplayScript : public ApplicationHandler {
public:
    explicit InteractiveDisplayScript(ApplicationHandler& app) : m_app(app) {}

    void resumed(ActiveEventLoop& loop) override { m_app.resumed(loop); }
    void window_event(ActiveEventLoop& loop, WindowId window, const WindowEvent& event) override {
        m_window = window;
        m_app.window_event(loop, window, event);
    }
    void device_event(ActiveEventLoop& loop, const DeviceEvent& event) override { m_app.device_event(loop, event); }
    void user_event(ActiveEventLoop& loop) override { m_app.user_event(loop); }
    void about_to_wait(ActiveEventLoop& loop) override {
        if (!m_closing && std::chrono::steady_clock::now() > m_deadline) {
            timed_out = true;
            close(loop);
        } else if (!m_closing) {
            step(loop, dynamic_cast<InteractiveApp&>(m_app));
        }
        if (!loop.exiting())
            m_app.about_to_wait(loop);
    }

    bool timed_out = false;

protected:
    /// One turn of the script; `close` ends it.
    virtual void step(ActiveEventLoop& loop, InteractiveApp& app) = 0;

    void key(ActiveEventLoop& loop, KeyCode code, ElementState state) {
        m_app.window_event(loop, m_window, events::KeyboardInput{code, 0, state, false});
    }
    void screenshot(ActiveEventLoop& loop) {
        key(loop, KeyCode::F12, ElementState::Pressed);
        key(loop, KeyCode::F12, ElementState::Released);
    }
    void click(ActiveEventLoop& loop) {
        m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Pressed});
        m_app.window_event(loop, m_window, events::MouseInput{MouseButton::Left, ElementState::Released});
    }
    void ensure_captured(ActiveEventLoop& loop, InteractiveApp& app) {
        if (!InteractiveAppTestAccess::pointer(app).captured())
            click(loop);
    }
    void close(ActiveEventLoop& loop) {
        m_closing = true;
        m_app.window_event(loop, m_window, events::CloseRequested{});
    }

    ApplicationHandler& m_app;
    WindowId m_window{};

private:
    bool m_closing = false;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::now() + 150s;
};

// The walk: once frames run with a pose and terrain, the mouse looks down, W is held for one
// second, then F12; the window is closed once the screenshot was written. The first frames on a
// loaded machine can each take many seconds, and W held across one such frame carried the player
// off the end of the 30 m arena, leaving a picture of sky: W is pressed and released between two
// frames, as a user's key is held however slowly the window draws.
class InteractiveDisplayWalk final : public InteractiveDisplayScript {
public:
    enum class Phase { Settling, Walking, Shooting, Closing };

    InteractiveDisplayWalk(ApplicationHandler& app, std::shared_ptr<InteractiveShared> shared,
                           const std::atomic<bool>& saved)
        : InteractiveDisplayScript(app), m_shared(std::move(shared)), m_saved(saved) {}

    Phase phase = Phase::Settling;
    std::optional<std::array<double, 3>> feet_before;
    std::optional<std::array<double, 3>> feet_after;
    float pitch_after_look = 0;

private:

    static double horizontal_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return std::hypot(b[0] - a[0], b[2] - a[2]);
    }

    std::optional<std::array<double, 3>> feet() const {
        const auto pose = m_shared->latest_pose();
        if (!pose || !pose->published_at)
            return std::nullopt;
        return pose->state.position;
    }

    bool walked() const {
        return std::chrono::steady_clock::now() - m_walk_started >= 1s && feet_after &&
               horizontal_distance(*feet_before, *feet_after) > 0.5;
    }

    void step(ActiveEventLoop& loop, InteractiveApp& app) override {
        switch (phase) {
        case Phase::Settling:
            // Terrain has arrived, lit by the sky once its first occupancy came (unlit stone reads
            // as sky), and the player stands on it.
            feet_before = feet();
            if (!InteractiveAppTestAccess::renderer(app) || !InteractiveAppTestAccess::feeds(app).rebuild().centre || InteractiveAppTestAccess::renderer(app)->scene().terrain_meshes().empty() ||
                (InteractiveAppTestAccess::toggles(app).skylight && !InteractiveAppTestAccess::feeds(app).occupancy()) || InteractiveAppTestAccess::frame(app).frames < 3 ||
                !feet_before)
                return;
            ensure_captured(loop, app);
            // A quarter turn to walk along the arena (+x), then 0.6 rad down.
            m_app.device_event(loop, events::MouseMotion{628, 240});
            pitch_after_look = InteractiveAppTestAccess::camera(app).pitch;
            key(loop, KeyCode::KeyW, ElementState::Pressed);
            m_walk_started = std::chrono::steady_clock::now();
            phase = Phase::Walking;
            [[fallthrough]];
        case Phase::Walking: {
            // Another window on the same display may take the focus, which releases every key:
            // the user clicks back in and holds W again.
            if (!InteractiveAppTestAccess::camera(app).held.forward) {
                ensure_captured(loop, app);
                key(loop, KeyCode::KeyW, ElementState::Pressed);
            }
            // The session walks the player on its own threads: the second of walking passes here,
            // with no frame drawn. Should the session publish no pose meanwhile, W stays held into
            // the next frame, as a user keeps walking until they see it.
            const auto until = std::chrono::steady_clock::now() + kHoldLimit;
            for (;;) {
                feet_after = feet();
                if (walked() || std::chrono::steady_clock::now() >= until)
                    break;
                std::this_thread::sleep_for(5ms);
            }
            if (!walked())
                return;
            key(loop, KeyCode::KeyW, ElementState::Released);
            screenshot(loop);
            phase = Phase::Shooting;
            return;
        }
        case Phase::Shooting:
            if (!m_saved.load())
                return;
            phase = Phase::Closing;
            close(loop);
            return;
        case Phase::Closing:
            return;
        }
    }

    // The longest one wait between frames holds W while the session publishes no walk; at about
    // 4 m/s the player stays on the arena meanwhile.
    static constexpr auto kHoldLimit = 4s;

    std::shared_ptr<InteractiveShared> m_shared;
    const std::atomic<bool>& m_saved;
    std::chrono::steady_clock::time_point m_walk_started{};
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
    quarn_worldserver::WorldServerOptions options;
    options.scene = "walk";
    InteractiveDisplayRun run(std::move(options));
    // Windows of other tests on the same display may take the focus from this one; the script
    // clicks back in as a user would. The screenshot goes under the run's folder.
    auto hooks = run.hooks();
    std::atomic<bool> saved{false};
    std::filesystem::path shot_path;
    std::vector<std::uint8_t> shot;
    std::uint32_t shot_width = 0, shot_height = 0;
    // The real writer, on the main thread so that the file is complete once `saved` is set.
    InteractiveDisplayRun::on_screenshot(hooks, [&](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                                    std::uint32_t width, std::uint32_t height) {
        shot_path = path;
        shot = rgba;
        shot_width = width;
        shot_height = height;
        screenshot_saver(std::move(path), std::move(rgba), width, height);
        saved.store(true);
    });

    auto shared = InteractiveShared::create(hooks.journals);
    std::optional<InteractiveDisplayWalk> walk;
    const std::uint64_t before_ms = InteractiveHooks::real().wall_ms();
    const auto result = run.run_scripted(std::move(hooks), shared, [&](ApplicationHandler& app) -> ApplicationHandler& {
        return walk.emplace(app, shared, saved);
    });

    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(walk.has_value());
    ASSERT_FALSE(walk->timed_out) << "phase " << static_cast<int>(walk->phase);
    ASSERT_EQ(walk->phase, InteractiveDisplayWalk::Phase::Closing);
    EXPECT_LT(walk->pitch_after_look, -0.5f);

    // The session sent W as forward movement, and the player walked.
    const auto session = run.server->next_session(1s);
    ASSERT_TRUE(session);
    const auto inputs = session->inputs();
    EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(), [](const quarn_worldserver::SeenInput& in) {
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
// and takes a screenshot with the HUD once the cut is committed and applied. A carve lives 0.8 s
// from the frame that fired and reaches the rebuild worker with the next frame's request, so a
// frame slower than that (lavapipe under load) shows none: the user then clicks again, at most
// `kMaxClicks` times, while the server holds its first answer back.
class InteractiveDisplayHammer final : public InteractiveDisplayScript {
public:
    enum class Phase { Settling, Aiming, Carving, Shooting, Closing };

    InteractiveDisplayHammer(ApplicationHandler& app, quarn_worldserver::WorldServer& server,
                             const std::atomic<bool>& saved)
        : InteractiveDisplayScript(app), m_server(server), m_saved(saved) {}

    static constexpr int kMaxClicks = 12;

    Phase phase = Phase::Settling;
    int clicks = 0;
    std::optional<quarn_voxel::GlobalCell> aimed;
    /// The aimed brick's mesh changed while the server had committed nothing.
    bool carve_before_commit = false;
    /// The replica read the aimed cell as solid when the carve showed.
    bool solid_in_replica_at_carve = false;
    std::optional<std::string> status_line;

private:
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

    void cut(ActiveEventLoop& loop, InteractiveApp& app) {
        click(loop);
        m_frame_at_click = InteractiveAppTestAccess::frame(app).frames;
        ++clicks;
    }

    std::optional<std::uint32_t> aimed_mesh_indices(InteractiveApp& app) const {
        const auto brick = aimed->split().brick;
        const auto meshes = InteractiveAppTestAccess::renderer(app)->scene().terrain_meshes();
        const quarn_render::ChunkKey key{brick.x, brick.y, brick.z};
        if (!meshes.contains(key))
            return std::nullopt;
        return meshes.at(key).index_count;
    }

    void step(ActiveEventLoop& loop, InteractiveApp& app) override {
        switch (phase) {
        case Phase::Settling: {
            const auto pose = app.shared()->latest_pose();
            if (!InteractiveAppTestAccess::renderer(app) || !InteractiveAppTestAccess::feeds(app).rebuild().centre || InteractiveAppTestAccess::frame(app).frames < 3 || !pose ||
                !pose->published_at)
                return;
            ensure_captured(loop, app);
            // A quarter turn along the arena (+x), then 1 rad down onto the floor about a metre ahead.
            m_app.device_event(loop, events::MouseMotion{628, 400});
            InteractiveAppTestAccess::panels(app).admin_clicks().toggle_hammer = true;
            phase = Phase::Aiming;
            return;
        }
        case Phase::Aiming: {
            ensure_captured(loop, app);
            if (!InteractiveAppTestAccess::pointer(app).hammer_armed() || !InteractiveAppTestAccess::aim_target(app))
                return;
            const auto* hit = std::get_if<quarn_voxel::query::RayHit::Hit>(&InteractiveAppTestAccess::aim_target(app)->outcome);
            if (!hit)
                return;
            aimed = hit->cell;
            m_mesh_at_click = aimed_mesh_indices(app);
            if (!m_mesh_at_click)
                return;
            cut(loop, app);
            phase = Phase::Carving;
            return;
        }
        case Phase::Carving: {
            // Another window on the display may take the focus, which frees the cursor: the user
            // clicks back in (that click only captures) before cutting or reading the tool line.
            if (!InteractiveAppTestAccess::pointer(app).captured()) {
                ensure_captured(loop, app);
                return;
            }
            // Read before the mesh, so a commit landing in between cannot pass for an earlier one.
            const bool committed = m_server.transactions() > 0;
            if (!committed && !carve_before_commit) {
                const auto indices = aimed_mesh_indices(app);
                if (indices && indices != m_mesh_at_click) {
                    carve_before_commit = true;
                    solid_in_replica_at_carve = aimed_solid(app).value_or(true);
                    // Seen: the rest of the delay would only draw frames.
                    m_server.answer_held_actions_now();
                } else if (InteractiveAppTestAccess::frame(app).frames >= m_frame_at_click + 3 && clicks < kMaxClicks) {
                    // Fired, requested and answered by now: this carve came too late to show.
                    cut(loop, app);
                }
            }
            if (!committed || aimed_solid(app) != false)
                return;
            if (InteractiveAppTestAccess::frame_inputs(app).hud.status)
                status_line = InteractiveAppTestAccess::frame_inputs(app).hud.status->text;
            screenshot(loop);
            phase = Phase::Shooting;
            return;
        }
        case Phase::Shooting:
            if (!m_saved.load())
                return;
            phase = Phase::Closing;
            close(loop);
            return;
        case Phase::Closing:
            return;
        }
    }

    quarn_worldserver::WorldServer& m_server;
    const std::atomic<bool>& m_saved;
    std::optional<std::uint32_t> m_mesh_at_click;
    std::uint32_t m_frame_at_click = 0;
};

TEST(InteractiveDisplay, ArmedHammerCutsTheAimedCellShownBeforeTheServerCommits) {
    if (!interactive_display_present())
        GTEST_SKIP() << "no display";
    quarn_worldserver::WorldServerOptions options;
    options.scene = "walk";
    // The server answers late, leaving room for the clicks a slow machine needs to see a carve, and
    // is told to answer once the carve shows.
    options.script.answer_delay = 20s;
    InteractiveDisplayRun run(std::move(options));
    // The light cache off keeps lavapipe's frames short on a loaded machine.
    run.env["QUARN_LIGHTING"] = "off";

    auto hooks = run.hooks();
    std::atomic<bool> saved{false};
    std::filesystem::path shot_path;
    const std::filesystem::path kept = std::filesystem::path(QUARN_INTERACTIVE_TEST_OUTPUT) / "interactive-hammer.png";
    InteractiveDisplayRun::on_screenshot(hooks, [&](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                                    std::uint32_t width, std::uint32_t height) {
        std::filesystem::create_directories(kept.parent_path());
        // Written beside and renamed, so parallel runs never leave a half-written picture.
        const auto part = kept.parent_path() / ("interactive-hammer-" + std::to_string(::getpid()) + ".png");
        screenshot_saver(part, rgba, width, height);
        std::filesystem::rename(part, kept);
        shot_path = path;
        screenshot_saver(std::move(path), std::move(rgba), width, height);
        saved.store(true);
    });

    auto shared = InteractiveShared::create(hooks.journals);
    std::optional<InteractiveDisplayHammer> hammer;
    const auto result = run.run_scripted(std::move(hooks), std::move(shared),
                                         [&](ApplicationHandler& app) -> ApplicationHandler& {
                                             return hammer.emplace(app, *run.server, saved);
                                         });

    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(hammer.has_value());
    ASSERT_FALSE(hammer->timed_out) << "phase " << static_cast<int>(hammer->phase);
    ASSERT_TRUE(hammer->aimed);
    EXPECT_TRUE(hammer->carve_before_commit);
    EXPECT_TRUE(hammer->solid_in_replica_at_carve);
    ASSERT_TRUE(hammer->status_line);
    EXPECT_TRUE(hammer->status_line->starts_with("hammer r2  ")) << *hammer->status_line;

    // Cuts with the radius and no centre, each its own request, committed by the server in turn
    // (those still held when the window closed are not answered).
    const auto session = run.server->next_session(1s);
    ASSERT_TRUE(session);
    const auto actions = session->actions();
    ASSERT_GE(actions.size(), 1u);
    ASSERT_LE(actions.size(), static_cast<std::size_t>(hammer->clicks));
    std::set<std::uint64_t> ids;
    for (const auto& seen : actions) {
        ids.insert(seen.request.request_id);
        EXPECT_EQ(seen.request.kind, quarn_protocol::ActionKind::Use);
        EXPECT_EQ(seen.request.brush.radius, 2 << 8);
        EXPECT_EQ(seen.request.brush.centre, (std::array<std::int64_t, 3>{0, 0, 0}));
        EXPECT_EQ(seen.answer, "committed");
    }
    EXPECT_EQ(ids.size(), actions.size());
    EXPECT_EQ(run.server->transactions(), actions.size());
    ASSERT_TRUE(saved.load());
    EXPECT_GT(std::filesystem::file_size(run.dir / shot_path), 100u);
    EXPECT_TRUE(std::filesystem::exists(kept));
}

} // namespace
} // namespace quarn_client::window::app
