#pragma once
// 4×4 f32 matrices, column-major, acting on column vectors: element (row r, column c) is m[c * 4 + r].

#include <array>

namespace quarn_render {

using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Mat4 = std::array<float, 16>;

inline constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

/// a × b.
Mat4 multiply(const Mat4& a, const Mat4& b);

/// m × v.
Vec4 transform(const Mat4& m, const Vec4& v);

} // namespace quarn_render
