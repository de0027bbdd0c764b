/*
 * Gives callers on other threads a handle to one joined client. Sends first pass the runtime gate,
 * then reach the shared Impl, which queues frames, bulk streams and goodbyes, while datagrams go
 * straight to the connection. What arrives waits in queues of the Impl under in_mutex and is taken
 * without the gate, so it can still be fetched after the runtime stops. A BulkSend shares its
 * state with the queued stream and can add frames to it for as long as the peer exists.
 */
#include <quarn_server/server_peer.hpp>

#include <shared_mutex>

#include "peer_state.hpp"

namespace quarn_server {

using namespace quarn_net;

std::string SendError::message() const {
    struct Text {
        std::string operator()(const Closed& e) const { return "peer closed: " + e.reason; }
        std::string operator()(const Encode& e) const { return "record not sent: " + e.error.message(); }
        std::string operator()(const Datagram& e) const { return "datagram not sent: " + e.text; }
    };
    return std::visit(Text{}, value);
}

// The Impl is filled in completely before the first co_spawn, because the coroutines run on the
// runtime's thread and may read these fields at once. A new field that a coroutine uses must be
// set above the spawns too.
std::shared_ptr<ServerPeer> ServerPeer::attach(ServerRuntime& runtime, Joined joined, PeerLimits limits) {
    auto impl = std::make_shared<Impl>();
    const asio::any_io_executor executor = runtime.executor();
    impl->io_alive = runtime.keep_alive();
    impl->io = executor;
    impl->gate = runtime.gate();
    impl->conn = std::move(joined.connection);
    impl->control = std::move(joined.control);
    impl->auth = std::move(joined.auth);
    impl->session_id = joined.session_id;
    impl->remote = joined.remote;
    impl->limits = limits;
    impl->probes = limits.answer_probes;
    // The caller's cap wins when there is one, otherwise the limit from the client's handshake
    // applies. With no record_cap and a max_control_record of 65536, record_cap becomes 65536.
    impl->record_cap = limits.record_cap.value_or(impl->auth.handshake.limits.max_control_record);
    // The limit counts the record alone, so the envelope's overhead is added for reading. Without
    // it a record of exactly the permitted size would no longer fit once wrapped.
    impl->read_cap = impl->auth.handshake.limits.max_control_record + kEnvelopeOverhead;
    asio::co_spawn(executor, impl->writer(), asio::detached);
    asio::co_spawn(executor, impl->reader(), asio::detached);
    asio::co_spawn(executor, impl->datagram_reader(), asio::detached);
    asio::co_spawn(executor, impl->close_watcher(), asio::detached);
    if (limits.heartbeat_interval)
        asio::co_spawn(executor, impl->heartbeats(*limits.heartbeat_interval), asio::detached);
    return std::make_shared<ServerPeer>(std::move(impl));
}

namespace {

constexpr const char* kStopped = "server stopped";

// Holds the runtime up while a caller's operation posts to it; none once it is shut.
std::optional<std::shared_lock<std::shared_mutex>> enter(const RuntimeGate& gate) {
    // Shared, so many callers can be inside at once, while ServerRuntime::shut takes the same
    // mutex exclusively and so waits for them to leave. The cast is there because locking changes
    // the mutex of a gate passed as const.
    std::shared_lock lock(const_cast<RuntimeGate&>(gate).mutex);
    // Read under the lock: shut clears the flag only while holding the mutex alone, so a caller
    // that gets the lock back knows the runtime stays up until it lets go.
    if (!gate.alive)
        return std::nullopt;
    return lock;
}

SendError stopped() { return SendError{SendError::Closed{kStopped}}; }

} // namespace

ServerPeer::~ServerPeer() {
    // A peer nobody holds can no longer be served: its client is told so instead of waiting for
    // the idle timeout.
    if (auto live = enter(*m_impl->gate); live && !m_impl->is_closed)
        m_impl->drop(0, "server released the session", true);
}

std::uint64_t ServerPeer::session_id() const { return m_impl->session_id; }
const AuthMessage& ServerPeer::auth() const { return m_impl->auth; }
const quarn_protocol::Handshake& ServerPeer::client_handshake() const { return m_impl->auth.handshake; }
const quarn_protocol::HandshakeLimits& ServerPeer::limits() const { return m_impl->auth.handshake.limits; }
asio::ip::udp::endpoint ServerPeer::remote() const { return m_impl->remote; }

std::expected<void, SendError> ServerPeer::send_record(quarn_protocol::ControlRecord record,
                                                       std::optional<std::uint64_t> seq) {
    // The lock must live until the function returns, not just for the check, or the runtime could
    // be shut between the check and the send. The other sending methods follow the same pattern.
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    return m_impl->send_record(std::move(record), seq);
}

std::expected<void, SendError> ServerPeer::send_encoded_record(std::span<const std::uint8_t> record) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    return m_impl->send_encoded_record(record);
}

