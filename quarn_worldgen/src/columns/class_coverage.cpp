/*
 * Makes sure that terrain classes which are too rare on a finished map get a patch of their own.
 * For each class in a fixed order it counts columns, and if the count is below the need it picks
 * the lowest-scoring dry site and stamps growing noisy discs there. A stamp rewrites classes,
 * wetland, moisture and temperature in place, so later classes see the result of earlier stamps.
 * Heights and water levels are only read and must be filled in beforehand.
 */
#include <quarn_worldgen/columns/class_coverage.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <quarn_worldgen/columns/natural_passes.hpp>
#include <quarn_worldgen/columns/noise.hpp>

#include "columns/rounding.hpp"

namespace quarn_worldgen::columns::natural {

namespace {

constexpr std::uint64_t kStampNoiseTag = 0x6e04;
constexpr std::uint32_t kMaxStamps = 5;

using ClassCounts = std::array<std::uint64_t, kTerrainClassCount>;

bool interior(const ArenaColumns& map, std::int64_t x, std::int64_t z) {
    const std::int64_t n = map.side;
    return x >= kDryEdgeColumns && x < n - kDryEdgeColumns && z >= kDryEdgeColumns && z < n - kDryEdgeColumns;
}

// Ground exactly level with the water counts as dry.
bool dry(const ArenaColumns& map, std::size_t i) { return map.heights[i] >= map.water_levels[i]; }

ClassCounts count_classes(const ArenaColumns& map) {
    ClassCounts counts{};
    // Covers the whole map, edges and water included. A byte outside the class range is counted as
    // class 0 instead of indexing past the array.
    for (const std::uint8_t c : map.classes)
        ++counts[c < kTerrainClassCount ? c : 0];
    return counts;
}

std::uint64_t count_interior_dry(const ArenaColumns& map) {
    const std::int64_t n = map.side;
    std::uint64_t count = 0;
    for (std::int64_t z = kDryEdgeColumns; z < n - kDryEdgeColumns; ++z)
        for (std::int64_t x = kDryEdgeColumns; x < n - kDryEdgeColumns; ++x)
            count += dry(map, static_cast<std::size_t>(z * n + x)) ? 1 : 0;
    return count;
}

// Lower is better, and scores are only compared within one class, so their scales need not match.
// Most terms are penalties for slope, for distance from a preferred climate or for height above
// 128. Scree and Snow negate their term, so the steepest or the highest site wins.
double site_score(const ArenaColumns& map, TerrainClass terrain, std::int64_t x, std::int64_t z) {
    const std::size_t i = map.clamped_index(x, z);
    const double s = column_slope(map, x, z);
    const double t = temperature_from_byte(map.temperatures[i]);
    const double m = static_cast<double>(map.moisture[i]) / 255.0;
    const double dist = map.water_distance[i];
    const double o = static_cast<double>(map.heights[i]) - 128.0;
    switch (terrain) {
    case TerrainClass::Meadow:
        return 15.0 * s + 50.0 * std::fabs(m - 0.41) + std::fabs(t - 13.0) + 0.3 * o;
    case TerrainClass::Alpine:
        return t + 20.0 * (1.0 - m);
    case TerrainClass::Swamp:
        return 50.0 * s + 0.1 * o + 0.2 * dist;
    case TerrainClass::Desert:
        return 20.0 * s + 100.0 * m - t + 0.4 * o;
    case TerrainClass::Beach:
        return 5.0 * s + o;
    case TerrainClass::Riparian:
        return 2.0 * std::fabs(dist - 3.0) + 10.0 * s;
    case TerrainClass::TemperateForest:
        return 15.0 * s + 50.0 * std::fabs(m - 0.65) + std::fabs(t - 13.0) + 0.3 * o;
    case TerrainClass::BorealForest:
        return std::fabs(t - 6.5) + 20.0 * std::fabs(m - 0.5);
    case TerrainClass::Scree:
        return -s;
    case TerrainClass::Snow:
        return -o;
    case TerrainClass::Steppe:
        return 15.0 * s + 50.0 * std::fabs(m - 0.25) + std::fabs(t - 14.0) + 0.3 * o;
    case TerrainClass::PineForest:
        return std::fabs(t - 7.0) + 20.0 * std::fabs(m - 0.5);
    // Ocean has no preference: all its sites score 0, and best_site would keep the first in scan
    // order.
    case TerrainClass::Ocean:
        break;
    }
    return 0.0;
}

void stamp(ArenaColumns& map, TerrainClass terrain, std::int64_t cx, std::int64_t cz, double r) {
    const std::int64_t n = map.side;
    // The noise added to d can pull in columns that lie outside the plain circle, so the box
    // reaches past r: a radius of 10 scans 16 columns each way.
    const auto k = static_cast<std::int64_t>(std::ceil(r)) + 6;
    const double target_moisture = class_target_moisture(terrain);
    const double target_temperature = class_target_temperature(terrain);
    // Written along with the class, so a stamp of another class over an old swamp also clears its
    // wetland byte.
    const std::uint8_t wet = terrain == TerrainClass::Swamp ? 255 : 0;
    for (std::int64_t z = std::max<std::int64_t>(cz - k, 0); z <= std::min(cz + k, n - 1); ++z) {
        for (std::int64_t x = std::max<std::int64_t>(cx - k, 0); x <= std::min(cx + k, n - 1); ++x) {
            const auto i = static_cast<std::size_t>(z * n + x);
            if (!interior(map, x, z) || !dry(map, i))
                continue;
            const double dx = static_cast<double>(x - cx);
            const double dz = static_cast<double>(z - cz);
            // The noise depends on the seed and the map position, not on r. Repeated stamps at one
            // site therefore share their outline, and a wider one covers all that the narrower one
            // did.
            const double d = std::sqrt(dx * dx + dz * dz) +
                             5.0 * value_noise(map.seed ^ kStampNoiseTag, static_cast<double>(x) / 6.0,
                                               static_cast<double>(z) / 6.0);
            if (d > r)
                continue;
            const double w = stamp_weight(d, r);
            const double m = map.moisture[i];
            const double t = map.temperatures[i];
            map.moisture[i] = detail::round_clamp<std::uint8_t>(m + w * (target_moisture - m), 0, 255);
            map.temperatures[i] = detail::round_clamp<std::uint8_t>(t + w * (target_temperature - t), 0, 255);
            // The weight passes 0.5 at d = 0.775 r, so with r = 10 the class changes out to 7.75
            // while the climate bytes go on fading out to 10.
            if (w > 0.5) {
                map.classes[i] = to_byte(terrain);
                map.wetland[i] = wet;
            }
        }
    }
}

} // namespace

std::uint64_t coverage_need(std::uint64_t interior_dry) {
    // One percent of the interior dry columns, but at least 64: 5000 columns give 64 rather than
    // 50.
    return std::max<std::uint64_t>(64, static_cast<std::uint64_t>(std::floor(static_cast<double>(interior_dry) * 0.01)));
}

double first_stamp_radius(std::uint64_t need) {
    // A disc of area need has radius sqrt(need / pi). The factor 1.25 roughly makes up for the
    // class filling only 0.775 of the stamp radius: a need of 10000 gives r of about 70.5 and a
    // class disc of about 9400 columns before noise, so a second stamp may follow. Small needs
    // start at 10.
    return std::max(10.0, 1.25 * std::sqrt(static_cast<double>(need) / std::numbers::pi));
}

double stamp_weight(double d, double r) {
    // Full weight up to 0.55 r, then a smooth fall to 0 at r. The radius must be positive, or the
    // division has no meaning.
    const double t = std::clamp((d - 0.55 * r) / (r - 0.55 * r), 0.0, 1.0);
    return 1.0 - t * t * (3.0 - 2.0 * t);
}

std::vector<std::pair<std::array<std::int64_t, 2>, double>> site_candidates(const ArenaColumns& map,
                                                                            TerrainClass terrain) {
    std::vector<std::pair<std::array<std::int64_t, 2>, double>> out;
    const std::int64_t n = map.side;
    // Looking at every eighth column on each axis scores at most one column in 64. The scan order,
    // z before x, also decides which of two equal scores best_site keeps.
    for (std::int64_t z = 0; z < n; z += 8) {
        for (std::int64_t x = 0; x < n; x += 8) {
            const auto i = static_cast<std::size_t>(z * n + x);
            if (!interior(map, x, z) || !dry(map, i))
                continue;
            if (terrain == TerrainClass::Beach && map.heights[i] > 140)
                continue;
            out.push_back({{x, z}, site_score(map, terrain, x, z)});
        }
    }
    return out;
}

std::optional<std::array<std::int64_t, 2>> best_site(const ArenaColumns& map, TerrainClass terrain) {
    const auto candidates = site_candidates(map, terrain);
    if (candidates.empty())
        return std::nullopt;
    // The first of equal scores stays: only a strictly lower score replaces it.
    auto best = candidates.begin();
    for (auto it = candidates.begin(); it != candidates.end(); ++it)
        if (it->second < best->second)
            best = it;
    return best->first;
}

// Returns a mask with bit c set for each class that was stamped. The bit tells that stamping took
// place, not that the need was met, since the loop stops after kMaxStamps. A class without a
// candidate site is skipped and leaves its bit clear.
std::uint16_t ensure_class_coverage(ArenaColumns& map) {
    std::uint16_t mask = 0;
    // Stamps change classes and climate bytes only, never heights or water, so the interior dry
    // count and with it the need are the same for every class.
    const std::uint64_t need = coverage_need(count_interior_dry(map));
    for (const TerrainClass terrain : kCoverageOrder) {
        const std::size_t c = to_byte(terrain);
        // Counted anew for each class, because earlier stamps may have taken columns from it.
        ClassCounts counts = count_classes(map);
        if (counts[c] >= need)
            continue;
        const auto site = best_site(map, terrain);
        if (!site)
            continue;
        double r = first_stamp_radius(need);
        std::uint32_t stamps = 0;
        // The site stays fixed while the radius grows by 1.3 each time: starting at 10, the five
        // stamps use 10, 13, 16.9, about 22 and about 28.6.
        do {
            stamp(map, terrain, (*site)[0], (*site)[1], r);
            ++stamps;
            counts = count_classes(map);
            r *= 1.3;
        } while (counts[c] < need && stamps < kMaxStamps);
        mask = static_cast<std::uint16_t>(mask | (1u << c));
    }
    return mask;
}

} // namespace quarn_worldgen::columns::natural
