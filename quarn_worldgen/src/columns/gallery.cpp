/*
 * Builds a showcase map in which each terrain class has its own square region on a grid four cells
 * wide. Every column is assigned to the nearest region, so the gaps and the outer margin continue
 * the neighbouring terrain. Its place within that region, scaled to 0..1 on both axes, and a few
 * noise fields go through shape_column, which gives height and water. Class tables then add
 * temperature and moisture. The result depends only on size and seed.
 */
#include <quarn_worldgen/columns/gallery.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/noise.hpp>

#include "columns/octaves.hpp"
#include "columns/rounding.hpp"

namespace quarn_worldgen::columns::gallery {

namespace {

using detail::smooth_unit;

// Here k counts cells along x and r counts cells along z.
struct GridPlace {
    std::int64_t k;
    std::int64_t r;
    TerrainClass terrain;
};

// The order matters beyond listing: when a column is equally far from two regions, the earlier
// entry gets it. The fourth row holds only its last cell, and the columns of its empty cells fall
// to whichever region is nearest.
constexpr GridPlace kLayout[kTerrainClassCount] = {
    {0, 0, TerrainClass::Meadow}, {1, 0, TerrainClass::TemperateForest}, {2, 0, TerrainClass::BorealForest},
    {3, 0, TerrainClass::PineForest}, {0, 1, TerrainClass::Steppe}, {1, 1, TerrainClass::Alpine},
    {2, 1, TerrainClass::Scree}, {3, 1, TerrainClass::Snow}, {0, 2, TerrainClass::Desert},
    {1, 2, TerrainClass::Swamp}, {2, 2, TerrainClass::Riparian}, {3, 2, TerrainClass::Beach},
    {3, 3, TerrainClass::Ocean},
};

// Separate tags give the four fields different octave keys from the same seed.
constexpr std::uint64_t kBaseTag = 0x6a01;
constexpr std::uint64_t kHillsTag = 0x6a02;
constexpr std::uint64_t kWetnessTag = 0x6a03;
constexpr std::uint64_t kRipplesTag = 0x6a04;

// Distance outside a region along one axis, 0 inside.
std::int64_t outside(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    // The range is half open, so hi itself is already 1 outside: for 52..60, v = 59 gives 0, v =
    // 60 gives 1 and v = 50 gives 2.
    const std::int64_t d = std::max(v - hi + 1, lo - v);
    return d < 1 ? 0 : d;
}

double unit_clamp(double v) { return std::clamp(v, 0.0, 1.0); }

// The two octave keys of a field, hashed once per map instead of once per column.
struct GalleryField {
    std::uint64_t keys[2];
    GalleryField(std::uint64_t seed, std::uint64_t tag) : keys{octave_key(seed, tag, 1), octave_key(seed, tag, 2)} {}
    [[gnu::always_inline]] double at(double x, double z) const { return detail::octave_sum<false>(keys, x, z); }
};

} // namespace

// The 80 is the 52 columns before the first region plus the 28 used in the end coordinates. Side
// 1024 gives a step of 236.
std::int64_t grid_step(std::uint32_t side) { return (static_cast<std::int64_t>(side) - 80) / 4; }

std::vector<Region> gallery_regions(std::uint32_t side) {
    const std::int64_t b = grid_step(side);
    std::vector<Region> regions;
    regions.reserve(kTerrainClassCount);
    for (const GridPlace& place : kLayout)
        regions.push_back(Region{52 + place.k * b, 52 + place.r * b, 28 + (place.k + 1) * b, 28 + (place.r + 1) * b,
                                 place.terrain});
    return regions;
}

namespace {

// The nearest region to column x of a row, given each region's squared distance along z.
template <typename RowDistance>
std::size_t nearest_in_row(std::span<const Region> regions, std::int64_t x, RowDistance&& row_distance) {
    QUARN_EXPECT(!regions.empty(), "the gallery has regions");
    std::size_t best = 0;
    std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::int64_t dx = outside(x, regions[i].x0, regions[i].x1);
        // Squared distances order the regions just as real ones would, so no root is needed and
        // the comparison stays in exact integers.
        const std::int64_t d = dx * dx + row_distance(i);
        if (d < best_d) { // strict: the earlier region keeps a tie
            best = i;
            best_d = d;
        }
    }
    return best;
}

} // namespace

