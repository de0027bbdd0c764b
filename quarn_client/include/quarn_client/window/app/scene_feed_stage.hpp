#pragma once
// The frame's feeds into the renderer's scene: the terrain-rebuild and body-instance workers with
// their bookkeeping, the meshes waiting for upload, the lighting results of the rebuild, and what
// the frame last read of the replica for the scene (creatures, world items and their flames, the
// other players, the player's health). The workers report their first failure to one fault,
// which the foliage worker the renderer starts shares.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/bodies.hpp>
#include <quarn_client/window/camera.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/hud/hud_stats.hpp>
#include <quarn_client/window/render/renderer.hpp>
#include <quarn_client/window/bridge/terrain_mesh.hpp>
#include <quarn_client/window/bridge/worker_fault.hpp>
#include <quarn_client/window/world_item_cubes.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_client::window::app {

struct InteractiveContent;
struct RenderMaterials;

/// The rebuild bookkeeping of the frame.
struct RebuildState {
    bool forced = false;
    std::optional<InteractiveClock::time_point> last_request;
    std::optional<std::uint64_t> last_stamp;
    std::optional<std::array<double, 3>> centre;
    std::vector<quarn_render::TerrainChunkMesh> pending_updated;
    std::vector<quarn_voxel::BrickCoord> pending_removed;
    std::vector<quarn_voxel::BrickCoord> pending_lod_only;
    std::vector<quarn_render::CubeInstance> glow_cubes;
    std::optional<quarn_render::OccupancyCache> occupancy;
    bool skylight_dirty = false;
    float last_rebuild_ms = 0;
    std::size_t updated_chunks = 0;
};

/// Whether a rebuild request goes out: none in flight and a viewer, and a move of at least 1 m
/// from the centre (or no centre), 0.5 s since the last request (or none yet), a new stamp, or a
/// forced rebuild.
bool rebuild_due(bool in_flight, const std::optional<std::array<double, 3>>& viewer, const RebuildState& state,
                 std::optional<std::uint64_t> stamp, InteractiveClock::time_point now);

/// The sky-occupancy figures of a lighting batch's fill; a skipped fill (all zero) keeps the last.
void keep_sky_occupancy(hud::HudStats& stats, const OccupancyStats& fill);

/// What the scene feed last read from the replica; a frame that finds its lock busy keeps it.
struct SceneRead {
    std::optional<quarn_protocol::PlayerHealth> player_health;
    std::vector<quarn_render::CubeInstance> creature_cubes;
    std::vector<quarn_render::CubeInstance> item_cubes;
    /// One light per burning fire of `item_cubes`.
    std::vector<quarn_render::PointLight> flame_lights;
    /// The other players of the last frame that read them.
    std::vector<PlayerBodySample> remote_players;
};

/// Who looks at the scene the feed samples, and with what.
struct SceneViewer {
    const CameraState& camera;
    /// Its aspect is asked only when creatures are sampled: on X11 a size is a round trip.
    const Window& window;
    /// Seconds since the application started (the flames' clock).
    float since_start_s = 0;
    const InteractiveContent& content;
    const RenderMaterials& materials;
};

class SceneFeedStage {
public:
    /// Starts the rebuild worker with `config` and the body-instance worker, both reporting to
    /// this stage's fault. Errors: a worker thread that cannot start.
    std::expected<void, ClientRunError> start(const std::shared_ptr<InteractiveShared>& shared,
                                              TerrainRebuildConfig config);
    /// A rebuild worker of the caller's making in place of the started one.
    void attach_rebuild_worker(TerrainRebuildHandle worker) { m_rebuild_worker.emplace(std::move(worker)); }
    const std::optional<TerrainRebuildHandle>& rebuild_worker() const { return m_rebuild_worker; }
    /// The first failure of the rebuild, bodies or foliage worker.
    const std::shared_ptr<WorkerFault>& worker_fault() const { return m_fault; }

    // --- Stage 12: the workers drained and asked.
    /// Every waiting batch: terrain batches queue their meshes and move the centre, lighting
    /// batches bring the glow cubes, the occupancy and its figures into `stats`.
    void drain_terrain_batches(hud::HudStats& stats);
    /// Sends a request to the viewer when one is due (`rebuild_due`).
    void request_rebuild(InteractiveClock::time_point at, const std::optional<std::array<double, 3>>& viewer,
                         std::optional<std::uint64_t> stamp);
    /// Keeps the newest body list; false once the worker has ended, and the lists are dropped.
    bool drain_body_lists();
    /// Once uploaded, or without a renderer, the meshes waiting for upload are dropped.
    void drop_pending_uploads();

    // --- Stage 13: the scene fed.
    /// The meshes waiting for upload, which the frame hands the renderer in one batch; they stay
    /// until a frame was drawn with them.
    TerrainBatch pending_terrain() const;
    /// One try of the replica's lock: the viewer's block for its weather, the health, the snow
    /// keys and terrain copy the frame's inputs lack, the creatures, the world items with their
    /// flames, and the other players, whose bodies join `cubes`.
    void read_replica(InteractiveClock::time_point at, InteractiveShared& shared, KeptInputs& inputs,
                      const SceneViewer& viewer, std::vector<quarn_render::CubeInstance>& cubes);
    /// The creatures, world items and glow cubes join the frame's cubes.
    void append_scene_cubes(std::vector<quarn_render::CubeInstance>& cubes) const;
    /// The skylight waits for its first occupancy cache.
    const std::optional<quarn_render::OccupancyCache>& occupancy() const { return m_rebuild.occupancy; }
    bool skylight_dirty() const { return m_rebuild.skylight_dirty; }
    void skylight_applied() { m_rebuild.skylight_dirty = false; }
    const std::vector<quarn_render::CubeInstance>& glow_cubes() const { return m_rebuild.glow_cubes; }

    // --- Stage 15: the bodies posed at `at`.
    BodyDisplayMeshes body_meshes(const std::optional<BodySnapshotPair>& pair, InteractiveClock::time_point at);
    /// The body counters' summary since the last one.
    std::string take_body_summary() { return m_body_stats.take_summary(); }

    // --- What moves the rebuild.
    const RebuildState& rebuild() const { return m_rebuild; }
    /// The next request goes out whatever the distance and time.
    void force_rebuild() { m_rebuild.forced = true; }
    /// The viewer jumped (flight, recentring, a tour pose): the next request goes out.
    void forget_centre() { m_rebuild.centre.reset(); }
    /// The centre a terrain batch was built around.
    void set_centre(std::array<double, 3> centre) { m_rebuild.centre = centre; }
    /// A terrain edit the worker carves before the server's answer; false without a worker.
    bool note_edit(const RecentEdit& edit);
    /// Stage 22: a new world keeps no centre and no bodies.
    void world_reset();

    const SceneRead& last_read() const { return m_read; }
    /// The record the stages after the feed read, writable so a caller can stand in for the replica.
    SceneRead& last_read() { return m_read; }

private:
    RebuildState m_rebuild;
    /// Present once the worker has started.
    std::optional<TerrainRebuildHandle> m_rebuild_worker;
    std::optional<BodyListReceiver> m_body_lists;
    std::vector<BodyInstance> m_body_instances;
    BodyInstanceStats m_body_stats;
    std::shared_ptr<WorkerFault> m_fault = std::make_shared<WorkerFault>();
    SceneRead m_read;
    std::vector<FlameRun> m_flame_runs;
};

} // namespace quarn_client::window::app
