#pragma once
// The key bindings and the pause menu that rebinds them. Every change of a binding goes out
// through the settings hook it was made with, so the saved file never lags the keys in use.

#include <functional>
#include <optional>
#include <utility>

#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/keybinds.hpp>

namespace quarn_client::window::app {

class KeyControls {
public:
    using SaveBindings = std::function<void(const KeyBindings&)>;

    KeyControls() = default;
    KeyControls(KeyBindings bindings, SaveBindings save) : m_bindings(std::move(bindings)), m_save(std::move(save)) {}

    const KeyBindings& bindings() const { return m_bindings; }
    std::optional<KeyAction> action_for(KeyCode key) const { return m_bindings.action_for(key); }

    /// The pause menu's state: open, the action waiting for its key and the capture's message.
    const EscMenuState& menu() const { return m_menu; }
    bool menu_open() const { return m_menu.open; }
    /// Opening and closing end a capture and clear its message.
    void open_menu();
    void close_menu();
    /// Starts waiting for a new key of `action`.
    void start_capture(KeyAction action) { m_menu.start_capture(action); }
    bool capturing() const { return m_menu.rebinding != NO_KEY_ACTION; }
    /// A fresh key press while capturing; a changed binding is saved.
    void capture_key(KeyCode key);
    /// The menu's clicks of the frame: "Reset keys to default" restores and saves the defaults
    /// and ends a capture; what is left (quit, resume) goes back to the caller.
    hud::esc_menu::PauseMenuOutcome take_menu_actions(hud::esc_menu::PauseMenuActions clicks);

private:
    KeyBindings m_bindings = KeyBindings::defaults();
    SaveBindings m_save;
    EscMenuState m_menu;
};

} // namespace quarn_client::window::app
