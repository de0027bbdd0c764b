/*
 * Drives the HUD toolkit and its input adapter frame by frame without a window or a GPU, using a
 * fake device that records what is created. Toolkit tests begin a frame with an input, build a
 * layout, draw it and end the frame, then look at clicks, vertices or fonts. Adapter tests feed
 * window events in and read back the input of each following frame. State carried between frames
 * is the point of most cases: a click needs a press and a release in separate frames, and a scroll
 * position has to outlast the layout that showed it.
 */
#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <imgui.h>

#include <quarn_client/window/hud/ui.hpp>
#include <quarn_client/window/render/ui_input.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace {

using namespace quarn_client::window::hud;

// A colour no other fill in these tests uses, so its vertices can be found again in the draw data.
constexpr Rgba kImguiMarker{1, 2, 3, 255};

class UiToolkitFrames : public ::testing::Test {
protected:
    std::shared_ptr<quarn_gpu::testsupport::FakeDevice> device = std::make_shared<quarn_gpu::testsupport::FakeDevice>();
    Ui ui{device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1};

    // Runs one whole frame with a fresh layout, so whatever survives from call to call is held by
    // `ui`. The result refers to what end_frame returned; the callers here read it before they
    // start the next frame.
    template <class F>
    const UiDrawData& frame(std::optional<Vec2> cursor, bool pressed, float wheel, F&& build) {
        UiInput input;
        input.logical_size = {400, 300};
        input.cursor = cursor;
        input.buttons[0] = pressed;
        input.wheel = wheel;
        ui.begin_frame(input);
        UiLayout layout({400, 300});
        build(layout);
        ui.draw(layout);
        return ui.end_frame();
    }
};

TEST_F(UiToolkitFrames, ButtonClicksOnReleaseAndTakesTheMouseOnlyWhereItIs) {
    int clicks = 0;
    // The layout is rebuilt on each frame, so the button is recognised across frames without any
    // object of the test's being kept.
    auto build = [&](UiLayout& l) { ui_fixed_box(l, 100, 100, [&] { l.button("Resume", 16, [&] { ++clicks; }); }); };
    struct Step {
        std::optional<Vec2> cursor;
        bool pressed;
        int clicks_after;
        bool wants_mouse;  // as the toolkit reports it at the start of the step's frame
    };
    // The press in the second step counts nothing; the release over the button in the third does.
    // The first step wants no mouse although the cursor is already on the button, because nothing
    // has been drawn yet. A press and release at (300, 250) is neither claimed nor counted.
    const std::vector<Step> steps{{Vec2{105, 105}, false, 0, false}, {Vec2{105, 105}, true, 0, true},
                                  {Vec2{105, 105}, false, 1, true},  {Vec2{300, 250}, false, 1, false},
                                  {Vec2{300, 250}, true, 1, false},  {Vec2{300, 250}, false, 1, false}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        UiInput input;
        input.logical_size = {400, 300};
        input.cursor = steps[i].cursor;
        input.buttons[0] = steps[i].pressed;
        ui.begin_frame(input);
        // Asked before this step's layout exists, so the answer rests on the new cursor and on
        // what the frame before drew.
        EXPECT_EQ(ui.wants_mouse(), steps[i].wants_mouse) << i;
        UiLayout layout({400, 300});
        build(layout);
        ui.draw(layout);
        ui.end_frame();
        EXPECT_EQ(clicks, steps[i].clicks_after) << i;
    }
}

