/*
 * Follows a body from its published poses to the meshes drawn for it. The first tests cover the
 * pose arithmetic: blending between two snapshots and unpacking packed rotations. The worker tests
 * then run single passes that turn replica volumes and motion into body instances, with a mesh
 * cache carried from pass to pass, and the display tests place those meshes in the world and count
 * the moving draws. Time is handed in as an argument throughout these, so results are exact; only
 * the last test starts the real thread and waits on the clock.
 */
#include <quarn_client/window/bridge/bodies.hpp>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_protocol/baseline_world.hpp>

namespace qw = quarn_client::window;
using quarn_client::BodySnapshotPair;
using quarn_client::InteractiveClock;
using quarn_replica::Replica;

namespace {

// An arbitrary fixed instant that stands for the publication time; it lies well after the clock's
// epoch, so a test can also ask for a moment before it.
const InteractiveClock::time_point kBodiesT0{std::chrono::seconds(500)};
constexpr std::uint64_t kBodiesBodyA = 30;
constexpr std::uint64_t kBodiesBodyB = 31;

// Takes the position first, while the pose itself is initialised with the rotation first.
// Rotations are x, y, z, w, so the default is the identity.
qw::BodyPose bodies_pose(std::array<double, 3> p, std::array<float, 4> q = {0, 0, 0, 1}) {
    return qw::BodyPose{q, p};
}

// Both maps go from body id to pose. A body may be in just one of them, which is how the tests
// show a body appearing or vanishing.
BodySnapshotPair bodies_pair(std::map<std::uint64_t, qw::BodyPose> previous, std::map<std::uint64_t, qw::BodyPose> current) {
    BodySnapshotPair pair;
    pair.previous = std::move(previous);
    pair.current = std::move(current);
    pair.published_at = kBodiesT0;
    return pair;
}

quarn_protocol::BaselineBrick bodies_uniform_brick(quarn_voxel::MaterialId material) {
    using quarn_protocol::BrickPayload;
    return {{0, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{material}}};
}

/// A terrain volume and two one-brick body volumes, each body with one motion sample at tick 100.
Replica bodies_replica() {
    // The baseline goes in before the motion samples because it brings the volumes that the two
    // bodies own. The first volume has no owner and so must not turn up among the body instances.
    Replica replica = Replica::create();
    quarn_protocol::BaselineWorld world;
    world.tick = 100;
    world.volumes.push_back({1, 0, {}, std::nullopt, {bodies_uniform_brick(0)}});
    world.volumes.push_back({2, 0, quarn_protocol::VolumeOwner{kBodiesBodyA}, std::nullopt, {bodies_uniform_brick(3)}});
    world.volumes.push_back({3, 0, quarn_protocol::VolumeOwner{kBodiesBodyB}, std::nullopt, {bodies_uniform_brick(3)}});
    EXPECT_TRUE(replica.install_late_join_baseline(world).has_value());
    for (std::uint64_t body : {kBodiesBodyA, kBodiesBodyB}) {
        quarn_protocol::MotionSnapshot m;
        m.server_tick = 100;
        m.entity = body;
        // The x coordinate equals the body id, so a sampled pose shows which body it came from:
        // body 30 is expected at x = 30.
        m.pose.translation = {static_cast<double>(body), 2, 3};
        m.pose.rotation = {0, 0, 0, 32767};
        EXPECT_TRUE(replica.record_body_motion(m));
    }
    return replica;
}

} // namespace

