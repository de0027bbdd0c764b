// The frame's actions on the recording GPU fake: the hammer's and the tools' repeat, the request
// kinds, the recent-edit list's limit, the held item's release, the admin and pause results.

#include <quarn_client/window/app/interactive_app.hpp>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/panel_models.hpp>

#include "interactive_fixture.hpp"
#include "interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;
using quarn_protocol::ActionKind;

struct ActionsCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;

    explicit ActionsCase(bool with_pack = false, std::optional<audio::AudioCatalogue> sounds = std::nullopt) {
        if (with_pack)
            fixture.content.pack_view = std::make_shared<interactive_test::FixturePack>();
        if (sounds) {
            // No device: the workers the application starts end at once.
            fixture.content.audio = std::move(sounds);
            InteractiveHooks hooks = fixture.hooks();
            hooks.audio_output = []() -> std::expected<std::unique_ptr<audio::AudioOutput>, audio::AudioOutputError> {
                using audio::AudioOutputError;
                return std::unexpected(AudioOutputError{AudioOutputError::Backend{"no device in this test"}});
            };
            app = InteractiveApp::create(fixture.shared, quarn_render::SceneLighting::create_default(),
                                         build_render_materials(interactive_test::palette(), fixture.content),
                                         fixture.content, true, std::move(hooks))
                      .value();
        } else {
            app = fixture.make();
        }
        app->resumed(loop);
        // The frame's camera needs a published pose; flying puts the eye at the flight camera.
        fixture.shared->update_pose([t = *fixture.time](PredictedPlayer& p) {
            p.state.position = {0, 18, 0};
            p.published_at = t;
        });
        InteractiveAppTestAccess::camera(*app).flight_camera = std::array<float, 3>{0, 20, 0};
        InteractiveAppTestAccess::pointer(*app).set_captured(true);
    }
    void frame(std::chrono::nanoseconds after = 16ms) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
};

// Frames at 60 a second for one second with the button held: the frame indexes that sent a request.
std::vector<int> actions_fire_frames(ActionsCase& c, std::vector<quarn_protocol::ActionRequest>& sent) {
    std::vector<int> frames;
    InteractiveAppTestAccess::pointer(*c.app).left_button(true);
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
    InteractiveAppTestAccess::pointer(*c.app).arm_hammer(true);
    InteractiveAppTestAccess::pointer(*c.app).set_hammer_radius(3);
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
    c.app->select_pack_item(1);
    std::vector<quarn_protocol::ActionRequest> sent;
    const auto frames = actions_fire_frames(c, sent);
    EXPECT_EQ(frames, (std::vector<int>{0, 21, 42}));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].tool, 7);
    EXPECT_EQ(sent[0].brush.radius, 0);
    ASSERT_TRUE(InteractiveAppTestAccess::sound(*c.app).pending_tool_hit().has_value());
    EXPECT_EQ(InteractiveAppTestAccess::sound(*c.app).pending_tool_hit()->tool, 7);
}

TEST(InteractiveActions, NothingIsSentWhileTheCursorIsFree) {
    ActionsCase c;
    InteractiveAppTestAccess::pointer(*c.app).arm_hammer(true);
    InteractiveAppTestAccess::pointer(*c.app).set_captured(false);
    InteractiveAppTestAccess::pointer(*c.app).left_button(true);  // a click: latched, not held
    InteractiveAppTestAccess::pointer(*c.app).left_button(false);
    InteractiveAppTestAccess::requests(*c.app).torch = true;
    c.frame();
    EXPECT_TRUE(c.fixture.shared->take_requests().empty());
    EXPECT_FALSE(InteractiveAppTestAccess::requests(*c.app).torch);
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
    InteractiveAppTestAccess::requests(*c.app).torch = true;
    c.app->select_pack_item(2);
    c.frame();
    const auto sent = c.fixture.shared->take_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, ActionKind::UseItem);
    EXPECT_EQ(sent[0].tool, 2);
    EXPECT_EQ(sent[1].kind, ActionKind::Place);
    EXPECT_EQ(sent[1].tool, quarn_protocol::kToolTorch);
    EXPECT_NE(sent[0].request_id, sent[1].request_id);
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).item_to_place().has_value());
}

