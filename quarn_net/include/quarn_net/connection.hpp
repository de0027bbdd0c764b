#pragma once
// The joined connection: the join exchange on the client-opened control stream, the control
// channel (sequenced records, heartbeats, goodbye, liveness), datagrams and bulk streams.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_net/async.hpp>
#include <quarn_net/config.hpp>
#include <quarn_net/control_envelope.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/framing.hpp>
#include <quarn_net/join_messages.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/input_records.hpp>

namespace quarn_net {

/// The content of one datagram.
using Datagram = std::variant<quarn_protocol::InputFrame, quarn_protocol::MotionSnapshot>;

/// Decodes the record of one datagram (its 8-byte sequence already removed). Errors: Framing
/// EndedMidFrame (under 4 bytes), QuicConnection "datagram carried non-datagram tag {n}", Framing
/// Stream with the record decoder's text.
std::expected<Datagram, NetError> decode_datagram(std::span<const std::uint8_t> bytes);

/// The outcome of one heartbeat write raced against its deadline.
struct HeartbeatWrite {
    enum class Kind : std::uint8_t { Written, Failed, TimedOut };
    Kind kind = Kind::Written;
    FramingError error;
};

/// The outcome of racing one heartbeat write (bounded by its deadline) against the liveness stop
/// signal: whichever side finished first.
struct HeartbeatRaceOutcome {
    /// The write finished in time: its own result.
    struct Written {
        std::expected<void, NetError> result;
    };
    /// The deadline passed before the write finished.
    struct WriteDeadline {
        friend bool operator==(WriteDeadline, WriteDeadline) = default;
    };
    /// The stop signal changed; `owner_alive` is false when its sender is gone.
    struct Stopped {
        bool owner_alive = true;
        friend bool operator==(Stopped, Stopped) = default;
    };
    std::variant<Written, WriteDeadline, Stopped> value;
};

class BulkStream;
class NetConnection;

/// Races `NetConnection::write_heartbeat` (bounded by `deadline`) against a change of `stop`,
/// the branches started in a random order; the first outcome wins and the other is cancelled
/// (an abandoned write releases the send lock).
asio::awaitable<HeartbeatRaceOutcome> heartbeat_write_with_deadline(NetConnection& conn,
                                                                    std::vector<std::uint8_t> encoded,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    async::WatchReceiver<bool>& stop);

/// The control stream's receive half with the sequence of the peer's last heartbeat, read by the
/// one control reader under its lock.
struct ControlReceiveHalf {
    RecvStream stream;
    std::uint64_t last_heartbeat_seq = 0;
};

/// The joined connection, shared by the session and its tasks. Its asynchronous operations keep
/// the connection alive until they end, so a task spawned on one may outlive every other owner.
class NetConnection : public std::enable_shared_from_this<NetConnection> {
public:
    using Clock = std::chrono::steady_clock;

    NetConnection(NetConfig config, QuicConnection quic, BiStream control, std::uint64_t session_id,
                  std::optional<std::array<std::uint8_t, 16>> opaque_id);

    const NetConfig& config() const { return m_config; }
    const QuicConnection& quic() const { return m_quic; }
    std::uint64_t session_id() const { return m_session_id; }
    const std::optional<std::array<std::uint8_t, 16>>& opaque_id() const { return m_opaque_id; }
    /// The world's day clock from the server's join reply.
    const quarn_core::DayClock& day_clock() const { return m_day_clock; }
    void set_day_clock(const quarn_core::DayClock& clock) { m_day_clock = clock; }
    /// The size limit of one control frame (the negotiated control record limit).
    std::uint64_t control_record_cap() const { return m_config.control_record_cap; }
    /// The negotiated datagram limit in bytes.
    std::uint64_t datagram_limit() const { return m_config.datagram_cap; }

    // --- Control channel -------------------------------------------------------------------
    /// The control stream's receive half, for the one control reader.
    async::Guarded<ControlReceiveHalf>& control_recv() { return m_control_recv; }
    /// The windows for control records (0) and motion datagrams (256), each behind its mutex.
    async::Guarded<SequenceWindow>& control_window() { return m_control_window; }
    async::Guarded<SequenceWindow>& datagram_window() { return m_datagram_window; }
    /// When a datagram was last admitted (set by the datagram reader); the creation time at first.
    async::Guarded<Clock::time_point>& last_received() { return m_last_received; }
    /// When a control envelope was last decoded (set by the control reader, read by liveness for
    /// the idle time-out); the creation time at first.
    async::Guarded<Clock::time_point>& last_control_received() { return m_last_control_received; }
    void set_goodbye_reason(std::string reason);
    std::optional<std::string> goodbye_reason() const;
    /// The next control sequence to send (starts at 1; 2^64-1 means exhausted).
    std::atomic<std::uint64_t>& control_sequence() { return m_next_seq; }

