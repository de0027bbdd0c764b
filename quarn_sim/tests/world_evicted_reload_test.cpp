/*
 * Exercises bringing an evicted brick back into a volume. An evicted brick leaves a retained
 * digest behind; reload_evicted_brick asks the world's geometry source for the cells, compares
 * them with that digest, and then puts the brick and its collider back. The answer is true when
 * the brick is resident, false when its geometry is unavailable, and an error when the geometry
 * does not match or cannot be used. Both refusals have to leave volume, colliders, revisions and
 * digest as they were.
 */
#include <quarn_sim/world/world.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "commit_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fixture = quarn_sim::commit_support;
using quarn_voxel::ResidencyError;

using ReloadResult = std::expected<bool, ResidencyError>;

// The rows separate three outcomes that a caller has to treat differently: already or again
// resident, not available, and available but wrong. The fetch count shows whether the source was
// asked at all.
TEST(ReloadEvictedBrick, AnswersBySourceAndDigest) {
    struct Case {
        const char* name;
        bool with_source;
        BrickCoord coord;
        /// Evicts and tells the source; none: the brick is not evicted.
        std::function<void(World&, fixture::TableGeometrySource&)> prepare;
        ReloadResult result;
        std::size_t fetches;
    };
    const BrickCoord half{0, 0, 0};
    // Evicts the brick and leaves its geometry with the source. In the row without a source, the
    // world was never given the table, so the stored geometry is out of its reach and the answer
    // is still false.
    const auto evict_stored = [half](World& w, fixture::TableGeometrySource& s) {
        fixture::evict_to(w, s, kTerrainVolumeId, half);
    };
    // Evicts without telling the source. The source is asked once, has nothing, and the answer is
    // false and not an error.
    const auto evict_unknown = [half](World& w, fixture::TableGeometrySource&) {
        fixture::evict(w, kTerrainVolumeId, half);
    };
    // Layer value 16 with revision 2 reproduces the terrain brick of the fixture, which is why its
    // hash serves as the expected one in the mismatch errors. Another revision with the same
    // layers must be refused as well.
    const auto stored_rev = [](std::uint64_t revision) {
        return fixture::support::layered_brick(16, revision);
    };
    const quarn_voxel::BrickHash hash = stored_rev(2).content_hash();
    const quarn_voxel::BrickHash other_hash = stored_rev(9).content_hash();
    const Case cases[] = {
        {"never evicted, with a source", true, half, {}, true, 0},
        {"never evicted, without a source", false, half, {}, true, 0},
        {"evicted, without a source", false, half, evict_stored, false, 0},
        {"evicted, the source has nothing", true, half, evict_unknown, false, 1},
        {"evicted, the source gives it back", true, half, evict_stored, true, 1},
        {"evicted, the source gives another revision", true, half,
         [half, stored_rev](World& w, fixture::TableGeometrySource& s) {
             fixture::evict(w, kTerrainVolumeId, half);
             // The digest remembers revision 2 and the source offers revision 9. The error names
             // both revisions and both hashes, the retained pair first.
             s.put(kTerrainVolumeId, half, EvictedGeometry{stored_rev(9)});
         },
         std::unexpected(ResidencyError::reload_mismatch(half, quarn_voxel::Revision{2}, hash, quarn_voxel::Revision{9},
                                                         other_hash)),
         1},
        {"evicted, the source gives other cells", true, half,
         [half](World& w, fixture::TableGeometrySource& s) {
             fixture::evict(w, kTerrainVolumeId, half);
             // Here the revision agrees and only the cells differ, so comparing revisions alone
             // would let the wrong geometry in.
             s.put(kTerrainVolumeId, half, EvictedGeometry{fixture::support::layered_brick(15, 2)});
         },
         std::unexpected(ResidencyError::reload_mismatch(half, quarn_voxel::Revision{2}, hash, quarn_voxel::Revision{2},
                                                         fixture::support::layered_brick(15, 2).content_hash())),
         1},
    };
    for (const Case& c : cases) {
        World world = fixture::two_brick_world(false);
        auto source = std::make_shared<fixture::TableGeometrySource>();
        // The table is created in every row, so its call list can be read at the end even when the
        // world does not know it.
        if (c.with_source)
            world.set_evicted_geometry_source(source);
        if (c.prepare)
            c.prepare(world, *source);
        // Both numbers are read after the eviction, so the comparisons below measure the reload
        // alone.
        const std::uint64_t stamp = world.terrain().volume.change_stamp();
        const std::uint64_t revision = world.terrain_revision();

        EXPECT_EQ(WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, c.coord), c.result) << c.name;
        EXPECT_EQ(source->calls().size(), c.fetches) << c.name;
        // An error and a plain false both mean that the brick is still evicted, and both must
        // leave the same state behind.
        const bool resident = c.result.has_value() && *c.result;
        EXPECT_EQ(world.brick_state_at(kTerrainVolumeId, c.coord).kind,
                  resident ? quarn_jobs::TokenKind::Resident : quarn_jobs::TokenKind::Absent)
            << c.name;
        // A brick is either resident or has a retained digest. The reload has to switch both at
        // once or neither.
        EXPECT_EQ(world.retained_digests(kTerrainVolumeId).contains(c.coord), !resident) << c.name;
        if (!resident) {
            EXPECT_EQ(world.terrain().volume.change_stamp(), stamp) << c.name;
            EXPECT_EQ(world.terrain_revision(), revision) << c.name;
        } else if (c.prepare) {
            // The brick's collider was replaced: one box change.
            EXPECT_EQ(world.terrain_revision(), revision + 1) << c.name;
            EXPECT_EQ(WorldTestAccess::change_log(world).entries().back(), brick_box_change(revision + 1, c.coord, 0.25)) << c.name;
            // The brick map entry takes the revision of the reloaded brick, 2, and not the terrain
            // revision that was just raised.
            EXPECT_EQ(world.terrain_bricks()->at(c.coord).revision, 2u) << c.name;
        }
    }
}

