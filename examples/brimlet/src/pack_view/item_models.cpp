/*
 * Turns voxel assets into the cells drawn for items lying in the world. build_item_models walks
 * the asset list in groups of neighbouring entries that share an item, add_asset_runs gathers a
 * group's runs in whole-cell coordinates, and lay_flat turns them into boxes in metres. Tints go
 * into one list shared by the items, and a run refers to its colour by index, so entries may be
 * appended or cut from the tail but not reordered. An item whose assets fail is logged and drawn
 * from placeholder_model instead. The fire pit comes last, since it is put together from the
 * finished stone and stick, and the flame colours are then appended behind the item tints.
 */
#include <brimlet/pack_view/brimlet_pack_view.hpp>

#include <algorithm>
#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <brimlet/game.hpp>
#include <brimlet/item_ids.hpp>
#include <quarn_asset/asset.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>

#include "pack_view/item_assets.hpp"

namespace brimlet::pack_view {
namespace {

namespace ids = brimlet::item_ids;

// Finds an asset by a linear search on its exact name. The span returned refers to the embedded
// bytes and copies nothing.
std::span<const std::uint8_t> embedded(std::string_view name) {
    for (const auto& asset : embedded_item_assets())
        if (asset.name == name)
            return asset.bytes;
    // A missing asset reads as an empty container and so fails like any other bad one.
    return {};
}

// Why an item's asset gave no model; the text goes to the log beside the placeholder.
struct ItemModelError {
    struct Asset {
        quarn_asset::AssetError error;
    };
    struct CellSize {
        std::string asset;
    };
    struct Articulated {
        std::string asset;
    };
    struct MaterialSlot {
        std::string asset;
    };
    // Covers both a key that the game's table lacks and one whose code there is negative.
    struct UnmappedMaterial {
        std::string asset;
        std::string key;
    };
    struct TintSlot {
        std::string asset;
    };
    // Carries no asset name, because the limit is on the list shared by the items rather than on
    // one asset.
    struct TooManyTints {};
    // Raised for an item as a whole, once its assets have been read without fault and still gave
    // no runs.
    struct NoCells {};

    std::variant<Asset, CellSize, Articulated, MaterialSlot, UnmappedMaterial, TintSlot, TooManyTints, NoCells> value;

