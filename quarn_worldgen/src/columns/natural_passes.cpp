/*
 * Expands coarse fields into full-resolution column planes and gives each column a terrain class.
 * Sampling blends the four nearest coarse cells, adds relief noise and stores heights, water and
 * climate as small integers. Classification then reads those planes, so it sees the rounded
 * values, and it needs sampling finished for the whole map because a slope reaches into
 * neighbouring rows. Both passes work in bands of rows, and noise depends only on seed and
 * position, so the grouping of rows does not change the result.
 */
#include <quarn_worldgen/columns/natural_passes.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/columns/gallery.hpp>
#include <quarn_worldgen/columns/noise.hpp>

#include "columns/octaves.hpp"
#include "columns/rounding.hpp"

namespace quarn_worldgen::columns::natural {

namespace {

// The tags give each noise field its own keys under one seed. Changing a tag changes that field
// for existing seeds.
constexpr std::uint64_t kReliefTag = 0x6e01;
constexpr std::uint64_t kClassTemperatureTag = 0x6e02;
constexpr std::uint64_t kClassMoistureTag = 0x6e03;
constexpr std::uint64_t kPineTag = 0x6e07;

// The four corners of a column's coarse position and their bilinear weights.
struct Corners {
    std::size_t index[4];
    double weight[4];

