// The frame's actions on the recording GPU fake: the hammer's and the tools' repeat, the request
// kinds, the recent-edit list's limit, the held item's release, the admin and pause results.

#include <quarn_client/window/app/interactive_app.hpp>

#include <set>

#include <gtest/gtest.h>

#include <quarn_client/window/panel_models.hpp>

#include "interactive_fixture.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;
using quarn_protocol::ActionKind;

struct ActionsCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;

    explicit ActionsCase(bool with_pack = false) {
        if (with_pack)
            fixture.content.pack_view = std::make_shared<interactive_test::FixturePack>();
        app = fixture.make();
        app->resumed(loop);
        // The frame's camera needs a published pose; flying puts the eye at the flight camera.
        fixture.shared->update_pose([t = *fixture.time](PredictedPlayer& p) {
            p.state.position = {0, 18, 0};
            p.published_at = t;
        });
        app->camera.flight_camera = std::array<float, 3>{0, 20, 0};
        app->cursor_captured = true;
    }
    void frame(std::chrono::nanoseconds after = 16ms) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
};

// Frames at 60 a second for one second with the button held: the frame indexes that sent a request.
std::vector<int> actions_fire_frames(ActionsCase& c, std::vector<quarn_protocol::ActionRequest>& sent) {
    std::vector<int> frames;
    c.app->left_click = true;
    c.app->left_held = true;
    for (int i = 0; i < 60; ++i) {
        c.frame(std::chrono::nanoseconds(16'666'667));
        auto requests = c.fixture.shared->take_requests();
        if (!requests.empty())
            frames.push_back(i);
        sent.insert(sent.end(), requests.begin(), requests.end());
    }
    return frames;
}

TEST(InteractiveActions, HeldHammerRepeatsEvery140Ms) {
    ActionsCase c;
    c.app->hammer_armed = true;
    c.app->hammer_radius = 3;
    std::vector<quarn_protocol::ActionRequest> sent;
    const auto frames = actions_fire_frames(c, sent);
    // 140 ms is 8.4 frames: the press, then every ninth frame.
    EXPECT_EQ(frames, (std::vector<int>{0, 9, 18, 27, 36, 45, 54}));
    std::set<std::uint64_t> ids;
    for (const auto& r : sent) {
        ids.insert(r.request_id);
        EXPECT_EQ(r.sequence, r.request_id);
        EXPECT_EQ(r.kind, ActionKind::Use);
        EXPECT_EQ(r.tool, 0);
        EXPECT_EQ(r.brush.radius, 3 << 8);
        EXPECT_EQ(r.aim_origin_m, (std::array<double, 3>{0, 20, 0}));
    }
    EXPECT_EQ(ids.size(), sent.size());
}

TEST(InteractiveActions, HeldToolRepeatsEvery350Ms) {
    ActionsCase c(true);
    c.app->held_item = 1;
    std::vector<quarn_protocol::ActionRequest> sent;
    const auto frames = actions_fire_frames(c, sent);
    EXPECT_EQ(frames, (std::vector<int>{0, 21, 42}));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].tool, 7);
    EXPECT_EQ(sent[0].brush.radius, 0);
    ASSERT_TRUE(c.app->pending_tool_hit.has_value());
    EXPECT_EQ(c.app->pending_tool_hit->tool, 7);
}

TEST(InteractiveActions, NothingIsSentWhileTheCursorIsFree) {
    ActionsCase c;
    c.app->hammer_armed = true;
    c.app->cursor_captured = false;
    c.app->left_click = true;
    c.app->requests.torch = true;
    c.frame();
    EXPECT_TRUE(c.fixture.shared->take_requests().empty());
    EXPECT_FALSE(c.app->requests.torch);
}

TEST(InteractiveActions, RequestKindsParametersAndSizes) {
    struct Row {
        FrameAction action;
        std::uint16_t parameter;
        std::optional<std::int64_t> radius;
        ActionKind kind;
        std::int64_t brush;
    };
    const Row rows[] = {
        {FrameAction::Break, 0, 2, ActionKind::Use, 512},
        {FrameAction::Break, 0, 12, ActionKind::Use, 8 << 8},
        {FrameAction::Break, 7, std::nullopt, ActionKind::Use, 0},
        {FrameAction::Torch, 4, std::nullopt, ActionKind::Place, 0},
        {FrameAction::Interact, 5, std::nullopt, ActionKind::Interact, 0},
        {FrameAction::Place, 2, std::nullopt, ActionKind::UseItem, 0},
    };
    for (const Row& row : rows) {
        const auto r = frame_action_request(row.action, row.parameter, 41, {1, 2, 3}, {0, 0, -1}, row.radius);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.tool, row.parameter);
        EXPECT_EQ(r.brush.radius, row.brush);
        EXPECT_EQ(r.brush.centre, (std::array<std::int64_t, 3>{0, 0, 0}));
        EXPECT_EQ(r.request_id, 41u);
        EXPECT_EQ(r.sequence, 41u);
        EXPECT_EQ(r.aim_dir, (std::array<float, 3>{0, 0, -1}));
        EXPECT_TRUE(std::holds_alternative<quarn_protocol::ActionTarget::Terrain>(r.target.value));
    }
}

