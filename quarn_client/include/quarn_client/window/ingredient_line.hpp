#pragma once
// The ingredient lines of a blueprint card: per distinct item its name, how many slots need it
// and how many the player holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarn_protocol/progression_records.hpp>

namespace quarn_client::window {

struct IngredientLine {
    std::string name;
    std::uint32_t needed = 0;
    std::uint32_t held = 0;
    friend bool operator==(const IngredientLine&, const IngredientLine&) = default;
};

/// The content's display name of an item id, or none.
using ItemNameLookup = std::function<std::optional<std::string_view>(std::uint16_t)>;

/// One line per tally entry (item id, needed count), in order; an unnamed item is "Unknown item"
/// and, before any inventory arrived, every held count is 0.
std::vector<IngredientLine> ingredient_lines(std::span<const std::pair<std::uint16_t, std::uint32_t>> tally,
                                             const ItemNameLookup& item_name,
                                             const std::optional<std::vector<quarn_protocol::InventoryStack>>& inventory);

} // namespace quarn_client::window
