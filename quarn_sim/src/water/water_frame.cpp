#include <quarn_sim/water_frame.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_fluid/columns/water_region.hpp>
#include <quarn_protocol/column_water_wire.hpp>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

std::optional<WaterSurface> surface_at(SurfaceLookup& lookup, double x, double y, double z) {
    const std::int64_t cx = detail::saturating_i64(std::floor(4.0 * x));
    const std::int64_t cz = detail::saturating_i64(std::floor(4.0 * z));
    const WaterTileKey tile = quarn_fluid::columns::water_tile_of(cx, cz);
    if (lookup.m_cached == nullptr || lookup.m_key != tile) {
        const auto found = lookup.m_frame->regions.find(tile);
        if (found == lookup.m_frame->regions.end() || !found->second->spans)
            return std::nullopt;
        lookup.m_key = tile;
        lookup.m_cached = &*found->second->spans;
    }
    const std::vector<WaterSpan>& spans = *lookup.m_cached;
    const auto column = static_cast<std::uint16_t>(quarn_fluid::columns::local_column_of(cx, cz));
    const double cell_y = 4.0 * y;
    auto it = std::lower_bound(spans.begin(), spans.end(), column,
                               [](const WaterSpan& s, std::uint16_t c) { return s.column < c; });
    for (; it != spans.end() && it->column == column; ++it) {
        if (!(cell_y >= double(it->floor) - 0.5 && cell_y < double(it->top)))
            continue;
        const double depth = double(it->depth) / 128.0;
        if (!(depth > 0.02))
            return std::nullopt;
        const auto [fx, fz] = quarn_protocol::unpack_i8x2_sixteenths(it->flow);
        return WaterSurface{(double(it->floor) + depth) * 0.25, fx, fz};
    }
    return std::nullopt;
}

} // namespace quarn_sim::column_water
