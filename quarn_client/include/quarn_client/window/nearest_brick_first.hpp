#pragma once
// The order in which the terrain rebuild meshes its bricks: nearest to the viewer first.

#include <array>

#include <quarn_voxel/cell.hpp>

namespace quarn_client::window {

/// True when brick `a` comes before `b`: by the squared distance of their centres (8 m bricks)
/// to the viewer in IEEE total order, then by smaller z, y, x. A strict total order.
bool nearest_brick_first(const std::array<double, 3>& viewer, const quarn_voxel::BrickCoord& a,
                         const quarn_voxel::BrickCoord& b);

} // namespace quarn_client::window
