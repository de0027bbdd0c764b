#pragma once
// The server's side of one joined client. Sending never blocks and is safe from any thread: a
// world's tick thread can send to every peer in turn. What waits for the transport is queued per
// peer, bounded in bytes; a client that stops reading lets its backlog grow to the cap and is then
// closed with a reason. What the client sends is read into bounded queues: the newest datagrams
// are kept (an input frame replaces what it follows), and a client that sends more control
// envelopes than the cap before the server reads them is closed with a reason. Every close the
// server makes carries a reason the caller can log (`close_reason`).
//
//   auto peer = endpoint->next_peer(100ms);
//   peer->send_record(quarn_protocol::ControlRecord{status});   // an envelope with the next seq
//   while (auto env = peer->next_envelope(0ms)) ...             // what the client sent
//   peer->send_datagram(bytes); peer->open_bulk({part0, part1});
//   peer->goodbye("server closing");

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_net/control_envelope.hpp>
#include <quarn_net/join_messages.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_server/server_runtime.hpp>

namespace quarn_server {

/// The bounds that keep one client from growing or stalling the server.
struct PeerLimits {
    /// Control frames queued for the client and not yet taken by the transport, in bytes; a send
    /// past it closes the peer ("send backlog over {cap} bytes").
    std::size_t send_backlog_bytes = 8u << 20;
    /// The same for bulk frames (baselines): room for one transfer at the protocol's ceiling and
    /// its part headers ("bulk backlog over {cap} bytes").
    std::size_t bulk_backlog_bytes = 66u << 20;
    /// Control envelopes received and not yet taken with `next_envelope`; one more closes the
    /// peer ("more than {cap} control envelopes unread").
    std::size_t inbound_envelopes = 4096;
    /// Datagrams received and not yet taken; past it the oldest is dropped (counted).
    std::size_t inbound_datagrams = 256;
    /// Only datagrams that carry a record of this kind after their 8-byte sequence (an input
    /// frame, the one kind a client sends) are kept; the rest are dropped and counted. None: all.
    std::optional<std::uint16_t> datagram_kind = 1;
    /// The cap of a record the server sends; none: the limit the join negotiated.
    std::optional<std::uint64_t> record_cap;
    /// Answer each ControlProbe the client sends (reply = false) with the same probe, reply = true.
    bool answer_probes = true;
    /// Heartbeats sent on the peer's own timer; none: only those asked for with `send_heartbeat`.
    std::optional<std::chrono::milliseconds> heartbeat_interval;
    /// How long a goodbye waits for the client to close before the server closes (code 0).
    std::chrono::milliseconds goodbye_grace{300};
};

/// Why a send was refused.
struct SendError {
    /// The peer is closed (by either side); `reason` is its close reason.
    struct Closed {
        std::string reason;
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    /// The record (or envelope) could not be encoded within the cap.
    struct Encode {
        quarn_net::ControlEnvelopeError error;
        friend bool operator==(const Encode&, const Encode&) = default;
    };
    /// The datagram was refused by the transport (too large, none accepted, empty).
    struct Datagram {
        std::string text;
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };

    std::variant<Closed, Encode, Datagram> value;

