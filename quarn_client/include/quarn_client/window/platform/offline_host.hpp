#pragma once
// The offline render host: one window that is cleared and presented for a bounded number of
// frames, with an optional scripted resize, reporting its life as process records. No transport.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_core/process_record.hpp>
#include <quarn_gpu/vulkan.hpp>

namespace quarn_client::window {

/// The title of the host's window.
inline constexpr std::string_view kOfflineWindowTitle = "Quarn brimlet";
/// The colour every frame is cleared to.
inline constexpr quarn_gpu::Color kOfflineClearColour{0.025, 0.04, 0.08, 1.0};
/// The size the scripted resize asks for.
inline constexpr PhysicalSize kScriptedResizeSize{960, 540};

/// Makes the GPU instance, given the instance extensions the window system needs for surfaces.
using GpuInstanceFactory =
    std::function<std::expected<std::shared_ptr<quarn_gpu::Instance>, quarn_gpu::InstanceError>(
        const std::vector<std::string>& surface_extensions)>;

/// The Vulkan instance with those extensions.
GpuInstanceFactory vulkan_instance_factory();

struct BoundedFrameOptions {
    /// Presented frames after which the run ends; none runs until the window closes.
    std::optional<std::uint64_t> frames;
    /// Ask once for 960 × 540 and do not end before that size was seen.
    bool scripted_resize = false;
    /// The present mode the surface is configured with (the host itself always uses Fifo).
    quarn_gpu::PresentMode present_mode = quarn_gpu::PresentMode::Fifo;
};

class BoundedFrameApp final : public ApplicationHandler {
public:
    BoundedFrameApp(BoundedFrameOptions options, std::unique_ptr<quarn_core::RecordWriter> sink,
                    GpuInstanceFactory instances);

    /// Opens the window and sets up the GPU once; failures end the run through fail().
    void resumed(ActiveEventLoop& loop) override;
    void window_event(ActiveEventLoop& loop, WindowId window, const WindowEvent& event) override;

    /// Writes a failed record (a write failure is ignored), keeps the error and ends the loop.
    void fail(ActiveEventLoop& loop, ClientRunError error);
    /// Writes the stopped record with the reason and the counts and ends the loop; a failed
    /// write becomes the outcome.
    void finish(ActiveEventLoop& loop, std::string_view reason);

    /// None while the run is healthy.
    const std::optional<ClientRunError>& outcome() const { return m_outcome; }
    std::optional<ClientRunError> take_outcome() { return std::move(m_outcome); }
    std::uint64_t presented_frames() const { return m_presented; }
    bool scripted_resize_observed() const { return m_resize_observed; }
    /// The surface's configuration once the GPU is set up.
    const std::optional<quarn_gpu::SurfaceConfiguration>& configuration() const { return m_config; }

private:
    struct Gpu {
        std::shared_ptr<quarn_gpu::Surface> surface;
        std::shared_ptr<quarn_gpu::Device> device;
    };
    std::optional<ClientRunError> set_up(ActiveEventLoop& loop);
    void reconfigure();
    void redraw(ActiveEventLoop& loop);

    BoundedFrameOptions m_options;
    std::unique_ptr<quarn_core::RecordWriter> m_sink;
    GpuInstanceFactory m_instances;
    std::optional<ClientRunError> m_outcome;
    std::shared_ptr<Window> m_window;
    std::optional<Gpu> m_gpu;
    std::optional<quarn_gpu::SurfaceConfiguration> m_config;
    std::uint64_t m_presented = 0;
    bool m_resize_observed = false;
};

/// The whole mode on the process's GLFW event loop. Errors: the event loop (creation or run), the
/// record file (open or the started record), or the app's recorded failure.
std::expected<void, ClientRunError> run_offline_render_host(std::optional<std::uint64_t> frames, bool scripted_resize,
                                                            const std::filesystem::path& log_json);

} // namespace quarn_client::window
