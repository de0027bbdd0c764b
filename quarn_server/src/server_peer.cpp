#include <quarn_server/server_peer.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>

#include <quarn_core/log.hpp>
#include <quarn_net/async.hpp>
#include <quarn_net/framing.hpp>

namespace quarn_server {

using namespace quarn_net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPeerLog = "quarn_server::peer";
// Bytes of an InnerRecord envelope before its record: kind, sequence, length.
constexpr std::uint64_t kEnvelopeOverhead = 13;
// Frames queued for the control stream are handed to the transport in writes of about this many
// bytes: one wait on the stream per batch instead of one per record.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;

// A datagram is an 8-byte sequence and a record whose header holds the schema (u16) and the kind
// (u16, little-endian).
bool carries_kind(std::span<const std::uint8_t> datagram, std::uint16_t kind) {
    return datagram.size() >= 12 && (datagram[10] | (datagram[11] << 8)) == kind;
}

asio::awaitable<void> wait_closed_for(QuicConnection conn, std::chrono::milliseconds limit) {
    auto closed = [](QuicConnection c) -> asio::awaitable<int> {
        co_await c.closed();
        co_return 0;
    };
    (void)co_await async::select_until(Clock::now() + limit, closed(std::move(conn)));
}

} // namespace

std::string SendError::message() const {
    struct Text {
        std::string operator()(const Closed& e) const { return "peer closed: " + e.reason; }
        std::string operator()(const Encode& e) const { return "record not sent: " + e.error.message(); }
        std::string operator()(const Datagram& e) const { return "datagram not sent: " + e.text; }
    };
    return std::visit(Text{}, value);
}

/// The queue every frame of the peer waits in: control frames, goodbyes and bulk opens in call
/// order, with the bytes it holds (bulk frames waiting on their own streams count too).
struct OutItem {
    enum class Kind : std::uint8_t { Frame, Goodbye, OpenBulk };
    Kind kind = Kind::Frame;
    std::vector<std::uint8_t> payload;
    std::string reason;
    std::shared_ptr<BulkSend::State> bulk;
};

struct BulkSend::State {
    // First, so it goes last: the stream below may be let go of after the runtime stopped.
    std::shared_ptr<void> io_alive;
    std::weak_ptr<ServerPeer::Impl> peer;
    BiStream stream;
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> frames;
    bool finish_queued = false;
    bool opened = false;
    bool failed = false;
    bool ended = false;
    async::Notifier changed;
    mutable std::condition_variable cv;
};

struct ServerPeer::Impl : std::enable_shared_from_this<ServerPeer::Impl> {
    // First, so it goes last: a peer handle may outlive the runtime, and the connection and streams
    // below post their release to it.
    std::shared_ptr<void> io_alive;
    asio::any_io_executor io;
    std::shared_ptr<RuntimeGate> gate;
    QuicConnection conn;
    BiStream control;
    AuthMessage auth;
    std::uint64_t session_id = 0;
    PeerLimits limits;
    asio::ip::udp::endpoint remote;
    std::uint64_t record_cap = 0;
    std::uint64_t read_cap = 0;

    // Outgoing; `out_mutex` also orders sequence numbers with the queue.
    std::mutex out_mutex;
    std::deque<OutItem> outbox;
    std::size_t backlog = 0;
    std::size_t backlog_peak = 0;
    std::size_t bulk_backlog = 0;
    std::uint64_t next_seq = 1;
    std::uint64_t next_heartbeat = 1;
    async::Notifier out_ready;

    // Incoming.
    mutable std::mutex in_mutex;
    mutable std::condition_variable in_cv;
    std::deque<ControlEnvelope> envelopes;
    std::deque<std::vector<std::uint8_t>> datagrams;
    bool control_finished = false;
    bool datagrams_ended = false;
    std::atomic<bool> paused{false};
    std::atomic<bool> probes{true};
    async::Notifier resumed;

    // Closing: the server's own reason when it closed the peer, else the transport's text.
    mutable std::mutex close_mutex;
    mutable std::condition_variable close_cv;
    std::optional<std::string> own_reason;
    std::optional<std::string> close_text;
    std::atomic<bool> is_closed{false};

