#pragma once
// The window system's key numbers (GLFW_KEY_*) and the physical key codes they stand for.

#include <optional>
#include <span>
#include <utility>

#include <quarn_client/window/keybinds.hpp>

namespace quarn_client::window {

/// Every pair of the table: a GLFW key number and its key code. Each appears once on each side.
std::span<const std::pair<int, KeyCode>> glfw_key_table();

/// The code of a GLFW key number; Unidentified for a number the table does not name.
KeyCode key_code_from_glfw(int glfw_key);

/// The GLFW key number of a code; none for a code GLFW has no key for.
std::optional<int> glfw_key_from_code(KeyCode code);

} // namespace quarn_client::window
