#pragma once
// The one adapter between ngtcp2 + GnuTLS and Asio: a QUIC connection (either role) confined to a
// strand, with its streams, datagrams, expiry timer and batched packet writes. Everything here
// runs on the strand; the public handles in quic.hpp hop onto it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <quarn_net/async.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_net/tls.hpp>

#include "recv_buffer.hpp"

namespace quarn_net::detail {

using Strand = asio::strand<asio::any_io_executor>;

/// The strand of a socket and its connections. Once its work runs dry and more arrives from the
/// thread that ran it, that thread goes on with it instead of handing it to another: a packet's
/// processing, the waiters it wakes there and the write pass after them need no cross-thread wake.
inline Strand make_connection_strand(const asio::any_io_executor& ex) {
    return asio::make_strand(asio::any_io_executor(asio::prefer(ex, asio::execution::relationship.continuation)));
}

/// A socket address of either family.
struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    static SockAddr from(const asio::ip::udp::endpoint& ep);
    asio::ip::udp::endpoint to_endpoint() const;
    bool same(const sockaddr* other, socklen_t other_len) const;
};

/// Monotonic nanoseconds, the clock ngtcp2 is driven with.
std::uint64_t now_ns();

/// The largest datagram this transport takes or sends: an 8-byte sequence and a record of at most
/// 1100 bytes.
inline constexpr std::uint64_t kMaxDatagramPayload = 8 + 1100;

/// Settings shared by both roles.
struct QuicSettings {
    bool bbr = false;
    std::uint64_t max_bidi_streams = 6;
    std::uint64_t max_uni_streams = 0;
    std::uint64_t keep_alive_ns = 0;  ///< 0: none
    std::uint64_t idle_timeout_ns = 30'000'000'000ull;
    bool accept_datagrams = true;
    /// The largest datagram accepted: the 8-byte sequence and the largest datagram record.
    std::uint64_t max_datagram_payload = kMaxDatagramPayload;
    /// Acknowledge every ack-eliciting packet in the next packet out, instead of once two arrived
    /// or the acknowledgement's delay ran out: a peer that answers at once then carries the
    /// acknowledgement in its answer rather than in a packet of its own after it.
    bool ack_at_once = false;
};

/// The DATAGRAM frame size (type, length varint, payload) a payload of `payload` bytes needs.
std::uint64_t datagram_frame_size(std::uint64_t payload);
/// The largest payload whose DATAGRAM frame fits in `frame` bytes.
std::uint64_t datagram_payload_within(std::uint64_t frame);

/// Received (or unsent) datagrams, bounded in bytes: when full the oldest go first, as an
/// unreliable channel may drop any.
class DatagramQueue {
public:
    explicit DatagramQueue(std::size_t byte_cap) : m_cap(byte_cap) {}
    void push(std::span<const std::uint8_t> bytes);
    std::optional<std::vector<std::uint8_t>> pop();
    bool empty() const { return m_items.empty(); }
    const std::vector<std::uint8_t>& front() const { return m_items.front(); }
    std::size_t bytes() const { return m_bytes; }
    std::size_t size() const { return m_items.size(); }

private:
    std::deque<std::vector<std::uint8_t>> m_items;
    std::size_t m_bytes = 0;
    std::size_t m_cap;
};

/// Bytes of datagrams queued per connection and direction.
inline constexpr std::size_t kDatagramQueueBytes = 256u << 10;

/// The sequence a sequenced datagram carries before its body.
inline constexpr std::size_t kSequenceBytes = 8;

/// Datagrams waiting to go out, bounded in bytes as the receive queue is (the oldest go first).
/// Each is a slice of a shared batch, behind its sequence when it has one: a batch queued for many
/// connections is held once by all of them. The entries sit in a ring that keeps its storage, so a
/// steady stream of datagrams allocates nothing per datagram.
class DatagramSendQueue {
public:
    struct Entry {
        std::shared_ptr<const DatagramBatch> batch;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::uint64_t seq = 0;
        bool sequenced = false;
        std::size_t bytes() const { return size + (sequenced ? kSequenceBytes : 0); }
    };
    explicit DatagramSendQueue(std::size_t byte_cap) : m_cap(byte_cap) {}
    void push(Entry entry);
    void pop();
    bool empty() const { return m_count == 0; }
    const Entry& front() const { return m_ring[m_head]; }
    std::size_t bytes() const { return m_bytes; }
    std::size_t size() const { return m_count; }
    /// Entries the ring holds room for.
    std::size_t capacity() const { return m_ring.size(); }

private:
    std::vector<Entry> m_ring;  ///< a power of two long, or empty
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
    std::size_t m_cap;
};

