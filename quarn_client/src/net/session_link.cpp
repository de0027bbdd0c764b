/*
 * Carries control records from a sender to the session through a bounded queue, and lets the
 * session set records aside for later. Both channel ends share one state: each change is made
 * under its mutex and then announced through its change signal, which wakes whoever waits for room
 * or for an item. SessionLink reads from the receiving end, keeps its own queue of held records,
 * and sends through either a connection or a supplied function.
 */
#include <quarn_client/net/session_link.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_client::net {

namespace {
constexpr std::string_view kTarget = "quarn_client::net";
} // namespace

// Closes the end it owned before taking over the other, so that the old peer learns its sender is
// gone. Without the self check, close() would drop the very state being moved.
ControlSender& ControlSender::operator=(ControlSender&& o) noexcept {
    if (this != &o) {
        close();
        m_state = std::move(o.m_state);
    }
    return *this;
}

// Repeated calls do nothing, because the first one drops m_state. The other methods use m_state
// unchecked, so they must not be called after this.
void ControlSender::close() {
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->sender_alive = false;
    }
    m_state->changed.notify_all();
    m_state.reset();
}

// The item is moved from only on success, so after false the caller still has it. False means
// either a full queue or a closed receiver; receiver_alive() tells them apart.
bool ControlSender::try_send(InboundControl& item) {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive || m_state->items.size() >= m_state->capacity)
            return false;
        m_state->items.push_back(std::move(item));
    }
    m_state->changed.notify_all();
    return true;
}

// Waits for room instead of failing; false means that the receiver is gone. A cancelled wait
// throws, and the item is then not queued.
asio::awaitable<bool> ControlSender::send(InboundControl item) {
    for (;;) {
        // Read before the queue is checked, so that a slot freed between the check and the wait
        // still counts as a change. The mutex is released before the coroutine suspends.
        auto g = m_state->changed.generation();
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                co_return false;
            if (m_state->items.size() < m_state->capacity) {
                m_state->items.push_back(std::move(item));
                break;
            }
        }
        if (!co_await m_state->changed.wait(g))
            quarn_net::async::throw_cancelled();
    }
    m_state->changed.notify_all();
    co_return true;
}

bool ControlSender::receiver_alive() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_alive;
}

std::size_t ControlSender::queued() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->items.size();
}

ControlReceiver& ControlReceiver::operator=(ControlReceiver&& o) noexcept {
    if (this != &o) {
        close();
        m_state = std::move(o.m_state);
    }
    return *this;
}

// The flag and the clearing share one lock, so no sender can add an item after the queue is
// emptied. The notification lets a send() waiting for room return false.
void ControlReceiver::close() {
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        // Items nobody will take are released now rather than with the sender.
        m_state->items.clear();
    }
    m_state->changed.notify_all();
    m_state.reset();
}

std::optional<InboundControl> ControlReceiver::try_recv() {
    std::optional<InboundControl> item;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->items.empty())
            return std::nullopt;
        item.emplace(std::move(m_state->items.front()));
        m_state->items.pop_front();
    }
    // A slot is free now, so a waiting send() has to look again.
    m_state->changed.notify_all();
    return item;
}

// Ends with an empty result only when the queue is empty and the sender is gone, so items queued
// before the sender closed are still delivered.
asio::awaitable<std::optional<InboundControl>> ControlReceiver::recv() {
    for (;;) {
        auto g = m_state->changed.generation();
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->items.empty() && !m_state->sender_alive)
                co_return std::nullopt;
        }
        // try_recv() takes the same mutex, which is why the check above releases it first.
        if (auto item = try_recv())
            co_return item;
        if (!co_await m_state->changed.wait(g))
            quarn_net::async::throw_cancelled();
    }
}

std::pair<ControlSender, ControlReceiver> make_control_channel(std::size_t capacity) {
    // With capacity 0 the size test would treat even an empty queue as full, and nothing could be
    // sent.
    QUARN_EXPECT(capacity > 0, "control channel capacity is positive");
    auto s = std::make_shared<detail::ControlChannelState>(capacity);
    return {ControlSender(s), ControlReceiver(s)};
}

// Counts how many records of the largest size fit in the budget, but never goes below the channel
// capacity; a budget of 0 gives exactly kControlChannelCapacity.
std::size_t held_record_cap_for_budget(std::uint64_t baseline_budget_bytes) {
    std::uint64_t n = baseline_budget_bytes / quarn_protocol::kControlRecordCap;
    return static_cast<std::size_t>(std::max<std::uint64_t>(n, kControlChannelCapacity));
}

