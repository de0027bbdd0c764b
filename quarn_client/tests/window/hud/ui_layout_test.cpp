/*
 * Checks where the layout puts things, without a toolkit or a GPU. Each test describes a small
 * interface in a UiLayout, emits it into a UiRecorder and compares the recorded rectangles with
 * numbers worked out by hand. The recorder also plays the user: a scroll offset or a click is set
 * on it before the emit and takes effect during it. Text comes out half its size wide per
 * character, so "abcd" at 10 measures 20 by 10, which makes the expected values exact.
 */
#include <gtest/gtest.h>

#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>

namespace {

using namespace quarn_client::window::hud;

constexpr Rgba kLayoutRed{255, 0, 0, 255};

TEST(UiLayout, ColumnSpacesItemsAndAlignsThemAcross) {
    UiLayout ui({400, 300});
    // The widest item sets the width of 100, so the 40 wide fill starts at (100 - 40) / 2 = 30 and
    // the text at 40. Downwards, 10 + 6 gives 16 and 16 + 20 + 6 gives 42.
    ui.list(Axis::Vertical, 6, CrossAlign::Center, false, [&] {
        ui.fill(kLayoutRed, {100, 10});
        ui.fill(kLayoutRed, {40, 20});
        ui.text("abcd", 10, kWhite);
    });
    UiRecorder r;
    ui.emit(r);
    ASSERT_EQ(r.fills.size(), 2u);
    EXPECT_EQ(r.fills[0].rect, (Rect{{0, 0}, {100, 10}}));
    EXPECT_EQ(r.fills[1].rect, (Rect{{30, 16}, {40, 20}}));
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0].rect, (Rect{{40, 42}, {20, 10}}));
}

TEST(UiLayout, ARowOutOfRoomWrapsOntoANewLine) {
    UiLayout ui({250, 300});
    // Two fills and a gap take 205; a third would need 310 of the 250 there are, so it starts a
    // new line. The first line is 20 high, which centres its 10 high fill at y = 5 and puts the
    // next line at 20 + 5 = 25.
    ui.list(Axis::Horizontal, 5, CrossAlign::Center, false, [&] {
        ui.fill(kLayoutRed, {100, 10});
        ui.fill(kLayoutRed, {100, 20});
        ui.fill(kLayoutRed, {100, 10});
        ui.fill(kLayoutRed, {300, 10});  // wider than any line: alone on its own, at the width there is
        ui.text("ab", 10, kWhite);
    });
    UiRecorder r;
    ui.emit(r);
    ASSERT_EQ(r.fills.size(), 4u);
    EXPECT_EQ(r.fills[0].rect, (Rect{{0, 5}, {100, 10}}));
    EXPECT_EQ(r.fills[1].rect, (Rect{{105, 0}, {100, 20}}));
    EXPECT_EQ(r.fills[2].rect, (Rect{{0, 25}, {100, 10}}));
    EXPECT_EQ(r.fills[3].rect, (Rect{{0, 40}, {250, 10}}));
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0].rect, (Rect{{0, 55}, {10, 10}}));
}

TEST(UiLayout, AClipSurroundsWhatItHoldsAndMovesNothing) {
    UiLayout ui({200, 100});
    ui.clip({{10, 20}, {30, 40}}, [&] {
        // Positions inside the clip still count from the layout's corner and not from the clip's.
        ui.fixed(15, 25, [&] { ui.text("much too long", 10, kWhite); });
        ui.fixed(50, 70, [&] { ui.fill(kLayoutRed, {5, 5}); });
    });
    ui.fixed(0, 0, [&] { ui.fill(kLayoutRed, {1, 1}); });
    UiRecorder r;
    ui.emit(r);
    ASSERT_EQ(r.clips.size(), 1u);
    EXPECT_EQ(r.clips[0].rect, (Rect{{10, 20}, {30, 40}}));
    // The ranges are half open indexes into the recorded texts and fills. The fill placed after
    // the clip has index 1 and so lies outside it.
    EXPECT_EQ(r.clips[0].texts_begin, 0u);
    EXPECT_EQ(r.clips[0].texts_end, 1u);
    EXPECT_EQ(r.clips[0].fills_begin, 0u);
    EXPECT_EQ(r.clips[0].fills_end, 1u);
    ASSERT_EQ(r.texts.size(), 1u);
    // Thirteen characters of 5 make 65, past the clip's right edge at 40: the clip neither
    // shortens nor wraps the text.
    EXPECT_EQ(r.texts[0].rect, (Rect{{15, 25}, {65, 10}}));
    ASSERT_EQ(r.fills.size(), 2u);
    EXPECT_EQ(r.fills[0].rect, (Rect{{50, 70}, {5, 5}}));
}

