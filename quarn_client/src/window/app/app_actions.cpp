// The frame's HUD input, prompts and action requests, status cues and the admin model, and the
// panel results applied after the render.

#include <quarn_client/window/app/interactive_app.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_client/action_requests.hpp>
#include <quarn_client/window/light_candidates.hpp>
#include <quarn_client/window/hud/debug_report.hpp>
#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/report_export.hpp>
#include <quarn_client/window/hud/status.hpp>
#include <quarn_client/window/panel_models.hpp>
#include <quarn_client/window/prompts.hpp>

#include "ui_scale.hpp"

namespace quarn_client::window::app {
namespace {

using Clock = InteractiveClock;

// The body view keys its animation by player id; the local player is 0.
constexpr std::uint64_t kLocalPlayerId = 0;

// The result is signed: 1.5 when `to` is one and a half seconds after `from`, negative when the
// two are swapped, so callers pass the earlier time first.
float seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<float>(to - from).count();
}

using action_requests::AimedTarget;
using action_requests::aimed;

} // namespace

// The hammer's aim found here is what prompts_and_action_requests reads for the status line and
// the strike of the same frame, so this has to run first. Without a renderer there is nothing to
// fill and the call succeeds. `cubes` grows only when the third-person body is added.
std::expected<void, ClientRunError> InteractiveApp::hud_input(const std::optional<CameraView>& view,
                                                              std::vector<quarn_render::CubeInstance>& cubes) {
    if (!m_renderer)
        return {};
    // One time for all the steps below, so that the notices, the camera's easing and the body's
    // animation agree on when this frame is.
    const Clock::time_point at = now();
    OverlayHud& hud = m_frame_in.hud;
    const auto size = m_window ? m_window->inner_size() : PhysicalSize{};
    // The screen and the cursor must be divided by the same kUiScale, or the cursor would not
    // match the panels laid out on that screen. At a scale of 2, a 1920 by 1080 window would give
    // 960 by 540.
    const hud::Vec2 screen{static_cast<float>(size.width) / kUiScale,
                           static_cast<float>(size.height) / kUiScale};
    std::optional<hud::Vec2> ui_cursor;
    if (const auto& cursor = m_pointer.cursor())
        ui_cursor = hud::Vec2{(*cursor)[0] / kUiScale, (*cursor)[1] / kUiScale};
    const PackView* pack = m_content.pack_view.get();
    const auto pose = m_shared->latest_pose();

    // 1. The pack panel, the pause menu, the compass, the note and the breath meter.
    m_panels.pack_model(hud, pack, screen, ui_cursor);
    hud_menu_and_gauges(hud, pose);
    // 2. The scenario's notices.
    scenario_notices(hud, at);
    // 3. The crafting book.
    m_panels.book_model(hud, pack, screen, ui_cursor);
    // 4. The armed hammer's aim.
    aim_of_hammer(view);
    // 5. The point lights near the eye.
    if (view)
        point_lights(*view);
    // 6. The third-person distance and the local body among the frame's cubes.
    if (third_person_shown() && pose && view) {
        third_person_follow(*pose, *view, at);
        return local_body(*pose, cubes, at);
    }
    return {};
}

// The HUD model belongs to a member, so each field is written on every call, also when its new
// value is empty. A menu that has closed or a note that has ended must not stay behind.
void InteractiveApp::hud_menu_and_gauges(OverlayHud& hud, const std::optional<PredictedPlayer>& pose) {
    hud.pause_menu.reset();
    if (m_keys.menu_open())
        hud.pause_menu = hud::esc_menu::pause_menu_model(m_keys.bindings(), m_keys.menu());
    // A pose counts only once it has a publish time. Until then, and while the pause menu is open,
    // the compass gets no heading.
    const bool pose_known = pose && pose->published_at;
    hud.compass_heading =
        m_panels.compass_shown() && !m_keys.menu_open() && pose_known ? std::optional<float>(m_camera.yaw) : std::nullopt;
    hud.note_text = m_panels.note();
    hud.meter = m_sound.meter();
}

// The events are taken from the shared state even when the content has no scenario, so they are
// spent here either way. Notices are applied before the text box and the banner are read, which
// lets a notice show in the same frame that took its event.
void InteractiveApp::scenario_notices(OverlayHud& hud, Clock::time_point at) {
    for (const GameEvent& event : m_shared->take_game_events())
        if (m_content.scenario_events)
            if (auto notice = m_content.scenario_events->notice_for_event(event.value, event.kind))
                m_notices.apply(*notice, at);
    hud.text_box = m_notices.objective;
    hud.banner = m_notices.active_banner(at);
}

