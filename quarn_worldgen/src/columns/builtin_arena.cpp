#include <quarn_worldgen/columns/builtin_arena.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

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
static_assert(std::tuple_size_v<decltype(BuiltinArenaContext::keys)> == kFieldCount);

[[gnu::always_inline]] inline double field(const BuiltinArenaContext& c, Field f, double x, double z) {
    return detail::octave_sum<false>(std::span(c.keys[f].data(), kFields[f].octaves), x, z);
}

[[gnu::always_inline]] inline double ridged(const BuiltinArenaContext& c, Field f, double x, double z) {
    return detail::octave_sum<true>(std::span(c.keys[f].data(), kFields[f].octaves), x, z);
}

// The fixed bytes of every column: about 10.16 °C, and no fresh water within reach.
constexpr std::uint8_t kBuiltinTemperature = 128;
constexpr std::uint8_t kBuiltinWaterDistance = 255;

// Columns farther than this from the channel path are not deepened by it.
constexpr double kChannelReach = 11.0;

double length(double dx, double dz) { return std::sqrt(dx * dx + dz * dz); }

// Squared distance from p to segment a..b, the foot point clamped to the segment; NaN for a
// degenerate segment.
double segment_distance_squared(ArenaPoint p, ArenaPoint a, ArenaPoint b) {
    const double ex = b.x - a.x;
    const double ez = b.z - a.z;
    const double t = std::clamp(((p.x - a.x) * ex + (p.z - a.z) * ez) / (ex * ex + ez * ez), 0.0, 1.0);
    const double dx = p.x - (a.x + t * ex);
    const double dz = p.z - (a.z + t * ez);
    return dx * dx + dz * dz;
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
    c.channel_reach_min = c.channel[0];
    c.channel_reach_max = c.channel[0];
    for (const ArenaPoint& point : c.channel) {
        c.channel_reach_min = ArenaPoint{std::min(c.channel_reach_min.x, point.x), std::min(c.channel_reach_min.z, point.z)};
        c.channel_reach_max = ArenaPoint{std::max(c.channel_reach_max.x, point.x), std::max(c.channel_reach_max.z, point.z)};
    }
    c.channel_reach_min = ArenaPoint{c.channel_reach_min.x - kChannelReach, c.channel_reach_min.z - kChannelReach};
    c.channel_reach_max = ArenaPoint{c.channel_reach_max.x + kChannelReach, c.channel_reach_max.z + kChannelReach};
    return c;
}

namespace {

// The warped position, which every column needs before it can tell which grounds count.
struct Warped {
    double x;
    double z;
};

[[gnu::always_inline]] inline Warped warped_at(const BuiltinArenaContext& c, double x, double z) {
    const double n = static_cast<double>(c.side);
    const double x260 = x / 260.0;
    const double z260 = z / 260.0;
    return Warped{x / n + 0.09 * field(c, kWarpX, x260, z260), z / n + 0.09 * field(c, kWarpZ, x260, z260)};
}

// The grounds, their blend and the lake from the warped position.
[[gnu::always_inline]] inline BuiltinColumn column_from_warped(const BuiltinArenaContext& c, double x, double z,
                                                               Warped warped) {
    const double n = static_cast<double>(c.side);
    const double wx = warped.x;
    const double wz = warped.z;

    double w_dune = smooth_step(0.55, 0.68, wx) * smooth_step(0.38, 0.52, wz);
    double w_ridge = smooth_step(0.34, 0.20, wz);
    const double weights = w_dune + w_ridge;
    if (weights > 1.0) {
        w_dune /= weights;
        w_ridge /= weights;
    }
    // A ground whose weight is exactly 0 adds exactly 0 (every ground is finite and positive),
    // so its noise is only evaluated where it counts: most columns need half the lookups.
    const double w_base = 1.0 - w_dune - w_ridge;
    double h = 0.0;
    if (w_dune != 0.0) {
        const double dunes = std::max(144.0 + 12.0 * field(c, kDunes, x / 100.0, z / 38.0) +
                                          3.0 * field(c, kDuneRipples, x / 20.0, z / 12.0),
                                      134.0);
        h = w_dune * dunes;
    }
    if (w_ridge != 0.0) {
        const double highland = std::max(168.0 + 170.0 * ridged(c, kHighland, x / 260.0, z / 260.0) +
                                             10.0 * field(c, kHighlandDetail, x / 30.0, z / 30.0),
                                         140.0);
        h += w_ridge * highland;
    }
    if (w_base != 0.0) {
        const double base = std::max(158.0 + 22.0 * field(c, kBase, x / 150.0, z / 150.0) +
                                         4.0 * field(c, kBaseDetail, x / 40.0, z / 40.0),
                                     132.0);
        h += w_base * base;
    }

    const double r = length(x - c.lake_centre.x, z - c.lake_centre.z);
    const double widest_rim = 0.15 * n;
    // The noise only shrinks the rim, so from the widest rim outward the lake weight is 0.
    if (r >= widest_rim)
        return BuiltinColumn{h, 0.0, w_dune, w_ridge};
    const double rim = widest_rim * std::min(1.0 + 0.18 * field(c, kLakeRim, x / 55.0, z / 55.0), 1.0);
    const double w_lake = smooth_step(1.0, 0.78, r / rim);
    if (w_lake <= 0.0)
        return BuiltinColumn{h, 0.0, w_dune, w_ridge};

    // The square root is monotone, so the root of the smallest square is the smallest distance.
    // Beyond the channel's reach the channel term is exactly 0 whatever the distance, so the
    // segments are only measured near it.
    double d_squared = std::numeric_limits<double>::infinity();
    const ArenaPoint p{x, z};
    const bool near_channel = x >= c.channel_reach_min.x && x <= c.channel_reach_max.x &&
                              z >= c.channel_reach_min.z && z <= c.channel_reach_max.z;
    for (std::size_t i = 0; near_channel && i + 1 < kChannelPoints; ++i) {
        const double s = segment_distance_squared(p, c.channel[i], c.channel[i + 1]);
        if (s < d_squared) // a NaN distance never wins
            d_squared = s;
    }
    const double d = std::isinf(d_squared) ? std::numeric_limits<double>::max() : std::sqrt(d_squared);
    const double floor = 131.0 + 3.0 * field(c, kLakeFloor, x / 30.0, z / 30.0) -
                         7.0 * smooth_step(0.1, 0.4, field(c, kLakeHollows, x / 45.0, z / 45.0)) -
                         28.0 * smooth_step(0.055 * n, 0.0165 * n, r) - 12.0 * smooth_step(kChannelReach, 4.4, d);
    h = h + (floor - h) * w_lake;
    return BuiltinColumn{h, w_lake, w_dune, w_ridge};
}

} // namespace