    /// "peer closed: {reason}", "record not sent: {envelope error}", "datagram not sent: {text}".
    std::string message() const;
    friend bool operator==(const SendError&, const SendError&) = default;
};

/// An ActionRequest the client sent that did not decode (an aim that is not finite, say) while its
/// request id could be read, so it can still be answered.
struct UndecodedAction {
    std::uint64_t request_id = 0;
    /// The envelope error's text.
    std::string reason;
};

/// What the peer counted; safe to read at any time.
struct PeerCounters {
    std::uint64_t envelopes_sent = 0;
    std::uint64_t envelopes_received = 0;
    /// Control frames that were no envelope (skipped).
    std::uint64_t envelopes_undecodable = 0;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_received = 0;
    /// Received datagrams dropped unread because newer ones filled the queue.
    std::uint64_t datagrams_dropped = 0;
    /// Received datagrams dropped because they carry no record of the kept kind.
    std::uint64_t datagrams_ignored = 0;
    /// Control bytes queued for the transport now, and the most ever queued.
    std::uint64_t backlog_bytes = 0;
    std::uint64_t backlog_peak_bytes = 0;
    /// Bulk bytes queued for the transport now.
    std::uint64_t bulk_backlog_bytes = 0;
};

/// One bulk stream the server opened: frames go out in the order given, each as a length frame.
class BulkSend {
public:
    struct State;
    explicit BulkSend(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    /// More frames after those given before; finishes the stream after them when `finish`.
    /// Errors: Closed.
    std::expected<void, SendError> send(std::vector<std::vector<std::uint8_t>> frames, bool finish = true);
    /// Finishes the stream after the frames given before.
    void finish();
    /// True once the stream is open and its first bytes are with the transport; false when it
    /// could not be opened or `limit` passed first.
    bool wait_open(std::chrono::milliseconds limit) const;
    /// True once the client stopped or closed the stream (a refused bulk stream), or the
    /// connection ended.
    bool wait_refused(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<State> m_state;
};

class ServerPeer {
public:
    struct Impl;

    /// A connection whose join was accepted: `control` is the stream the join came on, and the
    /// join message's limits are the ones the acceptance agreed.
    struct Joined {
        quarn_net::QuicConnection connection;
        quarn_net::BiStream control;
        quarn_net::AuthMessage auth;
        std::uint64_t session_id = 0;
        asio::ip::udp::endpoint remote;
    };
    /// The peer over `joined`; its reader, writer and datagram tasks run on `runtime` (the
    /// transport's own work stays on the connection's strand). Once the runtime is shut the peer
    /// reads as closed ("server stopped").
    static std::shared_ptr<ServerPeer> attach(ServerRuntime& runtime, Joined joined, PeerLimits limits);
    explicit ServerPeer(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    ~ServerPeer();
    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;

    /// The session id the join accepted.
    std::uint64_t session_id() const;
    /// The join message the client sent (its token and handshake).
    const quarn_net::AuthMessage& auth() const;
    const quarn_protocol::Handshake& client_handshake() const;
    /// The limits the join agreed (the client's, within the protocol ceilings).
    const quarn_protocol::HandshakeLimits& limits() const;
    /// The remote address.
    asio::ip::udp::endpoint remote() const;

    // Sending: never blocks, safe from any thread. Frames go out in the order of the calls.

    /// A record in an InnerRecord with the server's next sequence (from 1), or `seq`.
    /// Errors: Closed, Encode (over the record cap).
    std::expected<void, SendError> send_record(quarn_protocol::ControlRecord record,
                                               std::optional<std::uint64_t> seq = std::nullopt);
    /// A record already encoded (header and body) in an InnerRecord with the server's next
    /// sequence; the bytes are copied, so one encoding serves every peer. Errors: Closed, Encode
    /// (over the record cap).
    std::expected<void, SendError> send_encoded_record(std::span<const std::uint8_t> record);
    /// Any envelope. Errors: Closed, Encode.
    std::expected<void, SendError> send_envelope(const quarn_net::ControlEnvelope& envelope);
    /// A Heartbeat with the server's next heartbeat sequence (from 1). Errors: Closed.
    std::expected<void, SendError> send_heartbeat();
    /// One control frame's payload as given, whatever it holds. Errors: Closed.
    std::expected<void, SendError> send_frame(std::vector<std::uint8_t> payload);
    /// One datagram. Errors: Closed, Datagram.
    std::expected<void, SendError> send_datagram(std::span<const std::uint8_t> bytes);
    /// Several datagrams back to back in `bytes` with their `sizes`, handed to the transport at
    /// once; none is sent when one is refused. Errors: Closed, Datagram.
    std::expected<void, SendError> send_datagrams(std::vector<std::uint8_t> bytes, std::vector<std::uint32_t> sizes);
    /// Each body of `batch` behind its own 8-byte sequence, from `first_seq` on, sharing the batch
    /// with every other peer it goes to; a body too large for this peer is left out and takes no
    /// sequence. The count queued. Errors: Closed, Datagram.
    std::expected<std::size_t, SendError> send_sequenced_datagrams(std::shared_ptr<const quarn_net::DatagramBatch> batch,
                                                                   std::uint64_t first_seq);
    /// Opens a bidirectional stream and writes each frame as one length frame; finishes it when
    /// `finish`. The frames count against the bulk backlog until the transport takes them.
    /// Errors: Closed.
    std::expected<BulkSend, SendError> open_bulk(std::vector<std::vector<std::uint8_t>> frames, bool finish = true);
    /// A Goodbye with `reason` after what was queued before, then a close (code 0, `reason`) once
    /// the client closed or the goodbye grace passed.
    void goodbye(std::string reason);
    /// Closes now with an application code and reason; a second close does nothing.
    void close(std::uint64_t code, std::string_view reason);

    // Receiving.

    /// The next envelope the client sent (probes it asked for are answered already); none on
    /// time-out or once the stream ended and nothing is left.
    std::optional<quarn_net::ControlEnvelope> next_envelope(std::chrono::milliseconds limit);
    /// The next undecodable action whose request id could be read, oldest first; none when there
    /// is none. They count against `inbound_envelopes` with the envelopes.
    std::optional<UndecodedAction> next_undecoded_action();
    /// The next datagram the client sent, as it came (sequence and record); none on time-out or
    /// once closed and nothing is left.
    std::optional<std::vector<std::uint8_t>> next_datagram(std::chrono::milliseconds limit);
    /// True once the client finished its control stream (or it failed) and its reader ended.
    bool wait_control_finished(std::chrono::milliseconds limit) const;
    /// The largest datagram the client accepts; none when it takes none.
    std::optional<std::size_t> max_datagram_size() const;
    /// Stops (true) or resumes (false) reading the control stream after the frame being read, so
    /// the client's writes back up under flow control.
    void pause_reading(bool paused);
    /// Starts or stops answering the client's probes.
    void answer_probes(bool answer);

    // State.

    bool closed() const;
    /// None while open; the server's own reason when it closed the peer (a drop), otherwise the
    /// transport's text of what closed it.
    std::optional<std::string> close_reason() const;
    /// The close reason once closed, waiting up to `limit`.
    std::optional<std::string> wait_closed(std::chrono::milliseconds limit) const;
    PeerCounters counters() const;
    /// The connection (for what the peer does not cover, such as the client's ALPN offer).
    const quarn_net::QuicConnection& connection() const;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace quarn_server
