#pragma once
// Vector helpers of the edit pipeline's pose arithmetic, f64 throughout.

#include <array>

namespace quarn_sim::rotation {

inline std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

/// v + 2w (q x v) + 2 q x (q x v), for a unit quaternion (x, y, z, w).
inline std::array<double, 3> rotate(const std::array<double, 4>& q, const std::array<double, 3>& v) {
    const std::array<double, 3> axis{q[0], q[1], q[2]};
    const std::array<double, 3> t = cross(axis, v);
    const std::array<double, 3> u = cross(axis, t);
    return {v[0] + 2 * (q[3] * t[0] + u[0]), v[1] + 2 * (q[3] * t[1] + u[1]), v[2] + 2 * (q[3] * t[2] + u[2])};
}

} // namespace quarn_sim::rotation
