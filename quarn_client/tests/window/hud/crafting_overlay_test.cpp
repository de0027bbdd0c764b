/*
 * Checks what the crafting book draws without a GPU. The fixture turns its book, catalogue and
 * inventory into a model with show(), lays that out with crafting_overlay() and emits the layout
 * into a UiRecorder, whose lists of fills, images, texts and clips the tests search. A test
 * changes the fixture's fields and calls draw() again, since each call rebuilds the picture from
 * them. Expected rectangles come from BookGeometry for a fully open book. The icon table is also
 * tested alone, with a loader that counts its calls and fails for one icon.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/crafting_overlay.hpp>
#include <quarn_client/window/hud/fake_catalogue.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>

namespace {

using namespace quarn_client::window;
using hud::Rect;
using hud::Rgba;
using quarn_protocol::InventoryStack;

constexpr std::uint16_t kOverlayPlank = 2, kOverlayStick = 5, kOverlayOutput = 6;
// Made-up handles that are never drawn with; they only have to differ, so that a recorded image
// shows which texture it was given.
constexpr hud::TextureHandle kOverlayBook{101}, kOverlayCloth{102}, kOverlayPlankIcon{103};

// Rounds to the nearest step instead of cutting off: 0.45 × 255 = 114.75 gives 115. The argument
// has to lie between 0 and 1 to fit the byte.
std::uint8_t overlay_alpha(float f) { return static_cast<std::uint8_t>(std::lround(f * 255.0f)); }

struct OverlayFixture : ::testing::Test {
    hud::FakeCatalogue pack;
    hud::book::CraftingBook crafting_book;
    // Exactly what the blueprint needs, two planks and one stick, so a single laid plank already
    // changes what remains.
    hud::book::Inventory inventory = std::vector<InventoryStack>{{kOverlayPlank, 2}, {kOverlayStick, 1}};
    hud::ItemIcons icons;

    OverlayFixture() {
        pack.names = {{kOverlayPlank, "Plank"}, {kOverlayStick, "Stick"}, {kOverlayOutput, "Fire pit"}};
        quarn_client::Blueprint b;
        b.slots = {{{0.25f, 0.25f}, 0.2f, kOverlayPlank},
                   {{0.75f, 0.25f}, 0.2f, kOverlayPlank},
                   {{0.5f, 0.75f}, 0.2f, kOverlayStick}};
        b.output = {kOverlayOutput, 1};
        b.recipe_id = 7;
        pack.book = {b};
        crafting_book.screen = {1280, 720};
        crafting_book.open_fraction = 1;
        crafting_book.open = true;
        // Only the plank gets a texture. The stick and the output stay without one, so no image is
        // recorded for them.
        icons.set(kOverlayPlank, kOverlayPlankIcon);
    }
    // The crafting flag tells show() that a craft is in flight. The recorder is returned by value
    // and stays as it is when the fixture changes later.
    hud::UiRecorder draw(bool crafting = false) {
        hud::UiLayout ui(crafting_book.screen);
        hud::crafting_overlay(ui, crafting_book.show(pack, inventory, crafting), {kOverlayBook, kOverlayCloth}, icons,
                              crafting_book.screen);
        hud::UiRecorder recorder;
        ui.emit(recorder);
        return recorder;
    }
    // Fixed at an open fraction of 1, whatever crafting_book.open_fraction holds, so its
    // rectangles fit only a draw of the fully open book.
    hud::book::BookGeometry geometry() const { return hud::book::BookGeometry::at(crafting_book.screen, 1); }
    // Returns the first text that matches as a whole, or null; "Craft" does not find "Crafting…".
    // The pointer leads into the recorder's own list, so it must not be used once that recorder is
    // gone or assigned anew.
    static const hud::RecordedText* find_text(const hud::UiRecorder& r, std::string_view text) {
        auto it = std::find_if(r.texts.begin(), r.texts.end(), [&](const auto& t) { return t.text == text; });
        return it == r.texts.end() ? nullptr : &*it;
    }
    static const hud::RecordedFill* find_fill(const hud::UiRecorder& r, const Rect& rect) {
        auto it = std::find_if(r.fills.begin(), r.fills.end(), [&](const auto& f) { return f.rect == rect; });
        return it == r.fills.end() ? nullptr : &*it;
    }
};

TEST_F(OverlayFixture, FadesWithTheSlide) {
    crafting_book.open_fraction = 0;  // open, but not slid in yet: s = 0
    for (bool detail : {false, true}) {
        // No selection shows the list and 0 shows the first blueprint's detail, so both views have
        // to fade.
        crafting_book.selected = detail ? std::optional<std::uint64_t>(0) : std::nullopt;
        auto r = draw();
        // Without a recorded fill the loop below would pass while checking nothing.
        ASSERT_FALSE(r.fills.empty());
        for (const auto& f : r.fills)
            EXPECT_EQ(f.color.a, 0);
        for (const auto& i : r.images)
            EXPECT_EQ(i.tint.a, 0);
        for (const auto& t : r.texts)
            EXPECT_EQ(t.color.a, 0) << t.text;
    }
    // The selection is still 0 from the loop's last pass, so this draw shows the detail view. The
    // dark fill over the window comes first and the book second, which puts both behind everything
    // else; 102 is 0.4 × 255.
    crafting_book.open_fraction = 1;
    auto r = draw();
    EXPECT_EQ(r.fills.front().rect, (Rect{{0, 0}, {1280, 720}}));
    EXPECT_EQ(r.fills.front().color, (Rgba{0, 0, 0, 102}));
    EXPECT_EQ(r.images.front().texture, kOverlayBook);
    EXPECT_EQ(r.images.front().rect, geometry().book);
    EXPECT_EQ(r.images.front().tint, (Rgba{255, 255, 255, 255}));
}

// Text sizes follow the book's height between a floor and a ceiling. The tiny window hits the
// floors and the huge one the ceilings, and the hint follows the base size: 0.75 × 15 = 11.25 and
// 0.75 × 28 = 21.
TEST_F(OverlayFixture, FontSizesStayWithinTheirBounds) {
    struct Case {
        hud::Vec2 screen;
        float f;
        float name;
        float ingredient;
    };
    for (const Case& c : {Case{{200, 120}, 15, 15, 13}, Case{{6000, 4000}, 28, 30, 24}}) {
        crafting_book.screen = c.screen;
        const auto r = draw();
        const auto* hint = find_text(r, "Click a blueprint to craft it  ·  B to close");
        ASSERT_NE(hint, nullptr);
        EXPECT_FLOAT_EQ(hint->size, 0.75f * c.f);
        const auto* name = find_text(r, "Fire pit");
        ASSERT_NE(name, nullptr);
        EXPECT_FLOAT_EQ(name->size, c.name);
        // Held over needed: two planks in the inventory, two plank slots in the blueprint.
        const auto* line = find_text(r, "Plank 2/2");
        ASSERT_NE(line, nullptr);
        EXPECT_FLOAT_EQ(line->size, c.ingredient);
    }
}

TEST_F(OverlayFixture, ListLabelIsCentredByItsCharacters) {
    pack.book.clear();
    const auto r = draw();
    const auto* label = find_text(r, "No blueprints yet");
    ASSERT_NE(label, nullptr);
    const Rect b = geometry().book;
    const float f = hud::book_font_size(b.size.y);
    // The width is estimated from the character count and not measured: "No blueprints yet" has 17
    // characters, each taken as 0.52 of the base font size. Half of what is left of the book's
    // width goes before the text.
    EXPECT_NEAR(label->rect.min.x, b.min.x + (b.size.x - 17 * f * 0.52f) / 2, 1e-3f);
    EXPECT_NEAR(label->rect.min.y, b.min.y + 0.47f * b.size.y, 1e-3f);
    EXPECT_FLOAT_EQ(label->size, 1.2f * f);
}

TEST_F(OverlayFixture, ShortageAndHugeCountsOnIngredientLines) {
    // The count shown stops at 9999, so 12,000 planks read as 9999. The stick is missing from the
    // inventory altogether, which counts as 0 and turns its line to the shortage colour.
    inventory = std::vector<InventoryStack>{{kOverlayPlank, 12'000}};
    const auto r = draw();
    const auto* plank = find_text(r, "Plank 9999/2");
    ASSERT_NE(plank, nullptr);
    EXPECT_EQ(plank->color, (Rgba{226, 236, 248, 255}));
    const auto* stick = find_text(r, "Stick 0/1");
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ(stick->color, (Rgba{255, 150, 135, 255}));
}

TEST_F(OverlayFixture, MaterialWithNothingRemainingIsFadedAndNotHighlighted) {
    crafting_book.selected = 0;
    const Rect cell = geometry().material(0);
    // Just inside the cell's corner, so the cursor is over the material in both cases and only the
    // remaining count decides about the hover box.
    crafting_book.cursor = {cell.min.x + 2, cell.min.y + 2};
    // The icon is a square inset by 12% of the cell's width at the sides and half of that at the
    // top: a cell 100 wide gives a 76 square at 12, 6.
    const float i = 0.12f * cell.size.x;
    const Rect icon{{cell.min.x + i, cell.min.y + 0.5f * i}, {cell.size.x - 2 * i, cell.size.x - 2 * i}};
    struct Case {
        std::vector<std::uint8_t> placed;
        bool hover_box;
        std::uint8_t icon_alpha;
        std::string count;
        std::uint8_t count_alpha;
    };
    // What remains is the inventory less the laid slots. Two laid planks leave 2 - 2 = 0, one
    // leaves 2 - 1 = 1. The flags may be fewer than the slots; those without a flag count as not
    // laid.
    for (const Case& c : {Case{{1, 1}, false, overlay_alpha(0.35f), "×0", overlay_alpha(0.4f)},
                          Case{{1}, true, 255, "×1", 255}}) {
        crafting_book.placed = c.placed;
        const auto r = draw();
        const auto* box = find_fill(r, cell);
        EXPECT_EQ(box != nullptr, c.hover_box);
        if (box) {
            EXPECT_EQ(box->color, (Rgba{48, 34, 22, overlay_alpha(0.1f)}));
        }
        auto image = std::find_if(r.images.begin(), r.images.end(), [&](const auto& im) { return im.rect == icon; });
        ASSERT_NE(image, r.images.end());
        EXPECT_EQ(image->tint.a, c.icon_alpha);
        const auto* count = find_text(r, c.count);
        ASSERT_NE(count, nullptr) << c.count;
        EXPECT_EQ(count->color.a, c.count_alpha);
    }
}

TEST_F(OverlayFixture, CraftButtonWhileInFlightWhateverTheSlots) {
    crafting_book.selected = 0;
    const Rect craft = geometry().craft();
    const float f = hud::book_font_size(geometry().book.size.y);
    // No slot laid and every slot laid: the button has to look the same for both while a craft is
    // in flight.
    for (const auto& placed : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 1, 1}}) {
        crafting_book.placed = placed;
        const auto r = draw(true);
        const auto* box = find_fill(r, craft);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->color, (Rgba{120, 110, 95, overlay_alpha(0.7f)}));
        const auto* label = find_text(r, "Crafting…");
        ASSERT_NE(label, nullptr);
        // Nine characters, though eleven bytes.
        EXPECT_NEAR(label->rect.min.x, craft.min.x + (craft.size.x - 9 * f * 0.55f) / 2, 1e-3f);
        EXPECT_EQ(find_text(r, "Craft"), nullptr);
    }
    // With nothing in flight the slots decide again: all three laid give the green button without
    // the hint, one of three gives the faint grey one with it.
    crafting_book.placed = {1, 1, 1};
    auto r = draw(false);
    ASSERT_NE(find_fill(r, craft), nullptr);
    EXPECT_EQ(find_fill(r, craft)->color, (Rgba{62, 110, 58, 255}));
    EXPECT_EQ(find_text(r, "Lay the materials out in the pattern"), nullptr);
    crafting_book.placed = {1};
    r = draw(false);
    EXPECT_EQ(find_fill(r, craft)->color, (Rgba{120, 110, 95, overlay_alpha(0.45f)}));
    EXPECT_NE(find_text(r, "Lay the materials out in the pattern"), nullptr);
}

TEST_F(OverlayFixture, DetailDrawsClothViewLabelAndSlots) {
    crafting_book.selected = 0;
    // The first plank slot is free and the second laid, so the two differ only in that flag.
    crafting_book.placed = {0, 1};
    const auto r = draw();
    const Rect pattern = geometry().pattern();
    auto cloth = std::find_if(r.images.begin(), r.images.end(), [](const auto& im) { return im.texture == kOverlayCloth; });
    ASSERT_NE(cloth, r.images.end());
    EXPECT_EQ(cloth->rect, pattern);
    EXPECT_NE(find_text(r, "From above"), nullptr);
    EXPECT_NE(find_text(r, "← Blueprints"), nullptr);
    // The free plank slot is a faint outline, the laid one opaque; the stick has no texture.
    const Rect free_slot = hud::book::slot_rect(pattern, pack.book[0].slots[0]);
    const Rect laid_slot = hud::book::slot_rect(pattern, pack.book[0].slots[1]);
    // Gives the alpha of the image at exactly this rectangle, or -1 if there is none. As -1 is no
    // possible alpha, a missing image cannot pass for a transparent one.
    auto tint_at = [&](const Rect& rect) {
        auto it = std::find_if(r.images.begin(), r.images.end(), [&](const auto& im) { return im.rect == rect; });
        return it == r.images.end() ? -1 : it->tint.a;
    };
    EXPECT_EQ(tint_at(free_slot), overlay_alpha(0.22f));
    EXPECT_EQ(tint_at(laid_slot), 255);
}

// The slack absorbs float rounding where an item ends right on the card's edge.
bool overlay_within(const Rect& inner, const Rect& outer) {
    constexpr float kSlack = 1e-3f;
    return inner.min.x >= outer.min.x - kSlack && inner.min.y >= outer.min.y - kSlack &&
           inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

// Looks only at the top left corner, so an item that runs out of the card still counts as starting
// in it. The right and bottom edges are excluded: a corner exactly on them lies outside.
bool overlay_starts_within(const Rect& inner, const Rect& outer) {
    return inner.min.x >= outer.min.x && inner.min.x < outer.right() && inner.min.y >= outer.min.y &&
           inner.min.y < outer.bottom();
}

// A full page of cards in the list and the selected card in the detail view, at the window's
// default size and at a small one. Every card lies in the window and draws under a clip of its own
// rectangle, whatever starts in it; at the default size nothing needs cutting, on the small window
// the fonts' floors make the texts outgrow the cards, and the clip is all that keeps them in.
TEST_F(OverlayFixture, CardsKeepWhatTheyDrawInsideThemselves) {
    // Twelve equal blueprints fill the page. Only the first, which is also the one in the detail
    // view, makes three of its output.
    pack.book.resize(12, pack.book[0]);
    pack.book[0].output.count = 3;
    for (const hud::Vec2 screen : {hud::Vec2{1280, 720}, hud::Vec2{320, 200}}) {
        for (const bool detail : {false, true}) {
            SCOPED_TRACE(testing::Message() << screen.x << " x " << screen.y << (detail ? " detail" : " list"));
            crafting_book.screen = screen;
            crafting_book.selected = detail ? std::optional<std::uint64_t>(0) : std::nullopt;
            // Built from the same inputs as the model inside draw() below, so its card rectangles
            // are the ones that draw() uses.
            const hud::book::BookModel model = crafting_book.show(pack, inventory, false);
            std::vector<Rect> cards;
            if (const auto* list = std::get_if<hud::book::BookList>(&model)) {
                for (const hud::book::CardModel& card : list->cards)
                    cards.push_back(card.rect);
            } else {
                cards.push_back(std::get<hud::book::BookDetail>(model).detail.card.rect);
            }
            // Guards against a page that shows fewer cards than the book has, which would leave
            // some of them unchecked.
            ASSERT_EQ(cards.size(), detail ? 1u : 12u);
            const auto r = draw();
            // One clip per card and in the same order, which is what lets the loop pair r.clips[c]
            // with cards[c].
            ASSERT_EQ(r.clips.size(), cards.size());
            bool outgrown = false;
            for (std::size_t c = 0; c < cards.size(); ++c) {
                const hud::RecordedClip& clip = r.clips[c];
                SCOPED_TRACE(c);
                EXPECT_EQ(clip.rect, cards[c]);
                EXPECT_TRUE(overlay_within(cards[c], {{0, 0}, screen}));
                // The begin and end indices form half-open ranges into the recorder's lists. An
                // empty text range would mean that the card drew its texts outside its clip.
                ASSERT_GT(clip.texts_end, clip.texts_begin);
                std::vector<Rect> drawn;
                for (std::size_t i = clip.fills_begin; i < clip.fills_end; ++i)
                    drawn.push_back(r.fills[i].rect);
                for (std::size_t i = clip.images_begin; i < clip.images_end; ++i)
                    drawn.push_back(r.images[i].rect);
                for (std::size_t i = clip.texts_begin; i < clip.texts_end; ++i)
                    drawn.push_back(r.texts[i].rect);
                for (const Rect& item : drawn) {
                    EXPECT_TRUE(overlay_starts_within(item, cards[c]));
                    if (screen.x == 1280) {
                        EXPECT_TRUE(overlay_within(item, cards[c]));
                    }
                    // Remembers whether at least one item on this page ran past its card, for the
                    // check after the loop.
                    outgrown = outgrown || !overlay_within(item, cards[c]);
                }
            }
            // Required in both directions: at 1280 nothing may run over, and at 320 something
            // must, or the small window would show nothing about the clip.
            EXPECT_EQ(outgrown, screen.x == 320);
            // Nothing else draws inside a card.
            for (std::size_t i = 0; i < r.texts.size(); ++i) {
                // A text belongs to a clip when its index falls in that clip's range. Texts
                // outside all ranges, such as the hint, must not start in a card.
                const bool clipped = std::any_of(r.clips.begin(), r.clips.end(), [&](const hud::RecordedClip& c) {
                    return c.texts_begin <= i && i < c.texts_end;
                });
                if (clipped)
                    continue;
                for (const Rect& card : cards)
                    EXPECT_FALSE(overlay_starts_within(r.texts[i].rect, card)) << r.texts[i].text;
            }
        }
    }
}

// Item 2 has bytes the loader rejects, item 3 has bytes it accepts and item 4 has no icon. Each
// outcome is kept in the table, so asking again neither loads nor reports anew.
TEST(ItemIconTable, AFailedIconIsReportedOnceAndDrawnAsThePlaceholder) {
    hud::FakeCatalogue pack;
    pack.icons[2] = {1, 2, 3};
    pack.icons[3] = {4, 5, 6};
    int loads = 0;
    hud::IconLoader loader = [&](std::span<const std::uint8_t> bytes,
                                 std::string_view label) -> std::expected<hud::TextureHandle, hud::PictureError> {
        ++loads;
        EXPECT_EQ(label, "item icon");
        // The first byte alone decides: 1 marks item 2's icon as unreadable, and item 3's,
        // starting with 4, gets handle 77.
        if (bytes[0] == 1)
            return std::unexpected(hud::PictureError{std::string(label), "not a PNG file"});
        return hud::TextureHandle{77};
    };
    hud::ItemIcons icons;
    const std::vector<std::uint16_t> ids{2, 3, 4, 2};
    ::testing::internal::CaptureStderr();
    // Item 2 is listed twice and the list is passed twice, so it comes up four times in all, yet
    // the message may appear once. The two loads counted are one for item 2 and one for item 3.
    icons.ensure(ids, pack, loader);
    icons.ensure(ids, pack, loader);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quarn-interactive: item 2: item icon: not a PNG file\n");
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(pack.icon_requests[2], 1);
    // A failed icon has an entry without a texture; the entry stops the retry and the empty
    // texture selects the placeholder.
    EXPECT_TRUE(icons.has_entry(2));
    EXPECT_EQ(icons.texture(2), std::nullopt);
    EXPECT_EQ(icons.texture(3), std::optional<hud::TextureHandle>(hud::TextureHandle{77}));
    EXPECT_TRUE(icons.has_entry(4));  // no icon at all: recorded without a texture

    hud::UiLayout ui({100, 100});
    // Item 2 gives the placeholder fill and item 3 the image, one of each. The placeholder is
    // inset by 10 on each side here: x 10 + 10 = 20, y 20 + 10 = 30, width 40 - 20 = 20, height 60
    // - 20 = 40.
    hud::draw_item_icon(ui, {{10, 20}, {40, 60}}, 2, icons, {255, 255, 255, 200});
    hud::draw_item_icon(ui, {{10, 20}, {40, 60}}, 3, icons, {255, 255, 255, 200});
    hud::UiRecorder r;
    ui.emit(r);
    ASSERT_EQ(r.fills.size(), 1u);
    EXPECT_EQ(r.fills[0].rect, (Rect{{20, 30}, {20, 40}}));
    EXPECT_EQ(r.fills[0].color, (Rgba{48, 34, 22, 70}));  // round(0.35 × 200)
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0].texture, hud::TextureHandle{77});
    EXPECT_EQ(r.images[0].tint, (Rgba{255, 255, 255, 200}));
}

TEST_F(OverlayFixture, CollectsTheIconsTheModelShows) {
    std::vector<std::uint16_t> items;
    hud::collect_icon_items(crafting_book.show(pack, inventory, false), items);
    // Sorting and dropping repeats leaves the set of ids, so the test does not depend on the order
    // they are collected in or on how often an item is shown. The expected ids are in ascending
    // order to match: 2, 5, 6.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    EXPECT_EQ(items, (std::vector<std::uint16_t>{kOverlayPlank, kOverlayStick, kOverlayOutput}));
}

} // namespace
