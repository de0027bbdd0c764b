// The frame's environment stages and the water upload on the recording GPU fake: the foliage
// exchange with the worker's ends held by the test, the season weights, and the water field.

#include <gtest/gtest.h>

#include <quarn_render/testsupport/game_renderer_inspection.hpp>
#include <quarn_voxel/brick.hpp>

#include "render_fixture.hpp"

namespace {

using namespace quarn_client;
using namespace quarn_client::window;
using namespace quarn_client::window::render_test;
using std::chrono::milliseconds;


struct StagesFoliage : RenderFixture {
    std::unique_ptr<WindowRenderer> r;

    explicit StagesFoliage(bool trace = false) {
        WindowRendererSetup s = setup();
        s.vegetation_trace = trace;
        r = make(std::move(s));
        stage.kept.foliage_source =
            FoliageSource{std::make_shared<const quarn_ecology::living::VegetationVisual>(), 7};
        advance(milliseconds(500));
    }
    std::optional<FoliageRequest> take_request() {
        auto got = foliage_requests->try_recv();
        return got ? std::optional(std::move(*got)) : std::nullopt;
    }
};

TEST(WindowRendererStages, FoliageReplyMustMatchTheRequestInFlight) {
    StagesFoliage f(true);
    f.frame(*f.r, f.at(1, 1));
    auto first = f.take_request();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->viewer, (std::array<float, 3>{1, 20, 1}));
    EXPECT_EQ(f.r->foliage_in_flight(), 1u);

    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{2, std::vector<quarn_render::CubeInstance>(4)}));
    f.advance(milliseconds(500));
    f.frame(*f.r, f.at(30, 30));
    EXPECT_EQ(f.r->foliage_in_flight(), 1u);  // dropped, still waiting
    EXPECT_FALSE(f.take_request().has_value());
    EXPECT_TRUE(quarn_render::inspect(f.r->scene()).foliage_list().empty());

    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{1, std::vector<quarn_render::CubeInstance>(5)}));
    f.frame(*f.r, f.at(1, 1));
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());
    EXPECT_EQ(quarn_render::inspect(f.r->scene()).foliage_list().size(), 5u);
    // Only the uploaded reply is traced (the clock stands still here).
    std::size_t traced = 0;
    for (const auto& line : *f.lines)
        traced += line.starts_with("quarn-vegetation-trace: ");
    EXPECT_EQ(traced, 1u);
    EXPECT_TRUE(f.printed("quarn-vegetation-trace: upload of 5 instances took 0.00 ms\n"));
}

TEST(WindowRendererStages, FoliageRequestsFollowTheFourMetreCellEveryFourTenths) {
    StagesFoliage f;
    f.frame(*f.r, f.at(1, 1));
    ASSERT_TRUE(f.take_request().has_value());
    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{1, {}}));
    f.frame(*f.r, f.at(3.9f, 0.2f));  // the reply arrives; same cell: nothing
    f.advance(milliseconds(600));
    f.frame(*f.r, f.at(2.5f, 3.9f));  // still the same cell, however long it waits
    EXPECT_FALSE(f.take_request().has_value());
    EXPECT_EQ(f.r->foliage_request_counter(), 1u);
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());

    f.frame(*f.r, f.at(4.1f, 0.2f));  // the next cell: sent at once, 0.6 s after the last
    auto second = f.take_request();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, 2u);
    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{2, {}}));

    f.advance(milliseconds(100));
    f.frame(*f.r, f.at(8.5f, 0.2f));  // another cell 0.1 s later: waits
    f.advance(milliseconds(250));
    f.frame(*f.r, f.at(8.5f, 0.2f));
    EXPECT_FALSE(f.take_request().has_value());
    f.advance(milliseconds(60));
    f.frame(*f.r, f.at(8.5f, 0.2f));
    auto third = f.take_request();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->id, 3u);
    EXPECT_FALSE(f.take_request().has_value());
}

TEST(WindowRendererStages, NoSourceEmptiesTheFoliageAndARefusedSendKeepsTheCount) {
    StagesFoliage f;
    f.frame(*f.r, f.at(1, 1));
    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{1, std::vector<quarn_render::CubeInstance>(3)}));
    f.frame(*f.r, f.at(1, 1));
    EXPECT_EQ(quarn_render::inspect(f.r->scene()).foliage_list().size(), 3u);
    // The worker never took request 1: the channel of one stays full.
    const auto source = f.stage.kept.foliage_source;
    f.stage.kept.foliage_source.reset();
    f.frame(*f.r, f.at(1, 1));
    EXPECT_TRUE(quarn_render::inspect(f.r->scene()).foliage_list().empty());
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());

    f.stage.kept.foliage_source = source;
    f.advance(milliseconds(500));
    f.frame(*f.r, f.at(1, 1));
    EXPECT_EQ(f.r->foliage_request_counter(), 2u);
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());
    f.frame(*f.r, f.at(1, 1));
    EXPECT_EQ(f.r->foliage_request_counter(), 3u);
    ASSERT_TRUE(f.take_request().has_value());  // the old one
    f.frame(*f.r, f.at(1, 1));
    auto next = f.take_request();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, 4u);
    EXPECT_EQ(f.r->foliage_in_flight(), 4u);
}

