// The interactive frame: its 25 stages in their fixed order, the replica status snapshot, the
// frame's side of the scene feed (the viewer it samples for, the upload's trace line, the lighting
// set-up), the render call and the frame's diagnostics.

#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/app/frame_lines.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/prompts.hpp>
#include <quarn_client/window/world_item_cubes.hpp>
#include <quarn_core/log.hpp>
#include <quarn_render/diagnostics.hpp>

namespace quarn_client::window::app {
namespace {

using Clock = InteractiveClock;
using quarn_core::log::kv;

// The unit is the millisecond, with fractions: 16.5 for a span of 16,500 microseconds. The result
// is negative when the arguments are swapped.
float ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<float, std::milli>(to - from).count();
}

} // namespace

// Without a pose all counters are default values, so the HUD line can be composed before the
// player exists. The window_cache triple is filled by position: ok, rebuilt, failed.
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

// Runs at most every 250 ms and keeps the weather, the feet and the nearest bird for the frames in
// between. The time is noted before the lock is tried, so a busy replica costs one whole interval
// and the old values stand until then.
void InteractiveApp::status_snapshot(Clock::time_point at) {
    if (at - m_status_at < std::chrono::milliseconds(250))
        return;
    m_status_at = at;
    const auto guard = try_lock_replica(*m_shared);
    if (!guard)
        return;
    const quarn_replica::Replica& replica = *guard->replica;
    m_weather = replica.weather().weather();
    if (const auto pose = m_shared->latest_pose(); pose && pose->published_at)
        m_status_feet = pose->state.position;
    else
        m_status_feet.reset();
    // Cleared before the search, so a bird that has gone away does not leave its distance behind.
    // Without known feet there is nothing to measure from and it stays empty.
    m_nearest_bird_m.reset();
    if (!m_status_feet)
        return;
    const auto& kinds = m_content.bird_kinds;
    for (const auto& [id, creature] : replica.creatures().states()) {
        if (std::find(kinds.begin(), kinds.end(), creature.species) == kinds.end())
            continue;
        const double dx = creature.position[0] - (*m_status_feet)[0], dy = creature.position[1] - (*m_status_feet)[1],
                     dz = creature.position[2] - (*m_status_feet)[2];
        // The straight distance from the player's feet, height included: offsets of 3, 4 and 12
        // give 13. Only the smallest over the creatures whose species is in bird_kinds is kept,
        // for the ambience stage.
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (!m_nearest_bird_m || d < *m_nearest_bird_m)
            m_nearest_bird_m = d;
    }
}

void InteractiveApp::drain_terrain_batches() { m_feeds.drain_terrain_batches(m_frame.stats); }

// During a flight the terrain is built around the flying camera, otherwise around the latest pose.
// Both the viewer and the stamp may be missing, and the request is passed on all the same.
void InteractiveApp::request_rebuild(Clock::time_point at) {
    const std::optional<std::array<double, 3>> viewer =
        m_camera.flight_camera ? std::optional<std::array<double, 3>>(std::array<double, 3>{
                                   (*m_camera.flight_camera)[0], (*m_camera.flight_camera)[1], (*m_camera.flight_camera)[2]})
                             : m_shared->latest_pose(std::nullopt);
    std::optional<std::uint64_t> stamp;
    // The guard lives only as long as this if statement, so the replica is free again before the
    // feed is called. A busy replica leaves the stamp empty.
    if (const auto guard = try_lock_replica(*m_shared))
        stamp = guard->replica->change_stamp();
    m_feeds.request_rebuild(at, viewer, stamp);
}

void InteractiveApp::terrain_uploaded(const FrameTimings& timings) {
    // Comes before the early return, because the uploads went in with the render and must be
    // dropped even when no upload time was measured. draw_frame calls this only after a successful
    // render, so a skipped frame keeps them for the next one.
    m_feeds.drop_pending_uploads();
    if (!timings.terrain_upload_ms)
        return;
    const float ms = *timings.terrain_upload_ms;
    if (m_frame_trace && timings.terrain_chunks_updated > 0 && ms > 1.0f)
        warn(frame_work_line(quarn_render::trace_time_ms(), timings.terrain_chunks_updated, ms));
}

