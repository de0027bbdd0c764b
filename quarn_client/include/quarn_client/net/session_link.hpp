#pragma once
// The connection side that the session's control tasks share: the bounded channel of control
// items fed by the one control reader, the queue of records held back for the record applier,
// and the connection handle (or, for a link with no connection, the function that sends its
// control records).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio.hpp>

#include <quarn_client/net/abortable_task.hpp>
#include <quarn_net/async.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_protocol/codec.hpp>

namespace quarn_client::net {

/// One item of the control record channel: a record, or one of the two terminal items.
struct InboundControl {
    struct Record {
        quarn_protocol::ControlRecord record;
    };
    /// The server said goodbye or finished the stream at a frame boundary; the goodbye reason,
    /// if any, stays on the connection.
    struct Closed {};
    /// Reading or decoding the stream failed.
    struct Failed {
        quarn_net::NetError error;
    };
    std::variant<Record, Closed, Failed> value;

    static InboundControl record(quarn_protocol::ControlRecord r) { return {Record{std::move(r)}}; }
    static InboundControl closed() { return {Closed{}}; }
    static InboundControl failed(quarn_net::NetError e) { return {Failed{std::move(e)}}; }

    bool is_terminal() const { return !std::holds_alternative<Record>(value); }
    /// The record, or null for a terminal item.
    quarn_protocol::ControlRecord* record_ptr() {
        auto* r = std::get_if<Record>(&value);
        return r ? &r->record : nullptr;
    }
    const quarn_protocol::ControlRecord* record_ptr() const {
        auto* r = std::get_if<Record>(&value);
        return r ? &r->record : nullptr;
    }
};

namespace detail {
struct ControlChannelState {
    explicit ControlChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<InboundControl> items;
    std::size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
    quarn_net::async::Notifier changed;
};
} // namespace detail

/// The sending end of the control record channel (one per channel, move-only). Dropping it
/// closes the channel once the queued items are taken.
class ControlSender {
public:
    explicit ControlSender(std::shared_ptr<detail::ControlChannelState> s) : m_state(std::move(s)) {}
    ControlSender(ControlSender&&) noexcept = default;
    ControlSender& operator=(ControlSender&& o) noexcept;
    ControlSender(const ControlSender&) = delete;
    ControlSender& operator=(const ControlSender&) = delete;
    ~ControlSender() { close(); }

    /// Queues `item`, waiting while the channel is full. False (the item dropped) when the
    /// receiving end is gone. Throws operation_aborted when cancelled.
    asio::awaitable<bool> send(InboundControl item);
    /// Queues `item` when a slot is free now: false when the channel is full or the receiver gone.
    bool try_send(InboundControl& item);
    /// True while the receiving end exists.
    bool receiver_alive() const;
    /// Items queued and not yet taken.
    std::size_t queued() const;

private:
    void close();
    std::shared_ptr<detail::ControlChannelState> m_state;
};

/// The receiving end of the control record channel (move-only). Dropping it makes every later
/// send fail.
class ControlReceiver {
public:
    explicit ControlReceiver(std::shared_ptr<detail::ControlChannelState> s) : m_state(std::move(s)) {}
    ControlReceiver(ControlReceiver&&) noexcept = default;
    ControlReceiver& operator=(ControlReceiver&& o) noexcept;
    ControlReceiver(const ControlReceiver&) = delete;
    ControlReceiver& operator=(const ControlReceiver&) = delete;
    ~ControlReceiver() { close(); }

