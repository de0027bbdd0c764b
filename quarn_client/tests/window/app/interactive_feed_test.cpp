// What the frame feeds the HUD, the debug report and the admin menu, through frames on the
// recording GPU fake: every figure measured or predicted arrives where it is shown.

#include <quarn_client/window/app/interactive_app.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <functional>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>

#include "interactive_fixture.hpp"
#include "interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// From a const application nothing reaches a queue write: neither the device nor the buffers of
// the scene's terrain meshes come out writable. Each check has a writable twin that it must see.
template <class Device, class Buffer>
concept QueueWritable = requires(Device& device, const Buffer& buffer) {
    device->write_buffer(buffer, 0, std::span<const std::byte>{});
};
template <class App>
using DeviceOf = decltype(std::declval<App&>().renderer()->device_handle());
template <class App>
using TerrainBufferOf = decltype((*std::declval<App&>().renderer()->scene().terrain_meshes().begin()).second.vertices);
static_assert(QueueWritable<std::shared_ptr<quarn_gpu::Device>, std::shared_ptr<quarn_gpu::Buffer>>);
static_assert(!QueueWritable<DeviceOf<const InteractiveApp>, std::shared_ptr<quarn_gpu::Buffer>>);
static_assert(!QueueWritable<std::shared_ptr<quarn_gpu::Device>, TerrainBufferOf<const InteractiveApp>>);
static_assert(QueueWritable<std::shared_ptr<quarn_gpu::Device>, decltype(quarn_render::GpuMesh::vertices)>);
// Nor does a const app hand out the block it shares with the session (its stop flag, request
// queues and water table all write) or the content views it draws with.
template <class App>
concept SharesTheSessionBlock = requires(App& app) { app.shared()->set_stop(); };
template <class App>
concept HandsOutContent = requires(App& app) { app.content(); };
static_assert(SharesTheSessionBlock<InteractiveApp>);
static_assert(!SharesTheSessionBlock<const InteractiveApp>);
static_assert(!HandsOutContent<const InteractiveApp>);

struct FeedCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;
    std::optional<quarn_core::Receiver<RebuildRequest>> requests;
    std::optional<quarn_core::Sender<TerrainMeshBatch>> batches;

    explicit FeedCase(const std::function<void(AppFixture&)>& prepare = {}) {
        if (prepare)
            prepare(fixture);
        fixture.content.audio = audio::AudioCatalogue{};
        fixture.content.audio->class_names = {"meadow", "forest"};
        fixture.content.audio->ambience_beds = {std::nullopt, std::filesystem::path("forest-bed.ogg")};
        InteractiveHooks hooks = fixture.hooks();
        hooks.process = [] { return ProcessIdentity{"/opt/quarn/brimlet-client", {"brimlet-client", "--uncapped"}}; };
        hooks.report_env = [] { return std::vector<hud::EnvVar>{{"QUARN_AUDIO", "0"}}; };
        hooks.audio_output = []() -> std::expected<std::unique_ptr<audio::AudioOutput>, audio::AudioOutputError> {
            using audio::AudioOutputError;
            return std::unexpected(AudioOutputError{AudioOutputError::Backend{"no device in this test"}});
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
        InteractiveAppTestAccess::feeds(*app).attach_rebuild_worker(TerrainRebuildHandle{JoinedThread{}, std::move(req_tx), std::move(batch_rx),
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
        InteractiveAppTestAccess::frame(*c.app).handler_ms.push(20.0f);
        InteractiveAppTestAccess::frame(*c.app).other_ms.push(4.0f);
    }
    c.frame(600ms);
    const std::string& report = c.app->last_hud_report();
    EXPECT_TRUE(contains(report, "rebuild 12.5 ms (3 changed greedy chunks)")) << report;
    EXPECT_TRUE(contains(report, "server tick 4321")) << report;
    EXPECT_TRUE(contains(report, "prediction 60.0 Hz, backlog max 3, dropped 2")) << report;
    EXPECT_TRUE(contains(report, "window cache: 0 sweeps (0 rebuilt), 0 terrain fallbacks")) << report;
    EXPECT_TRUE(contains(report, "headroom ~250 fps (CPU 4.0 ms, GPU n/a per frame)")) << report;
    EXPECT_TRUE(contains(report, "sky occupancy 11 resident / 2 unknown bricks, 345 solid cells")) << report;
    EXPECT_EQ(c.app->frame().stats.changed_chunks, 3u);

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
    ASSERT_TRUE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.meter.has_value());
    EXPECT_EQ(*InteractiveAppTestAccess::frame_inputs(*c.app).hud.meter, (hud::HudMeter{0.5f, false}));
    c.pose(1.0f, true);
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::frame_inputs(*c.app).hud.meter, (std::optional(hud::HudMeter{1.0f, true})));
    c.pose(0.5f, false, false);
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.meter.has_value()) << "no time stamp, no meter";
    c.pose(0.5f);
    InteractiveAppTestAccess::camera(*c.app).flight_camera = std::array<float, 3>{0, 20, 0};
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.meter.has_value()) << "hidden while flying";
}

