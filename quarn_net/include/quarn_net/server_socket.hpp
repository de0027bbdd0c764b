#pragma once
// The serving side of the transport: a bound UDP socket and the QUIC connections it answers with a
// certificate the caller gives, each handed out once its handshake completed (or as soon as it
// started, when asked). Packets that are not QUIC, or that belong to no connection and cannot
// start one, are dropped and counted; past `max_connections` new connections are not started.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_net/quic.hpp>

namespace quarn_net {

struct ServerSocketOptions {
    /// The address to bind; none: the loopback address of the family `ipv6` names.
    std::optional<asio::ip::address> address;
    bool ipv6 = false;
    /// 0: any free port.
    std::uint16_t port = 0;
    bool datagrams = true;
    std::vector<std::string> alpn{"quarn/4"};
    std::uint64_t idle_timeout_ms = 30000;
    std::uint64_t max_bidi_streams = 8;
    /// Connections held at once (handshaking or open); a new one past this is not started.
    std::size_t max_connections = 1024;
    /// `accept` hands out each connection as soon as its first packet arrives, before its
    /// handshake completes: a server that waits on it there answers in the flight that
    /// completes the handshake, instead of in a packet of its own after it.
    bool accept_before_handshake = false;
};

/// What the socket dropped, for the caller to log.
struct ServerSocketCounters {
    /// Datagrams that were no QUIC packet of a known connection and could not start one.
    std::uint64_t packets_ignored = 0;
    /// New connections not started because `max_connections` were held.
    std::uint64_t connections_refused = 0;
    /// Connections started.
    std::uint64_t connections_started = 0;
    /// Connections held now: live ones, and ended ones until the socket lets go of them.
    std::uint64_t connections_held = 0;
};

/// Why a server socket did not start.
struct ServerSocketError {
    struct Bind {
        std::string address;  ///< as "host:port" or "[host]:port"
        std::string text;
    };
    struct Credentials {
        std::string text;
    };
    std::variant<Bind, Credentials> value;
    /// "could not bind {address}: {text}" or "could not load the server credentials: {text}".
    std::string message() const;
};

class ServerSocket {
public:
    struct State;

    /// Binds the address and serves on `executor` with the DER certificate and private key.
    /// Errors: Bind, Credentials (the library refused the certificate or key).
    static std::expected<std::shared_ptr<ServerSocket>, ServerSocketError> start(
        asio::any_io_executor executor, ServerSocketOptions options, std::span<const std::uint8_t> certificate_der,
        std::span<const std::uint8_t> key_der);
    explicit ServerSocket(std::shared_ptr<State> s);
    /// `stop()`.
    ~ServerSocket();
    /// Closes every connection ("server shut down") and the socket; later calls do nothing.
    void stop();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    asio::ip::udp::endpoint address() const;
    ServerSocketCounters counters() const;
    /// The address a connection of this socket came from; none once it is let go.
    std::optional<asio::ip::udp::endpoint> remote_of(const QuicConnection& connection) const;
    /// The next connection whose handshake completed (or that started, as the options say);
    /// throws the cancellation once the socket is gone.
    asio::awaitable<QuicConnection> accept();

private:
    std::shared_ptr<State> m_state;
};

} // namespace quarn_net
