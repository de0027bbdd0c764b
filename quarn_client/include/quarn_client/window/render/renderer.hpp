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
#include <quarn_client/window/foliage.hpp>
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

/// One frame's timings in milliseconds.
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

/// What the application's frame stages fill and hand to `render_frame` once per frame. The
/// interactive application keeps one between frames, since the environment inputs change slowly.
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

    // The environment stages' inputs.
    std::optional<quarn_voxel::Volume> terrain_copy;
    std::uint64_t terrain_copy_stamp = 0;
    std::optional<quarn_protocol::WeatherSnapshot> weather_input;
    std::vector<quarn_replica::SharedSnowFrame> snow_chunks;
    std::optional<std::uint64_t> snow_revision;
    std::optional<FoliageSource> foliage_source;
    bool show_weather = true;
    bool show_ground_snow = true;
    bool suppress_lightning = false;
    bool camera_underwater = false;
    std::vector<quarn_render::CubeInstance> transparent_source;
    std::optional<std::array<double, 3>> transparent_centre;

    // The interface overlay's inputs.
    OverlayHud hud;
    std::array<hud::CueSlot, hud::kCueCount> cues = hud::empty_cue_slots();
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
};

/// The two ends of the foliage worker's channels.
using FoliageLink = std::pair<FoliageRequestSender, FoliageReplyReceiver>;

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
    /// Starts the writer of one screenshot (a detached thread running screenshot_saver when
    /// empty). Errors: ScreenshotSaverError.
    ScreenshotSaverStart start_screenshot_saver;
    /// The trace switches; absent: QUARN_WATER_TRACE and QUARN_VEGETATION_TRACE, read once per process.
    std::optional<bool> water_trace;
    std::optional<bool> vegetation_trace;
    /// Physical pixels per logical pixel of the UI.
    float ui_scale = 1.0f;
};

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

    /// Follows a window resize; a zero side changes nothing. Errors: Gpu when the surface refuses
    /// the size, Render when the scene renderer cannot back it.
    std::expected<void, ClientRunError> resize(PhysicalSize size);

    /// Uploads the frame's cube lists and acquires the next surface image.
    FrameAcquire prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> world_cubes,
                               std::span<const quarn_render::CubeInstance> cubes);
    /// Draws, submits and presents a prepared frame. Errors: Render with the text of the failing
    /// renderer call or device wait; the image is then dropped unpresented.
    std::expected<FrameTimings, ClientRunError> render_frame(PreparedFrame prepared, const FrameInputs& inputs);

    /// Brings the scene's water field up to date with the shared surfaces (waiting for their
    /// mutex), centred on the viewer.
    void update_water(InteractiveShared& shared, const std::optional<std::array<double, 3>>& viewer);
    /// The same on surfaces the caller has locked inside `with_surfaces`.
    void update_water(const std::function<void(const std::function<void(quarn_replica::ColumnSurfaces&)>&)>& with_surfaces,
                      const std::optional<std::array<double, 3>>& viewer);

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
    /// Whether the UI takes `event`: a key event when it wants the keyboard, a pointer event when
    /// it wants the mouse, as the last frame left it (the app then ignores the event).
    bool ui_consumed_input(const WindowEvent& event) const;

    /// What the frames worked out so far.
    const FrameOutputs& outputs() const { return m_out; }
    /// The pause menu's clicks since the last call.
    hud::esc_menu::PauseMenuActions take_pause_menu_clicks() { return std::exchange(m_pause_clicks, {}); }

    /// Captures the next frame that reaches its copy step (a newer request replaces a waiting one).
    void request_screenshot(std::filesystem::path path) { m_pending_screenshot = std::move(path); }
    bool screenshot_pending() const { return m_pending_screenshot.has_value(); }
    /// Replaces the lighting; the world clock no longer drives it.
    void set_lighting(const quarn_render::SceneLighting& lighting) {
        m_out.lighting = lighting;
        m_out.follow_world_clock = false;
    }
    void set_follow_world_clock(bool follow) { m_out.follow_world_clock = follow; }
    void set_render_view(quarn_render::RenderView view) { m_out.render_view = view; }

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
    const std::optional<GpuTimer>& gpu_timer() const { return m_timer; }
    /// The first foliage material (the water material is one below it).
    std::uint32_t foliage_material_base() const { return m_foliage_base; }
    const hud::HudPictures& pictures() const { return m_pictures; }

    quarn_gpu::Device& device() { return *m_device; }
    const std::shared_ptr<quarn_gpu::Device>& device_handle() const { return m_device; }
    quarn_render::GameRenderer& scene() { return *m_scene; }
    const quarn_render::GameRenderer& scene() const { return *m_scene; }
    hud::Ui& ui() { return *m_ui; }

private:
    friend struct WindowRendererTestAccess;
    WindowRenderer() = default;

    void say(std::string_view line) const;
    Clock::time_point now() const { return m_clock(); }

    // Frame stages, in frame order.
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
    /// The copy of a pending screenshot, if any. Errors: the device refused the read-back buffer,
    /// whose size is the surface's.
    std::expected<std::optional<Capture>, ClientRunError> record_screenshot_copy(quarn_gpu::CommandEncoder& encoder,
                                                                                const PreparedFrame& prepared);
    std::expected<void, ClientRunError> read_back_screenshot(Capture capture);

    // The device outlives the surface's swapchain and every resource below.
    std::shared_ptr<Window> m_window;
    std::shared_ptr<quarn_gpu::Device> m_device;
    std::shared_ptr<quarn_gpu::Surface> m_surface;
    quarn_gpu::SurfaceConfiguration m_config;
    float m_aspect = 1;
    bool m_wait_for_previous_frame = false;

    std::unique_ptr<quarn_render::GameRenderer> m_scene;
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
