#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/admin_panel.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>

namespace {

using namespace quarn_client::window::hud;
namespace menu = quarn_client::window::hud::admin_menu;
using quarn_ecology::living::SeasonOfYear;

UiRecorder admin_panel_frame(const menu::AdminMenuModel& model, menu::AdminMenuActions& actions,
                             const std::function<void(UiRecorder&)>& clicks = {}) {
    UiLayout ui({1600, 4000});
    ui.column([&] { menu::admin_panel(ui, model, actions); });
    UiRecorder r;
    if (clicks)
        clicks(r);
    ui.emit(r);
    return r;
}

std::vector<std::string> admin_panel_texts(const UiRecorder& r) {
    std::vector<std::string> out;
    for (const auto& t : r.texts)
        out.push_back(t.text);
    return out;
}

bool admin_panel_has_button(const UiRecorder& r, std::string_view label) {
    return std::any_of(r.buttons.begin(), r.buttons.end(), [&](const RecordedButton& b) { return b.label == label; });
}

// Every field of the record, so a click that writes more than its own field shows.
void admin_panel_expect_same(const menu::AdminMenuActions& a, const menu::AdminMenuActions& b) {
    EXPECT_EQ(a.preview_delta, b.preview_delta);
    EXPECT_EQ(a.nature_volume_delta, b.nature_volume_delta);
    EXPECT_EQ(a.weather_volume_delta, b.weather_volume_delta);
    EXPECT_EQ(a.footsteps_volume_delta, b.footsteps_volume_delta);
    EXPECT_EQ(a.weather, b.weather);
    EXPECT_EQ(a.dam_gate, b.dam_gate);
    EXPECT_EQ(a.season, b.season);
    EXPECT_EQ(a.spring_level, b.spring_level);
    const std::array flags_a{a.toggle_nature_mute, a.follow_biome,  a.next_biome_sound, a.toggle_weather_audio,
                             a.toggle_effects,     a.toggle_ground_snow, a.toggle_lightning, a.toggle_flight,
                             a.toggle_hammer,      a.reset_world,   a.recentre,        a.close_menu,
                             a.clear_previews,     a.toggle_skylight, a.toggle_bounce,  a.next_quality,
                             a.copy_report};
    const std::array flags_b{b.toggle_nature_mute, b.follow_biome,  b.next_biome_sound, b.toggle_weather_audio,
                             b.toggle_effects,     b.toggle_ground_snow, b.toggle_lightning, b.toggle_flight,
                             b.toggle_hammer,      b.reset_world,   b.recentre,        b.close_menu,
                             b.clear_previews,     b.toggle_skylight, b.toggle_bounce,  b.next_quality,
                             b.copy_report};
    EXPECT_EQ(flags_a, flags_b);
}

TEST(AdminPanelButtons, EachButtonWritesItsOneField) {
    using A = menu::AdminMenuActions;
    struct Case {
        std::string label;
        std::size_t skip;  // for the stepper rows' repeated "-" and "+"
        std::function<void(A&)> expect;
    };
    const std::vector<Case> cases{
        {"Automatic", 0, [](A& a) { a.weather = menu::WeatherChoice{6, 3}; }},
        {"Clear", 0, [](A& a) { a.weather = menu::WeatherChoice{0, 3}; }},
        {"Rain", 0, [](A& a) { a.weather = menu::WeatherChoice{1, 3}; }},
        {"Storm", 0, [](A& a) { a.weather = menu::WeatherChoice{2, 3}; }},
        {"Snow (light)", 0, [](A& a) { a.weather = menu::WeatherChoice{3, 0}; }},
        {"Snow (medium)", 0, [](A& a) { a.weather = menu::WeatherChoice{3, 1}; }},
        {"Snow (heavy)", 0, [](A& a) { a.weather = menu::WeatherChoice{3, 2}; }},
        {"High wind", 0, [](A& a) { a.weather = menu::WeatherChoice{4, 3}; }},
        {"Blizzard", 0, [](A& a) { a.weather = menu::WeatherChoice{5, 3}; }},
        {"Spring", 0, [](A& a) { a.season = SeasonOfYear::Spring; }},
        {"Summer", 0, [](A& a) { a.season = SeasonOfYear::Summer; }},
        {"Autumn", 0, [](A& a) { a.season = SeasonOfYear::Autumn; }},
        {"Winter", 0, [](A& a) { a.season = SeasonOfYear::Winter; }},
        {"Nature: on", 0, [](A& a) { a.toggle_nature_mute = true; }},
        {"- Nature", 0, [](A& a) { a.nature_volume_delta = -0.1f; }},
        {"+ Nature", 0, [](A& a) { a.nature_volume_delta = 0.1f; }},
        {"Next biome sound", 0, [](A& a) { a.next_biome_sound = true; }},
        {"Follow biome", 0, [](A& a) { a.follow_biome = true; }},
        {"Weather audio: on", 0, [](A& a) { a.toggle_weather_audio = true; }},
        {"- Weather", 0, [](A& a) { a.weather_volume_delta = -0.1f; }},
        {"+ Weather", 0, [](A& a) { a.weather_volume_delta = 0.1f; }},
        {"- Steps", 0, [](A& a) { a.footsteps_volume_delta = -0.1f; }},
        {"+ Steps", 0, [](A& a) { a.footsteps_volume_delta = 0.1f; }},
        {"Effects: off", 0, [](A& a) { a.toggle_effects = true; }},
        {"Lightning: normal", 0, [](A& a) { a.toggle_lightning = true; }},
        {"Ground snow and tracks: off", 0, [](A& a) { a.toggle_ground_snow = true; }},
        {"-", 0, [](A& a) { a.preview_delta[0] = -0.25f; }},
        {"+", 0, [](A& a) { a.preview_delta[0] = 0.25f; }},
        {"-", 1, [](A& a) { a.preview_delta[1] = -0.25f; }},
        {"+", 1, [](A& a) { a.preview_delta[1] = 0.25f; }},
        {"-", 2, [](A& a) { a.preview_delta[2] = -0.25f; }},
        {"+", 2, [](A& a) { a.preview_delta[2] = 0.25f; }},
        {"-", 3, [](A& a) { a.preview_delta[3] = -0.25f; }},
        {"+", 3, [](A& a) { a.preview_delta[3] = 0.25f; }},
        {"Clear previews", 0, [](A& a) { a.clear_previews = true; }},
        {"Fly", 0, [](A& a) { a.toggle_flight = true; }},
        {"Recentre view", 0, [](A& a) { a.recentre = true; }},
        {"Hammer: put away", 0, [](A& a) { a.toggle_hammer = true; }},
        {"Reset world", 0, [](A& a) { a.reset_world = true; }},
        {"Close menu", 0, [](A& a) { a.close_menu = true; }},
        {"Spring off", 0, [](A& a) { a.spring_level = 0; }},
        {"Spring normal", 0, [](A& a) { a.spring_level = 1; }},
        {"Spring fast", 0, [](A& a) { a.spring_level = 2; }},
        {"Spring max", 0, [](A& a) { a.spring_level = 3; }},
        {"Open dam gate", 0, [](A& a) { a.dam_gate = true; }},
        {"Close dam gate", 0, [](A& a) { a.dam_gate = false; }},
    };
    const menu::AdminMenuModel model;
    // Every button of the panel is in the table.
    {
        A untouched;
        const UiRecorder r = admin_panel_frame(model, untouched);
        EXPECT_EQ(r.buttons.size(), cases.size());
        for (const auto& b : r.buttons)
            EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.label == b.label; }))
                << b.label;
    }
    for (const Case& c : cases) {
        A actions;
        const UiRecorder r =
            admin_panel_frame(model, actions, [&](UiRecorder& rec) { rec.click_nth(c.label, c.skip); });
        A expected;
        c.expect(expected);
        SCOPED_TRACE(c.label + " #" + std::to_string(c.skip));
        EXPECT_EQ(std::count_if(r.buttons.begin(), r.buttons.end(), [](const RecordedButton& b) { return b.clicked; }),
                  1);
        admin_panel_expect_same(actions, expected);
    }
}

