/*
 * Lists the moving bodies on a background thread and turns such a list into world-space meshes for
 * display. Each worker pass holds the replica lock only while it advances the server tick and
 * copies out poses, motion tracks and changed volumes; meshing runs after the lock is released.
 * body_display_meshes then works out each pose again for the moment of drawing, from the snapshot
 * pair if it can, else from the stored pose or motion track. The mesh cache is local to
 * body_instance_worker and links one pass to the next.
 */
#include <quarn_client/window/bridge/bodies.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_replica/transaction_ops.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/thread.hpp>
#include <quarn_mesh/build.hpp>
#include <quarn_render/matrix.hpp>
#include <quarn_render/mesh_transform.hpp>

namespace quarn_client::window {
namespace {

using Clock = InteractiveClock;

constexpr std::array<float, 4> kIdentityRotation{0, 0, 0, 1};
constexpr auto kPassPause = std::chrono::nanoseconds(4'000'000);
constexpr double kJumpAxisMetres = 5.0;
constexpr float kSlerpLinearAbove = 0.99999988f;

// Times in the wrong order give 0, so a pose is not run backwards.
double seconds_since(Clock::time_point from, Clock::time_point now) {
    return now > from ? std::chrono::duration<double>(now - from).count() : 0.0;
}

std::array<float, 4> normalised_or_identity(std::array<float, 4> q) {
    const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero or non-finite quaternion has no direction to keep, and dividing by its length would
    // spread NaN into the pose.
    if (!std::isfinite(length) || length <= 1.1920929e-7f)
        return kIdentityRotation;
    return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

std::array<float, 4> slerp(const std::array<float, 4>& p, std::array<float, 4> c, float f) {
    float d = p[0] * c[0] + p[1] * c[1] + p[2] * c[2] + p[3] * c[3];
    // q and -q are the same rotation; flipping one end makes the blend take the shorter arc.
    if (d < 0) {
        for (float& v : c)
            v = -v;
        d = -d;
    }
    std::array<float, 4> out{};
    // Nearly equal rotations make sin(theta) approach 0 in the divisions below, and rounding can
    // push d above 1, where acos gives NaN. A renormalised linear blend covers both cases.
    if (d > kSlerpLinearAbove) {
        for (std::size_t i = 0; i < 4; ++i)
            out[i] = p[i] * (1.0f - f) + c[i] * f;
        return normalised_or_identity(out);
    }
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    const float a = std::sin((1.0f - f) * theta) / s;
    const float b = std::sin(f * theta) / s;
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = p[i] * a + c[i] * b;
    return out;
}

/// Rotation by `q`, then translation by `t` (column-major).
quarn_render::Mat4 pose_matrix(const std::array<float, 4>& q, const std::array<double, 3>& t) {
    // Expects a unit quaternion; with any other length the terms below would scale or shear the
    // body.
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
            2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0,
            2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0,
            static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]), 1};
}

BodyMesh mesh_body(const quarn_voxel::Volume& volume) {
    // Bodies are small; the limit only guards against a runaway volume.
    constexpr quarn_core::u128 kCellLimit = quarn_core::u128{1} << 30;
    auto built = quarn_mesh::build_volume_mesh(volume, 0, 0, kCellLimit, true);
    // A failed build yields an empty mesh, not null. The cache still records the volume's stamp,
    // so the build is not repeated until the volume changes.
    if (!built)
        return std::make_shared<const quarn_mesh::MeshData>();
    return std::make_shared<const quarn_mesh::MeshData>(std::move(built->mesh));
}

} // namespace

std::array<float, 4> unpack_body_rotation(const quarn_core::PackedRotation& packed) {
    std::array<float, 4> q{};
    // 32767 maps to 1.0, so {0, 0, 0, 32767} unpacks to the identity. Normalising afterwards
    // removes the rounding of the packed form.
    for (std::size_t i = 0; i < 4; ++i)
        q[i] = static_cast<float>(packed[i]) / 32767.0f;
    return normalised_or_identity(q);
}