/// Sends packets for a connection: a non-owned UDP socket and the peer address.
struct PacketSink {
    int fd = -1;
    SockAddr remote;
    /// The socket's owner: packets go out only while it (and so the descriptor) is alive.
    std::weak_ptr<void> owner;
};

class ConnCore;

/// One stream's state. Receive data is copied out of ngtcp2's callback once, into the
/// connection's recycled chunks; send data is kept (moved in, never copied) until the peer
/// acknowledges it.
struct StreamState {
    std::int64_t id = -1;
    // Receiving.
    RecvBuffer rbuf;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
    bool read_stopped = false;
    /// Buffered bytes the waiting reader needs before a wake is worth it; 1 wakes on any byte.
    std::size_t read_want = 1;
    /// Where a waiting exact read wants its next bytes: while nothing is buffered, arriving
    /// bytes are copied there at once, not into `rbuf` and out again (empty: no such read).
    std::span<std::uint8_t> direct;
    std::size_t direct_filled = 0;
    bool wake_pending = false;
    async::Notifier readable;
    // Sending.
    std::deque<std::vector<std::uint8_t>> chunks;  ///< chunks[0] starts at chunk_base
    std::uint64_t chunk_base = 0;
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t queued = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool blocked = false;
    bool write_reset = false;
    bool transport_closed = false;
    /// Writers parked until enough is acknowledged.
    std::uint32_t writers_waiting = 0;
    async::Notifier writable;

    std::size_t readable_bytes() const { return rbuf.size(); }
    /// Whether the waiting reader has what it waits for.
    bool reader_satisfied() const {
        return direct.empty() ? readable_bytes() >= read_want : direct_filled == direct.size();
    }
    bool has_unsent() const { return sent < queued || (fin_queued && !fin_sent); }
    bool send_done() const { return transport_closed || write_reset || (fin_sent && acked >= queued); }
};

/// How a connection ended, kept for `close_reason`.
struct CloseInfo {
    std::string text;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    enum class Role : std::uint8_t { Client, Server };

    ConnCore(Strand strand, Role role);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    /// Client set-up: TLS session with the pinned verifier; returns the transport's error text.
    std::optional<std::string> init_client(PacketSink sink, const SockAddr& local, const QuicSettings& settings,
                                           std::shared_ptr<const PinnedServerVerifier> verifier);
    /// A server's TLS session, made ahead of the client's first packet (init_server makes it
    /// when not); returns the library's error text.
    std::optional<std::string> prepare_server_tls(gnutls_certificate_credentials_t cred,
                                                  const std::vector<std::string>& alpn);
    /// Server set-up from the client's first Initial packet.
    std::optional<std::string> init_server(PacketSink sink, const SockAddr& local, const QuicSettings& settings,
                                           const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred,
                                           const std::vector<std::string>& alpn);

    /// Feeds one received UDP payload (strand).
    void on_packet(const SockAddr& local, const SockAddr& remote, std::span<const std::uint8_t> data);
    /// Writes what can be written now; also arms the timer (strand).
    void write_packets();
    /// The write pass after a batch of received packets (strand). It runs at once, except after
    /// the batch that completed the handshake: then it waits for one turn of the strand, so that
    /// what the handshake's waiters queue at once (the client's first stream bytes) leaves with the
    /// handshake's last flight instead of a packet and a round of processing of its own.
    void write_after_receive();
    /// Coalesces write requests into one pass (strand).
    void schedule_write();
    /// Wakes the readers of streams that received data since the last call (strand); whether
    /// there were any.
    bool flush_reader_wakes();

    Strand& strand() { return m_strand; }
    bool remote_is(const SockAddr& a) const { return m_sink.remote.same(a.get(), a.len); }
    bool handshake_done() const { return m_handshake_done; }
    bool is_closed() const { return m_closed; }
    /// Thread-safe.
    std::optional<std::string> close_reason() const;
    /// Records a local application close at once (thread-safe); the close itself follows on the strand.
    void note_local_close(std::uint64_t code, std::string_view reason);
    /// Application close (strand); the first close wins.
    void close_app(std::uint64_t code, std::string_view reason);
    /// Closes the connection at `at` (now_ns clock) unless end_deadline comes first (strand). It
    /// shares the connection's timer: a timer of its own cost a wait to arm and a cancel to end,
    /// and the cancel woke another of the runtime's threads.
    void start_deadline(std::uint64_t at);
    /// Ends the deadline (strand); whether it had passed and closed the connection.
    bool end_deadline();

