/*
 * Creates the model, changes the state of its regions and answers queries about tiles, columns and
 * segments. A region is awake, asleep, or idle when neither flag is set; the pending volume of a
 * sleeping region is placed in a segment when it wakes. Waking a region raises lists_dirty,
 * because the work lists name the running regions and are stale from then on.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_fluid/columns/water_lod.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns {

WaterColumns WaterColumns::create(std::shared_ptr<const WaterTerrain> terrain, const WaterColumnsConfig& config) {
    QUARN_EXPECT(config.column_width >= 1, "column water model needs a column width of at least 1");
    WaterColumns model;
    model.config = config;
    model.terrain = std::move(terrain);
    // Both offset lists hold one entry more than the items they index, so an empty model starts
    // with a single 0.
    model.column_offsets.push_back(0);
    model.link_offsets.push_back(0);
    return model;
}

// Returns true only if the region was not awake before. The calm count and the sampling window
// start afresh even for a region that is awake already.
bool WaterColumns::wake_region(std::uint32_t region) {
    QUARN_EXPECT(region < regions.size(), "region index in range");
    WaterRegion& r = regions[region];
    r.calm_ticks = 0;
    r.sample_count = 0;
    r.volume_snapshot.clear();
    r.flow_sums.clear();
    r.flow_square_sums.clear();
    if (r.terrain_missing || r.awake)
        return false;
    // Read before the flag is cleared: pending volume is placed only on leaving sleep.
    const bool was_asleep = r.asleep;
    r.asleep = false;
    r.boundary.clear();
    r.awake = true;
    if (was_asleep)
        place_pending_volume(region);
    lists_dirty = true;
    return true;
}

void WaterColumns::place_pending_volume(std::uint32_t region) {
    QUARN_EXPECT(region < regions.size(), "region index in range");
    WaterRegion& r = regions[region];
    if (r.pending_volume == 0.0)
        return;
    const double pending = r.pending_volume;
    // Cleared before either branch, so that the volume is never held both here and in a segment or
    // the pool.
    r.pending_volume = 0.0;
    QUARN_EXPECT(r.segment_start <= r.segment_end && r.segment_end <= volumes.size(), "region segments in range");
    if (r.segment_start == r.segment_end) {
        // A region without segments has nowhere to hold it; the water is kept for placing.
        unplaced_volume += pending;
        return;
    }
    std::uint32_t fullest = r.segment_start;
    for (std::uint32_t s = r.segment_start + 1; s < r.segment_end; ++s)
        if (volumes[s] > volumes[fullest])
            fullest = s;
    const double sum = volumes[fullest] + pending;
    // Pending volume can be negative. With 2 in the fullest segment and -3 pending, the segment
    // goes to 0 and the pool takes -1, which keeps the total unchanged.
    if (sum < 0.0) {
        volumes[fullest] = 0.0;
        unplaced_volume += sum;
    } else {
        volumes[fullest] = sum;
    }
}

void WaterColumns::wake_region_and_neighbours(std::uint32_t region) {
    QUARN_EXPECT(region < regions.size(), "region index in range");
    const WaterTileKey tile = regions[region].tile;
    wake_region(region);
    constexpr std::int64_t kSteps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& step : kSteps) {
        const std::int64_t x = std::int64_t{tile.x} + step[0];
        const std::int64_t z = std::int64_t{tile.z} + step[1];
        // The step is taken in 64 bits; a tile at the edge of the 32-bit range has no neighbour
        // beyond it.
        if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max() ||
            z < std::numeric_limits<std::int32_t>::min() || z > std::numeric_limits<std::int32_t>::max())
            continue;
        if (const auto neighbour = tile_region(static_cast<std::int32_t>(x), static_cast<std::int32_t>(z)))
            wake_region(*neighbour);
    }
}

void WaterColumns::wake_all() {
    for (std::uint32_t r = 0; r < regions.size(); ++r)
        wake_region(r);
}

void WaterColumns::wake_column(std::int64_t x, std::int64_t z) {
    const WaterTileKey tile = water_tile_of(x, z);
    // A parked tile has no region to wake, so it is unparked before the lookup.
    if (!parked.empty())
        unpark_tiles(std::span(&tile, 1));
    if (const auto region = tile_region(tile.x, tile.z))
        wake_region(*region);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> WaterColumns::column_segment_range(std::int64_t x,
                                                                                          std::int64_t z) const {
    const WaterTileKey tile = water_tile_of(x, z);
    const auto region = tile_region(tile.x, tile.z);
    if (!region)
        return std::nullopt;
    const std::size_t index = std::size_t{*region} * kTileColumns + local_column_of(x, z);
    QUARN_EXPECT(index + 1 < column_offsets.size(), "column offset in range");
    // Both numbers are equal for a column without segments, unlike the empty result for a tile
    // without a region.
    return std::pair(column_offsets[index], column_offsets[index + 1]);
}

std::uint32_t WaterColumns::lod_tier(std::int32_t tile_x, std::int32_t tile_z) const {
    return WaterLod(config, observers).tier(tile_x, tile_z);
}

std::optional<std::vector<ParkedWetColumn>> WaterColumns::parked_wet_columns(std::int32_t tile_x, std::int32_t tile_z,
                                                                             double minimum) const {
    const auto it = parked.find(WaterTileKey{tile_x, tile_z});
    if (it == parked.end())
        return std::nullopt;
    const ParkedTile& tile = it->second;
    QUARN_EXPECT(tile.columns.size() == kTileColumns, "a parked tile holds 1024 columns");
    std::vector<ParkedWetColumn> wet;
    for (std::uint32_t c = 0; c < kTileColumns; ++c) {
        const ParkedColumn& column = tile.columns[c];
        QUARN_EXPECT(column.height >= 0, "parked column height is not negative");
        // The level is the topmost filled cell, hence the 1: level 9 over floor 5 gives a depth of
        // 5, cut to the column's height.
        const double water =
            std::min(double(column.height), std::max(0.0, double(tile.level) + 1.0 - double(column.floor)));
        if (water > minimum)
            wet.push_back({water, column.floor, c, column.height});
    }
    return wet;
}

std::size_t WaterColumns::region_count() const { return regions.size(); }

std::uint64_t WaterColumns::steps_taken() const { return step_count; }

std::span<const std::pair<double, double>> WaterColumns::observer_columns() const { return observers; }

std::span<const ColumnSegment> WaterColumns::segment_list() const { return segments; }

std::span<const double> WaterColumns::segment_volumes() const { return volumes; }

std::span<const float> WaterColumns::link_flows() const { return flows; }

std::span<const WaterRegion> WaterColumns::region_list() const { return regions; }

const WaterColumnsConfig& WaterColumns::model_config() const { return config; }

double WaterColumns::unplaced_water() const { return unplaced_volume; }

std::expected<void, InvalidAmount> WaterColumns::add_unplaced_water(double amount) {
    if (!detail::valid_amount(amount))
        return std::unexpected(InvalidAmount{});
    unplaced_volume += amount;
    return {};
}

double WaterColumns::segment_volume(std::uint32_t segment) const {
    QUARN_EXPECT(segment < volumes.size(), "column water index in range");
    return volumes[segment];
}

std::expected<void, InvalidAmount> WaterColumns::set_segment_volume(std::uint32_t segment, double volume) {
    QUARN_EXPECT(segment < volumes.size(), "column water index in range");
    if (!detail::valid_amount(volume))
        return std::unexpected(InvalidAmount{});
    // Only the volume is written; the tile is not marked as changed, which mark_tile_changed does.
    volumes[segment] = volume;
    return {};
}

void WaterColumns::mark_tile_changed(WaterTileKey tile) { changed_tiles.insert(tile); }

bool WaterColumns::has_changed_tiles() const { return !changed_tiles.empty(); }

double WaterColumns::drain_to_outlet(double level) {
    double sum = 0.0;
    for (const std::uint32_t s : work.active_segments) {
        QUARN_EXPECT(s < segments.size() && s < volumes.size(), "column water index in range");
        const ColumnSegment& segment = segments[s];
        // Of the active segments, only open-topped ones whose floor lies more than 4 below the
        // level are drained.
        if (!(double(segment.floor) < level - 4.0) || !segment.open_top)
            continue;
        const double surface = volumes[s] + double(segment.floor);
        // A surface at most 0.5 above the level is cut down to it: at level 20, a floor of 10 with
        // volume 10.3 keeps 10 and adds 0.3 to the result. Higher surfaces are left alone.
        if (level < surface && surface <= level + 0.5) {
            volumes[s] = level - double(segment.floor);
            sum += surface - level;
        }
    }
    return sum;
}

} // namespace quarn_fluid::columns
