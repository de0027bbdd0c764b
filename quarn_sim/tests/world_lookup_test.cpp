/*
 * Checks how a World resolves volume ids, brick coordinates and entities to its records, and what
 * it answers when nothing is there. The tests build on lookup_world(), which holds one found and
 * one missing case of each kind. They change the world through WorldTestAccess and read it back
 * through the world's own lookups, often comparing addresses to show that two paths lead to one
 * object. The last two tests also hold the rules for filing a body and for raising the id
 * counters.
 */
#include <quarn_sim/world/world.hpp>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>

#include "world_test_access.hpp"
#include "world_test_support.hpp"

namespace quarn_sim {
namespace {

using quarn_jobs::TokenKind;
namespace support = quarn_sim::test_support;

// Terrain bounded to bricks (0..1, 0, 0): brick (0, 0, 0) resident at revision 5, (1, 0, 0)
// failed to load; a body volume 7 filed under entity 3, and volume 8 indexed to the missing
// entity 4.
World lookup_world() {
    quarn_voxel::Volume terrain(kTerrainVolumeId, quarn_voxel::VolumeBounds{{0, 0, 0}, {1, 0, 0}});
    EXPECT_TRUE(terrain.insert_brick({0, 0, 0}, support::layered_brick(4, 5)));
    EXPECT_TRUE(terrain.insert_failed({1, 0, 0}));
    auto world = build_world_and_collision(support::setup_of(std::move(terrain)), true, {0, 0, 0});
    EXPECT_TRUE(world) << world.error().message();
    quarn_voxel::Volume body(VolumeId{7});
    EXPECT_TRUE(body.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{2})));
    const EntityId entity = *EntityId::create(3);
    // insert_body files the record and indexes its volume id in one step. The entry for volume 8
    // is written to the index alone, which is the only way here to get an id that leads to an
    // entity without a record.
    WorldTestAccess::insert_body(*world, support::body_record(std::move(body), entity, 0));
    WorldTestAccess::volume_index(*world).emplace(VolumeId{8}, *EntityId::create(4));
    return std::move(*world);
}

TEST(WorldLookup, BrickStateAnswers) {
    const World world = lookup_world();
    struct Case {
        const char* name;
        VolumeId volume;
        BrickCoord coord;
        BrickStateAnswer answer;
    };
    // Each answer pairs a token kind with a revision. A resident brick gives the revision it was
    // built with (5 for the terrain, 2 for the body), while failed and absent ones give 0. A
    // coordinate outside the bounds and an unknown volume are ordinary Absent answers, not errors.
    const Case cases[] = {
        {"resident terrain brick", kTerrainVolumeId, {0, 0, 0}, {TokenKind::Resident, 5}},
        {"failed slot", kTerrainVolumeId, {1, 0, 0}, {TokenKind::Failed, 0}},
        {"outside the bounds", kTerrainVolumeId, {2, 0, 0}, {TokenKind::Absent, 0}},
        {"negative, outside the bounds", kTerrainVolumeId, {0, -1, 0}, {TokenKind::Absent, 0}},
        {"body brick", VolumeId{7}, {0, 0, 0}, {TokenKind::Resident, 2}},
        {"absent body brick", VolumeId{7}, {0, 0, 1}, {TokenKind::Absent, 0}},
        {"indexed volume whose entity is missing", VolumeId{8}, {0, 0, 0}, {TokenKind::Absent, 0}},
        {"unknown volume", VolumeId{99}, {0, 0, 0}, {TokenKind::Absent, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(world.brick_state_at(c.volume, c.coord), c.answer) << c.name;
}

TEST(WorldLookup, VolumesByIdAndTheirRecords) {
    World world = lookup_world();
    // Addresses are compared, so the lookup has to hand out the world's own record and not a copy.
    ASSERT_EQ(world.volume(kTerrainVolumeId), &world.terrain());
    EXPECT_EQ(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId), &world.terrain());
    const BodyRecord* body = world.volume(VolumeId{7});
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body, &world.bodies().at(*EntityId::create(3)));
    EXPECT_EQ(body->volume.id(), VolumeId{7});
    EXPECT_EQ(world.volume(VolumeId{8}), nullptr);
    EXPECT_EQ(WorldTestAccess::volume_mut_by_id(world, VolumeId{8}), nullptr);
    EXPECT_EQ(world.volume(VolumeId{99}), nullptr);

    // The terrain is found by its id even with no body at all.
    WorldTestAccess::bodies(world).clear();
    EXPECT_EQ(world.volume(kTerrainVolumeId), &world.terrain());
    // Volume 7 was found before the bodies were cleared. With its record gone, both the record
    // lookup and the brick state have to come back empty.
    EXPECT_EQ(world.volume(VolumeId{7}), nullptr);
    EXPECT_EQ(world.brick_state_at(VolumeId{7}, {0, 0, 0}), (BrickStateAnswer{TokenKind::Absent, 0}));
}

TEST(WorldLookup, AnswerFollowsAReplacedBrick) {
    World world = lookup_world();
    // Inserting over an occupied slot replaces the brick. The next answer has to show revision 9
    // instead of 5, so an answer kept from before the edit would fail here.
    ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)->volume.insert_brick({0, 0, 0}, support::layered_brick(6, 9)));
    EXPECT_EQ(world.brick_state_at(kTerrainVolumeId, {0, 0, 0}), (BrickStateAnswer{TokenKind::Resident, 9}));
}