// Turns the toggles into requests for the next render. lighting_changed is cleared only once a
// skylight request has been queued, so a change that has to wait is tried again on each following
// frame.
void InteractiveApp::apply_lighting_flags() {
    using Request = LightingRequest;
    std::vector<LightingRequest>& requests = m_frame_in.lighting_requests;
    // Done once, to bring the toggles in line with the starting quality before they are sent: Off
    // clears the skylight, and anything below Medium clears the bounce. The bounce request is
    // therefore built after these lines, from the corrected toggle.
    if (!m_toggles.quality_applied) {
        m_toggles.quality_applied = true;
        if (m_toggles.quality == quarn_render::LightingQuality::Off)
            m_toggles.skylight = false;
        if (m_toggles.quality < quarn_render::LightingQuality::Medium)
            m_toggles.bounce = false;
        m_toggles.lighting_changed = true;
        // The renderer keeps both for every light cache the scene makes.
        requests.push_back({Request::Quality{m_toggles.quality}});
        requests.push_back({Request::Bounce{m_toggles.bounce}});
    }
    if (m_feeds.skylight_dirty() && m_toggles.skylight)
        m_toggles.lighting_changed = true;
    if (!m_toggles.lighting_changed)
        return;
    // Switching off needs no occupancy, so it is sent at once as a skylight request without a
    // source.
    if (!m_toggles.skylight) {
        requests.push_back({Request::Skylight{std::nullopt}});
        m_toggles.lighting_changed = false;
        return;
    }
    // With the skylight on, the first occupancy cache is waited for.
    if (!m_feeds.occupancy())
        return;
    requests.push_back({Request::Skylight{m_feeds.occupancy()}});
    m_feeds.skylight_applied();
    m_toggles.lighting_changed = false;
}

// Called after the render with the requests the scene turned down. A refused quality leaves its
// toggle alone, while a refused bounce or skylight that was being switched on is set back to off.
void InteractiveApp::lighting_refusals(const std::vector<LightingRefusal>& refused) {
    using Request = LightingRequest;
    // Each refusal is said once and its toggle shown as the scene has it; switching it again
    // retries.
    for (const LightingRefusal& r : refused) {
        const std::string error = r.error.message();
        if (std::holds_alternative<Request::Quality>(r.request.value)) {
            warn(fmt::format("quarn-interactive: lighting quality not applied: {}\n", error));
        } else if (const auto* bounce = std::get_if<Request::Bounce>(&r.request.value)) {
            // Only a refused switch to on is undone. When switching off was refused, the toggle is
            // not touched.
            if (bounce->on)
                m_toggles.bounce = false;
            // The skylight is taken with std::get as the last kind of request, which throws on any
            // other, so a fourth kind needs a branch of its own before it.
            warn(fmt::format("quarn-interactive: diffuse bounce not applied: {}\n", error));
        } else if (std::get<Request::Skylight>(r.request.value).source) {
            m_toggles.skylight = false;
            warn(fmt::format("quarn-interactive: visibility-aware skylight not applied: {}; skylight OFF\n", error));
        } else {
            warn(fmt::format("quarn-interactive: visibility-aware skylight not applied: {}\n", error));
        }
    }
}

// A skipped frame still adds its handler time and waits, but not to the frame statistics, which
// would otherwise count a picture that was not drawn.
void InteractiveApp::record_timings(Clock::time_point start, const FrameTimings& timings, bool rendered) {
    if (rendered) {
        hud::FrameTimes times;
        times.start = start;
        times.frame_ms = timings.total_ms;
        times.hud_cpu_ms = timings.overlay_ms;
        times.upload_ms = timings.world_cube_upload_ms;
        times.gpu_ms = timings.gpu_ms;
        hud::record_frame(m_frame.stats, times);
    }
    // The time is read again for each of the lines below, so a later figure includes the work of
    // the earlier ones and can be slightly larger than this one.
    const float handler = ms_between(start, now());
    m_frame.handler_ms.push(handler);
    m_frame.waits_ms.push({timings.acquire_ms, timings.submit_ms});
    m_frame.other_ms.push(frame_other_ms(handler, timings.acquire_ms, timings.present_ms));
    if (m_hooks.env("QUARN_FRAME_CSV")) {
        const std::uint32_t water = m_renderer ? m_renderer->rects_uploaded() : 0;
        warn(frame_csv_line(quarn_render::trace_time_ms(), ms_between(start, now()), timings.acquire_ms,
                            timings.submit_ms, water));
    }
    if (m_frame_trace) {
        const float h = ms_between(start, now());
        // Only handlers that took longer than 20 ms are traced; one of exactly 20 is not.
        if (h > 20.0f)
            warn(frame_trace_line(quarn_render::trace_time_ms(),
                                  {h, timings.total_ms, timings.acquire_ms, timings.submit_ms, timings.present_ms}));
    }
}

