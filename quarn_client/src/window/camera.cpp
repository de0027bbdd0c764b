/*
 * Turns predicted player poses into a camera position for each frame, and runs the free-flight
 * camera and its return to the player. frame_camera feeds the newest published pose to the rig,
 * then returns either the player's eye or the flight camera moved by the held keys. toggle_flight
 * starts flight or queues a land request, and complete_landing ends flight once a pose arrives
 * near the target or the wait runs out. The remaining functions place the third-person camera,
 * build the view cone and test for water. Positions are in metres; voxel rays use cells of a
 * quarter metre.
 */
#include <quarn_client/window/camera.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include <quarn_replica/replica.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_voxel/query.hpp>

namespace quarn_client::window {
namespace {

using Vec3 = std::array<double, 3>;
using Clock = InteractiveClock;

/// Seconds from `from` to `to`, not below zero.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from)
        return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

Vec3 lerp(const Vec3& a, const Vec3& b, double f) {
    return {a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])};
}

double distance(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

/// The reciprocal length when it is finite and positive.
std::optional<double> reciprocal_length(double x, double y, double z) {
    // A zero vector gives infinity here and squares that overflow give zero; both are rejected, as
    // is NaN.
    const double inv = 1.0 / std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(inv) || !(inv > 0))
        return std::nullopt;
    return inv;
}

constexpr float kFlightSpeed = 12.0f;
constexpr float kSprintFlightSpeed = 36.0f;
// Limits how far one slow frame can carry the flight camera: 12 * 0.05 = 0.6 m, or 1.8 m when
// sprinting.
constexpr double kMaxFlightStep = 0.05;

} // namespace

// Blends between the last two distinct poses, so the drawn position trails the newest pose by up
// to one pose interval. The position offset is eased separately, and the result is eased once
// more. The rig keeps state between calls, so `now` should not run backwards; if it does, the
// elapsed time counts as zero.
std::array<float, 3> CameraRig::update(const PredictedPlayer& pose, Clock::time_point now, bool smooth) {
    QUARN_EXPECT(pose.published_at.has_value(), "the camera rig is given published poses");
    // The publication time identifies a pose. Installing the same pose twice would make previous
    // and current equal and end the blend early.
    if (current.published_at != pose.published_at) {
        previous = std::move(current);
        current = pose;
    }
    QUARN_EXPECT(current.published_at.has_value(), "just installed above");
    const Clock::time_point current_at = *current.published_at;

    Vec3 feet = current.state.position;
    Vec3 interpolated_offset = pose.stats.offset;
    if (previous.published_at) {
        const double e = seconds_between(*previous.published_at, current_at);
        // With poses 50 ms apart and `now` 20 ms after the newer one, f is 0.4. The cap at 1 holds
        // the newest position when the next pose is late, instead of running past it.
        const double f = e > 0 ? std::min(1.0, seconds_between(current_at, now) / e) : 1.0;
        if (e > std::numeric_limits<double>::epsilon())
            feet = lerp(previous.state.position, current.state.position, f);
        interpolated_offset = lerp(previous.stats.offset, current.stats.offset, f);
    }

    const Vec3& target = pose.stats.offset;
    const Vec3 start = smoothed_offset.value_or(target);
    const double dt = last_update ? seconds_between(*last_update, now) : 0.0;
    // A weight of 1 jumps straight to the target, which happens without smoothing or when the
    // offset is more than 1 m away. Otherwise the gap closes with a time constant of 0.12 s: a 16
    // ms frame covers about 12% of it.
    double w = 1.0;
    if (smooth && distance(start, target) <= 1.0)
        w = 1.0 - std::exp(-dt / 0.12);
    const Vec3 smoothed = lerp(start, target, w);
    smoothed_offset = smoothed;

    Vec3 out{};
    // Replaces the blended offset with the eased one. When the two agree, the feet position passes
    // through unchanged.
    for (std::size_t i = 0; i < 3; ++i)
        out[i] = feet[i] + (smoothed[i] - interpolated_offset[i]);
    // A second, faster easing on the whole position: 16 ms covers about 27% of the gap. It has no
    // distance limit, and it is skipped on the first call because there is no last output to start
    // from.
    if (smooth && last_update) {
        const float w2 = 1.0f - std::exp(static_cast<float>(dt) / -0.05f);
        out = lerp(last_output, out, static_cast<double>(w2));
    }
    // Stored at feet level, before the eye height is added, so the height is not added again on
    // the next frame.
    last_output = out;
    last_update = now;
    return {static_cast<float>(out[0]), static_cast<float>(out[1] + kEyeHeight), static_cast<float>(out[2])};
}

