#pragma once
// Keyboard keys, the 24 bindable actions, the map between them and its per-user settings file.
//
// Keys are physical keys, one byte each, named as the W3C UI Events standard names key codes
// ("KeyW", "ControlLeft", "F8"); the window system's key table maps onto `KeyCode`. Only the 76
// keys of `BINDABLE_KEYS` may be bound. The right-hand modifiers count as the left-hand ones
// wherever a key is looked up, bound or loaded.
//
// Settings file (`settings_path`): {"bindings": {settings name: key name}} written with two
// spaces per level, members in byte order, no line feed after the final brace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_client::window {

// X(enumerator, name): every physical key code of the standard, in its section order, after
// Unidentified. The enumerator is the name itself.
#define QUARN_KEY_CODES(X)                                                                         \
    X(Unidentified) X(Backquote) X(Backslash) X(BracketLeft) X(BracketRight) X(Comma) X(Digit0)    \
    X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8) X(Digit9)      \
    X(Equal) X(IntlBackslash) X(IntlRo) X(IntlYen) X(KeyA) X(KeyB) X(KeyC) X(KeyD) X(KeyE) X(KeyF) \
    X(KeyG) X(KeyH) X(KeyI) X(KeyJ) X(KeyK) X(KeyL) X(KeyM) X(KeyN) X(KeyO) X(KeyP) X(KeyQ)        \
    X(KeyR) X(KeyS) X(KeyT) X(KeyU) X(KeyV) X(KeyW) X(KeyX) X(KeyY) X(KeyZ) X(Minus) X(Period)     \
    X(Quote) X(Semicolon) X(Slash) X(AltLeft) X(AltRight) X(Backspace) X(CapsLock) X(ContextMenu)  \
    X(ControlLeft) X(ControlRight) X(Enter) X(MetaLeft) X(MetaRight) X(ShiftLeft) X(ShiftRight)    \
    X(Space) X(Tab) X(Convert) X(KanaMode) X(Lang1) X(Lang2) X(Lang3) X(Lang4) X(Lang5)            \
    X(NonConvert) X(Delete) X(End) X(Help) X(Home) X(Insert) X(PageDown) X(PageUp) X(ArrowDown)    \
    X(ArrowLeft) X(ArrowRight) X(ArrowUp) X(NumLock) X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3)   \
    X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) X(Numpad8) X(Numpad9) X(NumpadAdd)                 \
    X(NumpadBackspace) X(NumpadClear) X(NumpadClearEntry) X(NumpadComma) X(NumpadDecimal)          \
    X(NumpadDivide) X(NumpadEnter) X(NumpadEqual) X(NumpadHash) X(NumpadMemoryAdd)                 \
    X(NumpadMemoryClear) X(NumpadMemoryRecall) X(NumpadMemoryStore) X(NumpadMemorySubtract)        \
    X(NumpadMultiply) X(NumpadParenLeft) X(NumpadParenRight) X(NumpadStar) X(NumpadSubtract)       \
    X(Escape) X(Fn) X(FnLock) X(PrintScreen) X(ScrollLock) X(Pause) X(BrowserBack)                 \
    X(BrowserFavorites) X(BrowserForward) X(BrowserHome) X(BrowserRefresh) X(BrowserSearch)        \
    X(BrowserStop) X(Eject) X(LaunchApp1) X(LaunchApp2) X(LaunchMail) X(MediaPlayPause)            \
    X(MediaSelect) X(MediaStop) X(MediaTrackNext) X(MediaTrackPrevious) X(Power) X(Sleep)          \
    X(AudioVolumeDown) X(AudioVolumeMute) X(AudioVolumeUp) X(WakeUp) X(Hyper) X(Super) X(Turbo)    \
    X(Abort) X(Resume) X(Suspend) X(Again) X(Copy) X(Cut) X(Find) X(Open) X(Paste) X(Props)        \
    X(Select) X(Undo) X(Hiragana) X(Katakana) X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8)      \
    X(F9) X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) X(F16) X(F17) X(F18) X(F19) X(F20) X(F21)      \
    X(F22) X(F23) X(F24) X(F25) X(F26) X(F27) X(F28) X(F29) X(F30) X(F31) X(F32) X(F33) X(F34)     \
    X(F35)

/// One physical key. `Unidentified` stands for a key the window system cannot name.
enum class KeyCode : std::uint8_t {
#define QUARN_KEY_CODE_ENUMERATOR(name) name,
    QUARN_KEY_CODES(QUARN_KEY_CODE_ENUMERATOR)
#undef QUARN_KEY_CODE_ENUMERATOR
};

/// The number of key codes; every value below it is a `KeyCode`.
inline constexpr std::size_t KEY_CODE_COUNT = 0
#define QUARN_KEY_CODE_COUNT(name) +1
    QUARN_KEY_CODES(QUARN_KEY_CODE_COUNT)
#undef QUARN_KEY_CODE_COUNT
    ;
static_assert(KEY_CODE_COUNT <= 256);

/// The standard's name of the key ("KeyW", "NumpadEnter", "Unidentified").
std::string_view key_code_name(KeyCode key);

/// The key of a standard name, matched exactly; none for any other text.
std::optional<KeyCode> key_code_from_name(std::string_view name);

