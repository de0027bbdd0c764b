#pragma once
// The server's UDP socket and QUIC connections over ngtcp2 and GnuTLS: binds an address (port 0:
// any free port; IPv4 or IPv6), answers new connections with the run's certificate and hands out
// each connection once its handshake completed (or as soon as it started, when asked). Packets
// that are not QUIC, or that belong to no connection and cannot start one, are dropped and
// counted; past `max_connections` new connections are not started.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include <quarn_net/quic.hpp>
#include <quarn_server/server_certificate.hpp>
#include <quarn_server/server_error.hpp>

namespace quarn_server {

struct ListenerOptions {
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

/// What the listener dropped, for the caller to log.
struct ListenerCounters {
    /// Datagrams that were no QUIC packet of a known connection and could not start one.
    std::uint64_t packets_ignored = 0;
    /// New connections not started because `max_connections` were held.
    std::uint64_t connections_refused = 0;
    /// Connections started.
    std::uint64_t connections_started = 0;
    /// Connections held now: live ones, and ended ones until the listener lets go of them.
    std::uint64_t connections_held = 0;
};

class QuicListener {
public:
    struct State;

    /// Binds the address and serves on `executor`. Errors: Bind, Certificate (the credentials).
    static std::expected<std::shared_ptr<QuicListener>, ServerError> start(asio::any_io_executor executor,
                                                                           ListenerOptions options,
                                                                           ServerCertificate certificate);
    explicit QuicListener(std::shared_ptr<State> s);
    /// `stop()`.
    ~QuicListener();
    /// Closes every connection ("server shut down") and the socket; later calls do nothing.
    void stop();
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    asio::ip::udp::endpoint address() const;
    const ServerCertificate& certificate() const;
    ListenerCounters counters() const;
    /// The address a connection of this listener came from; none once it is let go.
    std::optional<asio::ip::udp::endpoint> remote_of(const quarn_net::QuicConnection& connection) const;
    /// The next connection whose handshake completed (or that started, as the options say);
    /// throws the cancellation once the listener is gone.
    asio::awaitable<quarn_net::QuicConnection> accept();

private:
    std::shared_ptr<State> m_state;
};

/// Accepts connection after connection and starts `serve` for each on the connection's own strand,
/// so each step that waits for the transport goes on there without a hop. Ends once the listener
/// is gone; holds it only while it waits.
asio::awaitable<void> accept_each(std::weak_ptr<QuicListener> listener,
                                  std::function<asio::awaitable<void>(quarn_net::QuicConnection)> serve);

} // namespace quarn_server
