/*
 * Checks the window camera with poses and times made by hand: the eye between two poses, free
 * flight and landing, recentring, the view cone, the third-person distance and the water tests.
 * Times are passed in as arguments, so the camera results do not depend on how fast a test runs.
 * CameraRig and CameraState carry their state from one call to the next, which makes the order of
 * calls inside a test significant. InteractiveShared brings the player's pose in and takes input
 * changes and landing requests out.
 */
#include <quarn_client/window/camera.hpp>

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include <quarn_replica/replica.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_voxel/edit_plan.hpp>

namespace qw = quarn_client::window;
namespace qv = quarn_voxel;
using quarn_client::InteractiveClock;
using quarn_client::PredictedPlayer;

namespace {

// Well away from the clock's epoch, so a pose at second 0 cannot be confused with a default time
// point.
const InteractiveClock::time_point kCameraT0{std::chrono::seconds(1000)};

// Builds a pose from the feet, not the eye, which sits 1.62 m higher. The time goes through the
// same conversion as in camera_at, so equal seconds give equal instants.
PredictedPlayer camera_pose(std::array<double, 3> feet, std::array<double, 3> offset, double at_s) {
    PredictedPlayer p;
    p.state.position = feet;
    p.stats.offset = offset;
    p.published_at = kCameraT0 + std::chrono::duration_cast<InteractiveClock::duration>(std::chrono::duration<double>(at_s));
    return p;
}

InteractiveClock::time_point camera_at(double s) {
    return kCameraT0 + std::chrono::duration_cast<InteractiveClock::duration>(std::chrono::duration<double>(s));
}

} // namespace

TEST(CameraRig, SameTimeStampKeepsThePairAndTheEyeStopsAtTheCurrentPose) {
    qw::CameraRig rig;
    rig.update(camera_pose({0, 0, 0}, {}, 0.0), camera_at(0.0), false);
    rig.update(camera_pose({1, 0, 0}, {}, 0.1), camera_at(0.1), false);
    // Same instant, other data: ignored.
    const auto eye = rig.update(camera_pose({9, 0, 0}, {}, 0.1), camera_at(0.15), false);
    // Had the third pose been taken as new, the previous position would now be 1 and the current
    // one 9.
    EXPECT_EQ(rig.previous.state.position[0], 0.0);
    EXPECT_EQ(rig.current.state.position[0], 1.0);
    EXPECT_NEAR(eye[0], 0.5f, 1e-5f);  // one interval behind the newest pose
    EXPECT_NEAR(eye[1], 1.62f, 1e-6f);
    // Long after the last pose the eye rests on the current position; it does not run on past it.
    EXPECT_NEAR(rig.update(camera_pose({9, 0, 0}, {}, 0.1), camera_at(5.0), false)[0], 1.0f, 1e-6f);
}

TEST(CameraRig, CorrectionsEaseInUnlessTheyJumpMoreThanOneMetre) {
    const double dt = 0.0167;
    struct Row {
        double step;
        bool smooth;
        double expected;
    };
    // The share of a correction let in during one frame: 1 - exp(-0.0167 / 0.12), about 0.13. The
    // second factor, with 0.05 s, is about 0.284 and smooths the eye itself.
    const double w = 1.0 - std::exp(-dt / 0.12);
    const double w2 = 1.0 - std::exp(static_cast<float>(dt) / -0.05f);
    // A step of 0.5 m goes through both factors and shows about 0.018 m in the first frame. A step
    // of 1.5 m skips the first and shows about 0.43 m. Without smoothing the step appears in full.
    for (const Row& r : {Row{0.5, true, 0.5 * w * w2}, Row{1.5, true, 1.5 * w2}, Row{0.5, false, 0.5}}) {
        qw::CameraRig rig;
        rig.update(camera_pose({0, 0, 0}, {0, 0, 0}, 0.0), camera_at(0.0), r.smooth);
        const auto eye = rig.update(camera_pose({0, 0, 0}, {r.step, 0, 0}, dt), camera_at(dt), r.smooth);
        EXPECT_NEAR(eye[0], r.expected, 1e-6) << r.step << " smooth " << r.smooth;
    }
    EXPECT_NEAR(w, 0.13, 0.005);
}

TEST(CameraRig, WithoutSmoothingTheEyeIsExact) {
    qw::CameraRig rig;
    rig.update(camera_pose({10, 5, 0}, {0.2, 0, 0}, 0.0), camera_at(0.0), false);
    rig.update(camera_pose({11, 5, 2}, {0.2, 0, 0}, 1.0 / 60), camera_at(1.0 / 60), false);
    // Half an interval after the newer pose, so the eye is halfway between the two: x = 10.5 and z
    // = 1, with y = 5 + 1.62. The offset of 0.2 is the same in all poses and does not shift the
    // eye.
    const auto eye = rig.update(camera_pose({11, 5, 2}, {0.2, 0, 0}, 1.0 / 60), camera_at(1.5 / 60), false);
    EXPECT_NEAR(eye[0], 10.5f, 1e-5f);
    EXPECT_NEAR(eye[1], 6.62f, 1e-5f);
    EXPECT_NEAR(eye[2], 1.0f, 1e-5f);
}