// The source can answer that a brick is empty, giving just a revision and a flag. The reload then
// has to build an air brick that matches the digest of the one evicted.
TEST(ReloadEvictedBrick, EmptyBecomesAUniformAirBrick) {
    World world = fixture::two_brick_world(false);
    const BrickCoord coord{2, 0, 0};
    const quarn_voxel::Brick air =
        quarn_voxel::Brick::uniform_with_flag(quarn_voxel::kAir, quarn_voxel::Revision{7}, true);
    // Revision 7 and the flag are used here and again in the source's answer below. If either
    // differed, the rebuilt brick would not be the one that was evicted.
    ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)->volume.insert_brick(coord, air));
    fixture::evict(world, kTerrainVolumeId, coord);
    auto source = std::make_shared<fixture::TableGeometrySource>();
    source->put(kTerrainVolumeId, coord, EvictedGeometry{EvictedGeometry::Empty{quarn_voxel::Revision{7}, true}});
    world.set_evicted_geometry_source(source);
    const std::uint64_t revision = world.terrain_revision();

    EXPECT_EQ(WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, coord), true);
    const auto brick = world.terrain().volume.brick(coord);
    ASSERT_TRUE(brick && *brick);
    EXPECT_EQ((*brick)->storage_kind(), quarn_voxel::BrickStorageKind::Uniform);
    EXPECT_EQ((*brick)->uniform_material(), quarn_voxel::kAir);
    EXPECT_EQ((*brick)->revision(), quarn_voxel::Revision{7});
    // The flag has to survive the round trip; otherwise air left by a change could not be told
    // from air that was always there.
    EXPECT_TRUE((*brick)->modified_air());
    EXPECT_FALSE(world.retained_digests(kTerrainVolumeId).contains(coord));
    // No solid cell and no collider before: the colliders stay as they were.
    EXPECT_FALSE(world.terrain_bricks()->contains(coord));
    EXPECT_EQ(world.terrain_revision(), revision);
}

