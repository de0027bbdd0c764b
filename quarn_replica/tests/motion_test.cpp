/*
 * Exercises how replicated motion samples are stored, sampled and extrapolated, using hand-made
 * snapshots with small round numbers. Snapshots enter ReplicaMotion::record, which appends them to
 * a player or body ring, sets them aside as deferred, or drops them, depending on the id and the
 * body status. The later tests read poses back out of tracks by interpolation, blending and
 * bounded extrapolation, and check the rotation helpers beneath them. Tests share no state: each
 * builds its own objects, and order matters only inside a test, where ticks and record calls build
 * on earlier ones.
 */
#include <quarn_replica/replica_motion.hpp>

#include <cmath>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>

namespace quarn_replica {
namespace {

// Ids with this bit set are routed as players; ids without it take the body or deferred path.
// Tests OR a small number into the low bits to tell players apart.
constexpr std::uint64_t kPlayer = std::uint64_t{1} << 48;

// Only x varies, so a check on position[0] is enough to tell which snapshot survived. The rotation
// is the identity in packed form, with w last and 32767 standing for 1.
quarn_protocol::MotionSnapshot entry(std::uint64_t id, std::uint64_t tick, double x, std::uint64_t revision = 0) {
    quarn_protocol::MotionSnapshot e;
    e.entity = id;
    e.server_tick = tick;
    e.revision = revision;
    e.pose.translation = {x, 0.0, 0.0};
    e.pose.rotation = {0, 0, 0, 32767};
    return e;
}

MotionSample sample(std::uint64_t tick, double x) { return MotionSample::from_entry(entry(1, tick, x)); }

// Sets first and newest by hand from the list, so the list must be non-empty and in ascending tick
// order; front() and back() on an empty container are undefined.
MotionTrack track_of(std::initializer_list<MotionSample> samples) {
    MotionTrack track;
    track.samples.assign(samples);
    track.first = track.samples.front();
    track.newest = track.samples.back();
    return track;
}

// Twelve pushes into eight slots leave ticks 5 to 12. The value 99.0 marks samples that must be
// refused, so finding 12.0 in newest proves the repeat did not overwrite it.
TEST(MotionRing, KeepsTheEightNewestAndTheFirstAndIgnoresRepeatedTicks) {
    PlayerMotionRing ring;
    for (std::uint64_t tick = 1; tick <= 12; ++tick)
        ring.push(sample(tick, static_cast<double>(tick)));
    ring.push(sample(12, 99.0)); // same tick as the newest
    ring.push(sample(3, 99.0));  // older
    ASSERT_EQ(ring.samples.size(), 8u);
    EXPECT_EQ(ring.samples.front().tick, 5u);
    EXPECT_EQ(ring.newest->tick, 12u);
    EXPECT_EQ(ring.newest->position[0], 12.0);
    // The first sample outlives its eviction from the ring, which is what lets displacement be
    // measured from the very start.
    EXPECT_EQ(ring.first->tick, 1u);
}

TEST(RecordBodyMotion, RoutesPlayersBodiesAndDeferredSamples) {
    ReplicaMotion motion;
    std::uint64_t latest = 0;
    motion.add_body(7, quarn_core::VolumeId{70});

    // Players need no volume; a repeated tick is ignored but still reported as recorded.
    EXPECT_TRUE(motion.record(entry(kPlayer | 3, 10, 1.0), BodyStatus::unknown(), latest));
    EXPECT_TRUE(motion.record(entry(kPlayer | 3, 10, 2.0), BodyStatus::unknown(), latest));
    EXPECT_EQ(motion.player_motion().at(kPlayer | 3).samples.size(), 1u);
    EXPECT_EQ(latest, 10u);

    EXPECT_FALSE(motion.record(entry(9, 11, 0.0), BodyStatus::removed(), latest));
    // A known body without a ring drops the sample.
    EXPECT_FALSE(motion.record(entry(8, 11, 0.0), BodyStatus::known(5), latest));
    EXPECT_FALSE(motion.deferred_motion().contains(8));

    // Ahead of the volume: deferred; once the volume caught up the next sample goes to the ring.
    EXPECT_FALSE(motion.record(entry(7, 12, 0.0, 6), BodyStatus::known(5), latest));
    EXPECT_EQ(motion.deferred_motion().at(7).stored_tick, 12u);
    // Revision 6 against a volume at 6 is enough: only a snapshot ahead of the volume is deferred.
    EXPECT_TRUE(motion.record(entry(7, 13, 0.0, 6), BodyStatus::known(6), latest));
    EXPECT_EQ(motion.body_motion().at(7).samples.size(), 1u);

    // A body that does not exist yet keeps its newest deferred sample only.
    EXPECT_FALSE(motion.record(entry(20, 14, 1.0), BodyStatus::unknown(), latest));
    // Tick 13 arrives after tick 14 and must not replace it, so x stays 1.0 until tick 15 comes
    // in.
    EXPECT_FALSE(motion.record(entry(20, 13, 2.0), BodyStatus::unknown(), latest));
    EXPECT_EQ(motion.deferred_motion().at(20).entry.pose.translation[0], 1.0);
    EXPECT_FALSE(motion.record(entry(20, 15, 3.0), BodyStatus::unknown(), latest));
    EXPECT_EQ(motion.deferred_motion().at(20).entry.pose.translation[0], 3.0);
    EXPECT_EQ(latest, 15u);
}

TEST(RecordBodyMotion, DeferredEntriesArePrunedPastThirtyTicks) {
    ReplicaMotion motion;
    std::uint64_t latest = 0;
    motion.record(entry(20, 100, 0.0), BodyStatus::unknown(), latest);
    motion.record(entry(21, 101, 0.0), BodyStatus::unknown(), latest);
    // The age limit is inclusive: an entry exactly 30 ticks old stays.
    motion.prune_deferred(131, 30); // 31 and 30 ticks old
    EXPECT_FALSE(motion.deferred_motion().contains(20));
    EXPECT_TRUE(motion.deferred_motion().contains(21));

    EXPECT_FALSE(motion.take_deferred(21, 132, 30)); // too old to replay, but taken out
    EXPECT_FALSE(motion.deferred_motion().contains(21));
    motion.record(entry(22, 140, 0.0), BodyStatus::unknown(), latest);
    // 170 - 140 = 30 ticks, the oldest age that is still handed back.
    EXPECT_EQ(motion.take_deferred(22, 170, 30)->server_tick, 140u);
}

// The limits are 4 player rings and 3 deferred entries. Players 0 to 20 make 21 ids, so 17 rings
// are dropped and 0, 18, 19 and 20 remain. Deferred ids 100 to 119 make 20, so 17 are dropped and
// 117 to 119 remain.
TEST(RecordBodyMotion, NewIdsBeyondTheBoundsDropTheLeastRecentlyHeard) {
    ReplicaMotion motion(4, 3);
    std::uint64_t latest = 0;
    // Player 0 keeps talking while fresh ids arrive, so it is never the one dropped.
    for (std::uint64_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(motion.record(entry(kPlayer, 2 * i + 1, 0.0), BodyStatus::unknown(), latest));
        EXPECT_TRUE(motion.record(entry(kPlayer | (i + 1), 2 * i + 2, 0.0), BodyStatus::unknown(), latest));
        EXPECT_FALSE(motion.record(entry(100 + i, 2 * i + 2, 0.0), BodyStatus::unknown(), latest));
    }
    EXPECT_EQ(motion.player_motion().size(), 4u);
    EXPECT_EQ(motion.player_rings_dropped(), 17u);
    EXPECT_TRUE(motion.player_motion().contains(kPlayer));
    EXPECT_TRUE(motion.player_motion().contains(kPlayer | 20));
    EXPECT_TRUE(motion.player_motion().contains(kPlayer | 18));
    EXPECT_FALSE(motion.player_motion().contains(kPlayer | 17));

    EXPECT_EQ(motion.deferred_motion().size(), 3u);
    EXPECT_EQ(motion.deferred_dropped(), 17u);
    EXPECT_TRUE(motion.deferred_motion().contains(117));
    EXPECT_FALSE(motion.deferred_motion().contains(116));
    // Replacing a kept entry makes it the newest; the next new id drops the oldest other one.
    EXPECT_FALSE(motion.record(entry(117, 50, 0.0), BodyStatus::unknown(), latest));
    EXPECT_FALSE(motion.record(entry(200, 51, 0.0), BodyStatus::unknown(), latest));
    EXPECT_TRUE(motion.deferred_motion().contains(117));
    EXPECT_FALSE(motion.deferred_motion().contains(118));
    EXPECT_EQ(motion.deferred_dropped(), 18u);

    // The default bounds hold against a flood of fresh ids.
    ReplicaMotion flooded;
    // The deferred size check also relies on 3 * kDefaultMaxPlayerRings being at least
    // kDefaultMaxDeferred, since that is how many distinct body ids are sent.
    for (std::uint64_t i = 0; i < 3 * ReplicaMotion::kDefaultMaxPlayerRings; ++i) {
        flooded.record(entry(kPlayer | i, i, 0.0), BodyStatus::unknown(), latest);
        flooded.record(entry(i + 1, i, 0.0), BodyStatus::unknown(), latest);
    }
    EXPECT_EQ(flooded.player_motion().size(), ReplicaMotion::kDefaultMaxPlayerRings);
    EXPECT_EQ(flooded.deferred_motion().size(), ReplicaMotion::kDefaultMaxDeferred);
    EXPECT_EQ(flooded.player_rings_dropped(), 2 * ReplicaMotion::kDefaultMaxPlayerRings);
}

TEST(MotionTrack, InterpolatesClampsAndExtrapolatesAtMostTheLimit) {
    const MotionTrack track = track_of({sample(10, 0.0), sample(20, 10.0), sample(30, 30.0)});
    struct Case {
        double tick;
        double x;
    };
    // Between samples the result is linear: tick 25 is halfway from 10 to 30, giving 20. Past the
    // newest, the last pair's slope of 2 per tick applies, so tick 33 gives 30 + 3 * 2 = 36, and
    // the 6 tick limit caps x at 30 + 6 * 2 = 42.
    const Case cases[] = {
        {5.0, 0.0},   // before the oldest: the oldest pose
        {10.0, 0.0},  {15.0, 5.0}, {25.0, 20.0}, {30.0, 30.0},
        {33.0, 36.0}, // extrapolated from the last two samples
        {36.0, 42.0}, // 6 ticks past the newest
        {50.0, 42.0}, // held at the limit
    };
    for (const Case& c : cases) {
        const auto pose = track.interpolate(c.tick, 6.0);
        ASSERT_TRUE(pose);
        EXPECT_NEAR(pose->position[0], c.x, 1e-9) << c.tick;
    }
    EXPECT_FALSE(MotionTrack{}.interpolate(1.0, 6.0));
    // One sample gives no slope, so its pose is held however late the tick.
    const MotionTrack single = track_of({sample(10, 4.0)});
    for (double tick : {10.0, 11.0, 1000.0})
        EXPECT_EQ(single.interpolate(tick, 6.0)->position[0], 4.0);
    // A limit of -20 raises an invariant error instead of returning a pose, even though tick 25
    // lies within the sampled range.
    EXPECT_THROW((void)track.interpolate(25.0, -20.0), quarn_core::InvariantError);
}

TEST(MotionRing, SampleBlendsTowardsTheExtrapolatedPoseNearTheReference) {
    // Interpolated (6 ticks back) the body sits at x = 21; extrapolated to the render tick at 30.
    MotionSample a = sample(10, 0.0);
    MotionSample b = sample(30, 30.0);
    // The newest sample is already at the render tick, so extrapolation covers zero ticks and
    // stays at x = 30. The interpolated side is read at tick 24, 14/20 of the way: 30 * 0.7 = 21.
    b.linear_velocity = {0.0f, 0.0f, 0.0f};
    const MotionTrack track = track_of({a, b});
    struct Case {
        double ref_distance;
        double x;
    };
    // The reference shares x = 30 with the extrapolated body, so its y offset is exactly the
    // distance to it. Near gives the extrapolated pose, far the interpolated one, and 3.5 an even
    // mix: (21 + 30) / 2 = 25.5.
    const Case cases[] = {{1.0, 30.0}, {10.0, 21.0}, {3.5, 25.5}};
    for (const Case& c : cases) {
        const auto pose = MotionRing::sample(track, 30.0, Vec3d{30.0, c.ref_distance, 0.0}, Vec3d{});
        ASSERT_TRUE(pose);
        EXPECT_NEAR(pose->position[0], c.x, 1e-9) << c.ref_distance;
    }
    // Without a reference point the interpolated pose is used unblended.
    EXPECT_NEAR(MotionRing::sample(track, 30.0, std::nullopt, Vec3d{})->position[0], 21.0, 1e-9);
}

TEST(ExtrapolatePose, MovesRotatesAboutTheCentreOfMassAndKeepsRestingPoses) {
    const Pose start{{1.0, 2.0, 3.0}, {0, 0, 0, 32767}};
    // The resting flag wins over non-zero velocities, and the pose must come back exactly equal,
    // not merely close.
    const Pose resting = extrapolate_pose(start, {1, 0, 0}, {0, 5, 0}, true, 60.0, 60.0, {0, 0, 0});
    EXPECT_EQ(resting, start);

    // 30 ticks at 60 per second is half a second, so x goes 1 + 2 * 0.5 = 2 and z goes 3 - 0.5 =
    // 2.5.
    const Pose moved = extrapolate_pose(start, {2, 0, -1}, {0, 0, 0}, false, 30.0, 60.0, {0, 0, 0});
    EXPECT_NEAR(moved.position[0], 2.0, 1e-12);
    EXPECT_NEAR(moved.position[2], 2.5, 1e-12);

    // Half a turn about y in one second around a centre of mass 1 m along +x: the origin swings
    // to the far side of the centre of mass.
    const double pi = std::acos(-1.0);
    const Pose turned = extrapolate_pose({{0, 0, 0}, {0, 0, 0, 32767}}, {0, 0, 0}, {0, static_cast<float>(pi), 0},
                                         false, 60.0, 60.0, {1, 0, 0});
    EXPECT_NEAR(turned.position[0], 2.0, 1e-3);
    EXPECT_NEAR(turned.position[2], 0.0, 1e-3);
    // The sign is ignored because a quaternion and its negation describe the same half turn.
    EXPECT_NEAR(std::abs(turned.rotation[1]), 32767, 1);
}

TEST(NlerpRotation, TakesTheShortArcAndRefusesDegenerateRotations) {
    const quarn_core::PackedRotation identity{0, 0, 0, 32767};
    const quarn_core::PackedRotation negated{0, 0, 0, -32767};
    // q and −q are one rotation: the blend stays on it instead of passing through zero.
    const auto same = nlerp_rotation(identity, negated, 0.5);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, identity);

