#pragma once
// The admin menu's snapshot of the application and the record of what the user chose in one
// frame, with the effects the application runs after the frame in their fixed order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_ecology/living/species.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_render {
enum class RenderView : std::uint8_t;
}

namespace quarn_client::window::hud::admin_menu {

/// What the admin menu shows; built by the application in every frame while the menu is open.
struct AdminMenuModel {
    std::string weather_line;
    std::string biome_sound_line;
    std::string snow_line;
    std::string clock_text;
    std::vector<std::string> frame_lines;
    std::optional<std::string> admin_status;
    std::optional<std::string> water_line;
    std::optional<std::string> export_status;
    /// "Off", "Low", "Medium" or "High".
    std::string_view quality_name = "Off";
    float felt_cold = 0;
    float wetness = 0;
    /// Injury, thirst, exhaustion, hunger.
    std::array<float, 4> preview{};
    float nature_volume = 0;
    float weather_volume = 0;
    float footsteps_volume = 0;
    bool nature_muted = false;
    bool weather_muted = false;
    bool effects_on = false;
    bool ground_snow_on = false;
    bool lightning_reduced = false;
    bool flying = false;
    bool hammer_in_hand = false;
    bool skylight_on = false;
    bool bounce_on = false;
    bool day_cycle_running = false;
};

/// A weather button's choice: the kind byte (6 for automatic weather) and the snow intensity
/// byte (3 for every kind but snow).
struct WeatherChoice {
    std::uint8_t kind = 0;
    std::uint8_t intensity = 3;
    friend bool operator==(const WeatherChoice&, const WeatherChoice&) = default;
};

struct MenuStep;

inline constexpr std::uint8_t kAutomaticWeather = 6;
inline constexpr std::uint8_t kNoSnowIntensity = 3;
/// What one preview stepper click adds to or takes from its component.
inline constexpr float kPreviewStep = 0.25f;

/// The user's choices in one frame. Created fresh before every frame; value fields are assigned,
/// `preview_delta` grows by one step per click, a flag once set stays set.
struct AdminMenuActions {
    std::array<float, 4> preview_delta{};
    float nature_volume_delta = 0;
    float weather_volume_delta = 0;
    float footsteps_volume_delta = 0;
    std::optional<WeatherChoice> weather;
    std::optional<bool> dam_gate;
    std::optional<quarn_ecology::living::SeasonOfYear> season;
    std::optional<std::uint8_t> spring_level;
    bool toggle_nature_mute = false;
    bool follow_biome = false;
    bool next_biome_sound = false;
    bool toggle_weather_audio = false;
    bool toggle_effects = false;
    bool toggle_ground_snow = false;
    bool toggle_lightning = false;
    bool toggle_flight = false;
    bool toggle_hammer = false;
    bool reset_world = false;
    bool recentre = false;
    bool close_menu = false;
    bool clear_previews = false;
    bool toggle_skylight = false;
    bool toggle_bounce = false;
    bool next_quality = false;
    bool copy_report = false;

    /// One preview stepper click: adds ±0.25 to the component.
    void step_preview(std::size_t which, float sign);

    /// What the frame asks of the application, in the order it is to be done; empty for an
    /// untouched record.
    std::vector<MenuStep> steps() const;
};

/// The application's own switches.
enum class MenuSwitch : std::uint8_t {
    Flight,
    Hammer,
    Skylight,
    Bounce,
    NextQuality,
    Recentre,
    CopyReport,
    Effects,
    GroundSnow,
    Lightning,
    CloseMenu,
};

/// Changes of the settings `apply_menu_settings` makes: the mutes and the chosen ambience sound,
/// the volumes, the previews.
enum class MenuSettingGroup : std::uint8_t { Sounds, Volumes, Previews };

/// One effect: a switch, an admin request for the server, or a settings change.
struct MenuStep {
    std::variant<MenuSwitch, quarn_protocol::AdminCommand, MenuSettingGroup> effect;
    friend bool operator==(const MenuStep&, const MenuStep&) = default;
};

/// The audio and preview settings the admin menu changes; the frame's sound reads the audio ones,
/// starting at the workers' default volumes.
struct MenuSettings {
    bool nature_muted = false;
    bool weather_muted = false;
    /// An index into the catalogue's ambience beds; none follows the local biome.
    std::optional<std::size_t> chosen_bed;
    float nature_volume = 0.2F;
    float weather_volume = 0.3F;
    float footsteps_volume = 0.5F;
    std::array<float, 4> previews{};
};

/// Applies the settings changes of one frame: mutes and the chosen bed (the next of `bed_count`,
/// wrapping), volumes and previews each clamped to [0, 1], then `clear_previews`.
void apply_menu_settings(const AdminMenuActions& actions, MenuSettings& settings, std::size_t bed_count);
/// Applies one group only.
void apply_menu_settings(MenuSettingGroup group, const AdminMenuActions& actions, MenuSettings& settings,
                         std::size_t bed_count);

/// The weather as the server last stated it.
struct WeatherLineState {
    quarn_protocol::WeatherKind kind = quarn_protocol::WeatherKind::Clear;
    quarn_protocol::SnowIntensity intensity = quarn_protocol::SnowIntensity::Medium;
    bool forced = false;
    quarn_ecology::living::SeasonOfYear season = quarn_ecology::living::SeasonOfYear::Spring;
    float temperature_c = 0;
};

/// "Weather: waiting for server" before any state, else "Weather: {kind} ({mode}) | {season} | {t} C".
std::string weather_line(const std::optional<WeatherLineState>& state);
/// "Nearby snow: {faces} faces | up to {depth} mm | {tracks} tracks".
std::string snow_line(std::uint64_t faces, std::uint64_t depth_mm, std::uint64_t tracks);
/// The chosen ambience sound's name, or "Follow local biome".
std::string biome_sound_line(std::optional<std::string_view> chosen);

/// Whether two lighting records hold the same bits in their 25 floats and three horizon bytes. A
/// NaN equals itself here, unlike under the record's `==`.
bool same_lighting_bits(const quarn_render::SceneLighting& a, const quarn_render::SceneLighting& b);

/// The admin menu window as the corner overlay draws it: `lighting_panel` in a box of minimum
/// size (0, 0) filled with (16, 20, 28, 224). When the tree is emitted, a copy of `lighting` is
/// taken before the panel's clicks and compared bit for bit after them; any difference clears
/// `day_cycle_running`, so the time of day does not overwrite a manual change in the next frame.
/// Everything passed in must live until the tree is emitted.
void lighting_section(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions,
                      std::optional<quarn_render::LightingPreset>& preset_slot, quarn_render::SceneLighting& lighting,
                      quarn_render::RenderView& render_view, bool& day_cycle_running);

} // namespace quarn_client::window::hud::admin_menu

namespace quarn_client::window::hud {

/// The fields of `AdminMenuModel` that `connection_status_lines` copies from its caller.
struct MenuStatusInputs {
    bool flying = false;
    bool waiting_for_server = false;
    bool skylight_on = false;
    bool bounce_on = false;
    bool day_cycle_running = false;
    std::string_view quality_name = "Off";
    std::string clock_text;
    std::optional<std::string> export_status;
    std::vector<std::string> frame_lines;
};

/// The status part of the admin menu's model: the server's answer to the last admin request
/// ("Server: " or "Refused: " and its message, control characters replaced) or, while one waits,
/// "Waiting for the server...", and the water line, read from the shared state one lock at a
/// time; the rest copied from `inputs`.
admin_menu::AdminMenuModel connection_status_lines(const InteractiveShared& shared, MenuStatusInputs inputs);

} // namespace quarn_client::window::hud