TEST(WindowRendererStages, SeasonWeightsFollowTheWeatherClock) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    f.frame(*r);
    EXPECT_EQ(r->season_blend().current, (SeasonWeights{0, 1, 0, 0}));  // untouched without weather
    quarn_protocol::WeatherSnapshot weather;
    weather.state.season_length_ms = 1000;
    weather.state.clock_ms = 875;
    weather.state.season_offset = 2;
    f.stage.kept.weather_input = weather;
    f.advance(milliseconds(16));
    f.frame(*r);
    const SeasonWeights now = r->season_blend().current;
    EXPECT_NEAR(now[2], 0.5f, 1e-6);
    EXPECT_NEAR(now[3], 0.5f, 1e-6);
    EXPECT_TRUE(r->season_blend().applied);
}

// Solid ground up to cell layer 3 on bricks x, z in -1..0, air above, with snow on two tiles.
quarn_voxel::Volume stages_snow_terrain() {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1}, quarn_voxel::VolumeBounds{{-4, 0, -4}, {3, 1, 3}});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, 0);
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        if (quarn_voxel::BrickLocalCell::from_index(i).y <= 3)
            cells[i] = 1;
    for (std::int64_t x = -1; x <= 0; ++x)
        for (std::int64_t z = -1; z <= 0; ++z) {
            EXPECT_TRUE(volume.insert_brick({x, 0, z}, quarn_voxel::Brick::from_cells_paletted(cells, {}, false)));
            EXPECT_TRUE(volume.insert_brick({x, 1, z}, quarn_voxel::Brick::uniform(0, {})));
        }
    return volume;
}

quarn_replica::SharedSnowFrame stages_snow_frame(std::int32_t tx, std::int32_t tz) {
    auto f = std::make_shared<quarn_protocol::SnowSurfaceFrame>();
    f->epoch = 1;
    f->snapshot_sequence = 1;
    f->tile_x = tx;
    f->tile_z = tz;
    f->y = 3;
    quarn_protocol::SnowSurface s;
    s.key[15] = 1;
    s.y = 3;
    s.surface_id = 1;
    s.face_mask = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
    s.depth = 32768;
    f->surfaces.push_back(s);
    return f;
}

TEST(WindowRendererStages, GroundSnowIsThrottledAndSwitchingItOffClearsAtOnce) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    f.stage.kept.terrain_copy = stages_snow_terrain();
    f.stage.kept.terrain_copy_stamp = 3;
    f.stage.kept.snow_chunks = {stages_snow_frame(0, 0), stages_snow_frame(-1, 0)};
    f.stage.kept.snow_revision = 1;
    const FrameInputs& in = f.at(1, 1);
    const auto snow = [&] { return quarn_render::inspect(r->scene()).snow_meshes().size(); };
    // The builder meshes within a time budget: a loaded machine may need more than one pass.
    const auto settle = [&](std::size_t expected) {
        for (int i = 0; i < 20 && snow() != expected; ++i) {
            f.advance(milliseconds(100));
            f.frame(*r, in);
        }
        EXPECT_EQ(snow(), expected);
    };
    f.frame(*r, in);
    settle(2);
    // A new snow list within 0.1 s waits for the interval.
    f.stage.kept.snow_chunks.push_back(stages_snow_frame(-1, -1));
    f.stage.kept.snow_revision = 2;
    f.advance(milliseconds(50));
    f.frame(*r, in);
    EXPECT_EQ(snow(), 2u);
    f.advance(milliseconds(60));
    f.frame(*r, in);
    settle(3);
    // Off: every mesh goes on the next frame, inside the interval.
    f.stage.kept.show_ground_snow = false;
    f.advance(milliseconds(1));
    f.frame(*r, in);
    EXPECT_EQ(snow(), 0u);
    f.stage.kept.show_ground_snow = true;
    f.advance(milliseconds(1));
    f.frame(*r, in);
    EXPECT_GT(snow(), 0u);
    settle(3);
}

struct StagesWater : RenderFixture {
    quarn_replica::ColumnSurfaces surfaces = quarn_replica::ColumnSurfaces::create(*time);
    std::unique_ptr<WindowRenderer> r;

