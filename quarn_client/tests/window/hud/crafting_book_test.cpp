/*
 * Checks the crafting book: where its parts lie on the screen, what the cursor hits, how items are
 * laid on a pattern and when a craft is released. Input tests set the cursor and call press and
 * release, which change the selection, the laid flags, the drag and the outcome line kept in the
 * book. Other tests call show and look at the model it returns for drawing. Positions come from
 * the same geometry functions the book uses, and those are checked separately against fixed
 * numbers. The flags may be shorter than the list of slots, with a missing one meaning not laid.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/fake_catalogue.hpp>
#include <quarn_client/window/hud/placed_widgets.hpp>

namespace {

using namespace quarn_client::window;
using namespace quarn_client::window::hud::book;
using quarn_client::Blueprint;
using quarn_client::BlueprintSlot;
using quarn_client::BlueprintView;
using quarn_protocol::InventoryStack;
using quarn_protocol::ProgressionRejection;

constexpr std::uint16_t kBookPlank = 2, kBookStick = 5, kBookOutput = 6, kBookRecipe = 7;

// A pattern of two planks over one stick, making four of item 6.
Blueprint book_test_blueprint() {
    Blueprint b;
    b.slots = {{{0.25f, 0.25f}, 0.2f, kBookPlank}, {{0.75f, 0.25f}, 0.2f, kBookPlank}, {{0.5f, 0.75f}, 0.2f, kBookStick}};
    b.output = {kBookOutput, 4};
    b.recipe_id = kBookRecipe;
    // Set so that the detail test can see the view being passed through to the model.
    b.view = BlueprintView::Side;
    return b;
}

// Starts with an open, fully slid-in book on a 1280 by 720 screen, one blueprint and exactly the
// two planks and one stick it needs. Anything laid or in the hand therefore shows at once in the
// remaining counts.
struct BookFixture : ::testing::Test {
    hud::FakeCatalogue pack;
    CraftingBook book;
    Inventory inventory = std::vector<InventoryStack>{{kBookPlank, 2}, {kBookStick, 1}};

    BookFixture() {
        pack.names = {{kBookPlank, "Plank"}, {kBookStick, "Stick"}, {kBookOutput, "Fire pit"}};
        pack.book = {book_test_blueprint()};
        book.screen = {1280, 720};
        book.open_fraction = 1;
        book.open = true;
    }
    // Worked out anew on each call, so it follows a test that changes the screen or the open
    // fraction.
    BookGeometry geometry() const { return BookGeometry::at(book.screen, book.open_fraction); }
    // Needs a selection that is set and within the list, because it dereferences book.selected and
    // indexes the catalogue with it.
    Vec2 slot_centre(std::size_t i) const {
        const Rect r = slot_rect(geometry().pattern(), pack.book[*book.selected].slots[i]);
        return {r.min.x + r.size.x / 2, r.min.y + r.size.y / 2};
    }
    static Vec2 centre(const Rect& r) { return {r.min.x + r.size.x / 2, r.min.y + r.size.y / 2}; }
    // Selects through a real click on the first card and not by setting the field, so the
    // selection follows the path of a player's input. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    void select_first() {
        book.cursor = centre(geometry().card(0));
        book.press(pack, inventory);
        book.release(pack, inventory, false);
        ASSERT_EQ(book.selected, std::optional<std::uint64_t>(0));
    }
    // Presses and releases at one point. The result is the recipe to craft, or nothing if the
    // click did not ask for one.
    std::optional<std::uint16_t> click(Vec2 at, bool crafting = false) {
        book.cursor = at;
        book.press(pack, inventory);
        return book.release(pack, inventory, crafting);
    }
    // The cursor jumps straight from one point to the other, so the book has to work from the
    // press position and the release position alone.
    void drag(Vec2 from, Vec2 to) {
        book.cursor = from;
        book.press(pack, inventory);
        book.cursor = to;
        book.release(pack, inventory, false);
    }
};

// The expected numbers are x, y, width and height. The tolerance of a hundredth of a pixel absorbs
// float rounding against the four printed decimals.
void book_expect_rect(const Rect& got, std::array<float, 4> want, const std::string& what) {
    EXPECT_NEAR(got.min.x, want[0], 0.01f) << what;
    EXPECT_NEAR(got.min.y, want[1], 0.01f) << what;
    EXPECT_NEAR(got.size.x, want[2], 0.01f) << what;
    EXPECT_NEAR(got.size.y, want[3], 0.01f) << what;
}

// Eight stacks under a limit of six make six cards; two laid planks against one owned show 0, a
// dragged stick holds one of three, an unnamed item reads "Unknown item".
TEST_F(BookFixture, ItemCardsKeepTheLimitAndNeverGoBelowZero) {
    inventory = std::vector<InventoryStack>{{kBookPlank, 1}, {kBookStick, 3}, {9, 4}, {10, 1},
                                            {11, 1},         {12, 1},         {13, 1}, {14, 1}};
    book.selected = 0;
    book.placed = {1, 1, 0};
    book.drag.kind = DragKind::FromPack;
    book.drag.item = kBookStick;
    const BookGeometry g = geometry();
    // The hovered item is passed in as a hit, so the cursor plays no part here and item 9 is
    // marked wherever it is drawn.
    const auto cards = book.crafting_item_cards(pack, inventory, pack.book[0], g, 6, BookHit{HitMaterial{9}});
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(cards[0].name, "Plank");
    // One owned less two laid would wrap round to a huge number in unsigned arithmetic, so the
    // count has to stop at 0.
    EXPECT_EQ(cards[0].remaining, 0u);
    EXPECT_EQ(cards[1].remaining, 2u);
    EXPECT_EQ(cards[2].name, "Unknown item");
    EXPECT_EQ(cards[2].remaining, 4u);
    EXPECT_TRUE(cards[2].hovered);
    EXPECT_FALSE(cards[1].hovered);
    // Six cards of side 0.88 w / 6 along the right page, 0.68 of its height down.
    const float side = 0.88f * g.pw / 6.0f;
    book_expect_rect(cards[5].rect, {g.rx + 0.06f * g.pw + 5 * side, g.pt + 0.68f * g.ph, side, side}, "card 5");
    // An inventory not yet known gives no cards at all.
    EXPECT_TRUE(book.crafting_item_cards(pack, std::nullopt, pack.book[0], g, 6, BookHit{HitNone{}}).empty());
}

// Expected rectangles worked out in double precision apart from the code.
TEST(CraftingBookGeometry, RectanglesAtTwoScreenSizes) {
    struct Row {
        Vec2 screen;
        std::vector<std::pair<std::string, std::array<float, 4>>> rects;
    };
    // The second screen is 1.5 times the first in both directions and so is every rectangle. Cards
    // run in rows of two, three rows to a page: card 3 is the right card of the second row, and
    // card 6 opens the right page. At 1280 by 720 the book stands centred, with (1280 - 985.6) / 2
    // = 147.2 on the left and (720 - 633.6) / 2 = 43.2 above.
    const std::vector<Row> rows{
        {{1280, 720},
         {{"book", {147.2000f, 43.2000f, 985.6000f, 633.6000f}},
          {"card0", {216.2694f, 118.3168f, 181.3363f, 148.2624f}},
          {"card3", {417.7542f, 283.0528f, 181.3363f, 148.2624f}},
          {"card5", {417.7542f, 447.7888f, 181.3363f, 148.2624f}},
          {"card6", {672.4614f, 118.3168f, 181.3363f, 148.2624f}},
          {"card11", {873.9462f, 447.7888f, 181.3363f, 148.2624f}},
          {"back", {210.6726f, 104.5888f, 223.8720f, 38.4384f}},
          {"selected", {210.6726f, 176.9189f, 394.0147f, 271.5728f}},
          {"pattern", {699.1360f, 104.5888f, 329.4720f, 329.4720f}},
          {"slot", {748.5568f, 318.7456f, 65.8944f, 65.8944f}},
          {"craft", {783.2781f, 554.8672f, 161.1878f, 43.9296f}},
          {"material0", {666.8646f, 456.0256f, 65.6691f, 65.6691f}},
          {"material5", {995.2102f, 456.0256f, 65.6691f, 65.6691f}}}},
        {{1920, 1080},
         {{"book", {220.8000f, 64.8000f, 1478.4000f, 950.4000f}},
          {"card0", {324.4041f, 177.4752f, 272.0045f, 222.3936f}},
          {"card3", {626.6313f, 424.5792f, 272.0045f, 222.3936f}},
          {"card5", {626.6313f, 671.6832f, 272.0045f, 222.3936f}},
          {"card6", {1008.6922f, 177.4752f, 272.0045f, 222.3936f}},
          {"card11", {1310.9194f, 671.6832f, 272.0045f, 222.3936f}},
          {"back", {316.0089f, 156.8832f, 335.8080f, 57.6576f}},
          {"selected", {316.0089f, 265.3783f, 591.0221f, 407.3592f}},
          {"pattern", {1048.7040f, 156.8832f, 494.2080f, 494.2080f}},
          {"slot", {1122.8352f, 478.1184f, 98.8416f, 98.8416f}},
          {"craft", {1174.9171f, 832.3008f, 241.7818f, 65.8944f}},
          {"material0", {1000.2970f, 684.0384f, 98.5037f, 98.5037f}},
          {"material5", {1492.8154f, 684.0384f, 98.5037f, 98.5037f}}}},
    };
    for (const Row& row : rows) {
        const BookGeometry g = BookGeometry::at(row.screen, 1);
        // A slot is given by its centre and side as fractions of the pattern. On the first screen
        // the centre is at x = 699.136 + 0.25 · 329.472 = 781.504, and taking off half the side of
        // 65.894 gives the 748.557 in the table.
        const BlueprintSlot slot{{0.25f, 0.75f}, 0.2f, 1};
        for (const auto& [name, want] : row.rects) {
            // The name chooses the function to call, and for cards and materials the digits after
            // the word are the index. Whatever matches no earlier branch is read as a material, so
            // a new kind of row needs its own branch.
            Rect got;
            if (name == "book")
                got = g.book;
            else if (name.starts_with("card"))
                got = g.card(std::stoul(name.substr(4)));
            else if (name == "back")
                got = g.back();
            else if (name == "selected")
                got = g.selected_card();
            else if (name == "pattern")
                got = g.pattern();
            else if (name == "slot")
                got = slot_rect(g.pattern(), slot);
            else if (name == "craft")
                got = g.craft();
            else
                got = g.material(std::stoul(name.substr(8)));
            book_expect_rect(got, want, std::to_string(static_cast<int>(row.screen.x)) + " " + name);
        }
    }
}

TEST(CraftingBookGeometry, SlideAndNotANumberFallbacks) {
    // Half open: the top halfway between its rest (43.2) and the bottom edge.
    EXPECT_NEAR(BookGeometry::at({1280, 720}, 0.5f).book.min.y, (43.2f + 720.0f) / 2, 0.01f);
    // With the book fully slid out its top lies on the bottom edge, so nothing of it is on the
    // screen.
    EXPECT_NEAR(BookGeometry::at({1280, 720}, 0).book.min.y, 720.0f, 0.01f);
    // A height that is not a number leaves the width at 0.84·W.
    const BookGeometry g = BookGeometry::at({1280, std::nanf("")}, 1);
    // That is 1075.2. With a height of 720 the book is only 985.6 wide, so normally the height is
    // what limits it here.
    EXPECT_FLOAT_EQ(g.book.size.x, 0.84f * 1280);
}

TEST_F(BookFixture, ClosedAndSlidOutIsHiddenWhileSlidingOutIsNot) {
    book.open = false;
    book.open_fraction = 0;
    // Hidden takes both conditions, closed and an open fraction of 0. At 0.01 the closed book is
    // still drawn while it slides out.
    EXPECT_TRUE(std::holds_alternative<BookHidden>(book.show(pack, inventory, false)));
    book.open_fraction = 0.01f;
    auto model = book.show(pack, inventory, false);
    ASSERT_TRUE(std::holds_alternative<BookList>(model));
    // Puts the cursor where a card would react in an open book, so the checks below show that
    // being closed is what stops it.
    book.cursor = centre(geometry().card(0));
    // Sliding out: nothing is hovered and presses are ignored.
    model = book.show(pack, inventory, false);
    EXPECT_FALSE(std::get<BookList>(model).cards[0].hovered);
    book.press(pack, inventory);
    EXPECT_EQ(book.selected, std::nullopt);
}

TEST_F(BookFixture, ListShowsTwelveCardsAndALabel) {
    struct Case {
        std::size_t blueprints;
        std::size_t cards;
        std::optional<std::string> label;
    };
    // The page holds twelve cards. The thirteenth blueprint turns into the label "+1 more",
    // exactly twelve need no label, and an empty list gets a text of its own.
    for (const Case& c : {Case{13, 12, "+1 more"}, Case{12, 12, std::nullopt}, Case{0, 0, "No blueprints yet"}}) {
        pack.book.assign(c.blueprints, book_test_blueprint());
        auto model = book.show(pack, inventory, false);
        ASSERT_TRUE(std::holds_alternative<BookList>(model));
        const auto& list = std::get<BookList>(model);
        EXPECT_EQ(list.cards.size(), c.cards) << c.blueprints;
        EXPECT_EQ(list.label, c.label) << c.blueprints;
        if (c.cards == 12) {
            // The last card must use the last place of the geometry, which also shows that the
            // cards keep their order.
            EXPECT_EQ(list.cards[11].rect, geometry().card(11));
        }
    }
}

TEST_F(BookFixture, CardCarriesNamePreviewAndIngredientLines) {
    pack.icons[kBookPlank] = {1, 2, 3};
    const Rect rect{{100, 50}, {200, 150}};
    CardModel card = blueprint_card(pack, inventory, pack.book[0], rect, true);
    EXPECT_EQ(card.name, "Fire pit");
    book_expect_rect(card.preview, {110, 90.5f, 88, 88}, "preview");  // min(0.44·200, 0.66·150) = 88
    ASSERT_EQ(card.preview_slots.size(), 3u);
    // Slot 1 has its centre at 0.75 and 0.25 of the 88 pixel preview, which is 66 and 22, and its
    // side is 0.2 · 88 = 17.6. Half of that, 8.8, leads from the centre to the corner.
    book_expect_rect(card.preview_slots[1].rect, {110 + 66 - 8.8f, 90.5f + 22 - 8.8f, 17.6f, 17.6f}, "slot");
    ASSERT_TRUE(card.preview_slots[0].icon.has_value());
    EXPECT_EQ(card.preview_slots[0].icon->data(), pack.icons[kBookPlank].data());  // a view, not a copy
    // The three slots give two lines, because the two plank slots are summed into one.
    ASSERT_EQ(card.ingredients.size(), 2u);
    EXPECT_EQ(card.ingredients[0], (quarn_client::window::IngredientLine{"Plank", 2, 2}));
    EXPECT_EQ(card.ingredients[1], (quarn_client::window::IngredientLine{"Stick", 1, 1}));
    EXPECT_TRUE(card.hovered);
    EXPECT_EQ(card.output_count, 4u);
    pack.names.erase(kBookOutput);
    EXPECT_EQ(blueprint_card(pack, std::nullopt, pack.book[0], rect, false).name, "Unknown item");
    // With the inventory unknown the line is still there, and the held count is 0.
    EXPECT_EQ(blueprint_card(pack, std::nullopt, pack.book[0], rect, false).ingredients[0].held, 0u);
}

TEST_F(BookFixture, HitTestEdgesAreHalfOpen) {
    const Rect card = geometry().card(0);
    struct Case {
        Vec2 cursor;
        BookHit hit;
    };
    // The top left corner belongs to the card while the right and bottom edges do not. Two
    // rectangles that share an edge can therefore not both claim a point on it.
    for (const Case& c : {Case{card.min, HitCard{0}}, Case{{card.right() - 0.01f, card.bottom() - 0.01f}, HitCard{0}},
                          Case{{card.right(), card.min.y + 1}, HitNone{}},
                          Case{{card.min.x + 1, card.bottom()}, HitNone{}}, Case{{-1, -1}, HitNone{}}}) {
        book.cursor = c.cursor;
        EXPECT_EQ(book.hit_test(pack, inventory), c.hit) << c.cursor.x << "," << c.cursor.y;
    }
    // A position alone is no hit: without a blueprint behind it, the place of card 0 is empty.
    pack.book.clear();
    book.cursor = card.min;
    EXPECT_EQ(book.hit_test(pack, inventory), BookHit{HitNone{}});
}

TEST_F(BookFixture, ASelectionPastTheListBehavesAsNone) {
    // There is one blueprint, so index 3 points past the end. The book must fall back to the list
    // and not read that entry, which can come about when the catalogue shrinks under a selection.
    book.selected = 3;
    book.cursor = centre(geometry().card(0));
    EXPECT_EQ(book.hit_test(pack, inventory), BookHit{HitCard{0}});
    EXPECT_TRUE(std::holds_alternative<BookList>(book.show(pack, inventory, false)));
}

TEST_F(BookFixture, DetailHitsInOrder) {
    select_first();
    const BookGeometry g = geometry();
    struct Case {
        Vec2 cursor;
        BookHit hit;
    };
    // The inventory has two stacks, so the third material place is empty. The middle of the
    // pattern lies between the slots: the lowest one reaches only from 0.65 to 0.85 of the height,
    // so it is not hit at 0.5.
    for (const Case& c : {Case{centre(g.back()), HitBack{}}, Case{slot_centre(2), HitSlot{2}},
                          Case{centre(g.craft()), HitCraft{}}, Case{centre(g.material(1)), HitMaterial{kBookStick}},
                          Case{centre(g.material(2)), HitNone{}}, Case{centre(g.pattern()), HitNone{}}}) {
        book.cursor = c.cursor;
        EXPECT_EQ(book.hit_test(pack, inventory), c.hit) << c.cursor.x << "," << c.cursor.y;
    }
    book.cursor = centre(g.material(0));
    // The same place hit nothing because material places exist only for a known inventory.
    EXPECT_EQ(book.hit_test(pack, std::nullopt), BookHit{HitNone{}});
}

TEST_F(BookFixture, OverlappingSlotsLaidWinsElseTheLater) {
    Blueprint b = book_test_blueprint();
    // Both slots share one centre, so the cursor is inside the two of them and only the laid flags
    // and the order can decide.
    b.slots = {{{0.5f, 0.5f}, 0.3f, kBookPlank}, {{0.5f, 0.5f}, 0.2f, kBookPlank}};
    pack.book = {b};
    book.selected = 0;
    book.cursor = slot_centre(0);
    struct Case {
        std::vector<std::uint8_t> placed;
        std::uint64_t hit;
    };
    // With nothing laid the later slot wins. With only slot 0 laid that one wins, so a laid item
    // can be picked up from under an empty slot. With both laid the later one wins again.
    for (const Case& c : {Case{{}, 1}, Case{{1}, 0}, Case{{0, 1}, 1}, Case{{1, 1}, 1}}) {
        book.placed = c.placed;
        EXPECT_EQ(book.hit_test(pack, inventory), BookHit{HitSlot{c.hit}}) << c.placed.size();
    }
    // The helper lists every slot under the cursor in index order and leaves the choice to the
    // caller.
    EXPECT_EQ(slots_under_cursor(geometry().pattern(), b.slots, book.cursor), (std::vector<std::size_t>{0, 1}));
}

TEST_F(BookFixture, DropTargetNearestThenLowerIndex) {
    Blueprint b = book_test_blueprint();
    b.slots = {{{0.4f, 0.5f}, 0.1f, kBookPlank}, {{0.6f, 0.5f}, 0.1f, kBookPlank}, {{0.5f, 0.5f}, 0.1f, kBookStick}};
    pack.book = {b};
    book.selected = 0;
    const Rect p = geometry().pattern();
    const float side = p.size.x;
    // A slot accepts a drop within half its side plus 0.08 of the pattern's side from its centre.
    // Here that is 0.13 · 329.47, or about 42.8 pixels. The cases below stand half a pixel to
    // either side of it, out of reach of rounding.
    const float reach = (0.05f + 0.08f) * side;
    struct Case {
        Vec2 cursor;
        std::vector<std::uint8_t> placed;
        std::optional<std::size_t> target;
    };
    const Vec2 mid = centre(p);
    // The plank slots lie equally far from the middle, so the tie goes to index 0, and one pixel
    // to the right tips it to index 1. The stick slot is right under the cursor but takes another
    // item and is passed over. Slots already laid are passed over too.
    for (const Case& c : {Case{mid, {}, 0}, Case{{mid.x + 1, mid.y}, {}, 1}, Case{mid, {1}, 1},
                          Case{{p.min.x + 0.4f * side, mid.y + reach - 0.5f}, {}, 0},
                          Case{{p.min.x + 0.4f * side, mid.y + reach + 0.5f}, {}, std::nullopt},
                          Case{mid, {1, 1}, std::nullopt}}) {
        book.cursor = c.cursor;
        book.placed = c.placed;
        EXPECT_EQ(book.drop_target(pack, kBookPlank), c.target) << c.cursor.x << "," << c.cursor.y;
    }
    book.selected.reset();
    book.cursor = mid;
    EXPECT_EQ(book.drop_target(pack, kBookPlank), std::nullopt);
}

TEST_F(BookFixture, FullyLaidMaterialStartsNoDrag) {
    select_first();
    const Vec2 material = centre(geometry().material(0));
    // Both planks laid: nothing left to lift.
    book.placed = {1, 1};
    book.cursor = material;
    book.press(pack, inventory);
    EXPECT_EQ(book.drag.kind, DragKind::None);
    // One laid and the other in the hand already counts as both.
    book.placed = {1};
    // The start point {1, 1} serves as a marker. A press that began a new drag would replace it
    // with the cursor's position.
    book.drag = {DragKind::FromPack, 0, {1, 1}, kBookPlank};
    book.press(pack, inventory);
    EXPECT_EQ(book.drag.start, (Vec2{1, 1}));
    // With the hand empty again, one plank is laid and one is left, so the same press now lifts
    // it.
    book.drag = {};
    book.press(pack, inventory);
    EXPECT_EQ(book.drag.kind, DragKind::FromPack);
    EXPECT_EQ(book.drag.item, kBookPlank);
}

TEST_F(BookFixture, DraggingFromThePackLaysTheItemGrowingTheFlags) {
    select_first();
    // The flags start out empty. Laying slot 1 grows them to two entries, with slot 0 filled in as
    // not laid and slot 2 still missing.
    drag(centre(geometry().material(0)), slot_centre(1));
    EXPECT_EQ(book.placed, (std::vector<std::uint8_t>{0, 1}));
    drag(centre(geometry().material(0)), {5, 5});  // dropped elsewhere: stays in the pack
    EXPECT_EQ(book.placed, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(book.drag.kind, DragKind::None);
}

TEST_F(BookFixture, LaidItemClickedGoesBackMovedFivePixelsIsLaidAgain) {
    struct Case {
        Vec2 offset;
        std::vector<std::uint8_t> placed;
    };
    // The distance is measured in a straight line. (3, 3.9) is about 4.92 pixels and counts as a
    // click, which returns the item to the pack. (3, 4) is exactly 5 and counts as a drag, which
    // is still within reach of the slot and lays the item there again.
    for (const Case& c : {Case{{3, 3.9f}, {0}}, Case{{4, 0}, {0}}, Case{{3, 4}, {1}}, Case{{0, 5}, {1}}}) {
        book.selected = 0;
        book.placed = {1};
        drag(slot_centre(0), {slot_centre(0).x + c.offset.x, slot_centre(0).y + c.offset.y});
        EXPECT_EQ(book.placed, c.placed) << c.offset.x << "," << c.offset.y;
    }
    // Five pixels or more onto the other free plank slot moves it there.
    book.placed = {1};
    // A real move empties the old slot and fills the new one, so the number of laid items stays
    // the same.
    drag(slot_centre(0), slot_centre(1));
    EXPECT_EQ(book.placed, (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(BookFixture, CraftNeedsEverySlotAPressAndReleaseOnItAndNothingInFlight) {
    select_first();
    const Vec2 craft = centre(geometry().craft());
    // The third slot has no flag, so the pattern is incomplete and the click yields no recipe and
    // writes no line.
    book.placed = {1, 1};
    EXPECT_EQ(click(craft), std::nullopt);
    EXPECT_EQ(book.outcome, std::nullopt);

    book.placed = {1, 1, 1};
    book.cursor = {5, 5};
    book.press(pack, inventory);
    book.cursor = craft;
    // Both halves of the click count: the pattern is complete and the cursor is on the button, but
    // the press was made elsewhere.
    EXPECT_EQ(book.release(pack, inventory, false), std::nullopt);  // pressed elsewhere
    book.press(pack, inventory);
    book.cursor = {5, 5};
    EXPECT_EQ(book.release(pack, inventory, false), std::nullopt);  // released elsewhere

    EXPECT_EQ(click(craft), std::optional<std::uint16_t>(kBookRecipe));
    // release writes the waiting line itself when it hands out the recipe. The session tests
    // depend on it being there before any answer comes.
    EXPECT_EQ(book.outcome, std::optional<std::string>("Crafting…"));
    book.outcome.reset();
    // With a craft already under way the click is refused, and the cleared line stays empty.
    EXPECT_EQ(click(craft, true), std::nullopt);
    EXPECT_EQ(book.outcome, std::nullopt);

    // A pattern without slots has nothing left to lay, so it counts as complete from the start.
    Blueprint empty = book_test_blueprint();
    empty.slots.clear();
    pack.book = {empty};
    book.placed.clear();
    EXPECT_EQ(click(craft), std::optional<std::uint16_t>(kBookRecipe));
}

TEST_F(BookFixture, CardAndBackChangeTheSelectionAndForgetTheLayout) {
    select_first();
    book.placed = {1, 1};
    book.outcome = "Made 4 Fire pit";
    // Going back yields no recipe and clears the selection, the laid flags and the outcome line
    // together, so none of them can carry over to another blueprint.
    EXPECT_EQ(click(centre(geometry().back())), std::nullopt);
    EXPECT_EQ(book.selected, std::nullopt);
    EXPECT_TRUE(book.placed.empty());
    EXPECT_EQ(book.outcome, std::nullopt);
}

TEST_F(BookFixture, MarkAvailableEmptiesTheEarliestSlotsFirst) {
    struct Case {
        Inventory inventory;
        std::vector<std::uint8_t> placed;
    };
    // Materials are counted per item. One plank for two laid ones empties slot 0 and keeps slot 1,
    // and five planks do nothing for the missing stick. An empty inventory clears every slot,
    // whereas an unknown one clears none.
    const std::vector<Case> cases{
        {std::vector<InventoryStack>{{kBookPlank, 1}, {kBookStick, 1}}, {0, 1, 1}},
        {std::vector<InventoryStack>{{kBookStick, 1}}, {0, 0, 1}},
        {std::vector<InventoryStack>{{kBookPlank, 5}}, {1, 1, 0}},
        {std::vector<InventoryStack>{}, {0, 0, 0}},
        {std::nullopt, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        book.selected = 0;
        book.placed = {1, 1, 1};
        book.mark_available(pack, c.inventory);
        EXPECT_EQ(book.placed, c.placed);
    }
    // A plank in the hand counts as used.
    book.placed = {1, 1, 0};
    book.drag = {DragKind::FromPack, 0, {}, kBookPlank};
    // Two planks laid and one in the hand make three against two owned, so one slot has to go, and
    // it is the first.
    book.mark_available(pack, std::vector<InventoryStack>{{kBookPlank, 2}});
    EXPECT_EQ(book.placed, (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST_F(BookFixture, OutcomeMessages) {
    struct Case {
        CraftOutcome outcome;
        std::string text;
    };
    pack.book.push_back(book_test_blueprint());
    // Item 40 has no name in the catalogue, so the message falls back to the count, "Made 3
    // items". Recipe 99 belongs to no blueprint, so not even a count is known and the text is
    // "Made it".
    pack.book[1].recipe_id = 9;
    pack.book[1].output = {40, 3};
    for (const Case& c : {Case{ProgressionRejection::CatalogVersion, "This blueprint is out of date"},
                          Case{ProgressionRejection::InsufficientItems, "Not enough materials"},
                          Case{ProgressionRejection::InventoryRevision, "Couldn't craft that, try again"},
                          Case{ProgressionRejection::UnknownRecipe, "Couldn't craft that, try again"},
                          Case{ProgressionRejection::RetryableCapacity, "Couldn't craft that, try again"},
                          Case{CraftMade{kBookRecipe}, "Made 4 Fire pit"}, Case{CraftMade{9}, "Made 3 items"},
                          Case{CraftMade{99}, "Made it"}}) {
        book.selected = 0;
        book.placed = {1, 1, 1};
        book.outcome = "Crafting…";
        book.outcome_message(c.outcome, pack);
        EXPECT_EQ(book.outcome, std::optional<std::string>(c.text));
        // Only a finished craft clears the layout. After a refusal the items stay laid.
        EXPECT_EQ(book.placed.empty(), std::holds_alternative<CraftMade>(c.outcome)) << c.text;
    }
}

TEST_F(BookFixture, DetailModelCountsRemainingAndShowsTheDrag) {
    select_first();
    pack.icons[kBookPlank] = {9};
    book.placed = {1};
    book.cursor = centre(geometry().material(0));
    book.press(pack, inventory);  // lifts the second plank
    book.cursor = slot_centre(1);
    auto model = book.show(pack, inventory, true);
    ASSERT_TRUE(std::holds_alternative<BookDetail>(model));
    // A reference into the model returned by show, so the model has to stay alive while the checks
    // read from it.
    const DetailModel& d = std::get<BookDetail>(model).detail;
    ASSERT_EQ(d.materials.size(), 2u);
    // Two planks owned, less the one laid and the one in the hand, leaves 0. The stick is
    // untouched at 1.
    EXPECT_EQ(d.materials[0].remaining, 0u);
    EXPECT_EQ(d.materials[0].name, "Plank");
    EXPECT_EQ(d.materials[1].remaining, 1u);
    ASSERT_EQ(d.slots.size(), 3u);
    EXPECT_TRUE(d.slots[0].placed);
    // The cursor is over the free plank slot, which is both hovered and the place a release would
    // fill. The stick slot does not qualify for a plank.
    EXPECT_TRUE(d.slots[1].drop_target);
    EXPECT_TRUE(d.slots[1].hovered);
    EXPECT_FALSE(d.slots[2].drop_target);
    EXPECT_FALSE(d.complete);
    EXPECT_TRUE(d.crafting);
    EXPECT_EQ(d.view, BlueprintView::Side);
    EXPECT_FALSE(d.card.hovered);
    ASSERT_TRUE(d.drag_ghost.has_value());
    // The dragged item is drawn at the size of a slot, 0.2 of the pattern's side, and centred on
    // the cursor.
    const float side = 0.2f * geometry().pattern().size.x;
    EXPECT_EQ(d.drag_ghost->rect, (Rect{{book.cursor.x - side / 2, book.cursor.y - side / 2}, {side, side}}));
    // The data pointers are equal, so the ghost shows the catalogue's own icon bytes, and the
    // catalogue must outlive the model.
    EXPECT_EQ(d.drag_ghost->icon->data(), pack.icons[kBookPlank].data());
}

} // namespace

namespace {

TEST_F(BookFixture, OpeningResetsTheBookAndClosingDropsTheDrag) {
    book.selected = 0;
    book.placed = {1};
    book.outcome = "Not enough materials";
    // Sets up a drag and a pressed button at once, the two pieces of input state that closing must
    // clear so that a later release cannot act on them.
    book.drag = {DragKind::FromPack, 0, {3, 3}, kBookPlank};
    book.pressed = HitCraft{};
    book.close();
    EXPECT_FALSE(book.open);
    EXPECT_EQ(book.drag.kind, DragKind::None);
    EXPECT_EQ(book.pressed, BookHit{HitNone{}});
    EXPECT_EQ(book.selected, std::optional<std::uint64_t>(0));  // the rest is kept while closed
    // Opening starts over from the list, without the selection, layout or message that closing had
    // left in place.
    book.reset_for_open();
    EXPECT_TRUE(book.open);
    EXPECT_EQ(book.selected, std::nullopt);
    EXPECT_TRUE(book.placed.empty());
    EXPECT_EQ(book.outcome, std::nullopt);
}

} // namespace
