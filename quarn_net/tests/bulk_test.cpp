/*
 * Checks how a client reads bulk streams sent by a scripted server: the order, identity and hash
 * of parts, the caps on total size and part count, the limit on streams held at once, and the end
 * of the connection. Each test joins a client to its own server, lets the peer open streams from
 * prepared frames, and runs a reading coroutine on the client's runtime. Streams of one test share
 * a connection, so one that kept its slot after an error would disturb those that follow.
 */
#include <gtest/gtest.h>

#include "client_fixture.hpp"

using namespace quarn_net;
using namespace quarn_testsupport;
using quarn_net_test::Client;

namespace {

// Byte i is seed + 7i modulo 256, so seed 1 starts 1, 8, 15. Different seeds make parts
// distinguishable, and a payload delivered in the wrong place would not compare equal.
std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(seed + i * 7);
    return p;
}

// Reads every part of the next bulk stream; the error text, or "" at a clean end.
asio::awaitable<std::pair<std::string, std::uint32_t>> drain(std::shared_ptr<NetConnection> c) {
    // The stream is a local of this coroutine, so every return gives it up; the later check that
    // no bulk stream is open rests on that.
    auto bulk = co_await c->accept_bulk_stream();
    if (!bulk)
        co_return std::pair{bulk.error().message(), 0u};
    for (;;) {
        auto part = co_await bulk->next_part();
        if (!part)
            co_return std::pair{part.error().message(), bulk->parts_so_far()};
        // A result that holds an empty optional is the clean end of the stream, as opposed to a
        // result that holds an error.
        if (!*part)
            co_return std::pair{std::string(), bulk->parts_so_far()};
    }
}

TEST(BulkStream, PartChecksInOrder) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> frames;
        std::string error;
        std::uint32_t parts;
    };
    // A well-formed record of another type, so the case fails on its tag and not on its encoding.
    auto end_frame = quarn_protocol::encode_record(quarn_protocol::BaselineEnd{}, 65536).value();
    std::vector<std::vector<std::uint8_t>> full;  // 64 MiB exactly, then one more byte
    // 64 parts of 1,048,576 bytes make 67,108,864, the cap itself. The copy for the passing case
    // is taken before a 65th part of one byte lifts the total to 67,108,865.
    for (std::uint32_t i = 0; i < 64; ++i)
        full.push_back(baseline_part_frame(9, i, payload(1 << 20, static_cast<std::uint8_t>(i))));
    auto at_cap = full;
    full.push_back(baseline_part_frame(9, 64, payload(1, 1)));
    std::vector<std::vector<std::uint8_t>> many;
    // Indexes 0 to 4096 are 4097 parts, one over the limit; dropping the last gives the longest
    // transfer that passes. One-byte payloads keep the size cap out of play.
    for (std::uint32_t i = 0; i < 4097; ++i)
        many.push_back(baseline_part_frame(3, i, payload(1, static_cast<std::uint8_t>(i))));
    auto many_ok = many;
    many_ok.pop_back();
    std::vector<Case> cases = {
        {"empty", {}, "", 0},
        {"in order", {baseline_part_frame(1, 0, payload(10, 1)), baseline_part_frame(1, 1, payload(5, 2))}, "", 2},
        {"gap", {baseline_part_frame(1, 0, payload(3, 1)), baseline_part_frame(1, 1, payload(3, 2)),
                 baseline_part_frame(1, 3, payload(3, 3))},
         "bulk part index 3 is not the expected 2", 2},
        {"mixed ids", {baseline_part_frame(1, 0, payload(3, 1)), baseline_part_frame(2, 1, payload(3, 2))},
         "bulk stream mixes transfer ids", 1},
        {"hash", {baseline_part_frame(1, 0, payload(3, 1)), baseline_part_frame_bad_hash(1, 1, payload(40, 2))},
         "bulk part 1 hash does not match its payload", 1},
        {"not a part", {end_frame},
         "quic stream: " + quarn_protocol::FrameError{quarn_protocol::FrameError::TagMismatch{
                               7, 8, quarn_protocol::WireTag::BaselinePart}}.message(),
         0},
        {"64 MiB", at_cap, "", 64},
        {"64 MiB + 1", full, "framed record declares 67108865 bytes; channel cap is 67108864", 64},
        {"4096 parts", many_ok, "", 4096},
        {"4097 parts", many, "bulk transfer contains more than 4096 parts", 4096},
    };
    for (auto& c : cases) {
        peer->open_bulk(c.frames);
        auto [error, parts] = client.run(drain(conn));
        EXPECT_EQ(error, c.error) << c.name;
        // Counts accepted parts only. In the gap case indexes 0 and 1 pass and 3 is refused, which
        // leaves 2.
        EXPECT_EQ(parts, c.parts) << c.name;
    }
    EXPECT_EQ(conn->open_bulk_streams(), 0u);
    // The two large cases alone deliver 64 full parts each, 134,217,728 payload bytes together,
    // and the rest comes on top.
    EXPECT_GT(conn->path_stats().app_bytes_recv, 2u * 64 * (1u << 20));
}

