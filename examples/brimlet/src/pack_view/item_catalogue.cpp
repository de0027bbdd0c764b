/*
 * Holds the fixed catalogue of item names and crafting blueprints. Item numbers start at 1, and
 * the blueprint slots use the same numbers as the name table. Slot positions are fractions around
 * a middle of 0.5, written out by hand or computed on a ring.
 */
#include <brimlet/pack_view/pack_view.hpp>

#include <array>
#include <cmath>

namespace brimlet::pack_view {

using quarn_client::Blueprint;
using quarn_client::BlueprintSlot;
using quarn_client::BlueprintView;
namespace {

// Slot i of n on a ring of radius r around the middle, phase p, in 32-bit angles.
BlueprintSlot ring_slot(std::uint16_t item, int i, int n, float r, float p, float size) {
    // The phase is measured in slot steps, so with six slots 0.5 turns the ring by 30 degrees.
    // Slot 0 with phase 0 and radius 0.34 lies at (0.84, 0.5).
    const float two_pi = 6.2831855f;
    float a = two_pi * (static_cast<float>(i) + p) / static_cast<float>(n);
    return BlueprintSlot{{0.5f + r * std::cos(a), 0.5f + r * std::sin(a)}, size, item};
}

} // namespace

std::optional<std::string_view> item_name(std::uint16_t item) {
    static constexpr std::array<std::string_view, 10> kNames{
        "Log", "Plank", "Stone", "Stone block", "Stick", "Fire pit", "Shovel", "Axe", "Compass", "Note"};
    // Item 1 is "Log" and item 10 is "Note"; 0 is refused before the subtraction.
    if (item < 1 || item > kNames.size())
        return std::nullopt;
    return kNames[item - 1];
}

std::vector<Blueprint> brimlet_blueprints() {
    std::vector<Blueprint> out;
    out.push_back({{{{0.5f, 0.6f}, 0.46f, 1}}, {2, 4}, 1, BlueprintView::Side});
    out.push_back({{{{0.39f, 0.64f}, 0.22f, 3}, {{0.61f, 0.64f}, 0.22f, 3}, {{0.39f, 0.44f}, 0.22f, 3},
                    {{0.61f, 0.44f}, 0.22f, 3}},
                   {4, 1},
                   2,
                   BlueprintView::Side});
    out.push_back({{{{0.5f, 0.5f}, 0.42f, 1}}, {5, 6}, 3, BlueprintView::Overhead});
    // Twelve slots: six of item 3 on the outer ring and six of item 5 on the inner one, whose
    // half-step phase points them between the outer slots.
    Blueprint fire{{}, {6, 1}, 4, BlueprintView::Overhead};
    for (int i = 0; i < 6; ++i)
        fire.slots.push_back(ring_slot(3, i, 6, 0.34f, 0.0f, 0.17f));
    for (int i = 0; i < 6; ++i)
        fire.slots.push_back(ring_slot(5, i, 6, 0.1f, 0.5f, 0.15f));
    out.push_back(std::move(fire));
    return out;
}

} // namespace brimlet::pack_view
