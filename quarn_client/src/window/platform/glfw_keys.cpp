/*
 * Translates between GLFW's key numbers and the client's own key codes, in both directions, from a
 * single table. Each GLFW key and each code appears in it once, so converting a listed key and
 * back gives the same key. Lookups scan the table from the start, which is cheap enough at this
 * size for key events. The event loop's key callback is the user shown by the code: it stores the
 * translated code next to the raw number. To support another key, add one pair; both lookups pick
 * it up.
 */
#include <quarn_client/window/platform/glfw_keys.hpp>

#include <array>

#include <GLFW/glfw3.h>

namespace quarn_client::window {

namespace {

// By the key's position on the board: GLFW names US-layout positions, as the key codes do.
constexpr std::pair<int, KeyCode> kGlfwKeys[] = {
    {GLFW_KEY_A, KeyCode::KeyA},
    {GLFW_KEY_B, KeyCode::KeyB},
    {GLFW_KEY_C, KeyCode::KeyC},
    {GLFW_KEY_D, KeyCode::KeyD},
    {GLFW_KEY_E, KeyCode::KeyE},
    {GLFW_KEY_F, KeyCode::KeyF},
    {GLFW_KEY_G, KeyCode::KeyG},
    {GLFW_KEY_H, KeyCode::KeyH},
    {GLFW_KEY_I, KeyCode::KeyI},
    {GLFW_KEY_J, KeyCode::KeyJ},
    {GLFW_KEY_K, KeyCode::KeyK},
    {GLFW_KEY_L, KeyCode::KeyL},
    {GLFW_KEY_M, KeyCode::KeyM},
    {GLFW_KEY_N, KeyCode::KeyN},
    {GLFW_KEY_O, KeyCode::KeyO},
    {GLFW_KEY_P, KeyCode::KeyP},
    {GLFW_KEY_Q, KeyCode::KeyQ},
    {GLFW_KEY_R, KeyCode::KeyR},
    {GLFW_KEY_S, KeyCode::KeyS},
    {GLFW_KEY_T, KeyCode::KeyT},
    {GLFW_KEY_U, KeyCode::KeyU},
    {GLFW_KEY_V, KeyCode::KeyV},
    {GLFW_KEY_W, KeyCode::KeyW},
    {GLFW_KEY_X, KeyCode::KeyX},
    {GLFW_KEY_Y, KeyCode::KeyY},
    {GLFW_KEY_Z, KeyCode::KeyZ},
    {GLFW_KEY_0, KeyCode::Digit0},
    {GLFW_KEY_1, KeyCode::Digit1},
    {GLFW_KEY_2, KeyCode::Digit2},
    {GLFW_KEY_3, KeyCode::Digit3},
    {GLFW_KEY_4, KeyCode::Digit4},
    {GLFW_KEY_5, KeyCode::Digit5},
    {GLFW_KEY_6, KeyCode::Digit6},
    {GLFW_KEY_7, KeyCode::Digit7},
    {GLFW_KEY_8, KeyCode::Digit8},
    {GLFW_KEY_9, KeyCode::Digit9},
    {GLFW_KEY_SPACE, KeyCode::Space},
    {GLFW_KEY_APOSTROPHE, KeyCode::Quote},
    {GLFW_KEY_COMMA, KeyCode::Comma},
    {GLFW_KEY_MINUS, KeyCode::Minus},
    {GLFW_KEY_PERIOD, KeyCode::Period},
    {GLFW_KEY_SLASH, KeyCode::Slash},
    {GLFW_KEY_SEMICOLON, KeyCode::Semicolon},
    {GLFW_KEY_EQUAL, KeyCode::Equal},
    {GLFW_KEY_LEFT_BRACKET, KeyCode::BracketLeft},
    {GLFW_KEY_BACKSLASH, KeyCode::Backslash},
    {GLFW_KEY_RIGHT_BRACKET, KeyCode::BracketRight},
    {GLFW_KEY_GRAVE_ACCENT, KeyCode::Backquote},
    {GLFW_KEY_WORLD_1, KeyCode::IntlBackslash},
    {GLFW_KEY_ESCAPE, KeyCode::Escape},
    {GLFW_KEY_ENTER, KeyCode::Enter},
    {GLFW_KEY_TAB, KeyCode::Tab},
    {GLFW_KEY_BACKSPACE, KeyCode::Backspace},
    {GLFW_KEY_INSERT, KeyCode::Insert},
    {GLFW_KEY_DELETE, KeyCode::Delete},
    {GLFW_KEY_RIGHT, KeyCode::ArrowRight},
    {GLFW_KEY_LEFT, KeyCode::ArrowLeft},
    {GLFW_KEY_DOWN, KeyCode::ArrowDown},
    {GLFW_KEY_UP, KeyCode::ArrowUp},
    {GLFW_KEY_PAGE_UP, KeyCode::PageUp},
    {GLFW_KEY_PAGE_DOWN, KeyCode::PageDown},
    {GLFW_KEY_HOME, KeyCode::Home},
    {GLFW_KEY_END, KeyCode::End},
    {GLFW_KEY_CAPS_LOCK, KeyCode::CapsLock},
    {GLFW_KEY_SCROLL_LOCK, KeyCode::ScrollLock},
    {GLFW_KEY_NUM_LOCK, KeyCode::NumLock},
    {GLFW_KEY_PRINT_SCREEN, KeyCode::PrintScreen},
    {GLFW_KEY_PAUSE, KeyCode::Pause},
    {GLFW_KEY_F1, KeyCode::F1},
    {GLFW_KEY_F2, KeyCode::F2},
    {GLFW_KEY_F3, KeyCode::F3},
    {GLFW_KEY_F4, KeyCode::F4},
    {GLFW_KEY_F5, KeyCode::F5},
    {GLFW_KEY_F6, KeyCode::F6},
    {GLFW_KEY_F7, KeyCode::F7},
    {GLFW_KEY_F8, KeyCode::F8},
    {GLFW_KEY_F9, KeyCode::F9},
    {GLFW_KEY_F10, KeyCode::F10},
    {GLFW_KEY_F11, KeyCode::F11},
    {GLFW_KEY_F12, KeyCode::F12},
    {GLFW_KEY_F13, KeyCode::F13},
    {GLFW_KEY_F14, KeyCode::F14},
    {GLFW_KEY_F15, KeyCode::F15},
    {GLFW_KEY_F16, KeyCode::F16},
    {GLFW_KEY_F17, KeyCode::F17},
    {GLFW_KEY_F18, KeyCode::F18},
    {GLFW_KEY_F19, KeyCode::F19},
    {GLFW_KEY_F20, KeyCode::F20},
    {GLFW_KEY_F21, KeyCode::F21},
    {GLFW_KEY_F22, KeyCode::F22},
    {GLFW_KEY_F23, KeyCode::F23},
    {GLFW_KEY_F24, KeyCode::F24},
    {GLFW_KEY_F25, KeyCode::F25},
    {GLFW_KEY_KP_0, KeyCode::Numpad0},
    {GLFW_KEY_KP_1, KeyCode::Numpad1},
    {GLFW_KEY_KP_2, KeyCode::Numpad2},
    {GLFW_KEY_KP_3, KeyCode::Numpad3},
    {GLFW_KEY_KP_4, KeyCode::Numpad4},
    {GLFW_KEY_KP_5, KeyCode::Numpad5},
    {GLFW_KEY_KP_6, KeyCode::Numpad6},
    {GLFW_KEY_KP_7, KeyCode::Numpad7},
    {GLFW_KEY_KP_8, KeyCode::Numpad8},
    {GLFW_KEY_KP_9, KeyCode::Numpad9},
    {GLFW_KEY_KP_DECIMAL, KeyCode::NumpadDecimal},
    {GLFW_KEY_KP_DIVIDE, KeyCode::NumpadDivide},
    {GLFW_KEY_KP_MULTIPLY, KeyCode::NumpadMultiply},
    {GLFW_KEY_KP_SUBTRACT, KeyCode::NumpadSubtract},
    {GLFW_KEY_KP_ADD, KeyCode::NumpadAdd},
    {GLFW_KEY_KP_ENTER, KeyCode::NumpadEnter},
    {GLFW_KEY_KP_EQUAL, KeyCode::NumpadEqual},
    {GLFW_KEY_LEFT_SHIFT, KeyCode::ShiftLeft},
    {GLFW_KEY_LEFT_CONTROL, KeyCode::ControlLeft},
    {GLFW_KEY_LEFT_ALT, KeyCode::AltLeft},
    {GLFW_KEY_LEFT_SUPER, KeyCode::MetaLeft},
    {GLFW_KEY_RIGHT_SHIFT, KeyCode::ShiftRight},
    {GLFW_KEY_RIGHT_CONTROL, KeyCode::ControlRight},
    {GLFW_KEY_RIGHT_ALT, KeyCode::AltRight},
    {GLFW_KEY_RIGHT_SUPER, KeyCode::MetaRight},
    {GLFW_KEY_MENU, KeyCode::ContextMenu},
};

} // namespace

// The span points at a constexpr array with static storage, so it stays valid for the life of the
// program and callers need not copy it. The pairs are in table order, which is grouped by kind of
// key and not sorted by number, so a binary search over them would not work.
std::span<const std::pair<int, KeyCode>> glfw_key_table() { return kGlfwKeys; }

// Goes by position, not by the character typed: on a French layout, the key that types "a" sits
// where a US board has Q, so it arrives as GLFW_KEY_Q and becomes KeyQ. Text entry therefore
// cannot be built on this result.
KeyCode key_code_from_glfw(int glfw_key) {
    for (const auto& [key, code] : kGlfwKeys)
        if (key == glfw_key)
            return code;
    // Reached for numbers without an entry, such as GLFW_KEY_UNKNOWN and GLFW_KEY_WORLD_2. Callers
    // get an ordinary value rather than an error, so distinct unlisted keys look the same by code
    // alone.
    return KeyCode::Unidentified;
}

// The reverse lookup over the same pairs; for KeyCode::Enter it gives GLFW_KEY_ENTER, while the
// keypad's key has its own code, NumpadEnter.
std::optional<int> glfw_key_from_code(KeyCode code) {
    for (const auto& [key, c] : kGlfwKeys)
        if (c == code)
            return key;
    // Unidentified is not in the table, so it ends here too: the result of a failed forward lookup
    // cannot be turned back into a key. Callers must check for the empty value before passing a
    // number to GLFW.
    return std::nullopt;
}

} // namespace quarn_client::window
