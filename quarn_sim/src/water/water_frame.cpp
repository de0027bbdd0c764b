#include <quarn_sim/water_frame.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

#include <quarn_core/expect.hpp>

#include <quarn_fluid/columns/water_region.hpp>
#include <quarn_protocol/column_water_wire.hpp>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

namespace {

/// The spans of one terrain-cell column.
struct ColumnSpans {
    const WaterSpan* first = nullptr;
    const WaterSpan* last = nullptr;
};

/// The spans of column (cx, cz) of `frame`; `key` and `cached` are the lookup's cached tile, which
/// a miss on the tile keeps.
std::optional<ColumnSpans> column_spans(const WaterFrame& frame, WaterTileKey& key,
                                        const std::vector<WaterSpan>*& cached, std::int64_t cx, std::int64_t cz) {
    const WaterTileKey tile = quarn_fluid::columns::water_tile_of(cx, cz);
    if (cached == nullptr || key != tile) {
        const auto found = frame.regions.find(tile);
        if (found == frame.regions.end() || !found->second->spans)
            return std::nullopt;
        key = tile;
        cached = &*found->second->spans;
    }
    const std::vector<WaterSpan>& spans = *cached;
    const auto column = static_cast<std::uint16_t>(quarn_fluid::columns::local_column_of(cx, cz));
    auto it = std::lower_bound(spans.begin(), spans.end(), column,
                               [](const WaterSpan& s, std::uint16_t c) { return s.column < c; });
    auto end = it;
    while (end != spans.end() && end->column == column)
        ++end;
    return ColumnSpans{std::to_address(it), std::to_address(end)};
}

/// The first span of the column that holds height y decides.
const WaterSpan* wet_span_at(const ColumnSpans& column, double y) {
    const double cell_y = 4.0 * y;
    for (const WaterSpan* s = column.first; s != column.last; ++s) {
        if (!(cell_y >= double(s->floor) - 0.5 && cell_y < double(s->top)))
            continue;
        return double(s->depth) / 128.0 > 0.02 ? s : nullptr;
    }
    return nullptr;
}

double surface_height(const WaterSpan& s) { return (double(s.floor) + double(s.depth) / 128.0) * 0.25; }

} // namespace

std::optional<WaterSurface> surface_at(SurfaceLookup& lookup, double x, double y, double z) {
    const std::int64_t cx = detail::saturating_i64(std::floor(4.0 * x));
    const std::int64_t cz = detail::saturating_i64(std::floor(4.0 * z));
    const auto column = column_spans(*lookup.m_frame, lookup.m_key, lookup.m_cached, cx, cz);
    if (!column)
        return std::nullopt;
    const WaterSpan* s = wet_span_at(*column, y);
    if (!s)
        return std::nullopt;
    const auto [fx, fz] = quarn_protocol::unpack_i8x2_sixteenths(s->flow);
    return WaterSurface{surface_height(*s), fx, fz};
}

void surface_heights(SurfaceLookup& lookup, std::span<const std::array<double, 3>> points,
                     std::span<std::optional<double>> heights) {
    QUARN_EXPECT(heights.size() == points.size(), "one height per point");
    // Neighbouring points mostly share a column: its tile and spans are found once for the run.
    std::optional<ColumnSpans> column;
    std::int64_t last_x = 0, last_z = 0;
    bool have_column = false;
    for (std::size_t n = 0; n < points.size(); ++n) {
        const std::int64_t cx = detail::saturating_i64(std::floor(4.0 * points[n][0]));
        const std::int64_t cz = detail::saturating_i64(std::floor(4.0 * points[n][2]));
        if (!have_column || cx != last_x || cz != last_z) {
            column = column_spans(*lookup.m_frame, lookup.m_key, lookup.m_cached, cx, cz);
            last_x = cx;
            last_z = cz;
            have_column = true;
        }
        const WaterSpan* s = column ? wet_span_at(*column, points[n][1]) : nullptr;
        heights[n] = s ? std::optional<double>(surface_height(*s)) : std::nullopt;
    }
}

} // namespace quarn_sim::column_water
