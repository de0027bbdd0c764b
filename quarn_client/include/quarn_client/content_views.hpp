#pragma once
// The records the example content hands to the window client through its views: the item
// catalogue the HUD reads (names, icons, the crafting book's blueprints), the pack's item models
// and the notices that game events become.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_core/f32_math.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_voxel/material_table.hpp>

namespace quarn_replica {
class ReplicatedCreatures;
}

namespace quarn_client {

/// One tinted variant of a palette material, in sRGB bytes.
struct MaterialColour {
    std::uint16_t material = 0; ///< an existing palette material
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const MaterialColour&, const MaterialColour&) = default;
};

/// Appends one material per colour: a copy of its material with the colour, sRGB-decoded, as
/// albedo. Returns the tint base, the index of the first appended material (with no colours, the
/// next free index). A cell tinted with entry k is drawn with material tint base + k.
inline std::uint32_t append_tint_materials(std::vector<quarn_voxel::MaterialDef>& materials,
                                           std::span<const MaterialColour> colours) {
    const auto base = static_cast<std::uint32_t>(materials.size());
    const auto decode = [](std::uint8_t byte) {
        return quarn_core::f32::srgb_to_linear(static_cast<float>(byte) / 255.0f);
    };
    for (const auto& colour : colours) {
        // The views only name palette materials, which the list holds at their own index.
        quarn_voxel::MaterialDef m = materials.at(colour.material);
        m.albedo = {decode(colour.r), decode(colour.g), decode(colour.b)};
        materials.push_back(std::move(m));
    }
    return base;
}

/// The camera's culling cone for creature sampling.
struct ViewCone {
    std::array<double, 3> eye{};       ///< world metres
    std::array<double, 3> reference{}; ///< horizontal distances are measured from its x and z
    std::array<float, 3> forward{};    ///< unit viewing direction
    float half_angle = 0;              ///< radians
    float max_distance = 0;            ///< metres
};

/// One player body to draw.
struct PlayerBodySample {
    std::uint8_t facing_valid = 0; ///< 1: facing_yaw holds the player's look yaw
    float facing_yaw = 0;          ///< radians; yaw a looks along (sin a, -cos a) in x-z
    std::uint64_t player_id = 0;   ///< key of the animation state; the local player is 0
    std::array<double, 3> position{}; ///< feet, world metres
    std::array<float, 3> velocity{};  ///< m/s
    std::uint8_t in_water = 0;
};

/// One box of an item model, in the item's frame (y up, resting on y = 0).
struct ItemVoxel {
    std::array<float, 3> center{}; ///< metres
    std::array<float, 3> size{};   ///< metres
    std::uint32_t material = 0;    ///< palette material, used without a tint
    std::optional<std::uint16_t> tint; ///< index into the pack view's material_colours
    friend bool operator==(const ItemVoxel&, const ItemVoxel&) = default;
};

/// What the client shows when an item is taken in hand.
struct HeldItemPanel {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct FirePit {
        friend bool operator==(const FirePit&, const FirePit&) = default;
    };
    struct Compass {
        friend bool operator==(const Compass&, const Compass&) = default;
    };
    struct Note {
        std::string text;
        friend bool operator==(const Note&, const Note&) = default;
    };
    std::variant<None, FirePit, Compass, Note> value;
    friend bool operator==(const HeldItemPanel&, const HeldItemPanel&) = default;
};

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

/// The content's pack: its item catalogue, the voxel models of items lying in the world, what an
/// item in hand shows or wields, and the item tints.
class PackView : public ItemCatalogue {
public:
    virtual std::string debug() const = 0;
    /// The item's model parts; empty for an id without a model. Owned by the view.
    virtual std::span<const ModelPart> item_model(std::uint16_t item) const = 0;
    /// Appends the further parts of a world item at this moment (the flames of a burning fire).
    virtual void world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t instance,
                                      std::vector<ModelPart>& out) const = 0;
    /// What taking the item in hand opens; asked only when the item wields no tool.
    virtual HeldItemPanel held_item_panel(std::uint16_t item) const = 0;
    /// The item tints, a fresh copy; read once, when the window starts (see append_tint_materials).
    virtual std::vector<MaterialColour> material_colours() const = 0;
    /// The tool code the player wields while holding the item; nothing for a plain item.
    virtual std::optional<std::uint16_t> tool_for_item(std::uint16_t item) const = 0;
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

/// The content's creatures as cubes.
class CreatureView {
public:
    virtual ~CreatureView() = default;
    virtual std::string debug() const = 0;
    /// The creature tints, a fresh copy.
    virtual std::vector<MaterialColour> material_colours() const = 0;
    /// The cubes of every replicated creature this frame; without a cone every creature is drawn.
    /// `replica_value` is passed from the replica and may be ignored.
    virtual std::vector<quarn_render::CubeInstance> sample_creatures(const quarn_replica::ReplicatedCreatures& creatures,
                                                                     std::uint64_t replica_value,
                                                                     std::uint32_t tint_base,
                                                                     std::chrono::steady_clock::time_point now,
                                                                     std::optional<ViewCone> cone) const = 0;
};

/// The content's player bodies as cubes; keeps per-player animation state.
class PlayerView {
public:
    virtual ~PlayerView() = default;
    virtual std::string debug() const = 0;
    virtual std::vector<MaterialColour> material_colours() const = 0;
    virtual std::vector<quarn_render::CubeInstance> sample_body(std::span<const PlayerBodySample> bodies,
                                                                std::uint32_t tint_base,
                                                                std::chrono::steady_clock::time_point now) = 0;
};

/// The content's answer to a game event.
class ScenarioEvents {
public:
    virtual ~ScenarioEvents() = default;
    virtual std::string debug() const = 0;
    /// The notice the HUD shows for the event, if any.
    virtual std::optional<HudNotice> notice_for_event(std::uint32_t value, std::uint16_t kind) = 0;
};

} // namespace quarn_client
