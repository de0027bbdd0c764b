#pragma once
// What the column water publishes: per tile of 32 x 32 terrain-cell columns the wet spans of its
// columns, gathered in immutable frames that readers hold by handle, and the surface lookup over a
// frame.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <quarn_fluid/columns/water_region.hpp>

namespace quarn_sim::column_water {

using quarn_fluid::columns::WaterTileKey;

/// One wet span of one terrain-cell column.
struct WaterSpan {
    /// Lowest cell of the span.
    std::int32_t floor = 0;
    /// The cell above the span (exclusive).
    std::int32_t top = 0;
    /// Local column index within the tile, (z & 31) * 32 + (x & 31).
    std::uint16_t column = 0;
    /// Water depth in 1/128 cell, 1..65535.
    std::uint16_t depth = 0;
    /// Low byte x, high byte z, each a signed byte of 1/16 m/s.
    std::uint16_t flow = 0;

    friend constexpr bool operator==(const WaterSpan&, const WaterSpan&) = default;
};

/// The published content of one terrain-cell tile.
struct RegionSpans {
    WaterTileKey tile;
    /// Sorted by (column, floor), no two with equal column and floor; none when the tile is dry.
    std::optional<std::vector<WaterSpan>> spans;
    /// The model region that produced it: the tile itself at column width 1.
    WaterTileKey source;

    friend bool operator==(const RegionSpans&, const RegionSpans&) = default;
};

using RegionMap = std::map<WaterTileKey, std::shared_ptr<const RegionSpans>>;

/// One published state of the water. Immutable; every frame owns its map, whose entries it shares
/// with earlier frames while their content stays the same.
struct WaterFrame {
    /// Tiles whose entry this frame added, replaced or removed, in publication order.
    std::vector<WaterTileKey> changed;
    /// Every tile with water.
    RegionMap regions;
    std::uint64_t sequence = 1;
    double simulated_seconds = 0.0;
    double total_volume_m3 = 0.0;
    /// Added by sources and springs since setup.
    double added_volume_m3 = 0.0;
    /// Removed by sinks, the outlet and evaporation since setup.
    double removed_volume_m3 = 0.0;
};

/// The water surface at a point: height in metres, flow in metres per second.
struct WaterSurface {
    double height = 0.0;
    float flow_x = 0.0f;
    float flow_z = 0.0f;

    friend constexpr bool operator==(const WaterSurface&, const WaterSurface&) = default;
};

/// A reader's view of one frame with the span list of the last tile it looked at. The frame must
/// outlive the lookup.
class SurfaceLookup {
public:
    explicit SurfaceLookup(const WaterFrame& frame) : m_frame(&frame) {}

    const WaterFrame& frame() const { return *m_frame; }
    /// The cached tile, none before the first hit.
    std::optional<WaterTileKey> cached_tile() const {
        return m_cached ? std::optional<WaterTileKey>(m_key) : std::nullopt;
    }

private:
    friend std::optional<WaterSurface> surface_at(SurfaceLookup& lookup, double x, double y, double z);
    friend void surface_heights(SurfaceLookup& lookup, std::span<const std::array<double, 3>> points,
                                std::span<std::optional<double>> heights);

    const WaterFrame* m_frame;
    WaterTileKey m_key;
    const std::vector<WaterSpan>* m_cached = nullptr;
};

/// The water of the terrain-cell column under (x, z) metres at height y: the first span of the
/// column with floor - 0.5 <= 4y < top decides; it answers when its depth is above 0.02 cells.
/// A miss on the tile keeps the cached tile.
std::optional<WaterSurface> surface_at(SurfaceLookup& lookup, double x, double y, double z);
/// The surface height at each of `points` (x, y, z metres) as `surface_at` finds it, into `heights`
/// of the same length; a run of points in one column searches its spans once.
void surface_heights(SurfaceLookup& lookup, std::span<const std::array<double, 3>> points,
                     std::span<std::optional<double>> heights);

} // namespace quarn_sim::column_water
