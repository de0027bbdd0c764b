#pragma once
// A raw client of a running brimlet-server: the project's own transport joined with the run files'
// fingerprint and token and the test server's handshake, its coroutines on a test runtime. Shared
// by the hostile-peer tests and the full-house benchmark, which drive the records themselves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio.hpp>
#include <quarn_net/config.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_testsupport/test_runtime.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "server_process.hpp"

namespace brimlet_server::testing {

struct RawClient {
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;
    std::shared_ptr<quarn_net::NetConnection> connection;
};

/// A joined raw client, or the join's error text.
inline std::expected<RawClient, std::string> join_raw(quarn_testsupport::TestRuntime& pool,
                                                      const ServerProcess& server) {
    const std::string address = server.address();
    const auto colon = address.rfind(':');
    const asio::ip::udp::endpoint to(asio::ip::make_address(address.substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    const auto fingerprint = quarn_net::Fingerprint::from_hex(read_text(server.dir() / "server.fp").substr(0, 64));
    const auto token = quarn_net::JoinToken::from_hex(read_text(server.dir() / "join.token").substr(0, 64));
    if (!fingerprint || !token)
        return std::unexpected("unreadable run files");
    quarn_net::NetConfig config;
    config.handshake_timeout = std::chrono::seconds(10);
    RawClient client;
    auto endpoint = quarn_net::bind_client_endpoint(pool.executor(), {asio::ip::make_address("0.0.0.0"), 0}, std::nullopt);
    if (!endpoint)
        return std::unexpected(endpoint.error().message());
    client.endpoint = *endpoint;
    auto crypto = quarn_net::client_crypto_config(*fingerprint, config);
    if (!crypto)
        return std::unexpected(crypto.error().message());
    client.endpoint->set_default_client_config(*crypto);
    auto handshake = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config);
    if (!handshake)
        return std::unexpected(handshake.error().message());
    auto joined = pool.run(quarn_net::join(*client.endpoint, to, *token, *handshake, config));
    if (!joined)
        return std::unexpected(joined.error().message());
    client.connection = *joined;
    return client;
}

} // namespace brimlet_server::testing