TEST(WorldLookup, RetainedDigestsShareOneEmptySetUntilAnEntryIsMade) {
    World world = lookup_world();
    const quarn_voxel::RetainedDigests& first = world.retained_digests(VolumeId{7});
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(&world.retained_digests(VolumeId{7}), &first);
    EXPECT_EQ(&world.retained_digests(VolumeId{99}), &first);
    // A second world returns the same address, so the empty set belongs to no single world. The
    // temporary world lives until the end of this statement, and only the address is compared.
    EXPECT_EQ(&lookup_world().retained_digests(kTerrainVolumeId), &first);

    // Asking for a writable set makes an entry of the volume's own. If this returned the shared
    // empty set, the insert below would show up under every volume that has no entry.
    quarn_voxel::RetainedDigests& made = WorldTestAccess::retained_digests_mut(world, VolumeId{7});
    EXPECT_NE(&made, &first);
    const quarn_voxel::BrickDigest digest{quarn_voxel::Revision{2}, {}, 32768, false};
    ASSERT_TRUE(made.insert({0, 0, 0}, digest));
    EXPECT_EQ(&world.retained_digests(VolumeId{7}), &made);
    EXPECT_EQ(&WorldTestAccess::retained_digests_mut(world, VolumeId{7}), &made);
    EXPECT_TRUE(world.retained_digests(VolumeId{7}).contains({0, 0, 0}));
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(world.retained_digests(VolumeId{99}).empty());
}

TEST(WorldBodies, AnInsertedBodyIsFoundByItsEntityAndItsVolume) {
    World world = lookup_world();
    const EntityId entity = *EntityId::create(3);
    // Filed again under the same entity with another volume: the record is replaced and the new
    // volume id leads to it.
    quarn_voxel::Volume moved(VolumeId{12});
    // The entity stays 3 while the volume changes from 7 to 12, so the index has to gain 12 and
    // lose 7. A leftover entry for 7 would lead to a record that holds another volume.
    EXPECT_EQ(WorldTestAccess::insert_body(world, support::body_record(std::move(moved), entity, 0)), entity);
    ASSERT_NE(world.body(entity), nullptr);
    EXPECT_EQ(world.body(entity)->volume_id, VolumeId{12});
    EXPECT_EQ(world.volume(VolumeId{12}), world.body(entity));
    EXPECT_EQ(world.volume(VolumeId{7}), nullptr);
    EXPECT_FALSE(world.volume_index().contains(VolumeId{7}));
    EXPECT_EQ(world.body(*EntityId::create(4)), nullptr);
    ASSERT_NE(WorldTestAccess::body_mut(world, entity), nullptr);
    // The write goes in by entity and is read back by volume id, which shows that both paths reach
    // the same record.
    WorldTestAccess::body_mut(world, entity)->suspended = 1;
    EXPECT_EQ(world.volume(VolumeId{12})->suspended, 1);

    BodyRecord without_entity = support::body_record(quarn_voxel::Volume(VolumeId{13}), entity, 0);
    // The helper takes an entity, so it is removed afterwards. A record without one has no key to
    // be filed under, and insert_body throws instead of choosing one.
    without_entity.entity.reset();
    EXPECT_THROW(WorldTestAccess::insert_body(world, std::move(without_entity)), quarn_core::InvariantError);
}

TEST(WorldBodies, IdCountersOnlyRise) {
    World world = lookup_world();
    IdCounters raised = world.ids();
    ++raised.next_entity_id;
    raised.next_journal_seq += 4;
    // Counters that stay equal are accepted along with the raised ones: only two of them move
    // here.
    WorldTestAccess::advance_ids(world, raised);
    EXPECT_EQ(world.ids(), raised);
    EXPECT_EQ(world.next_journal_seq(), raised.next_journal_seq);

    IdCounters lowered = raised;
    // One counter falls by 1 and the others stay equal, yet the whole update is refused and the
    // counters keep their earlier values.
    --lowered.next_volume_id;
    EXPECT_THROW(WorldTestAccess::advance_ids(world, lowered), quarn_core::InvariantError);
    EXPECT_EQ(world.ids(), raised);
}

} // namespace
} // namespace quarn_sim
