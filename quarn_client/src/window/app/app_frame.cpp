// The interactive frame: its 25 stages in their fixed order, the replica status snapshot, the
// scene feed from the workers, the render call and the frame's diagnostics.

#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/app/frame_lines.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/replica.hpp>
#include <quarn_client/window/prompts.hpp>
#include <quarn_client/window/world_item_cubes.hpp>
#include <quarn_core/log.hpp>
#include <quarn_render/diagnostics.hpp>

namespace quarn_client::window::app {
namespace {

using Clock = InteractiveClock;
using quarn_core::log::kv;

float ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<float, std::milli>(to - from).count();
}

std::vector<quarn_render::ChunkKey> chunk_keys(const std::vector<quarn_voxel::BrickCoord>& bricks) {
    std::vector<quarn_render::ChunkKey> out;
    out.reserve(bricks.size());
    for (const auto& b : bricks)
        out.push_back({b.x, b.y, b.z});
    return out;
}

} // namespace

void keep_sky_occupancy(hud::HudStats& stats, const OccupancyStats& fill) {
    // A lighting batch whose fill was skipped counts nothing; the cache of the last fill stays.
    if (fill == OccupancyStats{})
        return;
    stats.sky_resident = fill.bricks_scanned;
    stats.sky_unknown = fill.bricks_unknown;
    stats.sky_solid_cells = fill.box_writes;
}

hud::PredictionCounters prediction_counters(const std::optional<PredictedPlayer>& pose) {
    if (!pose)
        return hud::PredictionCounters{};
    const CorrectionStats& s = pose->stats;
    const PredictionRate& r = pose->rate;
    return hud::PredictionCounters{
        .server_tick = pose->observed_server_tick,
        .corrections = s.corrections,
        .idle_corrections = s.idle_corrections,
        .max_error_m = s.max_correction,
        .max_idle_error_m = s.max_idle_correction,
        .max_vertical_error_m = s.max_vertical_error,
        .max_horizontal_error_m = s.max_horizontal_error,
        .unmatched = s.unmatched,
        .max_unmatched_displacement_m = s.max_unmatched_displacement,
        .prediction_steps = r.steps,
        .prediction_span_ms = r.span_ms,
        .backlog_max = r.backlog_max,
        .dropped_inputs = r.dropped,
        .window_cache = {pose->window_ok, pose->window_rebuilt, pose->window_failed},
    };
}

void InteractiveApp::status_snapshot(Clock::time_point at) {
    if (at - status_at < std::chrono::milliseconds(250))
        return;
    status_at = at;
    const auto guard = try_lock_replica(*m_shared);
    if (!guard)
        return;
    const Replica& replica = *guard->replica;
    weather = replica.weather().weather();
    if (const auto pose = m_shared->latest_pose(); pose && pose->published_at)
        status_feet = pose->state.position;
    else
        status_feet.reset();
    nearest_bird_m.reset();
    if (!status_feet)
        return;
    const auto& kinds = m_content.bird_kinds;
    for (const auto& [id, creature] : replica.creatures().states()) {
        if (std::find(kinds.begin(), kinds.end(), creature.species) == kinds.end())
            continue;
        const double dx = creature.position[0] - (*status_feet)[0], dy = creature.position[1] - (*status_feet)[1],
                     dz = creature.position[2] - (*status_feet)[2];
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (!nearest_bird_m || d < *nearest_bird_m)
            nearest_bird_m = d;
    }
}