    double of(std::span<const double> field) const {
        return field[index[0]] * weight[0] + field[index[1]] * weight[1] + field[index[2]] * weight[2] +
               field[index[3]] * weight[3];
    }
};

// Lines up the centres of columns and coarse cells. Column 5 maps to 5.5 / 4 - 0.5 = 0.875, so it
// takes 0.125 of cell 0 and 0.875 of cell 1. Column 0 would map to -0.375 and is clamped to cell
// 0.
Corners corners_of(std::uint64_t x, std::uint64_t z, std::uint64_t coarse_side) {
    const double last = static_cast<double>(coarse_side - 1);
    const double cx = std::min(std::max((static_cast<double>(x) + 0.5) * 0.25 - 0.5, 0.0), last);
    const double cz = std::min(std::max((static_cast<double>(z) + 0.5) * 0.25 - 0.5, 0.0), last);
    const auto i0 = static_cast<std::uint64_t>(cx);
    const auto j0 = static_cast<std::uint64_t>(cz);
    // At the last cell both indices are equal and the fraction is 0, so nothing is read past the
    // field.
    const std::uint64_t i1 = std::min(i0 + 1, coarse_side - 1);
    const std::uint64_t j1 = std::min(j0 + 1, coarse_side - 1);
    const double fx = cx - static_cast<double>(i0);
    const double fz = cz - static_cast<double>(j0);
    // The sums of the bilinear value, in its order: (i0, j0), (i1, j0), (i0, j1), (i1, j1).
    return Corners{
        {j0 * coarse_side + i0, j0 * coarse_side + i1, j1 * coarse_side + i0, j1 * coarse_side + i1},
        {(1.0 - fx) * (1.0 - fz), fx * (1.0 - fz), (1.0 - fx) * fz, fx * fz},
    };
}

} // namespace

void sample_columns(const SampledPlanes& planes, std::uint64_t rows_per_band, std::uint64_t side,
                    const CoarseFields& coarse, std::uint64_t seed, std::uint64_t lo, std::uint64_t hi) {
    const std::size_t columns = side * side;
    const std::size_t cells = coarse.side * coarse.side;
    QUARN_EXPECT(planes.heights.size() == columns && planes.water_levels.size() == columns &&
                     planes.moisture.size() == columns && planes.temperatures.size() == columns &&
                     planes.water_distance.size() == columns,
                 "sampled planes hold side × side columns");
    QUARN_EXPECT(coarse.side > 0 && coarse.coarse_terrain.size() == cells && coarse.coarse_water.size() == cells &&
                     coarse.coarse_temperature.size() == cells && coarse.coarse_moisture.size() == cells &&
                     coarse.fresh_water_distance.size() == cells,
                 "coarse fields hold side × side cells");
    // Hashed once here and shared read-only by all bands.
    const std::array<std::uint64_t, 2> relief_keys = {octave_key(seed, kReliefTag, 1), octave_key(seed, kReliefTag, 2)};
    run_bands(side, rows_per_band, [&](const BandRows& band) {
        for (std::uint64_t z = band.begin; z < band.end; ++z) {
            detail::RowFractal2 relief_noise(relief_keys, static_cast<double>(z) / 11.0);
            for (std::uint64_t x = 0; x < side; ++x) {
                const std::size_t i = z * side + x;
                const Corners c = corners_of(x, z, coarse.side);
                // Coarse cells become columns, hence the factor 4.
                const double d = 4.0 * c.of(coarse.fresh_water_distance);
                const double t = std::clamp(d * 0.0625, 0.0, 1.0);
                // Relief fades in over 16 columns from fresh water: 0 at the bank, 0.65 at 8
                // columns, 1.3 from 16 on. Carved channels and lake shores therefore keep their
                // shape.
                const double relief = 1.3 * t * t * (3.0 - 2.0 * t);
                const double noise = relief_noise.at(static_cast<double>(x) / 11.0);
                const double ground = std::min(std::max(c.of(coarse.coarse_terrain) + relief * noise, 1.0), 440.0);
                const std::uint16_t height = detail::round_clamp<std::uint16_t>(ground, 1, 440);
                planes.heights[i] = height;

                // Only wet corners count, so a dry corner does not pull the level down.
                double a = 0.0;
                double b = 0.0;
                for (int k = 0; k < 4; ++k) {
                    const double water = coarse.coarse_water[c.index[k]];
                    if (water > 0.0) {
                        a += c.weight[k] * water;
                        b += c.weight[k];
                    }
                }
                std::uint16_t level = 0;
                // Outside lo..hi the level stays 0, which marks a dry column. The test on b also
                // guards the division.
                if (b > 0.0 && x >= lo && x < hi && z >= lo && z < hi) {
                    // Two wet corners at 140 with weight 0.25 each give 70 / 0.5 = 140. Water is
                    // stored only where the rounded ground lies below the floored level.
                    const double floored = std::floor(a / b);
                    if (static_cast<double>(height) < floored)
                        level = quarn_core::saturating_cast<std::uint16_t>(floored);
                }
                planes.water_levels[i] = level;
                planes.moisture[i] = detail::round_clamp<std::uint8_t>(c.of(coarse.coarse_moisture) * 255.0, 0, 255);
                // Maps -30..50 onto 0..255: a temperature of 10 gives 127.5 and is stored as 128.
                planes.temperatures[i] =
                    detail::round_clamp<std::uint8_t>((c.of(coarse.coarse_temperature) + 30.0) * 3.1875, 0, 255);
                // The byte saturates, so 255 also stands for any greater distance.
                planes.water_distance[i] = detail::round_clamp<std::uint8_t>(d, 0, 255);
            }
        }
    });
}

// The first matching rule wins, so the order of the tests is part of the result. Flat ground at
// height 132, far from fresh water and at temperature -5, is Beach and not Snow.
TerrainClass classify_reading(const ClassReading& r) {
    if (r.interior && r.height < r.water_level) {
        // Sea-level water within 3 columns of fresh water counts as Riparian, so river mouths are
        // not Ocean.
        const bool low = r.water_level < 130;
        return low && r.water_distance >= 3 ? TerrainClass::Ocean : TerrainClass::Riparian;
    }
    const double s = r.slope;
    const double t = r.temperature;
    const double m = r.moisture;
    const std::int32_t dist = r.water_distance;
    if (r.height <= 134 && s < 0.5 && dist > 10)
        return TerrainClass::Beach;
    if (t < 1.0)
        return TerrainClass::Snow;
    // column_slope yields multiples of 0.25, so 1.2 acts as 1.25 and 0.8 as 1.0. In the same way,
    // the Swamp test below accepts only a slope of 0.
    if (s >= 1.2 || (t < 6.0 && s >= 0.8))
        return TerrainClass::Scree;
    if (s < 0.4 && dist <= 7)
        return TerrainClass::Riparian;
    if (t > 5.0 && s < 0.25 && m > 0.5 && dist <= 40)
        return TerrainClass::Swamp;
    if (t < 4.0)
        return m >= 0.22 ? TerrainClass::Alpine : TerrainClass::Scree;
    if (t < 9.0) {
        if (m < 0.3)
            return TerrainClass::Steppe;
        return r.pine > 0.02 ? TerrainClass::PineForest : TerrainClass::BorealForest;
    }
    // The limit rises with temperature, from 0.16 at 9 to 0.28 at 19. Above about 22.3 it passes
    // 0.32, and the Steppe test below can no longer match.
    if (m < 0.16 + 0.012 * (t - 9.0))
        return TerrainClass::Desert;
    if (m < 0.32)
        return TerrainClass::Steppe;
    if (m < 0.5)
        return TerrainClass::Meadow;
    // Pine is possible only in the narrow range from 9 up to 11; warmer columns are always
    // TemperateForest here.
    return t < 11.0 && r.pine > 0.02 ? TerrainClass::PineForest : TerrainClass::TemperateForest;
}

// The larger height difference of the two axes, measured across four columns and given per column:
// 140 against 137 gives 0.75.
double column_slope(const ArenaColumns& map, std::int64_t x, std::int64_t z) {
    const std::int64_t n = map.side;
    // The size test matters because this path reads through a raw pointer.
    if (x >= 2 && z >= 2 && x + 2 < n && z + 2 < n && map.heights.size() == static_cast<std::size_t>(n * n)) {
        // Away from the edges no neighbour needs clamping.
        const std::uint16_t* c = map.heights.data() + z * n + x;
        const int along_x = std::abs(int{c[2]} - int{c[-2]});
        const int along_z = std::abs(int{c[2 * n]} - int{c[-2 * n]});
        return 0.25 * static_cast<double>(std::max(along_x, along_z));
    }
    // Near the border the indices are clamped. The differences are whole numbers, so both paths
    // give the same bits wherever both apply.
    const auto h = [&](std::int64_t cx, std::int64_t cz) {
        return static_cast<double>(map.heights[map.clamped_index(cx, cz)]);
    };
    return 0.25 * std::max(std::fabs(h(x + 2, z) - h(x - 2, z)), std::fabs(h(x, z + 2) - h(x, z - 2)));
}

void classify_columns(const ArenaColumns& map, std::span<std::uint8_t> classes, std::span<std::uint8_t> wetland,
                      std::uint64_t rows_per_band, std::uint64_t side, std::uint64_t seed) {
    const std::size_t columns = side * side;
    QUARN_EXPECT(map.side == side && map.heights.size() == columns && map.water_levels.size() == columns &&
                     map.temperatures.size() == columns && map.moisture.size() == columns &&
                     map.water_distance.size() == columns && classes.size() == columns && wetland.size() == columns,
                 "classified planes hold side × side columns");
    const std::array<std::uint64_t, 2> pine_keys = {octave_key(seed, kPineTag, 1), octave_key(seed, kPineTag, 2)};
    const auto n = static_cast<std::int64_t>(side);
    // Slopes read up to two rows beyond a band. That works because this pass writes only classes
    // and wetland, never heights.
    run_bands(side, rows_per_band, [&](const BandRows& band) {
        for (auto z = static_cast<std::int64_t>(band.begin); z < static_cast<std::int64_t>(band.end); ++z) {
            const double fz = static_cast<double>(z);
            detail::RowValueNoise temperature_noise(seed ^ kClassTemperatureTag, fz / 8.0);
            detail::RowValueNoise moisture_noise(seed ^ kClassMoistureTag, fz / 10.0);
            detail::RowFractal2 pine_noise(pine_keys, fz / 52.0);
            for (std::int64_t x = 0; x < n; ++x) {
                const auto i = static_cast<std::size_t>(z * n + x);
                const double fx = static_cast<double>(x);
                ClassReading r;
                r.height = map.heights[i];
                r.water_level = map.water_levels[i];
                r.interior = x >= kDryEdgeColumns && x < n - kDryEdgeColumns && z >= kDryEdgeColumns &&
                             z < n - kDryEdgeColumns;
                r.slope = column_slope(map, x, z);
                // The noise shifts only the reading used to pick the class; the stored temperature
                // and moisture stay as sampled.
                r.temperature = temperature_from_byte(map.temperatures[i]) + 1.6 * temperature_noise.at(fx / 8.0);
                r.moisture =
                    static_cast<double>(map.moisture[i]) / 255.0 + 0.07 * moisture_noise.at(fx / 10.0 + 100.0);
                r.pine = pine_noise.at(fx / 52.0);
                r.water_distance = map.water_distance[i];
                const TerrainClass terrain = classify_reading(r);
                classes[i] = to_byte(terrain);
                wetland[i] = terrain == TerrainClass::Swamp ? 255 : 0;
            }
        }
    });
}

std::uint8_t class_target_temperature(TerrainClass terrain) { return gallery::class_temperature(terrain); }

std::uint8_t class_target_moisture(TerrainClass terrain) {
    // The gallery's base moistures as bytes, written out: 0.3 × 255 lands just below 76.5 in
    // doubles, and the target of `Beach` is 77.
    constexpr std::uint8_t kMoisture[kTerrainClassCount] = {105, 128, 191, 15, 128, 77, 153,
                                                            166, 128, 51,  102, 61, 128};
    // Indexed by the class byte, so the thirteen entries must stay in the order of the enum
    // values.
    return kMoisture[to_byte(terrain)];
}

} // namespace quarn_worldgen::columns::natural
