#pragma once
// Motion of detached bodies and players: short rings of timestamped server samples, turned into
// a pose for any moment (interpolated a little in the past, extrapolated past the newest sample,
// blended between the two near a reference point).

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_core/motion_pose.hpp>
#include <quarn_protocol/input_records.hpp>

namespace quarn_replica {

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;

/// Ids with all of their top 16 bits zero name detached bodies; any other id names a player.
constexpr bool is_player_id(std::uint64_t id) { return (id >> 48) != 0; }

inline constexpr std::size_t kMotionRingCapacity = 8;

struct MotionSample {
    std::uint64_t tick = 0;
    /// The revision the body's volume must have reached before the sample can be used.
    std::uint64_t volume_revision = 0;
    Vec3d position{};
    quarn_core::PackedRotation rotation{0, 0, 0, 32767};
    Vec3f linear_velocity{};
    Vec3f angular_velocity{};
    /// A resting body is never extrapolated.
    std::uint8_t resting = 0;

    /// The sample an input entry carries.
    static MotionSample from_entry(const quarn_protocol::MotionSnapshot& entry);
    friend bool operator==(const MotionSample&, const MotionSample&) = default;
};

struct Pose {
    Vec3d position{};
    quarn_core::PackedRotation rotation{0, 0, 0, 32767};
    friend bool operator==(const Pose&, const Pose&) = default;
};

/// A copy of a ring for use outside the replica lock.
struct MotionTrack {
    std::vector<MotionSample> samples; ///< oldest first
    std::optional<MotionSample> first;
    std::optional<MotionSample> newest;
    double interpolation_delay_ticks = 6.0;
    double max_extrapolation_ticks = 6.0;
    double tick_rate_hz = 60.0;

    /// The pose at `tick`, at most `max_extrapolation` ticks past the newest sample; none without
    /// a newest sample.
    std::optional<Pose> interpolate(double tick, double max_extrapolation) const;
};

/// The samples of one player: at most 8 (oldest first), the first ever pushed and the newest.
struct PlayerMotionRing {
    std::deque<MotionSample> samples;
    std::optional<MotionSample> first;
    std::optional<MotionSample> newest;

    /// Stores the sample unless it is not newer than the newest; keeps the 8 newest.
    void push(const MotionSample& sample);
};

/// The samples of one detached body and the volume it owns.
struct MotionRing : PlayerMotionRing {
    std::uint64_t body_id = 0;
    quarn_core::VolumeId volume_id{};

    /// The pose to draw at `render_tick`: the track interpolated a delay in the past, or, with a
    /// reference point, blended towards the newest sample extrapolated to `render_tick` as the
    /// body's centre of mass comes within 5 m of it (fully within 2 m).
    static std::optional<Pose> sample(const MotionTrack& track, double render_tick,
                                      const std::optional<Vec3d>& reference, const Vec3d& com_offset);
};

/// The newest sample of a body that cannot be used yet, with `latest_tick` when it was stored.
struct DeferredMotion {
    quarn_protocol::MotionSnapshot entry;
    std::uint64_t stored_tick = 0;
};

/// The pose of one player to draw.
struct PlayerPose {
    std::uint64_t player_id = 0;
    Vec3d position{};
    Vec3f linear_velocity{};
    friend bool operator==(const PlayerPose&, const PlayerPose&) = default;
};

/// What the replica knows of the body an entry names.
struct BodyStatus {
    enum class Kind : std::uint8_t { Removed, Unknown, Known };
    Kind kind = Kind::Unknown;
    /// Known only: the latest revision of the body's volume (its next revision − 1, 0 when the
    /// volume is missing).
    std::uint64_t latest_revision = 0;

    static constexpr BodyStatus removed() { return {Kind::Removed, 0}; }
    static constexpr BodyStatus unknown() { return {Kind::Unknown, 0}; }
    static constexpr BodyStatus known(std::uint64_t latest_revision) { return {Kind::Known, latest_revision}; }
};

/// The timing settings the motion readers use.
struct MotionTiming {
    std::uint64_t deferred_motion_max_age_ticks = 30;
    double interpolation_delay_s = 0.1;
    double max_extrapolation_s = 0.1;
    double tick_rate_hz = 60.0;
};

/// The replica's motion state: the rings of bodies and players and the deferred body samples.
/// Player rings and deferred samples are made by datagrams for ids the replica has never seen, so
/// both are bounded: past the bound the one heard from longest ago is dropped and counted.
class ReplicaMotion {
public:
    static constexpr std::size_t kDefaultMaxPlayerRings = 4096;
    static constexpr std::size_t kDefaultMaxDeferred = 4096;