/// AltRight, ControlRight and ShiftRight become their left-hand keys; every other key is itself.
KeyCode fold_right_modifier(KeyCode key);

struct BindableKey {
    KeyCode code;
    std::string_view name;
};

/// The 76 keys that may be bound, in menu order.
extern const std::array<BindableKey, 76> BINDABLE_KEYS;

/// Whether the key (taken as it is, not folded) is in `BINDABLE_KEYS`.
bool is_bindable(KeyCode key);

/// The short label of a key in the pause menu: "W", "7", "Ctrl", "Shift", "Alt", its own name
/// for the other bindable keys, "?" for a key that cannot be bound.
std::string key_label(KeyCode key);

/// The bindable actions; the numbers order the lookup, the loading fallback and the menu rows.
enum class KeyAction : std::uint8_t {
    Forward = 0,
    Back = 1,
    Left = 2,
    Right = 3,
    Jump = 4,
    Descend = 5,
    Sprint = 6,
    Interact = 7,
    Torch = 8,
    Pack = 9,
    Book = 10,
    Flight = 11,
    Recentre = 12,
    ThirdPerson = 13,
    AdminMenu = 14,
    Screenshot = 15,
    CopyReport = 16,
    ToggleTerrain = 17,
    ToggleBodies = 18,
    ToggleCapsule = 19,
    DebugView = 20,
    Skylight = 21,
    Bounce = 22,
    Lighting = 23,
};

inline constexpr std::size_t KEY_ACTION_COUNT = 24;
/// The byte that stands for no action where an optional action is stored in one byte.
inline constexpr std::uint8_t NO_KEY_ACTION = 24;

/// The 24 actions in number order.
extern const std::array<KeyAction, KEY_ACTION_COUNT> ALL_KEY_ACTIONS;

/// The member name in the settings file ("forward", "third_person").
std::string_view settings_name(KeyAction action);
/// The label of the action's menu row ("Walk forward").
std::string_view menu_label(KeyAction action);
KeyCode default_key(KeyAction action);

/// One row of the pause menu's key list: the action and its key's short label.
struct KeyBindingRow {
    KeyAction action = KeyAction::Forward;
    std::string key_label;
    friend bool operator==(const KeyBindingRow&, const KeyBindingRow&) = default;
};

/// The settings file: the value of APPDATA joined with "Quarn/client-settings.json"; none when
/// APPDATA is unset or empty.
std::optional<std::filesystem::path> settings_path();

/// The largest settings file read, in bytes; the default file is under 1 KiB.
inline constexpr std::size_t KEY_SETTINGS_FILE_LIMIT = 1024 * 1024;

/// One key per action, each key in `BINDABLE_KEYS` and, after loading and after every capture,
/// no key held by two actions. Window thread only.
class KeyBindings {
public:
    /// Every action on its default key.
    static KeyBindings defaults();

    /// The bindings of the settings file over the defaults. Never fails: without a path or a
    /// readable regular UTF-8 file the defaults, silently; a file that is not a settings record,
    /// or is larger than `KEY_SETTINGS_FILE_LIMIT`, prints "quarn-interactive: ignoring {path}:
    /// {reason}" on standard error and gives the defaults; unknown names, unbindable keys and keys
    /// given to two actions are dropped.
    static KeyBindings load();
    static KeyBindings load_from(const std::filesystem::path& path);

    /// Replaces the settings file whole through a temporary file beside it (nothing without a
    /// path), so that an interrupted save keeps the previous file; a failure prints
    /// "quarn-interactive: saving {path}: {system's error}" on standard error.
    void save() const;
    void save_to(const std::filesystem::path& path) const;

    /// The settings file's text for these bindings.
    std::string to_file_text() const;

    KeyCode key_for(KeyAction action) const;
    /// Binds a folded bindable key; an unbindable key is a broken invariant.
    void bind(KeyAction action, KeyCode key);

    /// The lowest-numbered action bound to the folded key, none when no action holds it.
    std::optional<KeyAction> action_for(KeyCode key) const;

    /// Each action of `actions`, in that order, with the label of its key.
    std::vector<KeyBindingRow> menu_rows(std::span<const KeyAction> actions) const;

    friend bool operator==(const KeyBindings&, const KeyBindings&) = default;

private:
    std::array<KeyCode, KEY_ACTION_COUNT> m_keys{};
};

/// The part of the pause menu's state that the key capture uses.
struct EscMenuState {
    std::optional<std::string> rebind_message;
    bool open = false;
    /// The action waiting for its new key, NO_KEY_ACTION for none.
    std::uint8_t rebinding = NO_KEY_ACTION;

    /// Starts waiting for a new key of `action`; clears the message.
    void start_capture(KeyAction action);

    /// Applies one key press to a pending capture, ending it whatever the key: Escape cancels,
    /// an unbindable key gives "That key cannot be used", a key another action holds gives
    /// "{label} is already {holder's menu label in lower case}". True when a binding changed;
    /// the caller then saves the bindings.
    bool capture_key(KeyBindings& bindings, KeyCode key);

    /// Bindings back to the defaults, saved, and no capture or message left.
    void reset_keys(KeyBindings& bindings);
};

} // namespace quarn_client::window
