/*
 * Checks how key bindings travel between memory, the settings file and the rebinding menu. Loading
 * starts from the defaults and applies the entries it can accept; a file it can't use yields the
 * defaults, in some cases with one line on stderr. Saving puts a whole new file in place of the
 * old, and a failed save leaves the bindings in memory as they were. The fixture gives each test
 * its own folder and clears APPDATA afterwards, which load and save without a path depend on. The
 * remaining tests need no files: they cover lookup, key capture, labels and the key tables.
 */
#include <quarn_client/window/keybinds.hpp>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qw = quarn_client::window;
using qw::KeyAction;
using qw::KeyCode;

namespace {

// A fresh folder per test, removed afterwards.
class KeybindsFolder : public ::testing::Test {
protected:
    // The test name and process id keep parallel runs apart. The folder is removed first because
    // an earlier process with the same id may have left one behind.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 (std::string("quarn-keybinds-") + info->name() + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    // APPDATA belongs to the whole process, so a value set by one test would redirect load and
    // save in later ones.
    void TearDown() override {
        ::unsetenv("APPDATA");
        std::filesystem::remove_all(folder);
    }
    // Binary mode keeps the bytes as given, which the size limit and the invalid UTF-8 case need.
    // The stream is a temporary, closed at the end of its statement, so the text is written out
    // before the path is returned.
    std::filesystem::path write(std::string_view name, std::string_view text) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path folder;
};

// Reads the bytes unchanged for exact comparison; a file that can't be opened comes back as empty
// text.
std::string keybinds_read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct KeybindsLoadCase {
    const char* label;
    std::string text;
    std::vector<std::pair<KeyAction, KeyCode>> changes;  // from the defaults
    const char* message;  // nullptr: nothing printed; "": the line with any reader's text
};

} // namespace

