#pragma once
// The large shapes of a natural arena on a grid of one cell per 4 × 4 columns, drawn from the
// seed alone: one or two coasts along arena edges, a raised rim along the other edges, one to
// three mountain ranges, rolling hills and small roughness.

#include <array>
#include <cstdint>
#include <vector>

namespace quarn_worldgen::landform {

/// Edge 0 is z = 0, edge 1 z = n, edge 2 x = 0, edge 3 x = n.
using CoastFlags = std::array<bool, 4>;

inline constexpr std::size_t kRangePoints = 6;

/// A mountain range: a bent line of six points in normalised coordinates (each within
/// 0.08..=0.92), a normalised width and a peak height in cells.
struct MountainRange {
    std::array<std::array<double, 2>, kRangePoints> points{};
    double width = 0.0;
    double peak = 0.0;
};

struct Landform {
    /// Cells, 2..=440, row order (index z × side + x).
    std::vector<double> heights;
    /// How strongly each cell belongs to a mountain range, 0 or more.
    std::vector<double> uplift;
    /// At least one is set.
    CoastFlags coasts{};
    std::uint32_t side = 0;
};

/// (mix64(k) >> 11) × 2^−53, in [0, 1).
double unit(std::uint64_t k);
/// The range draw c of seed s: unit of mix64(mix64(c) ^ (s ^ 0x4c10)).
double range_unit(std::uint64_t seed, std::uint64_t c);

/// The coast edges of a seed.
CoastFlags landform_coasts(std::uint64_t seed);
/// The one to three ranges of a seed.
std::vector<MountainRange> landform_ranges(std::uint64_t seed);

/// What the per-cell formula yields, with the edge terms it was built from.
struct LandformCell {
    double height = 0.0;
    double uplift = 0.0;
    double land = 0.0;           ///< A, the smallest land factor of the coast edges
    double rim = 0.0;            ///< the largest rim factor of the other edges
    double coast_distance = 0.0; ///< Dc, normalised
};

/// The per-cell formula at cell (x, z) of a grid of side n, for the given coasts and ranges.
LandformCell landform_cell(std::uint64_t seed, std::uint32_t n, const CoastFlags& coasts,
                           const std::vector<MountainRange>& ranges, std::uint32_t x, std::uint32_t z);

/// The landform of a seed on a grid of side n, its rows filled by the machine's available
/// parallelism.
Landform build_landform(std::uint64_t seed, std::uint32_t n);
/// As above on `parallelism` threads (0 counts as 1, at most 16); the same landform for every count.
Landform build_landform(std::uint64_t seed, std::uint32_t n, std::uint32_t parallelism);

} // namespace quarn_worldgen::landform
