/*
 * Keeps the table of which key drives which action, reads and writes it as a JSON settings file,
 * and runs the menu step that rebinds one action. Loading goes from the file's text through a
 * streaming reader to names and then to keys, and a file that cannot be read or parsed gives the
 * defaults. Rebinding takes two calls: start_capture notes the action, and the next key given to
 * capture_key settles it. Both paths store bindable keys and refuse a key that another action
 * holds.
 */
#include <quarn_client/window/keybinds.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/utf8.hpp>

namespace quarn_client::window {
namespace {

// A name's position is cast to and from a KeyCode, so this list must stand in the order of the
// enum's values. The settings file stores these names too: after a rename, a saved binding under
// the old name is no longer recognised and its action gets the default.
constexpr std::array<std::string_view, KEY_CODE_COUNT> kKeyCodeNames = {
#define QUARN_KEY_CODE_NAME(name) std::string_view(#name),
    QUARN_KEY_CODES(QUARN_KEY_CODE_NAME)
#undef QUARN_KEY_CODE_NAME
};

struct ActionRow {
    // The member name inside "bindings". load_from looks actions up by it, so changing one loses
    // the key saved under the old name.
    std::string_view settings_name;
    // Shown in the menu, and in lower case in the message about a key already taken.
    std::string_view menu_label;
    // Must be bindable and differ from the other rows' keys: load_from lays the saved keys over
    // these and then looks for duplicates, so two equal defaults would look like a conflict in the
    // file.
    KeyCode default_key;
};

// Rows stand in the order of KeyAction, because row_of indexes by the enum's value. A missing row
// would still compile and leave an empty one at the end.
constexpr std::array<ActionRow, KEY_ACTION_COUNT> kActionRows = {{
    {"forward", "Walk forward", KeyCode::KeyW},
    {"back", "Walk back", KeyCode::KeyS},
    {"left", "Strafe left", KeyCode::KeyA},
    {"right", "Strafe right", KeyCode::KeyD},
    {"jump", "Jump / rise (flying)", KeyCode::Space},
    {"descend", "Descend (flying)", KeyCode::ControlLeft},
    {"sprint", "Sprint / fly faster", KeyCode::ShiftLeft},
    {"interact", "Interact: pick up, doors", KeyCode::KeyE},
    {"torch", "Place a torch", KeyCode::KeyT},
    {"pack", "Pack", KeyCode::Tab},
    {"book", "Blueprint book", KeyCode::KeyB},
    {"flight", "Toggle flight", KeyCode::KeyF},
    {"recentre", "Recentre the view", KeyCode::KeyR},
    {"third_person", "Third-person view", KeyCode::F8},
    {"admin_menu", "Admin menu", KeyCode::F10},
    {"screenshot", "Screenshot", KeyCode::F12},
    {"copy_report", "Copy debug report", KeyCode::F9},
    {"toggle_terrain", "Toggle terrain", KeyCode::F1},
    {"toggle_bodies", "Toggle detached bodies", KeyCode::F2},
    {"toggle_capsule", "Toggle capsule markers", KeyCode::F3},
    {"debug_view", "Cycle render debug views", KeyCode::F4},
    {"skylight", "Toggle visibility-aware skylight", KeyCode::F5},
    {"bounce", "Toggle diffuse bounce", KeyCode::F6},
    {"lighting", "Cycle lighting quality", KeyCode::F7},
}};

const ActionRow& row_of(KeyAction action) {
    const auto index = static_cast<std::size_t>(action);
    QUARN_EXPECT(index < KEY_ACTION_COUNT, "a key action is one of the 24");
    return kActionRows[index];
}

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

// The settings record as read: the one member "bindings", an object of texts, given once;
// other top-level members are skipped whatever they hold. The streaming reader sees a doubled
// member that a parse into a value would silently overwrite.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::map<std::string, std::string> bindings;
    // Holds the first failure; empty after a successful parse.
    std::string error;

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary data"); }
    bool string(string_t& text) override {
        // Depth 2 with m_in_bindings set means directly inside "bindings", where m_key is the
        // action name just read.
        if (m_skip == 0 && m_in_bindings && m_depth == 2) {
            // A name given twice inside "bindings" is no error: the later text wins.
            bindings.insert_or_assign(m_key, text);
            return true;
        }
        return scalar("a string");
    }
    bool start_object(std::size_t) override { return open("an object", true); }
    bool start_array(std::size_t) override { return open("a sequence", false); }
    bool end_object() override {
        // These checks run before close() lowers the depth. At depth 2 the object ending is
        // "bindings" itself; at depth 1 it is the whole record, the first moment at which a
        // missing "bindings" is certain.
        if (m_skip == 0) {
            if (m_depth == 2 && m_in_bindings)
                m_in_bindings = false;
            else if (m_depth == 1 && !m_seen_bindings)
                return fail("missing field `bindings`");
        }
        return close();
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Names inside a skipped container are ignored, so a nested "bindings" neither counts nor
        // clashes with the real one.
        if (m_skip != 0)
            return true;
        if (m_depth == 1) {
            // Set anew for each top-level name, so it tells whether the value that follows belongs
            // to "bindings".
            m_bindings_next = name == "bindings";
            if (m_bindings_next && m_seen_bindings)
                return fail("duplicate field `bindings`");
            m_seen_bindings = m_seen_bindings || m_bindings_next;
        } else {
            m_key = name;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        return fail(ex.what());
    }

private:
    // A value that is not a text, or a text outside "bindings", at the current depth.
    bool scalar(std::string_view what) {
        if (m_skip != 0)
            return true;
        if (m_depth == 0)
            return fail(fmt::format("invalid type: {}, expected an object with the field `bindings`", what));
        // open() clears m_bindings_next once the container starts, so reaching this means
        // "bindings" was given a plain value.
        if (m_depth == 1 && m_bindings_next)
            return fail(fmt::format("invalid type: {}, expected an object of texts for `bindings`", what));
        if (m_depth == 2 && m_in_bindings)
            return fail(fmt::format("invalid type: {}, expected a text for `{}`", what, m_key));
        return true;  // the value of a member beside "bindings"
    }
    bool open(std::string_view what, bool object) {
        // Counted even while skipping, so that close() can tell the end of the skipped container
        // from the end of something nested in it.
        ++m_depth;
        if (m_skip != 0)
            return true;
        if (m_depth == 1)
            return object || fail(fmt::format("invalid type: {}, expected an object with the field `bindings`", what));
        if (m_depth == 2 && m_bindings_next) {
            m_bindings_next = false;
            if (!object)
                return fail(fmt::format("invalid type: {}, expected an object of texts for `bindings`", what));
            m_in_bindings = true;
            return true;
        }
        if (m_depth == 3 && m_in_bindings)
            return fail(fmt::format("invalid type: {}, expected a text for `{}`", what, m_key));
        m_skip = m_depth;  // a member beside "bindings": skipped with all it holds
        return true;
    }
    bool close() {
        // For {"a": {"b": [1]}} the object under "a" opens at depth 2 and sets m_skip to 2. The
        // list inside closes at depth 3 and changes nothing; the object then closes at depth 2 and
        // ends the skipping.
        if (m_depth == m_skip)
            m_skip = 0;
        --m_depth;
        return true;
    }
    // Returns false so that a callback can return this call directly, which makes the parser stop.
    bool fail(std::string text) {
        if (error.empty())
            error = std::move(text);
        return false;
    }

    std::size_t m_depth = 0;
    std::size_t m_skip = 0;  // the depth of the skipped container, 0 when none
    bool m_bindings_next = false;
    bool m_in_bindings = false;
    bool m_seen_bindings = false;
    std::string m_key;
};

// What reading the settings file gave: its text, nothing (a missing or unreadable file, or not a
// regular file), or a file too large to be a settings record.
struct FileText {
    std::optional<std::string> text;
    bool too_large = false;
};

// The whole file when it is a regular file of at most `KEY_SETTINGS_FILE_LIMIT` bytes. A device
// or a pipe could give bytes without end (or none, blocking the window), so only a regular file
// is read, and no more than one byte past the limit whatever its size claims.
FileText read_settings_file(const std::filesystem::path& path) {
    // With O_NONBLOCK, opening a pipe that has no writer returns at once instead of hanging before
    // the file type can be checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    FileText out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > KEY_SETTINGS_FILE_LIMIT) {
            out.too_large = true;
        } else {
            std::string text;
            char chunk[4096];
            bool failed = false;
            // The size is checked again while reading, since the file may grow after fstat. The
            // loop ends at the end of the file, on an error, or once the text has passed the
            // limit.
            while (text.size() <= KEY_SETTINGS_FILE_LIMIT) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                failed = n < 0;
                if (n <= 0)
                    break;
                text.append(chunk, static_cast<std::size_t>(n));
            }
            // A read that failed partway leaves both members unset, so a truncated text is never
            // handed to the parser.
            if (text.size() > KEY_SETTINGS_FILE_LIMIT)
                out.too_large = true;
            else if (!failed)
                out.text = std::move(text);
        }
    }
    ::close(fd);
    return out;
}

