/*
 * Opens a window, clears its surface to one colour per frame, and logs the run as process records.
 * run_offline_render_host creates the event loop and the log, writes Started, then gives the log
 * to BoundedFrameApp and runs the loop. The first resumed call builds the window and GPU objects;
 * after that each redraw asks for the next one until the frame count and any scripted resize are
 * satisfied. The app reports its own errors through m_outcome, which is read after the loop
 * returns.
 */
#include <quarn_client/window/platform/offline_host.hpp>

#include <fmt/format.h>

#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_render/headless_device.hpp>

namespace quarn_client::window {

namespace {

using quarn_core::ProcessEvent;
using quarn_core::ProcessRecord;
using quarn_core::ProcessRole;

// Long enough for any presentation engine to hand back an image, short enough that a stuck one
// only skips a frame.
constexpr std::chrono::seconds kAcquireTimeout{1};

// Callers decide what a failed write means: set_up and finish turn it into the run's error, while
// fail ignores it.
std::expected<void, quarn_core::ProcessRecordError> write_record(quarn_core::RecordWriter& sink, ProcessEvent event,
                                                                 std::string detail) {
    return ProcessRecord::write_line(sink, ProcessRecord::create(event, ProcessRole::Client, std::move(detail)));
}

// The back end as the ready record names it.
std::string_view backend_name(quarn_gpu::Backend backend) {
    switch (backend) {
    case quarn_gpu::Backend::Vulkan:
        return "Vulkan";
    case quarn_gpu::Backend::Dx12:
        return "Dx12";
    }
    return "Vulkan";
}

} // namespace

// Instance creation is deferred to a callable because the extension names come from the event
// loop, which set_up asks once the window exists.
GpuInstanceFactory vulkan_instance_factory() {
    return [](const std::vector<std::string>& extensions) {
        return quarn_gpu::create_vulkan_instance(quarn_gpu::InstanceDesc{extensions});
    };
}

BoundedFrameApp::BoundedFrameApp(BoundedFrameOptions options, std::unique_ptr<quarn_core::RecordWriter> sink,
                                 GpuInstanceFactory instances)
    : m_options(options), m_sink(std::move(sink)), m_instances(std::move(instances)) {}

void BoundedFrameApp::resumed(ActiveEventLoop& loop) {
    // m_window is assigned only at the end of a successful set_up, so a repeated resumed call
    // after that does nothing.
    if (m_window)
        return;
    if (auto error = set_up(loop)) {
        // The return matters: after a failed set_up m_window is still null, and the calls below
        // would dereference it.
        fail(loop, std::move(*error));
        return;
    }
    if (m_options.scripted_resize)
        m_window->request_inner_size(kScriptedResizeSize);
    // GLFW sends no first redraw of its own.
    m_window->request_redraw();
}

// Builds everything in locals and moves it into the members only after the last step, so a failure
// leaves m_window and m_gpu empty and window_event skips its GPU work. The order follows the
// dependencies: the surface needs window and instance, the adapter is chosen for that surface, and
// the device comes from the adapter.
std::optional<ClientRunError> BoundedFrameApp::set_up(ActiveEventLoop& loop) {
    auto window = loop.create_window(WindowAttributes{std::string(kOfflineWindowTitle), {1280, 720}});
    if (!window)
        return ClientRunError::gpu(window.error());
    auto instance = m_instances(loop.surface_extensions());
    if (!instance)
        return ClientRunError::gpu(instance.error());
    auto surface = (*instance)->create_surface((*window)->surface_target());
    if (!surface)
        return ClientRunError::gpu(surface.error());
    auto adapter = (*instance)->request_adapter(**surface);
    if (!adapter)
        return ClientRunError::gpu("no adapter can present to the window's surface");
    auto device = adapter->request_device("quarn-client-device", quarn_gpu::Features::None,
                                          quarn_render::headless_limits());
    if (!device)
        return ClientRunError::gpu(device.error());
    quarn_gpu::SurfaceCapabilities caps = (*surface)->capabilities(*adapter);
    auto format = quarn_gpu::preferred_surface_format(caps.formats);
    if (!format)
        return ClientRunError::gpu(NoSurfaceFormat{});
    PhysicalSize size = (*window)->inner_size();
    quarn_gpu::SurfaceConfiguration config;
    config.usage = quarn_gpu::TextureUsage::RenderAttachment;
    config.format = *format;
    // Vulkan does not accept a swapchain extent of zero, so a 0x720 window is configured as 1x720.
    config.width = std::max<std::uint32_t>(size.width, 1);
    config.height = std::max<std::uint32_t>(size.height, 1);
    config.present_mode = m_options.present_mode;
    config.desired_maximum_frame_latency = 2;
    config.alpha_mode = caps.alpha_modes.empty() ? quarn_gpu::CompositeAlphaMode::Opaque : caps.alpha_modes.front();
    if (auto configured = (*surface)->configure(*device, config); !configured)
        return ClientRunError::gpu(configured.error());
    const auto& info = adapter->info();
    // Ready is written after the surface has accepted its configuration, so a reader of the log
    // can take it as proof that set-up got that far.
    if (auto written = write_record(*m_sink, ProcessEvent::Ready,
                                    fmt::format("adapter={}; backend={}", info.name, backend_name(info.backend)));
        !written)
        return ClientRunError::process_record(written.error());
    m_window = std::move(*window);
    m_gpu = Gpu{std::move(*surface), std::move(*device)};
    m_config = config;
    return std::nullopt;
}

// Needs m_gpu and m_config, which set_up fills together; callers reach it only once m_gpu is set.
void BoundedFrameApp::reconfigure() {
    // A refused configuration shows again as an outdated surface at the next acquisition.
    (void)m_gpu->surface->configure(m_gpu->device, *m_config);
}

void BoundedFrameApp::window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) {
    if (const auto* resized = std::get_if<events::Resized>(&event)) {
        // A size with a zero side, as a minimised window can report, keeps the last configuration.
        if (m_gpu && resized->size.width != 0 && resized->size.height != 0) {
            m_config->width = resized->size.width;
            m_config->height = resized->size.height;
            reconfigure();
        }
        // Only the exact scripted size counts. This check stands outside the GPU test above, so
        // the resize is noted even when nothing was reconfigured.
        if (resized->size == kScriptedResizeSize && m_options.scripted_resize)
            m_resize_observed = true;
        return;
    }
    if (std::holds_alternative<events::CloseRequested>(event)) {
        finish(loop, "window_closed");
        return;
    }
    if (std::holds_alternative<events::RedrawRequested>(event) && m_gpu)
        redraw(loop);
}

