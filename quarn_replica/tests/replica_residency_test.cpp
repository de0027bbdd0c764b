/*
 * Runs residency_pass over a row of ten bricks and checks when bricks are evicted, requested again
 * and counted as reloaded. An evicted brick leaves its digest in the Replica, and a later pass
 * turns that digest into a repair request once the brick is back within the radius. ResidencyState
 * carries the outside counts, the requests in flight and the totals from pass to pass, so the
 * number and order of calls matter.
 */
#include <gtest/gtest.h>

#include "quarn_replica/replica.hpp"
#include "quarn_replica/replica_residency.hpp"

namespace quarn_replica {
namespace {

using quarn_voxel::Brick;
using quarn_voxel::Revision;

constexpr VolumeId kTerrain{1};

/// Ten stone bricks in a row along +x, brick x = 0..9.
Replica row_replica() {
    Volume terrain(kTerrain);
    for (std::int64_t x = 0; x < 10; ++x)
        (void)terrain.insert_brick({x, 0, 0}, Brick::uniform(1, Revision{1}));
    return Replica::from_fixture(std::move(terrain));
}

/// The centre of brick x = `brick`, in metres.
std::array<double, 3> at_brick(std::int64_t brick) { return {brick * 8.0 + 4.0, 4.0, 4.0}; }

// std::get throws on a target that is not a brick, so this also checks the kind of request.
std::vector<std::int64_t> requested_x(const std::vector<RepairItem>& items) {
    std::vector<std::int64_t> xs;
    for (const auto& item : items)
        xs.push_back(std::get<quarn_protocol::RepairTargetBrick>(item.target.value).brick.x);
    return xs;
}

// The budgets are far above what ten bricks need, so the radius alone decides.
ResidencySettings ample(std::int64_t radius) { return {1000, radius, std::numeric_limits<std::uint64_t>::max()}; }

TEST(Residency, EvictsOnTheEighthPassOutsideAndReloadsNearestFirst) {
    Replica replica = row_replica();
    const auto hash = replica.world_hash();
    ResidencyState state(ample(0));
    // With radius 0, brick 0 stays inside and the other nine are outside.
    for (int pass = 1; pass <= 7; ++pass) {
        EXPECT_TRUE(residency_pass(state, replica, at_brick(0)).empty());
        EXPECT_EQ(replica.terrain_volume()->brick_count(), 10u) << pass;
    }
    const auto stamp = replica.change_stamp();
    EXPECT_TRUE(residency_pass(state, replica, at_brick(0)).empty());
    EXPECT_EQ(replica.terrain_volume()->brick_count(), 1u);
    EXPECT_EQ(state.evictions, 9u);
    // The stamp moves once per evicted brick, while the retained digests keep the world hash
    // unchanged.
    EXPECT_EQ(replica.change_stamp(), stamp + 9);
    EXPECT_EQ(replica.world_hash(), hash);
    EXPECT_TRUE(state.outside_passes.empty());

    // Five evicted bricks come into the box: the four nearest now, the fifth on the next pass.
    state.radius = 5;
    const auto first = residency_pass(state, replica, at_brick(0));
    EXPECT_EQ(requested_x(first), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(first[0], repair_item(kTerrain, {1, 0, 0}, 1, 0));
    EXPECT_EQ(requested_x(residency_pass(state, replica, at_brick(0))), (std::vector<std::int64_t>{5}));
    // All five are in flight now, so they are not asked for again.
    EXPECT_TRUE(residency_pass(state, replica, at_brick(0)).empty());
    EXPECT_EQ(state.reloads_requested, 5u);
    EXPECT_EQ(state.in_flight.size(), 5u);

    // A reload arrives: the brick's digest is gone, so the request completes.
    quarn_protocol::BaselineWorld reload;
    // The patch carries the same material and revision that brick 1 had before its eviction.
    reload.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                              {{{1, 0, 0}, 1, false, quarn_protocol::BrickPayload{quarn_protocol::BrickPayload::Uniform{1}}}}});
    ASSERT_TRUE(replica.apply_geometry_patch(reload));
    residency_pass(state, replica, at_brick(0));
    EXPECT_EQ(state.reloads_completed, 1u);
    // Serials count from 0, and brick 1, the nearest, was requested first.
    EXPECT_EQ(state.last_completed_serial, 0u);
    EXPECT_EQ(state.passes_since_completion, 0u);
    EXPECT_FALSE(state.in_flight.contains({1, 0, 0}));
}

TEST(Residency, ABrickBackInsideBeforeItsEighthPassStays) {
    Replica replica = row_replica();
    ResidencyState state(ample(0));
    for (int pass = 0; pass < 7; ++pass)
        residency_pass(state, replica, at_brick(0));
    // One pass with all ten bricks inside clears the counts. The 14 outside passes of this test
    // evict nothing because eight must come in a row.
    state.radius = 9;
    residency_pass(state, replica, at_brick(0));
    EXPECT_EQ(replica.terrain_volume()->brick_count(), 10u);
    EXPECT_TRUE(state.outside_passes.empty());
    state.radius = 0;
    for (int pass = 0; pass < 7; ++pass)
        residency_pass(state, replica, at_brick(0));
    EXPECT_EQ(replica.terrain_volume()->brick_count(), 10u);
}

TEST(Residency, BudgetsDeferAdmission) {
    Replica replica = row_replica();
    ResidencyState state(ample(0));
    for (int pass = 0; pass < 8; ++pass)
        residency_pass(state, replica, at_brick(0));
    ASSERT_EQ(replica.terrain_volume()->brick_count(), 1u);

    // A budget equal to the resident count admits nothing: resident + 1 is projected.
    state.radius = 2;
    state.budget_bricks = 1;
    // Bricks 1 and 2 are wanted, but 1 resident + 1 exceeds the budget of 1, so both are deferred.
    EXPECT_TRUE(residency_pass(state, replica, at_brick(0)).empty());
    EXPECT_EQ(state.admission_deferred_total, 2u);
    EXPECT_EQ(state.budget_miss_steps, 0u);

    // The dense projection counts 65,536 bytes per request in flight.
    state.budget_bricks = 1000;
    state.budget_dense_bytes = 100000;
    // One request's 65,536 bytes fit into 100,000, but two would need 131,072, so brick 2 waits
    // and the deferred total goes from 2 to 3.
    EXPECT_EQ(requested_x(residency_pass(state, replica, at_brick(0))), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(state.admission_deferred_total, 3u);
}

TEST(Residency, LostRequestsAreSentAgainAfterTheStall) {
    Replica replica = row_replica();
    ResidencyState state(ample(0));
    for (int pass = 0; pass < 8; ++pass)
        residency_pass(state, replica, at_brick(0));
    state.radius = 1;
    EXPECT_EQ(requested_x(residency_pass(state, replica, at_brick(0))), (std::vector<std::int64_t>{1}));
    // The request above was pass 1; the limit of 500 ends the loop if no request comes.
    int passes = 1;
    std::vector<RepairItem> again;
    while (again.empty() && passes < 500) {
        again = residency_pass(state, replica, at_brick(0));
        ++passes;
    }
    // Requested in pass 1; cooled down and stalled from pass 121 on.
    EXPECT_EQ(passes, 121);
    EXPECT_EQ(requested_x(again), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(state.reloads_requested, 2u);
}

TEST(Residency, WithoutRetainedDigestsEveryRequestCompletes) {
    Replica replica = row_replica();
    ResidencyState state(ample(9));
    // An entry planted with serial 7. Brick 3 is resident without a retained digest, which is how
    // a pass recognises a finished reload.
    state.in_flight[{3, 0, 0}] = 7;
    residency_pass(state, replica, at_brick(0));
    EXPECT_TRUE(state.in_flight.empty());
    EXPECT_EQ(state.reloads_completed, 1u);
    EXPECT_EQ(state.last_completed_serial, 7u);

    // A fresh replica has no terrain volume, so there is nothing to request.
    Replica empty = Replica::create();
    EXPECT_TRUE(residency_pass(state, empty, at_brick(0)).empty());
    // Positions far outside the i64 cell range saturate instead of overflowing.
    EXPECT_TRUE(residency_pass(state, replica, {1e300, -1e300, std::nan("")}).empty());
}

} // namespace
} // namespace quarn_replica
