// The server endpoint with real clients on loopback: joins, refusals the caller can see, the peer
// cap, stopping.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_net/framing.hpp>
#include <quarn_server/join.hpp>

#include "endpoint_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using quarn_server::ServerEndpoint;
using quarn_server::ServerOptions;
using quarn_server_test::Client;

// Taking the refusals removes them from the server, so a second call returns only those that came
// in between.
std::vector<std::string> reasons(ServerEndpoint& server) {
    std::vector<std::string> out;
    for (auto& r : server.take_refusals())
        out.push_back(r.reason);
    return out;
}

// The joins run one after the other, so the first peer handed out belongs to a and the second to
// b.
TEST(Endpoint, JoinsGetDistinctSessionsAndTheirRecordsBothWays) {
    auto server = ServerEndpoint::start({}).value();
    Client a, b;
    auto ca = a.join(*server).value();
    auto cb = b.join(*server).value();
    auto pa = server->next_peer(5s);
    auto pb = server->next_peer(5s);
    ASSERT_TRUE(pa && pb);
    // The upper 32 bits number the joins from 1, so the first id is at least 4294967296 and the
    // second at least 8589934592. The comparisons below check that both ends hold the same id.
    EXPECT_EQ(pa->session_id() >> 32, 1u);
    EXPECT_EQ(pb->session_id() >> 32, 2u);
    EXPECT_EQ(pa->session_id(), ca->session_id());
    EXPECT_EQ(pb->session_id(), cb->session_id());
    EXPECT_EQ(pa->limits(), quarn_testsupport::test_client_handshake().limits);

    // A probe the client asks for is answered by the peer itself; the caller still sees it.
    ASSERT_TRUE(a.run(ca->send_control_record(quarn_protocol::ControlProbe{41, false})));
    auto env = pa->next_envelope(5s).value();
    const auto& inner = std::get<quarn_net::ControlEnvelope::InnerRecord>(env.value);
    // The probe is the first control record on this connection, so its sequence number is 1.
    EXPECT_EQ(inner.seq, 1u);
    EXPECT_EQ(std::get<quarn_protocol::ControlProbe>(inner.record), (quarn_protocol::ControlProbe{41, false}));
    EXPECT_TRUE(server->take_refusals().empty());
    EXPECT_EQ(server->counters().joins_accepted, 2u);
    EXPECT_EQ(server->counters().peers_open, 2u);
}

// The server must release its connections even when no further packet arrives to make it look at
// them.
TEST(Endpoint, ConnectionsThatEndAfterTheLastPacketAreLetGoOf) {
    auto server = ServerEndpoint::start({}).value();
    Client a, b;
    auto ca = a.join(*server).value();
    auto cb = b.join(*server).value();
    auto pa = server->next_peer(5s);
    auto pb = server->next_peer(5s);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(server->counters().listener.connections_held, 2u);
    ca->close("bye");
    cb->close("bye");
    // Waits until both peers have seen the close. Only then are they released, so the last
    // references go after the traffic has ended.
    for (const auto* peer : {&pa, &pb})
        EXPECT_TRUE((*peer)->wait_closed(5000ms));
    // No packet comes in once both have gone; the peers let go of theirs only now.
    pa.reset();
    pb.reset();
    // The release happens in the background with nothing to wait on, so the count is polled every
    // 10 ms. The deadline turns a connection that is never released into a failure instead of a
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->counters().listener.connections_held > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->counters().listener.connections_held, 0u);
}

TEST(Endpoint, AWrongTokenAndAJoinPastTheCapAreRefusedWithTheirReasons) {
    ServerOptions options;
    // One place is enough for both cases: the stranger is turned away without using it, which the
    // join of first proves, and second then finds it taken.
    options.max_peers = 1;
    auto server = ServerEndpoint::start(options).value();
    Client stranger;
    auto refused = stranger.join(*server, quarn_server::fresh_join_token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "authentication rejected: join token mismatch");
    EXPECT_EQ(reasons(*server), std::vector<std::string>{"join token mismatch"});

    Client first, second, third;
    ASSERT_TRUE(first.join(*server));
    auto peer = server->next_peer(5s);
    ASSERT_TRUE(peer);
    auto full = second.join(*server);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "authentication rejected: server is at capacity");
    // Holds only the newer reason, since the check above already took the token mismatch out.
    EXPECT_EQ(reasons(*server), std::vector<std::string>{"server is at capacity"});

    // A closed peer frees its place.
    peer->close(0, "done");
    // The reason is there as soon as close returns, without waiting for the client.
    EXPECT_EQ(peer->close_reason(), "done");
    ASSERT_TRUE(third.join(*server));
    EXPECT_TRUE(server->next_peer(5s));
    // The token mismatch and the full server make two. Taking the refusals out does not lower this
    // counter.
    EXPECT_EQ(server->counters().joins_refused, 2u);
}

