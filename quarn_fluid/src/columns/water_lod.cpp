/*
 * Grades tiles by the distance from their centre to the nearest observer, and from the grade tells
 * which steps a tile may skip and on which counts it publishes.
 */
#include <quarn_fluid/columns/water_lod.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_fluid::columns {

WaterLod::WaterLod(const WaterColumnsConfig& config, std::span<const std::pair<double, double>> observers)
    : m_tier2_distance(config.tier2_distance), m_tier4_distance(config.tier4_distance),
      m_tier8_distance(config.tier8_distance), m_observers(observers) {}

bool WaterLod::on() const { return m_tier2_distance > 0.0f && !m_observers.empty(); }

std::uint32_t WaterLod::tier(std::int32_t tile_x, std::int32_t tile_z) const {
    if (!on())
        return 1;
    // Tiles are 32 columns wide and measured at the centre: tile 2 gives 80.
    const double cx = double(tile_x) * 32.0 + 16.0;
    const double cz = double(tile_z) * 32.0 + 16.0;
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& [ox, oz] : m_observers) {
        const double d = std::sqrt((ox - cx) * (ox - cx) + (oz - cz) * (oz - cz));
        // A NaN observer is ignored. If none is left, the distance stays infinite.
        if (!std::isnan(d))
            nearest = std::min(nearest, d);
    }
    if (nearest >= double(m_tier8_distance))
        return 8;
    if (nearest >= double(m_tier4_distance))
        return 4;
    if (nearest >= double(m_tier2_distance))
        return 2;
    return 1;
}

// Tiers are powers of two, so the low bits of the step count pick the one step in `tier` that runs.
bool WaterLod::skips_step(std::uint32_t tier, std::uint64_t steps_taken) {
    // Tier 4 gives the mask 3 and runs at counts 0, 4 and 8; tier 1 gives 0 and never skips.
    return ((std::uint64_t{tier} - 1) & steps_taken) != 0;
}

bool WaterLod::publishes(std::uint32_t tier, std::uint64_t n) { return n % std::max<std::uint32_t>(tier, 1) == 0; }

} // namespace quarn_fluid::columns