void InteractiveApp::read_replica_scene(Clock::time_point at, std::vector<quarn_render::CubeInstance>& cubes) {
    const auto guard = try_lock_replica(*m_shared);
    if (!guard)
        return;
    Replica& replica = *guard->replica;
    auto& stage = m_renderer->stage;
    const auto pose = m_shared->latest_pose();
    std::optional<std::array<double, 3>> feet;
    if (pose && pose->published_at)
        feet = pose->state.position;
    if (camera.flight_camera)
        replica.set_viewer_block((*camera.flight_camera)[0], (*camera.flight_camera)[2]);
    else if (feet)
        replica.set_viewer_block((*feet)[0], (*feet)[2]);
    player_health = replica.player_health();
    if (const std::uint64_t revision = replica.snow().environment_revision(); stage.snow_revision != revision) {
        stage.snow_chunks = replica.snow_chunks();
        stage.snow_revision = revision;
    }
    if (const auto* volume = replica.terrain_volume();
        volume && (!stage.terrain_copy || stage.terrain_copy_stamp != replica.change_stamp())) {
        stage.terrain_copy = *volume;
        stage.terrain_copy_stamp = replica.change_stamp();
    }

    if (m_content.creature_view && !replica.creatures().states().empty()) {
        const auto size = m_window->inner_size();
        const float aspect = size.height == 0 ? 16.0f / 9.0f
                                              : static_cast<float>(size.width) / static_cast<float>(size.height);
        const auto cone = view_cone(camera.flight_camera, feet, view_direction(camera.yaw, camera.pitch),
                                    camera.third_person, camera.third_person_distance, aspect);
        std::optional<quarn_client::ViewCone> sampled;
        if (cone)
            sampled = quarn_client::ViewCone{cone->apex, cone->head, cone->axis, cone->half_angle, cone->range};
        creature_cubes = m_content.creature_view->sample_creatures(
            replica.creatures(), replica.creatures().revision(), m_materials.creature_base, at, sampled);
    }
    if (m_content.pack_view) {
        world_item_cubes_into(replica.world_items(), *m_content.pack_view, m_materials.pack_base,
                              std::chrono::duration<float>(at - m_started).count(), feet, item_cubes, &m_flame_runs);
        flame_lights_into(item_cubes, m_flame_runs, m_materials.table, flame_lights);
    }
    remote_players.clear();
    if (m_content.player_view) {
        const double tick = replica.advance_server_tick(at);
        for (const auto& p : replica.sample_body_poses(tick)) {
            PlayerBodySample sample;
            sample.player_id = p.player_id;
            sample.position = {p.position[0], p.position[1], p.position[2]};
            sample.velocity = {p.linear_velocity[0], p.linear_velocity[1], p.linear_velocity[2]};
            remote_players.push_back(sample);
        }
        if (!remote_players.empty()) {
            const auto bodies = m_content.player_view->sample_body(remote_players, m_materials.player_base, at);
            cubes.insert(cubes.end(), bodies.begin(), bodies.end());
        }
    }
}

void InteractiveApp::drain_terrain_batches() {
    for (;;) {
        auto batch = rebuild_worker->batches.try_recv();
        if (!batch)
            return;
        if (batch->terrain) {
            rebuild.centre = batch->viewer;
            rebuild.last_rebuild_ms = std::chrono::duration<float, std::milli>(batch->mesh_time).count();
            rebuild.updated_chunks += batch->updated.size();
            for (auto& mesh : batch->updated)
                rebuild.pending_updated.push_back(std::move(mesh));
            rebuild.pending_removed.insert(rebuild.pending_removed.end(), batch->removed.begin(), batch->removed.end());
            rebuild.pending_lod_only.insert(rebuild.pending_lod_only.end(), batch->lod_only.begin(),
                                            batch->lod_only.end());
            if (batch->completes_request) {
                rebuild_worker->request_in_flight = false;
                // The completing batch's time covers the whole rebuild, its earlier batches included.
                frame.stats.rebuild_ms = rebuild.last_rebuild_ms;
                frame.stats.changed_chunks = std::exchange(rebuild.updated_chunks, 0);
            }
        } else {
            keep_sky_occupancy(frame.stats, batch->occupancy_stats);
            if (batch->glow_cubes)
                rebuild.glow_cubes = std::move(*batch->glow_cubes);
            if (batch->occupancy) {
                rebuild.occupancy = std::move(*batch->occupancy);
                rebuild.skylight_dirty = true;
            }
        }
    }
}

