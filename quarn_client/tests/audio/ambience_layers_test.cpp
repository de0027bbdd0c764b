/*
 * Lays out square grids of 4 m terrain cells, places a listener, and checks which recordings
 * ambience_layers() returns, in what order and how loud. Most of the distance tests fill the grid
 * with a class that has no bed and then plant a few audible cells, so whatever is heard must come
 * from those. Expected gains come from layers_falloff(), which restates the curve (1 - d/r)^1.4.
 * The last test covers the comparisons between two sound lists, either by exact gain or by gain
 * rounded to a step.
 */
#include <quarn_client/audio/ambience_layers.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using quarn_client::audio::testing::example_ambience_catalogue;
using quarn_ecology::cover::CoverField;

constexpr std::uint8_t kLayersScree = 9; // a class without a bed
const std::filesystem::path kLayersRoot = "/audio";

// The other three arrays hold constants, so only the terrain class can change a result. A side of
// 0 gives empty arrays, which serve as the empty cover below.
CoverField layers_field(std::uint64_t side, std::uint8_t fill) {
    CoverField f;
    f.side = side;
    f.terrain_class.assign(side * side, fill);
    f.moisture.assign(side * side, 0);
    f.temperature.assign(side * side, 32);
    f.water.assign(side * side, 0);
    return f;
}

// Cells are stored row by row along z: with a side of 128, cell (100, 10) is at 10 * 128 + 100 =
// 1380. Nothing checks the bounds, so cx and cz must be below the side.
void layers_set_cell(CoverField& f, std::uint64_t cx, std::uint64_t cz, std::uint8_t cls) { f.terrain_class[cz * f.side + cx] = cls; }

std::filesystem::path layers_bed(std::string_view name) { return kLayersRoot / "biomes" / name; }

// `d` must not exceed `r`: a negative base with the exponent 1.4 makes std::pow return NaN. At d =
// r the result is 0.
double layers_falloff(double d, double r) { return std::pow(1.0 - d / r, 1.4); }

// One class in cell (100, 10), whose blocks span x 400..404 m and z 40..44 m; the listener stands
// `d` metres west of it in the same row, over scree.
LayerSet one_class_at(std::uint8_t cls, double d, const quarn_client::audio::AudioCatalogue& catalogue) {
    auto f = layers_field(128, kLayersScree);
    layers_set_cell(f, 100, 10, cls);
    // z = 42 lies inside the cell's own row, 40..44 m, so the distance is along x alone and equals
    // `d`.
    return ambience_layers(1.0f, 128, f, 400.0 - d, 0.0, 42.0, catalogue);
}