TEST(InteractiveFeed, CompassNeedsAPoseAndAClosedPauseMenu) {
    FeedCase c;
    ASSERT_EQ(InteractiveAppTestAccess::panels(*c.app).choose(3, interactive_test::FixturePack{}), PackChoice::Compass);
    InteractiveAppTestAccess::camera(*c.app).yaw = 0.75f;
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.compass_heading.has_value()) << "no predicted pose yet";
    c.pose();
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::frame_inputs(*c.app).hud.compass_heading, std::optional(0.75f));
    c.app->open_pause_menu();
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.compass_heading.has_value()) << "hidden over the pause menu";
}

TEST(InteractiveFeed, StatusIsTheHudStatusWithItsReach) {
    FeedCase c;
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.status.has_value()) << "no predicted pose yet";
    c.pose();
    c.frame();
    ASSERT_TRUE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.status.has_value());
    EXPECT_EQ(InteractiveAppTestAccess::frame_inputs(*c.app).hud.status->text, "empty hands");
    EXPECT_FALSE(InteractiveAppTestAccess::frame_inputs(*c.app).hud.status->in_reach);
    c.app->set_cursor_capture(false);
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::frame_inputs(*c.app).hud.status->text, "click to capture the mouse, then click to break");
}

// A device that cannot hold the light cache refuses the skylight through the frame: the refusal is
// said once, the toggle shows off, the scene has no cache, and switching it on again retries.
TEST(InteractiveFeed, RefusedLightCacheIsSaidOnceAndTheSkylightShowsOff) {
    FeedCase c;
    quarn_gpu::testsupport::FakeDevice& device = *c.fixture.instance.adapters.front()->devices.back().second;
    const auto scene = [&]() -> const quarn_render::GameRenderer& { return InteractiveAppTestAccess::renderer(*c.app)->scene(); };
    const auto refusals = [&] {
        return std::count_if(c.fixture.err->begin(), c.fixture.err->end(), [](const std::string& line) {
            return line.starts_with("quarn-interactive: visibility-aware skylight not applied: ");
        });
    };
    TerrainMeshBatch lighting;
    lighting.occupancy = quarn_render::OccupancyCache::create({0, 0, 0});
    ASSERT_TRUE(c.batches->try_send(std::move(lighting)));
    device.refuse_buffers_over = 4u << 20;
    c.frame();
    c.frame();
    c.frame();
    EXPECT_EQ(refusals(), 1);
    EXPECT_FALSE(InteractiveAppTestAccess::toggles(*c.app).skylight);
    EXPECT_EQ(scene().light_cache_gpu_bytes(), 0u);
    EXPECT_FALSE(c.app->run_error().has_value());

    // With room again the player's toggle makes the cache.
    device.refuse_buffers_over.reset();
    c.app->toggle_skylight();
    c.frame();
    EXPECT_TRUE(InteractiveAppTestAccess::toggles(*c.app).skylight);
    EXPECT_EQ(scene().light_cache_gpu_bytes(), 144'736'180u);
    EXPECT_EQ(refusals(), 1);
}

