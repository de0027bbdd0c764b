/*
 * Turns dug materials into items and items into laid materials, keeps one player's item counts,
 * and answers crafting requests against them. A dig reserves room with hold when it is submitted;
 * when it settles, release gives that room back and add then books the yield that dug_items
 * computed. Counts and reserved room share one cap per item, so crafting cannot use up room
 * promised to a pending dig. The revision moves when the counts change, which lets a craft request
 * based on an outdated inventory be refused.
 */
#include <brimlet_server/player_pack.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>

#include <brimlet/pack_view/pack_view.hpp>

namespace brimlet_server {

namespace {

namespace qp = quarn_protocol;

// The example palette's materials a dig tells apart.
constexpr quarn_voxel::MaterialId kStoneMaterial = 1;
constexpr quarn_voxel::MaterialId kWoodMaterial = 3;
constexpr quarn_voxel::MaterialId kSandstoneMaterial = 13;
constexpr quarn_voxel::MaterialId kGravelMaterial = 215;
// Materials the arena never generates, so a cell of them was laid from a pack: a dig gives the
// laid item back, and a lay-dig-craft cycle never turns a Plank into a Log (4 Planks again).
constexpr quarn_voxel::MaterialId kLaidStoneBlock = 14;
constexpr quarn_voxel::MaterialId kLaidPlank = 135;
constexpr quarn_voxel::MaterialId kFirstOakVariant = 124;
constexpr quarn_voxel::MaterialId kLastOakVariant = 134;

// Merges a blueprint's slots by item, so four slots of one item become a single ingredient of 4.
// PlayerPack::answer checks ingredients one at a time, so an item listed twice could pass both
// checks with too few held for the sum.
std::vector<Recipe> recipes_from_book() {
    std::vector<Recipe> out;
    for (const auto& blueprint : brimlet::pack_view::brimlet_blueprints()) {
        Recipe recipe;
        recipe.id = blueprint.recipe_id;
        std::map<std::uint16_t, std::uint32_t> needed;
        for (const auto& slot : blueprint.slots)
            ++needed[slot.item];
        for (const auto& [item, count] : needed)
            recipe.ingredients.push_back({item, count});
        recipe.output = {blueprint.output.item, blueprint.output.count};
        out.push_back(std::move(recipe));
    }
    return out;
}

// Reads the revision and stacks from the pack at the time of the call, so a craft must change the
// pack first. Rejections carry them too, which gives a client with an old revision the current
// one.
qp::ProgressionResponse response(std::uint64_t request_id, const PlayerPack& pack, qp::ProgressionOutcome outcome) {
    qp::ProgressionResponse r;
    r.request_id = request_id;
    r.catalog_version = kServedCatalogVersion;
    r.inventory_revision = pack.revision();
    r.outcome = std::move(outcome);
    r.inventory = pack.stacks();
    return r;
}

qp::ProgressionOutcome rejected(qp::ProgressionRejection reason) {
    return {qp::ProgressionOutcome::Rejected{reason}};
}

} // namespace

// Built on the first call and kept until the program ends, so the span stays valid for callers.
std::span<const Recipe> served_recipes() {
    static const std::vector<Recipe> recipes = recipes_from_book();
    return recipes;
}

std::optional<std::uint16_t> dug_item(quarn_voxel::MaterialId material) {
    if (material == kStoneMaterial || material == kSandstoneMaterial || material == kGravelMaterial)
        return items::kStone;
    // The range ends at 134 on purpose: 135 is the laid plank, which has to come back as a Plank.
    if (material == kWoodMaterial || (material >= kFirstOakVariant && material <= kLastOakVariant))
        return items::kLog;
    if (material == kLaidStoneBlock)
        return items::kStoneBlock;
    if (material == kLaidPlank)
        return items::kPlank;
    return std::nullopt;
}

// Must list every item dug_item can return. Room is held and released by this list, so a yield
// missing from it could find the pack full when the dig commits.
std::span<const std::uint16_t> dug_item_kinds() {
    static constexpr std::uint16_t kinds[] = {items::kStone, items::kLog, items::kStoneBlock, items::kPlank};
    return kinds;
}

std::map<std::uint16_t, std::uint64_t> dug_items(const std::map<quarn_voxel::MaterialId, std::uint64_t>& removed) {
    std::map<std::uint16_t, std::uint64_t> out;
    // Several materials can give one item, hence the sum: 5 cells of material 1 and 3 of material
    // 215 make 8 Stone. Materials without an item are dropped.
    for (const auto& [material, cells] : removed)
        if (const auto item = dug_item(material))
            out[*item] += cells;
    return out;
}

// For each item accepted here, dug_item maps the laid material back to that same item, so laying
// and digging gain nothing. Keep the two in step.
std::optional<quarn_voxel::MaterialId> placed_material(std::uint16_t item) {
    switch (item) {
    case items::kStoneBlock: return kLaidStoneBlock;
    case items::kPlank: return kLaidPlank;
    case items::kLog: return kWoodMaterial;
    case items::kStone: return kGravelMaterial;
    default: return std::nullopt;
    }
}

std::optional<std::uint16_t> item_for_tool(std::uint16_t tool) {
    for (const std::uint16_t item : {items::kShovel, items::kAxe})
        if (brimlet::pack_view::tool_for_item(item) == tool)
            return item;
    return std::nullopt;
}

PlayerPack PlayerPack::starting() {
    PlayerPack pack;
    pack.m_counts = {{items::kLog, 8},         {items::kPlank, 16}, {items::kStone, 16},  {items::kStoneBlock, 16},
                     {items::kStick, 8},       {items::kFirePit, 4}, {items::kShovel, 1}, {items::kAxe, 1}};
    return pack;
}

std::uint32_t PlayerPack::count(std::uint16_t item) const {
    const auto found = m_counts.find(item);
    return found == m_counts.end() ? 0 : found->second;
}

std::vector<qp::InventoryStack> PlayerPack::stacks() const {
    std::vector<qp::InventoryStack> out;
    out.reserve(m_counts.size());
    for (const auto& [item, count] : m_counts)
        if (count > 0)
            out.push_back({item, count});
    return out;
}

// All or nothing: a shortage changes neither counts nor revision. An emptied entry is erased.
bool PlayerPack::take(std::uint16_t item, std::uint32_t n) {
    const auto found = m_counts.find(item);
    if (found == m_counts.end() || found->second < n)
        return false;
    if (n == 0)
        return true;
    found->second -= n;
    if (found->second == 0)
        m_counts.erase(found);
    ++m_revision;
    return true;
}

// The subtraction is unsigned and relies on count plus held staying within kMaxItemCount; add,
// hold and the craft check keep it so.
std::uint32_t PlayerPack::room(std::uint16_t item) const {
    const auto held = m_held.find(item);
    return kMaxItemCount - count(item) - (held == m_held.end() ? 0 : held->second);
}

// Leaves the revision alone, since the stacks a client sees do not change. A dig of radius 256
// centred in a cell spans 3 cells per axis, so 27 are held for each kind it may give.
bool PlayerPack::hold(std::uint16_t item, std::uint32_t n) {
    if (n > room(item))
        return false;
    if (n > 0)
        m_held[item] += n;
    return true;
}

// Call this before adding what the room was held for; otherwise the same cells count twice against
// the cap and add can fail.
void PlayerPack::release(std::uint16_t item, std::uint32_t n) {
    const auto held = m_held.find(item);
    QUARN_EXPECT(n == 0 || (held != m_held.end() && held->second >= n), "room is released as it was held");
    if (n == 0)
        return;
    held->second -= n;
    if (held->second == 0)
        m_held.erase(held);
}

bool PlayerPack::add(std::uint16_t item, std::uint32_t n) {
    if (item == 0 || n > room(item))
        return false;
    if (n == 0)
        return true;
    m_counts[item] += n;
    ++m_revision;
    return true;
}

qp::ProgressionResponse PlayerPack::answer(const qp::ProgressionRequest& request) {
    const std::uint64_t id = request.request_id;
    if (request.catalog_version != kServedCatalogVersion)
        return response(id, *this, rejected(qp::ProgressionRejection::CatalogVersion));
    const auto* craft = std::get_if<qp::ProgressionAction::Craft>(&request.action.value);
    if (!craft)
        return response(id, *this, {qp::ProgressionOutcome::Inventory{}});
    const auto recipes = served_recipes();
    const auto recipe = std::find_if(recipes.begin(), recipes.end(), [&](const Recipe& r) { return r.id == craft->recipe_id; });
    if (recipe == recipes.end())
        return response(id, *this, rejected(qp::ProgressionRejection::UnknownRecipe));
    if (craft->batch_count == 0)
        return response(id, *this, rejected(qp::ProgressionRejection::ZeroBatch));
    // A successful craft moves the revision, so the same request sent again is refused here
    // instead of crafting twice.
    if (request.inventory_revision != m_revision)
        return response(id, *this, rejected(qp::ProgressionRejection::InventoryRevision));
    // Widened to 64 bits so the products below cannot wrap; the later casts to 32 bits fit because
    // each product was checked against a count or the room.
    const std::uint64_t batches = craft->batch_count;
    if (batches > kMaxCraftBatch || recipe->output.count * batches > room(recipe->output.item_id))
        return response(id, *this, rejected(qp::ProgressionRejection::Overflow));
    // All ingredients are checked before one is taken, so a refusal leaves the pack whole. At 4
    // Planks a batch, 3 batches need 12, and a pack of 16 keeps 4.
    for (const auto& need : recipe->ingredients)
        if (count(need.item_id) < need.count * batches)
            return response(id, *this, rejected(qp::ProgressionRejection::InsufficientItems));
    // Takes and the add happen under one revision step, so the client sees one change.
    for (const auto& need : recipe->ingredients) {
        auto& have = m_counts[need.item_id];
        have -= static_cast<std::uint32_t>(need.count * batches);
        if (have == 0)
            m_counts.erase(need.item_id);
    }
    m_counts[recipe->output.item_id] += static_cast<std::uint32_t>(recipe->output.count * batches);
    ++m_revision;
    return response(id, *this, {qp::ProgressionOutcome::Crafted{}});
}

} // namespace brimlet_server
