#pragma once
// What the window application's tests and benchmarks poke past the frame's own paths: the state
// the event handlers latch, the frame's records, the inputs the stages fill for the renderer and
// the stages the frame drives.

#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/render/renderer.hpp>

#include "../render/renderer_test_access.hpp"

namespace quarn_client::window {

namespace app {

struct InteractiveAppTestAccess {
    static CameraState& camera(InteractiveApp& app) { return app.m_camera; }
    static InteractiveApp::Requests& requests(InteractiveApp& app) { return app.m_requests; }
    static InteractiveApp::Toggles& toggles(InteractiveApp& app) { return app.m_toggles; }
    static FrameRecord& frame(InteractiveApp& app) { return app.m_frame; }
    static std::optional<quarn_protocol::WeatherSnapshot>& weather(InteractiveApp& app) { return app.m_weather; }
    static std::optional<double>& nearest_bird_m(InteractiveApp& app) { return app.m_nearest_bird_m; }
    static std::optional<quarn_voxel::query::RayHit>& aim_target(InteractiveApp& app) { return app.m_aim_target; }
    static FrameInputs& frame_inputs(InteractiveApp& app) { return app.m_frame_in; }
    static KeyControls& keys(InteractiveApp& app) { return app.m_keys; }
    static PointerInput& pointer(InteractiveApp& app) { return app.m_pointer; }
    static PanelStage& panels(InteractiveApp& app) { return app.m_panels; }
    static SceneFeedStage& feeds(InteractiveApp& app) { return app.m_feeds; }
    static audio::SoundStage& sound(InteractiveApp& app) { return app.m_sound; }
    static WindowRenderer* renderer(InteractiveApp& app) { return app.m_renderer.get(); }
};

} // namespace app
} // namespace quarn_client::window
