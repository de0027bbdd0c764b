/*
 * Feeds a ReplicatedCreatures store hand-built spawns and motion frames, then checks which samples
 * it keeps and which poses it returns. A spawn makes an id known, and later motion frames queue
 * samples for it, stamped with the reception instant the test passes in. sample_pose renders 220
 * ms behind the instant it is given, so expected positions follow from reception times, not from
 * frame ticks.
 */
#include <quarn_replica/replica_creatures.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace quarn_replica {
namespace {

using std::chrono::milliseconds;

// An hour past the clock's epoch leaves room for render times before kT0.
const MonotonicInstant kT0 = MonotonicInstant{} + std::chrono::hours(1);

quarn_protocol::CreatureSpawn spawn(std::uint64_t id, std::array<double, 3> position = {1, 2, 3}) {
    quarn_protocol::CreatureSpawn s;
    s.record.id = id;
    s.record.species = "deer";
    s.record.position = position;
    s.record.animation_ticks = 40;
    s.record.behaviour = 2;
    return s;
}

// Velocity defaults to zero, so a pose moves past its newest sample only where a test asks for it.
quarn_protocol::CreatureMotionEntry motion(std::uint64_t id, double x, std::array<float, 3> velocity = {}) {
    quarn_protocol::CreatureMotionEntry e;
    e.id = id;
    e.position = {x, 0.0, 0.0};
    e.velocity = velocity;
    e.animation_ticks = 100;
    return e;
}

quarn_protocol::CreatureMotionFrame frame(std::uint64_t tick, std::vector<quarn_protocol::CreatureMotionEntry> entries) {
    quarn_protocol::CreatureMotionFrame f;
    f.tick = tick;
    f.entries = std::move(entries);
    return f;
}

TEST(ReplicatedCreatures, MotionFramesStoreOnlyNewChangedSamplesOfKnownCreatures) {
    ReplicatedCreatures creatures;
    ASSERT_TRUE(creatures.apply_spawn(spawn(5)));
    EXPECT_EQ(creatures.revision(), 1u);

    EXPECT_EQ(creatures.apply_motion_frame(frame(10, {motion(5, 1.0), motion(6, 1.0)}), kT0), 1u); // 6 unknown
    EXPECT_EQ(creatures.apply_motion_frame(frame(10, {motion(5, 2.0)}), kT0), 0u);                // same tick
    // An unchanged pose only refreshes the newest frame tick, even with another velocity.
    EXPECT_EQ(creatures.apply_motion_frame(frame(11, {motion(5, 1.0, {3, 0, 0})}), kT0), 0u);
    // The repeated pose added no sample, but tick 11 now counts as seen, so the different pose
    // sent next with tick 11 is refused.
    ASSERT_EQ(creatures.samples().at(5).size(), 1u);
    EXPECT_EQ(creatures.samples().at(5).back().frame_tick, 11u);
    EXPECT_EQ(creatures.apply_motion_frame(frame(11, {motion(5, 3.0)}), kT0), 0u);

    for (std::uint64_t i = 0; i < 9; ++i)
        creatures.apply_motion_frame(frame(12 + i, {motion(5, 10.0 + static_cast<double>(i))}), kT0);
    const auto& queue = creatures.samples().at(5);
    // Ten samples were stored, x = 1 and then 10 to 18. The queue keeps the newest eight, which
    // leaves 11 in front, while samples_accepted still counts the two dropped.
    ASSERT_EQ(queue.size(), 8u);
    EXPECT_EQ(queue.front().position[0], 11.0);
    EXPECT_EQ(creatures.samples_accepted(), 10u);
    EXPECT_EQ(creatures.apply_motion_frame(frame(12, {motion(5, 99.0)}), kT0), 0u);
}

TEST(ReplicatedCreatures, SamplePoseInterpolatesAndExtrapolatesBehindTheClock) {
    ReplicatedCreatures creatures;
    creatures.apply_spawn(spawn(5));
    const CreatureState state = creatures.states().at(5);

    // No samples: the spawn pose and its state tick.
    const CreaturePose spawned = creatures.sample_pose(state, kT0);
    EXPECT_EQ(spawned.position, state.position);
    EXPECT_EQ(spawned.tick, 40.0);
    EXPECT_EQ(spawned.state, 2);

    creatures.apply_motion_frame(frame(10, {motion(5, 0.0)}), kT0);
    creatures.apply_motion_frame(frame(11, {motion(5, 2.0, {1.0f, 0.0f, 0.0f})}), kT0 + milliseconds(200));

    struct Case {
        milliseconds since_t0;
        double x;
        double tick;
    };
    // At 300 ms the render time is 80 ms, 0.4 of the 200 ms between samples: x = 0.4 * 2 = 0.8,
    // and the tick gains 0.08 s * 60 = 4.8. At 1200 ms it is 0.78 s past the newest sample: the
    // position stops extrapolating after 0.15 s, but the tick runs on.
    const Case cases[] = {
        {milliseconds(100), 0.0, 100.0},       // render time before the oldest sample
        {milliseconds(300), 0.8, 100.0 + 4.8}, // 100 ms after the newest: 80 ms into the span
        {milliseconds(420), 2.0, 100.0},       // render time at the newest reception
        {milliseconds(1200), 2.15, 100.0 + 60.0 * 0.78}, // 1 s after: 0.15 s of extrapolation
    };
    for (const Case& c : cases) {
        const CreaturePose pose = creatures.sample_pose(state, kT0 + c.since_t0);
        EXPECT_NEAR(pose.position[0], c.x, 1e-9) << c.since_t0.count();
        EXPECT_NEAR(pose.tick, c.tick, 1e-9) << c.since_t0.count();
    }
    // The distance is horizontal, from the spawn at (1, 2, 3) to the pose at (2.15, 0, 0); the
    // difference in y does not count.
    EXPECT_NEAR(creatures.max_creature_displacement(kT0 + milliseconds(1200)),
                std::hypot(2.15 - 1.0, 0.0 - 3.0), 1e-9);
}

TEST(ReplicatedCreatures, RotationsBlendOnTheShortArcAndSameInstantTakesTheLater) {
    ReplicatedCreatures creatures;
    creatures.apply_spawn(spawn(5));
    auto a = motion(5, 0.0);
    a.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    auto b = motion(5, 4.0);
    b.rotation = {0.0f, -0.38268343f, 0.0f, -0.9238795f}; // −(45° about y)
    creatures.apply_motion_frame(frame(10, {a}), kT0);
    creatures.apply_motion_frame(frame(11, {b}), kT0 + milliseconds(100));
    // Render time is 270 - 220 = 50 ms, halfway between the two receptions.
    const CreaturePose half = creatures.sample_pose(creatures.states().at(5), kT0 + milliseconds(270));
    EXPECT_NEAR(half.position[0], 2.0, 1e-9);
    EXPECT_GT(half.rotation[3], 0.97f); // 22.5° about y, w positive: not through the long arc
    EXPECT_NEAR(half.rotation[1], 0.19509f, 1e-4f);

    auto c = motion(5, 8.0);
    creatures.apply_motion_frame(frame(12, {c}), kT0 + milliseconds(100));
    // Render time is 100 ms, when both b and c were received.
    const CreaturePose same = creatures.sample_pose(creatures.states().at(5), kT0 + milliseconds(320));
    EXPECT_EQ(same.position[0], 8.0);
}

TEST(ReplicatedCreatures, SpawnDespawnAndClearKeepTheRevisionAndDropSamples) {
    ReplicatedCreatures creatures;
    auto bad = spawn(5);
    bad.record.schema = 25;
    EXPECT_FALSE(creatures.apply_spawn(bad));
    EXPECT_EQ(creatures.revision(), 0u);

    creatures.apply_spawn(spawn(5));
    creatures.apply_motion_frame(frame(10, {motion(5, 7.0)}), kT0);
    creatures.apply_spawn(spawn(5, {9, 9, 9}));
    // Spawning a known id again starts it over; the old sample would otherwise put it at x = 7.
    EXPECT_FALSE(creatures.samples().contains(5));
    EXPECT_EQ(creatures.sample_pose(creatures.states().at(5), kT0).position, (std::array<double, 3>{9, 9, 9}));

    EXPECT_FALSE(creatures.apply_despawn(77));
    EXPECT_EQ(creatures.revision(), 2u);
    EXPECT_TRUE(creatures.apply_despawn(5));
    EXPECT_EQ(creatures.revision(), 3u);
    creatures.apply_spawn(spawn(6));
    creatures.apply_motion_frame(frame(10, {motion(6, 7.0)}), kT0);
    creatures.clear();
    EXPECT_TRUE(creatures.states().empty());
    EXPECT_TRUE(creatures.samples().empty());
    // Three accepted spawns, one despawn and the clear make five; refused calls and motion frames
    // add nothing.
    EXPECT_EQ(creatures.revision(), 5u);
    EXPECT_EQ(creatures.samples_accepted(), 2u);
    EXPECT_EQ(creatures.max_creature_displacement(kT0), 0.0);
}

} // namespace
} // namespace quarn_replica