TEST(UiLayout, FilledBoxGrowsPastItsMinimumToHoldItsContent) {
    struct Case {
        Vec2 min;
        Vec2 content;
        Vec2 size;
    };
    // On each axis the larger of minimum and content wins, as 30 by 40 in the third case, up to
    // the space there is: 900 becomes 400.
    for (const Case& c : {Case{{50, 50}, {10, 10}, {50, 50}}, Case{{0, 0}, {30, 12}, {30, 12}},
                          Case{{20, 40}, {30, 12}, {30, 40}}, Case{{900, 10}, {0, 0}, {400, 10}}}) {
        UiLayout ui({400, 300});
        ui.fill(kLayoutRed, c.min, [&] { ui.fill(kWhite, c.content); });
        UiRecorder r;
        ui.emit(r);
        ASSERT_EQ(r.fills.size(), 2u);
        // The box is recorded before its content, so index 0 is the outer one.
        EXPECT_EQ(r.fills[0].rect.size, c.size);
    }
}

TEST(UiLayout, ConstrainedBoxLimitsItsChild) {
    UiLayout ui({400, 300});
    ui.row([&] {
        // Forty characters would be 200 wide and are held to 80. The empty fill beside it is
        // raised to the minimum of 60 by 30 and starts where the first box ends, at x = 80.
        ui.constrained({{60, 0}, {80, 20}}, [&] { ui.text(std::string(40, 'x'), 10, kWhite); });
        ui.constrained({{60, 30}, {80, 40}}, [&] { ui.fill(kLayoutRed, {}); });
    });
    UiRecorder r;
    ui.emit(r);
    EXPECT_EQ(r.texts[0].rect, (Rect{{0, 0}, {80, 10}}));
    EXPECT_EQ(r.fills[0].rect, (Rect{{80, 0}, {60, 30}}));
}

TEST(UiLayout, ScrollAreaIsAtMostTheHeightItIsGivenAndShiftsItsContent) {
    UiLayout ui({400, 300});
    ui.constrained({{}, {200, 100}}, [&] {
        ui.scroll("list", [&] {
            ui.column([&] {
                for (int i = 0; i < 10; ++i)
                    ui.fill(kLayoutRed, {50, 30});
            });
        });
    });
    UiRecorder r;
    // The recorder supplies the offset, so it has to be set before the emit.
    r.scroll_offset = 45;
    ui.emit(r);
    ASSERT_EQ(r.scroll_areas.size(), 1u);
    // The content is 300 high and cut to 100, while the width shrinks to the content's 50 and does
    // not fill the 200 allowed.
    EXPECT_EQ(r.scroll_areas[0], (Rect{{0, 0}, {50, 100}}));
    ASSERT_EQ(r.fills.size(), 10u);
    // The third row starts at 60 and is shifted up to 15. Rows moved wholly or partly out of sight
    // are recorded as well, so all ten are there.
    EXPECT_EQ(r.fills[2].rect.min, (Vec2{0, 60 - 45}));
}

TEST(UiLayout, ButtonClickRunsItsActionOnce) {
    int resumed = 0, quit = 0;
    UiRecorder r;
    // Asked for once before two frames: the first emit uses it up, so the second runs no action.
    r.click("Resume");
    for (int frame = 0; frame < 2; ++frame) {
        UiLayout ui({400, 300});
        ui.align({0.5f, 0.5f}, [&] {
            ui.column([&] {
                ui.button("Resume", 16, [&] { ++resumed; });
                ui.button("Quit", 16, [&] { ++quit; });
            });
        });
        ui.emit(r);
    }
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(quit, 0);
    // Two buttons in each of two frames; the first two entries belong to the first frame.
    ASSERT_EQ(r.buttons.size(), 4u);
    EXPECT_TRUE(r.buttons[0].clicked);
    // "Resume" at 16: 48 wide plus 8 each side; "Quit" 32 plus 16; the column is 64 wide.
    EXPECT_EQ(r.buttons[0].rect, (Rect{{168, 126}, {64, 24}}));
    // Two buttons of 24 make a column 48 high, centred at (300 - 48) / 2 = 126, so the second
    // starts at 150. The narrower one keeps the column's left edge, (400 - 64) / 2 = 168.
    EXPECT_EQ(r.buttons[1].rect, (Rect{{168, 150}, {48, 24}}));
}

TEST(UiLayout, FixedBoxPlacesItsContentAtAnAbsolutePoint) {
    UiLayout ui({400, 300});
    // The alignment would push its child to the bottom right corner; the fixed box must keep its
    // own point all the same, fractions included.
    ui.align({1, 1}, [&] { ui_fixed_box(ui, 12.5f, 40, [&] { ui.image({7}, {10, 10}, kWhite); }); });
    UiRecorder r;
    ui.emit(r);
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0].rect, (Rect{{12.5f, 40}, {10, 10}}));
    EXPECT_EQ(r.images[0].texture, TextureHandle{7});
}

} // namespace
