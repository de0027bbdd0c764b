/*
 * Checks how changes to terrain bricks reach the physics region and the log of terrain changes. An
 * update is first prepared from a brick coordinate, a revision and an optional plan, which leaves
 * the world as it is, and then applied, which changes the brick map, the region's bodies, the
 * terrain revision and the log together. The tests read these back through WorldTestAccess, along
 * with a cached set of terrain body ids that has to be dropped when it no longer matches. Further
 * tests cover batches prepared against a candidate volume, updates that must fail, and publishing,
 * which here takes colliders away for a whole volume. Most cases start from the same two-brick
 * world, whose terrain revision is 2 with one entry logged.
 */
#include <quarn_sim/world/world.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "world_test_access.hpp"
#include "world_test_support.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;
using quarn_physics::kColliderMergedBoxes;
using quarn_physics::kColliderVoxel;

// A per-brick terrain of bricks (0, 0, 0) (lower half) and (1, 0, 0) (full), on fine or
// ordinary cells.
World updates_world(std::uint8_t cell_size_code = 0) {
    // Code 0 gives cells of 0.25 m, so a brick of 32 cells spans 8 m; code 1 gives 0.0625 m and a
    // 2 m brick.
    quarn_voxel::Volume volume(kTerrainVolumeId, std::nullopt, cell_size_code);
    // The bricks carry different revisions, 2 and 3, so a test can tell whose revision an update
    // took. These belong to the bricks and are separate from terrain_revision(), which also
    // happens to start at 2. EXPECT is used because gtest's ASSERT macros cannot return from a
    // function that yields a value.
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, support::layered_brick(16, 2)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{3})));
    // Passing false gives every brick its own body and an entry in the brick map; the tests that
    // pass true get one body for the whole terrain and no brick map.
    auto world = build_world_and_collision(support::setup_of(std::move(volume)), false, {0, 0, 0}, 2);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

/// The plan of brick `coord` when it holds `brick`.
BodyColliderPlan plan_for(BrickCoord coord, const quarn_voxel::Brick& brick) {
    quarn_voxel::Volume scratch(VolumeId{50});
    EXPECT_TRUE(scratch.insert_brick(coord, brick));
    // The result has two layers: the outer one tells whether extraction succeeded, the inner one
    // whether the brick yields a plan. Callers must therefore pass a brick that has one; a brick
    // without a collider is expressed as std::nullopt instead.
    auto plan = World::extract_brick_occupancy(scratch, coord);
    EXPECT_TRUE(plan && *plan);
    return std::move(**plan);
}

// The set is built on demand by ensure_terrain_body_set and then kept. Adding a body makes it
// incomplete, so applying such an update drops it and the next ensure call rebuilds it with the
// new id.
TEST(TerrainBodySet, HoldsEveryBrickBodyUntilABrickBodyIsAdded) {
    World world = updates_world();
    std::unordered_set<BodyId> expected;
    for (const auto& [coord, brick] : *world.terrain_bricks())
        expected.insert(brick.body);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(WorldTestAccess::ensure_terrain_body_set(world), expected);
    EXPECT_EQ(WorldTestAccess::terrain_body_set(world), expected);

    // No brick exists at this coordinate, so applying the update has to create a body rather than
    // reuse one.
    auto update = world.prepare_terrain_brick_update({1, 0, -1}, 11, plan_for({1, 0, -1}, support::checker_brick(11)));
    ASSERT_TRUE(update);
    WorldTestAccess::apply_brick_colliders(world, std::move(*update));
    EXPECT_FALSE(WorldTestAccess::terrain_body_set(world));
    expected.insert(world.terrain_bricks()->at({1, 0, -1}).body);
    EXPECT_EQ(WorldTestAccess::ensure_terrain_body_set(world), expected);
}