TEST(CameraFlight, MovesAtFlightSpeedAlongTheHeldDirection) {
    struct Row {
        qw::HeldKeys keys;
        std::array<float, 3> per_second;
    };
    // Flight runs at 12 m/s in total, so two perpendicular keys share it, about 8.49 m/s each.
    // Sprinting triples it to 36, and opposite keys cancel out.
    const float d = 12.0f / std::numbers::sqrt2_v<float>;
    const Row rows[] = {
        {{.forward = true, .right = true}, {d, 0, -d}},
        {{.forward = true, .jump = true}, {0, d, -d}},
        {{.back = true, .sprint = true}, {0, 0, 36}},
        {{.left = true, .right = true}, {0, 0, 0}},
    };
    for (const Row& r : rows) {
        qw::CameraState cam;
        cam.flight_camera = std::array<float, 3>{0, 20, 0};
        cam.held = r.keys;
        // Without an earlier tick the first frame has no time span and would not move the camera.
        cam.last_flight_tick = camera_at(0.0);
        const auto pos = qw::frame_camera(cam, std::nullopt, camera_at(0.01), true);
        ASSERT_TRUE(pos);
        EXPECT_NEAR((*pos)[0], r.per_second[0] * 0.01f, 1e-4f);
        EXPECT_NEAR((*pos)[1], 20 + r.per_second[1] * 0.01f, 1e-4f);
        EXPECT_NEAR((*pos)[2], r.per_second[2] * 0.01f, 1e-4f);
    }
}

TEST(CameraFlight, LongFrameGapAndPendingLanding) {
    qw::CameraState cam;
    cam.flight_camera = std::array<float, 3>{0, 0, 0};
    cam.held.forward = true;
    EXPECT_EQ(*qw::frame_camera(cam, std::nullopt, camera_at(0.0), true), (std::array<float, 3>{0, 0, 0}));  // no tick yet
    // One second has passed, but the step is cut to 0.05 s: 12 * 0.05 = 0.6 m. A stalled frame
    // thus cannot throw the camera far ahead.
    EXPECT_NEAR((*qw::frame_camera(cam, std::nullopt, camera_at(1.0), true))[2], -0.6f, 1e-5f);
    // While a landing is pending the camera holds its place, although forward is still held.
    cam.landing_requested_at = camera_at(1.0);
    EXPECT_NEAR((*qw::frame_camera(cam, std::nullopt, camera_at(1.02), true))[2], -0.6f, 1e-5f);
}

