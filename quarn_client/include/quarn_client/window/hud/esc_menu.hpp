#pragma once
// The pause menu: Resume, Reset keys to default and Quit over the list of the 24 key actions with
// their keys, where a click on a key starts rebinding that action. It draws a model the
// application builds and reports clicks in four bytes the application reads after the frame.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_client/window/keybinds.hpp>

namespace quarn_client::window::hud::esc_menu {

/// What the pause menu shows; built in every frame while the menu is open.
struct PauseMenuModel {
    /// One row per action, in action order.
    std::vector<KeyBindingRow> rows;
    /// The last rebinding message ("{key} is already {action}", "That key cannot be used").
    std::optional<std::string> message;
    /// The action waiting for its new key, `NO_KEY_ACTION` for none.
    std::uint8_t capturing = NO_KEY_ACTION;
};

/// The clicks of one frame; the application reads them after the frame and resets them.
struct PauseMenuActions {
    bool resume = false;
    bool quit = false;
    bool reset_keys = false;
    /// The action whose key was clicked, `NO_KEY_ACTION` for none.
    std::uint8_t rebind = NO_KEY_ACTION;
    friend bool operator==(const PauseMenuActions&, const PauseMenuActions&) = default;
};

/// What is left to the application after `take_pause_actions`.
struct PauseMenuOutcome {
    /// "Quit" was clicked: stop the session and end the event loop.
    bool quit = false;
    /// "Resume" closed the menu: capture the mouse again.
    bool resumed = false;
};

/// Acts on the frame's clicks and resets them to 0, 0, 0, 24: "Reset keys to default" restores the
/// default bindings, saves them and clears the capture and the message; a key click starts
/// capturing that action and clears the message; "Resume" closes the menu and clears the capture
/// and the message.
PauseMenuOutcome take_pause_actions(PauseMenuActions& actions, EscMenuState& state, KeyBindings& bindings);

/// Every action with its key's label, and the capture's message and action.
PauseMenuModel pause_menu_model(const KeyBindings& bindings, const EscMenuState& state);

/// The menu's maximum height for a surface `height` physical pixels high at `scale` physical
/// pixels per logical pixel: height / scale - 60, at least 160.
float pause_menu_max_height(float height, float scale);

/// The menu aligned by `alignment`, at most `max_height` high, its key list at most
/// max(max_height - 190, 80) high and scrolling. Clicks land in `actions` when the tree is emitted;
/// `actions` must live until then.
void show(UiLayout& ui, Alignment alignment, float max_height, PauseMenuActions& actions, const PauseMenuModel& model);

/// The frame's pause layer: the whole logical screen dimmed with (0, 0, 0, 128), then the menu in
/// its centre.
void show_over_dimmed_screen(UiLayout& ui, Vec2 logical_size, float max_height, PauseMenuActions& actions,
                             const PauseMenuModel& model);

} // namespace quarn_client::window::hud::esc_menu
