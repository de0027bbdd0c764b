/*
 * Carries a client from an opened QUIC connection to a joined session and then moves its traffic.
 * join sets a deadline and runs the QUIC handshake, then connect exchanges the join messages on a
 * fresh control stream and builds the NetConnection from the agreed limits. From then on control
 * records, heartbeats and the goodbye share that stream and take m_send_lock in turn, so their
 * frames never interleave. Datagrams bypass the lock, and bulk streams are counted against a
 * shared slot counter that each BulkStream gives back when it is destroyed. The liveness loop
 * sends heartbeats and closes the connection when control traffic stalls.
 */
#include <quarn_net/connection.hpp>

#include <quarn_core/blake3.hpp>

#include "quic_core.hpp"

namespace quarn_net {

using quarn_protocol::BodyReader;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds how long a goodbye waits for the peer's acknowledgement, so an unresponsive peer cannot
// hold up a shutdown.
constexpr auto kGoodbyeWait = std::chrono::seconds(2);
constexpr std::string_view kHeartbeatWriteFailed = "heartbeat write failed";

// Decodes against the protocol's fixed datagram cap, not the connection's negotiated one, and
// reports a decoding error as a framing error.
template <class T>
std::expected<Datagram, NetError> decode_kind(std::span<const std::uint8_t> bytes) {
    auto r = quarn_protocol::decode_record<T>(bytes, quarn_protocol::kDatagramCap);
    if (!r)
        return std::unexpected(NetError::framing(FramingError::stream(std::move(r.error()))));
    return Datagram(std::move(*r));
}

} // namespace

// Picks the decoder from the record's tag and accepts just the two kinds that may travel as
// datagrams; another tag is returned in the error.
std::expected<Datagram, NetError> decode_datagram(std::span<const std::uint8_t> bytes) {
    // The tag sits in bytes 2 and 3, so a shorter input cannot even be classified.
    if (bytes.size() < 4)
        return std::unexpected(NetError::framing(FramingError::ended_mid_frame(bytes.size(), 4)));
    // The tag is little-endian: bytes 0x05, 0x01 give 0x0105. The shift binds tighter than the or.
    std::uint16_t kind = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    if (kind == static_cast<std::uint16_t>(quarn_protocol::WireTag::InputFrame))
        return decode_kind<quarn_protocol::InputFrame>(bytes);
    if (kind == static_cast<std::uint16_t>(quarn_protocol::WireTag::MotionSnapshot))
        return decode_kind<quarn_protocol::MotionSnapshot>(bytes);
    return std::unexpected(NetError::quic(NetError::QuicConnection::NonDatagramTag{kind}));
}

// Both receive times start at construction, so the idle budget counts from the join and a peer
// that has sent nothing yet is not already overdue.
NetConnection::NetConnection(NetConfig config, QuicConnection quic, BiStream control, std::uint64_t session_id,
                             std::optional<std::array<std::uint8_t, 16>> opaque_id)
    : m_config(std::move(config)), m_quic(std::move(quic)), m_control_send(std::move(control.send)),
      m_control_recv(ControlReceiveHalf{std::move(control.recv), 0}), m_last_received(Clock::now()),
      m_last_control_received(Clock::now()), m_session_id(session_id), m_opaque_id(opaque_id) {
    (void)m_reserved_value;
    (void)m_joined_flag;
}