TEST(CameraFlight, LeavingFlightAsksToLandBelowTheCamera) {
    quarn_client::InteractiveShared shared;
    qw::CameraState cam;
    EXPECT_EQ(qw::toggle_flight(cam, shared, camera_at(0)), qw::FlightToggle::Unchanged);  // no pose yet
    shared.update_pose([](PredictedPlayer& p) { p = camera_pose({1.0, 8.38, -2.0}, {}, 0.0); });
    // Input held at take-off. Starting flight must clear it, or the player's body would keep
    // walking while the keys steer the camera.
    shared.set_movement({1, 0, 0});
    shared.set_button(1, true);
    EXPECT_EQ(qw::toggle_flight(cam, shared, camera_at(0)), qw::FlightToggle::Started);
    ASSERT_TRUE(cam.flight_camera);
    // The flight starts from the eye of the pose: 8.38 + 1.62 = 10.
    EXPECT_NEAR((*cam.flight_camera)[1], 10.0f, 1e-5f);
    EXPECT_EQ(shared.input().movement, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(shared.input().buttons[0] & 3, 0);

    // Moved away from the pose along z, which shows that the landing request uses the camera's
    // position.
    cam.flight_camera = std::array<float, 3>{1.0f, 10.0f, -2.25f};
    EXPECT_EQ(qw::toggle_flight(cam, shared, camera_at(1)), qw::FlightToggle::LandingRequested);
    // A second toggle while the landing is pending does nothing, so a single request is queued.
    EXPECT_EQ(qw::toggle_flight(cam, shared, camera_at(1.1)), qw::FlightToggle::Unchanged);
    const auto requests = shared.take_admin_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto* land = std::get_if<quarn_protocol::AdminCommand::Land>(&requests[0].command.value);
    ASSERT_NE(land, nullptr);
    // The feet go 1.62 m below the camera: 10 - 1.62 = 8.38 m, sent as 8380 mm.
    EXPECT_EQ(land->position_mm, (std::array<std::int64_t, 3>{1000, 8380, -2250}));

    // Far from the target and under 2 s: still flying; after 2 s flight ends.
    const auto far = camera_pose({50, 0, 0}, {}, 1.5);
    // The landing was requested at second 1, so 2.5 is 1.5 s later and 3.01 is just past the 2 s
    // limit.
    EXPECT_FALSE(qw::complete_landing(cam, far, camera_at(2.5)));
    EXPECT_TRUE(qw::complete_landing(cam, far, camera_at(3.01)));
    EXPECT_FALSE(cam.flight_camera);
    EXPECT_FALSE(cam.landing_requested_at);
}

TEST(CameraFlight, MillimetresRoundAwayFromZeroAndSaturate) {
    struct Row {
        double metres;
        std::int64_t mm;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Half a millimetre rounds away from zero. Values beyond the range are clamped and NaN becomes
    // 0, because casting such a double to an integer directly is undefined in C++.
    for (const Row& r : {Row{0.0005, 1}, Row{-0.0005, -1}, Row{8.38, 8380}, Row{1e300, kMax},
                         Row{-1e300, std::numeric_limits<std::int64_t>::min()},
                         Row{std::numeric_limits<double>::quiet_NaN(), 0},
                         Row{std::numeric_limits<double>::infinity(), kMax}})
        EXPECT_EQ(qw::metres_to_millimetres(r.metres), r.mm) << r.metres;
}

TEST(CameraRecentre, LooksAlongMinusZAndMovesAFlyingCamera) {
    quarn_client::InteractiveShared shared;
    qw::CameraState cam;
    cam.yaw = 1.0f;
    cam.pitch = 0.3f;
    // Without a pose there is no place to move to, hence false, but the angles and the shared view
    // are reset all the same.
    EXPECT_FALSE(qw::recentre_view(cam, shared, camera_at(0)));
    EXPECT_EQ(cam.yaw, 0.0f);
    EXPECT_EQ(shared.input().view, (std::array<float, 3>{0, 0, -1}));
    shared.update_pose([](PredictedPlayer& p) { p = camera_pose({3, 4, 5}, {}, 0.0); });
    cam.flight_camera = std::array<float, 3>{100, 100, 100};
    EXPECT_TRUE(qw::recentre_view(cam, shared, camera_at(0)));
    EXPECT_NEAR((*cam.flight_camera)[1], 5.62f, 1e-5f);
}

TEST(CameraViewCone, HeadAxisAngleAndAbsence) {
    // Set here because the expected range of the cone below is derived from it.
    qw::set_view_distance(96.0f);
    EXPECT_FALSE(qw::view_cone(std::nullopt, std::nullopt, {0, 0, -1}, false, 3.5f, 1.0f));
    const std::array<double, 3> feet{0, 10, 0};
    // A zero or NaN view direction cannot be normalised into an axis, so there is no cone.
    EXPECT_FALSE(qw::view_cone(std::nullopt, feet, {0, 0, 0}, false, 3.5f, 1.0f));
    EXPECT_FALSE(qw::view_cone(std::nullopt, feet, {std::nanf(""), 0, 1}, false, 3.5f, 1.0f));

    const auto cone = qw::view_cone(std::nullopt, feet, {0, 0, -2}, false, 3.5f, 16.0f / 9.0f);
    ASSERT_TRUE(cone);
    EXPECT_NEAR(cone->head[1], 11.62, 1e-9);
    EXPECT_EQ(cone->axis, (std::array<float, 3>{0, 0, -1}));
    // The apex lies 3 m behind the head, against the axis, and the range grows by the same 3 m: 96
    // + 3 = 99.
    EXPECT_NEAR(cone->apex[2], 3.0, 1e-9);
    EXPECT_FLOAT_EQ(cone->range, 99.0f);
    // The angle to the corner of the picture, not to its edge, so that the cone covers the whole
    // frame. It comes from half the vertical angle, 37.5 degrees, and the aspect ratio.
    const double diag = std::atan(std::sqrt((16.0 / 9.0) * (16.0 / 9.0) + 1.0) * std::tan(37.5 * std::numbers::pi / 180));
    EXPECT_NEAR(cone->half_angle, diag, 1e-6);

    // In third person the head moves 3.5 m back and 0.4 m up: 11.62 + 0.4 = 12.02. An aspect ratio
    // of 0 is raised to 0.001.
    const auto behind = qw::view_cone(std::nullopt, feet, {0, 0, -1}, true, 3.5f, 0.0f);
    ASSERT_TRUE(behind);
    EXPECT_NEAR(behind->head[2], 3.5, 1e-6);
    EXPECT_NEAR(behind->head[1], 12.02, 1e-6);
    EXPECT_NEAR(behind->half_angle, std::atan(std::sqrt(0.001 * 0.001 + 1.0) * 0.76732695), 1e-6);
    // Flying ignores third person.
    const auto flying = qw::view_cone(std::array<float, 3>{1, 2, 3}, feet, {0, 0, -1}, true, 3.5f, 1.0f);
    ASSERT_TRUE(flying);
    EXPECT_EQ(flying->head, (std::array<double, 3>{1, 2, 3}));
}

namespace {

// Air in the brick at the origin, solid cells at `walls`.
qv::Volume camera_scene(std::vector<qv::GlobalCell> walls) {
    // The one brick present covers cells 0 to 31 on each axis, and the walls used below stay
    // inside it.
    qv::Volume volume(qv::VolumeId{1});
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, qv::Brick::uniform(qv::kAir, qv::Revision{1})).has_value());
    qv::EditPlan plan(qv::VolumeId{1});
    for (const auto& c : walls)
        plan.push({c, 5});
    EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
    return volume;
}

} // namespace

