/*
 * Holds the logic of the two-page crafting book: where everything lies, what the cursor hits,
 * which materials are laid on a blueprint, and what to draw. press and release change the state,
 * while show turns it into a model without changing anything. Both sides take their rectangles
 * from BookGeometry, so what is drawn and what can be clicked agree. Laid items are only flags per
 * slot; the inventory is never altered here, and a finished pattern yields a recipe id for the
 * caller to request.
 */
#include <quarn_client/window/hud/crafting_book.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_client/window/hud/placed_widgets.hpp>
#include <quarn_core/expect.hpp>

namespace quarn_client::window::hud::book {
namespace {

constexpr std::string_view kUnknownItem = "Unknown item";

// An item the pack cannot name still gets a caption, so callers need not handle a missing name.
std::string item_display_name(const ItemCatalogue& pack, std::uint16_t item) {
    auto name = pack.item_name(item);
    return std::string(name ? *name : kUnknownItem);
}

// The square of side size·side centred on (origin + at·side).
Rect square_on(const Rect& area, const BlueprintSlot& slot) {
    // The width serves as the side for both axes, so the area must be square, as the pattern and
    // the card preview are. With side 200, a slot at 0.5 of size 0.2 becomes a 40 wide square
    // starting 80 in from each edge.
    const float side = area.size.x;
    const float si = slot.size * side;
    const float cx = area.min.x + slot.at[0] * side, cy = area.min.y + slot.at[1] * side;
    return {{cx - si * 0.5f, cy - si * 0.5f}, {si, si}};
}

} // namespace

// Takes the count of the first stack with this item and does not add up several. An inventory that
// has not arrived yet counts as 0.
std::uint32_t have_count(const Inventory& inventory, std::uint16_t item) {
    if (!inventory)
        return 0;
    auto it = std::find_if(inventory->begin(), inventory->end(),
                           [&](const quarn_protocol::InventoryStack& s) { return s.item_id == item; });
    return it == inventory->end() ? 0 : it->count;
}

// Every measure is a fraction of the book, so the layout scales as a whole. The width comes from
// two limits: 84% of the screen width, or the width at which the book is 88% of the screen height.
BookGeometry BookGeometry::at(Vec2 screen, float open_fraction) {
    BookGeometry g;
    const float w = screen.x, h = screen.y;
    g.s = hud::slide_value(open_fraction);
    const float bw = hud::min_or_first(0.84f * w, 0.88f * h * kBookAspect);
    const float bh = bw / kBookAspect;
    const float bx = (w - bw) * 0.5f;
    const float y0 = (h - bh) * 0.5f;
    // Slides the book in from below. With h 1000 and y0 100, s 0 puts the top at 1000, just off
    // screen, s 0.5 at 550, and s 1 at the centred 100.
    const float by = (1.0f - g.s) * (h - y0) + y0;
    g.book = {{bx, by}, {bw, bh}};
    g.pw = 0.4542857f * bw;
    g.ph = 0.8666667f * bh;
    g.pt = by + 0.062222224f * bh;
    g.lx = bx + 0.037142858f * bw;
    g.rx = bx + 0.5f * bw;
    return g;
}

// Indexes 0 to 5 fill the left page and 6 to 11 the right, two columns by three rows. Card 9 has 9
// % 6 = 3, so it sits on the right page in column 1, row 1. From 12 on, cards would land on top of
// earlier ones, so callers must cap the index.
Rect BookGeometry::card(std::size_t j) const {
    const float mx = 0.05f * pw, my = 0.05f * ph;
    const float cw = (pw - 2.0f * mx) / 2.0f, rh = (ph - 2.0f * my) / 3.0f;
    // Insets each card by 5% of its cell on every side; the gaps belong to no card, so a click
    // there hits nothing.
    const float ex = 0.05f * cw, ey = 0.05f * rh;
    const float page_x = j < 6 ? lx : rx;
    const auto column = static_cast<float>((j % 6) % 2), row = static_cast<float>((j % 6) / 2);
    return {{page_x + mx + column * cw + ex, pt + my + row * rh + ey}, {cw - 2.0f * ex, rh - 2.0f * ey}};
}

Rect BookGeometry::back() const { return {{lx + 0.06f * pw, pt + 0.04f * ph}, {0.5f * pw, 0.07f * ph}}; }

// The card sits below the back button: top is 0.04 + 0.098 = 0.138 of the page height. A further
// 0.3 is kept free at the bottom, which leaves c0 at 0.562, and the card takes the middle 88% of
// that.
Rect BookGeometry::selected_card() const {
    const float top = 0.04f * ph + 0.07f * ph * 1.4f;
    const float c0 = ph - top - 0.3f * ph;
    return {{lx + 0.06f * pw, pt + top + 0.06f * c0}, {0.88f * pw, 0.88f * c0}};
}

// A square centred across the right page. With a side of 0.6 ph it ends at 0.64 ph, just above the
// material row at 0.68 ph, so raising either factor can make them overlap.
Rect BookGeometry::pattern() const {
    const float p = hud::min_or_first(0.82f * pw, 0.6f * ph);
    return {{rx + (pw - p) * 0.5f, pt + 0.04f * ph}, {p, p}};
}

Rect BookGeometry::craft() const {
    return {{rx + (pw - 0.36f * pw) * 0.5f, pt + 0.86f * ph}, {0.36f * pw, 0.08f * ph}};
}

// Six square cells span 88% of the page width, so cell 5 ends at 0.94 pw. There is no second row;
// a higher index runs on towards the page edge.
Rect BookGeometry::material(std::size_t k) const {
    const float d = 0.88f * pw / 6.0f;
    return {{rx + 0.06f * pw + static_cast<float>(k) * d, pt + 0.68f * ph}, {d, d}};
}

Rect slot_rect(const Rect& pattern, const BlueprintSlot& slot) { return square_on(pattern, slot); }

// Slots may overlap, so several can match. The indexes come back in ascending order, which
// hit_test relies on to prefer the slot listed last.
std::vector<std::size_t> slots_under_cursor(const Rect& pattern, std::span<const BlueprintSlot> slots, Vec2 cursor) {
    std::vector<std::size_t> under;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (hud::contains(slot_rect(pattern, slots[i]), cursor))
            under.push_back(i);
    return under;
}

// Builds a card for both the list and the detail page; only the rectangle and the hover flag
// differ. The preview is a small copy of the pattern, made with the same slot placement.
CardModel blueprint_card(const ItemCatalogue& pack, const Inventory& inventory, const Blueprint& blueprint,
                         const Rect& rect, bool hovered) {
    CardModel card;
    card.name = item_display_name(pack, blueprint.output.item);
    const float x = rect.min.x, y = rect.min.y, w = rect.size.x, h = rect.size.y;
    const float side = hud::min_or_first(0.44f * w, 0.66f * h);
    card.preview = {{x + 0.05f * w, y + 0.27f * h}, {side, side}};
    card.preview_slots.reserve(blueprint.slots.size());
    // Counts the slots per item in order of first appearance, so the ingredient lines follow the
    // blueprint: slots A, B, A give A 2, B 1.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> tally;
    for (const BlueprintSlot& slot : blueprint.slots) {
        card.preview_slots.push_back({square_on(card.preview, slot), pack.item_icon(slot.item), slot.item});
        auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == slot.item; });
        if (it == tally.end())
            tally.emplace_back(slot.item, 1);
        else
            ++it->second;
    }
    card.ingredients =
        ingredient_lines(tally, [&pack](std::uint16_t item) { return pack.item_name(item); }, inventory);
    card.rect = rect;
    card.output_icon = pack.item_icon(blueprint.output.item);
    card.output_count = blueprint.output.count;
    card.output_item = blueprint.output.item;
    card.hovered = hovered;
    card.view = blueprint.view;
    return card;
}

