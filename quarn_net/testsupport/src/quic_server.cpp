/*
 * Turns a set of test options into a running QUIC listener: it generates a certificate, copies the
 * options into the listener's own, and returns the started listener in a shared wrapper. If either
 * the certificate or the listener fails, the library's message is thrown as a std::runtime_error,
 * so a caller that gets a pointer has a started listener.
 */
#include <quarn_testsupport/quic_server.hpp>

#include <stdexcept>

namespace quarn_testsupport {

std::shared_ptr<QuicServer> QuicServer::start(asio::any_io_executor executor, Options options) {
    auto certificate = quarn_server::ServerCertificate::generate(options.expired_certificate
                                                                     ? quarn_server::ServerCertificate::Validity::Expired
                                                                     : quarn_server::ServerCertificate::Validity::Current);
    if (!certificate)
        throw std::runtime_error(certificate.error().message());
    quarn_server::ListenerOptions lo;
    lo.ipv6 = options.ipv6;
    lo.datagrams = options.datagrams;
    lo.alpn = options.alpn;
    lo.idle_timeout_ms = options.idle_timeout_ms;
    lo.max_bidi_streams = options.max_bidi_streams;
    lo.accept_before_handshake = options.accept_before_handshake;
    // The certificate moves into the listener, which is where certificate() reads it from
    // afterwards.
    auto listener = quarn_server::QuicListener::start(std::move(executor), std::move(lo), std::move(*certificate));
    if (!listener)
        throw std::runtime_error(listener.error().message());
    return std::make_shared<QuicServer>(std::move(*listener));
}

} // namespace quarn_testsupport
