/*
 * Orders bricks by the distance of their centres from the viewer, for use as a sort comparison.
 */
#include <quarn_client/window/nearest_brick_first.hpp>

#include <compare>

namespace quarn_client::window {
namespace {

double distance_sq(const std::array<double, 3>& viewer, const quarn_voxel::BrickCoord& k) {
    // Bricks are 8 units wide, so index 2 has its centre at 20.
    const double dx = (static_cast<double>(k.x) + 0.5) * 8.0 - viewer[0];
    const double dy = (static_cast<double>(k.y) + 0.5) * 8.0 - viewer[1];
    const double dz = (static_cast<double>(k.z) + 0.5) * 8.0 - viewer[2];
    return dx * dx + dy * dy + dz * dz;
}

} // namespace

bool nearest_brick_first(const std::array<double, 3>& viewer, const quarn_voxel::BrickCoord& a,
                         const quarn_voxel::BrickCoord& b) {
    const auto order = std::strong_order(distance_sq(viewer, a), distance_sq(viewer, b));
    if (order != 0)
        return order < 0;
    // Breaks ties by coordinate, so equally distant bricks still sort the same way each time.
    return quarn_voxel::canonical_less(a, b);
}

} // namespace quarn_client::window