TEST(CameraThirdPerson, DistanceAgainstTerrain) {
    const std::array<double, 3> head{4.01, 4.01, 4.01};  // cell (16, 16, 16)
    const std::array<float, 3> forward{0, 0, -1};
    // The camera looks along -z and so backs away along +z. The wall starts at z = 17 * 0.25 =
    // 4.25 m, just 0.24 m behind the head.
    std::vector<qv::GlobalCell> wall;
    for (std::int64_t x = 14; x <= 18; ++x)
        for (std::int64_t y = 14; y <= 20; ++y)
            wall.push_back({x, y, 17});
    EXPECT_EQ(qw::third_person_camera_distance(camera_scene({}), head, forward), 3.5f);
    // The distance does not fall below 0.175 m, one twentieth of the full 3.5 m, even with the
    // wall this close.
    EXPECT_FLOAT_EQ(qw::third_person_camera_distance(camera_scene(wall), head, forward), 0.175f);

    std::vector<qv::GlobalCell> far_wall;
    for (const auto& c : wall)
        far_wall.push_back({c.x, c.y + 2, 24});
    // This wall starts at 6 m, 1.99 m behind the head, so the result has to lie strictly between
    // the two limits.
    const float mid = qw::third_person_camera_distance(camera_scene(far_wall), head, forward);
    EXPECT_GT(mid, 0.175f);
    EXPECT_LT(mid, 3.5f);

    auto replica = quarn_replica::Replica::create();
    std::mutex replica_mutex;
    // The lock is handed over by value, so it ends with the call at the latest. An empty replica
    // has no terrain to shorten the distance.
    EXPECT_EQ(qw::third_person_distance(std::unique_lock(replica_mutex), replica, head, forward), 3.5f);
    EXPECT_TRUE(replica_mutex.try_lock());  // the guard was released
    replica_mutex.unlock();
}

TEST(CameraWater, SubmergedFromOnePointOneMetre) {
    quarn_replica::SharedSurfaces surfaces;
    quarn_replica::SurfaceColumns columns{};
    columns.target.fill(3.5f);
    columns.floor.fill(0.0f);
    surfaces.tiles.emplace(quarn_replica::WaterTileKey{0, 0}, columns);
    struct Row {
        double y;
        bool submerged;
    };
    // The surface is at 3.5 m and the depth needed is 1.1 m, inclusive: 2.4 lies exactly that
    // deep, 2.41 does not.
    for (const Row& r : {Row{2.4, true}, Row{2.41, false}, Row{0.5, true}, Row{4.0, false}})
        EXPECT_EQ(qw::position_submerged(surfaces, {1.0, r.y, 1.0}), r.submerged) << r.y;
    EXPECT_FALSE(qw::position_submerged(surfaces, {-1.0, 1.0, 1.0}));  // no tile there
}

TEST(CameraWater, CameraUnderWaterBelowTheSurface) {
    quarn_client::InteractiveShared shared;
    {
        // The block ends before the queries, so the table's lock is free again when
        // camera_underwater is called.
        const auto table = shared.surface_table();
        std::unique_lock lock(table->lock);
        quarn_replica::SurfaceColumns columns{};
        columns.target.fill(3.5f);
        columns.floor.fill(0.0f);
        table->tiles.emplace(quarn_replica::WaterTileKey{0, 0}, columns);
    }
    EXPECT_TRUE(qw::camera_underwater(shared, {1.0f, 3.49f, 1.0f}));
    // Here no depth is needed, but the surface itself counts as above water.
    EXPECT_FALSE(qw::camera_underwater(shared, {1.0f, 3.5f, 1.0f}));
    EXPECT_FALSE(qw::camera_underwater(shared, {-1.0f, 1.0f, 1.0f}));
}