    /// Sends one record as an InnerRecord under the send lock; returns the sequence it carried.
    /// Errors: QuicConnection "control sequence exhausted"; Framing (Stream with the envelope
    /// error's text, RecordTooLarge, or the write's error).
    asio::awaitable<std::expected<std::uint64_t, NetError>> send_control_record(quarn_protocol::ControlRecord record);
    /// Sends a Goodbye, finishes the control send stream and waits up to 2 s for the peer.
    /// Errors: Framing (reason over 512 bytes, write failure).
    asio::awaitable<std::expected<void, NetError>> send_goodbye(std::string reason);
    /// Writes one encoded heartbeat frame under the send lock, racing `deadline`.
    asio::awaitable<HeartbeatWrite> write_heartbeat(std::vector<std::uint8_t> encoded,
                                                    std::chrono::steady_clock::time_point deadline);
    /// True while a control write waits that only more credit from the peer can release; the
    /// waiting writer holds the send lock, so every later control write waits behind it.
    asio::awaitable<bool> control_write_stalled() { return m_control_send.write_stalled(); }
    /// The liveness task: heartbeats every `heartbeat_interval`, closes with code 1 after
    /// `idle_timeout` without incoming control traffic; ends when `stop` turns true, its owner is
    /// gone, or the connection closes.
    asio::awaitable<void> run_liveness(async::WatchReceiver<bool> stop);
    /// Returns once the connection has closed.
    asio::awaitable<void> closed() const { return m_quic.closed(); }

    // --- Datagrams and accessors -----------------------------------------------------------
    /// The next received datagram; error: the connection error's text.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, QuicError>> read_datagram() const {
        return m_quic.read_datagram();
    }
    /// The next received datagram; ConnectionLost once the connection has closed.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> next_datagram() const;
    /// Sends one datagram unreliably (the caller checked its size against the smaller of the
    /// transport's maximum and `datagram_limit`); counts it as sent. Errors: QuicConnection when
    /// the connection is closed, the peer takes no datagrams or the datagram is empty or too large.
    std::expected<void, NetError> send_datagram(std::span<const std::uint8_t> bytes) const;
    /// Closes with code 0 and `reason`.
    void close(std::string_view reason) const { m_quic.close(kCloseNormal, reason); }
    void close_with(std::uint64_t code, std::string_view reason) const { m_quic.close(code, reason); }
    std::optional<std::string> close_reason_text() const { return m_quic.close_reason(); }
    bool is_open() const { return !m_quic.close_reason().has_value(); }
    ConnectionCountersSnapshot path_stats() const { return m_counters->snapshot(); }
    const std::shared_ptr<ConnectionCounters>& counters() const { return m_counters; }
    /// The connection's current round-trip time; zero while unknown.
    std::chrono::nanoseconds rtt() const { return m_quic.rtt(); }

    // --- Bulk streams ----------------------------------------------------------------------
    /// The next server-opened stream as a bulk stream. Errors: ConnectionLost; Framing
    /// RecordTooLarge (open count + 1, max_bulk_streams) when every slot is taken (the stream is
    /// dropped; later ones are accepted as slots free).
    asio::awaitable<std::expected<BulkStream, NetError>> accept_bulk_stream();
    std::uint32_t open_bulk_streams() const { return m_bulk_open->load(); }

private:
    NetConfig m_config;
    QuicConnection m_quic;
    SendStream m_control_send;
    async::AsyncMutex m_send_lock;
    async::Guarded<ControlReceiveHalf> m_control_recv;
    std::atomic<std::uint64_t> m_next_seq{1};
    async::Guarded<SequenceWindow> m_control_window{SequenceWindow(0)};
    async::Guarded<SequenceWindow> m_datagram_window{SequenceWindow(256)};
    async::Guarded<Clock::time_point> m_last_received;
    async::Guarded<Clock::time_point> m_last_control_received;
    std::shared_ptr<std::atomic<std::uint32_t>> m_bulk_open = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<ConnectionCounters> m_counters = std::make_shared<ConnectionCounters>();
    std::uint64_t m_session_id;
    std::optional<std::array<std::uint8_t, 16>> m_opaque_id;
    quarn_core::DayClock m_day_clock{};
    mutable std::mutex m_goodbye_mutex;
    std::optional<std::string> m_goodbye;
    // Initialised as the join leaves them; nothing in the transport reads them.
    std::uint64_t m_reserved_value = 72000;
    std::uint8_t m_joined_flag = 1;
};

