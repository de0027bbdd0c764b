/*
 * Runs a coroutine on a strand of its own and lets other code cancel it, poll it or wait for its
 * end. The handle shares a State with the completion handler, so the state outlives whichever goes
 * first. An empty handle counts as already finished.
 */
#include <quarn_client/net/abortable_task.hpp>

#include <atomic>

#include <quarn_net/async.hpp>

namespace quarn_client::net {

struct AbortableTask::State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    quarn_net::async::Notifier finished;
};

AbortableTask AbortableTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    AbortableTask handle;
    handle.m_state = std::make_shared<State>(executor);
    auto state = handle.m_state;
    auto on_end = [state](std::exception_ptr) {
        // The flag is set before the wake-up, so a woken waiter finds it true. An exception that
        // ended the task is dropped here.
        state->done = true;
        state->finished.notify_all();
    };
    asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), on_end));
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

asio::awaitable<bool> AbortableTask::ended() const {
    const auto state = m_state;
    if (!state)
        co_return true;
    for (;;) {
        // The generation is read before the flag: a task that ends between the test and the wait
        // has moved it on, so the wake-up is not missed.
        const std::uint64_t seen = state->finished.generation();
        if (state->done)
            co_return true;
        if (!co_await state->finished.wait(seen))
            co_return false;
    }
}

} // namespace quarn_client::net
