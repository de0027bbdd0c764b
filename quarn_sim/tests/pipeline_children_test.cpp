/*
 * Checks how a piece split off a volume becomes a body of its own. A list of cell runs is copied
 * into a child volume, which then gets a mass, a grid and a velocity, takes its part of the split
 * impulse, and ends up as motion records and spawn data. The tests cut their pieces from one stone
 * candidate volume and compare the results with numbers worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <quarn_core/motion_pose.hpp>
#include <quarn_sim/body/child_body.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>

#include "commit_test_support.hpp"
#include "world_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using quarn_structure::SplitPiece;
using quarn_structure::SplitRun;
using quarn_voxel::Volume;

constexpr quarn_voxel::MaterialId kChildrenStone = test_support::kStone;
constexpr double kChildrenStoneCellMass = 2600.0 / 64.0;  // density x (0.25 m)^3

// Stone everywhere in bricks (0..1, 0..1, 0).
Volume children_candidate() {
    Volume v(kTerrainVolumeId);
    // With 32 cells to a brick side this fills cells 0..63 in x and y and 0..31 in z; the runs in
    // the tests have to stay inside that box to find stone.
    for (std::int64_t y = 0; y < 2; ++y)
        for (std::int64_t x = 0; x < 2; ++x)
            EXPECT_TRUE(v.insert_brick({x, y, 0}, quarn_voxel::Brick::uniform(kChildrenStone, quarn_voxel::Revision{4})));
    return v;
}

// A run reads {z, y, x_first, x_last} with both ends included, so {0, 0, 30, 33} is four cells.
// The count is a plain sum over the runs, so runs that overlap would be counted twice.
SplitPiece children_piece(std::vector<SplitRun> runs) {
    SplitPiece piece;
    for (const SplitRun& r : runs)
        piece.cells += static_cast<std::uint64_t>(r.x_last - r.x_first + 1);
    piece.runs = std::move(runs);
    return piece;
}

// Cell x = 40 lies in brick 40 / 32 = 1, so the child's box is the single brick (1, 0, 0). The
// cell keeps its global coordinates instead of being shifted to zero.
TEST(PipelineChildren, OneCellComponentGivesOneBrickHoldingThatCell) {
    const Volume child = build_child_volume(children_candidate(), children_piece({{0, 6, 40, 40}}), VolumeId{9});
    EXPECT_EQ(child.id(), VolumeId{9});
    ASSERT_TRUE(child.bounds());
    EXPECT_EQ(*child.bounds(), (quarn_voxel::VolumeBounds{{1, 0, 0}, {1, 0, 0}}));
    EXPECT_EQ(child.brick_coords(), (std::vector<quarn_voxel::BrickCoord>{{1, 0, 0}}));
    EXPECT_EQ(child.sample({40, 6, 0})->material, kChildrenStone);
    // The neighbour is stone in the candidate, so finding air here shows that cells outside the
    // runs are left behind.
    EXPECT_TRUE(child.sample({41, 6, 0})->is_empty());
    const auto brick = child.brick({1, 0, 0});
    ASSERT_TRUE(brick && *brick);
    EXPECT_EQ((*brick)->solid_cells(), 1u);
}

TEST(PipelineChildren, BoxBricksWithoutMembersStayUniformAirOfRevisionOne) {
    // Member cells in bricks (0, 0, 0) and (1, 1, 0): the box also holds (1, 0, 0) and (0, 1, 0).
    const Volume child =
        build_child_volume(children_candidate(), children_piece({{0, 0, 30, 33}, {0, 33, 33, 33}}), VolumeId{9});
    EXPECT_EQ(*child.bounds(), (quarn_voxel::VolumeBounds{{0, 0, 0}, {1, 1, 0}}));
    EXPECT_EQ(child.brick_count(), 4u);
    const auto untouched = child.brick({0, 1, 0});
    ASSERT_TRUE(untouched && *untouched);
    EXPECT_EQ((*untouched)->solid_cells(), 0u);
    EXPECT_EQ(*child.brick_revision({0, 1, 0}), quarn_voxel::Revision{1});
    // The run x 30..33 is cut at the brick border x = 32: cells 30 and 31 fall in the first brick,
    // 32 and 33 in the second. The lone cell (33, 33, 0) falls in brick (1, 1, 0).
    EXPECT_EQ((*child.brick({0, 0, 0}))->solid_cells(), 2u);
    EXPECT_EQ((*child.brick({1, 0, 0}))->solid_cells(), 2u);
    EXPECT_EQ((*child.brick({1, 1, 0}))->solid_cells(), 1u);
}

TEST(PipelineChildren, TerrainChildrenStartAtRestWithTheirMass) {
    const World world = commit_support::two_brick_world(false);
    const auto child = build_child_body(children_candidate(), children_piece({{0, 0, 4, 5}}), VolumeId{9},
                                        *EntityId::create(3), ParentMotion{}, world.materials());
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_DOUBLE_EQ(child->mass, 2 * kChildrenStoneCellMass);
    // Two cells along x from the grid's corner: the centre is 0.25 m in x and 0.125 m across.
    EXPECT_DOUBLE_EQ(child->centre_of_mass[0], 0.25);
    EXPECT_DOUBLE_EQ(child->centre_of_mass[1], 0.125);
    // The bounds stay in global cells and include both ends, while the centre of mass above is
    // measured from the grid's corner at cell 4.
    EXPECT_EQ(child->cell_bounds, (CellBounds{{4, 0, 0}, {5, 0, 0}}));
    EXPECT_EQ(child->linear_velocity, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(child->angular_velocity, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(child->rotation, (std::array<double, 4>{0, 0, 0, 1}));
    EXPECT_EQ(child->cells, 2u);
}

TEST(PipelineChildren, ChildGridSpansTheTightBoxOfItsScatteredRuns) {
    // Each bound comes from a different run, and the runs lie in three of the four bricks.
    const World world = commit_support::two_brick_world(false);
    const auto child = build_child_body(children_candidate(),
                                        children_piece({{0, 2, 30, 31}, {0, 33, 40, 40}, {1, 0, 35, 36}}), VolumeId{9},
                                        *EntityId::create(3), ParentMotion{}, world.materials());
    ASSERT_TRUE(child) << child.error().message();
    // x 30 comes from the first run, x 40 and y 33 from the second, z 1 from the third. A side is
    // max - min + 1, so 40 - 30 + 1 = 11 cells in x.
    EXPECT_EQ(child->cell_bounds, (CellBounds{{30, 0, 0}, {40, 33, 1}}));
    EXPECT_EQ(child->grid.origin, (quarn_voxel::GlobalCell{30, 0, 0}));
    EXPECT_EQ(child->grid.dims, (std::array<std::uint32_t, 3>{11, 34, 2}));
    EXPECT_EQ(child->grid.solid_count(), 5u);
    // The child's grid must match, cell for cell, one found by searching the finished volume. A
    // misplaced run shows up here even when the count of five solid cells is right.
    const auto searched = quarn_physics::OccupancyGrid::extract_solid_bounds(child->volume);
    ASSERT_TRUE(searched && *searched);
    EXPECT_EQ(child->grid.solid, (*searched)->solid);
    EXPECT_EQ(child->grid.materials, (*searched)->materials);
}

// The velocity at the child's centre is v + w x r. With w = (0, 0, 1) the arm (11.125, 0.125)
// turns into (-0.125, 11.125), and the parent's 1 in x makes that (0.875, 11.125, 0). The arm is
// 11.125 long in x and not 1.125 because it starts at the parent's reference point, left at its
// default here, and not at its translation.
TEST(PipelineChildren, SpinningParentGivesTheChildItsPointVelocity) {
    const World world = commit_support::two_brick_world(false);
    ParentMotion parent;
    parent.translation = {10, 0, 0};
    parent.linear_velocity = {1, 0, 0};
    parent.angular_velocity = {0, 0, 1};
    // Cell (4, 0, 0): local centre (1.125, 0.125, 0.125), world centre (11.125, 0.125, 0.125).
    const auto child = build_child_body(children_candidate(), children_piece({{0, 0, 4, 4}}), VolumeId{9},
                                        *EntityId::create(3), parent, world.materials());
    ASSERT_TRUE(child);
    EXPECT_DOUBLE_EQ(child->linear_velocity[0], 1 - 0.125);
    EXPECT_DOUBLE_EQ(child->linear_velocity[1], 11.125);
    EXPECT_DOUBLE_EQ(child->linear_velocity[2], 0);
    EXPECT_EQ(child->translation, parent.translation);
}

// The impulse's direction is normalised and its strength divided by the sum of the masses, so both
// children gain the same velocity whatever their own mass. Strength 10 over 1 + 3 gives 2.5 along
// y; strength 20 over 2 + 2 gives 5, and 5 times (0.6, 0, 0.8) is (3, 0, 4). No impulse, a zero
// direction or a zero total mass leaves the velocities at zero.
TEST(PipelineChildren, SplitImpulseIsSharedByTotalMass) {
    const World world = commit_support::two_brick_world(false);
    const auto make = [&](double mass) {
        auto child = build_child_body(children_candidate(), children_piece({{0, 0, 4, 4}}), VolumeId{9},
                                      *EntityId::create(3), ParentMotion{}, world.materials());
        child->mass = mass;
        return std::move(*child);
    };
    struct Case {
        std::optional<SplitImpulse> impulse;
        double first_mass;
        double second_mass;
        std::array<double, 3> expected;
    };
    const Case cases[] = {
        {SplitImpulse{10, {0, 2, 0}}, 1, 3, {0, 2.5, 0}},
        {SplitImpulse{10, {0, 0, 0}}, 1, 3, {0, 0, 0}},
        {SplitImpulse{10, {3, 0, 4}}, 0, 0, {0, 0, 0}},
        {std::nullopt, 1, 3, {0, 0, 0}},
        {SplitImpulse{20, {3, 0, 4}}, 2, 2, {3, 0, 4}},
    };
    for (const Case& c : cases) {
        std::vector<ChildBody> children;
        children.push_back(make(c.first_mass));
        children.push_back(make(c.second_mass));
        apply_split_impulse(children, c.impulse);
        for (const ChildBody& child : children)
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_DOUBLE_EQ(child.linear_velocity[axis], c.expected[axis]) << c.first_mass << " " << axis;
    }
}

// The same one-cell grid is weighed with two cell sizes, chosen by the flag: 0.25 m gives 2600 /
// 64 kg, 0.0625 m gives 2600 / 4096 kg. The centre lies half a cell in.
TEST(PipelineChildren, BodyMassPropertiesFollowTheCellSize) {
    const World world = commit_support::two_brick_world(false);
    const quarn_physics::OccupancyGrid grid = test_support::isolated_cells({1, 1, 1}, 1);
    const BodyMassProperties coarse = body_mass_properties_for_commit(grid, false, world);
    const BodyMassProperties fine = body_mass_properties_for_commit(grid, true, world);
    EXPECT_FLOAT_EQ(coarse.mass, 40.625f);
    EXPECT_FLOAT_EQ(fine.mass, 2600.0f / 4096.0f);
    EXPECT_FLOAT_EQ(coarse.centre_of_mass[0], 0.125f);
    EXPECT_FLOAT_EQ(fine.centre_of_mass[1], 0.03125f);
    // A cube of edge s about its centre: m s^2 / 6 on the diagonal.
    EXPECT_FLOAT_EQ(coarse.inertia[0], 40.625f * 0.0625f / 6);
    EXPECT_FLOAT_EQ(coarse.inertia[1], 0.0f);
}

TEST(PipelineChildren, MotionSnapshotsOfTargetAndChildren) {
    World world = commit_support::two_brick_world(false);
    const EntityId body = commit_support::add_body(world, 5, 9, {2, 10, 2});
    WorldTestAccess::body_mut(world, body)->rotation = {0, 0, 0, 0};  // packing fails: the identity stands in
    WorldTestAccess::body_mut(world, body)->linear_velocity = {1, 2, 3};
    const auto child = build_child_body(children_candidate(), children_piece({{0, 0, 4, 4}}), VolumeId{10},
                                        *EntityId::create(6), ParentMotion{}, world.materials());
    ASSERT_TRUE(child);
    const std::vector<ChildBody> children{*child};
    const quarn_core::JournalSeq seq{12};

    // The target comes first, then the children. Revision 8 is the next one to be used, so the
    // target's record carries 8 - 1 = 7, and the child's follows the same rule from its own
    // volume. The stamp is the journal sequence.
    const auto both = build_motion_snapshots(world, false, false, body, 8, children, 300, seq);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].entity, 5u);
    EXPECT_EQ(both[0].revision, 7u);
    EXPECT_EQ(both[0].server_tick, 300u);
    EXPECT_EQ(both[0].stamp, 12u);
    EXPECT_EQ(both[0].acked, 0u);
    EXPECT_EQ(both[0].pose.translation, (std::array<double, 3>{2, 10, 2}));
    EXPECT_EQ(both[0].pose.rotation, (quarn_core::PackedRotation{0, 0, 0, 32767}));
    EXPECT_EQ(both[0].linear_velocity, (std::array<float, 3>{1, 2, 3}));
    EXPECT_TRUE(both[0].grounded);  // the record's flag byte
    EXPECT_EQ(both[1].entity, 6u);
    EXPECT_EQ(both[1].revision, child->volume.next_revision() - 1);
    EXPECT_FALSE(both[1].grounded);
    EXPECT_EQ(both[1].pose.rotation, *quarn_core::pack_rotation_i16x4(0, 0, 0, 1));
    for (const auto& record : both) {
        EXPECT_FLOAT_EQ(record.endurance, 1.0f);
        EXPECT_FALSE(record.exhausted);
        EXPECT_TRUE(record.validate());
    }

    // Setting the second flag drops one of the two records. The next call has no target entity,
    // which leaves the child's; in the last, entity 99 is not found and there are no children, so
    // the list is empty.
    EXPECT_EQ(build_motion_snapshots(world, false, true, body, 8, children, 300, seq).size(), 1u);
    EXPECT_EQ(build_motion_snapshots(world, true, false, std::nullopt, 8, children, 300, seq).size(), 1u);
    EXPECT_EQ(build_motion_snapshots(world, false, false, *EntityId::create(99), 0, {}, 300, seq).size(), 0u);
}

TEST(PipelineChildren, SpawnFailsWhenThePositionLeavesF32) {
    const World world = commit_support::two_brick_world(false);
    auto child = build_child_body(children_candidate(), children_piece({{0, 0, 4, 4}}), VolumeId{9},
                                  *EntityId::create(3), ParentMotion{}, world.materials());
    ASSERT_TRUE(child);
    ChildBody far = *child;
    far.translation = {1e39, 0, 0};
    // 1e39 is above the largest float, about 3.4e38, and an origin of zero takes nothing off it,
    // so the conversion has to refuse instead of producing infinity.
    const auto refused = to_child_spawn(std::move(far), {0, 0, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommitError{WorldError{WorldError::OriginUnrepresentable{}}});
    ChildBody near = *child;
    near.translation = {12.5, 3, -4};
    const auto spawned = to_child_spawn(std::move(near), {10, 0, 0});
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->position, (std::array<float, 3>{2.5f, 3, -4}));
    EXPECT_FLOAT_EQ(spawned->cell_size, 0.25f);
    EXPECT_EQ(spawned->rotation, (std::array<float, 4>{0, 0, 0, 1}));
}

} // namespace
} // namespace quarn_sim
