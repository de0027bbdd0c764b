// Clients that try to stop, stall or grow the server, each against a real endpoint on loopback:
// every one is refused or dropped with a reason the caller sees, and the others play on.

#include <gtest/gtest.h>

#include <random>

#include <quarn_protocol/input_records.hpp>
#include <quarn_server/join.hpp>

#include "endpoint_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using quarn_server::ServerEndpoint;
using quarn_server::ServerOptions;
using quarn_server::ServerPeer;
using quarn_server_test::Client;
using Clock = std::chrono::steady_clock;

// A probe from the peer reaches the client and one from the client reaches the peer: the peer is
// served.
void expect_served(Client& client, const std::shared_ptr<quarn_net::NetConnection>& conn, ServerPeer& peer) {
    ASSERT_TRUE(client.run(conn->send_control_record(quarn_protocol::ControlProbe{77, true})));
    bool seen = false;
    while (auto env = peer.next_envelope(5s))
        if (const auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&env->value))
            if (const auto* probe = std::get_if<quarn_protocol::ControlProbe>(&inner->record); probe && probe->probe_id == 77) {
                seen = true;
                break;
            }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(peer.send_record(quarn_protocol::ControlProbe{78, true}));
    EXPECT_FALSE(peer.closed());
}

std::vector<std::uint8_t> datagram(std::uint64_t seq, std::uint16_t kind, std::size_t size) {
    std::vector<std::uint8_t> d(size, 0x5a);
    for (int i = 0; i < 8; ++i)
        d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
    if (size >= 12) {
        d[10] = static_cast<std::uint8_t>(kind);
        d[11] = static_cast<std::uint8_t>(kind >> 8);
    }
    return d;
}

std::uint64_t seq_of(const std::vector<std::uint8_t>& d) {
    std::uint64_t s = 0;
    for (int i = 0; i < 8; ++i)
        s |= std::uint64_t{d[static_cast<std::size_t>(i)]} << (8 * i);
    return s;
}