TEST(AdminPanelButtons, StepperClicksAddUpAndOtherButtonsAssign) {
    menu::AdminMenuActions actions;
    const menu::AdminMenuModel model;
    for (int frame = 0; frame < 2; ++frame)
        admin_panel_frame(model, actions, [](UiRecorder& r) {
            r.click_nth("+", 2);
            r.click("+ Steps");
        });
    EXPECT_EQ(actions.preview_delta, (std::array<float, 4>{0, 0, 0.5f, 0}));
    EXPECT_FLOAT_EQ(actions.footsteps_volume_delta, 0.1f);
}

TEST(AdminPanelTexts, WeatherLineBeforeAnyStateAndTheButtonsStillAsk) {
    menu::AdminMenuModel model;
    model.weather_line = menu::weather_line(std::nullopt);
    menu::AdminMenuActions actions;
    const UiRecorder r = admin_panel_frame(model, actions, [](UiRecorder& rec) { rec.click("Automatic"); });
    const auto texts = admin_panel_texts(r);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "QUARN ADMIN");
    EXPECT_EQ(texts[1], "F10 to close | scroll for more");
    EXPECT_EQ(texts[2], "Weather & nature sounds");
    EXPECT_EQ(texts[3], "Weather: waiting for server");
    EXPECT_EQ(r.texts[3].size, 13);
    EXPECT_EQ(r.texts[3].color, (Rgba{160, 170, 185, 255}));
    EXPECT_EQ(actions.weather, (menu::WeatherChoice{6, 3}));
}