// There are three outcomes. A disarmed hammer or a missing view clears the target. A free replica
// gives a new pick, or none when it has no terrain volume. A busy replica leaves the last target
// in place, so the frame neither waits for the lock nor loses its aim.
void InteractiveApp::aim_of_hammer(const std::optional<CameraView>& view) {
    if (!m_pointer.hammer_armed() || !view) {
        m_aim_target.reset();
    } else if (auto guard = try_lock_replica(*m_shared)) {
        const quarn_voxel::Volume* terrain = guard->replica->terrain_volume();
        m_aim_target = terrain ? action_requests::pick_target(*terrain, view->eye, view->forward) : std::nullopt;
    }
}

// The candidates come from what the scene feed already holds, so no replica lock is taken here.
// The assign replaces the earlier lights, also when the new list is empty.
void InteractiveApp::point_lights(const CameraView& view) {
    const auto lights = collect_point_lights(
        LightCandidates(m_feeds.glow_cubes(), m_materials.table, m_feeds.last_read().flame_lights, view.eye));
    m_frame_in.point_lights.assign(lights.begin(), lights.end());
}

// A shorter target distance is taken at once, a longer one is approached step by step. When the
// replica is busy, both the distance and its time stay as they are, so the next successful call
// covers the whole time that has passed.
void InteractiveApp::third_person_follow(const PredictedPlayer& pose, const CameraView& view, Clock::time_point at) {
    auto guard = try_lock_replica(*m_shared);
    if (!guard)
        return;
    const quarn_replica::Replica& replica = *guard->replica;
    const auto& p = pose.state.position;
    const std::array<double, 3> head{p[0], p[1] + kEyeHeight, p[2]};
    // The lock itself is moved into the call, so treat `replica` as unguarded after this line.
    const float target = third_person_distance(std::move(guard->lock), replica, head, view.forward);
    // With 50 ms since the last call, k is 4 * 0.05 = 0.2, and a distance of 2 with a target of 4
    // becomes 2 + 0.2 * 2 = 2.4. The cap at 1 stops a pause of more than a quarter of a second
    // from overshooting. On the first call k is 0, so only a shorter target moves the camera.
    const float k = m_third_person_at ? std::min(4.0f * seconds_between(*m_third_person_at, at), 1.0f) : 0.0f;
    float& distance = m_camera.third_person_distance;
    distance = distance > target ? target : distance + k * (target - distance);
    m_third_person_at = at;
}

// Needs m_camera.first_person_eye to be set, as it is dereferenced without a check; hud_input
// calls this only in third person with a pose and a view. An empty body leaves the frame's cubes
// as they were.
std::expected<void, ClientRunError> InteractiveApp::local_body(const PredictedPlayer& pose,
                                                               std::vector<quarn_render::CubeInstance>& cubes,
                                                               Clock::time_point at) {
    // The scene took the frame's cubes before the camera was known, so they go up again.
    const auto& eye = *m_camera.first_person_eye;
    PlayerBodySample local;
    local.facing_valid = 1;
    local.facing_yaw = m_camera.yaw;
    local.player_id = kLocalPlayerId;
    // Goes back from the eye to the feet by taking off kEyeHeight. The place comes from the
    // camera's eye and not from the pose, so the body stays under the view that is shown; only the
    // velocity is the pose's.
    local.position = {eye[0], static_cast<double>(eye[1]) - kEyeHeight, eye[2]};
    local.velocity = pose.state.velocity;
    const auto body = m_content.player_view->sample_body(std::span(&local, 1), m_materials.player_base, at);
    if (body.empty())
        return {};
    cubes.insert(cubes.end(), body.begin(), body.end());
    m_frame_in.cubes = cubes;
    return {};
}

