/*
 * Checks the fence that a commit carries from capture to publication: capture_body_fence records
 * what a target volume and the listed bricks looked like, and commit_still_valid later says
 * whether the world still matches. The main test captures, checks the untouched fence, applies one
 * change to the world or to the fence, and checks again. The others cover the error texts of a
 * refused capture, the exact contents of a fence, and its tie to the identity of one world. The
 * caller's stamp goes into both calls and has to be the same in each.
 */
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fixture = quarn_sim::commit_support;

// The value itself has no meaning here; what counts is that capture and check get the same one.
// The "another stamp" case checks with 78 against a fence captured with 77 and is refused.
constexpr std::uint64_t kFenceStamp = 77;

/// The collider plan of brick `coord` holding a checkerboard (a change from any brick here).
std::optional<BodyColliderPlan> fence_checker_plan(BrickCoord coord) {
    // The plan is extracted from a scratch volume, so building it leaves the world under test
    // untouched. Only the collider refresh that receives the plan then changes that world.
    quarn_voxel::Volume scratch(VolumeId{40});
    EXPECT_TRUE(scratch.insert_brick(coord, fixture::support::checker_brick(9)));
    auto plan = World::extract_brick_occupancy(scratch, coord);
    // The extraction answers in two layers: the outer one tells success from error, the inner one
    // whether there is a plan. Both must hold, since the return below dereferences the outer layer
    // and hands on the inner optional.
    EXPECT_TRUE(plan && *plan);
    return std::move(*plan);
}

// Each row names a target, the listed bricks and one disturbance. A disturbance acts either on the
// world (change) or on the captured fence (tamper), and the other of the two does nothing, so a
// failing row points at a single cause.
TEST(CommitFence, CaptureThenCheck) {
    using Change = std::function<void(World&)>;
    using Tamper = std::function<void(CommitFence&)>;
    struct Case {
        const char* name;
        bool whole_terrain;
        VolumeId target;
        std::vector<BrickCoord> bricks;
        Change change;
        Tamper tamper;
        bool valid;
        // Rows that end at the valid flag get the capture stamp here, so only the row about
        // another stamp has to spell one out.
        std::uint64_t check_stamp = kFenceStamp;
    };
    const Change nothing = [](World&) {};
    const Tamper as_is = [](CommitFence&) {};
    const VolumeId body_volume{7};
    // A brick without an entry is fenced too: {5, 0, 0} stays valid while it has none and turns
    // invalid once one appears. A collider change on an unlisted brick also ends the fence, so
    // listing bricks does not narrow the check to them.
    const Case cases[] = {
        {"whole-terrain fence, nothing changed", true, kTerrainVolumeId, {}, nothing, as_is, true},
        {"whole-terrain fence after the switch to brick colliders", true, kTerrainVolumeId, {},
         [](World& w) { ASSERT_TRUE(w.ensure_terrain_brick_colliders(1)); }, as_is, false},
        {"listed brick, nothing changed", false, kTerrainVolumeId, {{0, 0, 0}, {1, 0, 0}}, nothing, as_is, true},
        {"listed brick's collider changed", false, kTerrainVolumeId, {{0, 0, 0}},
         [](World& w) { ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(w, {0, 0, 0}, fence_checker_plan({0, 0, 0}))); },
         as_is, false},
        {"unlisted brick's collider changed", false, kTerrainVolumeId, {{0, 0, 0}},
         [](World& w) { ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(w, {1, 0, 0}, std::nullopt)); }, as_is, false},
        {"brick without entry, still none", false, kTerrainVolumeId, {{5, 0, 0}}, nothing, as_is, true},
        {"brick without entry, one appears", false, kTerrainVolumeId, {{5, 0, 0}},
         [](World& w) { ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(w, {5, 0, 0}, fence_checker_plan({5, 0, 0}))); },
         as_is, false},
        {"a NaN origin", false, kTerrainVolumeId, {},
         nothing, [](CommitFence& f) { f.origin[1] = std::numeric_limits<double>::quiet_NaN(); }, false},
        {"another stamp", false, kTerrainVolumeId, {}, nothing, as_is, false, kFenceStamp + 1},
        {"an identifier counter moved", false, kTerrainVolumeId, {},
         [](World& w) {
             // The counters are copied, raised by one and written back, so nothing but
             // next_volume_id differs from the capture. No volume is created, which shows that the
             // counter alone is enough to refuse the commit.
             IdCounters ids = w.ids();
             ++ids.next_volume_id;
             WorldTestAccess::advance_ids(w, ids);
         }, as_is, false},
        {"the topology epoch moved", false, kTerrainVolumeId, {},
         [](World& w) { ASSERT_TRUE(WorldTestAccess::advance_topology_epoch(w)); }, as_is, false},
        {"the target volume changed", false, kTerrainVolumeId, {},
         [](World& w) {
             // The stone goes into the volume without any collider refresh, so this row rests on
             // the change of the volume's contents and not on a changed terrain collider.
             const quarn_voxel::Brick stone = quarn_voxel::Brick::uniform(1, quarn_voxel::Revision{8});
             ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(w, kTerrainVolumeId)->volume.insert_brick({0, 3, 0}, stone));
         },
         as_is, false},
        {"body target, nothing changed", false, body_volume, {}, nothing, as_is, true},
        {"body target, the region stepped", false, body_volume, {}, [](World& w) { WorldTestAccess::region(w).step(); }, as_is, false},
        {"body target, its record replaced", false, body_volume, {},
         [](World& w) { fixture::add_body(w, 4, 7); }, as_is, false},
    };
    for (const Case& c : cases) {
        // Every row gets a world of its own, because the changes are lasting and would otherwise
        // invalidate the fences of later rows. The flag picks one collider for the whole terrain
        // or one for each brick.
        World world = fixture::two_brick_world(c.whole_terrain);
        // Volume 7 exists in the terrain rows as well, so all rows start from the same set of
        // bodies. The last row adds a body for volume 7 again, with 4 in place of 3, and that
        // replaces the record the fence was taken from.
        fixture::add_body(world, 3, 7);
        auto fence = world.capture_body_fence(c.target, c.bricks, kFenceStamp);
        ASSERT_TRUE(fence) << c.name << ": " << fence.error().message();
        EXPECT_EQ(fence->per_brick, !c.whole_terrain) << c.name;
        // The fence has to hold before the disturbance. Without this check, a row that expects
        // false would also pass with a fence that was never valid.
        ASSERT_TRUE(world.commit_still_valid(*fence, kFenceStamp)) << c.name;
        c.change(world);
        c.tamper(*fence);
        EXPECT_EQ(world.commit_still_valid(*fence, c.check_stamp), c.valid) << c.name;
    }
}

