/*
 * Tests the natural generator end to end and then its hydrology helpers on tiny hand-made grids.
 * Whole maps are checked against rules recomputed from the map's own queries, compared across
 * parallelism and pinned by digest. The helper tests cover the river channel's dimensions, its
 * carving into the terrain, the distance to fresh water and the raising of lake shores. A changed
 * digest shows that something moved, while the rule checks and small grids help to tell what.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <quarn_worldgen/columns/generate.hpp>
#include <quarn_worldgen/columns/natural.hpp>
#include <quarn_worldgen/landform.hpp>

namespace {

using namespace quarn_worldgen::columns;
namespace natural = quarn_worldgen::columns::natural;
namespace hydrology = quarn_worldgen::hydrology;

ArenaSpec natural_spec(std::uint64_t seed, std::uint32_t size) {
    // The class list is the same for each spec, so two test maps differ by seed and size alone.
    return ArenaSpec::create(GeneratorKind::Natural, seed, size, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
}

// The sink candidates of one coast line, computed from the map's queries.
std::vector<Sink> natural_line_candidates(const ArenaColumns& map, std::size_t edge) {
    std::vector<Sink> out;
    const std::int64_t side = map.side;
    // The scanned lines lie 4 columns inside the 32-column dry border. For side 128 they are at 36
    // and 91, and t also runs from 36 to 91. Edges 0 and 1 fix z and edges 2 and 3 fix x, in the
    // numbering of the landform's coasts. Candidates come out in rising t, which the check for the
    // first sink relies on.
    for (std::int64_t t = 36; t < side - 36; ++t) {
        const std::int64_t fixed[4] = {36, side - 37, 36, side - 37};
        const std::int64_t x = edge < 2 ? t : fixed[edge];
        const std::int64_t z = edge < 2 ? fixed[edge] : t;
        const std::int64_t level = map.water_level_at(x, z);
        // A candidate needs water at least 2 deep, and its sink sits one above the water level.
        if (level - map.heights[map.clamped_index(x, z)] >= 2)
            out.push_back(Sink{x, level + 1, z});
    }
    return out;
}

// The ASSERT macros need a void function, and a failing one leaves this helper but not the calling
// test.
void natural_check_map(const ArenaColumns& map, std::uint32_t size) {
    const std::int64_t n = size;
    ASSERT_EQ(map.side, size);
    ASSERT_EQ(map.heights.size(), std::size_t(n * n));
    EXPECT_TRUE(map.mapped_water);
    EXPECT_FALSE(map.gallery_layout);
    for (std::int64_t z = 0; z < n; ++z) {
        for (std::int64_t x = 0; x < n; ++x) {
            const auto i = static_cast<std::size_t>(z * n + x);
            ASSERT_GE(map.heights[i], 1);
            ASSERT_LE(map.heights[i], 440);
            ASSERT_LE(map.classes[i], 12);
            ASSERT_EQ(map.wetland[i], map.classes[i] == to_byte(TerrainClass::Swamp) ? 255 : 0);
            // The outer 32 columns carry no water, so none of them may be classed as Ocean either.
            const bool edge = x < 32 || z < 32 || x >= n - 32 || z >= n - 32;
            if (edge) {
                ASSERT_EQ(map.water_levels[i], 0) << x << "," << z;
                ASSERT_NE(map.classes[i], to_byte(TerrainClass::Ocean)) << x << "," << z;
            }
        }
    }
    double total = 0.0;
    for (const Spring& s : map.springs) {
        EXPECT_GE(s.x, 34); // 4i + 2 with i ≥ 8
        EXPECT_GE(s.z, 34);
        EXPECT_LT(s.x, n - 32);
        EXPECT_LT(s.z, n - 32);
        EXPECT_EQ((s.x - 2) % 4, 0);
        // A spring on dry ground of 140 sits at 141, as the water level there is 0. Under water
        // with a level of 150 over the same ground it sits at 150.
        EXPECT_EQ(s.y, std::max<std::int64_t>(map.water_level_at(s.x, s.z), map.heights[map.clamped_index(s.x, s.z)] + 1));
        EXPECT_GT(s.discharge, 0.0f);
        total += s.discharge;
    }
    // The number of sinks follows the total discharge, with a floor of 16. A total of 400 wants 30
    // sinks, while 100 would want 8 and is lifted to 16.
    const auto wanted = std::max<std::uint64_t>(16, static_cast<std::uint64_t>(std::ceil(1.5 * total / 20.0)));
    // The coasts are the landform's, drawn from the seed alone.
    const quarn_worldgen::landform::CoastFlags coasts = quarn_worldgen::landform::landform_coasts(map.seed);
    const auto edges = static_cast<std::uint64_t>(std::ranges::count(coasts, true));
    // This rounds up, so the coasts together never get fewer places than wanted: 17 sinks on two
    // coasts make 9 each. The seed draws at least one coast, so the divisor is not 0.
    const std::uint64_t per_edge = (wanted + edges - 1) / edges;
    // Sinks are stored coast by coast in rising edge number, and next marks where the current
    // coast's group begins.
    std::size_t next = 0;
    for (std::size_t edge = 0; edge < 4; ++edge) {
        if (!coasts[edge])
            continue;
        const std::vector<Sink> line = natural_line_candidates(map, edge);
        // A coast with fewer candidates than its share uses all of them, and the shortfall is not
        // passed on to another coast.
        const std::size_t expected = std::min<std::size_t>(line.size(), per_edge);
        // This has to hold before the loop, which indexes the map's sinks up to next + expected.
        ASSERT_LE(next + expected, map.sinks.size()) << "edge " << edge;
        for (std::size_t k = 0; k < expected; ++k) {
            const Sink& sink = map.sinks[next + k];
            EXPECT_NE(std::ranges::find(line, sink), line.end()) << "edge " << edge;
            EXPECT_EQ(sink.y, map.water_level_at(sink.x, sink.z) + 1);
            EXPECT_GE(map.water_level_at(sink.x, sink.z) - map.heights[map.clamped_index(sink.x, sink.z)], 2);
        }
        if (!line.empty()) {
            EXPECT_EQ(map.sinks[next], line.front()); // the first candidate always
        }
        next += expected;
    }
    // The groups must use up the whole list, so a sink on an edge without a coast is found here.
    EXPECT_EQ(next, map.sinks.size());
}

TEST(NaturalGenerator, SameMapForEveryParallelism) {
    struct Case {
        std::uint32_t size;
        std::uint64_t seed;
    };
    const Case cases[] = {{128, 1}, {128, 0xabcdef}, {512, 7}, {1024, 42}};
    for (const Case& c : cases) {
        // The helper's failures would otherwise not say which size and seed they belong to.
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " seed " << c.seed);
        const auto one = generate_natural(natural_spec(c.seed, c.size), 1);
        ASSERT_TRUE(one.has_value());
        // One full check is enough for each case, as the maps of other parallelism must equal this
        // one.
        natural_check_map(*one, c.size);
        for (const std::uint32_t p : {12u, 40u}) {
            const auto other = generate_natural(natural_spec(c.seed, c.size), p);
            ASSERT_TRUE(other.has_value());
            EXPECT_TRUE(*other == *one) << "parallelism " << p;
        }
    }
}

// FNV-1a over every plane, list and field of a map, in a fixed order.
std::uint64_t natural_digest(const ArenaColumns& map) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto bytes = [&h](const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<const unsigned char*>(p)[i];
            h *= 0x100000001b3ULL;
        }
    };
    // Hashing the element bytes as stored ties the digest to the element width and the machine's
    // byte order as well as to the values.
    const auto plane = [&](const auto& v) { bytes(v.data(), v.size() * sizeof(v[0])); };
    plane(map.heights);
    plane(map.classes);
    plane(map.wetland);
    plane(map.moisture);
    plane(map.temperatures);
    plane(map.water_distance);
    plane(map.water_levels);
    // The fields are hashed one by one, because a struct of three 8-byte fields and a 4-byte one
    // normally ends in padding with unspecified content. The literal sizes must follow any change
    // of a field's type.
    for (const Spring& s : map.springs) {
        bytes(&s.x, 8);
        bytes(&s.y, 8);
        bytes(&s.z, 8);
        bytes(&s.discharge, 4);
    }
    for (const Sink& s : map.sinks) {
        bytes(&s.x, 8);
        bytes(&s.y, 8);
        bytes(&s.z, 8);
    }
    bytes(&map.class_mask, 2);
    bytes(&map.side, 4);
    bytes(&map.seed, 8);
    return h;
}

TEST(NaturalGenerator, KnownDigests) {
    // Pinned from a reviewed run: any change to the generator's arithmetic shows here.
    struct Case {
        std::uint32_t size;
        std::uint64_t seed;
        std::uint64_t digest;
    };
    const Case cases[] = {{128, 1, 16354993683156842847ULL}, {256, 42, 6302466975672911456ULL}};
    for (const Case& c : cases) {
        const auto map = generate_natural(natural_spec(c.seed, c.size), 4);
        ASSERT_TRUE(map.has_value());
        // The table is in decimal, while the failure text adds the new digest in hexadecimal.
        EXPECT_EQ(natural_digest(*map), c.digest) << std::hex << natural_digest(*map);
    }
}

TEST(NaturalGenerator, GenerateServesTheNaturalKind) {
    const auto map = generate(natural_spec(42, 256));
    ASSERT_TRUE(map.has_value());
    // Parallelism 3 is compared with whatever generate chooses, which may not affect the map.
    const auto direct = generate_natural(natural_spec(42, 256), 3);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(*map == *direct);
    // A natural arena has sea and land.
    std::size_t submerged = 0;
    for (std::int64_t z = 0; z < 256; ++z)
        for (std::int64_t x = 0; x < 256; ++x)
            submerged += map->is_submerged(x, z) ? 1 : 0;
    EXPECT_GT(submerged, 0u);
    EXPECT_LT(submerged, 256u * 256u);
}

TEST(NaturalGenerator, RiverProfiles) {
    // Accumulation 0: radius 1, depth 2, no water.
    const natural::RiverProfile dry = natural::river_profile(0, 150.0, 149.0, false);
    EXPECT_EQ(dry.radius, 1.0);
    EXPECT_EQ(dry.depth, 2.0);
    EXPECT_EQ(dry.water, 0.0);
    EXPECT_EQ(dry.surface, 148.0);
    // A receiver that lies higher still gives the least slope.
    EXPECT_EQ(natural::river_profile(2500, 150.0, 151.0, false).slope, 0.002);
    EXPECT_EQ(natural::river_profile(2500, 150.0, 151.0, true).slope, 0.002);
    // The drop over the spacing: 4 columns straight, 4√2 diagonally.
    EXPECT_DOUBLE_EQ(natural::river_profile(2500, 150.0, 149.0, false).slope, 0.25);
    EXPECT_DOUBLE_EQ(natural::river_profile(2500, 150.0, 149.0, true).slope, 1.0 / 5.656854249492381);
    // The water depth is k^(2/3), capped at 0.9 of the channel depth in the surface.
    const natural::RiverProfile p = natural::river_profile(40000, 150.0, 149.0, false);
    // The accumulation of 40000 has the whole root 200, and 0.25 is the slope for a drop of 1 over
    // 4 columns. This gives k ≈ 0.1038 and a water depth of about 0.221.
    const double k = (40000 * 1e-5 * 16.0) / (0.25 * 39.24 * 0.5) * 3.0 * std::sqrt(200.0 / 60.0 + 2.0) /
                     (16.0 * (200.0 / 45.0 + 1.0));
    // The square of the cube root is k^(2/3), and the tolerance leaves room for rounding in a
    // different order of operations.
    EXPECT_NEAR(p.water, std::cbrt(k) * std::cbrt(k), 1e-12);
    EXPECT_NEAR(p.surface, 150.0 - p.depth + std::min(p.water, 0.9 * p.depth), 1e-12);
}

// A drainage of side n with one river cell at `river` draining into `receiver`.
hydrology::Drainage natural_drainage(std::uint32_t n, std::uint32_t river, std::uint32_t receiver,
                                     std::uint32_t accumulation, std::int32_t surface, std::int32_t receiver_surface) {
    hydrology::Drainage d;
    d.side = n;
    const std::size_t cells = std::size_t{n} * n;
    // Drainage heights are in sixteenths while the terrain is in whole units, so a surface of 2400
    // matches terrain at 150.0.
    d.filled.assign(cells, surface);
    d.surface.assign(cells, surface);
    d.receivers.resize(cells);
    // A cell that is its own receiver passes no water on. The river cell alone gets another
    // receiver, which makes it the one channel to carve.
    for (std::size_t i = 0; i < cells; ++i)
        d.receivers[i] = static_cast<std::int32_t>(i);
    d.receivers[river] = static_cast<std::int32_t>(receiver);
    // This comes after the uniform fill, so the receiver alone has a different surface, which
    // gives the river its drop.
    d.surface[receiver] = receiver_surface;
    d.accumulation.assign(cells, 1);
    d.accumulation[river] = accumulation;
    d.rivers.assign(cells, 0);
    d.rivers[river] = 1;
    d.lake_ids.assign(cells, -1);
    d.outlets.assign(cells, 0);
    return d;
}

TEST(NaturalGenerator, RiverCarving) {
    {
        // Accumulation 0 lowers the centre 2 cells and marks nothing.
        const hydrology::Drainage d = natural_drainage(5, 12, 13, 0, 2400, 2384);
        std::vector<double> terrain(25, 150.0);
        std::vector<double> water(25, 0.0);
        std::vector<std::uint8_t> river(25, 0);
        natural::carve_rivers(d, terrain, water, river);
        EXPECT_EQ(terrain[12], 148.0);
        for (std::size_t i = 0; i < 25; ++i) {
            if (i != 12) {
                EXPECT_EQ(terrain[i], 150.0) << i; // the rim of the disc is the surface itself
            }
        }
        // A channel without water is still cut but does not count as a river, so both masks stay
        // empty.
        EXPECT_EQ(std::ranges::count(river, 1), 0);
        EXPECT_EQ(std::ranges::count(water, 0.0), 25);
    }
    {
        // A wide river beside the sea: the sea row stays as it is.
        hydrology::Drainage d = natural_drainage(9, 4 * 9 + 4, 3 * 9 + 4, 90000, 2400, 2300);
        for (std::size_t x = 0; x < 9; ++x) {
            d.outlets[3 * 9 + x] = 1;
            d.outlets[2 * 9 + x] = 1;
        }
        std::vector<double> terrain(81, 150.0);
        std::vector<double> water(81, 0.0);
        std::vector<std::uint8_t> river(81, 0);
        natural::carve_rivers(d, terrain, water, river);
        for (std::size_t i = 0; i < 81; ++i) {
            if (d.outlets[i] != 0) {
                EXPECT_EQ(terrain[i], 150.0) << i;
                EXPECT_EQ(river[i], 0) << i;
                EXPECT_EQ(water[i], 0.0) << i;
            }
        }
        EXPECT_EQ(river[4 * 9 + 4], 1);
        // Without this the sea checks above would also pass if nothing had been carved.
        EXPECT_GT(water[4 * 9 + 4], terrain[4 * 9 + 4]);
        EXPECT_LT(terrain[4 * 9 + 4], 150.0);
    }
}

TEST(NaturalGenerator, ChamferDistance) {
    std::vector<std::uint8_t> mask(49, 0);
    mask[3 * 7 + 3] = 1;
    const std::vector<double> d = natural::chamfer_distance(mask, 7);
    struct Case {
        std::size_t x, z;
        double expected;
    };
    // 3 per straight step, 4 per diagonal step, in thirds of a cell.
    const Case cases[] = {{3, 3, 0.0}, {4, 3, 1.0}, {4, 4, 4.0 / 3.0}, {5, 4, 7.0 / 3.0}, {0, 0, 4.0}, {6, 3, 3.0}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(d[c.z * 7 + c.x], c.expected) << c.x << "," << c.z;
    // Without fresh water everything stays at 2^28 / 3.
    const std::vector<double> none = natural::chamfer_distance(std::vector<std::uint8_t>(49, 0), 7);
    for (const double v : none)
        EXPECT_DOUBLE_EQ(v, 268435456.0 / 3.0);
}

TEST(NaturalGenerator, LakeRimsFrom130) {
    struct Case {
        std::uint16_t level;
        std::uint16_t expected_rim;
    };
    // From level 130 the shore is raised to the water level; at 129 it stays at 128.
    // classify_reading uses the same limit, since water below 130 can be Ocean there.
    const Case cases[] = {{129, 128}, {130, 130}, {150, 150}};
    for (const Case& c : cases) {
        // A 5 × 5 map of ground 128 with one submerged column at (2, 2) at 120.
        std::vector<std::uint16_t> heights(25, 128);
        std::vector<std::uint16_t> water(25, 0);
        heights[12] = 120;
        water[12] = c.level;
        heights[13] = 200; // a neighbour already higher than the lake stays
        natural::raise_lake_rims(heights, water, 5);
        // These are the cells above, left of and below the lake at (2, 2); the fourth neighbour is
        // the high cell 13.
        for (const std::size_t n : {7u, 11u, 17u})
            EXPECT_EQ(heights[n], c.expected_rim) << c.level << " at " << n;
        EXPECT_EQ(heights[13], 200);
        // The lake bed must keep its height, or the lake would lose its depth. Cell 0 is not next
        // to the water and shows that the raising stays local.
        EXPECT_EQ(heights[12], 120);
        EXPECT_EQ(heights[0], 128);
    }
}

} // namespace
