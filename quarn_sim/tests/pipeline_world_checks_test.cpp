/*
 * Checks two questions put to a live world: whether a read token taken earlier still holds, and
 * whether players leave room for a door to swing. Each test starts from a two-brick world and
 * changes it step by step, with the later checks relying on the earlier changes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/query.hpp>

#include "commit_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using quarn_jobs::ReadVerdict;
using quarn_jobs::TokenSet;

TEST(PipelineWorldChecks, ReadTokenAgainstTheLiveWorld) {
    World world = commit_support::two_brick_world(false);
    // A fixed world stamp lets the tags below be written out by hand. The volume stamps and the
    // epoch are read after the body is added, so that they match the world being checked.
    WorldTestAccess::set_world_stamp(world, 41);
    commit_support::add_body(world, 3, 9);
    const std::uint64_t terrain_stamp = world.terrain().volume.change_stamp();
    const std::uint64_t body_stamp = world.volume(VolumeId{9})->volume.change_stamp();
    const std::uint64_t epoch = world.topology_epoch();
    // Brick (1, 0, 0) of the terrain is at revision 3; brick (5, 0, 0) is absent.
    const TokenSet resident_ok = TokenSet::with_revision(TokenSet({41, epoch, 0, 0}), kTerrainVolumeId, 1, 0, 0, 3);
    // Names revision 2 where the live brick is at 3. A set holding this token is valid only if the
    // token is never looked at.
    const TokenSet resident_old = TokenSet::with_revision(TokenSet({41, epoch, 0, 0}), kTerrainVolumeId, 1, 0, 0, 2);
    struct Case {
        const char* name;
        TokenSet set;
        bool valid;
    };
    // A tag reads world stamp, epoch, target volume, target stamp, with 0, 0 where no target is
    // given. The rows with an unchanged target carry the stale revision 2 on purpose: a valid
    // verdict shows that a matching target stamp skips the tokens.
    const Case cases[] = {
        {"tokens hold", resident_ok, true},
        {"a brick revision moved", resident_old, false},
        {"an absent brick still absent", TokenSet::with_kind1(TokenSet({41, epoch, 0, 0}), kTerrainVolumeId, 5, 0, 0), true},
        {"world stamp differs", TokenSet({40, epoch, 0, 0}), false},
        {"topology epoch differs", TokenSet({41, epoch + 1, 0, 0}), false},
        {"terrain target unchanged skips its tokens",
         TokenSet::with_revision(TokenSet({41, epoch, kTerrainVolumeId.value, terrain_stamp}), kTerrainVolumeId, 1, 0,
                                 0, 2),
         true},
        {"body target unchanged through the index",
         TokenSet::with_revision(TokenSet({41, epoch, 9, body_stamp}), kTerrainVolumeId, 1, 0, 0, 2), true},
        {"body target with another stamp falls back to the tokens",
         TokenSet::with_revision(TokenSet({41, epoch, 9, body_stamp + 1}), kTerrainVolumeId, 1, 0, 0, 2), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::holds_alternative<ReadVerdict::Valid>(world.check_read_token(c.set).value), c.valid) << c.name;

    // The same tag after the body left the world: the target is gone, so the tokens decide.
    WorldTestAccess::publish_body_colliders(world, VolumeId{9});
    // The same tag and stale token were valid while volume 9 existed, so the refusal comes from
    // the missing target alone.
    const TokenSet gone = TokenSet::with_revision(TokenSet({41, epoch, 9, body_stamp}), kTerrainVolumeId, 1, 0, 0, 2);
    EXPECT_FALSE(std::holds_alternative<ReadVerdict::Valid>(world.check_read_token(gone).value));
}

TEST(PipelineWorldChecks, DoorSwingAgainstThePlayers) {
    World world = commit_support::two_brick_world(false);
    // Hinge (8, 4, 8) of a 2 x 2 door: the swept region spans x and z 1.75..2.5 m, y 1.0..1.5 m.
    const quarn_voxel::query::DoorPanel door{{8, 4, 8}, {2, 2, 60, 61, 62}, {}};
    // A cell is 0.25 m, so hinge cell 8 starts at 2.0 m and two cells of panel reach 2.5 m. With
    // no players the swing is clear, which gives the later checks a baseline.
    EXPECT_TRUE(world.door_swing_clear(door));
    ASSERT_TRUE(world.add_player(7, player_at({10.0, 1.0, 10.0})));
    EXPECT_TRUE(world.door_swing_clear(door));
    // Player 7 stays at (10, 10), already shown to be harmless, so the changed answer is due to
    // player 8, whose x and z of 2.1 lie inside the swept region.
    ASSERT_TRUE(world.add_player(8, player_at({2.1, 1.0, 2.1})));
    EXPECT_FALSE(world.door_swing_clear(door));
}

} // namespace
} // namespace quarn_sim
