/*
 * Keeps terrain meshes in step with the replica on a worker thread. For a request, the worker
 * copies the terrain under the replica's lock, carves recent edits into the copy, rebuilds and
 * sends the meshes that are out of date, and then sends a second batch with glow cubes and
 * occupancy. A rebuild plans the levels of the whole view before it meshes anything, then walks
 * the bricks nearest first. The mesh cache, the occupancy state and the scratch buffers carry over
 * from one request to the next, and requests and batches travel through two channels.
 */
#include <quarn_client/window/bridge/terrain_mesh.hpp>

#include <algorithm>
#include <compare>
#include <span>
#include <system_error>

#include <quarn_client/window/nearest_brick_first.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_client/window/bridge/occupancy_fill.hpp>
#include <quarn_client/window/bridge/terrain_carve.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>
#include <quarn_core/thread.hpp>
#include <quarn_render/mesh_transform.hpp>

namespace quarn_client::window {

namespace {

using quarn_core::log::kv;

bool zyx_less(const BrickCoord& a, const BrickCoord& b) {
    if (a.z != b.z)
        return a.z < b.z;
    if (a.y != b.y)
        return a.y < b.y;
    return a.x < b.x;
}

// The square distance of nearest_brick_first, computed once per brick instead of per comparison.
double brick_distance_sq(const std::array<double, 3>& viewer, const BrickCoord& k) {
    // Bricks are 8 m wide and the added half moves to the centre: k.x = 2 with the viewer at x = 5
    // gives 2.5 * 8 - 5 = 15 m.
    const double dx = (static_cast<double>(k.x) + 0.5) * 8.0 - viewer[0];
    const double dy = (static_cast<double>(k.y) + 0.5) * 8.0 - viewer[1];
    const double dz = (static_cast<double>(k.z) + 0.5) * 8.0 - viewer[2];
    return dx * dx + dy * dy + dz * dz;
}

// The order of nearest_brick_first (a total order, so the result is the same list).
void sort_nearest_first(std::vector<BrickCoord>& view, const std::array<double, 3>& viewer) {
    struct Keyed {
        double distance_sq;
        BrickCoord brick;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(view.size());
    for (const BrickCoord& b : view)
        keyed.push_back({brick_distance_sq(viewer, b), b});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // strong_order ranks NaN distances too, where a plain < would break the ordering std::sort
        // requires. Equal distances fall back to the canonical order of the bricks.
        const auto order = std::strong_order(a.distance_sq, b.distance_sq);
        if (order != 0)
            return order < 0;
        return quarn_voxel::canonical_less(a.brick, b.brick);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        view[i] = keyed[i].brick;
}

// The sorted view list of the last pass on this thread, valid until the next call: the same
// bricks seen from the same point and distance sort the same, so only a changed list is sorted.
const std::vector<BrickCoord>& sorted_view(const Volume& volume, const std::array<double, 3>& viewer) {
    struct Last {
        bool valid = false;
        std::array<double, 3> viewer{};
        float distance = 0;
        std::vector<BrickCoord> listed;
        std::vector<BrickCoord> view;
    };
    thread_local Last last;
    const float distance = view_distance();
    std::vector<BrickCoord> listed = bricks_within_view(volume, viewer, distance);
    // A NaN in the viewer compares unequal to itself, so such a view is sorted afresh on each
    // call.
    if (last.valid && last.viewer == viewer && last.distance == distance && last.listed == listed)
        return last.view;
    last.view = listed;
    sort_nearest_first(last.view, viewer);
    last.listed = std::move(listed);
    last.viewer = viewer;
    last.distance = distance;
    last.valid = true;
    return last.view;
}

// The plan's levels in a box around the view list, so that a brick's level and its six
// neighbours' are array reads rather than hash look-ups.
class PlanGrid {
public:
    // Marks a brick that is not in the view; the value lies far above the levels lod_for_distance
    // gives.
    static constexpr std::uint8_t kNone = 0xFF;

    // `levels[i]` is the level of `view[i]`.
    PlanGrid(std::span<const BrickCoord> view, std::span<const std::uint8_t> levels) {
        if (view.empty())
            return;
        m_lo = m_hi = view.front();
        for (const BrickCoord& b : view) {
            m_lo = {std::min(m_lo.x, b.x), std::min(m_lo.y, b.y), std::min(m_lo.z, b.z)};
            m_hi = {std::max(m_hi.x, b.x), std::max(m_hi.y, b.y), std::max(m_hi.z, b.z)};
        }
        // Both ends of the box belong to it, hence the + 1: bricks 3 to 5 make a width of 3.
        m_nx = static_cast<std::size_t>(m_hi.x - m_lo.x + 1);
        m_ny = static_cast<std::size_t>(m_hi.y - m_lo.y + 1);
        m_levels.assign(m_nx * m_ny * static_cast<std::size_t>(m_hi.z - m_lo.z + 1), kNone);
        for (std::size_t i = 0; i < view.size(); ++i)
            m_levels[index(view[i])] = levels[i];
    }

    std::uint8_t level(const BrickCoord& b) const { return inside(b) ? m_levels[index(b)] : kNone; }

    // The bits of neighbour_mismatch_mask.
    std::uint8_t mismatch_mask(const BrickCoord& b, std::uint8_t own) const {
        return neighbour_mismatch_mask_by(b, own, [this](const BrickCoord& n) { return level(n); });
    }

private:
    bool inside(const BrickCoord& b) const {
        return !m_levels.empty() && b.x >= m_lo.x && b.x <= m_hi.x && b.y >= m_lo.y && b.y <= m_hi.y &&
               b.z >= m_lo.z && b.z <= m_hi.z;
    }
    std::size_t index(const BrickCoord& b) const {
        // x runs fastest, then y, then z: with m_nx = 3 and m_ny = 2, the brick one step from m_lo
        // on each axis is at 1 + 3 * (1 + 2 * 1) = 10. Callers check inside() first or pass a
        // brick of the view, since a brick outside the box would give a wrong index.
        return static_cast<std::size_t>(b.x - m_lo.x) +
               m_nx * (static_cast<std::size_t>(b.y - m_lo.y) + m_ny * static_cast<std::size_t>(b.z - m_lo.z));
    }

    BrickCoord m_lo{}, m_hi{};
    std::size_t m_nx = 0, m_ny = 0;
    std::vector<std::uint8_t> m_levels;
};

TerrainMeshBatch terrain_batch(RebuildLists lists, const RebuildRequest& request, std::chrono::nanoseconds elapsed,
                               bool completes) {
    TerrainMeshBatch batch;
    batch.updated = std::move(lists.updated);
    batch.removed = std::move(lists.removed);
    batch.lod_only = std::move(lists.lod_only);
    batch.mesh_time = elapsed;
    batch.lighting_time = elapsed;
    batch.viewer = request.viewer;
    batch.terrain = true;
    batch.completes_request = completes;
    return batch;
}

// Everything the worker keeps across requests.
struct RebuildWorker {
    std::shared_ptr<InteractiveShared> shared;
    std::shared_ptr<RecentEdits> edits;
    TerrainRebuildConfig config;
    quarn_core::Receiver<RebuildRequest> requests;
    quarn_core::Sender<TerrainMeshBatch> batches;
    ChunkMeshCache cache;
    GlowCubeCache glow;
    OccupancyState occupancy;
    quarn_mesh::MeshBuild scratch;

    // Reads the replica's stamp without waiting for its lock. A busy lock gives nullopt, which the
    // rebuild takes as no news and carries on.
    std::optional<std::uint64_t> try_read_stamp() const {
        const auto* handle = shared->replica().get();
        if (handle == nullptr || !*handle)
            return std::nullopt;
        std::unique_lock lock((*handle)->mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return (*handle)->replica.change_stamp();
    }

    // False when the window has gone.
    bool answer(const RebuildRequest& request) {
        const auto* handle = shared->replica().get();
        std::optional<Volume> volume;
        std::uint64_t stamp = 0;
        if (handle != nullptr && *handle) {
            // The lock covers just the copy and its stamp, so meshing does not hold up the
            // replica, and the stamp belongs to exactly the state that was copied.
            std::lock_guard lock((*handle)->mutex);
            if (const Volume* terrain = (*handle)->replica.terrain_volume()) {
                volume.emplace(*terrain);
                stamp = (*handle)->replica.change_stamp();
            }
        }
        // With no terrain to mesh, an empty batch still marks the request as complete.
        if (!volume)
            return batches.try_send(terrain_batch({}, request, {}, true)).has_value();

        // One reading of the clock serves both the carving and the pruning, so the two judge the
        // age of an edit at the same instant.
        std::vector<RecentEdit> notes = edits->snapshot();
        const auto now = config.clock();
        const BrickSet edited = carve_recent_edits(*volume, notes, now);
        edits->prune(now);

        RebuildContext ctx{config.clock(), batches, request, stamp, [this] { return try_read_stamp(); },
                           config.clock, config.lod_off, scratch};
        RebuildLists lists = rebuild_incremental_chunks(*volume, request.viewer, cache, edited, ctx);
        // The terrain goes out before glow cubes and occupancy are worked out, so the meshes do
        // not wait for them.
        if (!batches.try_send(terrain_batch(std::move(lists), request, config.clock() - ctx.mesh_start, true)))
            return false;

        TerrainMeshBatch lighting;
        lighting.glow_cubes = terrain_glow_cubes(glow, *volume, request.viewer, config.emissive, edited);
        OccupancyStep step = run_occupancy_step(*volume, request.viewer, occupancy, edited.empty(), stamp,
                                                config.quality.load(), config.unknown_as_open, config.clock());
        lighting.occupancy = std::move(step.cache);
        lighting.lighting_time = step.duration;
        lighting.occupancy_stats = step.stats;
        lighting.viewer = request.viewer;
        return batches.try_send(std::move(lighting)).has_value();
    }

    void run() {
        occupancy.last_send = config.clock();
        for (;;) {
            auto request = requests.recv(std::chrono::hours(1));
            if (!request) {
                if (request.error() == quarn_core::RecvError::Closed)
                    return;
                // A wait that merely timed out starts again; the loop ends on a closed request
                // channel or when answer() could not send.
                continue;
            }
            if (!answer(*request))
                return;
        }
    }
};

} // namespace

// Brings the meshes of the view up to date in four steps: find the cached entries, plan the
// levels, rebuild what differs, evict what left the view. Full portions go out through
// `ctx.batches` on the way; the returned lists hold what came after the last portion, so the
// caller has to send them too.
RebuildLists rebuild_incremental_chunks(const Volume& volume, const std::array<double, 3>& viewer,
                                        ChunkMeshCache& cache, const BrickSet& edited, RebuildContext& ctx) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<BrickCoord>& view = sorted_view(volume, viewer);
    // Stamps name volume states whichever cache asks, so one log per thread serves them all.
    thread_local BrickChangeLog change_log;
    // Lists what moved since the last pass on this thread. An entry verified in that pass is
    // checked against this list alone; one the pass did not reach falls back to its whole read
    // set.
    const BrickChanges& changes = change_log.advance(volume);

    // One cache search per brick serves the plan and the pass.
    thread_local std::vector<ChunkMeshEntry*> entries;
    thread_local std::vector<std::uint8_t> planned;
    entries.resize(view.size());
    planned.resize(view.size());
    // Equals the number of cache entries whose brick is in the view. Each erase and emplace in the
    // mesh loop must keep it right, because the eviction stops by it.
    std::size_t cached_in_view = 0;
    for (std::size_t i = 0; i < view.size(); ++i) {
        const auto found = cache.find(view[i]);
        // These pointers are still used after the mesh loop has added and erased other entries, so
        // the cache must keep its elements in place.
        entries[i] = found == cache.end() ? nullptr : &found->second;
        cached_in_view += entries[i] != nullptr;
    }
    // Edited bricks gather around the cuts: a box around them answers most bricks without a hash.
    BrickCoord edited_lo{}, edited_hi{};
    if (!edited.empty()) {
        edited_lo = edited_hi = *edited.begin();
        for (const BrickCoord& e : edited) {
            edited_lo = {std::min(edited_lo.x, e.x), std::min(edited_lo.y, e.y), std::min(edited_lo.z, e.z)};
            edited_hi = {std::max(edited_hi.x, e.x), std::max(edited_hi.y, e.y), std::max(edited_hi.z, e.z)};
        }
    }
    const auto is_edited_brick = [&](const BrickCoord& b) {
        return !edited.empty() && b.x >= edited_lo.x && b.x <= edited_hi.x && b.y >= edited_lo.y &&
               b.y <= edited_hi.y && b.z >= edited_lo.z && b.z <= edited_hi.z && edited.contains(b);
    };
    // Spent in view order, so the nearest bricks change level first and farther ones may have to
    // wait for a later pass.
    int budget = kLodChangeBudget;
    // An edited brick is planned at level 0 whatever else holds; the others are planned against an
    // empty edited set, which they are not in either way.
    const BrickSet none;
    const LodInputs lod{viewer, none, cache, volume, ctx.lod_off, &changes};
    for (std::size_t i = 0; i < view.size(); ++i)
        planned[i] = is_edited_brick(view[i]) ? 0 : choose_chunk_lod(view[i], lod, entries[i], budget);
    // A mask depends on the neighbours' levels, so the whole plan must stand before the first mesh
    // is built.
    const PlanGrid levels(view, planned);

    RebuildLists lists;
    for (std::size_t i = 0; i < view.size(); ++i) {
        const BrickCoord& b = view[i];
        const bool is_edited = is_edited_brick(b);
        const std::uint8_t level = planned[i];
        const std::uint8_t mask = levels.mismatch_mask(b, level);
        ChunkMeshEntry* entry = entries[i];
        const bool current = !is_edited && entry != nullptr && entry_current(*entry, volume, changes);
        // The fresh stamp lets the next pass check this entry against its change list instead of
        // the whole read set.
        if (current)
            entry->verified_stamp = volume.change_stamp();
        // A brick whose terrain and level are unchanged can still need a new mesh, because a
        // neighbour that went from level 0 to 1 can change its mask.
        if (current && entry->level == level && entry->mask == mask)
            continue;
        // The mesher is given 1, 2 or 4 for levels 0, 1 and 2. When it returns false, the brick
        // goes into none of the lists and its cache entry keeps the old mesh.
        if (!quarn_mesh::build_brick_mesh_into(ctx.scratch, volume, b, 1 << level, mask, 0, 0))
            continue;
        // Has to be read before the swap below, after which `entry->mesh` holds the new mesh.
        const bool had_triangles = entry != nullptr && !entry->mesh.mesh.indices.empty();
        const bool has_triangles = !ctx.scratch.mesh.indices.empty();
        if (has_triangles) {
            // The batch takes vertices and indices of its own, because the scratch mesh may go
            // into the cache below.
            quarn_render::SceneMesh placed = quarn_render::transform_mesh(ctx.scratch.mesh, quarn_render::kIdentity);
            lists.updated.push_back({{b.x, b.y, b.z}, std::move(placed.vertices), std::move(placed.indices)});
            // Here the terrain read by the mesh is the same, and just the level or the mask
            // differs.
            if (current)
                lists.lod_only.push_back(b);
        } else if (is_edited || had_triangles) {
            // An edited brick keeps no cache entry that could tell whether its last mesh had
            // triangles, so its removal is sent in either case.
            lists.removed.push_back(b);
        }
        if (is_edited) {
            // A mesh with carved edits is not cached, so the brick is built again in each pass
            // while it is edited, and once more after the edit has gone. erase returns 0 or 1,
            // which keeps the count right.
            cached_in_view -= cache.erase(b);
        } else if (entry != nullptr) {
            // The old buffers go back to the mesher.
            std::swap(entry->mesh, ctx.scratch);
            entry->level = level;
            entry->mask = mask;
            entry->verified_stamp = volume.change_stamp();
            // The box must follow the new read set, or a later check could pass over a change
            // inside it.
            entry->read_box = read_set_box(entry->mesh.read_set);
        } else {
            // Taken before the move: a braced list is initialised from left to right, so the read
            // set would already be gone by the time the last member is reached.
            const auto read_box = read_set_box(ctx.scratch.read_set);
            cache.emplace(b, ChunkMeshEntry{std::move(ctx.scratch), level, mask, volume.change_stamp(), read_box});
            // The moved-from build is replaced by an empty one, so the next brick does not start
            // from leftovers.
            ctx.scratch = {};
            ++cached_in_view;
        }
        // Sending in portions lets near meshes arrive while far ones are still being built. The
        // exchange leaves the lists empty, so the final batch does not repeat what was sent here.
        if (has_triangles && lists.updated.size() == kRebuildFlushMeshes) {
            // A failed intermediate send is dropped; the final send finds out whether the window went.
            (void)ctx.batches.try_send(
                terrain_batch(std::exchange(lists, {}), ctx.request, ctx.clock() - ctx.mesh_start, false));
            const auto stamp = ctx.try_read_stamp ? ctx.try_read_stamp() : std::nullopt;
            // Once the replica has moved on from the copied state, the pass stops early. Bricks it
            // did not reach keep their entries and old stamps for a later pass to check; an
            // unknown stamp does not stop it.
            if (stamp && *stamp != ctx.change_stamp)
                break;
        }
    }

    // The plan holds exactly the bricks of the view list; a cache holding only those has nothing
    // to evict.
    for (auto it = cache.begin(); cache.size() != cached_in_view && it != cache.end();) {
        // Each erase brings the cache size closer to the count: with 120 entries, 117 of them in
        // view, the loop ends right after the third eviction.
        if (levels.level(it->first) != PlanGrid::kNone) {
            ++it;
        } else {
            lists.removed.push_back(it->first);
            it = cache.erase(it);
        }
    }
    // The walk order depends on the viewer, the key order does not. Just the lists returned here
    // are sorted; the portions flushed earlier went out as they were built.
    std::sort(lists.updated.begin(), lists.updated.end(),
              [](const quarn_render::TerrainChunkMesh& a, const quarn_render::TerrainChunkMesh& b) {
                  return zyx_less({a.key[0], a.key[1], a.key[2]}, {b.key[0], b.key[1], b.key[2]});
              });
    std::sort(lists.removed.begin(), lists.removed.end(), zyx_less);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double rebuild_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
    QUARN_LOG_DEBUG(kTerrainMeshLogTarget, "rebuilt incremental greedy chunks", kv("rebuild_ms", rebuild_ms),
                    kv("updated", lists.updated.size()), kv("removed", lists.removed.size()));
    return lists;
}

// Starts the worker and returns a handle with the other ends of its two channels. The handle and
// the worker share one RecentEdits, so an edit noted through the handle is seen by the next
// snapshot.
std::expected<TerrainRebuildHandle, ClientRunError> spawn_terrain_rebuild_thread(
    std::shared_ptr<InteractiveShared> shared, TerrainRebuildConfig config) {
    constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
    auto [request_tx, request_rx] = quarn_core::make_channel<RebuildRequest>(kUnbounded);
    auto [batch_tx, batch_rx] = quarn_core::make_channel<TerrainMeshBatch>(kUnbounded);
    auto edits = std::make_shared<RecentEdits>();
    auto worker = std::make_shared<RebuildWorker>(RebuildWorker{std::move(shared), edits, std::move(config),
                                                                std::move(request_rx), std::move(batch_tx),
                                                                {}, {}, {}, {}});
    try {
        // The lambda holds a shared_ptr of its own, which keeps the worker alive while the thread
        // runs, even after this function has returned.
        std::thread t = quarn_core::spawn_named("quarn-client-rebuild", [worker] {
            // An exception that leaves a thread's function ends the process, so the body runs
            // inside run_worker_body, which catches it.
            run_worker_body(worker->config.fault.get(), "quarn-client-rebuild", [&worker] { worker->run(); });
        });
        return TerrainRebuildHandle{JoinedThread(std::move(t)), std::move(request_tx), std::move(batch_rx),
                                    std::move(edits), false};
    } catch (const std::system_error& e) {
        // A thread that cannot be started shows up as a std::system_error, which callers get as an
        // error value instead.
        return std::unexpected(ClientRunError::gpu(ThreadStartFailed{"spawning the terrain-rebuild thread", e.code().message()}));
    }
}

} // namespace quarn_client::window
