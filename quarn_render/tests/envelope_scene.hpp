#pragma once
// The "g1-full-envelope" terrain as the renderer receives it: one chunk mesh per brick from the
// mesher, two materials, a camera looking past the ramp at the two hollow shells, the light cache's
// occupancy source sampled from the same volume and centred on the camera as the client centres
// it, and the default sun.

#include <vector>

#include <quarn_mesh/build.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/material.hpp>
#include <quarn_render/mesh_transform.hpp>
#include <quarn_render/occupancy_cache.hpp>
#include <quarn_render/terrain_inputs.hpp>
#include <quarn_voxel/fixtures.hpp>

namespace quarn_render::testing {

struct EnvelopeScene {
    std::vector<TerrainChunkMesh> chunks;
    static constexpr Vec3 kEye{28.0f, 20.0f, 30.0f};
    /// The grid's 64 m around the eye.
    OccupancyCache occupancy = OccupancyCache::create({kEye[0] - 32, kEye[1] - 32, kEye[2] - 32});
    /// Index 0 is never drawn (air); 1 and 2 are the fixture's two solids.
    std::vector<Material> materials{kDefaultMaterial, Material{{0.42f, 0.40f, 0.37f}, 0.9f, 0, 0, 1, 0.1f},
                                    Material{{0.25f, 0.48f, 0.18f}, 0.85f, 0, 0, 1, 0.15f}};
    SceneLighting lighting = SceneLighting::create_default();

    SceneCamera camera(float aspect) const {
        return SceneCamera::create(kEye, {-0.66f, -0.2f, -0.72f}, 1.0f, aspect);
    }
};

inline EnvelopeScene envelope_scene() {
    using namespace quarn_voxel;
    const Volume volume = fixtures::g1_full_envelope(VolumeId{1});
    EnvelopeScene scene;
    // The envelope is 8 × 4 × 8 bricks of 32 cells of 0.25 m: 64 × 32 × 64 m from the origin.
    for (std::int64_t z = 0; z < 8; ++z)
        for (std::int64_t y = 0; y < 4; ++y)
            for (std::int64_t x = 0; x < 8; ++x) {
                auto built = quarn_mesh::build_brick_mesh(volume, BrickCoord{x, y, z}, 1, 0, 0, 0);
                if (!built || built->mesh.indices.empty())
                    continue;
                SceneMesh placed = transform_mesh(built->mesh, kIdentity);
                scene.chunks.push_back({{x, y, z}, std::move(placed.vertices), std::move(placed.indices)});
            }
    // A 0.5 m grid cell holds eight fixture cells (0.25 m); it is solid when any of them is, with
    // the material of the first solid one in x, y, z order, so a wall one fixture cell thick
    // still stops light.
    auto cells = scene.occupancy.cells();
    const std::array<std::int64_t, 3> base{static_cast<std::int64_t>(scene.occupancy.origin()[0] * 4),
                                           static_cast<std::int64_t>(scene.occupancy.origin()[1] * 4),
                                           static_cast<std::int64_t>(scene.occupancy.origin()[2] * 4)};
    for (std::uint32_t z = 0; z < kOccupancyDim; ++z)
        for (std::uint32_t y = 0; y < kOccupancyDim; ++y)
            for (std::uint32_t x = 0; x < kOccupancyDim; ++x) {
                for (std::uint32_t corner = 0; corner < 8; ++corner) {
                    const GlobalCell cell{base[0] + 2 * x + (corner & 1), base[1] + 2 * y + ((corner >> 1) & 1),
                                          base[2] + 2 * z + ((corner >> 2) & 1)};
                    auto sample = volume.sample(cell);
                    if (sample && sample->kind == CellSample::Kind::Solid) {
                        cells[OccupancyCache::index(x, y, z)] = sample->material;
                        break;
                    }
                }
            }
    return scene;
}

} // namespace quarn_render::testing
