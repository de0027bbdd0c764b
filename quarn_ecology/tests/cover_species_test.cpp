/*
 * Drives two validity checks through tables of values that lie on a bound or just past it. For a
 * plant species, a case takes a fresh copy of the accepted baseline, applies its change and
 * compares the verdict of validate() with the expected one. For an encoded field, a case builds a
 * field of the given side and byte count and asks check_limits(). A refusal must also carry the
 * fixed text of its check.
 */
#include <quarn_ecology/cover/cover_species.hpp>
#include <quarn_ecology/cover/encoded_cover_field.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace quarn_ecology::cover;

// Height, density and biome mask are 1, the least value accepted, and the temperature range holds
// a single value, so a minimum equal to its maximum passes.
CoverSpecies valid_species() {
    CoverSpecies s;
    s.id = 3;
    s.biome_mask = 1;
    s.form = 6;
    s.height = 1;
    s.density = 1;
    s.temp_min = -5;
    s.temp_max = -5;
    return s;
}

TEST(CoverSpecies, EveryRuleRefusesWithTheOneText) {
    struct Case {
        const char* name;
        std::function<void(CoverSpecies&)> change;
        bool ok;
    };
    // Mask 8191 is thirteen set bits and 8192 is the bit above them. Form 10 is refused while 6,
    // 18 and 21 pass, so the accepted forms are not one unbroken range.
    const std::vector<Case> cases{
        {"as built", [](CoverSpecies&) {}, true},
        {"id 0", [](CoverSpecies& s) { s.id = 0; }, false},
        {"biome mask 0", [](CoverSpecies& s) { s.biome_mask = 0; }, false},
        {"biome mask 8191", [](CoverSpecies& s) { s.biome_mask = 8191; }, true},
        {"biome mask 8192", [](CoverSpecies& s) { s.biome_mask = 8192; }, false},
        {"form 21", [](CoverSpecies& s) { s.form = 21; }, true},
        {"form 18", [](CoverSpecies& s) { s.form = 18; }, true},
        {"form 10", [](CoverSpecies& s) { s.form = 10; }, false},
        {"form 22", [](CoverSpecies& s) { s.form = 22; }, false},
        {"height 0", [](CoverSpecies& s) { s.height = 0; }, false},
        {"height 64", [](CoverSpecies& s) { s.height = 64; }, true},
        {"height 65", [](CoverSpecies& s) { s.height = 65; }, false},
        {"density 0", [](CoverSpecies& s) { s.density = 0; }, false},
        {"moisture inverted", [](CoverSpecies& s) { s.value_min = 2, s.value_max = 1; }, false},
        {"temperatures -100..100", [](CoverSpecies& s) { s.temp_min = -100, s.temp_max = 100; }, true},
        {"temperatures inverted", [](CoverSpecies& s) { s.temp_min = 1, s.temp_max = -1; }, false},
        {"water inverted", [](CoverSpecies& s) { s.water_min = 200, s.water_max = 199; }, false},
        {"season colour 31", [](CoverSpecies& s) { s.season_colours[3] = 31; }, true},
        {"season colour 32", [](CoverSpecies& s) { s.season_colours[3] = 32; }, false},
        {"accent 32", [](CoverSpecies& s) { s.accent = 32; }, false},
    };
    for (const auto& c : cases) {
        CoverSpecies s = valid_species();
        c.change(s);
        auto r = s.validate();
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(to_string(r.error()), "invalid cover species") << c.name;
        }
    }
}

TEST(EncodedCoverField, LimitsOnSideAndBytes) {
    struct Case {
        std::uint32_t side;
        std::size_t bytes;
        bool ok;
    };
    // 2,097,152 is 512 x 512 x 8. The last two cases break one limit apiece: side 513 with no
    // bytes, then one byte too many at side 1.
    const Case cases[] = {{0, 0, true}, {512, 2'097'152, true}, {513, 0, false}, {1, 2'097'153, false}};
    for (const auto& c : cases) {
        EncodedCoverField f{c.side, std::vector<std::uint8_t>(c.bytes, 1)};
        auto r = f.check_limits();
        EXPECT_EQ(r.has_value(), c.ok) << c.side << " " << c.bytes;
        if (!r) {
            EXPECT_EQ(to_string(r.error()), "cover field limits");
        }
    }
}

} // namespace
