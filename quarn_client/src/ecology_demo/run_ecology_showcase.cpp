// The showcase window: events, keys, the cursor capture and the frame with its two clocks.

#include <quarn_client/ecology_demo/run_ecology_showcase.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quarn_client/window/day_cycle.hpp>
#include <quarn_client/window/platform/glfw_event_loop.hpp>

namespace quarn_client::ecology_demo {

// Can be called again while a window exists, and then does nothing. The window and renderer are
// stored once both have been made, so a failure leaves neither behind. The frame clock restarts
// last, which keeps the setup time out of the first step.
void EcologyShowcaseApp::resumed(window::ActiveEventLoop& loop) {
    if (m_window)
        return;
    loop.set_control_flow(window::ControlFlow::poll());
    auto made = loop.create_window(window::WindowAttributes{std::string(kShowcaseFirstTitle), kShowcaseWindowSize});
    if (!made) {
        fail_window(loop, ClientRunError::gpu(made.error().message()));
        return;
    }
    auto materials = quarn_render::materials_from_palette(m_world->materials().entries());
    auto built = m_hooks.make_renderer(*made, loop, showcase_lighting(), std::move(materials));
    if (!built) {
        fail_window(loop, std::move(built.error()));
        return;
    }
    m_renderer = std::move(*built);
    m_window = std::move(*made);
    m_clock.restart_frame(m_hooks.clock());
}

// Keeps the error because leaving the loop does not carry it; run_ecology_showcase picks it up
// after the loop has ended.
void EcologyShowcaseApp::fail_window(window::ActiveEventLoop& loop, ClientRunError error) {
    m_hooks.err(fmt::format("brimlet-client ecology demo: {}\n", error.message()));
    m_run_error = std::move(error);
    loop.exit();
}

void EcologyShowcaseApp::window_event(window::ActiveEventLoop& loop, window::WindowId, const window::WindowEvent& event) {
    namespace ev = window::events;
    if (const auto* resized = std::get_if<ev::Resized>(&event)) {
        // A minimised window can report a zero size, which would divide by zero in the aspect. A
        // size of 1280 by 800 gives 1.6.
        if (m_renderer && resized->size.width != 0 && resized->size.height != 0) {
            if (auto done = m_renderer->resize(resized->size); !done) {
                fail_window(loop, std::move(done.error()));
                return;
            }
            m_flight.set_aspect(static_cast<float>(resized->size.width) / static_cast<float>(resized->size.height));
        }
    } else if (std::holds_alternative<ev::CloseRequested>(event)) {
        loop.exit();
    } else if (const auto* focus = std::get_if<ev::Focused>(&event)) {
        // Releases of keys held now may go to another window, so they are let go here; otherwise
        // the camera would keep flying.
        if (!focus->focused) {
            m_flight.release_all();
            set_cursor_capture(false);
        }
    } else if (const auto* key = std::get_if<ev::KeyboardInput>(&event)) {
        if (key->state == window::ElementState::Released) {
            m_flight.release(key->code);
        } else {
            // Commands run once per press, while the flight keys also accept repeats.
            if (!key->repeat)
                handle_key(key->code);
            m_flight.press(key->code);
        }
    } else if (const auto* button = std::get_if<ev::MouseInput>(&event)) {
        if (button->button == window::MouseButton::Left && button->state == window::ElementState::Pressed && !m_flight.captured())
            set_cursor_capture(true);
    } else if (std::holds_alternative<ev::RedrawRequested>(event)) {
        frame(loop);
    }
}

void EcologyShowcaseApp::device_event(window::ActiveEventLoop&, const window::DeviceEvent& event) {
    if (const auto* motion = std::get_if<window::events::MouseMotion>(&event); motion && m_flight.captured())
        m_flight.look(motion->dx, motion->dy);
}

// Asks for a redraw after each round of events, which together with the poll control flow keeps
// frames coming.
void EcologyShowcaseApp::about_to_wait(window::ActiveEventLoop&) {
    if (m_window)
        m_window->request_redraw();
}

// Tries to confine the cursor and falls back to locking it. If the platform refuses, visibility
// and the captured flag stay as they were, so the flag does not claim a capture that failed.
void EcologyShowcaseApp::set_cursor_capture(bool capture) {
    if (!m_window)
        return;
    const auto grab = [&](window::CursorGrabMode mode) { return m_window->set_cursor_grab(mode).has_value(); };
    const bool grabbed = capture ? grab(window::CursorGrabMode::Confined) || grab(window::CursorGrabMode::Locked)
                                 : grab(window::CursorGrabMode::None);
    if (!grabbed)
        return;
    m_window->set_cursor_visible(!capture);
    m_flight.set_captured(capture);
}

// Advances the ecology, the world's ticks and the camera before drawing. The simulation therefore
// goes on when there is no renderer or the frame is skipped.
void EcologyShowcaseApp::frame(window::ActiveEventLoop& loop) {
    const Clock::time_point now = m_hooks.clock();
    const ShowcaseClock::Step step = m_clock.step(now);
    advance_ecology(step.ecology_ms);

    // Works off the ticks that have come due. A failed tick shows its message in the status line
    // and pauses the clock, so the failure is not repeated each frame.
    while (m_clock.take_tick()) {
        if (auto ticked = m_world->tick(); !ticked) {
            m_ecology.set_status(ticked.error().message());
            m_clock.pause();
            break;
        }
    }
    // Bodies move every tick, so their cubes are rebuilt every frame while any exists.
    if (!m_world->bodies().empty())
        rebuild_cubes();

    m_flight.fly(step.dt);

    if (!m_renderer)
        return;
    // The camera has moved by now, so the cubes are prepared for the eye this frame is drawn from.
    auto acquired = m_renderer->prepare_frame(m_cubes.to_upload(m_flight.camera().eye));
    if (std::holds_alternative<window::SkippedFrame>(acquired))
        return;
    if (auto* failed = std::get_if<ClientRunError>(&acquired)) {
        fail_window(loop, std::move(*failed));
        return;
    }
    // Reached once a frame was really prepared. A skipped or failed frame returns earlier, so its
    // cubes are not marked as uploaded.
    m_cubes.uploaded();

    const std::string line = status_line();
    if (m_clock.title_due(now) && m_window)
        m_window->set_title(fmt::format("Quarn ecology showcase — {}", line));

    const quarn_render::SceneCamera& camera = m_flight.camera();
    window::FrameInputs inputs;
    inputs.camera = window::CameraView{camera.eye, camera.forward()};
    inputs.panel = window::ShowcasePanel{std::string(kShowcaseHeading), std::string(kShowcaseHelp), line};
    inputs.world_clock = std::nullopt;
    inputs.day = window::kDefaultWindowDay;
    if (auto drawn = m_renderer->render_frame(std::move(std::get<window::PreparedFrame>(acquired)), inputs); !drawn)
        fail_window(loop, std::move(drawn.error()));
}

// The app is declared after the loop and so destroyed before it, which matters because its window
// was made by that loop. An error of the loop itself is returned ahead of one stored by
// fail_window.
std::expected<void, ClientRunError> run_ecology_showcase(EcologyScene scene, ShowcaseHooks hooks) {
    auto loop = window::EventLoop::create();
    if (!loop)
        return std::unexpected(ClientRunError::event_loop(loop.error()));
    auto app = EcologyShowcaseApp::start(std::move(scene), std::move(hooks));
    if (!app)
        return std::unexpected(std::move(app.error()));
    if (auto ran = (*loop)->run(**app); !ran)
        return std::unexpected(ClientRunError::event_loop(ran.error()));
    if ((*app)->run_error())
        return std::unexpected(*(*app)->run_error());
    return {};
}

} // namespace quarn_client::ecology_demo