// Two outcomes are told apart: an entry that can't be used is dropped silently while the others
// stay, but a file of the wrong shape gives the defaults and a message. Invalid UTF-8 is the
// exception, where the whole file is ignored without a message.
TEST_F(KeybindsFolder, LoadCases) {
    // Clashes are judged on the finished set. Forward on KeyS alone collides with back's default
    // KeyS, so forward returns to KeyW; with back on KeyW as well, the two swap. When back and
    // forward both ask for KeyQ, forward gets it even though back is written first: action order
    // decides, not file order.
    const std::vector<KeybindsLoadCase> cases = {
        {"empty bindings", R"({"bindings": {}})", {}, nullptr},
        {"one key held twice", R"({"bindings": {"forward": "KeyS"}})", {}, nullptr},
        {"swap", R"({"bindings": {"forward": "KeyS", "back": "KeyW"}})",
         {{KeyAction::Forward, KeyCode::KeyS}, {KeyAction::Back, KeyCode::KeyW}}, nullptr},
        {"wrong case", R"({"bindings": {"forward": "keyw", "jump": "KeyJ"}})",
         {{KeyAction::Jump, KeyCode::KeyJ}}, nullptr},
        {"escape", R"({"bindings": {"forward": "Escape"}})", {}, nullptr},
        {"right modifier by its own name", R"({"bindings": {"jump": "ShiftRight"}})", {}, nullptr},
        {"padded name", R"({"bindings": {"jump": " KeyJ"}})", {}, nullptr},
        {"unknown action", R"({"bindings": {"walk": "KeyQ", "lighting": "Digit3"}})",
         {{KeyAction::Lighting, KeyCode::Digit3}}, nullptr},
        {"fallback keeps free keys", R"({"bindings": {"forward": "KeyS", "jump": "KeyJ"}})",
         {{KeyAction::Jump, KeyCode::KeyJ}}, nullptr},
        {"fallback in action order", R"({"bindings": {"back": "KeyQ", "forward": "KeyQ"}})",
         {{KeyAction::Forward, KeyCode::KeyQ}}, nullptr},
        {"extra member", R"({"window": [1, {"bindings": 2}], "bindings": {"pack": "KeyI"}, "z": null})",
         {{KeyAction::Pack, KeyCode::KeyI}}, nullptr},
        {"not utf-8", "{\"note\": \"\xff\", \"bindings\": {\"forward\": \"KeyQ\"}}", {}, nullptr},
        {"empty object", "{}", {}, "missing field `bindings`"},
        {"array", "[]", {}, ""},
        {"number value", R"({"bindings": {"forward": 1}})", {}, ""},
        {"object value", R"({"bindings": {"forward": {}}})", {}, ""},
        {"bindings a list", R"({"bindings": ["KeyW"]})", {}, ""},
        {"doubled bindings", R"({"bindings": {"forward": "KeyS", "back": "KeyW"}, "bindings": {}})", {},
         "duplicate field `bindings`"},
        {"trailing text", R"({"bindings": {}} x)", {}, ""},
        {"not json", "forward = KeyS", {}, ""},
        {"empty file", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case overwrites the same file; opening it for output truncates what the case before
        // left.
        const auto path = write("client-settings.json", c.text);
        ::testing::internal::CaptureStderr();
        const auto loaded = qw::KeyBindings::load_from(path);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // Built from the defaults, so an action missing from the changes must have kept its
        // default key.
        auto expected = qw::KeyBindings::defaults();
        for (const auto& [action, key] : c.changes)
            expected.bind(action, key);
        EXPECT_EQ(loaded, expected);
        if (c.message == nullptr) {
            EXPECT_EQ(printed, "");
        } else {
            const std::string head = "quarn-interactive: ignoring " + path.string() + ": ";
            EXPECT_TRUE(printed.starts_with(head)) << printed;
            EXPECT_TRUE(printed.ends_with(std::string(c.message) + "\n")) << printed;
            // An empty expected message matches any ending, so this demands some reason text
            // between the head and the final newline.
            EXPECT_GT(printed.size(), head.size() + 1) << printed;
            // The first newline being the last character proves that a single line was printed,
            // even where the reader's own text is part of it.
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
        }
    }
}

TEST_F(KeybindsFolder, MissingOrUnreadableFileGivesTheDefaultsSilently) {
    // A folder can't be read as a file; it must act like an absent one and not like the empty file
    // above, which does print.
    for (const auto& path : {folder / "absent.json", folder}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(qw::KeyBindings::load_from(path), qw::KeyBindings::defaults());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(KeybindsFolder, OnlyARegularFileUpToTheLimitIsRead) {
    // A valid record padded with spaces to the limit is read; one byte more is refused.
    const std::string record = R"({"bindings": {"torch": "KeyG"}})";
    // Record and padding together come to exactly the limit, and spaces after a JSON value are
    // allowed, so the text stays valid at this length.
    const auto at_limit = write("at-limit.json", record + std::string(qw::KEY_SETTINGS_FILE_LIMIT - record.size(), ' '));
    // Torch on G differs from the defaults, so equality proves that the file was really read.
    auto torch_on_g = qw::KeyBindings::defaults();
    torch_on_g.bind(KeyAction::Torch, KeyCode::KeyG);
    EXPECT_EQ(qw::KeyBindings::load_from(at_limit), torch_on_g);
    // The same valid record with one space more, so the defaults can't be put down to bad JSON.
    const auto past = write("past.json", record + std::string(qw::KEY_SETTINGS_FILE_LIMIT - record.size() + 1, ' '));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qw::KeyBindings::load_from(past), qw::KeyBindings::defaults());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quarn-interactive: ignoring " + past.string() + ": the file is larger than 1048576 bytes\n");
    // A device without end and a pipe without a writer give the defaults at once, silently.
    const auto pipe = folder / "pipe";
    // Opening a pipe for reading normally waits for a writer, so a loader that opened it plainly
    // would hang here; reading /dev/zero to its end would never finish.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), pipe}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(qw::KeyBindings::load_from(path), qw::KeyBindings::defaults()) << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    }
}

TEST_F(KeybindsFolder, ASaveReplacesTheFileWholeAndLeavesNothingBeside) {
    const auto path = folder / "client-settings.json";
    qw::KeyBindings::defaults().save_to(path);
    const std::string before = keybinds_read_file(path);
    // A reader of the old file keeps reading the old file: the new one took its name, it was not
    // truncated and written in place.
    std::ifstream old_reader(path, std::ios::binary);
    auto bindings = qw::KeyBindings::defaults();
    bindings.bind(KeyAction::Torch, KeyCode::KeyG);
    // The reader is open but has read nothing yet, so what it returns below shows which file it is
    // still attached to after this save.
    bindings.save_to(path);
    std::stringstream old_text;
    old_text << old_reader.rdbuf();
    EXPECT_EQ(old_text.str(), before);
    EXPECT_EQ(keybinds_read_file(path), bindings.to_file_text());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"client-settings.json"});
}

