/*
 * Runs the admin panel headlessly and checks what it draws and what its buttons ask for. A test
 * fills a model, builds the panel into a layout, queues clicks on a recorder and emits the layout
 * into it. The recorder then holds the drawn texts and buttons, while the clicks have written
 * their requests into the actions record. Button tests compare that whole record with an expected
 * one, and text tests look for strings, colours and positions. The last test also holds the
 * controls help against the default key bindings.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/admin_panel.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>
#include <quarn_client/window/keybinds.hpp>

namespace {

using namespace quarn_client::window::hud;
using quarn_client::window::ALL_KEY_ACTIONS;
using quarn_client::window::KeyAction;
using quarn_client::window::KeyBindingRow;
using quarn_client::window::KeyBindings;
using quarn_client::window::menu_label;
namespace menu = quarn_client::window::hud::admin_menu;
using quarn_ecology::living::SeasonOfYear;

// Builds and emits one frame. The clicks are queued after the panel is declared but before the
// emit, so the actions can only be written during ui.emit, and a caller may read them once this
// returns. Passing the same actions record to several calls lets requests pile up across frames,
// which the stepper test relies on.
UiRecorder admin_panel_frame(const menu::AdminMenuModel& model, menu::AdminMenuActions& actions,
                             const std::function<void(UiRecorder&)>& clicks = {}) {
    UiLayout ui({1600, 4000});
    ui.column([&] { menu::admin_panel(ui, model, actions); });
    UiRecorder r;
    // An empty std::function tests as false. Calling it would throw std::bad_function_call, so
    // frames without clicks must skip this.
    if (clicks)
        clicks(r);
    ui.emit(r);
    return r;
}

// Copies the strings in the order they were recorded, so index i here is also index i in r.texts.
// Tests use that to go from a string to its size and colour.
std::vector<std::string> admin_panel_texts(const UiRecorder& r) {
    std::vector<std::string> out;
    for (const auto& t : r.texts)
        out.push_back(t.text);
    return out;
}

// Compares the whole label, so asking for "-" does not match "- Nature".
bool admin_panel_has_button(const UiRecorder& r, std::string_view label) {
    return std::any_of(r.buttons.begin(), r.buttons.end(), [&](const RecordedButton& b) { return b.label == label; });
}

// Every field of the record, so a click that writes more than its own field shows.
void admin_panel_expect_same(const menu::AdminMenuActions& a, const menu::AdminMenuActions& b) {
    // The floats here and below are compared exactly. That works because the expected record is
    // filled from the same literals the buttons are meant to write, such as -0.1f.
    EXPECT_EQ(a.preview_delta, b.preview_delta);
    EXPECT_EQ(a.nature_volume_delta, b.nature_volume_delta);
    EXPECT_EQ(a.weather_volume_delta, b.weather_volume_delta);
    EXPECT_EQ(a.footsteps_volume_delta, b.footsteps_volume_delta);
    EXPECT_EQ(a.weather, b.weather);
    EXPECT_EQ(a.dam_gate, b.dam_gate);
    EXPECT_EQ(a.season, b.season);
    EXPECT_EQ(a.spring_level, b.spring_level);
    // The two lists must name the flags in the same order, since only positions are compared. A
    // flag added to just one of them gives arrays of different sizes, which do not compile against
    // each other. The skylight, bounce, quality and report flags have no row in the button table
    // below, so for them this checks that no click touches them.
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

// Clicks the buttons one at a time on a fresh record and compares the outcome with a default
// record on which the row's expect function has run. Because the comparison covers the other
// fields too, a button wired to the wrong field fails twice over: its own field is missing and a
// foreign one is set.
TEST(AdminPanelButtons, EachButtonWritesItsOneField) {
    using A = menu::AdminMenuActions;
    // One button: its label as drawn, which of several equal labels is meant, and the change its
    // click should make to a default record.
    struct Case {
        std::string label;
        std::size_t skip;  // for the stepper rows' repeated "-" and "+"
        std::function<void(A&)> expect;
    };
    // The labels are those of a default model, so toggles appear in their initial state, such as
    // "Effects: off". The skip picks among the repeated stepper labels in drawing order: "-" with
    // skip 2 is the third minus button and must write preview_delta[2]. The three snow rows share
    // the first weather number 3 and differ in the second, 0 to 2, where the other weather rows
    // carry 3.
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
        // The label check that follows cannot notice a repeated button, because a fifth "-" would
        // still find a row. Comparing the counts closes that gap, so a new button needs a new row
        // here.
        EXPECT_EQ(r.buttons.size(), cases.size());
        for (const auto& b : r.buttons)
            EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.label == b.label; }))
                << b.label;
    }
    for (const Case& c : cases) {
        A actions;
        // The record is new for every row, so nothing carries over from the click before.
        const UiRecorder r =
            admin_panel_frame(model, actions, [&](UiRecorder& rec) { rec.click_nth(c.label, c.skip); });
        A expected;
        c.expect(expected);
        // Names the row in failure messages, for example "- #2", since the label alone does not
        // tell the stepper rows apart.
        SCOPED_TRACE(c.label + " #" + std::to_string(c.skip));
        // Exactly one recorded button may count as clicked. A label that is no longer drawn gives
        // 0 here, which tells a missing button from one that writes the wrong thing.
        EXPECT_EQ(std::count_if(r.buttons.begin(), r.buttons.end(), [](const RecordedButton& b) { return b.clicked; }),
                  1);
        admin_panel_expect_same(actions, expected);
    }
}

// Sends the same two clicks in two frames into one record that is not cleared between them. The
// preview stepper adds to its field, while the footsteps button sets its field to a fixed step.
TEST(AdminPanelButtons, StepperClicksAddUpAndOtherButtonsAssign) {
    menu::AdminMenuActions actions;
    const menu::AdminMenuModel model;
    for (int frame = 0; frame < 2; ++frame)
        admin_panel_frame(model, actions, [](UiRecorder& r) {
            // Skip 2 is the third "+", the one for preview_delta[2]. Both clicks are queued for
            // the same frame.
            r.click_nth("+", 2);
            r.click("+ Steps");
        });
    // Two steps of 0.25 give 0.5. These values are exact in binary floating point, so plain
    // equality is enough.
    EXPECT_EQ(actions.preview_delta, (std::array<float, 4>{0, 0, 0.5f, 0}));
    // Still 0.1 after two clicks, not 0.2, because the second click overwrites the first with the
    // same value.
    EXPECT_FLOAT_EQ(actions.footsteps_volume_delta, 0.1f);
}

// With no weather state received, the panel shows a waiting line, yet a weather button still
// writes its request.
TEST(AdminPanelTexts, WeatherLineBeforeAnyStateAndTheButtonsStillAsk) {
    menu::AdminMenuModel model;
    model.weather_line = menu::weather_line(std::nullopt);
    menu::AdminMenuActions actions;
    const UiRecorder r = admin_panel_frame(model, actions, [](UiRecorder& rec) { rec.click("Automatic"); });
    const auto texts = admin_panel_texts(r);
    // Stops the test before the fixed indices 0 to 3 below could read past the end of a shorter
    // list.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "QUARN ADMIN");
    EXPECT_EQ(texts[1], "F10 to close | scroll for more");
    EXPECT_EQ(texts[2], "Weather & nature sounds");
    EXPECT_EQ(texts[3], "Weather: waiting for server");
    EXPECT_EQ(r.texts[3].size, 13);
    EXPECT_EQ(r.texts[3].color, (Rgba{160, 170, 185, 255}));
    EXPECT_EQ(actions.weather, (menu::WeatherChoice{6, 3}));
}

// Sets values away from the defaults and checks the wording that follows from them. Percentages
// are rounded to the nearest whole number, so 0.456 reads 46%, where cutting off the decimals
// would give 45%, and 0.504 reads 50%.
TEST(AdminPanelTexts, LabelsFollowTheModel) {
    menu::AdminMenuModel model;
    model.nature_volume = 0.456f;
    model.weather_volume = 1.0f;
    model.footsteps_volume = 0.05f;
    // The entries are, in order, injury, thirst, exhaustion and hunger, as the expected texts
    // below show.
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
    // The flying text must replace the walking one, not join it. The same goes for the "Land
    // (walk)" and "Fly" buttons at the end.
    EXPECT_FALSE(has("Walking: server-authoritative character physics."));
    EXPECT_TRUE(has("Admin hammer: left click breaks voxels, the wheel sets its radius. The server refuses it unless "
                    "admin commands are on."));
    for (std::string_view b : {"Nature: muted", "Weather audio: muted", "Effects: on", "Lightning: reduced",
                               "Ground snow and tracks: on", "Land (walk)", "Hammer: in hand"})
        EXPECT_TRUE(admin_panel_has_button(r, b)) << b;
    EXPECT_FALSE(admin_panel_has_button(r, "Fly"));
}

TEST(AdminPanelTexts, WorldSectionEndsWithTheResetHelpUnlessStatusLinesArePresent) {
    menu::AdminMenuModel model;
    menu::AdminMenuActions actions;
    // Returns up to three texts drawn right after the reset help. The pointers lead into r.texts,
    // so the recorder must outlive the result.
    auto after_reset_help = [&](const UiRecorder& r) {
        std::vector<const RecordedText*> out;
        auto it = std::find_if(r.texts.begin(), r.texts.end(), [](const RecordedText& t) {
            return t.text == "Reset rebuilds terrain, water, and bodies from the scene for every player.";
        });
        // This is an EXPECT because gtest's ASSERT macros return without a value and so cannot be
        // used in a lambda that returns one.
        EXPECT_NE(it, r.texts.end());
        // The iterator moves on inside the condition, before the push, so the help text itself is
        // left out. The check before the increment keeps a failed search from stepping past the
        // end.
        for (int i = 0; i < 3 && it != r.texts.end() && ++it != r.texts.end(); ++i)
            out.push_back(&*it);
        return out;
    };
    {
        // With both status strings at their defaults no line is drawn for them, and the next
        // section's heading follows directly.
        const UiRecorder r = admin_panel_frame(model, actions);
        const auto next = after_reset_help(r);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0]->text, "Water");
    }
    model.admin_status = "Server: welcome";
    model.water_line = "Water: 3 regions replicated";
    const UiRecorder r = admin_panel_frame(model, actions);
    const auto next = after_reset_help(r);
    // The order is the admin status, then the water line, then the heading of the water section.
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0]->text, "Server: welcome");
    EXPECT_EQ(next[0]->color, kWhite);
    EXPECT_EQ(next[0]->size, 13);
    EXPECT_EQ(next[1]->text, "Water: 3 regions replicated");
    EXPECT_EQ(next[1]->color, (Rgba{160, 170, 185, 255}));
    EXPECT_EQ(next[1]->size, 12);
    EXPECT_EQ(next[2]->text, "Water");
}

// The controls table is drawn line for line, each description on its key's line right of the
// widest key, and it names the keys as the default bindings have them: a key moved in the
// defaults but not in the help fails here. The mouse's rows and Esc name what no rebinding moves.
TEST(AdminPanelTexts, ControlsTableDrawsLineForLineAndNamesTheDefaultKeys) {
    menu::AdminMenuActions actions;
    const UiRecorder r = admin_panel_frame(menu::AdminMenuModel{}, actions);
    auto heading =
        std::find_if(r.texts.begin(), r.texts.end(), [](const RecordedText& t) { return t.text == "Controls"; });
    ASSERT_NE(heading, r.texts.end());
    const auto first = heading + 1;
    const std::size_t n = menu::kControlsTable.size();
    // Nothing may be drawn after the table: the texts past the heading are exactly n keys and n
    // descriptions. The keys all come first, so row i has its key at i and its description at n +
    // i.
    ASSERT_EQ(r.texts.end() - first, static_cast<std::ptrdiff_t>(2 * n));
    float widest_key = 0;
    for (std::size_t i = 0; i < n; ++i)
        widest_key = std::max(widest_key, first[static_cast<std::ptrdiff_t>(i)].rect.size.x);
    for (std::size_t i = 0; i < n; ++i) {
        const RecordedText& key = first[static_cast<std::ptrdiff_t>(i)];
        const RecordedText& description = first[static_cast<std::ptrdiff_t>(n + i)];
        EXPECT_EQ(key.text, menu::kControlsTable[i].first);
        EXPECT_EQ(description.text, menu::kControlsTable[i].second);
        EXPECT_EQ(key.color, kWhite);
        EXPECT_EQ(key.size, 13);
        EXPECT_EQ(description.color, (Rgba{160, 170, 185, 255}));
        EXPECT_EQ(description.size, 13);
        EXPECT_EQ(description.rect.min.y, key.rect.min.y) << key.text;
        // All descriptions start at one x: the left edge of the keys, plus the widest key, plus a
        // gap of 14.
        EXPECT_EQ(description.rect.min.x, first->rect.min.x + widest_key + 14) << key.text;
    }

    // Maps a default key's label to its action. emplace keeps the first entry, so if two actions
    // shared a label the second would not be found by key_of.
    std::map<std::string, KeyAction> default_keys;
    for (const KeyBindingRow& row : KeyBindings::defaults().menu_rows(ALL_KEY_ACTIONS))
        default_keys.emplace(row.key_label, row.action);
    // Looks the map up backwards, from action to label, and gives "(none)" for an action without
    // an entry.
    const auto key_of = [&](KeyAction action) {
        for (const auto& [label, bound] : default_keys)
            if (bound == action)
                return label;
        return std::string("(none)");
    };
    // The transparent comparator std::less<> lets contains take the table's key as it is, without
    // building a std::string.
    const std::set<std::string, std::less<>> fixed{"Mouse", "Left click", "Wheel", "Esc"};
    std::set<KeyAction> named;
    for (const auto& [key, description] : menu::kControlsTable) {
        SCOPED_TRACE(std::string(key));
        if (fixed.contains(key))
            continue;
        // One row stands for four actions, so its text is rebuilt from their labels in the order
        // forward, left, back, right. Moving one of these defaults changes the rebuilt text and
        // fails the comparison.
        if (key == "W A S D") {
            EXPECT_EQ(key_of(KeyAction::Forward) + " " + key_of(KeyAction::Left) + " " + key_of(KeyAction::Back) +
                          " " + key_of(KeyAction::Right),
                      key);
            named.insert({KeyAction::Forward, KeyAction::Left, KeyAction::Back, KeyAction::Right});
            continue;
        }
        const auto bound = default_keys.find(std::string(key));
        ASSERT_NE(bound, default_keys.end()) << "no action has this default key";
        named.insert(bound->second);
    }
    // Every action has its row but the screenshot, which the table leaves out.
    for (const KeyAction action : ALL_KEY_ACTIONS) {
        if (action != KeyAction::Screenshot) {
            // The message names the action and its default key, which is the row the help table
            // lacks.
            EXPECT_TRUE(named.contains(action)) << menu_label(action) << " (" << key_of(action) << ")";
        }
    }
}

} // namespace
