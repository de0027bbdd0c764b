// The showcase window: events, keys, the cursor capture and the frame with its two clocks.

#include <quarn_client/ecology_demo/run_ecology_showcase.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quarn_client/window/day_cycle.hpp>
#include <quarn_client/window/platform/glfw_event_loop.hpp>

namespace quarn_client::ecology_demo {

namespace {

using window::KeyCode;

// The ecology milliseconds of one frame, whole ones first: (whole, carried fraction).
std::pair<std::uint64_t, double> ecology_ms(double carry, std::chrono::nanoseconds dt, std::uint32_t multiplier) {
    const double x = carry + static_cast<double>(dt.count()) / 1e6 * multiplier;
    if (!(x >= 0))
        return {0, x};
    if (x >= 18446744073709551616.0)
        return {std::numeric_limits<std::uint64_t>::max(), x - 18446744073709551615.0};
    const double whole = std::floor(x);
    return {static_cast<std::uint64_t>(whole), x - whole};
}

// How far the eye moves before the cubes are put in a new drawing order.
constexpr float kReorderDistance = 1.0f;

} // namespace

std::optional<std::span<const quarn_render::CubeInstance>> EcologyShowcaseApp::cubes_to_upload() {
    const quarn_render::Vec3 eye = camera.eye;
    const auto moved = [&](const quarn_render::Vec3& from) {
        const float dx = eye[0] - from[0], dy = eye[1] - from[1], dz = eye[2] - from[2];
        return dx * dx + dy * dy + dz * dz > kReorderDistance * kReorderDistance;
    };
    if (!cubes_dirty && m_drawn_eye && !moved(*m_drawn_eye))
        return std::nullopt;
    m_order.clear();
    m_order.reserve(cubes.size());
    for (std::size_t i = 0; i < cubes.size(); ++i) {
        const auto& o = cubes[i].offset;
        const float dx = o[0] - eye[0], dy = o[1] - eye[1], dz = o[2] - eye[2];
        m_order.emplace_back(dx * dx + dy * dy + dz * dz, static_cast<std::uint32_t>(i));
    }
    // Ties keep the list's order, so the same scene and eye always draw alike.
    std::sort(m_order.begin(), m_order.end());
    m_drawn.clear();
    m_drawn.reserve(cubes.size());
    for (const auto& [distance, i] : m_order)
        m_drawn.push_back(cubes[i]);
    m_drawn_eye = eye;
    return std::span<const quarn_render::CubeInstance>(m_drawn);
}

void EcologyShowcaseApp::resumed(window::ActiveEventLoop& loop) {
    if (window)
        return;
    loop.set_control_flow(window::ControlFlow::poll());
    auto made = loop.create_window(window::WindowAttributes{std::string(kShowcaseFirstTitle), kShowcaseWindowSize});
    if (!made) {
        fail_window(loop, ClientRunError::gpu(made.error().message()));
        return;
    }
    auto materials = quarn_render::materials_from_palette(world->materials().entries());
    auto built = m_hooks.make_renderer(*made, loop, showcase_lighting(), std::move(materials));
    if (!built) {
        fail_window(loop, std::move(built.error()));
        return;
    }
    renderer = std::move(*built);
    window = std::move(*made);
    last_frame = m_hooks.clock();
}

void EcologyShowcaseApp::fail_window(window::ActiveEventLoop& loop, ClientRunError error) {
    m_hooks.err(fmt::format("brimlet-client ecology demo: {}\n", error.message()));
    run_error = std::move(error);
    loop.exit();
}

void EcologyShowcaseApp::window_event(window::ActiveEventLoop& loop, window::WindowId, const window::WindowEvent& event) {
    namespace ev = window::events;
    if (const auto* resized = std::get_if<ev::Resized>(&event)) {
        if (renderer && resized->size.width != 0 && resized->size.height != 0) {
            if (auto done = renderer->resize(resized->size); !done) {
                fail_window(loop, std::move(done.error()));
                return;
            }
            camera.aspect = static_cast<float>(resized->size.width) / static_cast<float>(resized->size.height);
        }
    } else if (std::holds_alternative<ev::CloseRequested>(event)) {
        loop.exit();
    } else if (const auto* focus = std::get_if<ev::Focused>(&event)) {
        if (!focus->focused) {
            held_keys.clear();
            set_cursor_capture(false);
        }
    } else if (const auto* key = std::get_if<ev::KeyboardInput>(&event)) {
        if (key->state == window::ElementState::Released) {
            held_keys.erase(key->code);
        } else {
            if (!key->repeat)
                handle_key(key->code);
            held_keys.insert(key->code);
        }
    } else if (const auto* button = std::get_if<ev::MouseInput>(&event)) {
        if (button->button == window::MouseButton::Left && button->state == window::ElementState::Pressed && !captured)
            set_cursor_capture(true);
    } else if (std::holds_alternative<ev::RedrawRequested>(event)) {
        frame(loop);
    }
}

void EcologyShowcaseApp::device_event(window::ActiveEventLoop&, const window::DeviceEvent& event) {
    if (const auto* motion = std::get_if<window::events::MouseMotion>(&event); motion && captured)
        camera.rotate(static_cast<float>(motion->dx) * kMouseLook, static_cast<float>(motion->dy) * kMouseLook);
}

void EcologyShowcaseApp::about_to_wait(window::ActiveEventLoop&) {
    if (window)
        window->request_redraw();
}

void EcologyShowcaseApp::set_cursor_capture(bool capture) {
    if (!window)
        return;
    const auto grab = [&](window::CursorGrabMode mode) { return window->set_cursor_grab(mode).has_value(); };
    const bool grabbed = capture ? grab(window::CursorGrabMode::Confined) || grab(window::CursorGrabMode::Locked)
                                 : grab(window::CursorGrabMode::None);
    if (!grabbed)
        return;
    window->set_cursor_visible(!capture);
    captured = capture;
}

void EcologyShowcaseApp::frame(window::ActiveEventLoop& loop) {
    const Clock::time_point now = m_hooks.clock();
    auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_frame);
    dt = std::clamp(dt, std::chrono::nanoseconds{0}, kMaxFrameStep);
    last_frame = now;

