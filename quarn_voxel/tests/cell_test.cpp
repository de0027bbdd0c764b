/*
 * Pins the arithmetic that turns a global cell into a brick and a local cell, its inverse, and the
 * index, chunk, ordering and text forms built on those coordinates.
 */
#include <quarn_voxel/cell.hpp>

#include <gtest/gtest.h>

namespace quarn_voxel {
namespace {

TEST(GlobalCellSplit, NegativeCoordinatesRoundTowardsMinusInfinity) {
    struct Case {
        GlobalCell cell;
        BrickCoord brick;
        BrickLocalCell local;
    };
    // The split floors and does not truncate: -33 is in brick -2, since -2 * 32 + 31 = -33, where
    // C++ division would give -1. INT64_MIN is a multiple of 32, so there both agree, and
    // rebuilding the cell must not overflow.
    const Case cases[] = {
        {{-1, 31, 32}, {-1, 0, 1}, {31, 31, 0}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{-32, -33, 63}, {-1, -2, 1}, {0, 31, 31}},
        {{INT64_MIN, INT64_MAX, -64}, {INT64_MIN / 32, INT64_MAX / 32, -2}, {0, 31, 0}},
    };
    for (const Case& c : cases) {
        const SplitCell split = c.cell.split();
        EXPECT_EQ(split.brick, c.brick) << to_string(c.cell);
        EXPECT_EQ(split.local, c.local) << to_string(c.cell);
        EXPECT_EQ(GlobalCell::from_parts(split.brick, split.local), c.cell);
    }
}

TEST(CellCoordinates, LinearIndexPackingAndChunk) {
    const BrickLocalCell local{3, 5, 7};
    // x varies fastest: 3 + 160 + 7168 = 7331. The packed form instead gives x, y and z a byte
    // apiece, x lowest.
    EXPECT_EQ(local.index(), 3u + 32 * 5 + 1024 * 7);
    EXPECT_EQ(local.packed(), 0x070503u);
    EXPECT_EQ(BrickLocalCell::from_index(local.index()), local);
    EXPECT_EQ(BrickLocalCell::from_index(32767), (BrickLocalCell{31, 31, 31}));
    EXPECT_EQ((BrickCoord{-1, 8, 7}.chunk()), (ChunkCoord{-1, 1, 0}));
    // A chunk is 8 bricks wide and also rounds down: -9 falls in chunk -2, while -8 starts chunk
    // -1.
    EXPECT_EQ((BrickCoord{-9, -8, 15}.chunk()), (ChunkCoord{-2, -1, 1}));
}

TEST(CellCoordinates, CanonicalOrderIsZThenYThenX) {
    EXPECT_TRUE(canonical_less(BrickCoord{5, 0, 0}, BrickCoord{0, 1, 0}));
    EXPECT_TRUE(canonical_less(BrickCoord{9, 9, 0}, BrickCoord{0, 0, 1}));
    EXPECT_TRUE(canonical_less(BrickCoord{-1, 0, 0}, BrickCoord{0, 0, 0}));
    // Equal coordinates are not less than each other, as sorting needs a strict order.
    EXPECT_FALSE(canonical_less(BrickCoord{1, 2, 3}, BrickCoord{1, 2, 3}));
    // Map order is (x, y, z).
    EXPECT_LT((BrickCoord{0, 1, 0}), (BrickCoord{5, 0, 0}));
}

TEST(CellCoordinates, DiagnosticForms) {
    EXPECT_EQ(to_string(GlobalCell{1, -2, 3}), "GlobalCell { x: 1, y: -2, z: 3 }");
    EXPECT_EQ(fmt::format("{}", BrickCoord{1, 2, 3}), "BrickCoord { x: 1, y: 2, z: 3 }");
    EXPECT_EQ(fmt::format("{}", BrickCoord{-5, 0, -1}), "BrickCoord { x: -5, y: 0, z: -1 }");
    EXPECT_EQ(fmt::format("{}", Revision{5}), "Revision(5)");
    EXPECT_EQ(to_string(Revision{UINT64_MAX}), "Revision(18446744073709551615)");
}

} // namespace
} // namespace quarn_voxel