// Angles are in radians. Yaw 0 with pitch 0 looks along (0, 0, -1), a positive yaw turns towards
// +x and a positive pitch looks up. The result has unit length.
std::array<float, 3> view_direction(float yaw, float pitch) {
    return {std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch)};
}

std::optional<std::array<float, 3>> frame_camera(CameraState& camera, const std::optional<PredictedPlayer>& pose,
                                                 Clock::time_point now, bool smooth) {
    // The rig is fed during flight too, so its easing is up to date when the view returns to the
    // player. Without a published pose the last known eye is kept, which is empty until the first
    // pose.
    if (pose && pose->published_at)
        camera.first_person_eye = camera.rig.update(*pose, now, smooth);
    if (!camera.flight_camera)
        return camera.first_person_eye;

    const double dt = camera.last_flight_tick ? std::min(seconds_between(*camera.last_flight_tick, now), kMaxFlightStep)
                                              : 0.0;
    camera.last_flight_tick = now;
    // Only yaw steers flight; looking up or down does not tilt the forward direction. Height
    // changes through jump and descend alone.
    const float sy = std::sin(camera.yaw);
    const float cy = std::cos(camera.yaw);
    std::array<float, 3> move{0, 0, 0};
    const auto add = [&move](float x, float y, float z) {
        move[0] += x;
        move[1] += y;
        move[2] += z;
    };
    const HeldKeys& k = camera.held;
    if (k.forward)
        add(sy, 0, -cy);
    if (k.back)
        add(-sy, 0, cy);
    if (k.left)
        add(-cy, 0, -sy);
    if (k.right)
        add(cy, 0, sy);
    if (k.jump)
        add(0, 1, 0);
    if (k.descend)
        add(0, -1, 0);
    const float length_sq = move[0] * move[0] + move[1] * move[1] + move[2] * move[2];
    // Opposite keys cancel to zero length, which must not reach the division below. A pending
    // landing holds the camera still, because the target was taken from its position.
    if (length_sq > 0 && !camera.landing_requested_at) {
        const float speed = k.sprint ? kSprintFlightSpeed : kFlightSpeed;
        // Dividing by the length keeps diagonals at the same speed: forward plus right has length
        // 1.41 before scaling.
        const float scale = speed * static_cast<float>(dt) / std::sqrt(length_sq);
        for (std::size_t i = 0; i < 3; ++i)
            (*camera.flight_camera)[i] += move[i] * scale;
    }
    return camera.flight_camera;
}

