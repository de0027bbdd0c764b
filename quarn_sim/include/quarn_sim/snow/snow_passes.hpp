#pragma once
// The two snow passes of the world's tick: the refresh pass, which picks the tiles to scan and
// re-fits their cohorts, and the footprint pass, which presses the tick's footsteps into the snow.
// Both take what they read as arguments and skip a terrain of fine cells.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_sim/footprint.hpp>
#include <quarn_sim/snow/snow.hpp>

namespace quarn_sim {

/// Tiles scanned per tick at most.
inline constexpr std::size_t kSnowTilesPerTick = 16;
/// Rings of tiles around each player that the candidate scan visits.
inline constexpr std::int32_t kSnowCandidateRings = 30;
/// Ticks between candidate scans while the players stay on their tiles.
inline constexpr std::uint64_t kSnowCandidateInterval = 60;

/// The water surface height (m) at a point (x, y, z in metres), or nothing where no water is.
/// An empty function stands for a world without a water frame.
using SnowWaterLookup = std::function<std::optional<double>(double x, double y, double z)>;

/// What the world keeps of the refresh pass between ticks.
struct SnowRefreshMemory {
    std::vector<SnowTile> candidates;   ///< nearest to the players first; may repeat
    std::vector<SnowTile> player_tiles; ///< of the last candidate scan
    std::uint64_t last_scan_tick = 0;
    /// Reused for the terrain's brick list every tick.
    std::vector<quarn_voxel::BrickCoord> bricks;
};

struct SnowRefreshReport {
    bool candidate_scan = false;
    std::size_t tiles_taken = 0;
};

/// One tick's refresh: queues unscanned tiles, runs the candidate scan around the players
/// (`players` are feet positions in metres, in key order) when due, queues the tiles of this
/// tick's changed terrain bricks and scans up to 16 due tiles.
SnowRefreshReport snow_refresh_pass(SnowState& snow, SnowRefreshMemory& memory, const quarn_voxel::Volume& terrain,
                                    std::span<const std::array<double, 3>> players,
                                    const quarn_voxel::GlobalCell& min_cell, const quarn_voxel::GlobalCell& max_cell,
                                    std::span<const quarn_voxel::BrickCoord> changed_bricks, std::uint64_t tick,
                                    const SnowWaterLookup& water);

/// Presses each footstep whose foot rests within 0.045 m of a solid cell's top, not under water,
/// on a loaded brick. Returns the number of marks made.
std::size_t snow_footprint_pass(SnowState& snow, const quarn_voxel::Volume& terrain,
                                std::span<const Footprint> steps, std::uint64_t tick, const SnowWaterLookup& water);

} // namespace quarn_sim