std::expected<void, SendError> ServerPeer::send_envelope(const ControlEnvelope& envelope) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    return m_impl->send_envelope(envelope);
}

std::expected<void, SendError> ServerPeer::send_heartbeat() {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    return m_impl->send_heartbeat();
}

std::expected<void, SendError> ServerPeer::send_frame(std::vector<std::uint8_t> payload) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    // Taken before the payload is moved into the item, since arguments are evaluated in no fixed
    // order and the vector could already be empty when its size is read.
    const std::size_t n = payload.size();
    return m_impl->enqueue(OutItem{OutItem::Kind::Frame, std::move(payload), {}, {}}, n);
}

std::expected<void, SendError> ServerPeer::send_datagram(std::span<const std::uint8_t> bytes) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    // A datagram does not pass through enqueue, so the closed state is checked here, and the
    // datagram adds nothing to the byte counts that queued items carry.
    if (m_impl->is_closed)
        return std::unexpected(m_impl->closed_error());
    auto sent = m_impl->conn.send_datagram(bytes);
    if (!sent)
        return std::unexpected(SendError{SendError::Datagram{sent.error().message()}});
    m_impl->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
    return {};
}

std::expected<void, SendError> ServerPeer::send_datagrams(std::vector<std::uint8_t> bytes,
                                                          std::vector<std::uint32_t> sizes) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    if (m_impl->is_closed)
        return std::unexpected(m_impl->closed_error());
    // Kept for the counter below, because sizes is moved into the connection and can't be asked
    // afterwards.
    const auto count = sizes.size();
    auto sent = m_impl->conn.send_datagrams(std::move(bytes), std::move(sizes));
    if (!sent)
        return std::unexpected(SendError{SendError::Datagram{sent.error().message()}});
    m_impl->datagrams_sent.fetch_add(count, std::memory_order_relaxed);
    return {};
}

std::expected<std::size_t, SendError> ServerPeer::send_sequenced_datagrams(
    std::shared_ptr<const quarn_net::DatagramBatch> batch, std::uint64_t first_seq) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    if (m_impl->is_closed)
        return std::unexpected(m_impl->closed_error());
    auto sent = m_impl->conn.send_sequenced_datagrams(std::move(batch), first_seq);
    if (!sent)
        return std::unexpected(SendError{SendError::Datagram{sent.error().message()}});
    // Counts what the connection reports as sent, not the size of the batch, and the caller gets
    // the same number back.
    m_impl->datagrams_sent.fetch_add(*sent, std::memory_order_relaxed);
    return *sent;
}

