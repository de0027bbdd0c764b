/*
 * Serves item models, icons, names and blueprints to a client from data prepared once. create()
 * builds the voxel models, converts them into renderer parts and stores the blueprints and icons,
 * and the lookups then read those stores. A scenario can be attached afterwards; it supplies the
 * heading for the held item panel and appears in the debug text. Animated world items are the
 * exception, being computed on each call.
 */
#include <brimlet/pack_view/brimlet_pack_view.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace brimlet::pack_view {
namespace {

quarn_client::ModelPart model_part(const ItemVoxel& v) {
    quarn_client::ModelPart p;
    // The flag, not the material, tells whether there is a tint: a tint of 0 gives palette 1 with
    // material 0, and no tint gives palette 0 with material 0.
    p.palette = v.tint ? 1 : 0;
    p.palette_material = v.tint.value_or(0);
    p.offset = v.center;
    p.size = v.size;
    p.fixed_material = v.material;
    return p;
}

} // namespace

std::string ItemModels::debug() const {
    std::string out = "ItemModels { models: {";
    for (const auto& [item, voxels] : models)
        out += fmt::format(" {}: {} voxels,", item, voxels.size());
    out += fmt::format(" }}, tints: {}, flame_palette: {}, fallbacks: [", tints.size(), flame_palette);
    for (std::size_t i = 0; i < fallbacks.size(); ++i)
        out += fmt::format("{}{}", i == 0 ? "" : ", ", fallbacks[i]);
    return out + "] }";
}

std::shared_ptr<BrimletPackView> BrimletPackView::create() {
    std::shared_ptr<BrimletPackView> view(new BrimletPackView());
    view->m_models = build_item_models(brimlet_item_assets());
    const ItemModels& m = view->m_models;
    for (const auto& [item, voxels] : m.models) {
        auto& parts = view->m_parts[item];
        for (const auto& v : voxels)
            parts.push_back(model_part(v));
    }
    view->m_blueprints = brimlet_blueprints();
    // A missing icon is stored as an empty vector so that item n stays at index n - 1; item_icon()
    // turns the empty entry back into nullopt.
    for (std::uint16_t item = 1; item <= 6; ++item)
        view->m_icons.push_back(pack_view::item_icon(item).value_or(std::vector<std::uint8_t>{}));
    return view;
}

BrimletPackView& BrimletPackView::with_scenario(std::shared_ptr<scenario::ScenarioHud> scenario) {
    m_scenario = std::move(scenario);
    return *this;
}

std::string BrimletPackView::debug() const {
    return fmt::format("BrimletPackView {{ blueprints: {}, models: {}, scenario: {} }}", m_blueprints.size(),
                       m_models.debug(), m_scenario ? m_scenario->debug() : std::string("None"));
}

// The span points into the view's own models, so it must not outlive the view. An unknown item
// gives an empty span.
std::span<const ItemVoxel> BrimletPackView::item_voxels(std::uint16_t item) const {
    const auto it = m_models.models.find(item);
    if (it == m_models.models.end())
        return {};
    return it->second;
}

HeldItemPanel BrimletPackView::held_item_panel(std::uint16_t item) const {
    // Without a scenario the panel is built with no heading.
    return pack_view::held_item_panel(item, m_scenario ? m_scenario->heading() : std::nullopt);
}

std::optional<std::string_view> BrimletPackView::item_name(std::uint16_t item) const {
    // The qualified name reaches the free function; unqualified, the call would find this member
    // and recurse without end.
    return pack_view::item_name(item);
}

std::optional<std::span<const std::uint8_t>> BrimletPackView::item_icon(std::uint16_t item) const {
    // The test for item 0 comes first, as item - 1 would otherwise index before the first icon.
    if (item < 1 || item > m_icons.size() || m_icons[item - 1].empty())
        return std::nullopt;
    return std::span<const std::uint8_t>(m_icons[item - 1]);
}

std::span<const quarn_client::ModelPart> BrimletPackView::item_model(std::uint16_t item) const {
    const auto it = m_parts.find(item);
    if (it == m_parts.end())
        return {};
    return it->second;
}

void BrimletPackView::world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t instance,
                                           std::vector<quarn_client::ModelPart>& out) const {
    // Parts are appended and out is not cleared, so a caller can gather several items in one
    // vector.
    for (const auto& v : pack_view::world_item_instances(item, fuel, seconds, instance, m_models.flame_palette))
        out.push_back(model_part(v));
}

} // namespace brimlet::pack_view
