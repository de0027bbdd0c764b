/*
 * Turns a camera's eye, yaw and pitch into matrices, clip planes and projected points. The angles
 * are the stored state: forward() derives the view axis from them, view() builds on that, and
 * frustum() and project() both start from the combined matrix. No result is cached, so a change by
 * move_local() or rotate() shows in the next call. Matrices are column-major, with row r of column
 * c at c * 4 + r.
 */
#include <quarn_render/camera.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <quarn_render/matrix.hpp>

namespace quarn_render {

// The product applies b first and a second, so the projection goes on the left of the view.
Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    return out;
}

Vec4 transform(const Mat4& m, const Vec4& v) {
    Vec4 out{};
    for (int r = 0; r < 4; ++r)
        out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r] * v[3];
    return out;
}

Frustum Frustum::from_matrix(const Mat4& m) {
    auto row = [&](int i) { return Vec4{m[i], m[4 + i], m[8 + i], m[12 + i]}; };
    // A point is within one pair of sides when w + x >= 0 and w - x >= 0, so each plane is row 3
    // plus or minus another row, with its normal pointing inwards.
    auto combine = [](const Vec4& a, const Vec4& b, float sign) {
        Vec4 p{a[0] + sign * b[0], a[1] + sign * b[1], a[2] + sign * b[2], a[3] + sign * b[3]};
        float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (length > 0)
            for (float& x : p)
                x /= length;
        return p;
    };
    Vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    return Frustum{{combine(r3, r0, 1), combine(r3, r0, -1), combine(r3, r1, 1), combine(r3, r1, -1),
                    combine(r3, r2, 1), combine(r3, r2, -1)}};
}

bool Frustum::intersects_box(const Vec3& min, const Vec3& max) const {
    for (const Vec4& p : planes) {
        // Picks the box corner farthest along the plane's normal: if even that one is behind, the
        // whole box is. A box that is outside but behind no single plane still counts as
        // intersecting.
        float x = p[0] >= 0 ? max[0] : min[0];
        float y = p[1] >= 0 ? max[1] : min[1];
        float z = p[2] >= 0 ? max[2] : min[2];
        if (p[0] * x + p[1] * y + p[2] * z + p[3] < 0)
            return false;
    }
    return true;
}

SceneCamera SceneCamera::create(const Vec3& eye, const Vec3& direction, float fov_y, float aspect) {
    SceneCamera camera;
    camera.eye = eye;
    camera.fov_y = fov_y;
    camera.aspect = aspect;
    float inv = 1.0f / std::sqrt(dot(direction, direction));
    // A zero direction makes inv infinite, and yaw and pitch then keep their defaults.
    if (std::isfinite(inv) && inv > 0) {
        Vec3 d{direction[0] * inv, direction[1] * inv, direction[2] * inv};
        camera.yaw = std::atan2(-d[0], -d[2]);
        // Rounding can push d[1] just past 1, where asin would return NaN.
        camera.pitch = std::asin(std::clamp(d[1], -1.0f, 1.0f));
    }
    return camera;
}

Vec3 SceneCamera::forward() const {
    return normalise_or_zero({-std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch)});
}

Vec3 SceneCamera::right() const {
    Vec3 f = forward();
    return normalise_or_zero({-f[2], 0, f[0]});
}

Mat4 SceneCamera::view() const {
    Vec3 f = forward();
    Vec3 s = normalise_or_zero(cross(f, {0, 1, 0}));
    Vec3 u = cross(s, f);
    return Mat4{s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0,
                -dot(s, eye), -dot(u, eye), dot(f, eye), 1};
}

Mat4 SceneCamera::projection() const {
    float h = std::cos(fov_y / 2) / std::sin(fov_y / 2);
    float w = h / std::max(aspect, 0.0001f);
    // Depth comes out as 0 at view z = -near and 1 at z = -far.
    float r = far / (near - far);
    return Mat4{w, 0, 0, 0, 0, h, 0, 0, 0, 0, r, -1, 0, 0, r * near, 0};
}

Mat4 SceneCamera::view_projection() const { return multiply(projection(), view()); }

void SceneCamera::move_local(const Vec3& offset) {
    Vec3 f = forward(), r = right();
    for (int i = 0; i < 3; ++i)
        eye[i] += r[i] * offset[0] + f[i] * offset[2];
    // Vertical movement follows the world's y axis, however the camera is pitched.
    eye[1] += offset[1];
}

void SceneCamera::rotate(float yaw_delta, float pitch_delta) {
    constexpr float kTurn = 2.0f * std::numbers::pi_v<float>;
    // fmod keeps the sign of its input: 0.1 turned by -0.3 gives -0.2, and adding a full turn
    // makes it about 6.083.
    yaw = std::fmod(yaw + yaw_delta, kTurn);
    if (yaw < 0)
        yaw += kTurn;
    pitch = std::clamp(pitch + pitch_delta, -kMaxPitch, kMaxPitch);
}

Frustum SceneCamera::frustum() const { return Frustum::from_matrix(view_projection()); }

std::optional<std::array<float, 2>> SceneCamera::project(const Vec3& point) const {
    Vec4 clip = transform(view_projection(), {point[0], point[1], point[2], 1});
    // w is the distance along the view axis, so points level with or behind the eye are refused;
    // the negated test refuses NaN too.
    if (!(clip[3] > 1e-6f))
        return std::nullopt;
    return std::array<float, 2>{clip[0] / clip[3], clip[1] / clip[3]};
}

} // namespace quarn_render