    std::atomic<std::uint64_t> envelopes_sent{0};
    std::atomic<std::uint64_t> envelopes_received{0};
    std::atomic<std::uint64_t> envelopes_undecodable{0};
    std::atomic<std::uint64_t> datagrams_sent{0};
    std::atomic<std::uint64_t> datagrams_received{0};
    std::atomic<std::uint64_t> datagrams_dropped{0};
    std::atomic<std::uint64_t> datagrams_ignored{0};

    std::optional<std::string> reason() const {
        std::lock_guard lock(close_mutex);
        if (own_reason)
            return own_reason;
        return close_text;
    }

    SendError closed_error() const { return SendError{SendError::Closed{reason().value_or("closed")}}; }

    /// Closes with the server's own reason (the first one given stands) and logs it: a drop for
    /// a bound the client broke at info, a close the caller asked for at debug.
    void drop(std::uint64_t code, std::string reason, bool asked = false) {
        {
            std::lock_guard lock(close_mutex);
            if (own_reason || close_text)
                return;
            own_reason = reason;
        }
        if (asked)
            QUARN_LOG_DEBUG(kPeerLog, "peer closed", quarn_core::log::kv("session", session_id),
                            quarn_core::log::kv("reason", reason));
        else
            QUARN_LOG_INFO(kPeerLog, "peer dropped", quarn_core::log::kv("session", session_id),
                           quarn_core::log::kv("reason", reason));
        conn.close(code, reason);
        mark_closed();
    }

    void mark_closed() {
        is_closed = true;
        {
            std::lock_guard lock(close_mutex);
        }
        close_cv.notify_all();
        {
            std::lock_guard lock(in_mutex);
        }
        in_cv.notify_all();
        out_ready.notify_all();
    }

    /// Queues one item of `bytes` bytes (control or bulk); past the cap the peer is dropped
    /// instead.
    std::expected<void, SendError> enqueue(OutItem item, std::size_t bytes, bool bulk = false) {
        {
            std::lock_guard lock(out_mutex);
            if (is_closed)
                return std::unexpected(closed_error());
            if (bulk ? reserve_bulk_locked(bytes) : reserve_locked(bytes)) {
                outbox.push_back(std::move(item));
                out_ready.notify_all();
                return {};
            }
        }
        drop_over(bulk);
        return std::unexpected(closed_error());
    }

    bool reserve_locked(std::size_t bytes) {
        if (backlog + bytes > limits.send_backlog_bytes)
            return false;
        backlog += bytes;
        backlog_peak = std::max(backlog_peak, backlog);
        return true;
    }

    bool reserve_bulk_locked(std::size_t bytes) {
        if (bulk_backlog + bytes > limits.bulk_backlog_bytes)
            return false;
        bulk_backlog += bytes;
        return true;
    }

    void drop_over(bool bulk) {
        if (bulk)
            drop(1, fmt::format("bulk backlog over {} bytes", limits.bulk_backlog_bytes));
        else
            drop(1, fmt::format("send backlog over {} bytes", limits.send_backlog_bytes));
    }

    void release_bulk(std::size_t bytes) {
        std::lock_guard lock(out_mutex);
        bulk_backlog -= std::min(bulk_backlog, bytes);
    }

    void release_backlog(std::size_t bytes) {
        std::lock_guard lock(out_mutex);
        backlog -= std::min(backlog, bytes);
    }

    std::expected<void, SendError> send_envelope(const ControlEnvelope& envelope) {
        auto bytes = envelope.encode(record_cap);
        if (!bytes)
            return std::unexpected(SendError{SendError::Encode{bytes.error()}});
        const std::size_t n = bytes->size();
        return enqueue(OutItem{OutItem::Kind::Frame, std::move(*bytes), {}, {}}, n);
    }

