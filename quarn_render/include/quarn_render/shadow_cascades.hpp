#pragma once
// The four sun shadow cascades fitted around the camera, stable while the camera moves within a
// snapping step and the sun within a half-degree.

#include <quarn_render/camera.hpp>

#include <array>

namespace quarn_render {

/// Texels per side of each cascade layer.
inline constexpr int kShadowMapSize = 2048;
inline constexpr int kShadowCascadeCount = 4;

struct ShadowCascades {
    std::array<Mat4, kShadowCascadeCount> matrices{};  ///< light view-projection, nearest first
    std::array<float, kShadowCascadeCount> splits{};   ///< far end of each cascade (m from the eye)

    friend bool operator==(const ShadowCascades&, const ShadowCascades&) = default;
};

/// Half extent of a cascade for a bounding radius R, and its snapping step (a whole number of
/// texels, about 8 % of R).
struct CascadeExtent {
    float half_extent;
    float step;
};
CascadeExtent cascade_extent(float radius);

/// `sun_direction` is the way sunlight travels.
ShadowCascades fit_shadow_cascades(const SceneCamera& camera, const Vec3& sun_direction);

} // namespace quarn_render
