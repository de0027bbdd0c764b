/*
 * Checks the built-in arena generator against itself and against a second copy of its formula.
 * ArenaTestFormula recomputes a column from the shared noise functions: it blends base, dune and
 * ridge heights, then carves a lake with a channel into the result. The tests compare it bit for
 * bit with builtin_column, and the rounded values with the planes of the finished map. Others
 * check that the number of workers does not change the map, and that heights, classes and water
 * keep their limits. Several tests share the one map held by arena_256.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <quarn_worldgen/columns/builtin_arena.hpp>
#include <quarn_worldgen/columns/noise.hpp>

namespace {

using quarn_worldgen::columns::ArenaColumns;
using quarn_worldgen::columns::ArenaSpec;
using quarn_worldgen::columns::BuiltinArenaContext;
using quarn_worldgen::columns::BuiltinColumn;
using quarn_worldgen::columns::builtin_column;
using quarn_worldgen::columns::fractal_noise;
using quarn_worldgen::columns::GeneratorKind;
using quarn_worldgen::columns::generate_builtin_arena;
using quarn_worldgen::columns::TerrainClass;
using quarn_worldgen::columns::value_noise;

constexpr std::uint64_t kArenaSeed = 0x5eed1234ULL;

ArenaSpec arena_spec(std::uint32_t side, std::uint64_t seed = kArenaSeed) {
    return ArenaSpec::create(GeneratorKind::BuiltInArena, seed, side, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
}

const ArenaColumns& arena_256() {
    // Built on first use and then shared, so the tests that read it must not depend on changing
    // it.
    static const ArenaColumns map = generate_builtin_arena(arena_spec(256), 12);
    return map;
}

// FNV-1a over every plane, in field order.
std::uint64_t arena_digest(const ArenaColumns& m) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto eat = [&h](const auto& plane) {
        for (const auto v : plane) {
            // Bytes are taken low first by shifting, so the digest does not depend on the byte
            // order of the machine. A height of 0x0102 feeds 02, then 01.
            for (std::size_t b = 0; b < sizeof(v); ++b) {
                h ^= (static_cast<std::uint64_t>(v) >> (8 * b)) & 0xff;
                h *= 0x100000001b3ULL;
            }
        }
    };
    // The order of these calls is part of the pinned digest. An empty plane adds nothing, and
    // side, seed, springs and sinks are not hashed.
    eat(m.heights);
    eat(m.classes);
    eat(m.wetland);
    eat(m.moisture);
    eat(m.temperatures);
    eat(m.water_distance);
    eat(m.water_levels);
    return h;
}

// The column formula written out independently of the library's, on its noise functions.
struct ArenaTestFormula {
    double n;
    std::uint64_t s;
    // 25 points bound the 24 segments of the channel.
    double path_x[25];
    double path_z[25];

    // Smoothstep from 0 at e0 to 1 at e1. With e0 above e1 it falls instead: step(0.34, 0.20,
    // 0.27) has t = 0.5 and gives 0.5.
    static double step(double e0, double e1, double v) {
        double t = (v - e0) / (e1 - e0);
        // True only for NaN, which 0 / 0 yields when both edges and v are equal. It has to be
        // caught before the clamp.
        if (!(t == t))
            t = 0.0;
        t = std::min(std::max(t, 0.0), 1.0);
        return t * t * (3.0 - 2.0 * t);
    }
    double f(std::uint64_t tag, std::uint32_t octaves, double x, double z) const {
        return fractal_noise(s, tag, octaves, x, z);
    }
    double ridged(double x, double z) const {
        double sum = 0.0;
        for (std::uint32_t k = 1; k <= 4; ++k) {
            // Each octave gets its own key, so the four layers are not scaled copies of one
            // pattern.
            const std::uint64_t key = quarn_core::mix64(s ^ (k * 0xa0761d6478bd642fULL) ^ 0x31);
            const double scale = std::ldexp(1.0, static_cast<int>(k) - 1);
            const double v = 1.0 - std::fabs(value_noise(key, x * scale, z * scale));
            sum += (1.0 / scale) * (v * v);
        }
        // The octave weights 1, 0.5, 0.25 and 0.125 add up to 1.875, so the result is 1 where the
        // noise of every octave is 0.
        return sum / 1.875;
    }

    ArenaTestFormula(double side, std::uint64_t seed) : n(side), s(seed) {
        // The channel starts at the lake centre used in at() and ends toward the low-x, high-z
        // corner. For side 256 it runs from (56.32, 204.8) to (33.28, 225.28).
        const double c0x = 0.22 * n, c0z = 0.80 * n, dx = 0.13 * n - c0x, dz = 0.88 * n - c0z;
        const double len = std::sqrt(dx * dx + dz * dz);
        for (int i = 0; i <= 24; ++i) {
            const double t = i / 24.0;
            // 4t(1 - t) is 0 at both ends and 1 in the middle, so the noise bends the path but
            // leaves its end points fixed. The offset is applied along the unit normal (-dz, dx) /
            // len.
            const double o = 4.0 * t * (1.0 - t) * 0.12 * len * f(0x53, 2, 3.0 * t, 0.5);
            path_x[i] = c0x + t * dx + o * (-dz / len);
            path_z[i] = c0z + t * dz + o * (dx / len);
        }
    }

    double channel_distance(double x, double z) const {
        double best = std::numeric_limits<double>::max();
        for (int i = 0; i < 24; ++i) {
            const double ex = path_x[i + 1] - path_x[i], ez = path_z[i + 1] - path_z[i];
            // Projects the point onto the segment. The clamp below makes a point beyond an end
            // measure its distance to that end, not to the extended line.
            double t = ((x - path_x[i]) * ex + (z - path_z[i]) * ez) / (ex * ex + ez * ez);
            t = std::min(std::max(t, 0.0), 1.0);
            const double px = x - (path_x[i] + t * ex), pz = z - (path_z[i] + t * ez);
            const double d = std::sqrt(px * px + pz * pz);
            if (d < best)
                best = d;
        }
        return best;
    }

    BuiltinColumn at(double x, double z) const {
        // The noise shifts the map fractions that place dunes and ridge, which makes their borders
        // irregular. The lake below uses the unshifted x and z.
        const double wx = x / n + 0.09 * f(0x11, 3, x / 260, z / 260);
        const double wz = z / n + 0.09 * f(0x12, 3, x / 260, z / 260);
        // The three land heights have floors of 132, 134 and 140, so a blend of them cannot fall
        // below 132. HeightBounds relies on this for columns outside the lake.
        const double b = std::max(158 + 22 * f(0x21, 4, x / 150, z / 150) + 4 * f(0x22, 2, x / 40, z / 40), 132.0);
        const double hd = std::max(144 + 12 * f(0x41, 3, x / 100, z / 38) + 3 * f(0x42, 2, x / 20, z / 12), 134.0);
        const double hr = std::max(168 + 170 * ridged(x / 260, z / 260) + 10 * f(0x32, 2, x / 30, z / 30), 140.0);
        double wd = step(0.55, 0.68, wx) * step(0.38, 0.52, wz);
        double wr = step(0.34, 0.20, wz);
        if (wd + wr > 1.0) {
            const double sum = wd + wr;
            wd /= sum;
            wr /= sum;
        }
        // The base takes whatever weight dunes and ridge leave, so the weights add up to 1.
        double h = wd * hd + wr * hr + (1 - wd - wr) * b;
        const double cx = x - 0.22 * n, cz = z - 0.80 * n;
        const double r = std::sqrt(cx * cx + cz * cz);
        // The min lets noise pull the shore inward but not push it out, so the radius is at most
        // 0.15 * 256 = 38.4 cells on a 256 map.
        const double rim = 0.15 * n * std::min(1 + 0.18 * f(0x54, 2, x / 55, z / 55), 1.0);
        // 1 up to 0.78 of the rim, then falling to 0 at the rim itself.
        const double wl = step(1.0, 0.78, r / rim);
        if (wl <= 0)
            return {h, 0.0, wd, wr};
        // With all noise at 0 the floor is 131, and both the centre basin and the channel reach
        // full depth at the lake centre: 131 - 28 - 12 = 91. The channel is fully carved within
        // 4.4 cells and fades out at 11.
        const double floor = 131 + 3 * f(0x51, 2, x / 30, z / 30) - 7 * step(0.1, 0.4, f(0x52, 2, x / 45, z / 45)) -
                             28 * step(0.055 * n, 0.0165 * n, r) - 12 * step(11, 4.4, channel_distance(x, z));
        // Blending by wl lets the shore meet the surrounding land without a step.
        return {h + (floor - h) * wl, wl, wd, wr};
    }
};

TEST(BuiltinArena, SameMapForEveryParallelism) {
    const ArenaColumns& twelve = arena_256();
    const ArenaColumns one = generate_builtin_arena(arena_spec(256), 1);
    const ArenaColumns forty = generate_builtin_arena(arena_spec(256), 40);
    // Parallelism 0 must still produce the whole map.
    const ArenaColumns none = generate_builtin_arena(arena_spec(256), 0);
    EXPECT_EQ(arena_digest(one), arena_digest(twelve));
    EXPECT_EQ(arena_digest(forty), arena_digest(twelve));
    EXPECT_TRUE(one == twelve);
    EXPECT_TRUE(forty == twelve);
    EXPECT_TRUE(none == twelve);
    // A change of any formula constant, tag or rounding shows here.
    EXPECT_EQ(arena_digest(twelve), 0x730e9659e325406eULL);
    EXPECT_NE(arena_digest(generate_builtin_arena(arena_spec(256, kArenaSeed + 1), 4)), arena_digest(twelve));
}

TEST(BuiltinArena, RowsMatchSingleColumns) {
    const BuiltinArenaContext context = BuiltinArenaContext::create(512, kArenaSeed);
    std::vector<BuiltinColumn> row(300);
    // Row 410 passes the lake centre, which is at x = 112.64, z = 409.6 for side 512 and so inside
    // the tested span of x from 100 to 399.
    for (const std::uint64_t z : {0u, 90u, 410u, 511u}) {
        quarn_worldgen::columns::builtin_row(context, z, 100, row);
        for (std::size_t i = 0; i < row.size(); ++i) {
            const BuiltinColumn one = builtin_column(context, 100.5 + static_cast<double>(i), z + 0.5);
            ASSERT_EQ(row[i].height, one.height) << z << " " << i;
            ASSERT_EQ(row[i].lake, one.lake) << z << " " << i;
            ASSERT_EQ(row[i].dunes, one.dunes) << z << " " << i;
            ASSERT_EQ(row[i].ridge, one.ridge) << z << " " << i;
        }
    }
}

TEST(BuiltinArena, FixedPlanesAndFlags) {
    const ArenaColumns& m = arena_256();
    const std::size_t count = 256 * 256;
    EXPECT_EQ(m.side, 256u);
    EXPECT_EQ(m.seed, kArenaSeed);
    ASSERT_EQ(m.heights.size(), count);
    ASSERT_EQ(m.classes.size(), count);
    ASSERT_EQ(m.wetland.size(), count);
    ASSERT_EQ(m.moisture.size(), count);
    EXPECT_EQ(std::ranges::count(m.temperatures, 128), static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(std::ranges::count(m.water_distance, 255), static_cast<std::ptrdiff_t>(count));
    // With this plane empty, water queries fall back to the fixed level of 128.
    EXPECT_TRUE(m.water_levels.empty());
    EXPECT_TRUE(m.springs.empty());
    EXPECT_TRUE(m.sinks.empty());
    EXPECT_EQ(m.class_mask, 0);
    EXPECT_FALSE(m.mapped_water);
    EXPECT_FALSE(m.gallery_layout);
    // Indexed by class byte: Meadow, Alpine, Swamp, Desert. The ASSERT_LT in the loop keeps a
    // larger class from reading past the end.
    const std::uint8_t moisture_by_class[4] = {120, 85, 210, 25};
    std::size_t per_class[4] = {};
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_LT(m.classes[i], 4);
        EXPECT_EQ(m.moisture[i], moisture_by_class[m.classes[i]]);
        ++per_class[m.classes[i]];
    }
    for (const std::size_t c : per_class)
        EXPECT_GT(c, 0u); // meadow, highland, lake and dunes all appear
}

TEST(BuiltinArena, HeightBounds) {
    const ArenaColumns& m = arena_256();
    const BuiltinArenaContext context = BuiltinArenaContext::create(256, kArenaSeed);
    std::size_t dry = 0;
    for (std::uint32_t z = 0; z < 256; ++z) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const std::size_t i = z * 256 + x;
            EXPECT_GE(m.heights[i], 1);
            // The map keeps the lake weight only as a rounded byte, so the column is recomputed to
            // find where it is exactly 0.
            const BuiltinColumn c = builtin_column(context, x + 0.5, z + 0.5);
            if (c.lake == 0.0) {
                ++dry;
                EXPECT_GE(m.heights[i], 132) << x << "," << z;
                EXPECT_EQ(m.wetland[i], 0);
                EXPECT_NE(m.classes[i], static_cast<std::uint8_t>(TerrainClass::Swamp));
            }
        }
    }
    // More than half the map must take the dry branch, or the checks inside it would prove little.
    EXPECT_GT(dry, 256u * 128u);
}

TEST(BuiltinArena, ClassThresholdsAreStrict) {
    // The next double above the threshold, so a change from > to >= shows up in the cases below.
    const double above = std::nextafter(0.3, 1.0);
    const double half_up = std::nextafter(0.5, 1.0);
    struct Case {
        BuiltinColumn column;
        TerrainClass expected;
    };
    // The order of the tests matters too: lake above 0.3 wins over full dunes and ridge, and dunes
    // at 0.6 win over a ridge at 0.9.
    const Case cases[] = {
        {{150, 0.3, 1.0, 1.0}, TerrainClass::Desert},  {{150, above, 1.0, 1.0}, TerrainClass::Swamp},
        {{150, 0.0, 0.5, 0.5}, TerrainClass::Meadow},  {{150, 0.0, half_up, 0.5}, TerrainClass::Desert},
        {{150, 0.0, 0.5, half_up}, TerrainClass::Alpine}, {{150, 0.2, 0.6, 0.9}, TerrainClass::Desert},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quarn_worldgen::columns::builtin_class(c.column), c.expected)
            << c.column.lake << " " << c.column.dunes << " " << c.column.ridge;
}

TEST(BuiltinArena, EdgeLakeFloorHoldsNoWater) {
    std::size_t edge_low = 0;
    std::size_t inner_low = 0;
    for (const std::uint64_t seed : {kArenaSeed, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}}) {
        const ArenaColumns m = generate_builtin_arena(arena_spec(256, seed), 8);
        for (std::int64_t z = 0; z < 256; ++z) {
            for (std::int64_t x = 0; x < 256; ++x) {
                if (m.heights[static_cast<std::size_t>(z * 256 + x)] >= 128)
                    continue;
                // The same 32-cell strip in which water queries report 0. The channel ends at z =
                // 225.28, inside the strip, which is how ground below 128 can occur there.
                const bool edge = x < 32 || z < 32 || x >= 224 || z >= 224;
                ++(edge ? edge_low : inner_low);
                EXPECT_EQ(m.water_level_at(x, z), edge ? 0 : 128) << x << "," << z;
            }
        }
    }
    // Both counts are totals over the four seeds; a single seed may leave one at 0.
    EXPECT_GT(edge_low, 0u);
    EXPECT_GT(inner_low, 0u);
}

TEST(BuiltinArena, ColumnsMatchTheFormula) {
    const ArenaColumns& m = arena_256();
    const ArenaTestFormula formula(256.0, kArenaSeed);
    const BuiltinArenaContext context = BuiltinArenaContext::create(256, kArenaSeed);

    std::vector<std::pair<std::int64_t, std::int64_t>> columns = {{0, 0}, {255, 255}, {128, 20}, {230, 200}};
    // A column on the channel, at its middle point.
    columns.emplace_back(static_cast<std::int64_t>(formula.path_x[12]), static_cast<std::int64_t>(formula.path_z[12]));
    // A column in the rim, where the lake weight is strictly between 0 and 1.
    for (std::int64_t x = 57; x < 256; ++x) {
        const double wl = formula.at(x + 0.5, 205.5).lake;
        if (wl > 0.05 && wl < 0.95) {
            columns.emplace_back(x, 205);
            break;
        }
    }
    // Four fixed columns, one on the channel and one in the rim; this fails if the walk found no
    // rim column.
    ASSERT_EQ(columns.size(), 6u);

    for (const auto& [x, z] : columns) {
        const BuiltinColumn want = formula.at(x + 0.5, z + 0.5);
        const BuiltinColumn got = builtin_column(context, x + 0.5, z + 0.5);
        // Compared exactly, so the formula above must keep the library's order of operations. A
        // rearrangement that is equal on paper can change the last bit.
        EXPECT_EQ(got.height, want.height) << x << "," << z;
        EXPECT_EQ(got.lake, want.lake) << x << "," << z;
        EXPECT_EQ(got.dunes, want.dunes) << x << "," << z;
        EXPECT_EQ(got.ridge, want.ridge) << x << "," << z;
        const std::size_t i = static_cast<std::size_t>(z * 256 + x);
        // The clamp keeps the rounded height in the 16-bit range and never lets it reach 0.
        EXPECT_EQ(m.heights[i], static_cast<std::uint16_t>(std::clamp(std::round(want.height), 1.0, 65535.0)));
        EXPECT_EQ(m.wetland[i], static_cast<std::uint8_t>(std::round(want.lake * 255.0)));
    }
    const auto [cx, cz] = columns[4];
    // The cell centre lies at most about 0.71 from the path point it was truncated from, well
    // within the 4.4 cells of full channel depth.
    EXPECT_LT(formula.channel_distance(cx + 0.5, cz + 0.5), 4.4);
    EXPECT_GT(formula.at(cx + 0.5, cz + 0.5).lake, 0.0);
}

} // namespace
