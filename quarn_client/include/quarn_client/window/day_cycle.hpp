#pragma once
// The scene's time of day from the world clock, and the eased season weights that recolour the
// material table. Both are pure and run on the window thread.

#include <cstdint>
#include <optional>
#include <vector>

#include <quarn_client/window/seasonal_tint.hpp>
#include <quarn_core/time_of_day.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/material.hpp>

namespace quarn_client::window {

/// The join reply's day when the session has not given one: 72 s long, starting at 06:00.
inline constexpr quarn_core::DayClock kDefaultWindowDay{72'000, 0};

struct DayCycle {
    quarn_render::SceneLighting lighting;
    std::uint64_t day = 0;     ///< 0 for the first day
    float day_fraction = 0;    ///< [0, 1)
    float moon_phase = 0;      ///< [0, 1): 0 new, 0.5 full
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
};

/// The lighting at world clock `clock_ms`. The window reads both values of `day` in milliseconds,
/// the unit of its world clock; the day length must be positive. `exposure` is 1 and
/// `sun_enabled` carries the daylight ramp (0 night .. 1 day).
DayCycle time_of_day_lighting(std::uint64_t clock_ms, const quarn_core::DayClock& day);

/// Season weights eased towards a target, and the material table recoloured when they have moved
/// enough to be seen.
struct SeasonBlend {
    std::vector<quarn_render::Material> base_materials;
    /// One `SeasonalClass` byte per material.
    std::vector<std::uint8_t> classes;
    SeasonWeights current{0, 1, 0, 0};
    bool applied = false;
    SeasonWeights last_applied{};

    /// Moves each weight at most `max_step` towards `target` (snapping on first use) and returns a
    /// new table once a weight moved 1/64 since the last one, or the blend just arrived. Nothing
    /// while no material is seasonal.
    std::optional<std::vector<quarn_render::Material>> step(const SeasonWeights& target, float max_step);
};

} // namespace quarn_client::window