void InteractiveApp::request_rebuild(Clock::time_point at) {
    const std::optional<std::array<double, 3>> viewer =
        camera.flight_camera ? std::optional<std::array<double, 3>>(std::array<double, 3>{
                                   (*camera.flight_camera)[0], (*camera.flight_camera)[1], (*camera.flight_camera)[2]})
                             : m_shared->latest_pose(std::nullopt);
    std::optional<std::uint64_t> stamp;
    if (const auto guard = try_lock_replica(*m_shared))
        stamp = guard->replica->change_stamp();
    if (!rebuild_due(rebuild_worker->request_in_flight, viewer, rebuild, stamp, at))
        return;
    if (!rebuild_worker->requests.try_send(RebuildRequest{*viewer}))
        return;
    rebuild_worker->request_in_flight = true;
    rebuild.forced = false;
    rebuild.last_request = at;
    if (stamp)
        rebuild.last_stamp = stamp;
}

void InteractiveApp::drain_body_lists() {
    if (!body_lists)
        return;
    for (;;) {
        auto list = body_lists->try_recv();
        if (!list) {
            if (list.error() == quarn_core::RecvError::Closed) {
                warn("quarn-interactive: the body-instance worker ended; bodies are no longer updated\n");
                body_lists.reset();
            }
            return;
        }
        body_instances = std::move(*list);
    }
}

bool InteractiveApp::upload_terrain(ActiveEventLoop& loop) {
    if (rebuild.pending_updated.empty() && rebuild.pending_removed.empty() && rebuild.pending_lod_only.empty())
        return true;
    const auto started = now();
    const std::size_t count = rebuild.pending_updated.size();
    auto done = m_renderer->scene().apply_terrain_meshes(m_renderer->device(), rebuild.pending_updated,
                                                         chunk_keys(rebuild.pending_removed),
                                                         chunk_keys(rebuild.pending_lod_only));
    rebuild.pending_updated.clear();
    rebuild.pending_removed.clear();
    rebuild.pending_lod_only.clear();
    if (!done) {
        fail(loop, ClientRunError::render(done.error().message()));
        return false;
    }
    const float ms = ms_between(started, now());
    if (m_frame_trace && count > 0 && ms > 1.0f)
        warn(frame_work_line(quarn_render::trace_time_ms(), count, ms));
    return true;
}

void InteractiveApp::apply_lighting_flags() {
    auto& scene = m_renderer->scene();
    auto& device = m_renderer->device();
    if (!toggles.quality_applied) {
        toggles.quality_applied = true;
        if (toggles.quality == quarn_render::LightingQuality::Off)
            toggles.skylight = false;
        if (toggles.quality < quarn_render::LightingQuality::Medium)
            toggles.bounce = false;
        toggles.lighting_changed = true;
        (void)scene.set_lighting_quality(device, toggles.quality);
    }
    if (rebuild.skylight_dirty && toggles.skylight)
        toggles.lighting_changed = true;
    if (!toggles.lighting_changed)
        return;
    if (!toggles.skylight) {
        (void)scene.set_skylight(device, std::nullopt);
        toggles.lighting_changed = false;
        return;
    }
    // With the skylight on, the first occupancy cache is waited for.
    if (!rebuild.occupancy)
        return;
    (void)scene.set_skylight(device, rebuild.occupancy);
    rebuild.skylight_dirty = false;
    toggles.lighting_changed = false;
}

void InteractiveApp::record_timings(Clock::time_point start, const FrameTimings& timings, bool rendered) {
    if (rendered) {
        hud::FrameTimes times;
        times.start = start;
        times.frame_ms = timings.total_ms;
        times.hud_cpu_ms = timings.overlay_ms;
        times.upload_ms = timings.world_cube_upload_ms;
        times.gpu_ms = timings.gpu_ms;
        hud::record_frame(frame.stats, times);
    }
    const float handler = ms_between(start, now());
    frame.handler_ms.push(handler);
    frame.waits_ms.push({timings.acquire_ms, timings.submit_ms});
    // The CPU series: the frame less its waits on the GPU and the driver.
    frame.other_ms.push(std::max(0.0f, handler - timings.acquire_ms - timings.submit_ms));
    if (m_hooks.env("QUARN_FRAME_CSV")) {
        const std::uint32_t water = m_renderer ? m_renderer->rects_uploaded() : 0;
        warn(frame_csv_line(quarn_render::trace_time_ms(), ms_between(start, now()), timings.acquire_ms,
                            timings.submit_ms, water));
    }
    if (m_frame_trace) {
        const float h = ms_between(start, now());
        if (h > 20.0f)
            warn(frame_trace_line(quarn_render::trace_time_ms(),
                                  {h, timings.total_ms, timings.acquire_ms, timings.submit_ms, timings.present_ms}));
    }
}

