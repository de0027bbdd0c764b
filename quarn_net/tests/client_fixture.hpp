#pragma once
// A client runtime joined to the scriptable test server.

#include <memory>

#include <quarn_net/connection.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "loopback_fixture.hpp"

namespace quarn_net_test {

struct Client {
    Runtime rt;
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;

    std::expected<std::shared_ptr<quarn_net::NetConnection>, quarn_net::NetError> join(
        quarn_testsupport::TestServer& server, quarn_net::NetConfig config = {},
        std::optional<quarn_net::JoinToken> token = std::nullopt,
        std::optional<quarn_net::Fingerprint> pin = std::nullopt) {
        auto addr = server.address();
        auto any = addr.address().is_v6() ? asio::ip::make_address("::") : asio::ip::make_address("0.0.0.0");
        endpoint = quarn_net::bind_client_endpoint(rt.executor(), {any, 0}, config.udp_receive_buffer).value();
        auto crypto = quarn_net::client_crypto_config(pin.value_or(server.fingerprint()), config).value();
        endpoint->set_default_client_config(crypto);
        auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
        return rt.run(quarn_net::join(*endpoint, addr, token.value_or(server.join_token()), hs, config));
    }

    /// Drops the endpoint and waits for its strand to have shut it down (twice round: the cancelled
    /// receive wait ends in a turn of its own), so nothing of it still runs when the caller goes on.
    void drop_endpoint() {
        if (!endpoint)
            return;
        auto strand = endpoint->strand();
        endpoint.reset();
        for (int round = 0; round < 2; ++round)
            rt.run([](asio::strand<asio::any_io_executor> s) -> asio::awaitable<void> {
                co_await asio::post(s, asio::use_awaitable);
            }(strand));
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        return rt.run(std::move(body));
    }
};

/// A configuration with short timers for tests, still long enough that a loaded machine (the
/// sanitizer runs of several test processes at once) never trips the QUIC idle time-out.
inline quarn_net::NetConfig short_config() {
    quarn_net::NetConfig c;
    c.handshake_timeout = std::chrono::seconds(3);
    c.heartbeat_interval = std::chrono::milliseconds(50);
    c.idle_timeout = std::chrono::milliseconds(1000);
    return c;
}

} // namespace quarn_net_test
