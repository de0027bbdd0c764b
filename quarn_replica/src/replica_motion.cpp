/*
 * Stores motion snapshots for players and bodies and computes poses from them at fractional ticks.
 * Snapshots enter through record, which routes them to a player ring, a body ring or a store of
 * deferred entries for bodies that are unknown or behind in revision; take_deferred hands such an
 * entry back later. Readers get a MotionTrack, a copy of a ring with its timing in ticks, and
 * interpolate or extrapolate on that. Rotations travel packed and are unpacked to unit quaternions
 * for the arithmetic.
 */
#include <quarn_replica/replica_motion.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_replica {
namespace {

using Quat = std::array<double, 4>; // x, y, z, w

// Lengths up to this limit count as zero, so no caller divides by them.
constexpr double kNormEpsilon = 1.1920929e-7;

/// Unpacked and normalised; none when its length is tiny or not finite.
std::optional<Quat> unpack_normalised(quarn_core::PackedRotation packed) {
    Quat q;
    // Full scale 32767 maps to 1.0. Rounding in the packed form leaves the length slightly off
    // one, which the division below corrects.
    for (std::size_t i = 0; i < 4; ++i)
        q[i] = static_cast<double>(packed[i]) / 32767.0;
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!std::isfinite(len) || len <= kNormEpsilon)
        return std::nullopt;
    for (double& c : q)
        c /= len;
    return q;
}

// The result may be empty, so each caller needs a fallback or has to pass the empty value on.
std::optional<quarn_core::PackedRotation> pack(const Quat& q) {
    return quarn_core::pack_rotation_i16x4(static_cast<float>(q[0]), static_cast<float>(q[1]),
                                           static_cast<float>(q[2]), static_cast<float>(q[3]));
}

// Hamilton product in x, y, z, w order. The result applies b first and then a, so swapping the
// arguments changes the rotation.
Quat multiply(const Quat& a, const Quat& b) {
    return {
        a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
        a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
        a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
        a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2],
    };
}

// Needs a unit quaternion. A quarter turn about z, (0, 0, 0.7071, 0.7071), takes (1, 0, 0) to (0,
// 1, 0): t is (0, 1.414, 0), which cancels x and adds 1 to y.
Vec3d rotate(const Quat& q, const Vec3d& v) {
    // v + 2w (u × v) + 2 u × (u × v), with u the vector part.
    const Vec3d u{q[0], q[1], q[2]};
    const Vec3d t{2.0 * (u[1] * v[2] - u[2] * v[1]), 2.0 * (u[2] * v[0] - u[0] * v[2]),
                  2.0 * (u[0] * v[1] - u[1] * v[0])};
    return {v[0] + q[3] * t[0] + (u[1] * t[2] - u[2] * t[1]), v[1] + q[3] * t[1] + (u[2] * t[0] - u[0] * t[2]),
            v[2] + q[3] * t[2] + (u[0] * t[1] - u[1] * t[0])};
}

Vec3d add(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Pose pose_of(const MotionSample& s) { return {s.position, s.rotation}; }

// Copies the samples, so the track stays valid and unchanged while the ring moves on. Times become
// ticks here: a delay of 0.1 s at 60 Hz is 6 ticks.
MotionTrack track_of(const PlayerMotionRing& ring, const MotionTiming& timing) {
    MotionTrack track;
    track.samples.assign(ring.samples.begin(), ring.samples.end());
    track.first = ring.first;
    track.newest = ring.newest;
    track.interpolation_delay_ticks = timing.interpolation_delay_s * timing.tick_rate_hz;
    track.max_extrapolation_ticks = timing.max_extrapolation_s * timing.tick_rate_hz;
    track.tick_rate_hz = timing.tick_rate_hz;
    return track;
}

} // namespace

MotionSample MotionSample::from_entry(const quarn_protocol::MotionSnapshot& entry) {
    return {
        .tick = entry.server_tick,
        .volume_revision = entry.revision,
        .position = entry.pose.translation,
        .rotation = entry.pose.rotation,
        .linear_velocity = entry.linear_velocity,
        .angular_velocity = entry.angular_velocity,
        .resting = static_cast<std::uint8_t>(entry.grounded ? 1 : 0),
    };
}

// Keeps the ticks in the ring strictly increasing by ignoring a sample that is not newer than the
// newest. The interpolation relies on this, as it divides by the tick difference of neighbours.
void PlayerMotionRing::push(const MotionSample& sample) {
    if (newest && newest->tick >= sample.tick)
        return;
    // Set once and kept after the sample itself has left the ring, because max_body_displacement
    // measures from it.
    if (!first)
        first = sample;
    if (samples.size() >= kMotionRingCapacity)
        samples.pop_front();
    samples.push_back(sample);
    newest = sample;
}

