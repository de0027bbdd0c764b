/*
 * Fits one orthographic light matrix per cascade around the camera. fit_shadow_cascades finds the
 * split depths, then a light direction in half-degree steps, and last a box per cascade, with its
 * size and snapping step from cascade_extent. Since the box is centred on the snapped eye, small
 * camera moves mostly leave the matrix as it was.
 */
#include <quarn_render/shadow_cascades.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_render/matrix.hpp>

namespace quarn_render {

namespace {

constexpr float kHalfDegree = 0.008726646f;

// A degenerate direction (zero, infinite or NaN) falls back to straight down.
Vec3 normalise(const Vec3& v) { return normalised(v).value_or(Vec3{0, -1, 0}); }

Mat4 look_at(const Vec3& eye, const Vec3& target, const Vec3& up) {
    Vec3 f = normalise({target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]});
    Vec3 s = normalise(cross(f, up));
    Vec3 u = cross(s, f);
    return Mat4{s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0,
                -dot(s, eye), -dot(u, eye), dot(f, eye), 1};
}

// Right-handed orthographic projection onto clip depth 0..1.
Mat4 orthographic(float l, float r, float b, float t, float n, float f) {
    return Mat4{2 / (r - l), 0, 0, 0, 0, 2 / (t - b), 0, 0, 0, 0, 1 / (n - f), 0,
                -(r + l) / (r - l), -(t + b) / (t - b), n / (n - f), 1};
}

} // namespace

CascadeExtent cascade_extent(float radius) {
    float half_extent = radius + 3 * 0.08f * radius;
    float texel = 2 * half_extent / kShadowMapSize;
    // A whole number of texels, at least 0.08 of the radius. Radius 100 gives a half extent of 124
    // and a step of 8 or just above, so snapping moves the centre by about 4 at most on an axis,
    // well within the 24 to spare.
    return {half_extent, std::ceil(0.08f * radius / texel) * texel};
}

ShadowCascades fit_shadow_cascades(const SceneCamera& camera, const Vec3& sun_direction) {
    float near = std::max(camera.near, 0.01f);
    float far = std::max(camera.far, near + 0.01f);
    float ratio = far / near;

    ShadowCascades out;
    for (int i = 0; i < kShadowCascadeCount; ++i) {
        float t = static_cast<float>(i + 1) / kShadowCascadeCount;
        // A blend of logarithmic and even splits; the last one, t = 1, lands on far: 0.1 and 100
        // give 65 + 35.
        out.splits[i] = 0.65f * near * std::pow(ratio, t) + 0.35f * (near + (far - near) * t);
    }

    float g = std::tan(camera.fov_y / 2);
    // The distance from the eye to a frustum corner at depth 1. A sphere of radius split × k about
    // the eye holds the cascade whichever way the camera turns.
    float k = std::sqrt((camera.aspect * g) * (camera.aspect * g) + g * g + 1);

    // Quantised to half a degree so a slowly turning sun redraws the static layers only per step.
    Vec3 d = normalise(sun_direction);
    float elevation = std::round(std::asin(std::clamp(d[1], -1.0f, 1.0f)) / kHalfDegree) * kHalfDegree;
    float azimuth = std::round(std::atan2(d[2], d[0]) / kHalfDegree) * kHalfDegree;
    Vec3 light = normalise({std::cos(elevation) * std::cos(azimuth), std::sin(elevation),
                            std::cos(elevation) * std::sin(azimuth)});
    // Close to vertical, the y axis would be nearly parallel to the light and the cross product
    // below would vanish.
    Vec3 up = std::abs(light[1]) > 0.95f ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
    Vec3 right = normalise(cross(light, up));
    Vec3 up_light = cross(right, light);

    const Vec3& eye = camera.eye;
    for (int i = 0; i < kShadowCascadeCount; ++i) {
        float radius = std::max(out.splits[i] * k, 1.0f);
        auto [h, step] = cascade_extent(radius);
        float a = std::round(dot(eye, right) / step) * step;
        float b = std::round(dot(eye, up_light) / step) * step;
        float c = std::round(dot(eye, light) / step) * step;
        Vec3 centre{a * right[0] + b * up_light[0] + c * light[0], a * right[1] + b * up_light[1] + c * light[1],
                    a * right[2] + b * up_light[2] + c * light[2]};
        // Half the depth range of 5h back from the centre, which so lands at depth 0.5.
        Vec3 light_eye{centre[0] - 2.5f * h * light[0], centre[1] - 2.5f * h * light[1],
                       centre[2] - 2.5f * h * light[2]};
        out.matrices[i] = multiply(orthographic(-h, h, -h, h, 0, 5 * h), look_at(light_eye, centre, up));
    }
    return out;
}

} // namespace quarn_render