TEST(InteractiveActions, FullRecentEditListStillSendsAndForcesTheRebuild) {
    ActionsCase c;
    ASSERT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild_worker().has_value());
    auto& edits = *InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->edits;
    c.fixture.advance(1ms);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(edits.append(RecentEdit{{i, 0, 0}, 1, *c.fixture.time + 10s}));
    const quarn_voxel::query::RayHit hit{quarn_voxel::query::RayHit::Hit{{5, 6, 7}, {5, 7, 7}, 3.0, 3, 1, 2}};
    // No replica is attached, so the aim target the test sets stays.
    InteractiveAppTestAccess::aim_target(*c.app) = hit;
    InteractiveAppTestAccess::pointer(*c.app).arm_hammer(true);
    InteractiveAppTestAccess::pointer(*c.app).left_button(true);  // a click: latched, not held
    InteractiveAppTestAccess::pointer(*c.app).left_button(false);
    c.frame();
    EXPECT_EQ(edits.size(), 64u);
    EXPECT_EQ(c.fixture.shared->take_requests().size(), 1u);
    // Forced, and sent at once when the worker was free.
    EXPECT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild().forced || InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->request_in_flight);
}

// The cut's rebuild goes out in the frame that fired, not after its present: the carve's note
// would not outlive a slow frame.
TEST(InteractiveActions, HammerCutRequestsTheRebuildInItsOwnFrame) {
    ActionsCase c;
    ASSERT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild_worker().has_value());
    // The first frame's request is answered by the worker; a later frame takes the answer.
    c.frame();
    for (int i = 0; i < 500 && InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->request_in_flight; ++i) {
        std::this_thread::sleep_for(10ms);
        c.frame(1ms);
    }
    ASSERT_FALSE(InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->request_in_flight);
    InteractiveAppTestAccess::aim_target(*c.app) = quarn_voxel::query::RayHit{quarn_voxel::query::RayHit::Hit{{5, 6, 7}, {5, 7, 7}, 3.0, 3, 1, 2}};
    InteractiveAppTestAccess::pointer(*c.app).arm_hammer(true);
    InteractiveAppTestAccess::pointer(*c.app).left_button(true);  // a click: latched, not held
    InteractiveAppTestAccess::pointer(*c.app).left_button(false);
    c.frame(1ms);
    EXPECT_TRUE(InteractiveAppTestAccess::feeds(*c.app).rebuild_worker()->request_in_flight);
    EXPECT_FALSE(InteractiveAppTestAccess::feeds(*c.app).rebuild().forced);
    EXPECT_EQ(InteractiveAppTestAccess::feeds(*c.app).rebuild().last_request, std::optional(*c.fixture.time));
    EXPECT_EQ(c.fixture.shared->take_requests().size(), 1u);
}

TEST(InteractiveActions, HeldItemIsReleasedWhenThePackHasNoneLeft) {
    ActionsCase c(true);
    c.app->select_pack_item(1);
    InteractiveAppTestAccess::panels(*c.app).open_pack();
    quarn_protocol::ProgressionResponse response;
    response.inventory = {{1, 0}, {2, 3}};
    c.fixture.shared->set_progression_response(response);
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).held_item().has_value());
}

TEST(InteractiveActions, NextForcedAmbienceWraps) {
    // The catalogue's three beds are what "Next biome sound" cycles through.
    audio::AudioCatalogue catalogue;
    catalogue.ambience_beds.assign(3, std::nullopt);
    ActionsCase c(false, std::move(catalogue));
    InteractiveAppTestAccess::panels(*c.app).admin_clicks().next_biome_sound = true;
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).menu_settings().chosen_bed, std::optional<std::size_t>(0));
    InteractiveAppTestAccess::panels(*c.app).menu_settings().chosen_bed = 2;
    InteractiveAppTestAccess::panels(*c.app).admin_clicks().next_biome_sound = true;
    c.frame();
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).menu_settings().chosen_bed, std::optional<std::size_t>(0));
}

TEST(InteractiveActions, AdminRequestStaysOutstandingUntilItsStatus) {
    ActionsCase c;
    InteractiveAppTestAccess::panels(*c.app).admin_clicks().reset_world = true;
    c.frame();
    const auto sent = c.fixture.shared->take_admin_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<quarn_protocol::AdminCommand::ResetWorld>(sent[0].command.value));
    EXPECT_TRUE(InteractiveAppTestAccess::panels(*c.app).admin_request_outstanding());
    c.frame();
    EXPECT_TRUE(InteractiveAppTestAccess::panels(*c.app).admin_request_outstanding());
    c.fixture.shared->set_admin_status(quarn_protocol::AdminStatus{sent[0].request_id, true, "reset"});
    c.frame();
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).admin_request_outstanding());
}