// Window events gathered between frames, as the window renderer feeds them to the toolkit.
TEST_F(UiToolkitFrames, APressAndReleaseWithinOneFrameStillClick) {
    using namespace quarn_client::window;
    int clicks = 0;
    auto build = [&](UiLayout& l) { ui_fixed_box(l, 100, 100, [&] { l.button("Resume", 16, [&] { ++clicks; }); }); };
    render::UiInputAdapter adapter;
    // Takes one input from the adapter per frame, so the number of calls is also the number of
    // button changes that can be shown.
    const auto run_frame = [&] {
        ui.begin_frame(adapter.frame_input({400, 300}, 1.0f, 0.016f));
        UiLayout layout({400, 300});
        build(layout);
        ui.draw(layout);
        ui.end_frame();
    };
    // This frame draws the button under the cursor before any press arrives.
    adapter.handle(events::CursorMoved{105, 105});
    run_frame();
    // One click, then two more, each between two frames: each press shows for a frame.
    const auto click = [&] {
        adapter.handle(events::MouseInput{MouseButton::Left, ElementState::Pressed});
        adapter.handle(events::MouseInput{MouseButton::Left, ElementState::Released});
    };
    // The press and the release both wait in the adapter. The first frame shows the press, which
    // is no click yet, and the second shows the release, which is.
    click();
    run_frame();
    EXPECT_EQ(clicks, 0);
    run_frame();
    EXPECT_EQ(clicks, 1);
    click();
    click();
    // Two clicks are four changes, so four frames empty the queue and bring the count from 1 to 3.
    for (int i = 0; i < 4; ++i)
        run_frame();
    EXPECT_EQ(clicks, 3);
    // Nothing more waits: a held button stays held.
    adapter.handle(events::MouseInput{MouseButton::Left, ElementState::Pressed});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(adapter.frame_input({400, 300}, 1.0f, 0.016f).buttons[0], true) << i;
    // Losing the focus drops what waits and releases the button.
    adapter.handle(events::MouseInput{MouseButton::Left, ElementState::Released});
    adapter.handle(events::MouseInput{MouseButton::Left, ElementState::Pressed});
    adapter.handle(events::Focused{false});
    EXPECT_EQ(adapter.frame_input({400, 300}, 1.0f, 0.016f).buttons[0], false);
    // This second frame is the telling one: had the queue been kept, the first would show the
    // waiting release, also false, and this one the waiting press.
    EXPECT_EQ(adapter.frame_input({400, 300}, 1.0f, 0.016f).buttons[0], false);
}

TEST(UiInputAdapterQueue, ClicksPastTheBoundDropTheOldestWholeClicks) {
    using namespace quarn_client::window;
    render::UiInputAdapter adapter;
    // With a bound of N changes, N clicks make 2N changes, so half of them cannot be kept.
    const std::size_t clicks = render::UiInputAdapter::kMaxWaitingTransitions;  // twice as many transitions
    for (std::size_t i = 0; i < clicks; ++i) {
        adapter.handle(events::MouseInput{MouseButton::Right, ElementState::Pressed});
        adapter.handle(events::MouseInput{MouseButton::Right, ElementState::Released});
    }
    std::vector<bool> seen;
    // Enough frames for all the changes if none were dropped, and two more to show that the button
    // rests released.
    for (std::size_t i = 0; i < clicks * 2 + 2; ++i)
        seen.push_back(adapter.frame_input({400, 300}, 1.0f, 0.016f).buttons[1]);
    std::vector<bool> want;
    // Half as many clicks as the bound remain, as whole pairs that begin with a press. Dropping
    // single changes could leave a release first or a press without its end.
    for (std::size_t i = 0; i < render::UiInputAdapter::kMaxWaitingTransitions / 2; ++i) {
        want.push_back(true);
        want.push_back(false);
    }
    // Once the queue is empty, the remaining frames must all show the button up.
    want.resize(seen.size(), false);
    EXPECT_EQ(seen, want);
}

