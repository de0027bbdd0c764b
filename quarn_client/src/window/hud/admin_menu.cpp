/*
 * Turns choices made in the admin menu into ordered steps, applies those that change local
 * settings, and prepares the menu's status text and lighting section. AdminMenuActions collects
 * flags and amounts, and steps() lists them as switches, server commands or setting groups. A
 * group step carries no values, so apply_menu_settings reads them from the same actions record,
 * which must be kept until then. connection_status_lines fills the model with the text and switch
 * states to show.
 */
#include <quarn_client/window/hud/admin_menu.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include <quarn_client/net/server_text.hpp>
#include <quarn_client/window/hud/lighting_panel.hpp>
#include <quarn_client/window/hud/menu_style.hpp>
#include <quarn_core/expect.hpp>

namespace quarn_client::window::hud::admin_menu {
namespace {

float clamp01(float value) { return std::clamp(value, 0.0F, 1.0F); }

quarn_protocol::AdminCommand::SetWeather weather_command(WeatherChoice choice) {
    quarn_protocol::AdminCommand::SetWeather command;
    // An index at or past the count leaves that field at the command's default, so no invalid enum
    // value is ever built.
    if (choice.kind < quarn_protocol::kWeatherKindCount)
        command.kind = static_cast<quarn_protocol::WeatherKind>(choice.kind);
    if (choice.intensity < quarn_protocol::kSnowIntensityCount)
        command.intensity = static_cast<quarn_protocol::SnowIntensity>(choice.intensity);
    return command;
}

std::string_view kind_word(quarn_protocol::WeatherKind kind) {
    using quarn_protocol::WeatherKind;
    switch (kind) {
    case WeatherKind::Clear: return "Clear";
    case WeatherKind::Rain: return "Rain";
    case WeatherKind::Storm: return "Storm";
    case WeatherKind::Snow: return "Snow";
    case WeatherKind::HighWind: return "High wind";
    case WeatherKind::Blizzard: return "Blizzard";
    }
    // Reached only by a value outside the named kinds.
    return "Clear";
}

std::string_view intensity_word(quarn_protocol::SnowIntensity intensity) {
    switch (intensity) {
    case quarn_protocol::SnowIntensity::Light: return "light";
    case quarn_protocol::SnowIntensity::Medium: return "medium";
    case quarn_protocol::SnowIntensity::Heavy: return "heavy";
    }
    return "medium";
}

std::string_view season_word(quarn_ecology::living::SeasonOfYear season) {
    switch (season) {
    case quarn_ecology::living::SeasonOfYear::Spring: return "Spring";
    case quarn_ecology::living::SeasonOfYear::Summer: return "Summer";
    case quarn_ecology::living::SeasonOfYear::Autumn: return "Autumn";
    case quarn_ecology::living::SeasonOfYear::Winter: return "Winter";
    }
    return "Spring";
}

} // namespace

void AdminMenuActions::step_preview(std::size_t which, float sign) {
    QUARN_EXPECT(which < preview_delta.size(), "a preview stepper names one of the four previews");
    // Repeated presses add up until the actions are applied. A sign of zero counts as a step up.
    preview_delta[which] += sign < 0 ? -kPreviewStep : kPreviewStep;
}

// The order of the calls below is the order of the returned steps, whatever order the choices were
// made in. Closing the menu comes last, after everything else that was chosen.
std::vector<MenuStep> AdminMenuActions::steps() const {
    using quarn_protocol::AdminCommand;
    std::vector<MenuStep> out;
    auto when = [&](bool set, auto effect) {
        if (set)
            out.push_back(MenuStep{effect});
    };
    when(toggle_flight, MenuSwitch::Flight);
    when(toggle_hammer, MenuSwitch::Hammer);
    when(toggle_skylight, MenuSwitch::Skylight);
    when(toggle_bounce, MenuSwitch::Bounce);
    when(next_quality, MenuSwitch::NextQuality);
    when(recentre, MenuSwitch::Recentre);
    when(copy_report, MenuSwitch::CopyReport);
    when(reset_world, AdminCommand{AdminCommand::ResetWorld{}});
    if (spring_level)
        out.push_back(MenuStep{AdminCommand{AdminCommand::SetSpringLevel{*spring_level}}});
    if (dam_gate)
        out.push_back(MenuStep{AdminCommand{AdminCommand::SetDamGate{*dam_gate}}});
    if (weather)
        out.push_back(MenuStep{AdminCommand{weather_command(*weather)}});
    if (season)
        out.push_back(MenuStep{AdminCommand{AdminCommand::SetSeason{static_cast<std::uint8_t>(*season)}}});
    // Several flags share one group step, since apply_menu_settings looks at each flag itself. A
    // separate step per flag would flip the toggles more than once.
    when(toggle_nature_mute || follow_biome || next_biome_sound || toggle_weather_audio, MenuSettingGroup::Sounds);
    when(nature_volume_delta != 0 || weather_volume_delta != 0 || footsteps_volume_delta != 0,
         MenuSettingGroup::Volumes);
    when(toggle_effects, MenuSwitch::Effects);
    when(toggle_ground_snow, MenuSwitch::GroundSnow);
    when(std::any_of(preview_delta.begin(), preview_delta.end(), [](float d) { return d != 0; }) || clear_previews,
         MenuSettingGroup::Previews);
    when(toggle_lightning, MenuSwitch::Lightning);
    when(close_menu, MenuSwitch::CloseMenu);
    return out;
}

// Applies one group from the actions record. Calling it twice with the same record flips the
// toggles back and adds the amounts again.
void apply_menu_settings(MenuSettingGroup group, const AdminMenuActions& actions, MenuSettings& settings,
                         std::size_t bed_count) {
    switch (group) {
    case MenuSettingGroup::Sounds:
        if (actions.toggle_nature_mute)
            settings.nature_muted = !settings.nature_muted;
        if (actions.follow_biome)
            settings.chosen_bed.reset();
        // With three beds the choice runs from none to 0, 1, 2 and back to 0. The count check
        // keeps zero out of the modulo. If following the biome is set too, the reset above comes
        // first and the result is bed 0.
        if (actions.next_biome_sound && bed_count > 0)
            settings.chosen_bed = settings.chosen_bed ? (*settings.chosen_bed + 1) % bed_count : 0;
        if (actions.toggle_weather_audio)
            settings.weather_muted = !settings.weather_muted;
        break;
    case MenuSettingGroup::Volumes:
        // Volumes stay between 0 and 1, so 0.95 plus 0.1 ends at 1.
        settings.nature_volume = clamp01(settings.nature_volume + actions.nature_volume_delta);
        settings.weather_volume = clamp01(settings.weather_volume + actions.weather_volume_delta);
        settings.footsteps_volume = clamp01(settings.footsteps_volume + actions.footsteps_volume_delta);
        break;
    case MenuSettingGroup::Previews:
        // The amounts are added first, so clearing wins when both are set.
        for (std::size_t i = 0; i < settings.previews.size(); ++i)
            settings.previews[i] = clamp01(settings.previews[i] + actions.preview_delta[i]);
        if (actions.clear_previews)
            settings.previews = {};
        break;
    }
}

// Runs all three groups at once, for callers that do not go through steps(). A group with no
// choices leaves settings that are already in range as they are.
void apply_menu_settings(const AdminMenuActions& actions, MenuSettings& settings, std::size_t bed_count) {
    for (auto group : {MenuSettingGroup::Sounds, MenuSettingGroup::Volumes, MenuSettingGroup::Previews})
        apply_menu_settings(group, actions, settings, bed_count);
}

std::string weather_line(const std::optional<WeatherLineState>& state) {
    if (!state)
        return "Weather: waiting for server";
    // Only snow shows its intensity, as in "Weather: Snow (heavy) (forced) | Winter | -4.0 C".
    std::string kind = state->kind == quarn_protocol::WeatherKind::Snow
                           ? fmt::format("Snow ({})", intensity_word(state->intensity))
                           : std::string(kind_word(state->kind));
    return fmt::format("Weather: {} ({}) | {} | {:.1f} C", kind, state->forced ? "forced" : "auto",
                       season_word(state->season), state->temperature_c);
}

std::string snow_line(std::uint64_t faces, std::uint64_t depth_mm, std::uint64_t tracks) {
    return fmt::format("Nearby snow: {} faces | up to {} mm | {} tracks", faces, depth_mm, tracks);
}

std::string biome_sound_line(std::optional<std::string_view> chosen) {
    return chosen ? std::string(*chosen) : std::string("Follow local biome");
}

// The record's bytes up to the end of its horizon colour: 25 floats, then three bytes, then at
// most padding, which is left out.
static_assert(std::is_trivially_copyable_v<quarn_render::SceneLighting> &&
              std::is_standard_layout_v<quarn_render::SceneLighting>);
// Stops the build if a field is added or moved before the colour, which would make the byte count
// below wrong.
static_assert(offsetof(quarn_render::SceneLighting, horizon_srgb) == 25 * sizeof(float));
constexpr std::size_t kLightingRecordBytes = offsetof(quarn_render::SceneLighting, horizon_srgb) + 3;

// Compares bits, not values: 0.0 and -0.0 count as different, and a NaN equals itself, so an
// unchanged record always compares equal. The range stops before the trailing padding, whose bytes
// could differ between equal records.
bool same_lighting_bits(const quarn_render::SceneLighting& a, const quarn_render::SceneLighting& b) {
    return std::memcmp(&a, &b, kLightingRecordBytes) == 0;
}

void lighting_section(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions,
                      std::optional<quarn_render::LightingPreset>& preset_slot, quarn_render::SceneLighting& lighting,
                      quarn_render::RenderView& render_view, bool& day_cycle_running) {
    // Shared by both callbacks, which keeps the copy alive if they run after this function has
    // returned. The references they capture must last until then as well.
    auto before = std::make_shared<quarn_render::SceneLighting>();
    ui.stack([&] {
        // Emit callbacks are queued around the panel: this one copies the lighting before the
        // panel can change it, and the later one compares it afterwards. Swapping them would hide
        // every edit.
        ui.on_emit([before, &lighting] { *before = lighting; });
        lighting_panel(ui, model, actions, preset_slot, render_view, day_cycle_running, lighting,
                       BoxStyle{{0, 0}, kAdminWindowFill});
        // Any edit to the lighting in the panel stops the day cycle, while merely drawing the
        // panel leaves it running.
        ui.on_emit([before, &lighting, &day_cycle_running] {
            if (!same_lighting_bits(*before, lighting))
                day_cycle_running = false;
        });
    });
}

} // namespace quarn_client::window::hud::admin_menu