    explicit StagesWater(bool trace) {
        WindowRendererSetup s = setup();
        s.water_trace = trace;
        r = make(std::move(s));
    }
    void update(std::optional<std::array<double, 3>> viewer) {
        WindowRendererTestAccess::update_water(*r, [&](const std::function<void(quarn_replica::ColumnSurfaces&)>& use) { use(surfaces); }, viewer);
    }
    bool staged() { return WindowRendererTestAccess::scene(*r).advance_water_field(device(), 0).value_or(false); }
};

TEST(WindowRendererWater, FirstFieldIsInstalledAtOnceAndLaterOnesStaged) {
    StagesWater f(false);
    f.update(std::nullopt);
    EXPECT_FALSE(f.surfaces.window_origin().has_value());
    EXPECT_FALSE(f.r->water_field_installed());

    // A window made before the first upload, its full-field flag already taken.
    f.surfaces.recentre(0, 0, 0);
    f.surfaces.take_field_replaced();
    f.update(std::array<double, 3>{0, 0, 0});
    EXPECT_TRUE(f.r->water_field_installed());
    EXPECT_TRUE(f.r->scene().water_grid_enabled());
    EXPECT_FALSE(f.staged());

    // No change: no rectangles.
    f.update(std::array<double, 3>{1, 0, 1});
    EXPECT_EQ(f.r->rects_uploaded(), 0u);
    EXPECT_FALSE(f.staged());

    // Far away: the window moves and the whole field is staged.
    f.update(std::array<double, 3>{500, 0, 500});
    EXPECT_TRUE(f.staged());
    // Without a viewer the staged rows still advance, 64 a frame (1024 rows take 16 frames), and
    // the surfaces are left alone.
    const auto origin = f.surfaces.window_origin();
    std::vector<quarn_replica::WaterColumnEntry> lake;
    for (std::uint16_t c = 0; c < 128; ++c)
        lake.push_back({c, 0, 256, 0x0101});
    f.surfaces.apply_update(62, 62, 0, lake, *f.time);  // tiles of 8 m: the viewer's
    for (int i = 0; i < 15; ++i)
        f.update(std::nullopt);
    EXPECT_TRUE(f.staged());
    f.update(std::nullopt);
    EXPECT_FALSE(f.staged());
    EXPECT_EQ(f.surfaces.window_origin(), origin);
    EXPECT_EQ(f.r->rects_uploaded(), 0u);
    // The water that arrived meanwhile goes up as rectangles.
    f.advance(milliseconds(100));
    f.update(std::array<double, 3>{500, 0, 500});
    EXPECT_GT(f.r->rects_uploaded(), 0u);
}

TEST(WindowRendererWater, TraceLinesOnlyForSlowUpdates) {
    StagesWater f(true);
    f.update(std::array<double, 3>{0, 0, 0});
    f.update(std::array<double, 3>{0, 0, 0});
    EXPECT_TRUE(f.lines->size() == 1u) << f.lines->size();  // the present-mode line only

    *f.tick = milliseconds(1);
    f.update(std::array<double, 3>{600, 0, 600});
    ASSERT_EQ(f.lines->size(), 2u);
    const std::string& moved = f.lines->back();
    EXPECT_TRUE(moved.starts_with("quarn-water-trace: t=")) << moved;
    EXPECT_NE(moved.find(" (moved) + advance "), std::string::npos) << moved;
    EXPECT_NE(moved.find("(full field, "), std::string::npos) << moved;
    f.update(std::array<double, 3>{600, 0, 600});
    ASSERT_EQ(f.lines->size(), 3u);
    EXPECT_EQ(f.lines->back().find(" (moved)"), std::string::npos);
    EXPECT_NE(f.lines->back().find("(rects, "), std::string::npos) << f.lines->back();
}

