#pragma once
// A player's pack as the server keeps it: counts of the example's items under a revision, the
// crafting book's recipes over it, and what digging and placing take from it or put in it. Pure:
// the served world owns one per player and asks it before and after each action.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <quarn_protocol/progression_records.hpp>
#include <quarn_voxel/material_table.hpp>

#include <brimlet/item_ids.hpp>

namespace brimlet_server {

/// The example catalogue's item ids, as the client reads them too.
namespace items = brimlet::item_ids;

/// The catalogue version the example's client sends; a request of another is out of date.
inline constexpr std::uint32_t kServedCatalogVersion = 2;
/// Most of one item a pack holds.
inline constexpr std::uint32_t kMaxItemCount = 9999;
/// Most batches one craft request makes.
inline constexpr std::uint32_t kMaxCraftBatch = 64;

struct Recipe {
    std::uint16_t id = 0;
    /// Sorted by item, each item once.
    std::vector<quarn_protocol::InventoryStack> ingredients;
    quarn_protocol::InventoryStack output;
};

/// The crafting book's blueprints as recipes: every slot of a blueprint takes one of its item.
std::span<const Recipe> served_recipes();

/// The item a dig gives for each cell of `material` it removes: a Stone from stone, sandstone and
/// gravel, a Log from wood, and a laid block's own item from the material it laid; none for soil,
/// sand, snow, ice and the rest.
std::optional<std::uint16_t> dug_item(quarn_voxel::MaterialId material);
/// The terrain material a block item lays when placed, one that digs back into the same item
/// (Stone block: slate, Plank: pale oak, Log: wood, Stone: gravel); none for items that are not
/// blocks.
std::optional<quarn_voxel::MaterialId> placed_material(std::uint16_t item);
/// Every item dug_item gives for some material.
std::span<const std::uint16_t> dug_item_kinds();
/// What a dig's removed cells (count per material) give, by item: one item per cell.
std::map<std::uint16_t, std::uint64_t> dug_items(const std::map<quarn_voxel::MaterialId, std::uint64_t>& removed);
/// The item a tool code needs in the pack: the shovel for the shovel's tool, the axe for the
/// axe's; none for codes no item wields.
std::optional<std::uint16_t> item_for_tool(std::uint16_t tool);

class PlayerPack {
public:
    /// What a joining player carries, at revision 1: a shovel and an axe, 8 logs, 16 planks,
    /// 16 stones, 16 stone blocks, 8 sticks and 4 fire pits to light as torches.
    static PlayerPack starting();

    std::uint64_t revision() const { return m_revision; }
    std::uint32_t count(std::uint16_t item) const;
    /// Sorted by item id, no empty stacks.
    std::vector<quarn_protocol::InventoryStack> stacks() const;
    /// Takes `n` of the item; false (nothing taken) when the pack holds fewer.
    bool take(std::uint16_t item, std::uint32_t n = 1);
    /// Adds `n` of the item; false (nothing added) past its room or for item 0.
    bool add(std::uint16_t item, std::uint32_t n = 1);
    /// How many more of the item the pack takes: kMaxItemCount less what it holds and what is
    /// held back for actions still waiting.
    std::uint32_t room(std::uint16_t item) const;
    /// Keeps room for `n` of the item until release(), so what a waiting action brings (a dig's
    /// yield, a laid block coming back) always fits; false (nothing kept) past the room.
    bool hold(std::uint16_t item, std::uint32_t n);
    /// Gives back room kept by hold().
    void release(std::uint16_t item, std::uint32_t n);

    /// The answer to an inventory or crafting request: the inventory for an inspection, a craft
    /// made from the recipe's ingredients, or one of the rejections CatalogVersion, UnknownRecipe,
    /// ZeroBatch, InventoryRevision (the request's revision is not the pack's), Overflow (more
    /// batches than kMaxCraftBatch, or an output past its room) and InsufficientItems. Every
    /// answer carries the pack as it is after the request.
    quarn_protocol::ProgressionResponse answer(const quarn_protocol::ProgressionRequest& request);

private:
    std::map<std::uint16_t, std::uint32_t> m_counts;
    std::map<std::uint16_t, std::uint32_t> m_held;
    std::uint64_t m_revision = 1;
};

} // namespace brimlet_server
