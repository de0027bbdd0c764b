#pragma once
// What the renderer's tests and benchmarks reach past the frame: the pause menu's clicks the
// overlay leaves, the scene renderer, the device and the interface pass's timer to set up a
// starting state, and the water stage on its own.

#include <quarn_client/window/render/renderer.hpp>

namespace quarn_client::window {

struct WindowRendererTestAccess {
    static hud::esc_menu::PauseMenuActions& pause_menu_clicks(WindowRenderer& renderer) {
        return renderer.m_pause_clicks;
    }
    /// The scene renderer and the device past the frame, to set up what a test starts from.
    static quarn_render::GameRenderer& scene(WindowRenderer& renderer) { return *renderer.m_scene; }
    static quarn_gpu::Device& device(WindowRenderer& renderer) { return *renderer.m_device; }
    /// The interface toolkit, to read back what its last frame drew.
    static hud::Ui& ui(WindowRenderer& renderer) { return *renderer.m_ui; }
    /// The interface pass's timer, to give its queries values.
    static std::optional<GpuTimer>& gpu_timer(WindowRenderer& renderer) { return renderer.m_timer; }
    static void update_water(WindowRenderer& renderer, const WithSurfaces& with_surfaces,
                             const std::optional<std::array<double, 3>>& viewer) {
        renderer.update_water(with_surfaces, viewer);
    }
};

} // namespace quarn_client::window
