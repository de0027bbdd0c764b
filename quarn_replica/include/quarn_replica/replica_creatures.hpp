#pragma once
// The replicated creatures: the state of every known creature and a short ring of received motion
// samples per creature, timed by the client's clock at reception. Poses are sampled 220 ms in the
// past, interpolated between samples or extrapolated for at most 150 ms past the newest.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <string>

#include <quarn_protocol/creature.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_replica {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct CreatureState {
    std::string species;
    std::uint64_t id = 0;
    std::array<double, 3> position{};
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
    std::uint64_t state_tick = 0;
    std::uint8_t state = 0;
};

struct CreatureSample {
    MonotonicInstant received{};
    /// Refreshed in place when an unchanged pose repeats.
    std::uint64_t frame_tick = 0;
    std::array<double, 3> position{};
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
    std::uint64_t state_tick = 0;
    std::array<float, 3> velocity{};
    std::uint8_t state = 0;
};

struct CreaturePose {
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
    std::array<double, 3> position{};
    double tick = 0.0;
    std::uint8_t state = 0;
};

inline constexpr std::size_t kCreatureSampleCapacity = 8;
inline constexpr std::chrono::milliseconds kCreatureRenderDelay{220};
inline constexpr double kCreatureMaxExtrapolationS = 0.15;

class ReplicatedCreatures {
public:
    /// Stores the creature and drops its samples. Errors: the record's validation error
    /// ("unsupported creature schema", "invalid creature record").
    quarn_protocol::Validation apply_spawn(const quarn_protocol::CreatureSpawn& spawn);
    /// Stores the frame's newer entries of known creatures; returns how many samples were stored.
    std::uint64_t apply_motion_frame(const quarn_protocol::CreatureMotionFrame& frame, MonotonicInstant now);
    /// Removes the creature; true when it was known.
    bool apply_despawn(std::uint64_t id);
    /// Forgets every creature.
    void clear();

    /// The pose to draw at `now`.
    CreaturePose sample_pose(const CreatureState& state, MonotonicInstant now) const;
    /// The largest horizontal distance between a creature's sampled pose and its spawn state (m).
    double max_creature_displacement(MonotonicInstant now) const;

    const std::map<std::uint64_t, CreatureState>& states() const { return m_states; }
    const std::map<std::uint64_t, std::deque<CreatureSample>>& samples() const { return m_samples; }
    std::uint64_t samples_accepted() const { return m_samples_accepted; }
    std::uint64_t revision() const { return m_revision; }

private:
    void bump_revision();

    std::map<std::uint64_t, CreatureState> m_states;
    std::map<std::uint64_t, std::deque<CreatureSample>> m_samples;
    std::uint64_t m_samples_accepted = 0;
    std::uint64_t m_revision = 0;
};

} // namespace quarn_replica
