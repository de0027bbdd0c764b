/*
 * Starts a server, binds an endpoint and joins in one constructor, so a test begins with both ends
 * of a live connection: `connection` on the client's side and `peer` on the server's.
 */
#pragma once
// A client connection joined to the loopback test server, on a test runtime.

#include <memory>

#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "net_runtime.hpp"

namespace quarn_client_test {

struct LoopbackJoin {
    // First member, so it is destroyed last, after the endpoint and connection that use its
    // executor.
    NetRuntime rt;
    std::unique_ptr<quarn_testsupport::TestServer> server;
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;
    std::shared_ptr<quarn_net::NetConnection> connection;
    std::shared_ptr<quarn_testsupport::TestPeer> peer;

    explicit LoopbackJoin(quarn_testsupport::TestServerOptions options = {}) {
        server = quarn_testsupport::TestServer::start(std::move(options));
        quarn_net::NetConfig config;
        config.handshake_timeout = std::chrono::seconds(5);
        endpoint = quarn_net::bind_client_endpoint(rt.executor(), {asio::ip::make_address("0.0.0.0"), 0}, std::nullopt)
                       .value();
        // Must come before the join, which connects with the endpoint's default configuration. A
        // failed step throws from value().
        endpoint->set_default_client_config(quarn_net::client_crypto_config(server->fingerprint(), config).value());
        auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
        connection = rt.run(quarn_net::join(*endpoint, server->address(), server->join_token(), hs, config)).value();
        peer = server->next_peer();
    }
};

} // namespace quarn_client_test