// Returns nullopt only without a newest sample. Before the first sample the pose is held; after
// the last one the final pair is extended by at most max_extrapolation ticks.
std::optional<Pose> MotionTrack::interpolate(double tick, double max_extrapolation) const {
    if (!newest)
        return std::nullopt;
    if (samples.empty())
        return pose_of(*newest);
    // The comparison is strict, so a tick that falls exactly on a sample makes it the earlier of
    // the pair, with a factor of 0.
    const auto later = std::find_if(samples.begin(), samples.end(),
                                    [&](const MotionSample& s) { return static_cast<double>(s.tick) > tick; });
    const MotionSample* prev = nullptr;
    const MotionSample* next = nullptr;
    if (later == samples.begin())
        return pose_of(*later); // no extrapolation into the past
    if (later == samples.end()) {
        // A single sample gives no pair to extend, so its pose is held. Without this return the
        // index size() - 2 would wrap around.
        if (samples.size() == 1)
            return pose_of(*newest);
        prev = &samples[samples.size() - 2];
        next = &samples.back();
    } else {
        prev = &*(later - 1);
        next = &*later;
    }
    const double d = static_cast<double>(next->tick - prev->tick);
    // The limit is turned into a factor of the pair's spacing. For samples at 10 and 14 and a
    // limit of 2 ticks it is 1.5: tick 13 gives 0.75, and tick 20 would give 2.5 but is cut to
    // 1.5, the pose for tick 16.
    const double upper = 1.0 + max_extrapolation / d;
    QUARN_EXPECT(upper >= 0.0, "motion extrapolation bound is not negative");
    const double t = std::clamp((tick - static_cast<double>(prev->tick)) / d, 0.0, upper);
    return lerp_pose(pose_of(*prev), pose_of(*next), t, Vec3d{});
}

// Mixes two estimates by distance from the reference point: close by, the newest sample
// extrapolated to the render tick, and far away, the delayed interpolation. Without a reference
// the delayed pose is returned alone.
std::optional<Pose> MotionRing::sample(const MotionTrack& track, double render_tick,
                                       const std::optional<Vec3d>& reference, const Vec3d& com_offset) {
    const auto interpolated =
        track.interpolate(render_tick - track.interpolation_delay_ticks, track.max_extrapolation_ticks);
    if (!interpolated || !reference)
        return interpolated;
    const double max_extrapolation = track.max_extrapolation_ticks;
    QUARN_EXPECT(max_extrapolation >= 0.0, "motion extrapolation bound is not negative");
    // Safe to dereference, because interpolate has returned a pose and does so only when newest is
    // set.
    const MotionSample& newest = *track.newest;
    // A render tick before the newest sample gives 0, so the pose is never extrapolated backwards.
    const double dt = std::clamp(render_tick - static_cast<double>(newest.tick), 0.0, max_extrapolation);
    const Pose now = extrapolate_pose(pose_of(newest), newest.linear_velocity, newest.angular_velocity,
                                      newest.resting != 0, dt, track.tick_rate_hz, com_offset);
    const Vec3d com = add(now.position, rotate_by(now.rotation, com_offset));
    const Vec3d to_ref = sub(com, *reference);
    const double distance = std::sqrt(to_ref[0] * to_ref[0] + to_ref[1] * to_ref[1] + to_ref[2] * to_ref[2]);
    // Smooth step over distances from 2 to 5. Up to 2 the weight is 0 and the extrapolated pose is
    // used alone; 3.5 gives s = 0.5 and weight 0.5, 4.25 gives s = 0.75 and about 0.84, and from 5
    // on only the interpolated pose counts.
    const double s = std::clamp((distance - 2.0) / 3.0, 0.0, 1.0);
    const double w = (3.0 - 2.0 * s) * s * s;
    return lerp_pose(now, *interpolated, w, com_offset);
}

