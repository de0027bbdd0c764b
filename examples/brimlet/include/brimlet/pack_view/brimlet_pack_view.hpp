#pragma once
// The example's pack view: names, icons, blueprints, item models and the fire pit's flames, and
// the note that reads the scenario's heading.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <brimlet/pack_view/pack_view.hpp>
#include <brimlet/scenario.hpp>

namespace brimlet::pack_view {

/// The models of the items lying in the world and the tints they use.
struct ItemModels {
    std::unordered_map<std::uint16_t, std::vector<ItemVoxel>> models;
    std::vector<MaterialColour> tints; ///< the items' tints, then the seven flame colours
    std::uint16_t flame_palette = 0;   ///< index in `tints` of the first flame colour
    std::vector<std::uint16_t> fallbacks; ///< items drawn with their placeholder

    std::string debug() const;
};

/// One QNVX asset of an item's model, its cells moved by `offset_cells`.
struct ItemAsset {
    std::uint16_t item = 0;
    std::span<const std::uint8_t> bytes;
    std::array<std::int32_t, 3> offset_cells{};
};

/// The example's item assets as the build packed them, in build order; the compass has two.
std::vector<ItemAsset> brimlet_item_assets();

/// Each item's model from its assets (neighbouring entries of one item make one model), laid
/// flat; an item whose assets fail takes its placeholder, joins `fallbacks` and is logged once.
/// Then the fire pit from the stone and stick models and, after the item tints, the flame colours.
ItemModels build_item_models(std::span<const ItemAsset> assets);

class BrimletPackView final : public quarn_client::PackView {
public:
    /// Cannot fail: an item without a usable model takes its placeholder.
    static std::shared_ptr<BrimletPackView> create();
    /// Attaches the shared scenario cell the note reads (releasing one attached before).
    BrimletPackView& with_scenario(std::shared_ptr<scenario::ScenarioHud> scenario);

    const ItemModels& models() const { return m_models; }
    /// The item's boxes; empty for an item without a model.
    std::span<const ItemVoxel> item_voxels(std::uint16_t item) const;

    std::string debug() const override;

    std::optional<std::string_view> item_name(std::uint16_t item) const override;
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t item) const override;
    std::span<const quarn_client::Blueprint> blueprints() const override { return m_blueprints; }
    std::uint32_t catalog_version() const override { return kCatalogVersion; }
    std::span<const quarn_client::ModelPart> item_model(std::uint16_t item) const override;
    void world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t instance,
                              std::vector<quarn_client::ModelPart>& out) const override;
    HeldItemPanel held_item_panel(std::uint16_t item) const override;
    std::vector<MaterialColour> material_colours() const override { return m_models.tints; }
    std::optional<std::uint16_t> tool_for_item(std::uint16_t item) const override {
        return pack_view::tool_for_item(item);
    }

private:
    BrimletPackView() = default;

    std::vector<quarn_client::Blueprint> m_blueprints;
    ItemModels m_models;
    std::shared_ptr<scenario::ScenarioHud> m_scenario;
    std::vector<std::vector<std::uint8_t>> m_icons; ///< PNG bytes of items 1 to 6, encoded once
    std::unordered_map<std::uint16_t, std::vector<quarn_client::ModelPart>> m_parts;
};

} // namespace brimlet::pack_view