TEST(Hostile, GarbagePacketsAndDatagramsAreIgnoredAndCounted) {
    auto server = ServerEndpoint::start({}).value();
    Client honest, noisy;
    auto conn = honest.join(*server).value();
    auto peer = server->next_peer(5s);
    auto noisy_conn = noisy.join(*server).value();
    auto noisy_peer = server->next_peer(5s);
    ASSERT_TRUE(peer && noisy_peer);

    // Plain UDP junk at the server's port: random bytes, and packets that start like QUIC long
    // headers of other versions or that name no connection.
    asio::io_context io;
    asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    std::mt19937 rng(7);
    for (int i = 0; i < 600; ++i) {
        std::vector<std::uint8_t> junk(1 + rng() % 1400);
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(rng());
        if (i % 3 == 1)
            junk[0] = 0x40 | (junk[0] & 0x3f);  // a short header for no connection
        raw.send_to(asio::buffer(junk), server->address());
    }
    // Datagrams of the wrong kind, too short for a record, and input frames from a joined client.
    for (std::uint64_t s = 1; s <= 40; ++s) {
        (void)noisy_conn->send_datagram(datagram(s, 5, 60));
        (void)noisy_conn->send_datagram(datagram(s, 1, 9));
    }
    ASSERT_TRUE(noisy_conn->send_datagram(datagram(99, 1, 40)));
    auto kept = noisy_peer->next_datagram(5s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(seq_of(*kept), 99u);

    expect_served(honest, conn, *peer);
    expect_served(noisy, noisy_conn, *noisy_peer);
    const auto deadline = Clock::now() + 5s;
    while (server->counters().listener.packets_ignored < 400 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(server->counters().listener.packets_ignored, 400u);
    EXPECT_GT(noisy_peer->counters().datagrams_ignored, 0u);
    EXPECT_EQ(noisy_peer->counters().datagrams_ignored + 1, noisy_peer->counters().datagrams_received);
}

TEST(Hostile, AClientThatNeverReadsIsDroppedAtItsCapWhileSendingNeverBlocks) {
    ServerOptions options;
    options.peer.send_backlog_bytes = 256 * 1024;
    auto server = ServerEndpoint::start(options).value();
    Client honest, sleeper;
    auto conn = honest.join(*server).value();
    auto peer = server->next_peer(5s);
    // The sleeper joins and then never reads its control stream: its window fills, then the
    // server's queue for it.
    auto sleeper_conn = sleeper.join(*server).value();
    auto sleeping = server->next_peer(5s);
    ASSERT_TRUE(peer && sleeping);

    const std::vector<std::uint8_t> frame(60000, 0x33);
    auto slowest = Clock::duration::zero();
    std::optional<quarn_server::SendError> refused;
    const auto give_up = Clock::now() + 60s;
    std::size_t sent = 0;
    while (!refused && Clock::now() < give_up) {
        // Paced as a world would send: the queue drains while the client's window has room, and
        // once it is full nothing drains any more.
        const auto wait_until = Clock::now() + 200ms;
        while (sleeping->counters().backlog_bytes > 120000 && Clock::now() < wait_until)
            std::this_thread::sleep_for(1ms);
        const auto before = Clock::now();
        auto r = sleeping->send_frame(frame);
        slowest = std::max(slowest, Clock::now() - before);
        if (!r)
            refused = r.error();
        else
            ++sent;
        // The honest peer is sent to from the same thread between the sleeper's frames.
        (void)peer->send_record(quarn_protocol::ControlProbe{sent, true});
    }
    ASSERT_TRUE(refused);
    EXPECT_LT(slowest, 100ms);
    EXPECT_TRUE(sleeping->closed());
    EXPECT_EQ(sleeping->close_reason(), "send backlog over 262144 bytes");
    EXPECT_EQ(refused->message(), "peer closed: send backlog over 262144 bytes");
    EXPECT_LE(sleeping->counters().backlog_peak_bytes, 256u * 1024);
    // More than the client's stream window went out before the cap was reached.
    EXPECT_GT(sent * frame.size(), 8u << 20);
    expect_served(honest, conn, *peer);
    (void)sleeper_conn;
}

TEST(Hostile, FloodsOfRecordsCloseThePeerAndFloodsOfInputKeepTheNewest) {
    ServerOptions options;
    options.peer.inbound_envelopes = 64;
    options.peer.inbound_datagrams = 16;
    auto server = ServerEndpoint::start(options).value();

    Client flooder;
    auto conn = flooder.join(*server).value();
    auto peer = server->next_peer(5s);
    ASSERT_TRUE(peer);
    // Input frames faster than the world takes them: at most the newest sixteen wait.
    for (std::uint64_t s = 1; s <= 2000; ++s)
        (void)conn->send_datagram(datagram(s, 1, 40));
    // Until the last of them has arrived (or was lost on the way).
    const auto deadline = Clock::now() + 10s;
    for (std::uint64_t last = 0; Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        const auto now = peer->counters().datagrams_received;
        if (now == last && now > 0)
            break;
        last = now;
    }
    std::vector<std::uint64_t> taken;
    while (auto d = peer->next_datagram(0ms))
        taken.push_back(seq_of(*d));
    ASSERT_FALSE(taken.empty());
    EXPECT_LE(taken.size(), 16u);
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    const auto c = peer->counters();
    EXPECT_EQ(c.datagrams_dropped + taken.size(), c.datagrams_received);
    EXPECT_GT(c.datagrams_dropped, 0u);

    // Control records past the cap of unread envelopes: the peer is closed, with its reason.
    for (std::uint64_t i = 0; i < 200 && conn->is_open(); ++i)
        (void)flooder.run(conn->send_control_record(quarn_protocol::ControlProbe{i, true}));
    EXPECT_EQ(peer->wait_closed(5s), "more than 64 control envelopes unread");
    flooder.run([](std::shared_ptr<quarn_net::NetConnection> c) -> asio::awaitable<void> {
        co_await c->closed();
    }(conn));
    EXPECT_FALSE(conn->is_open());

    // The endpoint goes on serving.
    Client next;
    auto next_conn = next.join(*server).value();
    auto next_peer = server->next_peer(5s);
    ASSERT_TRUE(next_peer);
    expect_served(next, next_conn, *next_peer);
}

TEST(Hostile, SixtyFourClientsAtOnceAreServedOrRefusedAndAStalledJoinTimesOut) {
    ServerOptions options;
    options.max_peers = 48;
    options.join_timeout = 1500ms;
    auto server = ServerEndpoint::start(options).value();

    // A connection that completes QUIC and never sends its join message.
    quarn_testsupport::TestRuntime rt(4);
    const auto any = asio::ip::make_address("0.0.0.0");
    quarn_net::NetConfig config;
    auto staller = quarn_net::bind_client_endpoint(rt.executor(), {any, 0}, std::nullopt).value();
    staller->set_default_client_config(quarn_net::client_crypto_config(server->fingerprint(), config).value());
    auto stalled = rt.run(staller->connect(server->address())).value();

    constexpr int kClients = 64;
    std::vector<std::shared_ptr<quarn_net::ClientEndpoint>> endpoints;
    std::vector<std::future<std::expected<std::shared_ptr<quarn_net::NetConnection>, quarn_net::NetError>>> joins;
    const auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
    for (int i = 0; i < kClients; ++i) {
        endpoints.push_back(quarn_net::bind_client_endpoint(rt.executor(), {any, 0}, std::nullopt).value());
        endpoints.back()->set_default_client_config(
            quarn_net::client_crypto_config(server->fingerprint(), config).value());
        joins.push_back(rt.spawn(quarn_net::join(*endpoints.back(), server->address(), server->join_token(), hs, config)));
    }
    std::vector<std::shared_ptr<quarn_net::NetConnection>> joined;
    int at_capacity = 0;
    for (auto& j : joins) {
        ASSERT_EQ(j.wait_for(60s), std::future_status::ready);
        auto r = j.get();
        if (r)
            joined.push_back(*r);
        else if (r.error().message() == "authentication rejected: server is at capacity")
            ++at_capacity;
        else
            ADD_FAILURE() << r.error().message();
    }
    EXPECT_EQ(joined.size(), 48u);
    EXPECT_EQ(at_capacity, kClients - 48);
    std::vector<std::shared_ptr<ServerPeer>> peers;
    while (auto p = server->next_peer(200ms))
        peers.push_back(p);
    EXPECT_EQ(peers.size(), 48u);

    // The stalled join was given up with its reason; every refusal was said.
    rt.run([](quarn_net::QuicConnection c) -> asio::awaitable<void> { co_await c.closed(); }(stalled));
    const auto refusals = server->take_refusals();
    const auto count = [&](std::string_view reason) {
        return std::count_if(refusals.begin(), refusals.end(), [&](const auto& r) { return r.reason == reason; });
    };
    EXPECT_EQ(count("join timed out"), 1);
    EXPECT_EQ(count("server is at capacity"), kClients - 48);
    // The timed-out join is refused once, not again when its connection ends.
    EXPECT_EQ(refusals.size(), static_cast<std::size_t>(kClients - 48 + 1));

    // A freed place serves the next client.
    peers.front()->close(0, "make room");
    peers.erase(peers.begin());
    Client late;
    auto late_conn = late.join(*server).value();
    auto late_peer = server->next_peer(5s);
    ASSERT_TRUE(late_peer);
    expect_served(late, late_conn, *late_peer);
}

} // namespace
