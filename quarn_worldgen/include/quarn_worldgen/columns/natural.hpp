#pragma once
// The natural generator: sea, lakes, rivers, a climate and all thirteen terrain classes. A
// coarse landscape of one cell per 4 × 4 columns is shaped and drained first, its rivers carved
// and its climate computed; the columns are then sampled from it and classified on parallel
// bands.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/worldgen_error.hpp>
#include <quarn_worldgen/hydrology.hpp>
#include <quarn_worldgen/landform.hpp>

namespace quarn_worldgen::columns {

/// The natural terrain of a validated request; reads only its seed and size. Bands follow the
/// machine's available parallelism. Passes on the landscape's `ArenaSize`.
std::expected<ArenaColumns, WorldgenError> generate_natural(const ArenaSpec& spec);

/// As `generate_natural` with min(parallelism, 16) bands (0 counts as 1); the map is the same
/// for every parallelism.
std::expected<ArenaColumns, WorldgenError> generate_natural(const ArenaSpec& spec, std::uint32_t parallelism);

} // namespace quarn_worldgen::columns

namespace quarn_worldgen::columns::natural {

/// A distance that no fresh water is nearer than: the chamfer's value outside the grid.
inline constexpr std::int32_t kFarChamfer = 1 << 28;

/// One river cell's channel.
struct RiverProfile {
    double radius = 0.0;  ///< ρ, coarse cells
    double depth = 0.0;   ///< δ, cells
    double slope = 0.0;   ///< at least 0.002
    double water = 0.0;   ///< w, the water depth
    double surface = 0.0; ///< s, the water surface
};

/// The channel of a river cell of accumulation A and surface h0 (cells) whose receiver's surface
/// is `receiver_surface`, `diagonal` when the receiver shares neither row nor column.
RiverProfile river_profile(std::uint32_t accumulation, double h0, double receiver_surface, bool diagonal);

/// The coarse working fields of the natural generator, per coarse cell in row order.
struct CoarseStage {
    std::vector<double> terrain;
    std::vector<double> water;
    std::vector<std::uint8_t> ocean;
    std::vector<std::uint8_t> river;
    std::vector<std::uint8_t> fresh_water;
    std::vector<double> fresh_water_distance;
    std::uint64_t side = 0;
};

/// Ground and water of a drainage (lake levels, 128 on the sea), its rivers carved into the ground,
/// the masks and the distance to fresh water.
CoarseStage build_coarse_stage(const hydrology::Drainage& drainage);

/// Carves every river cell of `drainage` into `terrain` and marks river cells and their water
/// surface; sea cells are never touched.
void carve_rivers(const hydrology::Drainage& drainage, std::span<double> terrain, std::span<double> water,
                  std::span<std::uint8_t> river);

/// The two-pass 3-4 chamfer distance to the cells of `mask` (0 there, 2^28 outside the grid),
/// divided by 3: coarse cells.
std::vector<double> chamfer_distance(std::span<const std::uint8_t> mask, std::uint64_t side);

/// Raises the dry neighbours of every column under water standing at 130 cells or more to that
/// level, rows and columns 1..=side − 2.
void raise_lake_rims(std::span<std::uint16_t> heights, std::span<const std::uint16_t> water_levels,
                     std::uint64_t side);

/// One spring per river main stem whose head lies well inside the map.
std::vector<Spring> place_springs(const ArenaColumns& map,
                                  std::span<const std::pair<std::uint32_t, std::uint64_t>> catchments,
                                  std::uint64_t coarse_side);

/// Sinks in the sea along each coast line 36 columns in, spread evenly over its candidates.
std::vector<Sink> place_sinks(const ArenaColumns& map, std::span<const Spring> springs,
                              const landform::CoastFlags& coasts);

} // namespace quarn_worldgen::columns::natural
