// The event loop on GLFW. GLFW hands events to per-window callbacks while it polls or waits; the
// callbacks only queue them, and the loop dispatches the queue to the application afterwards, so
// the application never runs inside GLFW and an exit stops the dispatch at once.

#include <quarn_client/window/platform/glfw_event_loop.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <quarn_client/window/platform/glfw_keys.hpp>
#include <quarn_core/expect.hpp>

namespace quarn_client::window {

namespace {

// The largest window side the X window system keeps.
constexpr std::uint32_t kMaxWindowSide = 32767;

// Claimed by EventLoop::create and given back only when GLFW fails to start. Destroying a loop
// does not clear it, which is what limits the process to one successful creation.
std::atomic<bool> g_created{false};

// GLFW reports errors through one process-wide callback; the latest text explains the failing call.
std::mutex g_error_mutex;
// Guarded by g_error_mutex. A newer error overwrites an older one that nobody took.
std::string g_last_error;

// The text is copied because GLFW's pointer is good only until the callback returns.
void on_glfw_error(int, const char* description) {
    std::lock_guard lock(g_error_mutex);
    g_last_error = description ? description : "unknown window system error";
}

// The latest description, cleared; empty when GLFW reported none.
std::string take_glfw_description() {
    std::lock_guard lock(g_error_mutex);
    std::string text = std::move(g_last_error);
    // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise an old
    // text could explain a later failure.
    g_last_error.clear();
    return text;
}

// One event waiting for dispatch. For device events the window id is not passed to the
// application; it lets forget drop them together with their window.
struct Queued {
    WindowId window;
    std::variant<WindowEvent, DeviceEvent> event;
};

MouseButton mouse_button(int button) {
    switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT:
        return MouseButton::Left;
    case GLFW_MOUSE_BUTTON_RIGHT:
        return MouseButton::Right;
    case GLFW_MOUSE_BUTTON_MIDDLE:
        return MouseButton::Middle;
    case GLFW_MOUSE_BUTTON_4:
        return MouseButton::Back;
    case GLFW_MOUSE_BUTTON_5:
        return MouseButton::Forward;
    default:
        return MouseButton::Other;
    }
}

class GlfwWindow;

} // namespace


// The state the running loop shares with its windows: GLFW callbacks fill the queue,
// request_redraw fills the redraw list, and EventLoop::run drains both. The application sees it
// through the ActiveEventLoop interface, where exit only sets a flag that run checks between
// handler calls.
class EventLoop::Active final : public ActiveEventLoop {
public:
    std::expected<std::shared_ptr<Window>, CreateWindowError>
    create_window(const WindowAttributes& attributes) override;
    std::vector<std::string> surface_extensions() const override {
        std::uint32_t count = 0;
        const char** names = glfwGetRequiredInstanceExtensions(&count);
        // GLFW returns null when it finds no usable Vulkan surface support; the caller then gets
        // an empty list.
        return names ? std::vector<std::string>(names, names + count) : std::vector<std::string>{};
    }
    void set_control_flow(ControlFlow flow) override { m_flow = flow; }
    ControlFlow control_flow() const override { return m_flow; }
    void exit() override { m_exiting = true; }
    bool exiting() const override { return m_exiting; }

    void push(WindowId window, std::variant<WindowEvent, DeviceEvent> event) {
        m_queue.push_back(Queued{window, std::move(event)});
    }
    void want_redraw(WindowId window) {
        // A window is listed once however often it asks, so several requests before a round become
        // one RedrawRequested.
        if (std::find(m_redraws.begin(), m_redraws.end(), window) == m_redraws.end())
            m_redraws.push_back(window);
    }
    // Called when a window is destroyed, so that events still queued for it are not delivered
    // under an id that no longer has a window.
    void forget(WindowId window) {
        std::erase(m_redraws, window);
        std::erase_if(m_queue, [&](const Queued& q) { return q.window == window; });
    }

    ControlFlow m_flow = ControlFlow::wait();
    bool m_exiting = false;
    std::deque<Queued> m_queue;
    std::vector<WindowId> m_redraws;
    // Ids count up from 1 and are not reused, so a late event cannot be mistaken for one from a
    // newer window.
    std::uint64_t m_next_window = 1;
};

