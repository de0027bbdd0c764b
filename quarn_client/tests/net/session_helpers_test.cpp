/*
 * Checks the helpers a session leans on: turning scene names into codes and back, caching the
 * terrain volume of a replica, retrying held transactions, and preparing the slot for a catalogue
 * that is still to come after a baseline. The tests build a replica locally and call the helpers
 * on it directly, with no server or network.
 */
#include <quarn_client/net/session_helpers.hpp>

#include <gtest/gtest.h>

#include "transfer_fixture.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;

namespace {

TEST(SessionHelpers, SceneNames) {
    struct Case {
        std::string_view name;
        std::uint8_t code;
    };
    // Matching is exact: a capital letter, a trailing space, an empty name or a cut-off name gives
    // 8, the code for no known scene.
    const Case cases[] = {
        {"bridge-cut", 0},       {"bridge", 0},           {"bridgecut", 0},           {"cross-bridge-cut", 1},
        {"crossbridgecut", 1},   {"cross-brick-bridge", 1}, {"checkerboard-split", 2}, {"oversized-split", 2},
        {"bulk-split", 3},       {"giant-split", 3},      {"separated-regions", 4},   {"separated-regions-far", 5},
        {"walk", 6},             {"walk-arena", 6},       {"player-movement", 6},     {"g1-full-envelope", 7},
        {"g4-workload", 4}, // the scene of separated-regions under the workload's name
        {"Bridge-cut", 8},       {"walk ", 8},            {"", 8},                    {"separated-regions-", 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::Scene::from_name(c.name).code, c.code) << c.name;
    // Going back from a code gives one name: walk for 6, although walk-arena and player-movement
    // lead there too, and an empty name for 8.
    EXPECT_EQ(qn::Scene{6}.name(), "walk");
    EXPECT_EQ(qn::Scene{4}.name(), "separated-regions");
    EXPECT_EQ(qn::Scene{8}.name(), "");
}

TEST(SessionHelpers, TerrainVolumeCacheFollowsTheChangeStamp) {
    std::mutex replica_mutex;
    qn::TerrainVolumeCache cache;
    auto empty = quarn_replica::Replica::create();
    EXPECT_FALSE(cache.get(replica_mutex, empty));

    auto replica = quarn_replica::Replica::from_fixture(qn::scene_fixture(qn::Scene{0}, quarn_core::VolumeId{1}));
    const auto first = cache.get(replica_mutex, replica);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, replica.change_stamp());
    const auto again = cache.get(replica_mutex, replica);
    EXPECT_EQ(again->first, first->first); // not rebuilt
    // Evicting a brick changes the replica, so the next get must return a different volume with
    // the new stamp instead of the cached one.
    ASSERT_TRUE(replica.evict_brick(replica.terrain_volume_id(), replica.terrain_volume()->brick_coords().front()));
    const auto moved = cache.get(replica_mutex, replica);
    EXPECT_NE(moved->first, first->first);
    EXPECT_EQ(moved->second, replica.change_stamp());
}

TEST(SessionHelpers, RetryWithoutHeldTransactionsRaisesTheTick) {
    std::mutex replica_mutex;
    auto replica = quarn_replica::Replica::create();
    replica.raise_latest_tick(50);
    // The latest tick is not lowered: 40 is below the present 50 and leaves it, 70 raises it.
    // Nothing is held, so both calls return an empty list.
    EXPECT_TRUE(qn::retry_held_transactions(replica_mutex, replica, 40).empty());
    EXPECT_EQ(replica.latest_tick(), 50u);
    EXPECT_TRUE(qn::retry_held_transactions(replica_mutex, replica, 70).empty());
    EXPECT_EQ(replica.latest_tick(), 70u);
}

TEST(SessionHelpers, PendingCatalogueAfterInstall) {
    auto replica = quarn_replica::Replica::create();
    qn::PendingCatalogueSlot slot;
    qp::BaselineBegin regional;
    regional.transfer_id = 41;
    regional.world_version = 5;
    regional.tick = 12;

    quarn_replica::DigestMap given;
    given[quarn_voxel::BrickCoord{1, 2, 3}] = quarn_voxel::BrickDigest{};
    qn::install_pending_after_baseline(replica, regional, slot, given);
    EXPECT_EQ(replica.catalogue_pending(), 41u);
    ASSERT_TRUE(slot.state);
    EXPECT_EQ(slot.state->catalogue_id, 41u);
    EXPECT_EQ(slot.state->digests, given);
    EXPECT_FALSE(slot.state->partial);
    EXPECT_EQ(slot.state->part_limit, 4096u);
    EXPECT_EQ(slot.state->byte_limit, 268'435'456u);
    ASSERT_TRUE(slot.state->assembly);
    EXPECT_EQ(slot.state->assembly->transfer_id(), 41u);

    // One chunk of it arrives, then a second regional baseline: the partial is carried over.
    const auto stream = quarn_client::net::testing::make_stream({{quarn_client::net::testing::digest_brick(0, 1, 4)}});
    qp::CatalogueChunk chunk;
    chunk.transfer = 41;
    chunk.count = 2;
    // One chunk of an announced two, carrying the first 10 bytes of the stream, leaves the
    // assembly incomplete, which is what puts a partial into the slot at the next baseline.
    chunk.payload.assign(stream.bytes.begin(), stream.bytes.begin() + 10);
    ASSERT_TRUE(std::holds_alternative<qn::CatalogueChunkOutcome::Incomplete>(
        slot.state->assembly->accept_chunk(chunk).value));
    regional.transfer_id = 42;
    // No digests are given this time, so the base checked below can only come from the earlier
    // catalogue 41, although the pending id is now 42.
    qn::install_pending_after_baseline(replica, regional, slot, std::nullopt);
    ASSERT_TRUE(slot.state);
    ASSERT_TRUE(slot.state->partial);
    EXPECT_EQ(slot.state->partial->processed_chunks, 1u);
    EXPECT_EQ(slot.state->partial->base, given);
    EXPECT_EQ(replica.catalogue_pending(), 42u);

    // A baseline without a separate catalogue empties the slot.
    qp::BaselineBegin streamed;
    // With no transfer id set, the slot is cleared even though digests are passed along and it
    // still holds the partial carried into 42.
    streamed.world_version = 3;
    qn::install_pending_after_baseline(replica, streamed, slot, given);
    EXPECT_FALSE(slot.state);
}

} // namespace