void NetConnection::set_goodbye_reason(std::string reason) {
    std::lock_guard lock(m_goodbye_mutex);
    m_goodbye = std::move(reason);
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread sets a
// new reason.
std::optional<std::string> NetConnection::goodbye_reason() const {
    std::lock_guard lock(m_goodbye_mutex);
    return m_goodbye;
}

// The coroutines below take their connection as a shared owner: a task spawned on one of them
// keeps the connection alive however its other owners drop it.

asio::awaitable<std::expected<std::uint64_t, NetError>> NetConnection::send_control_record(
    quarn_protocol::ControlRecord record) {
    return [](std::shared_ptr<NetConnection> self,
              quarn_protocol::ControlRecord record) -> asio::awaitable<std::expected<std::uint64_t, NetError>> {
        // Taken before the sequence number is drawn and held through the write, so records enter
        // the stream in the order of their numbers.
        auto guard = co_await self->m_send_lock.lock();
        std::uint64_t seq = self->m_next_seq.load();
        for (;;) {
            // The last value is never handed out, because adding one to it would wrap the counter
            // to zero and repeat numbers.
            if (seq == UINT64_MAX)
                co_return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::ControlSequenceExhausted));
            // A failed exchange, which the weak form may also report without cause, reloads seq
            // with the current value, so the loop tests for exhaustion again before it retries.
            if (self->m_next_seq.compare_exchange_weak(seq, seq + 1))
                break;
        }
        const auto cap = self->m_config.control_record_cap;
        ControlEnvelope env{ControlEnvelope::InnerRecord{seq, std::move(record)}};
        auto bytes = env.encode(cap);
        if (!bytes)
            co_return std::unexpected(NetError::control_envelope(std::move(bytes.error())));
        auto w = co_await write_frame(self->m_control_send, *bytes, cap);
        if (!w)
            co_return std::unexpected(NetError::framing(w.error()));
        // Counted after the write succeeds; a record that fails to encode or write leaves both
        // counters alone.
        self->m_counters->records_sent.fetch_add(1);
        self->m_counters->app_bytes_sent.fetch_add(bytes->size());
        co_return seq;
    }(shared_from_this(), std::move(record));
}

// Ends the control stream: after this, no further record or heartbeat can be sent on it. The
// reason is only sent, not stored for goodbye_reason.
asio::awaitable<std::expected<void, NetError>> NetConnection::send_goodbye(std::string reason) {
    return [](std::shared_ptr<NetConnection> self, std::string reason) -> asio::awaitable<std::expected<void, NetError>> {
        const auto cap = self->m_config.control_record_cap;
        // Encoded before the lock is taken, so a reason that does not fit the cap fails without
        // waiting for other writers.
        auto bytes = ControlEnvelope{ControlEnvelope::Goodbye{std::move(reason)}}.encode(cap);
        if (!bytes)
            co_return std::unexpected(NetError::control_envelope(std::move(bytes.error())));
        auto guard = co_await self->m_send_lock.lock();
        auto w = co_await write_frame(self->m_control_send, *bytes, cap);
        if (!w)
            co_return std::unexpected(NetError::framing(w.error()));
        // Must follow the write, since it marks the end of the sending side. The wait after it
        // gives the goodbye time to arrive before the caller closes the connection; its outcome is
        // ignored, so a missing acknowledgement still counts as success.
        self->m_control_send.finish();
        (void)co_await self->m_control_send.wait_acknowledged(kGoodbyeWait);
        co_return std::expected<void, NetError>{};
    }(shared_from_this(), std::move(reason));
}

// Reports how the write ended instead of closing anything; the liveness loop decides what a
// failure or a timeout means.
asio::awaitable<HeartbeatWrite> NetConnection::write_heartbeat(std::vector<std::uint8_t> encoded,
                                                               Clock::time_point deadline) {
    return [](std::shared_ptr<NetConnection> self, std::vector<std::uint8_t> encoded,
              Clock::time_point deadline) -> asio::awaitable<HeartbeatWrite> {
        // Holds the lock wait and the write in one coroutine, so the deadline also covers time
        // spent queued behind another writer. A slow control record can therefore make a heartbeat
        // time out.
        auto attempt = [](std::shared_ptr<NetConnection> self,
                          std::vector<std::uint8_t> bytes) -> asio::awaitable<HeartbeatWrite> {
            auto guard = co_await self->m_send_lock.lock();
            auto w = co_await write_frame(self->m_control_send, bytes, self->m_config.control_record_cap);
            if (!w)
                co_return HeartbeatWrite{HeartbeatWrite::Kind::Failed, w.error()};
            co_return HeartbeatWrite{};
        };
        auto r = co_await async::select_until(deadline, attempt(self, std::move(encoded)));
        // Index 0 is the deadline; the attempt's own result is at index 1.
        if (r.index() == 0)
            co_return HeartbeatWrite{HeartbeatWrite::Kind::TimedOut, {}};
        co_return std::get<1>(r);
    }(shared_from_this(), std::move(encoded), deadline);
}

