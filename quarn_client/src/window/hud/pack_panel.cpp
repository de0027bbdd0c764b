/*
 * Lays out, hit-tests and draws the pack panel, a grid of item cells that slides up from below the
 * screen. PackPanel holds the open and hover state; build turns it and the inventory into a
 * PackModel, which mark_in_hand may adjust before pack_panel draws it. Layout and hit-testing
 * share PackGeometry, so the cell under the cursor is the one drawn there.
 */
#include <quarn_client/window/hud/pack_panel.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_client/window/hud/placed_widgets.hpp>

namespace quarn_client::window::hud {
namespace {

constexpr Rgba kPackInk{48, 34, 22, 255};
constexpr std::string_view kPackHint = "Tab to pack up";

} // namespace

PackGeometry PackGeometry::at(Vec2 screen, float open_fraction) {
    const float w = screen.x, h = screen.y;
    const float s = slide_value(open_fraction);
    const float pw = min_or_first(0.66f * w, 0.8f * h * kPackAspect);
    const float ph = pw / kPackAspect;
    const float y0 = (h - ph) * 0.5f;
    // The top edge moves from the screen's bottom at s = 0 to its centred place at s = 1. With h =
    // 600 and ph = 400, y0 is 100, so s = 0.5 puts the top at 350.
    PackGeometry g = of({{(w - pw) * 0.5f, (1.0f - s) * (h - y0) + y0}, {pw, ph}});
    g.s = s;
    return g;
}

// Splits 82% of the width into four columns and 78% of the height into three rows; a panel of 1000
// by 600 gets cells of 205 by 156. The slide value s is not set here, at() fills it in afterwards.
PackGeometry PackGeometry::of(Rect panel) {
    PackGeometry g;
    g.panel = panel;
    g.cw = panel.size.x * 0.82f * 0.25f;
    g.ch = panel.size.y * 0.78f / 3.0f;
    g.t = 0.6f * min_or_first(g.cw, g.ch);
    return g;
}

std::vector<PackCell> pack_slot_cells(Rect panel, std::size_t first,
                                      std::span<const quarn_protocol::InventoryStack> slots, const ItemCatalogue& pack,
                                      std::optional<std::uint16_t> selected) {
    const PackGeometry g = PackGeometry::of(panel);
    std::vector<PackCell> cells;
    cells.reserve(slots.size());
    for (std::size_t j = 0; j < slots.size(); ++j) {
        const quarn_protocol::InventoryStack& slot = slots[j];
        const auto name = pack.item_name(slot.item_id);
        // The name is copied into the cell, with a fallback for ids the catalogue does not know.
        // Hovering is matched by item id, so all stacks of the hovered item light up together.
        cells.push_back({std::string(name ? *name : "Unknown item"), g.cell(first + j), g.icon(first + j),
                         pack.item_icon(slot.item_id), slot.count, slot.item_id, selected == slot.item_id});
    }
    return cells;
}

// Counts left to right, then down: i = 5 is column 1, row 1. The index is not checked, and 12 or
// more falls below the three rows. The offsets 0.09 and 0.11 are half of what the grid leaves
// free, which centres it.
Rect PackGeometry::cell(std::size_t i) const {
    const auto column = static_cast<float>(i % 4), row = static_cast<float>(i / 4);
    return {{panel.min.x + 0.09f * panel.size.x + column * cw, panel.min.y + 0.11f * panel.size.y + row * ch},
            {cw, ch}};
}

Rect PackGeometry::icon(std::size_t i) const {
    const Rect c = cell(i);
    return {{c.min.x + (cw - t) * 0.5f, c.min.y + 0.06f * ch}, {t, t}};
}

std::optional<PackModel> PackPanel::build(const ItemCatalogue& pack, Vec2 screen,
                                          const book::Inventory& inventory) const {
    // A closed panel is still built while its fraction is above zero, so that it can slide out of
    // view.
    if (!open && !(open_fraction > 0.0f))
        return std::nullopt;
    const PackGeometry g = PackGeometry::at(screen, open_fraction);
    PackModel model;
    model.panel = g.panel;
    model.s = g.s;
    // With no inventory the panel is shown bare, without the label that an empty inventory gets.
    if (!inventory)
        return model;
    // Stacks beyond kPackCells get no cell and are counted in the label below.
    const std::size_t cells = std::min(inventory->size(), kPackCells);
    model.cells = pack_slot_cells(g.panel, 0, std::span(*inventory).first(cells), pack,
                                  hover ? std::optional(hovered_item) : std::nullopt);
    if (inventory->empty())
        model.label = "Nothing in the pack";
    else if (inventory->size() > kPackCells)
        model.label = fmt::format("+{} more", inventory->size() - kPackCells);
    return model;
}

void PackPanel::hit_slot(Vec2 screen, Vec2 cursor, const book::Inventory& inventory) {
    // Cleared first, so each early return means no hover. The old hovered_item may stay behind,
    // since build reads it only while hover is set.
    hover = false;
    if (!open || !inventory)
        return;
    // Uses the current slide position, so the cells can be hit while the panel is still moving.
    const PackGeometry g = PackGeometry::at(screen, open_fraction);
    const std::size_t cells = std::min(inventory->size(), kPackCells);
    for (std::size_t i = 0; i < cells; ++i) {
        if (contains(g.cell(i), cursor)) {
            hover = true;
            hovered_item = (*inventory)[i].item_id;
            return;
        }
    }
}

// Changes the model's own copies of the names. The suffix is appended on every call, so call it
// once per built model and before drawing.
void mark_in_hand(PackModel& model, std::uint16_t item) {
    for (PackCell& cell : model.cells)
        if (cell.item == item)
            cell.name += " (in hand)";
}

namespace {

void draw_cell(UiLayout& ui, const PackCell& cell, const ItemIcons& icons, float s, float d) {
    const Rect& icon = cell.icon_rect;
    const float t = icon.size.x;
    const float m = cell.hovered ? 1.12f * t : t;
    // Grows a hovered icon around its centre: t = 50 gives m = 56 and shifts the corner by -3. The
    // count and name are placed from the unscaled icon, so they stay put on hover.
    const Rect square{{icon.min.x + (t - m) * 0.5f, icon.min.y + (t - m) * 0.5f}, {m, m}};
    if (auto texture = icons.texture(cell.item))
        place_image(ui, square, *texture, faded(kWhite, 1, s));
    else
        place_box(ui, {square.min, {0.6f * m, 0.6f * m}}, faded(kPackInk, 0.35f, s));
    if (cell.count > 1)
        place_text(ui, icon.min.x + 0.72f * t, icon.min.y + 0.72f * t, fmt::format("×{}", cell.count), 1.15f * d,
                   faded(kPackInk, 1, s));
    place_text(ui, cell.cell.min.x + (cell.cell.size.x - estimated_width(cell.name, d, 0.52f)) * 0.5f,
               icon.min.y + t + 0.04f * cell.cell.size.y, cell.name, d,
               faded(kPackInk, cell.hovered ? 1.0f : 0.8f, s));
}

} // namespace

void pack_panel(UiLayout& ui, const PackModel& model, TextureHandle tarp, const ItemIcons& icons, Vec2 screen) {
    const float s = model.s;
    const Rect& p = model.panel;
    // Painted back to front: the dimmed screen, the tarp, the cells, then the texts. Every colour
    // takes s, so the whole panel follows the slide.
    place_box(ui, {{0, 0}, screen}, faded({0, 0, 0, 255}, 0.35f, s));
    place_image(ui, p, tarp, faded(kWhite, 1, s));
    // The text size follows the panel height within 16 to 30: a panel 600 high gives 20.4.
    const float d = std::clamp(0.034f * p.size.y, 16.0f, 30.0f);
    for (const PackCell& cell : model.cells) {
        // The name's font has a floor, so on a small window a long name outgrows its cell: it is
        // cut at the cell's edges rather than written over its neighbours.
        ui.clip(cell.cell, [&] { draw_cell(ui, cell, icons, s, d); });
    }
    if (model.label)
        place_text(ui, p.min.x + (p.size.x - estimated_width(*model.label, d, 0.52f)) * 0.5f, p.min.y + 0.47f * p.size.y,
                   *model.label, 1.2f * d, faded(kPackInk, 0.8f, s));
    place_text(ui, p.min.x + (p.size.x - estimated_width(kPackHint, d, 0.4f)) * 0.5f, p.min.y + 0.9f * p.size.y,
               kPackHint, 0.75f * d, faded(kPackInk, 0.55f, s));
}

// Appends without clearing the list or dropping duplicates, so the ids of several models can be
// gathered in one list.
void collect_icon_items(const PackModel& model, std::vector<std::uint16_t>& items) {
    for (const PackCell& cell : model.cells)
        items.push_back(cell.item);
}

} // namespace quarn_client::window::hud
