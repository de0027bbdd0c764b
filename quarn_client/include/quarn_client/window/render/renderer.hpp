#pragma once
// The window renderer: the GPU device and the window's surface, the scene renderer, the HUD's UI
// toolkit and pictures, the GPU timer of the interface pass, the material table with its seasonal
// state, the local weather, the ground snow, the foliage worker and the state the frames keep
// between them. Built once per window on the main thread (by the interactive client and by the
// ecology showcase window) and used only there.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_replica/column_surface.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/snow_cover.hpp>
#include <quarn_client/window/weather.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/day_cycle.hpp>
#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_client/window/bridge/foliage.hpp>
#include <quarn_client/window/render/gpu_timer.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_client/window/render/frame_rules.hpp>
#include <quarn_client/window/overlay.hpp>
#include <quarn_client/window/render/ui_input.hpp>
#include <quarn_gpu/vulkan.hpp>
#include <quarn_protocol/weather_snapshot.hpp>
#include <quarn_render/game_renderer.hpp>

namespace quarn_client::window {

/// The log target of the renderer's info events.
inline constexpr std::string_view kRendererLogTarget = "quarn_client::window::renderer";

/// The camera of a frame: eye (m) and look direction.
struct CameraView {
    std::array<float, 3> eye{};
    std::array<float, 3> forward{0, 0, -1};
};

/// The ecology showcase's three lines, drawn by the interface overlay.
struct ShowcasePanel {
    std::string title;
    std::string help;
    std::string status;
};

/// The footprint contacts the replicated snow chunks carry, summed.
std::uint64_t footprint_contacts(const std::vector<quarn_replica::SharedSnowFrame>& chunks);

/// A change of the scene's lighting the application asks for. The frame makes the scene renderer's
/// call (`GameRenderer::set_lighting_quality`, `set_skylight`, `set_bounce_enabled`) in the order
/// asked, before anything is drawn. The renderer keeps the quality and the bounce switch asked for
/// and gives them to every light cache the scene makes, so they hold across a skylight switched off
/// and on, and a request made before the first cache is not lost.
struct LightingRequest {
    struct Quality {
        quarn_render::LightingQuality quality = quarn_render::LightingQuality::High;
    };
    /// With a grid the light cache is made (when absent) and given it; without one it is dropped.
    struct Skylight {
        std::optional<quarn_render::OccupancyCache> source;
    };
    struct Bounce {
        bool on = true;
    };
    std::variant<Quality, Skylight, Bounce> value;
};

/// A lighting request the scene refused. The frame goes on: a refused skylight leaves no light
/// cache, so shading falls back to the flat ambient.
struct LightingRefusal {
    LightingRequest request;
    quarn_render::RenderError error;
};

/// One frame's timings in milliseconds, and what the frame's requests met.
struct FrameTimings {
    std::optional<float> world_cube_upload_ms;
    std::optional<std::uint32_t> world_cube_count;
    /// The interface pass's GPU time that completed this frame.
    std::optional<float> gpu_ms;
    float total_ms = 0;
    float acquire_ms = 0;
    float submit_ms = 0;
    float present_ms = 0;
    float overlay_ms = 0;
    /// The terrain batch's upload, when the frame brought one: its time and updated chunk meshes.
    std::optional<float> terrain_upload_ms;
    std::size_t terrain_chunks_updated = 0;
    std::vector<LightingRefusal> lighting_refused;
};

/// A frame whose surface image was acquired.
struct PreparedFrame {
    std::optional<float> world_cube_upload_ms;
    std::optional<std::uint32_t> world_cube_count;
    std::shared_ptr<quarn_gpu::Texture> texture;
    std::shared_ptr<quarn_gpu::TextureView> view;
    std::chrono::steady_clock::time_point started_at{};
    float acquire_ms = 0;
};

/// No image this frame; the timings are still recorded.
struct SkippedFrame {
    FrameTimings timings;
};

/// Ready, skipped, or failed ("rendering failed: surface acquisition validation error").
using FrameAcquire = std::variant<PreparedFrame, SkippedFrame, ClientRunError>;

/// The versioned vegetation frame the foliage worker builds from.
struct FoliageSource {
    std::shared_ptr<const quarn_ecology::living::VegetationVisual> frame;
    std::uint64_t version = 0;
};

/// Runs its argument on the column surfaces with their lock held.
using WithSurfaces = std::function<void(const std::function<void(quarn_replica::ColumnSurfaces&)>&)>;

/// The terrain meshes the rebuild worker finished since the last uploaded batch.
struct TerrainBatch {
    std::span<const quarn_render::TerrainChunkMesh> updated;
    std::span<const quarn_voxel::BrickCoord> removed;
    std::span<const quarn_voxel::BrickCoord> lod_only;
    bool empty() const { return updated.empty() && removed.empty() && lod_only.empty(); }
};

/// What stays from one frame to the next: the slowly changing environment, which the application
/// replaces when it changes, and the display switches. The environment stages compare it with the
/// keys of what they built last.
struct KeptInputs {
    std::optional<quarn_voxel::Volume> terrain_copy;
    std::uint64_t terrain_copy_stamp = 0;
    std::optional<quarn_protocol::WeatherSnapshot> weather_input;
    std::vector<quarn_replica::SharedSnowFrame> snow_chunks;
    std::optional<std::uint64_t> snow_revision;
    std::optional<FoliageSource> foliage_source;
    bool show_weather = true;
    bool show_ground_snow = true;
    bool suppress_lightning = false;
    /// Off: no terrain chunk or snow mesh is drawn and no occlusion pass runs.
    bool terrain_meshes_shown = true;
    std::vector<quarn_render::CubeInstance> transparent_source;
    std::optional<std::array<double, 3>> transparent_centre;
};

/// The one record the application hands `render_frame` once per frame. Everything but `kept`, the
/// camera and the overlay's models belongs to that frame: `next_frame` clears it once the frame was
/// drawn, so a request made while no image could be acquired waits for the next frame that draws.
/// The camera and the overlay's models stay readable after the frame: every drawn frame writes each.
struct FrameInputs {
    /// None before the first camera pose: the frame shows the connecting clear.
    std::optional<CameraView> camera;
    std::span<const quarn_render::BodyMesh> body_meshes;
    std::span<const std::uint64_t> keep_body_ids;
    std::optional<ShowcasePanel> panel;
    /// The admin menu's records while it is open; the showcase panel wins over it.
    std::optional<hud::OpenAdminMenu> admin_menu;
    /// Where the pack panel's and the crafting book's item icons come from.
    const ItemCatalogue* icon_source = nullptr;
    /// Milliseconds of world time, when the application has a clock.
    std::optional<std::uint64_t> world_clock;
    quarn_core::DayClock day = kDefaultWindowDay;
    bool camera_underwater = false;

