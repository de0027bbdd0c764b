#pragma once
// The scriptable loopback test server, a thin layer over the serving library: its listener, join
// messages and peers, with a join answered as the script says. It runs on its own thread; its
// methods block the caller (a test body) and never need the client's runtime, so a test can drive
// both sides in turn.
//
//   auto server = TestServer::start({});                       // 127.0.0.1, pin and token ready
//   ... client joins with server->fingerprint(), server->join_token() ...
//   auto peer = server->next_peer();                           // the joined client, server side
//   peer->send_record(ControlProbe{...});                      // an envelope with the next seq
//   auto env = peer->next_envelope();                          // what the client sent
//   peer->open_bulk({part0, part1}); peer->send_datagram(b);   // bulk streams, datagrams
//   peer->close(1, "bye");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include <quarn_net/control_envelope.hpp>
#include <quarn_net/join_messages.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_server/quic_listener.hpp>
#include <quarn_server/server_runtime.hpp>
#include <quarn_server/world_transfers.hpp>
#include <quarn_testsupport/quic_server.hpp>

namespace quarn_testsupport {

/// How the server answers the join.
struct JoinScript {
    enum class Mode : std::uint8_t {
        Accept,                 ///< the client's handshake back, with `session_id`
        Reject,                 ///< `rejection`
        InconsistentSessionId,  ///< reply says `session_id`, handshake says session_id + 1
        ZeroLowSessionId,       ///< 4294967296 in both places
        LowerDatagram,          ///< the server's max_datagram lowered by 100
        CloseBeforeReply,       ///< finish the stream after reading the join message
        EmptyReply,             ///< a zero-length reply frame
        NoReply,                ///< read the join message and never answer
        RawReply,               ///< `raw_reply` as the reply frame's payload, whatever it holds
    };
    Mode mode = Mode::Accept;
    quarn_net::JoinRejection rejection;
    std::uint64_t session_id = 0x1'0000'0007ull;
    /// Accept modes: the n-th join (from 0) gets `session_id` + n << 32, a slot of its own.
    bool distinct_session_ids = false;
    /// Delay before the reply.
    std::chrono::milliseconds delay{0};
    /// Bytes appended after a valid reply.
    std::vector<std::uint8_t> trailing;
    /// RawReply: the reply frame's payload (written under a cap far above the join's).
    std::vector<std::uint8_t> raw_reply;
    /// Accept modes: a change to the server's handshake before it is sent.
    std::function<void(quarn_protocol::Handshake&)> edit_handshake;
};

struct TestServerOptions {
    bool ipv6 = false;
    bool datagrams = true;
    std::vector<std::string> alpn{"quarn/4"};
    JoinScript join;
    /// Answer every ControlProbe with reply = false by the same probe with reply = true.
    bool echo_probes = true;
    std::uint64_t idle_timeout_ms = 30000;
};

/// The server's side of one joined connection.
class TestPeer {
public:
    struct Impl;
    explicit TestPeer(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

    /// The join message the client sent.
    const quarn_net::AuthMessage& auth() const;
    /// The session id the join accepted.
    std::uint64_t session_id() const;
    /// Sends a record in an InnerRecord with the server's next sequence (from 1), or `seq`.
    void send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq = std::nullopt);
    /// Sends any envelope, and raw frame payloads (malformed envelopes).
    void send_envelope(const quarn_net::ControlEnvelope& envelope);
    void send_frame(std::vector<std::uint8_t> payload);
    /// The next envelope the client sent; none on time-out or the end of the stream.
    std::optional<quarn_net::ControlEnvelope> next_envelope(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// True once the client finished the control stream (after its goodbye).
    bool wait_control_finished(std::chrono::milliseconds limit);
    /// Opens a bidirectional stream and writes each payload as one length frame; finishes it when
    /// `finish`. Returns a handle index for `finish_bulk` / `bulk_stopped`.
    int open_bulk(std::vector<std::vector<std::uint8_t>> frames, bool finish = true);
    /// Writes more frames on an open bulk stream after those given before; finishes it when
    /// `finish`.
    void send_bulk(int handle, std::vector<std::vector<std::uint8_t>> frames, bool finish = true);
    /// Finishes the stream after the frames given before.
    void finish_bulk(int handle);
    /// True once the client stopped or closed that stream (a refused bulk stream).
    bool wait_bulk_refused(int handle, std::chrono::milliseconds limit);
    void send_datagram(std::vector<std::uint8_t> bytes);
    /// The next datagram the client sent; none on time-out or close. A datagram that arrives as a
    /// wait times out is kept for the next call.
    std::optional<std::vector<std::uint8_t>> next_datagram(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// The largest datagram the client accepts (what it advertised); none when it takes none.
    std::optional<std::size_t> max_datagram_size() const;
    /// Stops (true) or resumes (false) reading the control stream after the frame being read, so
    /// the client's control writes back up under flow control.
    void pause_reading(bool paused);
    /// Stops answering probes; the server never sends heartbeats on its own.
    void go_silent();
    void close(std::uint64_t code, std::string_view reason);
    /// The connection's close text once closed (waiting up to `limit`).
    std::optional<std::string> wait_closed(std::chrono::milliseconds limit);
    std::vector<std::string> offered_alpn();

private:
    std::shared_ptr<Impl> m_impl;
};

class TestServer {
public:
    static std::unique_ptr<TestServer> start(TestServerOptions options = {});
    ~TestServer();

    asio::ip::udp::endpoint address() const;
    quarn_net::Fingerprint fingerprint() const;
    const TestCertificate& certificate() const;
    /// A fresh random token; the server refuses others with TokenMismatch (unless scripted).
    const quarn_net::JoinToken& join_token() const { return m_token; }
    /// The next client that completed the join exchange as scripted (Accept modes only).
    std::shared_ptr<TestPeer> next_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// Joins seen so far (any mode).
    int joins_seen() const;

    struct State;

private:
    TestServer() = default;
    // Declared first, so it outlives the listener whose connections run on it.
    std::unique_ptr<quarn_server::ServerRuntime> m_runtime;
    std::shared_ptr<quarn_server::QuicListener> m_quic;
    quarn_net::JoinToken m_token;
    std::shared_ptr<State> m_state;
};

/// A BaselinePart record frame with its hash computed over `payload`.
using quarn_server::baseline_part_frame;

/// A BaselinePart record frame with a hash that does not match the payload.
std::vector<std::uint8_t> baseline_part_frame_bad_hash(std::uint64_t transfer_id, std::uint32_t index,
                                                       std::vector<std::uint8_t> payload);

/// A client handshake that the test server accepts.
quarn_protocol::Handshake test_client_handshake();

} // namespace quarn_testsupport