TEST(InteractiveActions, PauseQuitStopsAndResetSavesTheDefaults) {
    ActionsCase quit;
    quit.app->open_pause_menu();
    WindowRendererTestAccess::pause_menu_clicks(*InteractiveAppTestAccess::renderer(*quit.app)).quit = true;
    quit.frame();
    EXPECT_TRUE(quit.fixture.shared->stop_requested());
    EXPECT_TRUE(quit.loop.exiting());

    ActionsCase reset;
    reset.app->open_pause_menu();
    // A binding changed through the menu's capture, then the reset.
    InteractiveAppTestAccess::keys(*reset.app).start_capture(KeyAction::Torch);
    reset.app->window_event(reset.loop, WindowId{1},
                            events::KeyboardInput{KeyCode::KeyZ, 0, ElementState::Pressed, false});
    ASSERT_NE(InteractiveAppTestAccess::keys(*reset.app).bindings(), KeyBindings::defaults());
    WindowRendererTestAccess::pause_menu_clicks(*InteractiveAppTestAccess::renderer(*reset.app)).reset_keys = true;
    const int saves = *reset.fixture.saves;
    reset.frame();
    EXPECT_EQ(*reset.fixture.saves, saves + 1);
    EXPECT_EQ(InteractiveAppTestAccess::keys(*reset.app).bindings(), KeyBindings::defaults());
    EXPECT_FALSE(reset.fixture.shared->stop_requested());
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*reset.app)->take_pause_menu_clicks(), hud::esc_menu::PauseMenuActions{});
}

// A frame on foot (not flying) in a replica of one air brick with the given cells, the feet at
// `feet`, the content set up by the test before the application is made.
struct OnFootCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;
    std::shared_ptr<net::SharedReplica> replica;

    OnFootCase(std::vector<quarn_voxel::CellWrite> cells, std::array<double, 3> feet,
               const std::function<void(InteractiveContent&)>& content) {
        content(fixture.content);
        app = fixture.make();
        app->resumed(loop);
        const quarn_core::VolumeId terrain{1};
        quarn_voxel::Volume volume(terrain, std::nullopt, 0);
        EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir,
                                                                                 quarn_voxel::Revision{1}))
                        .has_value());
        quarn_voxel::EditPlan plan(terrain);
        for (const auto& c : cells)
            plan.push(c);
        EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
        replica = std::make_shared<net::SharedReplica>(quarn_replica::Replica::from_fixture(std::move(volume)));
        EXPECT_TRUE(fixture.shared->replica().set(replica));
        fixture.shared->update_pose([&, t = *fixture.time](PredictedPlayer& p) {
            p.state.position = feet;
            p.published_at = t;
        });
        InteractiveAppTestAccess::pointer(*app).set_captured(true);
    }
    void frame(std::chrono::nanoseconds after = 16ms) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
};

// A closed door of the content's kind (three cells by two) a metre ahead: the prompt opens it and
// the interact key sends the interact request with the prompt kept for its sound.
TEST(InteractiveActions, ContentDoorGivesThePromptAndTheInteractRequest) {
    const quarn_voxel::query::DoorSpec door{3, 2, 1, 3, 2};
    std::vector<quarn_voxel::CellWrite> cells{{{8, 8, 16}, 1}, {{9, 8, 16}, 2}, {{10, 8, 16}, 2},
                                              {{8, 9, 16}, 2}, {{9, 9, 16}, 2}, {{10, 9, 16}, 2}};
    for (const bool with_door : {true, false}) {
        OnFootCase c(cells, {2.375, 2.25 - kEyeHeight, 3.0}, [&](InteractiveContent& content) {
            if (with_door)
                content.door = door;
        });
        // A frame that finds the replica busy (the bodies and rebuild workers read it too) has no
        // prompt and spends the key: the key is pressed again until a frame has read the door.
        auto sent = c.fixture.shared->take_requests();
        for (int i = 0; i < 100 && sent.empty(); ++i) {
            c.frame();
            InteractiveAppTestAccess::requests(*c.app).interact = true;
            c.frame();
            sent = c.fixture.shared->take_requests();
            if (!with_door)
                break;
        }
        if (!with_door) {
            EXPECT_FALSE(c.app->prompt_text().has_value());
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(c.app->prompt_text(), std::optional<std::string>("E  Open"));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, ActionKind::Interact);
        EXPECT_EQ(sent[0].tool, quarn_protocol::kToolHand);
        EXPECT_EQ(InteractiveAppTestAccess::sound(*c.app).pending_prompt(), std::optional<std::string>("E  Open"));
    }
}

