// The world server's own world: cuts as topology transactions, detached parts as bodies, baselines
// and repair patches, checked against the fixture scenes' cells and the ball rule of a brush.

#include <gtest/gtest.h>

#include <algorithm>

#include <quarn_protocol/attachments.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_voxel/fixtures.hpp>
#include <quarn_worldserver/server_world.hpp>

namespace {

namespace qp = quarn_protocol;
using quarn_worldserver::ServerWorld;
using quarn_voxel::GlobalCell;
using quarn_voxel::VolumeId;

// Brush coordinates count 256 steps to a cell, and the added 128 puts the ball on the cell's
// centre: cell 10 becomes 2688 and a radius of 3 cells becomes 768. Kind and target keep their
// defaults, which the tests below rely on to mean a cut into the terrain.
qp::ActionRequest cut_at(GlobalCell cell, std::int64_t radius_cells, std::uint64_t request_id = 1) {
    qp::ActionRequest r;
    r.request_id = request_id;
    r.brush.centre = {cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128};
    r.brush.radius = radius_cells * 256;
    return r;
}

// A cell the volume has no sample for counts as not solid, so callers may probe a box larger than
// the volume.
bool solid(const quarn_voxel::Volume& v, GlobalCell c) {
    auto s = v.sample(c);
    return s && s->is_solid();
}

// The ball rule, written out: the cell centre lies within the radius of the ball's centre.
bool in_ball(GlobalCell c, GlobalCell centre, std::int64_t r) {
    // Whole cells are enough here because both centres carry the same half-cell offset. Comparing
    // squares keeps it in integers, and the edge is inclusive: at radius 3, offset (3,0,0) gives 9
    // <= 9 and is inside, while (3,1,0) gives 10 and is outside.
    const std::int64_t dx = c.x - centre.x, dy = c.y - centre.y, dz = c.z - centre.z;
    return dx * dx + dy * dy + dz * dz <= r * r;
}

// Picks out the operations of one kind as copies in transaction order; the result is empty when
// the transaction has none, which tests use to show that nothing split.
template <class Op>
std::vector<Op> ops_of(const qp::TopologyTransaction& t) {
    std::vector<Op> out;
    for (const auto& op : t.ops)
        if (const auto* o = std::get_if<Op>(&op.value))
            out.push_back(*o);
    return out;
}

TEST(ServerWorld, CuttingTheBridgePillarSplitsTheDeckIntoABody) {
    auto world = ServerWorld::from_scene("bridge-cut").value();
    // A second, never-cut build of the scene serves as the "before" picture, for both its cells
    // and its brick revisions.
    const auto scene = quarn_voxel::fixtures::bridge_scene(VolumeId{1});
    const auto before_hash = world.world_hash();
    const GlobalCell centre{10, 4, 1};
    auto t = world.cut(cut_at(centre, 3), 77).value();

    EXPECT_EQ(t.id, 1u);
    EXPECT_EQ(t.tick, 77u);
    // front() on an empty vector is undefined, so this has to stop the test. The brush is expected
    // as the first operation, ahead of the split that follows from it.
    ASSERT_FALSE(t.ops.empty());
    const auto& brush = std::get<qp::TopologyOp::Brush>(t.ops.front().value);
    EXPECT_EQ(brush.centre, (std::array<std::int64_t, 3>{10 * 256 + 128, 4 * 256 + 128, 1 * 256 + 128}));
    EXPECT_EQ(brush.radius, 3 * 256);
    EXPECT_EQ(brush.material, quarn_voxel::kAir);
    const auto splits = ops_of<qp::TopologyOp::SplitChild>(t);
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0].source, VolumeId{1});
    EXPECT_EQ(splits[0].volume, VolumeId{2});
    EXPECT_EQ(splits[0].entity, ServerWorld::kFirstBody);

    // Every solid cell of the scene: inside the ball it is gone; above the severed layer (y 4)
    // it went with the deck into the body; below it stays terrain.
    ASSERT_EQ(world.bodies().size(), 1u);
    const auto& terrain = world.volumes().at(VolumeId{1});
    const auto& body = world.volumes().at(VolumeId{2});
    std::uint64_t body_cells = 0;
    for (std::int64_t z = 0; z < 4; ++z)
        for (std::int64_t y = 0; y < 16; ++y)
            for (std::int64_t x = 0; x < 24; ++x) {
                const GlobalCell c{x, y, z};
                const bool was = solid(scene, c);
                const bool cut = in_ball(c, centre, 3);
                SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
                // Neither expectation accepts a solid cell at y 4, so the ball has to clear that
                // layer completely. Above the centre, (10,7,1) is at distance 3 and is cut, while
                // (10,8,1) is at distance 4 and belongs to the body if the scene had it solid.
                EXPECT_EQ(solid(terrain, c), was && !cut && y < 4);
                // The body is probed with the scene's own coordinates: a part that splits off
                // keeps its cells where they were.
                EXPECT_EQ(solid(body, c), was && !cut && y > 4);
                body_cells += solid(body, c);
            }
    // The deck (17 x 2 x 2) and what is left of the pillar above the cut.
    EXPECT_GT(body_cells, 68u);

    // One digest per volume the cut touched, the source first and the split-off volume after it,
    // each equal to what the world computes for its state after the cut.
    ASSERT_EQ(t.result_hashes.size(), 2u);
    EXPECT_EQ(t.result_hashes[0].volume, VolumeId{1});
    EXPECT_EQ(t.result_hashes[0].digest, world.volume_hash(VolumeId{1}));
    EXPECT_EQ(t.result_hashes[1].volume, VolumeId{2});
    EXPECT_EQ(t.result_hashes[1].digest, world.volume_hash(VolumeId{2}));
    EXPECT_NE(world.world_hash(), before_hash);
    EXPECT_EQ(world.owner(VolumeId{2}), ServerWorld::kFirstBody);

    // The scene's brick at the revision it had before the cut; the ball also reaches z < 0, where
    // no brick stood (revision 0).
    bool scene_brick = false;
    // The entries name the bricks and revisions the cut started from, and only the terrain
    // appears, since volume 2 did not exist yet.
    for (const auto& entry : t.before) {
        EXPECT_EQ(entry.volume, VolumeId{1});
        if (entry.brick == quarn_voxel::BrickCoord{0, 0, 0}) {
            scene_brick = true;
            EXPECT_EQ(entry.revision, scene.find_slot({0, 0, 0})->brick()->revision());
        } else {
            EXPECT_EQ(entry.revision.value, 0u);
            EXPECT_FALSE(scene.find_slot(entry.brick));
        }
    }
    // Without this flag the loop would also pass on an empty list or one that left out the scene's
    // brick.
    EXPECT_TRUE(scene_brick);
    EXPECT_TRUE(qp::replay_hash(t).has_value());
}