TEST(Endpoint, StopClosesEveryPeerWhichStaysUsableAfterTheEndpoint) {
    auto server = ServerEndpoint::start({}).value();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer(5s);
    ASSERT_TRUE(peer);
    server->stop("server closing");
    // Told at once, long before its idle timeout would have ended it.
    client.rt.run([](std::shared_ptr<quarn_net::NetConnection> c) -> asio::awaitable<int> {
        // Run with a limit of 5 seconds, so a client that is not told of the stop fails the test.
        co_await c->closed();
        co_return 0;
    }(conn), std::chrono::seconds(5));
    EXPECT_FALSE(conn->is_open());
    EXPECT_TRUE(peer->closed());
    // The text given to stop is reported, not the general one for a stopped runtime, because a
    // peer's own reason comes first.
    EXPECT_EQ(peer->close_reason(), "server closing");
    // The peer is still held here and has to outlive the endpoint that made it.
    server.reset();
    // Its runtime is gone: the peer refuses quietly instead of reaching it.
    auto sent = peer->send_record(quarn_protocol::ControlProbe{1, true});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(std::holds_alternative<quarn_server::SendError::Closed>(sent.error().value));
    EXPECT_FALSE(peer->send_datagram(std::vector<std::uint8_t>(20, 1)));
    // A limit of 0 ms only looks into the queue. Reading does not go through the gate, so the call
    // returns nothing simply because no envelope is left.
    EXPECT_FALSE(peer->next_envelope(0ms));
}

TEST(Endpoint, BindsIpv6AndNamesAnAddressInUse) {
    ServerOptions v6;
    v6.ipv6 = true;
    auto server6 = ServerEndpoint::start(v6).value();
    EXPECT_TRUE(server6->address().address().is_v6());
    // The options name no port, so the system picks one, and the address must show the real port,
    // not 0.
    EXPECT_NE(server6->address().port(), 0);
    Client client;
    ASSERT_TRUE(client.join(*server6));
    ASSERT_TRUE(server6->next_peer(5s));

    auto first = ServerEndpoint::start({}).value();
    ServerOptions same;
    // first is still running and holds this port, so the second bind has to fail.
    same.port = first->address().port();
    auto second = ServerEndpoint::start(same);
    ASSERT_FALSE(second);
    // rfind from position 0 checks that the message starts with this text. What comes after it is
    // the system's own wording, which differs between platforms.
    EXPECT_EQ(second.error().message().rfind("could not bind 127.0.0.1:" + std::to_string(same.port) + ": ", 0), 0u)
        << second.error().message();
}

} // namespace

// A refused client that does not close holds its join open for a grace; an endpoint stopped then
// must still let go of everything, its socket first: the port is free again.
TEST(Endpoint, AnEndpointStoppedDuringARefusalLetsGoOfItsPort) {
    auto server = ServerEndpoint::start({}).value();
    // Noted while the server runs, as it can't be asked once it has been reset.
    const std::uint16_t port = server->address().port();
    quarn_testsupport::TestRuntime rt(2);
    quarn_net::NetConfig config;
    auto endpoint = quarn_net::bind_client_endpoint(rt.executor(), {asio::ip::make_address("0.0.0.0"), 0}, std::nullopt).value();
    endpoint->set_default_client_config(quarn_net::client_crypto_config(server->fingerprint(), config).value());
    // The join is done step by step here because the test needs a client that reads its refusal
    // and then leaves the connection open.
    auto quic = rt.run(endpoint->connect(server->address())).value();
    // The connection is passed as a parameter, which the coroutine copies into its own frame, so
    // it does not depend on the lambda object.
    auto stream = rt.run([](quarn_net::QuicConnection c) -> asio::awaitable<quarn_net::BiStream> {
        co_return (co_await c.open_bi()).value();
    }(quic));
    quarn_net::AuthMessage auth;
    // A fresh token does not match the server's, which brings about the refusal. The handshake is
    // a normal one, so the token is the only reason.
    auth.join_token = quarn_server::fresh_join_token();
    auth.handshake = quarn_testsupport::test_client_handshake();
    // The stream is taken by reference, which works because run does not return before the
    // coroutine has ended.
    auto reply = rt.run([](quarn_net::BiStream& s, std::vector<std::uint8_t> message)
                            -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
        (void)co_await quarn_net::write_frame(s.send, message, quarn_net::kJoinMessageCap);
        auto frame = co_await quarn_net::read_frame(s.recv, quarn_net::kJoinMessageCap);
        // A failed read and a stream that ended without a frame both become an empty result, which
        // the assertion below reports.
        co_return frame ? *frame : std::nullopt;
    }(stream, quarn_net::encode_message(auth).value()));
    ASSERT_TRUE(reply);
    quarn_protocol::BodyReader r(*reply);
    auto answer = quarn_net::HandshakeReply::decode_body(r).value();
    ASSERT_TRUE(std::holds_alternative<quarn_net::JoinRejection>(answer.value));
    EXPECT_TRUE(std::get<quarn_net::JoinRejection>(answer.value).is<quarn_net::JoinRejection::TokenMismatch>());

    server.reset();  // the refusal's grace has not passed
    ServerOptions again;
    again.port = port;
    // The old server is gone but the client still holds its side open, so this bind succeeds only
    // if the stopped endpoint closed its socket.
    auto next = ServerEndpoint::start(again);
    EXPECT_TRUE(next) << next.error().message();
}
