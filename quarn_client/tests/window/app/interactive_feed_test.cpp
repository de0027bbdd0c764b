// What the frame feeds the HUD, the debug report and the admin menu, through frames on the
// recording GPU fake: every figure measured or predicted arrives where it is shown.

#include <quarn_client/window/app/interactive_app.hpp>

#include <gtest/gtest.h>

#include "interactive_fixture.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

struct FeedCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;
    std::optional<quarn_core::Receiver<RebuildRequest>> requests;
    std::optional<quarn_core::Sender<TerrainMeshBatch>> batches;

    FeedCase() {
        fixture.content.audio = content::AudioCatalogue{};
        fixture.content.audio->class_names = {"meadow", "forest"};
        fixture.content.audio->ambience_beds = {std::nullopt, std::filesystem::path("forest-bed.ogg")};
        InteractiveHooks hooks = fixture.hooks();
        hooks.process = [] { return ProcessIdentity{"/opt/quarn/brimlet-client", {"brimlet-client", "--uncapped"}}; };
        hooks.report_env = [] { return std::vector<hud::EnvVar>{{"QUARN_AUDIO", "0"}}; };
        hooks.audio_output = []() -> std::expected<std::unique_ptr<audio::AudioOutput>, std::string> {
            return std::unexpected(std::string("no device in this test"));
        };
        auto made = InteractiveApp::create(fixture.shared, quarn_render::SceneLighting::create_default(),
                                           build_render_materials(interactive_test::palette(), fixture.content),
                                           fixture.content, true, std::move(hooks));
        app = std::move(made.value());
        app->resumed(loop);
        // The rebuild worker replaced by channels the test holds.
        auto [req_tx, req_rx] = quarn_core::make_channel<RebuildRequest>(64);
        auto [batch_tx, batch_rx] = quarn_core::make_channel<TerrainMeshBatch>(64);
        requests.emplace(std::move(req_rx));
        batches.emplace(std::move(batch_tx));
        app->feeds().attach_rebuild_worker(TerrainRebuildHandle{JoinedThread{}, std::move(req_tx), std::move(batch_rx),
                                                         std::make_shared<RecentEdits>(), false});
    }
    void frame(std::chrono::nanoseconds after = 16ms) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
    void pose(float endurance = 1.0f, bool exhausted = false, bool published = true) {
        fixture.shared->update_pose([&](PredictedPlayer& p) {
            p.state.position = {4, 2, 4};
            p.state.endurance = endurance;
            p.state.exhausted = exhausted ? 1 : 0;
            p.observed_server_tick = 4321;
            p.stats.corrections = 6;
            p.stats.idle_corrections = 2;
            p.stats.max_correction = 0.125;
            p.stats.unmatched = 3;
            p.rate = PredictionRate{120, 2000.0, 3, 2, std::nullopt};
            p.window_ok = 7;
            p.window_rebuilt = 5;
            p.window_failed = 1;
            p.published_at = published ? std::optional(*fixture.time) : std::nullopt;
        });
    }
};

quarn_render::TerrainChunkMesh quad(std::int64_t x) {
    quarn_render::TerrainChunkMesh mesh;
    mesh.key = {x, 0, 0};
    mesh.vertices.resize(4);
    for (auto& v : mesh.vertices)
        v.material = 1;
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh;
}