// Races the write against the stop value, so a shutdown need not wait for a blocked stream. The
// conn and stop references must stay valid until the coroutine ends.
asio::awaitable<HeartbeatRaceOutcome> heartbeat_write_with_deadline(NetConnection& conn,
                                                                    std::vector<std::uint8_t> encoded,
                                                                    Clock::time_point deadline,
                                                                    async::WatchReceiver<bool>& stop) {
    auto stop_wait = [](async::WatchReceiver<bool>* rx) -> asio::awaitable<bool> { co_return co_await rx->changed(); };
    auto raced = co_await async::select(conn.write_heartbeat(std::move(encoded), deadline), stop_wait(&stop));
    using O = HeartbeatRaceOutcome;
    // Index 2 is the stop branch. Its flag tells a changed value (true) from a vanished owner
    // (false) and is passed on to the caller.
    if (raced.index() == 2)
        co_return O{O::Stopped{std::get<2>(raced)}};
    const auto& hw = std::get<1>(raced);
    switch (hw.kind) {
    case HeartbeatWrite::Kind::Written:
        co_return O{O::Written{{}}};
    case HeartbeatWrite::Kind::Failed:
        co_return O{O::Written{std::unexpected(NetError::framing(hw.error))}};
    case HeartbeatWrite::Kind::TimedOut:
        break;
    }
    co_return O{O::WriteDeadline{}};
}

namespace {

// Loops through waiting, idle check, heartbeat and second idle check. Owning self keeps the config
// reference below valid for the whole loop.
asio::awaitable<void> liveness(std::shared_ptr<NetConnection> self, async::WatchReceiver<bool> stop) {
    const auto& config = self->config();
    // The first tick is due at once, so a heartbeat goes out as soon as the loop starts.
    auto next_tick = Clock::now();
    auto closed_wait = [](std::shared_ptr<NetConnection> c) -> asio::awaitable<int> {
        co_await c->closed();
        co_return 0;
    };
    // Maps a change to 1 and a vanished owner to 0, because the loop handles the two differently.
    auto stop_wait = [](async::WatchReceiver<bool>* rx) -> asio::awaitable<int> {
        co_return (co_await rx->changed()) ? 1 : 0;
    };
    auto tick_wait = [](Clock::time_point at) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, at);
        co_await t.async_wait(asio::use_awaitable);
        co_return 0;
    };
    // Measures silence on the control channel alone, so datagrams do not keep a connection alive
    // here. The comparison is strict: a gap exactly equal to idle_timeout is still allowed.
    auto idle_exceeded = [](std::shared_ptr<NetConnection> c) -> asio::awaitable<bool> {
        auto last = *co_await c->last_control_received().lock();
        co_return Clock::now() - last > c->config().idle_timeout;
    };
    for (;;) {
        // Reads the value itself after each wake, since a change only says that something was set,
        // not that it is true.
        if (stop.get() || !self->is_open())
            co_return;
        // Results are numbered from 1 in argument order: closed, stop, tick. A closed connection
        // needs no further action.
        auto woke = co_await async::select(closed_wait(self), stop_wait(&stop), tick_wait(next_tick));
        if (woke.index() == 1)
            co_return;
        if (woke.index() == 2) {
            if (std::get<2>(woke) == 0)
                co_return;  // the owner of the stop value is gone
            // The tick time has not moved, so a change that does not ask for a stop delays no
            // heartbeat.
            continue;
        }
        // Steps from the scheduled time, not from now, so delays do not add up. With a 5 s
        // interval and a write that lasts 12 s from tick 0, the ticks for 5 and 10 fire straight
        // away and the next waits until 15.
        next_tick += std::chrono::duration_cast<Clock::duration>(config.heartbeat_interval);
        if (co_await idle_exceeded(self)) {
            self->close_with(kCloseLiveness, close_reason::kIdleTimeout);
            co_return;
        }
        // Only loads the control sequence, so heartbeats use up no record numbers.
        auto beat = encode_heartbeat(self->control_sequence().load());
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(config.idle_timeout);
        // Taken now because beat is moved into the write and its size is needed for the counter
        // afterwards.
        const std::uint64_t beat_bytes = beat.size();
        auto raced = co_await heartbeat_write_with_deadline(*self, std::move(beat), deadline, stop);
        // A write cut short may leave part of a frame on the control stream, so the connection is
        // closed here and on the deadline below instead of letting another frame follow.
        if (std::holds_alternative<HeartbeatRaceOutcome::Stopped>(raced.value)) {
            self->close_with(kCloseNormal, close_reason::kLivenessStoppedDuringWrite);
            co_return;
        }
        if (std::holds_alternative<HeartbeatRaceOutcome::WriteDeadline>(raced.value)) {
            self->close_with(kCloseLiveness, close_reason::kHeartbeatWriteTimeout);
            co_return;
        }
        if (!std::get<HeartbeatRaceOutcome::Written>(raced.value).result) {
            // A control channel that cannot carry heartbeats is dead; QUIC keep-alives would
            // otherwise hold the connection open.
            self->close_with(kCloseLiveness, kHeartbeatWriteFailed);
            co_return;
        }
        self->counters()->heartbeats_sent.fetch_add(1);
        self->counters()->app_bytes_sent.fetch_add(beat_bytes);
        // The write may have taken up to a whole idle_timeout, so silence is measured again before
        // sleeping until the next tick.
        if (co_await idle_exceeded(self)) {
            self->close_with(kCloseLiveness, close_reason::kIdleTimeout);
            co_return;
        }
    }
}

} // namespace