namespace {

// Owns one GLFW window and translates its callbacks into queued events. It has to be held by a
// shared_ptr, because surface_target hands out shared ownership through shared_from_this.
class GlfwWindow final : public Window, public std::enable_shared_from_this<GlfwWindow> {
public:
    GlfwWindow(EventLoop::Active& loop, GLFWwindow* handle, WindowId id) : m_loop(loop), m_handle(handle), m_id(id) {
        // The callbacks are captureless lambdas, as GLFW takes plain function pointers; they find
        // their object through this pointer, so it is set before any of them is registered.
        glfwSetWindowUserPointer(m_handle, this);
        glfwSetFramebufferSizeCallback(m_handle, [](GLFWwindow* w, int width, int height) {
            auto& self = of(w);
            self.m_loop.push(self.m_id, WindowEvent{events::Resized{
                                            {static_cast<std::uint32_t>(std::max(width, 0)),
                                             static_cast<std::uint32_t>(std::max(height, 0))}}});
        });
        glfwSetWindowCloseCallback(m_handle, [](GLFWwindow* w) {
            // The application decides whether a close request closes anything.
            glfwSetWindowShouldClose(w, GLFW_FALSE);
            auto& self = of(w);
            self.m_loop.push(self.m_id, WindowEvent{events::CloseRequested{}});
        });
        glfwSetWindowFocusCallback(m_handle, [](GLFWwindow* w, int focused) {
            auto& self = of(w);
            self.m_loop.push(self.m_id, WindowEvent{events::Focused{focused == GLFW_TRUE}});
        });
        glfwSetKeyCallback(m_handle, [](GLFWwindow* w, int key, int, int action, int) {
            auto& self = of(w);
            events::KeyboardInput input;
            input.code = key_code_from_glfw(key);
            // The raw GLFW number travels along, so a key without a KeyCode can still be told from
            // others that GLFW has a number for.
            input.native_key = key;
            // A GLFW repeat counts as Pressed with repeat set; handlers that want only the first
            // press must check that flag.
            input.state = action == GLFW_RELEASE ? ElementState::Released : ElementState::Pressed;
            input.repeat = action == GLFW_REPEAT;
            self.m_loop.push(self.m_id, WindowEvent{input});
        });
        glfwSetMouseButtonCallback(m_handle, [](GLFWwindow* w, int button, int action, int) {
            auto& self = of(w);
            self.m_loop.push(self.m_id, WindowEvent{events::MouseInput{
                                            mouse_button(button),
                                            action == GLFW_PRESS ? ElementState::Pressed : ElementState::Released}});
        });
        glfwSetCursorPosCallback(m_handle, [](GLFWwindow* w, double x, double y) {
            auto& self = of(w);
            // A disabled cursor reports an unbounded virtual position: its steps are the motion.
            if (self.m_grab == CursorGrabMode::Locked) {
                // The first position after a grab change only sets the baseline. After that, going
                // from (100, 50) to (103, 48) is reported as motion (3, -2).
                if (self.m_last_position)
                    self.m_loop.push(self.m_id, DeviceEvent{events::MouseMotion{x - self.m_last_position->first,
                                                                                y - self.m_last_position->second}});
                self.m_last_position = std::pair{x, y};
                return;
            }
            self.m_loop.push(self.m_id, WindowEvent{events::CursorMoved{x, y}});
        });
        glfwSetScrollCallback(m_handle, [](GLFWwindow* w, double dx, double dy) {
            auto& self = of(w);
            self.m_loop.push(self.m_id, WindowEvent{events::MouseWheel{events::MouseWheel::Unit::Lines, dx, dy}});
        });
    }

    ~GlfwWindow() override {
        // Queued events go first, while the id still belongs to a live window; then the GLFW
        // handle is released.
        m_loop.forget(m_id);
        glfwDestroyWindow(m_handle);
    }

    WindowId id() const override { return m_id; }

