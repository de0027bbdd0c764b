#pragma once
// The failure of a render-bridge worker thread (terrain rebuild, body instances, foliage), kept for
// the window, which ends the run with it: a broken invariant on a worker must end the run with its
// text rather than take the process down.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_client::window {

class WorkerFault {
public:
    /// Keeps the first failure; later ones are dropped.
    void record(std::string text);
    /// The first failure, none while every worker runs; cheap enough for every loop turn.
    std::optional<std::string> text() const;

private:
    std::atomic<bool> m_failed{false};
    mutable std::mutex m_mutex;
    std::optional<std::string> m_text;
};

/// Runs a worker thread's `body`. An invariant failure, or any other exception, ends the body: it
/// is logged and recorded in `fault` (when there is one) as "{thread}: {text}".
void run_worker_body(WorkerFault* fault, std::string_view thread, const std::function<void()>& body);

} // namespace quarn_client::window
