// The frame's environment stages and the water upload on the recording GPU fake: the foliage
// exchange with the worker's ends held by the test, the season weights, and the water field.

#include <gtest/gtest.h>

#include <quarn_render/testsupport/game_renderer_inspection.hpp>

#include "render_fixture.hpp"

namespace {

using namespace quarn_client;
using namespace quarn_client::window;
using namespace quarn_client::window::render_test;
using std::chrono::milliseconds;

FrameInputs stages_camera_at(float x, float z) {
    FrameInputs in;
    in.camera = CameraView{{x, 20, z}, {0, 0, -1}};
    return in;
}

struct StagesFoliage : RenderFixture {
    std::unique_ptr<WindowRenderer> r = make();

    StagesFoliage() {
        r->stage.foliage_source =
            FoliageSource{std::make_shared<const quarn_ecology::living::VegetationVisual>(), 7};
        advance(milliseconds(500));
    }
    std::optional<FoliageRequest> take_request() {
        auto got = foliage_requests->try_recv();
        return got ? std::optional(std::move(*got)) : std::nullopt;
    }
};

TEST(WindowRendererStages, FoliageReplyMustMatchTheRequestInFlight) {
    StagesFoliage f;
    f.frame(*f.r, stages_camera_at(1, 1));
    auto first = f.take_request();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->viewer, (std::array<float, 3>{1, 20, 1}));
    EXPECT_EQ(f.r->foliage_in_flight(), 1u);

    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{2, std::vector<quarn_render::CubeInstance>(4)}));
    f.advance(milliseconds(500));
    f.frame(*f.r, stages_camera_at(30, 30));
    EXPECT_EQ(f.r->foliage_in_flight(), 1u);  // dropped, still waiting
    EXPECT_FALSE(f.take_request().has_value());
    EXPECT_TRUE(quarn_render::inspect(f.r->scene()).foliage_list().empty());

    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{1, std::vector<quarn_render::CubeInstance>(5)}));
    f.frame(*f.r, stages_camera_at(1, 1));
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());
    EXPECT_EQ(quarn_render::inspect(f.r->scene()).foliage_list().size(), 5u);
}

TEST(WindowRendererStages, FoliageRequestsFollowTheFourMetreCellEveryFourTenths) {
    StagesFoliage f;
    f.frame(*f.r, stages_camera_at(1, 1));
    ASSERT_TRUE(f.take_request().has_value());
    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{1, {}}));
    f.frame(*f.r, stages_camera_at(3.9f, 0.2f));  // the reply arrives; same cell: nothing
    f.advance(milliseconds(600));
    f.frame(*f.r, stages_camera_at(2.5f, 3.9f));  // still the same cell, however long it waits
    EXPECT_FALSE(f.take_request().has_value());
    EXPECT_EQ(f.r->foliage_request_counter(), 1u);
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());

    f.frame(*f.r, stages_camera_at(4.1f, 0.2f));  // the next cell: sent at once, 0.6 s after the last
    auto second = f.take_request();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, 2u);
    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{2, {}}));

    f.advance(milliseconds(100));
    f.frame(*f.r, stages_camera_at(8.5f, 0.2f));  // another cell 0.1 s later: waits
    f.advance(milliseconds(250));
    f.frame(*f.r, stages_camera_at(8.5f, 0.2f));
    EXPECT_FALSE(f.take_request().has_value());
    f.advance(milliseconds(60));
    f.frame(*f.r, stages_camera_at(8.5f, 0.2f));
    auto third = f.take_request();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->id, 3u);
    EXPECT_FALSE(f.take_request().has_value());
}

TEST(WindowRendererStages, NoSourceEmptiesTheFoliageAndARefusedSendKeepsTheCount) {
    StagesFoliage f;
    f.frame(*f.r, stages_camera_at(1, 1));
    ASSERT_TRUE(f.foliage_replies->try_send(FoliageReply{1, std::vector<quarn_render::CubeInstance>(3)}));
    f.frame(*f.r, stages_camera_at(1, 1));
    EXPECT_EQ(quarn_render::inspect(f.r->scene()).foliage_list().size(), 3u);
    // The worker never took request 1: the channel of one stays full.
    const auto source = f.r->stage.foliage_source;
    f.r->stage.foliage_source.reset();
    f.frame(*f.r, stages_camera_at(1, 1));
    EXPECT_TRUE(quarn_render::inspect(f.r->scene()).foliage_list().empty());
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());

    f.r->stage.foliage_source = source;
    f.advance(milliseconds(500));
    f.frame(*f.r, stages_camera_at(1, 1));
    EXPECT_EQ(f.r->foliage_request_counter(), 2u);
    EXPECT_FALSE(f.r->foliage_in_flight().has_value());
    f.frame(*f.r, stages_camera_at(1, 1));
    EXPECT_EQ(f.r->foliage_request_counter(), 3u);
    ASSERT_TRUE(f.take_request().has_value());  // the old one
    f.frame(*f.r, stages_camera_at(1, 1));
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
    r->stage.weather_input = weather;
    f.advance(milliseconds(16));
    f.frame(*r);
    const SeasonWeights now = r->season_blend().current;
    EXPECT_NEAR(now[2], 0.5f, 1e-6);
    EXPECT_NEAR(now[3], 0.5f, 1e-6);
    EXPECT_TRUE(r->season_blend().applied);
}

struct StagesWater : RenderFixture {
    ColumnSurfaces surfaces = ColumnSurfaces::create(*time);
    std::unique_ptr<WindowRenderer> r;

    explicit StagesWater(bool trace) {
        WindowRendererSetup s = setup();
        s.water_trace = trace;
        r = make(std::move(s));
    }
    void update(std::optional<std::array<double, 3>> viewer) {
        r->update_water([&](const std::function<void(ColumnSurfaces&)>& use) { use(surfaces); }, viewer);
    }
    bool staged() { return r->scene().advance_water_field(device(), 0).value_or(false); }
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
    EXPECT_TRUE(f.r->scene().water_grid_enabled);
    EXPECT_FALSE(f.staged());

    // No change: no rectangles.
    f.update(std::array<double, 3>{1, 0, 1});
    EXPECT_EQ(f.r->rects_uploaded(), 0u);
    EXPECT_FALSE(f.staged());

    // Far away: the window moves and the whole field is staged.
    f.update(std::array<double, 3>{500, 0, 500});
    EXPECT_TRUE(f.staged());
    f.update(std::nullopt);  // without a viewer the staged rows still advance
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

} // namespace