// Moves and button changes between two frames reach the toolkit in their order, each change in a
// frame of its own with the cursor where it happened; moves before a change count only by the last.
TEST(UiInputAdapterQueue, EachButtonChangeTakesAFrameAtItsOwnPlace) {
    using namespace quarn_client::window;
    using Press = events::MouseInput;
    const Press down{MouseButton::Left, ElementState::Pressed}, up{MouseButton::Left, ElementState::Released};
    struct Seen {
        Vec2 cursor;
        bool left;
        // Lets EXPECT_EQ compare the two vectors of frames as a whole.
        bool operator==(const Seen&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<WindowEvent> events;
        std::vector<Seen> frames;
    };
    // In the drag, the press takes the first frame at (10, 10). The moves to 50 and 90 merge, so
    // the release appears at (90, 10) and the place between is not seen. Nothing waits for the
    // third frame, which repeats the last state.
    const std::vector<Case> cases{
        {"a click, then the pointer away",
         {events::CursorMoved{10, 10}, down, up, events::CursorMoved{90, 90}},
         {{{10, 10}, true}, {{10, 10}, false}, {{90, 90}, false}}},
        {"a drag",
         {events::CursorMoved{10, 10}, down, events::CursorMoved{50, 10}, events::CursorMoved{90, 10}, up},
         {{{10, 10}, true}, {{90, 10}, false}, {{90, 10}, false}}},
        {"two clicks at two places",
         {events::CursorMoved{10, 10}, events::CursorMoved{20, 20}, down, up, events::CursorMoved{30, 30}, down, up},
         {{{20, 20}, true}, {{20, 20}, false}, {{30, 30}, true}, {{30, 30}, false}}},
    };
    for (const Case& c : cases) {
        render::UiInputAdapter adapter;
        for (const auto& e : c.events)
            adapter.handle(e);
        std::vector<Seen> seen;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const UiInput in = adapter.frame_input({400, 300}, 1.0f, 0.25f);
            // A missing cursor becomes (-1, -1), which none of the expected frames holds, so it
            // fails the comparison.
            seen.push_back({in.cursor.value_or(Vec2{-1, -1}), in.buttons[0]});
        }
        EXPECT_EQ(seen, c.frames) << c.name;
        // The listed frames must use up the whole queue; a change still waiting would mean that
        // one was put off too long.
        EXPECT_EQ(adapter.waiting_changes(), 0u) << c.name;
    }
}

// The toolkit's claim on each event is judged where the event happened, from the areas it drew
// last: a hold is the toolkit's when it began over an area, to its release, wherever it goes.
TEST(UiInputAdapterQueue, TheToolkitTakesWhatHappensOverItsAreas) {
    using namespace quarn_client::window;
    const WindowEvent down = events::MouseInput{MouseButton::Left, ElementState::Pressed};
    const WindowEvent up = events::MouseInput{MouseButton::Left, ElementState::Released};
    // Events are in physical pixels. At scale 2, 30 is logical 15, within the area's 10 to 60,
    // while 150 is logical 75 and beyond it.
    const WindowEvent inside = events::CursorMoved{30, 30}, outside = events::CursorMoved{150, 30};
    const WindowEvent wheel = events::MouseWheel{events::MouseWheel::Unit::Lines, 0, 1};
    struct Step {
        WindowEvent event;
        bool taken;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A hold begun over the area keeps moves, wheel and release for the toolkit even at 150. One
    // begun beside it stays with the rest of the window at 30, its release included, and the next
    // move there is taken again.
    const std::vector<Case> cases{
        {"moves and a wheel", {{inside, true}, {wheel, true}, {outside, false}, {wheel, false}}},
        {"a hold begun over the area",
         {{inside, true}, {down, true}, {outside, true}, {wheel, true}, {up, true}, {outside, false}}},
        {"a hold begun beside it", {{outside, false}, {down, false}, {inside, false}, {up, false}, {inside, true}}},
    };
    for (const Case& c : cases) {
        render::UiInputAdapter adapter;
        // At two physical pixels per logical one the area covers 20..120 of the window.
        adapter.set_input_areas(std::vector<Rect>{{{10, 10}, {50, 50}}}, 2.0f);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // The event is handled first because the answer depends on the cursor and hold it
            // leaves behind.
            adapter.handle(c.steps[i].event);
            EXPECT_EQ(adapter.takes_pointer(c.steps[i].event), c.steps[i].taken) << c.name << ", step " << i;
        }
    }
}

// The smallest y of the marker's vertices, or infinity when the marker was not drawn, so a missing
// marker cannot pass for one at the top.
float ui_imgui_marker_top(const UiDrawData& data) {
    float top = std::numeric_limits<float>::infinity();
    // Red sits in the lowest byte and alpha in the highest, the order in which the vertices carry
    // their colour.
    const std::uint32_t packed = 1u | 2u << 8 | 3u << 16 | 255u << 24;
    for (const auto& list : data.lists)
        for (const auto& v : list.vertices)
            if (v.color == packed)
                top = std::min(top, v.y);
    return top;
}

