/*
 * Lays out the admin menu as a run of sections and turns each click into a write on an
 * AdminMenuActions, carrying nothing out itself. admin_panel calls the section functions in screen
 * order; they take their changing text from the model and give the buttons callbacks that hold the
 * actions by reference, so the actions must outlive those callbacks. Toggle labels show the state
 * the model reports, not the click, so a label changes only once a later model differs.
 */
#include <quarn_client/window/hud/admin_panel.hpp>

#include <fmt/format.h>

#include <quarn_client/window/hud/menu_style.hpp>

namespace quarn_client::window::hud::admin_menu {
namespace {

using quarn_ecology::living::SeasonOfYear;

// One click moves a volume by 0.1, which percent_text shows as 10 points. The buttons store it as
// a signed change rather than a new level, and nothing here clamps the result.
constexpr float kVolumeStep = 0.1f;

// Pairs a caption with the choice its click stores. The label is a view, so its text must outlive
// the entry; the tables below use string literals, which last for the whole program.
struct WeatherButton {
    std::string_view label;
    WeatherChoice choice;
};

// Order matters: weather_section draws entry 0 without padding and pads entries 1 to 3. The second
// value of each choice is a snow intensity, which these four do not use.
constexpr std::array<WeatherButton, 4> kWeatherRow{{{"Automatic", {kAutomaticWeather, kNoSnowIntensity}},
                                                    {"Clear", {0, kNoSnowIntensity}},
                                                    {"Rain", {1, kNoSnowIntensity}},
                                                    {"Storm", {2, kNoSnowIntensity}}}};
// All three share the first value 3 and differ only in the intensity, so heavy snow is stored as
// {3, 2}.
constexpr std::array<WeatherButton, 3> kSnowRow{
    {{"Snow (light)", {3, 0}}, {"Snow (medium)", {3, 1}}, {"Snow (heavy)", {3, 2}}}};
constexpr std::array<WeatherButton, 2> kWindRow{
    {{"High wind", {4, kNoSnowIntensity}}, {"Blizzard", {5, kNoSnowIntensity}}}};
constexpr std::array<std::pair<std::string_view, SeasonOfYear>, 4> kSeasons{{{"Spring", SeasonOfYear::Spring},
                                                                             {"Summer", SeasonOfYear::Summer},
                                                                             {"Autumn", SeasonOfYear::Autumn},
                                                                             {"Winter", SeasonOfYear::Winter}}};
// The position is the link to the data: body_section uses the same index for preview_delta and
// preview, so moving a name here without moving those entries would label the wrong stat.
constexpr std::array<std::string_view, 4> kPreviewNames{"Injury", "Thirst", "Exhaustion", "Hunger"};
// The position is the value stored on a click, so "Spring fast" writes 2 to spring_level.
// Reordering the captions changes what each button asks for.
constexpr std::array<std::string_view, 4> kSpringLevels{"Spring off", "Spring normal", "Spring fast", "Spring max"};

// A click only ever sets the flag to true and never clears it. For the toggles, true therefore
// means that a change was asked for, not that the feature is on. The flag is captured by reference
// and must still exist when the callback runs.
void set_flag(UiLayout& ui, std::string_view label, bool& flag) {
    menu_button(ui, label, [&flag] { flag = true; });
}

// The choice is copied into the callback, so only the actions have to stay alive. A second weather
// click overwrites the first, as all these buttons write the same field.
void weather_button(UiLayout& ui, const WeatherButton& b, AdminMenuActions& actions) {
    menu_button(ui, b.label, [&actions, choice = b.choice] { actions.weather = choice; });
}

// Each row below is one ui.row call, so the order of the calls is the order on screen. The weather
// buttons here replace one another's choice, while the season has a field of its own and can be
// set alongside it.
void weather_section(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions) {
    section_heading(ui, "Weather & nature sounds", kHeadingPadding);
    muted_text(ui, model.weather_line, 13);
    ui.row([&] {
        weather_button(ui, kWeatherRow[0], actions);
        // Starts at 1 because entry 0 was placed just above, flush with the left edge.
        for (std::size_t i = 1; i < kWeatherRow.size(); ++i)
            padded(ui, 3, [&] { weather_button(ui, kWeatherRow[i], actions); });
    });
    ui.row([&] {
        for (const auto& b : kSnowRow)
            padded(ui, 3, [&] { weather_button(ui, b, actions); });
    });
    ui.row([&] {
        for (const auto& b : kWindRow)
            padded(ui, 3, [&] { weather_button(ui, b, actions); });
    });
    ui.row([&] {
        // The init capture copies the season under a plain name, since before C++20 a lambda
        // cannot capture a structured binding.
        for (const auto& [label, season] : kSeasons)
            padded(ui, 3, [&] { menu_button(ui, label, [&actions, s = season] { actions.season = s; }); });
    });
    ui.row([&] {
        set_flag(ui, model.nature_muted ? "Nature: muted" : "Nature: on", actions.toggle_nature_mute);
        muted_text(ui, fmt::format(" {}% ", percent_text(model.nature_volume)), 13);
        // The step is assigned, not added: two clicks before the actions are consumed still ask
        // for -0.1, and a minus followed by a plus leaves just the plus.
        menu_button(ui, "- Nature", [&actions] { actions.nature_volume_delta = -kVolumeStep; });
        menu_button(ui, "+ Nature", [&actions] { actions.nature_volume_delta = kVolumeStep; });
    });
    ui.row([&] {
        muted_text(ui, model.biome_sound_line, 12);
        set_flag(ui, "Next biome sound", actions.next_biome_sound);
        set_flag(ui, "Follow biome", actions.follow_biome);
    });
    ui.row([&] {
        set_flag(ui, model.weather_muted ? "Weather audio: muted" : "Weather audio: on", actions.toggle_weather_audio);
        muted_text(ui, fmt::format(" {}% ", percent_text(model.weather_volume)), 13);
        menu_button(ui, "- Weather", [&actions] { actions.weather_volume_delta = -kVolumeStep; });
        menu_button(ui, "+ Weather", [&actions] { actions.weather_volume_delta = kVolumeStep; });
    });
    ui.row([&] {
        muted_text(ui, fmt::format("Footsteps {}% ", percent_text(model.footsteps_volume)), 13);
        menu_button(ui, "- Steps", [&actions] { actions.footsteps_volume_delta = -kVolumeStep; });
        menu_button(ui, "+ Steps", [&actions] { actions.footsteps_volume_delta = kVolumeStep; });
    });
    ui.row([&] {
        set_flag(ui, model.effects_on ? "Effects: on" : "Effects: off", actions.toggle_effects);
        set_flag(ui, model.lightning_reduced ? "Lightning: reduced" : "Lightning: normal", actions.toggle_lightning);
    });
    set_flag(ui, model.ground_snow_on ? "Ground snow and tracks: on" : "Ground snow and tracks: off",
             actions.toggle_ground_snow);
    muted_text(ui, model.snow_line, 12);
    muted_text(ui, "Snow builds below freezing. Walk to leave tracks; fly to inspect them.", 12);
}

// Shows cold and wetness as read-only text, then offers steps for the preview values. Both
// readings are shares, so 0.37 appears as 37%.
void body_section(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions) {
    section_heading(ui, "Body", kHeadingPadding);
    muted_text(ui,
               fmt::format("Felt cold {}% | wet {}% (from weather, shelter and water)", percent_text(model.felt_cold),
                           percent_text(model.wetness)),
               12);
    muted_text(ui, "Preview looks for stats that do not exist yet:", 12);
    // Each row gets its own delta slot, with the same step size down and up, and a caption built
    // from the current model value.
    for (std::size_t i = 0; i < kPreviewNames.size(); ++i)
        step_row(ui, actions.preview_delta[i], -kPreviewStep, kPreviewStep,
                 fmt::format("{} {}%", kPreviewNames[i], percent_text(model.preview[i])));
    set_flag(ui, "Clear previews", actions.clear_previews);
}

// The flight texts and the button caption all hang on model.flying. The button names the action a
// click asks for, "Land (walk)" while flying, whereas the hammer button names the present state.
void movement_and_tools(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions) {
    section_heading(ui, "Movement", kHeadingPadding);
    muted_text(ui,
               model.flying ? "Flying: spectator camera, no collision. Landing brings your player to the camera."
                            : "Walking: server-authoritative character physics.",
               13);
    ui.row([&] {
        set_flag(ui, model.flying ? "Land (walk)" : "Fly", actions.toggle_flight);
        padded(ui, 6, [&] { set_flag(ui, "Recentre view", actions.recentre); });
    });
    section_heading(ui, "Tools", kHeadingPadding);
    ui.row([&] { set_flag(ui, model.hammer_in_hand ? "Hammer: in hand" : "Hammer: put away", actions.toggle_hammer); });
    muted_text(ui,
               "Admin hammer: left click breaks voxels, the wheel sets its radius. The server refuses it unless "
               "admin commands are on.",
               12);
}

// The reset, spring and dam buttons only record a request. The two optional lines add no row when
// they are empty, so the Water heading moves up.
void world_and_water(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions) {
    section_heading(ui, "World", kHeadingPadding);
    ui.row([&] {
        set_flag(ui, "Reset world", actions.reset_world);
        padded(ui, 6, [&] { set_flag(ui, "Close menu", actions.close_menu); });
    });
    muted_text(ui, "Reset rebuilds terrain, water, and bodies from the scene for every player.", 12);
    if (model.admin_status)
        body_text(ui, *model.admin_status, 13);
    if (model.water_line)
        muted_text(ui, *model.water_line, 12);

    section_heading(ui, "Water", kHeadingPadding);
    muted_text(ui, "A scene with no gated spring or dam gate refuses these.", 12);
    ui.row([&] {
        for (std::size_t level = 0; level < kSpringLevels.size(); ++level)
            padded(ui, 2, [&] {
                // The level is captured by copy because the loop variable changes and is gone by
                // the time of a click. The narrowing cast loses nothing, as the indexes run from 0
                // to 3.
                menu_button(ui, kSpringLevels[level],
                            [&actions, level] { actions.spring_level = static_cast<std::uint8_t>(level); });
            });
    });
    ui.row([&] {
        // Both gate buttons write the same field, true to open and false to close, so the later
        // click wins.
        menu_button(ui, "Open dam gate", [&actions] { actions.dam_gate = true; });
        padded(ui, 6, [&] { menu_button(ui, "Close dam gate", [&actions] { actions.dam_gate = false; }); });
    });
}

// Walks the table twice, once for a column of keys and once for a column of descriptions. The rows
// line up only while both columns use the same text size, so change the two 13s together.
void controls_section(UiLayout& ui) {
    section_heading(ui, "Controls", kHeadingPadding);
    ui.row([&] {
        ui.column([&] {
            for (const auto& [key, description] : kControlsTable)
                body_text(ui, key, 13);
        });
        padded(ui, 14, [&] {
            ui.column([&] {
                for (const auto& [key, description] : kControlsTable)
                    muted_text(ui, description, 13);
            });
        });
    });
}

} // namespace

// The size 24 is part of the type: one row too many fails to compile, and one too few leaves an
// empty row at the end. The table is display text only; editing a row here does not rebind a key.
const std::array<std::pair<std::string_view, std::string_view>, 24> kControlsTable{{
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
}};

// Rounds to a whole number and leaves the percent sign to the caller: 0.256 gives "26". Shares
// outside 0 to 1 are not clamped, so 1.5 gives "150".
std::string percent_text(float share) { return fmt::format("{:.0f}", share * 100.0f); }

void admin_panel(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions) {
    ui.row([&] {
        body_text(ui, "QUARN ADMIN", kAdminTitleSize);
        ui.pad(Insets{12, 12, 6, 6}, [&] { muted_text(ui, "F10 to close | scroll for more", 13); });
    });
    weather_section(ui, model, actions);
    body_section(ui, model, actions);
    movement_and_tools(ui, model, actions);
    world_and_water(ui, model, actions);
    controls_section(ui);
}

} // namespace quarn_client::window::hud::admin_menu