    std::expected<void, SendError> send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq) {
        // The sequence is taken with the queue's lock so records go out in sequence order.
        std::unique_lock lock(out_mutex);
        const std::uint64_t s = seq ? *seq : next_seq;
        auto bytes = ControlEnvelope{ControlEnvelope::InnerRecord{s, std::move(record)}}.encode(record_cap);
        if (!bytes)
            return std::unexpected(SendError{SendError::Encode{bytes.error()}});
        if (is_closed)
            return std::unexpected(closed_error());
        if (!reserve_locked(bytes->size())) {
            lock.unlock();
            drop_over(false);
            return std::unexpected(closed_error());
        }
        if (!seq)
            ++next_seq;
        outbox.push_back(OutItem{OutItem::Kind::Frame, std::move(*bytes), {}, {}});
        out_ready.notify_all();
        return {};
    }

    std::expected<void, SendError> send_heartbeat() {
        std::unique_lock lock(out_mutex);
        if (is_closed)
            return std::unexpected(closed_error());
        auto bytes = encode_heartbeat(next_heartbeat++);
        if (!reserve_locked(bytes.size())) {
            lock.unlock();
            drop_over(false);
            return std::unexpected(closed_error());
        }
        outbox.push_back(OutItem{OutItem::Kind::Frame, std::move(bytes), {}, {}});
        out_ready.notify_all();
        return {};
    }

    // Takes the next run of frames (up to a batch) or the next special item.
    bool take(std::vector<OutItem>& out) {
        std::lock_guard lock(out_mutex);
        if (outbox.empty())
            return false;
        std::size_t bytes = 0;
        while (!outbox.empty()) {
            OutItem& front = outbox.front();
            if (front.kind != OutItem::Kind::Frame) {
                if (out.empty()) {
                    out.push_back(std::move(front));
                    outbox.pop_front();
                }
                break;
            }
            if (!out.empty() && bytes + front.payload.size() > kWriteBatchBytes)
                break;
            bytes += front.payload.size();
            out.push_back(std::move(front));
            outbox.pop_front();
        }
        return true;
    }

    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        std::vector<OutItem> items;
        std::vector<std::uint8_t> batch;
        for (;;) {
            auto g = out_ready.generation();
            items.clear();
            if (!take(items)) {
                if (is_closed)
                    break;
                co_await out_ready.wait(g);
                continue;
            }
            if (is_closed)
                break;
            if (items.front().kind == OutItem::Kind::Frame) {
                batch.clear();
                std::size_t payload_bytes = 0;
                for (const OutItem& item : items) {
                    const auto n = static_cast<std::uint32_t>(item.payload.size());
                    for (int i = 0; i < 4; ++i)
                        batch.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
                    batch.insert(batch.end(), item.payload.begin(), item.payload.end());
                    payload_bytes += item.payload.size();
                }
                auto written = co_await control.send.write_all(std::move(batch));
                batch = {};
                release_backlog(payload_bytes);
                if (!written)
                    break;
                envelopes_sent.fetch_add(items.size(), std::memory_order_relaxed);
            } else if (items.front().kind == OutItem::Kind::Goodbye) {
                const std::string reason = items.front().reason;
                auto bytes = ControlEnvelope{ControlEnvelope::Goodbye{reason}}.encode(record_cap);
                if (bytes)
                    (void)co_await write_frame_owned(control.send, std::move(*bytes), read_cap);
                // The client closes once it has read the goodbye; close anyway when it does not.
                co_await wait_closed_for(conn, limits.goodbye_grace);
                {
                    std::lock_guard lock(close_mutex);
                    if (!own_reason && !close_text)
                        own_reason = reason;
                }
                conn.close(0, reason);
                mark_closed();
                break;
            } else {
                co_await open_bulk_stream(items.front().bulk);
            }
        }
        // Nothing queued is sent any more: its bytes no longer count.
        std::lock_guard lock(out_mutex);
        outbox.clear();
        backlog = 0;
    }

    asio::awaitable<void> open_bulk_stream(std::shared_ptr<BulkSend::State> b) {
        auto s = co_await conn.open_bi();
        if (!s) {
            {
                std::lock_guard lock(b->mutex);
                b->failed = true;
            }
            b->cv.notify_all();
            b->changed.notify_all();
            discard_bulk(*b);
            co_return;
        }
        b->stream = std::move(*s);
        // The first frame goes out at once so the client sees the stream open.
        std::optional<std::vector<std::uint8_t>> first;
        {
            std::lock_guard lock(b->mutex);
            if (!b->frames.empty()) {
                first = std::move(b->frames.front());
                b->frames.pop_front();
            }
        }
        if (first) {
            const std::size_t n = first->size();
            (void)co_await b->stream.send.write_all(frame_bytes(*first));
            release_bulk(n);
        }
        {
            std::lock_guard lock(b->mutex);
            b->opened = true;
        }
        b->cv.notify_all();
        asio::co_spawn(io, bulk_writer(b), asio::detached);
        asio::co_spawn(io, bulk_watcher(b), asio::detached);
    }

    asio::awaitable<void> bulk_writer(std::shared_ptr<BulkSend::State> b) {
        auto self = shared_from_this();
        for (;;) {
            auto g = b->changed.generation();
            std::optional<std::vector<std::uint8_t>> next;
            bool finish = false;
            bool ended = false;
            {
                std::lock_guard lock(b->mutex);
                ended = b->ended;
                if (!b->frames.empty()) {
                    next = std::move(b->frames.front());
                    b->frames.pop_front();
                } else {
                    finish = b->finish_queued;
                }
            }
            if (next) {
                const std::size_t n = next->size();
                auto written = co_await write_frame_owned(b->stream.send, std::move(*next), UINT32_MAX);
                release_bulk(n);
                if (!written)
                    break;
                continue;
            }
            if (finish) {
                b->stream.send.finish();
                co_return;
            }
            if (ended || is_closed)
                break;
            co_await b->changed.wait(g);
        }
        discard_bulk(*b);
    }

    /// Frames that will not be sent any more no longer count against the backlog.
    void discard_bulk(BulkSend::State& b) {
        std::size_t queued = 0;
        {
            std::lock_guard lock(b.mutex);
            for (const auto& f : b.frames)
                queued += f.size();
            b.frames.clear();
        }
        release_bulk(queued);
    }

    asio::awaitable<void> bulk_watcher(std::shared_ptr<BulkSend::State> b) {
        std::uint8_t sink[64];
        for (;;) {
            auto n = co_await b->stream.recv.read_some(sink);
            if (!n || *n == 0)
                break;
        }
        {
            std::lock_guard lock(b->mutex);
            b->ended = true;
        }
        b->cv.notify_all();
        b->changed.notify_all();
    }

    asio::awaitable<void> reader() {
        auto self = shared_from_this();
        std::vector<std::uint8_t> frame;
        for (;;) {
            for (;;) {
                auto g = resumed.generation();
                if (!paused.load())
                    break;
                co_await resumed.wait(g);
            }
            auto more = co_await read_frame_into(control.recv, read_cap, frame);
            if (!more) {
                // A transport failure is the connection's own close; anything else is the
                // client breaking the framing.
                if (!std::holds_alternative<FramingError::Stream>(more.error().value))
                    drop(1, "control stream: " + more.error().message());
                break;
            }
            if (!*more)
                break;
            auto env = ControlEnvelope::decode(frame, record_cap_in());
            if (!env) {
                envelopes_undecodable.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&env->value)) {
                if (auto* probe = std::get_if<quarn_protocol::ControlProbe>(&inner->record);
                    probe && !probe->reply && probes.load()) {
                    quarn_protocol::ControlProbe answer = *probe;
                    answer.reply = true;
                    (void)send_record(answer, std::nullopt);
                }
            }
            envelopes_received.fetch_add(1, std::memory_order_relaxed);
            bool over = false;
            {
                std::lock_guard lock(in_mutex);
                if (envelopes.size() >= limits.inbound_envelopes)
                    over = true;
                else
                    envelopes.push_back(std::move(*env));
            }
            if (over) {
                drop(1, fmt::format("more than {} control envelopes unread", limits.inbound_envelopes));
                break;
            }
            in_cv.notify_all();
        }
        {
            std::lock_guard lock(in_mutex);
            control_finished = true;
        }
        in_cv.notify_all();
    }

    std::uint64_t record_cap_in() const { return auth.handshake.limits.max_control_record; }

    asio::awaitable<void> datagram_reader() {
        auto self = shared_from_this();
        for (;;) {
            auto d = co_await conn.read_datagram();
            if (!d)
                break;
            datagrams_received.fetch_add(1, std::memory_order_relaxed);
            if (limits.datagram_kind && !carries_kind(*d, *limits.datagram_kind)) {
                datagrams_ignored.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            {
                std::lock_guard lock(in_mutex);
                // The newest datagrams are the ones worth keeping: an input frame replaces what
                // it follows, a late one only repeats it.
                while (datagrams.size() >= std::max<std::size_t>(limits.inbound_datagrams, 1)) {
                    datagrams.pop_front();
                    datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
                }
                datagrams.push_back(std::move(*d));
            }
            in_cv.notify_all();
        }
        {
            std::lock_guard lock(in_mutex);
            datagrams_ended = true;
        }
        in_cv.notify_all();
    }

    asio::awaitable<void> close_watcher() {
        auto self = shared_from_this();
        co_await conn.closed();
        {
            std::lock_guard lock(close_mutex);
            close_text = conn.close_reason();
            if (!close_text)
                close_text = "closed";
        }
        mark_closed();
    }

    asio::awaitable<void> heartbeats(std::chrono::milliseconds interval) {
        auto self = shared_from_this();
        asio::steady_timer timer(io);
        while (!is_closed) {
            timer.expires_after(interval);
            auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec || is_closed)
                break;
            (void)send_heartbeat();
        }
    }
};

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
    impl->record_cap = limits.record_cap.value_or(impl->auth.handshake.limits.max_control_record);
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
    std::shared_lock lock(const_cast<RuntimeGate&>(gate).mutex);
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
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    return m_impl->send_record(std::move(record), seq);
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
    const std::size_t n = payload.size();
    return m_impl->enqueue(OutItem{OutItem::Kind::Frame, std::move(payload), {}, {}}, n);
}

