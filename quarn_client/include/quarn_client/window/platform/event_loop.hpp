#pragma once
// The window and input event loop as the applications see it: events, the handler interface, what a
// handler may ask of the running loop, and windows. The GLFW loop and the scripted loop both run
// an ApplicationHandler through this interface.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_client/window/keybinds.hpp>
#include <quarn_gpu/surface.hpp>

namespace quarn_client::window {

/// The window event loop that cannot be made or run. A `description` is the window system's own
/// (such as "X11: The DISPLAY environment variable is missing"); empty where it gave none.
struct EventLoopError {
    struct AlreadyCreated {
        friend bool operator==(const AlreadyCreated&, const AlreadyCreated&) = default;
    };
    struct NotStarted {
        std::string description;
        friend bool operator==(const NotStarted&, const NotStarted&) = default;
    };
    /// The window system failed while the loop ran.
    struct Failed {
        std::string description;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<AlreadyCreated, NotStarted, Failed> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "the window event loop can be created only once per process", "the window system could not
    /// start", or the window system's description.
    std::string message() const;
    friend bool operator==(const EventLoopError&, const EventLoopError&) = default;
};

/// A window the window system would not make.
struct CreateWindowError {
    /// A side past what X11 keeps (and GLFW takes as an int).
    struct TooLarge {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t max_side = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Refused {
        std::string description;
        friend bool operator==(const Refused&, const Refused&) = default;
    };

    std::variant<TooLarge, Refused> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "the window system could not create a window of {w} x {h} pixels (at most {max} per side)",
    /// "the window system could not create a window", or the window system's description.
    std::string message() const;
    friend bool operator==(const CreateWindowError&, const CreateWindowError&) = default;
};

/// A cursor grab the window system cannot give.
struct CursorGrabError {
    /// GLFW has no confined mode.
    struct CannotConfine {
        friend bool operator==(const CannotConfine&, const CannotConfine&) = default;
    };
    struct LockRefused {
        std::string description;
        friend bool operator==(const LockRefused&, const LockRefused&) = default;
    };

    std::variant<CannotConfine, LockRefused> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "the window system cannot confine the cursor", "the window system refused to lock the
    /// cursor", or the window system's description.
    std::string message() const;
    friend bool operator==(const CursorGrabError&, const CursorGrabError&) = default;
};

struct WindowId {
    std::uint64_t value = 0;
    friend bool operator==(WindowId, WindowId) = default;
};

/// Sizes in physical pixels.
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(PhysicalSize, PhysicalSize) = default;
};

enum class ElementState : std::uint8_t { Pressed, Released };
enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward, Other };

namespace events {

struct Resized {
    PhysicalSize size;
};
struct CloseRequested {};
struct Focused {
    bool focused = false;
};
/// A key, by its physical position; Unidentified for a key the key table does not name.
struct KeyboardInput {
    KeyCode code = KeyCode::Unidentified;
    /// The window system's own key number, kept for keys without a code.
    int native_key = 0;
    ElementState state = ElementState::Pressed;
    /// An automatic repeat of a held key.
    bool repeat = false;
};
struct CursorMoved {
    double x = 0, y = 0;
};
/// Wheel steps as lines (mouse wheels) or as pixels (touchpads, on systems that report them).
struct MouseWheel {
    enum class Unit : std::uint8_t { Lines, Pixels };
    Unit unit = Unit::Lines;
    double x = 0, y = 0;
};
struct MouseInput {
    MouseButton button = MouseButton::Left;
    ElementState state = ElementState::Pressed;
};
struct RedrawRequested {};

/// Relative motion of the mouse, unaffected by the cursor's position or acceleration.
struct MouseMotion {
    double dx = 0, dy = 0;
};

} // namespace events

using WindowEvent = std::variant<events::Resized, events::CloseRequested, events::Focused, events::KeyboardInput,
                                 events::CursorMoved, events::MouseWheel, events::MouseInput, events::RedrawRequested>;
using DeviceEvent = std::variant<events::MouseMotion>;

/// How the loop waits once the handlers are done: not at all, for the next event, or for the next
/// event but at most until an instant.
struct ControlFlow {
    enum class Kind : std::uint8_t { Poll, Wait, WaitUntil };
    Kind kind = Kind::Wait;
    std::chrono::steady_clock::time_point until{};

    static ControlFlow poll() { return {Kind::Poll, {}}; }
    static ControlFlow wait() { return {Kind::Wait, {}}; }
    static ControlFlow wait_until(std::chrono::steady_clock::time_point at) { return {Kind::WaitUntil, at}; }
};

enum class CursorGrabMode : std::uint8_t { None, Confined, Locked };

struct WindowAttributes {
    std::string title;
    PhysicalSize inner_size{1280, 720};
};

class Window {
public:
    virtual ~Window() = default;
    virtual WindowId id() const = 0;
    virtual PhysicalSize inner_size() const = 0;
    /// Asks for a new inner size; the window system answers with a Resized event.
    virtual void request_inner_size(PhysicalSize size) = 0;
    virtual void set_title(std::string_view title) = 0;
    /// Errors: CannotConfine (GLFW has no confined mode), LockRefused.
    virtual std::expected<void, CursorGrabError> set_cursor_grab(CursorGrabMode mode) = 0;
    virtual CursorGrabMode cursor_grab() const = 0;
    virtual void set_cursor_visible(bool visible) = 0;
    /// A RedrawRequested event for this window after the events already pending; several requests
    /// before it is delivered give one event.
    virtual void request_redraw() = 0;
    /// What the GPU layer needs to make a surface for this window; the surface keeps the window alive.
    virtual quarn_gpu::SurfaceTarget surface_target() = 0;
};

/// What a handler may do with the running loop.
class ActiveEventLoop {
public:
    virtual ~ActiveEventLoop() = default;
    /// A side of 0 opens as 1 pixel. Errors: TooLarge, Refused.
    virtual std::expected<std::shared_ptr<Window>, CreateWindowError>
    create_window(const WindowAttributes& attributes) = 0;
    /// Instance extensions the GPU layer needs for this window system's surfaces.
    virtual std::vector<std::string> surface_extensions() const = 0;
    virtual void set_control_flow(ControlFlow flow) = 0;
    virtual ControlFlow control_flow() const = 0;
    /// Ends the loop: nothing more is dispatched, not even the events already pending.
    virtual void exit() = 0;
    virtual bool exiting() const = 0;
};

/// The application: every notification of the loop, on the loop's thread.
class ApplicationHandler {
public:
    virtual ~ApplicationHandler() = default;
    /// Once, before any other notification: windows can be made from here on.
    virtual void resumed(ActiveEventLoop& loop) = 0;
    virtual void window_event(ActiveEventLoop& loop, WindowId window, const WindowEvent& event) = 0;
    /// Device events arrive whether the window has the focus or not.
    virtual void device_event(ActiveEventLoop&, const DeviceEvent&) {}
    /// The loop is about to wait for new events.
    virtual void about_to_wait(ActiveEventLoop&) {}
    /// A wake-up from another thread through the loop's proxy.
    virtual void user_event(ActiveEventLoop&) {}
};

} // namespace quarn_client::window
