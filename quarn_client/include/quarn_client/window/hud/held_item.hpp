#pragma once
// The overlays of items taken in hand: the compass dial in the lower right corner and the note
// sheet in the middle of the screen.

#include <string_view>

#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::held_item {

/// The dial centred 84 from the right and bottom edges; `yaw` is the view's heading in radians
/// (0 looks north along −z, positive turns east towards +x); the needle's red half points north.
void compass_dial(hud::UiLayout& ui, float yaw, hud::Vec2 screen);

/// The note's lines on a paper sheet over the dimmed screen, with the footer to put it away.
void note_panel(hud::UiLayout& ui, std::string_view text, hud::Vec2 screen);

} // namespace quarn_client::window::held_item