TEST_F(KeybindsFolder, SettingsPathFollowsAppdata) {
    ::unsetenv("APPDATA");
    // An unset and an empty APPDATA both mean no path; an empty one must not turn into a path
    // relative to the working folder.
    EXPECT_FALSE(qw::settings_path());
    ::setenv("APPDATA", "", 1);
    EXPECT_FALSE(qw::settings_path());
    ::setenv("APPDATA", folder.c_str(), 1);
    EXPECT_EQ(qw::settings_path(), folder / "Quarn" / "client-settings.json");
}

TEST_F(KeybindsFolder, ResetWritesTheDefaultFileAndLoadReadsBack) {
    ::setenv("APPDATA", folder.c_str(), 1);
    // The Quarn folder doesn't exist yet, so save() has to create it before it can write the file.
    const auto path = folder / "Quarn" / "client-settings.json";
    // The members stand in alphabetical order, which the file must keep. The comparison is of
    // exact text, so a renamed action, a changed default or a new order shows up here.
    const std::vector<std::pair<const char*, const char*>> members = {
        {"admin_menu", "F10"}, {"back", "KeyS"}, {"book", "KeyB"}, {"bounce", "F6"},
        {"copy_report", "F9"}, {"debug_view", "F4"}, {"descend", "ControlLeft"}, {"flight", "KeyF"},
        {"forward", "KeyW"}, {"interact", "KeyE"}, {"jump", "Space"}, {"left", "KeyA"},
        {"lighting", "F7"}, {"pack", "Tab"}, {"recentre", "KeyR"}, {"right", "KeyD"},
        {"screenshot", "F12"}, {"skylight", "F5"}, {"sprint", "ShiftLeft"}, {"third_person", "F8"},
        {"toggle_bodies", "F2"}, {"toggle_capsule", "F3"}, {"toggle_terrain", "F1"}, {"torch", "KeyT"},
    };
    // Two-space indentation, a comma after each member but the last, and no newline after the
    // closing brace.
    std::string expected = "{\n  \"bindings\": {\n";
    for (std::size_t i = 0; i < members.size(); ++i)
        expected += std::string("    \"") + members[i].first + "\": \"" + members[i].second + "\"" +
                    (i + 1 < members.size() ? ",\n" : "\n");
    expected += "  }\n}";

    auto bindings = qw::KeyBindings::defaults();
    // Moves jump off its default, so the file on disk differs from what the reset must write.
    bindings.bind(KeyAction::Jump, KeyCode::KeyJ);
    bindings.save();
    EXPECT_EQ(qw::KeyBindings::load(), bindings);

    qw::EscMenuState menu;
    menu.rebind_message = "J is already jump / rise (flying)";
    menu.start_capture(KeyAction::Torch);
    // Changes the caller's bindings in place, ends the pending capture and writes the file itself;
    // no save() call comes between here and the file check.
    menu.reset_keys(bindings);
    EXPECT_EQ(bindings, qw::KeyBindings::defaults());
    EXPECT_EQ(menu.rebinding, qw::NO_KEY_ACTION);
    EXPECT_FALSE(menu.rebind_message);
    EXPECT_EQ(keybinds_read_file(path), expected);
    EXPECT_EQ(qw::KeyBindings::load(), qw::KeyBindings::defaults());
}

TEST_F(KeybindsFolder, SaveFailuresPrintTheSavingLineAndKeepTheBindings) {
    // The folder cannot be created under a plain file; the file cannot replace a folder.
    write("plain", "x");
    const auto under_file = folder / "plain" / "Quarn" / "client-settings.json";
    std::filesystem::create_directories(folder / "taken" / "Quarn" / "client-settings.json");
    const auto onto_folder = folder / "taken" / "Quarn" / "client-settings.json";
    for (const auto& path : {under_file, onto_folder}) {
        auto bindings = qw::KeyBindings::defaults();
        bindings.bind(KeyAction::Torch, KeyCode::KeyG);
        ::testing::internal::CaptureStderr();
        bindings.save_to(path);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        const std::string head = "quarn-interactive: saving " + path.string() + ": ";
        EXPECT_TRUE(printed.starts_with(head)) << printed;
        EXPECT_GT(printed.size(), head.size() + 1);
        // The save failed, yet the chosen key stays in force in memory.
        EXPECT_EQ(bindings.key_for(KeyAction::Torch), KeyCode::KeyG);
    }
    // A failed save leaves no temporary file beside the settings file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(onto_folder.parent_path()))
        ++entries;
    // The one entry is the folder that occupies the settings file's name.
    EXPECT_EQ(entries, 1u);
    // Through APPDATA as the program does.
    ::setenv("APPDATA", (folder / "plain").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // With APPDATA naming the plain file, the settings path works out to the same one as
    // under_file, so the same failure is reached without passing a path.
    qw::KeyBindings::defaults().save();
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("quarn-interactive: saving " +
                                                                      under_file.string() + ": "));
}