// Opening starts at the list with nothing laid. The slide position is left alone, so the book
// carries on from wherever it is.
void CraftingBook::reset_for_open() {
    open = true;
    change_selection(std::nullopt);
    pressed = HitNone{};
}

// The selection and laid items stay, because show keeps drawing the same page while the book
// slides out. The drag must go, or its ghost would be drawn along the way.
void CraftingBook::close() {
    open = false;
    drag = {};
    pressed = HitNone{};
}

// Checks the stored index on each call, as the pack passed in may hold fewer blueprints than when
// it was chosen. The pointer refers to the pack's own data, so do not keep it beyond the pack.
const Blueprint* CraftingBook::selected_blueprint(const ItemCatalogue& pack) const {
    auto blueprints = pack.blueprints();
    if (!selected || *selected >= blueprints.size())
        return nullptr;
    return &blueprints[*selected];
}

// A blueprint without slots counts as complete.
bool CraftingBook::complete(const Blueprint& blueprint) const {
    for (std::size_t i = 0; i < blueprint.slots.size(); ++i)
        if (!is_placed(i))
            return false;
    return true;
}

// The item in hand counts as used too. With two laid and one being dragged the result is 3, which
// stops press from lifting more than the inventory holds.
std::uint32_t CraftingBook::used_count(const Blueprint& blueprint, std::uint16_t item) const {
    std::uint32_t used = 0;
    for (std::size_t i = 0; i < blueprint.slots.size(); ++i)
        if (blueprint.slots[i].item == item && is_placed(i))
            ++used;
    if (drag.kind != DragKind::None && drag.item == item)
        ++used;
    return used;
}

