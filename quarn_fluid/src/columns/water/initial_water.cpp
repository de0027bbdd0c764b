/*
 * Puts the water a world starts with into the model, given either as single water cells or as
 * columns with a ground and a level. Both entry points first have the tiles concerned refreshed,
 * then set volumes, then calm the regions, and hand back the entries that found no segment.
 * Columns wider than 1 merge their entries and take the highest level. At width 1, flat tiles
 * surrounded by equally flat ones can be parked instead, which must happen before the remaining
 * tiles are refreshed.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns {

using detail::checked;
using detail::column_area;
using detail::floor_div;

namespace {

// Candidates examined at once while parking.
constexpr std::size_t kParkBatch = 64;
// A ground table entry of a column without an entry.
constexpr std::int32_t kNoGround = std::numeric_limits<std::int32_t>::min();

WaterTileKey entry_tile(std::int64_t x, std::int64_t z, std::int64_t w) {
    return water_tile_of(floor_div(x, w), floor_div(z, w));
}

// The first segment of column (x, z) holding row y; none when the column is not resident.
std::optional<std::uint32_t> segment_holding(const WaterColumns& model, std::int64_t x, std::int64_t y, std::int64_t z) {
    const auto range = model.column_segment_range(x, z);
    if (!range)
        return std::nullopt;
    for (std::uint32_t s = range->first; s < range->second; ++s) {
        const ColumnSegment& segment = checked(lists(model).segments, s);
        if (segment.floor <= y && y < segment.top)
            return s;
    }
    return std::nullopt;
}

// Fills a segment up to the top of row `level`. A level outside the segment is compared before
// any arithmetic: level + 1 - floor overflows for levels at either end of i64.
void fill_to_level(WaterColumns& model, std::uint32_t s, std::int64_t level) {
    // Sets the volume and does not add to it. With floor 10 and top 15, level 12 gives 3, level 20
    // gives 5 and level 8 gives 0.
    const ColumnSegment& segment = checked(lists(model).segments, s);
    const std::int64_t height = std::int64_t{segment.top} - segment.floor;
    double volume = 0.0;
    if (level >= std::int64_t{segment.top})
        volume = double(height);
    else if (level >= std::int64_t{segment.floor})
        volume = double(level + 1 - segment.floor);
    checked(lists(model).volumes, s) = volume;
}

void refresh_listed(WaterColumns& model, const std::set<WaterTileKey>& keys) {
    const std::vector<WaterTileKey> list(keys.begin(), keys.end());
    model.refresh_tiles(list, {});
}

// Every region idle and calm, so the first steps start quietly; wet ones get their neighbours.
void reset_regions(WaterColumns& model) {
    for (WaterRegion& r : lists(model).regions) {
        r.awake = false;
        r.calm_ticks = std::max(r.calm_ticks, lists(model).config.calm_ticks_to_idle);
    }
    model.expand_wet_regions();
    // Expanding may have added regions or woken some, so the flag is cleared again over the list
    // as it now stands.
    for (WaterRegion& r : lists(model).regions)
        r.awake = false;
    lists(model).lists_dirty = true;
}

// The starting extremes let the first entry set both bounds. A tile is flat when both are equal
// and `entries` reaches kTileColumns; a column listed twice can make up that count, but then
// another column lacks its ground and examine_candidate turns the tile down.
struct TileLevels {
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    std::uint32_t entries = 0;
};

// A flat tile parks when its terrain gives every column one span holding the ground and the level.
std::optional<ParkedTile> examine_candidate(const WaterTerrain& terrain, WaterTileKey key, std::int64_t level,
                                            const std::vector<std::int32_t>& grounds, std::int32_t bottom,
                                            std::int32_t top) {
    const auto mask = terrain.tile_columns(key.x, key.z);
    if (!mask)
        return std::nullopt;
    const auto spans = tile_column_spans(*mask, bottom, top);
    ParkedTile tile;
    tile.columns.resize(kTileColumns);
    tile.level = level;
    for (std::uint32_t c = 0; c < kTileColumns; ++c) {
        const std::int32_t g = grounds[c];
        if (g == kNoGround)
            return std::nullopt;
        // Picks the span holding the cell just above the ground, the same cell that
        // place_water_columns uses for a resident column. Added in 64 bits, since ground + 1 can
        // overflow 32.
        const auto span = std::find_if(spans[c].begin(), spans[c].end(), [g](const ColumnSpan& s) {
            return s.floor <= std::int64_t{g} + 1 && std::int64_t{g} + 1 < s.top;
        });
        if (span == spans[c].end() || !(span->floor <= level && level < span->top))
            return std::nullopt;
        const std::int32_t height = span->top - span->floor;
        tile.columns[c] = {span->floor, height};
        tile.volume += std::clamp(double(level + 1 - span->floor), 0.0, double(height));
    }
    return tile;
}

void park_flat_tiles(WaterColumns& model, std::span<const InitialWaterColumn> columns) {
    if (!lists(model).terrain)
        return;
    std::map<WaterTileKey, TileLevels> levels;
    for (const InitialWaterColumn& c : columns) {
        TileLevels& t = levels[water_tile_of(c.x, c.z)];
        t.lowest = std::min(t.lowest, c.level);
        t.highest = std::max(t.highest, c.level);
        ++t.entries;
    }
    const auto flat_at = [&](std::int64_t x, std::int64_t z, std::int64_t level) {
        // A neighbour of a tile at the edge of the 32-bit range has no key; the cast below would
        // wrap to a tile on the far side.
        if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max() ||
            z < std::numeric_limits<std::int32_t>::min() || z > std::numeric_limits<std::int32_t>::max())
            return false;
        const auto it = levels.find(WaterTileKey{std::int32_t(x), std::int32_t(z)});
        return it != levels.end() && it->second.entries == kTileColumns && it->second.lowest == level &&
               it->second.highest == level;
    };
    std::map<WaterTileKey, std::pair<std::int64_t, std::vector<std::int32_t>>> candidates;
    for (const auto& [key, t] : levels) {
        bool flat = true;
        // The tile and its eight neighbours must all be full and at one level, so the rim of a
        // flat area stays out: of 5 x 5 such tiles the inner 3 x 3 become candidates.
        for (std::int64_t dx = -1; dx <= 1 && flat; ++dx)
            for (std::int64_t dz = -1; dz <= 1 && flat; ++dz)
                flat = flat_at(std::int64_t{key.x} + dx, std::int64_t{key.z} + dz, t.lowest);
        if (flat)
            candidates.emplace(key, std::pair(t.lowest, std::vector<std::int32_t>(kTileColumns, kNoGround)));
    }
    if (candidates.empty())
        return;
    for (const InitialWaterColumn& c : columns) {
        const auto it = candidates.find(water_tile_of(c.x, c.z));
        if (it != candidates.end())
            it->second.second[local_column_of(c.x, c.z)] = static_cast<std::int32_t>(c.ground);
    }
    const auto [bottom, top] = lists(model).terrain->height_range();
    const std::vector<std::pair<const WaterTileKey, std::pair<std::int64_t, std::vector<std::int32_t>>>*> sorted = [&] {
        std::vector<std::pair<const WaterTileKey, std::pair<std::int64_t, std::vector<std::int32_t>>>*> out;
        for (auto& entry : candidates)
            out.push_back(&entry);
        return out;
    }();
    for (std::size_t at = 0; at < sorted.size(); at += kParkBatch) {
        const std::size_t n = std::min(kParkBatch, sorted.size() - at);
        // Tasks only compute their tile; the model is changed in the serial loop after each batch,
        // which also bounds how many finished tiles wait at once. The terrain must allow
        // tile_columns to be called from several tasks together.
        auto results = quarn_jobs::current_executor().map_collect(n, 1, [&](std::size_t i) {
            const auto& [key, candidate] = *sorted[at + i];
            return examine_candidate(*lists(model).terrain, key, candidate.first, candidate.second, bottom, top);
        });
        for (std::size_t i = 0; i < n; ++i) {
            if (!results[i])
                continue;
            lists(model).parked_volume += results[i]->volume;
            lists(model).parked[sorted[at + i]->first] = std::move(*results[i]);
        }
    }
}

std::vector<InitialWaterColumn> place_coarse_columns(WaterColumns& model, std::span<const InitialWaterColumn> columns) {
    const std::int64_t w = lists(model).config.column_width;
    // Several entries can fall in one model column; the highest level wins, so 60, 62 and 61 give
    // 62.
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> highest;
    for (const InitialWaterColumn& c : columns) {
        const auto key = std::pair(floor_div(c.x, w), floor_div(c.z, w));
        const auto [it, fresh] = highest.emplace(key, c.level);
        if (!fresh)
            it->second = std::max(it->second, c.level);
    }
    std::set<WaterTileKey> tiles;
    for (const auto& entry : highest)
        tiles.insert(water_tile_of(entry.first.first, entry.first.second));
    refresh_listed(model, tiles);
    std::set<std::pair<std::int64_t, std::int64_t>> failed;
    for (const auto& [key, level] : highest) {
        // Looks for the segment holding the level itself, not the cell above the ground, so a
        // level in solid rock or above the range fails.
        if (const auto s = segment_holding(model, key.first, level, key.second))
            fill_to_level(model, *s, level);
        else
            failed.insert(key);
    }
    reset_regions(model);
    std::vector<InitialWaterColumn> unplaced;
    // Returns the caller's own entries: each one in a failed column, including those whose level
    // was not the highest.
    for (const InitialWaterColumn& c : columns)
        if (failed.contains(std::pair(floor_div(c.x, w), floor_div(c.z, w))))
            unplaced.push_back(c);
    return unplaced;
}

} // namespace

std::vector<InitialWaterCell> WaterColumns::place_water_cells(std::span<const InitialWaterCell> cells) {
    const std::int64_t w = config.column_width;
    std::set<WaterTileKey> keys;
    for (const InitialWaterCell& c : cells)
        keys.insert(entry_tile(c.x, c.z, w));
    refresh_listed(*this, keys);
    // One terrain cell spread over the column: with an area of 16 it raises the volume by 0.0625.
    const double cell_water = 1.0 / column_area(config);
    std::vector<InitialWaterCell> unplaced;
    for (const InitialWaterCell& c : cells) {
        // Locating comes after the refresh, as wider columns need resident segments for it.
        // Amounts add up, so a cell listed twice counts twice.
        const auto located = locate_cell(c.x, c.y, c.z);
        const auto s = located ? segment_holding(*this, located->x, located->y, located->z) : std::nullopt;
        if (s)
            checked(volumes, *s) += cell_water;
        else
            unplaced.push_back(c);
    }
    reset_regions(*this);
    return unplaced;
}

std::vector<InitialWaterColumn> WaterColumns::place_water_columns(std::span<const InitialWaterColumn> columns) {
    if (config.column_width >= 2)
        return place_coarse_columns(*this, columns);
    if (config.park_flat_tiles)
        park_flat_tiles(*this, columns);
    std::set<WaterTileKey> keys;
    for (const InitialWaterColumn& c : columns)
        if (!parked.contains(water_tile_of(c.x, c.z)))
            keys.insert(water_tile_of(c.x, c.z));
    refresh_listed(*this, keys);
    std::vector<InitialWaterColumn> unplaced;
    for (const InitialWaterColumn& c : columns) {
        // The water of a parked tile is already in its record, so its entries are neither filled
        // nor reported as unplaced.
        if (parked.contains(water_tile_of(c.x, c.z)))
            continue;
        // The segment is chosen by the ground and filled by the level. A level below its floor
        // leaves it empty, and the entry still counts as placed.
        if (const auto s = segment_holding(*this, c.x, c.ground + 1, c.z))
            fill_to_level(*this, *s, c.level);
        else
            unplaced.push_back(c);
    }
    reset_regions(*this);
    return unplaced;
}

} // namespace quarn_fluid::columns