// The light cache is made by the first occupancy, frames after the start-up quality was asked
// for: it takes that quality and the bounce switch, and so does a cache made again after the
// skylight was off.
TEST(InteractiveFeed, TheAskedLightingReachesALightCacheMadeLater) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        bool toggle_bounce;  // the bounce switched by hand before the cache exists
        quarn_render::LightingQuality quality;
        bool bounce;
    };
    using Q = quarn_render::LightingQuality;
    const Case cases[] = {{"low", "low", false, Q::Low, false},
                          {"low, the bounce on by hand", "low", true, Q::Low, true},
                          {"medium", "Medium", false, Q::Medium, true},
                          {"unset", std::nullopt, false, Q::High, true}};
    for (const Case& k : cases) {
        FeedCase c([&](AppFixture& f) {
            if (k.env)
                (*f.env)["QUARN_LIGHTING"] = *k.env;
        });
        const auto cache = [&] { return quarn_render::inspect(InteractiveAppTestAccess::renderer(*c.app)->scene()).light_cache(); };
        c.frame();
        ASSERT_EQ(cache(), nullptr) << k.name;
        if (k.toggle_bounce)
            c.app->toggle_bounce();
        TerrainMeshBatch lighting;
        lighting.occupancy = quarn_render::OccupancyCache::create({0, 0, 0});
        ASSERT_TRUE(c.batches->try_send(std::move(lighting)));
        c.frame();
        ASSERT_NE(cache(), nullptr) << k.name;
        EXPECT_EQ(cache()->quality(), k.quality) << k.name;
        EXPECT_EQ(cache()->bounce_enabled(), k.bounce) << k.name;
    }

    // The bounce switched off, then the skylight off and on again: the new cache keeps both.
    FeedCase c([](AppFixture& f) { (*f.env)["QUARN_LIGHTING"] = "medium"; });
    const auto cache = [&] { return quarn_render::inspect(InteractiveAppTestAccess::renderer(*c.app)->scene()).light_cache(); };
    TerrainMeshBatch lighting;
    lighting.occupancy = quarn_render::OccupancyCache::create({0, 0, 0});
    ASSERT_TRUE(c.batches->try_send(std::move(lighting)));
    c.frame();
    c.app->toggle_bounce();
    c.frame();
    ASSERT_NE(cache(), nullptr);
    EXPECT_FALSE(cache()->bounce_enabled());
    c.app->toggle_skylight();
    c.frame();
    EXPECT_EQ(cache(), nullptr);
    c.app->toggle_skylight();
    c.frame();
    ASSERT_NE(cache(), nullptr);
    EXPECT_EQ(cache()->quality(), Q::Medium);
    EXPECT_FALSE(cache()->bounce_enabled());
}

TEST(InteractiveFeed, TerrainToggleReachesTheScene) {
    FeedCase c;
    c.frame();
    EXPECT_TRUE(InteractiveAppTestAccess::renderer(*c.app)->scene().terrain_meshes_enabled());
    InteractiveAppTestAccess::toggles(*c.app).terrain = false;
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::renderer(*c.app)->scene().terrain_meshes_enabled());
}

TEST(InteractiveFeed, AdminModelShowsFrameLinesAndTheChosenSound) {
    FeedCase c;
    InteractiveAppTestAccess::panels(*c.app).toggle_admin_menu();
    c.frame();
    c.frame();
    // The model is built before this frame's own time is recorded.
    const auto& model = InteractiveAppTestAccess::panels(*c.app).admin_model();
    ASSERT_EQ(model.frame_lines.size(), 2u);
    EXPECT_TRUE(model.frame_lines[0].starts_with("last 1 frames: mean ")) << model.frame_lines[0];
    EXPECT_EQ(model.biome_sound_line, "Follow local biome");
    EXPECT_EQ(model.snow_line, "Nearby snow: 0 faces | up to 0 mm | 0 tracks");
    InteractiveAppTestAccess::panels(*c.app).admin_clicks().next_biome_sound = true;
    c.frame();  // the choice is taken after the frame
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).menu_settings().chosen_bed, std::optional<std::size_t>(0));
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).admin_model().biome_sound_line, "meadow");
    InteractiveAppTestAccess::panels(*c.app).admin_clicks().next_biome_sound = true;
    c.frame();
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).admin_model().biome_sound_line, "forest");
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

