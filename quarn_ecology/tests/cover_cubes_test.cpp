/*
 * Tests how plant boxes are gathered around a viewer. The collection asks a ground query about
 * columns, first those near by and then a thinned set further out, chooses a species for a column
 * and appends that plant's boxes. CoverGround stands in for the world and records the columns
 * asked, in order, so visits can be checked as well as boxes. Expected boxes come from calling the
 * species choice and the drawing function directly with the same seed and inputs. The field has a
 * single cell, so climate is the same everywhere and a test varies only what it names.
 */
#include <quarn_ecology/cover/plant_cubes.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

namespace cover = quarn_ecology::cover;
using cover::PlantCube;

constexpr quarn_voxel::MaterialId kCoverGround = 5;
constexpr std::uint64_t kCoverSeed = 0x5eed'0001;
constexpr std::uint8_t kCoverAutumn = 2;
constexpr std::uint8_t kCoverWinter = 3;
/// 100 m from the origin: columns 400 and up, inside the disturbed list's u16 range.
constexpr std::array<float, 3> kCoverViewer{100.1f, 3.0f, 100.1f};
// Columns are 0.25 m wide, so 100.1 / 0.25 = 400.4 falls in column 400. It serves for x and z
// alike, as the viewer has the same value in both.
constexpr std::int64_t kCoverGx = 400;

/// One cell for the whole world: class 3, moisture band 31 (sampled as 252), 16 degrees.
cover::CoverField cover_uniform_field(std::uint8_t water = 0, std::uint8_t temperature_code = 40) {
    cover::CoverField f;
    f.side = 1;
    f.terrain_class = {3};
    f.moisture = {31};
    // A code stands for code * 2 - 64 degrees: 40 gives 16, and 20 gives -24.
    f.temperature = {temperature_code};
    f.water = {water};
    return f;
}

// Accepts any class below 16, the test ground, and the full ranges of moisture, temperature and
// water, so a test that narrows one field knows what caused a refusal.
cover::CoverSpecies cover_species(std::uint16_t id, std::uint8_t form = 21) {
    cover::CoverSpecies s;
    s.id = id;
    s.biome_mask = 0xFFFF;
    s.soil = {kCoverGround, kCoverGround, kCoverGround, kCoverGround};
    s.value_min = 0;
    s.value_max = 255;
    s.temp_min = -128;
    s.temp_max = 127;
    s.form = form;
    s.height = 4;
    s.season_colours = {1, 2, 3, 4};
    s.accent = 9;
    s.density = 255;
    s.water_min = 0;
    s.water_max = 255;
    return s;
}

struct CoverGround {
    std::int64_t y = 10;
    std::optional<std::pair<std::int64_t, std::int64_t>> only;  ///< answer this column alone
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;

    // The returned function keeps a pointer to this object, which must therefore outlive it and
    // stay in place. Columns add up in asked over several queries, so tests take a fresh object
    // for each collection they count.
    cover::GroundQuery query() {
        return [this](std::int64_t x, std::int64_t z) -> std::optional<cover::GroundSurface> {
            // Recorded before the filter below, so columns answered with nothing are counted too.
            asked.emplace_back(x, z);
            if (only && *only != std::pair{x, z})
                return std::nullopt;
            return cover::GroundSurface{y, kCoverGround};
        };
    }
};

// Squared horizontal distance in square metres, from offsets in columns: 0.0625 is 0.25 squared,
// and 56 columns give 3136 * 0.0625 = 196, the square of 14 m.
float cover_h(std::int64_t dx, std::int64_t dz) { return static_cast<float>(dx * dx + dz * dz) * 0.0625f; }

// Counts the columns inside a circle by brute force. The 200 columns each way are 50 m, enough for
// the largest radius used, 34 m or 136 columns.
std::size_t cover_lattice(float max_h) {
    std::size_t n = 0;
    for (std::int64_t dz = -200; dz <= 200; ++dz)
        for (std::int64_t dx = -200; dx <= 200; ++dx)
            n += cover_h(dx, dz) <= max_h ? 1 : 0;
    return n;
}