    std::string message() const {
        struct Text {
            std::string operator()(const Asset& e) const { return e.error.message(); }
            std::string operator()(const CellSize& e) const { return fmt::format("{}: expected 6.25 cm cells", e.asset); }
            std::string operator()(const Articulated& e) const {
                return fmt::format("{}: articulated item models are unsupported", e.asset);
            }
            std::string operator()(const MaterialSlot& e) const { return fmt::format("{}: bad material slot", e.asset); }
            std::string operator()(const UnmappedMaterial& e) const {
                return fmt::format("{}: unmapped material {}", e.asset, e.key);
            }
            std::string operator()(const TintSlot& e) const { return fmt::format("{}: bad tint slot", e.asset); }
            std::string operator()(const TooManyTints&) const { return "too many item tints"; }
            std::string operator()(const NoCells&) const { return "no cells"; }
        };
        return std::visit(Text{}, value);
    }
};

// Wraps one of the alternatives above so that it can be returned from a function whose error is
// ItemModelError; the type of the argument picks the alternative.
std::unexpected<ItemModelError> item_fail(auto error) { return std::unexpected(ItemModelError{std::move(error)}); }

// Appends the runs of one asset to `runs`, adding its tints to `tints`; the first fault otherwise.
std::expected<void, ItemModelError> add_asset_runs(const ItemAsset& source, const game::MaterialKeyTable& keys,
                                                std::vector<ItemRun>& runs, std::vector<MaterialColour>& tints) {
    const auto parsed = quarn_asset::Asset::parse(source.bytes);
    if (!parsed)
        return item_fail(ItemModelError::Asset{parsed.error()});
    const quarn_asset::Asset& asset = *parsed;
    // Code 1 is the 6.25 cm cell. The size drawn is settled later by item_scale, so a compass
    // authored at this size is still shown with cells a quarter as wide.
    if (asset.cell_size_code != 1)
        return item_fail(ItemModelError::CellSize{asset.name});
    // No pose is applied here: run positions are taken as they stand in the asset, which works for
    // a single part but would leave several parts unplaced.
    if (asset.parts.size() != 1)
        return item_fail(ItemModelError::Articulated{asset.name});
    for (const auto& run : asset.runs) {
        // Material slots count from 1, so slot 1 reads material_keys[0]. Slot 0 has to be refused
        // before the subtraction below.
        if (run.material_slot == 0 || run.material_slot > asset.material_keys.size())
            return item_fail(ItemModelError::MaterialSlot{asset.name});
        const std::string& key = asset.material_keys[run.material_slot - 1];
        const auto found = keys.find(key);
        // A marker code (negative) names no material an item could be drawn with.
        if (found == keys.end() || found->second < 0)
            return item_fail(ItemModelError::UnmappedMaterial{asset.name, key});
        // Slot 0 means untinted and passes. With three tints, slots 0 to 3 are accepted and slot 4
        // fails.
        if (run.tint_slot > asset.tints_srgb.size())
            return item_fail(ItemModelError::TintSlot{asset.name});
        const auto material = static_cast<std::uint16_t>(found->second);
        std::optional<std::uint16_t> tint;
        if (run.tint_slot != 0) {
            const auto& rgb = asset.tints_srgb[run.tint_slot - 1];
            const MaterialColour colour{material, rgb[0], rgb[1], rgb[2]};
            // Material and colour must both match for an entry to be shared, so two items with the
            // same brown on the same material use one slot.
            auto at = std::find(tints.begin(), tints.end(), colour);
            if (at == tints.end()) {
                // Indices are 16 bits wide: 65536 entries use up 0 to 65535, and one more would
                // wrap to 0.
                if (tints.size() >= 65536)
                    return item_fail(ItemModelError::TooManyTints{});
                // The insertion may move the vector's storage, so the iterator is taken from its
                // result before the index is computed from it.
                at = tints.insert(tints.end(), colour);
            }
            tint = static_cast<std::uint16_t>(at - tints.begin());
        }
        // The offset is added in whole cells, before lay_flat centres and scales the item, so the
        // parts of one item keep their places relative to one another. A compass needle run
        // starting at (0, 0, 0) lands at (3, 2, 1).
        runs.push_back(ItemRun{run.start[0] + source.offset_cells[0], run.start[1] + source.offset_cells[1],
                               run.start[2] + source.offset_cells[2], run.length_x, material, tint});
    }
    return {};
}

} // namespace

// Entries of one item must stand next to each other, as the two for the compass do, because
// build_item_models merges neighbours only.
std::vector<ItemAsset> brimlet_item_assets() {
    return {
        {ids::kShovel, embedded("Shovel"), {0, 0, 0}},     {ids::kAxe, embedded("Axe"), {0, 0, 0}},
        {ids::kCompass, embedded("Compass"), {0, 0, 0}},   {ids::kCompass, embedded("Compass needle"), {3, 2, 1}},
        {ids::kNote, embedded("Paper note"), {0, 0, 0}},   {ids::kStick, embedded("Stick"), {0, 0, 0}},
        {ids::kLog, embedded("Log"), {0, 0, 0}},           {ids::kStone, embedded("Stone"), {0, 0, 0}},
    };
}

// If the same item came up again after a different one, it would be built as a second group and
// its model would replace the first.
ItemModels build_item_models(std::span<const ItemAsset> assets) {
    ItemModels m;
    const auto keys = game::material_key_table();
    std::vector<ItemRun> runs;
    for (std::size_t first = 0; first < assets.size();) {
        const std::uint16_t item = assets[first].item;
        std::size_t end = first;
        while (end < assets.size() && assets[end].item == item)
            ++end;
        runs.clear();
        // A failed item leaves no tints behind: they would take material slots nothing draws.
        const std::size_t tints_before = m.tints.size();
        // Starts out as success, and the loop below stops at the first asset that fails, so the
        // error kept is that of the earliest fault.
        std::expected<void, ItemModelError> built;
        for (std::size_t i = first; i < end && built; ++i)
            built = add_asset_runs(assets[i], keys, runs, m.tints);
        // Must come before lay_flat, which requires at least one run.
        if (built && runs.empty())
            built = item_fail(ItemModelError::NoCells{});
        if (built) {
            m.models[item] = lay_flat(runs, item_scale(item));
        } else {
            // Items built earlier hold indices below tints_before, so cutting the tail leaves
            // theirs valid.
            m.tints.resize(tints_before);
            QUARN_LOG_ERROR("brimlet::pack_view", "world item model failed to load; drawing the placeholder",
                            quarn_core::log::kv("item", item), quarn_core::log::kv("error", built.error().message()));
            m.fallbacks.push_back(item);
            m.models[item] = placeholder_model(item);
        }
        first = end;
    }
    // Stone and Stick have a model here from their asset or their placeholder, unless the list
    // left them out, when the placeholder stands in as well.
    const auto model_or_placeholder = [&](std::uint16_t item) {
        const auto it = m.models.find(item);
        return it != m.models.end() ? it->second : placeholder_model(item);
    };
    m.models[ids::kFirePit] = assemble_fire_pit(model_or_placeholder(ids::kStone), model_or_placeholder(ids::kStick));
    // Leaves room for the flames behind the item tints. With seven flame colours the items may use
    // 65529 entries, which puts the last flame at index 65535.
    QUARN_EXPECT(m.tints.size() <= 65536 - flame_colours().size(), "few item tints");
    // Taken before the flames are appended, so it is the index of the first one: after 40 item
    // tints the flames occupy 40 to 46.
    m.flame_palette = static_cast<std::uint16_t>(m.tints.size());
    const auto flames = flame_colours();
    m.tints.insert(m.tints.end(), flames.begin(), flames.end());
    return m;
}

} // namespace brimlet::pack_view
