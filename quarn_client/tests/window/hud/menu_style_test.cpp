/*
 * Checks the HUD's corner overlay, the rows and buttons of its menus, and the colours those
 * buttons take. Layouts are built in a UiLayout and then emitted, mostly into a UiRecorder whose
 * texts, buttons, fills and scroll areas are compared with figures worked out by hand. Emitting is
 * also when clicks run, so a click has to be registered on the recorder before emit. The
 * MenuStyleToolkitButton tests go through Ui on a fake device instead, feed it cursor and button
 * state frame by frame, and read back vertex colours or count clicks.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/corner_overlay.hpp>
#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/menu_style.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/scene_globals.hpp>

namespace {

using namespace quarn_client::window::hud;
namespace menu = quarn_client::window::hud::admin_menu;

// Matches the whole string and gives the first hit in recording order, or null when nothing
// matches. The pointer goes into r.texts, so it holds just as long as the recorder lives and its
// texts do not change.
const RecordedText* menu_style_text(const UiRecorder& r, std::string_view text) {
    auto it = std::find_if(r.texts.begin(), r.texts.end(), [&](const RecordedText& t) { return t.text == text; });
    return it == r.texts.end() ? nullptr : &*it;
}

// The corner overlay's inputs, with an admin menu that can be opened.
struct MenuStyleCorner {
    menu::AdminMenuModel model;
    menu::AdminMenuActions actions;
    std::optional<quarn_render::LightingPreset> preset;
    quarn_render::SceneLighting lighting;
    bool day_cycle = true;
    quarn_render::RenderView view = quarn_render::RenderView::Shaded;

    // Builds the overlay afresh and emits it with no click registered. The layout's size and
    // max_height are passed separately, so a caller that shrinks the screen has to pass a matching
    // height too.
    UiRecorder draw(Vec2 screen, const std::optional<OverlayMessage>& message, bool admin_open, float max_height) {
        UiLayout ui(screen);
        std::optional<OpenAdminMenu> admin;
        if (admin_open)
            admin.emplace(OpenAdminMenu{model, actions});
        menu_hint_and_admin(ui, {0, 0}, message, admin, max_height, preset, lighting, day_cycle, view);
        UiRecorder r;
        ui.emit(r);
        return r;
    }
};

TEST(MenuStyleCornerOverlay, ShowsExactlyOneOfMessageAdminMenuAndHint) {
    const OverlayMessage message{"ECOLOGY SHOWCASE", "keys: P pause", "status: 3 creatures"};
    struct Case {
        bool message;
        bool admin;
        bool shows_message, shows_admin, shows_hint;
    };
    // A message wins over an open admin menu, as the first row shows with both set; the hint
    // appears when neither is there.
    for (const Case& c : {Case{true, true, true, false, false}, Case{true, false, true, false, false},
                          Case{false, true, false, true, false}, Case{false, false, false, false, true}}) {
        MenuStyleCorner corner;
        UiRecorder r = corner.draw({1280, 720}, c.message ? std::optional(message) : std::nullopt, c.admin, 600);
        SCOPED_TRACE(testing::Message() << c.message << c.admin);
        EXPECT_EQ(menu_style_text(r, "ECOLOGY SHOWCASE") != nullptr, c.shows_message);
        EXPECT_EQ(menu_style_text(r, "QUARN ADMIN") != nullptr, c.shows_admin);
        EXPECT_EQ(!r.scroll_areas.empty(), c.shows_admin);
        EXPECT_EQ(menu_style_text(r, "F10  menu & controls") != nullptr, c.shows_hint);
        if (c.shows_message) {
            ASSERT_EQ(r.texts.size(), 3u);
            EXPECT_TRUE(r.buttons.empty());
            EXPECT_TRUE(r.fills.empty());
            const float sizes[] = {20, 14, 12};
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(r.texts[i].size, sizes[i]);
                EXPECT_EQ(r.texts[i].color, kWhite);
            }
            EXPECT_EQ(r.texts[0].rect.min, (Vec2{12, 12}));
            EXPECT_EQ(r.texts[2].text, "status: 3 creatures");
        }
    }
}

bool menu_style_overlap(const Rect& a, const Rect& b) {
    return a.min.x < b.right() && b.min.x < a.right() && a.min.y < b.bottom() && b.min.y < a.bottom();
}

// Rows that run out of room wrap onto new lines: at the window's default size and at a small one
// every button keeps its label's width inside the screen, and no button or label lies over another.
TEST(MenuStyleCornerOverlay, TheAdminMenuWrapsInsteadOfSqueezing) {
    for (const Vec2 screen : {Vec2{1280, 720}, Vec2{1024, 768}, Vec2{800, 600}, Vec2{320, 200}}) {
        SCOPED_TRACE(testing::Message() << screen.x << " x " << screen.y);
        MenuStyleCorner corner;
        const UiRecorder r = corner.draw(screen, std::nullopt, true, admin_menu_max_height(screen.y, 1.0f));
        // Guards against a pass on an empty recording, where the loops below would check nothing.
        ASSERT_GT(r.buttons.size(), 40u);
        for (std::size_t i = 0; i < r.buttons.size(); ++i) {
            const RecordedButton& b = r.buttons[i];
            SCOPED_TRACE(b.label);
            EXPECT_GE(b.rect.size.x, r.measure_text(b.label, menu::kButtonLabelSize).x);
            EXPECT_GE(b.rect.min.x, 0.0f);
            EXPECT_LE(b.rect.right(), screen.x);
            for (std::size_t k = i + 1; k < r.buttons.size(); ++k)
                EXPECT_FALSE(menu_style_overlap(b.rect, r.buttons[k].rect)) << r.buttons[k].label;
            for (const RecordedText& t : r.texts) {
                // Zero-width texts are left out: one at x 5 inside a button spanning 0..10 would
                // count as an overlap, since 0 < 5 and 5 < 10 both hold.
                if (t.rect.size.x > 0) {
                    EXPECT_FALSE(menu_style_overlap(b.rect, t.rect)) << t.text;
                }
            }
        }
    }
}

// The admin menu window holds its two columns side by side at the window's default size as at a
// large one: the lighting column starts at the admin panel's top, right of everything the panel
// draws, and all of it lies inside the window, its help lines wrapped to the room left.
TEST(MenuStyleCornerOverlay, TheAdminMenusColumnsSitSideBySideAtTheDefaultWindow) {
    for (const Vec2 screen : {Vec2{1280, 720}, Vec2{1920, 1080}}) {
        SCOPED_TRACE(testing::Message() << screen.x << " x " << screen.y);
        MenuStyleCorner corner;
        corner.model.export_status = "Copied 61 lines to the clipboard (also saved to /tmp/quarn-debug-report.txt)";
        const UiRecorder r = corner.draw(screen, std::nullopt, true, admin_menu_max_height(screen.y, 1.0f));
        // The recording does not mark columns, so the test splits it by order: texts before the
        // "Lighting" heading and buttons before the pause button count as the admin panel's, the
        // rest as the lighting column's. The split holds while these two come first in their
        // column.
        const auto heading = std::find_if(r.texts.begin(), r.texts.end(),
                                          [](const RecordedText& t) { return t.text == "Lighting"; });
        const auto pause = std::find_if(r.buttons.begin(), r.buttons.end(), [](const RecordedButton& b) {
            return b.label == "Pause day/night cycle" || b.label == "Resume day/night cycle";
        });
        ASSERT_NE(heading, r.texts.end());
        ASSERT_NE(pause, r.buttons.end());
        const RecordedText* title = menu_style_text(r, "QUARN ADMIN");
        ASSERT_NE(title, nullptr);
        float admin_right = 0;
        for (auto t = r.texts.begin(); t != heading; ++t)
            admin_right = std::max(admin_right, t->rect.right());
        for (auto b = r.buttons.begin(); b != pause; ++b)
            admin_right = std::max(admin_right, b->rect.right());
        EXPECT_LT(heading->rect.min.y, title->rect.bottom()) << "the column starts beside the panel's title";
        for (auto t = heading; t != r.texts.end(); ++t) {
            SCOPED_TRACE(t->text);
            EXPECT_GE(t->rect.min.x, admin_right);
            EXPECT_LE(t->rect.right(), screen.x);
            EXPECT_GE(t->rect.size.x, r.measure_text(t->text, t->size).x) << "a whole line, not a clipped one";
        }
        for (auto b = pause; b != r.buttons.end(); ++b) {
            SCOPED_TRACE(b->label);
            EXPECT_GE(b->rect.min.x, admin_right);
            EXPECT_LE(b->rect.right(), screen.x);
        }
        // Every word of the long help line is shown, on as many lines as it takes.
        std::string quality;
        // Joins the wrapped help line again: it starts at the text beginning "Quality: Off", then
        // takes size 12 texts until the joined string ends in a full stop, so later texts of that
        // size are not added. One space goes back in at each line break.
        for (auto t = heading; t != r.texts.end(); ++t)
            if (t->text.starts_with("Quality: Off") || (!quality.empty() && quality.back() != '.' && t->size == 12))
                quality += (quality.empty() ? "" : " ") + t->text;
        EXPECT_EQ(quality, "Quality: Off = flat ambient, Low = skylight only, Medium / High = bounce light with "
                           "fewer / more rays.");
    }
}

TEST(MenuStyleCornerOverlay, HintSitsInItsPaddedBoxInTheCorner) {
    MenuStyleCorner corner;
    UiRecorder r = corner.draw({1280, 720}, std::nullopt, false, 600);
    ASSERT_EQ(r.texts.size(), 1u);
    ASSERT_EQ(r.fills.size(), 1u);
    // 20 characters at 13 px measure 130 x 13; the box pads them 10/10/6/6 and sits 12 from the corner.
    EXPECT_EQ(r.texts[0].text, "F10  menu & controls");
    EXPECT_EQ(r.texts[0].size, 13);
    EXPECT_EQ(r.texts[0].color, kWhite);
    EXPECT_EQ(r.texts[0].rect, (Rect{{22, 18}, {130, 13}}));
    EXPECT_EQ(r.fills[0].color, (Rgba{16, 20, 28, 140}));
    EXPECT_EQ(r.fills[0].rect, (Rect{{12, 12}, {150, 25}}));
}

TEST(MenuStyleCornerOverlay, MaximumHeightsFollowTheLogicalWindowHeight) {
    struct Case {
        float physical_height, scale, admin, pause;
    };
    // The figures fit a logical height of physical / scale, less 24 but at least 100 for the admin
    // menu, and less 60 but at least 160 for the pause menu. So 1080 at scale 1.5 is 720 and gives
    // 696 and 660, while 100 would leave 76 and 40 and gets both floors. 124 and 220 land exactly
    // on a floor: 124 - 24 = 100 and 220 - 60 = 160.
    for (const Case& c : {Case{124, 1, 100, 160}, Case{248, 2, 100, 160}, Case{220, 1, 196, 160},
                          Case{720, 1, 696, 660}, Case{1080, 1.5f, 696, 660}, Case{100, 1, 100, 160}}) {
        EXPECT_FLOAT_EQ(admin_menu_max_height(c.physical_height, c.scale), c.admin) << c.physical_height;
        EXPECT_FLOAT_EQ(esc_menu::pause_menu_max_height(c.physical_height, c.scale), c.pause) << c.physical_height;
    }
}

TEST(MenuStyleCornerOverlay, AShortWindowScrollsTheAdminMenuWithinItsMaximum) {
    MenuStyleCorner corner;
    const float max_height = admin_menu_max_height(124, 1);
    UiRecorder r = corner.draw({1280, 124}, std::nullopt, true, max_height);
    ASSERT_EQ(r.scroll_areas.size(), 1u);
    EXPECT_EQ(r.scroll_areas[0].min, (Vec2{12, 12}));
    EXPECT_EQ(r.scroll_areas[0].size.y, 100);
    // The content runs on below the area: the controls table's last line is far beneath it.
    const RecordedText* last = menu_style_text(r, "Copy a debug report to the clipboard");
    // The recorder keeps texts that lie outside the scroll area, which lets the test find this
    // line. The area ends at 12 + 100 = 112, so the line must start beyond y 612.
    ASSERT_NE(last, nullptr);
    EXPECT_GT(last->rect.min.y, r.scroll_areas[0].bottom() + 500);
}

// The label is formatted before emit runs the click, so the frame that takes the click still shows
// the old value: frame 0 draws "Value 30" and leaves 20, and frame 1, without a click, draws
// "Value 20".
TEST(MenuStyleRows, StepRowChangesTheValueInTheFrameAndShowsItInTheNext) {
    float value = 30;
    std::vector<std::string> shown;
    for (int frame = 0; frame < 2; ++frame) {
        UiLayout ui({800, 600});
        menu::step_row(ui, value, -10, 10, fmt::format("Value {:.0f}", value));
        UiRecorder r;
        if (frame == 0)
            r.click("-");
        ui.emit(r);
        ASSERT_EQ(r.texts.size(), 1u);
        shown.push_back(r.texts[0].text);
        EXPECT_EQ(r.texts[0].size, 13);
        EXPECT_EQ(r.texts[0].color, kWhite);
        if (frame == 0) {
            EXPECT_EQ(value, 20);
            // "-" then "+" in a box padded 6 left and right, then the label; buttons pad 20/10.
            ASSERT_EQ(r.buttons.size(), 2u);
            // One character at 14 px is 7 wide, so a button is 7 + 40 = 47 by 14 + 20 = 34. The
            // second starts 6 further on at 53 and ends at 100, and the label follows at 106.
            EXPECT_EQ(r.buttons[0].rect, (Rect{{0, 0}, {47, 34}}));
            EXPECT_EQ(r.buttons[1].rect, (Rect{{53, 0}, {47, 34}}));
            EXPECT_EQ(r.texts[0].rect.min, (Vec2{106, 0}));
        }
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Value 30", "Value 20"}));
}

// Down multiplies by 0.8 and up has to undo it, a factor of 1.25: 12.5 goes to 10 and back to
// 12.5. A pair such as 0.8 and 1.2 would leave 0.96 of the start after one round.
TEST(MenuStyleRows, RatioDownThenUpReturnsTheFactor) {
    for (float start : {1.0f, 0.37f, 12.5f}) {
        float factor = start;
        for (const char* label : {"-", "+"}) {
            UiLayout ui({800, 600});
            menu::scale_row(ui, factor, "Exposure");
            UiRecorder r;
            r.click(label);
            ui.emit(r);
            if (std::string_view(label) == "-") {
                EXPECT_NEAR(factor, start * 0.8f, start * 1e-6f);
            }
        }
        EXPECT_NEAR(factor, start, start * 1e-6f);
    }
}

TEST(MenuStyleRows, HeadingAndMutedTextUseTheirColours) {
    UiLayout ui({800, 600});
    ui.column([&] {
        menu::section_heading(ui, "Water", menu::kHeadingPadding);
        menu::muted_text(ui, "help", 12);
    });
    UiRecorder r;
    ui.emit(r);
    ASSERT_EQ(r.texts.size(), 2u);
    // "Water" is 5 characters at 15 px, so 37.5 wide. It starts 6 down and ends at 21, and the
    // help text begins another 6 below, at 27.
    EXPECT_EQ(r.texts[0].rect, (Rect{{0, 6}, {37.5f, 15}}));
    EXPECT_EQ(r.texts[0].color, (Rgba{120, 190, 255, 255}));
    EXPECT_EQ(r.texts[1].rect.min, (Vec2{0, 27}));
    EXPECT_EQ(r.texts[1].color, (Rgba{160, 170, 185, 255}));
    EXPECT_EQ(r.texts[1].size, 12);
}

TEST(MenuStyleButtonLook, StatesBrightenAndDimInLinearLight) {
    // Worked by hand: 54 decodes to 0.03689; x1.2 encodes to 59.3, x0.8 to 47.9. White at 0.6
    // encodes to 203.4, at 0.75 to 224.6; 100 x4 encodes to 189.1 and 200 x4 clamps to 255.
    struct Case {
        ButtonState state;
        ButtonLook look;
    };
    // The fill alone tells Normal, Hovered and Pressed apart (54, 59, 48); Focused keeps the
    // Normal fill and differs from it in border and label.
    for (const Case& c : {Case{ButtonState::Normal, {{54, 54, 54, 255}, {31, 31, 31, 255}, {203, 203, 203, 255}}},
                          Case{ButtonState::Hovered, {{59, 59, 59, 255}, {225, 225, 225, 255}, {255, 255, 255, 255}}},
                          Case{ButtonState::Pressed, {{48, 48, 48, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}},
                          Case{ButtonState::Focused, {{54, 54, 54, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}}})
        EXPECT_EQ(menu_button_look(c.state), c.look) << static_cast<int>(c.state);
    // Alpha passes through unscaled, 77 in and 77 out, and a channel of 0 stays 0 whatever the
    // factor.
    EXPECT_EQ(scale_in_linear_light({200, 100, 0, 77}, 4), (Rgba{255, 189, 0, 77}));
}

// A menu button drawn by the toolkit: the colours of its vertices in each state.
class MenuStyleToolkitButton : public ::testing::Test {
protected:
    // Declared before ui because members are initialised in declaration order and ui is built from
    // it.
    std::shared_ptr<quarn_gpu::testsupport::FakeDevice> device = std::make_shared<quarn_gpu::testsupport::FakeDevice>();
    Ui ui{device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1};

    // One toolkit frame of the tree `build` makes at (100, 100); the colours of its vertices.
    template <class F>
    std::vector<std::uint32_t> frame_of(std::optional<Vec2> cursor, bool pressed, F&& build) {
        // Input goes in at begin_frame and the vertices come out of end_frame, with the tree built
        // and drawn in between. pressed is the button's state during this frame, not a click:
        // callers make a click from a pressed frame followed by a released one.
        UiInput input;
        input.logical_size = {400, 300};
        input.cursor = cursor;
        input.buttons[0] = pressed;
        ui.begin_frame(input);
        UiLayout layout({400, 300});
        ui_fixed_box(layout, 100, 100, [&] { build(layout); });
        ui.draw(layout);
        std::vector<std::uint32_t> colors;
        for (const auto& list : ui.end_frame().lists)
            for (const auto& v : list.vertices)
                colors.push_back(v.color);
        return colors;
    }
    std::vector<std::uint32_t> frame(std::optional<Vec2> cursor, bool pressed) {
        return frame_of(cursor, pressed, [](UiLayout& l) { menu::menu_button(l, "Resume", [] {}); });
    }
};

// Red goes in the lowest byte and alpha in the highest: {255, 189, 0, 77} packs to 0x4D00BDFF. The
// channels are widened to unsigned 32 bits first, since a promoted int shifted left by 24 could
// reach the sign bit.
std::uint32_t menu_style_packed(Rgba c) {
    return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 | std::uint32_t{c.a} << 24;
}

TEST_F(MenuStyleToolkitButton, DrawsFillBorderAndLabelOfItsState) {
    struct Case {
        std::optional<Vec2> cursor;
        bool pressed;
        ButtonState state;
    };
    const Vec2 over{110, 110};
    for (const Case& c : {Case{std::nullopt, false, ButtonState::Normal}, Case{over, false, ButtonState::Hovered},
                          Case{over, true, ButtonState::Pressed}}) {
        // The toolkit learns of the cursor one frame late; the second frame shows the state.
        frame(c.cursor, c.pressed);
        const std::vector<std::uint32_t> colors = frame(c.cursor, c.pressed);
        const ButtonLook look = menu_button_look(c.state);
        auto count = [&](Rgba color) { return std::count(colors.begin(), colors.end(), menu_style_packed(color)); };
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_GT(count(look.fill), 0);
        EXPECT_GT(count(look.border), 0);
        EXPECT_GT(count(look.label), 0);
        // The three fills differ, so a count of zero for the others shows that the button is in
        // one state alone. Labels could not serve here, as Hovered and Pressed share a white one.
        for (ButtonState other : {ButtonState::Normal, ButtonState::Hovered, ButtonState::Pressed})
            if (other != c.state) {
                EXPECT_EQ(count(menu_button_look(other).fill), 0) << static_cast<int>(other);
            }
        // The cases share one ui, so a frame without cursor or press clears the state before the
        // next one.
        frame(std::nullopt, false);
    }
}

} // namespace

namespace {

TEST_F(MenuStyleToolkitButton, RepeatedLabelsAreButtonsOfTheirOwn) {
    int first = 0, second = 0;
    auto run = [&](Vec2 cursor, bool pressed) {
        frame_of(cursor, pressed, [&](UiLayout& layout) {
            layout.row([&] {
                menu::menu_button(layout, "-", [&] { ++first; });
                menu::menu_button(layout, "-", [&] { ++second; });
            });
        });
    };
    // The second "-" spans x 147..194: press and release over it.
    const Vec2 over_second{170, 110};
    // Two idle frames let the hover settle, then a pressed and a released frame make the click;
    // the last frame shows that it is not counted again. An identity taken from the label alone
    // would mix up the two buttons.
    for (bool pressed : {false, false, true, false, false})
        run(over_second, pressed);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// Both clicks are registered up front, yet emit runs the actions as it walks the tree, so a hook
// placed between two buttons runs between their actions.
TEST(MenuStyleRows, EmitHooksRunBetweenTheClicksAroundThem) {
    std::vector<std::string> order;
    UiLayout ui({400, 300});
    ui.list(Axis::Vertical, 5, CrossAlign::Start, false, [&] {
        ui.button("a", 14, [&] { order.push_back("a"); });
        ui.on_emit([&] { order.push_back("hook"); });
        ui.button("b", 14, [&] { order.push_back("b"); });
    });
    UiRecorder r;
    r.click("a");
    r.click("b");
    ui.emit(r);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "hook", "b"}));
    // The hook takes no room: "b" follows "a" after one spacing.
    ASSERT_EQ(r.buttons.size(), 2u);
    EXPECT_EQ(r.buttons[1].rect.min.y, r.buttons[0].rect.bottom() + 5);
}

} // namespace

namespace {

TEST_F(MenuStyleToolkitButton, ButtonsInsideAScrollAreaTakeTheirClicks) {
    std::vector<int> clicks(5, 0);
    auto run = [&](Vec2 cursor, bool pressed) {
        frame_of(cursor, pressed, [&](UiLayout& layout) {
            // The limit is on height alone: the area shows y 100 to 180, while five buttons of 34
            // need 170.
            layout.constrained({{}, {kUnbounded, 80}}, [&] {
                layout.scroll("menu-style-list", [&] {
                    // The index is captured by value, because the action runs after the loop has
                    // ended and i is gone.
                    layout.column([&] {
                        for (int i = 0; i < 5; ++i)
                            menu::menu_button(layout, "key", [&clicks, i] { ++clicks[static_cast<std::size_t>(i)]; });
                    });
                });
            });
        });
    };
    // Menu buttons at 14 px are 34 high: the second one spans y 134..168 and is half visible.
    for (bool pressed : {false, false, true, false})
        run({110, 150}, pressed);
    // The fourth lies below the area's 80 px: a press there reaches nothing.
    for (bool pressed : {false, false, true, false})
        run({110, 100 + 3 * 34 + 17}, pressed);
    // Button i starts at 100 + 34 · i, so y 150 falls on index 1 (134..168). The second press, at
    // y 219, falls where index 3 would be (202..236), past the area's end at 180, and must not
    // count.
    EXPECT_EQ(clicks, (std::vector<int>{0, 1, 0, 0, 0}));
}

} // namespace