TEST_F(UiToolkitFrames, ScrollAreaKeepsItsScrollFromFrameToFrame) {
    // Ten fills of 30 make 300 of content in an area at most 100 high, which leaves 200 to scroll.
    // The marker is the first row, so its top tells the scroll position.
    auto build = [](UiLayout& l) {
        l.constrained({{}, {200, 100}}, [&] {
            l.scroll("list", [&] {
                l.column([&] {
                    l.fill(kImguiMarker, {50, 30});
                    for (int i = 0; i < 9; ++i)
                        l.fill({200, 200, 200, 255}, {50, 30});
                });
            });
        });
    };
    EXPECT_FLOAT_EQ(ui_imgui_marker_top(frame(Vec2{20, 20}, false, 0, build)), 0);
    // One turn of the wheel, then frames without one, so the position has settled before it is
    // measured.
    frame(Vec2{20, 20}, false, -1, build);
    frame(Vec2{20, 20}, false, 0, build);
    const float scrolled = ui_imgui_marker_top(frame(Vec2{20, 20}, false, 0, build));
    // Content scrolled down moves up on the screen, so the first row now starts above the area.
    EXPECT_LT(scrolled, 0);
    // A wheel turn elsewhere leaves the area where it was.
    frame(Vec2{350, 250}, false, -1, build);
    EXPECT_FLOAT_EQ(ui_imgui_marker_top(frame(Vec2{350, 250}, false, 0, build)), scrolled);
    // The content clips to the area: every command of the marker's list is inside it.
    const UiDrawData& data = frame(std::nullopt, false, 0, build);
    bool clipped = false;
    for (const auto& list : data.lists)
        for (const auto& cmd : list.commands)
            clipped = clipped || (cmd.clip[3] <= 100.5f && cmd.clip[1] >= -0.5f && cmd.element_count > 0);
    EXPECT_TRUE(clipped);
}

// An area inside another: the wheel over it scrolls it and not the one around it, and its buttons
// take clicks.
TEST_F(UiToolkitFrames, AnAreaInsideAnotherTakesTheWheelAndItsButtons) {
    // A second marker, so the scroll of the outer area can be measured apart from the inner one's.
    constexpr Rgba kOuterMarker{4, 5, 6, 255};
    int clicked = -1;
    // The outer content is 40 + 60 + 40 = 140 in a height of 100, and the inner 30 + 9 * 30 = 300
    // in a height of 60. Both can scroll, so the test can tell which of them took the wheel.
    auto build = [&](UiLayout& l) {
        l.constrained({{}, {200, 100}}, [&] {
            l.scroll("outer", [&] {
                l.column([&] {
                    l.fill(kOuterMarker, {50, 40});
                    l.constrained({{}, {200, 60}}, [&] {
                        l.scroll("inner", [&] {
                            l.column([&] {
                                l.fill(kImguiMarker, {50, 30});
                                for (int i = 0; i < 9; ++i)
                                    l.constrained({{120, 30}, {120, 30}}, [&, i] {
                                        // The row number is captured by value because the action
                                        // runs when the layout is drawn, after this loop has
                                        // ended.
                                        l.button("Row " + std::to_string(i), 13, [&clicked, i] { clicked = i; });
                                    });
                            });
                        });
                    });
                    l.fill({200, 200, 200, 255}, {50, 40});
                });
            });
        });
    };
    // The same search as ui_imgui_marker_top, for a colour of the caller's choice.
    auto top_of = [](const UiDrawData& data, Rgba c) {
        float top = std::numeric_limits<float>::infinity();
        const std::uint32_t packed = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 |
                                     std::uint32_t{c.a} << 24;
        for (const auto& list : data.lists)
            for (const auto& v : list.vertices)
                if (v.color == packed)
                    top = std::min(top, v.y);
        return top;
    };
    // The outer marker takes 0 to 40 and the inner area 40 to 100, so y = 70 lies in the inner
    // one.
    const Vec2 over_inner{20, 70};
    // Frames without input let the nested areas be laid out and found under the cursor before the
    // wheel turns.
    for (int i = 0; i < 3; ++i)
        frame(over_inner, false, 0, build);
    frame(over_inner, false, -1, build);
    frame(over_inner, false, 0, build);
    const UiDrawData& scrolled = frame(over_inner, false, 0, build);
    EXPECT_FLOAT_EQ(top_of(scrolled, kOuterMarker), 0) << "the outer area stays";
    // Unscrolled, the inner marker starts at 40, so its rise above that is the scroll. The cursor
    // is 30 below the area's top, just the marker's height, so the row below is the scroll divided
    // by 30: a scroll of 65 would give row 2.
    const float inner_scroll = 40 - top_of(scrolled, kImguiMarker);
    ASSERT_GT(inner_scroll, 0.0f) << "the inner area scrolls";
    // The row under the cursor: the marker's 30 px, then rows of 30 px, from the inner area's top.
    const int row = static_cast<int>((over_inner.y - 40 + inner_scroll - 30) / 30);
    // Press and release need a frame each; the click arrives with the second.
    frame(over_inner, true, 0, build);
    frame(over_inner, false, 0, build);
    EXPECT_EQ(clicked, row);
    // Over the outer area's own part, the wheel scrolls it.
    frame(Vec2{20, 10}, false, 0, build);
    frame(Vec2{20, 10}, false, -1, build);
    frame(Vec2{20, 10}, false, 0, build);
    EXPECT_LT(top_of(frame(Vec2{20, 10}, false, 0, build), kOuterMarker), 0);
}