    std::shared_ptr<StreamState> stream(std::int64_t id);
    /// Opens a bidirectional stream; none when the peer's stream limit is reached (strand).
    std::shared_ptr<StreamState> try_open_bidi();
    /// The next stream the peer opened, if any (strand).
    std::shared_ptr<StreamState> try_accept_bidi();
    /// Moves the oldest received bytes into `out`, returning their flow-control credit; the count
    /// moved (strand).
    std::size_t read_received(StreamState& s, std::span<std::uint8_t> out);
    void queue_write(StreamState& s, std::vector<std::uint8_t> bytes);
    void queue_fin(StreamState& s);
    void stop_reading(StreamState& s, std::uint64_t code);
    /// Bytes of the stream the peer's current stream and connection credit still let out (strand).
    std::uint64_t send_credit_left(const StreamState& s) const;
    void reset_writing(StreamState& s, std::uint64_t code);

    /// Peer-accepted datagram payload limit; none when the peer takes no datagrams.
    std::optional<std::size_t> max_datagram_size() const;
    /// Queues each body of `batch` as it is; what no longer fits the peer's limit is dropped (strand).
    void queue_datagrams(std::shared_ptr<const DatagramBatch> batch);
    /// Queues each body of `batch` that fits `max` behind the next sequence from `first_seq` (strand).
    void queue_sequenced_datagrams(std::shared_ptr<const DatagramBatch> batch, std::uint64_t first_seq,
                                   std::size_t max);
    std::optional<std::vector<std::uint8_t>> try_take_datagram();
    /// Thread-safe copy of max_datagram_size taken when the handshake completed (-1: none).
    std::atomic<std::int64_t> max_datagram_snapshot{-1};
    /// UDP datagrams this connection handed to its socket (thread-safe).
    std::atomic<std::uint64_t> packets_out{0};
    /// Thread-safe copy of the smoothed round-trip time in nanoseconds; 0 before the first sample.
    std::atomic<std::uint64_t> rtt_snapshot{0};

    /// What the server's ALPN hook saw the client offer (server role).
    const std::vector<std::string>& offered_alpn() const { return m_offered_alpn; }
    /// The connection ids this connection answers to (server role).
    std::function<void(const ngtcp2_cid&)> on_new_cid;

    // Wake-ups; all are notified when the connection closes.
    async::Notifier handshake_event;
    async::Notifier accept_event;
    async::Notifier open_event;
    async::Notifier datagram_event;
    async::Notifier closed_event;

    // ngtcp2 / GnuTLS glue.
    ngtcp2_conn* raw() { return m_conn; }
    bool m_pin_refused = false;
    std::shared_ptr<const PinnedServerVerifier> m_verifier;
    std::vector<std::string> m_offered_alpn;

private:
    friend struct Callbacks;
    /// What ngtcp2 takes to make a connection of either role.
    struct NewConn {
        ngtcp2_path path;
        ngtcp2_callbacks callbacks;
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
    };
    /// Takes the sink and local address, then fills what both roles' connections start from;
    /// the path points into those members.
    NewConn prepare_conn(PacketSink sink, const SockAddr& local, const QuicSettings& qs);
    void fill_callbacks(ngtcp2_callbacks& cb);
    void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& qs, const SockAddr& remote);
    void arm_timer();
    /// Arms the timer after what is queued on the strand now (strand).
    void arm_timer_later();
    void on_timer();
    void fail_liberr(int rv, std::string_view what);
    void mark_closed(std::string text);
    void send_batch(std::size_t count);
    void wake_all();
    void note_rtt();
    void consumed(StreamState& s, std::size_t n);
    std::shared_ptr<StreamState> ensure_stream(std::int64_t id);

    // Callbacks.
    int cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int cb_stream_open(std::int64_t id);
    int cb_stream_close(std::int64_t id, std::uint64_t code);
    int cb_stream_reset(std::int64_t id, std::uint64_t code);
    int cb_stop_sending(std::int64_t id, std::uint64_t code);
    int cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int cb_extend_stream_data(std::int64_t id);
    int cb_recv_datagram(const std::uint8_t* data, std::size_t len);
    int cb_handshake_completed();

    Strand m_strand;
    Role m_role;
    ngtcp2_conn* m_conn = nullptr;
    gnutls_session_t m_tls = nullptr;
    ngtcp2_crypto_conn_ref m_conn_ref{};
    PacketSink m_sink;
    SockAddr m_local;
    asio::steady_timer m_timer;
    static constexpr std::uint64_t kNoTimer = UINT64_MAX;
    std::uint64_t m_timer_at = kNoTimer;  ///< when the pending wait ends (now_ns clock); kNoTimer: none
    std::uint64_t m_deadline = kNoTimer;  ///< see start_deadline; kNoTimer: none
    bool m_deadline_passed = false;
    /// The earlier of the transport's expiry and the deadline.
    std::uint64_t next_expiry();
    std::map<std::int64_t, std::shared_ptr<StreamState>> m_streams;
    std::deque<std::int64_t> m_incoming;
    RecvChunkPool m_rx_chunks{kRecvChunksIdle};
    DatagramSendQueue m_dgram_out{kDatagramQueueBytes};
    DatagramQueue m_dgram_in{kDatagramQueueBytes};
    std::uint64_t m_max_datagram_payload = kMaxDatagramPayload;
    std::vector<std::string> m_alpn_storage;
    std::vector<gnutls_datum_t> m_alpn;
    bool m_handshake_done = false;
    bool m_handshake_confirmed = false;
    bool m_closed = false;
    bool m_write_scheduled = false;
    /// Bytes read out since the last write pass; a pass is scheduled for their credit once they
    /// reach kCreditWriteBytes, far below the smallest window's half.
    std::size_t m_credit_since_write = 0;
    static constexpr std::size_t kCreditWriteBytes = 64u << 10;
    bool m_write_after_wakes = false;  ///< the next receive's write pass waits for the woken
    bool m_wake_scheduled = false;
    bool m_arm_scheduled = false;  ///< a timer update waits behind woken readers
    std::vector<std::shared_ptr<StreamState>> m_wakes;  ///< streams whose reader is due a wake
    bool m_in_write = false;
    bool m_paced = true;  ///< whether sends are spaced out at the congestion controller's rate
    std::int64_t m_rr_last = -1;  ///< stream written last, for round-robin

    // Packet batch: slots of kSlot bytes (the largest loopback packet), sent with one sendmmsg.
    // Left uninitialised: zeroing two megabytes per connection faulted in pages a join never
    // writes.
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kSlot = 65536;
    std::unique_ptr<std::uint8_t[]> m_txbuf;
    std::array<std::size_t, kBatch> m_txlen{};

    mutable std::mutex m_close_mutex;
    std::optional<std::string> m_close_text;
};

