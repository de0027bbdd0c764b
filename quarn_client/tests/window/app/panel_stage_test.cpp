/*
 * Drives a panel stage directly, without an application or a window: the tests call its methods
 * and read its state back. Time enters only through the time points passed to the slide step, so
 * the slide can be stepped exactly. The choice tests look items up in the fixture's pack, whose
 * item numbers decide which panel or held item follows.
 */
#include <quarn_client/window/app/panel_stage.hpp>

#include <chrono>

#include <gtest/gtest.h>

#include "interactive_fixture.hpp"

namespace {

using namespace quarn_client;
using namespace quarn_client::window::app;
using namespace std::chrono_literals;

TEST(PanelStage, PackAndBookShutEachOther) {
    PanelStage panels;
    panels.open_book();
    panels.open_pack();
    EXPECT_TRUE(panels.pack_shown());
    EXPECT_FALSE(panels.book_shown());
    panels.open_book();
    EXPECT_TRUE(panels.book_shown());
    EXPECT_FALSE(panels.pack_shown());
}

// The outline and the status line stay hidden until a closed panel has slid out: 0.3 s from open.
TEST(PanelStage, AClosedPanelCoversTheViewUntilItHasSlidOut) {
    InteractiveShared shared;
    PanelStage panels;
    auto at = InteractiveClock::time_point{} + 1h;
    EXPECT_FALSE(panels.covers_view());
    panels.slide_and_craft(at, nullptr, shared);
    panels.open_pack();
    // Four steps of 0.1 s exceed the 0.3 s slide, so the pack is fully open before it is closed.
    for (int i = 0; i < 4; ++i)
        panels.slide_and_craft(at += 100ms, nullptr, shared);
    panels.close_pack();
    panels.slide_and_craft(at += 10s, nullptr, shared);
    EXPECT_TRUE(panels.covers_view()) << "a long frame slides 0.1 s at most";
    panels.slide_and_craft(at += 100ms, nullptr, shared);
    EXPECT_TRUE(panels.covers_view()) << "a third of the slide is left";
    // The 10 s frame and the next take 0.1 s each, leaving 0.1 s; the first of these two steps
    // uses that up and the second goes past the end.
    panels.slide_and_craft(at += 100ms, nullptr, shared);
    panels.slide_and_craft(at += 100ms, nullptr, shared);
    EXPECT_FALSE(panels.covers_view());
}

TEST(PanelStage, ChoosingAPackEntry) {
    const interactive_test::FixturePack pack;
    struct Case {
        std::uint16_t item;
        PackChoice choice;
        bool pack_left_open;
    };
    for (const Case& c : {Case{1, PackChoice::InHand, true}, Case{2, PackChoice::ToPlace, false},
                          Case{3, PackChoice::Compass, false}, Case{4, PackChoice::Note, false},
                          Case{5, PackChoice::Nothing, true}, Case{9, PackChoice::Nothing, true}}) {
        SCOPED_TRACE(c.item);
        PanelStage panels;
        panels.open_pack();
        EXPECT_EQ(panels.choose(c.item, pack), c.choice);
        EXPECT_EQ(panels.pack_shown(), c.pack_left_open);
    }
    // A fresh stage, since from here each choice builds on the state the ones before it left.
    PanelStage panels;
    panels.choose(1, pack);
    EXPECT_EQ(panels.held_item(), std::optional<std::uint16_t>(1));
    panels.choose(1, pack);
    EXPECT_FALSE(panels.held_item().has_value()) << "a second choice puts the tool back";
    panels.choose(3, pack);
    EXPECT_TRUE(panels.compass_shown());
    panels.choose(2, pack);
    // Taking the item also empties the slot, which the later check on item 5 relies on.
    EXPECT_EQ(panels.take_item_to_place(), std::optional<std::uint16_t>(2));
    EXPECT_FALSE(panels.item_to_place().has_value());
    panels.choose(5, pack);
    EXPECT_FALSE(panels.item_to_place().has_value()) << "an item that shows nothing in hand is not laid";
    panels.choose(4, pack);
    EXPECT_EQ(panels.note(), std::optional<std::string>("meet at the ford"));
    // The result tells whether a note was there to dismiss, so the second call gives false.
    EXPECT_TRUE(panels.dismiss_note());
    EXPECT_FALSE(panels.dismiss_note());
}

} // namespace
