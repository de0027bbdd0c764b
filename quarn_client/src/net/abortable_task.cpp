#include <quarn_client/net/abortable_task.hpp>

#include <atomic>

namespace quarn_client::net {

struct AbortableTask::State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
};

AbortableTask AbortableTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    AbortableTask handle;
    handle.m_state = std::make_shared<State>(executor);
    auto state = handle.m_state;
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) { state->done = true; }));
    return handle;
}

void AbortableTask::abort() const {
    if (!m_state)
        return;
    // The signal belongs to the task's strand: emit it there, never beside a running step.
    asio::post(m_state->strand, [state = m_state] {
        if (!state->done)
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool AbortableTask::finished() const { return !m_state || m_state->done; }

} // namespace quarn_client::net