    const quarn_core::PackedRotation quarter_y{0, 23170, 0, 23170}; // 90° about y
    const auto half = nlerp_rotation(identity, quarter_y, 0.5);
    ASSERT_TRUE(half);
    EXPECT_NEAR((*half)[1], 32767 * std::sin(std::acos(-1.0) / 8), 2); // 45° about y
    // An all-zero quaternion has no direction to normalise, so the blend returns no value.
    EXPECT_FALSE(nlerp_rotation({0, 0, 0, 0}, identity, 0.5));

    const Vec3d v = rotate_by(quarter_y, {1, 0, 0});
    EXPECT_NEAR(v[0], 0.0, 1e-4);
    EXPECT_NEAR(v[2], -1.0, 1e-4);
    // For the same degenerate input, rotate_by leaves the vector unchanged instead of failing.
    EXPECT_EQ(rotate_by({0, 0, 0, 0}, {1, 2, 3}), (Vec3d{1, 2, 3}));
}

TEST(SampleBodyPoses, HidesPlayersSilentForMoreThanTwoSeconds) {
    ReplicaMotion motion;
    std::uint64_t latest = 0;
    motion.record(entry(kPlayer | 1, 100, 1.0), BodyStatus::unknown(), latest);
    motion.record(entry(kPlayer | 2, 101, 2.0), BodyStatus::unknown(), latest);
    const MotionTiming timing;
    // The cut-off is inclusive at 120 ticks: the first player is hidden at 121, the second still
    // shown.
    const auto poses = motion.sample_body_poses(221.0, timing); // 121 and 120 ticks behind
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].player_id, kPlayer | 2);
    EXPECT_EQ(poses[0].position[0], 2.0);
}