// A world with one collider for the whole terrain has no brick map in which a single collider
// could be replaced. The reload therefore performs the switch first and logs it as a change of its
// own.
TEST(ReloadEvictedBrick, AWholeTerrainWorldSwitchesToBrickCollidersFirst) {
    World world = fixture::two_brick_world(true);
    auto source = std::make_shared<fixture::TableGeometrySource>();
    world.set_evicted_geometry_source(source);
    fixture::evict_to(world, *source, kTerrainVolumeId, {1, 0, 0});
    // The eviction logs nothing, so both entries compared below come from the reload.
    ASSERT_TRUE(WorldTestAccess::change_log(world).entries().empty());

    EXPECT_EQ(WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, {1, 0, 0}), true);
    // The order matters to anyone replaying the log: revision 2 replaces the whole terrain, and
    // revision 3 then touches just the reloaded brick.
    const std::vector<TerrainChange> expected = {
        {2, TerrainChange::Kind::WholeTerrain, {}, {}},
        brick_box_change(3, {1, 0, 0}, 0.25),
    };
    EXPECT_EQ(std::vector<TerrainChange>(WorldTestAccess::change_log(world).entries().begin(), WorldTestAccess::change_log(world).entries().end()),
              expected);
    ASSERT_TRUE(world.terrain_bricks());
    // The switch makes an entry for the other brick too, not only for the one that was asked for.
    EXPECT_EQ(world.terrain_bricks()->size(), 2u);
    EXPECT_TRUE(world.terrain_bricks()->at({1, 0, 0}).has_collider);
    EXPECT_TRUE(world.region().body_has_collider(world.terrain_bricks()->at({1, 0, 0}).body));
}

// Bricks of a body follow the same eviction and digest rules as terrain, but bringing one back
// moves neither the body's collider revision nor the terrain's.
TEST(ReloadEvictedBrick, BodyBricks) {
    World world = fixture::two_brick_world(false);
    auto source = std::make_shared<fixture::TableGeometrySource>();
    world.set_evicted_geometry_source(source);
    fixture::add_body(world, 3, 7);
    fixture::evict_to(world, *source, VolumeId{7}, {0, 0, 0});
    const std::uint64_t collider_revision = world.volume(VolumeId{7})->collider_revision;
    const std::uint64_t terrain_revision = world.terrain_revision();

    EXPECT_EQ(WorldTestAccess::reload_evicted_brick(world, VolumeId{7}, {0, 0, 0}), true);
    EXPECT_EQ(world.brick_state_at(VolumeId{7}, {0, 0, 0}), (BrickStateAnswer{quarn_jobs::TokenKind::Resident, 1}));
    EXPECT_FALSE(world.retained_digests(VolumeId{7}).contains({0, 0, 0}));
    EXPECT_EQ(world.volume(VolumeId{7})->collider_revision, collider_revision);
    EXPECT_EQ(world.terrain_revision(), terrain_revision);

    // Evicted again, then the body record goes away.
    fixture::evict(world, VolumeId{7}, {0, 0, 0});
    WorldTestAccess::publish_body_colliders(world, VolumeId{7});
    // With the record gone there is no volume to put the brick into, so the answer is an error and
    // not false, although the digest is still held, as the next check shows.
    EXPECT_EQ(WorldTestAccess::reload_evicted_brick(world, VolumeId{7}, {0, 0, 0}),
              ReloadResult(std::unexpected(ResidencyError::no_retained({0, 0, 0}))));
    EXPECT_TRUE(world.retained_digests(VolumeId{7}).contains({0, 0, 0}));
}

