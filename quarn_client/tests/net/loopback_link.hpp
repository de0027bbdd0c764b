#pragma once
// A client runtime joined over loopback QUIC to the scriptable test server.

#include <memory>

#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "net_runtime.hpp"

namespace quarn_client_test {

/// Timers short enough for tests and long enough that a loaded machine never idles out.
inline quarn_net::NetConfig loopback_config() {
    quarn_net::NetConfig c;
    c.handshake_timeout = std::chrono::seconds(5);
    c.heartbeat_interval = std::chrono::milliseconds(50);
    c.idle_timeout = std::chrono::milliseconds(3000);
    return c;
}

struct LoopbackClient {
    NetRuntime rt{4};
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;

    std::shared_ptr<quarn_net::NetConnection> join(quarn_testsupport::TestServer& server,
                                                   quarn_net::NetConfig config = loopback_config()) {
        auto addr = server.address();
        auto any = asio::ip::make_address("0.0.0.0");
        endpoint = quarn_net::bind_client_endpoint(rt.executor(), {any, 0}, config.udp_receive_buffer).value();
        endpoint->set_default_client_config(quarn_net::client_crypto_config(server.fingerprint(), config).value());
        auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
        return rt.run(quarn_net::join(*endpoint, addr, server.join_token(), hs, config)).value();
    }
};

} // namespace quarn_client_test
