#pragma once
// Coverage of the terrain classes of a natural arena: a class that covers too few columns is
// stamped as a noisy, roughly circular patch at its best-suited site, with moisture and
// temperature blended towards the class's typical values.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace quarn_worldgen::columns::natural {

/// The classes in the order they are checked; `Ocean` is never stamped.
inline constexpr std::array<TerrainClass, 12> kCoverageOrder = {
    TerrainClass::Snow,         TerrainClass::Scree,      TerrainClass::Alpine, TerrainClass::Swamp,
    TerrainClass::Desert,       TerrainClass::BorealForest, TerrainClass::PineForest, TerrainClass::Steppe,
    TerrainClass::Meadow,       TerrainClass::TemperateForest, TerrainClass::Riparian, TerrainClass::Beach,
};

/// Columns a class needs among `interior_dry` interior dry columns: max(64, floor(D × 0.01)).
std::uint64_t coverage_need(std::uint64_t interior_dry);

/// The radius of the first stamp: max(10, 1.25 √(need / π)).
double first_stamp_radius(std::uint64_t need);

/// The stamp weight at noisy distance d of a stamp of radius r: 1 inside 0.55 r, falling to 0 at r.
double stamp_weight(double d, double r);

/// The lattice columns that may hold a site of `terrain` (every eighth column in both axes,
/// z outer, interior and dry; for `Beach` also at most 140 high), with their scores.
std::vector<std::pair<std::array<std::int64_t, 2>, double>> site_candidates(const ArenaColumns& map,
                                                                            TerrainClass terrain);

/// The best site of `terrain`: the lowest score, the first visited on a tie; nothing when no
/// lattice column qualifies.
std::optional<std::array<std::int64_t, 2>> best_site(const ArenaColumns& map, TerrainClass terrain);

/// Stamps every class in the order that covers too few columns and returns the mask of the
/// stamped classes. Never fails.
std::uint16_t ensure_class_coverage(ArenaColumns& map);

} // namespace quarn_worldgen::columns::natural