// Compares the shared epoch with the last one handled, so several resets between two frames are
// dealt with once. What was derived from the old world is then cleared: the feeds, the weather,
// the sounds, the renderer's kept snow and weather, and a flight or landing in progress.
void InteractiveApp::world_reset() {
    const std::uint64_t epoch = m_shared->world_reset_epoch();
    if (epoch == m_reset_epoch_seen)
        return;
    m_reset_epoch_seen = epoch;
    m_feeds.world_reset();
    m_weather.reset();
    m_sound.world_reset();
    if (m_renderer) {
        m_frame_in.kept.weather_input.reset();
        m_frame_in.kept.snow_chunks.clear();
        m_frame_in.kept.snow_revision.reset();
        // A failure here is only logged; the camera is still reset below.
        if (auto done = m_renderer->reset_world(); !done)
            QUARN_LOG_WARN(kHandlerLogTarget, "clearing snow meshes failed", kv("error", done.error().message()));
    }
    m_camera.flight_camera.reset();
    m_camera.landing_requested_at.reset();
}

// The composed text is used three times: as the window's title, in the log, and as
// m_last_hud_report, which the debug report includes later.
void InteractiveApp::refresh_hud(Clock::time_point at) {
    const auto pose = m_shared->latest_pose();
    const std::string perf = hud::hud_perf_line(m_frame.stats, at, prediction_counters(pose));
    const std::optional<double> gpu = m_renderer ? m_renderer->scene_gpu_total_ms() : std::nullopt;
    const auto headroom = hud::hud_headroom_line(m_frame.other_ms, gpu);
    std::optional<std::array<double, 3>> feet;
    if (pose && pose->published_at)
        feet = pose->state.position;
    std::optional<hud::ReportRendererLines> renderer_lines;
    if (m_renderer)
        renderer_lines = hud::ReportRendererLines{m_renderer->scene_gpu_line(), hud::sky_occupancy_line(m_frame.stats)};
    // The body summary is taken from the feeds at this point, so each refresh reports what has
    // come in since the one before.
    m_last_hud_report = hud::compose_hud_report(perf, m_feeds.take_body_summary(), headroom, feet, renderer_lines);
    if (m_window)
        m_window->set_title(hud::hud_report_title(m_last_hud_report));
    warn(fmt::format("quarn-interactive: {}\n", m_last_hud_report));
    // Stores the frame's start, the same time hud_refresh_due compares with, so the 500 ms run
    // from start to start.
    m_last_hud_refresh = at;
}

// Sounds are made before this frame's scene feed, so the players and the health are those of an
// earlier read. m_frame.dt must already be set by frame_time.
audio::SoundScene InteractiveApp::sound_scene() const {
    const SceneRead& read = m_feeds.last_read();
    return audio::SoundScene{m_camera,           m_panels.menu_settings(), read.remote_players, m_frame.dt, read.player_health,
                      m_panels.note().has_value()};
}

void InteractiveApp::frame_time(Clock::time_point start) {
    // The step is in seconds and capped: 16 ms give 0.016, a stall of 250 ms gives 0.1, and the
    // first frame gives 0. The cap keeps a long pause from reaching the sounds as one huge step.
    m_frame.dt = m_frame.previous_start ? std::min(0.1f, ms_between(*m_frame.previous_start, start) / 1000.0f) : 0.0f;
    m_frame.previous_start = start;
}

void InteractiveApp::frame_interval_average(Clock::time_point start) {
    if (m_frame.previous_interval_start) {
        const float x = ms_between(*m_frame.previous_interval_start, start);
        // A running average in which a new interval weighs one tenth: an average of 16 ms and an
        // interval of 26 ms give 14.4 + 2.6 = 17. An average of 0 stands for no sample yet, so the
        // first interval is taken whole.
        m_frame.interval_avg_ms = m_frame.interval_avg_ms == 0.0f ? x : 0.9f * m_frame.interval_avg_ms + 0.1f * x;
    }
    m_frame.frames += 1;
    m_frame.previous_interval_start = start;
}

bool InteractiveApp::hud_refresh_due(Clock::time_point start) const {
    return !m_last_hud_refresh || start - *m_last_hud_refresh >= std::chrono::milliseconds(500);
}

// The capsule replaces the whole list by assignment, so it has to come before the target outline,
// which is appended, and the list should be empty on entry.
void InteractiveApp::debug_outlines(std::vector<quarn_render::CubeInstance>& cubes) const {
    if (m_toggles.capsule)
        if (const auto feet = m_shared->latest_pose(std::nullopt))
            cubes = capsule_outline_instances(*feet, m_materials.marker);
    append_target_outline(cubes);
}

