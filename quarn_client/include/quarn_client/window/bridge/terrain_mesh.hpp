#pragma once
// The terrain-rebuild worker "quarn-client-rebuild": per request it copies the replica's terrain,
// overlays the player's recent cuts, re-meshes only the bricks whose inputs changed (nearest
// first, in batches of 4), then sends the glow cubes and the occupancy cache.
//
// A request that finds no replica handle or no terrain volume (before the first baseline) is
// answered with one completing terrain batch with empty lists and the request's viewer, and no
// lighting batch, so the window's in-flight mark clears.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/bridge/terrain_lod.hpp>
#include <quarn_client/window/bridge/terrain_view.hpp>
#include <quarn_client/window/bridge/worker_fault.hpp>
#include <quarn_core/channel.hpp>

namespace quarn_client::window {

inline constexpr const char* kTerrainMeshLogTarget = "quarn_client::terrain_mesh";
/// Meshes per intermediate batch.
inline constexpr std::size_t kRebuildFlushMeshes = 4;

using RebuildClock = std::function<InteractiveClock::time_point()>;

/// The three lists of the final terrain batch of a pass.
struct RebuildLists {
    std::vector<quarn_render::TerrainChunkMesh> updated;
    std::vector<BrickCoord> removed;
    std::vector<BrickCoord> lod_only;
};

/// What a pass needs besides the volume and its caches.
struct RebuildContext {
    InteractiveClock::time_point mesh_start;
    quarn_core::Sender<TerrainMeshBatch>& batches;
    RebuildRequest request;
    /// The change stamp read with the volume.
    std::uint64_t change_stamp = 0;
    /// The replica's change stamp when its lock can be taken without waiting, else none.
    std::function<std::optional<std::uint64_t>()> try_read_stamp;
    RebuildClock clock;
    bool lod_off = false;
    /// The mesher's buffers, reused from brick to brick.
    quarn_mesh::MeshBuild& scratch;
};

/// One pass over the bricks in view: meshes what changed, sends the intermediate batches, evicts
/// the bricks that left the view and returns the final batch's lists (sorted by z, y, x).
RebuildLists rebuild_incremental_chunks(const Volume& volume, const std::array<double, 3>& viewer,
                                        ChunkMeshCache& cache, const BrickSet& edited, RebuildContext& ctx);

/// Settings fixed at spawn.
struct TerrainRebuildConfig {
    /// Missing bricks read as open space in the occupancy cache.
    bool unknown_as_open = true;
    /// Per material id, non-zero where the material glows.
    std::vector<std::uint8_t> emissive;
    LightingQualityView quality;
    RebuildClock clock = [] { return InteractiveClock::now(); };
    bool lod_off = terrain_lod_disabled();
    /// Where a failure of the worker goes; none: it is only logged.
    std::shared_ptr<WorkerFault> fault;
};

/// A thread joined when the handle goes, after the channel ends declared after it.
class JoinedThread {
public:
    JoinedThread() = default;
    explicit JoinedThread(std::thread t) : m_thread(std::move(t)) {}
    JoinedThread(JoinedThread&&) noexcept = default;
    JoinedThread& operator=(JoinedThread&& other) noexcept {
        join();
        m_thread = std::move(other.m_thread);
        return *this;
    }
    ~JoinedThread() { join(); }
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

/// The window's side of the worker. The thread is declared first so that it is joined last,
/// once the channel ends have gone and the worker has seen them close.
struct TerrainRebuildHandle {
    JoinedThread thread;
    quarn_core::Sender<RebuildRequest> requests;
    quarn_core::Receiver<TerrainMeshBatch> batches;
    std::shared_ptr<RecentEdits> edits;
    bool request_in_flight = false;
};

/// Starts "quarn-client-rebuild". Errors: `ClientRunError::Gpu` "spawning the terrain-rebuild
/// thread: {os error}" when the thread cannot start.
std::expected<TerrainRebuildHandle, ClientRunError> spawn_terrain_rebuild_thread(
    std::shared_ptr<InteractiveShared> shared, TerrainRebuildConfig config);

} // namespace quarn_client::window
