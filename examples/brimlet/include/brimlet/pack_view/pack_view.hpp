#pragma once
// The pieces of the example's pack view: the held-item answers, the note the player reads, the
// placeholder item models, the lay-flat rule that turns an item's runs into boxes, the assembled
// fire pit and the flames of a burning one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/content_views.hpp>

namespace brimlet::pack_view {

using quarn_client::HeldItemPanel;
using quarn_client::ItemVoxel;
using quarn_client::MaterialColour;

/// The crafting catalogue version sent with every crafting request.
inline constexpr std::uint32_t kCatalogVersion = 2;

/// Display names of items 1 to 10; nothing for other ids.
std::optional<std::string_view> item_name(std::uint16_t item);
/// A freshly drawn 160 x 160 RGBA PNG picture of items 1 to 6 (Log .. Fire pit); nothing for
/// other ids.
std::optional<std::vector<std::uint8_t>> item_icon(std::uint16_t item);
/// The four recipes of the crafting book, in book order.
std::vector<quarn_client::Blueprint> brimlet_blueprints();
/// Item 7 (Shovel) wields tool 6, item 8 (Axe) tool 7; nothing for any other id.
std::optional<std::uint16_t> tool_for_item(std::uint16_t item);
/// 6 the fire pit panel, 9 the compass, 10 the note with note_text(heading), else none.
HeldItemPanel held_item_panel(std::uint16_t item, std::optional<std::int32_t> heading_tenths);
/// The note: the tower's bearing from the cabin as three digits once a heading is known.
std::string note_text(std::optional<std::int32_t> heading_tenths);

/// The seven flame colours appended after the item tints, core first.
std::span<const MaterialColour> flame_colours();
/// The hand-placed model of an item whose asset failed; empty for ids without one.
std::vector<ItemVoxel> placeholder_model(std::uint16_t item);

/// One run of an item model after offsetting, in cells.
struct ItemRun {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint32_t length = 0; ///< along +x
    std::uint16_t material = 0;
    std::optional<std::uint16_t> tint;
};

/// The runs as boxes of `scale` metres per cell: centred on x and z, resting on y = 0, the
/// smallest extent turned upright. `runs` must not be empty.
std::vector<ItemVoxel> lay_flat(std::span<const ItemRun> runs, float scale);
/// Metres per cell of an item's model.
float item_scale(std::uint16_t item);

/// Six stones on a ring and three sticks, the third across the other two.
std::vector<ItemVoxel> assemble_fire_pit(std::span<const ItemVoxel> stone, std::span<const ItemVoxel> stick);
/// What is drawn on top of a lying item's model: the flames of a fire pit with fuel left.
std::vector<ItemVoxel> world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t seed,
                                            std::uint16_t flame_palette);
/// The 13 flame boxes of a burning fire pit at `seconds`; its seed shifts the phases.
std::vector<ItemVoxel> fire_pit_flames(float fuel, float seconds, std::uint64_t seed, std::uint16_t flame_palette);

} // namespace brimlet::pack_view