std::optional<BodyPose> interpolate_body_pose(const BodySnapshotPair& pair, std::uint64_t body_id,
                                              Clock::time_point now) {
    const auto c = pair.current.find(body_id);
    if (c == pair.current.end())
        return std::nullopt;
    const auto p = pair.previous.find(body_id);
    // A body that is only in the newer snapshot has nothing to blend from and appears at its
    // current pose.
    if (p == pair.previous.end())
        return c->second;
    const BodyPose& cur = c->second;
    const BodyPose& prev = p->second;
    double jump = 0;
    // The largest change on one axis decides, not the distance: 4 m on all three axes still
    // blends, while 6 m on one axis snaps to the current pose.
    for (std::size_t i = 0; i < 3; ++i)
        jump = std::max(jump, std::fabs(cur.position[i] - prev.position[i]));
    if (jump > kJumpAxisMetres)
        return cur;
    const double interval = std::chrono::duration<double>(pair.interval).count();
    // The cap holds the body at the current pose once the interval has passed, with no
    // extrapolation. With a 50 ms interval, 20 ms after publishing gives f = 0.4, so x going from
    // 10 to 11 is shown at 10.4. A zero interval also ends at 1, because std::min returns its
    // first argument when the second is NaN.
    const double f = std::min(1.0, seconds_since(pair.published_at, now) / interval);
    BodyPose out;
    for (std::size_t i = 0; i < 3; ++i)
        out.position[i] = prev.position[i] + f * (cur.position[i] - prev.position[i]);
    out.rotation = slerp(prev.rotation, cur.rotation, static_cast<float>(f));
    return out;
}

