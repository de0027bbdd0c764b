#pragma once
// What the window application's tests poke past the frame's own paths: the inputs the stages
// fill for the renderer and the pause menu's clicks the overlay leaves.

#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/renderer.hpp>

namespace quarn_client::window {

struct WindowRendererTestAccess {
    static hud::esc_menu::PauseMenuActions& pause_menu_clicks(WindowRenderer& renderer) {
        return renderer.m_pause_clicks;
    }
};

namespace app {

struct InteractiveAppTestAccess {
    static FrameInputs& frame_inputs(InteractiveApp& app) { return app.m_frame_in; }
};

} // namespace app
} // namespace quarn_client::window
