/*
 * Checks the path from an arena request to either a map or a typed error. ArenaSpec::create picks
 * a height for the generator kind, validate tests size before height, and generate applies the
 * same two checks and then looks for air in the palette. A spec with several faults therefore
 * reports only the first in that order. The remaining tests pin the byte mappings and the exact
 * error and class texts, so a changed word or a reordered enumerator fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include <quarn_voxel/volume_error.hpp>
#include <quarn_worldgen/columns.hpp>
#include <quarn_worldgen/columns/generate.hpp>

namespace {

using quarn_worldgen::columns::ArenaSpec;
using quarn_worldgen::columns::GeneratorKind;
using quarn_worldgen::columns::TerrainPalette;
using quarn_worldgen::columns::WorldgenError;

// One material per terrain role, 13 in all. None is 0, because generate rejects a palette that
// holds 0 as air.
constexpr TerrainPalette kSpecPalette = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

ArenaSpec spec_of(std::uint32_t size, std::uint64_t height) {
    ArenaSpec spec = ArenaSpec::create(GeneratorKind::BuiltInArena, 7, size, kSpecPalette);
    // create has already set 12 for this kind; overwriting it afterwards lets the tests reach
    // heights that create does not produce here, such as 0 and 17.
    spec.height_bricks = height;
    return spec;
}

TEST(ArenaSpec, CreateSetsHeightByKind) {
    EXPECT_EQ(ArenaSpec::create(GeneratorKind::BuiltInArena, 1, 256, kSpecPalette).height_bricks, 12u);
    EXPECT_EQ(ArenaSpec::create(GeneratorKind::Natural, 1, 256, kSpecPalette).height_bricks, 16u);
    const ArenaSpec gallery = ArenaSpec::create(GeneratorKind::Gallery, 99, 512, kSpecPalette);
    EXPECT_EQ(gallery.height_bricks, 16u);
    EXPECT_EQ(gallery.seed, 99u);
    EXPECT_EQ(gallery.size, 512u);
    EXPECT_EQ(gallery.palette, kSpecPalette);
    EXPECT_EQ(gallery.kind, GeneratorKind::Gallery);
}

TEST(ArenaSpec, GeneratorByteMapping) {
    EXPECT_EQ(quarn_worldgen::generator_kind_from_byte(0), GeneratorKind::BuiltInArena);
    EXPECT_EQ(quarn_worldgen::generator_kind_from_byte(1), GeneratorKind::Natural);
    EXPECT_EQ(quarn_worldgen::generator_kind_from_byte(2), GeneratorKind::Gallery);
    // Bytes without a generator of their own fall back to BuiltInArena instead of failing. The
    // list is of int so that a failure prints a number, not a character.
    for (const int byte : {3, 17, 128, 255})
        EXPECT_EQ(quarn_worldgen::generator_kind_from_byte(static_cast<std::uint8_t>(byte)),
                  GeneratorKind::BuiltInArena)
            << byte;
}

TEST(ArenaSpec, ValidationTable) {
    struct Case {
        std::uint32_t size;
        std::uint64_t height;
        const char* error; // nullptr: passes
    };
    // Both size rules are hit separately: 161 = 5 * 32 + 1 is in range but no multiple, while 96 =
    // 3 * 32 and 4128 = 129 * 32 are multiples outside the range. 160 and 4064 are the valid
    // neighbours of the two limits.
    const Case cases[] = {
        {127, 12, "arena size 127 cells must be a multiple of 32 in 128..=4096"},
        {161, 12, "arena size 161 cells must be a multiple of 32 in 128..=4096"},
        {4097, 12, "arena size 4097 cells must be a multiple of 32 in 128..=4096"},
        {4128, 12, "arena size 4128 cells must be a multiple of 32 in 128..=4096"},
        {0, 12, "arena size 0 cells must be a multiple of 32 in 128..=4096"},
        {96, 12, "arena size 96 cells must be a multiple of 32 in 128..=4096"},
        {128, 12, nullptr},
        {160, 12, nullptr},
        {4064, 12, nullptr},
        {4096, 12, nullptr},
        {256, 0, "world height 0 bricks must be in 1..=16"},
        {256, 17, "world height 17 bricks must be in 1..=16"},
        {256, 1, nullptr},
        {256, 16, nullptr},
        // The size is checked first.
        {127, 0, "arena size 127 cells must be a multiple of 32 in 128..=4096"},
    };
    for (const Case& c : cases) {
        const auto result = quarn_worldgen::columns::validate(spec_of(c.size, c.height));
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.size << " " << c.height;
        } else {
            // error() is read on the next line, so a result that holds a value has to end the test
            // here.
            ASSERT_FALSE(result.has_value()) << c.size << " " << c.height;
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(ArenaSpec, GenerateReportsTheFirstFailingCheck) {
    // Both values are out of range, and the size error must win.
    const auto size = quarn_worldgen::generate(spec_of(4097, 17));
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), WorldgenError{WorldgenError::ArenaSize{4097}});

    const auto height = quarn_worldgen::generate(spec_of(256, 0));
    ASSERT_FALSE(height.has_value());
    EXPECT_EQ(height.error(), WorldgenError{WorldgenError::WorldHeight{0}});

    // Two faults at once, height 17 and a last palette entry of 0. The height is reported first;
    // setting it to 12 below leaves the palette as the only fault.
    ArenaSpec air = spec_of(256, 17);
    air.palette.back() = 0;
    EXPECT_EQ(quarn_worldgen::generate(air).error(), WorldgenError{WorldgenError::WorldHeight{17}});
    air.height_bricks = 12;
    const auto palette = quarn_worldgen::generate(air);
    ASSERT_FALSE(palette.has_value());
    EXPECT_EQ(palette.error().message(), "palette maps a terrain role to the air material");

    const auto ok = quarn_worldgen::generate(spec_of(128, 12));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->side, 128u);
    EXPECT_EQ(ok->seed, 7u);
}

TEST(ArenaSpec, ErrorTexts) {
    // The Volume case wraps an error of the voxel library, whose own message must appear unchanged
    // after the prefix.
    const std::pair<WorldgenError, std::string> cases[] = {
        {{WorldgenError::ArenaSize{4097}}, "arena size 4097 cells must be a multiple of 32 in 128..=4096"},
        {{WorldgenError::WorldHeight{0}}, "world height 0 bricks must be in 1..=16"},
        {{WorldgenError::PaletteAir{}}, "palette maps a terrain role to the air material"},
        {{WorldgenError::WaterBudget{70000, "columns", 65536}},
         "water covers 70000 columns, over the 65536 budget; nothing was truncated"},
        {{WorldgenError::NoDrySpawn{}}, "no valid dry spawn with headroom was found"},
        {{WorldgenError::Volume{quarn_voxel::VolumeError::bad_cell_index(40000)}},
         "volume rejected a generated brick: linear cell index 40000 is out of range 0..32768"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(to_string(error), text);
}

TEST(ArenaSpec, TerrainClassNamesAndBytes) {
    // Listed in byte order, since the loop uses b both as the class byte and as the index into
    // this table. Inserting a class in the middle shifts every later byte.
    const char* names[] = {"Meadow", "Alpine", "Swamp",           "Desert",       "Ocean", "Beach", "Riparian",
                           "TemperateForest", "BorealForest", "Scree", "Snow", "Steppe", "PineForest"};
    for (std::uint8_t b = 0; b < 13; ++b) {
        const auto c = quarn_worldgen::columns::terrain_class_from_byte(b);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(quarn_worldgen::columns::to_byte(*c), b);
        EXPECT_EQ(quarn_worldgen::columns::to_string(*c), names[b]);
        EXPECT_EQ(quarn_worldgen::columns::kAllTerrainClasses[b], *c);
    }
    // 13 is the first byte past the last class. Unlike the generator byte, an unknown class byte
    // gives no value rather than a default.
    EXPECT_FALSE(quarn_worldgen::columns::terrain_class_from_byte(13).has_value());
    EXPECT_FALSE(quarn_worldgen::columns::terrain_class_from_byte(255).has_value());
}

} // namespace
