/*
 * Sums the water of the model and lists its tiles and their wet spans. Water can sit in segments,
 * in the pending volume of regions, in the unplaced pool or in parked tiles, so the total takes in
 * all four. Tile queries look for a region first and fall back to the parked form of the tile, so
 * both forms give the same kind of answer.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include <quarn_fluid/columns/segment_tile.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns {

using detail::checked;
using detail::column_area;

namespace {

// Segments per partial sum: enough for large models to use every pool thread.
constexpr std::size_t kSumChunk = 65536;
// One terrain cell of water in cubic metres (a cube of 0.25 m).
constexpr double kCellCubicMetres = 0.015625;

// Chunk sums of fn(segment) over all segments, added in chunk order.
template <class Fn>
double chunked_segment_sum(const WaterColumns& model, Fn&& fn) {
    // Floating-point sums depend on the order of adding. Fixed chunk bounds and the ordered second
    // pass give the same total for any number of threads.
    const auto parts = quarn_jobs::current_executor().map_chunks(lists(model).volumes.size(), kSumChunk,
                                                                 [&](std::size_t b, std::size_t e) {
                                                                     double sum = 0.0;
                                                                     for (std::size_t s = b; s < e; ++s)
                                                                         sum += fn(s);
                                                                     return sum;
                                                                 });
    double total = 0.0;
    for (const double part : parts)
        total += part;
    return total;
}

// Calls fn(segment, local column) for every segment of the region's tile, columns in order.
template <class Fn>
void for_each_tile_segment(const WaterColumns& model, std::uint32_t region, Fn&& fn) {
    for (std::uint32_t c = 0; c < kTileColumns; ++c) {
        // Offsets run over the columns of region 0, then region 1 and so on: with 1024 columns,
        // column 5 of region 2 is entry 2053.
        const std::size_t index = std::size_t{region} * kTileColumns + c;
        const std::uint32_t begin = checked(lists(model).column_offsets, index);
        // The start of the next column is the end of this one, so the offsets need one entry past
        // the last column.
        const std::uint32_t end = checked(lists(model).column_offsets, index + 1);
        QUARN_EXPECT(begin <= end && end <= lists(model).volumes.size(), "column segments in range");
        for (std::uint32_t s = begin; s < end; ++s)
            fn(s, static_cast<std::uint16_t>(c));
    }
}

} // namespace

double WaterColumns::total_volume_cells() const {
    double pending = 0.0;
    for (const WaterRegion& r : regions)
        pending += r.pending_volume;
    const double segment_water = chunked_segment_sum(*this, [&](std::size_t s) { return volumes[s]; });
    const double w2 = column_area(config);
    // The sums are depths in one column; the column area turns them into cells. Water that still
    // waits in a region or in the pool counts too, so moving it into a segment leaves the total as
    // it was.
    return w2 * (pending + (segment_water + unplaced_volume) + parked_volume);
}

// 64 cells make one cubic metre, as 64 times 0.015625 is 1.
double WaterColumns::total_volume_m3() const { return total_volume_cells() * kCellCubicMetres; }

double WaterColumns::excess_volume() const {
    QUARN_EXPECT(segments.size() == volumes.size(), "one volume per segment");
    return chunked_segment_sum(*this, [&](std::size_t s) {
        // Water above the segment's height: a volume of 5 between floor 10 and top 13 adds 2. A
        // segment with room left adds 0, so it can't hide the excess of another.
        return std::max(0.0, volumes[s] - double(std::int64_t{segments[s].top} - segments[s].floor));
    });
}

std::vector<WaterTileKey> WaterColumns::all_tile_keys() const {
    std::vector<WaterTileKey> keys;
    keys.reserve(regions.size() + parked.size());
    for (const WaterRegion& r : regions)
        keys.push_back(r.tile);
    const std::size_t first_parked = keys.size();
    for (const auto& entry : parked)
        keys.push_back(entry.first);
    // Regions keep their index order; only the parked keys behind them are sorted, so their order
    // doesn't depend on the container.
    std::sort(keys.begin() + std::ptrdiff_t(first_parked), keys.end());
    return keys;
}

std::vector<WaterTileKey> WaterColumns::take_changed_tiles() {
    std::vector<WaterTileKey> keys(changed_tiles.begin(), changed_tiles.end());
    changed_tiles.clear();
    return keys;
}

std::vector<TileWetSpan> WaterColumns::tile_wet_spans(std::int32_t tile_x, std::int32_t tile_z, double threshold) const {
    std::vector<TileWetSpan> spans;
    if (const auto region = tile_region(tile_x, tile_z)) {
        for_each_tile_segment(*this, *region, [&](std::uint32_t s, std::uint16_t c) {
            if (volumes[s] > threshold)
                spans.push_back({checked(segments, s).floor, c, volumes[s]});
        });
    } else if (const auto wet = parked_wet_columns(tile_x, tile_z, threshold)) {
        for (const ParkedWetColumn& column : *wet)
            spans.push_back({column.floor, static_cast<std::uint16_t>(column.column), column.water});
    }
    return spans;
}

std::vector<TileSpanDetail> WaterColumns::tile_span_details(std::int32_t tile_x, std::int32_t tile_z,
                                                            double threshold) const {
    std::vector<TileSpanDetail> spans;
    if (const auto region = tile_region(tile_x, tile_z)) {
        for_each_tile_segment(*this, *region, [&](std::uint32_t s, std::uint16_t c) {
            if (!(volumes[s] > threshold))
                return;
            const ColumnSegment& segment = checked(segments, s);
            const ColumnVelocity flow = segment_velocity(s);
            spans.push_back({volumes[s], segment.floor, segment.top - segment.floor, c, flow.x, flow.z});
        });
    } else if (const auto wet = parked_wet_columns(tile_x, tile_z, threshold)) {
        for (const ParkedWetColumn& column : *wet)
            spans.push_back({column.water, column.floor, column.height, static_cast<std::uint16_t>(column.column), 0.0f, 0.0f});
    }
    return spans;
}

std::vector<std::vector<ColumnSpan>> tile_column_spans(const TileSolidMask& mask, std::int32_t bottom, std::int32_t top) {
    std::vector<ColumnSegment> segments;
    std::vector<std::uint32_t> offsets;
    segment_tile(mask, bottom, top, segments, offsets);
    // The loop below reads offsets[c + 1], so the last column needs the total segment count as its
    // end.
    offsets.push_back(static_cast<std::uint32_t>(segments.size()));
    std::vector<std::vector<ColumnSpan>> spans(kTileColumns);
    for (std::uint32_t c = 0; c < kTileColumns; ++c)
        for (std::uint32_t s = offsets[c]; s < offsets[c + 1]; ++s)
            spans[c].push_back({segments[s].floor, segments[s].top});
    return spans;
}

} // namespace quarn_fluid::columns