// Ground is taken by reference so that the caller can read asked afterwards. The default cap is
// high enough not to cut off the ordinary cases.
std::vector<PlantCube> cover_collect(const cover::CoverField& field, std::span<const cover::CoverSpecies> species,
                                     CoverGround& ground, float radius = 34.0f, std::size_t cap = 1'000'000,
                                     const cover::DisturbedCoverMap& disturbed = cover::DisturbedCoverMap(),
                                     std::array<float, 3> viewer = kCoverViewer, std::uint8_t season = kCoverAutumn) {
    return cover::collect_cover_cubes(field, species, kCoverSeed, season, viewer, radius, ground.query(), disturbed,
                                      cap);
}

TEST(CoverCubes, RadiusIsClampedAndTheNearPassRunsFirst) {
    const auto field = cover_uniform_field();
    const std::vector species{cover_species(1)};
    CoverGround wide, clamped, small;
    // Asking for 96 m must give the same boxes and the same visits as 34 m, which shows that the
    // radius is clamped.
    const auto at_96 = cover_collect(field, species, wide, 96.0f);
    EXPECT_EQ(at_96, cover_collect(field, species, clamped, 34.0f));
    EXPECT_EQ(wide.asked, clamped.asked);

    std::size_t near = 0, far = 0;
    bool far_seen = false;
    for (const auto& [x, z] : wide.asked) {
        const float h = cover_h(x - kCoverGx, z - kCoverGx);
        EXPECT_LE(h, 34.0f * 34.0f);
        // Exactly 14 m still counts as near. Once a far column has been seen, no near one may
        // follow, or a cap could drop close plants in favour of distant ones.
        if (h <= 196.0f) {
            EXPECT_FALSE(far_seen) << x << " " << z;
            ++near;
        } else {
            far_seen = true;
            ++far;
        }
    }
    // Near columns are not thinned: their number equals the full circle of 14 m. Of the ring from
    // 14 to 34 m about a quarter is asked.
    EXPECT_EQ(near, cover_lattice(196.0f));
    const double far_share = static_cast<double>(far) / static_cast<double>(cover_lattice(1156.0f) - near);
    EXPECT_GT(far_share, 0.2);
    EXPECT_LT(far_share, 0.3);

    // A radius under 14 m cuts the near pass itself, leaving just the full circle of 10 m.
    cover_collect(field, species, small, 10.0f);
    EXPECT_EQ(small.asked.size(), cover_lattice(100.0f));
    for (const auto& [x, z] : small.asked)
        EXPECT_LE(cover_h(x - kCoverGx, z - kCoverGx), 100.0f);
}

/// A column `dx` from the viewer's whose cover species choice is a plant.
std::pair<std::int64_t, cover::CoverChoice> cover_planted_column(std::span<const cover::CoverSpecies> species,
                                                                 std::int64_t dx, std::uint8_t season = kCoverAutumn) {
    // The arguments repeat what the collection will meet: ground height 10, moisture 252, 16
    // degrees, class 3 and no water. At dx 3 the last column tried is about 12.3 m away, so the
    // plant belongs to the near pass.
    for (std::int64_t z = kCoverGx; z < kCoverGx + 50; ++z)
        if (const auto choice = cover::choose_cover_species(species, kCoverSeed, {kCoverGx + dx, 10, z}, kCoverGround,
                                                            252, 16, 3, season, 0))
            return {z, *choice};
    // ADD_FAILURE marks the test as failed but does not end it, so a value still has to be
    // returned.
    ADD_FAILURE() << "no planted column";
    return {};
}

TEST(CoverCubes, DisturbedColumnsRegrowByAge) {
    const auto field = cover_uniform_field();
    const std::vector species{cover_species(1, 13)};
    const auto [z, choice] = cover_planted_column(species, 3);
    const std::int64_t x = kCoverGx + 3;
    struct Case {
        std::optional<std::uint32_t> age;
        float scale;  // 0: no plant
    };
    // The pairs sit on both sides of each step: bare below 20 s, 0.3 of the size up to 90 s, 0.65
    // up to 180 s, then full. A column missing from the list is full-sized as well.
    const Case cases[] = {{std::nullopt, 1.0f}, {0, 0.0f},       {19'999, 0.0f},  {20'000, 0.3f},
                          {89'999, 0.3f},      {90'000, 0.65f}, {179'999, 0.65f}, {180'000, 1.0f}};
    for (const Case& c : cases) {
        std::vector<cover::DisturbedCover> list;
        if (c.age)
            list.push_back({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(z), *c.age});
        CoverGround ground;
        // Answering for one column alone makes the result the boxes of a single plant.
        ground.only = std::pair{x, z};
        const auto boxes = cover_collect(field, species, ground, 34.0f, 1'000'000, cover::DisturbedCoverMap::build(list));
        std::vector<PlantCube> expected;
        // The plant stands in the middle of its column, (403 + 0.5) * 0.25 = 100.875 m, on ground
        // 10 * 0.25 = 2.5 m high. At scale 0 nothing is drawn and expected stays empty.
        if (c.scale != 0.0f)
            cover::cover_plant_visual(13, c.scale * choice.size, choice.colour, choice.accent, kCoverAutumn,
                                      choice.hash, {(static_cast<float>(x) + 0.5f) * 0.25f, 2.5f,
                                                    (static_cast<float>(z) + 0.5f) * 0.25f},
                                      false, expected);
        EXPECT_EQ(boxes, expected) << c.age.value_or(0);
    }
}