    // The scene's inputs of this frame.
    /// The cube list again when it changed after `prepare_frame` took it.
    std::optional<std::span<const quarn_render::CubeInstance>> cubes;
    /// At most eight are used.
    std::vector<quarn_render::PointLight> point_lights;
    quarn_render::ScreenGrade grade{};
    TerrainBatch terrain;
    /// The water field follows these surfaces, centred on the viewer; without them it stays.
    WithSurfaces water_surfaces;
    std::optional<std::array<double, 3>> water_viewer;

    // Requests, carried out before anything is drawn.
    std::vector<LightingRequest> lighting_requests;
    /// Replaces the lighting; the world clock no longer drives it.
    std::optional<quarn_render::SceneLighting> lighting;
    std::optional<quarn_render::RenderView> render_view;
    std::optional<bool> follow_world_clock;

    // The interface overlay's inputs.
    OverlayHud hud;
    std::array<hud::CueSlot, hud::kCueCount> cues = hud::empty_cue_slots();

    KeptInputs kept;

    /// Everything but `kept`, `camera`, `hud` and `cues` back to its start.
    void next_frame();
};

/// What the renderer keeps and works out across frames that the application's sound stage and
/// HUD read back.
struct FrameOutputs {
    /// Recomputed from the world clock while following it; a preset chosen in the admin menu
    /// replaces it and stops the following.
    quarn_render::SceneLighting lighting;
    bool follow_world_clock = false;
    /// The admin menu may switch it too.
    quarn_render::RenderView render_view = quarn_render::RenderView::Shaded;
    std::string calendar_line = "Waiting for server time";
    /// From every local weather update.
    float weather_exposure = 1.0f;
    /// From the local weather after each weather upload the scene accepted.
    float underwater_blend = 0.0f;
    float weather_level = 0.0f;
    /// The scene's terrain chunk meshes once the frame's batch is in, and those its opaque pass drew.
    std::uint64_t resident_chunks = 0;
    std::uint64_t drawn_chunks = 0;
};

/// The two ends of the foliage worker's channels.
using FoliageLink = std::pair<FoliageRequestSender, FoliageReplyReceiver>;

/// A window size the renderer could not take; the last good size stays.
struct ResizeError {
    /// "the surface refused it: {}".
    struct Surface {
        quarn_gpu::SurfaceError error;
    };
    /// "the scene renderer cannot back it: {}".
    struct Scene {
        quarn_render::RenderError error;
    };
    std::variant<Surface, Scene> value;
    std::string message() const;
};

/// The run's error where a failed resize ends a window (the ecology showcase): Gpu for the
/// surface's refusal, Render for the scene's.
ClientRunError resize_run_error(const ResizeError& error);

/// A screenshot writer whose thread the system would not start: the error code it gave (EAGAIN
/// when it has no thread left). The text is the system's for the code.
struct ScreenshotSaverError {
    int code = 0;
    std::string message() const;
    friend bool operator==(const ScreenshotSaverError&, const ScreenshotSaverError&) = default;
};

/// Starts the writer of one screenshot of `width` × `height` RGBA pixels.
using ScreenshotSaverStart = std::function<std::expected<void, ScreenshotSaverError>(
    std::filesystem::path, std::vector<std::uint8_t>, std::uint32_t width, std::uint32_t height)>;

struct WindowRendererSetup {
    quarn_render::SceneLighting lighting = quarn_render::SceneLighting::create_default();
    /// The caller's table; the renderer appends the water and the foliage materials.
    std::vector<quarn_render::Material> materials;
    /// One seasonal class byte per caller material, or fewer (the rest are not seasonal).
    std::vector<std::uint8_t> seasonal_classes;
    /// Prefer presenting without vertical synchronisation.
    bool uncapped = false;
    bool follow_world_clock = false;
    /// Starts the foliage worker with its material base (the renderer's default: the worker thread
    /// with the ecology library's decoders).
    std::function<std::expected<FoliageLink, ClientRunError>(std::uint32_t material_base)> start_foliage;
    /// Where the console lines go (standard error when empty).
    std::function<void(std::string_view)> diagnostics;
    /// The time source of the frame's throttles and traces (the steady clock when empty).
    std::function<std::chrono::steady_clock::time_point()> clock;
    /// Starts the writer of one screenshot (a thread running screenshot_saver when empty, which
    /// the renderer waits for when it goes). Errors: ScreenshotSaverError.
    ScreenshotSaverStart start_screenshot_saver;
    /// The trace switches; absent: QUARN_WATER_TRACE and QUARN_VEGETATION_TRACE, read once per process.
    std::optional<bool> water_trace;
    std::optional<bool> vegetation_trace;
    /// Physical pixels per logical pixel of the UI.
    float ui_scale = 1.0f;
};

/// The screenshot writers a renderer started that have not finished.
struct ScreenshotWriters;

class WindowRenderer {
public:
    using Clock = std::chrono::steady_clock;

