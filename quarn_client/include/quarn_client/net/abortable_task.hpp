#pragma once
// A spawned task that its spawner can abort: the task runs on a strand of its own, and an abort
// delivers a terminal cancellation there, ending the task at its next wait.

#include <memory>

#include <asio.hpp>

namespace quarn_client::net {

class AbortableTask {
public:
    AbortableTask() = default;
    /// Spawns `task` on a new strand of `executor`; an exception it lets out ends only the task.
    static AbortableTask spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

    /// Asks the task to stop at its next wait; nothing once it has ended.
    void abort() const;
    bool finished() const;
    /// Completes once the task has ended (at once for none); false when the wait is cancelled.
    asio::awaitable<bool> ended() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quarn_client::net