// A cut without a centre, as the window sends it, is made at the first solid cell along its aim:
// looking straight down onto the walk arena's floor (its top solid row is y 3) from above cell
// (8, ·, 8). An aim into the sky is refused.
TEST(ServerWorld, ACutWithoutACentreIsAimed) {
    auto world = ServerWorld::from_scene("walk").value();
    qp::ActionRequest down;
    down.request_id = 1;
    // 2.125 is 8.5 * 0.25, so with cells of 0.25 m the ray runs down the middle of cell 8 in both
    // x and z.
    down.aim_origin_m = {2.125, 3.0, 2.125};
    down.aim_dir = {0.0f, -1.0f, 0.0f};
    down.brush.radius = 1 * 256;
    auto t = world.cut(down, 5).value();
    const auto& brush = std::get<qp::TopologyOp::Brush>(t.ops.front().value);
    // The centre snaps to the middle of the cell that was hit, not to the point where the ray
    // enters it: row 3 gives 3 * 256 + 128 = 896.
    EXPECT_EQ(brush.centre, (std::array<std::int64_t, 3>{8 * 256 + 128, 3 * 256 + 128, 8 * 256 + 128}));
    EXPECT_FALSE(solid(world.volumes().at(VolumeId{1}), GlobalCell{8, 3, 8}));
    // A radius of 1 around row 3 reaches down to row 2 only, so row 1 has to survive.
    EXPECT_TRUE(solid(world.volumes().at(VolumeId{1}), GlobalCell{8, 1, 8}));

    // Origin and radius are kept, so the direction alone accounts for the refusal.
    qp::ActionRequest up = down;
    up.request_id = 2;
    up.aim_dir = {0.0f, 1.0f, 0.0f};
    EXPECT_FALSE(world.cut(up, 6).has_value());
}

// The worlds are built separately and share no state. Comparing whole transactions covers ids,
// operation order, revisions and digests, so a result that depended on anything but scene, request
// and tick would show up here.
TEST(ServerWorld, TheSameCutGivesTheSameTransactionAndWorld) {
    auto a = ServerWorld::from_scene("cross-bridge-cut").value();
    auto b = ServerWorld::from_scene("cross-bridge-cut").value();
    const auto request = cut_at({31, 4, 1}, 3);
    EXPECT_EQ(a.cut(request, 5).value(), b.cut(request, 5).value());
    EXPECT_EQ(a.world_hash(), b.world_hash());
    EXPECT_EQ(a.bodies().size(), 1u);
}