namespace quarn_client::window::hud {

// Takes the inputs by value so that their strings and lines can be moved into the model. An answer
// from the server takes precedence over the waiting text, and with neither the status keeps its
// default.
admin_menu::AdminMenuModel connection_status_lines(const InteractiveShared& shared, MenuStatusInputs inputs) {
    admin_menu::AdminMenuModel model;
    // Each accessor takes its own lock and returns a copy, so nothing is held while formatting.
    if (const auto answer = shared.admin_status())
        model.admin_status = fmt::format("{}: {}", answer->accepted ? "Server" : "Refused",
                                         net::printable_server_text(answer->message));
    else if (inputs.waiting_for_server)
        model.admin_status = "Waiting for the server...";
    // Counts the tiles with moving water; at zero the water line keeps its default.
    const std::size_t regions = shared.water_replica().animating_tiles.size();
    if (regions > 0)
        model.water_line = fmt::format("Water: {} regions replicated", regions);
    model.flying = inputs.flying;
    model.skylight_on = inputs.skylight_on;
    model.bounce_on = inputs.bounce_on;
    model.day_cycle_running = inputs.day_cycle_running;
    model.quality_name = inputs.quality_name;
    model.clock_text = std::move(inputs.clock_text);
    model.export_status = std::move(inputs.export_status);
    model.frame_lines = std::move(inputs.frame_lines);
    return model;
}

} // namespace quarn_client::window::hud