// The report's water lines count the surfaces the frame draws: water the network put in two tiles
// around the player, the field the frame keeps centred on them.
TEST(InteractiveFeed, DebugReportCountsTheWaterTheFrameDraws) {
    FeedCase c;
    c.pose();  // at (4, 2, 4)
    c.frame();
    std::string report = hud::format_debug_report(c.app->report_inputs());
    const WaterFieldSize field = water_field_size(c.app->report_inputs().view_distance_m);
    ASSERT_GT(field.side, 0u);
    const auto water_draws = [&] {
        return quarn_render::inspect(InteractiveAppTestAccess::renderer(*c.app)->scene()).water_grid_draws().size();
    };
    EXPECT_EQ(water_draws(), 0u);
    EXPECT_TRUE(contains(report, fmt::format("\nregions replicated 0 | animating tiles 0 | field {0}x{0} cells", field.side)))
        << report;
    // A lake a metre deep in the player's tile and the one beside it (x 0..16 m, z 0..8 m).
    for (int tile_x = 0; tile_x < 2; ++tile_x)
        for (std::uint8_t slice = 0; slice < 8; ++slice) {
            std::vector<quarn_protocol::ColumnWaterSpan> spans;
            for (std::uint16_t column = slice * 128; column < (slice + 1) * 128; ++column)
                spans.push_back({column, 4, 512, 0});
            c.fixture.shared->with_surfaces([&](quarn_replica::ColumnSurfaces& s) {
                s.apply_update(tile_x, 0, slice, spans, std::chrono::steady_clock::now());
            });
        }
    c.frame();
    report = hud::format_debug_report(c.app->report_inputs());
    // The window of side cells of 0.25 m is centred on the player's cell 16 (4 m), its corner
    // floored to a tile edge of 32 cells.
    const double origin = std::floor((16.0 - field.side / 2.0) / 32.0) * 32.0 * 0.25;
    // Both tiles still ease towards the new surface.
    EXPECT_TRUE(contains(report, "\nregions replicated 2 | animating tiles 2 | ")) << report;
    EXPECT_TRUE(contains(report, fmt::format(" | field {0}x{0} cells at origin ({1:.1f}, {1:.1f}) m\n", field.side, origin)))
        << report;
    // The lake is in view: the frame drew the water grid over it.
    EXPECT_GT(water_draws(), 0u);
}

// The frame's replica: one brick of air at the origin, attached to the shared block.
std::shared_ptr<net::SharedReplica> feed_replica(InteractiveShared& shared) {
    const quarn_core::VolumeId terrain{1};
    quarn_voxel::Volume volume(terrain, std::nullopt, 0);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1}))
                    .has_value());
    auto replica = std::make_shared<net::SharedReplica>(quarn_replica::Replica::from_fixture(std::move(volume)));
    EXPECT_TRUE(shared.replica().set(replica));
    return replica;
}

// Frames at the same instant until `read` holds: the bodies worker locks the replica too, and a
// frame that finds it busy skips what needs it.
void frames_until(FeedCase& c, const std::function<bool()>& read) {
    for (int i = 0; i < 2000 && !read(); ++i)
        c.frame(0ms);
    ASSERT_TRUE(read()) << "no frame held the replica";
}

TEST(InteractiveFeed, TheReplicatedVegetationFrameReachesTheFoliageAndANewVersionAsksAgain) {
    FeedCase c([](AppFixture& f) { f.renderer_on_test_clock = true; });
    auto& requests = *c.fixture.foliage_requests;
    c.pose();
    c.frame(500ms);
    EXPECT_FALSE(requests.try_recv().has_value()) << "no vegetation frame yet";

    // A vegetation frame as the session stores it, then the request 0.5 s later.
    const auto publish = [&](std::uint64_t seed) {
        auto frame = std::make_shared<quarn_ecology::living::VegetationVisual>();
        frame->seed = seed;
        c.fixture.shared->set_vegetation_frame(frame);
        c.frame(500ms);
        auto request = requests.try_recv();
        EXPECT_TRUE(request.has_value()) << seed;
        if (request) {
            EXPECT_EQ(request->source.get(), frame.get()) << seed;
        }
        return request;
    };
    auto request = publish(11);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->viewer, (std::array<float, 3>{4.0f, 2.0f + static_cast<float>(kEyeHeight), 4.0f}));
    ASSERT_TRUE(c.fixture.foliage_replies->try_send(FoliageReply{request->id, std::vector<quarn_render::CubeInstance>(3)}));
    c.frame();
    EXPECT_EQ(quarn_render::inspect(InteractiveAppTestAccess::renderer(*c.app)->scene()).foliage_list().size(), 3u);
    c.frame(500ms);
    EXPECT_FALSE(requests.try_recv().has_value()) << "the same frame, the same cell";

    request = publish(12);
    ASSERT_TRUE(request.has_value()) << "a new frame asks again";

    // A world reset releases the frame: the foliage goes with it.
    ASSERT_TRUE(c.fixture.foliage_replies->try_send(FoliageReply{request->id, std::vector<quarn_render::CubeInstance>(2)}));
    c.fixture.shared->clear_for_world_reset();
    c.frame();
    EXPECT_TRUE(quarn_render::inspect(InteractiveAppTestAccess::renderer(*c.app)->scene()).foliage_list().empty());
}