TEST(AmbienceLayers, NothingIsHeardWithoutAFieldOrBeds) {
    const auto catalogue = example_ambience_catalogue(kLayersRoot);
    const auto meadow = layers_field(8, 0);
    EXPECT_TRUE(ambience_layers(1.0f, 0, meadow, 10, 0, 10, catalogue).empty()) << "no climate field";
    EXPECT_TRUE(ambience_layers(1.0f, 8, layers_field(0, 0), 10, 0, 10, catalogue).empty()) << "empty cover";
    quarn_client::audio::AudioCatalogue no_beds = catalogue;
    // The rest of the catalogue stays as it was, so the empty result can only come from the
    // missing beds.
    for (auto& b : no_beds.ambience_beds)
        b.reset();
    EXPECT_TRUE(ambience_layers(1.0f, 8, meadow, 10, 0, 10, no_beds).empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(ambience_layers(1.0f, 8, meadow, nan, 0, 10, catalogue).empty());
}

TEST(AmbienceLayers, AListenerOutsideTheFieldStillHearsItsBlocks) {
    const auto catalogue = example_ambience_catalogue(kLayersRoot);
    // The field covers x and z 0..32 m; the listener 10 m west of it hears the nearest block at 10 m.
    const auto out = ambience_layers(1.0f, 8, layers_field(8, 0), -10.0, 0.0, 8.0, catalogue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, layers_bed("meadow-pipit.ogg"));
    EXPECT_FLOAT_EQ(out[0].gain, static_cast<float>(layers_falloff(10.0, 45.0)));
}

TEST(AmbienceLayers, GainFallsWithDistanceWithinEachBedsRange) {
    const auto catalogue = example_ambience_catalogue(kLayersRoot);
    struct Case {
        std::uint8_t cls;
        double d;
        double range; // 0: not heard
    };
    // The rows around 0.938 and 0.939 pin the cut-off near a gain of 0.02. Surf at 122 m is also
    // close to it: (1 - 122/130)^1.4 is about 0.0202, so it is just kept.
    const Case cases[] = {
        {0, 30.0, 45.0},          // meadow at 30 m: (1 - 30/45)^1.4, about 0.215
        {0, 0.938 * 45.0, 45.0},  // about 0.0204, kept
        {0, 0.939 * 45.0, 0.0},   // about 0.0199, dropped
        {0, 45.0, 0.0},           // at its range
        {4, 100.0, 130.0},        // surf carries past every other bed's range
        {4, 122.0, 130.0},        // 31 blocks out, within the 33 the walk visits
        {5, 100.0, 110.0},
        {2, 50.0, 60.0},
    };
    for (const auto& c : cases) {
        const auto out = one_class_at(c.cls, c.d, catalogue);
        // Rows that are not heard stop here, before a range of 0 could be used as a divisor.
        if (c.range == 0.0) {
            EXPECT_TRUE(out.empty()) << int(c.cls) << " at " << c.d;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << int(c.cls) << " at " << c.d;
        EXPECT_FLOAT_EQ(out[0].gain, static_cast<float>(layers_falloff(c.d, c.range))) << int(c.cls) << " at " << c.d;
    }
    // A literal number, so that a wrong exponent shared by the code and layers_falloff() would
    // still be noticed.
    EXPECT_NEAR(one_class_at(0, 30.0, catalogue)[0].gain, 0.215, 0.001);
}

TEST(AmbienceLayers, TheHearingRangeIsCappedAt130Metres) {
    auto catalogue = example_ambience_catalogue(kLayersRoot);
    // With a 200 m range both distances below would be loud enough to keep, so only the cap can
    // separate 125 m from 135 m.
    catalogue.bed_ranges_m[4] = 200.0f;
    EXPECT_EQ(one_class_at(4, 125.0, catalogue).size(), 1u);
    EXPECT_TRUE(one_class_at(4, 135.0, catalogue).empty()) << "(1 - 135/200)^1.4 would be 0.21, but 135 m is past 130";
    // Invalid ranges count as 45 m.
    for (const float bad : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        catalogue.bed_ranges_m[0] = bad;
        const auto out = one_class_at(0, 30.0, catalogue);
        ASSERT_EQ(out.size(), 1u) << bad;
        EXPECT_FLOAT_EQ(out[0].gain, static_cast<float>(layers_falloff(30.0, 45.0))) << bad;
    }
    // Only indices 0 and 1 remain, so looking up 4 runs past the end and has to fall back to the
    // default.
    catalogue.bed_ranges_m.resize(2);
    EXPECT_FLOAT_EQ(bed_range_m(catalogue, 4), 45.0f) << "beyond the table";
}

TEST(AmbienceLayers, ClassesSharingABedGiveOneLayerAtTheLargerGain) {
    const auto catalogue = example_ambience_catalogue(kLayersRoot);
    auto f = layers_field(128, kLayersScree);
    layers_set_cell(f, 100, 10, 3);  // 30 m east
    layers_set_cell(f, 89, 10, 11);  // 10 m west
    // From x = 370 the class 3 cell begins at 400 and the class 11 cell ends at 360. The single
    // layer takes the nearer one's gain, about 0.70, and neither adds the farther one's 0.21 nor
    // lists the bed twice.
    const auto out = ambience_layers(1.0f, 128, f, 370.0, 0.0, 42.0, catalogue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, layers_bed("dry-grass-wind.ogg"));
    EXPECT_FLOAT_EQ(out[0].gain, static_cast<float>(layers_falloff(10.0, 45.0)));
}

TEST(AmbienceLayers, WaterBedsComeFirstThenLoudestThenByPath) {
    const auto catalogue = example_ambience_catalogue(kLayersRoot);
    auto f = layers_field(128, kLayersScree);
    // The listener stands on meadow in cell (100, 10) at (402, 42).
    layers_set_cell(f, 100, 10, 0);
    layers_set_cell(f, 102, 10, 8);   // pine, 6 m
    layers_set_cell(f, 100, 12, 7);   // forest, 6 m
    layers_set_cell(f, 98, 10, 1);    // alpine, 6 m
    layers_set_cell(f, 100, 8, 2);    // swamp, 6 m
    layers_set_cell(f, 116, 10, 6);   // riparian stream, 62 m: the quietest
    // Six beds are in range but four are returned. The stream leads although its gain is only
    // about 0.16; then come meadow at 1.0 and swamp at about 0.86. Alpine, forest and pine tie at
    // about 0.82, and the path decides which of them gets the last place.
    const auto out = ambience_layers(1.0f, 128, f, 402.0, 0.0, 42.0, catalogue);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].path, layers_bed("riparian-stream.ogg"));
    EXPECT_FLOAT_EQ(out[0].gain, static_cast<float>(layers_falloff(62.0, 85.0)));
    EXPECT_EQ(out[1].path, layers_bed("meadow-pipit.ogg"));
    EXPECT_FLOAT_EQ(out[1].gain, 1.0f);
    EXPECT_EQ(out[2].path, layers_bed("swamp-ambience.ogg"));
    EXPECT_EQ(out[3].path, layers_bed("alpine-chiffchaff.ogg")) << "equal gains go by path";
    EXPECT_FLOAT_EQ(out[3].gain, static_cast<float>(layers_falloff(6.0, 45.0)));
}