TEST(Keybinds, LookupFoldsTheRightModifiers) {
    const auto bindings = qw::KeyBindings::defaults();
    // Right modifiers are looked up as their left twins: ShiftRight finds sprint, which is bound
    // to ShiftLeft. AltRight finds nothing here because no default uses AltLeft.
    const std::vector<std::pair<KeyCode, std::optional<KeyAction>>> cases = {
        {KeyCode::ShiftRight, KeyAction::Sprint}, {KeyCode::ShiftLeft, KeyAction::Sprint},
        {KeyCode::ControlRight, KeyAction::Descend}, {KeyCode::AltRight, std::nullopt},
        {KeyCode::KeyW, KeyAction::Forward}, {KeyCode::F7, KeyAction::Lighting},
        {KeyCode::KeyQ, std::nullopt}, {KeyCode::Escape, std::nullopt}, {KeyCode::NumpadEnter, std::nullopt},
    };
    for (const auto& [key, action] : cases)
        EXPECT_EQ(bindings.action_for(key), action) << qw::key_code_name(key);
    // Once AltLeft has an action, AltRight reaches it too, so the empty result above came from the
    // missing binding and not from Alt being ignored.
    auto alt = bindings;
    alt.bind(KeyAction::Book, KeyCode::AltLeft);
    EXPECT_EQ(alt.action_for(KeyCode::AltRight), KeyAction::Book);
}

