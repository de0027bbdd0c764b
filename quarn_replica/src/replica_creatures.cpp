/*
 * Keeps the last spawned state of each creature and a bounded queue of received motion samples,
 * and turns the two into a pose for a given instant. A creature has to be spawned before its
 * motion counts, since frames for unknown ids are ignored. Poses are sampled a fixed delay behind
 * the present, so there are usually two samples to blend; past the newest one the position is
 * carried on by velocity for a limited time. The revision moves on spawn, on a successful despawn
 * and on clear, but not on motion.
 */
#include <quarn_replica/replica_creatures.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/numeric.hpp>

namespace quarn_replica {
namespace {

using Seconds = std::chrono::duration<double>;

double seconds_between(MonotonicInstant from, MonotonicInstant to) {
    return std::chrono::duration_cast<Seconds>(to - from).count();
}

CreatureSample sample_of(const quarn_protocol::CreatureMotionEntry& entry, std::uint64_t frame_tick,
                         MonotonicInstant now) {
    return {now, frame_tick, entry.position, entry.rotation, entry.animation_ticks, entry.velocity, entry.behaviour};
}

} // namespace

// Saturating, so the revision stays at its maximum instead of wrapping to a value that was used
// before.
void ReplicatedCreatures::bump_revision() { m_revision = quarn_core::saturating_add<std::uint64_t>(m_revision, 1); }

// Validation runs before any change, so a rejected spawn leaves state, samples and revision as
// they were. A spawn for an id already present replaces its state.
quarn_protocol::Validation ReplicatedCreatures::apply_spawn(const quarn_protocol::CreatureSpawn& spawn) {
    if (auto valid = spawn.validate(); !valid)
        return valid;
    const quarn_protocol::CreatureRecord& r = spawn.record;
    m_states.insert_or_assign(r.id, CreatureState{r.species, r.id, r.position, r.rotation, r.animation_ticks,
                                                  r.behaviour});
    // A respawned creature starts without samples.
    m_samples.erase(r.id);
    bump_revision();
    return {};
}

// Returns the number of samples appended. Entries that are stale, of unknown creatures or with an
// unchanged pose are not counted.
std::uint64_t ReplicatedCreatures::apply_motion_frame(const quarn_protocol::CreatureMotionFrame& frame,
                                                      MonotonicInstant now) {
    std::uint64_t stored = 0;
    for (const quarn_protocol::CreatureMotionEntry& entry : frame.entries) {
        if (!m_states.contains(entry.id))
            continue;
        // The subscript creates a missing queue, so it must come after the state check; otherwise
        // unknown ids would gather empty queues.
        std::deque<CreatureSample>& queue = m_samples[entry.id];
        if (!queue.empty()) {
            CreatureSample& newest = queue.back();
            // Ticks must strictly increase: with a newest tick of 10, frames 9 and 10 are dropped.
            // This also discards a second entry for the same creature within one frame.
            if (newest.frame_tick >= frame.tick)
                continue;
            if (newest.position == entry.position && newest.rotation == entry.rotation &&
                newest.state == entry.behaviour) {
                // An unchanged pose does not fill the queue.
                newest.frame_tick = frame.tick;
                continue;
            }
            if (queue.size() >= kCreatureSampleCapacity)
                queue.pop_front();
        }
        queue.push_back(sample_of(entry, frame.tick, now));
        ++stored;
    }
    m_samples_accepted = quarn_core::saturating_add(m_samples_accepted, stored);
    return stored;
}

// Returns false for an unknown id and leaves the revision alone, so a repeated despawn does not
// look like a change.
bool ReplicatedCreatures::apply_despawn(std::uint64_t id) {
    m_samples.erase(id);
    if (m_states.erase(id) == 0)
        return false;
    bump_revision();
    return true;
}

void ReplicatedCreatures::clear() {
    m_states.clear();
    m_samples.clear();
    bump_revision();
}

CreaturePose ReplicatedCreatures::sample_pose(const CreatureState& state, MonotonicInstant now) const {
    const auto found = m_samples.find(state.id);
    // Without samples the creature stands at its spawned pose.
    if (found == m_samples.end() || found->second.empty())
        return {state.rotation, state.position, static_cast<double>(state.state_tick), state.state};
    const std::deque<CreatureSample>& queue = found->second;

    // Near the clock's minimum the delay is not subtracted, as the result would overflow.
    const MonotonicInstant render =
        now < MonotonicInstant::min() + kCreatureRenderDelay ? now : now - kCreatureRenderDelay;
    const CreatureSample& oldest = queue.front();
    // Holds the oldest sample instead of extrapolating into the past. The return also guarantees
    // that the search below never ends on the first element, so later - 1 is valid.
    if (render < oldest.received)
        return {oldest.rotation, oldest.position, static_cast<double>(oldest.state_tick), oldest.state};

    const auto later = std::find_if(queue.begin(), queue.end(),
                                    [&](const CreatureSample& s) { return s.received > render; });
    if (later != queue.end()) {
        const CreatureSample& p = *(later - 1);
        const CreatureSample& n = *later;
        const double span = seconds_between(p.received, n.received);
        const double since = seconds_between(p.received, render);
        // For samples received at 1.0 s and 1.2 s and a render time of 1.05 s, the weight is 0.05
        // / 0.2 = 0.25.
        const double w = span <= 0.0 ? 1.0 : std::min(since / span, 1.0);
        CreaturePose pose;
        for (std::size_t i = 0; i < 3; ++i)
            pose.position[i] = p.position[i] + w * (n.position[i] - p.position[i]);
        std::array<float, 4> next = n.rotation;
        float dot = 0.0f;
        for (std::size_t i = 0; i < 4; ++i)
            dot += p.rotation[i] * next[i];
        // A quaternion and its negation are the same rotation; flipping the sign makes the blend
        // take the shorter arc.
        if (dot < 0.0f)
            for (float& c : next)
                c = -c;
        const float wf = static_cast<float>(w);
        std::array<float, 4> q;
        for (std::size_t i = 0; i < 4; ++i)
            q[i] = p.rotation[i] + wf * (next[i] - p.rotation[i]);
        const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Such a blend cannot be normalised, so the earlier sample's rotation stands in for it.
        if (len <= 1.1920929e-7f || !std::isfinite(len)) {
            pose.rotation = p.rotation;
        } else {
            for (std::size_t i = 0; i < 4; ++i)
                pose.rotation[i] = q[i] / len;
        }
        pose.state = n.state;
        // The animation runs on at 60 ticks a second from the earlier sample: tick 120 and 0.05 s
        // give 123.
        pose.tick = static_cast<double>(p.state_tick) + 60.0 * since;
        return pose;
    }

    const CreatureSample& n = queue.back();
    const double since = seconds_between(n.received, render);
    // Only the position stops at the extrapolation limit; the animation tick below uses the
    // uncapped time and keeps running.
    const double dt = std::min(since, kCreatureMaxExtrapolationS);
    CreaturePose pose;
    for (std::size_t i = 0; i < 3; ++i)
        pose.position[i] = n.position[i] + dt * static_cast<double>(n.velocity[i]);
    pose.rotation = n.rotation;
    pose.state = n.state;
    pose.tick = static_cast<double>(n.state_tick) + 60.0 * since;
    return pose;
}

// Largest horizontal distance between a sampled pose and the spawned position, which motion frames
// do not change. Height is ignored, and the result is 0 without creatures.
double ReplicatedCreatures::max_creature_displacement(MonotonicInstant now) const {
    double best = 0.0;
    for (const auto& [id, state] : m_states) {
        const CreaturePose pose = sample_pose(state, now);
        const double dx = pose.position[0] - state.position[0];
        const double dz = pose.position[2] - state.position[2];
        const double distance = std::sqrt(dx * dx + dz * dz);
        if (std::isnan(distance))
            continue;
        best = std::max(best, distance);
    }
    return best;
}

} // namespace quarn_replica