TEST(CommitFence, CaptureErrors) {
    World world = fixture::two_brick_world(false);
    // The record below carries the body handle 999, which the region never handed out. The volume
    // lookup for VolumeId 8 therefore succeeds, and the capture fails later, when the region is
    // asked to fence the body.
    const EntityId ghost = *EntityId::create(5);
    WorldTestAccess::insert_detached_body(world, fixture::support::body_record(quarn_voxel::Volume(VolumeId{8}), ghost, 999));
    struct Case {
        const char* name;
        VolumeId target;
        std::vector<BrickCoord> bricks;
        const char* error;
    };
    // A brick listed twice and a body unknown to the region end in the same text, because a
    // repeated brick puts the same body into the region's fence twice.
    const Case cases[] = {
        {"unknown volume", VolumeId{9}, {}, "missing target volume VolumeId(9)"},
        {"a brick listed twice", kTerrainVolumeId, {{0, 0, 0}, {0, 0, 0}},
         "body fence names an unknown or duplicated body"},
        {"a record whose body the region never made", VolumeId{8}, {},
         "body fence names an unknown or duplicated body"},
    };
    for (const Case& c : cases) {
        const auto fence = world.capture_body_fence(c.target, c.bricks, kFenceStamp);
        ASSERT_FALSE(fence) << c.name;
        EXPECT_EQ(fence.error().message(), c.error) << c.name;
    }
}

