#pragma once
// Voxel data as instances of the shared unit cube: the solid cells of a volume near a point with
// a face open to air or to a missing brick, merged into axis-aligned boxes and cached per brick
// by the revisions of the brick and its six face neighbours; and the cut of a cube list to the
// box around the viewer.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_client/window/bridge/terrain_view.hpp>
#include <quarn_render/cube_instance.hpp>

namespace quarn_client::window {

struct BrickCubeEntry {
    std::uint64_t neighbourhood = 0;
    std::vector<quarn_render::CubeInstance> cubes;
};
using BrickCubeCache = std::unordered_map<BrickCoord, BrickCubeEntry, BrickCoordHash>;

/// Buffers reused from brick to brick, and the per-brick cache of a caller that keeps it.
struct CubeScratch {
    /// One brick's materials, x + 32y + 1024z.
    std::vector<std::uint16_t> cells;
    /// One brick with a one-cell border, (z + 1)·1156 + (y + 1)·34 + (x + 1); 1 = solid.
    std::vector<std::uint8_t> solid;
    BrickCubeCache cache;
};

CubeScratch new_cube_scratch();

/// True only for a brick stored as one material other than air.
bool brick_is_uniform_solid(const Volume& volume, const BrickCoord& coord);

/// The boxes over the exposed solid cells of the cell window around `point` (metres), brick by
/// brick in z, y, x order; bricks in `fresh` are built and left out of the cache. The cache is
/// trimmed to the visited bricks. Reads the process-wide view distance.
std::vector<quarn_render::CubeInstance> volume_cube_instances(const Volume& volume, const std::array<double, 3>& point,
                                                              CubeScratch& scratch, const BrickSet& fresh);
/// The same with the view distance given, metres.
std::vector<quarn_render::CubeInstance> volume_cube_instances(const Volume& volume, const std::array<double, 3>& point,
                                                              CubeScratch& scratch, const BrickSet& fresh,
                                                              float view_distance_m);

/// volume_cube_instances with a fresh scratch: nothing kept between calls.
std::vector<quarn_render::CubeInstance> build_model_face_instances(const Volume& volume,
                                                                   const std::array<double, 3>& point);

/// Each cube's axis-aligned extent (rotation ignored) cut to x, z within the view distance of `p`
/// and y from 96 m below to 32 m above; a cube left with no volume (touching at a face) is dropped.
std::vector<quarn_render::CubeInstance> clip_cubes_to_view(std::span<const quarn_render::CubeInstance> cubes,
                                                           const std::array<double, 3>& p);
std::vector<quarn_render::CubeInstance> clip_cubes_to_view(std::span<const quarn_render::CubeInstance> cubes,
                                                           const std::array<double, 3>& p, float view_distance_m);

} // namespace quarn_client::window
