#pragma once
// The process's one window event loop, shared by every display benchmark of the executable. The
// window system allows one loop per process, so benchmarks that each made their own refused the
// second one as soon as a filter or repetitions ran two of them in one process.

#include <expected>
#include <memory>
#include <string>

#include <quarn_client/window/platform/glfw_event_loop.hpp>

namespace quarn_client::window {

/// The loop made at the first call and kept for the process; its refusal's text when no display
/// could be opened.
inline std::expected<EventLoop*, std::string> bench_event_loop() {
    static const auto loop = EventLoop::create();
    if (!loop)
        return std::unexpected(loop.error().message());
    return loop->get();
}

} // namespace quarn_client::window