    if (!paused) {
        const auto [n, carry] = ecology_ms(ecology_carry_ms, dt, speed_multiplier(speed));
        ecology_carry_ms = carry;
        advance_ecology(n);
    }

    // The world follows real time whatever the ecology's speed, paused or not.
    tick_debt += dt;
    while (tick_debt >= kWorldTick) {
        tick_debt -= kWorldTick;
        if (auto ticked = world->tick(); !ticked) {
            status = ticked.error().message();
            paused = true;
            break;
        }
    }
    // Bodies move every tick, so their cubes are rebuilt every frame while any exists.
    if (!world->bodies().empty())
        rebuild_cubes();

    std::array<float, 3> fly{0, 0, 0};
    const auto held = [&](KeyCode k) { return held_keys.contains(k) ? 1.0f : 0.0f; };
    fly[0] = held(KeyCode::KeyD) - held(KeyCode::KeyA);
    fly[1] = held(KeyCode::KeyE) - held(KeyCode::KeyQ);
    // The camera's +z is its view direction: W flies forward, S back.
    fly[2] = held(KeyCode::KeyW) - held(KeyCode::KeyS);
    const float length = std::sqrt(fly[0] * fly[0] + fly[1] * fly[1] + fly[2] * fly[2]);
    if (length > 0) {
        const float step = kFlySpeed * static_cast<float>(static_cast<double>(dt.count()) / 1e9) / length;
        camera.move_local({fly[0] * step, fly[1] * step, fly[2] * step});
    }

    if (!renderer)
        return;
    auto acquired = renderer->prepare_frame(cubes_to_upload());
    if (std::holds_alternative<window::SkippedFrame>(acquired))
        return;
    if (auto* failed = std::get_if<ClientRunError>(&acquired)) {
        fail_window(loop, std::move(*failed));
        return;
    }
    cubes_dirty = false;

    const std::string line = status_line();
    if (now - last_title > kTitleInterval) {
        if (window)
            window->set_title(fmt::format("Quarn ecology showcase — {}", line));
        last_title = now;
    }

    window::FrameInputs inputs;
    inputs.camera = window::CameraView{camera.eye, camera.forward()};
    inputs.panel = window::ShowcasePanel{std::string(kShowcaseHeading), std::string(kShowcaseHelp), line};
    inputs.world_clock = std::nullopt;
    inputs.day = window::kDefaultWindowDay;
    if (auto drawn = renderer->render_frame(std::move(std::get<window::PreparedFrame>(acquired)), inputs); !drawn)
        fail_window(loop, std::move(drawn.error()));
}

std::expected<void, ClientRunError> run_ecology_showcase(EcologyScene scene, ShowcaseHooks hooks) {
    auto loop = window::EventLoop::create();
    if (!loop)
        return std::unexpected(ClientRunError::event_loop(loop.error()));
    auto app = EcologyShowcaseApp::start(std::move(scene), std::move(hooks));
    if (!app)
        return std::unexpected(std::move(app.error()));
    if (auto ran = (*loop)->run(**app); !ran)
        return std::unexpected(ClientRunError::event_loop(ran.error()));
    if ((*app)->run_error)
        return std::unexpected(std::move(*(*app)->run_error));
    return {};
}

} // namespace quarn_client::ecology_demo