    PhysicalSize inner_size() const override {
        int width = 0, height = 0;
        // The framebuffer size is in pixels, which can differ from GLFW's window size in screen
        // coordinates on scaled displays. Rendering needs the pixel count.
        glfwGetFramebufferSize(m_handle, &width, &height);
        return {static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))};
    }

    void request_inner_size(PhysicalSize size) override {
        glfwSetWindowSize(m_handle, static_cast<int>(size.width), static_cast<int>(size.height));
    }

    // The copy supplies the terminating zero that GLFW needs and a string_view does not promise.
    void set_title(std::string_view title) override { glfwSetWindowTitle(m_handle, std::string(title).c_str()); }

    std::expected<void, CursorGrabError> set_cursor_grab(CursorGrabMode mode) override {
        // Refused before any state changes, so the previous grab stays in force.
        if (mode == CursorGrabMode::Confined)
            return std::unexpected(CursorGrabError{CursorGrabError::CannotConfine{}});
        // Stored before apply_cursor_mode, which reads m_grab to choose the GLFW mode.
        m_grab = mode;
        // Free and locked positions are not comparable. Without the reset, the first locked
        // position could be measured against one from an earlier lock and show up as a jump.
        m_last_position.reset();
        apply_cursor_mode();
        // Raw motion skips the desktop's pointer acceleration. Support is asked for first because
        // setting the mode where it is missing raises a GLFW error.
        if (mode == CursorGrabMode::Locked && glfwRawMouseMotionSupported())
            glfwSetInputMode(m_handle, GLFW_RAW_MOUSE_MOTION, GLFW_TRUE);
        // glfwSetInputMode returns nothing, so the mode is read back. If the lock did not take,
        // the grab falls back to None and the cursor returns to its chosen visibility before the
        // error is returned.
        if (mode == CursorGrabMode::Locked && glfwGetInputMode(m_handle, GLFW_CURSOR) != GLFW_CURSOR_DISABLED) {
            m_grab = CursorGrabMode::None;
            apply_cursor_mode();
            return std::unexpected(CursorGrabError{CursorGrabError::LockRefused{take_glfw_description()}});
        }
        return {};
    }

    CursorGrabMode cursor_grab() const override { return m_grab; }

    void set_cursor_visible(bool visible) override {
        // Remembered even while the cursor is locked, where it has no effect yet; it decides how
        // the cursor looks once the lock ends.
        m_visible = visible;
        apply_cursor_mode();
    }

    void request_redraw() override { m_loop.want_redraw(m_id); }

    quarn_gpu::SurfaceTarget surface_target() override {
        quarn_gpu::SurfaceTarget target;
        GLFWwindow* handle = m_handle;
        // The surface is made later, when the GPU side calls this with its Vulkan instance. The
        // lambda holds only the raw handle, so it relies on keep_alive below to keep the window
        // from being destroyed first.
        target.make = [handle](void* instance) -> std::expected<std::uint64_t, quarn_gpu::SurfaceTargetError> {
            VkSurfaceKHR surface = VK_NULL_HANDLE;
            VkResult result = glfwCreateWindowSurface(static_cast<VkInstance>(instance), handle, nullptr, &surface);
            if (result != VK_SUCCESS) {
                std::string reason = take_glfw_description();
                if (reason.empty())
                    reason = "the window system could not make a Vulkan surface";
                return std::unexpected(quarn_gpu::SurfaceTargetError{std::move(reason)});
            }
            return reinterpret_cast<std::uint64_t>(surface);
        };
        target.keep_alive = shared_from_this();
        return target;
    }

private:
    static GlfwWindow& of(GLFWwindow* w) { return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w)); }

    void apply_cursor_mode() {
        // A lock wins over visibility: only when the cursor is not locked does m_visible choose
        // between normal and hidden.
        int mode = m_grab == CursorGrabMode::Locked ? GLFW_CURSOR_DISABLED : m_visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_HIDDEN;
        glfwSetInputMode(m_handle, GLFW_CURSOR, mode);
    }

    EventLoop::Active& m_loop;
    GLFWwindow* m_handle;
    WindowId m_id;
    CursorGrabMode m_grab = CursorGrabMode::None;
    bool m_visible = true;
    // Last virtual position seen while locked; empty until the first one arrives after a grab
    // change.
    std::optional<std::pair<double, double>> m_last_position;
};

} // namespace

std::expected<std::shared_ptr<Window>, CreateWindowError> EventLoop::Active::create_window(
    const WindowAttributes& attributes) {
    // X11 keeps a window's sides in 16 bits and GLFW takes them as int: a larger size would wrap
    // into a negative one, which GLFW answers with an abort rather than an error.
    const PhysicalSize asked = attributes.inner_size;
    if (asked.width > kMaxWindowSide || asked.height > kMaxWindowSide)
        return std::unexpected(
            CreateWindowError{CreateWindowError::TooLarge{asked.width, asked.height, kMaxWindowSide}});
    // Neither X11 nor GLFW makes a window without area: a zero side opens as one pixel.
    const PhysicalSize size{std::max<std::uint32_t>(asked.width, 1), std::max<std::uint32_t>(asked.height, 1)};
    // Window hints in GLFW persist between creations, so they are reset before the ones needed
    // here are set.
    glfwDefaultWindowHints();
    // No OpenGL context is created, which GLFW requires of a window that is to get a Vulkan
    // surface.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    // Physical pixels: no scaling of the requested size by the monitor's content scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);
    GLFWwindow* handle = glfwCreateWindow(static_cast<int>(size.width), static_cast<int>(size.height),
                                          attributes.title.c_str(), nullptr, nullptr);
    if (!handle)
        return std::unexpected(CreateWindowError{CreateWindowError::Refused{take_glfw_description()}});
    return std::shared_ptr<Window>(std::make_shared<GlfwWindow>(*this, handle, WindowId{m_next_window++}));
}

// Returns false once the loop is gone. Otherwise the flag is set before the empty event is posted,
// so a loop woken by that event finds it. Several calls before the loop looks become a single
// user_event.
bool EventLoopProxy::wake_up() const {
    if (!m_shared->alive.load())
        return false;
    m_shared->pending.store(true);
    glfwPostEmptyEvent();
    return true;
}

