#pragma once
// Items lying in the world and fires, as cube instances for the frame's world cubes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_client/content_views.hpp>
#include <quarn_protocol/world_item.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/material.hpp>
#include <quarn_render/point_light.hpp>

namespace quarn_client::window {

/// Fires farther than this from the listener (squared metres: 64 m) burn without flames.
inline constexpr double kFlameRangeSquared = 4096.0;

/// The cubes [first, first + count) of `out` that are one fire's flames.
struct FlameRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    friend bool operator==(const FlameRun&, const FlameRun&) = default;
};

/// Each item's model parts, then its flames (a fire with fuel, within 64 m of the listener or
/// with no listener known), turned about +y by its facing and placed at its position. Palette
/// parts take `base_material` + their index. `out` is cleared first and keeps its room; so is
/// `flames` when given, which gains one run per fire that has flame cubes.
void world_item_cubes_into(const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items,
                           const PackView& view, std::uint32_t base_material, float seconds,
                           const std::optional<std::array<double, 3>>& listener,
                           std::vector<quarn_render::CubeInstance>& out, std::vector<FlameRun>* flames = nullptr);

/// One light per fire for the frame's point lights, so a fire counts once however many cubes its
/// flames have: at the volume-weighted centre of its glowing flame cubes (materials with emission
/// above 0; smoke does not glow), coloured by their volume-weighted colour scaled so that the
/// brightest channel is that of a glowing cube's light, with its range. A fire none of whose
/// cubes glow gives none. `out` is cleared first.
void flame_lights_into(std::span<const quarn_render::CubeInstance> cubes, std::span<const FlameRun> flames,
                       std::span<const quarn_render::Material> materials, std::vector<quarn_render::PointLight>& out);

std::vector<quarn_render::CubeInstance> world_item_cubes(
    const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items, const PackView& view,
    std::uint32_t base_material, float seconds, const std::optional<std::array<double, 3>>& listener);

} // namespace quarn_client::window
