#include <quarn_worldgen/columns/builtin_arena.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/columns/noise.hpp>

#include "columns/octaves.hpp"
#include "columns/rounding.hpp"

namespace quarn_worldgen::columns {

namespace {

using detail::smooth_step;

// The noise fields of the arena: tag and octave count, in the order of `BuiltinArenaContext::keys`.
enum Field : std::size_t {
    kWarpX,
    kWarpZ,
    kBase,
    kBaseDetail,
    kHighland,
    kHighlandDetail,
    kDunes,
    kDuneRipples,
    kLakeFloor,
    kLakeHollows,
    kChannelOffset,
    kLakeRim,
    kFieldCount,
};

struct FieldSpec {
    std::uint64_t tag;
    std::uint32_t octaves;
};

constexpr FieldSpec kFields[kFieldCount] = {
    {0x11, 3}, {0x12, 3}, {0x21, 4}, {0x22, 2}, {0x31, 4}, {0x32, 2},
    {0x41, 3}, {0x42, 2}, {0x51, 2}, {0x52, 2}, {0x53, 2}, {0x54, 2},
};

double field(const BuiltinArenaContext& c, Field f, double x, double z) {
    return detail::octave_sum<false>(std::span(c.keys[f].data(), kFields[f].octaves), x, z);
}

double ridged(const BuiltinArenaContext& c, Field f, double x, double z) {
    return detail::octave_sum<true>(std::span(c.keys[f].data(), kFields[f].octaves), x, z);
}

double length(double dx, double dz) { return std::sqrt(dx * dx + dz * dz); }

// Distance from p to segment a..b, the foot point clamped to the segment; NaN for a
// degenerate segment.
double segment_distance(ArenaPoint p, ArenaPoint a, ArenaPoint b) {
    const double ex = b.x - a.x;
    const double ez = b.z - a.z;
    const double t = std::clamp(((p.x - a.x) * ex + (p.z - a.z) * ez) / (ex * ex + ez * ez), 0.0, 1.0);
    return length(p.x - (a.x + t * ex), p.z - (a.z + t * ez));
}

} // namespace

BuiltinArenaContext BuiltinArenaContext::create(std::uint64_t side, std::uint64_t seed) {
    BuiltinArenaContext c;
    c.side = side;
    c.seed = seed;
    for (std::size_t f = 0; f < kFieldCount; ++f)
        for (std::uint32_t k = 1; k <= kFields[f].octaves; ++k)
            c.keys[f][k - 1] = octave_key(seed, kFields[f].tag, k);

    const double n = static_cast<double>(side);
    const ArenaPoint start{0.22 * n, 0.80 * n};
    const ArenaPoint end{0.13 * n, 0.88 * n};
    const double dx = end.x - start.x;
    const double dz = end.z - start.z;
    const double l = length(dx, dz);
    const double ux = -dz / l;
    const double uz = dx / l;
    c.lake_centre = start;
    for (std::size_t i = 0; i < kChannelPoints; ++i) {
        const double t = static_cast<double>(i) / 24.0;
        const double o = 4.0 * t * (1.0 - t) * 0.12 * l * field(c, kChannelOffset, 3.0 * t, 0.5);
        c.channel[i] = ArenaPoint{start.x + t * dx + o * ux, start.z + t * dz + o * uz};
    }
    return c;
}

BuiltinColumn builtin_column(const BuiltinArenaContext& c, double x, double z) {
    const double n = static_cast<double>(c.side);
    const double x260 = x / 260.0;
    const double z260 = z / 260.0;
    const double wx = x / n + 0.09 * field(c, kWarpX, x260, z260);
    const double wz = z / n + 0.09 * field(c, kWarpZ, x260, z260);

    const double base = std::max(158.0 + 22.0 * field(c, kBase, x / 150.0, z / 150.0) +
                                     4.0 * field(c, kBaseDetail, x / 40.0, z / 40.0),
                                 132.0);
    const double dunes = std::max(144.0 + 12.0 * field(c, kDunes, x / 100.0, z / 38.0) +
                                      3.0 * field(c, kDuneRipples, x / 20.0, z / 12.0),
                                  134.0);
    const double highland = std::max(168.0 + 170.0 * ridged(c, kHighland, x260, z260) +
                                         10.0 * field(c, kHighlandDetail, x / 30.0, z / 30.0),
                                     140.0);

    double w_dune = smooth_step(0.55, 0.68, wx) * smooth_step(0.38, 0.52, wz);
    double w_ridge = smooth_step(0.34, 0.20, wz);
    const double weights = w_dune + w_ridge;
    if (weights > 1.0) {
        w_dune /= weights;
        w_ridge /= weights;
    }
    double h = w_dune * dunes + w_ridge * highland + (1.0 - w_dune - w_ridge) * base;

    const double r = length(x - c.lake_centre.x, z - c.lake_centre.z);
    const double rim = 0.15 * n * std::min(1.0 + 0.18 * field(c, kLakeRim, x / 55.0, z / 55.0), 1.0);
    const double w_lake = smooth_step(1.0, 0.78, r / rim);
    if (w_lake <= 0.0)
        return BuiltinColumn{h, 0.0, w_dune, w_ridge};

    double d = std::numeric_limits<double>::max();
    const ArenaPoint p{x, z};
    for (std::size_t i = 0; i + 1 < kChannelPoints; ++i) {
        const double s = segment_distance(p, c.channel[i], c.channel[i + 1]);
        if (s < d) // a NaN distance never wins
            d = s;
    }
    const double floor = 131.0 + 3.0 * field(c, kLakeFloor, x / 30.0, z / 30.0) -
                         7.0 * smooth_step(0.1, 0.4, field(c, kLakeHollows, x / 45.0, z / 45.0)) -
                         28.0 * smooth_step(0.055 * n, 0.0165 * n, r) - 12.0 * smooth_step(11.0, 4.4, d);
    h = h + (floor - h) * w_lake;
    return BuiltinColumn{h, w_lake, w_dune, w_ridge};
}

TerrainClass builtin_class(const BuiltinColumn& column) {
    if (column.lake > 0.3)
        return TerrainClass::Swamp;
    if (column.dunes > 0.5)
        return TerrainClass::Desert;
    if (column.ridge > 0.5)
        return TerrainClass::Alpine;
    return TerrainClass::Meadow;
}

std::uint8_t builtin_moisture(TerrainClass c) {
    switch (c) {
    case TerrainClass::Alpine:
        return 85;
    case TerrainClass::Swamp:
        return 210;
    case TerrainClass::Desert:
        return 25;
    default:
        return 120;
    }
}

ArenaColumns generate_builtin_arena(const ArenaSpec& spec, std::uint32_t parallelism) {
    const std::uint64_t n = spec.size;
    QUARN_EXPECT(n >= kMinArenaSize && n <= kMaxArenaSize, "built-in arena request was validated");
    const BuiltinArenaContext context = BuiltinArenaContext::create(n, spec.seed);

    ArenaColumns map;
    map.side = spec.size;
    map.seed = spec.seed;
    map.heights.assign(n * n, 0);
    map.classes.assign(n * n, 0);
    map.wetland.assign(n * n, 0);

    std::uint16_t* heights = map.heights.data();
    std::uint8_t* classes = map.classes.data();
    std::uint8_t* wetland = map.wetland.data();
    run_bands(n, rows_per_band(n, parallelism), [&](const BandRows& band) {
        for (std::uint64_t z = band.begin; z < band.end; ++z) {
            for (std::uint64_t x = 0; x < n; ++x) {
                const BuiltinColumn column =
                    builtin_column(context, static_cast<double>(x) + 0.5, static_cast<double>(z) + 0.5);
                const std::size_t i = z * n + x;
                heights[i] = detail::round_clamp<std::uint16_t>(column.height, 1, 65535);
                wetland[i] = detail::round_clamp<std::uint8_t>(column.lake * 255.0, 0, 255);
                classes[i] = to_byte(builtin_class(column));
            }
        }
    });

    map.moisture.resize(n * n);
    std::transform(map.classes.begin(), map.classes.end(), map.moisture.begin(),
                   [](std::uint8_t c) { return builtin_moisture(static_cast<TerrainClass>(c)); });
    map.temperatures.assign(n * n, 128);
    map.water_distance.assign(n * n, 255);
    return map;
}

} // namespace quarn_worldgen::columns