TEST(AdminPanelTexts, LabelsFollowTheModel) {
    menu::AdminMenuModel model;
    model.nature_volume = 0.456f;
    model.weather_volume = 1.0f;
    model.footsteps_volume = 0.05f;
    model.preview = {1.0f, 0.25f, 0.0f, 0.504f};
    model.felt_cold = 0.333f;
    model.wetness = 0.0f;
    model.nature_muted = model.weather_muted = model.effects_on = model.ground_snow_on = true;
    model.lightning_reduced = model.flying = model.hammer_in_hand = true;
    menu::AdminMenuActions actions;
    const UiRecorder r = admin_panel_frame(model, actions);
    const auto texts = admin_panel_texts(r);
    auto has = [&](std::string_view t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    for (std::string_view t : {" 46% ", " 100% ", "Footsteps 5% ", "Injury 100%", "Thirst 25%", "Exhaustion 0%",
                               "Hunger 50%", "Felt cold 33% | wet 0% (from weather, shelter and water)",
                               "Flying: spectator camera, no collision. Landing brings your player to the camera."})
        EXPECT_TRUE(has(t)) << t;
    EXPECT_FALSE(has("Walking: server-authoritative character physics."));
    for (std::string_view b : {"Nature: muted", "Weather audio: muted", "Effects: on", "Lightning: reduced",
                               "Ground snow and tracks: on", "Land (walk)", "Hammer: in hand"})
        EXPECT_TRUE(admin_panel_has_button(r, b)) << b;
    EXPECT_FALSE(admin_panel_has_button(r, "Fly"));
}

TEST(AdminPanelTexts, WorldSectionEndsWithTheResetHelpUnlessStatusLinesArePresent) {
    menu::AdminMenuModel model;
    menu::AdminMenuActions actions;
    auto after_reset_help = [&](const UiRecorder& r) {
        std::vector<const RecordedText*> out;
        auto it = std::find_if(r.texts.begin(), r.texts.end(), [](const RecordedText& t) {
            return t.text == "Reset rebuilds terrain, water, and bodies from the scene for every player.";
        });
        EXPECT_NE(it, r.texts.end());
        for (int i = 0; i < 3 && it != r.texts.end() && ++it != r.texts.end(); ++i)
            out.push_back(&*it);
        return out;
    };
    {
        const UiRecorder r = admin_panel_frame(model, actions);
        const auto next = after_reset_help(r);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0]->text, "Water");
    }
    model.admin_status = "Server: welcome";
    model.water_line = "Water: 3 regions replicated";
    const UiRecorder r = admin_panel_frame(model, actions);
    const auto next = after_reset_help(r);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0]->text, "Server: welcome");
    EXPECT_EQ(next[0]->color, kWhite);
    EXPECT_EQ(next[0]->size, 13);
    EXPECT_EQ(next[1]->text, "Water: 3 regions replicated");
    EXPECT_EQ(next[1]->color, (Rgba{160, 170, 185, 255}));
    EXPECT_EQ(next[1]->size, 12);
    EXPECT_EQ(next[2]->text, "Water");
}

