#pragma once
// A QUIC server on a loopback address for tests: a self-signed certificate made at start-up, its
// BLAKE3 pin, a chosen ALPN list and optional datagram support.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include <quarn_net/async.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_net/tls.hpp>

namespace quarn_testsupport {

/// A self-signed Ed25519 certificate for "localhost" and its key (PKCS #8). Ed25519 because every
/// join signs and checks with it: the cheapest signature the library offers on both sides.
struct TestCertificate {
    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> key_der;
    /// BLAKE3 of the DER, as the client pins it.
    quarn_net::Fingerprint fingerprint() const;
    /// `expired`: validity ended a day ago.
    static TestCertificate generate(bool expired = false);
};

class QuicServer {
public:
    struct Options {
        bool ipv6 = false;
        bool datagrams = true;
        std::vector<std::string> alpn{"quarn/4"};
        bool expired_certificate = false;
        std::uint64_t idle_timeout_ms = 30000;
        std::uint64_t max_bidi_streams = 8;
        /// `accept` hands out each connection as soon as its first packet arrives, before its
        /// handshake completes: a server that waits on it there answers in the flight that
        /// completes the handshake, instead of in a packet of its own after it.
        bool accept_before_handshake = false;
    };
    struct State;

    /// Binds 127.0.0.1:0 (or [::1]:0) and serves on `executor`.
    static std::shared_ptr<QuicServer> start(asio::any_io_executor executor, Options options);
    explicit QuicServer(std::shared_ptr<State> s);
    ~QuicServer();

    asio::ip::udp::endpoint address() const;
    const TestCertificate& certificate() const;
    /// The next connection whose handshake completed (or that started, as the options say).
    asio::awaitable<quarn_net::QuicConnection> accept();

private:
    std::shared_ptr<State> m_state;
};

} // namespace quarn_testsupport
