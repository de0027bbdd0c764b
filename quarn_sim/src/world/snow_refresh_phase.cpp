// The world's side of the snow refresh: what the pass reads of the record each tick.

#include <quarn_sim/world/world.hpp>

#include <array>
#include <limits>
#include <vector>

#include <quarn_sim/snow/snow_passes.hpp>

namespace quarn_sim {

namespace {

// The shift rounds down, also below zero: cell 31 is in tile 1, cell -1 in tile -1.
bool tile_fits_i32(std::int64_t cell) {
    const std::int64_t tile = cell >> 4;
    return tile >= std::numeric_limits<std::int32_t>::min() && tile <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

void World::snow_refresh_phase(std::span<const BrickCoord> changed_bricks, const SnowWaterLookup& water) {
    const CellBounds& bounds = m_terrain.cell_bounds;
    // The refresh works only on terrain with cell size code 0; other terrain is left alone.
    if (m_terrain.volume.cell_size_code() != 0)
        return;
    // Tiles grow with cells, so if both ends of an axis fit, everything between them fits too.
    for (const std::int64_t cell : {bounds.min.x, bounds.min.z, bounds.max.x, bounds.max.z})
        if (!tile_fits_i32(cell))
            return;
    std::vector<std::array<double, 3>> feet;
    feet.reserve(m_players.size());
    for (const auto& [key, player] : m_players)
        feet.push_back(player.motor.position);
    snow_refresh_pass(m_snow, m_snow_refresh, m_terrain.volume, feet, bounds.min, bounds.max, changed_bricks, m_tick,
                      water);
}

} // namespace quarn_sim
