/*
 * Builds a fixed demonstration scene: dirt terrain with a grass top, 64 by 96 by 64 cells, holding
 * one tree and one grass patch. A single pass over the cells fills both the terrain bricks and the
 * soil values of the surface. Planting reads that terrain and those inputs, so it follows the
 * pass, and the parts are moved into the returned scene last.
 */
#include <brimlet/ecology_scene.hpp>

#include <vector>

#include <brimlet/game.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_ecology/core/showcase_species.hpp>
#include <quarn_sim/body_record.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

namespace brimlet::ecology_scene {

namespace {

using quarn_ecology::core::EcologyConfig;
using quarn_voxel::MaterialId;

// These ids must exist in game::brimlet_palette, which the scene carries: there 104 is grass.v04,
// 112 foliage.oak.v00 and 214 moss.
constexpr MaterialId kDirt = 2;
constexpr MaterialId kGrassTop = 104;
constexpr MaterialId kFoliage = 112;
constexpr MaterialId kMoss = 214;
constexpr std::uint8_t kSoilValue = 128;

} // namespace

// Integer division makes terraces: (0, 0) gives 4, (32, 32) gives 4 + 1 + 1 = 6 and the far corner
// (63, 63) gives 7. The tree and the patch at y 7 thus stand one cell above their ground.
std::int64_t ground_height(std::int64_t x, std::int64_t z) { return 4 + x / 24 + z / 32; }

quarn_client::ecology_demo::EcologyScene build_ecology_scene() {
    quarn_ecology::core::EcologyInputs inputs;
    quarn_voxel::Volume terrain(quarn_sim::kTerrainVolumeId);
    // Shared by the bricks without clearing, since the loops below write each cell again, air
    // included.
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bz = 0; bz < 2; ++bz)
        for (std::int64_t bx = 0; bx < 2; ++bx)
            for (std::int64_t by = 0; by < 3; ++by) {
                for (std::int64_t z = 0; z < 32; ++z)
                    for (std::int64_t y = 0; y < 32; ++y)
                        for (std::int64_t x = 0; x < 32; ++x) {
                            const std::int64_t gx = bx * 32 + x, gy = by * 32 + y, gz = bz * 32 + z;
                            const std::int64_t h = ground_height(gx, gz);
                            MaterialId m = quarn_voxel::kAir;
                            if (gy < h) {
                                m = kDirt;
                            } else if (gy == h) {
                                m = kGrassTop;
                                // One soil value per column, at its surface cell, 64 * 64 = 4096
                                // in total. Heights stay below 32, so they come from the lowest
                                // layer of bricks.
                                inputs.soil_values.emplace(quarn_voxel::GlobalCell{gx, gy, gz}, kSoilValue);
                            }
                            // x runs fastest, then y, then z: cell (1, 2, 3) is at (3 * 32 + 2) *
                            // 32 + 1 = 3137.
                            cells[static_cast<std::size_t>((z * 32 + y) * 32 + x)] = m;
                        }
                auto inserted = terrain.insert_brick(
                    {bx, by, bz}, quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false));
                QUARN_EXPECT(inserted.has_value(), "the showcase terrain's bricks insert");
            }

    const EcologyConfig config = quarn_ecology::core::showcase_config();
    quarn_ecology::core::SpeciesTable species{{1, quarn_ecology::core::showcase_tree_species()}};
    quarn_ecology::core::EcologyState state;
    auto tree = quarn_ecology::core::place_tree(state, terrain, species.at(1), inputs, config, kShowcaseFocus);
    QUARN_EXPECT(tree.has_value(), "the showcase tree is planted at (32, 7, 32)");
    auto patch = state.add_patch(1, kShowcasePatchCell, 100);
    QUARN_EXPECT(patch.has_value(), "the showcase grass patch is added at (40, 7, 32)");

    quarn_physics::PhysicsRegionSettings physics;
    physics.solver_iterations = 4;
    physics.solver_substeps = 1;
    physics.gravity = {0.0f, -9.81f, 0.0f};
    physics.dt = 1.0f / 60.0f;
    physics.disable_ccd = true;
    // The cell bounds are inclusive and follow the brick loops: 2 * 32 - 1 = 63 and 3 * 32 - 1 =
    // 95. Change the two together.
    return quarn_client::ecology_demo::EcologyScene{
        .world = quarn_sim::TerrainSetup{std::move(terrain), game::brimlet_palette(), physics,
                                         quarn_sim::CellBounds{{0, 0, 0}, {63, 95, 63}}, 0},
        .config = config,
        .state = std::move(state),
        .focus = kShowcaseFocus,
        .inputs = std::move(inputs),
        .species = std::move(species),
        .patch = *patch,
        .grass_material = kMoss,
        .leaf_material = kFoliage,
    };
}

} // namespace brimlet::ecology_scene
