#pragma once
// The records the example content hands to the window client through its views: the item
// catalogue the HUD reads (names, icons, the crafting book's blueprints), the pack's item models
// and the notices that game events become.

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

/// One cube of an item model (32 bytes): palette flag, palette material index, offset and size
/// in metres (model space), fixed material id.
struct ModelPart {
    /// Set: the material is the palette entry `palette_material` after the pack's base index.
    std::uint8_t palette = 0;
    std::uint16_t palette_material = 0;
    std::array<float, 3> offset{};
    std::array<float, 3> size{};
    std::uint32_t fixed_material = 0;
    friend bool operator==(const ModelPart&, const ModelPart&) = default;
};
static_assert(sizeof(ModelPart) == 32);

/// The content's pack: its item catalogue and the voxel models of items lying in the world.
class PackView : public ItemCatalogue {
public:
    /// The item's model parts; empty for an id without a model. Owned by the view.
    virtual std::span<const ModelPart> item_model(std::uint16_t item) const = 0;
    /// Appends the further parts of a world item at this moment (the flames of a burning fire).
    virtual void world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t instance,
                                      std::vector<ModelPart>& out) const = 0;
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
