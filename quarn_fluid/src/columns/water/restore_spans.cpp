/*
 * Puts saved water volumes back into matching segments of the model and then brings the regions
 * into one resting state. The spans are written first; the reset afterwards drops the measurements
 * taken before and leaves each region not awake.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <array>

namespace quarn_fluid::columns {

bool WaterColumns::restore_span(std::int32_t tile_x, std::int32_t tile_z, std::uint16_t column, std::int32_t floor,
                                double volume) {
    const std::array<WaterTileKey, 1> tile{WaterTileKey{tile_x, tile_z}};
    unpark_tiles(tile);
    const auto found = tiles.find(tile[0]);
    if (found == tiles.end() || column >= kTileColumns)
        return false;
    const std::size_t entry = std::size_t{found->second} * kTileColumns + column;
    for (std::uint32_t s = column_offsets[entry]; s < column_offsets[entry + 1]; ++s) {
        // The floor must match exactly; if no segment of the column has it, false tells the caller
        // that nothing was stored.
        if (segments[s].floor != floor)
            continue;
        volumes[s] = volume;
        changed_tiles.insert(tile[0]);
        return true;
    }
    return false;
}

void WaterColumns::reset_after_restore() {
    for (WaterRegion& region : regions) {
        region.awake = false;
        region.asleep = false;
        region.volume_snapshot.clear();
        region.flow_sums.clear();
        region.flow_square_sums.clear();
        region.boundary.clear();
        // The region counts as calm already, not as just woken.
        region.calm_ticks = config.calm_ticks_to_idle;
    }
    lists_dirty = true;
    expand_wet_regions();
    // The expansion allocates new regions, which start out as the allocation leaves them.
    for (WaterRegion& region : regions)
        region.awake = false;
    lists_dirty = true;
}

} // namespace quarn_fluid::columns
