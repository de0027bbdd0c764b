#pragma once
// An event loop without a display: it runs an ApplicationHandler through the same interface as
// the GLFW loop, delivering a script of events. Each round dispatches one scripted step, then the
// redraws requested so far, then about-to-wait; the run ends when the application exits or when
// the script is spent and nothing is pending.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <quarn_client/window/platform/event_loop.hpp>

namespace quarn_client::window {

/// A round in which nothing is scripted (redraws and about-to-wait still happen).
struct ScriptedIdle {};
/// A wake-up through the loop's proxy.
struct ScriptedUserEvent {};
/// Window events go to the first window made.
using ScriptedStep = std::variant<WindowEvent, DeviceEvent, ScriptedIdle, ScriptedUserEvent>;

class ScriptedWindow final : public Window, public std::enable_shared_from_this<ScriptedWindow> {
public:
    ScriptedWindow(class ScriptedEventLoop& loop, WindowId id, const WindowAttributes& attributes)
        : m_loop(loop), m_id(id), m_title(attributes.title), m_size(attributes.inner_size) {}

    WindowId id() const override { return m_id; }
    PhysicalSize inner_size() const override { return m_size; }
    /// Takes the size at once and answers with a Resized event before the next scripted step.
    void request_inner_size(PhysicalSize size) override;
    void set_title(std::string_view title) override { m_title = title; }
    /// Refuses Confined, as the GLFW window does.
    std::expected<void, CursorGrabError> set_cursor_grab(CursorGrabMode mode) override;
    CursorGrabMode cursor_grab() const override { return m_grab; }
    void set_cursor_visible(bool visible) override { m_visible = visible; }
    void request_redraw() override;
    /// A target whose make gives handle 1; only fake GPU instances accept it.
    quarn_gpu::SurfaceTarget surface_target() override;

    const std::string& title() const { return m_title; }
    bool cursor_visible() const { return m_visible; }
    std::vector<PhysicalSize> size_requests;

private:
    ScriptedEventLoop& m_loop;
    WindowId m_id;
    std::string m_title;
    PhysicalSize m_size;
    CursorGrabMode m_grab = CursorGrabMode::None;
    bool m_visible = true;
};

class ScriptedEventLoop final : public ActiveEventLoop {
public:
    explicit ScriptedEventLoop(std::vector<ScriptedStep> script = {});

    /// Runs the application until it exits or nothing is left to deliver.
    void run(ApplicationHandler& app);

    std::expected<std::shared_ptr<Window>, CreateWindowError>
    create_window(const WindowAttributes& attributes) override;
    std::vector<std::string> surface_extensions() const override { return {}; }
    void set_control_flow(ControlFlow flow) override { m_flow = flow; }
    ControlFlow control_flow() const override { return m_flow; }
    void exit() override { m_exiting = true; }
    bool exiting() const override { return m_exiting; }

    /// Appends steps, also while running.
    void push(ScriptedStep step) { m_script.push_back(std::move(step)); }
    /// Makes window creation fail as the window system refusing with this description.
    std::optional<std::string> refuse_windows;
    /// The windows made, in order.
    std::vector<std::shared_ptr<ScriptedWindow>> windows;
    /// Every notification handed to the application, as counts.
    std::size_t window_events = 0, device_events = 0, user_events = 0, redraws = 0, rounds = 0;
    /// A round limit, so that an application that keeps asking for redraws still ends.
    std::size_t max_rounds = 1'000'000;

private:
    friend class ScriptedWindow;
    std::deque<ScriptedStep> m_script;
    std::deque<std::pair<WindowId, WindowEvent>> m_answers;
    std::vector<WindowId> m_redraws;
    ControlFlow m_flow = ControlFlow::wait();
    bool m_exiting = false;
};

} // namespace quarn_client::window