// Walks the four combinations of a brick being in the map or not and the update having a grid or
// not. Only the pair with neither is a no-op; removing the grid of a known brick keeps its body
// and entry and takes just the collider.
TEST(ApplyBrickColliders, EachRowOfEntryAndGrid) {
    struct Case {
        const char* name;
        BrickCoord coord;
        bool with_plan;
        bool changes;
        bool adds_body;
        bool has_collider;
    };
    const Case cases[] = {
        {"no entry, no grid", {5, 0, 0}, false, false, false, false},
        {"no entry, grid", {1, 0, -1}, true, true, true, true},
        {"entry, no grid", {0, 0, 0}, false, true, false, false},
        {"entry, grid", {0, 0, 0}, true, true, false, true},
    };
    for (const Case& c : cases) {
        // A fresh world for each row, so the expected revision 3 and log size 2 hold whichever
        // rows ran before.
        World world = updates_world();
        // The set is filled beforehand; otherwise the later checks that it was dropped would pass
        // without anything having been dropped.
        WorldTestAccess::ensure_terrain_body_set(world);
        // A copy, since applying the update changes the live map and the old entries are needed
        // for comparison.
        const TerrainBrickMap before = *world.terrain_bricks();
        const std::size_t bodies = world.region().engine_body_count();
        std::optional<BodyColliderPlan> plan;
        if (c.with_plan)
            plan = plan_for(c.coord, support::checker_brick(11));
        auto update = world.prepare_terrain_brick_update(c.coord, 11, plan);
        ASSERT_TRUE(update) << c.name;
        EXPECT_EQ(update->existing.has_value(), before.contains(c.coord)) << c.name;
        EXPECT_EQ(update->mode, c.with_plan ? std::optional<quarn_physics::ColliderMode>(kColliderVoxel) : std::nullopt)
            << c.name;
        WorldTestAccess::apply_brick_colliders(world, std::move(*update));

        // Emptying an unknown brick changes nothing that could be collided with, so the revision
        // stays 2, no entry is logged and the cached set survives.
        if (!c.changes) {
            EXPECT_EQ(*world.terrain_bricks(), before) << c.name;
            EXPECT_EQ(world.terrain_revision(), 2u) << c.name;
            EXPECT_EQ(WorldTestAccess::change_log(world).entries().size(), 1u) << c.name;
            EXPECT_TRUE(WorldTestAccess::terrain_body_set(world)) << c.name;
            continue;
        }
        ASSERT_TRUE(world.terrain_bricks()->contains(c.coord)) << c.name;
        const TerrainBrickCollider after = world.terrain_bricks()->at(c.coord);
        EXPECT_EQ(after.revision, 11u) << c.name;
        EXPECT_EQ(after.has_collider, c.has_collider) << c.name;
        // The flag in the map and the region's own answer must agree after an update is applied.
        EXPECT_EQ(world.region().body_has_collider(after.body), c.has_collider) << c.name;
        // Only a new body invalidates the cached set. A known brick keeps its body id even when
        // its collider is replaced or removed, so the set remains correct.
        if (c.adds_body) {
            EXPECT_EQ(world.region().engine_body_count(), bodies + 1) << c.name;
            EXPECT_FALSE(WorldTestAccess::terrain_body_set(world)) << c.name;
        } else {
            EXPECT_EQ(after.body, before.at(c.coord).body) << c.name;
            EXPECT_EQ(world.region().engine_body_count(), bodies) << c.name;
            EXPECT_TRUE(WorldTestAccess::terrain_body_set(world)) << c.name;
        }
        if (c.with_plan) {
            EXPECT_EQ(world.region().body(after.body).collider_mode, kColliderVoxel) << c.name;
        }
        EXPECT_EQ(world.terrain_revision(), 3u) << c.name;
        ASSERT_EQ(WorldTestAccess::change_log(world).entries().size(), 2u) << c.name;
        // The log entry carries the new terrain revision, 3, not the brick revision 11. Its box
        // covers the full brick, whatever part of it is solid.
        EXPECT_EQ(WorldTestAccess::change_log(world).entries().back(), brick_box_change(3, c.coord, 0.25)) << c.name;
        // The other brick is untouched.
        for (const auto& [coord, brick] : before) {
            if (coord != c.coord) {
                EXPECT_EQ(world.terrain_bricks()->at(coord), brick) << c.name;
            }
        }
    }
}

// An update for a known brick counts as a change even if its collider is already gone: the two
// passes raise the terrain revision to 3 and then 4, and each logs a box.
TEST(ApplyBrickColliders, EmptyingADetachedBrickStillLogsABox) {
    World world = updates_world();
    for (std::uint64_t n = 0; n < 2; ++n) {
        auto update = world.prepare_terrain_brick_update({1, 0, 0}, 20 + n, std::nullopt);
        ASSERT_TRUE(update);
        ASSERT_TRUE(update->existing);
        EXPECT_EQ(update->existing->has_collider, n == 0);
        WorldTestAccess::apply_brick_colliders(world, std::move(*update));
        EXPECT_EQ(world.terrain_revision(), 3 + n);
        EXPECT_EQ(WorldTestAccess::change_log(world).entries().back(), brick_box_change(3 + n, {1, 0, 0}, 0.25));
        EXPECT_EQ(world.terrain_bricks()->at({1, 0, 0}).revision, 20 + n);
        EXPECT_FALSE(world.terrain_bricks()->at({1, 0, 0}).has_collider);
    }
}