    explicit ReplicaMotion(std::size_t max_player_rings = kDefaultMaxPlayerRings,
                           std::size_t max_deferred = kDefaultMaxDeferred);

    /// Records one entry; `latest_tick` is raised to its tick. True when the sample went to a
    /// ring (or was a stale sample of a known ring), false when it was deferred or ignored.
    bool record(const quarn_protocol::MotionSnapshot& entry, BodyStatus body, std::uint64_t& latest_tick);
    /// Drops deferred entries more than `max_age_ticks` older than `latest_tick`.
    void prune_deferred(std::uint64_t latest_tick, std::uint64_t max_age_ticks);
    /// Takes out the deferred entry of a body just created, when it is at most `max_age_ticks`
    /// older than `latest_tick` (the caller records it again).
    std::optional<quarn_protocol::MotionSnapshot> take_deferred(std::uint64_t body_id, std::uint64_t latest_tick,
                                                                std::uint64_t max_age_ticks);

    /// A fresh empty ring for a body that now owns `volume`.
    void add_body(std::uint64_t body, quarn_core::VolumeId volume);
    /// Drops the body's ring and its deferred sample.
    void remove_body(std::uint64_t body);
    /// One empty ring per owned volume; the old rings and the deferred samples are dropped.
    void reset_bodies(const std::map<std::uint64_t, quarn_core::VolumeId>& body_volumes);

    /// None when the body has no ring or its ring has no newest sample.
    std::optional<MotionTrack> body_motion_snapshot(std::uint64_t body_id, const MotionTiming& timing) const;
    /// (body id, track) for every ring with a newest sample, in ascending id order.
    std::vector<std::pair<std::uint64_t, MotionTrack>> latest_body_samples(const MotionTiming& timing) const;
    /// The players to draw at `render_tick`; players silent for more than two seconds are left out.
    std::vector<PlayerPose> sample_body_poses(double render_tick, const MotionTiming& timing) const;
    /// The largest distance between a body's first and newest positions (m); 0 without bodies.
    double max_body_displacement() const;

    const std::map<std::uint64_t, MotionRing>& body_motion() const { return m_body_motion; }
    const std::map<std::uint64_t, PlayerMotionRing>& player_motion() const { return m_player_motion; }
    const std::map<std::uint64_t, DeferredMotion>& deferred_motion() const { return m_deferred_motion; }
    /// Player rings dropped to keep the bound.
    std::uint64_t player_rings_dropped() const { return m_player_rings_dropped; }
    /// Deferred samples dropped to keep the bound.
    std::uint64_t deferred_dropped() const { return m_deferred_dropped; }

private:
    void record_player(const MotionSample& sample, std::uint64_t id);
    void defer(const quarn_protocol::MotionSnapshot& entry, std::uint64_t stored_tick);
    void erase_deferred(std::map<std::uint64_t, DeferredMotion>::iterator it);

    std::map<std::uint64_t, MotionRing> m_body_motion;
    std::map<std::uint64_t, PlayerMotionRing> m_player_motion;
    std::map<std::uint64_t, DeferredMotion> m_deferred_motion;
    // (newest tick, id) of every player ring and (stored tick, id) of every deferred sample: the
    // first entry is the one to drop.
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_player_ages;
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_deferred_ages;
    std::size_t m_max_player_rings;
    std::size_t m_max_deferred;
    std::uint64_t m_player_rings_dropped = 0;
    std::uint64_t m_deferred_dropped = 0;
};

/// Advances the pose by `dt_ticks` at the sample's velocities, about the centre of mass at
/// `com_offset` in the body frame; a resting pose stays.
Pose extrapolate_pose(const Pose& pose, const Vec3f& linear_velocity, const Vec3f& angular_velocity, bool resting,
                      double dt_ticks, double tick_rate_hz, const Vec3d& com_offset);
/// A + x (B − A), interpolating the centre of mass when `com_offset` is not zero.
Pose lerp_pose(const Pose& a, const Pose& b, double x, const Vec3d& com_offset);
/// The normalised blend of two rotations along the short arc; none when either does not
/// normalise or the result does not pack.
std::optional<quarn_core::PackedRotation> nlerp_rotation(quarn_core::PackedRotation a, quarn_core::PackedRotation b,
                                                         double x);
/// q v q⁻¹ (identity for a rotation that does not normalise).
Vec3d rotate_by(quarn_core::PackedRotation q, const Vec3d& v);

} // namespace quarn_replica
