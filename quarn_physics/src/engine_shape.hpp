#pragma once
// The engine side of a collider shape: Bullet shapes and mass properties per unit density.

#include <memory>
#include <optional>
#include <vector>

#include <btBulletCollisionCommon.h>

#include <quarn_physics/grid_collider.hpp>
#include <quarn_physics/occupancy_grid.hpp>

#include "box_compound.hpp"

namespace quarn_physics {

struct ColliderShape {
    /// Compound of boxes or convex hull; points into the members below.
    btCollisionShape* shape = nullptr;
    /// Held in place: the shape is one allocation fewer for the brick colliders that workers build
    /// by the hundred.
    std::optional<BoxCompound> compound;
    std::vector<btBoxShape> boxes;
    std::unique_ptr<btConvexHullShape> hull;
    /// Unit-density mass properties in the collider frame: volume (m^3), centroid and the inertia
    /// tensor about the centroid (column by column).
    double volume = 0;
    std::array<double, 3> centroid{};
    Tensor3 inertia{};
    /// The smallest box edge, for continuous collision thresholds.
    float min_extent = 0;

    ColliderShape() = default;
    ~ColliderShape();
    ColliderShape(const ColliderShape&) = delete;
    ColliderShape& operator=(const ColliderShape&) = delete;
};

} // namespace quarn_physics
