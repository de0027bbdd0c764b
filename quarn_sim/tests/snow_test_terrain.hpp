#pragma once
// Small terrains for the snow tests: bricks whose low cells are solid, and a cell writer.

#include <cstdint>
#include <vector>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim::snow_test {

inline constexpr quarn_voxel::MaterialId kRock = 1;
inline constexpr quarn_core::VolumeId kTerrainId{1};

/// A brick whose cells with local y <= top are rock (top -1: all air, 31: all rock).
inline quarn_voxel::Brick layer_brick(int top, std::uint64_t revision) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        if (static_cast<int>((i >> 5) & 31) <= top)
            cells[i] = kRock;
    return quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{revision}, false, false);
}

/// Brick columns 0..bricks_x-1 × 0..bricks_z-1, each of brick 0 with rock up to cell y
/// `ground_y` (0..30) and an air brick 1 above.
inline quarn_voxel::Volume flat_terrain(int bricks_x, int bricks_z, int ground_y) {
    quarn_voxel::Volume volume(kTerrainId);
    for (int bx = 0; bx < bricks_x; ++bx)
        for (int bz = 0; bz < bricks_z; ++bz) {
            (void)volume.insert_brick({bx, 0, bz}, layer_brick(ground_y, 3));
            (void)volume.insert_brick({bx, 1, bz}, layer_brick(-1, 3));
        }
    return volume;
}

/// The world cells of flat_terrain: x and z over the bricks, y over both layers.
inline quarn_voxel::GlobalCell terrain_max(int bricks_x, int bricks_z) {
    return {bricks_x * 32 - 1, 63, bricks_z * 32 - 1};
}

inline void write_cells(quarn_voxel::Volume& volume, const std::vector<quarn_voxel::GlobalCell>& cells,
                        quarn_voxel::MaterialId material) {
    quarn_voxel::EditPlan plan(volume.id());
    for (const auto& cell : cells)
        plan.push(cell, material);
    (void)volume.apply_edit_plan(plan);
}

} // namespace quarn_sim::snow_test