    /// Builds the renderer for a window on the given GPU instance. Errors: Gpu with the layer's
    /// text when the surface, adapter or device cannot be made or the surface refuses its
    /// configuration, Gpu "surface exposes no texture format", Gpu with the scene renderer's text,
    /// Render when a HUD picture does not decode, or the foliage worker's error.
    static std::expected<std::unique_ptr<WindowRenderer>, ClientRunError>
    create(std::shared_ptr<Window> window, quarn_gpu::Instance& instance, WindowRendererSetup setup);
    /// As above on a new Vulkan instance with the window system's surface extensions.
    static std::expected<std::unique_ptr<WindowRenderer>, ClientRunError>
    create(std::shared_ptr<Window> window, std::span<const std::string> surface_extensions, WindowRendererSetup setup);

    ~WindowRenderer();
    WindowRenderer(const WindowRenderer&) = delete;
    WindowRenderer& operator=(const WindowRenderer&) = delete;

    /// Follows a window resize; a zero side changes nothing. The scene is drawn at `scene_size`
    /// and scaled to the surface by the tone map. A size the surface or the scene refuses leaves
    /// the last good size in place (the next resize tries again). Errors: ResizeError.
    std::expected<void, ResizeError> resize(PhysicalSize size);
    /// The size the frames are drawn at: the surface's swapchain's, none while the surface holds
    /// none (after the driver refused one, until a size is taken).
    std::optional<PhysicalSize> drawing_size() const;
    /// The scene's targets: the surface's size, scaled down to fit the device's image limit and
    /// `kScenePixelBudget`.
    PhysicalSize scene_size() const { return m_scene_size; }