BuiltinColumn builtin_column(const BuiltinArenaContext& c, double x, double z) {
    return column_from_warped(c, x, z, warped_at(c, x, z));
}

void builtin_row(const BuiltinArenaContext& c, std::uint64_t z, std::uint64_t x_begin, std::span<BuiltinColumn> out) {
    // The warp of a run of columns first: the lookups of neighbouring columns are independent,
    // so they overlap, where one column's chain of warp, weights and grounds would wait.
    constexpr std::size_t kRun = 64;
    Warped warped[kRun];
    const double cz = static_cast<double>(z) + 0.5;
    for (std::size_t begin = 0; begin < out.size(); begin += kRun) {
        const std::size_t count = std::min(kRun, out.size() - begin);
        for (std::size_t i = 0; i < count; ++i)
            warped[i] = warped_at(c, static_cast<double>(x_begin + begin + i) + 0.5, cz);
        for (std::size_t i = 0; i < count; ++i)
            out[begin + i] = column_from_warped(c, static_cast<double>(x_begin + begin + i) + 0.5, cz, warped[i]);
    }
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

// Rows a band takes at a time: under a millisecond of work on a 1024 arena, so the last takes end
// close together, and still seldom enough that the counter is not contended.
constexpr std::uint64_t kRowsPerTake = 4;

ArenaColumns generate_builtin_arena(const ArenaSpec& spec, std::uint32_t parallelism) {
    const std::uint64_t n = spec.size;
    QUARN_EXPECT(n >= kMinArenaSize && n <= kMaxArenaSize, "built-in arena request was validated");
    const BuiltinArenaContext context = BuiltinArenaContext::create(n, spec.seed);

    ArenaColumns map;
    map.side = spec.size;
    map.seed = spec.seed;
    // Planes come untouched from the allocator and every band writes all of its rows' entries,
    // the fixed moisture, temperature and distance bytes too: the pages are first touched by the
    // bands, in parallel, which matters more than the formula on large arenas.
    map.heights = Plane<std::uint16_t>(n * n);
    map.classes = Plane<std::uint8_t>(n * n);
    map.wetland = Plane<std::uint8_t>(n * n);
    map.moisture = Plane<std::uint8_t>(n * n);
    map.temperatures = Plane<std::uint8_t>(n * n);
    map.water_distance = Plane<std::uint8_t>(n * n);

    std::uint16_t* heights = map.heights.data();
    std::uint8_t* classes = map.classes.data();
    std::uint8_t* wetland = map.wetland.data();
    std::uint8_t* moisture = map.moisture.data();
    std::uint8_t* temperatures = map.temperatures.data();
    std::uint8_t* water_distance = map.water_distance.data();
    // The bands take their rows a few at a time from a shared counter instead of a fixed share:
    // the lake's rows cost more than the others, and a band whose thread is held up by another
    // process would otherwise keep the rest waiting. Every row's entries depend on its own
    // columns alone, so which band writes it changes nothing.
    std::atomic<std::uint64_t> next_row{0};
    run_bands(n, rows_per_band(n, parallelism), [&](const BandRows&) {
        std::vector<BuiltinColumn> row(n);
        for (;;) {
            const std::uint64_t begin = next_row.fetch_add(kRowsPerTake, std::memory_order_relaxed);
            if (begin >= n)
                break;
            for (std::uint64_t z = begin; z < std::min(n, begin + kRowsPerTake); ++z) {
                builtin_row(context, z, 0, row);
                for (std::uint64_t x = 0; x < n; ++x) {
                    const BuiltinColumn& column = row[x];
                    const std::size_t i = z * n + x;
                    const TerrainClass terrain = builtin_class(column);
                    heights[i] = detail::round_clamp<std::uint16_t>(column.height, 1, 65535);
                    wetland[i] = detail::round_clamp<std::uint8_t>(column.lake * 255.0, 0, 255);
                    classes[i] = to_byte(terrain);
                    moisture[i] = builtin_moisture(terrain);
                    temperatures[i] = kBuiltinTemperature;
                    water_distance[i] = kBuiltinWaterDistance;
                }
            }
        }
    });
    return map;
}

} // namespace quarn_worldgen::columns
