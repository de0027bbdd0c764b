#pragma once
// A QUIC server on a loopback address for tests: the serving library's listener with a fresh
// certificate (current or expired), a chosen ALPN list and optional datagram support.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include <quarn_net/quic.hpp>
#include <quarn_server/quic_listener.hpp>
#include <quarn_server/server_certificate.hpp>

namespace quarn_testsupport {

using TestCertificate = quarn_server::ServerCertificate;

class QuicServer {
public:
    struct Options {
        bool ipv6 = false;
        bool datagrams = true;
        std::vector<std::string> alpn{"quarn/4"};
        bool expired_certificate = false;
        std::uint64_t idle_timeout_ms = 30000;
        std::uint64_t max_bidi_streams = 8;
        /// See `quarn_server::ListenerOptions::accept_before_handshake`.
        bool accept_before_handshake = false;
    };

    /// Binds 127.0.0.1:0 (or [::1]:0) and serves on `executor`; throws when it cannot.
    static std::shared_ptr<QuicServer> start(asio::any_io_executor executor, Options options);
    explicit QuicServer(std::shared_ptr<quarn_server::QuicListener> listener) : m_listener(std::move(listener)) {}

    asio::ip::udp::endpoint address() const { return m_listener->address(); }
    const TestCertificate& certificate() const { return m_listener->certificate(); }
    /// The next connection whose handshake completed (or that started, as the options say).
    asio::awaitable<quarn_net::QuicConnection> accept() { return m_listener->accept(); }
    const std::shared_ptr<quarn_server::QuicListener>& listener() const { return m_listener; }

private:
    std::shared_ptr<quarn_server::QuicListener> m_listener;
};

} // namespace quarn_testsupport
