#pragma once
// The nodes of the component graph: one component of one brick.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include <quarn_voxel/cell.hpp>

namespace quarn_structure {

using quarn_voxel::BrickCoord;

/// A brick and one of its component labels; ordered by x, y, z, then label.
struct NodeKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::uint16_t label = 0;

    constexpr BrickCoord brick() const { return {x, y, z}; }
    static constexpr NodeKey of(BrickCoord brick, std::uint16_t label) { return {brick.x, brick.y, brick.z, label}; }
    friend constexpr auto operator<=>(const NodeKey&, const NodeKey&) = default;
};

/// "NodeKey { x: 1, y: 2, z: 3, label: 4 }".
std::string to_string(const NodeKey& key);

struct ComponentNode {
    /// Neighbour bricks across touched faces whose contents are unknown, (z, y, x) order, unique.
    std::vector<BrickCoord> open;
    /// Neighbour bricks across touched faces that are absent from the volume, in face order.
    std::vector<BrickCoord> absent_neighbours;
    /// Neighbour bricks across touched faces whose data failed to load, in face order.
    std::vector<BrickCoord> failed_neighbours;
    NodeKey key;
    std::uint32_t cells = 0;
    /// The component has a cell in the support row.
    bool grounded = false;

    friend bool operator==(const ComponentNode&, const ComponentNode&) = default;
};

} // namespace quarn_structure