    /// Uploads the frame's cube lists and acquires the next surface image.
    FrameAcquire prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> world_cubes,
                               std::span<const quarn_render::CubeInstance> cubes);
    /// Carries out the frame's requests, feeds the scene, then draws, submits and presents a
    /// prepared frame. A refused lighting request is reported in the timings and the frame goes on.
    /// Errors: Render with the text of the failing renderer call (a terrain batch the scene cannot
    /// hold among them) or device wait; the image is then dropped unpresented.
    std::expected<FrameTimings, ClientRunError> render_frame(PreparedFrame prepared, const FrameInputs& inputs);

    /// The scene renderer's timings and resource counts as one line.
    std::string scene_gpu_line() const;
    /// The latest scene GPU total (shadow, opaque and tone passes, the first figure of
    /// `scene_gpu_line`); none while the scene is not timed.
    std::optional<double> scene_gpu_total_ms() const;
    /// After a world reset: forgets the local weather and the snow rebuild key, starts a new snow
    /// cover and removes every snow mesh from the scene (the weather input and the snow list are the
    /// application's to forget). Everything but the removal is done even when the scene refuses it.
    /// Errors: the scene's refusal, as a rendering error.
    std::expected<void, ClientRunError> reset_world();

    /// Window events for the UI's input.
    void handle_window_event(const WindowEvent& event) { m_ui_input.handle(event); }
    /// Whether the UI takes `event`, judged where and when the event happened rather than where
    /// the last frame left the pointer: a pointer event when it falls on the UI's buttons or
    /// scroll areas (or belongs to a hold that began there), a key event while a button the UI
    /// took is held and its widget wants the keyboard (the app then ignores the event). Asked
    /// right after `handle_window_event` with the same event.
    bool ui_consumed_input(const WindowEvent& event) const;

    /// What the frames worked out so far.
    const FrameOutputs& outputs() const { return m_out; }
    /// The pause menu's clicks since the last call.
    hud::esc_menu::PauseMenuActions take_pause_menu_clicks() { return std::exchange(m_pause_clicks, {}); }

    /// Captures the next frame that reaches its copy step (a newer request replaces a waiting one).
    void request_screenshot(std::filesystem::path path) { m_pending_screenshot = std::move(path); }
    bool screenshot_pending() const { return m_pending_screenshot.has_value(); }
    float aspect() const { return m_aspect; }
    bool wait_for_previous_frame() const { return m_wait_for_previous_frame; }
    const quarn_gpu::SurfaceConfiguration& configuration() const { return m_config; }
    std::uint32_t rects_uploaded() const { return m_rects_uploaded; }
    bool water_field_installed() const { return m_water_installed; }
    std::optional<std::uint64_t> foliage_in_flight() const { return m_foliage_in_flight; }
    std::uint64_t foliage_request_counter() const { return m_foliage_requests; }
    const SeasonBlend& season_blend() const { return m_season; }
    /// The ground-snow builder's statistics of its latest slice.
    const SnowCoverStats& snow_stats() const { return m_snow.stats(); }
    const std::vector<quarn_render::CubeInstance>& transparent_cubes() const { return m_transparent; }
    /// The first foliage material (the water material is one below it).
    std::uint32_t foliage_material_base() const { return m_foliage_base; }
    const hud::HudPictures& pictures() const { return m_pictures; }

    /// The device, to read (its limits, its validation counts); it outlives the renderer while held.
    std::shared_ptr<const quarn_gpu::Device> device_handle() const { return m_device; }
    /// The scene renderer, to read; the frame alone changes it.
    const quarn_render::GameRenderer& scene() const { return *m_scene; }

private:
    friend struct WindowRendererTestAccess;
    WindowRenderer() = default;

    void say(std::string_view line) const;
    /// After a refused resize: the surface back at `m_config` where it let it go.
    void keep_last_good_configuration();
    Clock::time_point now() const { return m_clock(); }