// Moves the centre of mass in a straight line and turns the body about it, then derives the
// position from both. A resting body is returned unchanged whatever its velocities say.
Pose extrapolate_pose(const Pose& pose, const Vec3f& linear_velocity, const Vec3f& angular_velocity, bool resting,
                      double dt_ticks, double tick_rate_hz, const Vec3d& com_offset) {
    if (resting)
        return pose;
    const double t = dt_ticks / tick_rate_hz;
    const Vec3d centre = add(pose.position, rotate_by(pose.rotation, com_offset));
    const Vec3d omega{angular_velocity[0], angular_velocity[1], angular_velocity[2]};
    quarn_core::PackedRotation rotation = pose.rotation;
    const double omega_sq = omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2];
    // With negligible spin the packed rotation is kept as it is, which avoids another round of
    // packing. It is also kept when it cannot be normalised or the result cannot be packed.
    if (omega_sq > 1e-12) {
        if (const auto current = unpack_normalised(pose.rotation)) {
            const Vec3d axis_angle{omega[0] * t, omega[1] * t, omega[2] * t};
            const double theta =
                std::sqrt(axis_angle[0] * axis_angle[0] + axis_angle[1] * axis_angle[1] + axis_angle[2] * axis_angle[2]);
            Quat step{0.0, 0.0, 0.0, 1.0};
            // A time step of 0 makes the angle 0 even for a spinning body; the identity step then
            // avoids dividing 0 by 0.
            if (theta != 0.0) {
                // Multiplying the rotation vector by sin(theta/2)/theta gives the axis times
                // sin(theta/2) without normalising the axis first. A spin of pi about z for 0.5 s
                // has theta = pi/2, and the step becomes (0, 0, 0.7071, 0.7071), a quarter turn.
                const double k = std::sin(theta / 2.0) / theta;
                step = {axis_angle[0] * k, axis_angle[1] * k, axis_angle[2] * k, std::cos(theta / 2.0)};
            }
            // The step stands on the left because the angular velocity is applied in the axes of
            // the surrounding space, not those of the body.
            if (const auto packed = pack(multiply(step, *current)))
                rotation = *packed;
        }
    }
    const Vec3d moved{centre[0] + static_cast<double>(linear_velocity[0]) * t,
                      centre[1] + static_cast<double>(linear_velocity[1]) * t,
                      centre[2] + static_cast<double>(linear_velocity[2]) * t};
    // Steps back from the moved centre with the new rotation; using the old one would shift the
    // centre of a spinning body.
    return {sub(moved, rotate_by(rotation, com_offset)), rotation};
}

// Blends from a at 0 to b at 1, and carries on past b for larger x, which MotionTrack::interpolate
// uses to extrapolate. If the rotations cannot be blended, that of b is used.
Pose lerp_pose(const Pose& a, const Pose& b, double x, const Vec3d& com_offset) {
    const quarn_core::PackedRotation rotation = nlerp_rotation(a.rotation, b.rotation, x).value_or(b.rotation);
    const bool zero_offset = com_offset[0] == 0.0 && com_offset[1] == 0.0 && com_offset[2] == 0.0;
    // With no offset the centre is the position itself, so the three rotations of the offset can
    // be skipped.
    if (zero_offset) {
        Vec3d position;
        for (std::size_t i = 0; i < 3; ++i)
            position[i] = a.position[i] + x * (b.position[i] - a.position[i]);
        return {position, rotation};
    }
    // The centres are blended instead of the positions, so that a turning body's centre follows a
    // straight line; the position is then recovered with the blended rotation.
    const Vec3d ca = add(a.position, rotate_by(a.rotation, com_offset));
    const Vec3d cb = add(b.position, rotate_by(b.rotation, com_offset));
    Vec3d com;
    for (std::size_t i = 0; i < 3; ++i)
        com[i] = ca[i] + x * (cb[i] - ca[i]);
    return {sub(com, rotate_by(rotation, com_offset)), rotation};
}

// Linear blend of the components followed by normalising. Returns nullopt if either input or the
// blend has no usable length, or if packing fails.
std::optional<quarn_core::PackedRotation> nlerp_rotation(quarn_core::PackedRotation a, quarn_core::PackedRotation b,
                                                         double x) {
    const auto qa = unpack_normalised(a);
    auto qb = unpack_normalised(b);
    if (!qa || !qb)
        return std::nullopt;
    const double dot = (*qa)[0] * (*qb)[0] + (*qa)[1] * (*qb)[1] + (*qa)[2] * (*qb)[2] + (*qa)[3] * (*qb)[3];
    // Negating one quaternion keeps its rotation but puts both in the same half of the sphere, so
    // the blend takes the short way round.
    if (dot < 0.0)
        for (double& c : *qb)
            c = -c;
    Quat m;
    // The factor is not limited to 1: x = 1.5 weighs a with -0.5 and b with 1.5, which continues
    // the turn beyond b.
    for (std::size_t i = 0; i < 4; ++i)
        m[i] = (1.0 - x) * (*qa)[i] + x * (*qb)[i];
    const double len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3]);
    if (!std::isfinite(len) || len <= kNormEpsilon)
        return std::nullopt;
    for (double& c : m)
        c /= len;
    return pack(m);
}