// The default cap is worked out from 256 << 20 = 268,435,456 bytes. m_send stays empty here, so
// the other methods test m_connection first.
SessionLink::SessionLink(std::shared_ptr<quarn_net::NetConnection> connection, ControlReceiver receiver)
    : m_connection(std::move(connection)), m_receiver(std::move(receiver)),
      m_held_cap(held_record_cap_for_budget(std::uint64_t{256} << 20)) {
    QUARN_EXPECT(m_connection != nullptr, "session link has a connection");
}

SessionLink::SessionLink(ControlReceiver receiver, SendFunction send)
    : m_send(std::move(send)), m_receiver(std::move(receiver)),
      m_held_cap(held_record_cap_for_budget(std::uint64_t{256} << 20)) {
    QUARN_EXPECT(static_cast<bool>(m_send), "session link without connection has a send function");
}

SessionLink::~SessionLink() {
    if (m_connection)
        m_connection->close("client control pump stopped");
    m_reader.abort();
}

// The receiver stays locked during the wait, so concurrent callers take turns. The end of the
// channel is returned as a closed() value, not thrown.
asio::awaitable<InboundControl> SessionLink::recv() {
    std::optional<InboundControl> item;
    {
        auto rx = co_await m_receiver.lock();
        item = co_await rx->recv();
    }
    if (!item)
        co_return InboundControl::closed();
    co_return std::move(*item);
}

// Held records go first because they arrived before those still in the channel. One that is held
// while this waits in recv() is seen only by the next call.
asio::awaitable<InboundControl> SessionLink::next_incoming_record() {
    if (auto held = take_held())
        co_return InboundControl::record(std::move(*held));
    co_return co_await recv();
}

// The record is taken by value, so a refused one is lost to the caller.
bool SessionLink::hold(quarn_protocol::ControlRecord record) {
    std::lock_guard lock(m_held_mutex);
    if (m_held.size() >= m_held_cap) {
        // The count stops at its maximum instead of wrapping to 0.
        if (m_held_refused < UINT64_MAX)
            ++m_held_refused;
        return false;
    }
    m_held.push_back(std::move(record));
    return true;
}

std::optional<quarn_protocol::ControlRecord> SessionLink::take_held() {
    std::lock_guard lock(m_held_mutex);
    if (m_held.empty())
        return std::nullopt;
    std::optional<quarn_protocol::ControlRecord> r(std::move(m_held.front()));
    m_held.pop_front();
    return r;
}

std::size_t SessionLink::held_count() const {
    std::lock_guard lock(m_held_mutex);
    return m_held.size();
}

std::size_t SessionLink::held_record_cap() const {
    std::lock_guard lock(m_held_mutex);
    return m_held_cap;
}

// Lowering the cap discards nothing: with 5 records held and a cap of 3, hold() refuses until only
// 2 are left.
void SessionLink::set_held_record_cap(std::size_t cap) {
    std::lock_guard lock(m_held_mutex);
    m_held_cap = cap;
}

std::uint64_t SessionLink::held_records_refused() const {
    std::lock_guard lock(m_held_mutex);
    return m_held_refused;
}

asio::awaitable<SessionLink::SendResult> SessionLink::send_control_record(quarn_protocol::ControlRecord record) {
    if (m_connection)
        co_return co_await m_connection->send_control_record(std::move(record));
    co_return co_await m_send(std::move(record));
}

// With a connection the reason lives there; m_goodbye serves only links built on a send function,
// and the setter makes the same choice.
std::optional<std::string> SessionLink::goodbye_reason() const {
    if (m_connection)
        return m_connection->goodbye_reason();
    std::lock_guard lock(m_goodbye_mutex);
    return m_goodbye;
}

void SessionLink::set_goodbye_reason(std::string reason) {
    if (m_connection) {
        m_connection->set_goodbye_reason(std::move(reason));
        return;
    }
    std::lock_guard lock(m_goodbye_mutex);
    m_goodbye = std::move(reason);
}

std::optional<std::string> SessionLink::close_reason_text() const {
    if (m_connection)
        return m_connection->close_reason_text();
    return std::nullopt;
}

bool hold_incoming_record(SessionLink& link, quarn_protocol::ControlRecord record) {
    // Read before the record is moved into hold(), since the warning below still needs it.
    auto tag = static_cast<std::uint16_t>(quarn_protocol::control_record_tag(record));
    if (link.hold(std::move(record)))
        return true;
    QUARN_LOG_WARN(kTarget, "held control record dropped: the held-record queue is full",
                   quarn_core::log::kv("tag", tag), quarn_core::log::kv("cap", link.held_record_cap()));
    return false;
}

} // namespace quarn_client::net