// Each request takes the next m_next_action_id, so the ids rise in the order of the steps below.
// The interact and torch flags are read by std::exchange as the first operand of their test, which
// spends a key press even when the rest of the test fails: it is dropped, not carried out later.
void InteractiveApp::prompts_and_action_requests(const std::optional<CameraView>& view) {
    if (!m_renderer)
        return;
    const Clock::time_point at = now();
    OverlayHud& hud = m_frame_in.hud;
    const bool flying = m_camera.flight_camera.has_value();

    // 1-3. The prompt, interact and place.
    std::optional<InteractionPrompt> prompt;
    if (!m_panels.admin_menu_shown() && !flying && view)
        prompt = interaction_prompt(*m_shared, m_content.pack_view.get(), m_content.door,
                                    {view->eye[0], view->eye[1], view->eye[2]});
    // Without a prompt both the kept text and the label are overwritten with nothing, so neither
    // outlives the prompt it came from.
    m_prompt_text = prompt ? std::optional<std::string>(prompt->text) : std::nullopt;
    hud.world_label = prompt ? std::optional<hud::HudLabel>(hud::HudLabel{prompt->text, prompt->anchor}) : std::nullopt;
    if (std::exchange(m_requests.interact, false) && prompt && view) {
        m_sound.queue_prompt(prompt->text);
        m_shared->push_request(frame_action_request(FrameAction::Interact, quarn_protocol::kToolHand,
                                                    m_next_action_id++, view->eye, view->forward, std::nullopt));
    }
    // An item taken while there is no view is not placed, because the request needs an eye and a
    // direction.
    if (const auto item = m_panels.take_item_to_place()) {
        if (view)
            m_shared->push_request(frame_action_request(FrameAction::Place, *item, m_next_action_id++, view->eye,
                                                        view->forward, std::nullopt));
    }

    // 5. The held item: released once the pack shows none of it.
    std::optional<std::uint16_t> tool;
    // Has to come before held_item is read, or the tool and the label below would be worked out
    // for an item that is already spent.
    m_panels.release_spent_item();
    const std::optional<std::uint16_t> held_item = m_panels.held_item();
    if (held_item)
        if (const HeldItemTool held = held_item_tool(m_content.pack_view.get(), *held_item); held.is_tool)
            tool = held.tool;
    const std::string held_label = hud::held_item_label(held_item, m_content.pack_view.get());

    // 6. The tool status line.
    hud.status.reset();
    const std::optional<AimedTarget> aim = aimed(m_aim_target);
    if (!m_panels.admin_menu_shown() && !m_keys.menu_open() && !m_panels.covers_view() &&
        m_shared->latest_pose()) {
        // Built once, on the first frame that needs it, as a table indexed by material id; later
        // changes to m_materials.names are not picked up. Ids without a name keep a default entry:
        // with ids 1 and 4 alone the table has five entries, of which 0, 2 and 3 are default.
        if (m_material_names.empty()) {
            for (const auto& [id, name] : m_materials.names) {
                if (id >= m_material_names.size())
                    m_material_names.resize(id + std::size_t{1});
                m_material_names[id] = name;
            }
        }
        const auto radius = static_cast<std::uint8_t>(m_pointer.hammer_radius());
        const std::optional<AimedCell> aimed_cell =
            aim ? std::optional<AimedCell>(AimedCell{aim->material}) : std::nullopt;
        const ToolStatusLine line =
            tool_status_line(m_pointer.captured(), radius, m_pointer.hammer_armed(), aimed_cell, m_material_names, held_label);
        hud.status = hud::HudStatus{line.text, line.target_aimed};
    }

    // 7. The admin hammer.
    if (view && m_pointer.captured() && m_pointer.hammer_armed()) {
        // m_last_fire is shared with the tool branch, so a change from hammer to tool keeps
        // counting from the last strike.
        if (button_fires(m_pointer.left_click(), m_pointer.left_held(), m_last_fire, at, kHammerRepeat)) {
            m_pointer.clear_click();
            m_last_fire = at;
            const std::uint64_t id = m_next_action_id++;
            // The aim serves only the local display of the edit. The break request below goes out
            // without it too, since it carries the eye, the direction and the radius.
            if (aim) {
                m_feeds.force_rebuild();
                if (m_feeds.note_edit(RecentEdit{aim->cell, m_pointer.hammer_radius(), at})) {
                    // The note lives 0.8 s: a slow frame's present must not pass before the worker
                    // carves it, so the rebuild goes out now when the worker is free.
                    drain_terrain_batches();
                    request_rebuild(at);
                }
            }
            m_shared->push_request(
                frame_action_request(FrameAction::Break, 0, id, view->eye, view->forward, m_pointer.hammer_radius()));
        }
    } else if (tool && view && m_pointer.captured()) {
        // 8. Tools.
        if (button_fires(m_pointer.left_click(), m_pointer.left_held(), m_last_fire, at, kToolRepeat)) {
            m_last_fire = at;
            m_sound.queue_tool_hit(audio::ToolHit{*tool, view->eye, view->forward, at});
            m_shared->push_request(
                frame_action_request(FrameAction::Break, *tool, m_next_action_id++, view->eye, view->forward,
                                     std::nullopt));
        }
        // Also runs when the tool did not fire, so a click made during the repeat time is dropped
        // and causes no late hit.
        m_pointer.clear_click();
    }

    // 9. Torch.
    if (std::exchange(m_requests.torch, false) && view && m_pointer.captured())
        m_shared->push_request(frame_action_request(FrameAction::Torch, quarn_protocol::kToolTorch, m_next_action_id++,
                                                    view->eye, view->forward, std::nullopt));

    // 10. The screenshot path.
    if (m_requests.screenshot)
        m_renderer->request_screenshot(*std::exchange(m_requests.screenshot, std::nullopt));
}