// Neighbouring tiles' rectangles, which overlap by their smoothing borders, go up as their
// bounding box when it is no larger than they are together; tiles apart go up one by one. Either
// way the scene's field ends as the surfaces' field.
TEST(WindowRendererWater, OverlappingRectanglesGoUpAsTheirBoxWithTheSameField) {
    std::vector<quarn_replica::WaterColumnEntry> lake;
    for (std::uint16_t c = 0; c < 128; ++c)
        lake.push_back({c, 0, 256, 0x0101});
    struct Case {
        const char* name;
        std::vector<std::array<std::int32_t, 2>> tiles;
        std::size_t writes;
    };
    for (const Case& c : {Case{"a block of four", {{1, 1}, {2, 1}, {1, 2}, {2, 2}}, 1},
                          Case{"two tiles apart", {{-3, 0}, {3, 4}}, 2}}) {
        StagesWater f(false);
        f.update(std::array<double, 3>{0, 0, 0});
        for (const auto& [tx, tz] : c.tiles)
            for (std::uint8_t s = 0; s < 8; ++s) {
                std::vector<quarn_replica::WaterColumnEntry> slice = lake;
                for (auto& e : slice)
                    e.column = static_cast<std::uint16_t>(e.column + 128 * s);
                f.surfaces.apply_update(tx, tz, s, slice, *f.time);
            }
        f.advance(milliseconds(100));
        f.device().events.clear();
        f.update(std::array<double, 3>{0, 0, 0});
        EXPECT_EQ(f.r->rects_uploaded(), c.tiles.size()) << c.name;
        std::vector<quarn_gpu::testsupport::FakeTextureWrite> made;
        for (const auto& w : f.device().recorded<quarn_gpu::testsupport::FakeTextureWrite>())
            if (w.texture == "quarn-water-field")
                made.push_back(w);
        ASSERT_EQ(made.size(), c.writes) << c.name;
        if (c.writes == 1) {
            EXPECT_EQ(made[0].width, 68u) << c.name;  // two tiles and a border of two on each side
            EXPECT_EQ(made[0].height, 68u) << c.name;
        }
        const quarn_render::WaterField& want = f.surfaces.field();
        auto held = quarn_render::inspect(f.r->scene()).scene().water.lock();
        const quarn_render::WaterField& got = *quarn_render::inspect(f.r->scene()).scene().water.state(held).current;
        ASSERT_EQ(got.side, want.side);
        EXPECT_TRUE(got.top == want.top && got.bottom == want.bottom && got.smoothed == want.smoothed &&
                    got.flow == want.flow)
            << c.name;
        // The scene keeps the agitation as its packed level.
        std::size_t agitation_differs = 0;
        for (std::size_t i = 0; i < want.agitation.size(); ++i)
            agitation_differs += got.agitation[i] != static_cast<float>(quarn_render::pack_agitation_flow(
                                                         want.agitation[i], 0, 0) & 255) / 255.0f;
        EXPECT_EQ(agitation_differs, 0u) << c.name;
    }
}

} // namespace

// The renderer keeps the lighting asked for: a light cache the scene makes later, or makes again
// after the skylight was off, takes it without the application asking again.
TEST(WindowRendererLighting, ALightCacheMadeLaterTakesTheLightingAskedFor) {
    using Q = quarn_render::LightingQuality;
    using Request = LightingRequest;
    struct Case {
        const char* name;
        std::vector<LightingRequest> before;  // asked while the scene has no light cache
        Q quality;
        bool bounce;
    };
    const Case cases[] = {
        {"nothing asked", {}, Q::High, true},
        {"low", {{Request::Quality{Q::Low}}}, Q::Low, false},
        {"medium, the bounce off", {{Request::Quality{Q::Medium}}, {Request::Bounce{false}}}, Q::Medium, false},
        {"low, the bounce on", {{Request::Quality{Q::Low}}, {Request::Bounce{true}}}, Q::Low, true},
        {"the bounce off, then medium", {{Request::Bounce{false}}, {Request::Quality{Q::Medium}}}, Q::Medium, true},
    };
    for (const Case& c : cases) {
        RenderFixture f;
        auto r = f.make();
        ASSERT_TRUE(r) << c.name;
        const auto cache = [&] { return quarn_render::inspect(r->scene()).light_cache(); };
        const auto ask = [&](std::vector<LightingRequest> requests) {
            FrameInputs in = f.at(0, 0);
            in.lighting_requests = std::move(requests);
            const FrameTimings timings = f.frame(*r, in);
            EXPECT_TRUE(timings.lighting_refused.empty()) << c.name;
        };
        const std::vector<LightingRequest> skylight_on{{Request::Skylight{quarn_render::OccupancyCache::create({0, 0, 0})}}};
        const std::vector<LightingRequest> skylight_off{{Request::Skylight{std::nullopt}}};

        ask(c.before);
        ASSERT_EQ(cache(), nullptr) << c.name;
        ask(skylight_on);
        ASSERT_NE(cache(), nullptr) << c.name;
        EXPECT_EQ(cache()->quality(), c.quality) << c.name;
        EXPECT_EQ(cache()->bounce_enabled(), c.bounce) << c.name;

        // A new grid for the same cache changes nothing of it.
        ask(skylight_on);
        EXPECT_EQ(cache()->quality(), c.quality) << c.name;
        EXPECT_EQ(cache()->bounce_enabled(), c.bounce) << c.name;

        // Switched while the cache exists, then the cache dropped and made again: the new one
        // keeps the switch.
        ask({{Request::Bounce{!c.bounce}}});
        ask(skylight_off);
        ASSERT_EQ(cache(), nullptr) << c.name;
        ask(skylight_on);
        ASSERT_NE(cache(), nullptr) << c.name;
        EXPECT_EQ(cache()->quality(), c.quality) << c.name;
        EXPECT_EQ(cache()->bounce_enabled(), !c.bounce) << c.name;
    }
}