asio::awaitable<void> NetConnection::run_liveness(async::WatchReceiver<bool> stop) {
    return liveness(shared_from_this(), std::move(stop));
}

// Hands out the raw bytes undecoded; a failed read is reported as a lost connection.
asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> NetConnection::next_datagram() const {
    return [](std::shared_ptr<const NetConnection> self)
               -> asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> {
        auto d = co_await self->m_quic.read_datagram();
        if (!d)
            co_return std::unexpected(NetError::connection_lost(std::move(d.error())));
        co_return std::move(*d);
    }(shared_from_this());
}

// Counts a datagram once the transport has taken it, which does not mean that the peer received
// it.
std::expected<void, NetError> NetConnection::send_datagram(std::span<const std::uint8_t> bytes) const {
    if (auto sent = m_quic.send_datagram(bytes); !sent)
        return std::unexpected(NetError::quic(sent.error()));
    m_counters->datagrams_sent.fetch_add(1);
    m_counters->app_bytes_sent.fetch_add(bytes.size());
    return {};
}

// Waits for the peer to open a stream and takes a slot for it. A refusal for want of a slot leaves
// the connection open, so the caller can accept again once a BulkStream is gone.
asio::awaitable<std::expected<BulkStream, NetError>> NetConnection::accept_bulk_stream() {
    return [](std::shared_ptr<NetConnection> self) -> asio::awaitable<std::expected<BulkStream, NetError>> {
        auto s = co_await self->m_quic.accept_bi();
        if (!s)
            co_return std::unexpected(NetError::connection_lost(std::move(s.error())));
        const auto& config = self->m_config;
        // Reserves the slot first and checks the previous count, so two concurrent accepts cannot
        // both take the last one. With a maximum of 4, a previous count of 3 passes; a previous
        // count of 4 is undone and reported as 5 over 4.
        std::uint32_t before = self->m_bulk_open->fetch_add(1);
        if (before >= config.max_bulk_streams) {
            self->m_bulk_open->fetch_sub(1);
            s->recv.stop(0);
            co_return std::unexpected(
                NetError::framing(FramingError::record_too_large(std::uint64_t{before} + 1, config.max_bulk_streams)));
        }
        // From here the BulkStream owns the reserved slot, and its destructor gives it back.
        co_return BulkStream(std::move(*s), self->m_bulk_open, self->m_counters, config.bulk_part_cap,
                             config.max_transfer_bytes);
    }(shared_from_this());
}

