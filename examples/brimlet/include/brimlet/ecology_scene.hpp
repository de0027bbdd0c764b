#pragma once
// The example's ecology showcase scene: a small hand-built terrain of 64 × 96 × 64 cells rising in
// steps from h = 4 to h = 7, one planted tree and one grass patch of the showcase ecology.

#include <cstdint>

#include <quarn_client/ecology_demo/ecology_scene.hpp>
#include <quarn_voxel/cell.hpp>

namespace brimlet::ecology_scene {

/// The ground's top solid cell of column (x, z): 4 + floor(x / 24) + floor(z / 32).
std::int64_t ground_height(std::int64_t x, std::int64_t z);

/// The tree's root: the air cell just above the ground of column (32, 32).
inline constexpr quarn_voxel::GlobalCell kShowcaseFocus{32, 7, 32};
inline constexpr quarn_voxel::GlobalCell kShowcasePatchCell{40, 7, 32};

/// The scene. Its fixed data cannot fail; a refused brick, tree or patch is an invariant failure.
quarn_client::ecology_demo::EcologyScene build_ecology_scene();

} // namespace brimlet::ecology_scene
