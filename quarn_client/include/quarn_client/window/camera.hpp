#pragma once
// The window's camera: the first-person eye eased from the predicted player, the free flight
// camera with its landing, the third-person distance probe, the creature view cone and the
// under-water tests. Everything runs on the window thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_replica {
class Replica;
}

namespace quarn_client::window {

/// Eye height above the feet, metres.
inline constexpr double kEyeHeight = 1.62;
inline constexpr float kThirdPersonMaxDistance = 3.5f;
inline constexpr float kThirdPersonMinDistance = 0.175f;

/// Turns the stream of published poses into a steady feet position: one publication interval
/// behind the newest pose, with reconciliation jumps faded in.
struct CameraRig {
    std::optional<std::array<double, 3>> smoothed_offset;
    std::array<double, 3> last_output{};
    std::optional<InteractiveClock::time_point> last_update;
    PredictedPlayer previous;
    PredictedPlayer current;

    /// The eye for `pose`, which must carry its publication instant. A pose published at the
    /// instant of the current one is ignored.
    std::array<float, 3> update(const PredictedPlayer& pose, InteractiveClock::time_point now, bool smooth);
};

struct HeldKeys {
    bool forward = false;
    bool back = false;
    bool left = false;
    bool right = false;
    bool jump = false;
    bool descend = false;
    bool sprint = false;
};

/// The camera fields of the window application.
struct CameraState {
    CameraRig rig;
    /// Radians. The view direction is (sin yaw · cos pitch, sin pitch, −cos yaw · cos pitch).
    float yaw = 0;
    float pitch = 0;
    HeldKeys held;
    /// Present while flying.
    std::optional<std::array<float, 3>> flight_camera;
    std::optional<InteractiveClock::time_point> last_flight_tick;
    std::optional<InteractiveClock::time_point> landing_requested_at;
    /// Feet position the landing asked for.
    std::array<double, 3> landing_target{};
    std::optional<std::array<float, 3>> first_person_eye;
    bool third_person = false;
    float third_person_distance = kThirdPersonMaxDistance;
};

/// The unit view direction of yaw and pitch.
std::array<float, 3> view_direction(float yaw, float pitch);

/// The frame's camera position. The eye follows `pose` when it has been published (eased only
/// with `smooth`, which the frame sets while no body snapshot pair exists); while flying the
/// flight camera moves by the held keys, at most 0.05 s per frame, 12 m/s or 36 m/s sprinting,
/// and not while a landing is pending. None without a published pose when not flying.
std::optional<std::array<float, 3>> frame_camera(CameraState& camera, const std::optional<PredictedPlayer>& pose,
                                                 InteractiveClock::time_point now, bool smooth);

enum class FlightToggle : std::uint8_t {
    Unchanged,
    /// The caller forgets the centre of the last terrain rebuild.
    Started,
    /// The caller restores the movement input from the held keys.
    LandingRequested,
};

/// Enters flight at the player's eye (needs a published pose; movement, jump and sprint are
/// released), or asks the server to put the player's feet 1.62 m below the flight camera.
FlightToggle toggle_flight(CameraState& camera, InteractiveShared& shared, InteractiveClock::time_point now);

/// Flight ends once the pose's feet are within 1 m of the landing target or 2 s after the
/// request; true when it ended (the caller then forgets the last rebuild centre).
bool complete_landing(CameraState& camera, const std::optional<PredictedPlayer>& pose,
                      InteractiveClock::time_point now);

/// Looks along −z; a flying camera jumps to the player's eye. True when the flight camera moved
/// (the caller then forgets the last rebuild centre).
bool recentre_view(CameraState& camera, InteractiveShared& shared, InteractiveClock::time_point now);

/// A metre value in millimetres, rounded half away from zero; NaN gives 0, the rest saturates.
std::int64_t metres_to_millimetres(double metres);

/// What the creature sampler may skip.
struct ViewCone {
    std::array<double, 3> apex{};
    std::array<double, 3> head{};
    std::array<float, 3> axis{};
    /// Half the diagonal field of view, radians.
    float half_angle = 0;
    float range = 0;
};

/// The third-person camera `distance` metres behind `head` along the view direction, raised by
/// 0.4 m at the full 3.5 m and in proportion nearer.
std::array<double, 3> third_person_camera(const std::array<double, 3>& head, const std::array<float, 3>& direction,
                                          float distance);

/// The cone from the head (the flight camera, else the feet + 1.62 m; behind the player in
/// third person, which only applies without flight) along `direction`, reaching the view
/// distance + 3 m. None without a head or for a direction that does not normalise.
std::optional<ViewCone> view_cone(const std::optional<std::array<float, 3>>& flight_camera,
                                  const std::optional<std::array<double, 3>>& feet, std::array<float, 3> direction,
                                  bool third_person, float third_person_distance, float aspect);

/// How far behind the head the third-person camera may sit: 3.5 m unless terrain is in the way,
/// keeping 0.3 m in front of it and never closer than 0.175 m.
float third_person_camera_distance(const quarn_voxel::Volume& volume, const std::array<double, 3>& head,
                                   const std::array<float, 3>& direction);

/// The probe on the replica's terrain volume (3.5 m without one); releases `guard`, which the
/// caller took with a try-lock.
float third_person_distance(std::unique_lock<std::mutex> guard, const quarn_replica::Replica& replica,
                            const std::array<double, 3>& head, const std::array<float, 3>& direction);

/// True when the replicated water surface stands at least 1.1 m above the position.
bool position_submerged(const quarn_replica::SharedSurfaces& surfaces, const std::array<double, 3>& position);

/// True when the replicated water surface at the camera lies above it.
bool camera_underwater(InteractiveShared& shared, const std::array<float, 3>& camera);

} // namespace quarn_client::window
