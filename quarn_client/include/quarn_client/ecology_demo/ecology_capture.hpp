#pragma once
// The ecology evidence capture: the showcase scene run without a window through six fixed stages
// of the tree's life, each rendered off-screen into a PNG, with "summary.json" of the ecology's
// numbers at every stage.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <quarn_client/ecology_demo/ecology_scene.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/keybinds.hpp>

namespace quarn_client::ecology_demo {

inline constexpr std::uint32_t kCaptureWidth = 1280;
inline constexpr std::uint32_t kCaptureHeight = 800;

struct CaptureStage {
    std::string_view name;
    /// Ecology steps of 1000 ms before the image.
    std::uint32_t steps = 0;
    /// The key whose action runs before the image.
    std::optional<window::KeyCode> action;
};

inline constexpr std::array<CaptureStage, 6> kCaptureStages{{
    {"seedling", 0, std::nullopt},
    {"juvenile", 3, std::nullopt},
    {"mature", 9, std::nullopt},
    {"dispersal", 18, std::nullopt},
    {"branch-cut", 0, window::KeyCode::KeyB},
    {"root-cut", 0, window::KeyCode::KeyX},
}};

/// Renders the six stages into `folder` (made with its parents) as "{stage}.png", then writes
/// "summary.json"; images of finished stages stay when a later one fails. Each file is written
/// whole under a temporary name and then renamed, so a failure leaves no broken file and keeps
/// the previous one. Errors: Render for the
/// folder, a read-back, an image or the summary; Gpu when no device or renderer can be made; the
/// world start's error.
std::expected<void, window::ClientRunError> ecology_capture(EcologyScene scene, const std::filesystem::path& folder);

} // namespace quarn_client::ecology_demo
