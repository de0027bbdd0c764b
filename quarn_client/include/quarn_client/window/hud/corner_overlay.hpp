#pragma once
// The first widget of every frame's UI pass, in the top-left corner: the caller's three-line
// message, or the admin menu window while the admin menu is open, or the hint "F10  menu & controls".

#include <optional>
#include <string_view>

#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_client::window::hud {

/// A message that replaces the corner hint: a title, a line and a detail.
struct OverlayMessage {
    std::string_view title;
    std::string_view line;
    std::string_view detail;
};

/// The admin menu's records for this frame; present exactly while the admin menu is open.
struct OpenAdminMenu {
    const admin_menu::AdminMenuModel& model;
    admin_menu::AdminMenuActions& actions;
};

inline constexpr std::string_view kMenuHint = "F10  menu & controls";

/// The admin menu's maximum height for a surface `height` physical pixels high at `scale`
/// physical pixels per logical pixel: height / scale - 24, at least 100.
float admin_menu_max_height(float height, float scale);

/// Aligned by `alignment` and padded 12: the message (20, 14 and 12 px, white) when there is one;
/// else, with the admin menu open, a box at most `max_height` high around a scrolling area around
/// `admin_menu::lighting_section`; else the hint at 13 px on (16, 20, 28, 140), padded 10/6. The
/// last four are only handed on to the admin menu window; everything passed in must live until
/// the tree is emitted.
void menu_hint_and_admin(UiLayout& ui, Alignment alignment, const std::optional<OverlayMessage>& message,
                         const std::optional<OpenAdminMenu>& admin, float max_height,
                         std::optional<quarn_render::LightingPreset>& preset_slot,
                         quarn_render::SceneLighting& lighting, bool& day_cycle_running,
                         quarn_render::RenderView& render_view);

} // namespace quarn_client::window::hud