TEST(BodyPoseInterpolation, PicksBlendsAndSnaps) {
    // Half of the 16,666,668 ns snapshot interval, 8,333,334 ns after publication, where a blend
    // is an even mix of both poses.
    const auto half = kBodiesT0 + std::chrono::nanoseconds(16'666'668 / 2);
    struct Row {
        const char* name;
        BodySnapshotPair pair;
        InteractiveClock::time_point now;
        // Empty when no pose is expected at all.
        std::optional<double> x;
    };
    // The blend fraction is the time since publication over the interval, held at 0 before
    // publication. From x = 1 to x = 3, half an interval gives 1 + 0.5 * 2 = 2. A move of 5.01 m
    // takes the current pose at once, while exactly 5 m still blends.
    const Row rows[] = {
        {"only current", bodies_pair({}, {{1, bodies_pose({4, 0, 0})}}), half, 4.0},
        {"missing from current", bodies_pair({{1, bodies_pose({4, 0, 0})}}, {}), half, std::nullopt},
        {"jump above 5 m", bodies_pair({{1, bodies_pose({0, 0, 0})}}, {{1, bodies_pose({5.01, 0, 0})}}), half, 5.01},
        {"5 m interpolates", bodies_pair({{1, bodies_pose({0, 0, 0})}}, {{1, bodies_pose({0, 5, 0})}}), half, 0.0},
        {"at publication", bodies_pair({{1, bodies_pose({1, 0, 0})}}, {{1, bodies_pose({3, 0, 0})}}), kBodiesT0, 1.0},
        {"before publication", bodies_pair({{1, bodies_pose({1, 0, 0})}}, {{1, bodies_pose({3, 0, 0})}}),
         kBodiesT0 - std::chrono::seconds(1), 1.0},
        {"half an interval", bodies_pair({{1, bodies_pose({1, 0, 0})}}, {{1, bodies_pose({3, 0, 0})}}), half, 2.0},
        {"one interval later", bodies_pair({{1, bodies_pose({1, 0, 0})}}, {{1, bodies_pose({3, 0, 0})}}),
         kBodiesT0 + std::chrono::nanoseconds(16'666'668), 3.0},
    };
    for (const Row& r : rows) {
        const auto got = qw::interpolate_body_pose(r.pair, 1, r.now);
        // Stops the test on a mismatch, so the expected x is read below only when it exists.
        ASSERT_EQ(got.has_value(), r.x.has_value()) << r.name;
        if (got) {
            EXPECT_NEAR(got->position[0], *r.x, 1e-6) << r.name;
        }
    }
    // Row 3 moves along y alone, so its x of 0 can't show a blend; y can, at half of 5 m. The
    // index depends on the row order: a row inserted above it must shift this number.
    const auto y = qw::interpolate_body_pose(rows[3].pair, 1, half);
    EXPECT_NEAR(y->position[1], 2.5, 1e-6);
}

TEST(BodyPoseInterpolation, RotationTakesTheShorterArc) {
    const float s = std::sqrt(0.5f);
    // 90° about y, and the same rotation written with the opposite sign.
    const auto pair = bodies_pair({{1, bodies_pose({0, 0, 0}, {0, 0, 0, 1})}}, {{1, bodies_pose({0, 0, 0}, {0, -s, 0, -s})}});
    // The two quaternions have a negative dot product, so blending them as written would go the
    // long way round. On the shorter arc, half of 90° is 45°, and a quaternion holds half the
    // angle: sin and cos of 22.5°, which is pi / 8.
    const auto got = qw::interpolate_body_pose(pair, 1, kBodiesT0 + std::chrono::nanoseconds(16'666'668 / 2));
    ASSERT_TRUE(got);
    const float half = std::sin(std::numbers::pi_v<float> / 8);
    EXPECT_NEAR(got->rotation[1], half, 1e-5f);
    EXPECT_NEAR(got->rotation[3], std::cos(std::numbers::pi_v<float> / 8), 1e-5f);
    // Nearly equal rotations blend linearly and stay unit length.
    const auto close = bodies_pair({{1, bodies_pose({0, 0, 0}, {0, 0, 0, 1})}}, {{1, bodies_pose({0, 0, 0}, {0, 1e-4f, 0, 1})}});
    const auto blended = qw::interpolate_body_pose(close, 1, kBodiesT0 + std::chrono::seconds(1));
    const auto& q = blended->rotation;
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-6f);
}

