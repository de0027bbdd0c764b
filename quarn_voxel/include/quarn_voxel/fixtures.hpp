#pragma once
// Fixed, deterministic terrain scenes that a scripted run builds instead of receiving a baseline.
// The server builds the same scenes, so every box, material and edit order here is part of the
// contract: the volumes must agree cell for cell and revision for revision.
//
// Materials: 0 air, 1 and 2 two solid materials.

#include <optional>
#include <span>
#include <string_view>

#include <quarn_voxel/volume.hpp>

namespace quarn_voxel::fixtures {

Volume bridge_scene(VolumeId id);
/// The bridge straddling the brick boundary at x = 32.
Volume cross_brick_bridge(VolumeId id);
Volume checkerboard_split(VolumeId id);
Volume bulk_split_scene(VolumeId id);
Volume separated_regions(VolumeId id);
Volume far_scene(VolumeId id);
Volume walk_arena(VolumeId id);
/// 8 x 4 x 8 bricks: bedrock, a flat surface with a ramp, sky, and two hollow shells.
Volume g1_full_envelope(VolumeId id);

/// A box of material 1 from `min` to `max` whose interior (when it has one) is air.
void hollow_shell(Volume& volume, VolumeId id, GlobalCell min, GlobalCell max);

struct FixtureScene {
    std::string_view name;
    Volume (*build)(VolumeId id);
    std::optional<VolumeBounds> bounds;
};

/// The scenes by canonical name, in the order the command line lists them.
std::span<const FixtureScene> fixture_scenes();
/// The scene with that name; the default scene is "bridge-cut".
const FixtureScene* find_fixture_scene(std::string_view name);

inline constexpr std::string_view kDefaultScene = "bridge-cut";

} // namespace quarn_voxel::fixtures