// The smoothed body feel is updated first, because the cues, the screen grade and the admin
// panel's inputs all read it.
void InteractiveApp::status_cues_and_admin_model(const std::optional<CameraView>& view) {
    if (!m_renderer)
        return;
    const Clock::time_point at = now();
    // The first call has no earlier time to measure from and smooths with a step of 0.
    const float dt = m_body_feel_at ? seconds_between(*m_body_feel_at, at) : 0.0f;
    m_body_feel_at = at;
    // The health the scene feed last read from the replica; a busy replica keeps the last one.
    BodyHealth health;
    if (const auto& replicated = m_feeds.last_read().player_health)
        health = BodyHealth{true, replicated->health, replicated->max_health, replicated->warmth, replicated->wetness};
    smooth_body_feel(m_body_feel, body_feel_target(health), dt);
    const auto& p = m_panels.menu_settings().previews;
    const CueInputs inputs = injury_cue_input(CueInputs{p[0], p[1], p[2], p[3]}, health);
    const auto levels = body_cue_levels(m_body_feel, inputs);
    // The loop is bounded by the levels alone, so m_frame_in.cues needs at least as many slots as
    // body_cue_levels returns.
    for (std::size_t i = 0; i < levels.size(); ++i)
        m_frame_in.cues[i] = hud::CueSlot{levels[i].first, levels[i].second};
    // Set once, so the time given to the grade starts at 0 on the first call and runs on from
    // there.
    if (!m_cues_origin)
        m_cues_origin = at;
    m_frame_in.grade = body_screen_grade(m_body_feel, inputs, seconds_between(*m_cues_origin, at));

    if (m_panels.admin_menu_shown())
        m_panels.show_admin_model(admin_panel_model(*m_shared, admin_inputs(at)));
    m_frame_in.camera_underwater = view && camera_underwater(*m_shared, view->eye);
}

// Must follow status_cues_and_admin_model, which builds the admin model handed over here.
void InteractiveApp::overlay_inputs(FrameInputs& inputs) {
    if (m_panels.admin_menu_shown())
        inputs.admin_menu.emplace(hud::OpenAdminMenu{m_panels.admin_model(), m_panels.admin_clicks()});
    inputs.icon_source = m_content.pack_view.get();
}

// Called in the terrain stage, before hud_input works out this frame's aim, so the outline marks
// the cell found by an earlier frame.
void InteractiveApp::append_target_outline(std::vector<quarn_render::CubeInstance>& cubes) const {
    const auto aim = aimed(m_aim_target);
    if (!aim || m_panels.admin_menu_shown() || m_panels.covers_view())
        return;
    const auto outline = action_requests::target_outline(aim->cell, m_pointer.hammer_radius(),
                                                         m_materials.marker);
    cubes.insert(cubes.end(), outline.begin(), outline.end());
}