// Rounds to the nearest millimetre, so 1.2346 m becomes 1235. NaN becomes 0 and values out of
// range stop at the integer limits, since converting them directly is undefined.
std::int64_t metres_to_millimetres(double metres) {
    const double mm = std::round(metres * 1000.0);
    if (std::isnan(mm))
        return 0;
    // This is 2 to the power 63, one more than the largest value, so equality has to be caught as
    // well.
    if (mm >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (mm <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(mm);
}

// The first call starts flight at the player's eye, the next asks to land below the camera, and
// further calls change nothing until complete_landing clears the request.
FlightToggle toggle_flight(CameraState& camera, InteractiveShared& shared, Clock::time_point now) {
    if (!camera.flight_camera) {
        const std::optional<PredictedPlayer> pose = shared.latest_pose();
        if (!pose || !pose->published_at)
            return FlightToggle::Unchanged;
        camera.flight_camera = camera.rig.update(*pose, now, true);
        // Clears the shared movement and buttons 1 and 2, so input held at take-off does not stay
        // set while the keys steer the camera.
        shared.set_movement({0, 0, 0});
        shared.set_button(1, false);
        shared.set_button(2, false);
        camera.last_flight_tick = now;
        return FlightToggle::Started;
    }
    if (camera.landing_requested_at)
        return FlightToggle::Unchanged;
    const std::array<float, 3>& c = *camera.flight_camera;
    // The flight camera is at eye level but the land request takes feet, so the eye height comes
    // off here.
    const Vec3 feet{c[0], static_cast<double>(c[1]) - kEyeHeight, c[2]};
    quarn_protocol::AdminRequest request;
    request.command.value = quarn_protocol::AdminCommand::Land{
        {metres_to_millimetres(feet[0]), metres_to_millimetres(feet[1]), metres_to_millimetres(feet[2])}};
    shared.push_admin_request(std::move(request));
    camera.landing_requested_at = now;
    camera.landing_target = feet;
    return FlightToggle::LandingRequested;
}

// Returns true once, when flight ends, whether the player arrived or the wait ran out. Without a
// published pose it keeps waiting, even past the two seconds.
bool complete_landing(CameraState& camera, const std::optional<PredictedPlayer>& pose, Clock::time_point now) {
    if (!camera.landing_requested_at || !pose || !pose->published_at)
        return false;
    const Vec3& p = pose->state.position;
    const Vec3& t = camera.landing_target;
    const double dx = p[0] - t[0], dy = p[1] - t[1], dz = p[2] - t[2];
    // Compares squared metres, so the limit is 1 m: a miss of (0.6, 0.7, 0.3) gives 0.94 and
    // counts as arrived.
    const bool arrived = dx * dx + dy * dy + dz * dz < 1.0;
    if (!arrived && seconds_between(*camera.landing_requested_at, now) <= 2.0)
        return false;
    // These three go together. A landing request left behind would freeze the next flight and make
    // toggle_flight ignore its calls.
    camera.flight_camera.reset();
    camera.landing_requested_at.reset();
    camera.last_flight_tick.reset();
    return true;
}

// The view always turns to the front, the same direction as view_direction(0, 0). The result is
// true only when a flight camera was also moved back to the player's eye.
bool recentre_view(CameraState& camera, InteractiveShared& shared, Clock::time_point now) {
    camera.yaw = 0;
    camera.pitch = 0;
    shared.set_view({0, 0, -1});
    if (!camera.flight_camera)
        return false;
    const std::optional<PredictedPlayer> pose = shared.latest_pose();
    if (!pose || !pose->published_at)
        return false;
    camera.flight_camera = camera.rig.update(*pose, now, true);
    return true;
}

std::array<double, 3> third_person_camera(const std::array<double, 3>& head, const std::array<float, 3>& direction,
                                          float distance) {
    const double b = distance;
    Vec3 at = head;
    for (std::size_t i = 0; i < 3; ++i)
        at[i] -= b * static_cast<double>(direction[i]);
    // The lift shrinks with the distance, 0.4 m at 3.5 m and 0.2 m at 1.75 m. This keeps every
    // shortened camera on the line that third_person_camera_distance tests.
    at[1] += 0.4 * b / 3.5;
    return at;
}

std::optional<ViewCone> view_cone(const std::optional<std::array<float, 3>>& flight_camera,
                                  const std::optional<std::array<double, 3>>& feet, std::array<float, 3> direction,
                                  bool third_person, float third_person_distance, float aspect) {
    Vec3 head{};
    // The flight camera takes precedence over the player's feet, and the third-person pull-back
    // does not apply to it.
    if (flight_camera)
        head = {(*flight_camera)[0], (*flight_camera)[1], (*flight_camera)[2]};
    else if (feet)
        head = {(*feet)[0], (*feet)[1] + kEyeHeight, (*feet)[2]};
    else
        return std::nullopt;
    if (!flight_camera && third_person)
        head = third_person_camera(head, direction, third_person_distance);
    const float inv = 1.0f / std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                                        direction[2] * direction[2]);
    if (!std::isfinite(inv) || !(inv > 0))
        return std::nullopt;
    ViewCone cone;
    cone.head = head;
    cone.axis = {direction[0] * inv, direction[1] * inv, direction[2] * inv};
    const float a = std::max(aspect, 0.001f);
    // Wide enough to take in the corner of the view rectangle, not just its edges. An aspect of 1
    // gives atan(1.414 * 0.7673), about 47 degrees.
    cone.half_angle = std::atan(std::sqrt(a * a + 1.0f) * 0.76732695f);
    // The apex is 3 m behind the head, which gives the cone some width beside the camera. The
    // range below adds the same 3 m, so it still reaches the full view distance ahead of the head.
    for (std::size_t i = 0; i < 3; ++i)
        cone.apex[i] = head[i] - 3.0 * static_cast<double>(cone.axis[i]);
    cone.range = view_distance() + 3.0f;
    return cone;
}

// Casts a ray from the head to the fully pulled-back camera point and shortens the distance if
// terrain is in the way.
float third_person_camera_distance(const quarn_voxel::Volume& volume, const std::array<double, 3>& head,
                                   const std::array<float, 3>& direction) {
    namespace query = quarn_voxel::query;
    Vec3 d{};
    for (std::size_t i = 0; i < 3; ++i)
        d[i] = -3.5 * static_cast<double>(direction[i]);
    d[1] += 0.4;
    const std::optional<double> inv = reciprocal_length(d[0], d[1], d[2]);
    if (!inv)
        return kThirdPersonMaxDistance;
    const double length = 1.0 / *inv;
    // Positions are scaled to cells, while the direction stays at unit length, so hit distances
    // come back in cells.
    const query::Ray ray{{head[0] * 4.0, head[1] * 4.0, head[2] * 4.0}, {d[0] * *inv, d[1] * *inv, d[2] * *inv}};
    const double cells = length * 4.0;
    const query::RayHit hit = query::raycast(volume, ray, cells, query::ray_step_budget(cells));
    std::optional<double> hit_cells;
    if (const auto* h = std::get_if<query::RayHit::Hit>(&hit.outcome))
        hit_cells = h->distance;
    else if (const auto* inside = std::get_if<query::RayHit::StartsInside>(&hit.outcome))
        hit_cells = inside->distance;
    if (!hit_cells)
        return kThirdPersonMaxDistance;
    const double h = *hit_cells * 0.25;
    // Stops 0.3 m short of the hit, but never below 5% of the path. With a level view the path is
    // 3.52 m, so a hit after 8 cells, or 2 m, gives 1.7 / 3.52 * 3.5 = 1.69.
    return static_cast<float>(std::clamp((h - 0.3) / length, 0.05, 1.0) * 3.5);
}

// Takes over the caller's lock, which must be held on entry. The terrain pointer comes from the
// replica, so the lock stays held through the ray cast and is released before returning.
float third_person_distance(std::unique_lock<std::mutex> guard, const quarn_replica::Replica& replica,
                            const std::array<double, 3>& head, const std::array<float, 3>& direction) {
    const quarn_voxel::Volume* terrain = replica.terrain_volume();
    const float distance = terrain ? third_person_camera_distance(*terrain, head, direction) : kThirdPersonMaxDistance;
    guard.unlock();
    return distance;
}

bool position_submerged(const quarn_replica::SharedSurfaces& surfaces, const std::array<double, 3>& position) {
    std::optional<quarn_replica::WaterSample> water;
    {
        std::shared_lock lock(surfaces.lock);
        water = quarn_replica::ColumnSurfaces::height_at(surfaces.tiles, position[0], position[1] + 0.05, position[2]);
    }
    if (!water)
        return false;
    // Depth is measured from the given position up to the surface. At height 10.0, water at 11.2
    // counts as submerged and water at 11.0 does not.
    const float depth = static_cast<float>(water->height - position[1]);
    return std::isfinite(depth) && depth >= 1.1f;
}

bool camera_underwater(InteractiveShared& shared, const std::array<float, 3>& camera) {
    const double y = camera[1];
    const std::optional<quarn_replica::WaterSample> water =
        shared.with_surfaces([&](const quarn_replica::ColumnSurfaces& s) { return s.height_at_locked(camera[0], y, camera[2]); });
    // Any water above the point counts, without the minimum depth that position_submerged asks
    // for. A surface exactly level with the camera does not.
    return water && water->height > y;
}

} // namespace quarn_client::window