// Applying relies on two preconditions, each guarded by an InvariantError: grid and mode are both
// present or both absent, and the world has a brick map.
TEST(ApplyBrickColliders, UnpairedGridAndModeOrAMissingMapStopTheThread) {
    World world = updates_world();
    TerrainBrickUpdate unpaired;
    unpaired.coord = {0, 0, 0};
    // The mode is set while the grid stays empty, which breaks the pairing.
    unpaired.mode = kColliderMergedBoxes;
    try {
        WorldTestAccess::apply_brick_colliders(world, unpaired);
        FAIL();
    } catch (const quarn_core::InvariantError& error) {
        EXPECT_STREQ(error.what(),
                     "internal error: entered unreachable code: terrain plan localization is paired with plan presence");
    }

    quarn_voxel::Volume volume(kTerrainVolumeId);
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, support::layered_brick(16, 2)));
    auto whole = build_world_and_collision(support::setup_of(std::move(volume)), true, {0, 0, 0});
    ASSERT_TRUE(whole);
    // Preparing succeeds even without a brick map and merely reports no existing entry; the
    // missing map is only caught on applying.
    auto update = whole->prepare_terrain_brick_update({0, 0, 0}, 4, plan_for({0, 0, 0}, support::layered_brick(3, 4)));
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->existing);
    try {
        WorldTestAccess::apply_brick_colliders(*whole, std::move(*update));
        FAIL();
    } catch (const quarn_core::InvariantError& error) {
        EXPECT_STREQ(error.what(), "terrain brick state was initialized during preparation");
    }
    // The throw comes before any lasting change: the terrain's single body is still the only one
    // and the revision has not moved.
    EXPECT_EQ(whole->region().engine_body_count(), 1u);
    EXPECT_EQ(whole->terrain_revision(), 1u);
}

TEST(TerrainChangeLog, TheEntryPastTheLimitTrimsTheOldest) {
    World world = updates_world();
    ASSERT_EQ(WorldTestAccess::change_log(world).entries().size(), 1u);
    // Detaching the same brick again and again is enough to fill the log, since each pass adds one
    // entry and one revision without adding a body.
    auto detach = [&world] {
        auto update = world.prepare_terrain_brick_update({1, 0, 0}, 9, std::nullopt);
        ASSERT_TRUE(update);
        WorldTestAccess::apply_brick_colliders(world, std::move(*update));
    };
    // The log starts with the entry of revision 2, so when full it holds revisions 2 to 4097,
    // which is 4096 entries.
    while (WorldTestAccess::change_log(world).entries().size() < kTerrainChangeLogLimit)
        detach();
    // Nothing has been trimmed yet, so coverage still reaches back to revision 0.
    EXPECT_EQ(WorldTestAccess::change_log(world).oldest_covered_revision(), 0u);
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().front().revision, 2u);
    // One more entry, 4098, pushes out that of revision 2. Coverage now begins at 2, because the
    // changes after it, from 3 on, are all still held.
    detach();
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().size(), kTerrainChangeLogLimit);
    EXPECT_EQ(WorldTestAccess::change_log(world).oldest_covered_revision(), 2u);
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().front().revision, 3u);
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().back().revision, world.terrain_revision());
    EXPECT_EQ(world.terrain_revision(), 4098u);
}

TEST(TerrainChange, BrickBoxInWorldMetres) {
    struct Case {
        double cell_size;
        std::array<double, 3> min;
        std::array<double, 3> max;
    };
    // Brick 1 at 0.25 m runs from 1 × 32 × 0.25 = 8 m to 16 m, and brick -1 from -8 m to 0. At
    // 0.0625 m the same bricks give 2 to 4 m and -2 to 0 m.
    const Case cases[] = {{0.0625, {2, 0, -2}, {4, 2, 0}}, {0.25, {8, 0, -8}, {16, 8, 0}}};
    for (const Case& c : cases) {
        const TerrainChange change = brick_box_change(7, {1, 0, -1}, c.cell_size);
        EXPECT_EQ(change, (TerrainChange{7, TerrainChange::Kind::Box, c.min, c.max})) << c.cell_size;
    }
    // A fine terrain logs its own cell size, not the physics origin's frame.
    World fine = updates_world(1);
    ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(fine, {1, 0, -1}, plan_for({1, 0, -1}, support::layered_brick(1, 1))));
    EXPECT_EQ(WorldTestAccess::change_log(fine).entries().back(), (TerrainChange{3, TerrainChange::Kind::Box, {2, 0, -2}, {4, 2, 0}}));
    // The live terrain has no such brick: revision 0.
    EXPECT_EQ(fine.terrain_bricks()->at({1, 0, -1}).revision, 0u);
}

