#pragma once
// The crafting overlay: draws the crafting book's view model over a dimmed screen. Every rectangle
// comes from the model; the overlay adds colours, font sizes, text placement and the fade of the
// book's slide (an alpha of f is round(f × s × 255)).

#include <cstdint>
#include <vector>

#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/item_icons.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

/// The "blueprint book" and "crafting cloth" textures.
struct BookTextures {
    TextureHandle book;
    TextureHandle cloth;
};

/// The base font size of the book: clamp(0.028 × book height, 15, 28).
float book_font_size(float book_height);

/// Draws a list or detail model; nothing for Hidden.
void crafting_overlay(UiLayout& ui, const book::BookModel& model, BookTextures textures, const ItemIcons& icons,
                      Vec2 screen);

/// Draws one blueprint card faded by s.
void draw_blueprint_card(UiLayout& ui, const book::CardModel& card, const ItemIcons& icons, float s);

/// The item's icon over the rectangle with the tint, or, without a texture, an ink placeholder
/// inset by a quarter of the width at 0.35 of the tint's alpha.
void draw_item_icon(UiLayout& ui, const Rect& rect, std::uint16_t item, const ItemIcons& icons, Rgba tint);

/// Appends the items whose icons the model shows (for ItemIcons::ensure before drawing).
void collect_icon_items(const book::BookModel& model, std::vector<std::uint16_t>& items);

} // namespace quarn_client::window::hud
