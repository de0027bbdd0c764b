#pragma once
// The error of the window runs (the interactive client, the ecology showcase window, the offline
// render host, the program's entry): seven variants, each with its fixed message. The GPU and
// rendering variants keep the typed cause they come from, and the error picks the program's exit
// code from what it holds.

#include <string>
#include <variant>

#include <quarn_client/net/client_error.hpp>
#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_core/process_record.hpp>
#include <quarn_gpu/surface.hpp>
#include <quarn_gpu/types.hpp>
#include <quarn_gpu/vulkan.hpp>
#include <quarn_render/render_error.hpp>

namespace quarn_client::window {

/// "surface exposes no texture format".
struct NoSurfaceFormat {
    friend bool operator==(const NoSurfaceFormat&, const NoSurfaceFormat&) = default;
};
/// "{what}: {reason}", a thread of the run the system would not start ("spawning network thread",
/// "spawning the terrain-rebuild thread", ...), with the system's reason.
struct ThreadStartFailed {
    std::string what;
    std::string reason;
    friend bool operator==(const ThreadStartFailed&, const ThreadStartFailed&) = default;
};
/// "surface acquisition validation error".
struct AcquireValidation {
    friend bool operator==(const AcquireValidation&, const AcquireValidation&) = default;
};

/// Why the window or the device could not be set up, each shown by its own message.
using GpuCause = std::variant<CreateWindowError, quarn_gpu::InstanceError, quarn_gpu::SurfaceCreateError,
                              quarn_gpu::AdapterError, quarn_gpu::DeviceRequestError, quarn_gpu::SurfaceError,
                              NoSurfaceFormat, quarn_render::RenderError, ThreadStartFailed, std::string>;
/// Why a frame could not be drawn, each shown by its own message; a text for the callers whose
/// cause is one already.
using RenderCause = std::variant<quarn_render::RenderError, AcquireValidation, std::string>;

std::string message(const GpuCause& cause);
std::string message(const RenderCause& cause);

struct ClientRunError {
    /// A process record could not be written; its own text.
    struct ProcessRecord {
        quarn_core::ProcessRecordError error;
    };
    /// "window event loop failed: {}".
    struct EventLoop {
        EventLoopError error;
    };
    /// "GPU initialization failed: {}": window and device set-up (a window the window system
    /// cannot make included, whatever size was asked), and every thread of the run that could not
    /// be started.
    struct Gpu {
        GpuCause cause;
    };
    /// "rendering failed: {}".
    struct Render {
        RenderCause cause;
    };
    /// "network session failed: {}".
    struct Session {
        net::ClientError error;
    };
    /// "network session thread panicked".
    struct SessionThreadPanicked {};
    /// The session settings refused before the run starts; their text unchanged.
    struct SessionSettings {
        std::string text;
    };
    std::variant<ProcessRecord, EventLoop, Gpu, Render, Session, SessionThreadPanicked, SessionSettings> value;

    static ClientRunError process_record(quarn_core::ProcessRecordError e) { return {ProcessRecord{std::move(e)}}; }
    static ClientRunError event_loop(EventLoopError e) { return {EventLoop{std::move(e)}}; }
    static ClientRunError gpu(GpuCause cause) { return {Gpu{std::move(cause)}}; }
    static ClientRunError render(RenderCause cause) { return {Render{std::move(cause)}}; }
    static ClientRunError session(net::ClientError e) { return {Session{std::move(e)}}; }
    static ClientRunError session_thread_panicked() { return {SessionThreadPanicked{}}; }
    static ClientRunError session_settings(std::string text) { return {SessionSettings{std::move(text)}}; }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }

    std::string message() const;
    /// The program's exit code for this error: 3 for a GPU set-up failure, 1 for every other.
    int exit_code() const;
};

} // namespace quarn_client::window