// Unlike prepare_terrain_brick_update, the refresh is given no revision and looks it up in the
// live volume, so the brick must be inserted there first.
TEST(RefreshTerrainBrickCollider, TakesTheLiveRevision) {
    World world = updates_world();
    ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)->volume.insert_brick({0, 0, 0}, support::layered_brick(4, 17)));
    ASSERT_TRUE(WorldTestAccess::refresh_terrain_brick_collider(world, {0, 0, 0}, plan_for({0, 0, 0}, support::layered_brick(4, 17))));
    EXPECT_EQ(world.terrain_bricks()->at({0, 0, 0}).revision, 17u);
    EXPECT_TRUE(world.terrain_bricks()->at({0, 0, 0}).has_collider);
    EXPECT_EQ(world.terrain_revision(), 3u);
}

TEST(PublishBodyColliders, TerrainDetachesEveryBrickBodyAndLogsTheWholeTerrain) {
    World world = updates_world();
    // One brick already without collider: it is detached again, harmlessly.
    auto empty = world.prepare_terrain_brick_update({1, 0, 0}, 5, std::nullopt);
    ASSERT_TRUE(empty);
    WorldTestAccess::apply_brick_colliders(world, std::move(*empty));
    WorldTestAccess::ensure_terrain_body_set(world);
    const TerrainBrickMap before = *world.terrain_bricks();

    WorldTestAccess::publish_body_colliders(world, kTerrainVolumeId);
    // The map entries stay equal to the earlier copy although the region no longer has colliders
    // for them, so after publishing the region is the one to ask.
    EXPECT_EQ(*world.terrain_bricks(), before);
    for (const auto& [coord, brick] : before) {
        EXPECT_FALSE(world.region().body_has_collider(brick.body));
        // Only the colliders go; the bodies themselves stay in the region.
        EXPECT_EQ(world.region().body(brick.body).removed, 0);
    }
    EXPECT_FALSE(WorldTestAccess::terrain_body_set(world));
    // Revision 3 came from emptying the one brick and 4 from publishing, which logs a single
    // whole-terrain entry instead of a box for each brick.
    EXPECT_EQ(world.terrain_revision(), 4u);
    ASSERT_EQ(WorldTestAccess::change_log(world).entries().size(), 3u);
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().back(), (TerrainChange{4, TerrainChange::Kind::WholeTerrain, {}, {}}));

    // Without a brick map the whole-terrain body loses its collider.
    quarn_voxel::Volume volume(kTerrainVolumeId);
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, support::layered_brick(16, 2)));
    auto whole = build_world_and_collision(support::setup_of(std::move(volume)), true, {0, 0, 0});
    ASSERT_TRUE(whole);
    WorldTestAccess::publish_body_colliders(*whole, kTerrainVolumeId);
    EXPECT_FALSE(whole->region().body_has_collider(whole->terrain().body));
    EXPECT_EQ(whole->terrain_revision(), 2u);
    EXPECT_EQ(WorldTestAccess::change_log(*whole).entries().size(), 1u);
}

// For a volume that belongs to a body, publishing removes the body altogether, while the terrain's
// revision, log and colliders are left alone.
TEST(PublishBodyColliders, BodyVolumeLosesRecordRegionBodyAndIndexEntry) {
    World world = updates_world();
    const EntityId entity = *EntityId::create(12);
    quarn_physics::RegionBodyDesc desc;
    desc.grid = support::isolated_cells({2, 2, 2}, 1);
    const BodyId body = WorldTestAccess::region(world).add_body(std::move(desc));
    WorldTestAccess::insert_body(world, support::body_record(quarn_voxel::Volume(VolumeId{30}), entity, body));
    const std::size_t log = WorldTestAccess::change_log(world).entries().size();

    WorldTestAccess::publish_body_colliders(world, VolumeId{30});
    EXPECT_TRUE(world.bodies().empty());
    EXPECT_TRUE(world.volume_index().empty());
    EXPECT_EQ(world.region().body(body).removed, 1);
    EXPECT_EQ(world.terrain_revision(), 2u);
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().size(), log);
    for (const auto& [coord, brick] : *world.terrain_bricks())
        EXPECT_TRUE(world.region().body_has_collider(brick.body));

    // An index entry whose record is gone is dropped too.
    WorldTestAccess::volume_index(world).emplace(VolumeId{31}, *EntityId::create(13));
    // No body was inserted for entity 13, so the lookup finds an index entry that leads nowhere.
    WorldTestAccess::publish_body_colliders(world, VolumeId{31});
    EXPECT_TRUE(world.volume_index().empty());
}