std::expected<void, SendError> ServerPeer::send_datagram(std::span<const std::uint8_t> bytes) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    if (m_impl->is_closed)
        return std::unexpected(m_impl->closed_error());
    auto sent = m_impl->conn.send_datagram(bytes);
    if (!sent)
        return std::unexpected(SendError{SendError::Datagram{sent.error().message()}});
    m_impl->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
    return {};
}

std::expected<BulkSend, SendError> ServerPeer::open_bulk(std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    auto live = enter(*m_impl->gate);
    if (!live)
        return std::unexpected(stopped());
    auto state = std::make_shared<BulkSend::State>();
    state->io_alive = m_impl->io_alive;
    state->peer = m_impl;
    std::size_t bytes = 0;
    for (auto& f : frames) {
        bytes += f.size();
        state->frames.push_back(std::move(f));
    }
    state->finish_queued = finish;
    if (auto queued = m_impl->enqueue(OutItem{OutItem::Kind::OpenBulk, {}, {}, state}, bytes, true); !queued)
        return std::unexpected(queued.error());
    return BulkSend(state);
}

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
    if (!m_impl->in_cv.wait_for(lock, limit, [&] { return !m_impl->envelopes.empty() || m_impl->control_finished; }))
        return std::nullopt;
    if (m_impl->envelopes.empty())
        return std::nullopt;
    auto e = std::move(m_impl->envelopes.front());
    m_impl->envelopes.pop_front();
    return e;
}

