/*
 * Draws the blueprint book over the game from a finished BookModel: a hidden book draws nothing,
 * an open one gets a dimmed screen, the book texture and then either the list of cards or one
 * blueprint's detail. The model already holds the rectangles, hover flags and drag state, so the
 * drawing code reads them and works out text positions and colours. Both pages share
 * draw_blueprint_card, and items go through draw_item_icon, which has a fallback for a missing
 * texture. The order of calls matters, since backgrounds come first and the dragged item last.
 */
#include <quarn_client/window/hud/crafting_overlay.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_client/window/hud/placed_widgets.hpp>

namespace quarn_client::window::hud {
namespace {

constexpr Rgba kInk{48, 34, 22, 255};
constexpr Rgba kBlueprintBlue{44, 78, 122, 255};
constexpr Rgba kBlueprintBlueHovered{58, 98, 148, 255};
constexpr Rgba kBlueprintLine{226, 236, 248, 255};
constexpr Rgba kShortage{255, 150, 135, 255};
constexpr Rgba kHint{236, 224, 196, 255};
constexpr Rgba kButtonText{245, 238, 220, 255};
constexpr Rgba kCraftGreen{62, 110, 58, 255};
constexpr Rgba kCraftGreenHovered{78, 132, 70, 255};
constexpr Rgba kDisabled{120, 110, 95, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

constexpr std::string_view kListHint = "Click a blueprint to craft it  ·  B to close";
constexpr std::string_view kLayOutHint = "Lay the materials out in the pattern";

void draw_card_inside(UiLayout& ui, const book::CardModel& card, const ItemIcons& icons, float s);

// The size loses the margin twice: a 100 wide slot inset by 4 starts 4 further in and is 92 wide.
// More than half the size would turn it negative.
Rect inset(const Rect& r, float by) {
    return {{r.min.x + by, r.min.y + by}, {r.size.x - 2.0f * by, r.size.y - 2.0f * by}};
}

void draw_list(UiLayout& ui, const book::BookList& list, const ItemIcons& icons) {
    const float s = list.s, f = book_font_size(list.book.size.y);
    const float bx = list.book.min.x, by = list.book.min.y, bw = list.book.size.x, bh = list.book.size.y;
    for (const book::CardModel& card : list.cards)
        draw_blueprint_card(ui, card, icons, s);
    if (list.label)
        place_text(ui, bx + (bw - estimated_width(*list.label, f, 0.52f)) / 2, by + 0.47f * bh, *list.label, 1.2f * f,
                   faded(kInk, 0.8f, s));
    place_text(ui, bx + (bw - estimated_width(kListHint, f, 0.4f)) / 2, by + 0.945f * bh, kListHint, 0.75f * f,
               faded(kHint, 0.8f, s));
}

void draw_detail(UiLayout& ui, const book::BookDetail& detail, TextureHandle cloth, const ItemIcons& icons) {
    const float s = detail.s, f = book_font_size(detail.book.size.y);
    const book::DetailModel& d = detail.detail;
    place_text(ui, d.back.min.x, d.back.min.y, "← Blueprints", f, faded(kInk, d.back_hovered ? 1.0f : 0.7f, s));
    draw_blueprint_card(ui, d.card, icons, s);

    // The pattern's width is the unit for both axes, which presumes a square pattern. With p = 400
    // the line of the side view runs from 20 to 380 across, 296 below the top.
    const float px = d.pattern.min.x, py = d.pattern.min.y, p = d.pattern.size.x;
    place_image(ui, d.pattern, cloth, faded(kWhite, 1, s));
    if (d.view == BlueprintView::Side)
        place_box(ui, {{px + 0.05f * p, py + 0.74f * p}, {0.9f * p, 3}}, faded(kInk, 0.55f, s));
    place_text(ui, px + 0.07f * p, py + 0.06f * p, d.view == BlueprintView::Side ? "From the side" : "From above",
               0.7f * f, faded(kInk, 0.5f, s));

    // Open slots are drawn in a pass of their own before the filled ones, so a faint hint can't
    // cover an item already laid down. The drop highlight belongs to this pass, so a filled slot
    // doesn't show it.
    for (const book::SlotModel& slot : d.slots) {
        if (slot.placed)
            continue;
        if (slot.drop_target)
            place_box(ui, inset(slot.rect, 0.04f * slot.rect.size.x), faded(kInk, 0.16f, s));
        draw_item_icon(ui, slot.rect, slot.item, icons, faded(kWhite, 0.22f, s));
    }
    for (const book::SlotModel& slot : d.slots) {
        if (!slot.placed)
            continue;
        if (slot.hovered)
            place_box(ui, inset(slot.rect, 0.04f * slot.rect.size.x), faded(kInk, 0.1f, s));
        draw_item_icon(ui, slot.rect, slot.item, icons, faded(kWhite, 1, s));
    }

    for (const book::MaterialModel& m : d.materials) {
        const float x = m.rect.min.x, y = m.rect.min.y, side = m.rect.size.x;
        const bool some = m.remaining > 0;
        if (some && m.hovered)
            place_box(ui, m.rect, faded(kInk, 0.1f, s));
        // A side of 100 gives a margin i of 12 and an icon j of 76 placed at (12, 6); the count
        // starts at about (58, 53), over the icon's lower right part, and the name at 84, just
        // below it.
        const float i = 0.12f * side, j = side - 2.0f * i;
        draw_item_icon(ui, {{x + i, y + 0.5f * i}, {j, j}}, m.item, icons, faded(kWhite, some ? 1.0f : 0.35f, s));
        place_text(ui, x + i + 0.6f * j, y + 0.5f * i + 0.62f * j, fmt::format("×{}", m.remaining), 0.95f * f,
                   faded(kInk, some ? 1.0f : 0.4f, s));
        place_text(ui, x + (side - estimated_width(m.name, f, 0.38f)) / 2, y + 0.5f * i + j + 2, m.name, 0.72f * f,
                   faded(kInk, 0.8f, s));
    }

    const Rect& c = d.craft;
    std::string_view label = "Craft";
    // Crafting is tested first, so even a complete pattern shows the grey button and the progress
    // label while a craft is under way.
    if (d.crafting) {
        place_box(ui, c, faded(kDisabled, 0.7f, s));
        label = book::kCraftingText;
    } else if (d.complete) {
        place_box(ui, c, faded(d.craft_hovered ? kCraftGreenHovered : kCraftGreen, 1, s));
    } else {
        place_box(ui, c, faded(kDisabled, 0.45f, s));
    }
    place_frame(ui, c, 2, faded(kInk, 0.6f, s));
    place_text(ui, c.min.x + (c.size.x - estimated_width(label, f, 0.55f)) / 2, c.min.y + (c.size.y - 1.2f * f) / 2,
               label, 1.05f * f, faded(kButtonText, 1, s));

    // An outcome wins over the hint, and a complete pattern without one leaves the line blank. The
    // view points into the model's own text.
    const std::string_view line = d.outcome ? std::string_view(*d.outcome) : d.complete ? "" : kLayOutHint;
    if (!line.empty()) {
        const float g = 0.8f * f;
        place_text(ui, px + (p - estimated_width(line, g, 0.5f)) / 2, c.min.y - 1.8f * g, line, g,
                   faded(kInk, 0.85f, s));
    }
    if (d.drag_ghost)
        draw_item_icon(ui, d.drag_ghost->rect, d.drag_ghost->item, icons, faded(kWhite, 1, s));
}

} // namespace

// 2.8% of the book's height, held within 15 to 28: a book 800 high gives 22.4, one under about 536
// stays at 15, and from 1000 up it stays at 28.
float book_font_size(float book_height) { return std::clamp(0.028f * book_height, 15.0f, 28.0f); }

void draw_item_icon(UiLayout& ui, const Rect& rect, std::uint16_t item, const ItemIcons& icons, Rgba tint) {
    if (auto texture = icons.texture(item)) {
        place_image(ui, rect, *texture, tint);
        return;
    }
    // Without a texture a plain square marks the spot at half the size: 40 by 40 gives 20 by 20 at
    // offset (10, 10). The vertical offset also comes from the width, so it is centred in square
    // rectangles. Its alpha is 35% of the tint's, so faint slots stay fainter than placed ones:
    // 200 becomes 70.
    const float w = rect.size.x, h = rect.size.y;
    Rgba ink = kInk;
    ink.a = static_cast<std::uint8_t>(std::clamp(std::round(0.35f * static_cast<float>(tint.a)), 0.0f, 255.0f));
    place_box(ui, {{rect.min.x + w / 4, rect.min.y + w / 4}, {w - w / 2, h - w / 2}}, ink);
}

void draw_blueprint_card(UiLayout& ui, const book::CardModel& card, const ItemIcons& icons, float s) {
    // The fonts have floors, so on a small window's small card the name and the ingredient lines
    // outgrow it: they are cut at its edges rather than drawn over the cards around it.
    ui.clip(card.rect, [&] { draw_card_inside(ui, card, icons, s); });
}

namespace {

void draw_card_inside(UiLayout& ui, const book::CardModel& card, const ItemIcons& icons, float s) {
    const float x = card.rect.min.x, y = card.rect.min.y, w = card.rect.size.x, h = card.rect.size.y;
    place_box(ui, card.rect, faded(card.hovered ? kBlueprintBlueHovered : kBlueprintBlue, 0.94f, s));
    place_frame(ui, card.rect, 2, faded(kBlueprintLine, 0.55f, s));
    const float n = std::clamp(0.12f * h, 15.0f, 30.0f);
    const Rgba line = faded(kBlueprintLine, 1, s);
    place_text(ui, x + 0.06f * w, y + 0.06f * h, card.name, n, line);

    // The output icon is aligned by its right edge at 94% of the width: on a 300 by 200 card q is
    // 40 and it spans 242 to 282. A single item gets no count.
    const float q = 0.2f * h;
    const Rect output{{x + 0.94f * w - q, y + 0.04f * h}, {q, q}};
    draw_item_icon(ui, output, card.output_item, icons, faded(kWhite, 1, s));
    if (card.output_count > 1)
        place_text(ui, output.min.x - 1.6f * n, output.min.y + 0.2f * q, fmt::format("×{}", card.output_count),
                   0.9f * n, line);

    const Rect& preview = card.preview;
    place_box(ui, preview, faded(kBlueprintLine, 0.07f, s));
    place_frame(ui, preview, 1.5f, faded(kBlueprintLine, 0.45f, s));
    if (card.view == BlueprintView::Side)
        place_box(ui, {{preview.min.x, preview.min.y + 0.74f * preview.size.x}, {preview.size.x, 2}},
                  faded(kBlueprintLine, 0.7f, s));
    for (const book::IconSquare& slot : card.preview_slots)
        draw_item_icon(ui, slot.rect, slot.item, icons, faded(kWhite, 1, s));

    const float m = std::clamp(0.09f * h, 13.0f, 24.0f);
    for (std::size_t k = 0; k < card.ingredients.size(); ++k) {
        const IngredientLine& ingredient = card.ingredients[k];
        // The shown amount stops at 9999 to keep the line short, while the colour compares the
        // real amount, so the cap can't turn a sufficient stock into a shortage.
        place_text(ui, x + 0.54f * w, y + 0.34f * h + static_cast<float>(k) * 1.5f * m,
                   fmt::format("{} {}/{}", ingredient.name, std::min<std::uint32_t>(ingredient.held, 9999),
                               ingredient.needed),
                   m, faded(ingredient.held < ingredient.needed ? kShortage : kBlueprintLine, 1, s));
    }
}

} // namespace

void crafting_overlay(UiLayout& ui, const book::BookModel& model, BookTextures textures, const ItemIcons& icons,
                      Vec2 screen) {
    if (std::holds_alternative<book::BookHidden>(model))
        return;
    // After the hidden case the model is taken to be a list or a detail. std::get throws on any
    // other alternative, so a new page kind needs its own branch here.
    const bool listing = std::holds_alternative<book::BookList>(model);
    const Rect bookrect = listing ? std::get<book::BookList>(model).book : std::get<book::BookDetail>(model).book;
    const float s = listing ? std::get<book::BookList>(model).s : std::get<book::BookDetail>(model).s;
    place_box(ui, {{0, 0}, screen}, faded(kBlack, 0.4f, s));
    place_image(ui, bookrect, textures.book, faded(kWhite, 1, s));
    if (listing)
        draw_list(ui, std::get<book::BookList>(model), icons);
    else
        draw_detail(ui, std::get<book::BookDetail>(model), textures.cloth, icons);
}

namespace {
void collect_card(const book::CardModel& card, std::vector<std::uint16_t>& items) {
    items.push_back(card.output_item);
    for (const book::IconSquare& slot : card.preview_slots)
        items.push_back(slot.item);
}
} // namespace

// Appends to the caller's vector without clearing it and keeps duplicates: an item in three
// preview slots is added three times. A hidden book adds nothing.
void collect_icon_items(const book::BookModel& model, std::vector<std::uint16_t>& items) {
    if (const auto* list = std::get_if<book::BookList>(&model)) {
        for (const book::CardModel& card : list->cards)
            collect_card(card, items);
    } else if (const auto* detail = std::get_if<book::BookDetail>(&model)) {
        collect_card(detail->detail.card, items);
        for (const book::MaterialModel& m : detail->detail.materials)
            items.push_back(m.item);
    }
}

} // namespace quarn_client::window::hud