// Expects a slot that is already counted: it does not add to the counter itself, yet the
// destructor subtracts from it.
BulkStream::BulkStream(BiStream halves, std::shared_ptr<std::atomic<std::uint32_t>> slot,
                       std::shared_ptr<ConnectionCounters> counters, std::uint64_t part_cap,
                       std::uint64_t transfer_cap)
    : m_halves(std::move(halves)), m_slot(std::move(slot)), m_counters(std::move(counters)), m_part_cap(part_cap),
      m_transfer_cap(transfer_cap) {}

// Moving m_slot leaves the source's pointer null, so its destructor releases nothing and the slot
// is given back once.
BulkStream::BulkStream(BulkStream&& o) noexcept
    : m_halves(std::move(o.m_halves)), m_slot(std::move(o.m_slot)), m_counters(std::move(o.m_counters)),
      m_part_cap(o.m_part_cap), m_transfer_cap(o.m_transfer_cap), m_transfer_id(o.m_transfer_id), m_bytes(o.m_bytes),
      m_parts(o.m_parts), m_frame(std::move(o.m_frame)) {}

BulkStream::~BulkStream() {
    if (m_slot)
        m_slot->fetch_sub(1);
}

// Returns true for a verified part, false when the stream ends between frames, and an error
// otherwise. After an error the part may already hold the rejected content and the byte total may
// include it, so the caller should drop both the part and the stream.
asio::awaitable<std::expected<bool, NetError>> BulkStream::next_part_into(quarn_protocol::BaselinePart& part) {
    // The part cap limits the payload, so the frame is allowed its overhead on top. Reading into
    // m_frame lets successive parts reuse one buffer.
    auto frame = co_await read_frame_into(m_halves.recv, m_part_cap + kFrameOverhead, m_frame);
    if (!frame)
        co_return std::unexpected(NetError::framing(frame.error()));
    if (!*frame)
        co_return false;
    m_counters->app_bytes_recv.fetch_add(m_frame.size());
    // Tested after the read, so a stream of exactly kMaxParts parts can still reach its end
    // normally; one more frame is the error.
    if (m_parts >= kMaxParts)
        co_return std::unexpected(NetError::framing(FramingError::too_many_parts(kMaxParts)));
    if (auto decoded = quarn_protocol::decode_baseline_part_frame_into(m_frame, part); !decoded)
        co_return std::unexpected(NetError::framing(FramingError::stream(std::move(decoded.error()))));
    std::uint64_t len = part.payload.size();
    // Needed besides the frame cap, whose allowance for overhead could let a slightly oversized
    // payload through.
    if (len > m_part_cap)
        co_return std::unexpected(NetError::framing(FramingError::declared_too_large(len, m_part_cap)));
    // Saturates instead of wrapping, so a huge total cannot come out small and slip under the
    // transfer cap.
    m_bytes = m_bytes > UINT64_MAX - len ? UINT64_MAX : m_bytes + len;
    if (m_bytes > m_transfer_cap)
        co_return std::unexpected(NetError::framing(FramingError::declared_too_large(m_bytes, m_transfer_cap)));
    // The first part fixes the transfer id, and later parts must repeat it.
    if (!m_transfer_id)
        m_transfer_id = part.transfer_id;
    else if (*m_transfer_id != part.transfer_id)
        co_return std::unexpected(NetError::framing(FramingError::mixed_transfer_ids()));
    // The index must equal the number of parts accepted so far, 0, 1, 2 and so on, which rules out
    // gaps, repeats and reordering.
    if (part.part_index != m_parts)
        co_return std::unexpected(NetError::framing(FramingError::unexpected_part_index(part.part_index, m_parts)));
    // Comes last, so the payload is hashed only after the cheaper checks have passed.
    if (quarn_core::blake3(part.payload) != part.payload_hash)
        co_return std::unexpected(NetError::framing(FramingError::part_hash_mismatch(part.part_index)));
    ++m_parts;
    co_return true;
}