// Writes `text` to a temporary file beside `path`, then renames it over `path`: a crash or a full
// disk mid-write leaves the previous file whole. The error is the system's.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view text) {
    // The temporary file sits in the same directory because rename cannot cross file systems. The
    // process id in its name keeps two running clients from writing into the same one.
    std::filesystem::path temporary = path;
    temporary += fmt::format(".{}.tmp", ::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    int error = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done` until all are written
    // or an error is noted.
    for (std::size_t done = 0; done < text.size() && error == 0;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        else
            done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename; otherwise a crash could leave the new name pointing
    // at contents that never reached the disk.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // close can report a late write error, so it counts as well, but it does not replace an
    // earlier one.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    // Whichever step failed, the temporary file is removed and `path` has not been replaced.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    return {};
}

// The path as the system shows it.
std::string shown(const std::filesystem::path& path) { return path.string(); }

} // namespace

// A value outside the table gives the first name rather than reading past the end.
std::string_view key_code_name(KeyCode key) {
    const auto index = static_cast<std::size_t>(key);
    return index < KEY_CODE_COUNT ? kKeyCodeNames[index] : kKeyCodeNames[0];
}

// The match is exact and case-sensitive: "KeyW" is found, "keyw" and "W" are not.
std::optional<KeyCode> key_code_from_name(std::string_view name) {
    const auto* found = std::find(kKeyCodeNames.begin(), kKeyCodeNames.end(), name);
    if (found == kKeyCodeNames.end())
        return std::nullopt;
    return static_cast<KeyCode>(found - kKeyCodeNames.begin());
}

// Lets either Shift, Ctrl or Alt key work as one. Stored bindings use the left one, so a pressed
// key has to be folded before it is compared or bound.
KeyCode fold_right_modifier(KeyCode key) {
    switch (key) {
    case KeyCode::AltRight: return KeyCode::AltLeft;
    case KeyCode::ControlRight: return KeyCode::ControlLeft;
    case KeyCode::ShiftRight: return KeyCode::ShiftLeft;
    default: return key;
    }
}

// The keys a player may choose. Escape is left out because capture_key uses it to cancel, and the
// right-hand modifiers because they are folded to the left. The size must match the list: with too
// few entries the rest would silently become the KeyCode of value 0.
const std::array<BindableKey, 76> BINDABLE_KEYS = [] {
    constexpr std::array<KeyCode, 76> codes = {
        KeyCode::KeyA, KeyCode::KeyB, KeyCode::KeyC, KeyCode::KeyD, KeyCode::KeyE, KeyCode::KeyF,
        KeyCode::KeyG, KeyCode::KeyH, KeyCode::KeyI, KeyCode::KeyJ, KeyCode::KeyK, KeyCode::KeyL,
        KeyCode::KeyM, KeyCode::KeyN, KeyCode::KeyO, KeyCode::KeyP, KeyCode::KeyQ, KeyCode::KeyR,
        KeyCode::KeyS, KeyCode::KeyT, KeyCode::KeyU, KeyCode::KeyV, KeyCode::KeyW, KeyCode::KeyX,
        KeyCode::KeyY, KeyCode::KeyZ, KeyCode::Digit0, KeyCode::Digit1, KeyCode::Digit2,
        KeyCode::Digit3, KeyCode::Digit4, KeyCode::Digit5, KeyCode::Digit6, KeyCode::Digit7,
        KeyCode::Digit8, KeyCode::Digit9, KeyCode::F1, KeyCode::F2, KeyCode::F3, KeyCode::F4,
        KeyCode::F5, KeyCode::F6, KeyCode::F7, KeyCode::F8, KeyCode::F9, KeyCode::F10,
        KeyCode::F11, KeyCode::F12, KeyCode::Space, KeyCode::Tab, KeyCode::Enter,
        KeyCode::Backspace, KeyCode::ShiftLeft, KeyCode::ControlLeft, KeyCode::AltLeft,
        KeyCode::ArrowUp, KeyCode::ArrowDown, KeyCode::ArrowLeft, KeyCode::ArrowRight,
        KeyCode::Minus, KeyCode::Equal, KeyCode::Comma, KeyCode::Period, KeyCode::Slash,
        KeyCode::Semicolon, KeyCode::Quote, KeyCode::BracketLeft, KeyCode::BracketRight,
        KeyCode::Backslash, KeyCode::Backquote, KeyCode::Insert, KeyCode::Delete, KeyCode::Home,
        KeyCode::End, KeyCode::PageUp, KeyCode::PageDown,
    };
    std::array<BindableKey, 76> out{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        out[i] = BindableKey{codes[i], key_code_name(codes[i])};
    return out;
}();

bool is_bindable(KeyCode key) {
    return std::any_of(BINDABLE_KEYS.begin(), BINDABLE_KEYS.end(),
                       [key](const BindableKey& entry) { return entry.code == key; });
}

// Shortens the name for display: "KeyW" gives "W", "Digit7" gives "7", and "ArrowUp" stays as it
// is. A right-hand modifier gives "?" unless it was folded first.
std::string key_label(KeyCode key) {
    if (!is_bindable(key))
        return "?";
    const std::string_view name = key_code_name(key);
    if (name == "AltLeft")
        return "Alt";
    if (name == "ShiftLeft")
        return "Shift";
    if (name == "ControlLeft")
        return "Ctrl";
    if (name.starts_with("Key"))
        return std::string(name.substr(3));
    if (name.starts_with("Digit"))
        return std::string(name.substr(5));
    return std::string(name);
}

// Relies on the KeyAction values running from 0 without gaps. Its order also decides which action
// goes first when load_from settles a conflict.
const std::array<KeyAction, KEY_ACTION_COUNT> ALL_KEY_ACTIONS = [] {
    std::array<KeyAction, KEY_ACTION_COUNT> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<KeyAction>(i);
    return out;
}();

std::string_view settings_name(KeyAction action) { return row_of(action).settings_name; }
std::string_view menu_label(KeyAction action) { return row_of(action).menu_label; }
KeyCode default_key(KeyAction action) { return row_of(action).default_key; }

// Without a usable APPDATA there is no path; load() then gives the defaults and save() does
// nothing.
std::optional<std::filesystem::path> settings_path() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata == nullptr || *appdata == '\0')
        return std::nullopt;
    return std::filesystem::path(appdata) / "Quarn" / "client-settings.json";
}

KeyBindings KeyBindings::defaults() {
    KeyBindings out;
    for (const KeyAction action : ALL_KEY_ACTIONS)
        out.m_keys[static_cast<std::size_t>(action)] = default_key(action);
    return out;
}

KeyBindings KeyBindings::load() {
    const auto path = settings_path();
    return path ? load_from(*path) : defaults();
}

// Never fails: whatever is wrong with the file, the caller gets a full set of bindings. An
// oversized or malformed file is reported on stderr, while a missing, unreadable or non-UTF-8 one
// gives the defaults silently.
KeyBindings KeyBindings::load_from(const std::filesystem::path& path) {
    const auto [text, too_large] = read_settings_file(path);
    if (too_large) {
        print_line(fmt::format("quarn-interactive: ignoring {}: the file is larger than {} bytes", shown(path),
                               KEY_SETTINGS_FILE_LIMIT));
        return defaults();
    }
    if (!text || !quarn_core::is_valid_utf8(*text))
        return defaults();

    SettingsReader reader;
    // The last argument makes the parse strict, so text after the closing brace rejects the file
    // as well.
    if (!nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json, true)) {
        print_line(fmt::format("quarn-interactive: ignoring {}: {}", shown(path), reader.error));
        return defaults();
    }

    // The usable entries in action order. An unknown key name or a key that is not bindable costs
    // just that action its saved key; names in the file that match no action are ignored.
    std::vector<std::pair<KeyAction, KeyCode>> noted;
    for (const KeyAction action : ALL_KEY_ACTIONS) {
        const auto found = reader.bindings.find(std::string(settings_name(action)));
        if (found == reader.bindings.end())
            continue;
        const auto key = key_code_from_name(found->second);
        if (key && is_bindable(*key))
            noted.emplace_back(action, *key);
    }

    // All noted keys are applied together before looking for duplicates, so a swap is accepted:
    // with forward on KeyS and back on KeyW no key appears twice, though each clashes with a
    // default.
    KeyBindings out = defaults();
    for (const auto& [action, key] : noted)
        out.m_keys[static_cast<std::size_t>(action)] = key;
    std::array<KeyCode, KEY_ACTION_COUNT> sorted = out.m_keys;
    // Sorting a copy brings equal keys next to each other, where adjacent_find sees them; m_keys
    // itself must keep its action order.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
        return out;

    // Some key went to two actions: keep only the noted keys that are still free in turn.
    out = defaults();
    // If the file moves only forward to KeyS, back still holds that key by default, so forward
    // stays on KeyW. Each accepted key frees the action's former one for the entries after it.
    for (const auto& [action, key] : noted) {
        const auto holder = out.action_for(key);
        if (!holder || *holder == action)
            out.m_keys[static_cast<std::size_t>(action)] = key;
    }
    return out;
}

std::string KeyBindings::to_file_text() const {
    nlohmann::json members = nlohmann::json::object();  // ordered by name, byte by byte
    // Writes each action, defaults included, so a later change to a default does not alter the
    // keys of a player who has already saved.
    for (const KeyAction action : ALL_KEY_ACTIONS)
        members[std::string(settings_name(action))] = std::string(key_code_name(key_for(action)));
    nlohmann::json file = nlohmann::json::object();
    file["bindings"] = std::move(members);
    return file.dump(2);
}

void KeyBindings::save() const {
    if (const auto path = settings_path())
        save_to(*path);
}

void KeyBindings::save_to(const std::filesystem::path& path) const {
    std::error_code ec;
    // A bare file name has no parent, and then no directory needs creating. Directories that
    // already exist are not an error.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        print_line(fmt::format("quarn-interactive: saving {}: {}", shown(path), ec.message()));
        return;
    }
    // A failed save is only printed: the bindings in memory stay in force for this run.
    if (auto replaced = replace_file(path, to_file_text()); !replaced)
        print_line(fmt::format("quarn-interactive: saving {}: {}", shown(path), replaced.error().message()));
}

KeyCode KeyBindings::key_for(KeyAction action) const {
    const auto index = static_cast<std::size_t>(action);
    QUARN_EXPECT(index < KEY_ACTION_COUNT, "every key action has a binding");
    return m_keys[index];
}

// Does not look for another action on the same key, so the caller has to ask action_for first, as
// capture_key does.
void KeyBindings::bind(KeyAction action, KeyCode key) {
    const auto index = static_cast<std::size_t>(action);
    QUARN_EXPECT(index < KEY_ACTION_COUNT, "every key action has a binding");
    QUARN_EXPECT(is_bindable(key), "a bound key is bindable");
    m_keys[index] = key;
}

// Folds the key itself, so a raw key press can be passed in: ShiftRight finds the action bound to
// ShiftLeft.
std::optional<KeyAction> KeyBindings::action_for(KeyCode key) const {
    const KeyCode folded = fold_right_modifier(key);
    for (std::size_t i = 0; i < KEY_ACTION_COUNT; ++i)
        if (m_keys[i] == folded)
            return static_cast<KeyAction>(i);
    return std::nullopt;
}

std::vector<KeyBindingRow> KeyBindings::menu_rows(std::span<const KeyAction> actions) const {
    std::vector<KeyBindingRow> rows;
    rows.reserve(actions.size());
    for (const KeyAction action : actions)
        rows.push_back(KeyBindingRow{action, key_label(key_for(action))});
    return rows;
}

// Starting again while a capture is pending just replaces the action waited for.
void EscMenuState::start_capture(KeyAction action) {
    rebinding = static_cast<std::uint8_t>(action);
    rebind_message.reset();
}

// Returns true only when a key was bound, which includes pressing the key the action already has.
// It changes the bindings in memory and leaves saving to the caller.
bool EscMenuState::capture_key(KeyBindings& bindings, KeyCode key) {
    // The pending action is cleared before anything else, so one key press ends the capture
    // whatever comes of it, and a refused key needs a new start_capture.
    const std::uint8_t pending = std::exchange(rebinding, NO_KEY_ACTION);
    if (pending >= KEY_ACTION_COUNT)
        return false;
    const auto action = static_cast<KeyAction>(pending);
    // Must come before the bindable test, or cancelling would show the message for an unusable
    // key.
    if (key == KeyCode::Escape) {
        rebind_message.reset();
        return false;
    }
    const KeyCode folded = fold_right_modifier(key);
    if (!is_bindable(folded)) {
        rebind_message = "That key cannot be used";
        return false;
    }
    const auto holder = bindings.action_for(folded);
    if (!holder || *holder == action) {
        bindings.bind(action, folded);
        rebind_message.reset();
        return true;
    }
    // With default keys, pressing the right Shift while rebinding jump gives "Shift is already
    // sprint / fly faster".
    std::string holder_label(menu_label(*holder));
    std::transform(holder_label.begin(), holder_label.end(), holder_label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rebind_message = fmt::format("{} is already {}", key_label(folded), holder_label);
    return false;
}

// Unlike capture_key this saves at once, and it drops a pending capture so that the next key press
// does not change the fresh defaults.
void EscMenuState::reset_keys(KeyBindings& bindings) {
    bindings = KeyBindings::defaults();
    bindings.save();
    rebinding = NO_KEY_ACTION;
    rebind_message.reset();
}

} // namespace quarn_client::window
