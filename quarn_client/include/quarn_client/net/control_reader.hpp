#pragma once
// The control reader: the one reader of the reliable control stream after the join. It keeps
// heartbeats and repeated records to itself and forwards every record the server sent, and the
// end of the stream, over the bounded control channel. Beside it, the watchdog that warns when
// one record handler of the applier has been busy for long.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio.hpp>

#include <quarn_client/net/profiles.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_net/connection.hpp>

namespace quarn_client::net {

/// The next control item of the connection: records accepted by its sequence window, `Closed`
/// after a goodbye (its reason kept on the connection) or a clean end of the stream, `Failed`
/// with the framing error (a frame over the control cap, a stream ending inside a frame, a
/// stream error) or with a stream error carrying the envelope's decode error text. Heartbeats and
/// stale records are counted and skipped. Only the control reader calls it.
asio::awaitable<InboundControl> recv_control(quarn_net::NetConnection& connection);

/// The reader task: forwards items until a terminal one or until the receiving end is gone. It
/// warns on `Failed` unless `closing` is set: a read that fails once the session closes its own
/// connection is the end it asked for.
asio::awaitable<void> run_control_reader(std::shared_ptr<quarn_net::NetConnection> connection, ControlSender sender,
                                         std::shared_ptr<const std::atomic<bool>> closing = nullptr);

/// Creates the control channel, spawns the reader on `executor` and returns the link over it,
/// which owns the reader.
std::shared_ptr<SessionLink> start_control_reader(const asio::any_io_executor& executor,
                                                  std::shared_ptr<quarn_net::NetConnection> connection);

/// The watchdog's memory: the start of the handler run it last warned about.
class ControlWatchdog {
public:
    static constexpr Duration kPeriod = std::chrono::seconds(5);
    static constexpr Duration kBusyLimit = std::chrono::seconds(10);

    /// One check of the slot at `now`: warns once per handler run busy for more than 10 s.
    /// True when it warned.
    bool check(ControlHandlerSlot& slot, Clock::time_point now);

private:
    std::optional<Clock::time_point> m_last_warned;
};

/// The watchdog task: checks the slot every `period` after a sleep of `period` (the clock is
/// `now`). Never completes; the session aborts it.
asio::awaitable<void> watch_control_handlers(std::shared_ptr<ControlHandlerSlot> slot,
                                             Duration period = ControlWatchdog::kPeriod,
                                             std::function<Clock::time_point()> now = [] { return Clock::now(); });

} // namespace quarn_client::net