TEST(CoverCubes, FarColumnsOneInFourDrawnLarger) {
    const auto field = cover_uniform_field();
    const std::vector species{cover_species(1, 13)};
    const std::int64_t x = kCoverGx + 80;  // 20 m out
    int planted = 0, drawn = 0;
    // With x 80 columns out, these z offsets give distances from 20 to about 22.4 m, well inside
    // the far ring.
    for (std::int64_t z = kCoverGx - 40; z < kCoverGx + 40; ++z) {
        const auto choice =
            cover::choose_cover_species(species, kCoverSeed, {x, 10, z}, kCoverGround, 252, 16, 3, kCoverAutumn, 0);
        CoverGround ground;
        ground.only = std::pair{x, z};
        const auto boxes = cover_collect(field, species, ground);
        if (!choice) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ++planted;
        // The column could bear a plant but was thinned out, so it counts as planted and not as
        // drawn.
        if (boxes.empty())
            continue;
        ++drawn;
        std::vector<PlantCube> expected;
        // Far plants are enlarged by 1.15, and the flag before the output is true here where the
        // near test passes false.
        cover::cover_plant_visual(13, choice->size * 1.15f, choice->colour, choice->accent, kCoverAutumn, choice->hash,
                                  {(static_cast<float>(x) + 0.5f) * 0.25f, 2.5f, (static_cast<float>(z) + 0.5f) * 0.25f},
                                  true, expected);
        EXPECT_EQ(boxes, expected) << z;
    }
    EXPECT_GT(planted, 50);
    // The bounds lie around the expected quarter: of 60 planted columns, 8 to 29 could be drawn.
    EXPECT_GT(drawn, planted / 8);
    EXPECT_LT(drawn, planted / 2);
}

TEST(CoverCubes, WaterDepthCodeFromTheFieldAndTheSurface) {
    struct Case {
        std::uint8_t water;
        std::int64_t y;
        std::uint8_t depth;
    };
    // The rows fit 2 * code - 1 - y held within 0 to 255, with code 0 counted like 1: code 3 at y
    // 2 gives 5 - 2 = 3. In the last row a plain subtraction would overflow int64, and the depth
    // must still be 255.
    const Case cases[] = {
        {0, 5, 0},   {0, 1, 0},   {0, 0, 1},     {1, 0, 1},   {3, 2, 3},
        {3, 4, 1},   {3, 5, 0},   {200, -100, 255}, {255, 254, 255},
        {255, std::numeric_limits<std::int64_t>::min(), 255},
    };
    for (const Case& c : cases) {
        const auto field = cover_uniform_field(c.water);
        // The species accepts exactly one depth. With shift 0 that is the expected one and plants
        // must appear; with shift 1 it is a neighbouring depth and none may.
        for (const int shift : {0, 1}) {
            cover::CoverSpecies s = cover_species(1);
            s.water_min = s.water_max = static_cast<std::uint8_t>(std::min(c.depth + shift, 255));
            // Depth 255 has no value above it in a byte, so the neighbour below is used instead.
            if (shift == 1 && c.depth == 255)
                s.water_min = s.water_max = 254;
            const std::vector species{s};
            CoverGround ground;
            ground.y = c.y;
            const bool drawn = !cover_collect(field, species, ground, 2.0f).empty();
            EXPECT_EQ(drawn, shift == 0) << int(c.water) << " " << c.y << " " << shift;
        }
    }
}

