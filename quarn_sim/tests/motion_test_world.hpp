#pragma once
// Worlds for the motion tests: a flat stone floor, a ladder column, and players standing on it.

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "world_test_support.hpp"

namespace quarn_sim::motion_support {

namespace support = quarn_sim::test_support;

inline constexpr quarn_voxel::MaterialId kLadder = 2;
/// The floor's top: 16 stone cells of 0.25 m.
inline constexpr double kFloorTop = 4.0;
inline constexpr float kTickDt = 1.0f / 60.0f;

inline quarn_voxel::MaterialTable ladder_materials() {
    namespace tp = quarn_voxel::test_palette;
    return tp::palette({tp::stone(), {.id = kLadder, .name = "ladder", .density_kg_m3 = 600, .flags = 1 | 8}});
}

/// Bricks x, z in 0..2: stone below y = 4 m, air bricks above up to 16 m; every brick resident,
/// so a window anywhere over the floor can be cut. `edit` changes the floor brick's cells.
template <typename Edit>
World floor_world(Edit&& edit, const std::array<double, 3>& origin = {0, 0, 0}) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    for (std::int64_t x = 0; x <= 2; ++x)
        for (std::int64_t z = 0; z <= 2; ++z) {
            std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
            for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
                const auto c = quarn_voxel::BrickLocalCell::from_index(n);
                if (c.y < 16)
                    cells[n] = support::kStone;
                edit(quarn_voxel::GlobalCell{x * 32 + c.x, c.y, z * 32 + c.z}, cells[n]);
            }
            EXPECT_TRUE(volume.insert_brick(
                {x, 0, z}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{2}, false, false)));
            EXPECT_TRUE(volume.insert_brick({x, 1, z}, quarn_voxel::Brick::uniform(quarn_voxel::kAir,
                                                                                     quarn_voxel::Revision{2})));
        }
    TerrainSetup setup = support::setup_of(std::move(volume));
    setup.materials = ladder_materials();
    auto world = build_world_and_collision(std::move(setup), false, origin, 1);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

inline World floor_world() {
    return floor_world([](const quarn_voxel::GlobalCell&, quarn_voxel::MaterialId&) {});
}

/// A player standing on the floor at (x, z), looking along +x.
inline WorldPlayer standing_player(double x, double z) {
    WorldPlayer player = player_at({x, kFloorTop, z});
    player.motor.grounded = 1;
    player.saved_motor = player.motor;
    player.input.view = {1.0f, 0.0f, 0.0f};
    return player;
}

inline quarn_core::PlayerInput walk_input(float forward, std::uint8_t buttons = 0) {
    return quarn_core::PlayerInput{{0.0f, 0.0f, forward}, {1.0f, 0.0f, 0.0f}, {buttons, 0, 0, 0}};
}

inline const WaterSampleQuery& no_water() {
    static const WaterSampleQuery query = water_sample_query({});
    return query;
}

inline const GripQuery& full_grip() {
    static const GripQuery query = ground_grip_query(nullptr, false);
    return query;
}

} // namespace quarn_sim::motion_support
