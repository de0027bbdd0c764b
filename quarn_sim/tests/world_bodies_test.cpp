// Bodies the players make: asleep and left alone at rest, taken once they leave the world, and
// bounded in number.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <quarn_sim/world/world.hpp>

#include "motion_test_world.hpp"
#include "world_showcase_fixture.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using namespace motion_support;

quarn_core::EntityId entity_of(std::uint64_t n) { return *quarn_core::EntityId::create(n); }

/// A cube of 2 × 2 × 2 stone cells at `at` whose record knows its cells, as a committed child's does.
void add_cube(World& world, std::uint64_t entity, const std::array<float, 3>& at) {
    test_support::add_box_body(world, entity, {2, 2, 2}, at);
    WorldTestAccess::body_mut(world, entity_of(entity))->cell_bounds = {{0, 0, 0}, {1, 1, 1}};
}

bool all_asleep(const World& world) {
    return std::all_of(world.bodies().begin(), world.bodies().end(),
                       [](const auto& entry) { return entry.second.sleeping != 0; });
}

TEST(RestingBodies, StayAsleepAndUnreadWhileAPlayerWalksPastThem) {
    // Six cubes on the floor in a row along x, and a player 1.5 m beside the row who first
    // stands while they settle, then walks past them: the walk rebuilds the player's terrain
    // window, which overlaps the cubes, several times.
    World world = floor_world();
    for (std::uint64_t n = 0; n < 6; ++n)
        add_cube(world, n + 1, {7.0f + static_cast<float>(n), static_cast<float>(kFloorTop) + 0.01f, 9.0f});
    ASSERT_TRUE(world.add_player(1, standing_player(5.0, 7.5)));
    int settled = 0;
    for (; settled < 600 && !all_asleep(world); ++settled)
        ASSERT_TRUE(world.tick());
    ASSERT_TRUE(all_asleep(world)) << "the cubes come to rest within ten seconds";

    const std::uint64_t rebuilds = WorldTestAccess::window_counters(world).window_rebuilds;
    for (int tick = 0; tick < 150; ++tick) {
        ASSERT_TRUE(world.set_player_input(1, walk_input(1.0f)));
        ASSERT_TRUE(world.tick());
        const auto stepped = world.region().stepped_bodies();
        for (const auto& [entity, body] : world.bodies()) {
            ASSERT_EQ(body.sleeping, 1) << "tick " << tick << " woke body " << entity.value();
            ASSERT_EQ(std::count(stepped.begin(), stepped.end(), body.body), 0)
                << "tick " << tick << " read body " << entity.value() << " back";
        }
    }
    EXPECT_GT(world.players().at(1).motor.position[0], 12.0) << "the player walked past the row";
    EXPECT_GE(WorldTestAccess::window_counters(world).window_rebuilds, rebuilds + 2);
}

struct LeavingCase {
    const char* name;
    std::array<float, 3> at;
    bool removed;
};

class LeavingTheWorld : public ::testing::TestWithParam<LeavingCase> {};

TEST_P(LeavingTheWorld, ABodyOutOfTheArenaIsCarvedAwayByACommitOfItsOwn) {
    // The showcase's arena: cells 0..63 in x and z (0 to 16 m), its floor at cell 0 and its
    // ground at about 1.75 m; a body wholly one brick (8 m) past a side or below the floor is out.
    const LeavingCase& c = GetParam();
    auto started = World::start(showcase_fixture::showcase_setup(), 1);
    ASSERT_TRUE(started) << started.error().message();
    World& world = *started;
    add_cube(world, 7, c.at);
    const VolumeId volume = world.bodies().at(entity_of(7)).volume_id;
    bool committed = false;
    for (int tick = 0; tick < 3; ++tick) {
        const auto report = world.tick();
        ASSERT_TRUE(report) << report.error().message();
        for (const auto& [id, edit] : report->committed)
            if ((id.value & kSystemRequestBit) != 0 && edit.transaction.result_hashes.front().volume == volume)
                committed = true;
    }
    EXPECT_EQ(committed, c.removed);
    EXPECT_EQ(world.bodies().contains(entity_of(7)), !c.removed);
    // The commit that took it is in the journal the replicas follow.
    const auto& entries = world.journal().entries();
    EXPECT_EQ(std::any_of(entries.begin(), entries.end(),
                          [&](const auto& entry) {
                              return !entry.transaction.result_hashes.empty() &&
                                     entry.transaction.result_hashes.front().volume == volume;
                          }),
              c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeavingTheWorld,
    ::testing::Values(LeavingCase{"under_the_floor", {8.0f, -9.0f, 8.0f}, true},
                      LeavingCase{"past_the_low_x_side", {-9.0f, 6.0f, 8.0f}, true},
                      LeavingCase{"past_the_high_z_side", {8.0f, 6.0f, 25.0f}, true},
                      LeavingCase{"past_the_high_x_side", {25.0f, 1.76f, 8.0f}, true},
                      LeavingCase{"just_within_the_margin", {-7.5f, 6.0f, 8.0f}, false},
                      LeavingCase{"on_the_ground", {8.0f, 1.76f, 8.0f}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyCap, AnEditThatWouldCutAPiecePastTheCapIsRefused) {
    // The world holds one body short of its cap; a cell laid in the air comes loose as the last
    // body it takes, and the next is refused with its text while a cell laid on the ground
    // still commits.
    auto started = World::start(showcase_fixture::showcase_setup(), 1);
    ASSERT_TRUE(started) << started.error().message();
    World& world = *started;
    for (std::uint64_t n = 0; n + 1 < kWorldBodyCap; ++n)
        add_cube(world, 1000 + n,
                 {1.0f + static_cast<float>(n % 16), 30.0f + 0.75f * static_cast<float>(n / 256),
                  1.0f + static_cast<float>(n / 16 % 16)});
    const auto in_air = [](std::int64_t x, std::int64_t z) {
        return quarn_voxel::GlobalCell{x, showcase_fixture::ground_top(x, z) + 8, z};
    };
    ASSERT_TRUE(world.submit_intent(showcase_fixture::one_cell_edit(1, kIntentFill, in_air(20, 20))));
    auto report = world.tick();
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->committed.size(), 1u);
    ASSERT_EQ(world.bodies().size(), kWorldBodyCap);

    ASSERT_TRUE(world.submit_intent(showcase_fixture::one_cell_edit(2, kIntentFill, in_air(40, 40))));
    const quarn_voxel::GlobalCell on_ground{30, showcase_fixture::ground_top(30, 30) + 1, 30};
    ASSERT_TRUE(world.submit_intent(showcase_fixture::one_cell_edit(3, kIntentFill, on_ground)));
    report = world.tick();
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->rejected.size(), 1u);
    EXPECT_EQ(report->rejected[0].first, quarn_core::RequestId{2});
    EXPECT_EQ(report->rejected[0].second,
              "too many loose pieces: the world holds 512 of at most 512 and the edit would cut 1 more free");
    ASSERT_EQ(report->committed.size(), 1u);
    EXPECT_EQ(report->committed[0].first, quarn_core::RequestId{3});
    EXPECT_EQ(world.bodies().size(), kWorldBodyCap);
}

} // namespace
} // namespace quarn_sim