TEST(AmbienceLayers, WeatherDampsWaterBedsByAQuarterOnly) {
    const auto catalogue = example_ambience_catalogue(kLayersRoot);
    struct Case {
        std::uint8_t cls;
        float gain;
    };
    // The listener stands inside the field, so distance takes nothing away. Surf loses a quarter
    // of the damping, 1 - 0.25 * (1 - 0.35) = 0.8375, while meadow takes the full factor of 0.35.
    for (const Case c : {Case{4, 1.0f - 0.25f * 0.65f}, Case{0, 0.35f}}) {
        const auto out = ambience_layers(0.35f, 8, layers_field(8, c.cls), 10, 0, 10, catalogue);
        ASSERT_FALSE(out.empty());
        EXPECT_FLOAT_EQ(out[0].gain, c.gain) << int(c.cls);
    }
}

TEST(SoundLists, PathsCompareByComponentGainsExactlyOrByStep) {
    const LayerSet a{{"a/b.ogg", 0.35f}};
    EXPECT_FALSE(sound_list_equal(a, LayerSet{{"a/b.ogg", 0.35000002f}}, 1));
    // The standard path comparison counts "." as a component of its own, so this pair is equal
    // only if such components are ignored.
    EXPECT_TRUE(sound_list_equal(a, LayerSet{{"a/./b.ogg", 0.35f}}, 1));
    EXPECT_TRUE(sound_list_equal(a, LayerSet{{"a//b.ogg", 0.35f}}, 1));
    EXPECT_FALSE(sound_list_equal(a, LayerSet{{"a/c.ogg", 0.35f}}, 1));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN equals nothing, itself included, so a list holding one differs even from its twin.
    EXPECT_FALSE(sound_list_equal(LayerSet{{"a", nan}}, LayerSet{{"a", nan}}, 1));
    // With 0 as the last argument, even lists that share nothing count as equal.
    EXPECT_TRUE(sound_list_equal(a, LayerSet{{"x", 0.9f}}, 0));

    EXPECT_TRUE(sound_flags_equal(stepped_layers(LayerSet{{"a", 0.33f}}), stepped_layers(LayerSet{{"a", 0.34f}}), 1));
    EXPECT_FALSE(sound_flags_equal(stepped_layers(LayerSet{{"a", 0.33f}}), stepped_layers(LayerSet{{"a", 0.38f}}), 1));
    EXPECT_TRUE(sound_flags_equal(stepped_layers(LayerSet{{"a/./b", 0.5f}}), stepped_layers(LayerSet{{"a/b", 0.5f}}), 1));

    struct Case {
        float gain;
        std::uint8_t step;
    };
    // A step is 0.05 of gain, rounded to the nearest: 0.33 * 20 = 6.6 gives 7 and 0.024 * 20 =
    // 0.48 gives 0. 100 would be 2000 and is held at 255, the most a byte can carry; negative and
    // NaN gains give 0.
    const Case steps[] = {{0.33f, 7}, {0.34f, 7}, {0.025f, 1}, {0.024f, 0}, {-1.0f, 0}, {100.0f, 255}, {nan, 0}, {1.0f, 20}};
    for (const auto& c : steps)
        EXPECT_EQ(gain_step(c.gain), c.step) << c.gain;
}

} // namespace
