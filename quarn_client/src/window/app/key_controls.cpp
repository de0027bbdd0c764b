// The key bindings, the pause menu's capture and their saving.

#include <quarn_client/window/app/key_controls.hpp>

namespace quarn_client::window::app {

void KeyControls::open_menu() {
    m_menu.rebind_message.reset();
    m_menu.open = true;
    m_menu.rebinding = NO_KEY_ACTION;
}

void KeyControls::close_menu() {
    m_menu.rebind_message.reset();
    m_menu.open = false;
    m_menu.rebinding = NO_KEY_ACTION;
}

void KeyControls::capture_key(KeyCode key) {
    if (m_menu.capture_key(m_bindings, key) && m_save)
        m_save(m_bindings);
}

hud::esc_menu::PauseMenuOutcome KeyControls::take_menu_actions(hud::esc_menu::PauseMenuActions clicks) {
    // The reset is saved through the settings hook, not by the menu itself.
    const bool reset = std::exchange(clicks.reset_keys, false);
    const hud::esc_menu::PauseMenuOutcome outcome = hud::esc_menu::take_pause_actions(clicks, m_menu, m_bindings);
    if (reset) {
        m_bindings = KeyBindings::defaults();
        if (m_save)
            m_save(m_bindings);
        m_menu.rebinding = NO_KEY_ACTION;
        m_menu.rebind_message.reset();
    }
    return outcome;
}

} // namespace quarn_client::window::app