std::expected<BulkSend, SendError> ServerPeer::open_bulk(std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    auto state = std::make_shared<BulkSend::State>();
    state->io_alive = m_impl->io_alive;
    // The state refers to the peer weakly: a BulkSend left over in a caller's hands does not keep
    // the peer alive, and its send then reports the stream as closed.
    state->peer = m_impl;
    std::size_t bytes = 0;
    for (auto& f : frames) {
        // The size has to be read before the frame is moved out on the next line. Frames of 100
        // and 50 bytes are queued as one item of 150.
        bytes += f.size();
        state->frames.push_back(std::move(f));
    }
    state->finish_queued = finish;
    // The queued item and the returned handle share one state, so frames added later through
    // BulkSend::send reach the same stream.
    if (auto queued = m_impl->enqueue(OutItem{OutItem::Kind::OpenBulk, {}, {}, state}, bytes, true); !queued)
        return std::unexpected(queued.error());
    return BulkSend(state);
}

// Queued with a size of 0 behind what was sent before, unlike close, which drops the peer
// directly. The result is ignored, so a caller does not learn that the goodbye could not be
// queued.
void ServerPeer::goodbye(std::string reason) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return;
    (void)m_impl->enqueue(OutItem{OutItem::Kind::Goodbye, {}, std::move(reason), {}}, 0);
}

void ServerPeer::close(std::uint64_t code, std::string_view reason) {
    if (auto live = enter(*m_impl->gate))
        m_impl->drop(code, std::string(reason), true);
}

std::optional<ControlEnvelope> ServerPeer::next_envelope(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->in_mutex);
    // A caller that does not wait (the tick thread polling every peer) makes no system call.
    const auto ready = [&] { return !m_impl->envelopes.empty() || m_impl->control_finished; };
    // With a limit of zero or less the condition is only tested, otherwise the call sleeps until
    // it holds or the limit passes. Both ways end here with nothing when it does not hold.
    if (limit.count() <= 0 ? !ready() : !m_impl->in_cv.wait_for(lock, limit, ready))
        return std::nullopt;
    // The wait also ends when the control stream is finished. Envelopes still queued at that point
    // are handed out first, and only an empty queue gives nothing.
    if (m_impl->envelopes.empty())
        return std::nullopt;
    auto e = std::move(m_impl->envelopes.front());
    m_impl->envelopes.pop_front();
    return e;
}

std::optional<UndecodedAction> ServerPeer::next_undecoded_action() {
    std::lock_guard lock(m_impl->in_mutex);
    if (m_impl->undecoded_actions.empty())
        return std::nullopt;
    auto a = std::move(m_impl->undecoded_actions.front());
    m_impl->undecoded_actions.pop_front();
    return a;
}

std::optional<std::vector<std::uint8_t>> ServerPeer::next_datagram(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->in_mutex);
    const auto ready = [&] { return !m_impl->datagrams.empty() || m_impl->datagrams_ended; };
    // Works as in next_envelope, but ends on datagrams_ended, since datagrams and control records
    // can stop at different times.
    if (limit.count() <= 0 ? !ready() : !m_impl->in_cv.wait_for(lock, limit, ready))
        return std::nullopt;
    if (m_impl->datagrams.empty())
        return std::nullopt;
    auto d = std::move(m_impl->datagrams.front());
    m_impl->datagrams.pop_front();
    return d;
}

bool ServerPeer::wait_control_finished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->in_mutex);
    return m_impl->in_cv.wait_for(lock, limit, [&] { return m_impl->control_finished; });
}

std::optional<std::size_t> ServerPeer::max_datagram_size() const { return m_impl->conn.max_datagram_size(); }

void ServerPeer::pause_reading(bool paused) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return;
    // Set before the wake, so whoever waits on resumed finds the new value when it looks again.
    m_impl->paused = paused;
    m_impl->resumed.notify_all();
}

void ServerPeer::answer_probes(bool answer) { m_impl->probes = answer; }

// A stopped runtime counts as closed even if this peer was never dropped, because nothing can be
// sent through it any more.
bool ServerPeer::closed() const { return m_impl->is_closed.load() || !m_impl->gate->alive.load(); }

