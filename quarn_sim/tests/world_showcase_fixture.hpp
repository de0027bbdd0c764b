/*
 * Gives tests a small terrain that comes out the same on each run, and requests that edit single
 * cells of it. The terrain is filled cell by cell from ground_top() and joined with its materials
 * and bounds; showcase_setup() then turns it into the setup that World::start takes. Requests from
 * one_cell_edit() are meant for the world once it has started.
 */
#pragma once
// A world like the ecology showcase's: 2 x 3 x 2 bricks of dirt under a grass top at
// h = 4 + floor(x / 24) + floor(z / 32), started with the showcase's configuration.

#include <cstdint>
#include <utility>
#include <vector>

#include <quarn_sim/intent/brush.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_voxel/testing/palette.hpp>

namespace quarn_sim::showcase_fixture {

inline constexpr quarn_voxel::MaterialId kDirt = 2;
inline constexpr quarn_voxel::MaterialId kGrass = 104;

// Integer division rounds toward zero, so this is a floor only for x and z of 0 or more. Over the
// terrain it runs from 4 to 7: at (63, 63) it is 4 + 2 + 1.
inline std::int64_t ground_top(std::int64_t x, std::int64_t z) { return 4 + x / 24 + z / 32; }

inline quarn_voxel::MaterialTable showcase_materials() {
    return quarn_voxel::test_palette::palette({{.id = kDirt, .name = "dirt", .density_kg_m3 = 1500},
                                            {.id = kGrass, .name = "grass.v04", .density_kg_m3 = 1400}});
}

inline TerrainSetup showcase_terrain() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    for (std::int64_t bx = 0; bx < 2; ++bx)
        for (std::int64_t by = 0; by < 3; ++by)
            for (std::int64_t bz = 0; bz < 2; ++bz) {
                std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
                for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
                    const auto c = quarn_voxel::BrickLocalCell::from_index(n);
                    const std::int64_t x = bx * 32 + c.x, y = by * 32 + c.y, z = bz * 32 + c.z;
                    const std::int64_t h = ground_top(x, z);
                    // The cell at h itself is grass, so a column has h + 1 solid cells. As h is at
                    // most 7, the brick layers 1 and 2 are all air, yet they are still inserted as
                    // bricks.
                    cells[n] = y < h ? kDirt : (y == h ? kGrass : quarn_voxel::kAir);
                }
                (void)volume.insert_brick({bx, by, bz},
                                          quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false));
            }
    quarn_physics::PhysicsRegionSettings physics{};
    // The bounds name the last cell, not one past it: 2 * 32 - 1 = 63 and 3 * 32 - 1 = 95.
    return TerrainSetup{std::move(volume), showcase_materials(), physics, CellBounds{{0, 0, 0}, {63, 95, 63}}, 0};
}

inline WorldSetup showcase_setup() { return showcase_world_setup(showcase_terrain()); }

/// A one-cell terrain edit of `kind` at `cell`, as the showcase submits for every grown cell; a
/// fill puts dirt.
inline IntentRequest one_cell_edit(std::uint64_t id, std::uint16_t kind, quarn_voxel::GlobalCell cell) {
    IntentRequest request;
    request.id = quarn_core::RequestId{id};
    request.payload = IntentPayload{kind, kind == kIntentFill ? kDirt : quarn_voxel::kAir, {}};
    // Anchors count 256 units to a cell, and the added 128 puts the anchor at the cell's centre:
    // cell 5 gives 1408.
    request.anchor = *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 0);
    return request;
}

} // namespace quarn_sim::showcase_fixture