TEST(BodyPoseInterpolation, PackedRotationUnpacks) {
    // All zeros has no direction to normalise, so it unpacks to the identity instead of dividing
    // by zero.
    EXPECT_EQ(qw::unpack_body_rotation({0, 0, 0, 0}), (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(qw::unpack_body_rotation({0, 0, 0, 32767}), (std::array<float, 4>{0, 0, 0, 1}));
    // Scaling by 32767 alone would give about 0.5 for each component; the expected 0.7071 shows
    // that the result is brought to unit length.
    const auto q = qw::unpack_body_rotation({0, 16384, 0, 16384});
    EXPECT_NEAR(q[1], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(q[3], std::sqrt(0.5f), 1e-6f);
}

TEST(BodyWorker, NoReplicaGivesAnEmptyListAndEmptiesTheCache) {
    quarn_client::InteractiveShared shared;
    qw::BodyMeshCache cache;
    // An entry planted under an arbitrary id, so the pass has something to clear out.
    cache[7] = qw::BodyMeshEntry{std::make_shared<const quarn_mesh::MeshData>(), 1, {}};
    EXPECT_TRUE(qw::body_worker_pass(shared, cache, kBodiesT0).empty());
    EXPECT_TRUE(cache.empty());
}

TEST(BodyWorker, PassSamplesRingsOrUsesTheSnapshotPair) {
    quarn_client::InteractiveShared shared;
    auto replica = std::make_shared<quarn_client::net::SharedReplica>(bodies_replica());
    ASSERT_TRUE(shared.replica().set(replica));
    // The pair names body B alone. B therefore takes its pose from the pair and is fixed, while A,
    // absent from it, falls back to its motion samples.
    shared.publish_body_snapshots(bodies_pair({}, {{kBodiesBodyB, bodies_pose({9, 9, 9})}}));
    qw::BodyMeshCache cache;
    const auto list = qw::body_worker_pass(shared, cache, kBodiesT0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].body_id, kBodiesBodyA);
    EXPECT_EQ(list[0].pose_mode, qw::BodyPoseMode::Sampled);
    EXPECT_NEAR(list[0].pose.position[0], 30.0, 1e-9);
    EXPECT_EQ(list[1].pose_mode, qw::BodyPoseMode::Fixed);
    EXPECT_EQ(list[1].pose.position, (std::array<double, 3>{9, 9, 9}));
    ASSERT_TRUE(list[0].mesh);
    EXPECT_FALSE(list[0].mesh->indices.empty());
    EXPECT_EQ(cache.size(), 2u);

    // Unchanged volumes keep their meshes.
    const auto again = qw::body_worker_pass(shared, cache, kBodiesT0 + std::chrono::milliseconds(5));
    ASSERT_EQ(again.size(), 2u);
    // Comparing addresses is enough: the first list still holds its meshes, so a rebuilt mesh
    // couldn't reuse the same address.
    EXPECT_EQ(again[0].mesh.get(), list[0].mesh.get());
    EXPECT_EQ(again[1].mesh.get(), list[1].mesh.get());

    // A player position switches the sampled mode.
    shared.update_pose([](quarn_client::PredictedPlayer& p) {
        // Until this position is published, body A is plainly sampled; afterwards its instance
        // carries the player's position too.
        p.state.position = {1, 2, 3};
        p.published_at = kBodiesT0;
    });
    const auto near = qw::body_worker_pass(shared, cache, kBodiesT0 + std::chrono::milliseconds(10));
    EXPECT_EQ(near[0].pose_mode, qw::BodyPoseMode::SampledNearPlayer);
    EXPECT_EQ(near[0].player_position, (std::array<double, 3>{1, 2, 3}));
}

TEST(BodyWorker, NewStampRemeshesOnceAndVanishedBodiesLeaveTheCache) {
    quarn_voxel::Volume volume(quarn_voxel::VolumeId{2});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(3, quarn_voxel::Revision{1})).has_value());
    qw::BodyMeshCache cache;
    // Builds one body's input. Without a stamp the item brings no volume, so its mesh can only
    // come from the cache.
    const auto item = [&](std::uint64_t id, std::optional<std::uint64_t> stamp) {
        qw::BodyFrameItem it;
        it.instance.body_id = id;
        if (stamp) {
            it.volume = volume;
            it.volume_stamp = *stamp;
        }
        return it;
    };
    auto first = qw::build_body_instances({item(1, 10), item(2, 10)}, cache);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NEAR(first[0].centre_of_mass[0], 4.0, 1e-9);  // the middle of a solid 8 m brick
    const auto* mesh1 = first[0].mesh.get();
    // Stamp 11 differs from the cached 10, so body 1 is meshed again. Body 2 is missing from this
    // call, which removes its entry and leaves one in the cache.
    auto second = qw::build_body_instances({item(1, 11)}, cache);
    EXPECT_NE(second[0].mesh.get(), mesh1);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.at(1).volume_stamp, 11u);
    auto third = qw::build_body_instances({item(1, std::nullopt), item(2, std::nullopt)}, cache);
    ASSERT_EQ(third.size(), 1u);  // body 2 lost its entry and brought no volume
    EXPECT_EQ(third[0].mesh.get(), second[0].mesh.get());
}

