#pragma once
// The server's QUIC socket with the run's certificate: the transport's serving socket (binds an
// address, port 0: any free port; IPv4 or IPv6; see `quarn_net::ServerSocket`), its errors as the
// server's.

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
#include <quarn_net/server_socket.hpp>
#include <quarn_server/server_certificate.hpp>
#include <quarn_server/server_error.hpp>

namespace quarn_server {

using ListenerOptions = quarn_net::ServerSocketOptions;
using ListenerCounters = quarn_net::ServerSocketCounters;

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
