#pragma once
// The thread a server's transport runs on, and the gate its peers pass to reach it. A peer handle
// may outlive the runtime (a world drops its players after the endpoint stopped): once the gate is
// shut every peer reads as closed and nothing it does reaches the stopped runtime.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <asio.hpp>

namespace quarn_server {

/// Whether the runtime still runs; peers hold it shared while they post to the runtime.
struct RuntimeGate {
    std::shared_mutex mutex;
    std::atomic<bool> alive{true};
};

class ServerRuntime {
public:
    /// Starts the thread.
    ServerRuntime();
    /// `stop()`.
    ~ServerRuntime();
    ServerRuntime(const ServerRuntime&) = delete;
    ServerRuntime& operator=(const ServerRuntime&) = delete;

    asio::any_io_executor executor() { return m_io.get_executor(); }
    asio::io_context& context() { return m_io; }
    /// Keeps the runtime's I/O context (not its thread) in being: what holds a handle to
    /// something that lives there (a stream, a connection) may let go of it after the runtime
    /// stopped, and its last post then lands in a queue that still exists.
    std::shared_ptr<void> keep_alive() const { return m_holder; }
    const std::shared_ptr<RuntimeGate>& gate() const { return m_gate; }
    /// From now on no peer reaches the runtime; waits for those that are reaching it now.
    void shut();
    /// `shut()`, then lets the closes already posted go out and stops the thread; a second call
    /// does nothing.
    void stop();

    /// Runs `body` on the runtime and waits for its value (for blocking callers such as tests).
    template <class T>
    T run_blocking(asio::awaitable<T> body) {
        return asio::co_spawn(m_io, std::move(body), asio::use_future).get();
    }

private:
    struct Holder {
        struct Context : asio::io_context {
            // Run by its one thread: told so, the scheduler keeps what that thread posts (a
            // connection's next step, a woken waiter) on the thread's own queue instead of the
            // locked shared one.
            Context() : asio::io_context(1) {}
            /// Destroys the handlers and suspended tasks still queued, as the destructor would.
            void drop_pending() { shutdown(); }
        };
        Context io;
    };
    std::shared_ptr<Holder> m_holder = std::make_shared<Holder>();
    asio::io_context& m_io = m_holder->io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::shared_ptr<RuntimeGate> m_gate = std::make_shared<RuntimeGate>();
    std::thread m_thread;
};

} // namespace quarn_server
