/*
 * Checks the pause menu without a GPU. A model made from the key bindings and the menu state is
 * laid out in a UiLayout, which is then emitted into a UiRecorder that keeps the texts, buttons,
 * fills and scroll areas for inspection. Scripted clicks come back as PauseMenuActions, and
 * take_pause_actions applies those to the menu state and the bindings. Actions are passed around
 * as their index from 0 to 23, with 24 for none, and many checks rely on the order in which items
 * are emitted.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>

namespace {

using namespace quarn_client::window;
using namespace quarn_client::window::hud;
using hud::esc_menu::PauseMenuActions;
using hud::esc_menu::PauseMenuModel;

// Default bindings with the given row capturing. Without a message the menu shows its hint in that
// place, so callers that pass none test the hint.
PauseMenuModel esc_menu_model(std::uint8_t capturing = NO_KEY_ACTION, std::optional<std::string> message = {}) {
    EscMenuState state;
    state.rebinding = capturing;
    state.rebind_message = std::move(message);
    return esc_menu::pause_menu_model(KeyBindings::defaults(), state);
}

// The clicks are queued on the recorder before emit, because emit is where the buttons meet them
// and `actions` is written; show alone leaves no result. `actions` must therefore still be alive
// when emit runs.
UiRecorder esc_menu_frame(const PauseMenuModel& model, PauseMenuActions& actions, float max_height,
                          const std::vector<std::string>& clicks = {}, Vec2 screen = {1280, 720}) {
    UiLayout ui(screen);
    esc_menu::show(ui, {0.5f, 0.5f}, max_height, actions, model);
    UiRecorder r;
    for (const auto& c : clicks)
        r.click(c);
    ui.emit(r);
    return r;
}

// Finds the waiting row by position: the label is the text with the same top edge as the button
// that ends at or before the button's left edge. This relies on a row's label and button sharing
// exactly the same top.
std::vector<std::string> esc_menu_labels_reading_press(const UiRecorder& r) {
    std::vector<std::string> out;
    for (const auto& b : r.buttons)
        if (b.label == "press a key...")
            for (const auto& t : r.texts)
                if (t.rect.min.y == b.rect.min.y && t.rect.right() <= b.rect.min.x)
                    out.push_back(t.text);
    return out;
}

TEST(EscMenuModel, RowsFollowTheActionsAndActionsStartEmpty) {
    const PauseMenuModel model = esc_menu_model(7, "That key cannot be used");
    ASSERT_EQ(model.rows.size(), KEY_ACTION_COUNT);
    for (std::size_t i = 0; i < KEY_ACTION_COUNT; ++i)
        EXPECT_EQ(model.rows[i].action, static_cast<KeyAction>(i));
    // Index 5 is Descend and index 14 has F10; other tests here click these keys by label and
    // expect the index back.
    EXPECT_EQ(model.rows[5].key_label, "Ctrl");
    EXPECT_EQ(model.rows[14].key_label, "F10");
    EXPECT_EQ(model.capturing, 7);
    EXPECT_EQ(model.message, "That key cannot be used");
    EXPECT_EQ(PauseMenuActions{}, (PauseMenuActions{false, false, false, 24}));
}

TEST(EscMenuLayout, ShortWindowsGiveTheSmallestMenuAndAScrollingList) {
    // The key list is max(maximum - 190, 80) high. Inside the panel the title (24), the buttons
    // (34), the heading (27), the hint (13) and the padding (32) take 130 px more: in a window too
    // short for that the panel's own area scrolls, within the maximum.
    struct Case {
        // `panel` is the height of the panel's scrolling area without the 32 px of padding, and
        // `list` that of the key list inside it.
        float window, max_height, list, panel;
    };
    // The maximum is the window less 60. At 220 that is 160: the list takes its least height, 80,
    // and the 178 px of content are cut to 160 - 32 = 128. At 300, 240 - 190 = 50 is raised to 80,
    // and 80 + 98 = 178 fits in 208. At 400 the list gets 340 - 190 = 150. The 98 is title,
    // buttons, heading and hint.
    for (const Case& c : {Case{220, 160, 80, 160 - 32}, Case{300, 240, 80, 80 + 98}, Case{400, 340, 150, 150 + 98},
                          Case{600, 540, 350, 350 + 98}}) {
        const float max_height = esc_menu::pause_menu_max_height(c.window, 1);
        EXPECT_EQ(max_height, c.max_height);
        PauseMenuActions actions;
        const UiRecorder r = esc_menu_frame(esc_menu_model(), actions, max_height, {}, {1280, c.window});
        ASSERT_EQ(r.scroll_areas.size(), 2u);
        EXPECT_EQ(r.scroll_areas[0].size.y, c.panel) << c.window;
        EXPECT_EQ(r.scroll_areas[1].size.y, c.list) << c.window;
        // 24 rows of 34 px: the last row lies far below the list's area, which scrolls.
        auto last = std::find_if(r.texts.begin(), r.texts.end(),
                                 [](const RecordedText& t) { return t.text == "Cycle lighting quality"; });
        ASSERT_NE(last, r.texts.end());
        // Scrolled to the start, the last row begins 23 * 34 = 782 px below the first. Even the
        // tallest list here, 350 px, ends 432 px above it.
        EXPECT_GT(last->rect.min.y, r.scroll_areas[1].bottom() + 400);
        ASSERT_FALSE(r.fills.empty());
        EXPECT_EQ(r.fills[0].color, (Rgba{16, 20, 28, 242}));
        EXPECT_LE(r.fills[0].rect.size.y, c.max_height);
    }
}

TEST(EscMenuLayout, TitleButtonsHeadingRowsAndHintInOrder) {
    PauseMenuActions actions;
    const UiRecorder r = esc_menu_frame(esc_menu_model(), actions, 2000, {}, {1280, 2000});
    // Title, heading, 24 row labels and the hint make 27. The room of 2000 px lets the whole list
    // show without scrolling.
    ASSERT_GE(r.texts.size(), 27u);
    EXPECT_EQ(r.texts[0].text, "Paused");
    EXPECT_EQ(r.texts[0].size, 24);
    EXPECT_EQ(r.texts[0].color, (Rgba{120, 190, 255, 255}));
    EXPECT_EQ(r.texts[1].text, "Keybinds (click a key, then press the new one)");
    EXPECT_EQ(r.texts[1].size, 15);
    for (std::size_t i = 0; i < KEY_ACTION_COUNT; ++i) {
        const RecordedText& label = r.texts[2 + i];
        EXPECT_EQ(label.text, menu_label(static_cast<KeyAction>(i)));
        EXPECT_EQ(label.size, 15);
        EXPECT_EQ(label.color, (Rgba{225, 230, 240, 255}));
        EXPECT_EQ(label.rect.size, (Vec2{260, 24}));
    }
    EXPECT_EQ(r.texts.back().text, "Esc cancels a rebind. Mouse keys are fixed.");
    EXPECT_EQ(r.texts.back().color, (Rgba{160, 170, 185, 255}));
    EXPECT_EQ(r.texts.back().size, 13);
    // The three menu buttons come first, then one key button a row, so the key of action i is
    // button 3 + i.
    ASSERT_EQ(r.buttons.size(), 3 + KEY_ACTION_COUNT);
    EXPECT_EQ(r.buttons[0].label, "Resume");
    EXPECT_EQ(r.buttons[1].label, "Reset keys to default");
    EXPECT_EQ(r.buttons[2].label, "Quit");
    EXPECT_EQ(r.buttons[3].label, "W");
    EXPECT_EQ(r.buttons[3].rect.min.x, r.texts[2].rect.right());
    // Padding 16 inside the panel.
    EXPECT_EQ(r.texts[0].rect.min.x, r.fills[0].rect.min.x + 16);
    EXPECT_EQ(r.texts[0].rect.min.y, r.fills[0].rect.min.y + 16);
}

TEST(EscMenuCapture, OnlyTheCapturingRowAsksForAKey) {
    struct Case {
        std::uint8_t capturing;
        std::vector<std::string> rows;
    };
    for (const Case& c : {Case{24, {}}, Case{5, {"Descend (flying)"}}, Case{0, {"Walk forward"}},
                          Case{23, {"Cycle lighting quality"}}}) {
        PauseMenuActions actions;
        const UiRecorder r = esc_menu_frame(esc_menu_model(c.capturing), actions, 2000, {}, {1280, 2000});
        // The cast prints the index as a number; a std::uint8_t would be streamed as a character.
        EXPECT_EQ(esc_menu_labels_reading_press(r), c.rows) << int{c.capturing};
    }
}

TEST(EscMenuCapture, ClicksLandInTheActions) {
    struct Case {
        std::uint8_t capturing;
        std::vector<std::string> clicks;
        PauseMenuActions expected;
    };
    // The last number in `expected` is the row whose key was clicked, 24 if none was. Clicking F7
    // while row 3 is capturing asks for row 23 instead, and clicking the row that is already
    // waiting gives its own index again. Quit during a capture reports only the quit; what happens
    // to the capture is decided later, in take_pause_actions.
    for (const Case& c : {Case{3, {"F7"}, {false, false, false, 23}},
                          Case{24, {"Ctrl"}, {false, false, false, 5}},
                          Case{5, {"Quit"}, {false, true, false, 24}},
                          Case{24, {"Resume"}, {true, false, false, 24}},
                          Case{24, {"Reset keys to default"}, {false, false, true, 24}},
                          Case{5, {"press a key..."}, {false, false, false, 5}}}) {
        PauseMenuActions actions;
        // At this height the list is 600 - 190 = 410 px, so the F7 row is scrolled out of view,
        // yet its click counts: the recorder goes by label, not by position.
        esc_menu_frame(esc_menu_model(c.capturing), actions, 600, c.clicks);
        EXPECT_EQ(actions, c.expected) << c.clicks[0];
    }
}

TEST(EscMenuMessage, TheRedMessageReplacesTheHint) {
    PauseMenuActions actions;
    const UiRecorder r = esc_menu_frame(esc_menu_model(24, "W is already walk forward"), actions, 600);
    EXPECT_EQ(r.texts.back().text, "W is already walk forward");
    EXPECT_EQ(r.texts.back().color, (Rgba{240, 120, 100, 255}));
    EXPECT_EQ(r.texts.back().size, 13);
    EXPECT_TRUE(std::none_of(r.texts.begin(), r.texts.end(), [](const RecordedText& t) {
        return t.text == "Esc cancels a rebind. Mouse keys are fixed.";
    }));
}

TEST(EscMenuLayout, DimmedScreenUnderTheCentredMenu) {
    PauseMenuActions actions;
    UiLayout ui({800, 600});
    esc_menu::show_over_dimmed_screen(ui, {800, 600}, esc_menu::pause_menu_max_height(600, 1), actions,
                                      esc_menu_model());
    UiRecorder r;
    ui.emit(r);
    ASSERT_GE(r.fills.size(), 2u);
    // Fills are recorded in drawing order, so the dimming comes before the panel and lies under
    // it.
    EXPECT_EQ(r.fills[0].rect, (Rect{{0, 0}, {800, 600}}));
    EXPECT_EQ(r.fills[0].color, (Rgba{0, 0, 0, 128}));
    const Rect panel = r.fills[1].rect;
    // Padding 32, title 24, buttons 34, heading 27, the list's 540 - 190 and the hint's 13.
    EXPECT_EQ(panel.size.y, 32 + 24 + 34 + 27 + 350 + 13);
    EXPECT_FLOAT_EQ(panel.min.x + panel.size.x / 2, 400);
    EXPECT_FLOAT_EQ(panel.min.y + panel.size.y / 2, 300);
}

} // namespace

namespace {

TEST(EscMenuActionsTaken, TheApplicationActsOnTheClicksAndResetsThem) {
    // One folder per process, so parallel runs do not share a settings file.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quarn-esc-menu-actions-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ::setenv("APPDATA", folder.c_str(), 1);
    KeyBindings moved = KeyBindings::defaults();
    // One key differs from the defaults, so that a reset can be told from bindings left alone.
    moved.bind(KeyAction::Jump, KeyCode::KeyJ);
    struct Case {
        std::string_view name;
        // Everything after `clicks` is the state expected once the actions were taken. Each case
        // starts with the menu open, row 3 capturing and a message showing.
        PauseMenuActions clicks;
        std::uint8_t capturing_after;
        bool message_kept, open_after, bindings_reset, quit, resumed;
    };
    // Doing nothing or quitting leaves the capture and its message alone. A new rebind replaces
    // the capture and clears the message, while reset and resume end both. Resume together with a
    // rebind of row 7 ends at 24, not 7: a closed menu must not go on waiting for a key.
    for (const Case& c :
         {Case{"nothing", {}, 3, true, true, false, false, false},
          Case{"quit while capturing", {false, true, false, 24}, 3, true, true, false, true, false},
          Case{"rebind replaces the capture", {false, false, false, 11}, 11, false, true, false, false, false},
          Case{"reset keys", {false, false, true, 24}, 24, false, true, true, false, false},
          Case{"resume", {true, false, false, 24}, 24, false, false, false, false, true},
          Case{"resume wins over a rebind", {true, false, false, 7}, 24, false, false, false, false, true}}) {
        SCOPED_TRACE(c.name);
        EscMenuState state;
        state.open = true;
        state.rebinding = 3;
        state.rebind_message = "That key cannot be used";
        KeyBindings bindings = moved;
        PauseMenuActions actions = c.clicks;
        const auto outcome = esc_menu::take_pause_actions(actions, state, bindings);
        // Taking the actions empties them, so the same click is not acted on again in the next
        // frame.
        EXPECT_EQ(actions, PauseMenuActions{});
        EXPECT_EQ(state.rebinding, c.capturing_after);
        EXPECT_EQ(state.rebind_message.has_value(), c.message_kept);
        EXPECT_EQ(state.open, c.open_after);
        EXPECT_EQ(bindings == KeyBindings::defaults(), c.bindings_reset);
        EXPECT_EQ(outcome.quit, c.quit);
        EXPECT_EQ(outcome.resumed, c.resumed);
    }
    // The reset was saved to the settings file.
    EXPECT_EQ(KeyBindings::load_from(folder / "Quarn" / "client-settings.json"), KeyBindings::defaults());
    EXPECT_TRUE(std::filesystem::exists(folder / "Quarn" / "client-settings.json"));
    ::unsetenv("APPDATA");
    std::filesystem::remove_all(folder);
}

} // namespace

namespace {
// Strict comparisons: rectangles that only share an edge do not overlap. A key button starts
// exactly where its label ends, so counting edges would fail every row.
bool esc_overlap(const Rect& a, const Rect& b) {
    return a.min.x < b.right() && b.min.x < a.right() && a.min.y < b.bottom() && b.min.y < a.bottom();
}
// What shows of the menu (a row scrolled out of its area does not) lies in the window, and no
// button lies over another button or a text, at the window's default size and at a small one.
TEST(EscMenuLayout, NothingVisibleOverlapsAtDefaultAndSmallWindows) {
    for (const Vec2 screen : {Vec2{1280, 720}, Vec2{320, 200}}) {
        SCOPED_TRACE(testing::Message() << screen.x << " x " << screen.y);
        PauseMenuActions actions;
        UiLayout ui(screen);
        esc_menu::show_over_dimmed_screen(ui, screen, esc_menu::pause_menu_max_height(screen.y, 1), actions,
                                          esc_menu_model());
        UiRecorder r;
        ui.emit(r);
        ASSERT_EQ(r.clips.size(), 2u); // the panel's area and the key list's inside it
        // The part of an item that shows: inside every scroll area that holds it.
        auto shown = [&](Rect item, bool button, std::size_t i) -> std::optional<Rect> {
            for (const RecordedClip& clip : r.clips) {
                // A clip holds half-open ranges of indexes into r.buttons and r.texts, so `i` has
                // to be the item's place in the full recording, not among the visible ones.
                const bool inside = button ? clip.buttons_begin <= i && i < clip.buttons_end
                                           : clip.texts_begin <= i && i < clip.texts_end;
                if (!inside)
                    continue;
                const float x0 = std::max(item.min.x, clip.rect.min.x), y0 = std::max(item.min.y, clip.rect.min.y);
                const float x1 = std::min(item.right(), clip.rect.right());
                const float y1 = std::min(item.bottom(), clip.rect.bottom());
                if (x1 <= x0 || y1 <= y0)
                    return std::nullopt;
                // The cut rectangle goes on to the next clip, so a row in the key list is cut by
                // both the panel and the list.
                item = Rect{{x0, y0}, {x1 - x0, y1 - y0}};
            }
            return item;
        };
        std::vector<std::pair<Rect, std::string>> buttons, texts;
        for (std::size_t i = 0; i < r.buttons.size(); ++i)
            if (auto s = shown(r.buttons[i].rect, true, i))
                buttons.emplace_back(*s, r.buttons[i].label);
        for (std::size_t i = 0; i < r.texts.size(); ++i)
            if (auto s = shown(r.texts[i].rect, false, i))
                texts.emplace_back(*s, r.texts[i].text);
        ASSERT_GE(buttons.size(), 3u);  // Resume, Reset and Quit, and the keys the list has room for
        for (const auto& [rect, label] : buttons) {
            SCOPED_TRACE(label);
            EXPECT_GE(rect.min.x, 0.0f);
            EXPECT_GE(rect.min.y, 0.0f);
            EXPECT_LE(rect.right(), screen.x);
            EXPECT_LE(rect.bottom(), screen.y);
            // Both loops walk the same vector, so comparing addresses is enough to leave out the
            // button itself.
            for (const auto& [other, other_label] : buttons)
                if (&other != &rect) {
                    EXPECT_FALSE(esc_overlap(rect, other)) << other_label;
                }
            for (const auto& [text, words] : texts)
                EXPECT_FALSE(esc_overlap(rect, text)) << words;
        }
        for (const auto& [rect, words] : texts) {
            EXPECT_GE(rect.min.x, 0.0f) << words;
            EXPECT_LE(rect.right(), screen.x) << words;
            EXPECT_LE(rect.bottom(), screen.y) << words;
        }
    }
}
}

namespace {

// Matches the whole text and returns the first hit, or null. The pointer leads into r.texts, so
// the recorder must outlive it.
const RecordedText* esc_menu_text(const UiRecorder& r, std::string_view text) {
    const auto it = std::find_if(r.texts.begin(), r.texts.end(), [&](const RecordedText& t) { return t.text == text; });
    return it == r.texts.end() ? nullptr : &*it;
}

// Whole containment; shared edges count as inside, so a row brought exactly to the top of the list
// passes.
bool esc_inside(const Rect& item, const Rect& area) {
    return item.min.x >= area.min.x && item.min.y >= area.min.y && item.right() <= area.right() &&
           item.bottom() <= area.bottom();
}

// In a window of 320 x 200 every part of the menu can be used: the three buttons show whole from
// the start; the panel scrolls, and scrolled to its end it shows the whole key list, at least two
// rows high, and the hint; every row of the list can be scrolled whole into the list's view.
TEST(EscMenuLayout, ASmallWindowScrollsThePanelAndKeepsEveryPartWhole) {
    const Vec2 screen{320, 200};
    const float max_height = esc_menu::pause_menu_max_height(screen.y, 1);
    PauseMenuActions actions;
    // Builds the menu anew for each pair of offsets. The offsets are keyed by the name of the
    // scroll area and must be set before emit, which places the items by them.
    const auto frame = [&](float panel_offset, float list_offset) {
        UiLayout ui(screen);
        esc_menu::show(ui, {0.5f, 0.5f}, max_height, actions, esc_menu_model());
        UiRecorder r;
        r.scroll_offsets["quarn-pause-menu"] = panel_offset;
        r.scroll_offsets["quarn-pause-keys"] = list_offset;
        ui.emit(r);
        return r;
    };
    const UiRecorder top = frame(0, 0);
    ASSERT_EQ(top.scroll_areas.size(), 2u);
    const Rect panel = top.scroll_areas[0];
    EXPECT_TRUE(esc_inside(panel, Rect{{0, 0}, screen}));
    EXPECT_LE(panel.size.y, max_height - 32);
    for (const char* label : {"Resume", "Reset keys to default", "Quit"}) {
        const auto b = std::find_if(top.buttons.begin(), top.buttons.end(),
                                    [&](const RecordedButton& button) { return button.label == label; });
        ASSERT_NE(b, top.buttons.end()) << label;
        EXPECT_TRUE(esc_inside(b->rect, panel)) << label;
    }

    // The largest useful offset is the content's height less the visible height. Here the maximum
    // is 200 - 60 = 140, so at most 108 px show of the 178 px of content, which leaves 70 to
    // scroll.
    const float panel_end = top.scroll_content_heights[0] - panel.size.y;
    ASSERT_GT(panel_end, 0.0f) << "the menu does not fit: the panel scrolls";
    const UiRecorder end = frame(panel_end, 0);
    const Rect list = end.scroll_areas[1];
    EXPECT_TRUE(esc_inside(list, panel));
    // Two rows of 34 px take 68, so 80 shows both whole.
    EXPECT_GE(list.size.y, 80.0f);
    const RecordedText* hint = esc_menu_text(end, "Esc cancels a rebind. Mouse keys are fixed.");
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(esc_inside(hint->rect, panel));
    const RecordedText* first = esc_menu_text(end, "Walk forward");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(esc_inside(first->rect, list)) << "the first row shows whole";

    // Each row's label and key button, brought to the top of the list, show whole in it.
    const float list_top = list.min.y;
    for (std::size_t i = 0; i < KEY_ACTION_COUNT; ++i) {
        const std::string label(menu_label(static_cast<KeyAction>(i)));
        const RecordedText* at_rest = esc_menu_text(end, label);
        ASSERT_NE(at_rest, nullptr) << label;
        // The offset is the label's distance from the top of the list while the list is
        // unscrolled, which brings that row to the top edge. The panel stays at its end, so the
        // list itself does not move between frames.
        const UiRecorder scrolled = frame(panel_end, at_rest->rect.min.y - list_top);
        const RecordedText* row = esc_menu_text(scrolled, label);
        ASSERT_NE(row, nullptr) << label;
        EXPECT_TRUE(esc_inside(row->rect, scrolled.scroll_areas[1])) << label;
        const RecordedButton& key = scrolled.buttons[3 + i];
        EXPECT_TRUE(esc_inside(key.rect, scrolled.scroll_areas[1])) << label << ": " << key.label;
    }
}

} // namespace