// admin_and_pause_results calls this after the render, so what it changes is seen from the next
// frame on.
void InteractiveApp::apply_menu_switch(hud::admin_menu::MenuSwitch which) {
    using hud::admin_menu::MenuSwitch;
    const Clock::time_point at = now();
    switch (which) {
    case MenuSwitch::Flight:
        // The feed's centre is dropped here only when a flight starts. For a landing, draw_frame
        // drops it once complete_landing succeeds.
        if (toggle_flight(m_camera, *m_shared, at) == FlightToggle::Started)
            m_feeds.forget_centre();
        break;
    case MenuSwitch::Hammer:
        m_pointer.arm_hammer(!m_pointer.hammer_armed());
        break;
    case MenuSwitch::Skylight:
        toggle_skylight();
        break;
    case MenuSwitch::Bounce:
        toggle_bounce();
        break;
    case MenuSwitch::NextQuality:
        set_lighting_quality(quarn_render::next(m_toggles.quality));
        break;
    case MenuSwitch::Recentre:
        if (recentre_view(m_camera, *m_shared, at))
            m_feeds.forget_centre();
        break;
    case MenuSwitch::CopyReport:
        copy_report();
        break;
    case MenuSwitch::Effects:
        m_frame_in.kept.show_weather = !m_frame_in.kept.show_weather;
        break;
    case MenuSwitch::GroundSnow:
        m_frame_in.kept.show_ground_snow = !m_frame_in.kept.show_ground_snow;
        break;
    case MenuSwitch::Lightning:
        // This flag works the other way round from the two above: true means no lightning.
        m_frame_in.kept.suppress_lightning = !m_frame_in.kept.suppress_lightning;
        break;
    case MenuSwitch::CloseMenu:
        m_panels.close_admin_menu();
        break;
    }
}

// The same index is tried in both lists, without taking off the length of the first. With 3 class
// names and 6 beds, index 1 gives a class name and index 4 the file stem of bed 4, or the text
// "bed 4" when that slot is empty.
std::optional<std::string> InteractiveApp::chosen_ambience_name() const {
    const auto chosen = m_panels.menu_settings().chosen_bed;
    if (!chosen || !m_content.audio)
        return std::nullopt;
    const audio::AudioCatalogue& audio = *m_content.audio;
    if (*chosen < audio.class_names.size())
        return audio.class_names[*chosen];
    if (*chosen < audio.ambience_beds.size() && audio.ambience_beds[*chosen])
        return audio.ambience_beds[*chosen]->stem().string();
    return fmt::format("bed {}", *chosen);
}

// Uses m_renderer without a check; status_cues_and_admin_model has already returned when there is
// none.
AdminPanelInputs InteractiveApp::admin_inputs(Clock::time_point at) {
    const SnowCoverStats& snow = m_renderer->snow_stats();
    // Kept in a member because the panel inputs hold only a string_view of it; a local string
    // would be gone when this function returns.
    m_chosen_ambience = chosen_ambience_name();
    // Every field is named, so that a field added to the panel's inputs shows up here.
    return AdminPanelInputs{
        .weather = m_weather ? std::optional<quarn_protocol::WeatherState>(m_weather->state) : std::nullopt,
        .chosen_ambience = m_chosen_ambience ? std::optional<std::string_view>(*m_chosen_ambience) : std::nullopt,
        .snow_faces = snow.snow_columns,
        .snow_depth_mm = snow.deepest_mm,
        .snow_tracks = snow.near_footprint_marks,
        .settings = &m_panels.menu_settings(),
        .feel = m_body_feel,
        .show_weather = m_frame_in.kept.show_weather,
        .show_ground_snow = m_frame_in.kept.show_ground_snow,
        .suppress_lightning = m_frame_in.kept.suppress_lightning,
        .flying = m_camera.flight_camera.has_value(),
        .hammer_armed = m_pointer.hammer_armed(),
        .skylight = m_toggles.skylight,
        .bounce = m_toggles.bounce,
        .follow_world_clock = m_renderer->outputs().follow_world_clock,
        .request_outstanding = m_panels.admin_request_outstanding(),
        .quality_name = quality_word(m_toggles.quality),
        .clock_text = m_renderer->outputs().calendar_line,
        .frame_lines = hud::frame_time_summary(m_frame.handler_ms),
        .export_status = m_panels.export_status(),
        .now = at,
    };
}

