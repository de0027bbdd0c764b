/*
 * Turns a tally of needed items into lines for display, one per tally entry and in the same order,
 * each pairing the needed count with the count held.
 */
#include <quarn_client/window/ingredient_line.hpp>

#include <algorithm>

namespace quarn_client::window {

std::vector<IngredientLine> ingredient_lines(std::span<const std::pair<std::uint16_t, std::uint32_t>> tally,
                                             const ItemNameLookup& item_name,
                                             const std::optional<std::vector<quarn_protocol::InventoryStack>>& inventory) {
    std::vector<IngredientLine> lines;
    lines.reserve(tally.size());
    for (const auto& [item, needed] : tally) {
        // The name is copied into the line, so the result does not depend on the lookup's text
        // staying alive.
        const std::optional<std::string_view> name = item_name(item);
        // Stays 0 both without an inventory and when no stack has this item.
        std::uint32_t held = 0;
        if (inventory) {
            const auto stack = std::find_if(inventory->begin(), inventory->end(),
                                            [&](const quarn_protocol::InventoryStack& s) { return s.item_id == item; });
            if (stack != inventory->end())
                held = stack->count;
        }
        lines.push_back({name ? std::string(*name) : std::string("Unknown item"), needed, held});
    }
    return lines;
}

} // namespace quarn_client::window
