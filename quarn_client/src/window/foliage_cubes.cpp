/*
 * Answers two questions about cells: whether a plant stands on terrain bricks that are already
 * meshed, which for a tree includes its skeleton, and whether a cube of cells holds anything
 * solid.
 */
#include <quarn_client/window/foliage_cubes.hpp>

namespace quarn_client::window {

bool organism_on_meshed_terrain(const quarn_voxel::GlobalCell& root, std::span<const quarn_voxel::GlobalCell> skeleton,
                                bool tree, const std::set<quarn_voxel::BrickCoord>& meshed) {
    if (meshed.empty())
        return false;
    // The ground is the cell below the root; wrapping avoids overflow at the lowest height.
    const quarn_voxel::GlobalCell ground{root.x, quarn_core::wrapping_sub<std::int64_t>(root.y, 1), root.z};
    if (!meshed.contains(ground.split().brick))
        return false;
    if (!tree)
        return true;
    // A skeleton of just the root adds nothing to check beyond the ground.
    if (skeleton.empty() || (skeleton.size() == 1 && skeleton[0] == root))
        return true;
    for (const quarn_voxel::GlobalCell& cell : skeleton)
        if (!meshed.contains(cell.split().brick))
            return false;
    return true;
}

bool any_solid_cell(const quarn_voxel::Volume& volume, const std::array<std::int64_t, 3>& corner, std::int64_t n) {
    for (std::int64_t dz = 0; dz < n; ++dz)
        for (std::int64_t dy = 0; dy < n; ++dy)
            for (std::int64_t dx = 0; dx < n; ++dx) {
                const auto sample = volume.sample(quarn_voxel::GlobalCell{
                    quarn_core::wrapping_add(corner[0], dx), quarn_core::wrapping_add(corner[1], dy),
                    quarn_core::wrapping_add(corner[2], dz)});
                // A cell without a sample counts as not solid.
                if (sample && sample->is_solid())
                    return true;
            }
    return false;
}

} // namespace quarn_client::window
