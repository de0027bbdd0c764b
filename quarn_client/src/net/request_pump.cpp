/*
 * Runs the client's request pump until one of three things happens: both session tasks end, the
 * server tick reaches a limit, or a stop is requested. Each condition is a coroutine, and a select
 * over them returns the first result. While they wait, the sender branch drains the interactive
 * queues onto the session link. Join handles make the end of a detached task awaitable through a
 * shared flag and a notifier.
 */
#include <quarn_client/net/request_pump.hpp>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_client::net {

JoinHandle JoinHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    JoinHandle handle;
    // The lambda captures nothing: state and task are parameters, so they live in the coroutine
    // frame after the lambda itself is gone.
    auto body = [](std::shared_ptr<State> state, asio::awaitable<void> task) -> asio::awaitable<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            // A task that failed has ended all the same; its outcome is not the joiner's.
        }
        // The flag is set before the wake-up, otherwise a woken joiner could find it still false
        // and go back to waiting.
        state->done.store(true, std::memory_order_release);
        state->ended.notify_all();
    };
    asio::co_spawn(executor, body(handle.m_state, std::move(task)), asio::detached);
    return handle;
}

// Several joiners may wait on one task, and a join after its end returns without waiting.
asio::awaitable<void> JoinHandle::join() const {
    auto state = m_state;
    for (;;) {
        // The generation is read before the flag. If the task ends between the check and the wait,
        // the generation has already moved on and the wake-up is not lost.
        auto g = state->ended.generation();
        if (state->done.load(std::memory_order_acquire))
            co_return;
        if (!co_await state->ended.wait(g))
            quarn_net::async::throw_cancelled();
    }
}

bool JoinHandle::finished() const { return m_state->done.load(std::memory_order_acquire); }

namespace {

void print_send_failure(std::string_view what, const quarn_net::NetError& error) {
    // One write per line, so lines of other threads never interleave with it.
    std::string line = "quarn-client: ";
    line += what;
    line += " request could not be sent: ";
    line += error.message();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

asio::awaitable<void> pump_sleep() {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRequestPumpPeriod);
    co_await timer.async_wait(asio::use_awaitable);
}

// A disabled branch: waits until the select cancels it.
asio::awaitable<RequestPumpEnd> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return RequestPumpEnd::TasksEnded;
}

// Waiting in sequence is enough, since both must end: if the reader ends first, its join returns
// at once when reached.
asio::awaitable<RequestPumpEnd> task_join(JoinHandle applier, JoinHandle datagram_reader) {
    co_await applier.join();
    co_await datagram_reader.join();
    co_return RequestPumpEnd::TasksEnded;
}

// Woken by each observed tick: a poll here would add up to its period to every run's end.
asio::awaitable<RequestPumpEnd> tick_watch(std::uint64_t limit, SessionCounters* counters) {
    const quarn_net::async::Notifier& ticks = counters->tick_notifier();
    for (;;) {
        const std::uint64_t seen = ticks.generation();
        // Reaching or passing the limit counts, so with a limit of 100 a jump from tick 98 to 101
        // still ends the run.
        if (counters->last_server_tick.load(std::memory_order_acquire) >= limit)
            co_return RequestPumpEnd::TickLimitReached;
        if (!co_await ticks.wait(seen))
            quarn_net::async::throw_cancelled();
    }
}

asio::awaitable<RequestPumpEnd> request_sender(std::shared_ptr<InteractiveShared> shared, SessionLink* link,
                                               SessionCounters* counters) {
    for (;;) {
        // Stop is checked once per pass, so a pass already begun still sends what it takes from
        // the queues. A failed send is printed and that request dropped, while the loop goes on.
        if (shared->stop_requested())
            co_return RequestPumpEnd::StopRequested;
        for (auto& request : shared->take_admin_requests())
            if (auto sent = co_await link->send_control_record(std::move(request)); !sent)
                print_send_failure("admin", sent.error());
        for (auto& request : shared->take_progression_requests())
            if (auto sent = co_await link->send_control_record(std::move(request)); !sent)
                print_send_failure("progression", sent.error());
        for (auto& request : shared->take_requests()) {
            if (auto sent = co_await link->send_control_record(std::move(request)); !sent)
                print_send_failure("action", sent.error());
            else
                SessionCounters::bump(counters->actions_sent);
        }
        co_await pump_sleep();
    }
}

// The three branches raced once: the select starts them in a random order, so among branches
// ready together none is favoured; the losers are abandoned where they stand.
asio::awaitable<RequestPumpEnd> request_pump_select(RequestPumpInputs inputs, SessionLink& link,
                                                    SessionCounters& counters) {
    // A limit of zero, like a null interactive state below, turns its branch off, and with both
    // off only the end of the tasks finishes the pump.
    auto ticks = inputs.run_tick_limit != 0 ? tick_watch(inputs.run_tick_limit, &counters) : never();
    auto sender = inputs.interactive ? request_sender(inputs.interactive, &link, &counters) : never();
    auto won = co_await quarn_net::async::select(task_join(inputs.applier, inputs.datagram_reader), std::move(ticks),
                                                 std::move(sender));
    // The index follows the argument order of the select, starting at 1, so reordering the
    // branches means changing these cases too.
    switch (won.index()) {
    case 1:
        co_return std::get<1>(won);
    case 2:
        co_return std::get<2>(won);
    default:
        co_return std::get<3>(won);
    }
}

} // namespace

// The returned awaitable keeps references to the link and the counters, so both must outlive it.
asio::awaitable<RequestPumpEnd> run_request_pump(RequestPumpInputs inputs, SessionLink& link,
                                                 SessionCounters& counters) {
    return request_pump_select(std::move(inputs), link, counters);
}

} // namespace quarn_client::net