// A rebuild of three changed chunks over two batches, then the lighting batch's fill.
void send_rebuild(FeedCase& c) {
    TerrainMeshBatch first;
    first.terrain = true;
    first.updated.push_back(quad(0));
    first.updated.push_back(quad(1));
    first.mesh_time = 4ms;
    TerrainMeshBatch last;
    last.terrain = true;
    last.completes_request = true;
    last.updated.push_back(quad(2));
    last.mesh_time = 12500us;
    TerrainMeshBatch lighting;
    lighting.occupancy_stats = OccupancyStats{11, 4, 345, 2};
    ASSERT_TRUE(c.batches->try_send(std::move(first)));
    ASSERT_TRUE(c.batches->try_send(std::move(last)));
    ASSERT_TRUE(c.batches->try_send(std::move(lighting)));
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(InteractiveFeed, PeriodicReportCarriesRebuildPredictionSkyAndCpuHeadroom) {
    FeedCase c;
    c.pose();
    c.frame();
    // The counters' first report shows them whole; later ones show what they gained.
    EXPECT_TRUE(contains(c.app->last_hud_report(), "+6 corrections (2 idle) (lifetime max 0.125 m"))
        << c.app->last_hud_report();
    EXPECT_TRUE(contains(c.app->last_hud_report(), "window cache: 7 sweeps (5 rebuilt), 1 terrain fallbacks"))
        << c.app->last_hud_report();
    send_rebuild(c);
    // The CPU series (the frame less its waits) differs from the frame times, so the headroom
    // line tells which one it took: 2399 samples of 4 ms and this frame's 0 give a 4.0 ms mean.
    for (int i = 0; i < 2399; ++i) {
        c.app->frame.handler_ms.push(20.0f);
        c.app->frame.other_ms.push(4.0f);
    }
    c.frame(600ms);
    const std::string& report = c.app->last_hud_report();
    EXPECT_TRUE(contains(report, "rebuild 12.5 ms (3 changed greedy chunks)")) << report;
    EXPECT_TRUE(contains(report, "server tick 4321")) << report;
    EXPECT_TRUE(contains(report, "prediction 60.0 Hz, backlog max 3, dropped 2")) << report;
    EXPECT_TRUE(contains(report, "window cache: 0 sweeps (0 rebuilt), 0 terrain fallbacks")) << report;
    EXPECT_TRUE(contains(report, "headroom ~250 fps (CPU 4.0 ms, GPU n/a per frame)")) << report;
    EXPECT_TRUE(contains(report, "sky occupancy 11 resident / 2 unknown bricks, 345 solid cells")) << report;
    EXPECT_EQ(c.app->frame.stats.changed_chunks, 3u);

    // A lighting batch whose fill was skipped keeps the figures of the last fill.
    TerrainMeshBatch skipped;
    ASSERT_TRUE(c.batches->try_send(std::move(skipped)));
    c.frame(600ms);
    EXPECT_TRUE(contains(c.app->last_hud_report(), "sky occupancy 11 resident")) << c.app->last_hud_report();
}

TEST(InteractiveFeed, MeterShowsThePredictedEnduranceAndHidesWithoutIt) {
    FeedCase c;
    c.pose(0.5f);
    c.frame();
    ASSERT_TRUE(c.app->renderer()->hud.meter.has_value());
    EXPECT_EQ(*c.app->renderer()->hud.meter, (hud::HudMeter{0.5f, false}));
    c.pose(1.0f, true);
    c.frame();
    EXPECT_EQ(c.app->renderer()->hud.meter, (std::optional(hud::HudMeter{1.0f, true})));
    c.pose(0.5f, false, false);
    c.frame();
    EXPECT_FALSE(c.app->renderer()->hud.meter.has_value()) << "no time stamp, no meter";
    c.pose(0.5f);
    c.app->camera.flight_camera = std::array<float, 3>{0, 20, 0};
    c.frame();
    EXPECT_FALSE(c.app->renderer()->hud.meter.has_value()) << "hidden while flying";
}

TEST(InteractiveFeed, CompassNeedsAPoseAndAClosedPauseMenu) {
    FeedCase c;
    ASSERT_EQ(c.app->panels().choose(3, interactive_test::FixturePack{}), PackChoice::Compass);
    c.app->camera.yaw = 0.75f;
    c.frame();
    EXPECT_FALSE(c.app->renderer()->hud.compass_heading.has_value()) << "no predicted pose yet";
    c.pose();
    c.frame();
    EXPECT_EQ(c.app->renderer()->hud.compass_heading, std::optional(0.75f));
    c.app->open_pause_menu();
    c.frame();
    EXPECT_FALSE(c.app->renderer()->hud.compass_heading.has_value()) << "hidden over the pause menu";
}

TEST(InteractiveFeed, StatusIsTheHudStatusWithItsReach) {
    FeedCase c;
    c.frame();
    EXPECT_FALSE(c.app->renderer()->hud.status.has_value()) << "no predicted pose yet";
    c.pose();
    c.frame();
    ASSERT_TRUE(c.app->renderer()->hud.status.has_value());
    EXPECT_EQ(c.app->renderer()->hud.status->text, "empty hands");
    EXPECT_FALSE(c.app->renderer()->hud.status->in_reach);
    c.app->set_cursor_capture(false);
    c.frame();
    EXPECT_EQ(c.app->renderer()->hud.status->text, "click to capture the mouse, then click to break");
}

TEST(InteractiveFeed, TerrainToggleReachesTheScene) {
    FeedCase c;
    c.frame();
    EXPECT_TRUE(c.app->renderer()->scene().terrain_meshes_enabled);
    c.app->toggles.terrain = false;
    c.frame();
    EXPECT_FALSE(c.app->renderer()->scene().terrain_meshes_enabled);
}

TEST(InteractiveFeed, AdminModelShowsFrameLinesAndTheChosenSound) {
    FeedCase c;
    c.app->panels().toggle_admin_menu();
    c.frame();
    c.frame();
    // The model is built before this frame's own time is recorded.
    const auto& model = c.app->panels().admin_model();
    ASSERT_EQ(model.frame_lines.size(), 2u);
    EXPECT_TRUE(model.frame_lines[0].starts_with("last 1 frames: mean ")) << model.frame_lines[0];
    EXPECT_EQ(model.biome_sound_line, "Follow local biome");
    EXPECT_EQ(model.snow_line, "Nearby snow: 0 faces | up to 0 mm | 0 tracks");
    c.app->panels().admin_clicks().next_biome_sound = true;
    c.frame();  // the choice is taken after the frame
    c.frame();
    EXPECT_EQ(c.app->panels().menu_settings().chosen_bed, std::optional<std::size_t>(0));
    EXPECT_EQ(c.app->panels().admin_model().biome_sound_line, "meadow");
    c.app->panels().admin_clicks().next_biome_sound = true;
    c.frame();
    c.frame();
    EXPECT_EQ(c.app->panels().admin_model().biome_sound_line, "forest");
}

TEST(InteractiveFeed, DebugReportCarriesUptimeProcessChunksAndSky) {
    FeedCase c;
    c.pose();
    c.frame();
    send_rebuild(c);
    c.frame(5s);
    const hud::DebugReportInputs in = c.app->report_inputs();
    EXPECT_NEAR(in.uptime_s, 5.016f, 1e-3f);
    EXPECT_EQ(in.exe, "/opt/quarn/brimlet-client");
    ASSERT_TRUE(in.renderer.has_value());
    EXPECT_EQ(in.renderer->resident_chunks, 3u);
    const std::string report = hud::format_debug_report(in);
    EXPECT_TRUE(contains(report, "\nuptime 5 s | version 0.1.0 | ")) << report;
    EXPECT_TRUE(contains(report, "\nexe /opt/quarn/brimlet-client | args brimlet-client --uncapped\n")) << report;
    EXPECT_TRUE(contains(report, "| sky occupancy 11 resident / 2 unknown bricks, 345 solid cells\n")) << report;
    EXPECT_TRUE(contains(report, "\nterrain chunks resident 3 | drawn last frame ")) << report;
    EXPECT_TRUE(contains(report, "\nQUARN_AUDIO=0")) << report;
}

TEST(InteractiveFeed, ProcessIdentityNamesThisTest) {
    const ProcessIdentity self = current_process();
    EXPECT_TRUE(self.exe.ends_with("quarn_client_window_tests")) << self.exe;
    ASSERT_FALSE(self.args.empty());
    EXPECT_TRUE(self.args[0].ends_with("quarn_client_window_tests")) << self.args[0];
}

} // namespace
} // namespace quarn_client::window::app
