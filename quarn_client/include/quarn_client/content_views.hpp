#pragma once
// The records the example content hands to the window client through its views: the item
// catalogue the HUD reads (names, icons, the crafting book's blueprints) and the notices that game
// events become.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_client {

enum class BlueprintView : std::uint8_t { Overhead = 0, Side = 1 };

/// One ingredient square of a blueprint's pattern.
struct BlueprintSlot {
    std::array<float, 2> at{};  ///< the slot's centre as fractions of the pattern square's side
    float size = 0;             ///< the slot's side as a fraction of the pattern square's side
    std::uint16_t item = 0;
};

struct BlueprintOutput {
    std::uint16_t item = 0;
    std::uint32_t count = 0;
};

/// One page entry of the crafting book.
struct Blueprint {
    std::vector<BlueprintSlot> slots;
    BlueprintOutput output;
    std::uint16_t recipe_id = 0;
    BlueprintView view = BlueprintView::Overhead;
};

/// What the HUD asks of the content's item catalogue; the pack view extends it.
class ItemCatalogue {
public:
    virtual ~ItemCatalogue() = default;
    /// The item's display name; nothing for an unknown id.
    virtual std::optional<std::string_view> item_name(std::uint16_t item) const = 0;
    /// The item's icon as the bytes of a PNG image, owned by the catalogue for its lifetime.
    virtual std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t item) const = 0;
    /// The crafting book's blueprints in book order.
    virtual std::span<const Blueprint> blueprints() const = 0;
    /// The crafting catalogue version every progression request carries.
    virtual std::uint32_t catalog_version() const = 0;
};

/// A banner of a game event: a title and subtitle over the dimmed screen for an optional number of
/// seconds (absent: until the next banner).
struct HudBanner {
    std::string title;
    std::string subtitle;
    std::optional<float> duration;
};

/// What one game event shows.
struct HudNotice {
    struct None {};
    struct Objective {
        std::string text;
    };
    std::variant<None, Objective, HudBanner> value;
};

} // namespace quarn_client
