// Hostile clients against the real brimlet-server while a real headless client plays: garbage
// datagrams, floods of input frames and actions (some aimed at i64 extremes or with the largest
// radius), a client that joins and never reads, and 64 clients joining at once. Each is refused
// or dropped with a reason; the player plays on and its cut is committed and replicated.

#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_net/config.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_testsupport/test_runtime.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;
using brimlet_client::testing::run_process;
using testing::read_text;
using testing::ServerProcess;

// The raw clients' coroutines run on the test runtime, with the test server's client handshake.
using Pool = quarn_testsupport::TestRuntime;
using quarn_testsupport::test_client_handshake;

struct RawClient {
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;
    std::shared_ptr<quarn_net::NetConnection> connection;
};

// A joined raw client, or the join's error text.
std::expected<RawClient, std::string> join_raw(Pool& pool, const ServerProcess& server) {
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
    auto handshake = quarn_net::negotiate_limits(test_client_handshake(), config);
    if (!handshake)
        return std::unexpected(handshake.error().message());
    auto joined = pool.run(quarn_net::join(*client.endpoint, to, *token, *handshake, config));
    if (!joined)
        return std::unexpected(joined.error().message());
    client.connection = *joined;
    return client;
}

std::string fmt_player(std::uint64_t player) { return fmt::format("player {:#x}", player); }

std::uint64_t player_of(const RawClient& c) { return (c.connection->session_id() >> 32) | (std::uint64_t{1} << 48); }

asio::awaitable<std::size_t> flood(std::shared_ptr<quarn_net::NetConnection> conn, std::uint64_t player) {
    std::mt19937_64 random(7);
    // Garbage datagrams: random lengths and bytes, some just the sequence.
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> junk(static_cast<std::size_t>(random() % 900 + 1));
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(random());
        (void)conn->send_datagram(junk);
    }
    // A flood of input frames, newest last.
    std::vector<std::uint8_t> datagram;
    for (std::uint64_t seq = 1; seq <= 3000; ++seq) {
        qp::InputFrame frame;
        frame.session_id = conn->session_id();
        frame.entity = player;
        frame.seq = seq;
        frame.movement = {1.0f, 0.0f, 0.0f};
        frame.view_dir = {1.0f, 0.0f, 0.0f};
        std::vector<std::uint8_t> record;
        if (qp::encode_input_frame_datagram(frame, record)) {
            datagram.assign(8, 0);
            for (int b = 0; b < 8; ++b)
                datagram[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
            datagram.insert(datagram.end(), record.begin(), record.end());
            (void)conn->send_datagram(datagram);
        }
    }
    // A flood of actions: at the i64 extremes, with the largest radius, and plain ones.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::size_t sent = 0;
    for (std::uint64_t id = 1; id <= 6000; ++id) {
        qp::ActionRequest a;
        a.request_id = id;
        a.sequence = id;
        a.aim_origin_m = {0.0, 1.0, 0.0};
        switch (id % 3) {
        case 0: a.brush.centre = {kMax, kMin, kMax}; a.brush.radius = 256; break;
        case 1: a.brush.centre = {128 * 256, 100 * 256, 128 * 256}; a.brush.radius = qp::ActionBrush::kMaxRadius; break;
        default: a.brush.centre = {120 * 256 + 128, 150 * 256 + 128, 120 * 256 + 128}; a.brush.radius = 256; break;
        }
        if (!co_await conn->send_control_record(a))
            break;
        ++sent;
    }
    co_return sent;
}

TEST(BrimletServerHostile, HostileClientsAreRefusedOrDroppedWhileAPlayerPlaysOn) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-hostile-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::string ground = server.spawn_ground();

    // The player: joins late, cuts at the spawn's ground in the middle of it all.
    const std::uint64_t start = server.tick_estimate();
    auto player = std::async(std::launch::async, [&] {
        std::vector<std::string> args = server.client_args();
        args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(start + 900), "--cut",
                                 std::to_string(start + 600) + ":" + ground + ":2", "--summary-json",
                                 (dir / "player.json").string(), "--log-json", (dir / "player.jsonl").string()});
        return run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = dir.string()});
    });
    // The player holds its place before the others come.
    const auto joins = [&] {
        const std::string out = server.output();
        std::size_t n = 0;
        for (auto at = out.find("joined from"); at != std::string::npos; at = out.find("joined from", at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 600 && joins() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(joins(), 1u) << server.output();

    Pool pool;
    auto flooder = join_raw(pool, server);
    ASSERT_TRUE(flooder) << flooder.error();
    // The reply tells the world's own day of twenty minutes, in the milliseconds a client's sun
    // reads it in, begun an eighth in.
    EXPECT_EQ(flooder->connection->day_clock(), (quarn_core::DayClock{1'200'000, 150'000}));
    auto silent = join_raw(pool, server);
    ASSERT_TRUE(silent) << silent.error() << " (a client that joins and never reads)";
    const std::size_t actions = pool.run(flood(flooder->connection, player_of(*flooder)));
    EXPECT_GT(actions, 0u);

    // Sixty-four at once: the world takes 64 players, so those past it are refused at the door.
    std::vector<std::future<std::expected<RawClient, std::string>>> crowd;
    for (int i = 0; i < 64; ++i)
        crowd.push_back(std::async(std::launch::async, [&] { return join_raw(pool, server); }));
    std::size_t joined = 0, refused = 0;
    std::vector<RawClient> kept;
    for (auto& c : crowd) {
        auto r = c.get();
        if (r) {
            ++joined;
            kept.push_back(std::move(*r));
        } else {
            ++refused;
            EXPECT_NE(r.error().find("capacity"), std::string::npos) << r.error();
        }
    }
    // The player and the silent one hold places; the flooder does too unless the server dropped
    // it for the envelopes it left unread.
    EXPECT_GE(refused, 2u);
    EXPECT_EQ(joined + refused, 64u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& c : kept)
        c.connection->close("crowd leaves");
    flooder->connection->close("flood over");

    const auto played = player.get();
    ASSERT_EQ(played.code, 0) << played.out << played.err;
    std::ifstream in(dir / "player.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(summary.value("result", ""), "passed");
    EXPECT_EQ(summary.value("scripted_actions_committed", 0), 1);
    bool logged = false;
    for (const auto& [tick, hash] : server.hashes())
        logged = logged || hash == summary.value("final_world_hash", "");
    EXPECT_TRUE(logged) << summary.value("final_world_hash", "");

    silent->connection->close("silent leaves");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string out = server.output();
    EXPECT_NE(out.find("refused a join from"), std::string::npos) << "the crowd's refusals are told";
    EXPECT_NE(out.find(fmt_player(player_of(*flooder)) + " left: "), std::string::npos) << out;
    EXPECT_EQ(server.stop(), 0) << out;
}

} // namespace
} // namespace brimlet_server