// Finished terrain batches are collected before a new rebuild is asked for. When the body worker
// has ended, the frame goes on and only a warning is given.
std::vector<quarn_render::CubeInstance> InteractiveApp::terrain_and_bodies(Clock::time_point start) {
    drain_terrain_batches();
    request_rebuild(start);
    if (!m_feeds.drain_body_lists())
        warn("quarn-interactive: the body-instance worker ended; bodies are no longer updated\n");
    std::vector<quarn_render::CubeInstance> cubes;
    debug_outlines(cubes);
    return cubes;
}

// The weather, the terrain toggle and the foliage source are set before read_replica, which is
// given them in `kept`. The lighting flags follow the read, as they test the feed's occupancy, and
// the scene's cubes are added last.
void InteractiveApp::scene_feed(Clock::time_point start, std::vector<quarn_render::CubeInstance>& cubes) {
    KeptInputs& kept = m_frame_in.kept;
    kept.weather_input = m_weather;
    kept.terrain_meshes_shown = m_toggles.terrain;
    // The newest vegetation frame the session received; its version tells the foliage stage when
    // to ask the worker again.
    if (auto climate = m_shared->versioned_vegetation_frame(); climate.field)
        kept.foliage_source = FoliageSource{std::move(climate.field), climate.version};
    else
        kept.foliage_source.reset();
    // Dereferences m_window, so a window has to exist whenever there is a renderer, the only case
    // in which redraw comes here.
    const SceneViewer viewer{
        .camera = m_camera,
        .window = *m_window,
        .since_start_s = std::chrono::duration<float>(start - m_started).count(),
        .content = m_content,
        .materials = m_materials,
    };
    m_feeds.read_replica(start, *m_shared, kept, viewer, cubes);
    apply_lighting_flags();
    m_feeds.append_scene_cubes(cubes);
}

// Runs once a surface image is ready. The camera view is found first, because aiming, prompts,
// cues and the render all depend on it; it stays empty until a pose has been published.
std::expected<FrameTimings, ClientRunError>
InteractiveApp::draw_frame(PreparedFrame prepared, std::vector<quarn_render::CubeInstance>& cubes) {
    // 15. Camera, bodies and landing.
    const auto pose = m_shared->latest_pose();
    // Read anew, because the frame's start lies before the surface image was prepared. The bodies
    // and the camera use this one time, so they move together.
    const Clock::time_point camera_now = now();
    const auto pair = m_shared->body_snapshots();
    BodyDisplayMeshes bodies;
    if (m_toggles.bodies)
        bodies = m_feeds.body_meshes(pair, camera_now);
    if (m_camera.landing_requested_at && pose && complete_landing(m_camera, pose, camera_now))
        m_feeds.forget_centre();
    std::optional<CameraView> view;
    if (pose && pose->published_at)
        if (const auto eye = frame_camera(m_camera, pose, camera_now, !pair.has_value()))
            view = CameraView{*eye, view_direction(m_camera.yaw, m_camera.pitch)};
    // 16. HUD input.
    if (auto input = hud_input(view, cubes); !input)
        return std::unexpected(std::move(input.error()));
    // 17. Interaction prompt and action requests.
    prompts_and_action_requests(view);
    // 18. Body status cues, the admin panel model and the camera-underwater flag.
    status_cues_and_admin_model(view);
    // 19. Render.
    std::vector<quarn_render::BodyMesh> meshes;
    // The vertices and indices are moved out of the body meshes below, so after the loop only the
    // ids and keep_ids may still be read from `bodies`.
    meshes.reserve(bodies.meshes.size());
    for (auto& [mesh, id] : bodies.meshes)
        meshes.push_back({id, std::move(mesh.vertices), std::move(mesh.indices)});
    // The frame's own inputs go in beside the requests, the HUD inputs and the cues the earlier
    // stages left; the kept inputs stay for the next frame.
    FrameInputs& inputs = m_frame_in;
    inputs.terrain = m_feeds.pending_terrain();
    inputs.water_surfaces = [shared = m_shared.get()](const std::function<void(quarn_replica::ColumnSurfaces&)>& use) {
        shared->with_surfaces(use);
    };
    inputs.water_viewer = m_shared->latest_pose(std::nullopt);
    // In third person the picture is taken from behind the head, with the local body drawn at the
    // eye in front of it; aiming, the prompts and the water test keep the eye.
    inputs.camera = view;
    // inputs.camera is a copy of the view, so moving its eye back leaves `view` itself at the
    // head. The direction is the same for both.
    if (view && third_person_shown()) {
        const auto& eye = view->eye;
        const auto behind = third_person_camera({eye[0], eye[1], eye[2]}, view->forward, m_camera.third_person_distance);
        inputs.camera->eye = {static_cast<float>(behind[0]), static_cast<float>(behind[1]),
                              static_cast<float>(behind[2])};
    }
    // `meshes` and `bodies` are locals that live until after render_frame, so the inputs can refer
    // to them during the render.
    inputs.body_meshes = meshes;
    inputs.keep_body_ids = bodies.keep_ids;
    overlay_inputs(inputs);
    if (pose && pose->published_at)
        inputs.world_clock = pose->world_clock_ms();
    if (const auto* day = m_shared->day_clock().get())
        inputs.day = *day;
    auto rendered = m_renderer->render_frame(std::move(prepared), inputs);
    // Runs after a failed render too, so the inputs of one frame are closed before the error goes
    // back to redraw.
    inputs.next_frame();
    if (rendered) {
        terrain_uploaded(*rendered);
        lighting_refusals(rendered->lighting_refused);
    }
    return rendered;
}

