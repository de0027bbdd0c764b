// Footsteps of walking players.

#include <quarn_sim/players/footsteps.hpp>
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <quarn_core/f32_math.hpp>

namespace quarn_sim {

namespace {

// Both ticks start at the current one and the walked distance at zero, so a fresh tracker has to
// cover a full step length and wait out the minimum ticks before its first print.
FootstepTracker started_at(const WorldPlayer& player, std::uint64_t tick) {
    const auto& p = player.motor.position;
    return FootstepTracker{p[0], p[1], p[2], player.corrections, tick, tick, 0.0, 0};
}

} // namespace

std::int16_t footprint_heading(float yaw) {
    // A yaw of pi gives 32767 and a yaw of -pi/4 gives -8192. Values beyond a half turn saturate
    // at the ends instead of wrapping, which also keeps the cast in range.
    const double units = std::round(static_cast<double>(yaw) / std::numbers::pi * 32767.0);
    // NaN cannot reach here: the yaw of a view is always finite.
    return static_cast<std::int16_t>(std::clamp(units, -32767.0, 32767.0));
}

std::optional<Footprint> FootstepTracker::step(Map& trackers, const WorldPlayer& player, std::uint64_t tick) {
    const auto& p = player.motor.position;
    if (!player.motor.grounded || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        // Forgetting the player here makes the landing start a new baseline, so distance covered
        // in the air never counts as walking.
        trackers.erase(player.id);
        return std::nullopt;
    }
    const auto [it, inserted] = trackers.try_emplace(player.id, started_at(player, tick));
    if (inserted)
        return std::nullopt;
    FootstepTracker& t = it->second;
    // Besides ignoring a repeated tick, this keeps the unsigned subtraction below from wrapping.
    if (tick <= t.tick)
        return std::nullopt;
    const double d = std::hypot(p[0] - t.x, p[2] - t.z);
    // Movement that cannot be walking, or a gap too long to judge, restarts the tracker without a
    // print.
    if (player.corrections != t.corrections || d > kFootstepRestartMove || tick - t.tick > kFootstepRestartTicks ||
        std::fabs(p[1] - t.y) > kFootstepRestartMove) {
        t = started_at(player, tick);
        return std::nullopt;
    }
    t.x = p[0];
    t.y = p[1];
    t.z = p[2];
    t.tick = tick;
    t.walked = std::min(t.walked + d, kFootstepWalkedCap);
    if (d < kFootstepMinMove || t.walked < kFootstepLength || tick - t.last_step < kFootstepMinTicks)
        return std::nullopt;
    // The remainder carries over: 1.25 lengths walked leaves 0.25 towards the next print.
    t.walked -= kFootstepLength;
    t.last_step = tick;
    const std::uint8_t foot = t.foot;
    t.foot = static_cast<std::uint8_t>(1 - foot);
    const float yaw = player.input.yaw();
    // (cos yaw, sin yaw) is the player's right hand: foot 1 goes right of the path, foot 0 left.
    const double side = foot == 1 ? kFootstepSideOffset : -kFootstepSideOffset;
    return Footprint{player.id,
                     p[0] + static_cast<double>(quarn_core::f32::cos(yaw)) * side,
                     p[1],
                     p[2] + static_cast<double>(quarn_core::f32::sin(yaw)) * side,
                     tick,
                     footprint_heading(yaw),
                     foot};
}

} // namespace quarn_sim