// Wraps next_part_into with a fresh part for each call; an empty optional means the stream has
// ended.
asio::awaitable<std::expected<std::optional<quarn_protocol::BaselinePart>, NetError>> BulkStream::next_part() {
    using Out = std::optional<quarn_protocol::BaselinePart>;
    quarn_protocol::BaselinePart part;
    auto got = co_await next_part_into(part);
    if (!got)
        co_return std::unexpected(std::move(got.error()));
    if (!*got)
        co_return Out{};
    co_return Out(std::move(part));
}

// Gathers parts until the stream ends, so an empty stream gives an empty vector. An error discards
// the parts gathered so far. The part and transfer caps bound how much can pile up.
asio::awaitable<std::expected<std::vector<quarn_protocol::BaselinePart>, NetError>> BulkStream::collect_parts() {
    std::vector<quarn_protocol::BaselinePart> parts;
    for (;;) {
        auto part = co_await next_part();
        if (!part)
            co_return std::unexpected(std::move(part.error()));
        if (!*part)
            co_return parts;
        parts.push_back(std::move(**part));
    }
}

// Expects a completed QUIC handshake. Most failures return without closing the connection, which
// is left to the caller; join does so.
asio::awaitable<std::expected<std::shared_ptr<NetConnection>, NetError>> connect(QuicConnection quic,
                                                                               JoinToken join_token,
                                                                               quarn_protocol::Handshake handshake,
                                                                               NetConfig config) {
    using Result = std::expected<std::shared_ptr<NetConnection>, NetError>;
    auto control = co_await quic.open_bi();
    if (!control)
        co_return std::unexpected(NetError::quic(NetError::QuicConnection::ControlStream{std::move(control.error())}));
    AuthMessage auth{join_token, handshake};
    auto encoded = encode_message(auth);
    if (!encoded)
        co_return std::unexpected(NetError::malformed("encode: " + std::string(quarn_protocol::to_string(encoded.error()))));
    // Checked here so that the error names both sizes before anything is written.
    if (encoded->size() > kJoinMessageCap)
        co_return std::unexpected(NetError::malformed("auth message is " + std::to_string(encoded->size()) +
                                                      " bytes; cap is " + std::to_string(kJoinMessageCap)));
    if (auto w = co_await write_frame(control->send, *encoded, kJoinMessageCap); !w)
        co_return std::unexpected(NetError::framing(w.error()));
    auto frame = co_await read_frame(control->recv, kJoinMessageCap);
    if (!frame)
        co_return std::unexpected(NetError::framing(frame.error()));
    // An empty frame means that the stream ended before a reply began, as opposed to a reply cut
    // off in the middle, which is an error above.
    if (!*frame)
        co_return std::unexpected(NetError::malformed("server closed before reply"));
    BodyReader reader(**frame);
    auto reply = HandshakeReply::decode_body(reader);
    if (!reply)
        co_return std::unexpected(NetError::malformed("decode: " + std::string(quarn_protocol::to_string(reply.error()))));
    if (auto* rej = std::get_if<JoinRejection>(&reply->value))
        co_return std::unexpected(NetError::rejected(*rej));
    auto& accepted = std::get<HandshakeReply::Accepted>(reply->value);
    // The server's handshake must be valid in itself before its fields are compared with ours.
    if (auto v = into_rejection(accepted.handshake.validate()); !v)
        co_return std::unexpected(v.error());
    // The reply must name the same session twice, with low 32 bits that are not all zero, and echo
    // our limits unchanged. Session id 0x100000000 is refused although it is not zero.
    if (accepted.session_id != accepted.handshake.session_id || (accepted.session_id & 0xffffffffu) == 0 ||
        accepted.handshake.limits != handshake.limits)
        co_return std::unexpected(NetError::malformed(ConnectError::inconsistent_session()));
    if (auto c = into_rejection(quarn_protocol::Handshake::check_compatible(handshake, accepted.handshake)); !c)
        co_return std::unexpected(c.error());
    // The connection works with these lowered caps, not with the config the caller passed in.
    auto negotiated = config.with_negotiated_limits(accepted.handshake.limits);
    if (!negotiated) {
        control->send.finish();
        control->recv.stop(0);
        co_return std::unexpected(negotiated.error());
    }
    // An empty size means the peer takes no datagrams, and a session cannot run without them.
    if (!quic.max_datagram_size()) {
        control->send.finish();
        control->recv.stop(0);
        quic.close(kCloseNormal, "");
        co_return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::NoPeerDatagrams));
    }
    // quic and control are moved only now, after the last check, because the failure paths above
    // still use them.
    auto joined = std::make_shared<NetConnection>(std::move(*negotiated), std::move(quic), std::move(*control),
                                                  accepted.session_id, accepted.opaque_id);
    // Set before the connection is handed out, so a caller never sees it without the server's
    // clock.
    joined->set_day_clock(accepted.handshake.day_clock);
    co_return Result(std::move(joined));
}

