/*
 * Keeps snow surfaces in step with the terrain and presses footprints into them. The refresh pass
 * turns loaded bricks, player positions and changed bricks into queue entries on SnowState, takes
 * a limited number of due tiles back out and scans those against the terrain. A scan gives a mask
 * of surface columns per height; wet columns are removed before cohorts are opened or updated.
 * SnowRefreshMemory carries the candidates and player tiles between calls. Both passes do nothing
 * unless the terrain's cell size code is 0.
 */
#include <quarn_sim/snow/snow_passes.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <quarn_core/numeric.hpp>
#include <quarn_sim/snow/snow_query.hpp>

#include "../cell_range.hpp"

namespace quarn_sim {

namespace {

// Water must stand more than 2 cm above the snow base to count: over a base at 1.00 m, water at
// 1.01 m leaves it dry and at 1.03 m does not.
constexpr double kUnderWater = 0.02;
constexpr double kWaterProbe = 0.01;
constexpr double kFootReach = 0.045;

struct TileBounds {
    std::int64_t min_x, max_x, min_z, max_z;
    bool contains(std::int64_t x, std::int64_t z) const { return x >= min_x && x <= max_x && z >= min_z && z <= max_z; }
};

// Snow lies on top of cell y: its base is at 0.25 × (y + 1) metres.
double snow_base(std::int64_t y) {
    return 0.25 * (static_cast<double>(y) + 1.0);
}

bool under_water(const SnowWaterLookup& water, double x, double base, double z) {
    if (!water)
        return false;
    const std::optional<double> height = water(x, base + kWaterProbe, z);
    return height && *height > base + kUnderWater;
}

void collect_bricks(const quarn_voxel::Volume& terrain, std::vector<quarn_voxel::BrickCoord>& out) {
    out.clear();
    for (const auto& [chunk_coord, chunk] : terrain.chunks())
        for (const quarn_voxel::ChunkSlot& slot : chunk->bricks)
            out.push_back(slot.first);
}

// Lists candidates nearest first, ring by ring around all players together, because take_due_tiles
// serves them in this order. A tile in two overlapping rings appears twice, which costs only a
// lookup: taking it removes its queue entry.
void candidate_scan(SnowState& snow, SnowRefreshMemory& memory, const TileBounds& bounds) {
    memory.candidates.clear();
    for (const SnowTile& tile : memory.player_tiles) {
        snow.queue_tile(tile, 0);
        memory.candidates.push_back(tile);
    }
    const auto visit = [&](std::int64_t x, std::int64_t z) {
        if (!fits_i32(x) || !fits_i32(z) || !bounds.contains(x, z))
            return;
        const SnowTile tile{static_cast<std::int32_t>(x), static_cast<std::int32_t>(z)};
        // Known tiles are left alone; others get an entry (0, 0) when they have none.
        snow.queue_tile(tile, 0);
        memory.candidates.push_back(tile);
    };
    for (std::int64_t r = 1; r <= kSnowCandidateRings; ++r)
        for (const SnowTile& centre : memory.player_tiles)
            for (std::int64_t dz = -r; dz <= r; ++dz) {
                // Only the square ring at distance r: every dx on its first and last rows.
                const bool edge_row = dz == -r || dz == r;
                // With r = 2 the two edge rows visit 5 tiles each and the three rows between jump
                // from -2 straight to 2, giving 16 tiles.
                for (std::int64_t dx = -r; dx <= r; dx += edge_row ? 1 : 2 * r)
                    visit(centre.x + dx, centre.z + dz);
            }
}

void scan_tile(SnowState& snow, const quarn_voxel::Volume& terrain, const SnowDueTile& due, bool changed,
               const quarn_voxel::GlobalCell& min_cell, const quarn_voxel::GlobalCell& max_cell, std::uint64_t tick,
               const SnowWaterLookup& water) {
    const SnowTile tile = due.tile;
    const bool known = snow.is_known(tile);
    auto scan = snow_query::tile_surface(terrain, tile, min_cell, max_cell);
    if (!scan) {
        // An unavailable brick may still arrive, so the tile is queued for a retry with its first
        // tick kept. After the other failures it counts as known, and is scanned again when one of
        // its bricks changes.
        if (scan.error() == snow_query::ScanFailure::BrickUnavailable)
            snow.queue_refresh(tile, due.first_tick, tick);
        else
            snow.mark_known(tile);
        return;
    }
    auto& surfaces = scan->surfaces;
    if (water) {
        for (auto it = surfaces.begin(); it != surfaces.end();) {
            const double base = snow_base(it->first);
            for (unsigned column = 0; column < 256; ++column) {
                if (!snow_mask_test(it->second.columns, column))
                    continue;
                // Centre of the column in metres: in tile x = 1, column 18 has cell x 16 + 2 = 18,
                // hence 4.625 m.
                const double x = 0.125 + 0.25 * static_cast<double>(std::int64_t{tile.x} * 16 + (column & 15));
                const double z = 0.125 + 0.25 * static_cast<double>(std::int64_t{tile.z} * 16 + (column >> 4));
                if (under_water(water, x, base, z))
                    it->second.columns[column >> 6] &= ~(std::uint64_t{1} << (column & 63));
            }
            it = snow_mask_empty(it->second.columns) ? surfaces.erase(it) : std::next(it);
        }
    }
    // Heights held before this scan. They are copied out because update_cohort erases and
    // reinserts map entries, which would break a live iterator.
    std::vector<std::int32_t> noted;
    for (auto it = snow.cohorts().lower_bound(SnowKey{tile.x, tile.z, std::numeric_limits<std::int32_t>::min()});
         it != snow.cohorts().end() && it->first.tile() == tile; ++it)
        noted.push_back(it->first.y);

    for (const auto& [y, surface] : surfaces) {
        const SnowKey key{tile.x, tile.z, y};
        // A known or changed tile keeps the snow on its surviving columns and starts new columns
        // at depth 0. A tile scanned for the first time gets the depth the snow history gives,
        // unless it carries a first tick: then it starts bare from that tick.
        if (known || changed)
            snow.update_cohort(key, surface.source_revision, surface.columns,
                               due.first_tick != 0 ? due.first_tick : tick, tick);
        else if (due.first_tick == 0)
            snow.open_cohort(key, surface.source_revision, surface.columns);
        else
            snow.update_cohort(key, surface.source_revision, surface.columns, due.first_tick, tick);
    }
    // An empty mask drops all cohorts at a height the scan no longer found.
    if (known)
        for (const std::int32_t y : noted)
            if (!surfaces.contains(y))
                snow.update_cohort(SnowKey{tile.x, tile.z, y}, 0, SnowColumnMask{}, tick, tick);
    snow.mark_known(tile);
}

} // namespace

SnowRefreshReport snow_refresh_pass(SnowState& snow, SnowRefreshMemory& memory, const quarn_voxel::Volume& terrain,
                                    std::span<const std::array<double, 3>> players,
                                    const quarn_voxel::GlobalCell& min_cell, const quarn_voxel::GlobalCell& max_cell,
                                    std::span<const quarn_voxel::BrickCoord> changed_bricks, std::uint64_t tick,
                                    const SnowWaterLookup& water) {
    SnowRefreshReport report;
    if (terrain.cell_size_code() != 0)
        return report;
    if (!snow.disabled()) {
        collect_bricks(terrain, memory.bricks);
        snow.queue_unscanned_tiles(memory.bricks);
    }

    // The shift rounds down, so cell -1 falls in tile -1. A tile only partly inside the bounds
    // still counts.
    const TileBounds bounds{min_cell.x >> 4, max_cell.x >> 4, min_cell.z >> 4, max_cell.z >> 4};
    std::vector<SnowTile> player_tiles;
    player_tiles.reserve(players.size());
    for (const auto& feet : players) {
        const auto x = quarn_core::saturating_cast<std::int64_t>(std::floor(0.25 * feet[0]));
        const auto z = quarn_core::saturating_cast<std::int64_t>(std::floor(0.25 * feet[2]));
        if (fits_i32(x) && fits_i32(z) && bounds.contains(x, z))
            player_tiles.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(z)});
    }
    // Comparing the ticks first guards the unsigned subtraction, which would wrap to a huge gap if
    // tick were behind the last scan.
    if (player_tiles != memory.player_tiles || tick < 2 ||
        (tick >= memory.last_scan_tick && tick - memory.last_scan_tick >= kSnowCandidateInterval)) {
        memory.player_tiles = std::move(player_tiles);
        memory.last_scan_tick = tick;
        candidate_scan(snow, memory, bounds);
        report.candidate_scan = true;
    }

    std::vector<SnowTile> changed;
    for (const quarn_voxel::BrickCoord& brick : changed_bricks) {
        // A brick covers 2 × 2 tiles: brick 3 gives tiles 6 and 7, brick -1 gives -2 and -1. The
        // doubled value is even, so adding 1 below cannot overflow.
        const auto tx = quarn_core::checked_add<std::int64_t>(brick.x, brick.x);
        const auto tz = quarn_core::checked_add<std::int64_t>(brick.z, brick.z);
        if (!tx || !tz)
            continue;
        for (std::int64_t j = 0; j < 2; ++j)
            for (std::int64_t i = 0; i < 2; ++i)
                if (fits_i32(*tx + i) && fits_i32(*tz + j)) {
                    const SnowTile tile{static_cast<std::int32_t>(*tx + i), static_cast<std::int32_t>(*tz + j)};
                    if (std::ranges::find(changed, tile) != changed.end())
                        continue;
                    changed.push_back(tile);
                    snow.queue_now(tile, tick);
                }
    }

    // Changed tiles beyond the limit stay queued. On a later tick they are no longer in the
    // changed list, but their nonzero first tick still keeps them away from open_cohort.
    const std::vector<SnowDueTile> due = snow.take_due_tiles(memory.candidates, kSnowTilesPerTick, tick);
    report.tiles_taken = due.size();
    for (const SnowDueTile& entry : due)
        scan_tile(snow, terrain, entry, std::ranges::find(changed, entry.tile) != changed.end(), min_cell, max_cell,
                  tick, water);
    return report;
}

