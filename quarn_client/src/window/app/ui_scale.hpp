#pragma once
// The scale from physical window pixels to the UI's logical pixels, for input read outside the UI.

namespace quarn_client::window::app {

// One logical pixel per physical pixel: the renderer set-up's default, which the app keeps.
inline constexpr float kUiScale = 1.0f;

} // namespace quarn_client::window::app