// Third person renders from b = 3.5 m behind the eye and 0.4 m up (no terrain in the way: no
// replica), with the local body in front of that camera; first person and flight keep their eye.
TEST(InteractiveFeed, ThirdPersonRendersFromBehindTheHeadWithTheBodyInFront) {
    struct Case {
        const char* name;
        bool third_person;
        bool flying;
    };
    for (const Case& k : {Case{"third person", true, false}, Case{"first person", false, false},
                          Case{"third person while flying", true, true}}) {
        auto players = std::make_shared<interactive_test::RecordingPlayers>();
        FeedCase c([&](AppFixture& f) { f.content.player_view = players; });
        InteractiveAppTestAccess::camera(*c.app).third_person = k.third_person;
        InteractiveAppTestAccess::camera(*c.app).yaw = 0.5f;
        InteractiveAppTestAccess::camera(*c.app).pitch = -0.25f;
        if (k.flying)
            InteractiveAppTestAccess::camera(*c.app).flight_camera = std::array<float, 3>{1, 30, 1};
        c.pose();
        c.frame();
        const auto& rendered = InteractiveAppTestAccess::frame_inputs(*c.app).camera;
        ASSERT_TRUE(rendered.has_value()) << k.name;
        const std::array<float, 3> dir{std::sin(0.5f) * std::cos(-0.25f), std::sin(-0.25f),
                                       -std::cos(0.5f) * std::cos(-0.25f)};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(rendered->forward[i], dir[i], 1e-6) << k.name;
        const std::array<float, 3> eye{4.0f, 2.0f + static_cast<float>(kEyeHeight), 4.0f};
        if (k.flying) {
            EXPECT_EQ(rendered->eye, (std::array<float, 3>{1, 30, 1})) << k.name;
            EXPECT_TRUE(players->sampled.empty()) << k.name;
            continue;
        }
        if (!k.third_person) {
            EXPECT_EQ(rendered->eye, eye) << k.name;
            EXPECT_TRUE(players->sampled.empty()) << k.name;
            continue;
        }
        EXPECT_NEAR(rendered->eye[0], 4.0 - 3.5 * std::sin(0.5) * std::cos(0.25), 1e-5);
        EXPECT_NEAR(rendered->eye[1], 3.62 + 3.5 * std::sin(0.25) + 0.4, 1e-5);
        EXPECT_NEAR(rendered->eye[2], 4.0 + 3.5 * std::cos(0.5) * std::cos(0.25), 1e-5);
        ASSERT_EQ(players->sampled.size(), 1u);
        const PlayerBodySample& body = players->sampled[0];
        EXPECT_EQ(body.player_id, 0u);
        // The body's head, 3.5 m ahead of the camera along the view and 0.4 m below its line.
        double along = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double head = body.position[i] + (i == 1 ? kEyeHeight : 0.0);
            along += (head - rendered->eye[i]) * dir[i];
        }
        EXPECT_NEAR(along, 3.5 - 0.4 * std::sin(-0.25), 1e-4);
    }
}

