/*
 * Drives FootstepTracker::step with a player moved by hand, one call a tick, and checks when,
 * where and with which foot prints appear. The tracker map is the state kept between calls: it
 * remembers the last position and tick and the distance walked, so each call depends on those
 * before it. The helpers build the player, walk it and turn the prints into tick gaps. The last
 * test runs the same stepping inside a world, where trackers of removed players are pruned.
 */
#include <quarn_sim/players/footsteps.hpp>
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "motion_test_world.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using namespace motion_support;

constexpr std::uint64_t kStepperId = 11;

// The tracker map and the prints are keyed by the player's id. World::add_player would set it, but
// no world is used here, so it is set by hand.
WorldPlayer stepper_at(double x) {
    WorldPlayer player = standing_player(x, 12);
    player.id = kStepperId;
    return player;
}

/// Walks along +x at `per_tick` metres a tick from tick 0 to `ticks`; the footprints made.
std::vector<Footprint> stepper_walk(double per_tick, std::uint64_t ticks, FootstepTracker::Map& trackers) {
    std::vector<Footprint> out;
    WorldPlayer player = stepper_at(5.0);
    for (std::uint64_t t = 0; t <= ticks; ++t) {
        // Computed from the tick instead of summed up, so rounding errors do not grow along the
        // walk. The call at tick 0 has no earlier position and only starts the tracker.
        player.motor.position[0] = 5.0 + per_tick * static_cast<double>(t);
        if (auto footprint = FootstepTracker::step(trackers, player, t))
            out.push_back(*footprint);
    }
    return out;
}

std::vector<std::uint64_t> stepper_gaps(const std::vector<Footprint>& steps) {
    std::vector<std::uint64_t> gaps;
    std::uint64_t last = 0;
    for (const Footprint& f : steps) {
        gaps.push_back(f.tick - last);
        last = f.tick;
    }
    return gaps;
}