void InteractiveApp::world_reset() {
    const std::uint64_t epoch = m_shared->world_reset_epoch();
    if (epoch == reset_epoch_seen)
        return;
    reset_epoch_seen = epoch;
    rebuild.centre.reset();
    body_instances.clear();
    weather.reset();
    m_sound.world_reset();
    if (m_renderer)
        if (auto done = m_renderer->reset_world(); !done)
            QUARN_LOG_WARN(kHandlerLogTarget, "clearing snow meshes failed", kv("error", done.error().message()));
    camera.flight_camera.reset();
    camera.landing_requested_at.reset();
}

void InteractiveApp::refresh_hud(Clock::time_point at) {
    const auto pose = m_shared->latest_pose();
    const std::string perf = hud::hud_perf_line(frame.stats, at, prediction_counters(pose));
    const std::optional<double> gpu = m_renderer ? m_renderer->scene_gpu_total_ms() : std::nullopt;
    const auto headroom = hud::hud_headroom_line(frame.other_ms, gpu);
    std::optional<std::array<double, 3>> feet;
    if (pose && pose->published_at)
        feet = pose->state.position;
    std::optional<hud::ReportRendererLines> renderer_lines;
    if (m_renderer)
        renderer_lines = hud::ReportRendererLines{m_renderer->scene_gpu_line(), hud::sky_occupancy_line(frame.stats)};
    last_hud_report = hud::compose_hud_report(perf, body_stats.take_summary(), headroom, feet, renderer_lines);
    if (m_window)
        m_window->set_title(hud::hud_report_title(last_hud_report));
    warn(fmt::format("quarn-interactive: {}\n", last_hud_report));
    last_hud_refresh = at;
}

SoundScene InteractiveApp::sound_scene() const {
    return SoundScene{camera,    m_panels.menu_settings(), remote_players, frame.dt, player_health,
                      m_panels.note().has_value()};
}

