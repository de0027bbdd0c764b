// The whole interactive run on a GLFW window with lavapipe under Xvfb against the in-process
// world server: the server's goodbye closes the window by itself, a wrong fingerprint is the
// session's error, and a window of no size is the GPU error. One event loop per process: each
// test runs in its own process. Skips when no display can be opened.

#include <quarn_client/window/app/run.hpp>

#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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

    std::expected<void, ClientRunError> run(InteractiveRunInputs in) {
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
        return run_interactive(std::move(in), std::move(hooks));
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

} // namespace
} // namespace quarn_client::window::app
