#pragma once
// 4×4 f32 matrices, column-major, acting on column vectors: element (row r, column c) is m[c * 4 + r].

#include <array>
#include <cmath>
#include <optional>

namespace quarn_render {

using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Mat4 = std::array<float, 16>;

inline constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

inline float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

/// v scaled to unit length, or none when its length is zero, infinite or NaN; each caller names
/// its own fallback.
inline std::optional<Vec3> normalised(const Vec3& v) {
    const float inv = 1.0f / std::sqrt(dot(v, v));
    if (!(std::isfinite(inv) && inv > 0))
        return std::nullopt;
    return Vec3{v[0] * inv, v[1] * inv, v[2] * inv};
}

/// v scaled to unit length, or (0, 0, 0) when that fails.
inline Vec3 normalise_or_zero(const Vec3& v) { return normalised(v).value_or(Vec3{0, 0, 0}); }

/// a × b.
Mat4 multiply(const Mat4& a, const Mat4& b);

/// m × v.
Vec4 transform(const Mat4& m, const Vec4& v);

} // namespace quarn_render
