/*
 * Derives the starting height and uplift of each grid cell from a seed, without reading
 * neighbouring cells. The seed first fixes the coasts, the mountain ranges and the octave keys of
 * the noise fields; cell_of then blends them for one cell. Both the single-cell query and the full
 * grid go through cell_of, so they agree for the same inputs. Since cells are independent, the
 * full grid is filled by pool threads in groups of rows.
 */
#include <quarn_worldgen/landform.hpp>

#include <algorithm>
#include <cmath>
#include <span>

#include <quarn_core/splitmix.hpp>
#include <quarn_jobs/parallel_pool.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/columns/noise.hpp>

#include "columns/octaves.hpp"
#include "columns/rounding.hpp"

namespace quarn_worldgen::landform {

namespace {

using columns::fractal_noise;

// Each tag gives its noise field a separate set of keys under the same seed. The values must stay
// distinct, or two fields would share octaves, and changing one changes the landforms of existing
// seeds.
constexpr std::uint64_t kWobbleTag = 0x4c03;
constexpr std::uint64_t kWarpXTag = 0x4c40;
constexpr std::uint64_t kWarpZTag = 0x4c41;
constexpr std::uint64_t kBendTag = 0x4c11;
constexpr std::uint64_t kCrestTag = 0x4c12;
constexpr std::uint64_t kHillsTag = 0x4c20;
constexpr std::uint64_t kHillDetailTag = 0x4c21;
constexpr std::uint64_t kRoughnessTag = 0x4c50;

/// Rows of the landform a pool thread takes at a time: a 1024 arena's 256 rows in 128 pieces, so a
/// thread that shares its processor holds up the end of the pass by little.
constexpr std::size_t kLandformRowChunk = 2;

// A field's octave keys, hashed once per landform instead of once per cell; the same sums as
// `fractal_noise` and `ridged_noise`.
struct Field {
    std::array<std::uint64_t, 4> keys{};
    std::uint32_t octaves = 0;