std::optional<std::vector<std::uint8_t>> ServerPeer::next_datagram(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->in_mutex);
    if (!m_impl->in_cv.wait_for(lock, limit, [&] { return !m_impl->datagrams.empty() || m_impl->datagrams_ended; }))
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
    m_impl->paused = paused;
    m_impl->resumed.notify_all();
}

void ServerPeer::answer_probes(bool answer) { m_impl->probes = answer; }

bool ServerPeer::closed() const { return m_impl->is_closed.load() || !m_impl->gate->alive.load(); }

std::optional<std::string> ServerPeer::close_reason() const {
    if (auto reason = m_impl->reason())
        return reason;
    if (!m_impl->gate->alive.load())
        return std::string(kStopped);
    return std::nullopt;
}

std::optional<std::string> ServerPeer::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->close_mutex);
    m_impl->close_cv.wait_for(lock, limit, [&] { return m_impl->is_closed.load() || !m_impl->gate->alive.load(); });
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
        std::lock_guard lock(peer->out_mutex);
        if (peer->is_closed)
            return std::unexpected(peer->closed_error());
        if (peer->reserve_bulk_locked(bytes)) {
            std::lock_guard bulk(m_state->mutex);
            for (auto& f : frames)
                m_state->frames.push_back(std::move(f));
            m_state->finish_queued = m_state->finish_queued || finish;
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

void BulkSend::finish() { (void)send({}, true); }

bool BulkSend::wait_open(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    m_state->cv.wait_for(lock, limit, [&] { return m_state->opened || m_state->failed; });
    return m_state->opened;
}

bool BulkSend::wait_refused(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, limit, [&] { return m_state->ended; });
}

} // namespace quarn_server
