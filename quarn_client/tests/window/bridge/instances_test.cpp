/*
 * Checks how voxel terrain around a view point turns into axis-aligned boxes for drawing, and how
 * those boxes are cached and clipped. Cells are 0.25 m and a brick is 32 cells, or 8 m, on a side,
 * so expected offsets are box centres in cells times 0.25. The cached path is probed by planting
 * an extra cube in an entry: the count shows whether the entry was reused or rebuilt.
 */
#include <quarn_client/window/bridge/instances.hpp>

#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"

namespace quarn_client::window {
namespace {

using namespace bridge_fixture;
using quarn_render::CubeInstance;

using InstVec = std::array<float, 3>;

// The centre of brick (0, 0, 0), which spans 0 to 8 m on each axis; in cells it is 16.
const std::array<double, 3> kInstPoint{4.0, 4.0, 4.0};

// Sums box volumes in cells: a size in metres times 4 is a size in cells. The added 0.5 rounds to
// nearest, so a sum just under a whole number is not cut down by the cast.
std::uint64_t inst_cell_volume(const std::vector<CubeInstance>& cubes) {
    double cells = 0;
    for (const CubeInstance& c : cubes)
        cells += (c.size[0] * 4.0) * (c.size[1] * 4.0) * (c.size[2] * 4.0);
    return static_cast<std::uint64_t>(cells + 0.5);
}

TEST(VoxelInstances, CellsAndRunsBecomeBoxes) {
    {
        Volume v = empty_volume();
        set_cells(v, {{5, 6, 7}}, kStone);
        const auto cubes = build_model_face_instances(v, kInstPoint);
        ASSERT_EQ(cubes.size(), 1u);
        EXPECT_EQ(cubes[0].offset, (InstVec{5.5f * 0.25f, 6.5f * 0.25f, 7.5f * 0.25f}));
        EXPECT_EQ(cubes[0].size, (InstVec{0.25f, 0.25f, 0.25f}));
        EXPECT_EQ(cubes[0].material, kStone);
        EXPECT_EQ(cubes[0].rotation, (std::array<float, 4>{0, 0, 0, 1}));
    }
    {
        Volume v = empty_volume();
        fill_cells(v, {1, 2, 3}, {3, 2, 3}, kStone);
        const auto cubes = build_model_face_instances(v, kInstPoint);
        ASSERT_EQ(cubes.size(), 1u);
        // Cells 1 to 3 along x merge into one box, three cells long and centred at (1 + 4) / 2 =
        // 2.5 cells.
        EXPECT_EQ(cubes[0].size, (InstVec{0.75f, 0.25f, 0.25f}));
        EXPECT_EQ(cubes[0].offset, (InstVec{2.5f * 0.25f, 2.5f * 0.25f, 3.5f * 0.25f}));
        // Another material in the middle breaks the run, since a box carries a single material:
        // stone, glow, stone.
        set_cells(v, {{2, 2, 3}}, kGlow);
        EXPECT_EQ(build_model_face_instances(v, kInstPoint).size(), 3u);
    }
}

TEST(VoxelInstances, ASolidBlockIsAHollowShell) {
    Volume v = empty_volume();
    fill_cells(v, {10, 10, 10}, {12, 12, 12}, kStone);
    const auto cubes = build_model_face_instances(v, kInstPoint);
    // The block has 27 cells and its centre has no open face, which leaves 26. Overlapping boxes
    // would raise the sum, and a missing surface cell would lower it.
    EXPECT_EQ(inst_cell_volume(cubes), 26u);
    for (const CubeInstance& c : cubes) {
        // No box covers the centre cell (11, 11, 11).
        bool covers = true;
        // A box covers the cell's centre only if the distance on all three axes is under half the
        // box's size.
        for (int a = 0; a < 3; ++a)
            covers = covers && std::abs(c.offset[a] - 11.5f * 0.25f) < c.size[a] / 2.0f;
        EXPECT_FALSE(covers);
    }
}

TEST(VoxelInstances, BuriedUniformBricksGiveNothingUntilANeighbourGoes) {
    Volume v = empty_volume();
    put_uniform(v, {0, 0, 0}, kStone);
    for (const BrickCoord b : {BrickCoord{1, 0, 0}, BrickCoord{-1, 0, 0}, BrickCoord{0, 1, 0}, BrickCoord{0, -1, 0},
                               BrickCoord{0, 0, 1}, BrickCoord{0, 0, -1}})
        put_uniform(v, b, kStone);
    CubeScratch scratch = new_cube_scratch();
    // Only the centre brick, viewed from far enough that its neighbours' own outer faces matter not:
    // the six neighbours are not buried, the centre is.
    const auto all = volume_cube_instances(v, kInstPoint, scratch, {});
    // A box belongs to the centre brick when its own centre lies strictly between 0 and 8 m on all
    // axes. The three turns of the loop test the same condition with the axes rotated.
    for (const CubeInstance& c : all)
        for (int a = 0; a < 3; ++a)
            EXPECT_FALSE(c.offset[a] > 0.0f && c.offset[a] < 8.0f && c.offset[(a + 1) % 3] > 0.0f &&
                         c.offset[(a + 1) % 3] < 8.0f && c.offset[(a + 2) % 3] > 0.0f && c.offset[(a + 2) % 3] < 8.0f);
    EXPECT_TRUE(brick_is_uniform_solid(v, {0, 0, 0}));
    // A brick that is not stored does not count as solid, which is why removing a neighbour opens
    // a face.
    EXPECT_FALSE(brick_is_uniform_solid(v, {5, 0, 0}));

    // With +x gone the centre's +x face is open: one 1 × 32 × 32 slab of its layer x = 31.
    v.remove_brick({1, 0, 0});
    // A new scratch keeps entries from the first call out of this result.
    CubeScratch fresh_scratch = new_cube_scratch();
    const auto opened = volume_cube_instances(v, kInstPoint, fresh_scratch, {});
    std::uint64_t centre_cells = 0;
    for (const CubeInstance& c : opened)
        if (c.offset[0] > 0.0f && c.offset[0] < 8.0f && c.offset[1] > 0.0f && c.offset[1] < 8.0f &&
            c.offset[2] > 0.0f && c.offset[2] < 8.0f)
            centre_cells += inst_cell_volume({c});
    EXPECT_EQ(centre_cells, 1024u);
}

TEST(VoxelInstances, OnlyCellsInsideTheWindowAreEmitted) {
    Volume v = empty_volume();
    // The window's top is (py | 31) + 128: cells 159 and below for a point in brick row 0.
    fill_cells(v, {0, 158, 0}, {0, 161, 0}, kStone);
    const auto cubes = build_model_face_instances(v, kInstPoint);
    ASSERT_EQ(cubes.size(), 1u);
    // The point is in cell 16, so the top is (16 | 31) + 128 = 159. Cells 158 and 159 stay and 160
    // and 161 go, leaving a box two cells high.
    EXPECT_EQ(cubes[0].size, (InstVec{0.25f, 0.5f, 0.25f}));
}

TEST(VoxelInstances, TheCacheServesUntilTheBrickOrAFaceNeighbourChanges) {
    Volume v = empty_volume();
    set_cells(v, {{5, 5, 5}}, kStone);
    set_cells(v, {{40, 5, 5}}, kStone);
    CubeScratch scratch = new_cube_scratch();
    ASSERT_EQ(volume_cube_instances(v, kInstPoint, scratch, {}).size(), 2u);
    ASSERT_EQ(scratch.cache.size(), 2u);
    // A marked entry shows whether the cache answered.
    scratch.cache.at({0, 0, 0}).cubes.push_back({});
    EXPECT_EQ(volume_cube_instances(v, kInstPoint, scratch, {}).size(), 3u);
    // A brick named in this set is built anew even though its revision is unchanged, and its entry
    // is dropped instead of refreshed. The next call with an empty set has to store it again.
    const BrickSet fresh{{0, 0, 0}};
    EXPECT_EQ(volume_cube_instances(v, kInstPoint, scratch, fresh).size(), 2u);
    EXPECT_FALSE(scratch.cache.contains({0, 0, 0}));
    volume_cube_instances(v, kInstPoint, scratch, {});
    scratch.cache.at({0, 0, 0}).cubes.push_back({});
    set_cells(v, {{41, 5, 5}}, kStone);  // the +x neighbour's new revision
    // Cells 40 and 41 join into one run, so the right total is one box per brick. A count of 3
    // would mean the planted cube survived the neighbour's change.
    EXPECT_EQ(volume_cube_instances(v, kInstPoint, scratch, {}).size(), 2u);
    // Leaving the window drops the entries.
    volume_cube_instances(v, {4000.0, 4.0, 4.0}, scratch, {});
    EXPECT_TRUE(scratch.cache.empty());
}

TEST(VoxelInstances, ClipKeepsThePartInsideAndDropsFaceContact) {
    const std::array<double, 3> p{0.0, 0.0, 0.0};
    struct Case {
        const char* name;
        InstVec offset;
        InstVec size;
        bool kept;
        InstVec want_offset;
        InstVec want_size;
    };
    // With the point at the origin the cases put the top at y = 32, the bottom at y = -96 and one
    // side at x = -16. A box from y = 31 to 33 keeps 31 to 32, so its centre moves to 31.5 and its
    // height halves.
    const Case cases[] = {
        {"inside", {1, 2, 3}, {1, 1, 1}, true, {1, 2, 3}, {1, 1, 1}},
        {"straddles the top", {0, 32, 0}, {1, 2, 1}, true, {0, 31.5f, 0}, {1, 1, 1}},
        {"touches the top", {0, 32.5f, 0}, {1, 1, 1}, false, {}, {}},
        {"touches the side", {-16.5f, 0, 0}, {1, 1, 1}, false, {}, {}},
        {"straddles the bottom", {0, -96, 0}, {2, 2, 2}, true, {0, -95.5f, 0}, {2, 1, 2}},
    };
    std::vector<CubeInstance> cubes;
    for (const Case& c : cases) {
        CubeInstance cube;
        cube.offset = c.offset;
        cube.size = c.size;
        cube.material = 9;
        // The rotation plays no part in the clipping: offsets and sizes come out as for an
        // unrotated box, and the quaternion is passed on unchanged.
        cube.rotation = {0, 0.6f, 0, 0.8f};
        const auto out = clip_cubes_to_view(std::span(&cube, 1), p, 16.0f);
        ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_EQ(out[0].offset, c.want_offset) << c.name;
            EXPECT_EQ(out[0].size, c.want_size) << c.name;
            EXPECT_EQ(out[0].material, 9u);
            EXPECT_EQ(out[0].rotation, cube.rotation);
        }
    }
}

} // namespace
} // namespace quarn_client::window