    // The count must not exceed 4, the length of the key array. Octaves are numbered from 1, so
    // octave k sits in slot k - 1.
    Field(std::uint64_t seed, std::uint64_t tag, std::uint32_t count) : octaves(count) {
        for (std::uint32_t k = 1; k <= count; ++k)
            keys[k - 1] = columns::octave_key(seed, tag, k);
    }
    double operator()(double x, double z) const {
        return columns::detail::octave_sum<false>(std::span(keys.data(), octaves), x, z);
    }
    double ridged(double x, double z) const {
        return columns::detail::octave_sum<true>(std::span(keys.data(), octaves), x, z);
    }
};

struct Fields {
    Field wobble, warp_x, warp_z, crest, hills, hill_detail, roughness;
    explicit Fields(std::uint64_t seed)
        : wobble(seed, kWobbleTag, 3), warp_x(seed, kWarpXTag, 3), warp_z(seed, kWarpZTag, 3),
          crest(seed, kCrestTag, 4), hills(seed, kHillsTag, 4), hill_detail(seed, kHillDetailTag, 3),
          roughness(seed, kRoughnessTag, 2) {}
};

// S(t) of a value clamped into 0..=1.
double step(double t) { return columns::detail::smooth_unit(std::clamp(t, 0.0, 1.0)); }

// Projects the point onto the line and clamps to the ends: from (0, 0) to (1, 0), the point (2, 1)
// projects to t = 2, is held at 1 and lies about 1.41 away. The floor on the squared length avoids
// dividing by zero when both ends coincide.
double segment_distance(double px, double pz, const std::array<double, 2>& a, const std::array<double, 2>& b) {
    const double ex = b[0] - a[0];
    const double ez = b[1] - a[1];
    const double length_squared = std::max(ex * ex + ez * ez, 1e-12);
    const double t = std::clamp(((px - a[0]) * ex + (pz - a[1]) * ez) / length_squared, 0.0, 1.0);
    const double dx = px - (a[0] + t * ex);
    const double dz = pz - (a[1] + t * ez);
    return std::sqrt(dx * dx + dz * dz);
}

} // namespace

// Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and
// strictly below 1.
double unit(std::uint64_t k) { return static_cast<double>(quarn_core::mix64(k) >> 11) * 0x1p-53; }

// The counter is hashed before the seed is mixed in, so consecutive counters do not give related
// draws.
double range_unit(std::uint64_t seed, std::uint64_t c) {
    return static_cast<double>(quarn_core::mix64(quarn_core::mix64(c) ^ (seed ^ 0x4c10)) >> 11) * 0x1p-53;
}

// Picks one coast, and in about one seed of five a second. Indices 0 and 1 are the low and high z
// edges, 2 and 3 the low and high x edges, matching the distances in cell_of.
CoastFlags landform_coasts(std::uint64_t seed) {
    CoastFlags coasts{};
    const auto first = static_cast<std::uint32_t>(std::floor(4.0 * unit(seed ^ 0x3ac59aebf135fa0ULL))) & 3u;
    coasts[first] = true;
    if (unit(seed ^ 0xf882caca1a76d10ULL) >= 0.8) {
        // The second coast lies on the other axis.
        const std::uint32_t second = (unit(seed ^ 0x6e22b92bc78112c0ULL) > 0.5 ? 1u : 0u) + (first <= 1 ? 2u : 0u);
        coasts[second] = true;
    }
    return coasts;
}

// Gives one range for draws up to 0.4, two up to 0.8 and three above. Each is a bent line of
// points in grid fractions, so it does not depend on the grid side.
std::vector<MountainRange> landform_ranges(std::uint64_t seed) {
    const double draw = unit(seed ^ 0x1545cd86e680deb5ULL);
    const std::size_t count = 1 + (draw > 0.4 ? 1 : 0) + (draw > 0.8 ? 1 : 0);
    std::vector<MountainRange> ranges(count);
    for (std::size_t r = 0; r < count; ++r) {
        // Counters are spaced 16 apart and a range uses seven, so draws never overlap: the first
        // takes 16 to 22, the second 32 to 38.
        const std::uint64_t c0 = 16 * r + 16;
        const double cx = 0.2 + 0.6 * range_unit(seed, c0);
        const double cz = 0.2 + 0.6 * range_unit(seed, c0 + 1);
        double dx = range_unit(seed, c0 + 2) - 0.5;
        double dz = range_unit(seed, c0 + 3) - 0.5;
        const double length_of_dir = std::max(std::sqrt(dx * dx + dz * dz), 1e-9);
        dx /= length_of_dir;
        dz /= length_of_dir;
        // The unit direction turned by a quarter, along which the bend shifts points sideways.
        const double nx = -dz;
        const double nz = dx;
        const double length = 0.45 + 0.3 * range_unit(seed, c0 + 4);
        MountainRange& range = ranges[r];
        for (std::size_t i = 0; i < kRangePoints; ++i) {
            // Runs from -0.5 in steps of 0.2, which puts the first point half a length before the
            // centre.
            const double g = static_cast<double>(i) / 5.0 - 0.5;
            // The offset of 40 per range reads a distant stretch of the same noise, so ranges bend
            // differently.
            const double bend = 0.09 * fractal_noise(seed, kBendTag, 2, 40.0 * static_cast<double>(r) + 2.5 * g, 0.5);
            range.points[i][0] = std::clamp(cx + g * length * dx + bend * nx, 0.08, 0.92);
            range.points[i][1] = std::clamp(cz + g * length * dz + bend * nz, 0.08, 0.92);
        }
        range.width = 0.07 + 0.05 * range_unit(seed, c0 + 5);
        range.peak = 150.0 + 80.0 * range_unit(seed, c0 + 6);
    }
    return ranges;
}

namespace {

LandformCell cell_of(const Fields& f, std::uint32_t n, const CoastFlags& coasts,
                     const std::vector<MountainRange>& ranges, std::uint32_t x, std::uint32_t z) {
    const double side = static_cast<double>(n);
    // Samples the cell's centre as a fraction of the side; cell 0 of 256 lies at about 0.002.
    const double u = (static_cast<double>(x) + 0.5) / side;
    const double v = (static_cast<double>(z) + 0.5) / side;

    const double wobble = 0.06 * f.wobble(4.0 * u, 4.0 * v);
    const double edge_distance[4] = {v, 1.0 - v, u, 1.0 - u};
    double land = 1.0;
    double rim = 0.0;
    double coast_distance = 1.0;
    bool any_coast = false;
    for (std::size_t e = 0; e < 4; ++e) {
        const double d = edge_distance[e];
        if (coasts[e]) {
            // With no wobble, the argument reaches 1 at 0.16 of the side from the coast. With two
            // coasts the smaller factor wins, so land falls off toward both.
            const double factor = step((wobble + d) / 0.16);
            land = any_coast ? std::min(land, factor) : factor;
            coast_distance = any_coast ? std::min(coast_distance, d) : d;
            any_coast = true;
        } else {
            rim = std::max(rim, 1.0 - step(d / 0.1));
        }
    }

    // Ranges, crests and hills use these shifted coordinates, while coasts and rims keep the plain
    // ones so that they stay tied to the grid edges.
    const double wx = u + 0.05 * f.warp_x(3.0 * u, 3.0 * v);
    const double wz = v + 0.05 * f.warp_z(3.0 * u, 3.0 * v);

    const double crest = 0.5 + 0.5 * f.crest.ridged(18.0 * wx, 18.0 * wz);
    double range_height = 0.0;
    double proximity = 0.0;
    for (const MountainRange& range : ranges) {
        double d = segment_distance(wx, wz, range.points[0], range.points[1]);
        for (std::size_t i = 1; i + 1 < kRangePoints; ++i)
            d = std::min(d, segment_distance(wx, wz, range.points[i], range.points[i + 1]));
        const double q = 1.0 - step(d / range.width);
        // Takes the strongest range instead of the sum, so crossing ranges do not pile up.
        range_height = std::max(range_height, range.peak * q * q * crest);
        proximity = std::max(proximity, q);
    }

    // The argument goes from 0 at land 0.35 to 1 at land 0.8, and the result scales hills, ranges
    // and uplift together.
    const double inland = step((land - 0.35) / 0.45);
    // Sampled by cell index rather than by fraction, so the grain has the same size in cells on
    // any grid.
    const double roughness = f.roughness(0.17 * static_cast<double>(x), 0.17 * static_cast<double>(z));
    const double hills = 12.0 * f.hills(6.0 * wx, 6.0 * wz) + 5.0 * f.hill_detail(22.0 * wx, 22.0 * wz);
    const double height = 83.0 + 90.0 * land + 60.0 * std::min(coast_distance, 1.0) + 28.0 * rim + 0.6 * roughness +
                          inland * (hills + range_height);
    return LandformCell{
        .height = std::clamp(height, 2.0, 440.0),
        .uplift = inland * (1.2 * proximity + 0.05),
        .land = land,
        .rim = rim,
        .coast_distance = coast_distance,
    };
}

} // namespace

// Hashes all octave keys on each call, which suits single queries; the full grid shares one set.
LandformCell landform_cell(std::uint64_t seed, std::uint32_t n, const CoastFlags& coasts,
                           const std::vector<MountainRange>& ranges, std::uint32_t x, std::uint32_t z) {
    return cell_of(Fields(seed), n, coasts, ranges, x, z);
}

Landform build_landform(std::uint64_t seed, std::uint32_t n) {
    return build_landform(seed, n, columns::available_parallelism());
}

Landform build_landform(std::uint64_t seed, std::uint32_t n, std::uint32_t parallelism) {
    Landform landform;
    landform.side = n;
    landform.coasts = landform_coasts(seed);
    const std::vector<MountainRange> ranges = landform_ranges(seed);
    const Fields fields(seed);
    const std::size_t cells = std::size_t{n} * n;
    landform.heights.resize(cells);
    landform.uplift.resize(cells);
    // A cell reads only the seed's fields and ranges and writes only its own entries, so any split
    // of the rows gives the same landform.
    const std::uint32_t width = std::min(std::max(parallelism, 1u), columns::kMaxBands);
    // Both arrays have their full size before the threads start, so no write can move the storage.
    // The body borrows locals by reference, and the row split affects only the running time.
    quarn_jobs::shared_executor(width).for_each_chunk(n, kLandformRowChunk, [&](std::size_t begin, std::size_t end) {
        for (auto z = static_cast<std::uint32_t>(begin); z < end; ++z) {
            for (std::uint32_t x = 0; x < n; ++x) {
                const LandformCell cell = cell_of(fields, n, landform.coasts, ranges, x, z);
                const std::size_t i = std::size_t{z} * n + x;
                landform.heights[i] = cell.height;
                landform.uplift[i] = cell.uplift;
            }
        }
    });
    return landform;
}

} // namespace quarn_worldgen::landform
