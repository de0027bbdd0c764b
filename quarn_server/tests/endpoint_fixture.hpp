/*
 * Lets a test join a running server with one call, over a client endpoint and a runtime of its
 * own, and run further coroutines to their end on that runtime.
 */
#pragma once
// Real clients of a server endpoint on loopback: the transport's own join on a test runtime.

#include <memory>
#include <optional>

#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_server/server_endpoint.hpp>
#include <quarn_testsupport/test_runtime.hpp>
#include <quarn_testsupport/test_server.hpp>

namespace quarn_server_test {

struct Client {
    // Declared before the endpoint and so destroyed after it, because the endpoint uses this
    // runtime's executor.
    quarn_testsupport::TestRuntime rt{2};
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;

    std::expected<std::shared_ptr<quarn_net::NetConnection>, quarn_net::NetError> join(
        const quarn_server::ServerEndpoint& server, std::optional<quarn_net::JoinToken> token = std::nullopt,
        quarn_net::NetConfig config = {}) {
        const auto addr = server.address();
        // The local address has to be of the server's family, as an IPv4 socket can't reach an
        // IPv6 address.
        const auto any = addr.address().is_v6() ? asio::ip::make_address("::") : asio::ip::make_address("0.0.0.0");
        endpoint = quarn_net::bind_client_endpoint(rt.executor(), {any, 0}, std::nullopt).value();
        endpoint->set_default_client_config(quarn_net::client_crypto_config(server.fingerprint(), config).value());
        auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
        // Without a token the server's own is used, so a test passes one only to be refused.
        return rt.run(quarn_net::join(*endpoint, addr, token.value_or(server.join_token()), hs, config));
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        return rt.run(std::move(body));
    }
};

} // namespace quarn_server_test