TEST(BulkStream, CollectPartsReturnsEveryPartInOrderOrTheFirstError) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    auto collect = [](std::shared_ptr<NetConnection> c)
        -> asio::awaitable<std::expected<std::vector<quarn_protocol::BaselinePart>, NetError>> {
        auto bulk = co_await c->accept_bulk_stream();
        if (!bulk)
            co_return std::unexpected(bulk.error());
        co_return co_await bulk->collect_parts();
    };
    peer->open_bulk({baseline_part_frame(4, 0, payload(10, 1)), baseline_part_frame(4, 1, payload(20, 2)),
                     baseline_part_frame(4, 2, payload(30, 3))});
    auto parts = client.run(collect(conn)).value();
    ASSERT_EQ(parts.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i].part_index, i);
        EXPECT_EQ(parts[i].transfer_id, 4u);
        // Part i was sent with 10 × (i + 1) bytes and seed i + 1, so the last is 30 bytes from
        // seed 3.
        EXPECT_EQ(parts[i].payload, payload(10 * (i + 1), static_cast<std::uint8_t>(i + 1)));
    }
    peer->open_bulk({baseline_part_frame(5, 0, payload(3, 1)), baseline_part_frame(5, 2, payload(3, 2))});
    // Part 0 is valid, but the gap after it makes the whole result an error; the part already read
    // is not handed out.
    auto gap = client.run(collect(conn));
    ASSERT_FALSE(gap.has_value());
    EXPECT_EQ(gap.error().message(), "bulk part index 2 is not the expected 1");
    EXPECT_EQ(conn->open_bulk_streams(), 0u);
}

TEST(BulkStream, AFifthStreamIsRefusedAndALaterOneAccepted) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    std::vector<BulkStream> held;
    // Holding the accepted streams here keeps their slots taken, which is what makes the next one
    // too many.
    for (int i = 0; i < 4; ++i) {
        peer->open_bulk({baseline_part_frame(10 + i, 0, payload(8, 1))}, false);
        auto b = client.run(conn->accept_bulk_stream());
        ASSERT_TRUE(b.has_value()) << b.error().message();
        held.push_back(std::move(*b));
    }
    EXPECT_EQ(conn->open_bulk_streams(), 4u);
    int fifth = peer->open_bulk({baseline_part_frame(20, 0, payload(8, 1))}, false);
    auto refused = client.run(conn->accept_bulk_stream());
    ASSERT_FALSE(refused.has_value());
    // The limit on streams is reported in the wording of a size error: 5 and 4 count streams here,
    // not bytes.
    EXPECT_EQ(refused.error().message(), "record is 5 bytes; channel cap is 4");
    EXPECT_TRUE(peer->wait_bulk_refused(fifth, std::chrono::seconds(2)));
    // The refusal costs the peer that one stream, not the connection.
    EXPECT_TRUE(conn->is_open());
    // Destroying one handle frees its slot without reading the stream to its end, so a later
    // stream fits again.
    held.pop_back();
    EXPECT_EQ(conn->open_bulk_streams(), 3u);
    peer->open_bulk({baseline_part_frame(30, 0, payload(8, 1))});
    auto later = client.run(drain(conn));
    EXPECT_EQ(later.first, "");
    EXPECT_EQ(later.second, 1u);
}

TEST(BulkStream, AcceptEndsWithConnectionLostWhenTheConnectionCloses) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    peer->close(0, "server done");
    auto r = client.run(conn->accept_bulk_stream());
    ASSERT_FALSE(r.has_value());
    // rfind from position 0 is a prefix test; the cause after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("connection lost: ", 0), 0u) << r.error().message();
}

} // namespace
