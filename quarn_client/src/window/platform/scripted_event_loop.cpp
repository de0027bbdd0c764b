/*
 * Replays a list of scripted steps to an ApplicationHandler, with no real window system behind it.
 * Windows put their resize answers and redraw requests into queues owned by the loop, and run
 * delivers them in rounds: answers, one scripted step, redraws, then about_to_wait. It stops on
 * exit, at the round limit, or after a round that leaves nothing to do.
 */
#include <quarn_client/window/platform/scripted_event_loop.hpp>

#include <algorithm>

namespace quarn_client::window {

// The new size holds at once, but the handler hears of it only when run next drains the answers,
// not inside this call.
void ScriptedWindow::request_inner_size(PhysicalSize size) {
    size_requests.push_back(size);
    m_size = size;
    m_loop.m_answers.emplace_back(m_id, WindowEvent{events::Resized{size}});
}

std::expected<void, CursorGrabError> ScriptedWindow::set_cursor_grab(CursorGrabMode mode) {
    if (mode == CursorGrabMode::Confined)
        return std::unexpected(CursorGrabError{CursorGrabError::CannotConfine{}});
    m_grab = mode;
    return {};
}

// A window has at most one pending redraw, however often it asks.
void ScriptedWindow::request_redraw() {
    if (std::find(m_loop.m_redraws.begin(), m_loop.m_redraws.end(), m_id) == m_loop.m_redraws.end())
        m_loop.m_redraws.push_back(m_id);
}

quarn_gpu::SurfaceTarget ScriptedWindow::surface_target() {
    quarn_gpu::SurfaceTarget target;
    target.make = [](void*) -> std::expected<std::uint64_t, quarn_gpu::SurfaceTargetError> { return 1; };
    // shared_from_this requires a window owned by a shared_ptr, as create_window makes it.
    target.keep_alive = shared_from_this();
    return target;
}

ScriptedEventLoop::ScriptedEventLoop(std::vector<ScriptedStep> script) : m_script(script.begin(), script.end()) {}

std::expected<std::shared_ptr<Window>, CreateWindowError>
ScriptedEventLoop::create_window(const WindowAttributes& attributes) {
    if (refuse_windows)
        return std::unexpected(CreateWindowError{CreateWindowError::Refused{*refuse_windows}});
    // The size is read before the push, so ids count up from 1.
    auto window = std::make_shared<ScriptedWindow>(*this, WindowId{windows.size() + 1}, attributes);
    windows.push_back(window);
    return std::shared_ptr<Window>(window);
}

void ScriptedEventLoop::run(ApplicationHandler& app) {
    // Only the exit flag is reset; rounds carries over, so max_rounds bounds the total across
    // calls.
    m_exiting = false;
    app.resumed(*this);
    while (!m_exiting && rounds < max_rounds) {
        ++rounds;
        // The window system's answers come first, then one scripted step.
        while (!m_answers.empty() && !m_exiting) {
            // Taken off the queue before the call because the handler may queue further answers,
            // which this same drain then delivers.
            auto [window, event] = std::move(m_answers.front());
            m_answers.pop_front();
            ++window_events;
            app.window_event(*this, window, event);
        }
        bool stepped = false;
        if (!m_script.empty() && !m_exiting) {
            ScriptedStep step = std::move(m_script.front());
            m_script.pop_front();
            stepped = true;
            if (auto* event = std::get_if<WindowEvent>(&step)) {
                ++window_events;
                app.window_event(*this, windows.empty() ? WindowId{1} : windows.front()->id(), *event);
            } else if (auto* device = std::get_if<DeviceEvent>(&step)) {
                ++device_events;
                app.device_event(*this, *device);
            } else if (std::holds_alternative<ScriptedUserEvent>(step)) {
                ++user_events;
                app.user_event(*this);
            }
        }
        // Requests made while these redraws run wait for the next round; a handler that always
        // asks again therefore gets one redraw per round, not an endless loop.
        std::vector<WindowId> redraw = std::move(m_redraws);
        m_redraws.clear();
        for (WindowId window : redraw) {
            if (m_exiting)
                break;
            ++redraws;
            app.window_event(*this, window, WindowEvent{events::RedrawRequested{}});
        }
        if (m_exiting)
            break;
        app.about_to_wait(*this);
        if (!stepped && redraw.empty() && m_script.empty() && m_answers.empty() && m_redraws.empty())
            break;
    }
}

} // namespace quarn_client::window