// Health 20 of 100, frozen and soaked: after 3 s of frames the injury, cold and wet icons show in
// full and the grade is that of injury 1 with cold and wetness at 1 − e^−3; the healthy record
// leaves every icon off and the picture neutral.
TEST(InteractiveFeed, ReplicatedHealthReachesTheCueIconsAndTheGrade) {
    struct Case {
        quarn_protocol::PlayerHealth health;
        std::array<float, 6> levels;
        quarn_render::ScreenGrade grade;
    };
    quarn_render::ScreenGrade hurt;
    // With C = W = 0.950213: saturation 1 − min(0.75 + 0.26 C, 0.9); tint 1 − 0.135 C, 1 − 0.06 C,
    // 1 − 0.02 W; edge blur 0.3 I; frost 0.75 smoothstep((C − 0.35) / 0.65).
    hurt.saturation = 0.1f;
    hurt.tint = {0.871721f, 0.942987f, 0.980996f};
    hurt.edge_blur = 0.3f;
    hurt.frost = 0.737474f;
    const Case cases[] = {
        {{20, 100, 0, 255}, {1, 0, 0, 0, 1, 1}, hurt},
        {{100, 100, 255, 0}, {0, 0, 0, 0, 0, 0}, quarn_render::ScreenGrade{}},
    };
    for (const Case& k : cases) {
        FeedCase c;
        const auto replica = feed_replica(*c.fixture.shared);
        {
            std::lock_guard lock(replica->mutex);
            replica->replica.apply_player_health(k.health);
        }
        c.pose();
        frames_until(c, [&] { return InteractiveAppTestAccess::feeds(*c.app).last_read().player_health.has_value(); });
        for (int i = 0; i < 3; ++i)
            c.frame(1s);
        const auto& cues = InteractiveAppTestAccess::frame_inputs(*c.app).cues;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(static_cast<std::size_t>(cues[i].kind), i);
            EXPECT_FLOAT_EQ(cues[i].intensity, k.levels[i]) << i;
        }
        const quarn_render::ScreenGrade& grade = InteractiveAppTestAccess::renderer(*c.app)->scene().grade();
        EXPECT_NEAR(grade.saturation, k.grade.saturation, 1e-5);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(grade.tint[i], k.grade.tint[i], 1e-5) << i;
        EXPECT_NEAR(grade.edge_blur, k.grade.edge_blur, 1e-5);
        EXPECT_NEAR(grade.frost, k.grade.frost, 1e-5);
        EXPECT_GE(grade.vignette_strength, k.grade.saturation < 1 ? 0.35f : 0.0f);
    }
}

// A remote player 1.5 m under the water surface is submerged for its body (the swim clip) and its
// footsteps; one wading 0.5 m deep is not.
TEST(InteractiveFeed, RemotePlayersCarryTheirSubmersion) {
    auto players = std::make_shared<interactive_test::RecordingPlayers>();
    FeedCase c([&](AppFixture& f) { f.content.player_view = players; });
    const auto replica = feed_replica(*c.fixture.shared);
    constexpr std::uint64_t kSwimmer = (std::uint64_t{1} << 48) | 1, kWader = (std::uint64_t{1} << 48) | 2;
    {
        std::lock_guard lock(replica->mutex);
        for (const auto& [id, y] : {std::pair{kSwimmer, 8.0}, std::pair{kWader, 9.0}}) {
            quarn_protocol::MotionSnapshot e;
            e.entity = id;
            e.server_tick = 100;
            e.pose.translation = {2.0, y, 1.0};
            e.pose.rotation = {0, 0, 0, 32767};
            ASSERT_TRUE(replica->replica.record_body_motion(e));
        }
    }
    {
        const auto table = c.fixture.shared->surface_table();
        std::unique_lock lock(table->lock);
        quarn_replica::SurfaceColumns columns{};
        columns.target.fill(9.5f);
        columns.floor.fill(0.0f);
        table->tiles.insert_or_assign(quarn_replica::WaterTileKey{0, 0}, columns);
    }
    c.pose();
    frames_until(c, [&] { return InteractiveAppTestAccess::feeds(*c.app).last_read().remote_players.size() == 2; });
    std::map<std::uint64_t, std::uint8_t> in_water;
    for (const auto& p : InteractiveAppTestAccess::feeds(*c.app).last_read().remote_players)
        in_water[p.player_id] = p.in_water;
    EXPECT_EQ(in_water, (std::map<std::uint64_t, std::uint8_t>{{kSwimmer, 1}, {kWader, 0}}));
    // The bodies drawn last are the ones the feed just read.
    ASSERT_GE(players->sampled.size(), 2u);
    for (auto p = players->sampled.end() - 2; p != players->sampled.end(); ++p)
        EXPECT_EQ(p->in_water, in_water[p->player_id]) << p->player_id;
}

TEST(InteractiveFeed, ProcessIdentityNamesThisTest) {
    const ProcessIdentity self = current_process();
    EXPECT_TRUE(self.exe.ends_with("quarn_client_window_tests")) << self.exe;
    ASSERT_FALSE(self.args.empty());
    EXPECT_TRUE(self.args[0].ends_with("quarn_client_window_tests")) << self.args[0];
}

} // namespace
} // namespace quarn_client::window::app