TEST(InteractiveActions, TorchAndPlaceCarryTheirKinds) {
    ActionsCase c(true);
    c.app->requests.torch = true;
    c.app->item_to_place = 2;
    c.frame();
    const auto sent = c.fixture.shared->take_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, ActionKind::UseItem);
    EXPECT_EQ(sent[0].tool, 2);
    EXPECT_EQ(sent[1].kind, ActionKind::Place);
    EXPECT_EQ(sent[1].tool, quarn_protocol::kToolTorch);
    EXPECT_NE(sent[0].request_id, sent[1].request_id);
    EXPECT_FALSE(c.app->item_to_place.has_value());
}

TEST(InteractiveActions, FullRecentEditListStillSendsAndForcesTheRebuild) {
    ActionsCase c;
    ASSERT_TRUE(c.app->rebuild_worker.has_value());
    auto& edits = *c.app->rebuild_worker->edits;
    c.fixture.advance(1ms);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(edits.append(RecentEdit{{i, 0, 0}, 1, *c.fixture.time + 10s}));
    const quarn_voxel::query::RayHit hit{quarn_voxel::query::RayHit::Hit{{5, 6, 7}, {5, 7, 7}, 3.0, 3, 1, 2}};
    // No replica is attached, so the aim target the test sets stays.
    c.app->aim_target = hit;
    c.app->hammer_armed = true;
    c.app->left_click = true;
    c.frame();
    EXPECT_EQ(edits.size(), 64u);
    EXPECT_EQ(c.fixture.shared->take_requests().size(), 1u);
    EXPECT_TRUE(c.app->rebuild.forced);
}

TEST(InteractiveActions, HeldItemIsReleasedWhenThePackHasNoneLeft) {
    ActionsCase c(true);
    c.app->held_item = 1;
    c.app->toggles.pack_panel = true;
    quarn_protocol::ProgressionResponse response;
    response.inventory = {{1, 0}, {2, 3}};
    c.fixture.shared->set_progression_response(response);
    c.frame();
    EXPECT_FALSE(c.app->held_item.has_value());
}

TEST(InteractiveActions, NextForcedAmbienceWraps) {
    ActionsCase c;
    c.app->ambience_bed_count = 3;
    c.app->admin_actions.next_biome_sound = true;
    c.frame();
    EXPECT_EQ(c.app->menu_settings.chosen_bed, std::optional<std::size_t>(0));
    c.app->menu_settings.chosen_bed = 2;
    c.app->admin_actions.next_biome_sound = true;
    c.frame();
    EXPECT_EQ(c.app->menu_settings.chosen_bed, std::optional<std::size_t>(0));
}

TEST(InteractiveActions, AdminRequestStaysOutstandingUntilItsStatus) {
    ActionsCase c;
    c.app->admin_actions.reset_world = true;
    c.frame();
    const auto sent = c.fixture.shared->take_admin_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<quarn_protocol::AdminCommand::ResetWorld>(sent[0].command.value));
    EXPECT_TRUE(c.app->admin_request_outstanding);
    c.frame();
    EXPECT_TRUE(c.app->admin_request_outstanding);
    c.fixture.shared->set_admin_status(quarn_protocol::AdminStatus{sent[0].request_id, true, "reset"});
    c.frame();
    EXPECT_FALSE(c.app->admin_request_outstanding);
}

TEST(InteractiveActions, PauseQuitStopsAndResetSavesTheDefaults) {
    ActionsCase quit;
    quit.app->open_pause_menu();
    quit.app->renderer()->hud.pause_menu_state.quit = true;
    quit.frame();
    EXPECT_TRUE(quit.fixture.shared->stop_requested());
    EXPECT_TRUE(quit.loop.exiting());

    ActionsCase reset;
    reset.app->open_pause_menu();
    reset.app->bindings.bind(KeyAction::Torch, KeyCode::KeyZ);
    reset.app->renderer()->hud.pause_menu_state.reset_keys = true;
    const int saves = *reset.fixture.saves;
    reset.frame();
    EXPECT_EQ(*reset.fixture.saves, saves + 1);
    EXPECT_EQ(reset.app->bindings, KeyBindings::defaults());
    EXPECT_FALSE(reset.fixture.shared->stop_requested());
    EXPECT_EQ(reset.app->renderer()->hud.pause_menu_state, hud::esc_menu::PauseMenuActions{});
}

} // namespace
} // namespace quarn_client::window::app