// Lights any fuelled fire with flames: two glowing flame cubes and a smoke puff give one light at
// the glowing cubes' volume-weighted centre; a fire without fuel gives none.
class FlamePack final : public PackView {
public:
    std::optional<std::string_view> item_name(std::uint16_t) const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 1; }
    std::string debug() const override { return "flame pack"; }
    std::span<const ModelPart> item_model(std::uint16_t) const override { return {}; }
    void world_item_instances(std::uint16_t, float fuel, float, std::uint64_t,
                              std::vector<ModelPart>& out) const override {
        if (!(fuel > 0))
            return;
        // Material 2 of the fixture palette glows, 1 (the smoke) does not.
        out.push_back(ModelPart{0, 0, {0, 0.1f, 0}, {0.2f, 0.2f, 0.2f}, 2});
        out.push_back(ModelPart{0, 0, {0, 0.4f, 0}, {0.1f, 0.1f, 0.1f}, 2});
        out.push_back(ModelPart{0, 0, {0, 2.0f, 0}, {0.5f, 0.5f, 0.5f}, 1});
    }
    HeldItemPanel held_item_panel(std::uint16_t) const override { return {}; }
    std::vector<MaterialColour> material_colours() const override { return {}; }
    std::optional<std::uint16_t> tool_for_item(std::uint16_t) const override { return std::nullopt; }
};

TEST(InteractiveActions, BurningFireIsOneFlameLight) {
    for (const float fuel : {30.0f, 0.0f}) {
        OnFootCase c({}, {1, 1, 1}, [](InteractiveContent& content) {
            content.pack_view = std::make_shared<FlamePack>();
        });
        quarn_protocol::WorldItem fire;
        fire.id = 1;
        fire.item = 6;
        fire.position = {3, 1, 2};
        fire.fuel = fuel;
        quarn_protocol::WorldItemUpdate update;
        update.items = {fire};
        c.replica->replica.apply_world_items(update);
        c.frame();
        // A frame that finds the replica busy (the bodies and rebuild workers read it too) keeps
        // the lights it had.
        for (int i = 0; i < 100 && fuel > 0.0f && InteractiveAppTestAccess::feeds(*c.app).last_read().flame_lights.empty(); ++i)
            c.frame();
        if (fuel == 0.0f) {
            EXPECT_TRUE(InteractiveAppTestAccess::feeds(*c.app).last_read().flame_lights.empty());
            continue;
        }
        ASSERT_EQ(InteractiveAppTestAccess::feeds(*c.app).last_read().flame_lights.size(), 1u);
        const auto& light = InteractiveAppTestAccess::feeds(*c.app).last_read().flame_lights[0];
        // (8 × 0.1 + 1 × 0.4) / 9 above the fire.
        EXPECT_NEAR(light.position[1], 1.0f + 1.2f / 9.0f, 1e-5f);
        EXPECT_EQ(light.position[0], 3.0f);
        EXPECT_EQ(light.range, 14.0f);
        // The lamp's albedo (1, 0.8, 0.5) with its brightest channel at 26.
        EXPECT_NEAR(light.color[0], 26.0f, 1e-4f);
        EXPECT_NEAR(light.color[1], 20.8f, 1e-3f);
        EXPECT_NEAR(light.color[2], 13.0f, 1e-3f);
    }
}

// In third person the local player's body, facing the camera's yaw with its feet below the eye,
// joins the frame's cubes; in first person it is not drawn.
TEST(InteractiveActions, ThirdPersonDrawsTheLocalBody) {
    for (const bool third_person : {true, false}) {
        auto players = std::make_shared<interactive_test::RecordingPlayers>();
        OnFootCase c({}, {4, 1, 4}, [&](InteractiveContent& content) { content.player_view = players; });
        InteractiveAppTestAccess::camera(*c.app).third_person = third_person;
        InteractiveAppTestAccess::camera(*c.app).yaw = 0.5f;
        c.frame();
        if (!third_person) {
            EXPECT_TRUE(players->sampled.empty());
            continue;
        }
        ASSERT_EQ(players->sampled.size(), 1u);
        const PlayerBodySample& body = players->sampled[0];
        EXPECT_EQ(body.player_id, 0u);
        EXPECT_EQ(body.facing_valid, 1);
        EXPECT_EQ(body.facing_yaw, 0.5f);
        ASSERT_TRUE(c.app->camera().first_person_eye);
        EXPECT_NEAR(body.position[1], (*c.app->camera().first_person_eye)[1] - kEyeHeight, 1e-6);
        EXPECT_EQ(body.position[0], 4.0);
        EXPECT_GE(InteractiveAppTestAccess::renderer(*c.app)->scene().cubes().count(), 5u);
    }
}

} // namespace
} // namespace quarn_client::window::app