TEST(Keybinds, CaptureCases) {
    struct Case {
        const char* label;
        KeyAction action;
        KeyCode key;
        bool descend_moved;  // descend rebound to KeyX beforehand
        // What capture_key returns. It is true even when the pressed key is the action's own and
        // the bindings end up as they were, so it means accepted, not different.
        bool changed;
        std::optional<std::string> message;
        KeyCode jump_after;  // the pending action's key afterwards, for the jump rows
    };
    // ControlRight is treated as ControlLeft before the clash test. With descend on ControlLeft it
    // is refused; with descend moved to KeyX it is taken, and jump then holds ControlLeft, not the
    // key that was pressed.
    const std::vector<Case> cases = {
        {"right shift for jump", KeyAction::Jump, KeyCode::ShiftRight, false, false,
         "Shift is already sprint / fly faster", KeyCode::Space},
        {"right ctrl held", KeyAction::Jump, KeyCode::ControlRight, false, false,
         "Ctrl is already descend (flying)", KeyCode::Space},
        {"right ctrl free", KeyAction::Jump, KeyCode::ControlRight, true, true, std::nullopt,
         KeyCode::ControlLeft},
        {"escape cancels", KeyAction::Jump, KeyCode::Escape, false, false, std::nullopt, KeyCode::Space},
        {"numpad enter", KeyAction::Jump, KeyCode::NumpadEnter, false, false, "That key cannot be used",
         KeyCode::Space},
        {"own key", KeyAction::Jump, KeyCode::Space, false, true, std::nullopt, KeyCode::Space},
        {"free key", KeyAction::Jump, KeyCode::Digit7, false, true, std::nullopt, KeyCode::Digit7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto bindings = qw::KeyBindings::defaults();
        if (c.descend_moved)
            bindings.bind(KeyAction::Descend, KeyCode::KeyX);
        const auto before = bindings;
        qw::EscMenuState menu;
        menu.open = true;
        menu.rebind_message = "earlier message";
        menu.start_capture(c.action);
        EXPECT_FALSE(menu.rebind_message);
        // Put back after start_capture cleared it, so the rows without a message prove that
        // capture_key clears an old one too.
        menu.rebind_message = "earlier message";
        EXPECT_EQ(menu.capture_key(bindings, c.key), c.changed);
        // One key ends the capture whatever the outcome; a refused key does not leave the menu
        // waiting.
        EXPECT_EQ(menu.rebinding, qw::NO_KEY_ACTION);
        EXPECT_EQ(menu.rebind_message, c.message);
        EXPECT_EQ(bindings.key_for(KeyAction::Jump), c.jump_after);
        if (!c.changed) {
            EXPECT_EQ(bindings, before);
        }
        // The capture has ended: a second press changes nothing and keeps the message.
        EXPECT_FALSE(menu.capture_key(bindings, KeyCode::KeyK));
        // KeyK is on no action in these rows, so the press above was turned down because nothing
        // was being captured, not because of a clash.
        EXPECT_EQ(menu.rebind_message, c.message);
    }
}

TEST(Keybinds, LabelsAndMenuRows) {
    // Keys that can't be bound, here NumpadEnter, ControlRight, Escape and F13, get a question
    // mark; the others show their code name or a shorter form.
    const std::vector<std::pair<KeyCode, const char*>> labels = {
        {KeyCode::KeyW, "W"}, {KeyCode::Digit7, "7"}, {KeyCode::ControlLeft, "Ctrl"},
        {KeyCode::ShiftLeft, "Shift"}, {KeyCode::AltLeft, "Alt"}, {KeyCode::Space, "Space"},
        {KeyCode::F8, "F8"}, {KeyCode::ArrowUp, "ArrowUp"}, {KeyCode::Backquote, "Backquote"},
        {KeyCode::PageDown, "PageDown"}, {KeyCode::NumpadEnter, "?"}, {KeyCode::ControlRight, "?"},
        {KeyCode::Escape, "?"}, {KeyCode::F13, "?"},
    };
    for (const auto& [key, label] : labels)
        EXPECT_EQ(qw::key_label(key), label) << qw::key_code_name(key);

    // The rows must come back in the order asked; lighting, forward, descend is not alphabetical.
    const std::vector<KeyAction> asked = {KeyAction::Lighting, KeyAction::Forward, KeyAction::Descend};
    const auto rows = qw::KeyBindings::defaults().menu_rows(asked);
    const std::vector<qw::KeyBindingRow> expected = {
        {KeyAction::Lighting, "F7"}, {KeyAction::Forward, "W"}, {KeyAction::Descend, "Ctrl"}};
    EXPECT_EQ(rows, expected);
    // The same 24 actions that the reset test spells out, so a new action has to be added in both
    // places.
    EXPECT_EQ(qw::KeyBindings::defaults().menu_rows(qw::ALL_KEY_ACTIONS).size(), 24u);
}

TEST(Keybinds, KeyNamesAreUniqueAndTheBindableTableHoldsOnlyItsKeys) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < qw::KEY_CODE_COUNT; ++i) {
        // Walks the codes as consecutive numbers from 0, so the enumeration must have no gaps
        // below KEY_CODE_COUNT.
        const auto key = static_cast<KeyCode>(i);
        // insert reports false for a name already present; a shared name would make the lookup
        // from name to key ambiguous.
        EXPECT_TRUE(names.insert(qw::key_code_name(key)).second) << qw::key_code_name(key);
        EXPECT_EQ(qw::key_code_from_name(qw::key_code_name(key)), key);
    }
    // Names are matched with their case, which is why the wrong-case row of the load test leaves
    // forward on its default.
    EXPECT_FALSE(qw::key_code_from_name("keyw"));
    std::set<KeyCode> bindable;
    for (const auto& entry : qw::BINDABLE_KEYS) {
        // The table stores a name beside each code, so the two sources must agree.
        EXPECT_EQ(entry.name, qw::key_code_name(entry.code));
        bindable.insert(entry.code);
    }
    // A set drops repeats, so 76 counts distinct keys.
    EXPECT_EQ(bindable.size(), 76u);
    // The right modifiers are not bindable themselves because capture and lookup fold them to the
    // left ones.
    for (const KeyCode key : {KeyCode::Escape, KeyCode::Numpad0, KeyCode::MetaLeft, KeyCode::CapsLock,
                              KeyCode::ShiftRight, KeyCode::ControlRight, KeyCode::AltRight, KeyCode::F13,
                              KeyCode::MediaPlayPause})
        EXPECT_FALSE(qw::is_bindable(key)) << qw::key_code_name(key);
    // A default that couldn't be bound would be rejected when the written default file is loaded
    // again.
    for (const KeyAction action : qw::ALL_KEY_ACTIONS)
        EXPECT_TRUE(qw::is_bindable(qw::default_key(action)));
}
