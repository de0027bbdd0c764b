#pragma once
// Items lying in the world and fires, as cube instances for the frame's world cubes.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <quarn_client/content_views.hpp>
#include <quarn_protocol/world_item.hpp>
#include <quarn_render/cube_instance.hpp>

namespace quarn_client::window {

/// Fires farther than this from the listener (squared metres: 64 m) burn without flames.
inline constexpr double kFlameRangeSquared = 4096.0;

/// Each item's model parts, then its flames (a fire with fuel, within 64 m of the listener or
/// with no listener known), turned about +y by its facing and placed at its position. Palette
/// parts take `base_material` + their index. `out` is cleared first and keeps its room.
void world_item_cubes_into(const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items,
                           const PackView& view, std::uint32_t base_material, float seconds,
                           const std::optional<std::array<double, 3>>& listener,
                           std::vector<quarn_render::CubeInstance>& out);

std::vector<quarn_render::CubeInstance> world_item_cubes(
    const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items, const PackView& view,
    std::uint32_t base_material, float seconds, const std::optional<std::array<double, 3>>& listener);

} // namespace quarn_client::window