// Slot numbers mean something only for one blueprint, so laid flags, drag and message must all go
// when the selection changes, even if the same one is chosen again.
void CraftingBook::change_selection(std::optional<std::uint64_t> index) {
    selected = index;
    placed.clear();
    drag = {};
    outcome.reset();
}

// Without a selection only the cards can be hit. On the detail page the tests run from back button
// to slots, craft button and materials, and the first match wins. A material is reported by item
// id, not by cell, so the hit still holds if the inventory order changes.
BookHit CraftingBook::hit_test(const ItemCatalogue& pack, const Inventory& inventory) const {
    const BookGeometry g = BookGeometry::at(screen, open_fraction);
    const Blueprint* blueprint = selected_blueprint(pack);
    if (!blueprint) {
        const std::size_t cards = std::min(pack.blueprints().size(), kBookCards);
        for (std::size_t j = 0; j < cards; ++j)
            if (hud::contains(g.card(j), cursor))
                return HitCard{j};
        return HitNone{};
    }
    if (hud::contains(g.back(), cursor))
        return HitBack{};
    const auto under = slots_under_cursor(g.pattern(), blueprint->slots, cursor);
    if (!under.empty()) {
        // A laid slot wins over a free one it overlaps; among equals the one listed last.
        auto laid = std::find_if(under.rbegin(), under.rend(), [&](std::size_t i) { return is_placed(i); });
        // With slots 1 and 4 under the cursor, 1 wins if it alone is laid; if both or neither are
        // laid, 4 wins.
        return HitSlot{laid != under.rend() ? *laid : under.back()};
    }
    if (hud::contains(g.craft(), cursor))
        return HitCraft{};
    if (inventory) {
        const std::size_t cells = std::min(inventory->size(), kBookMaterials);
        for (std::size_t k = 0; k < cells; ++k)
            if (hud::contains(g.material(k), cursor))
                return HitMaterial{(*inventory)[k].item_id};
    }
    return HitNone{};
}