// A rotation that cannot be normalised acts as the identity, so v comes back unchanged.
Vec3d rotate_by(quarn_core::PackedRotation q, const Vec3d& v) {
    const auto unit = unpack_normalised(q);
    return unit ? rotate(*unit, v) : v;
}

// Both limits are at least 1. With a limit of 0, the eviction in record_player and defer would
// take the first element of an empty age index.
ReplicaMotion::ReplicaMotion(std::size_t max_player_rings, std::size_t max_deferred)
    : m_max_player_rings(std::max<std::size_t>(max_player_rings, 1)),
      m_max_deferred(std::max<std::size_t>(max_deferred, 1)) {}

// Returns true when the sample was handed to a ring, even if push then ignores it as old, and
// false when it was deferred or dropped. The latest tick is raised in each case, also for removed
// bodies.
bool ReplicaMotion::record(const quarn_protocol::MotionSnapshot& entry, BodyStatus body, std::uint64_t& latest_tick) {
    const std::uint64_t tick = entry.server_tick;
    latest_tick = std::max(latest_tick, tick);
    const MotionSample sample = MotionSample::from_entry(entry);
    if (is_player_id(entry.entity)) {
        record_player(sample, entry.entity);
        return true;
    }
    switch (body.kind) {
    case BodyStatus::Kind::Removed:
        return false;
    case BodyStatus::Kind::Known: {
        // The snapshot belongs to a newer revision than the body has reached, so it is set aside
        // instead of moving the older body.
        if (body.latest_revision < entry.revision) {
            defer(entry, latest_tick);
            return false;
        }
        const auto ring = m_body_motion.find(entry.entity);
        if (ring == m_body_motion.end())
            return false;
        ring->second.push(sample);
        return true;
    }
    case BodyStatus::Kind::Unknown: {
        const auto deferred = m_deferred_motion.find(entry.entity);
        // Only one snapshot per body is kept while it is unknown, and an older arrival does not
        // displace a newer one. An equal tick replaces it.
        if (deferred != m_deferred_motion.end() && deferred->second.entry.server_tick > tick)
            return false;
        defer(entry, latest_tick);
        return false;
    }
    }
    return false;
}

// m_player_ages holds one (newest tick, id) pair per ring. The old pair has to be erased before
// push changes the newest tick, as it could not be found afterwards.
void ReplicaMotion::record_player(const MotionSample& sample, std::uint64_t id) {
    auto ring = m_player_motion.find(id);
    if (ring == m_player_motion.end()) {
        if (m_player_motion.size() >= m_max_player_rings) {
            // The first pair is the player heard from least recently: with (40, 7) and (55, 2),
            // player 7 loses its ring.
            const auto oldest = m_player_ages.begin();
            m_player_motion.erase(oldest->second);
            m_player_ages.erase(oldest);
            ++m_player_rings_dropped;
        }
        ring = m_player_motion.emplace(id, PlayerMotionRing{}).first;
    } else if (ring->second.newest) {
        m_player_ages.erase({ring->second.newest->tick, id});
    }
    ring->second.push(sample);
    m_player_ages.insert({ring->second.newest->tick, id});
}

// Stores the entry under the latest tick seen so far, not its own tick, so its age counts from
// when it was set aside. Replacing an entry of the same body is not counted as a drop; evicting
// the oldest one at the limit is.
void ReplicaMotion::defer(const quarn_protocol::MotionSnapshot& entry, std::uint64_t stored_tick) {
    if (const auto it = m_deferred_motion.find(entry.entity); it != m_deferred_motion.end()) {
        erase_deferred(it);
    } else if (m_deferred_motion.size() >= m_max_deferred) {
        erase_deferred(m_deferred_motion.find(m_deferred_ages.begin()->second));
        ++m_deferred_dropped;
    }
    m_deferred_motion.emplace(entry.entity, DeferredMotion{entry, stored_tick});
    m_deferred_ages.insert({stored_tick, entry.entity});
}

// The only place where a single entry leaves the store, which keeps map and age index in step. The
// age key is read from the entry, so it must go first.
void ReplicaMotion::erase_deferred(std::map<std::uint64_t, DeferredMotion>::iterator it) {
    m_deferred_ages.erase({it->second.stored_tick, it->first});
    m_deferred_motion.erase(it);
}

