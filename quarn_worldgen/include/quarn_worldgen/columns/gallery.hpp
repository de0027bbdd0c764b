#pragma once
// The gallery: thirteen square showcase regions, one per terrain class, on a four-by-four grid;
// every column belongs to its nearest region and is shaped by that region's class.

#include <cstdint>
#include <span>
#include <vector>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace quarn_worldgen::columns::gallery {

/// A region covering x0 ≤ x < x1 and z0 ≤ z < z1.
struct Region {
    std::int64_t x0 = 0;
    std::int64_t z0 = 0;
    std::int64_t x1 = 0;
    std::int64_t z1 = 0;
    TerrainClass terrain = TerrainClass::Meadow;
    friend constexpr bool operator==(const Region&, const Region&) = default;
};

/// The grid step b = (side − 80) / 4; regions are b − 24 columns wide, 24 apart, 52 from the edge.
std::int64_t grid_step(std::uint32_t side);

/// The thirteen regions for `side`, in list order. On sides 128 and 160 their widths are negative;
/// the formulas stay finite there.
std::vector<Region> gallery_regions(std::uint32_t side);

/// The index of the region nearest to column (x, z); the earlier region on a tie.
std::size_t nearest_region(std::span<const Region> regions, std::int64_t x, std::int64_t z);

/// The gallery's noise at one column and the shaping inputs that depend on it.
struct ShapeInputs {
    double u = 0.0;      ///< relative position in the region along x, 0..=1
    double v = 0.0;      ///< relative position along z, 0..=1
    double width = 0.0;  ///< x1 − x0
    double base = 0.0;   ///< fractal field 0x6a01
    double hills = 0.0;  ///< fractal field 0x6a02
    double wetness = 0.0; ///< the smoothed marsh wetness from field 0x6a03, 0..=1
    double ripples = 0.0; ///< fractal field 0x6a04
};

/// One shaped column before rounding.
struct ShapedColumn {
    double height = 0.0;
    std::uint16_t water_level = 0;
    double water_distance = 255.0;
    std::uint8_t wetland = 0;
};

/// The shape of a column of a region of class `terrain`.
ShapedColumn shape_column(TerrainClass terrain, const ShapeInputs& in);

/// The class's temperature byte and base moisture.
std::uint8_t class_temperature(TerrainClass terrain);
double class_base_moisture(TerrainClass terrain);

/// The gallery of a validated request, on the calling thread. Cannot fail.
ArenaColumns generate_gallery(const ArenaSpec& spec);

} // namespace quarn_worldgen::columns::gallery
