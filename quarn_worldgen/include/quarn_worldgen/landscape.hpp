#pragma once
// The landform made hydrologically sound: oversized depressions breached, the surface eroded,
// and water routed into lakes and rivers. Deterministic in the seed whatever the thread count:
// only the landform's cells are computed on other threads.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <quarn_worldgen/columns/worldgen_error.hpp>
#include <quarn_worldgen/hydrology.hpp>
#include <quarn_worldgen/landform.hpp>

namespace quarn_worldgen::landscape {

/// The sea level in sixteenths of a cell.
inline constexpr std::int32_t kSeaLevelSixteenths = 2048;

struct Landscape {
    /// Cells per grid cell after breaching and erosion, row order.
    std::vector<double> heights;
    std::vector<double> uplift;
    landform::CoastFlags coasts{};
    /// Drainage of the final heights.
    hydrology::Drainage drainage;
    std::uint32_t side = 0;
    std::uint64_t seed = 0;
};

/// The drainage thresholds of a grid of `cells` cells.
hydrology::DrainageParams drainage_params(std::uint64_t cells);

/// Lowers every height to its breached quantised value / 16 where that is lower; never raises,
/// and a height that is not a number stays.
void snap_heights(std::span<double> heights, std::span<const std::int32_t> breached);

/// The landscape of an arena of `size` columns per edge on a grid of size / 4, its landform
/// filled by the machine's available parallelism. Fails with `ArenaSize` when the size is below
/// 128, above 4096 or not a multiple of 4.
std::expected<Landscape, columns::WorldgenError> build_landscape(std::uint64_t seed, std::uint32_t size);
/// As above with the landform on `parallelism` threads; the same landscape for every count.
std::expected<Landscape, columns::WorldgenError> build_landscape(std::uint64_t seed, std::uint32_t size,
                                                                 std::uint32_t parallelism);

} // namespace quarn_worldgen::landscape