// Runs connection set-up, QUIC handshake and join exchange under one time budget. The endpoint is
// held by reference and must outlive the awaited call.
asio::awaitable<std::expected<std::shared_ptr<NetConnection>, NetError>> join(
    ClientEndpoint& endpoint, asio::ip::udp::endpoint server, JoinToken join_token,
    quarn_protocol::Handshake handshake, NetConfig config) {
    using Result = std::expected<std::shared_ptr<NetConnection>, NetError>;
    // The budget starts here, so time spent reaching the strand and starting the connection counts
    // against it.
    auto start = Clock::now();
    auto timeout = config.handshake_timeout;
    Clock::time_point deadline;
    // An enormous budget that overflows the clock waits 30 years instead.
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start) <= timeout)
        deadline = start + std::chrono::seconds(946080000);
    else
        deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
    // The whole exchange runs on the endpoint's strand, which its connections share: starting the
    // connection and each step that waits for the transport go on there without a hop, and the join
    // message leaves with the handshake's last flight. The deadline is kept by the connection's own
    // timer, which closes the connection when it passes, so every wait of the exchange ends with it;
    // a select around the exchange would launch, cancel and join a branch of its own on every join.
    auto whole = [](ClientEndpoint& endpoint, asio::ip::udp::endpoint server, JoinToken t, quarn_protocol::Handshake h,
                    NetConfig c, Clock::time_point deadline) -> asio::awaitable<Result> {
        auto quic = co_await endpoint.connect(server);
        if (!quic)
            co_return std::unexpected(quic.error());
        auto& core = *quic->core();
        // The core takes an absolute time, in nanoseconds on the steady clock, not a remaining
        // duration.
        core.start_deadline(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count()));
        // Ends the deadline however the exchange ends, a cancellation included.
        struct Settle {
            detail::ConnCore& core;
            bool passed = false;
            ~Settle() { end(); }
            // Runs twice on the normal path, below and again in the destructor. end_deadline comes
            // first in the expression so that it is called each time, and the or keeps an earlier
            // true from being overwritten.
            void end() { passed = core.end_deadline() || passed; }
        } settle{core};
        // The config is copied in, not moved, because its timeout is still needed for the error
        // below. connect likewise gets a copy of the QUIC handle, so this coroutine can still
        // close the connection afterwards.
        auto result = co_await [](QuicConnection& q, JoinToken t, quarn_protocol::Handshake h,
                                  NetConfig c) -> asio::awaitable<Result> {
            auto hs = co_await q.handshake();
            if (!hs)
                co_return std::unexpected(NetError::quic(NetError::QuicConnection::Handshake{std::move(hs.error())}));
            co_return co_await connect(q, std::move(t), std::move(h), std::move(c));
        }(*quic, std::move(t), std::move(h), c);
        // The timer must be ended before the result is judged. If it fired, the connection is
        // already closed, so a timeout is reported whatever the exchange returned.
        settle.end();
        if (settle.passed)
            co_return std::unexpected(NetError::timed_out(c.handshake_timeout));
        // Closes after a failed exchange unless a close reason exists already, which keeps a
        // reason given by the peer or by connect.
        if (!result && quic->close_reason() == std::nullopt)
            quic->close(kCloseNormal, "");
        co_return result;
    };
    co_return co_await async::spawn_on(endpoint.strand(),
                                       whole(endpoint, server, join_token, std::move(handshake), config, deadline));
}

} // namespace quarn_net
