#include <quarn_sim/water/water_frame.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>

#include <quarn_fluid/columns/water_region.hpp>
#include <quarn_protocol/column_water_wire.hpp>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

namespace {

/// The spans of the tile of column (cx, cz) of `frame`, none for a dry or absent tile; `key` and
/// `cached` are the lookup's cached tile, which a miss on the tile keeps.
const std::vector<WaterSpan>* tile_spans(const WaterFrame& frame, WaterTileKey& key,
                                         const std::vector<WaterSpan>*& cached, std::int64_t cx, std::int64_t cz) {
    const WaterTileKey tile = quarn_fluid::columns::water_tile_of(cx, cz);
    if (cached == nullptr || key != tile) {
        const auto found = frame.regions.find(tile);
        if (found == frame.regions.end() || !found->second->spans)
            return nullptr;
        key = tile;
        cached = &*found->second->spans;
    }
    return cached;
}

/// Where the spans of one terrain-cell column begin in its tile's list, sorted by (column, floor).
struct ColumnStart {
    std::vector<WaterSpan>::const_iterator first;
    std::vector<WaterSpan>::const_iterator last;
    std::uint16_t column;
};

ColumnStart column_start(const std::vector<WaterSpan>& spans, std::int64_t cx, std::int64_t cz) {
    const auto column = static_cast<std::uint16_t>(quarn_fluid::columns::local_column_of(cx, cz));
    return {std::lower_bound(spans.begin(), spans.end(), column,
                             [](const WaterSpan& s, std::uint16_t c) { return s.column < c; }),
            spans.end(), column};
}

/// The first span of the column that holds height y decides.
const WaterSpan* wet_span_at(const ColumnStart& start, double y) {
    const double cell_y = 4.0 * y;
    for (auto it = start.first; it != start.last && it->column == start.column; ++it) {
        if (!(cell_y >= double(it->floor) - 0.5 && cell_y < double(it->top)))
            continue;
        return double(it->depth) / 128.0 > 0.02 ? &*it : nullptr;
    }
    return nullptr;
}

double surface_height(const WaterSpan& s) { return (double(s.floor) + double(s.depth) / 128.0) * 0.25; }

} // namespace

std::optional<WaterSurface> surface_at(SurfaceLookup& lookup, double x, double y, double z) {
    const std::int64_t cx = detail::saturating_i64(std::floor(4.0 * x));
    const std::int64_t cz = detail::saturating_i64(std::floor(4.0 * z));
    const std::vector<WaterSpan>* spans = tile_spans(*lookup.m_frame, lookup.m_key, lookup.m_cached, cx, cz);
    if (!spans)
        return std::nullopt;
    const WaterSpan* s = wet_span_at(column_start(*spans, cx, cz), y);
    if (!s)
        return std::nullopt;
    const auto [fx, fz] = quarn_protocol::unpack_i8x2_sixteenths(s->flow);
    return WaterSurface{surface_height(*s), fx, fz};
}

void surface_heights(SurfaceLookup& lookup, std::span<const std::array<double, 3>> points,
                     std::span<std::optional<double>> heights) {
    QUARN_EXPECT(heights.size() == points.size(), "one height per point");
    // Neighbouring points mostly share a column: its tile and first span are found once for the run.
    std::optional<ColumnStart> start;
    std::int64_t last_x = 0, last_z = 0;
    bool have_column = false;
    for (std::size_t n = 0; n < points.size(); ++n) {
        const std::int64_t cx = detail::saturating_i64(std::floor(4.0 * points[n][0]));
        const std::int64_t cz = detail::saturating_i64(std::floor(4.0 * points[n][2]));
        if (!have_column || cx != last_x || cz != last_z) {
            const std::vector<WaterSpan>* spans = tile_spans(*lookup.m_frame, lookup.m_key, lookup.m_cached, cx, cz);
            start = spans ? std::optional<ColumnStart>(column_start(*spans, cx, cz)) : std::nullopt;
            last_x = cx;
            last_z = cz;
            have_column = true;
        }
        const WaterSpan* s = start ? wet_span_at(*start, points[n][1]) : nullptr;
        heights[n] = s ? std::optional<double>(surface_height(*s)) : std::nullopt;
    }
}

} // namespace quarn_sim::column_water