TEST(PrepareBrickColliders, UpdatesInOrderWithCandidateRevisions) {
    const World world = updates_world();
    // The candidate is a copy that differs from the live terrain in one brick, as an edit not yet
    // committed would.
    quarn_voxel::Volume candidate = world.terrain().volume;
    ASSERT_TRUE(candidate.insert_brick({0, 0, 0}, support::layered_brick(8, 7)));
    const BrickOccupancy occupancies[] = {
        {{0, 0, 0}, plan_for({0, 0, 0}, support::layered_brick(8, 7))},
        {{1, 0, 0}, std::nullopt},
        {{4, 0, 0}, std::nullopt},
    };
    const auto updates = world.prepare_brick_colliders(candidate, occupancies);
    ASSERT_TRUE(updates) << updates.error().message();
    ASSERT_EQ(updates->size(), 3u);
    // Revisions come from the candidate: 7 rather than the live 2 for the replaced brick, 3 for
    // the untouched one and 0 for a brick it lacks. Whether an entry exists is read from the
    // world's map instead, and the results keep the order of the input.
    const std::tuple<BrickCoord, std::uint64_t, bool, bool> expected[] = {
        {{0, 0, 0}, 7, true, true}, {{1, 0, 0}, 3, false, true}, {{4, 0, 0}, 0, false, false}};
    for (std::size_t n = 0; n < 3; ++n) {
        const auto& [coord, revision, grid, existing] = expected[n];
        EXPECT_EQ((*updates)[n].coord, coord);
        EXPECT_EQ((*updates)[n].revision, revision);
        EXPECT_EQ((*updates)[n].grid.has_value(), grid);
        EXPECT_EQ((*updates)[n].existing.has_value(), existing);
    }
}

TEST(PrepareBrickColliders, AnUnrepresentableGridChangesNothing) {
    World world = updates_world();
    // A grid at the far end of the cell range cannot be expressed relative to an origin below 0.
    quarn_voxel::Volume volume(kTerrainVolumeId);
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, support::layered_brick(16, 2)));
    auto shifted = build_world_and_collision(support::setup_of(std::move(volume)), false, {-1000, 0, 0}, 1);
    ASSERT_TRUE(shifted) << shifted.error().message();
    BodyColliderPlan far = plan_for({0, 0, 0}, support::layered_brick(1, 1));
    // Subtracting a negative origin moves the grid further up, past the largest 64-bit value. The
    // 40 cells leave room for a whole 32-cell brick, so the grid itself still fits when the origin
    // is 0.
    far.grid.origin.x = std::numeric_limits<std::int64_t>::max() - 40;

    const TerrainBrickMap before = *shifted->terrain_bricks();
    // The bad grid sits between two harmless entries, to show that one failure fails the whole
    // batch with no partial list.
    const BrickOccupancy occupancies[] = {{{0, 0, 0}, std::nullopt}, {{2, 0, 0}, far}, {{3, 0, 0}, std::nullopt}};
    const auto updates = shifted->prepare_brick_colliders(shifted->terrain().volume, occupancies);
    ASSERT_FALSE(updates);
    EXPECT_EQ(updates.error(), (WorldError{WorldError::OriginUnrepresentable{}}));
    EXPECT_EQ(*shifted->terrain_bricks(), before);
    EXPECT_EQ(shifted->terrain_revision(), 2u);
    EXPECT_EQ(WorldTestAccess::change_log(*shifted).entries().size(), 1u);
    EXPECT_EQ(shifted->region().engine_body_count(), 1u);
    // Refreshing meets the same error while preparing, so it returns failure before anything is
    // applied.
    EXPECT_FALSE(WorldTestAccess::refresh_terrain_brick_collider(*shifted, {2, 0, 0}, far));
    EXPECT_EQ(shifted->terrain_revision(), 2u);
    // The same grid fits the world whose origin is 0.
    EXPECT_TRUE(world.prepare_terrain_brick_update({2, 0, 0}, 1, far));
}

} // namespace
} // namespace quarn_sim