// The wake state is shared rather than owned, so a proxy that outlives the loop can still read the
// alive flag.
EventLoop::EventLoop() : m_wake(std::make_shared<EventLoopProxy::Shared>()), m_active(std::make_unique<Active>()) {}

EventLoop::~EventLoop() {
    // GLFW stays initialised for the rest of the process: windows the application still holds
    // are destroyed through it, and no second loop can be made anyway.
    m_wake->alive.store(false);
}

std::expected<std::unique_ptr<EventLoop>, EventLoopError> EventLoop::create() {
    // The exchange tests and claims in one step, so of two threads calling at once only one goes
    // on.
    if (g_created.exchange(true))
        return std::unexpected(EventLoopError{EventLoopError::AlreadyCreated{}});
    glfwSetErrorCallback(on_glfw_error);
    // An X server that many clients reach at once resets some of their connections; a display
    // that is there answers a second or third attempt.
    std::string failure;
    // Up to four attempts, with pauses of 50, 100 and 200 ms between them, 350 ms in all.
    for (int attempt = 0;; ++attempt) {
        if (glfwInit() == GLFW_TRUE)
            break;
        failure = take_glfw_description();
        // rfind with position 0 is a prefix test. Only a display that would not open is worth a
        // retry; other failures end the loop at once.
        if (attempt == 3 || failure.rfind("X11: Failed to open display", 0) != 0) {
            // Startup failed, so the claim is released and a later create may try again.
            g_created.store(false);
            return std::unexpected(EventLoopError{EventLoopError::NotStarted{std::move(failure)}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
    }
    // Discards errors left by failed attempts or reported during a successful start, so they are
    // not blamed for a later failure.
    take_glfw_description();
    return std::unique_ptr<EventLoop>(new EventLoop());
}

// Each round dispatches queued events, then redraws, then a wake-up, then about_to_wait, and only
// then lets GLFW collect more. The exit flag is checked between these steps, so no further handler
// runs once one of them has called exit.
std::expected<void, EventLoopError> EventLoop::run(ApplicationHandler& app) {
    Active& loop = *m_active;
    // Cleared so that a run after an earlier exit does not stop at once.
    loop.m_exiting = false;
    app.resumed(loop);
    while (!loop.m_exiting) {
        while (!loop.m_queue.empty() && !loop.m_exiting) {
            // Taken off the queue before dispatch, because a handler may destroy a window and so
            // erase entries from the queue.
            Queued next = std::move(loop.m_queue.front());
            loop.m_queue.pop_front();
            if (auto* window_event = std::get_if<WindowEvent>(&next.event))
                app.window_event(loop, next.window, *window_event);
            else
                app.device_event(loop, std::get<DeviceEvent>(next.event));
        }
        // Redraws requested so far; one requested while drawing waits for the next round.
        std::vector<WindowId> redraws = std::move(loop.m_redraws);
        loop.m_redraws.clear();
        for (WindowId window : redraws) {
            if (loop.m_exiting)
                break;
            app.window_event(loop, window, WindowEvent{events::RedrawRequested{}});
        }
        // The flag is cleared before the handler runs, so a wake-up arriving during user_event is
        // kept for the next round. On exit it is not touched.
        if (!loop.m_exiting && m_wake->pending.exchange(false))
            app.user_event(loop);
        if (loop.m_exiting)
            break;
        app.about_to_wait(loop);
        if (loop.m_exiting)
            break;
        // Work may have appeared since the lists were drained, for instance a redraw requested in
        // about_to_wait. Sleeping then would delay it until some unrelated event, so the loop
        // polls instead.
        bool busy = !loop.m_redraws.empty() || !loop.m_queue.empty() || m_wake->pending.load();
        switch (busy ? ControlFlow::Kind::Poll : loop.m_flow.kind) {
        case ControlFlow::Kind::Poll:
            glfwPollEvents();
            break;
        case ControlFlow::Kind::Wait:
            glfwWaitEvents();
            break;
        case ControlFlow::Kind::WaitUntil: {
            // Seconds left until the deadline: 16 ms gives 0.016. A deadline already passed only
            // polls, since GLFW does not accept a negative timeout.
            auto left = std::chrono::duration<double>(loop.m_flow.until - std::chrono::steady_clock::now()).count();
            if (left > 0)
                glfwWaitEventsTimeout(left);
            else
                glfwPollEvents();
            break;
        }
        }
    }
    // Events that arrived for this run are not handed to a later one.
    loop.m_queue.clear();
    // The wake flag is left alone, so a wake-up that was not handled reaches the next run.
    loop.m_redraws.clear();
    return {};
}

} // namespace quarn_client::window
