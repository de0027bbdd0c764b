#pragma once
// Footsteps of walking players: every 0.65 m of grounded walking, at most one step per 6 ticks, a
// player leaves one footprint beside its path, alternating left and right.

#include <cstdint>
#include <map>
#include <optional>

#include <quarn_sim/footprint.hpp>
#include <quarn_sim/players/players.hpp>

namespace quarn_sim {

inline constexpr double kFootstepLength = 0.65;
inline constexpr double kFootstepWalkedCap = 1.3;
inline constexpr std::uint64_t kFootstepMinTicks = 6;
/// A larger move in one tick, either way, is a teleport: the tracker starts again.
inline constexpr double kFootstepRestartMove = 0.5;
inline constexpr std::uint64_t kFootstepRestartTicks = 2;
inline constexpr double kFootstepMinMove = 1e-6;
inline constexpr double kFootstepSideOffset = 0.09;

/// The walking state of one player since its last footstep.
struct FootstepTracker {
    double x = 0;
    double y = 0;
    double z = 0;
    /// The player's corrections counter last seen.
    std::uint64_t corrections = 0;
    /// The tick last seen.
    std::uint64_t tick = 0;
    /// The tick of the last footstep or of the (re)start.
    std::uint64_t last_step = 0;
    /// Metres since the last footstep, at most 1.3.
    double walked = 0;
    /// The side of the next step: 0 left, 1 right.
    std::uint8_t foot = 0;

    using Map = std::map<std::uint64_t, FootstepTracker>;

    /// Follows `player` to tick `tick`; the footprint of a step, if one is due. A player in the
    /// air or at a non-finite position loses its tracker.
    static std::optional<Footprint> step(Map& trackers, const WorldPlayer& player, std::uint64_t tick);

    friend bool operator==(const FootstepTracker&, const FootstepTracker&) = default;
};

/// The heading of a footprint: yaw / π × 32767 to the nearest integer (halves away from zero),
/// clamped to ±32767.
std::int16_t footprint_heading(float yaw);

} // namespace quarn_sim
