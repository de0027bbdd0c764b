#pragma once
// A QUIC server endpoint that admits clients: a fresh certificate and join token per run, the
// join read from each client's control stream and checked, a distinct session id per accepted
// join, and the joined clients handed out as `ServerPeer`s. It runs on its own thread; its methods
// never block longer than the caller asks.
//
//   auto endpoint = ServerEndpoint::start({.port = 0}).value();
//   write_run_files(files, endpoint->fingerprint(), endpoint->join_token(), endpoint->address());
//   while (running) {
//       while (auto peer = endpoint->next_peer(0ms)) add_player(peer);
//       for (auto& refusal : endpoint->take_refusals()) log(refusal.reason);
//       ...
//   }
//
// A join is refused with a reason (token mismatch, a malformed or incompatible handshake, the
// peer cap as AtCapacity) or, when it stalls, closed after `join_timeout`; each refusal is kept
// for `take_refusals` and logged (target "quarn_server::endpoint"), never silent. The join token
// is never logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include <quarn_net/tls.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_server/quic_listener.hpp>
#include <quarn_server/server_certificate.hpp>
#include <quarn_server/server_error.hpp>
#include <quarn_server/server_peer.hpp>

namespace quarn_server {

struct ServerOptions {
    /// The address to bind; none: the loopback address of the family `ipv6` names.
    std::optional<asio::ip::address> address;
    bool ipv6 = false;
    /// 0: any free port.
    std::uint16_t port = 0;
    /// A connection silent this long is closed by the transport.
    std::uint64_t idle_timeout_ms = 30000;
    /// Joined peers at once; a join past it is refused with AtCapacity.
    std::size_t max_peers = 32;
    /// Connections held at once, joined or not; past it new connections are not started.
    std::size_t max_connections = 256;
    /// From a connection's first packet to its join message: a join that takes longer is closed
    /// ("join timed out").
    std::chrono::milliseconds join_timeout{5000};
    /// The bounds of every peer.
    PeerLimits peer;
    /// The server's handshake, checked for compatibility with each client's; none: each client's
    /// own is answered (with its session id), as a server with no world of its own does.
    std::optional<quarn_protocol::Handshake> handshake;
    /// The world's day every acceptance carries; none: the handshake's. Must be valid
    /// (`DayClock::is_valid`).
    std::optional<quarn_core::DayClock> day_clock;
    /// The run's join token; none: a fresh random one.
    std::optional<quarn_net::JoinToken> join_token;
};

/// One join the endpoint refused or gave up, with the reason to log.
struct JoinRefusal {
    asio::ip::udp::endpoint from;
    /// "join token mismatch", "server is at capacity", "join timed out", ...
    std::string reason;
};

/// What the endpoint counted; safe to read at any time.
struct EndpointCounters {
    ListenerCounters listener;
    std::uint64_t joins_accepted = 0;
    std::uint64_t joins_refused = 0;
    /// Peers open now (joined and not closed).
    std::uint64_t peers_open = 0;
};

class ServerEndpoint {
public:
    struct State;

    /// Makes the certificate and token and binds the address. Errors: Bind, Certificate.
    static std::expected<std::unique_ptr<ServerEndpoint>, ServerError> start(ServerOptions options);
    /// `stop("server stopped")`.
    ~ServerEndpoint();
    ServerEndpoint(const ServerEndpoint&) = delete;
    ServerEndpoint& operator=(const ServerEndpoint&) = delete;

    asio::ip::udp::endpoint address() const;
    quarn_net::Fingerprint fingerprint() const;
    const ServerCertificate& certificate() const;
    /// The run's join token: for the token file only, never for a log.
    const quarn_net::JoinToken& join_token() const;

    /// The next client whose join was accepted; none on time-out or once stopped.
    std::shared_ptr<ServerPeer> next_peer(std::chrono::milliseconds limit);
    /// The refusals since the last call, oldest first (the newest 1024 are kept).
    std::vector<JoinRefusal> take_refusals();
    EndpointCounters counters() const;
    /// Closes every peer with `reason` (code 0) and the socket; later joins are not served.
    void stop(std::string_view reason = "server stopped");

private:
    explicit ServerEndpoint(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace quarn_server