TEST(MaxBodyDisplacement, IsTheLargestFirstToNewestDistance) {
    ReplicaMotion motion;
    EXPECT_EQ(motion.max_body_displacement(), 0.0);
    std::uint64_t latest = 0;
    // The ASSERT inside the lambda leaves only the lambda on failure, not the whole test. Bodies
    // must be added before any push, because a known body without a ring has its samples dropped.
    const auto push = [&](std::uint64_t body, std::uint64_t tick, double x) {
        ASSERT_TRUE(motion.record(entry(body, tick, x), BodyStatus::known(0), latest));
    };
    for (std::uint64_t body = 1; body <= 3; ++body)
        motion.add_body(body, quarn_core::VolumeId{body});
    push(1, 1, 0.0);
    push(1, 2, 3.0);
    // Moving from 10 to 5 counts as 5, since distance ignores direction; this beats body 1's
    // distance of 3.
    push(2, 1, 10.0);
    push(2, 2, 5.0);
    // A NaN start makes this body's distance NaN, which must not displace the real maximum of 5.
    push(3, 1, NAN);
    push(3, 2, 0.0);
    EXPECT_EQ(motion.max_body_displacement(), 5.0);

    const MotionTiming timing;
    const auto tracks = motion.latest_body_samples(timing);
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].first, 1u);
    EXPECT_EQ(tracks[0].second.interpolation_delay_ticks, 6.0);
    EXPECT_EQ(tracks[0].second.max_extrapolation_ticks, 6.0);
    // An id that was never added yields an empty result.
    EXPECT_FALSE(motion.body_motion_snapshot(99, timing));
}

} // namespace
} // namespace quarn_replica