/// One accepted bulk stream and the state of the transfer read from it. Dropping it frees its slot.
class BulkStream {
public:
    /// An empty stream that holds no slot.
    BulkStream() = default;
    BulkStream(BiStream halves, std::shared_ptr<std::atomic<std::uint32_t>> slot,
               std::shared_ptr<ConnectionCounters> counters, std::uint64_t part_cap, std::uint64_t transfer_cap);
    BulkStream(BulkStream&& o) noexcept;
    BulkStream& operator=(BulkStream&&) = delete;
    ~BulkStream();

    static constexpr std::uint32_t kMaxParts = 4096;
    static constexpr std::uint64_t kFrameOverhead = 61;

    /// The next part with its index, transfer id, caps and hash checked; none at the clean end.
    /// Errors (Framing): the frame read's, TooManyParts, Stream (decoder text), DeclaredTooLarge
    /// (part or transfer cap), MixedTransferIds, UnexpectedPartIndex, PartHashMismatch.
    asio::awaitable<std::expected<std::optional<quarn_protocol::BaselinePart>, NetError>> next_part();
    /// `next_part` into `part`, whose payload keeps its capacity, as the stream keeps its frame
    /// buffer: a reader that passes the same part each time copies each payload once and takes no
    /// fresh memory per part. True with a part, false at the clean end; same errors (`part` is
    /// unspecified after one).
    asio::awaitable<std::expected<bool, NetError>> next_part_into(quarn_protocol::BaselinePart& part);
    /// Every part until the stream finishes, in order, or the first error of `next_part`.
    asio::awaitable<std::expected<std::vector<quarn_protocol::BaselinePart>, NetError>> collect_parts();

    /// Replaces the cap on the running byte total (a transfer that announced a larger one).
    void set_transfer_cap(std::uint64_t cap) { m_transfer_cap = cap; }
    std::uint64_t transfer_cap() const { return m_transfer_cap; }

    std::uint64_t bytes_so_far() const { return m_bytes; }
    std::uint32_t parts_so_far() const { return m_parts; }

private:
    BiStream m_halves;
    std::shared_ptr<std::atomic<std::uint32_t>> m_slot;
    std::shared_ptr<ConnectionCounters> m_counters;
    std::uint64_t m_part_cap = 0;
    std::uint64_t m_transfer_cap = 0;
    std::optional<std::uint64_t> m_transfer_id;
    std::uint64_t m_bytes = 0;
    std::uint32_t m_parts = 0;
    std::vector<std::uint8_t> m_frame;  ///< the last frame read, its room kept for the next
};

/// The join on an established QUIC connection: opens the control stream, sends the AuthMessage,
/// reads and checks the HandshakeReply. Sets no timer (see `join`).
/// Errors: QuicConnection ("control stream: ..", "transport limits must be non-zero", "peer does
/// not support QUIC datagrams; motion/input channel unavailable"), Framing, Rejected (the
/// server's rejection, or MalformedAuthentication / IncompatibleHandshake from the checks).
asio::awaitable<std::expected<std::shared_ptr<NetConnection>, NetError>> connect(QuicConnection quic,
                                                                               JoinToken join_token,
                                                                               quarn_protocol::Handshake handshake,
                                                                               NetConfig config);

/// Starts the QUIC connection on `endpoint`, waits for its handshake and runs `connect`, all
/// within `config.handshake_timeout` from the start. Errors: those of `connect`,
/// QuicConnection "quic handshake: ..", TimedOut(handshake_timeout).
asio::awaitable<std::expected<std::shared_ptr<NetConnection>, NetError>> join(
    ClientEndpoint& endpoint, asio::ip::udp::endpoint server, JoinToken join_token,
    quarn_protocol::Handshake handshake, NetConfig config);

} // namespace quarn_net
