#pragma once
// The replicated bodies for the window: a worker thread copies their motion and volumes out of
// the replica, meshes a body only when its volume changed and sends the whole list about every
// 4 ms; the window poses each shared mesh at the frame's time.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_replica/replica_motion.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/bridge/worker_fault.hpp>
#include <quarn_core/channel.hpp>
#include <quarn_mesh/mesh.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/scene_vertex.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_replica {
class Replica;
}

namespace quarn_client::window {

/// A unit rotation (x, y, z, w) and a world position in metres.
using BodyPose = BodySnapshot;
/// A body's mesh in its volume's local frame, shared and never changed once built.
using BodyMesh = std::shared_ptr<const quarn_mesh::MeshData>;

enum class BodyPoseMode : std::uint64_t {
    /// Sample `motion` without a player position.
    Sampled = 0,
    /// Sample `motion` blended near `player_position`.
    SampledNearPlayer = 1,
    /// The fixed pose from the local physics snapshots.
    Fixed = 2,
};

struct BodyInstance {
    BodyPoseMode pose_mode = BodyPoseMode::Sampled;
    std::array<double, 3> player_position{};
    /// The ring with the replica's delay, extrapolation and rate in ticks.
    quarn_replica::MotionTrack motion;
    InteractiveClock::time_point estimated_at{};
    double render_tick = 0;
    BodyMesh mesh;
    std::uint64_t body_id = 0;
    std::array<double, 3> centre_of_mass{};
    /// Final in the fixed mode, the fallback of the others.
    BodyPose pose;
};

struct BodyMeshEntry {
    BodyMesh mesh;
    std::uint64_t volume_stamp = 0;
    std::array<double, 3> centre_of_mass{};
};

/// Owned by the worker: one mesh per body until its volume's change stamp moves.
using BodyMeshCache = std::unordered_map<std::uint64_t, BodyMeshEntry>;

/// What one body contributes to a pass, copied under the replica lock.
struct BodyFrameItem {
    BodyInstance instance;
    /// A copy (bricks shared) when the cached mesh is stale or missing.
    std::optional<quarn_voxel::Volume> volume;
    std::uint64_t volume_stamp = 0;
};

/// The body's pose between the two latest local physics snapshots at `now`; `current` alone when
/// the body is new or jumped more than 5 m along an axis; none when `current` lacks it.
std::optional<BodyPose> interpolate_body_pose(const BodySnapshotPair& pair, std::uint64_t body_id,
                                              InteractiveClock::time_point now);

/// Each component divided by 32767, then normalised; identity when the length is at most
/// 1.1920929e-7 or not finite.
std::array<float, 4> unpack_body_rotation(const quarn_core::PackedRotation& packed);

/// The items of every body with a volume and a pose, in ascending body id; the caller holds the
/// replica lock.
std::vector<BodyFrameItem> collect_body_items(const quarn_replica::Replica& replica, const std::optional<BodySnapshotPair>& pair,
                                              const std::optional<std::array<double, 3>>& player,
                                              double render_tick, InteractiveClock::time_point now,
                                              const BodyMeshCache& cache);

/// Drops the cache entries of bodies not in `items`, meshes the volumes that came along and emits
/// one instance per item in order. No lock is held.
std::vector<BodyInstance> build_body_instances(std::vector<BodyFrameItem> items, BodyMeshCache& cache);

/// One pass of the worker at `now`: the pair, the player position and the replica copies, each
/// under its own lock, then the instances.
std::vector<BodyInstance> body_worker_pass(InteractiveShared& shared, BodyMeshCache& cache,
                                           InteractiveClock::time_point now);

using BodyListSender = quarn_core::Sender<std::vector<BodyInstance>>;
using BodyListReceiver = quarn_core::Receiver<std::vector<BodyInstance>>;

/// Runs passes 4 ms apart until a send fails.
void body_instance_worker(BodyListSender sender, std::shared_ptr<InteractiveShared> shared);

/// Starts the detached thread "quarn-client-bodies"; its failure goes to `fault` (when given).
/// Error: the GPU variant, "spawning the body-instance thread: " and the system's text.
std::expected<BodyListReceiver, ClientRunError> spawn_body_instance_thread(std::shared_ptr<InteractiveShared> shared,
                                                                           std::shared_ptr<WorkerFault> fault = {});

/// The window's counters of bodies drawn from moving server samples.
struct BodyInstanceStats {
    std::unordered_map<std::uint64_t, std::array<double, 3>> last_positions;
    std::uint64_t moving_draws = 0;
    std::uint64_t repeated_poses = 0;
    double age_sum_ms = 0;
    double age_max_ms = 0;

    /// "net bodies: none moving" or the counts with the average and largest sample age; resets
    /// everything but the last positions.
    std::string take_summary();
};

struct BodyDisplayMeshes {
    std::vector<std::pair<quarn_render::SceneMesh, std::uint64_t>> meshes;
    std::vector<std::uint64_t> keep_ids;
};

/// Every instance's mesh posed at `now`: by the window's snapshot pair when it knows the body,
/// else the fixed pose, else the motion sampled at the advanced render tick (counted in `stats`
/// when the newest sample moves).
BodyDisplayMeshes body_display_meshes(const std::vector<BodyInstance>& instances,
                                      const std::optional<BodySnapshotPair>& pair, InteractiveClock::time_point now,
                                      BodyInstanceStats& stats);

/// The 12 edges of the player's 0.6 × 1.8 × 0.6 m collision box above the feet, as 0.0125 m bars.
std::vector<quarn_render::CubeInstance> capsule_outline_instances(const std::array<double, 3>& feet,
                                                                  std::uint32_t material);

} // namespace quarn_client::window
