#pragma once
// Semantic rules of an asset, applied to assets read from files and to assets built by code alike.

#include <cstddef>
#include <expected>
#include <span>

#include <quarn_asset/asset.hpp>
#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

/// Root part 1 first, unique nonzero ids, unique sibling names, sound rest transforms, parents
/// before children in canonical order (root, then the smallest id whose parent is listed).
std::expected<void, AssetError> validate_part_hierarchy(std::span<const Part> parts);

/// Runs strictly sorted by (part, z, y, x), within known parts, materials and tints, neither
/// overlapping nor left unmerged, at most 64,000,000 cells in all.
std::expected<void, AssetError> validate_voxel_runs(std::span<const VoxelRun> runs, std::span<const Part> parts,
                                                    std::size_t material_count, std::size_t tint_count);

/// Clip, track, key and event counts, uniqueness and ordering, and sound key values.
std::expected<void, AssetError> validate_animation(std::span<const Clip> clips, std::span<const Part> parts);

} // namespace quarn_asset