std::size_t snow_footprint_pass(SnowState& snow, const quarn_voxel::Volume& terrain,
                                std::span<const Footprint> steps, std::uint64_t tick, const SnowWaterLookup& water) {
    if (terrain.cell_size_code() != 0)
        return 0;
    std::size_t pressed = 0;
    for (const Footprint& step : steps) {
        const auto cx = quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * step.x));
        // The ground is the cell below the one holding the foot: at 1.03 m the foot is in cell 4,
        // so the ground is cell 3 with its top at 1.00 m, within reach.
        const auto fy = quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * step.y));
        const auto cz = quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * step.z));
        // The minimum is ruled out before fy - 1 is computed, which would otherwise overflow.
        if (!fits_i32(cx) || !fits_i32(cz) || fy == std::numeric_limits<std::int64_t>::min() || !fits_i32(fy - 1))
            continue;
        const quarn_voxel::GlobalCell cell{cx, fy - 1, cz};
        const auto sample = terrain.sample(cell);
        if (!sample || !sample->is_solid())
            continue;
        const double top = snow_base(cell.y);
        // Negated so that a NaN distance is skipped too.
        if (!(std::abs(step.y - top) <= kFootReach))
            continue;
        if (under_water(water, step.x, top, step.z))
            continue;
        const auto revision = terrain.brick_revision(cell.split().brick);
        if (!revision || !*revision)
            continue;
        if (snow.press_footprint(step, static_cast<std::int32_t>(cell.x), static_cast<std::int32_t>(cell.y),
                                 static_cast<std::int32_t>(cell.z), (*revision)->value, tick))
            ++pressed;
    }
    return pressed;
}

} // namespace quarn_sim