// Works without a window, a renderer, a published pose or the two optional hooks; each missing
// part becomes an empty optional or a default value. The frame times and waits go in by pointer,
// so the result has to be used before those change, as copy_report does by formatting it at once.
hud::DebugReportInputs InteractiveApp::report_inputs() const {
    const auto pose = m_shared->latest_pose();
    std::optional<hud::ReportPlayer> player;
    if (pose && pose->published_at)
        player = hud::ReportPlayer{pose->state.position, pose->observed_server_tick};
    std::optional<std::array<std::uint32_t, 2>> window_size;
    if (m_window) {
        const auto size = m_window->inner_size();
        window_size = std::array<std::uint32_t, 2>{size.width, size.height};
    }
    std::optional<hud::ReportRenderer> renderer;
    if (m_renderer) {
        const FrameOutputs& out = m_renderer->outputs();
        renderer = hud::ReportRenderer{out.follow_world_clock, out.calendar_line,  out.render_view,
                                       m_renderer->scene_gpu_line(), out.resident_chunks, out.drawn_chunks};
    }
    ProcessIdentity process = m_hooks.process ? m_hooks.process() : ProcessIdentity{};
    // Every field is named, so that a field added to the report shows up here.
    return hud::DebugReportInputs{
        .uptime_s = std::chrono::duration<float>(now() - m_started).count(),
        .pid = static_cast<std::uint64_t>(::getpid()),
        .exe = std::move(process.exe),
        .args = std::move(process.args),
        .player = player,
        .flying = m_camera.flight_camera.has_value(),
        .yaw = m_camera.yaw,
        .pitch = m_camera.pitch,
        .fly_eye = m_camera.flight_camera.value_or(std::array<float, 3>{}),
        .window_size = window_size,
        .frame_times = &m_frame.handler_ms,
        .waits = &m_frame.waits_ms,
        .last_report = m_last_hud_report,
        .lighting_quality = static_cast<std::uint8_t>(m_toggles.quality),
        .skylight_on = m_toggles.skylight,
        .bounce_on = m_toggles.bounce,
        .sky_resident = m_frame.stats.sky_resident,
        .sky_unknown = m_frame.stats.sky_unknown,
        .sky_solid_cells = m_frame.stats.sky_solid_cells,
        .renderer = std::move(renderer),
        .water = m_shared->water_replica(),
        .view_distance_m = view_distance(),
        .environment = m_hooks.report_env ? m_hooks.report_env() : std::vector<hud::EnvVar>{},
        .server_log_path = m_hooks.env("QUARN_SERVER_LOG"),
        .build = std::string(hud::build_revision()),
    };
}

void InteractiveApp::copy_report() {
    const std::string result = hud::export_debug_report(hud::format_debug_report(report_inputs()));
    say(fmt::format("quarn-interactive: {}\n", result));
    m_panels.exported(result, now());
}

void InteractiveApp::admin_and_pause_results(ActiveEventLoop& loop) {
    using namespace hud::admin_menu;
    const AdminMenuActions actions = m_panels.take_admin_clicks();
    for (const MenuStep& step : actions.steps()) {
        if (const auto* which = std::get_if<MenuSwitch>(&step.effect)) {
            // The three weather switches are ignored without a renderer; the others are applied
            // either way.
            if (m_renderer || (*which != MenuSwitch::Effects && *which != MenuSwitch::GroundSnow &&
                               *which != MenuSwitch::Lightning))
                apply_menu_switch(*which);
        } else if (const auto* command = std::get_if<quarn_protocol::AdminCommand>(&step.effect)) {
            m_shared->push_admin_request(quarn_protocol::AdminRequest{0, *command});
            m_panels.admin_request_sent();
        } else {
            // The last kind of effect is taken with std::get, which throws on any other, so a new
            // kind of step needs its own branch above.
            apply_menu_settings(std::get<MenuSettingGroup>(step.effect), actions, m_panels.menu_settings(),
                                m_sound.ambience_bed_count());
        }
    }
    // The exchange comes first, so the key's request is spent in either case. When the admin
    // actions already ask for a report, the key does not make a second one in the same frame.
    if (std::exchange(m_requests.copy_report, false) && !actions.copy_report)
        copy_report();

    if (!m_renderer)
        return;
    hud::esc_menu::PauseMenuActions clicks = m_renderer->take_pause_menu_clicks();
    // Clicks equal to a default value mean that nothing was pressed, and the key state is left
    // alone.
    if (clicks == hud::esc_menu::PauseMenuActions{})
        return;
    const hud::esc_menu::PauseMenuOutcome outcome = m_keys.take_menu_actions(clicks);
    // Quit wins over resume. The stop flag is set before the loop is told to exit, so whoever
    // watches the shared state can begin to stop as well.
    if (outcome.quit) {
        m_shared->set_stop();
        loop.exit();
    } else if (outcome.resumed) {
        close_pause_menu();
    }
}

} // namespace quarn_client::window::app
