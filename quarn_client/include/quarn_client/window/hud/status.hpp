#pragma once
// The status line at the bottom centre and the crosshair at the centre of the window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quarn_client/content_views.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

/// The status the window application stores each frame; absent hides the crosshair and the panel.
struct HudStatus {
    std::string text;
    bool in_reach = false;  ///< the aim hits a target within reach
};

/// White when the aim is within reach, else red-orange.
constexpr Rgba crosshair_color(bool in_reach) { return in_reach ? Rgba{255, 255, 255, 255} : Rgba{255, 90, 80, 255}; }

/// A plus sign of 18 × 2 and 2 × 18 bars crossing at their centres.
void crosshair(UiLayout& ui, Rgba color, Alignment alignment);

/// The status text at size 13 in a dark box floating 28 from the edges of the area.
void status_panel(UiLayout& ui, std::string_view text, Alignment alignment);

/// The frame's status widgets: with a status, the crosshair in its colour at the centre, then the
/// status panel at the bottom centre; nothing without one.
void status_widgets(UiLayout& ui, const std::optional<HudStatus>& status);

/// What the player holds: "empty hands", the catalogue's name of the item, or "tool".
std::string held_item_label(std::optional<std::uint16_t> held, const ItemCatalogue* pack);

} // namespace quarn_client::window::hud
