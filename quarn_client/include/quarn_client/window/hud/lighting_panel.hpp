#pragma once
// The admin menu window: the admin panel beside the lighting column, a live editor of the frame's
// scene lighting, render view and day/night flag.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_render {
enum class RenderView : std::uint8_t;
}

namespace quarn_client::window::hud::admin_menu {

/// The coloured box the window sits in.
struct BoxStyle {
    Vec2 min_size;
    Rgba fill;
};

/// The nine render views in the order of the panel's buttons, five to a row.
extern const std::array<quarn_render::RenderView, 9> kViewButtonOrder;

/// A view button's label: the view's word, in square brackets when it is `current`, then
/// " (needs F5+F6)" on indirect_only unless skylight and bounce are both on and " (needs F5)" on
/// sky_visibility unless skylight is on.
std::string view_button_label(quarn_render::RenderView view, quarn_render::RenderView current, bool skylight_on,
                              bool bounce_on);

/// The sun's elevation and azimuth in degrees: asin(clamp(-y, -1, 1)) and atan2(z, x).
std::array<float, 2> sun_angles_deg(const quarn_render::SceneLighting& lighting);

/// Draws the window in a box of `box`: padding 14 around the admin panel and, padded 18/18, the
/// lighting column. Clicks land when the tree is emitted: the pause button flips
/// `day_cycle_running` and a view button sets `render_view` at once, a preset button only fills
/// `preset_request`; right after the sun rows the steps and factors of the frame are applied to
/// `lighting`, whose intensity, exposure and sun size are also pulled into their ranges in every
/// frame the panel is drawn. Everything passed in must live until the tree is emitted.
void lighting_panel(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions,
                    std::optional<quarn_render::LightingPreset>& preset_request, quarn_render::RenderView& render_view,
                    bool& day_cycle_running, quarn_render::SceneLighting& lighting, BoxStyle box);

} // namespace quarn_client::window::hud::admin_menu