    // Frame stages, in frame order.
    void apply_requests(const FrameInputs& in, FrameTimings& timings);
    /// A light cache the scene just made takes the kept quality, then the kept bounce switch.
    void give_lighting_settings(FrameTimings& timings);
    std::expected<void, ClientRunError> feed_scene(const FrameInputs& in, FrameTimings& timings);
    /// Brings the scene's water field up to date with the surfaces, centred on the viewer.
    void update_water(const WithSurfaces& with_surfaces, const std::optional<std::array<double, 3>>& viewer);
    void apply_fog();
    void exchange_foliage(const FrameInputs& in);
    std::expected<void, ClientRunError> step_season_materials(const FrameInputs& in);
    std::expected<void, ClientRunError> update_weather(const FrameInputs& in, const CameraView& camera);
    std::expected<void, ClientRunError> update_ground_snow(const FrameInputs& in, const CameraView& camera);
    struct Capture;
    /// The interface pass; the GPU timer's slot it took, if any. Errors: the device refused what the
    /// UI grew to (its font atlas or geometry buffers).
    std::expected<std::optional<std::uint32_t>, ClientRunError>
    record_overlay(quarn_gpu::CommandEncoder& encoder, const PreparedFrame& prepared, const FrameInputs& in,
                   FrameTimings& timings);
    /// The copy of a pending screenshot, if any; one the device cannot give a read-back buffer (its
    /// size is the surface's) is skipped with a line.
    std::optional<Capture> record_screenshot_copy(quarn_gpu::CommandEncoder& encoder, const PreparedFrame& prepared);
    std::expected<void, ClientRunError> read_back_screenshot(Capture capture);

    // The device outlives the surface's swapchain and every resource below.
    std::shared_ptr<Window> m_window;
    std::shared_ptr<quarn_gpu::Device> m_device;
    std::shared_ptr<quarn_gpu::Surface> m_surface;
    quarn_gpu::SurfaceConfiguration m_config;
    PhysicalSize m_scene_size{1, 1};
    /// The adapter's largest image side.
    std::uint32_t m_max_image_side = 0;
    float m_aspect = 1;
    bool m_wait_for_previous_frame = false;

    std::unique_ptr<quarn_render::GameRenderer> m_scene;
    /// The lighting the application asked for, which the scene forgets while it has no light
    /// cache; it starts as a new cache does.
    struct LightingSettings {
        quarn_render::LightingQuality quality = quarn_render::LightingQuality::High;
        bool bounce = true;
    };
    LightingSettings m_lighting_settings;
    std::unique_ptr<hud::Ui> m_ui;
    hud::HudPictures m_pictures;
    render::UiInputAdapter m_ui_input;
    float m_ui_scale = 1;
    std::optional<GpuTimer> m_timer;
    SeasonBlend m_season;
    hud::UiLayout m_overlay_layout{{}};
    SnowCover m_snow;
    LocalWeather m_weather;
    std::uint32_t m_foliage_base = 0;
    std::optional<FoliageRequestSender> m_foliage_requests_out;
    std::optional<FoliageReplyReceiver> m_foliage_replies;

    std::function<void(std::string_view)> m_diagnostics;
    std::function<Clock::time_point()> m_clock;
    ScreenshotSaverStart m_start_saver;
    std::shared_ptr<ScreenshotWriters> m_writers;
    bool m_water_trace = false;
    bool m_vegetation_trace = false;

    // State the frames keep.
    FrameOutputs m_out;
    hud::esc_menu::PauseMenuActions m_pause_clicks;
    /// Grows only: an item is registered (or has failed) once for the renderer's life.
    hud::ItemIcons m_item_icons;
    /// Taken by the next frame that reaches the copy step.
    std::optional<std::filesystem::path> m_pending_screenshot;
    std::vector<quarn_render::CubeInstance> m_transparent;
    std::optional<quarn_gpu::SubmissionIndex> m_last_submission;
    Clock::time_point m_clock_origin{};
    Clock::time_point m_last_frame_at{};
    Clock::time_point m_last_weather_at{};
    Clock::time_point m_last_foliage_request_at{};
    Clock::time_point m_last_ui_frame_at{};
    std::uint64_t m_foliage_requests = 0;
    std::optional<std::uint64_t> m_foliage_in_flight;
    std::optional<render::FoliageKey> m_last_foliage_key;
    std::optional<Clock::time_point> m_last_snow_at;
    std::optional<render::SnowRebuildKey> m_last_snow_key;
    bool m_water_installed = false;
    std::uint32_t m_rects_uploaded = 0;
    std::vector<quarn_render::WaterRect> m_water_rects;  ///< reused by every water update
};

} // namespace quarn_client::window
