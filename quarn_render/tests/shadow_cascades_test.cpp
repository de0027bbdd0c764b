/*
 * Tests how the sun's shadow cascades are fitted to the camera. fit_shadow_cascades cuts the view
 * depth into four slices and gives each a light matrix whose centre snaps to a coarse grid, so
 * that small camera moves leave the matrix bit for bit the same and a cached layer stays usable.
 * The tests rebuild the light's axes and the grid step from the results and then move the eye just
 * short of a snapping boundary and just past it. Sun angles are rounded too, and degenerate sun
 * directions must still give finite matrices.
 */
#include <quarn_render/shadow_cascades.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

float dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The field of view, aspect and depth range are fixed, and the expected numbers in the tests below
// depend on them; only the eye varies.
SceneCamera test_camera(Vec3 eye) {
    SceneCamera camera = SceneCamera::create(eye, {0.3f, -0.2f, -1}, 1.0f, 16.0f / 9.0f);
    camera.near = 0.05f;
    camera.far = 512;
    return camera;
}

TEST(ShadowCascades, SplitsFollowThePracticalScheme) {
    auto cascades = fit_shadow_cascades(test_camera({0, 0, 0}), {-0.4f, -0.8f, -0.4f});
    // These fit a blend of 0.65 logarithmic and 0.35 uniform splits between 0.05 and 512. For the
    // first, the logarithmic split is about 0.50 and the uniform one 128.04, and 0.65 * 0.50 +
    // 0.35 * 128.04 is about 45.14.
    const float expected[4] = {45.14f, 92.90f, 167.49f, 512.0f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(cascades.splits[i], expected[i], 0.01f) << i;
    EXPECT_FLOAT_EQ(cascades.splits[3], 512.0f);
}

TEST(ShadowCascades, SnappingStepIs67TexelsForEveryRadius) {
    for (float radius : {1.0f, 7.3f, 58.0f, 120.5f, 216.0f, 661.0f, 5000.0f}) {
        auto e = cascade_extent(radius);
        EXPECT_FLOAT_EQ(e.half_extent, 1.24f * radius);
        // The layer is 2048 texels wide and spans twice the half extent. Radius 1 gives a texel of
        // 2.48 / 2048, about 0.00121, and a step of about 0.0811. Steps of whole texels keep
        // shadow edges from shimmering when the centre jumps.
        float texel = 2 * e.half_extent / 2048;
        EXPECT_NEAR(e.step / texel, 67.0f, 1e-3f) << radius;
    }
}

// The light's right and up axes, recovered from the view part of a cascade matrix: the rows of the
// orthographic view-projection are the basis scaled by 1 / H.
struct LightAxes {
    Vec3 right, up, light;
};
LightAxes axes_of(const Mat4& m) {
    // Matrices are stored by column, so row r is read at r, 4 + r and 8 + r. Dividing by the
    // length removes the scale and leaves a unit axis.
    auto row = [&](int r) {
        Vec3 v{m[0 * 4 + r], m[1 * 4 + r], m[2 * 4 + r]};
        float len = std::sqrt(dot3(v, v));
        return Vec3{v[0] / len, v[1] / len, v[2] / len};
    };
    Vec3 l = row(2);
    return {row(0), row(1), {-l[0], -l[1], -l[2]}};
}

TEST(ShadowCascades, MatricesHoldWithinASnappingStepAndMoveOnlyTheirCascade) {
    Vec3 sun{-0.4f, -0.8f, -0.3f};
    Vec3 eye{10.3f, 4.2f, -7.7f};
    auto base = fit_shadow_cascades(test_camera(eye), sun);
    auto axes = axes_of(base.matrices[0]);
    float g = std::tan(0.5f), aspect = 16.0f / 9.0f;
    // The distance to a far corner of the view per unit of depth, about 1.50. Times a split depth
    // it gives that cascade's radius, and cascade_extent turns the radius into a step, about 5.5
    // for cascade 0.
    float k = std::sqrt((aspect * g) * (aspect * g) + g * g + 1);
    float step0 = cascade_extent(base.splits[0] * k).step;

    // The eye's coordinate along the light's right axis, rounded by cascade 0's step.
    float along = dot3(eye, axes.right) / step0;
    // The rounding boundary lies at a fraction of 0.5, so the room left is the way to the next
    // one. At 0.3 it is 0.2 of a step; at 0.7 it is 0.8, because the value already rounds up.
    float frac = along - std::floor(along);
    // Stay within the same rounded value of cascade 0 (and so of the larger steps).
    float room = frac < 0.5f ? (0.5f - frac) : (1.5f - frac);
    // Moves by half the room and by at most 0.2 of a step, so float error can't carry the eye over
    // the boundary.
    float small = std::min(room * 0.5f, 0.2f) * step0;
    Vec3 near_eye{eye[0] + axes.right[0] * small, eye[1] + axes.right[1] * small, eye[2] + axes.right[2] * small};
    EXPECT_EQ(fit_shadow_cascades(test_camera(near_eye), sun), base);

    // Cross the next rounding boundary of cascade 0 only.
    float cross_by = (room + 0.01f) * step0;
    // One hundredth of a step beyond the boundary brings the fraction to 0.51 or 1.51, so the
    // rounded value goes up by one.
    Vec3 moved{eye[0] + axes.right[0] * cross_by, eye[1] + axes.right[1] * cross_by,
               eye[2] + axes.right[2] * cross_by};
    auto after = fit_shadow_cascades(test_camera(moved), sun);
    EXPECT_NE(after.matrices[0], base.matrices[0]);
    // The larger cascades have their own, longer steps, and the move may or may not cross one of
    // them. The expected result is therefore worked out per cascade along the three axes, and a
    // matrix may change only where a rounded coordinate did.
    for (int i = 1; i < 4; ++i) {
        float step = cascade_extent(base.splits[i] * k).step;
        bool same = std::round(dot3(eye, axes.right) / step) == std::round(dot3(moved, axes.right) / step) &&
                    std::round(dot3(eye, axes.up) / step) == std::round(dot3(moved, axes.up) / step) &&
                    std::round(dot3(eye, axes.light) / step) == std::round(dot3(moved, axes.light) / step);
        EXPECT_EQ(after.matrices[i] == base.matrices[i], same) << i;
    }
}

TEST(ShadowCascades, SunDirectionsInOneHalfDegreeGiveIdenticalMatrices) {
    // Turns degrees into a direction with y up; the factor is pi / 180.
    auto at = [](float elevation_deg, float azimuth_deg) {
        float e = elevation_deg * 0.017453292f, a = azimuth_deg * 0.017453292f;
        return Vec3{std::cos(e) * std::cos(a), std::sin(e), std::cos(e) * std::sin(a)};
    };
    SceneCamera camera = test_camera({3, 2, 1});
    // Elevations of -40.1 and -39.9 both round to -40, and azimuths of 30.1 and 29.9 both to 30,
    // so the matrices must be identical. An elevation of -40.6 rounds to -40.5 and must give
    // others.
    auto a = fit_shadow_cascades(camera, at(-40.1f, 30.1f));
    EXPECT_EQ(fit_shadow_cascades(camera, at(-39.9f, 29.9f)), a);
    EXPECT_NE(fit_shadow_cascades(camera, at(-40.6f, 30.1f)), a);
}

TEST(ShadowCascades, SunStraightDownStillGivesFiniteMatrices) {
    // A sun along y is parallel to a y-up reference, so a cross product with it vanishes, and a
    // zero vector has no length to divide by. Either would put NaN into the matrices if it weren't
    // handled.
    for (Vec3 sun : {Vec3{0, -1, 0}, Vec3{0.01f, -1, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 0}}) {
        auto cascades = fit_shadow_cascades(test_camera({1, 2, 3}), sun);
        for (const auto& m : cascades.matrices)
            for (float v : m)
                EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(ShadowCascades, EyeProjectsToTheMiddleOfTheDepthRange) {
    Vec3 eye{12, 30, -5};
    auto cascades = fit_shadow_cascades(test_camera(eye), {-0.4f, -0.8f, -0.4f});
    for (const auto& m : cascades.matrices) {
        // The projection is orthographic, so clip w stays 1 and the values can be compared without
        // a divide.
        Vec4 clip = transform(m, {eye[0], eye[1], eye[2], 1});
        // The snapped centre lies within half a step (33.5 texels of 1024 per half side) of the eye.
        const float half_step = 33.5f / 1024;
        // The offset is at most 33.5 / 1024, about 0.033, of the half extent. Allowing a fifth of
        // that in depth matches a depth range of five half extents; a shorter range would break
        // this bound.
        EXPECT_NEAR(clip[2], 0.5f, half_step / 5 + 1e-4f);
        EXPECT_LT(std::abs(clip[0]), half_step + 1e-4f);
        EXPECT_LT(std::abs(clip[1]), half_step + 1e-4f);
    }
}

} // namespace
} // namespace quarn_render
