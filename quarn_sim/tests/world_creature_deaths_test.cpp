/*
 * Drives the placing of a dead creature's remains: process_creature_death takes batches of cells,
 * turns the fit ones into fill requests in the world's intent queue and keeps their ids as
 * pending. A later call moves on to the next batch once each pending id has an outcome, and it
 * returns false when nothing is left to do. The tests stand in for the commit stage by recording
 * outcomes straight into the queue, so no world is ticked. Request ids come from one counter in
 * the world, shared by all deaths and other system requests.
 */
#include <gtest/gtest.h>

#include <vector>

#include <quarn_sim/world/creature_deaths.hpp>
#include <quarn_sim/world/world.hpp>

#include "world_showcase_fixture.hpp"
#include "intent_queue_test_access.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fx = showcase_fixture;

// Bit 62 marks the ids of this sequence, and the low bits count up from zero: the first request of
// a new world is kDeathBit, the second kDeathBit + 1.
constexpr std::uint64_t kDeathBit = 0x4000000000000000;
constexpr quarn_voxel::MaterialId kDeathBone = 7;

// The capacity limits how many intents can wait at once. A capacity of 2 makes the queue refuse
// the third cell, while 256 is more than any of these tests submits.
World death_world(std::uint64_t capacity) {
    WorldSetup setup = fx::showcase_setup();
    setup.intent_capacity = capacity;
    auto world = World::start(std::move(setup), 1);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

/// The empty cell on the ground of column (x, z): fit for remains.
DeathCell death_ground(std::int64_t x, std::int64_t z) {
    // ground_top gives the highest solid cell of the column, so one above it is empty and has a
    // solid neighbour below.
    return {{x, fx::ground_top(x, z) + 1, z}, kDeathBone};
}
/// Empty cells without a solid neighbour, and cells outside the terrain: never fit.
DeathCell death_air(std::int64_t x) { return {{x, 60, 4}, kDeathBone}; }
DeathCell death_outside(std::int64_t x) { return {{x, 6, 200}, kDeathBone}; }

std::vector<std::uint64_t> death_ids(const std::vector<quarn_core::RequestId>& ids) {
    std::vector<std::uint64_t> out;
    for (const auto id : ids)
        out.push_back(id.value);
    return out;
}

// Gives every pending request an outcome without ticking the world. The requests stay in the queue
// itself, so the caller has to make room there if the capacity is small.
void death_decide_all(World& world, const CreatureDeath& death) {
    for (const auto id : death.pending)
        WorldTestAccess::intents(world).record_outcome(id, IntentOutcome{IntentOutcome::Committed{1}});
}

// One call on a fresh world for each row. Unfit batches are dropped within that call until one
// yields a request or none is left, while a fit batch ends the call even if more batches follow.
TEST(WorldCreatureDeaths, EdgeCases) {
    const struct {
        const char* name;
        std::uint64_t capacity;
        std::vector<std::vector<DeathCell>> batches;
        bool result;
        std::vector<std::uint64_t> pending;
        std::size_t batches_left;
        std::size_t front_size;
    } cases[] = {
        {"first batch unfit, second submitted", 256,
         {{death_air(1), death_outside(2)}, {death_ground(3, 3), death_ground(5, 5)}}, true,
         {kDeathBit, kDeathBit + 1}, 0, 0},
        {"only the first of two batches", 256, {{death_ground(1, 1)}, {death_ground(2, 2)}}, true, {kDeathBit}, 1, 1},
        {"refused third cell starts the front batch", 2,
         {{death_ground(1, 1), death_ground(2, 2), death_ground(3, 3), death_ground(4, 4)}, {death_ground(9, 9)}},
         true, {kDeathBit, kDeathBit + 1}, 2, 2},
        {"nothing fit is finished", 256, {{death_air(1)}, {death_outside(2)}}, false, {}, 0, 0},
        {"no batches is finished", 256, {}, false, {}, 0, 0},
        {"a filled cell is unfit", 256, {{{{1, 3, 1}, kDeathBone}}}, false, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world = death_world(c.capacity);
        CreatureDeath death;
        for (const auto& batch : c.batches)
            death.batches.push_back(batch);
        EXPECT_EQ(process_creature_death(world, death), c.result);
        EXPECT_EQ(death_ids(death.pending), c.pending);
        EXPECT_EQ(death.batches.size(), c.batches_left);
        // A front size of 0 stands for a row that leaves no batch, where front() must not be
        // called.
        if (c.front_size != 0 && !death.batches.empty()) {
            EXPECT_EQ(death.batches.front().size(), c.front_size);
        }
        // Each id the death waits for matches one queued intent, so a refused or unfit cell leaves
        // nothing behind in the queue.
        EXPECT_EQ(world.intents().pending_count(), c.pending.size());
    }
}

TEST(WorldCreatureDeaths, RefusedCellsComeBackInOrderAndTheRefusedIdIsSkipped) {
    World world = death_world(2);
    CreatureDeath death;
    death.batches.push_back({death_ground(1, 1), death_ground(2, 2), death_ground(3, 3), death_ground(4, 4)});
    EXPECT_TRUE(process_creature_death(world, death));
    ASSERT_EQ(death.batches.size(), 1u);
    EXPECT_EQ(death.batches.front(), (std::vector<DeathCell>{death_ground(3, 3), death_ground(4, 4)}));
    // Numbers 0 and 1 went to the accepted cells and number 2 was spent on the refused one. The
    // counter therefore stands at 3, and the retried cells get 3 and 4 below.
    EXPECT_EQ(WorldTestAccess::system_requests(world), 3u);

    // Recorded outcomes alone do not free the two places in the queue. Without this clear, the
    // retry would be refused again for lack of room.
    queue_state(WorldTestAccess::intents(world)).pending.clear();
    death_decide_all(world, death);
    EXPECT_TRUE(process_creature_death(world, death));
    EXPECT_EQ(death_ids(death.pending), (std::vector<std::uint64_t>{kDeathBit + 3, kDeathBit + 4}));
    EXPECT_TRUE(death.batches.empty());
}

TEST(WorldCreatureDeaths, TheNextBatchWaitsUntilEveryRequestIsDecided) {
    World world = death_world(256);
    CreatureDeath death;
    death.batches.push_back({death_ground(1, 1), death_ground(2, 2)});
    death.batches.push_back({death_ground(3, 3)});
    ASSERT_TRUE(process_creature_death(world, death));
    ASSERT_EQ(death.pending.size(), 2u);

    EXPECT_TRUE(process_creature_death(world, death));
    EXPECT_EQ(death.batches.size(), 1u) << "both requests are still accepted";

    // A rejected request counts as decided just like a committed one; the death does not submit
    // that cell again.
    WorldTestAccess::intents(world).record_outcome(death.pending[0], IntentOutcome{IntentOutcome::Rejected{"no"}});
    EXPECT_TRUE(process_creature_death(world, death));
    EXPECT_EQ(death.batches.size(), 1u) << "one request is still accepted";

    WorldTestAccess::intents(world).record_outcome(death.pending[1], IntentOutcome{IntentOutcome::Committed{4}});
    EXPECT_TRUE(process_creature_death(world, death));
    EXPECT_TRUE(death.batches.empty());
    EXPECT_EQ(death_ids(death.pending), (std::vector<std::uint64_t>{kDeathBit + 2}));

    // With the last request decided and no batch left, the call reports the death as finished,
    // which is what lets the caller drop it.
    death_decide_all(world, death);
    EXPECT_FALSE(process_creature_death(world, death));
}

TEST(WorldCreatureDeaths, DeathsShareOneIdSequenceAndFinishedOnesGo) {
    // The middle death has only an unfit cell, so it finishes in the first pass and is removed.
    // The third death then sits at index 1, and its first request follows directly on the first
    // death's because the unfit cell used no number.
    World world = death_world(256);
    world.add_creature_death(CreatureDeath{{{death_ground(1, 1)}}, {}});
    world.add_creature_death(CreatureDeath{{{death_air(3)}}, {}});
    world.add_creature_death(CreatureDeath{{{death_ground(5, 5)}, {death_ground(6, 6)}}, {}});
    std::vector<CreatureDeath> deaths = WorldTestAccess::pending_deaths(world);
    process_creature_deaths(world, deaths);
    ASSERT_EQ(deaths.size(), 2u);
    EXPECT_EQ(death_ids(deaths[0].pending), (std::vector<std::uint64_t>{kDeathBit}));
    EXPECT_EQ(death_ids(deaths[1].pending), (std::vector<std::uint64_t>{kDeathBit + 1}));

    // Another system request in between takes the next number of the same sequence.
    EXPECT_EQ(world.next_system_request().value, kDeathBit + 2);
    death_decide_all(world, deaths[0]);
    death_decide_all(world, deaths[1]);
    process_creature_deaths(world, deaths);
    // The first death is done and gone. The one left submits its second batch under number 3, as
    // number 2 was taken by the request in between.
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(death_ids(deaths[0].pending), (std::vector<std::uint64_t>{kDeathBit + 3}));
}

TEST(WorldCreatureDeaths, TheRequestFillsTheCellAtItsCentre) {
    World world = death_world(256);
    CreatureDeath death;
    death.batches.push_back({death_ground(10, 40)});
    ASSERT_TRUE(process_creature_death(world, death));
    ASSERT_EQ(world.intents().pending_count(), 1u);
    const IntentRequest& request = queue_state(world.intents()).pending.front().request;
    EXPECT_EQ(request.request_word_a, 0x10000000003u);
    EXPECT_FALSE(request.impulse);
    EXPECT_EQ(request.target_body, 0u);
    EXPECT_EQ(request.payload.kind, kIntentFill);
    EXPECT_EQ(request.payload.material, kDeathBone);
    const std::int64_t y = fx::ground_top(10, 40) + 1;
    // Anchors count 256 units to a cell, and 128 more lead to its middle. Column 10 gives 10 * 256
    // + 128 = 2688 and column 40 gives 10368; with radius 0 the request is aimed at that one cell.
    EXPECT_EQ(request.anchor.centre(), (std::array<std::int64_t, 3>{10 * 256 + 128, y * 256 + 128, 40 * 256 + 128}));
    EXPECT_EQ(request.anchor.radius(), 0);
    EXPECT_EQ(request.id.value, kDeathBit);
}

} // namespace
} // namespace quarn_sim
