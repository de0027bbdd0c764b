#pragma once
// Small in-memory terrains for the render bridge's tests.

#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window::bridge_fixture {

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;
using quarn_voxel::Volume;

inline constexpr MaterialId kStone = 3;
inline constexpr MaterialId kGlow = 7;

inline Volume empty_volume(std::uint8_t cell_size_code = 0) {
    return Volume(quarn_core::VolumeId{1}, std::nullopt, cell_size_code);
}

/// Writes `material` into every listed cell through the volume's own edit path (new revisions).
inline void set_cells(Volume& volume, std::initializer_list<GlobalCell> cells, MaterialId material) {
    quarn_voxel::EditPlan plan(volume.id());
    for (const GlobalCell& c : cells)
        plan.push(c, material);
    ASSERT_TRUE(volume.apply_edit_plan(plan).has_value());
}

/// Fills the inclusive cell box with `material`.
inline void fill_cells(Volume& volume, GlobalCell lo, GlobalCell hi, MaterialId material) {
    quarn_voxel::EditPlan plan(volume.id());
    for (std::int64_t z = lo.z; z <= hi.z; ++z)
        for (std::int64_t y = lo.y; y <= hi.y; ++y)
            for (std::int64_t x = lo.x; x <= hi.x; ++x)
                plan.push({x, y, z}, material);
    ASSERT_TRUE(volume.apply_edit_plan(plan).has_value());
}

/// Stores a brick of one material.
inline void put_uniform(Volume& volume, BrickCoord b, MaterialId material, std::uint64_t revision = 1) {
    ASSERT_TRUE(volume.insert_brick(b, quarn_voxel::Brick::uniform(material, quarn_voxel::Revision{revision})));
}

/// A brick with a 2x2x2 block of stone at its low corner: meshes with triangles.
inline void put_block(Volume& volume, BrickCoord b) {
    const GlobalCell c{b.x * 32, b.y * 32, b.z * 32};
    fill_cells(volume, c, {c.x + 1, c.y + 1, c.z + 1}, kStone);
}

} // namespace quarn_client::window::bridge_fixture
