#pragma once
// The interactive client's window application: the record the event loop hands every event to,
// its set-up, frame pacing, window and device events, the display toggles and the frame. Runs on
// the main thread only; the prediction thread and the session meet it in `InteractiveShared`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/audio/audio_catalogue.hpp>
#include <quarn_client/content_views.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/bridge/bodies.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_client/window/camera.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_client/window/body_cues.hpp>
#include <quarn_client/window/hud/game_hud.hpp>
#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/hud/craft_session.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/hud/debug_report.hpp>
#include <quarn_client/window/hud/hud_stats.hpp>
#include <quarn_client/window/keybinds.hpp>
#include <quarn_client/window/panel_models.hpp>
#include <quarn_client/window/render/renderer.hpp>
#include <quarn_client/window/app/key_controls.hpp>
#include <quarn_client/window/app/panel_stage.hpp>
#include <quarn_client/window/app/pointer_input.hpp>
#include <quarn_client/window/app/scene_feed_stage.hpp>
#include <quarn_client/audio/sound_stage.hpp>
#include <quarn_client/window/bridge/terrain_mesh.hpp>
#include <quarn_client/window/tour/tour_stage.hpp>
#include <quarn_client/window/world_item_cubes.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/weather_snapshot.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/material.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/query.hpp>

namespace quarn_client::window::app {

inline constexpr std::string_view kAppLogTarget = "quarn_client::window::app";
inline constexpr std::string_view kHandlerLogTarget = "quarn_client::window::handler";
inline constexpr std::string_view kInteractiveTitle = "Quarn brimlet — interactive";
inline constexpr PhysicalSize kDefaultWindowSize{1280, 720};
/// Radians per count of raw mouse motion.
inline constexpr float kLookPerCount = 0.0025f;
inline constexpr float kPitchLimit = 1.5f;
inline constexpr std::uint64_t kFirstActionRequestId = 2'000'000;

/// An environment look-up: the value when the variable is present (empty values included).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
/// The process environment.
std::optional<std::string> process_env(const char* name);

/// "{w}x{h}" (x or X, the first one), each side trimmed and an unsigned 32-bit decimal with an
/// optional '+'; zero is accepted. None for anything else.
std::optional<PhysicalSize> parse_window_size(std::string_view text);
/// `QUARN_WINDOW_SIZE` through `parse_window_size`.
std::optional<PhysicalSize> window_size_from_env(const EnvLookup& env = process_env);

/// The longest software frame interval: one second.
inline constexpr std::chrono::nanoseconds kLongestFrameInterval{1'000'000'000};

/// The software frame interval: zero (no cap) unless uncapped; then 1 / `QUARN_MAX_FPS` seconds,
/// at most `kLongestFrameInterval`, zero for a value at or below 0, 1/300 s for an absent,
/// unreadable or unrepresentable value.
std::chrono::nanoseconds frame_interval(bool uncapped, const std::optional<std::string>& max_fps);

/// The water field for a view distance: c = ceil(4 × metres) cells of 0.25 m and a side of
/// 2c + 256 raised to a multiple of 32.
struct WaterFieldSize {
    std::uint32_t view_cells = 0;
    std::uint32_t side = 0;
};
WaterFieldSize water_field_size(float view_distance_m);

/// The content the interactive client draws with: the shared views (each optional) and the flags
/// the application reads.
struct InteractiveContent {
    std::shared_ptr<CreatureView> creature_view;
    std::shared_ptr<PlayerView> player_view;
    std::shared_ptr<PackView> pack_view;
    std::shared_ptr<ScenarioEvents> scenario_events;
    /// The content's door, for the interaction prompt and the interact request.
    std::optional<quarn_voxel::query::DoorSpec> door;
    std::optional<float> view_distance;
    bool uncapped = false;
    /// Unset follows the world clock.
    std::optional<bool> follow_world_clock;
    /// Creature kind names counted as birds for the nearest-bird distance.
    std::vector<std::string> bird_kinds;
    // Sound and tour: the sound catalogue (none: silent) and the screenshot tour with its folder.
    std::optional<audio::AudioCatalogue> audio;
    std::vector<ShotStep> shots;
    std::filesystem::path shots_dir = ".local/screenshots/tour";
};

/// The scene renderer's material table of the run and what is derived from it.
struct RenderMaterials {
    std::vector<quarn_render::Material> table;
    /// The capsule and aim-outline material: one past the palette's largest id.
    std::uint32_t marker = 0;
    std::uint32_t player_base = 0;
    std::uint32_t creature_base = 0;
    std::uint32_t pack_base = 0;
    /// One seasonal class byte per table entry.
    std::vector<std::uint8_t> seasonal_classes;
    std::map<std::uint16_t, std::string> names;
};
/// The palette's materials with jitter 0.18 on opaque non-emitting ones, the marker, then the
/// colour variants of the player, creature and pack views, in that order.
RenderMaterials build_render_materials(const quarn_voxel::MaterialTable& palette, const InteractiveContent& content);

/// The running program as the debug report names it.
struct ProcessIdentity {
    /// Empty when it cannot be determined.
    std::string exe;
    /// The program path first.
    std::vector<std::string> args;
};
/// The running executable and its command line, read from the process's own records.
ProcessIdentity current_process();

/// The replaceable outside world of the application.
struct InteractiveHooks {
    /// Standard output and standard error lines (each carries its line feed).
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    std::function<InteractiveClock::time_point()> clock;
    EnvLookup env = process_env;
    /// Milliseconds since the Unix epoch (0 before it).
    std::function<std::uint64_t()> wall_ms;
    /// Builds the window renderer for a new window (the default: on Vulkan with the loop's
    /// surface extensions).
    std::function<std::expected<std::unique_ptr<WindowRenderer>, ClientRunError>(
        std::shared_ptr<Window>, ActiveEventLoop&, WindowRendererSetup)>
        make_renderer;
    std::function<KeyBindings()> load_bindings;
    std::function<void(const KeyBindings&)> save_bindings;
    // Sound and tour: the audio workers' output (empty: the default device).
    audio::AudioOutputFactory audio_output;
    // The debug report's process identity and environment (empty: none).
    std::function<ProcessIdentity()> process;
    std::function<std::vector<hud::EnvVar>()> report_env;

    /// The process's streams, clocks, environment, the Vulkan renderer and the settings file.
    static InteractiveHooks real();
};

/// The frame's timing rings and counters.
struct FrameRecord {
    hud::SampleSeries<float> handler_ms;
    hud::SampleSeries<hud::WaitSample> waits_ms;
    hud::SampleSeries<float> other_ms;
    hud::HudStats stats;
    std::optional<InteractiveClock::time_point> previous_start;
    std::optional<InteractiveClock::time_point> previous_interval_start;
    float interval_avg_ms = 0;
    std::uint32_t frames = 0;
    /// The last frame's dt, seconds.
    float dt = 0;
};

/// The performance line's counters of a predicted player; all zero without one.
hud::PredictionCounters prediction_counters(const std::optional<PredictedPlayer>& pose);

/// "Off", "Low", "Medium" or "High".
std::string_view quality_word(quarn_render::LightingQuality quality);

class InteractiveApp final : public ApplicationHandler {
public:
    /// Errors: a worker thread of the render bridge that cannot start.
    static std::expected<std::unique_ptr<InteractiveApp>, ClientRunError>
    create(std::shared_ptr<InteractiveShared> shared, quarn_render::SceneLighting lighting, RenderMaterials materials,
           InteractiveContent content, bool unknown_as_open, InteractiveHooks hooks = InteractiveHooks::real());
    ~InteractiveApp() override;

    void resumed(ActiveEventLoop& loop) override;
    void window_event(ActiveEventLoop& loop, WindowId window, const WindowEvent& event) override;
    void device_event(ActiveEventLoop& loop, const DeviceEvent& event) override;
    void about_to_wait(ActiveEventLoop& loop) override;
    /// The network thread's wake-up: the loop ends.
    void user_event(ActiveEventLoop& loop) override { loop.exit(); }

    /// Keeps the newest error as the run's result and ends the loop.
    void fail(ActiveEventLoop& loop, ClientRunError error);
    std::optional<ClientRunError> take_run_error() { return std::exchange(m_run_error, std::nullopt); }
    const std::optional<ClientRunError>& run_error() const { return m_run_error; }

    /// The frame: the stages in their fixed order.
    void redraw(ActiveEventLoop& loop);

    // --- Toggles and input state.
    void set_lighting_quality(quarn_render::LightingQuality quality);
    void toggle_bounce();
    void toggle_skylight();
    void set_cursor_capture(bool capture);
    void open_pause_menu();
    void close_pause_menu();
    /// True when a message was shown (and is now gone).
    bool dismiss_message();
    void push_movement_keys();
    void push_look_direction();
    void release_input_for_panel();
    void open_book();
    void select_pack_item(std::uint16_t item);
    void book_pointer(bool pressed);

    // --- State the event handlers latch and the frame consumes.
    const CameraState& camera() const { return m_camera; }
    /// The lighting quality the rebuild worker reads.
    LightingQualityView quality_cell() const { return m_quality_cell.view(); }
    /// The id of the next action request.
    std::uint64_t next_action_id() const { return m_next_action_id; }

    // --- The frame's records.
    const FrameRecord& frame() const { return m_frame; }
    /// The status snapshot's weather block and nearest bird.
    const std::optional<quarn_protocol::WeatherSnapshot>& weather() const { return m_weather; }
    std::optional<double> nearest_bird_m() const { return m_nearest_bird_m; }
    /// The local body is drawn and the picture taken from behind it: third person on, on foot,
    /// with a player view and an eye.
    bool third_person_shown() const {
        return m_camera.third_person && !m_camera.flight_camera && m_content.player_view && m_camera.first_person_eye;
    }
    /// The interaction prompt shown.
    const std::optional<std::string>& prompt_text() const { return m_prompt_text; }
    /// The HUD status text of the last refresh.
    const std::string& last_hud_report() const { return m_last_hud_report; }
    /// The world reset epoch the frame last handled.
    std::uint64_t reset_epoch_seen() const { return m_reset_epoch_seen; }

    // --- The stages.
    const KeyControls& keys() const { return m_keys; }
    const PointerInput& pointer() const { return m_pointer; }
    const audio::SoundStage& sound() const { return m_sound; }
    /// What the footsteps, calls and cues read of this frame.
    audio::SoundScene sound_scene() const;
    const TourStage& tour() const { return m_tour; }
    /// Stage 8: the tour's next action when due, and the window's close after the last one.
    void tour_stage(InteractiveClock::time_point now, ActiveEventLoop& loop);
    /// The renderer captures the frame that runs this (without a renderer it waits in the requests).
    void request_screenshot(std::filesystem::path path);
    /// The preset's lighting for the app and the renderer; the world clock no longer drives it.
    void apply_environment(quarn_render::LightingPreset preset);
    const quarn_render::SceneLighting& lighting_environment() const { return m_lighting; }
    bool follows_world_clock() const { return m_content.follow_world_clock.value_or(true); }

    // --- Reports.
    /// What the debug report shows now.
    hud::DebugReportInputs report_inputs() const;
    /// The admin panel's inputs at `at` (with a renderer).
    AdminPanelInputs admin_inputs(InteractiveClock::time_point at);
    /// The name of the ambience sound "Next biome sound" chose; none while the biome leads.
    std::optional<std::string> chosen_ambience_name() const;

    const RenderMaterials& materials() const { return m_materials; }
    /// The block shared with the session, for a caller that may drive it: a const app gives none
    /// out, as the block's queues and stop flag all write.
    const std::shared_ptr<InteractiveShared>& shared() { return m_shared; }
    /// The renderer, to read; the frame drives it through `FrameInputs` alone.
    const WindowRenderer* renderer() const { return m_renderer.get(); }
    bool uncapped() const { return m_content.uncapped; }

private:
    friend struct InteractiveAppTestAccess;

    InteractiveApp(std::shared_ptr<InteractiveShared> shared, quarn_render::SceneLighting lighting,
                   RenderMaterials materials, InteractiveContent content, InteractiveHooks hooks);

    InteractiveClock::time_point now() const { return m_hooks.clock(); }
    void say(std::string_view line) const { m_hooks.out(line); }
    void warn(std::string_view line) const { m_hooks.err(line); }

    // Window and device events.
    bool ui_consumed(const WindowEvent& event);
    void release_all_input();
    void handle_key(const events::KeyboardInput& key, bool consumed);
    void run_action(KeyAction action, bool pressed);
    void set_held(KeyAction action, bool pressed);
    void handle_wheel(const events::MouseWheel& wheel, bool consumed);
    void handle_mouse(const events::MouseInput& input, bool consumed);
    /// The open pack's entry under the cursor where the cursor is now.
    std::optional<std::uint16_t> pack_entry_under_cursor();
    void open_pack_panel();
    void close_pack_panel();
    void close_book();

    // Frame stages, in the frame's order.
    void status_snapshot(InteractiveClock::time_point now);
    void frame_time(InteractiveClock::time_point start);
    void frame_interval_average(InteractiveClock::time_point start);
    bool hud_refresh_due(InteractiveClock::time_point start) const;
    /// Stage 12: the frame's cubes so far (the debug outlines).
    std::vector<quarn_render::CubeInstance> terrain_and_bodies(InteractiveClock::time_point start);
    /// Stage 13.
    void scene_feed(InteractiveClock::time_point start, std::vector<quarn_render::CubeInstance>& cubes);
    /// Stages 15 to 19 on an acquired image. Errors: the rendering errors of the HUD input and the
    /// render.
    std::expected<FrameTimings, ClientRunError> draw_frame(PreparedFrame prepared,
                                                           std::vector<quarn_render::CubeInstance>& cubes);
    /// Errors: the rendering error of uploading the frame's cubes with the local body added.
    std::expected<void, ClientRunError> hud_input(const std::optional<CameraView>& view,
                                                  std::vector<quarn_render::CubeInstance>& cubes);
    // The steps of `hud_input`, in its order.
    void hud_menu_and_gauges(OverlayHud& hud, const std::optional<PredictedPlayer>& pose);
    void scenario_notices(OverlayHud& hud, InteractiveClock::time_point at);
    void aim_of_hammer(const std::optional<CameraView>& view);
    void point_lights(const CameraView& view);
    /// Eases the third-person distance towards what the terrain behind the head leaves free.
    void third_person_follow(const PredictedPlayer& pose, const CameraView& view, InteractiveClock::time_point at);
    /// Errors: the rendering error of uploading the frame's cubes with the local body added.
    std::expected<void, ClientRunError> local_body(const PredictedPlayer& pose,
                                                   std::vector<quarn_render::CubeInstance>& cubes,
                                                   InteractiveClock::time_point at);
    void prompts_and_action_requests(const std::optional<CameraView>& view);
    void status_cues_and_admin_model(const std::optional<CameraView>& view);
    void overlay_inputs(FrameInputs& inputs);
    void record_timings(InteractiveClock::time_point start, const FrameTimings& timings, bool rendered);
    void admin_and_pause_results(ActiveEventLoop& loop);
    void world_reset();
    void frames_journal(const FrameTimings& timings);
    void refresh_hud(InteractiveClock::time_point now);
    void run_tour_step(const ShotStep& step, InteractiveClock::time_point now);

    // The frame's pieces of the scene feed and the actions.
    void drain_terrain_batches();
    void request_rebuild(InteractiveClock::time_point now);
    /// After a drawn frame: the batch it took is gone, and its upload time may make a trace line.
    void terrain_uploaded(const FrameTimings& timings);
    /// Queues the scene's lighting calls the toggles ask for.
    void apply_lighting_flags();
    void lighting_refusals(const std::vector<LightingRefusal>& refused);
    /// The capsule and the aimed cell's outlines.
    void debug_outlines(std::vector<quarn_render::CubeInstance>& cubes) const;
    /// The aimed cell's outline, while no menu or panel covers the view.
    void append_target_outline(std::vector<quarn_render::CubeInstance>& cubes) const;
    void apply_menu_switch(hud::admin_menu::MenuSwitch which);
    void copy_report();

    // State the event handlers latch and the frame consumes, and the frame's records.
    /// What the player asked for that the next frame carries out.
    struct Requests {
        bool torch = false;
        bool interact = false;
        bool copy_report = false;
        std::optional<std::filesystem::path> screenshot;
    };
    /// The display and lighting switches as the player left them.
    struct Toggles {
        bool terrain = true;
        bool bodies = true;
        bool capsule = false;
        bool skylight = true;
        bool bounce = true;
        bool lighting_changed = false;
        bool quality_applied = false;
        quarn_render::LightingQuality quality = quarn_render::LightingQuality::High;
        quarn_render::RenderView view = quarn_render::RenderView::Shaded;
    };
    CameraState m_camera;
    Requests m_requests;
    Toggles m_toggles;
    FrameRecord m_frame;
    std::optional<quarn_protocol::WeatherSnapshot> m_weather;
    std::optional<double> m_nearest_bird_m;
    std::optional<quarn_voxel::query::RayHit> m_aim_target;

    // The workers go last, after the sound state, which goes after the renderer.
    SceneFeedStage m_feeds;
    audio::SoundStage m_sound;
    TourStage m_tour;
    PointerInput m_pointer;
    KeyControls m_keys;
    PanelStage m_panels;
    InteractiveClock::time_point m_started{};

    std::shared_ptr<InteractiveShared> m_shared;
    quarn_render::SceneLighting m_lighting;
    RenderMaterials m_materials;
    InteractiveContent m_content;
    InteractiveHooks m_hooks;
    bool m_frame_trace = false;
    std::shared_ptr<Window> m_window;
    std::unique_ptr<WindowRenderer> m_renderer;
    /// What the frame's stages fill for the renderer; the environment and HUD parts persist.
    FrameInputs m_frame_in;
    std::optional<ClientRunError> m_run_error;

    // The frame's own instants and records: the status snapshot's feet and instant, the last HUD
    // refresh and redraw request, the last fire of the hammer or a tool, the notices, the body
    // cues' state and the third-person distance's last update.
    LightingQualityCell m_quality_cell;
    std::uint64_t m_next_action_id = kFirstActionRequestId;
    std::optional<std::string> m_prompt_text;
    std::string m_last_hud_report;
    std::uint64_t m_reset_epoch_seen = 0;
    InteractiveClock::time_point m_status_at{};
    std::optional<std::array<double, 3>> m_status_feet;
    std::optional<InteractiveClock::time_point> m_last_hud_refresh;
    InteractiveClock::time_point m_last_redraw_request{};
    std::optional<InteractiveClock::time_point> m_last_fire;
    game_hud::HudNotices m_notices;
    BodyFeel m_body_feel;
    std::optional<InteractiveClock::time_point> m_body_feel_at;
    std::optional<InteractiveClock::time_point> m_third_person_at;
    /// The text the admin inputs' chosen ambience points at.
    std::optional<std::string> m_chosen_ambience;
    std::optional<InteractiveClock::time_point> m_cues_origin;
    std::vector<std::string> m_material_names;
};

} // namespace quarn_client::window::app