// The stride is 0.65 m and the distance beyond it is carried over. At 5.8 m/s it takes 6.7 ticks,
// hence gaps of 6 or 7. At 0.2 m a tick the stride would be full after 4 ticks, but the minimum
// gap holds the step back until the sixth.
TEST(Footsteps, SpacingFollowsTheWalkingSpeed) {
    struct Case {
        const char* name;
        double per_tick;
        std::uint64_t first_gap, min_gap, max_gap;
    };
    const Case cases[] = {
        // 0.65 / (4 / 60) = 9.75: the carried rest makes every fourth gap one tick shorter.
        {"4 m/s steps about every 10 ticks", 4.0 / 60.0, 10, 9, 10},
        {"5.8 m/s about every 7", 5.8 / 60.0, 7, 6, 7},
        {"0.2 m a tick still waits 6 ticks", 0.2, 6, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FootstepTracker::Map trackers;
        const auto steps = stepper_walk(c.per_tick, 120, trackers);
        ASSERT_GE(steps.size(), 10u);
        EXPECT_EQ(steps[0].tick, c.first_gap);
        for (const std::uint64_t gap : stepper_gaps(steps)) {
            EXPECT_GE(gap, c.min_gap);
            EXPECT_LE(gap, c.max_gap);
        }
        EXPECT_LE(trackers.at(kStepperId).walked, kFootstepWalkedCap);
    }
    // At 0.2 m a tick the walked distance reaches its cap between steps.
    FootstepTracker::Map trackers;
    // The step at tick 6 leaves a rest, the five ticks after it add 1.0 m, and the next step is
    // not due before tick 12. The exact equality shows that the sum was cut at the cap.
    stepper_walk(0.2, 11, trackers);
    EXPECT_EQ(trackers.at(kStepperId).walked, kFootstepWalkedCap);
}

TEST(Footsteps, FeetAlternateBesideThePath) {
    FootstepTracker::Map trackers;
    const auto steps = stepper_walk(4.0 / 60.0, 30, trackers);
    // Strides fill up at 9.75, 19.5 and 29.25 ticks, so prints fall on ticks 10, 20 and 30. A
    // print takes the player's position at that tick, not the point where the stride became full.
    ASSERT_EQ(steps.size(), 3u);
    // Looking along +x the right hand is +z: the first (left) step lies at z - 0.09.
    const std::uint8_t feet[] = {0, 1, 0};
    const double sides[] = {-0.09, 0.09, -0.09};
    for (std::size_t n = 0; n < steps.size(); ++n) {
        EXPECT_EQ(steps[n].player_key, kStepperId);
        EXPECT_EQ(steps[n].foot, feet[n]);
        EXPECT_NEAR(steps[n].z, 12.0 + sides[n], 1e-7);
        EXPECT_NEAR(steps[n].x, 5.0 + 4.0 / 60.0 * static_cast<double>(steps[n].tick), 1e-7);
        EXPECT_EQ(steps[n].y, kFloorTop);
        EXPECT_EQ(steps[n].heading, 16384);  // π / 2
    }
}

// A step needs ten paces. A restart at tick 5 moves it from 10 to 15, and one at tick 7 to 17.
// Going from tick 4 to 6 is accepted and only delays the sixth pace, giving 11. A jump removes the
// tracker, the call at tick 6 creates a new one, and the step comes at 16.
TEST(Footsteps, RestartsAndDrops) {
    const double pace = 4.0 / 60.0;
    struct Case {
        const char* name;
        // Applied at tick 5 of a walk that has run since tick 0.
        void (*disturb)(WorldPlayer&, std::uint64_t& tick);
        bool tracker_kept;
        std::uint64_t first_step;  // of the walk that goes on from tick 5
    };
    const Case cases[] = {
        {"undisturbed", [](WorldPlayer&, std::uint64_t&) {}, true, 10},
        {"0.6 m in a tick", [](WorldPlayer& p, std::uint64_t&) { p.motor.position[0] += 0.6; }, true, 15},
        {"a 0.6 m drop", [](WorldPlayer& p, std::uint64_t&) { p.motor.position[1] -= 0.6; }, true, 15},
        {"three skipped ticks", [](WorldPlayer&, std::uint64_t& t) { t += 2; }, true, 17},
        {"two skipped ticks go on", [](WorldPlayer&, std::uint64_t& t) { t += 1; }, true, 11},
        {"a correction", [](WorldPlayer& p, std::uint64_t&) { ++p.corrections; }, true, 15},
        {"a jump", [](WorldPlayer& p, std::uint64_t&) { p.motor.grounded = 0; }, false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FootstepTracker::Map trackers;
        WorldPlayer player = stepper_at(5.0);
        double x = 5.0;
        std::uint64_t tick = 0;
        for (; tick < 5; ++tick, x += pace) {
            player.motor.position[0] = x;
            EXPECT_FALSE(FootstepTracker::step(trackers, player, tick));
        }
        player.motor.position[0] = x;
        c.disturb(player, tick);
        EXPECT_FALSE(FootstepTracker::step(trackers, player, tick));
        EXPECT_EQ(trackers.contains(kStepperId), c.tracker_kept);
        player.motor.grounded = 1;
        std::optional<Footprint> first;
        // Bounded, so that a step that never comes ends in the assertion below and not in an
        // endless loop.
        for (int n = 0; n < 30 && !first; ++n) {
            ++tick;
            player.motor.position[0] += pace;
            first = FootstepTracker::step(trackers, player, tick);
        }
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tick, c.first_step);
        EXPECT_EQ(first->foot, 0);
    }
}

TEST(Footsteps, StandingStillAndRepeatedTicksNeverStep) {
    FootstepTracker::Map trackers;
    WorldPlayer player = stepper_at(5.0);
    // Seeded at the player's own position, last seen at tick 100 and with 1.0 m walked. That is
    // more than a stride, so only the lack of movement holds the step back at tick 101.
    trackers[kStepperId] = FootstepTracker{5.0, kFloorTop, 12.0, 0, 100, 0, 1.0, 0};
    EXPECT_FALSE(FootstepTracker::step(trackers, player, 101));
    EXPECT_EQ(trackers.at(kStepperId).walked, 1.0);
    player.motor.position[0] += 0.05;
    // The repeated tick must not store the new position either: the call at tick 102 sees the same
    // x and still steps, because the 0.05 m counts as movement there.
    EXPECT_FALSE(FootstepTracker::step(trackers, player, 101)) << "tick 101 was seen";
    EXPECT_TRUE(FootstepTracker::step(trackers, player, 102));
    player.motor.position[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(FootstepTracker::step(trackers, player, 103));
    EXPECT_FALSE(trackers.contains(kStepperId));
}

TEST(Footsteps, HeadingUnits) {
    const float pi = std::numbers::pi_v<float>;
    struct Case {
        float yaw;
        std::int16_t heading;
    };
    // A half turn maps to 32767, rounded to the nearest unit: a quarter turn is 16383.5 and
    // becomes 16384 away from zero. Yaws beyond a half turn, such as 4.0, are clamped and not
    // wrapped.
    const Case cases[] = {{pi, 32767}, {-pi, -32767}, {0.0f, 0}, {pi / 2, 16384}, {-pi / 2, -16384},
                          {1e-4f, 1},  {4.0f, 32767}};
    for (const Case& c : cases)
        EXPECT_EQ(footprint_heading(c.yaw), c.heading) << c.yaw;
}

TEST(Footsteps, TheWorldCollectsThisTicksFootprintsInKeyOrder) {
    World world = floor_world();
    ASSERT_TRUE(world.add_player(4, standing_player(5, 5)));
    // Added after key 4, so the order of the prints checked below cannot come from the order of
    // insertion.
    ASSERT_TRUE(world.add_player(2, standing_player(5, 9)));
    for (std::uint64_t t = 0; t <= 10; ++t) {
        for (const std::uint64_t key : {2u, 4u})
            ASSERT_TRUE(world.update_player(key, [t](WorldPlayer& player) {
                player.motor.position[0] = 5.0 + 4.0 / 60.0 * static_cast<double>(t);
            }));
        WorldTestAccess::prune_footstep_trackers(world);
        WorldTestAccess::collect_footprints(world, t);
        EXPECT_EQ(world.footprints().size(), t == 10 ? 2u : 0u) << t;
    }
    EXPECT_EQ(world.footprints()[0].player_key, 2u);
    EXPECT_EQ(world.footprints()[1].player_key, 4u);
    // Removing the player does not touch its tracker at this point; the check follows the prune,
    // which drops trackers without a player and keeps the others.
    ASSERT_TRUE(world.remove_player(4));
    WorldTestAccess::prune_footstep_trackers(world);
    EXPECT_FALSE(WorldTestAccess::footstep_trackers(world).contains(4));
    EXPECT_TRUE(WorldTestAccess::footstep_trackers(world).contains(2));
}

} // namespace
} // namespace quarn_sim