// Reads the replica by reference, so the caller must hold its mutex. The items carry their own
// copies and can be used after the lock is released.
std::vector<BodyFrameItem> collect_body_items(const quarn_replica::Replica& replica, const std::optional<BodySnapshotPair>& pair,
                                              const std::optional<std::array<double, 3>>& player,
                                              double render_tick, Clock::time_point now, const BodyMeshCache& cache) {
    std::vector<BodyFrameItem> items;
    const auto& volumes = replica.volumes();
    for (const auto& [body_id, ring] : replica.motion().body_motion()) {
        const auto volume = volumes.find(ring.volume_id);
        // Motion without a volume has nothing to mesh.
        if (volume == volumes.end())
            continue;
        const auto cached = cache.find(body_id);
        BodyFrameItem item;
        BodyInstance& inst = item.instance;
        inst.body_id = body_id;
        std::optional<BodyPose> fixed;
        if (pair)
            fixed = interpolate_body_pose(*pair, body_id, now);
        if (fixed) {
            inst.pose_mode = BodyPoseMode::Fixed;
            inst.pose = *fixed;
        } else {
            std::optional<quarn_replica::MotionTrack> track = replica.body_motion_snapshot(body_id);
            if (!track)
                continue;
            // A body not yet cached is sampled about a zero centre of mass in this pass.
            // build_body_instances then stores the real centre in the instance, so later sampling
            // in body_display_meshes uses it.
            const std::array<double, 3> com = cached != cache.end() ? cached->second.centre_of_mass
                                                                    : std::array<double, 3>{};
            const std::optional<quarn_replica::Pose> sampled = quarn_replica::MotionRing::sample(*track, render_tick, player, com);
            if (!sampled)
                continue;
            inst.pose.position = sampled->position;
            inst.pose.rotation = unpack_body_rotation(sampled->rotation);
            // Records whether a player position took part, so that body_display_meshes samples the
            // track in the same way.
            inst.pose_mode = player ? BodyPoseMode::SampledNearPlayer : BodyPoseMode::Sampled;
            if (player)
                inst.player_position = *player;
            // The tick and the clock time belong together: body_display_meshes advances the tick
            // by the time passed since estimated_at.
            inst.render_tick = render_tick;
            inst.estimated_at = now;
            inst.motion = std::move(*track);
        }
        const std::uint64_t stamp = volume->second.change_stamp();
        // The volume is copied only when its stamp differs from the meshed one. An item without a
        // volume tells build_body_instances to reuse the cached mesh.
        if (cached == cache.end() || cached->second.volume_stamp != stamp) {
            item.volume = volume->second;
            item.volume_stamp = stamp;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Works on copied items and the caller's cache alone, so the slow meshing needs no replica lock.
std::vector<BodyInstance> build_body_instances(std::vector<BodyFrameItem> items, BodyMeshCache& cache) {
    std::unordered_set<std::uint64_t> present;
    present.reserve(items.size());
    for (const BodyFrameItem& item : items)
        present.insert(item.instance.body_id);
    // Dropping absent bodies keeps the cache from growing. A body skipped for one pass loses its
    // entry too and is meshed again when it returns.
    std::erase_if(cache, [&present](const auto& entry) { return !present.contains(entry.first); });

    std::vector<BodyInstance> out;
    out.reserve(items.size());
    for (BodyFrameItem& item : items) {
        const std::uint64_t id = item.instance.body_id;
        if (item.volume) {
            // Taken from the same copy as the mesh, so the mesh, the centroid and the stamp
            // describe one state of the volume.
            const auto centroid = quarn_replica::solid_centroid(*item.volume);
            cache[id] = BodyMeshEntry{mesh_body(*item.volume), item.volume_stamp, centroid};
        }
        const auto entry = cache.find(id);
        // Does not happen when the items were collected with this same cache, since an item lacks
        // a volume only if its entry exists. It guards against a call with another cache.
        if (entry == cache.end())
            continue;
        item.instance.mesh = entry->second.mesh;
        item.instance.centre_of_mass = entry->second.centre_of_mass;
        out.push_back(std::move(item.instance));
    }
    return out;
}

std::vector<BodyInstance> body_worker_pass(InteractiveShared& shared, BodyMeshCache& cache, Clock::time_point now) {
    const std::optional<BodySnapshotPair> pair = shared.body_snapshots();
    std::vector<BodyFrameItem> items;
    // Without a replica the item list stays empty, which also empties the cache and publishes an
    // empty list.
    if (const auto* handle = shared.replica().get(); handle && *handle) {
        std::optional<std::array<double, 3>> player;
        if (const auto pose = shared.latest_pose())
            player = pose->state.position;
        net::SharedReplica& replica = **handle;
        // Covers the tick update and the collection as one step, so all bodies are sampled from
        // one state at one render tick. The lock ends with this block, before meshing begins.
        std::lock_guard lock(replica.mutex);
        const double render_tick = replica.replica.advance_server_tick(now);
        items = collect_body_items(replica.replica, pair, player, render_tick, now, cache);
    }
    return build_body_instances(std::move(items), cache);
}

void body_instance_worker(BodyListSender sender, std::shared_ptr<InteractiveShared> shared) {
    BodyMeshCache cache;
    for (;;) {
        std::vector<BodyInstance> list = body_worker_pass(*shared, cache, Clock::now());
        // The queue is practically unbounded, so a failed send means the receiver is gone. This is
        // how the thread ends.
        if (!sender.try_send(std::move(list)))
            return;
        // The pause comes on top of the time the pass took, so passes start more than 4 ms apart.
        std::this_thread::sleep_for(kPassPause);
    }
}

std::expected<BodyListReceiver, ClientRunError> spawn_body_instance_thread(std::shared_ptr<InteractiveShared> shared,
                                                                           std::shared_ptr<WorkerFault> fault) {
    // The window keeps only the newest list, so the queue is unbounded in practice.
    auto [sender, receiver] = quarn_core::make_channel<std::vector<BodyInstance>>(std::numeric_limits<std::size_t>::max());
    try {
        // The thread is detached and nobody joins it, so it shares ownership of the state it uses.
        // The lambda also keeps fault alive, because run_worker_body gets only a raw pointer.
        quarn_core::spawn_named("quarn-client-bodies",
                                [sender = std::move(sender), shared = std::move(shared),
                                 fault = std::move(fault)]() mutable {
                                    run_worker_body(fault.get(), "quarn-client-bodies", [&] {
                                        body_instance_worker(std::move(sender), std::move(shared));
                                    });
                                })
            .detach();
    } catch (const std::system_error& e) {
        return std::unexpected(ClientRunError::gpu(ThreadStartFailed{"spawning the body-instance thread", e.what()}));
    }
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(receiver);
}

std::string BodyInstanceStats::take_summary() {
    // The zero test also guards the division for the average age.
    std::string text = moving_draws == 0
                           ? std::string("net bodies: none moving")
                           : fmt::format("net bodies: {} moving draws, {} repeated poses, snapshot age {:.0f} ms "
                                         "(avg) / {:.0f} ms (max)",
                                         moving_draws, repeated_poses, age_sum_ms / static_cast<double>(moving_draws),
                                         age_max_ms);
    // Starts a new period for the counters. last_positions is kept, so a repeat across two
    // summaries is still noticed.
    moving_draws = 0;
    repeated_poses = 0;
    age_sum_ms = 0;
    age_max_ms = 0;
    return text;
}

BodyDisplayMeshes body_display_meshes(const std::vector<BodyInstance>& instances,
                                      const std::optional<BodySnapshotPair>& pair, Clock::time_point now,
                                      BodyInstanceStats& stats) {
    BodyDisplayMeshes out;
    out.meshes.reserve(instances.size());
    out.keep_ids.reserve(instances.size());
    for (const BodyInstance& inst : instances) {
        std::optional<BodyPose> pose;
        // The pair may be newer than the instance list, so it is asked first, even for bodies
        // whose stored pose was sampled.
        if (pair)
            pose = interpolate_body_pose(*pair, inst.body_id, now);
        if (!pose && inst.pose_mode == BodyPoseMode::Fixed)
            pose = inst.pose;
        if (!pose) {
            // Carries the tick forward to the present: render tick 100, 50 ms later at 20 Hz,
            // gives 101.
            const double t = inst.render_tick + seconds_since(inst.estimated_at, now) * inst.motion.tick_rate_hz;
            std::optional<std::array<double, 3>> player;
            if (inst.pose_mode == BodyPoseMode::SampledNearPlayer)
                player = inst.player_position;
            const std::optional<quarn_replica::Pose> sampled = quarn_replica::MotionRing::sample(inst.motion, t, player, inst.centre_of_mass);
            if (!sampled) {
                // If the track gives no sample for this tick, the body stays where the worker last
                // placed it.
                pose = inst.pose;
            } else {
                pose = BodyPose{unpack_body_rotation(sampled->rotation), sampled->position};
                const auto& newest = inst.motion.newest;
                if (newest && newest->resting == 0) {
                    const auto& v = newest->linear_velocity;
                    // Compares squared speed with 0.05 squared. Resting or very slow bodies repeat
                    // their poses naturally and would blur the counts.
                    if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 0.0025f) {
                        ++stats.moving_draws;
                        // How far the drawn tick is ahead of the newest motion record: tick 103
                        // against 100 at 20 Hz is 150 ms.
                        const double age = (t - static_cast<double>(newest->tick)) / inst.motion.tick_rate_hz * 1000.0;
                        stats.age_sum_ms += age;
                        if (age > stats.age_max_ms)
                            stats.age_max_ms = age;
                        const auto [slot, fresh] = stats.last_positions.try_emplace(inst.body_id, sampled->position);
                        if (!fresh) {
                            // Exact equality is intended: a moving body drawn twice at the same
                            // position counts as a repeat. The first sighting only stores the
                            // position.
                            if (slot->second == sampled->position)
                                ++stats.repeated_poses;
                            slot->second = sampled->position;
                        }
                    }
                }
            }
        }
        static const quarn_mesh::MeshData kNoMesh;
        const quarn_mesh::MeshData& mesh = inst.mesh ? *inst.mesh : kNoMesh;
        out.meshes.emplace_back(quarn_render::transform_mesh(mesh, pose_matrix(pose->rotation, pose->position)),
                                inst.body_id);
        // Added even for an empty mesh, so keep_ids names every body in the list.
        out.keep_ids.push_back(inst.body_id);
    }
    return out;
}

// Draws the upright box around the capsule, 0.6 wide and 1.8 high with feet at the centre of its
// base, as twelve thin bars.
std::vector<quarn_render::CubeInstance> capsule_outline_instances(const std::array<double, 3>& feet,
                                                                  std::uint32_t material) {
    constexpr float kBar = 0.0125f;
    const float x0 = static_cast<float>(feet[0]) - 0.3f, x1 = static_cast<float>(feet[0]) + 0.3f;
    const float y0 = static_cast<float>(feet[1]), y1 = static_cast<float>(feet[1]) + 1.8f;
    const float z0 = static_cast<float>(feet[2]) - 0.3f, z1 = static_cast<float>(feet[2]) + 0.3f;
    const std::array<std::array<float, 2>, 4> corners{{{x0, z0}, {x1, z0}, {x1, z1}, {x0, z1}}};
    std::vector<quarn_render::CubeInstance> out;
    out.reserve(12);
    const auto bar = [&](std::array<float, 3> a, std::array<float, 3> b) {
        quarn_render::CubeInstance c;
        // Finds the axis on which the bar runs, as the one where its ends differ most.
        std::size_t along = 0;
        for (std::size_t i = 1; i < 3; ++i)
            if (std::fabs(a[i] - b[i]) > std::fabs(a[along] - b[along]))
                along = i;
        for (std::size_t i = 0; i < 3; ++i) {
            c.offset[i] = (a[i] + b[i]) * 0.5f;
            c.size[i] = kBar;
        }
        // The extra thickness makes bars overlap at the corners and close the outline: an upright
        // of 1.8 gets a length of 1.8125.
        c.size[along] = std::fabs(a[along] - b[along]) + kBar;
        c.material = material;
        c.rotation = kIdentityRotation;
        out.push_back(c);
    };
    // Each corner adds a bottom edge, a top edge and an upright, which gives the twelve bars
    // reserved above.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = corners[i];
        const auto& b = corners[(i + 1) % 4];
        bar({a[0], y0, a[1]}, {b[0], y0, b[1]});
        bar({a[0], y1, a[1]}, {b[0], y1, b[1]});
        bar({a[0], y0, a[1]}, {a[0], y1, a[1]});
    }
    return out;
}

} // namespace quarn_client::window
