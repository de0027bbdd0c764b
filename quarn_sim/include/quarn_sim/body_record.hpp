#pragma once
// The record under which the world keeps one volume with its physics state: the terrain's own,
// and one per detached body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <quarn_core/ids.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

using quarn_physics::BodyId;

/// The id under which the world files its terrain.
inline constexpr quarn_core::VolumeId kTerrainVolumeId{1};

/// The most bodies the world holds: an edit whose commit would cut more loose is refused
/// (CommitError::TooManyBodies). Ordinary play stays far below it, and 512 resting bodies cost a
/// tick a fraction of a millisecond.
inline constexpr std::size_t kWorldBodyCap = 512;

/// An inclusive box of cells.
struct CellBounds {
    quarn_voxel::GlobalCell min;
    quarn_voxel::GlobalCell max;
    friend constexpr bool operator==(const CellBounds&, const CellBounds&) = default;
};

struct BodyRecord {
    quarn_voxel::Volume volume;
    /// The id the world files the record under; 1 for the terrain.
    quarn_core::VolumeId volume_id;
    /// None for the terrain.
    std::optional<quarn_core::EntityId> entity;
    /// Quaternion x, y, z, w.
    std::array<double, 4> rotation = {0, 0, 0, 1};
    /// Metres, world frame.
    std::array<double, 3> position{};
    /// Raised by one on every change of the record's colliders; for the terrain this is the
    /// terrain revision that cached terrain collision compares. Starts at 1.
    std::uint64_t collider_revision = 1;
    /// The record's physics body; for the terrain the whole-terrain body built at start-up.
    BodyId body = 0;
    CellBounds cell_bounds;
    /// Copied from the collider plan that built the record's collider; always 1.
    std::uint32_t resolution = 1;
    /// The record's own body is listed in every body fence taken for it.
    std::uint8_t fenced = 0;
    /// The body is suspended in the physics region and must be woken before use.
    std::uint8_t suspended = 0;
    /// m/s and rad/s, widened from the region's single precision.
    std::array<double, 3> linear_velocity{};
    std::array<double, 3> angular_velocity{};
    /// The region's sleeping flag as the physics phase last read it.
    std::uint8_t sleeping = 0;
};

} // namespace quarn_sim
