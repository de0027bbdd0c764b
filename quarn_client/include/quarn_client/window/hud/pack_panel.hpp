#pragma once
// The pack panel: up to twelve of the carried items on a tarp, four across and three down, each
// with its icon, count and name. The window application owns a PackPanel, hit-tests it against
// the cursor and builds a model each frame; `pack_panel` draws that model.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quarn_client/content_views.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/item_icons.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

/// The tarp artwork's width over its height.
inline constexpr float kPackAspect = 1.4634147f;
inline constexpr std::size_t kPackCells = 12;

struct PackCell {
    std::string name;
    Rect cell;
    Rect icon_rect;
    book::IconBytes icon;
    std::uint32_t count = 0;
    std::uint16_t item = 0;
    bool hovered = false;
};

struct PackModel {
    std::vector<PackCell> cells;
    std::optional<std::string> label;
    Rect panel;
    float s = 0;
};

/// The panel's rectangles for a screen size and open fraction.
struct PackGeometry {
    Rect panel;
    float s = 0;
    float cw = 0, ch = 0;  ///< a cell's size
    float t = 0;           ///< an icon's side

    static PackGeometry at(Vec2 screen, float open_fraction);
    /// The grid of a panel rectangle (its slide not known: 0).
    static PackGeometry of(Rect panel);
    Rect cell(std::size_t i) const;
    Rect icon(std::size_t i) const;
};

struct PackPanel {
    bool hover = false;
    std::uint16_t hovered_item = 0;
    float open_fraction = 0;
    bool open = false;

    /// This frame's model; nothing while closed and fully slid out.
    std::optional<PackModel> build(const ItemCatalogue& pack, Vec2 screen, const book::Inventory& inventory) const;
    /// Stores the item under the cursor, or clears the hover; only an open panel is hit-tested.
    void hit_slot(Vec2 screen, Vec2 cursor, const book::Inventory& inventory);
};

/// One cell per slot, four across from slot index `first` of the panel's grid: its rectangles, the
/// pack's name of the item ("Unknown item" without one), its icon and count, and whether the item
/// is the selected one.
std::vector<PackCell> pack_slot_cells(Rect panel, std::size_t first,
                                      std::span<const quarn_protocol::InventoryStack> slots, const ItemCatalogue& pack,
                                      std::optional<std::uint16_t> selected);

/// Marks every cell showing the held item with " (in hand)".
void mark_in_hand(PackModel& model, std::uint16_t item);

/// Draws the panel over a dimmed screen, faded by its slide.
void pack_panel(UiLayout& ui, const PackModel& model, TextureHandle tarp, const ItemIcons& icons, Vec2 screen);

/// Appends the items whose icons the model shows.
void collect_icon_items(const PackModel& model, std::vector<std::uint16_t>& items);

} // namespace quarn_client::window::hud