// Answers for a single column. It shares nearest_in_row with generate_gallery, so both agree on
// the owner of a column, ties included.
std::size_t nearest_region(std::span<const Region> regions, std::int64_t x, std::int64_t z) {
    return nearest_in_row(regions, x, [&](std::size_t i) {
        const std::int64_t dz = outside(z, regions[i].z0, regions[i].z1);
        return dz * dz;
    });
}

ShapedColumn shape_column(TerrainClass terrain, const ShapeInputs& in) {
    ShapedColumn out;
    const double du = in.u - 0.5;
    const double dv = in.v - 0.5;
    // The argument is 0 at the centre of the region and reaches 1 half a width away. The corners
    // would give about 1.41 and are capped.
    const double dome = 1.0 - smooth_unit(std::min(2.0 * std::sqrt(du * du + dv * dv), 1.0));
    // The common ground, which the cases below raise, lower or replace.
    double h = 152.0 + 0.9 * in.base;
    switch (terrain) {
    case TerrainClass::Alpine:
        h += 10.0 * dome;
        break;
    case TerrainClass::Snow:
        h += 30.0 * dome;
        break;
    case TerrainClass::Scree:
        h += 2.5 * in.hills + 14.0 * dome;
        break;
    case TerrainClass::Swamp:
        h = 136.0 - 5.0 * in.wetness;
        // Above 0.4 the ground lies below 134, so the surface at 135 always has at least one unit
        // of water under it. At wetness 1 the ground is 131.
        if (in.wetness > 0.4)
            out.water_level = 135;
        out.water_distance = 14.0 * (1.0 - in.wetness);
        out.wetland = 255;
        break;
    case TerrainClass::Ocean: {
        // Stays 0 while v is within 0.11..0.89 and grows to 1 at both sides, where the floor is
        // blended back up towards 152 to form banks.
        const double p = unit_clamp((std::fabs(2.0 * in.v - 1.0) - 0.78) / 0.22);
        // Reaches 1 at u = 0.7, so the last 30 percent of the basin has a level floor.
        const double q = unit_clamp(in.u / 0.7);
        const double floor = 129.0 - 64.0 * smooth_unit(q);
        h = floor + (152.0 - floor) * smooth_unit(p);
        if (h < 128.0)
            out.water_level = 128;
        break;
    }
    case TerrainClass::Beach:
        h += -23.0 * smooth_unit(in.u) + 1.2 * in.ripples;
        break;
    case TerrainClass::Riparian: {
        const double pond_radius = 0.18 * in.width;
        // Both offsets are in columns. Scaling v by the width works because the regions are
        // square.
        const double p = (in.v - 0.55) * in.width;
        const double pu = (in.u - 0.5) * in.width;
        const double e = std::sqrt(p * p + pu * pu);
        // A parabolic bowl that is 102 at its centre and meets 146 exactly at the rim. The stream
        // is cut the same way, down to 133 along its middle line and back to 146 six columns to
        // either side.
        const double pond = e < pond_radius ? 146.0 - 44.0 * (1.0 - (e / pond_radius) * (e / pond_radius)) : 146.0;
        const double stream = std::fabs(p) < 6.0 ? 146.0 - 13.0 * (1.0 - (p / 6.0) * (p / 6.0)) : 146.0;
        // Both shapes are 146 outside their own cut, so the minimum joins pond and stream without
        // a step. Water stands at 143, which leaves the upper 3 units of the banks dry.
        h = std::min(pond, stream);
        if (h < 143.0)
            out.water_level = 143;
        // Distance to the nearer of the pond rim and the stream edge, and 0 inside either.
        out.water_distance = std::min(std::max(e - pond_radius, 0.0), std::max(std::fabs(p) - 6.0, 0.0));
        break;
    }
    // These keep the common ground unchanged.
    case TerrainClass::Meadow:
    case TerrainClass::Desert:
    case TerrainClass::TemperateForest:
    case TerrainClass::BorealForest:
    case TerrainClass::Steppe:
    case TerrainClass::PineForest:
        break;
    }
    out.height = h;
    return out;
}

std::uint8_t class_temperature(TerrainClass terrain) {
    // Indexed by the class byte, so the entries must follow the numeric order of TerrainClass. The
    // moisture table below has the same rule.
    constexpr std::uint8_t kTemperature[kTerrainClassCount] = {137, 102, 134, 172, 140, 147, 134,
                                                               137, 116, 105, 77,  140, 118};
    return kTemperature[to_byte(terrain)];
}

