#pragma once
// The window system on GLFW: the one event loop of the process, its wake-up proxy, and its run.

#include <atomic>
#include <expected>
#include <memory>

#include <quarn_client/window/platform/event_loop.hpp>

namespace quarn_client::window {

/// Wakes the loop from any thread with one user event; wake-ups before the loop takes it merge.
class EventLoopProxy {
public:
    /// Whether the loop still runs to take it (the result may be ignored).
    bool wake_up() const;

private:
    friend class EventLoop;
    struct Shared {
        std::atomic<bool> pending{false};
        std::atomic<bool> alive{true};
    };
    explicit EventLoopProxy(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

class EventLoop {
public:
    /// The process's event loop. Errors: AlreadyCreated for a second creation in this process,
    /// NotStarted when the window system cannot start (with its description, such as "X11: The
    /// DISPLAY environment variable is missing").
    static std::expected<std::unique_ptr<EventLoop>, EventLoopError> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    EventLoopProxy create_proxy() const { return EventLoopProxy(m_wake); }
    /// Drops a wake-up no run has taken yet: one sent for a run that has ended (a session's
    /// thread waking the loop as it finishes) would otherwise end the next run at its start.
    void discard_wake_up() { m_wake->pending.store(false); }
    /// Runs the handler until it asks the loop to exit: resumed once, then window and device
    /// events in arrival order, redraws, user events and about-to-wait, waiting as the control
    /// flow says. The loop may be run again afterwards. Errors: Failed, the window system failing.
    std::expected<void, EventLoopError> run(ApplicationHandler& app);

    class Active;

private:
    EventLoop();
    std::shared_ptr<EventLoopProxy::Shared> m_wake;
    std::unique_ptr<Active> m_active;
};

} // namespace quarn_client::window
