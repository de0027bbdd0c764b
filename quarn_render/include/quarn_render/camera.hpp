#pragma once
// The scene renderer's camera: right-handed world with +Y up, clip depth 0 (near) to 1 (far).

#include <optional>

#include <quarn_render/matrix.hpp>

namespace quarn_render {

/// Six planes (a, b, c, d), a point p inside when a·p.x + b·p.y + c·p.z + d ≥ 0, in the order left,
/// right, bottom, top, near, far; each divided by the length of (a, b, c) when that is above 0.
struct Frustum {
    std::array<Vec4, 6> planes{};

    static Frustum from_matrix(const Mat4& m);

    /// False only when the box lies wholly outside one plane.
    bool intersects_box(const Vec3& min, const Vec3& max) const;
};

/// Largest pitch magnitude that rotate() allows (89°).
inline constexpr float kMaxPitch = 1.553343f;

struct SceneCamera {
    Vec3 eye{};
    float yaw = 0;    ///< radians about +Y; 0 looks along −Z, positive turns toward −X
    float pitch = 0;  ///< radians of elevation
    float fov_y = 1;  ///< radians
    float aspect = 1;
    float near = 0.05f;
    float far = 512.0f;

    /// A camera at `eye` looking along `direction` (yaw and pitch stay 0 when it cannot be
    /// normalised; the pitch is not clamped).
    static SceneCamera create(const Vec3& eye, const Vec3& direction, float fov_y, float aspect);

    Vec3 forward() const;
    /// Horizontal right vector; (0, 0, 0) when looking straight up or down.
    Vec3 right() const;

    Mat4 view() const;
    Mat4 projection() const;
    Mat4 view_projection() const;

    /// Moves along right, world +Y and forward.
    void move_local(const Vec3& offset);
    /// Turns by the deltas; yaw kept in [0, 2π), pitch clamped to ±kMaxPitch.
    void rotate(float yaw_delta, float pitch_delta);

    Frustum frustum() const;

    /// Normalised device coordinates (+Y up) of a point in front of the eye.
    std::optional<std::array<float, 2>> project(const Vec3& point) const;
};

} // namespace quarn_render