double class_base_moisture(TerrainClass terrain) {
    constexpr double kMoisture[kTerrainClassCount] = {0.41, 0.5, 0.75, 0.06, 0.5, 0.3, 0.6,
                                                      0.65, 0.5, 0.2,  0.4,  0.24, 0.5};
    return kMoisture[to_byte(terrain)];
}

ArenaColumns generate_gallery(const ArenaSpec& spec) {
    const std::uint64_t n = spec.size;
    QUARN_EXPECT(n >= kMinArenaSize && n <= kMaxArenaSize, "gallery request was validated");
    const std::vector<Region> regions = gallery_regions(spec.size);
    const std::uint64_t seed = spec.seed;
    const GalleryField base(seed, kBaseTag);
    const GalleryField hills(seed, kHillsTag);
    const GalleryField wetness(seed, kWetnessTag);
    const GalleryField ripples(seed, kRipplesTag);

    ArenaColumns map;
    map.side = spec.size;
    map.seed = seed;
    map.heights.assign(n * n, 0);
    map.water_levels.assign(n * n, 0);
    map.classes.assign(n * n, 0);
    map.wetland.assign(n * n, 0);
    map.moisture.assign(n * n, 0);
    map.temperatures.assign(n * n, 0);
    map.water_distance.assign(n * n, 255);

    // The z part of the distance is the same for a whole row, so it is worked out once per region
    // and reused for each x.
    std::vector<std::int64_t> row_distance(regions.size());
    std::vector<double> row_base(n);
    for (std::uint64_t z = 0; z < n; ++z) {
        const auto iz = static_cast<std::int64_t>(z);
        for (std::size_t r = 0; r < regions.size(); ++r) {
            const std::int64_t dz = outside(iz, regions[r].z0, regions[r].z1);
            row_distance[r] = dz * dz;
        }
        // Every column reads the base field: a tight loop over the row overlaps the lookups.
        for (std::uint64_t x = 0; x < n; ++x)
            row_base[x] = base.at(static_cast<double>(x) / 14.0, static_cast<double>(z) / 14.0);
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto ix = static_cast<std::int64_t>(x);
            const Region& g = regions[nearest_in_row(regions, ix, [&](std::size_t r) { return row_distance[r]; })];
            const double fx = static_cast<double>(x);
            const double fz = static_cast<double>(z);
            ShapeInputs in;
            // Columns outside the region clamp to 0 or 1, which carries the shape of its edge out
            // into the gap.
            in.u = unit_clamp(static_cast<double>(ix - g.x0) / static_cast<double>(g.x1 - g.x0));
            in.v = unit_clamp(static_cast<double>(iz - g.z0) / static_cast<double>(g.z1 - g.z0));
            in.width = static_cast<double>(g.x1 - g.x0);
            in.base = row_base[x];
            // Only the classes that read a field pay for it.
            if (g.terrain == TerrainClass::Scree)
                in.hills = hills.at(fx / 9.0, fz / 9.0);
            // The noise is stretched before smoothing: 0.2 and below becomes 0, and 0.45 and above
            // becomes 1.
            if (g.terrain == TerrainClass::Swamp)
                in.wetness = smooth_unit(std::clamp((wetness.at(fx / 22.0, fz / 22.0) - 0.2) * 4.0, 0.0, 1.0));
            if (g.terrain == TerrainClass::Beach)
                in.ripples = ripples.at(fx / 7.0, fz / 7.0);

            const ShapedColumn column = shape_column(g.terrain, in);
            const std::size_t i = z * n + x;
            map.heights[i] = detail::round_clamp<std::uint16_t>(column.height, 1, 65535);
            map.classes[i] = to_byte(g.terrain);
            map.wetland[i] = column.wetland;
            map.water_levels[i] = column.water_level;
            map.water_distance[i] = detail::round_clamp<std::uint8_t>(column.water_distance, 0, 255);
            map.temperatures[i] = class_temperature(g.terrain);
            // Moisture tilts by 0.12 either way across the region: a base of 0.5 runs from 0.38 at
            // u = 0 to 0.62 at u = 1, or bytes 97 to 158.
            const double moisture = std::clamp(class_base_moisture(g.terrain) + 0.24 * (in.u - 0.5), 0.0, 1.0);
            map.moisture[i] = detail::round_clamp<std::uint8_t>(moisture * 255.0, 0, 255);
        }
    }
    map.mapped_water = true;
    map.gallery_layout = true;
    return map;
}

} // namespace quarn_worldgen::columns::gallery