TEST(ReloadEvictedBrick, RejectionTextListsTheUnavailableBricksInOrder) {
    World world = fixture::two_brick_world(false);
    world.set_evicted_geometry_source(std::make_shared<fixture::TableGeometrySource>());
    // Listed with x = 1 before x = 0 on purpose: the text has to keep the caller's order and must
    // not sort the bricks.
    const std::vector<BrickCoord> evicted = {{1, 0, 0}, {0, 0, 0}};
    for (const BrickCoord& coord : evicted)
        fixture::evict(world, kTerrainVolumeId, coord);
    // The source is set but empty, so every reload answers false. These are the bricks a caller
    // would collect for the rejection text.
    for (const BrickCoord& coord : evicted)
        EXPECT_EQ(WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, coord), false);
    EXPECT_EQ(evicted_reload_rejection(evicted),
              "evicted geometry unavailable for reload: [BrickCoord { x: 1, y: 0, z: 0 }, "
              "BrickCoord { x: 0, y: 0, z: 0 }]");
    // An empty list still gives a complete text, with nothing between the brackets.
    EXPECT_EQ(evicted_reload_rejection({}), "evicted geometry unavailable for reload: []");
}

TEST(ReloadEvictedBrick, AColliderThatCannotBePlacedLeavesTheBrickEvicted) {
    // A brick at the far end of the cell range, with the origin just below zero: its cells lie
    // more than the i64 range away from the origin's cell, so its collider cannot be placed.
    World world = fixture::two_brick_world(false, {-10, 0, 0});
    // At 32 cells to a brick edge, this brick starts at cell 2^63 - 32 and ends at 2^63 - 1, the
    // last one a 64-bit index can name. An origin at zero would still be within range; the
    // negative one pushes the distance past it.
    const BrickCoord far{(std::int64_t{1} << 58) - 1, 0, 0};
    BodyRecord* terrain = WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId);
    // The brick is put straight into the volume without a collider refresh, so the placing is
    // first tried during the reload.
    ASSERT_TRUE(terrain->volume.insert_brick(far, fixture::support::layered_brick(8, 4)));
    auto source = std::make_shared<fixture::TableGeometrySource>();
    world.set_evicted_geometry_source(source);
    fixture::evict_to(world, *source, kTerrainVolumeId, far);
    // Volume and brick map are taken as copies and not as references, because a reference would
    // follow the world and the comparisons below would hold whatever the reload did.
    const quarn_voxel::Volume before = world.terrain().volume;
    const TerrainBrickMap bricks = *world.terrain_bricks();
    const std::uint64_t revision = world.terrain_revision();
    const std::size_t changes = WorldTestAccess::change_log(world).entries().size();

    const auto reloaded = WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, far);
    ASSERT_FALSE(reloaded);
    // The failure comes after the geometry was fetched and accepted, so it is reported as a
    // collider build error carrying the world's own text for an origin that cannot be represented.
    EXPECT_EQ(reloaded.error(), ResidencyError::collider_build(
                                    "physics coordinates cannot be represented relative to this region origin"));
    // From here on, each thing a successful reload would touch is compared with its earlier state:
    // the volume, the brick's state, its digest, the brick map, the terrain revision and the
    // change log.
    EXPECT_EQ(world.terrain().volume.change_stamp(), before.change_stamp());
    EXPECT_EQ(world.terrain().volume.brick_coords(), before.brick_coords());
    EXPECT_EQ(world.brick_state_at(kTerrainVolumeId, far).kind, quarn_jobs::TokenKind::Absent);
    EXPECT_TRUE(world.retained_digests(kTerrainVolumeId).contains(far));
    EXPECT_EQ(*world.terrain_bricks(), bricks);
    EXPECT_EQ(world.terrain_revision(), revision);
    EXPECT_EQ(WorldTestAccess::change_log(world).entries().size(), changes);
    // So the terrain still has a digest: no brick is both resident and retained.
    EXPECT_TRUE(world.locked_topology_digest(world.terrain().volume, std::nullopt));
}

} // namespace
} // namespace quarn_sim
