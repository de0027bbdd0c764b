#pragma once
// Terrain-like test volumes: a height-field surface of three materials (grass, dirt, stone),
// continuous across bricks, with a tunnel below it and a floating ledge above it in every brick.

#include <cmath>
#include <cstdint>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_mesh_test {

using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::MaterialId;
using quarn_voxel::Revision;
using quarn_voxel::Volume;

inline std::int64_t terrain_height(std::int64_t x, std::int64_t z) {
    const double fx = static_cast<double>(x), fz = static_cast<double>(z);
    return static_cast<std::int64_t>(std::lround(16.0 + 3.0 * std::sin(fx * 0.09) + 2.5 * std::cos(fz * 0.07)));
}

inline std::int64_t floor_mod(std::int64_t v, std::int64_t m) { return ((v % m) + m) % m; }

inline MaterialId terrain_material(std::int64_t x, std::int64_t y, std::int64_t z) {
    const std::int64_t h = terrain_height(x, z);
    const std::int64_t lx = floor_mod(x, 32), lz = floor_mod(z, 32);
    if (y == h + 4 && lx >= 4 && lx < 12 && lz >= 20 && lz < 26)
        return 1;  // a floating ledge: an overhang over the surface
    if (y > h)
        return 0;
    if (y >= h - 7 && y <= h - 5 && lz >= 8 && lz < 12)
        return 0;  // a tunnel under the surface
    if (y == h)
        return 3;  // grass
    return y >= h - 3 ? 2 : 1;  // dirt over stone
}

inline Brick terrain_brick(const BrickCoord& c, std::uint64_t revision) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t y = 0; y < 32; ++y)
            for (std::int64_t x = 0; x < 32; ++x)
                cells[static_cast<std::size_t>(x + 32 * y + 1024 * z)] =
                    terrain_material(c.x * 32 + x, c.y * 32 + y, c.z * 32 + z);
    return Brick::from_cells_paletted(cells, Revision{revision}, false);
}

/// Bricks from `min` to `max` (inclusive) filled with the terrain.
inline Volume terrain_volume(BrickCoord min, BrickCoord max) {
    Volume volume(quarn_core::VolumeId{7});
    std::uint64_t revision = 1;
    for (std::int64_t z = min.z; z <= max.z; ++z)
        for (std::int64_t y = min.y; y <= max.y; ++y)
            for (std::int64_t x = min.x; x <= max.x; ++x)
                (void)volume.insert_brick({x, y, z}, terrain_brick({x, y, z}, revision++));
    return volume;
}

} // namespace quarn_mesh_test
