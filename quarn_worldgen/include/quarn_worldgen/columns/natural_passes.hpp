#pragma once
// The two full-resolution passes of the natural generator, each on parallel bands of rows:
// sampling the coarse fields into column planes with detail noise on the ground, and
// classifying every column into a terrain class from its climate and relief.

#include <cstdint>
#include <span>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace quarn_worldgen::columns::natural {

/// The coarse fields the sampling pass interpolates, one value per coarse cell (i, j) at index
/// j × side + i.
struct CoarseFields {
    /// Ground in cells.
    std::span<const double> coarse_terrain;
    /// Water surface in cells, 0 where the cell holds none.
    std::span<const double> coarse_water;
    /// Degrees Celsius.
    std::span<const double> coarse_temperature;
    /// 0..=1.
    std::span<const double> coarse_moisture;
    /// Distance to the nearest lake or river cell, in coarse cells.
    std::span<const double> fresh_water_distance;
    /// Coarse cells per edge.
    std::uint64_t side = 0;
};

/// The planes the sampling pass fills, side × side entries each.
struct SampledPlanes {
    std::span<std::uint16_t> heights;
    std::span<std::uint16_t> water_levels;
    std::span<std::uint8_t> moisture;
    std::span<std::uint8_t> temperatures;
    std::span<std::uint8_t> water_distance;
};

/// Interpolates the coarse fields to every column of an arena of `side` columns; water is kept
/// only for lo ≤ x, z < hi. Returns when every band is written.
void sample_columns(const SampledPlanes& planes, std::uint64_t rows_per_band, std::uint64_t side,
                    const CoarseFields& coarse, std::uint64_t seed, std::uint64_t lo, std::uint64_t hi);

/// What decides the class of one column.
struct ClassReading {
    std::int32_t height = 0;
    /// The column's water level; read only for interior columns.
    std::int32_t water_level = 0;
    /// 32 ≤ x, z < side − 32.
    bool interior = false;
    /// Cells of height per column.
    double slope = 0.0;
    /// R: the deciding temperature in °C.
    double temperature = 0.0;
    /// N: the deciding moisture fraction.
    double moisture = 0.0;
    /// B: the pine region noise.
    double pine = 0.0;
    /// Distance to fresh water in columns.
    std::int32_t water_distance = 0;
};

/// The class of a reading: submerged interior columns are `Ocean` or `Riparian`, dry ones take
/// the first row of the dry decision list that holds.
TerrainClass classify_reading(const ClassReading& reading);

/// The slope 0.25 × the larger height difference of the neighbours two columns away along x and
/// along z, neighbours clamped into the map.
double column_slope(const ArenaColumns& map, std::int64_t x, std::int64_t z);

/// Writes every column's class and wetland byte (255 on `Swamp`) into the two planes.
void classify_columns(const ArenaColumns& map, std::span<std::uint8_t> classes, std::span<std::uint8_t> wetland,
                      std::uint64_t rows_per_band, std::uint64_t side, std::uint64_t seed);

/// The typical temperature and moisture bytes of a class.
std::uint8_t class_target_temperature(TerrainClass terrain);
std::uint8_t class_target_moisture(TerrainClass terrain);

} // namespace quarn_worldgen::columns::natural
