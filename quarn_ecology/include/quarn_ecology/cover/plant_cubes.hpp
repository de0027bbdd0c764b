#pragma once
// The boxes the client draws for a vegetation frame: leaf crowns around the skeleton cells of
// trees, a shape per small plant, and ground cover on every quarter-metre column around the
// viewer. Every random choice is a hash of stable keys, so the same frame and viewer give the same
// boxes in the same order. Nothing here fails: missing data only removes plants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <quarn_voxel/cell.hpp>

#include <quarn_ecology/cover/cover_field.hpp>
#include <quarn_ecology/cover/cover_species.hpp>
#include <quarn_ecology/cover/disturbed_cover_map.hpp>
#include <quarn_ecology/cover/plant_shapes.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

namespace quarn_ecology::cover {

/// No new organism is started once the list holds this many boxes.
inline constexpr std::size_t kPlantCubeStartLimit = 149'001;
/// The most boxes `collect_plant_cubes` returns.
inline constexpr std::size_t kPlantCubeLimit = 150'000;
/// Ground cover reaches at most this far from the viewer, metres.
inline constexpr float kCoverRadiusLimit = 34.0f;

/// (surface y: the first air cell above the ground, material of the ground cell under it).
using GroundSurface = std::pair<std::int64_t, quarn_voxel::MaterialId>;
/// Answers the surface of world column (x, z), or nothing where none is known.
using GroundQuery = std::function<std::optional<GroundSurface>(std::int64_t x, std::int64_t z)>;

/// The cover plant of one column.
struct CoverChoice {
    std::uint64_t hash = 0;  ///< seeds the plant's shape
    float size = 0.0f;       ///< metres
    std::uint16_t species = 0;
    std::uint8_t form = 0;
    std::uint8_t colour = 0;
    std::uint8_t accent = 0;
    bool evergreen = false;

    friend bool operator==(const CoverChoice&, const CoverChoice&) = default;
};

/// Crowns of the trees and shapes of the small plants whose root corner lies within `radius`
/// of the viewer horizontally, nearest first; crowns beyond `lod_distance` are built of 0.5 m
/// boxes. At most 150,000 boxes. `viewer` is (x, y, z) in metres; its height plays no part.
std::vector<PlantCube> collect_plant_cubes(const living::VegetationVisual& visual, std::array<float, 3> viewer,
                                           float radius, float lod_distance);

/// Ground cover on the columns within min(radius, 34 m) of the viewer: every column out to 14 m,
/// one in four beyond (drawn 1.15 times larger). No column is started once the list holds `cap`
/// boxes. A field of side 0 gives nothing. `season` is 0..=3.
std::vector<PlantCube> collect_cover_cubes(const CoverField& field, std::span<const CoverSpecies> species,
                                           std::uint64_t seed, std::uint8_t season, std::array<float, 3> viewer,
                                           float radius, const GroundQuery& ground, const DisturbedCoverMap& disturbed,
                                           std::size_t cap);

/// The cover plant of column (x, surface y, z) among the first 64 species that accept its class,
/// water depth code, ground material, moisture and temperature, or nothing. `season` is 0..=3.
std::optional<CoverChoice> choose_cover_species(std::span<const CoverSpecies> species, std::uint64_t seed,
                                                std::array<std::int64_t, 3> column, quarn_voxel::MaterialId ground,
                                                std::uint8_t moisture, std::int8_t temperature, std::uint8_t class_code,
                                                std::uint8_t season, std::uint8_t water_depth);

} // namespace quarn_ecology::cover
