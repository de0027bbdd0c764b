#pragma once
// The two run modes of the ecology showcase: its window, and the window-less evidence capture.

#include <expected>
#include <filesystem>

#include <quarn_client/ecology_demo/ecology_scene.hpp>
#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>

namespace quarn_client::ecology_demo {

/// Opens the showcase window on the process's event loop and runs it until it closes. Errors:
/// EventLoop when the loop cannot start or fails, the start's error, or the failure the window
/// stored (Gpu for the window or renderer set-up, Render for a frame).
std::expected<void, ClientRunError> run_ecology_showcase(EcologyScene scene, ShowcaseHooks hooks = {});

} // namespace quarn_client::ecology_demo