void InteractiveApp::redraw(ActiveEventLoop& loop) {
    // 1. Frame start.
    const Clock::time_point start = now();
    // 2-4.
    status_snapshot(start);
    m_sound.weather_beds(start, m_renderer.get(), m_panels.menu_settings(), weather);
    m_sound.ambience(start, m_panels.menu_settings(), weather, sound_listener(camera, *m_shared), nearest_bird_m);
    // 5. Frame time.
    frame.dt = frame.previous_start ? std::min(0.1f, ms_between(*frame.previous_start, start) / 1000.0f) : 0.0f;
    frame.previous_start = start;
    // 6-8.
    m_sound.footsteps_calls_and_cues(start, sound_scene());
    m_sound.breathing(start, camera.flight_camera.has_value());
    tour_stage(start, loop);
    // 9. Frame interval average.
    if (frame.previous_interval_start) {
        const float x = ms_between(*frame.previous_interval_start, start);
        frame.interval_avg_ms = frame.interval_avg_ms == 0.0f ? x : 0.9f * frame.interval_avg_ms + 0.1f * x;
    }
    frame.frames += 1;
    frame.previous_interval_start = start;
    // 10. HUD refresh due.
    const bool hud_due = !last_hud_refresh || start - *last_hud_refresh >= std::chrono::milliseconds(500);
    // 11.
    m_panels.slide_and_craft(now(), m_content.pack_view.get(), *m_shared);
    // 12. Terrain batches, the rebuild request, body lists, outlines.
    drain_terrain_batches();
    request_rebuild(start);
    drain_body_lists();
    std::vector<quarn_render::CubeInstance> cubes;
    if (toggles.capsule)
        if (const auto feet = m_shared->latest_pose(std::nullopt))
            cubes = capsule_outline_instances(*feet, m_materials.marker);
    append_target_outline(cubes);
    if (!m_renderer) {
        rebuild.pending_updated.clear();
        rebuild.pending_removed.clear();
        rebuild.pending_lod_only.clear();
        return;
    }
    // 13. The scene feed.
    m_renderer->stage.weather_input = weather;
    m_renderer->scene().terrain_meshes_enabled = toggles.terrain;
    if (!upload_terrain(loop))
        return;
    m_renderer->update_water(*m_shared, m_shared->latest_pose(std::nullopt));
    read_replica_scene(start, cubes);
    apply_lighting_flags();
    cubes.insert(cubes.end(), creature_cubes.begin(), creature_cubes.end());
    cubes.insert(cubes.end(), item_cubes.begin(), item_cubes.end());
    cubes.insert(cubes.end(), rebuild.glow_cubes.begin(), rebuild.glow_cubes.end());
    // 14. The surface image.
    FrameAcquire acquired = m_renderer->prepare_frame(std::nullopt, cubes);
    if (auto* error = std::get_if<ClientRunError>(&acquired))
        return fail(loop, std::move(*error));
    FrameTimings timings;
    bool rendered = false;
    if (auto* prepared = std::get_if<PreparedFrame>(&acquired)) {
        // 15. Camera, bodies and landing.
        const auto pose = m_shared->latest_pose();
        const Clock::time_point camera_now = now();
        const auto pair = m_shared->body_snapshots();
        BodyDisplayMeshes bodies;
        if (toggles.bodies)
            bodies = body_display_meshes(body_instances, pair, camera_now, body_stats);
        if (camera.landing_requested_at && pose && complete_landing(camera, pose, camera_now))
            rebuild.centre.reset();
        std::optional<CameraView> view;
        if (pose && pose->published_at)
            if (const auto eye = frame_camera(camera, pose, camera_now, !pair.has_value()))
                view = CameraView{*eye, view_direction(camera.yaw, camera.pitch)};
        // 16-18.
        if (auto input = hud_input(view, cubes); !input)
            return fail(loop, std::move(input.error()));
        prompts_and_action_requests(view);
        status_cues_and_admin_model(view);
        // 19. Render.
        std::vector<quarn_render::BodyMesh> meshes;
        meshes.reserve(bodies.meshes.size());
        for (auto& [mesh, id] : bodies.meshes)
            meshes.push_back({id, std::move(mesh.vertices), std::move(mesh.indices)});
        FrameInputs inputs;
        inputs.camera = view;
        inputs.body_meshes = meshes;
        inputs.keep_body_ids = bodies.keep_ids;
        overlay_inputs(inputs);
        if (pose && pose->published_at)
            inputs.world_clock = pose->world_clock_ms();
        if (const auto* day = m_shared->day_clock().get())
            inputs.day = *day;
        auto done = m_renderer->render_frame(std::move(*prepared), inputs);
        if (!done)
            return fail(loop, std::move(done.error()));
        timings = *done;
        rendered = true;
    } else {
        timings = std::get<SkippedFrame>(acquired).timings;
    }
    // 20. Statistics and diagnostics.
    record_timings(start, timings, rendered);
    // 21-22.
    admin_and_pause_results(loop);
    world_reset();
    // 23. The admin answer clears the outstanding mark.
    if (m_panels.admin_request_outstanding() && m_shared->admin_status())
        m_panels.admin_answered();
    // 24. Frames journal.
    if (m_shared->frames_journal_open())
        m_shared->log_frame(timings.total_ms, timings.world_cube_upload_ms, timings.world_cube_count,
                            timings.acquire_ms, timings.submit_ms, timings.present_ms);
    // 25. HUD refresh.
    if (hud_due)
        refresh_hud(start);
}

} // namespace quarn_client::window::app
