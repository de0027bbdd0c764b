#pragma once
// The last stage of a running session: forwards the window's queued requests to the server every
// 20 ms and decides when the run is over (both receiving tasks ended, the run-tick limit reached,
// or the window's stop flag set).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include <quarn_net/async.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/progression_records.hpp>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/net/run_report.hpp>
#include <quarn_client/net/session_link.hpp>

namespace quarn_client::net {

using quarn_client::InteractiveShared;
using quarn_client::PendingRequest;

/// The end of a spawned task, awaitable by anyone who holds a copy. Dropping every handle does
/// not stop the task.
class JoinHandle {
public:
    /// Spawns `task` on `executor`; the handle completes when it ends, normally or by an exception.
    static JoinHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

    /// Completes once the task has ended. Throws operation_aborted when cancelled.
    asio::awaitable<void> join() const;
    bool finished() const;

private:
    struct State {
        std::atomic<bool> done{false};
        quarn_net::async::Notifier ended;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

/// The pump's period for its tick watch and its request passes.
inline constexpr auto kRequestPumpPeriod = std::chrono::milliseconds(20);

struct RequestPumpInputs {
    /// The run-tick limit; 0 is none.
    std::uint64_t run_tick_limit = 0;
    /// The window's block; null in the headless client (nothing is sent then).
    std::shared_ptr<InteractiveShared> interactive;
    JoinHandle applier;
    JoinHandle datagram_reader;
};

/// Which branch ended the pump.
enum class RequestPumpEnd : std::uint8_t { TasksEnded, TickLimitReached, StopRequested };

/// Runs until the first of its branches completes: the task join (the applier's end, then the
/// datagram reader's), the tick watch (enabled with a limit; checks at once, then every 20 ms)
/// and the request sender (enabled with `interactive`: a pass at once, then every 20 ms, each
/// sending the admin, progression and action queues in that order). Every poll starts at a random
/// branch. A failed send prints "quarn-client: <admin|progression|action> request could not be
/// sent: " and the error on standard error and is dropped. Never fails; the caller bounds it by
/// the run deadline.
asio::awaitable<RequestPumpEnd> run_request_pump(RequestPumpInputs inputs, SessionLink& link,
                                                 SessionCounters& counters);

} // namespace quarn_client::net