// With latest tick 100 and a maximum age of 30, an entry stored at 69 goes and one stored at 70
// stays. The saturating difference gives age 0 to an entry stored after latest_tick.
void ReplicaMotion::prune_deferred(std::uint64_t latest_tick, std::uint64_t max_age_ticks) {
    for (auto it = m_deferred_motion.begin(); it != m_deferred_motion.end();) {
        // Fetched before the erase, which invalidates the current iterator.
        const auto next = std::next(it);
        if (quarn_core::saturating_sub(latest_tick, it->second.stored_tick) > max_age_ticks)
            erase_deferred(it);
        it = next;
    }
}

// Hands out an entry at most once: it is removed even when it proves too old and nullopt is
// returned. The caller decides what to do with the snapshot, as nothing is recorded here.
std::optional<quarn_protocol::MotionSnapshot> ReplicaMotion::take_deferred(std::uint64_t body_id,
                                                                           std::uint64_t latest_tick,
                                                                           std::uint64_t max_age_ticks) {
    const auto found = m_deferred_motion.find(body_id);
    if (found == m_deferred_motion.end())
        return std::nullopt;
    const DeferredMotion deferred = std::move(found->second);
    erase_deferred(found);
    if (quarn_core::saturating_sub(latest_tick, deferred.stored_tick) > max_age_ticks)
        return std::nullopt;
    return deferred.entry;
}

// Starts with an empty ring, also for a body that already had one. A deferred snapshot is left in
// place, so it can still be taken afterwards.
void ReplicaMotion::add_body(std::uint64_t body, quarn_core::VolumeId volume) {
    MotionRing ring;
    ring.body_id = body;
    ring.volume_id = volume;
    m_body_motion.insert_or_assign(body, std::move(ring));
}

// The deferred entry goes as well; otherwise it could be taken for a later body with the same id.
void ReplicaMotion::remove_body(std::uint64_t body) {
    m_body_motion.erase(body);
    if (const auto it = m_deferred_motion.find(body); it != m_deferred_motion.end())
        erase_deferred(it);
}

// Rebuilds the body rings from the given map and drops all deferred snapshots. Player rings are
// untouched.
void ReplicaMotion::reset_bodies(const std::map<std::uint64_t, quarn_core::VolumeId>& body_volumes) {
    m_body_motion.clear();
    for (const auto& [body, volume] : body_volumes)
        add_body(body, volume);
    m_deferred_motion.clear();
    m_deferred_ages.clear();
}

// Returns nullopt both for an unknown body and for one that has no sample yet.
std::optional<MotionTrack> ReplicaMotion::body_motion_snapshot(std::uint64_t body_id,
                                                               const MotionTiming& timing) const {
    const auto ring = m_body_motion.find(body_id);
    if (ring == m_body_motion.end() || !ring->second.newest)
        return std::nullopt;
    return track_of(ring->second, timing);
}

std::vector<std::pair<std::uint64_t, MotionTrack>> ReplicaMotion::latest_body_samples(const MotionTiming& timing) const {
    std::vector<std::pair<std::uint64_t, MotionTrack>> out;
    for (const auto& [id, ring] : m_body_motion)
        if (ring.newest)
            out.emplace_back(id, track_of(ring, timing));
    return out;
}

// Reads the player rings, not the body rings, and gives one entry per player heard from recently.
std::vector<PlayerPose> ReplicaMotion::sample_body_poses(double render_tick, const MotionTiming& timing) const {
    std::vector<PlayerPose> out;
    const double delay = timing.interpolation_delay_s * timing.tick_rate_hz;
    const double max_extrapolation = timing.max_extrapolation_s * timing.tick_rate_hz;
    for (const auto& [id, ring] : m_player_motion) {
        if (!ring.newest)
            continue;
        // Leaves out players silent for more than two seconds: at 60 Hz with a newest tick of
        // 1000, render tick 1120 still counts and 1121 does not.
        if (render_tick - static_cast<double>(ring.newest->tick) > 2.0 * timing.tick_rate_hz)
            continue;
        const MotionTrack track = track_of(ring, timing);
        // The position is delayed and interpolated, while the velocity reported with it is that of
        // the newest sample.
        if (const auto pose = track.interpolate(render_tick - delay, max_extrapolation))
            out.push_back({id, pose->position, ring.newest->linear_velocity});
    }
    return out;
}

// Straight distance between the first sample and the newest, not the length of the path, so a body
// that returns to its start counts as 0. Bodies without samples are passed over.
double ReplicaMotion::max_body_displacement() const {
    double best = 0.0;
    for (const auto& [id, ring] : m_body_motion) {
        if (!ring.first || !ring.newest)
            continue;
        const Vec3d d = sub(ring.newest->position, ring.first->position);
        const double distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (std::isnan(distance))
            continue;
        best = std::max(best, distance);
    }
    return best;
}

} // namespace quarn_replica