TEST(CoverCubes, CapEndsTheCollectionBeforeAColumn) {
    const auto field = cover_uniform_field();
    const std::vector species{cover_species(1)};  // 14 boxes near
    struct Case {
        std::size_t cap;
    };
    // The cap is tested between columns, so a plant once begun is finished and the total may pass
    // the cap by up to 13. With 14 boxes a plant, cap 100 is still open at 98 and ends at 112.
    for (const Case c : {Case{0}, Case{1}, Case{100}, Case{5'000}}) {
        CoverGround ground;
        const auto boxes = cover_collect(field, species, ground, 34.0f, c.cap);
        EXPECT_GE(boxes.size(), c.cap);
        EXPECT_LT(boxes.size(), c.cap + 14);
        if (c.cap == 0) {
            EXPECT_TRUE(ground.asked.empty());
        }
    }
}

TEST(CoverCubes, FieldOfSideZeroGivesNothing) {
    const std::vector species{cover_species(1)};
    CoverGround ground;
    EXPECT_TRUE(cover_collect(cover::CoverField{}, species, ground).empty());
    // The collection ends before the first ground question, not merely without boxes.
    EXPECT_TRUE(ground.asked.empty());
}

TEST(CoverCubes, ViewerFarOutsideAnyWorldStaysInRange) {
    const auto field = cover_uniform_field();
    const std::vector species{cover_species(1)};
    // Viewer columns are held at 2^62 either way, which leaves room to add offsets without
    // overflowing int64.
    constexpr std::int64_t kGuard = std::int64_t{1} << 62;
    struct Case {
        float x, z;
        std::int64_t gx, gz;
    };
    // The huge and infinite positions land on the guard, NaN becomes column 0, and 2.0 / 0.25 = 8.
    const Case cases[] = {
        {1e30f, 1e30f, kGuard, kGuard},
        {-1e30f, 1e30f, -kGuard, kGuard},
        {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), kGuard, -kGuard},
        {std::numeric_limits<float>::quiet_NaN(), 2.0f, 0, 8},
    };
    for (const Case& c : cases) {
        CoverGround ground;
        const auto boxes = cover_collect(field, species, ground, 34.0f, 1'000'000, cover::DisturbedCoverMap(),
                                         {c.x, 0.0f, c.z});
        EXPECT_FALSE(boxes.empty());
        ASSERT_FALSE(ground.asked.empty());
        // The row 56 columns back touches the 14 m circle at a single point, where the x offset is
        // 0.
        EXPECT_EQ(ground.asked.front(), (std::pair{c.gx, c.gz - 56}));  // the first near column, 14 m out
        for (const auto& [x, z] : ground.asked) {
            EXPECT_LE(std::abs(x - c.gx), 136);
            EXPECT_LE(std::abs(z - c.gz), 136);
        }
    }
}

TEST(CoverSpeciesChoice, OnlyTheFirst64SpeciesAreCandidates) {
    for (const std::size_t count : {64u, 65u}) {
        std::vector<cover::CoverSpecies> species;
        for (std::size_t i = 0; i < count; ++i) {
            species.push_back(cover_species(static_cast<std::uint16_t>(i + 1)));
            species.back().soil = {6, 6, 6, 6};
        }
        // Only the last species accepts the test ground, so plants appear just when that one is
        // considered: at place 64 it is, at place 65 it is not.
        species.back().soil = {kCoverGround, 6, 6, 6};
        int chosen = 0;
        for (std::int64_t x = 0; x < 50; ++x)
            if (const auto c =
                    cover::choose_cover_species(species, kCoverSeed, {x, 10, 7}, kCoverGround, 252, 16, 3, 0, 0)) {
                // Ids start at 1, so the last species has the id count.
                EXPECT_EQ(c->species, count);
                ++chosen;
            }
        EXPECT_EQ(chosen > 30, count == 64) << count;
        EXPECT_EQ(chosen == 0, count == 65) << count;
    }
}

TEST(CoverSpeciesChoice, EachFilterRefusesOnItsOwn) {
    struct Case {
        const char* what;
        void (*change)(cover::CoverSpecies&);
    };
    const Case cases[] = {
        {"class bit", [](cover::CoverSpecies& s) { s.biome_mask = 0xFFFF & ~(1u << 3); }},
        {"soil", [](cover::CoverSpecies& s) { s.soil = {1, 2, 3, 4}; }},
        {"moisture", [](cover::CoverSpecies& s) { s.value_max = 251; }},
        {"moisture low", [](cover::CoverSpecies& s) { s.value_min = 253; }},
        {"cold", [](cover::CoverSpecies& s) { s.temp_max = 15; }},
        {"warm", [](cover::CoverSpecies& s) { s.temp_min = 17; }},
        {"water", [](cover::CoverSpecies& s) { s.water_min = 1; }},
        {"density", [](cover::CoverSpecies& s) { s.density = 0; }},
    };
    for (const Case& c : cases) {
        cover::CoverSpecies s = cover_species(1);
        // Narrowed to exactly the sampled values, so that moving one bound by 1, as the table
        // does, is enough to refuse.
        s.value_min = 252;
        s.value_max = 252;
        s.temp_min = 16;
        s.temp_max = 16;
        s.water_max = 0;
        const std::vector all{s};
        // Applied after the unchanged copy went into all, so both lists differ in this single
        // field.
        c.change(s);
        const std::vector changed{s};
        int before = 0, after = 0;
        for (std::int64_t x = 0; x < 40; ++x) {
            before += cover::choose_cover_species(all, 1, {x, 0, 0}, kCoverGround, 252, 16, 3, 0, 0) ? 1 : 0;
            after += cover::choose_cover_species(changed, 1, {x, 0, 0}, kCoverGround, 252, 16, 3, 0, 0) ? 1 : 0;
        }
        // Shows that the unchanged species does grow at these positions; without it, a count of 0
        // below would prove nothing.
        EXPECT_GT(before, 25) << c.what;
        EXPECT_EQ(after, 0) << c.what;
    }
    // Classes beyond the mask's 16 bits are never accepted.
    const std::vector species{cover_species(1)};
    EXPECT_FALSE(cover::choose_cover_species(species, 1, {0, 0, 0}, kCoverGround, 252, 16, 16, 0, 0));
}

TEST(CoverSpeciesChoice, TemperatureIsReadAsASignedByte) {
    cover::CoverSpecies s = cover_species(1);
    // Read as unsigned, -24 would be 232 and fall outside this range, and the cold field would
    // stay empty.
    s.temp_min = -30;
    s.temp_max = -20;
    const std::vector species{s};
    CoverGround cold, warm;
    EXPECT_FALSE(cover_collect(cover_uniform_field(0, 20), species, cold, 3.0f).empty());  // -24 degrees
    EXPECT_TRUE(cover_collect(cover_uniform_field(0, 40), species, warm, 3.0f).empty());   // 16 degrees
}

TEST(CoverSpeciesChoice, PicksAmongCandidatesAndShrinksForm11InWinter) {
    // Both species pass the filters at each position, so the split between them comes from the
    // choice alone.
    const std::vector two{cover_species(1), cover_species(2)};
    int first = 0, second = 0;
    for (std::int64_t x = 0; x < 200; ++x)
        if (const auto c = cover::choose_cover_species(two, 3, {x, 0, 0}, kCoverGround, 252, 16, 3, 0, 0))
            (c->species == 1 ? first : second) += 1;
    EXPECT_GT(first, 50);
    EXPECT_GT(second, 50);

    struct Case {
        std::uint8_t form;
        bool evergreen;
        float winter_share;
    };
    // Only form 11 without evergreen shrinks, to a quarter of its size; the other rows change one
    // of the two conditions.
    const Case cases[] = {{11, false, 0.25f}, {11, true, 1.0f}, {12, false, 1.0f}, {21, false, 1.0f}};
    for (const Case& c : cases) {
        cover::CoverSpecies s = cover_species(1, c.form);
        s.evergreen = c.evergreen;
        const std::vector one{s};
        const auto autumn = cover::choose_cover_species(one, 3, {7, 0, 9}, kCoverGround, 252, 16, 3, kCoverAutumn, 0);
        // Seed and position stay the same, so the season is the only difference between the two
        // choices.
        const auto winter = cover::choose_cover_species(one, 3, {7, 0, 9}, kCoverGround, 252, 16, 3, kCoverWinter, 0);
        ASSERT_TRUE(autumn && winter) << int(c.form);
        EXPECT_FLOAT_EQ(winter->size, autumn->size * c.winter_share) << int(c.form);
        // The season indexes season_colours, {1, 2, 3, 4}: winter is 3 and gives 4, autumn is 2
        // and gives 3. The hash must not depend on the season.
        EXPECT_EQ(winter->colour, 4);
        EXPECT_EQ(autumn->colour, 3);
        EXPECT_EQ(winter->hash, autumn->hash);
    }
}

} // namespace
