#pragma once
// Levels of detail of the terrain bricks: distant bricks are meshed at stride 2 or 4. Hysteresis
// bands around the thresholds and a per-pass budget on level changes of bricks whose mesh would
// otherwise be reused keep the levels from flickering.

#include <array>
#include <cstdint>
#include <span>

#include <quarn_client/window/bridge/terrain_view.hpp>

namespace quarn_client::window {

/// Level changes of otherwise current bricks allowed per pass.
inline constexpr int kLodChangeBudget = 24;

/// Whether `QUARN_NO_TERRAIN_LOD` is present (any value, empty included); read once per process.
bool terrain_lod_disabled();

/// What the planner reads besides the brick; `lod_off` forces level 0 (the switch above, or a
/// test's choice).
struct LodInputs {
    std::array<double, 3> viewer{};
    const BrickSet& edited;
    const ChunkMeshCache& cache;
    const Volume& volume;
    bool lod_off = false;
    /// What changed since the stamp most entries were verified at, to spare token checks; none:
    /// every token is checked.
    const BrickChanges* changes = nullptr;
};

/// The level for `b`, spending one unit of `budget` when a current cached brick changes level.
std::uint8_t choose_chunk_lod(const BrickCoord& b, const LodInputs& in, int& budget);
/// The same with the cache's entry for `b` already found (nullptr: none).
std::uint8_t choose_chunk_lod(const BrickCoord& b, const LodInputs& in, const ChunkMeshEntry* entry, int& budget);

/// The plan over the sorted view list, nearest first, so the budget goes to the nearest bricks.
LevelPlan plan_chunk_lods(std::span<const BrickCoord> sorted, const LodInputs& in, int& budget);

} // namespace quarn_client::window
