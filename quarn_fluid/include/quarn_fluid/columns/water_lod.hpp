#pragma once
// The level of detail of the column water: a tile's tier (1, 2, 4 or 8) comes from the distance
// in columns between its centre and the nearest observer, and a region of tier t steps once in t
// steps, evaporates t steps' worth at once and publishes once in t publications.

#include <cstdint>
#include <span>
#include <utility>

#include <quarn_fluid/columns/water_columns_config.hpp>

namespace quarn_fluid::columns {

/// The tiers of tiles for one configuration and one set of observers (positions in columns). A
/// view: the observers outlive it.
class WaterLod {
public:
    WaterLod(const WaterColumnsConfig& config, std::span<const std::pair<double, double>> observers);

    /// Whether any tile can be above tier 1: a positive tier 2 distance and at least one observer.
    bool on() const;
    /// Tier 1, 2, 4 or 8 of a tile: the highest tier whose distance the nearest observer lies at or
    /// beyond; 1 while the level of detail is off.
    std::uint32_t tier(std::int32_t tile_x, std::int32_t tile_z) const;

    /// Whether a region of `tier` sits out the step after `steps_taken` steps.
    static bool skips_step(std::uint32_t tier, std::uint64_t steps_taken);
    /// Whether a tile of `tier` is published at publication `n`.
    static bool publishes(std::uint32_t tier, std::uint64_t n);

private:
    float m_tier2_distance;
    float m_tier4_distance;
    float m_tier8_distance;
    std::span<const std::pair<double, double>> m_observers;
};

} // namespace quarn_fluid::columns