TEST(AdminPanelTexts, ControlsTableIsFixedText) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"W A S D", "Walk / fly"},
        {"Mouse", "Look (left click captures the cursor)"},
        {"Left click", "Use the tool in hand (hold to repeat); the admin hammer breaks voxels"},
        {"T", "Torch: place a light where you aim"},
        {"Tab", "Pack: lay out what you carry; click a tool to hold it (Tab, Esc or walk to pack up)"},
        {"B", "Blueprint book: pick a blueprint, lay its pattern on the cloth, Craft"},
        {"E", "Pick up a nearby item, or open / close a door"},
        {"Wheel", "Admin hammer radius 0-8 cells (0 = one voxel)"},
        {"Space", "Jump (walking) / rise (flying)"},
        {"Ctrl", "Descend (flying)"},
        {"Shift", "Sprint (walking) / fly faster (flying)"},
        {"F", "Toggle flight"},
        {"R", "Recentre the view on your player"},
        {"F10", "Open / close this menu"},
        {"Esc", "Menu: keybinds (click to rebind) and quit"},
        {"F1", "Toggle terrain"},
        {"F2", "Toggle detached bodies"},
        {"F3", "Toggle capsule markers"},
        {"F4", "Cycle render debug views"},
        {"F5", "Toggle visibility-aware skylight"},
        {"F6", "Toggle diffuse bounce"},
        {"F7", "Cycle lighting quality"},
        {"F8", "Toggle third-person view"},
        {"F9", "Copy a debug report to the clipboard"},
    };
    menu::AdminMenuActions actions;
    const UiRecorder r = admin_panel_frame(menu::AdminMenuModel{}, actions);
    auto heading =
        std::find_if(r.texts.begin(), r.texts.end(), [](const RecordedText& t) { return t.text == "Controls"; });
    ASSERT_NE(heading, r.texts.end());
    const auto first = heading + 1;
    ASSERT_EQ(r.texts.end() - first, static_cast<std::ptrdiff_t>(2 * expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RecordedText& key = first[static_cast<std::ptrdiff_t>(i)];
        const RecordedText& description = first[static_cast<std::ptrdiff_t>(expected.size() + i)];
        EXPECT_EQ(key.text, expected[i].first);
        EXPECT_EQ(description.text, expected[i].second);
        EXPECT_EQ(key.color, kWhite);
        EXPECT_EQ(description.color, (Rgba{160, 170, 185, 255}));
        // Line for line: the description sits on its key's line, right of the widest key and 14 px.
        EXPECT_EQ(description.rect.min.y, key.rect.min.y);
        EXPECT_EQ(description.rect.min.x, first->rect.min.x + 10 * 6.5f + 14);
    }
}

} // namespace
