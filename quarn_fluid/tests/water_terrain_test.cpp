/*
 * Checks how a voxel volume becomes the solid mask of a water tile, one byte per cell, with 1 for
 * any material other than 0. Each test builds a small volume, hands a snapshot to the terrain
 * classes and compares the mask of one tile with values worked out separately. Fine tiles cover
 * one brick column; coarse tiles cover four by four and merge cells horizontally. The tests also
 * pin down when no mask is given, that snapshots are isolated from later edits, and how changed
 * bricks map to tiles.
 */
#include <quarn_fluid/columns/water_terrain.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include <quarn_core/expect.hpp>

namespace {

using namespace quarn_fluid::columns;
using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::BrickStorageKind;
using quarn_voxel::MaterialId;
using quarn_voxel::Revision;
using quarn_voxel::Volume;

Volume terrain_volume() { return Volume(quarn_core::VolumeId{1}); }

// ASSERT_TRUE returns from this helper only, so after a refused insert the calling test is marked
// as failed but keeps running.
void terrain_put(Volume& volume, BrickCoord coord, Brick brick) { ASSERT_TRUE(volume.insert_brick(coord, std::move(brick))); }

// A brick whose cell (x, y, z) holds `solid` when (x + 2y + 3z) % 5 == 0, else `air_like`.
Brick terrain_pattern_brick(MaterialId solid, MaterialId air_like, bool allow_palette) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    // The index holds x in bits 0 to 4, y in bits 5 to 9 and z from bit 10 up. Index 1061 is x =
    // 5, y = 1, z = 1, and 5 + 2 + 3 = 10 is divisible by 5, so that cell is solid.
    for (std::uint32_t i = 0; i < cells.size(); ++i) {
        const std::uint32_t x = i & 31, y = (i >> 5) & 31, z = i >> 10;
        cells[i] = (x + 2 * y + 3 * z) % 5 == 0 ? solid : air_like;
    }
    return Brick::from_cells(cells, Revision{1}, false, allow_palette);
}

bool terrain_pattern_solid(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x + 2 * y + 3 * z) % 5 == 0; }

// Copies the volume, so the terrain holds an object of its own rather than a reference to the
// test's volume.
std::shared_ptr<const Volume> terrain_snapshot(const Volume& volume) { return std::make_shared<const Volume>(volume); }

TEST(WaterTerrain, UniformBricksFillWithoutReadingCells) {
    for (const MaterialId material : {MaterialId{0}, MaterialId{3}}) {
        Volume volume = terrain_volume();
        terrain_put(volume, {2, 0, 5}, Brick::uniform(material, Revision{1}));
        const VolumeTerrain terrain(terrain_snapshot(volume), 0, 32);
        EXPECT_EQ(terrain.height_range(), std::pair(0, 32));
        const auto mask = terrain.tile_columns(2, 5);
        ASSERT_TRUE(mask.has_value());
        ASSERT_EQ(mask->size(), 32768u);
        // A mask holds only 0 and 1, whatever the material: material 3 must give 32768 ones, and
        // material 0 as many zeros.
        EXPECT_EQ(std::count(mask->begin(), mask->end(), material != 0 ? 1 : 0), 32768);
    }
}