    /// The next item in order; none once the channel is empty and its sender gone. Throws
    /// operation_aborted when cancelled (no item is lost then).
    asio::awaitable<std::optional<InboundControl>> recv();
    /// The next item when one is queued now.
    std::optional<InboundControl> try_recv();

private:
    void close();
    std::shared_ptr<detail::ControlChannelState> m_state;
};

/// The channel's capacity in the session.
inline constexpr std::size_t kControlChannelCapacity = 64;

/// A bounded channel of control items; `capacity` is at least 1.
std::pair<ControlSender, ControlReceiver> make_control_channel(std::size_t capacity = kControlChannelCapacity);

/// The held-record cap for a baseline byte budget: a held record is at most one control record
/// (65,536 bytes encoded), so the queue holds no more than the budget admits, and never fewer
/// than the channel's capacity.
std::size_t held_record_cap_for_budget(std::uint64_t baseline_budget_bytes);

/// The connection side shared by the session's control tasks.
class SessionLink {
public:
    using SendResult = std::expected<std::uint64_t, quarn_net::NetError>;
    /// Sends one control record; yields the control sequence it carried.
    using SendFunction = std::function<asio::awaitable<SendResult>(quarn_protocol::ControlRecord)>;

    /// A link over a joined connection whose control reader feeds `receiver`.
    SessionLink(std::shared_ptr<quarn_net::NetConnection> connection, ControlReceiver receiver);
    /// A link with no connection (an in-process peer): control records go to `send`.
    SessionLink(ControlReceiver receiver, SendFunction send);
    /// The last holder's drop closes the connection (code 0, "client control pump stopped"; nothing
    /// on a connection already closed) and aborts the control reader.
    ~SessionLink();
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    /// The control reader that feeds this link, aborted with it.
    void adopt_reader(AbortableTask reader) { m_reader = std::move(reader); }
    /// Marks the close that follows as the session's own, so the reader's failed read is no fault.
    void note_closing() { m_closing->store(true); }
    /// Set by `note_closing`; read by the control reader.
    std::shared_ptr<const std::atomic<bool>> closing() const { return m_closing; }

    /// The connection; null for a link with no connection.
    const std::shared_ptr<quarn_net::NetConnection>& connection() const { return m_connection; }

    /// The next channel item; `Closed` once the channel is empty and its sender gone. Takes the
    /// receiver's asynchronous lock for the wait, so readers take turns.
    asio::awaitable<InboundControl> recv();
    /// The oldest held record when there is one, else the next channel item: how the record
    /// applier reads, so records held during a baseline receive reach it first, in order.
    asio::awaitable<InboundControl> next_incoming_record();

    /// Appends a record to the held-record queue. False, and the record dropped, when the queue
    /// already holds its cap (counted in `held_records_refused`).
    bool hold(quarn_protocol::ControlRecord record);
    /// Takes the oldest held record.
    std::optional<quarn_protocol::ControlRecord> take_held();
    std::size_t held_count() const;
    std::size_t held_record_cap() const;
    void set_held_record_cap(std::size_t cap);
    /// Sets the held-record cap from the session's baseline byte budget.
    void set_baseline_budget(std::uint64_t bytes) { set_held_record_cap(held_record_cap_for_budget(bytes)); }
    std::uint64_t held_records_refused() const;

    /// Sends one control record on the connection (or to the link's send function).
    /// Errors: those of `NetConnection::send_control_record`.
    asio::awaitable<SendResult> send_control_record(quarn_protocol::ControlRecord record);

    /// The server's goodbye reason: the connection's, or on a link with no connection the one
    /// given with `set_goodbye_reason`.
    std::optional<std::string> goodbye_reason() const;
    void set_goodbye_reason(std::string reason);
    /// The connection's close reason; none while open or on a link with no connection.
    std::optional<std::string> close_reason_text() const;

private:
    std::shared_ptr<quarn_net::NetConnection> m_connection;
    SendFunction m_send;
    quarn_net::async::Guarded<ControlReceiver> m_receiver;
    mutable std::mutex m_held_mutex;
    std::deque<quarn_protocol::ControlRecord> m_held;
    std::size_t m_held_cap;
    std::uint64_t m_held_refused = 0;
    mutable std::mutex m_goodbye_mutex;
    std::optional<std::string> m_goodbye;
    AbortableTask m_reader;
    std::shared_ptr<std::atomic<bool>> m_closing = std::make_shared<std::atomic<bool>>(false);
};

/// Holds `record` for the record applier (see `SessionLink::hold`); false when refused over the
/// cap, after one warning per refusal.
bool hold_incoming_record(SessionLink& link, quarn_protocol::ControlRecord record);

} // namespace quarn_client::net
