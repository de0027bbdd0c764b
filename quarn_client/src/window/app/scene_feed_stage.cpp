/*
 * Feeds the scene from two worker threads and the replica, polling them instead of waiting.
 * Requests go to the terrain worker when rebuild_due agrees, and the batches that come back gather
 * in m_rebuild until drop_pending_uploads clears the pending lists. read_replica gathers the
 * frame's view of the replica into m_read and the kept inputs, and append_scene_cubes joins its
 * creature and item cubes with the glow cubes of the lighting batches. The terrain drain and the
 * rebuild request use the worker unchecked, so start must succeed before them.
 */
#include <quarn_client/window/app/scene_feed_stage.hpp>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/prompts.hpp>

namespace quarn_client::window::app {

// Cheap vetoes come first: a running rebuild or an unknown viewer blocks even a forced request.
// After that any single reason is enough.
bool rebuild_due(bool in_flight, const std::optional<std::array<double, 3>>& viewer, const RebuildState& state,
                 std::optional<std::uint64_t> stamp, InteractiveClock::time_point now) {
    if (in_flight || !viewer)
        return false;
    if (state.forced)
        return true;
    // No centre means that no terrain batch has arrived yet, or that world_reset cleared it.
    if (!state.centre)
        return true;
    const double dx = (*viewer)[0] - (*state.centre)[0], dy = (*viewer)[1] - (*state.centre)[1],
                 dz = (*viewer)[2] - (*state.centre)[2];
    // Compares squared distance, so the limit is a move of 1 from the last centre: 0.8 in x and
    // 0.7 in z give 1.13 and are due, 0.5 on each axis gives 0.75 and is not.
    if (dx * dx + dy * dy + dz * dz >= 1.0)
        return true;
    // Even a still viewer in an unchanged world gets a new rebuild half a second after the last
    // request.
    if (!state.last_request || now - *state.last_request >= std::chrono::milliseconds(500))
        return true;
    // A changed stamp brings the rebuild forward within that half second. An absent stamp is no
    // reason.
    return stamp && stamp != state.last_stamp;
}

void keep_sky_occupancy(hud::HudStats& stats, const OccupancyStats& fill) {
    // A lighting batch whose fill was skipped counts nothing; the cache of the last fill stays.
    if (fill == OccupancyStats{})
        return;
    stats.sky_resident = fill.bricks_scanned;
    stats.sky_unknown = fill.bricks_unknown;
    stats.sky_solid_cells = fill.box_writes;
}

std::expected<void, ClientRunError> SceneFeedStage::start(const std::shared_ptr<InteractiveShared>& shared,
                                                          TerrainRebuildConfig config) {
    // Both workers are given the same fault object, the terrain worker through its config.
    config.fault = m_fault;
    auto rebuild = spawn_terrain_rebuild_thread(shared, std::move(config));
    if (!rebuild)
        return std::unexpected(std::move(rebuild.error()));
    m_rebuild_worker.emplace(std::move(*rebuild));
    auto bodies = spawn_body_instance_thread(shared, m_fault);
    // The terrain worker is already stored at this point and stays so when this start fails.
    if (!bodies)
        return std::unexpected(std::move(bodies.error()));
    m_body_lists.emplace(std::move(*bodies));
    return {};
}

// Takes what has arrived and returns at the first failed receive. One rebuild may come as several
// batches, so their chunks are added to the pending lists, not put in their place.
void SceneFeedStage::drain_terrain_batches(hud::HudStats& stats) {
    for (;;) {
        auto batch = m_rebuild_worker->batches.try_recv();
        if (!batch)
            return;
        if (batch->terrain) {
            // The centre is the viewer position the batch was built for, so rebuild_due measures
            // movement from there and not from where the viewer is now.
            m_rebuild.centre = batch->viewer;
            m_rebuild.last_rebuild_ms = std::chrono::duration<float, std::milli>(batch->mesh_time).count();
            m_rebuild.updated_chunks += batch->updated.size();
            for (auto& mesh : batch->updated)
                m_rebuild.pending_updated.push_back(std::move(mesh));
            m_rebuild.pending_removed.insert(m_rebuild.pending_removed.end(), batch->removed.begin(),
                                             batch->removed.end());
            m_rebuild.pending_lod_only.insert(m_rebuild.pending_lod_only.end(), batch->lod_only.begin(),
                                              batch->lod_only.end());
            // Until this batch arrives the request stays in flight and rebuild_due refuses another
            // one.
            if (batch->completes_request) {
                m_rebuild_worker->request_in_flight = false;
                // The completing batch's time covers the whole rebuild, its earlier batches included.
                stats.rebuild_ms = m_rebuild.last_rebuild_ms;
                // The count covers the whole rebuild: batches of 12, 8 and 5 chunks report 25, and
                // the next rebuild starts from 0.
                stats.changed_chunks = std::exchange(m_rebuild.updated_chunks, 0);
            }
        } else {
            keep_sky_occupancy(stats, batch->occupancy_stats);
            // Glow cubes and occupancy are optional in a lighting batch; where one is missing, the
            // previous data stays in use.
            if (batch->glow_cubes)
                m_rebuild.glow_cubes = std::move(*batch->glow_cubes);
            if (batch->occupancy) {
                m_rebuild.occupancy = std::move(*batch->occupancy);
                // Marks the skylight as out of date against the occupancy just stored.
                m_rebuild.skylight_dirty = true;
            }
        }
    }
}

void SceneFeedStage::request_rebuild(InteractiveClock::time_point at,
                                     const std::optional<std::array<double, 3>>& viewer,
                                     std::optional<std::uint64_t> stamp) {
    if (!rebuild_due(m_rebuild_worker->request_in_flight, viewer, m_rebuild, stamp, at))
        return;
    // A refused send changes no state, so a forced rebuild stays forced and the next call tries
    // again.
    if (!m_rebuild_worker->requests.try_send(RebuildRequest{*viewer}))
        return;
    m_rebuild_worker->request_in_flight = true;
    m_rebuild.forced = false;
    m_rebuild.last_request = at;
    // Without a stamp the last known one is kept, so a later stamp is still compared with it.
    if (stamp)
        m_rebuild.last_stamp = stamp;
}

// Keeps the newest list and drops older ones waiting before it. False is returned once, on the
// call that finds the channel closed; the receiver is then dropped and later calls return true.
bool SceneFeedStage::drain_body_lists() {
    if (!m_body_lists)
        return true;
    for (;;) {
        auto list = m_body_lists->try_recv();
        if (!list) {
            if (list.error() == quarn_core::RecvError::Closed) {
                m_body_lists.reset();
                return false;
            }
            return true;
        }
        m_body_instances = std::move(*list);
    }
}

void SceneFeedStage::drop_pending_uploads() {
    m_rebuild.pending_updated.clear();
    m_rebuild.pending_removed.clear();
    m_rebuild.pending_lod_only.clear();
}

// The pending lists are left in place, so the same batch is offered again until
// drop_pending_uploads clears them.
TerrainBatch SceneFeedStage::pending_terrain() const {
    return TerrainBatch{m_rebuild.pending_updated, m_rebuild.pending_removed, m_rebuild.pending_lod_only};
}

void SceneFeedStage::read_replica(InteractiveClock::time_point at, InteractiveShared& shared,
                                  KeptInputs& inputs, const SceneViewer& viewer,
                                  std::vector<quarn_render::CubeInstance>& cubes) {
    // The lock is only tried. When it is taken elsewhere, m_read and the kept inputs stay as the
    // last successful read left them, and no player cubes are added for this call.
    auto guard = try_lock_replica(shared);
    if (!guard)
        return;
    quarn_replica::Replica& replica = *guard->replica;
    const CameraState& camera = viewer.camera;
    const InteractiveContent& content = viewer.content;
    const RenderMaterials& materials = viewer.materials;
    const auto pose = shared.latest_pose();
    std::optional<std::array<double, 3>> feet;
    // An unpublished pose does not count as a position, so feet stays empty.
    if (pose && pose->published_at)
        feet = pose->state.position;
    // A flight camera takes precedence over the feet. Indices 0 and 2 are the horizontal axes;
    // with neither source the replica keeps its earlier viewer block.
    if (camera.flight_camera)
        replica.set_viewer_block((*camera.flight_camera)[0], (*camera.flight_camera)[2]);
    else if (feet)
        replica.set_viewer_block((*feet)[0], (*feet)[2]);
    m_read.player_health = replica.player_health();
    // Snow and terrain are copied only when their revision or stamp has moved, which spares the
    // copy on unchanged frames and shortens the time under the lock.
    if (const std::uint64_t revision = replica.snow().environment_revision(); inputs.snow_revision != revision) {
        inputs.snow_chunks = replica.snow_chunks();
        inputs.snow_revision = revision;
    }
    if (const auto* volume = replica.terrain_volume();
        volume && (!inputs.terrain_copy || inputs.terrain_copy_stamp != replica.change_stamp())) {
        inputs.terrain_copy = *volume;
        inputs.terrain_copy_stamp = replica.change_stamp();
    }

    if (content.creature_view && !replica.creatures().states().empty()) {
        const auto size = viewer.window.inner_size();
        // A window of height 0 would divide by zero, so 16:9 stands in.
        const float aspect = size.height == 0 ? 16.0f / 9.0f
                                              : static_cast<float>(size.width) / static_cast<float>(size.height);
        const auto cone = view_cone(camera.flight_camera, feet, view_direction(camera.yaw, camera.pitch),
                                    camera.third_person, camera.third_person_distance, aspect);
        std::optional<quarn_client::ViewCone> sampled;
        if (cone)
            sampled = quarn_client::ViewCone{cone->apex, cone->head, cone->axis, cone->half_angle, cone->range};
        m_read.creature_cubes = content.creature_view->sample_creatures(
            replica.creatures(), replica.creatures().revision(), materials.creature_base, at, sampled);
    }
    if (content.pack_view) {
        // Must run before the flame lights, which are built from the item cubes and flame runs
        // this call fills in.
        world_item_cubes_into(replica.world_items(), *content.pack_view, materials.pack_base, viewer.since_start_s,
                              feet, m_read.item_cubes, &m_flame_runs);
        flame_lights_into(m_read.item_cubes, m_flame_runs, materials.table, m_read.flame_lights);
    }
    m_read.remote_players.clear();
    if (content.player_view) {
        // The tick is advanced to this frame's time first, and the poses are then sampled at that
        // tick.
        const double tick = replica.advance_server_tick(at);
        for (const auto& p : replica.sample_body_poses(tick)) {
            PlayerBodySample sample;
            sample.player_id = p.player_id;
            sample.position = {p.position[0], p.position[1], p.position[2]};
            sample.velocity = {p.linear_velocity[0], p.linear_velocity[1], p.linear_velocity[2]};
            m_read.remote_players.push_back(sample);
        }
        // The water is looked up with the replica released: the frame nests no lock inside it.
        guard.reset();
        // Without a surface table in_water keeps its initial value.
        if (const auto table = shared.surface_table())
            for (PlayerBodySample& sample : m_read.remote_players)
                sample.in_water = position_submerged(*table, sample.position) ? 1 : 0;
        // Player bodies go straight into the caller's cubes, which is why append_scene_cubes does
        // not add them.
        if (!m_read.remote_players.empty()) {
            const auto bodies = content.player_view->sample_body(m_read.remote_players, materials.player_base, at);
            cubes.insert(cubes.end(), bodies.begin(), bodies.end());
        }
    }
}

void SceneFeedStage::append_scene_cubes(std::vector<quarn_render::CubeInstance>& cubes) const {
    cubes.insert(cubes.end(), m_read.creature_cubes.begin(), m_read.creature_cubes.end());
    cubes.insert(cubes.end(), m_read.item_cubes.begin(), m_read.item_cubes.end());
    cubes.insert(cubes.end(), m_rebuild.glow_cubes.begin(), m_rebuild.glow_cubes.end());
}

BodyDisplayMeshes SceneFeedStage::body_meshes(const std::optional<BodySnapshotPair>& pair,
                                              InteractiveClock::time_point at) {
    return body_display_meshes(m_body_instances, pair, at, m_body_stats);
}

// False means that no worker has been started. True says only that the edit was passed on, since
// the result of the append is dropped.
bool SceneFeedStage::note_edit(const RecentEdit& edit) {
    if (!m_rebuild_worker)
        return false;
    (void)m_rebuild_worker->edits->append(edit);
    return true;
}

void SceneFeedStage::world_reset() {
    // With no centre, rebuild_due agrees as soon as the viewer is known and no request is in
    // flight.
    m_rebuild.centre.reset();
    m_body_instances.clear();
}

} // namespace quarn_client::window::app
