#include <brimlet/brimlet_pack_view.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace brimlet::pack_view {
namespace {

quarn_client::ModelPart model_part(const ItemVoxel& v) {
    quarn_client::ModelPart p;
    p.palette = v.tint ? 1 : 0;
    p.palette_material = v.tint.value_or(0);
    p.offset = v.center;
    p.size = v.size;
    p.fixed_material = v.material;
    return p;
}

constexpr std::uint16_t kModelledItems[] = {
    quarn_client::item_ids::kShovel, quarn_client::item_ids::kAxe,   quarn_client::item_ids::kCompass,
    quarn_client::item_ids::kNote,   quarn_client::item_ids::kStick, quarn_client::item_ids::kLog,
    quarn_client::item_ids::kStone,
};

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
    ItemModels& m = view->m_models;
    // Each item lies as its hand-placed model.
    for (const auto item : kModelledItems)
        m.models[item] = placeholder_model(item);
    m.models[quarn_client::item_ids::kFirePit] =
        assemble_fire_pit(m.models.at(quarn_client::item_ids::kStone), m.models.at(quarn_client::item_ids::kStick));
    QUARN_EXPECT(m.tints.size() < 65536 - 7, "few item tints");
    m.flame_palette = static_cast<std::uint16_t>(m.tints.size());
    const auto flames = flame_colours();
    m.tints.insert(m.tints.end(), flames.begin(), flames.end());
    for (const auto& [item, voxels] : m.models) {
        auto& parts = view->m_parts[item];
        for (const auto& v : voxels)
            parts.push_back(model_part(v));
    }
    view->m_blueprints = brimlet_blueprints();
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

std::span<const ItemVoxel> BrimletPackView::item_voxels(std::uint16_t item) const {
    const auto it = m_models.models.find(item);
    if (it == m_models.models.end())
        return {};
    return it->second;
}

HeldItemPanel BrimletPackView::held_item_panel(std::uint16_t item) const {
    return pack_view::held_item_panel(item, m_scenario ? m_scenario->heading() : std::nullopt);
}

std::optional<std::string_view> BrimletPackView::item_name(std::uint16_t item) const {
    return pack_view::item_name(item);
}

std::optional<std::span<const std::uint8_t>> BrimletPackView::item_icon(std::uint16_t item) const {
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
    for (const auto& v : pack_view::world_item_instances(item, fuel, seconds, instance, m_models.flame_palette))
        out.push_back(model_part(v));
}

} // namespace brimlet::pack_view
