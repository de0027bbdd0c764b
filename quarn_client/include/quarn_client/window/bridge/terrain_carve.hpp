#pragma once
// The rebuild worker's two routines on its private copy of the terrain: carving the player's
// recent cuts as balls of air so a cut shows before the server confirms it, and the glow cubes
// of emissive cells around the viewer.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_client/window/bridge/terrain_view.hpp>
#include <quarn_render/cube_instance.hpp>

namespace quarn_client::window {

/// Largest carve radius, cells.
inline constexpr std::int64_t kMaxCarveRadius = 8;
/// Glow cubes per brick at most.
inline constexpr std::size_t kMaxGlowCubesPerBrick = 64;

/// Prunes `edits` (keeping order) to the notes in force at `now` whose cell does not read as air,
/// then carves a ball of air (radius clamped to 0..8) for each into `volume`. Returns every brick
/// a carve wrote to and its 26 neighbours; a plan the volume refuses carves and marks nothing.
BrickSet carve_recent_edits(Volume& volume, std::vector<RecentEdit>& edits, InteractiveClock::time_point now);

struct GlowCubeEntry {
    std::uint64_t revision = 0;
    std::vector<quarn_render::CubeInstance> cubes;
};
/// The glow cubes of each brick of the last view list, by the revision they were found at.
using GlowCubeCache = std::unordered_map<BrickCoord, GlowCubeEntry, BrickCoordHash>;

/// One 0.25 m cube per emissive cell (at most 64 per brick, z, y, x order) of the bricks in view
/// around `viewer`. Without any emissive flag: nothing, the cache untouched. Uniform bricks never
/// glow; carved bricks are scanned every time and never cached.
std::vector<quarn_render::CubeInstance> terrain_glow_cubes(GlowCubeCache& cache, const Volume& volume,
                                                           const std::array<double, 3>& viewer,
                                                           std::span<const std::uint8_t> emissive,
                                                           const BrickSet& carved);

} // namespace quarn_client::window
