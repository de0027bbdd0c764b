#pragma once
// Climate of a natural arena per coarse cell: air temperature from a seeded gradient, noise and
// altitude, and moisture carried by a prevailing wind that takes water up over the ocean, rains
// it out on rising ground and is topped up near fresh water. One thread, pure in the seed.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarn_worldgen::climate {

/// A prevailing wind as one grid step.
struct Wind {
    std::int64_t dx = 0;
    std::int64_t dz = 0;
    friend constexpr bool operator==(const Wind&, const Wind&) = default;
};

/// The eight winds by index.
inline constexpr std::array<Wind, 8> kWinds = {{
    {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1},
}};

/// Inputs borrowed from the natural generator, per cell in row order (index z × side + x).
struct ClimateInput {
    /// Coarse ground in cells, after river carving.
    std::span<const double> terrain;
    /// 1 on ocean cells.
    std::span<const std::uint8_t> ocean;
    /// 1 on lake and river cells, never on ocean.
    std::span<const std::uint8_t> fresh_water;
    /// Distance to fresh water in coarse cells.
    std::span<const double> fresh_water_distance;
    std::uint64_t side = 0;
};

struct ClimateFields {
    /// Degrees Celsius.
    std::vector<double> temperature;
    /// 0..=1.
    std::vector<double> moisture;
    Wind wind;
};

/// The wind index of a seed, 0..=7.
std::uint32_t wind_index(std::uint64_t seed);

/// The gradient direction (gx, gz) divided by its length, a length below 1e−9 counting as 1e−9.
std::pair<double, double> normalised_gradient(double gx, double gz);

/// Both fields of every cell; empty fields for side 0.
ClimateFields build_climate(std::uint64_t seed, const ClimateInput& input);

} // namespace quarn_worldgen::climate