TEST(ServerWorld, CutsThatDetachNothingOrCannotBeMade) {
    auto world = ServerWorld::from_scene("bridge-cut").value();
    const auto untouched = world.world_hash();

    // Into the air above the deck: only the brush, nothing split.
    auto in_air = world.cut(cut_at({2, 13, 1}, 1), 1).value();
    // The single operation is the brush itself: a cut that removes nothing still yields a
    // transaction.
    EXPECT_EQ(in_air.ops.size(), 1u);
    EXPECT_TRUE(world.bodies().empty());

    // A nick in the ground slab: nothing comes loose.
    auto nick = world.cut(cut_at({20, 1, 1}, 1), 2).value();
    EXPECT_EQ(nick.ops.size(), 1u);
    EXPECT_TRUE(world.bodies().empty());
    EXPECT_NE(world.world_hash(), untouched);
    // The cut into air used up an id as well, so ids run on without a gap.
    EXPECT_EQ(nick.id, in_air.id + 1);

    struct Case {
        qp::ActionRequest request;
        std::string error;
    };
    // No body exists at this point, so any body id is unknown. Both cases share the same brush and
    // differ only in target or kind, which ties each message to its cause.
    auto body = cut_at({10, 8, 1}, 1);
    body.target.value = qp::ActionTarget::Body{99};
    auto place = cut_at({10, 8, 1}, 1);
    place.kind = qp::ActionKind::Place;
    for (const Case& c : {Case{body, "unknown body 99"}, Case{place, "only cuts are supported"}}) {
        auto r = world.cut(c.request, 3);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(world.from_scene("no-such-scene").has_value());
}

// Every refusal keeps the text a client sees after "rejected: ".
TEST(ServerWorld, CutErrorTexts) {
    using quarn_worldserver::CutError;
    // The errors are built by hand, so no world has to be driven into each state. Numbers must
    // appear in the text exactly as given, and the Replay case shows the inner error's text with
    // no prefix. A new kind of error is covered only once it gets a row here.
    const std::pair<CutError, const char*> cases[] = {
        {{CutError::NotACut{}}, "only cuts are supported"},
        {{CutError::UnknownBody{99}}, "unknown body 99"},
        {{CutError::AimMissesTerrain{}}, "the aim meets no terrain"},
        {{CutError::Replay{{quarn_voxel::CellReplayError::UnknownRunVolume{VolumeId{4}}}}},
         "cell run targets unknown volume 4"},
        {{CutError::SplitBaselineNotBuilt{VolumeId{3}}}, "split baseline of volume 3 was not built here"},
        {{CutError::OperationNotProduced{5}}, "operation 5 is not produced here"},
        {{CutError::Structure{quarn_structure::ScanStop::Cancelled}}, "structural search was cancelled"},
        {{CutError::SplitTooLarge{1002, 30000, 28672}},
         "split-off body 1002 needs 30000 compressed bytes; one transaction carries 28672"},
        {{CutError::TransactionTooLarge{60000}}, "the cut does not fit one transaction of 60000 bytes"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(ServerWorld, ABodyCanBeCutAfterItSplitOff) {
    auto world = ServerWorld::from_scene("bridge-cut").value();
    // This first cut creates the body that the rest of the test works on.
    ASSERT_TRUE(world.cut(cut_at({10, 4, 1}, 3), 1).has_value());
    const auto& body = world.bodies().at(0);
    const auto body_revision = world.latest_revision(body.volume);
    // The cell is given in scene coordinates, which the body still uses after splitting off.
    auto request = cut_at({16, 8, 1}, 1);
    request.target.value = qp::ActionTarget::Body{body.id};
    auto t = world.cut(request, 2).value();
    const auto& brush = std::get<qp::TopologyOp::Brush>(t.ops.front().value);
    EXPECT_EQ(brush.volume, body.volume);
    EXPECT_TRUE(ops_of<qp::TopologyOp::SplitChild>(t).empty());
    // Only the body's volume is listed, because a cut aimed at a body leaves the terrain as it
    // was.
    ASSERT_EQ(t.result_hashes.size(), 1u);
    EXPECT_EQ(t.result_hashes[0].volume, body.volume);
    EXPECT_FALSE(solid(world.volumes().at(body.volume), {16, 8, 1}));
    EXPECT_GT(world.latest_revision(body.volume), body_revision);
    for (const auto& entry : t.before)
        EXPECT_EQ(entry.volume, body.volume);
}

TEST(ServerWorld, ABodyTooLargeForCellRunsTravelsAsASplitBaseline) {
    // The checkerboard block alternates materials cell by cell: its cell runs would need far more
    // than one transaction's operations.
    auto world = ServerWorld::from_scene("checkerboard-split").value();
    auto t = world.cut(cut_at({15, 4, 15}, 3), 1).value();
    // The child must arrive in exactly one of the two forms: no SplitChild here, and one
    // SplitBaseline below.
    EXPECT_TRUE(ops_of<qp::TopologyOp::SplitChild>(t).empty());
    const auto inline_children = ops_of<qp::TopologyOp::SplitBaseline>(t);
    ASSERT_EQ(inline_children.size(), 1u);
    auto child = qp::decode_split_baseline_blob(inline_children[0].blob).value();
    EXPECT_EQ(child.volume_id, 2u);
    std::uint64_t solid_cells = 0;
    for (const auto& brick : child.bricks)
        if (const auto* dense = std::get_if<qp::BrickPayload::Dense>(&brick.payload.value))
            for (std::size_t i = 0; i < dense->cells.size(); ++i)
                solid_cells += dense->cells[i] != quarn_voxel::kAir;
    // The 24-cell block and the column cells above the cut that hold on to it.
    EXPECT_GE(solid_cells, 24u * 24u * 24u);
    EXPECT_EQ(t.result_hashes.size(), 2u);
    EXPECT_EQ(t.result_hashes[1].digest, world.volume_hash(VolumeId{2}));
}

TEST(ServerWorld, BaselineAndRepairPatchCarryTheBricksAsTheyAre) {
    auto world = ServerWorld::from_scene("bridge-cut").value();
    ASSERT_TRUE(world.cut(cut_at({10, 4, 1}, 3), 1).has_value());
    auto baseline = world.baseline(9);
    ASSERT_TRUE(baseline.check().has_value()) << baseline.check().error().message();
    EXPECT_EQ(baseline.tick, 9u);
    // The size is asserted because the lines below index both volumes: terrain first, then the
    // body.
    ASSERT_EQ(baseline.volumes.size(), 2u);
    EXPECT_EQ(baseline.volumes[0].volume_id, 1u);
    EXPECT_TRUE(baseline.volumes[0].owner.is_terrain());
    EXPECT_EQ(baseline.volumes[1].owner.entity, ServerWorld::kFirstBody);
    const auto& terrain = world.volumes().at(VolumeId{1});
    EXPECT_EQ(baseline.volumes[0].bricks.size(), terrain.brick_count());
    const auto& bricks = baseline.volumes[0].bricks;
    // The brick is looked up by coordinate, so the test does not depend on the order of bricks
    // within a volume.
    const auto found = std::find_if(bricks.begin(), bricks.end(),
                                    [](const auto& b) { return b.coord == quarn_voxel::BrickCoord{0, 0, 0}; });
    ASSERT_NE(found, bricks.end());
    const auto& record = *found;
    const auto* brick = terrain.find_slot(record.coord)->brick();
    EXPECT_EQ(record.revision, brick->revision().value);
    const auto& cells = std::get<qp::BrickPayload::Dense>(record.payload.value).cells;
    // The loop indexes cells up to kBrickCells, so a shorter payload has to stop the test here.
    // Payload and brick use the same cell index order.
    ASSERT_EQ(cells.size(), quarn_voxel::kBrickCells);
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        ASSERT_EQ(cells[i], brick->material_at_index(i)) << i;

    qp::RepairRequest wanted;
    wanted.target.value = qp::RepairTarget::Brick{VolumeId{1}, {0, 0, 0}};
    qp::RepairRequest missing_brick;
    missing_brick.target.value = qp::RepairTarget::Brick{VolumeId{1}, {5, 5, 5}};
    qp::RepairRequest missing_volume;
    missing_volume.target.value = qp::RepairTarget::Volume{VolumeId{40}};
    // Requests for a brick or volume the world does not have are dropped without failing the
    // others, so three requests give one volume with one brick.
    auto patch = world.repair_patch(std::vector{wanted, missing_brick, missing_volume}, 3).value();
    ASSERT_TRUE(patch.check().has_value());
    ASSERT_EQ(patch.volumes.size(), 1u);
    ASSERT_EQ(patch.volumes[0].bricks.size(), 1u);
    // Nothing was cut since the baseline was taken, so the patch must carry the very same record,
    // revision included.
    EXPECT_EQ(patch.volumes[0].bricks[0], record);
    // When none of the requests can be met, the call fails instead of returning an empty patch.
    EXPECT_FALSE(world.repair_patch(std::vector{missing_brick, missing_volume}, 3).has_value());
}

TEST(ServerWorld, EveryFixtureSceneBuildsWithItsGroundAtTheLowestSolidRow) {
    for (const auto& scene : quarn_voxel::fixtures::fixture_scenes()) {
        SCOPED_TRACE(scene.name);
        auto world = ServerWorld::from_scene(scene.name);
        // A scene that fails to build ends the test here, before the result is dereferenced; the
        // trace names the scene.
        ASSERT_TRUE(world.has_value());
        EXPECT_TRUE(world->baseline(0).check().has_value());
    }
    EXPECT_EQ(ServerWorld::from_scene("bridge-cut")->support_row(), 0);
}

} // namespace