/// Self-owning receive loop over one UDP socket that hands payloads to `deliver`.
struct RecvBatch {
    static constexpr std::size_t kCount = 32;
    static constexpr std::size_t kSize = 65536;
    RecvBatch();
    /// Uninitialised, so that only the slots packets land in are ever faulted in.
    std::unique_ptr<std::uint8_t[]> storage;
    std::array<mmsghdr, kCount> msgs{};
    std::array<iovec, kCount> iov{};
    std::array<sockaddr_storage, kCount> addrs{};
    /// Receives what is queued; returns the count (0 when nothing).
    int receive(int fd);
    std::span<const std::uint8_t> payload(int i) const {
        return {storage.get() + static_cast<std::size_t>(i) * kSize, msgs[static_cast<std::size_t>(i)].msg_len};
    }
    SockAddr source(int i) const;
};

/// The most batches one wake of a receive loop reads before it waits again.
inline constexpr int kReceiveRounds = 16;

/// Reads `socket` on its strand until a wait fails or `stopped` is set. Each time it is readable,
/// up to kReceiveRounds batches: every packet goes to `deliver(source, payload)`, then
/// `after_batch(count)` says whether to read another batch. After the batches `after_wake()`
/// runs; when it answers true, the loop first lets what the packets woke run (and ends if
/// `stopped` was set meanwhile) before it waits again.
template <class Deliver, class AfterBatch, class AfterWake>
asio::awaitable<void> receive_packets(asio::ip::udp::socket& socket, RecvBatch& batch, const bool& stopped,
                                      Deliver deliver, AfterBatch after_batch, AfterWake after_wake) {
    const int fd = socket.native_handle();
    for (;;) {
        std::error_code ec;
        co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopped)
            co_return;
        for (int round = 0; round < kReceiveRounds; ++round) {
            const int n = batch.receive(fd);
            if (n == 0)
                break;
            for (int i = 0; i < n; ++i)
                deliver(batch.source(i), batch.payload(i));
            if (!after_batch(n))
                break;
        }
        if (after_wake()) {
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
            if (stopped)
                co_return;
        }
    }
}

/// The GnuTLS error text.
std::string tls_error_text(int rv);

/// Gives `session` the priority `text`: the default provider's is compiled once per process
/// (compiling it costs more than a key exchange), any other each time. Returns the library's
/// error code, 0 on success.
int set_priority(gnutls_session_t session, const std::string& text);
/// Whether the library accepts `text` as a priority; the library's error code, 0 when it does.
int check_priority(const std::string& text);

} // namespace quarn_net::detail