// Skipped frames are written as well, with the timings they came back with. Nothing is done while
// no journal is open.
void InteractiveApp::frames_journal(const FrameTimings& timings) {
    if (m_shared->frames_journal_open())
        m_shared->log_frame(timings.total_ms, timings.world_cube_upload_ms, timings.world_cube_count,
                            timings.acquire_ms, timings.submit_ms, timings.present_ms);
}

// Without a renderer the frame ends after stage 12. A skipped surface leaves out stages 15 to 19
// but still reaches the statistics, the panel results and the world reset. An error from preparing
// or drawing ends the frame through fail.
void InteractiveApp::redraw(ActiveEventLoop& loop) {
    // 1. Frame start: every stage's "now" unless it takes its own.
    const Clock::time_point start = now();
    // 2. Status snapshot.
    status_snapshot(start);
    // 3. Weather sound.
    m_sound.weather_beds(start, m_renderer ? &m_renderer->outputs() : nullptr, m_panels.menu_settings(), m_weather);
    // 4. Climate field and the ambience mix.
    m_sound.ambience(start, m_panels.menu_settings(), m_weather, audio::sound_listener(m_camera, *m_shared), m_nearest_bird_m);
    // 5. Frame time.
    frame_time(start);
    // 6. Footsteps, creature calls, cue sounds and loops.
    m_sound.footsteps_calls_and_cues(start, sound_scene());
    // 7. Breathing.
    m_sound.breathing(start, m_camera.flight_camera.has_value());
    // 8. Tour step.
    tour_stage(start, loop);
    // 9. Frame interval average.
    frame_interval_average(start);
    // 10. HUD refresh due.
    const bool hud_due = hud_refresh_due(start);
    // 11. Panels and crafting.
    m_panels.slide_and_craft(now(), m_content.pack_view.get(), *m_shared);
    // 12. Terrain batches, the rebuild request, body lists, debug outlines.
    std::vector<quarn_render::CubeInstance> cubes = terrain_and_bodies(start);
    // There is no render to take the terrain batches collected above, so they are dropped here and
    // do not build up from frame to frame.
    if (!m_renderer)
        return m_feeds.drop_pending_uploads();
    // 13. The scene feed: weather, flags, replica reads, lighting, cubes (the terrain batch and the
    // water go with the render).
    scene_feed(start, cubes);
    // 14. The surface image.
    FrameAcquire acquired = m_renderer->prepare_frame(std::nullopt, cubes);
    if (auto* error = std::get_if<ClientRunError>(&acquired))
        return fail(loop, std::move(*error));
    FrameTimings timings;
    bool rendered = false;
    if (auto* prepared = std::get_if<PreparedFrame>(&acquired)) {
        // 15-19. Camera, HUD input, prompts and actions, cues, render.
        auto done = draw_frame(std::move(*prepared), cubes);
        if (!done)
            return fail(loop, std::move(done.error()));
        timings = *done;
        rendered = true;
    } else {
        // draw_frame did not run, so key requests and lighting requests already gathered stay
        // where they are for a later frame.
        timings = std::get<SkippedFrame>(acquired).timings;
    }
    // 20. Statistics and diagnostics.
    record_timings(start, timings, rendered);
    // 21. Admin panel and pause-menu results.
    admin_and_pause_results(loop);
    // 22. World reset.
    world_reset();
    // 23. The admin answer clears the outstanding mark.
    if (m_panels.admin_request_outstanding() && m_shared->admin_status())
        m_panels.admin_answered();
    // 24. Frames journal.
    frames_journal(timings);
    // 25. HUD refresh.
    if (hud_due)
        refresh_hud(start);
}

} // namespace quarn_client::window::app
