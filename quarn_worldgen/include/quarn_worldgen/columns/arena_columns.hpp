#pragma once
// The column map: per-column planes of a generated arena and the queries ecology reads them by.

#include <cstdint>
#include <vector>

#include <quarn_worldgen/columns/plane.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace quarn_worldgen::columns {

/// Heights in cells of 0.25 m above the world floor; the sea level of a map without a water plane.
inline constexpr std::uint16_t kSeaLevel = 128;
/// No water is reported within this many columns of the arena edge.
inline constexpr std::int64_t kDryEdgeColumns = 32;

/// A spring of the natural generator.
struct Spring {
    std::int64_t x = 0; ///< column
    std::int64_t y = 0; ///< height in cells
    std::int64_t z = 0; ///< row
    float discharge = 0.0f;
    friend constexpr bool operator==(const Spring&, const Spring&) = default;
};

/// A sink of the natural generator.
struct Sink {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    friend constexpr bool operator==(const Sink&, const Sink&) = default;
};

/// A generated arena, one entry per column in every present plane, column (x, z) at index
/// z × side + x. Built once by `generate` and never changed afterwards.
struct ArenaColumns {
    /// Columns per edge, the request's size.
    std::uint32_t side = 0;
    std::uint64_t seed = 0;
    /// Surface height in cells above the world floor.
    Plane<std::uint16_t> heights;
    /// `TerrainClass` bytes, never above 12.
    Plane<std::uint8_t> classes;
    /// Wetland strength, 255 fully wetland.
    Plane<std::uint8_t> wetland;
    /// Moisture, 0..255 for 0..1.
    Plane<std::uint8_t> moisture;
    /// Degrees Celsius = byte / 3.1875 − 30.
    Plane<std::uint8_t> temperatures;
    /// Distance to fresh water in columns, at most 255.
    Plane<std::uint8_t> water_distance;
    /// Water surface height in cells, 0 dry; empty when the map has no water plane and the sea
    /// level rule applies.
    Plane<std::uint16_t> water_levels;
    std::vector<Spring> springs;
    std::vector<Sink> sinks;
    /// Bit c set when the natural generator's coverage stamped class c.
    std::uint16_t class_mask = 0;
    /// The map carries its own water and climate (the natural generator and the gallery).
    bool mapped_water = false;
    /// The map is the class gallery's showcase layout.
    bool gallery_layout = false;

    /// The plane index of a column, each coordinate clamped into 0..=side − 1.
    std::size_t clamped_index(std::int64_t x, std::int64_t z) const;

    /// Water surface height in cells, 0 for none: 0 within 32 columns of any edge; else the
    /// water plane, or without one 128 where the ground lies below 128.
    std::uint16_t water_level_at(std::int64_t x, std::int64_t z) const;
    /// Water level minus ground height, never negative.
    std::int32_t water_depth_at(std::int64_t x, std::int64_t z) const;
    /// Whether the ground lies below the water level.
    bool is_submerged(std::int64_t x, std::int64_t z) const;
    TerrainClass class_at(std::int64_t x, std::int64_t z) const;
    std::uint8_t moisture_at(std::int64_t x, std::int64_t z) const;
    /// Degrees Celsius.
    double temperature_at(std::int64_t x, std::int64_t z) const;

    friend bool operator==(const ArenaColumns&, const ArenaColumns&) = default;
};

/// Degrees Celsius of a temperature byte.
constexpr double temperature_from_byte(std::uint8_t byte) { return static_cast<double>(byte) / 3.1875 - 30.0; }

} // namespace quarn_worldgen::columns
