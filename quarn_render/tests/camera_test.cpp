/*
 * Checks the camera's angles, movement and projection, and the frustum built from it, against
 * values worked out by hand. Most tests use tables of cases with a view along -Z, which is yaw 0
 * and pitch 0, so expected results follow from simple right-angled geometry. Degenerate input such
 * as a zero direction, a zero aspect or a zero matrix must give finite results.
 */
#include <quarn_render/camera.hpp>

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(SceneCamera, CreateTakesYawAndPitchFromTheDirection) {
    struct Case {
        Vec3 direction;
        float yaw, pitch;
    };
    // Yaw is atan2(-x, -z), so -X lies at +π/2. A zero or NaN direction falls back to yaw 0 and
    // pitch 0, the view along -Z.
    const Case cases[] = {
        {{0, 0, -1}, 0, 0},
        {{-1, 0, 0}, kPi / 2, 0},
        {{0, 0, 0}, 0, 0},
        {{0, 0, 5}, -kPi, 0},  // atan2(−0, −5)
        {{0, 1, -1}, 0, kPi / 4},
        {{std::nanf(""), 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        auto camera = SceneCamera::create({1, 2, 3}, c.direction, 1.0f, 1.5f);
        EXPECT_NEAR(camera.yaw, c.yaw, 1e-6f);
        EXPECT_NEAR(camera.pitch, c.pitch, 1e-6f);
        EXPECT_EQ(camera.near, 0.05f);
        EXPECT_EQ(camera.far, 512.0f);
        EXPECT_EQ(camera.eye, (Vec3{1, 2, 3}));
    }
}

TEST(SceneCamera, RotateWrapsYawAndClampsPitch) {
    struct Case {
        float yaw, pitch, dyaw, dpitch, out_yaw, out_pitch;
    };
    // Yaw wraps into 0 to 2π: 6 + 1 = 7 becomes about 0.717, and -0.1 becomes about 6.183. Pitch
    // stops at 1.553343, which is 89°, just short of vertical.
    const Case cases[] = {
        {0, 0, -0.1f, 0, 2 * kPi - 0.1f, 0},
        {0, 0, 0, 10, 0, 1.553343f},
        {0, 0, 0, -10, 0, -1.553343f},
        {6.0f, 0.5f, 1.0f, 0.25f, std::fmod(7.0f, 2 * kPi), 0.75f},
    };
    for (const auto& c : cases) {
        SceneCamera camera;
        camera.yaw = c.yaw;
        camera.pitch = c.pitch;
        camera.rotate(c.dyaw, c.dpitch);
        EXPECT_FLOAT_EQ(camera.yaw, c.out_yaw);
        EXPECT_EQ(camera.pitch, c.out_pitch);
    }
}

TEST(SceneCamera, ProjectionPutsNearAtDepthZeroFarAtOneAndRefusesPointsBehind) {
    auto camera = SceneCamera::create({0, 1, 0}, {0, 0, -1}, kPi / 2, 2.0f);
    auto vp = camera.view_projection();
    // Depth after the perspective divide for a point straight ahead of the eye, which sits at
    // height 1.
    auto depth = [&](float z) {
        auto clip = transform(vp, {0, 1, z, 1});
        return clip[2] / clip[3];
    };
    EXPECT_NEAR(depth(-0.05f), 0.0f, 1e-5f);
    EXPECT_NEAR(depth(-512.0f), 1.0f, 1e-5f);

    auto centre = camera.project({0, 1, -10});
    ASSERT_TRUE(centre);
    EXPECT_NEAR((*centre)[0], 0, 1e-6f);
    EXPECT_NEAR((*centre)[1], 0, 1e-6f);
    // 90° vertical field: a point 45° up lands on the top edge; +Y stays up, right is +X.
    auto top_right = camera.project({20, 11, -10});
    ASSERT_TRUE(top_right);
    // At distance 10 the half height is 10 · tan 45° = 10, and aspect 2 makes the half width 20.
    // The point lies 20 right of the eye and 10 above it, so both coordinates are 1.
    EXPECT_NEAR((*top_right)[0], 1.0f, 1e-5f);
    EXPECT_NEAR((*top_right)[1], 1.0f, 1e-5f);
    EXPECT_FALSE(camera.project({0, 1, 5}));
    EXPECT_FALSE(camera.project({0, 1, 0}));  // the eye itself: w = 0
}

TEST(SceneCamera, MoveLocalGoesAlongRightWorldUpAndForward) {
    auto camera = SceneCamera::create({0, 0, 0}, {-1, 1, 0}, 1.0f, 1.0f);  // yaw π/2, pitch π/4
    // One step right gives z = -1. Two up gives y = 2, along the world's axis despite the pitch.
    // √2 forward at 45° adds -1 to x and 1 to y, which makes y = 3.
    camera.move_local({1, 2, std::sqrt(2.0f)});
    EXPECT_NEAR(camera.eye[0], -1.0f, 1e-5f);
    EXPECT_NEAR(camera.eye[1], 3.0f, 1e-5f);
    EXPECT_NEAR(camera.eye[2], -1.0f, 1e-5f);  // right of a view along −X is −Z
}

// A plain division by the aspect would put infinity in the matrix.
TEST(SceneCamera, AspectZeroStaysFinite) {
    auto camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, 1.0f, 0.0f);
    for (float v : camera.view_projection())
        EXPECT_TRUE(std::isfinite(v));
}

TEST(Frustum, BoxesAgainstThePlanes) {
    auto camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, kPi / 2, 1.0f);
    auto frustum = camera.frustum();
    // Unit normals make a plane's result a true distance.
    for (const auto& p : frustum.planes)
        EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0f, 1e-5f);
    struct Case {
        Vec3 min, max;
        bool visible;
    };
    // With a 90° field and aspect 1, the half width equals the distance ahead. At z = -11 the left
    // plane is at x = -11, so a box ending at x = -9 reaches inside and one ending at x = -12 does
    // not.
    const Case cases[] = {
        {{-1, -1, -11}, {1, 1, -9}, true},          // ahead
        {{-30, -1, -11}, {-9, 1, -9}, true},        // straddles the left plane
        {{-30, -1, -11}, {-12, 1, -9}, false},      // wholly left of it
        {{-1, -1, 5}, {1, 1, 6}, false},            // behind
        {{-1, -1, -600}, {1, 1, -590}, false},      // beyond far
        {{-1000, -1000, -100}, {1000, 1000, 100}, true},  // surrounds the camera
    };
    for (const auto& c : cases)
        EXPECT_EQ(frustum.intersects_box(c.min, c.max), c.visible) << c.min[0] << " " << c.min[2];
    // Planes with zero normals stay unnormalised.
    Mat4 zero{};
    // Dividing by a zero length would give NaN, which compares unequal even to itself and would
    // fail here.
    for (const auto& p : Frustum::from_matrix(zero).planes)
        EXPECT_EQ(p, (Vec4{0, 0, 0, 0}));
}

} // namespace
} // namespace quarn_render
