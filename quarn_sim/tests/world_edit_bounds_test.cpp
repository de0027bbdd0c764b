/*
 * Turns the terrain operations of a topology transaction into boxes in world units, and those
 * boxes into one enclosing box. Brushes and cell runs on the asked volume give one box each, in
 * the order of the operations; other kinds of operation and other volumes give none. With no box
 * left, the union is an empty optional. The tests compare exact doubles, so cell sizes and
 * coordinates are chosen to have exact results.
 */
#include <quarn_sim/world/edit_bounds.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_sim {
namespace {

using quarn_protocol::TopologyOp;
using quarn_protocol::TopologyTransaction;

constexpr quarn_core::VolumeId kBoundsTerrain{1};
constexpr quarn_core::VolumeId kBoundsBody{5};

// Centre and radius are in 1/256 of a cell. The box reaches one cell further than the radius on
// each side: with radius 0, centre 128 and cell size 0.25, the middle is 0.125 and the box runs
// from -0.125 to 0.375.
TopologyOp bounds_brush(quarn_core::VolumeId volume, std::array<std::int64_t, 3> centre, std::int64_t radius) {
    TopologyOp op;
    op.value = quarn_protocol::TopologyOpBrush{volume, centre, radius, 1};
    return op;
}

// A run extends along x and is one cell thick in y and z. Four cells from x = 2 at size 0.25 cover
// 2 to 6 cells, which is 0.5 to 1.5.
TopologyOp bounds_run(quarn_core::VolumeId volume, quarn_voxel::GlobalCell start, std::uint32_t len) {
    TopologyOp op;
    op.value = quarn_protocol::TopologyOpCellRun{volume, start, len, 1};
    return op;
}

TopologyTransaction bounds_transaction(std::vector<TopologyOp> ops) {
    TopologyTransaction t;
    t.ops = std::move(ops);
    return t;
}

TEST(EditBounds, BoxesAndTheirUnion) {
    struct Case {
        const char* name;
        std::vector<TopologyOp> ops;
        double cell_size;
        std::vector<EditBox> boxes;
        std::optional<EditBox> bounds;
    };
    // Adding the run length to this start in 64-bit integers would overflow, so the end has to be
    // worked out in floating point. As a double the start rounds to 2^63, where adding 1.0 is lost
    // to rounding but adding 1048576 is not.
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const double far = static_cast<double>(top);
    const Case cases[] = {
        {"every operation aimed at a body",
         {bounds_brush(kBoundsBody, {0, 0, 0}, 256), bounds_run(kBoundsBody, {0, 0, 0}, 3)}, 0.25, {}, std::nullopt},
        {"a radius 0 brush in the middle of cell 0",
         {bounds_brush(kBoundsTerrain, {128, 128, 128}, 0)}, 0.25,
         {{{-0.125, -0.125, -0.125}, {0.375, 0.375, 0.375}}}, EditBox{{-0.125, -0.125, -0.125}, {0.375, 0.375, 0.375}}},
        {"a run of 4 cells from (2, 0, 0)", {bounds_run(kBoundsTerrain, {2, 0, 0}, 4)}, 0.25,
         {{{0.5, 0, 0}, {1.5, 0.25, 0.25}}}, EditBox{{0.5, 0, 0}, {1.5, 0.25, 0.25}}},
        {"two boxes merge", {bounds_run(kBoundsTerrain, {0, 0, 0}, 1), bounds_run(kBoundsTerrain, {2, 2, 2}, 1)}, 1.0,
         {{{0, 0, 0}, {1, 1, 1}}, {{2, 2, 2}, {3, 3, 3}}}, EditBox{{0, 0, 0}, {3, 3, 3}}},
        {"other operations and volumes are left out, order kept",
         {bounds_run(kBoundsTerrain, {-4, 1, 2}, 2), TopologyOp{quarn_protocol::TopologyOpSplitChild{}},
          bounds_brush(kBoundsBody, {0, 0, 0}, 0), bounds_brush(kBoundsTerrain, {512, 0, -256}, 512)},
         0.0625,
         {{{-0.25, 0.0625, 0.125}, {-0.125, 0.125, 0.1875}}, {{-0.0625, -0.1875, -0.25}, {0.3125, 0.1875, 0.125}}},
         EditBox{{-0.25, -0.1875, -0.25}, {0.3125, 0.1875, 0.1875}}},
        {"a run at the end of the i64 range does not overflow", {bounds_run(kBoundsTerrain, {top, top, top}, 1048576)},
         1.0, {{{far, far, far}, {far + 1048576.0, far + 1.0, far + 1.0}}},
         EditBox{{far, far, far}, {far + 1048576.0, far + 1.0, far + 1.0}}},
    };
    // Both functions get the same transaction, so each row also ties the union to the list of
    // boxes it is made from.
    for (const Case& c : cases) {
        const TopologyTransaction t = bounds_transaction(c.ops);
        EXPECT_EQ(edit_boxes_in_volume(t, kBoundsTerrain, c.cell_size), c.boxes) << c.name;
        EXPECT_EQ(edit_bounds_in_volume(t, kBoundsTerrain, c.cell_size), c.bounds) << c.name;
    }
}

TEST(EditBounds, ANaNComponentGivesWayToTheOtherBoxes) {
    // An infinite cell size times the zero coordinate of the first run is NaN on that axis.
    const double inf = std::numeric_limits<double>::infinity();
    // The first run starts at x = 0, so its minimum there is 0 * infinity = NaN, while its end is
    // infinite. The second starts at x = 5 and gives plain infinity, which is the value the union
    // must take.
    const TopologyTransaction t = bounds_transaction({bounds_run(kBoundsTerrain, {0, 3, 3}, 2),
                                                      bounds_run(kBoundsTerrain, {5, 1, 1}, 1)});
    const std::vector<EditBox> boxes = edit_boxes_in_volume(t, kBoundsTerrain, inf);
    ASSERT_EQ(boxes.size(), 2u);
    ASSERT_TRUE(std::isnan(boxes[0].min[0]));
    const auto bounds = edit_bounds_in_volume(t, kBoundsTerrain, inf);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->min[0], inf);
    EXPECT_EQ(bounds->max[0], inf);
    EXPECT_EQ(bounds->min[1], inf);

    // The same with the NaN in the second box.
    const TopologyTransaction swapped = bounds_transaction({bounds_run(kBoundsTerrain, {5, 1, 1}, 1),
                                                            bounds_run(kBoundsTerrain, {0, 3, 3}, 2)});
    // A bare comparison with NaN is false, so a minimum written that way may keep or drop the NaN
    // depending on which operand comes first. Both orders are tested for that reason.
    const auto swapped_bounds = edit_bounds_in_volume(swapped, kBoundsTerrain, inf);
    ASSERT_TRUE(swapped_bounds);
    EXPECT_EQ(swapped_bounds->min[0], inf);
}

} // namespace
} // namespace quarn_sim
