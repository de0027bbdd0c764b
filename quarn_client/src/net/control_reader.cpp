/*
 * Turns the control stream of a connection into InboundControl items for a session, and separately
 * warns about control handlers that stay busy too long. start_control_reader builds the channel
 * and the SessionLink, then spawns a task that loops over recv_control and sends each item into
 * the channel. Heartbeats and stale records are absorbed inside recv_control, so the session sees
 * records and one final closed or failed item, after which the task ends. The watchdog runs on its
 * own timer and reads only a ControlHandlerSlot.
 */
#include <quarn_client/net/control_reader.hpp>

#include <utility>

#include <quarn_core/log.hpp>
#include <quarn_net/control_envelope.hpp>
#include <quarn_net/framing.hpp>

namespace quarn_client::net {

using quarn_core::log::kv;
using quarn_net::ControlEnvelope;
using quarn_net::NetError;

asio::awaitable<InboundControl> recv_control(quarn_net::NetConnection& connection) {
    const std::uint64_t cap = connection.control_record_cap();
    for (;;) {
        // The guard lives for one pass of the loop, so the stream and last_heartbeat_seq stay
        // under the same lock, and continue releases it before it is taken again.
        auto recv = co_await connection.control_recv().lock();
        auto frame = co_await quarn_net::read_frame(recv->stream, cap);
        if (!frame)
            co_return InboundControl::failed(NetError::framing(std::move(frame.error())));
        if (!*frame)
            co_return InboundControl::closed();
        const auto& payload = **frame;
        connection.counters()->app_bytes_recv.fetch_add(payload.size(), std::memory_order_relaxed);
        auto envelope = ControlEnvelope::decode(payload, cap);
        if (!envelope)
            co_return InboundControl::failed(NetError::control_envelope(std::move(envelope.error())));
        // Both times are set before the kind of envelope is looked at, so heartbeats and stale
        // records count as signs of life too.
        const auto now = Clock::now();
        *co_await connection.last_received().lock() = now;
        *co_await connection.last_control_received().lock() = now;
        if (auto* hb = std::get_if<ControlEnvelope::Heartbeat>(&envelope->value)) {
            recv->last_heartbeat_seq = hb->seq;
            continue;
        }
        if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&envelope->value)) {
            auto window = co_await connection.control_window().lock();
            if (window->observe(inner->seq) == quarn_net::SequenceWindow::Outcome::Stale) {
                connection.counters()->stale_received.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            connection.counters()->records_recv.fetch_add(1, std::memory_order_relaxed);
            co_return InboundControl::record(std::move(inner->record));
        }
        // std::get throws on a mismatch, so a further envelope kind would need its own branch
        // above this line.
        auto& bye = std::get<ControlEnvelope::Goodbye>(envelope->value);
        connection.set_goodbye_reason(std::move(bye.reason));
        co_return InboundControl::closed();
    }
}

asio::awaitable<void> run_control_reader(std::shared_ptr<quarn_net::NetConnection> connection, ControlSender sender,
                                         std::shared_ptr<const std::atomic<bool>> closing) {
    for (;;) {
        InboundControl item = co_await recv_control(*connection);
        // A failed read is logged unless closing is set; with a null closing pointer it is logged
        // every time.
        if (auto* failed = std::get_if<InboundControl::Failed>(&item.value); failed && !(closing && closing->load()))
            QUARN_LOG_WARN(kNetLogTarget, "client reliable control read failed", kv("error", failed->error.message()));
        // Read before the send, because the item is moved from there.
        const bool terminal = item.is_terminal();
        if (!co_await sender.send(std::move(item)))
            co_return;
        if (terminal)
            co_return;
    }
}

std::shared_ptr<SessionLink> start_control_reader(const asio::any_io_executor& executor,
                                                  std::shared_ptr<quarn_net::NetConnection> connection) {
    auto [tx, rx] = make_control_channel(kControlChannelCapacity);
    auto link = std::make_shared<SessionLink>(connection, std::move(rx));
    // The task gets the closing flag and not the link itself: the link owns the task, and a task
    // holding the link would keep its own owner alive.
    link->adopt_reader(
        AbortableTask::spawn(executor, run_control_reader(std::move(connection), std::move(tx), link->closing())));
    return link;
}

bool ControlWatchdog::check(ControlHandlerSlot& slot, Clock::time_point now) {
    std::string_view label;
    std::optional<Clock::time_point> started;
    {
        std::lock_guard lock(slot.mutex);
        label = slot.label;
        started = slot.started;
    }
    if (!started)
        return false;
    // A start later than now counts as zero busy time instead of a negative one.
    const Duration busy = now > *started ? now - *started : Duration::zero();
    if (busy <= kBusyLimit)
        return false;
    // The start time identifies one handler run, so a run is reported once however often it is
    // polled, and the next run can warn again.
    if (m_last_warned == started)
        return false;
    m_last_warned = started;
    const auto busy_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(busy).count());
    QUARN_LOG_WARN(kNetLogTarget, "control reader has been in one handler for a long time", kv("kind", label),
                   kv("busy_s", busy_s));
    return true;
}

// The loop has no exit of its own; it ends when the wait throws, as it does on cancellation. The
// first check comes after one full period.
asio::awaitable<void> watch_control_handlers(std::shared_ptr<ControlHandlerSlot> slot, Duration period,
                                             std::function<Clock::time_point()> now) {
    ControlWatchdog watchdog;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        watchdog.check(*slot, now());
    }
}

} // namespace quarn_client::net
