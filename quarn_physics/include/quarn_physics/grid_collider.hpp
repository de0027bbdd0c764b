#pragma once
// Colliders built from occupancy grids.
//
// Engine mapping (Bullet has no voxel shape):
// - voxel mode (0) is a btCompoundShape of the btBoxShape cuboids of the greedy boxes of the cells
//   whose byte is not 0, at most (dx * dy * dz * 4 + 384) / 88 of them: the box count whose
//   merged-box figure fits the voxel figure. Past that the cells are merged in blocks of 2, 4,
//   ... cells on a side, a block solid when any of its cells is, until the boxes fit, so a
//   pattern that defeats merging costs a fuller shape rather than a box per cell. It reports one
//   shape and the bytes the compound holds.
// - merged boxes (1) are the compound of merge::greedy_boxes (cells whose byte is 1), uncapped:
//   callers count the boxes before they ask for it.
// - hull mode (any other value) is a btConvexHullShape over the hull vertices of the solid cell
//   centres with a margin of half a cell: Bullet's margin inflates the hull outwards, which is the
//   border radius asked for. Only the first and last solid cell of each row go to the hull
//   computer. A flat or degenerate point set has no hull and becomes the voxel build, figures
//   included.
// - the shape carries its mass properties per unit density, folded from its cells (the hull's
//   too), so region bodies get mass, centre of mass and the full inertia tensor without the grid.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quarn_physics {

/// 0 voxel shape, 1 merged boxes, any other value an inflated convex hull (callers pass 2).
using ColliderMode = std::uint8_t;
inline constexpr ColliderMode kColliderVoxel = 0;
inline constexpr ColliderMode kColliderMergedBoxes = 1;
inline constexpr ColliderMode kColliderHull = 2;

/// The engine shape of a collider with its mass properties; immutable and shared.
struct ColliderShape;

struct GridCollider {
    /// The shape; the region completes the collider (user data, restitution, contact settings).
    std::shared_ptr<const ColliderShape> collider;
    /// The whole build, from the first step to the finished shape.
    std::chrono::nanoseconds build_time{0};
    /// The last stage only: from the finished cell, box or hull list to the shape.
    std::chrono::nanoseconds shape_time{0};
    /// 1 for the voxel and hull shapes, the number of boxes for merged boxes.
    std::uint64_t shape_count = 0;
    /// Bytes: voxel the compound's own (its records, and per box the cuboid, child record and tree
    /// node), merged boxes boxes * 88 + 128, hull cells * 12 + 512.
    std::uint64_t memory_estimate = 0;
    /// The grid's minimum corner in metres (origin cell * s); set by build_collider only.
    std::array<float, 3> position{};
};

} // namespace quarn_physics
