#pragma once
// The left column of the admin menu window: weather and season requests, sound settings, body
// previews, movement, tools, world and water requests and the fixed table of controls.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud::admin_menu {

/// The controls table of the panel, key and description, line for line; fixed text that does not
/// follow the user's rebinding.
extern const std::array<std::pair<std::string_view, std::string_view>, 24> kControlsTable;

/// A share in 0..1 as a whole percentage ("46" for 0.456).
std::string percent_text(float share);

/// Adds the panel's widgets, top to bottom, to the vertical list the caller has opened. Every
/// click writes one field of `actions` when the tree is emitted; `model` and `actions` must live
/// until then.
void admin_panel(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions);

} // namespace quarn_client::window::hud::admin_menu
