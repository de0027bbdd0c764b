#pragma once
// The showcase scene as the example hands it over: the terrain and palette the local world starts
// from, and the ecology that lives on it. Built by the example's content, run by the showcase
// window and the evidence capture.

#include <cstdint>

#include <quarn_ecology/core/ecology_records.hpp>
#include <quarn_ecology/core/ecology_state.hpp>
#include <quarn_sim/terrain_colliders.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_client::ecology_demo {

struct EcologyScene {
    /// The terrain volume, the material table, the physics settings, the world bounds.
    quarn_sim::TerrainSetup world;
    quarn_ecology::core::EcologyConfig config;
    /// Holds the planted tree and the grass patch.
    quarn_ecology::core::EcologyState state;
    /// The planted tree's root cell; the camera looks at it.
    quarn_voxel::GlobalCell focus{};
    quarn_ecology::core::EcologyInputs inputs;
    quarn_ecology::core::SpeciesTable species;
    std::uint64_t patch = 0;
    /// Drawn for grass blades and seeds.
    quarn_voxel::MaterialId grass_material = 0;
    /// Drawn for foliage and sprout leaves.
    quarn_voxel::MaterialId leaf_material = 0;
};

} // namespace quarn_client::ecology_demo