TEST(BodyDisplay, PosesMeshesAndCountsMovingDraws) {
    auto mesh = std::make_shared<quarn_mesh::MeshData>();
    // A single vertex at x = 1 makes the transform easy to follow, and the triangle that repeats
    // it only fills the index list.
    mesh->vertices.push_back(quarn_mesh::MeshVertex({0, 0}, {1, 0, 0}, {1, 0, 0}, 3, 1.0f));
    mesh->indices = {0, 0, 0};
    qw::BodyInstance fixed;
    fixed.body_id = 4;
    fixed.mesh = mesh;
    fixed.pose_mode = qw::BodyPoseMode::Fixed;
    const float s = std::sqrt(0.5f);
    fixed.pose = bodies_pose({10, 0, 0}, {0, s, 0, s});  // 90° about y: +x goes to −z

    qw::BodyInstance moving;
    moving.body_id = 5;
    moving.mesh = mesh;
    quarn_replica::MotionSample sample;
    sample.tick = 100;
    sample.position = {0, 0, 0};
    sample.linear_velocity = {1, 0, 0};
    moving.motion.samples = {sample};
    moving.motion.first = sample;
    moving.motion.newest = sample;
    // The render tick is 6 ticks past the only sample, which the summary below reports as a
    // snapshot age of 100 ms.
    moving.render_tick = 106;
    moving.estimated_at = kBodiesT0;

    qw::BodyInstanceStats stats;
    EXPECT_EQ(stats.take_summary(), "net bodies: none moving");
    const auto out = qw::body_display_meshes({fixed, moving}, std::nullopt, kBodiesT0, stats);
    ASSERT_EQ(out.meshes.size(), 2u);
    EXPECT_EQ(out.keep_ids, (std::vector<std::uint64_t>{4, 5}));
    const auto& p = out.meshes[0].first.vertices.at(0).position;
    // The quarter turn takes (1, 0, 0) to (0, 0, -1), and the translation is added after it: (10,
    // 0, -1).
    EXPECT_NEAR(p[0], 10.0f, 1e-5f);
    EXPECT_NEAR(p[2], -1.0f, 1e-5f);
    // The fixed body is drawn too but doesn't count as moving.
    EXPECT_EQ(stats.moving_draws, 1u);
    // The same instance at the same instant gives the same pose again, so this is a second moving
    // draw and the first repeat.
    qw::body_display_meshes({moving}, std::nullopt, kBodiesT0, stats);
    EXPECT_EQ(stats.repeated_poses, 1u);
    const std::string summary = stats.take_summary();
    // Both draws had an age of 100 ms, hence the equal average and maximum. Taking the summary
    // also resets the counters, as the next two checks show.
    EXPECT_EQ(summary, "net bodies: 2 moving draws, 1 repeated poses, snapshot age 100 ms (avg) / 100 ms (max)");
    EXPECT_EQ(stats.age_max_ms, 0.0);
    EXPECT_EQ(stats.take_summary(), "net bodies: none moving");

    // The window's own pair wins over the instance.
    const auto paired = qw::body_display_meshes({moving}, bodies_pair({}, {{5, bodies_pose({0, 7, 0})}}), kBodiesT0, stats);
    // The vertex lies at y = 0 in the mesh and the motion sample has no height, so a y of 7 can
    // come from the pair alone.
    EXPECT_NEAR(paired.meshes[0].first.vertices[0].position[1], 7.0f, 1e-5f);
}

TEST(BodyCapsule, TwelveBarsAroundTheFeet) {
    // The outline is a box with four bars along each axis, standing on the feet at the origin.
    const auto bars = qw::capsule_outline_instances({0, 0, 0}, 9);
    ASSERT_EQ(bars.size(), 12u);
    int vertical = 0, along_x = 0, along_z = 0;
    for (const auto& b : bars) {
        EXPECT_EQ(b.material, 9u);
        EXPECT_EQ(b.rotation, (std::array<float, 4>{0, 0, 0, 1}));
        // Sorts the bars by their long side: height above 1 m first, then width above 0.5 m, and
        // what remains must run along z.
        if (b.size[1] > 1.0f) {
            ++vertical;
            EXPECT_FLOAT_EQ(b.size[0], 0.0125f);
            // The length is 1.8 m plus one bar thickness of 0.0125 m, and the centre is at half of
            // 1.8 m. The horizontal bars are likewise 0.6 + 0.0125 m long.
            EXPECT_NEAR(b.size[1], 1.8125f, 1e-6f);
            EXPECT_NEAR(b.offset[1], 0.9f, 1e-6f);
        } else if (b.size[0] > 0.5f) {
            ++along_x;
            EXPECT_NEAR(b.size[0], 0.6125f, 1e-6f);
            EXPECT_FLOAT_EQ(b.size[1], 0.0125f);
            EXPECT_FLOAT_EQ(b.size[2], 0.0125f);
        } else {
            ++along_z;
            EXPECT_NEAR(b.size[2], 0.6125f, 1e-6f);
        }
    }
    EXPECT_EQ(vertical, 4);
    EXPECT_EQ(along_x, 4);
    EXPECT_EQ(along_z, 4);
}

TEST(BodyWorker, ThreadEndsWhenTheReceiverIsDropped) {
    auto shared = std::make_shared<quarn_client::InteractiveShared>();
    // A weak handle sees when the last owner lets go without keeping the block alive itself.
    std::weak_ptr<quarn_client::InteractiveShared> watch = shared;
    {
        // The receiver lives only in this inner scope, and leaving it is what tells the worker to
        // end.
        auto receiver = qw::spawn_body_instance_thread(shared);
        ASSERT_TRUE(receiver.has_value());
        // No replica was set, so the first list arrives empty; receiving it proves that the worker
        // ran before it is told to stop.
        const auto list = receiver->recv(std::chrono::seconds(5));
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->empty());
    }
    // Gives up the test's own handle, so that afterwards only the worker can keep the block alive.
    shared.reset();
    // The worker drops its handle of the block when it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The worker ends in its own time, so this polls for up to 10 s instead of expecting the block
    // to be gone at once.
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());
}