std::optional<std::string> ServerPeer::close_reason() const {
    // The peer's own recorded reason comes first, and the general text for a stopped server is
    // used only when there is none.
    if (auto reason = m_impl->reason())
        return reason;
    if (!m_impl->gate->alive.load())
        return std::string(kStopped);
    return std::nullopt;
}

std::optional<std::string> ServerPeer::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->close_mutex);
    // The result of the wait is not needed: the fields below are read under the same lock and tell
    // a close, a stop and a timeout apart. Only a timeout with none of them set gives nothing.
    m_impl->close_cv.wait_for(lock, limit, [&] { return m_impl->is_closed.load() || !m_impl->gate->alive.load(); });
    // A reason given on this side goes before the text of the connection's close.
    if (m_impl->own_reason)
        return m_impl->own_reason;
    if (m_impl->close_text)
        return m_impl->close_text;
    if (!m_impl->gate->alive.load())
        return std::string(kStopped);
    return std::nullopt;
}

PeerCounters ServerPeer::counters() const {
    PeerCounters c;
    c.envelopes_sent = m_impl->envelopes_sent.load();
    c.envelopes_received = m_impl->envelopes_received.load();
    c.envelopes_undecodable = m_impl->envelopes_undecodable.load();
    c.datagrams_sent = m_impl->datagrams_sent.load();
    c.datagrams_received = m_impl->datagrams_received.load();
    c.datagrams_dropped = m_impl->datagrams_dropped.load();
    c.datagrams_ignored = m_impl->datagrams_ignored.load();
    // Only the backlog figures are read together under the mutex. The counters above are loaded
    // one by one, so under traffic they need not belong to the same instant.
    std::lock_guard lock(m_impl->out_mutex);
    c.backlog_bytes = m_impl->backlog;
    c.backlog_peak_bytes = m_impl->backlog_peak;
    c.bulk_backlog_bytes = m_impl->bulk_backlog;
    return c;
}

const QuicConnection& ServerPeer::connection() const { return m_impl->conn; }

std::expected<void, SendError> BulkSend::send(std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    auto peer = m_state->peer.lock();
    if (!peer)
        return std::unexpected(SendError{SendError::Closed{"closed"}});
    auto live = enter(*peer->gate);
    if (!live)
        return std::unexpected(stopped());
    std::size_t bytes = 0;
    for (const auto& f : frames)
        bytes += f.size();
    {
        // Held over the closed check, the reservation and the hand-over, so the peer's byte count
        // and the stream's frames change together. The state's mutex is taken inside this one, and
        // code that needs both has to keep that order to avoid a deadlock.
        std::lock_guard lock(peer->out_mutex);
        if (peer->is_closed)
            return std::unexpected(peer->closed_error());
        if (peer->reserve_bulk_locked(bytes)) {
            std::lock_guard bulk(m_state->mutex);
            for (auto& f : frames)
                m_state->frames.push_back(std::move(f));
            // Once set it stays set: a later send with finish false does not take back an earlier
            // finish.
            m_state->finish_queued = m_state->finish_queued || finish;
            // Zero marks the bytes as reserved. If they were refused, the count stays above zero
            // and the peer is dropped below, after out_mutex has been released.
            bytes = 0;
        }
    }
    if (bytes > 0) {
        peer->drop_over(true);
        return std::unexpected(peer->closed_error());
    }
    m_state->changed.notify_all();
    return {};
}

// A send without frames that only sets the finish flag. An error, such as a closed peer, is
// ignored.
void BulkSend::finish() { (void)send({}, true); }

bool BulkSend::wait_open(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    // A failure ends the wait as well, so a caller need not sit out the limit. False therefore
    // means either that the stream failed or that it has not opened yet.
    m_state->cv.wait_for(lock, limit, [&] { return m_state->opened || m_state->failed; });
    return m_state->opened;
}

bool BulkSend::wait_refused(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, limit, [&] { return m_state->ended; });
}

} // namespace quarn_server