TEST(WaterTerrain, FineMaskOfEveryStorageForm) {
    struct Case {
        const char* name;
        MaterialId solid, air_like;
        bool palette;
        BrickStorageKind kind;
        // The palette's expected offset_mode; -1 marks a case that skips this check, as a dense
        // brick is not asked for its palette.
        int offset_mode;
    };
    const Case cases[] = {
        {"dense", 7, 0, false, BrickStorageKind::Dense, -1},
        {"palette, offset mode", 7, 0, true, BrickStorageKind::Palette, 1},
        {"palette, first-seen mode", 1000, 0, true, BrickStorageKind::Palette, 0},
        {"palette, offset mode without air", 300, 301, true, BrickStorageKind::Palette, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume volume = terrain_volume();
        const Brick brick = terrain_pattern_brick(c.solid, c.air_like, c.palette);
        // The material ids are chosen to reach a given storage form. Without this check a change
        // in how bricks are encoded could leave one of the forms untested while the masks still
        // matched.
        ASSERT_EQ(brick.storage_kind(), c.kind);
        if (c.offset_mode >= 0) {
            ASSERT_EQ(brick.palette()->offset_mode, c.offset_mode);
        }
        // Tile (-1, -1) at width 1 is brick column (-1, ., -1): rows -1 and 0 of a range -32..32.
        terrain_put(volume, {-1, -1, -1}, Brick::uniform(2, Revision{1}));
        terrain_put(volume, {-1, 0, -1}, brick);
        // These two air bricks are the neighbours in x and z. A tile coordinate mapped to the
        // wrong brick would read them, or find no brick, instead of the pattern.
        terrain_put(volume, {0, 0, -1}, Brick::uniform(0, Revision{1}));
        terrain_put(volume, {-1, 0, 0}, Brick::uniform(0, Revision{1}));
        const VolumeTerrain terrain(terrain_snapshot(volume), -32, 32);
        const auto mask = terrain.tile_columns(-1, -1);
        ASSERT_TRUE(mask.has_value());
        ASSERT_EQ(mask->size(), 64u * 1024u);
        std::size_t wrong = 0;
        for (std::uint32_t z = 0; z < 32; ++z)
            for (std::uint32_t row = 0; row < 64; ++row)
                for (std::uint32_t x = 0; x < 32; ++x) {
                    // Rows count up from the bottom of the range, so rows 0 to 31 are the solid
                    // brick at y = -1 and row 32 is y = 0. With 301 in place of air both materials
                    // are solid, hence the plain true.
                    const bool solid = row < 32 || (c.air_like == 0 ? terrain_pattern_solid(x, row - 32, z) : true);
                    // The order is x, then row, then z: the solid cell x = 5, y = 0, z = 0 is row
                    // 32 and sits at 32 * 32 + 5 = 1029.
                    wrong += (*mask)[(z * 64 + row) * 32 + x] != (solid ? 1 : 0);
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// A coarse cell covers 4 by 4 cells in x and z but a single row in y, so the mask keeps all 32
// rows. The tile is first filled with air, because one missing brick would leave it without a
// mask; the later puts then replace single bricks.
TEST(WaterTerrain, CoarseMaskMarksACellWhenAnyOfItsSixteenIs) {
    Volume volume = terrain_volume();
    // Tile (-1, -1) at width 4 covers brick x and z -4..-1.
    for (std::int64_t bx = -4; bx <= -1; ++bx)
        for (std::int64_t bz = -4; bz <= -1; ++bz)
            terrain_put(volume, {bx, 0, bz}, Brick::uniform(0, Revision{1}));
    Brick one = Brick::uniform(0, Revision{1});
    one.set_cell({5, 7, 9}, 4);
    terrain_put(volume, {-3, 0, -2}, one);
    terrain_put(volume, {-1, 0, -4}, Brick::uniform(6, Revision{1}));
    terrain_put(volume, {-2, 0, -1}, terrain_pattern_brick(9, 0, true));
    terrain_put(volume, {-4, 0, -1}, terrain_pattern_brick(300, 301, true));  // a palette without air
    // A brick of the tile next door must not show through.
    terrain_put(volume, {0, 0, -1}, Brick::uniform(6, Revision{1}));
    const CoarseVolumeTerrain terrain(VolumeTerrain(terrain_snapshot(volume), 0, 32));
    const auto mask = terrain.tile_columns(-1, -1);
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(mask->size(), 32u * 1024u);
    std::vector<std::uint8_t> expected(32 * 1024, 0);
    // Brick (-3, -2) is brick offset (1, 2): cell (5, 7, 9) is coarse column (8 + 1, 16 + 2).
    expected[((18 * 32) + 7) * 32 + 9] = 1;
    for (std::size_t z = 0; z < 8; ++z)  // brick offset (3, 0): uniform solid
        for (std::size_t y = 0; y < 32; ++y)
            for (std::size_t x = 24; x < 32; ++x)
                expected[(z * 32 + y) * 32 + x] = 1;
    for (std::size_t z = 24; z < 32; ++z)  // brick offset (0, 3): solid everywhere
        for (std::size_t y = 0; y < 32; ++y)
            for (std::size_t x = 0; x < 8; ++x)
                expected[(z * 32 + y) * 32 + x] = 1;
    // Any 4 by 4 block of the pattern contains every remainder of division by 5, so each coarse
    // cell of this brick ends up solid although only about a fifth of its fine cells are.
    for (std::uint32_t z = 0; z < 32; ++z)  // brick offset (2, 3): the pattern
        for (std::uint32_t y = 0; y < 32; ++y)
            for (std::uint32_t x = 0; x < 32; ++x)
                if (terrain_pattern_solid(x, y, z))
                    expected[((24 + z / 4) * 32 + y) * 32 + 16 + x / 4] = 1;
    EXPECT_TRUE(*mask == expected);
    EXPECT_EQ(std::accumulate(mask->begin(), mask->end(), 0), std::accumulate(expected.begin(), expected.end(), 0));
}

// A tile has a mask only when every brick it reads is present and loaded; an absent and a failed
// brick both give an empty optional, so a caller can't take a gap for air. The fine tile reads
// bricks (0, 0, 0) and (0, 1, 0), the coarse one all 32 bricks, so each case has its hole inside
// the tile it asks for.
TEST(WaterTerrain, NoPartialMasks) {
    struct Case {
        const char* name;
        bool coarse;
        BrickCoord hole;
        bool failed;
    };
    const Case cases[] = {
        {"fine, absent upper brick", false, {0, 1, 0}, false},
        {"fine, failed lower brick", false, {0, 0, 0}, true},
        {"coarse, one absent brick of sixteen", true, {3, 1, 2}, false},
        {"coarse, one failed brick", true, {0, 0, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume volume = terrain_volume();
        for (std::int64_t bx = 0; bx < 4; ++bx)
            for (std::int64_t by = 0; by < 2; ++by)
                for (std::int64_t bz = 0; bz < 4; ++bz)
                    if (BrickCoord{bx, by, bz} != c.hole)
                        terrain_put(volume, {bx, by, bz}, Brick::uniform(1, Revision{1}));
        if (c.failed) {
            ASSERT_TRUE(volume.insert_failed(c.hole));
        }
        const VolumeTerrain fine(terrain_snapshot(volume), 0, 64);
        const std::optional<TileSolidMask> mask =
            c.coarse ? CoarseVolumeTerrain(fine).tile_columns(0, 0) : fine.tile_columns(0, 0);
        EXPECT_FALSE(mask.has_value());
    }
    // Outside the volume's bounds.
    Volume bounded(quarn_core::VolumeId{2}, quarn_voxel::VolumeBounds{{0, 0, 0}, {0, 0, 0}});
    terrain_put(bounded, {0, 0, 0}, Brick::uniform(1, Revision{1}));
    EXPECT_TRUE(VolumeTerrain(terrain_snapshot(bounded), 0, 32).tile_columns(0, 0).has_value());
    EXPECT_FALSE(VolumeTerrain(terrain_snapshot(bounded), 0, 64).tile_columns(0, 0).has_value());
}

// Width 1 gives a fine terrain alone, with a null second pointer; width 4 gives a coarse terrain
// together with the fine one.
TEST(WaterTerrain, BuiltPairsReadTheirOwnSnapshot) {
    Volume volume = terrain_volume();
    for (std::int64_t bx = 0; bx < 4; ++bx)
        for (std::int64_t bz = 0; bz < 4; ++bz)
            terrain_put(volume, {bx, 0, bz}, Brick::uniform(0, Revision{1}));
    const WaterTerrainPair fine = build_water_terrain(volume, {0, 32, 1});
    EXPECT_NE(dynamic_cast<const VolumeTerrain*>(fine.terrain.get()), nullptr);
    EXPECT_EQ(fine.fine, nullptr);
    const WaterTerrainPair coarse = build_water_terrain(volume, {0, 32, 4});
    EXPECT_NE(dynamic_cast<const CoarseVolumeTerrain*>(coarse.terrain.get()), nullptr);
    ASSERT_NE(coarse.fine, nullptr);
    // Later edits of the world's volume do not show through.
    terrain_put(volume, {0, 0, 0}, Brick::uniform(5, Revision{2}));
    const auto air = std::vector<std::uint8_t>(32 * 1024, 0);
    EXPECT_EQ(*fine.terrain->tile_columns(0, 0), air);
    EXPECT_EQ(*coarse.terrain->tile_columns(0, 0), air);
    EXPECT_EQ(*coarse.fine->tile_columns(0, 0), air);
    // A pair built after the edit does see it, which shows that the edit took effect and that the
    // older pairs kept their earlier state.
    EXPECT_EQ(build_water_terrain(volume, {0, 32, 1}).terrain->tile_columns(0, 0)->front(), 1);
    try {
        // 48 is not a multiple of the brick height of 32, so the build must throw before FAIL is
        // reached.
        build_water_terrain(volume, {0, 48, 1});
        FAIL() << "no invariant failure";
    } catch (const quarn_core::InvariantError& e) {
        EXPECT_STREQ(e.what(), "VolumeTerrain range must be brick aligned");
    }
}

// Division by the width rounds down, also below zero: at width 4, brick z = -5 belongs to tile -2
// and x = -4 to tile -1. Width 0 acts as width 1. The result keeps the input order and its
// duplicates, and bricks in rows outside the water range are dropped, as rows -2 and 2 show.
TEST(WaterTerrain, ChangedBricksToTiles) {
    struct Case {
        std::uint32_t width;
        std::vector<BrickCoord> bricks;
        std::vector<WaterTileKey> tiles;
    };
    // Water range -32..64: brick rows -1, 0 and 1.
    const Case cases[] = {
        {4, {{-1, 0, 0}, {-4, 0, -5}, {7, 1, 4}}, {{-1, 0}, {-1, -2}, {1, 1}}},
        {1, {{-1, 0, 3}, {-1, -1, 3}, {-1, 0, 3}}, {{-1, 3}, {-1, 3}, {-1, 3}}},
        {0, {{5, 0, -6}}, {{5, -6}}},
        {1, {{0, -2, 0}, {0, 2, 0}}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(changed_brick_tiles(c.bricks, {-32, 64, c.width}), c.tiles) << "width " << c.width;
}

} // namespace