// Makes one attempt at a frame. Only Success raises m_presented, so a timeout or reconfiguration
// costs an attempt but not one of the requested frames.
void BoundedFrameApp::redraw(ActiveEventLoop& loop) {
    using quarn_gpu::AcquireStatus;
    auto acquired = m_gpu->surface->acquire(kAcquireTimeout);
    switch (acquired.status) {
    case AcquireStatus::Success: {
        auto encoder = m_gpu->device->create_command_encoder("quarn-clear-encoder");
        quarn_gpu::RenderPassDesc pass;
        pass.label = "quarn-clear-pass";
        pass.colors.push_back(quarn_gpu::ColorAttachment{acquired.texture->create_view(), quarn_gpu::LoadOp::Clear,
                                                         kOfflineClearColour, quarn_gpu::StoreOp::Store});
        // The pass holds no draws; its Clear load operation alone fills the image, and Store keeps
        // the result for presentation.
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
        m_gpu->device->submit(std::move(encoder));
        m_gpu->surface->present();
        ++m_presented;
        break;
    }
    case AcquireStatus::Suboptimal:
        // Configuring again gives the image back unpresented.
        acquired.texture.reset();
        reconfigure();
        break;
    case AcquireStatus::Outdated:
    case AcquireStatus::Lost:
        reconfigure();
        break;
    // Nothing to repair here: the code below asks for another redraw, and acquisition is tried
    // again.
    case AcquireStatus::Timeout:
    case AcquireStatus::Occluded:
        break;
    case AcquireStatus::Validation:
        fail(loop, ClientRunError::render(AcquireValidation{}));
        // Leaves before the code below, which would otherwise request a redraw or write a Stopped
        // record after the Failed one.
        return;
    }
    // With no frame count the run lasts until the window closes. With frames=3 and a scripted
    // resize, it goes on past the third frame until the resize is seen, so the reported count can
    // exceed 3. The test comes after the attempt, so a count of 0 still makes one.
    bool more = !m_options.frames || m_presented < *m_options.frames ||
                (m_options.scripted_resize && !m_resize_observed);
    if (more)
        m_window->request_redraw();
    else
        finish(loop, "bounded_frame_run_complete");
}

// Takes the message before the error is moved away. A failed write is dropped so that the original
// error stays the outcome.
void BoundedFrameApp::fail(ActiveEventLoop& loop, ClientRunError error) {
    (void)write_record(*m_sink, ProcessEvent::Failed, error.message());
    m_outcome = std::move(error);
    loop.exit();
}

// Ends the run normally, unless the Stopped record cannot be written; that failure becomes the
// outcome. A typical detail is "bounded_frame_run_complete; presented_frames=3;
// scripted_resize_observed=false".
void BoundedFrameApp::finish(ActiveEventLoop& loop, std::string_view reason) {
    auto written = write_record(*m_sink, ProcessEvent::Stopped,
                                fmt::format("{}; presented_frames={}; scripted_resize_observed={}", reason, m_presented,
                                            m_resize_observed));
    if (!written)
        m_outcome = ClientRunError::process_record(written.error());
    loop.exit();
}

// The loop is created before the log is opened, so a failure to create it leaves no record, just
// the returned error.
std::expected<void, ClientRunError> run_offline_render_host(std::optional<std::uint64_t> frames, bool scripted_resize,
                                                            const std::filesystem::path& log_json) {
    auto loop = EventLoop::create();
    if (!loop)
        return std::unexpected(ClientRunError::event_loop(loop.error()));
    auto sink = quarn_core::ProcessRecordSink::open(log_json);
    if (!sink)
        return std::unexpected(ClientRunError::process_record(sink.error()));
    auto file = std::make_unique<quarn_core::ProcessRecordFile>(std::move(*sink));
    if (auto written = write_record(*file, ProcessEvent::Started, "offline_render_host=true; transport_unimplemented=T09");
        !written)
        return std::unexpected(ClientRunError::process_record(written.error()));
    BoundedFrameApp app(BoundedFrameOptions{frames, scripted_resize}, std::move(file), vulkan_instance_factory());
    // An error from the loop itself is returned first; the app's own outcome is looked at only
    // when the loop ended cleanly.
    if (auto ran = (*loop)->run(app); !ran)
        return std::unexpected(ClientRunError::event_loop(ran.error()));
    if (auto outcome = app.take_outcome())
        return std::unexpected(std::move(*outcome));
    return {};
}

} // namespace quarn_client::window
