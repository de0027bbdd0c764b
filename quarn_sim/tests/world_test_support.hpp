/*
 * Builds small worlds' parts from stone and air: bricks, a terrain setup, an occupancy grid and
 * body records. The brick makers fill a flat array of cells by index and turn it into a brick with
 * the revision they are given. add_box_body joins the parts, taking one volume through grid,
 * region body and record, and files the result in the world through WorldTestAccess. The order
 * inside it matters, because the volume is moved into the record at the end and the record needs
 * the body id that the region returns.
 */
#pragma once
// Small terrains and grids for the world's tests and benchmarks.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_voxel/testing/palette.hpp>
#include "world_test_access.hpp"

namespace quarn_sim::test_support {

// The makers below write this id into cells and setup_of passes the table from materials(), so the
// id has to be the one that table gives to stone.
inline constexpr quarn_voxel::MaterialId kStone = 1;

inline quarn_voxel::MaterialTable materials() {
    return quarn_voxel::test_palette::palette({quarn_voxel::test_palette::stone()});
}

/// A brick whose cells below `height` (y) are stone.
inline quarn_voxel::Brick layered_brick(std::uint32_t height, std::uint64_t revision) {
    // The array starts as air, so the loop has to write just the solid cells.
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    // A height of 3 fills the layers y = 0, 1 and 2. Height 0 leaves the whole brick air, and a
    // height at or above the brick's edge fills it completely.
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n)
        if (quarn_voxel::BrickLocalCell::from_index(n).y < height)
            cells[n] = kStone;
    return quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{revision}, false, false);
}

/// A brick of stone cells where x + y + z is even: no two solid cells touch by a face.
inline quarn_voxel::Brick checker_brick(std::uint64_t revision) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
        // A step through a face changes one coordinate by 1 and so flips the parity: (0,0,0) is
        // stone and (1,0,0) is air. Stone cells can still share an edge, as (0,0,0) and (1,1,0)
        // do.
        const auto c = quarn_voxel::BrickLocalCell::from_index(n);
        if ((c.x + c.y + c.z) % 2 == 0)
            cells[n] = kStone;
    }
    return quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{revision}, false, false);
}

// The bounds are fixed and not derived from the volume, so a terrain whose cells lie outside them
// needs a setup of its own.
inline TerrainSetup setup_of(quarn_voxel::Volume volume) {
    return TerrainSetup{std::move(volume), materials(), quarn_physics::PhysicsRegionSettings{},
                        CellBounds{{0, 0, 0}, {63, 63, 63}}, 0};
}

/// The record of a body volume filed under `entity`.
inline BodyRecord body_record(quarn_voxel::Volume volume, quarn_core::EntityId entity, BodyId body) {
    // Read before the volume is moved: the initialisers below run in order and the first one
    // empties the parameter.
    const quarn_core::VolumeId id = volume.id();
    return BodyRecord{.volume = std::move(volume),
                      .volume_id = id,
                      .entity = entity,
                      .rotation = {0, 0, 0, 1},
                      .position = {0, 0, 0},
                      .collider_revision = 1,
                      .body = body,
                      .cell_bounds = {},
                      .resolution = 1,
                      .fenced = 1,
                      .suspended = 0,
                      .linear_velocity = {},
                      .angular_velocity = {}};
}

/// A grid of `dims` whose first `count` cells at even (i, j, k) are solid: one greedy box each.
inline quarn_physics::OccupancyGrid isolated_cells(std::array<std::uint32_t, 3> dims, std::uint64_t count) {
    // The first factor is widened to 64 bits so that the whole product is computed in 64 bits and
    // large dims do not wrap.
    const std::uint64_t cells = std::uint64_t{dims[0]} * dims[1] * dims[2];
    std::vector<std::uint8_t> solid(cells, 0);
    std::vector<quarn_voxel::MaterialId> materials(cells, quarn_voxel::kAir);
    std::uint64_t placed = 0;
    // Steps of two leave an air cell between neighbours on each axis, so no two boxes can merge.
    // With dims 4, 4, 4 there is room for 8 cells, and a count of 3 takes (0,0,0), (2,0,0) and
    // (0,2,0). A count above the room ends with the loops, and fewer cells are placed.
    for (std::uint32_t k = 0; k < dims[2] && placed < count; k += 2)
        for (std::uint32_t j = 0; j < dims[1] && placed < count; j += 2)
            for (std::uint32_t i = 0; i < dims[0] && placed < count; i += 2, ++placed) {
                // x runs fastest, then y, then z. With dims 4, 4, 4 the cell (2,0,0) is index 2
                // and (0,2,0) is index 8.
                const std::uint64_t n = i + std::uint64_t{dims[0]} * (j + std::uint64_t{dims[1]} * k);
                solid[n] = 1;
                materials[n] = kStone;
            }
    return *quarn_physics::OccupancyGrid::from_parts({0, 0, 0}, dims, std::move(solid), std::move(materials));
}

/// A body of dims[0] × dims[1] × dims[2] cells at `at` (metres), its record and region body in
/// agreement.
inline void add_box_body(World& world, std::uint64_t entity, const std::array<std::uint32_t, 3>& dims,
                         const std::array<float, 3>& at) {
    // The volume id is derived from the entity, so entity 3 owns volume 103 and different entities
    // get different volumes. A test must not use such an id for another volume.
    quarn_voxel::Volume volume(VolumeId{100 + entity});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
        const auto c = quarn_voxel::BrickLocalCell::from_index(n);
        // The body is a single brick, so a dimension beyond the brick's edge is cut off there.
        if (c.x < dims[0] && c.y < dims[1] && c.z < dims[2])
            cells[n] = kStone;
    }
    volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false)).value();
    // The grid is taken from the same volume that goes into the record, which keeps collider and
    // cells alike. It has to be extracted here, before the volume is moved away.
    auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(volume);
    quarn_physics::RegionBodyDesc desc;
    desc.grid = std::move(grid->value());
    // With cells of 0.25 m, dims of 4, 2, 4 make a body of 1 by 0.5 by 1 metres.
    desc.cell_size = 0.25f;
    desc.translation = at;
    const BodyId body = WorldTestAccess::region(world).add_body(std::move(desc));
    const quarn_core::EntityId id = *quarn_core::EntityId::create(entity);
    BodyRecord record = body_record(std::move(volume), id, body);
    // body_record leaves the position at the origin. Without this line the record and the region
    // would disagree on where the body is.
    record.position = {at[0], at[1], at[2]};
    WorldTestAccess::insert_body(world, std::move(record));
}

} // namespace quarn_sim::test_support
