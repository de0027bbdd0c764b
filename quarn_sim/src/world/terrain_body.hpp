#pragma once
// Helpers shared by the terrain's collider build and its updates.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume_error.hpp>

namespace quarn_sim::detail {

/// A terrain collider body: fixed, density 1, no motion, placed at the grid's sub-cell offset.
inline quarn_physics::RegionBodyDesc terrain_body_desc(quarn_physics::OccupancyGrid::Rebased rebased, double s,
                                                       quarn_physics::ColliderMode mode) {
    quarn_physics::RegionBodyDesc desc;
    desc.grid = std::move(rebased.grid);
    desc.cell_size = static_cast<float>(s);
    desc.density = 1.0f;
    desc.translation = rebased.cell_offset;
    desc.body_type = quarn_physics::kBodyFixed;
    desc.collider_mode = mode;
    return desc;
}

/// A brick revision as Volume::brick_revision answers it; 0 when absent or out of bounds.
inline std::uint64_t revision_or_zero(
    const std::expected<std::optional<quarn_voxel::Revision>, quarn_voxel::VolumeError>& revision) {
    return revision && *revision ? (*revision)->value : 0;
}

/// A brick grid's room for the next brick extraction on this thread. A commit's brick grids live
/// from its prepare to its publish, both on the tick thread, and a fresh grid per brick paid for
/// clearing and faulting in its pages on every commit.
quarn_physics::OccupancyGrid take_spare_brick_grid();
/// Keeps `grid`'s room for take_spare_brick_grid unless the thread keeps one already.
void give_back_brick_grid(quarn_physics::OccupancyGrid&& grid);

} // namespace quarn_sim::detail