// Finds the nearest free slot that takes this item. show uses it to highlight the target and
// release to fill it, so the highlight and the drop agree.
std::optional<std::size_t> CraftingBook::drop_target(const ItemCatalogue& pack, std::uint16_t item) const {
    const Blueprint* blueprint = selected_blueprint(pack);
    if (!blueprint)
        return std::nullopt;
    const Rect pattern = BookGeometry::at(screen, open_fraction).pattern();
    const float side = pattern.size.x;
    std::optional<std::size_t> best;
    float best_distance = 0;
    for (std::size_t i = 0; i < blueprint->slots.size(); ++i) {
        const BlueprintSlot& slot = blueprint->slots[i];
        if (slot.item != item || is_placed(i))
            continue;
        const float dx = cursor.x - (pattern.min.x + slot.at[0] * side);
        const float dy = cursor.y - (pattern.min.y + slot.at[1] * side);
        const float distance = std::sqrt(dx * dx + dy * dy);
        // Accepts a drop a little outside the slot: half its size plus 8% of the pattern side,
        // measured as a circle. A slot of size 0.2 on a pattern of 500 reaches 90 from its centre.
        if (distance > (slot.size * 0.5f + 0.08f) * side)
            continue;
        // The strict comparison keeps the earlier slot when two are equally near.
        if (!best || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// Choosing a card or going back takes effect on the press, while crafting waits for the release.
// The hit is therefore stored, so that release can tell whether the press began on the craft
// button.
void CraftingBook::press(const ItemCatalogue& pack, const Inventory& inventory) {
    if (!open)
        return;
    pressed = hit_test(pack, inventory);
    if (const auto* card = std::get_if<HitCard>(&pressed)) {
        change_selection(card->index);
    } else if (std::holds_alternative<HitBack>(pressed)) {
        change_selection(std::nullopt);
    } else if (const auto* material = std::get_if<HitMaterial>(&pressed)) {
        const Blueprint* blueprint = selected_blueprint(pack);
        QUARN_EXPECT(blueprint != nullptr, "a material means a blueprint");
        // Stops when every unit is already laid: having 2 with 2 used lifts nothing.
        if (have_count(inventory, material->item) <= used_count(*blueprint, material->item))
            return;
        drag = {DragKind::FromPack, 0, cursor, material->item};
        outcome.reset();
    } else if (const auto* slot = std::get_if<HitSlot>(&pressed)) {
        const Blueprint* blueprint = selected_blueprint(pack);
        QUARN_EXPECT(blueprint != nullptr, "a slot means a blueprint");
        if (!is_placed(slot->index))
            return;
        // The slot is emptied before the drag starts, so it is free to take the item again.
        // used_count stays the same, as the unit is now counted through the drag.
        placed[slot->index] = 0;
        drag = {DragKind::FromSlot, slot->index, cursor, blueprint->slots[slot->index].item};
        outcome.reset();
    }
}

// Returns a recipe id only for a completed craft click; drops and cancelled clicks return nothing.
// The press and drag are cleared up front, so whichever way it leaves, neither survives.
std::optional<std::uint16_t> CraftingBook::release(const ItemCatalogue& pack, const Inventory& inventory,
                                                   bool crafting) {
    const BookHit hit = hit_test(pack, inventory);
    const bool pressed_craft = std::holds_alternative<HitCraft>(pressed);
    pressed = HitNone{};
    const BookDrag lifted = drag;
    drag = {};
    if (lifted.kind != DragKind::None) {
        // A move of (3, 3) is about 4.2 and counts as a click, while (3, 4) is exactly 5 and
        // counts as a drag. A drag that finds no slot also ends with the item back in the pack,
        // since press has already cleared its flag.
        const float dx = cursor.x - lifted.start.x, dy = cursor.y - lifted.start.y;
        // A click on a laid item (no real movement) takes it back into the pack.
        if (lifted.kind == DragKind::FromSlot && std::sqrt(dx * dx + dy * dy) < 5.0f)
            return std::nullopt;
        if (auto target = drop_target(pack, lifted.item)) {
            // The flags grow on demand: a drop on slot 4 with two flags stored resizes to 5, and
            // the new ones start empty.
            if (placed.size() <= *target)
                placed.resize(*target + 1, 0);
            placed[*target] = 1;
        }
        return std::nullopt;
    }
    const Blueprint* blueprint = selected_blueprint(pack);
    // Both press and release must be on the button, so sliding off cancels. No second craft starts
    // while one is running, and every slot must be laid. The laid items stay until outcome_message
    // reports success.
    if (!pressed_craft || !std::holds_alternative<HitCraft>(hit) || crafting || !blueprint || !complete(*blueprint))
        return std::nullopt;
    outcome = std::string(kCraftingText);
    return blueprint->recipe_id;
}

// A rejection leaves the laid items in place, so the player can try again without laying them
// anew; a success clears them.
void CraftingBook::outcome_message(const CraftOutcome& result, const ItemCatalogue& pack) {
    if (const auto* reason = std::get_if<quarn_protocol::ProgressionRejection>(&result)) {
        switch (*reason) {
        case quarn_protocol::ProgressionRejection::CatalogVersion:
            outcome = "This blueprint is out of date";
            break;
        case quarn_protocol::ProgressionRejection::InsufficientItems:
            outcome = "Not enough materials";
            break;
        default:
            outcome = "Couldn't craft that, try again";
            break;
        }
        return;
    }
    placed.clear();
    const std::uint16_t recipe = std::get<CraftMade>(result).recipe_id;
    auto blueprints = pack.blueprints();
    // Looks up by recipe id, not by the selection, which may have changed while the answer was on
    // its way.
    auto it = std::find_if(blueprints.begin(), blueprints.end(),
                           [&](const Blueprint& b) { return b.recipe_id == recipe; });
    if (it == blueprints.end()) {
        outcome = "Made it";
        return;
    }
    auto name = pack.item_name(it->output.item);
    outcome = fmt::format("Made {} {}", it->output.count, name ? *name : std::string_view("items"));
}

// Takes back laid items the inventory no longer covers. With no inventory yet it leaves everything
// in place. If one unit is left and slots 0 and 2 both use it, slot 0 is cleared as 1 < 2, and
// slot 2 stays as the recount is then 1.
void CraftingBook::mark_available(const ItemCatalogue& pack, const Inventory& inventory) {
    const Blueprint* blueprint = selected_blueprint(pack);
    if (!inventory || !blueprint)
        return;
    for (std::size_t i = 0; i < blueprint->slots.size(); ++i) {
        if (!is_placed(i))
            continue;
        const std::uint16_t item = blueprint->slots[i].item;
        const std::uint32_t have = have_count(inventory, item);
        // Recounted for every slot, so the earliest slots of an item empty first.
        if (have == 0 || have < used_count(*blueprint, item))
            placed[i] = 0;
    }
}

// Shows what is still free to lay, not what is owned: 5 held with 2 used shows 3. When more is
// used than held the count is 0, as the unsigned subtraction would otherwise wrap round.
std::vector<MaterialModel> CraftingBook::crafting_item_cards(const ItemCatalogue& pack, const Inventory& inventory,
                                                             const Blueprint& blueprint, const BookGeometry& geometry,
                                                             std::size_t limit, const BookHit& hover) const {
    std::vector<MaterialModel> cards;
    if (!inventory)
        return cards;
    const std::size_t count = std::min(inventory->size(), limit);
    cards.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint16_t item = (*inventory)[k].item_id;
        const std::uint32_t have = have_count(inventory, item), used = used_count(blueprint, item);
        cards.push_back({item_display_name(pack, item), geometry.material(k), pack.item_icon(item),
                         have > used ? have - used : 0, item, hover == BookHit{HitMaterial{item}}});
    }
    return cards;
}

// The position in the span serves as the grid cell and is compared with the hovered index, so the
// span must start at the first blueprint.
std::vector<CardModel> blueprint_card_grid(const ItemCatalogue& pack, const Inventory& inventory,
                                           std::span<const Blueprint> blueprints, const BookGeometry& geometry,
                                           std::optional<std::size_t> hovered) {
    std::vector<CardModel> cards;
    cards.reserve(blueprints.size());
    for (std::size_t j = 0; j < blueprints.size(); ++j)
        cards.push_back(blueprint_card(pack, inventory, blueprints[j], geometry.card(j), hovered == j));
    return cards;
}

// The laid state comes in as a function, so this needs no access to the book. An empty hovered or
// target equals no index, which leaves those marks off everywhere.
std::vector<SlotModel> pack_icon_grid_cells(const Rect& pattern, std::span<const BlueprintSlot> slots,
                                            const ItemCatalogue& pack, const std::function<bool(std::size_t)>& placed,
                                            std::optional<std::size_t> hovered, std::optional<std::size_t> target) {
    std::vector<SlotModel> cells;
    cells.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const BlueprintSlot& slot = slots[i];
        cells.push_back({slot_rect(pattern, slot), pack.item_icon(slot.item), slot.item, placed(i), hovered == i,
                         target == i});
    }
    return cells;
}

// Keeps drawing after close until the slide reaches zero, but without hover. A book that is open
// is drawn even at zero.
BookModel CraftingBook::show(const ItemCatalogue& pack, const Inventory& inventory, bool crafting) const {
    if (!open && !(open_fraction > 0.0f))
        return BookHidden{};
    const BookGeometry g = BookGeometry::at(screen, open_fraction);
    const BookHit hover = open ? hit_test(pack, inventory) : BookHit{HitNone{}};
    const Blueprint* blueprint = selected_blueprint(pack);
    if (!blueprint) {
        BookList list;
        auto blueprints = pack.blueprints();
        const std::size_t cards = std::min(blueprints.size(), kBookCards);
        const auto* card = std::get_if<HitCard>(&hover);
        // Only the cards that fit are built; three blueprints beyond the limit give the label "+3
        // more".
        list.cards = blueprint_card_grid(pack, inventory, blueprints.first(cards), g,
                                         card ? std::optional(card->index) : std::nullopt);
        if (blueprints.empty())
            list.label = "No blueprints yet";
        else if (blueprints.size() > kBookCards)
            list.label = fmt::format("+{} more", blueprints.size() - kBookCards);
        list.book = g.book;
        list.s = g.s;
        return list;
    }

    BookDetail detail;
    detail.book = g.book;
    detail.s = g.s;
    DetailModel& d = detail.detail;
    const Rect pattern = g.pattern();
    // There is a drop target only during a drag, so no slot is highlighted otherwise.
    const std::optional<std::size_t> target =
        drag.kind != DragKind::None ? drop_target(pack, drag.item) : std::nullopt;
    d.card = blueprint_card(pack, inventory, *blueprint, g.selected_card(), false);
    const auto* slot_hit = std::get_if<HitSlot>(&hover);
    d.slots = pack_icon_grid_cells(pattern, blueprint->slots, pack, [this](std::size_t i) { return is_placed(i); },
                                   slot_hit ? std::optional(slot_hit->index) : std::nullopt, target);
    d.materials = crafting_item_cards(pack, inventory, *blueprint, g, kBookMaterials, hover);
    d.outcome = outcome;
    d.back = g.back();
    d.pattern = pattern;
    d.craft = g.craft();
    d.back_hovered = std::holds_alternative<HitBack>(hover);
    d.view = blueprint->view;
    d.complete = complete(*blueprint);
    d.craft_hovered = std::holds_alternative<HitCraft>(hover);
    d.crafting = crafting;
    if (drag.kind != DragKind::None) {
        auto first = std::find_if(blueprint->slots.begin(), blueprint->slots.end(),
                                  [&](const BlueprintSlot& s) { return s.item == drag.item; });
        // The ghost is as large as the first slot that takes the item, so it matches the place it
        // is meant for; with no such slot it falls back to 0.16 of the pattern side.
        const float side = (first != blueprint->slots.end() ? first->size : 0.16f) * pattern.size.x;
        d.drag_ghost = IconSquare{{{cursor.x - side * 0.5f, cursor.y - side * 0.5f}, {side, side}},
                                  pack.item_icon(drag.item), drag.item};
    }
    return detail;
}

} // namespace quarn_client::window::hud::book