TEST(CommitFence, SnapshotsTheListedBricks) {
    World world = fixture::two_brick_world(false);
    // Refreshing with no plan takes the collider away but keeps the brick's entry. That gives the
    // second of the three states compared below; {5, 0, 0} has no entry at all.
    ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(world, {1, 0, 0}, std::nullopt));
    const TerrainBrickMap& bricks = *world.terrain_bricks();
    const std::vector<BrickCoord> listed = {{0, 0, 0}, {1, 0, 0}, {5, 0, 0}};
    const auto fence = world.capture_body_fence(kTerrainVolumeId, listed, kFenceStamp);
    ASSERT_TRUE(fence) << fence.error().message();
    // An entry without a collider still has a body and a revision, here 3, one above the untouched
    // neighbour's 2. A brick without an entry is written as body 0 and revision 0, and its state
    // tells it from a real entry.
    const std::vector<FenceBrick> expected = {
        {{0, 0, 0}, bricks.at({0, 0, 0}).body, 2, FenceBrick::State::Collider},
        {{1, 0, 0}, bricks.at({1, 0, 0}).body, 3, FenceBrick::State::NoCollider},
        {{5, 0, 0}, 0, 0, FenceBrick::State::NoEntry},
    };
    EXPECT_EQ(fence->bricks, expected);
    // The terrain record is not fenced and has a brick map: only the two entries' bodies.
    ASSERT_EQ(fence->bodies.entries.size(), 2u);
    EXPECT_EQ(fence->bodies.entries[0].id, bricks.at({0, 0, 0}).body);
    EXPECT_EQ(fence->bodies.entries[1].id, bricks.at({1, 0, 0}).body);
    EXPECT_EQ(fence->volume, kTerrainVolumeId);
    EXPECT_EQ(fence->collider_revision, world.terrain_revision());
    EXPECT_EQ(fence->change_stamp, world.terrain().volume.change_stamp());
    EXPECT_EQ(fence->token, world.identity());
    // A fixed value on purpose: the fence must hold the counters as they stood at capture, before
    // the body below is added.
    EXPECT_EQ(fence->ids, (IdCounters{1, 2, 1, 1}));

    // A published body is fenced itself, brick map or not.
    const EntityId entity = fixture::add_body(world, 3, 7);
    const auto body_fence = world.capture_body_fence(VolumeId{7}, {}, kFenceStamp);
    ASSERT_TRUE(body_fence) << body_fence.error().message();
    ASSERT_EQ(body_fence->bodies.entries.size(), 1u);
    EXPECT_EQ(body_fence->bodies.entries[0].id, world.bodies().at(entity).body);
    EXPECT_EQ(body_fence->entity, entity);
    EXPECT_EQ(body_fence->fenced, 1);

    // Without a brick map the terrain's own body is fenced, and listed bricks have no entry.
    World whole = fixture::two_brick_world(true);
    // The same three bricks are listed as above, yet all of them come back as NoEntry, since this
    // world has no brick map to look them up in.
    const auto whole_fence = whole.capture_body_fence(kTerrainVolumeId, listed, kFenceStamp);
    ASSERT_TRUE(whole_fence) << whole_fence.error().message();
    ASSERT_EQ(whole_fence->bodies.entries.size(), 1u);
    EXPECT_EQ(whole_fence->bodies.entries[0].id, whole.terrain().body);
    for (const FenceBrick& brick : whole_fence->bricks)
        EXPECT_EQ(brick.state, FenceBrick::State::NoEntry);
    EXPECT_FALSE(whole_fence->per_brick);
}

// Both worlds are built alike, so a fence that compared contents alone would pass in either. The
// second half moves the fence over field by field until only the token is left to differ.
TEST(CommitFence, AnEqualSecondWorldDoesNotValidateIt) {
    World first = fixture::two_brick_world(false);
    World second = fixture::two_brick_world(false);
    const auto fence = first.capture_body_fence(kTerrainVolumeId, std::vector<BrickCoord>{{0, 0, 0}}, kFenceStamp);
    ASSERT_TRUE(fence) << fence.error().message();
    EXPECT_TRUE(first.commit_still_valid(*fence, kFenceStamp));
    EXPECT_FALSE(second.commit_still_valid(*fence, kFenceStamp));
    // Even with the second world's own region fence, the identity decides.
    CommitFence borrowed = *fence;
    // The second world captures its own fence so that its region bodies and change stamp can be
    // copied into the borrowed one. The check at the end passes as soon as the token is copied
    // too, which shows the token was the last thing in the way.
    const auto own = second.capture_body_fence(kTerrainVolumeId, std::vector<BrickCoord>{{0, 0, 0}}, kFenceStamp);
    ASSERT_TRUE(own) << own.error().message();
    borrowed.bodies = own->bodies;
    borrowed.change_stamp = second.terrain().volume.change_stamp();
    EXPECT_FALSE(second.commit_still_valid(borrowed, kFenceStamp));
    borrowed.token = second.identity();
    EXPECT_TRUE(second.commit_still_valid(borrowed, kFenceStamp));
}

} // namespace
} // namespace quarn_sim
