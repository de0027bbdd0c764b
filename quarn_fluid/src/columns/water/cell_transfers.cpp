// Water moving into or out of the model at cells, and the upkeep around it: evaporation, the
// unplaced balance and the expansion of wet regions. Amounts cross in terrain cells.

#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_fluid/columns/water_lod.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include "../model_access.hpp"

namespace quarn_fluid::columns {

using detail::column_area;
using detail::floor_div;
using detail::valid_amount;

namespace {

constexpr std::size_t kEvaporateChunk = 65536;


// The first region whose segment_end lies above the segment.
std::uint32_t region_of_segment(const std::vector<WaterRegion>& regions, std::uint32_t segment) {
    // Needs segment_end ascending over the regions. With ends 10, 10 and 25, segment 10 falls to
    // the third region: an end is exclusive, and a region without segments is passed over.
    const auto it = std::upper_bound(regions.begin(), regions.end(), segment,
                                     [](std::uint32_t s, const WaterRegion& r) { return s < r.segment_end; });
    QUARN_EXPECT(it != regions.end(), "column water index in range");
    return static_cast<std::uint32_t>(it - regions.begin());
}

} // namespace

// Width 1 hands the cell back without asking whether any segment holds it; wider columns have to
// find one.
std::optional<ColumnCell> WaterColumns::locate_cell(std::int64_t x, std::int64_t y, std::int64_t z) const {
    QUARN_EXPECT(config.column_width >= 1, "column water model needs a column width of at least 1");
    if (config.column_width == 1)
        return ColumnCell{x, y, z};
    const std::int64_t w = config.column_width;
    const std::int64_t cx = floor_div(x, w), cz = floor_div(z, w);
    const auto range = column_segment_range(cx, cz);
    if (!range)
        return std::nullopt;
    // The first segment reaching above y wins, and a y below its floor is lifted to it. With
    // segments [2, 6) and [12, 20), y = 10 becomes 12, while y = 4 stays 4.
    for (std::uint32_t s = range->first; s < range->second; ++s) {
        const ColumnSegment& segment = detail::checked(segments, s);
        if (segment.top > y)
            return ColumnCell{cx, std::max<std::int64_t>(y, segment.floor), cz};
    }
    return std::nullopt;
}

namespace {

// Unparks the cell's tile when anything is parked, then finds the segment holding the cell.
std::optional<std::uint32_t> cell_segment(WaterColumns& model, const ColumnCell& cell) {
    // Comes before the range is read, so that the index returned refers to the lists as unparking
    // leaves them.
    if (!lists(model).parked.empty()) {
        const WaterTileKey tile = water_tile_of(cell.x, cell.z);
        model.unpark_tiles(std::span(&tile, 1));
    }
    const auto range = model.column_segment_range(cell.x, cell.z);
    if (!range)
        return std::nullopt;
    for (std::uint32_t s = range->first; s < range->second; ++s) {
        QUARN_EXPECT(s < lists(model).segments.size(), "column water index in range");
        if (lists(model).segments[s].floor <= cell.y && cell.y < lists(model).segments[s].top)
            return s;
    }
    return std::nullopt;
}

} // namespace

// A volume is a height of water above the segment's floor, so filling a cell raises the whole
// segment to that cell's top. Floor 10, y = 12 and volume 1.5 lack 1.5 of the 3 rows; over a
// column area of 16 that is reported as 24 terrain cells.
CellTransfer WaterColumns::fill_cell(ColumnCell cell) {
    const auto s = cell_segment(*this, cell);
    if (!s)
        return {};
    const double missing = std::max(0.0, double(cell.y - segments[*s].floor + 1) - detail::checked(volumes, *s));
    if (missing > 0.0) {
        volumes[*s] += missing;
        changed_tiles.insert(water_tile_of(cell.x, cell.z));
        wake_column(cell.x, cell.z);
    }
    return {true, missing * column_area(config)};
}

CellTransfer WaterColumns::drain_cell(ColumnCell cell) {
    const auto s = cell_segment(*this, cell);
    if (!s)
        return {};
    // Only the water in the cell's own row is taken: at floor 10 and y = 12, volume 2.4 gives 0.4
    // and volume 5 gives 1, which lowers the surface from 15 to 14.
    const double inside = std::clamp(detail::checked(volumes, *s) - double(cell.y - segments[*s].floor), 0.0, 1.0);
    if (inside > 0.0) {
        volumes[*s] -= inside;
        changed_tiles.insert(water_tile_of(cell.x, cell.z));
        wake_column(cell.x, cell.z);
    }
    return {true, inside * column_area(config)};
}

WaterAddOutcome WaterColumns::add_water(ColumnCell cell, double amount) {
    if (!valid_amount(amount))
        return InvalidAmount{};
    const WaterTileKey tile = water_tile_of(cell.x, cell.z);
    if (!parked.empty())
        unpark_tiles(std::span(&tile, 1));
    if (const auto region = tile_region(tile.x, tile.z); region && detail::checked(regions, *region).asleep) {
        // A sleeping region collects water as one sum and does not keep the cell, so the cell is
        // checked first: without a segment there, nothing is credited.
        if (!cell_segment(*this, cell))
            return NoSegment{cell};
        regions[*region].pending_volume += amount / column_area(config);
        return Added{};
    }
    return add_water_direct(cell, amount);
}

WaterAddOutcome WaterColumns::add_water_direct(ColumnCell cell, double amount) {
    if (!valid_amount(amount))
        return InvalidAmount{};
    const auto s = cell_segment(*this, cell);
    if (!s)
        return NoSegment{cell};
    detail::checked(volumes, *s) += amount / column_area(config);
    wake_column(cell.x, cell.z);
    return Added{};
}

double WaterColumns::evaporate(double depth, double level) {
    const WaterLod lod(config, observers);
    // One factor per region, worked out before the tasks start and only read by them. At tier 4 a
    // depth of 0.02 takes 0.005.
    std::vector<double> factors(regions.size());
    for (std::size_t r = 0; r < regions.size(); ++r)
        factors[r] = 1.0 / double(lod.tier(regions[r].tile.x, regions[r].tile.z));
    QUARN_EXPECT(volumes.size() == segments.size(), "one volume per segment");
    struct ChunkResult {
        double sum = 0.0;
        std::vector<std::uint32_t> dried;
    };
    auto results = quarn_jobs::current_executor().map_chunks(
        segments.size(), kEvaporateChunk, [&](std::size_t b, std::size_t e) {
            ChunkResult out;
            std::uint32_t region = region_of_segment(regions, static_cast<std::uint32_t>(b));
            for (std::size_t s = b; s < e; ++s) {
                while (regions[region].segment_end <= s) {
                    ++region;
                    QUARN_EXPECT(region < regions.size(), "column water index in range");
                }
                const double v = volumes[s];
                // Written as negated comparisons so that a NaN volume is skipped too. Covered
                // segments and surfaces at or below `level` lose nothing.
                if (!(v > 0.0) || !segments[s].open_top || !(double(segments[s].floor) + v > level))
                    continue;
                const double u = std::min(factors[region] * depth, v);
                volumes[s] = v - u;
                out.sum += u;
                if (v - u <= 0.0)
                    out.dried.push_back(static_cast<std::uint32_t>(s));
            }
            return out;
        });
    // The shared set is written here, after the tasks, and just for segments that dried out; one
    // that merely got shallower does not mark its tile.
    double sum = 0.0;
    for (const ChunkResult& chunk : results) {
        sum += chunk.sum;
        for (const std::uint32_t s : chunk.dried)
            changed_tiles.insert(regions[region_of_segment(regions, s)].tile);
    }
    return sum * column_area(config);
}

void WaterColumns::place_unplaced_volume() {
    if (!(unplaced_volume > 0.0) || segments.empty())
        return;
    QUARN_EXPECT(volumes.size() == segments.size(), "one volume per segment");
    std::uint32_t lowest = 0;
    double lowest_surface = double(segments[0].floor) + volumes[0];
    // Compares surfaces, not floors: floor 4 holding 3 stands at 7 and loses to an empty floor at
    // 6. On a tie the earlier segment gets the water.
    for (std::uint32_t s = 1; s < segments.size(); ++s)
        if (const double surface = double(segments[s].floor) + volumes[s]; surface < lowest_surface) {
            lowest = s;
            lowest_surface = surface;
        }
    volumes[lowest] += unplaced_volume;
    unplaced_volume = 0.0;
    wake_region(region_of_segment(regions, lowest));
}

// Handles a wet region once: `expanded` keeps it out of later calls, while a dry region is looked
// at again next time.
void WaterColumns::expand_wet_regions() {
    std::set<WaterTileKey> missing;
    std::vector<std::uint32_t> remembered;
    for (std::uint32_t r = 0; r < regions.size(); ++r) {
        const WaterRegion& region = regions[r];
        if (region.expanded)
            continue;
        QUARN_EXPECT(region.segment_end <= volumes.size(), "region segments in range");
        if (!std::any_of(volumes.begin() + region.segment_start, volumes.begin() + region.segment_end,
                         [](double v) { return v > 1e-6; }))
            continue;
        remembered.push_back(r);
        // Widened to 64 bits so that neither the product nor the step to a neighbour overflows.
        // Tile 3 starts at 96; 128 and 64 lie in tiles 4 and 2.
        const std::int64_t x = std::int64_t{region.tile.x} * 32, z = std::int64_t{region.tile.z} * 32;
        for (const WaterTileKey n : {water_tile_of(x + 32, z), water_tile_of(x - 32, z), water_tile_of(x, z + 32),
                                     water_tile_of(x, z - 32)})
            if (!tiles.contains(n) && !parked.contains(n))
                missing.insert(n);
    }
    // Done before refresh_tiles, because `remembered` holds positions in the region list, which
    // that call may change. The mark is set even if a neighbour cannot be brought in.
    for (const std::uint32_t r : remembered)
        regions[r].expanded = true;
    if (!missing.empty()) {
        const std::vector<WaterTileKey> list(missing.begin(), missing.end());
        refresh_tiles(list, {});
    }
}

// Judges by what is in `tiles` after the refresh, so an empty result means the whole list is
// resident.
std::vector<WaterTileKey> WaterColumns::ensure_tiles(std::span<const WaterTileKey> list) {
    refresh_tiles(list, {});
    std::vector<WaterTileKey> still;
    for (const WaterTileKey t : list)
        if (!tiles.contains(t))
            still.push_back(t);
    return still;
}

} // namespace quarn_fluid::columns
