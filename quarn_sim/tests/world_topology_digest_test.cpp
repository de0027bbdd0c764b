/*
 * Checks that the topology digest a world computes with its shared memo equals the digest from a
 * new, empty memo. The memo outlives single calls, so the tests change what it may have stored:
 * they edit, evict and reload bricks, pass other candidates and call from several threads.
 * digest_fresh_memo supplies the reference value and uses the world's retained digests for evicted
 * bricks, as the candidate holds just the resident ones. Each comparison therefore needs the
 * candidate and the world in matching states; one test breaks this on purpose and expects a
 * refusal.
 */
#include <quarn_sim/world/world.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_protocol/canonical.hpp>

#include "commit_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fixture = quarn_sim::commit_support;

/// The digest of `candidate` from a memo of its own, with the world's retained digests.
quarn_protocol::Digest32 digest_fresh_memo(const World& world, const quarn_voxel::Volume& candidate,
                                           std::optional<std::uint64_t> owner) {
    // A new memo on each call holds nothing from earlier calls, so the result cannot contain a
    // stale chunk.
    quarn_protocol::ChunkDigestMemo memo;
    // The retained digests are looked up by the candidate's id, so a copy of the terrain is
    // combined with the bricks evicted from the live terrain.
    auto digest = quarn_protocol::topology_digest(memo, candidate, world.retained_digests(candidate.id()), owner);
    EXPECT_TRUE(digest) << digest.error().message();
    return *digest;
}

TEST(LockedTopologyDigest, EqualsAFreshMemoThroughEditsEvictionsAndReloads) {
    World world = fixture::two_brick_world(false);
    auto source = std::make_shared<fixture::TableGeometrySource>();
    world.set_evicted_geometry_source(source);
    // Both digests are taken from the terrain as it is at the call, so each step below checks the
    // memo against the change made just before it.
    const auto same_as_fresh = [&](const char* step) {
        const quarn_voxel::Volume& terrain = world.terrain().volume;
        const auto locked = world.locked_topology_digest(terrain, std::nullopt);
        EXPECT_TRUE(locked) << step << ": " << locked.error().message();
        const quarn_protocol::Digest32 digest = locked.value_or(quarn_protocol::Digest32{});
        EXPECT_EQ(digest, digest_fresh_memo(world, terrain, std::nullopt)) << step;
        return digest;
    };
    const auto start = same_as_fresh("start");
    ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)
                    ->volume.insert_brick({0, 1, 0}, fixture::support::checker_brick(4)));
    const auto edited = same_as_fresh("after an edit");
    // Comparing with the start rules out that both ways agree merely because the digest ignores
    // the edit.
    EXPECT_NE(edited, start);
    // A brick in another topology chunk, then one in the first chunk again.
    ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)
                    ->volume.insert_brick({9, 0, 0}, fixture::support::layered_brick(3, 5)));
    EXPECT_NE(same_as_fresh("after an edit in a second chunk"), edited);
    // From here on the digest has to cover a brick that is no longer resident, through the digest
    // kept for it.
    fixture::evict_to(world, *source, kTerrainVolumeId, {1, 0, 0});
    same_as_fresh("after an eviction");
    fixture::evict_to(world, *source, kTerrainVolumeId, {9, 0, 0});
    same_as_fresh("after a second eviction");
    // Holds only if the reload gave no error and returned true.
    ASSERT_EQ(WorldTestAccess::reload_evicted_brick(world, kTerrainVolumeId, {1, 0, 0}), true);
    same_as_fresh("after a reload");
    ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)
                    ->volume.insert_brick({0, 1, 0}, fixture::support::layered_brick(7, 6)));
    same_as_fresh("after an edit of a reloaded terrain");
}

TEST(LockedTopologyDigest, PassesTheOwnerThroughForABodyCandidate) {
    World world = fixture::two_brick_world(false);
    fixture::add_body(world, 3, 7);
    const quarn_voxel::Volume& body = world.volume(VolumeId{7})->volume;
    const auto owned = world.locked_topology_digest(body, 3);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, digest_fresh_memo(world, body, 3));
    // A digest without the owner differs, so the equality above could not hold if the owner were
    // dropped on the way.
    EXPECT_NE(*owned, digest_fresh_memo(world, body, std::nullopt));
}

TEST(LockedTopologyDigest, ABrickBothResidentAndRetainedIsRefused) {
    World world = fixture::two_brick_world(false);
    // This copy is made before the eviction and still holds brick (1,0,0). Afterwards the world
    // also keeps a retained digest for it, which creates the conflict.
    const quarn_voxel::Volume before = world.terrain().volume;
    fixture::evict(world, kTerrainVolumeId, {1, 0, 0});
    const auto digest = world.locked_topology_digest(before, std::nullopt);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), quarn_voxel::ResidencyError::resident_evicted_conflict({1, 0, 0}));
    // The refusal leaves the memo usable for the live terrain.
    const auto live = world.locked_topology_digest(world.terrain().volume, std::nullopt);
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, digest_fresh_memo(world, world.terrain().volume, std::nullopt));
}

TEST(LockedTopologyDigest, ThreadsSharingOneConstWorldAgree) {
    World world = fixture::two_brick_world(false);
    fixture::evict(world, kTerrainVolumeId, {1, 0, 0});
    // Candidates that differ chunk by chunk, so every call rewrites the shared memo.
    std::vector<quarn_voxel::Volume> candidates;
    std::vector<quarn_protocol::Digest32> expected;
    for (std::uint64_t n = 0; n < 4; ++n) {
        // Each candidate is a copy, so the live terrain stays the same. The bricks go to x = 0, 8,
        // 16 and 24 with heights 1 to 4 and revisions 10 to 13, which makes the four differ.
        quarn_voxel::Volume candidate = world.terrain().volume;
        EXPECT_TRUE(candidate.insert_brick({static_cast<std::int64_t>(8 * n), 0, 0},
                                           fixture::support::layered_brick(static_cast<std::uint32_t>(n + 1), 10 + n)));
        // The reference is computed before the candidate is moved into the list and before any
        // thread runs.
        expected.push_back(digest_fresh_memo(world, candidate, std::nullopt));
        candidates.push_back(std::move(candidate));
    }
    // The threads see the world as const, yet the call still updates the memo behind it, so the
    // call itself has to keep simultaneous users apart.
    const World& shared = world;
    std::atomic<int> mismatches{0};
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all four before
        // the count is read.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t n = 0; n < 200; ++n) {
                    // The offset t gives the threads different candidates at the same n: at n = 0
                    // they take 0, 1, 2 and 3. A thread that picked up another's chunks would get
                    // a wrong digest and be counted.
                    const std::size_t k = (n + t) % candidates.size();
                    const auto digest = shared.locked_topology_digest(candidates[k], std::nullopt);
                    if (!digest || *digest != expected[k])
                        mismatches.fetch_add(1);
                }
            });
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace quarn_sim