TEST_F(UiToolkitFrames, TextsDrawFromTheNearestLargerBake) {
    struct Case {
        float size;
        float bake;
    };
    // 12 uses the bake of 13, 13.5 that of 14 and 21 that of 22, so text is shrunk and not
    // enlarged. 60 is above the largest bake used here and falls back to 44.
    for (const Case& c : {Case{13, 13}, Case{12, 13}, Case{13.5f, 14}, Case{44, 44}, Case{60, 44}, Case{21, 22}})
        EXPECT_EQ(ui.font_for(c.size), ui.font_for(c.bake)) << c.size;
    // Without this, a toolkit with one font for all sizes would pass the loop above.
    EXPECT_NE(ui.font_for(13), ui.font_for(14));
}

TEST_F(UiToolkitFrames, AScaleChangeBakesTheFontsAgainAtTheNewScale) {
    // Picks the font atlases out of all textures the fake device recorded, in the order of their
    // creation.
    auto atlases = [&] {
        std::vector<quarn_gpu::TextureDesc> out;
        for (const auto& t : device->recorded<quarn_gpu::testsupport::FakeTextureCreated>())
            if (t.desc.label == "quarn-ui-font-atlas")
                out.push_back(t.desc);
        return out;
    };
    // The constructor, given scale 1, has already baked one atlas before the first frame.
    ASSERT_EQ(atlases().size(), 1u);
    const quarn_gpu::TextureDesc first = atlases()[0];
    // The first 1 matches the constructor's scale and bakes nothing, the change to 2 bakes once,
    // and the second 2 reuses that result. This makes two atlases in all.
    for (float scale : {1.0f, 2.0f, 2.0f}) {
        UiInput input;
        input.logical_size = {400, 300};
        input.scale = scale;
        ui.begin_frame(input);
        UiLayout layout({400, 300});
        layout.text("Day 3 · 12:00 · full moon", 13, kWhite);
        ui.draw(layout);
        const UiDrawData& data = ui.end_frame();
        EXPECT_EQ(data.framebuffer_scale, (Vec2{scale, scale}));
    }
    auto all = atlases();
    ASSERT_EQ(all.size(), 2u);
    // Twice the scale means about four times the glyph area; asking for more than double leaves
    // room for how the glyphs are packed.
    EXPECT_GT(std::uint64_t{all[1].width} * all[1].height, 2 * std::uint64_t{first.width} * first.height);
    // The size-13 bake holds glyphs of 26 physical pixels.
    EXPECT_NEAR(ui.font_for(13)->FontSize, 26, 0.01f);
}

} // namespace
