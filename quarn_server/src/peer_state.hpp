#pragma once
// The state one server peer shares between its caller-facing handle and the tasks that run on
// the runtime: the outgoing queue with its byte bounds and the writers that drain it
// (peer_send.cpp), the bounded incoming queues and their readers (peer_receive.cpp), and how it
// closes.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <quarn_net/async.hpp>
#include <quarn_server/server_peer.hpp>

namespace quarn_server {

inline constexpr const char* kPeerLog = "quarn_server::peer";
// Bytes of an InnerRecord envelope before its record: kind, sequence, length.
inline constexpr std::uint64_t kEnvelopeOverhead = 13;
// Frames queued for the control stream are handed to the transport in writes of about this many
// bytes: one wait on the stream per batch instead of one per record.
inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// Frame buffers a peer keeps for reuse, and the largest kept: what a peer holds idle stays at
// 256 KiB however large its records were.
inline constexpr std::size_t kSpareFrames = 16;
inline constexpr std::size_t kSpareFrameBytes = 16 * 1024;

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
    quarn_net::BiStream stream;
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> frames;
    bool finish_queued = false;
    bool opened = false;
    bool failed = false;
    bool ended = false;
    quarn_net::async::Notifier changed;
    mutable std::condition_variable cv;
};

struct ServerPeer::Impl : std::enable_shared_from_this<ServerPeer::Impl> {
    // First, so it goes last: a peer handle may outlive the runtime, and the connection and streams
    // below post their release to it.
    std::shared_ptr<void> io_alive;
    asio::any_io_executor io;
    std::shared_ptr<RuntimeGate> gate;
    quarn_net::QuicConnection conn;
    quarn_net::BiStream control;
    quarn_net::AuthMessage auth;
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
    quarn_net::async::Notifier out_ready;
    // Frame buffers the writer has copied out, for the next broadcast records: the tick thread
    // then takes no fresh memory per record, and the transport thread frees none of the tick
    // thread's, so the two never queue on one allocator lock. Bounded in count and in size.
    std::vector<std::vector<std::uint8_t>> spare_frames;

    // Incoming.
    mutable std::mutex in_mutex;
    mutable std::condition_variable in_cv;
    std::deque<quarn_net::ControlEnvelope> envelopes;
    std::deque<UndecodedAction> undecoded_actions;
    std::deque<std::vector<std::uint8_t>> datagrams;
    bool control_finished = false;
    bool datagrams_ended = false;
    std::atomic<bool> paused{false};
    std::atomic<bool> probes{true};
    quarn_net::async::Notifier resumed;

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
    void drop(std::uint64_t code, std::string reason, bool asked = false);

    void mark_closed();

    /// Queues one item of `bytes` bytes (control or bulk); past the cap the peer is dropped
    /// instead.
    std::expected<void, SendError> enqueue(OutItem item, std::size_t bytes, bool bulk = false);

    bool reserve_locked(std::size_t bytes);

    bool reserve_bulk_locked(std::size_t bytes);

    void drop_over(bool bulk);

    void release_bulk(std::size_t bytes);

    void release_backlog(std::size_t bytes);

    std::expected<void, SendError> send_envelope(const quarn_net::ControlEnvelope& envelope);

    std::expected<void, SendError> send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq);

    std::expected<void, SendError> send_encoded_record(std::span<const std::uint8_t> record);
    std::expected<void, SendError> send_heartbeat();

    // Takes the next run of frames (up to a batch) or the next special item.
    bool take(std::vector<OutItem>& out);

    asio::awaitable<void> writer();

    asio::awaitable<void> open_bulk_stream(std::shared_ptr<BulkSend::State> b);

    asio::awaitable<void> bulk_writer(std::shared_ptr<BulkSend::State> b);

    /// Frames that will not be sent any more no longer count against the backlog.
    void discard_bulk(BulkSend::State& b);

    asio::awaitable<void> bulk_watcher(std::shared_ptr<BulkSend::State> b);

    asio::awaitable<void> reader();

    std::uint64_t record_cap_in() const { return auth.handshake.limits.max_control_record; }

    asio::awaitable<void> datagram_reader();

    asio::awaitable<void> close_watcher();

    asio::awaitable<void> heartbeats(std::chrono::milliseconds interval);
};

} // namespace quarn_server
