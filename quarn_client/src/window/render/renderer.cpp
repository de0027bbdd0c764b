// The window renderer's set-up, resize and statistics line.

#include <quarn_client/window/render/renderer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <quarn_client/window/tour/shots.hpp>
#include <quarn_render/headless_device.hpp>

namespace quarn_client::window {

// A run that closes right after its last shot must still leave the file: the renderer waits for
// the writers it started when it goes. Shared with each writer, which may outlive the renderer.
struct ScreenshotWriters {
    // Guards the count below; the condition variable is waited on with this lock held.
    std::mutex mutex;
    std::condition_variable done;
    // Writers started and not yet finished; the renderer's destructor waits for this to reach
    // zero.
    std::size_t running = 0;
};

namespace {

using quarn_gpu::Features;

bool renderer_env_present(const char* name) { return std::getenv(name) != nullptr; }

// The two trace switches, read once per process at their first use.
bool renderer_water_trace_switch() {
    static const bool on = renderer_env_present("QUARN_WATER_TRACE");
    return on;
}
bool renderer_vegetation_trace_switch() {
    static const bool on = renderer_env_present("QUARN_VEGETATION_TRACE");
    return on;
}

// How long a renderer that goes waits for its screenshot writers: a PNG of the largest scene
// target takes well under a second; a writer stuck on a dead disk is left behind.
constexpr auto kScreenshotWritersWait = std::chrono::seconds(10);

// Runs one screenshot writer on a detached thread and accounts for it in the shared count. The
// path and the pixels move into the thread, so the caller keeps nothing it would have to hold
// alive. Success means that the thread started, not that the file was written.
std::expected<void, ScreenshotSaverError> renderer_start_saver_thread(const std::shared_ptr<ScreenshotWriters>& writers,
                                                                       std::filesystem::path path,
                                                                       std::vector<std::uint8_t> rgba,
                                                                       std::uint32_t width, std::uint32_t height) {
    {
        // Counted before the thread exists: counted inside it, a renderer going away at once could
        // see zero and leave without the file.
        std::lock_guard lock(writers->mutex);
        ++writers->running;
    }
    try {
        std::thread([writers, path = std::move(path), rgba = std::move(rgba), width, height]() mutable {
            // The slow part runs without the lock, so several writers can work side by side and
            // the destructor can take the lock to wait.
            screenshot_saver(std::move(path), std::move(rgba), width, height);
            std::lock_guard lock(writers->mutex);
            --writers->running;
            // Notified under the lock, after the count has dropped, so a waiter that wakes sees
            // the new value.
            writers->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread runs that would lower the count, so it is taken back here; otherwise the
        // destructor would wait its full time for a writer that does not exist.
        std::lock_guard lock(writers->mutex);
        --writers->running;
        return std::unexpected(ScreenshotSaverError{e.code().value()});
    }
    return {};
}

} // namespace

std::string ScreenshotSaverError::message() const { return std::system_category().message(code); }

// Makes a Vulkan instance with the extensions the window system asks for, then hands over to the
// overload below, which does the rest of the set-up.
std::expected<std::unique_ptr<WindowRenderer>, ClientRunError>
WindowRenderer::create(std::shared_ptr<Window> window, std::span<const std::string> surface_extensions,
                       WindowRendererSetup setup) {
    auto instance = quarn_gpu::create_vulkan_instance(
        quarn_gpu::InstanceDesc{std::vector<std::string>(surface_extensions.begin(), surface_extensions.end())});
    if (!instance)
        return std::unexpected(ClientRunError::gpu(instance.error()));
    return create(std::move(window), **instance, std::move(setup));
}

// Builds the renderer in dependency order: surface, adapter, device, surface configuration,
// interface, scene, foliage worker. Each step needs results of earlier ones, such as the surface
// format that both the interface and the scene are made for. A failing step returns its error, and
// the half-built renderer is destroyed on the way out.
std::expected<std::unique_ptr<WindowRenderer>, ClientRunError>
WindowRenderer::create(std::shared_ptr<Window> window, quarn_gpu::Instance& instance, WindowRendererSetup setup) {
    // Checked first because the surface and the initial size are both taken from the window.
    QUARN_EXPECT(window != nullptr, "the window renderer is built for a window");
    std::unique_ptr<WindowRenderer> r(new WindowRenderer());
    r->m_window = window;
    r->m_diagnostics = std::move(setup.diagnostics);
    r->m_clock = setup.clock ? std::move(setup.clock) : std::function<Clock::time_point()>(&Clock::now);
    r->m_writers = std::make_shared<ScreenshotWriters>();
    if (setup.start_screenshot_saver)
        r->m_start_saver = std::move(setup.start_screenshot_saver);
    else
        r->m_start_saver = [writers = r->m_writers](std::filesystem::path path, std::vector<std::uint8_t> rgba,
                                                    std::uint32_t width, std::uint32_t height) {
            return renderer_start_saver_thread(writers, std::move(path), std::move(rgba), width, height);
        };
    // A value in the setup wins over the environment switch, though value_or still evaluates the
    // switch either way.
    r->m_water_trace = setup.water_trace.value_or(renderer_water_trace_switch());
    r->m_vegetation_trace = setup.vegetation_trace.value_or(renderer_vegetation_trace_switch());
    // A zero or negative scale falls back to 1.
    r->m_ui_scale = setup.ui_scale > 0 ? setup.ui_scale : 1.0f;
    // Taken before the slow steps; it becomes the mark of the last frame further down.
    const auto before_setup = r->now();

    auto surface = instance.create_surface(window->surface_target());
    if (!surface)
        return std::unexpected(ClientRunError::gpu(surface.error()));
    r->m_surface = std::move(*surface);

    // The adapter is looked up for this surface, so the surface has to exist first.
    auto found = instance.adapter_for(*r->m_surface);
    if (!found)
        return std::unexpected(ClientRunError::gpu(found.error()));
    const std::shared_ptr<quarn_gpu::Adapter> adapter = std::move(*found);
    r->m_max_image_side = adapter->limits().max_texture_dimension_2d;
    const Features offered = adapter->features();
    // Both features are needed, as the timer writes its marks through the encoder. With either
    // missing, the device is requested without them, no interface timer is made and the scene is
    // told not to take timestamps.
    const bool timestamps = quarn_gpu::has(offered, Features::TimestampQuery) &&
                            quarn_gpu::has(offered, Features::TimestampQueryInsideEncoders);
    auto device = adapter->request_device("quarn-interactive-device",
                                          timestamps ? Features::TimestampQuery | Features::TimestampQueryInsideEncoders
                                                     : Features::None,
                                          quarn_render::headless_limits());
    if (!device)
        return std::unexpected(ClientRunError::gpu(device.error()));
    r->m_device = std::move(*device);

    const quarn_gpu::SurfaceCapabilities caps = r->m_surface->capabilities(*adapter);
    const quarn_gpu::PresentMode mode = render::choose_present_mode(caps.present_modes, setup.uncapped);
    r->say(fmt::format("quarn-interactive: present mode {}\n", quarn_gpu::name(mode)));
    // Without a usable format neither the swapchain nor the pipelines drawing to it can be made,
    // so set-up ends here.
    const auto format = quarn_gpu::preferred_surface_format(caps.formats);
    if (!format)
        return std::unexpected(ClientRunError::gpu(NoSurfaceFormat{}));

    const PhysicalSize size = window->inner_size();
    quarn_gpu::SurfaceConfiguration& config = r->m_config;
    config.usage = quarn_gpu::TextureUsage::RenderAttachment;
    // Reading the image back is optional: where the surface does not offer it the window still
    // runs, and a screenshot request is skipped with a message.
    if (quarn_gpu::has(caps.usages, quarn_gpu::TextureUsage::CopySrc))
        config.usage = config.usage | quarn_gpu::TextureUsage::CopySrc;
    config.format = *format;
    // A minimised window can report 0 by 0. The floor of 1 gives a valid 1 by 1 swapchain and
    // keeps the aspect ratio below from dividing by zero.
    config.width = std::max<std::uint32_t>(size.width, 1);
    config.height = std::max<std::uint32_t>(size.height, 1);
    config.present_mode = mode;
    config.desired_maximum_frame_latency = 1;
    // Takes the first alpha mode the surface lists, or opaque when it lists none.
    config.alpha_mode = caps.alpha_modes.empty() ? quarn_gpu::CompositeAlphaMode::Opaque : caps.alpha_modes.front();
    config.view_formats.clear();
    if (auto configured = r->m_surface->configure(r->m_device, config); !configured)
        return std::unexpected(ClientRunError::gpu(configured.error()));
    r->m_aspect = static_cast<float>(config.width) / static_cast<float>(config.height);
    // Fifo presentation paces the frames by itself. In the other modes render_frame waits for the
    // previous submission, so that the work queued on the GPU stays bounded.
    r->m_wait_for_previous_frame = mode != quarn_gpu::PresentMode::Fifo;

    r->m_ui = std::make_unique<hud::Ui>(r->m_device, config.format, r->m_ui_scale);
    auto pictures = hud::load_hud_pictures(*r->m_ui);
    if (!pictures)
        return std::unexpected(ClientRunError::render(pictures.error().message()));
    // The pictures were loaded into the interface made just above, so that interface has to come
    // first.
    r->m_pictures = *pictures;

    const float period = r->m_device->timestamp_period();
    // The timer stays empty without timestamp support.
    if (timestamps)
        r->m_timer.emplace(*r->m_device, period);

    const std::size_t n = setup.materials.size();
    r->m_season.base_materials = render::window_materials(setup.materials);
    r->m_season.classes = render::window_seasonal_classes(setup.seasonal_classes, n);
    // Foliage indices start past the n materials of the setup: with 10 materials the base is 11.
    // The foliage worker is started with the same number, so the two must stay in step.
    r->m_foliage_base = static_cast<std::uint32_t>(n + 1);

    // The scene has its own target size, bounded by the device's largest image side and a pixel
    // budget, so it can be smaller than the window.
    const auto scene_size =
        render::scene_target_size(config.width, config.height, r->m_max_image_side, render::kScenePixelBudget);
    r->m_scene_size = {scene_size[0], scene_size[1]};
    auto scene = quarn_render::GameRenderer::create(*r->m_device, config.format, r->m_season.base_materials,
                                                    scene_size[0], scene_size[1], timestamps, period);
    if (!scene)
        return std::unexpected(ClientRunError::gpu(scene.error()));
    r->m_scene = std::move(*scene);
    // The terrain's depth-only shadow meshes are built beside the frame, not in it; should the
    // thread not start they are built as the terrain arrives.
    (void)r->m_scene->build_shadow_meshes_off_thread();

    r->m_out.lighting = setup.lighting;
    r->m_out.follow_world_clock = setup.follow_world_clock;
    const auto after_scene = r->now();
    // The frame mark lies before set-up and the weather and interface marks after it, so the first
    // interval measured from the frame mark includes the time set-up took.
    r->m_last_frame_at = before_setup;
    r->m_last_weather_at = after_scene;
    r->m_last_ui_frame_at = after_scene;

    // A starter in the setup replaces the real worker; both receive the foliage base and give back
    // the two ends of the exchange, requests out and replies in.
    auto link = setup.start_foliage ? setup.start_foliage(r->m_foliage_base)
                                    : spawn_foliage_worker(r->m_foliage_base, FoliageCollectors::from_ecology());
    if (!link)
        return std::unexpected(std::move(link.error()));
    r->m_foliage_requests_out.emplace(std::move(link->first));
    r->m_foliage_replies.emplace(std::move(link->second));
    // Zero of the animation clock, set last so that set-up time does not count towards it.
    r->m_clock_origin = r->now();
    r->m_last_foliage_request_at = r->m_clock_origin;
    return r;
}

// Waits for the default saver's threads, at most ten seconds. With none running the condition
// already holds and there is no wait.
WindowRenderer::~WindowRenderer() {
    // The count is missing when creation ended before it was made.
    if (!m_writers)
        return;
    std::unique_lock lock(m_writers->mutex);
    m_writers->done.wait_for(lock, kScreenshotWritersWait, [&] { return m_writers->running == 0; });
}

// Sends a line to the diagnostics callback when there is one, otherwise to stderr. The text is
// written by length, as a string view need not end in a null character, and flushed so that it
// shows at once.
void WindowRenderer::say(std::string_view line) const {
    if (m_diagnostics) {
        m_diagnostics(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string ResizeError::message() const {
    struct Visitor {
        std::string operator()(const Surface& e) const { return "the surface refused it: " + e.error.message(); }
        std::string operator()(const Scene& e) const {
            return "the scene renderer cannot back it: " + e.error.message();
        }
    };
    return std::visit(Visitor{}, value);
}

ClientRunError resize_run_error(const ResizeError& error) {
    // A surface refusal stays a GPU error, while a scene refusal becomes a render error.
    if (const auto* surface = std::get_if<ResizeError::Surface>(&error.value))
        return ClientRunError::gpu(surface->error);
    return ClientRunError::render(std::get<ResizeError::Scene>(error.value).error);
}

// Takes a new window size in full or not at all: the surface first, then the scene, and the
// renderer's own fields once both have agreed. After a refusal the caller gets the error and the
// fields still describe a size that was in use.
std::expected<void, ResizeError> WindowRenderer::resize(PhysicalSize size) {
    // A minimised window has no area to draw to, so the last configuration stays and this is not
    // an error.
    if (size.width == 0 || size.height == 0)
        return {};
    // Works on a copy, so m_config still holds the last good size if the surface or the scene
    // refuses.
    quarn_gpu::SurfaceConfiguration config = m_config;
    config.width = size.width;
    config.height = size.height;
    if (auto configured = m_surface->configure(m_device, config); !configured) {
        keep_last_good_configuration();
        return std::unexpected(ResizeError{ResizeError::Surface{configured.error()}});
    }
    const auto scene = render::scene_target_size(size.width, size.height, m_max_image_side, render::kScenePixelBudget);
    // The scene keeps its targets when it cannot back new ones.
    if (auto resized = m_scene->resize(*m_device, scene[0], scene[1]); !resized) {
        // The surface has already taken the new size here, so it is put back to match the targets
        // the scene kept.
        keep_last_good_configuration();
        return std::unexpected(ResizeError{ResizeError::Scene{resized.error()}});
    }
    // Both have accepted: from here on the new size is the one a later refusal falls back to.
    m_config = config;
    m_scene_size = {scene[0], scene[1]};
    m_aspect = static_cast<float>(size.width) / static_cast<float>(size.height);
    return {};
}

void WindowRenderer::keep_last_good_configuration() {
    // A size the device cannot make leaves the swapchain in use as it was; the driver's refusal of
    // a swapchain lets the old one go, so it is made again at the last good size.
    const auto& held = m_surface->configuration();
    // Nothing to restore: the surface still has the last good size.
    if (held && held->width == m_config.width && held->height == m_config.height)
        return;
    if (m_surface->configure(m_device, m_config))
        return;
    // The surface holds the new size and will not go back (the scene is then scaled to it), or it
    // holds none until a size is taken (the frames retry at each acquisition).
    if (held) {
        // The surface's actual configuration becomes the stored one, so later reconfigurations and
        // the camera's aspect follow what is really on screen.
        m_config = *held;
        m_aspect = static_cast<float>(held->width) / static_cast<float>(held->height);
    }
}

// Asks the surface itself and not the stored configuration, so it gives no size while the surface
// holds none.
std::optional<PhysicalSize> WindowRenderer::drawing_size() const {
    const auto& held = m_surface->configuration();
    if (!held)
        return std::nullopt;
    return PhysicalSize{held->width, held->height};
}

bool WindowRenderer::ui_consumed_input(const WindowEvent& event) const {
    // Each event asks for its own device: a pointer over a panel does not take the keys. At a few
    // frames a second the last frame's answer lags far behind the events: a key struck once the
    // button that frame saw held is let go, or a click after the pointer left a panel, is not the
    // UI's.
    if (std::holds_alternative<events::KeyboardInput>(event))
        return m_ui->wants_keyboard() && m_ui_input.holds_pointer();
    if (std::holds_alternative<events::CursorMoved>(event) || std::holds_alternative<events::MouseWheel>(event) ||
        std::holds_alternative<events::MouseInput>(event))
        return m_ui_input.takes_pointer(event);
    // Other events, such as a resize, are not the interface's to take.
    return false;
}

// Adds the shadow, opaque and tone passes, for example 1.5 + 4.0 + 0.5 = 6.0 ms. The sky and
// bounce times are left out, although the statistics line gets them. There is no value while the
// scene has no pass times.
std::optional<double> WindowRenderer::scene_gpu_total_ms() const {
    if (const auto* passes = std::get_if<quarn_render::PassTimes>(&m_scene->gpu_pass_times()))
        return passes->shadow + passes->opaque + passes->tone;
    return std::nullopt;
}

std::string WindowRenderer::scene_gpu_line() const {
    const quarn_render::GameRenderer& scene = *m_scene;
    const quarn_render::MeshStats mesh = scene.mesh_stats();
    render::SceneGpuFigures f;
    f.terrain_chunk_meshes = mesh.terrain_chunk_meshes;
    f.terrain_triangles = mesh.terrain_triangles;
    f.body_meshes = mesh.body_meshes;
    f.body_triangles = mesh.body_triangles;
    f.debug_cubes = scene.cubes().count();
    // Capacity and not the number of cubes in use, since the figure is about the memory held.
    const std::uint64_t capacities = scene.world_cubes().capacity() + scene.occluder_cubes().capacity() +
                                     scene.cubes().capacity() + scene.foliage().capacity();
    constexpr double kMiB = 1024.0 * 1024.0;
    // At 48 bytes for each place, a capacity of 65,536 is 3,145,728 bytes, or 3 MiB, before the
    // mesh bytes are added.
    f.mesh_mib = static_cast<double>(capacities * 48 + mesh.mesh_bytes) / kMiB;
    f.light_cache_mib = static_cast<double>(scene.light_cache_gpu_bytes()) / kMiB;
    f.sweep_frames = scene.light_cache_counter().value_or(0);
    f.cache_latency_ms = scene.light_recompute_times();
    if (const auto* passes = std::get_if<quarn_render::PassTimes>(&scene.gpu_pass_times()))
        f.passes = render::SceneGpuFigures::Passes{passes->shadow, passes->opaque, passes->tone, passes->sky,
                                                   passes->bounce};
    return render::scene_gpu_text(f);
}

} // namespace quarn_client::window
