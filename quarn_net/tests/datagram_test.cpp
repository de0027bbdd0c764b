#include <gtest/gtest.h>

#include <quarn_core/motion_pose.hpp>

#include "client_fixture.hpp"
#include "quic_core.hpp"

using namespace quarn_net;
using namespace quarn_testsupport;
using quarn_net_test::Client;

namespace {

quarn_protocol::MotionSnapshot snapshot() {
    quarn_protocol::MotionSnapshot m;
    m.server_tick = 9;
    m.pose.rotation = {0, 0, 0, 32767};
    return m;
}

std::vector<std::uint8_t> record_bytes(const auto& r) { return quarn_protocol::encode_record(r, 1100).value(); }

TEST(Datagram, DecodeByKind) {
    quarn_protocol::InputFrame input;
    input.seq = 3;
    EXPECT_EQ(std::get<quarn_protocol::InputFrame>(decode_datagram(record_bytes(input)).value()), input);
    EXPECT_EQ(std::get<quarn_protocol::MotionSnapshot>(decode_datagram(record_bytes(snapshot())).value()), snapshot());

    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    auto schema25 = record_bytes(snapshot());
    schema25[0] = 25;
    auto big = record_bytes(snapshot());
    big.resize(1101);
    const Case cases[] = {
        {{1, 2, 3}, "stream ended mid-frame after 3 of 4 bytes"},
        {{}, "stream ended mid-frame after 0 of 4 bytes"},
        {{0xff, 0xff, 2, 0}, "quic connection: datagram carried non-datagram tag 2"},
        {schema25, "quic stream: " + quarn_protocol::FrameError{quarn_protocol::FrameError::SchemaMismatch{26, 25}}.message()},
        {big, "quic stream: " + quarn_protocol::FrameError{quarn_protocol::FrameError::FrameTooLarge{1101, 1100}}.message()},
    };
    for (const auto& c : cases) {
        auto r = decode_datagram(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(Datagram, ArriveOverLoopbackWithTheirSequencePrefix) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    auto payload = record_bytes(snapshot());
    std::vector<std::uint8_t> dg = {7, 0, 0, 0, 0, 0, 0, 0};
    dg.insert(dg.end(), payload.begin(), payload.end());
    peer->send_datagram(dg);
    auto got = client.run(conn->read_datagram()).value();
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[0], 7);
    auto decoded = decode_datagram(std::span<const std::uint8_t>(got).subspan(8)).value();
    EXPECT_EQ(std::get<quarn_protocol::MotionSnapshot>(decoded), snapshot());
    EXPECT_TRUE(conn->quic().max_datagram_size().value() >= 1100);
    // Closing: open until then, a reason after.
    EXPECT_FALSE(conn->close_reason_text().has_value());
    conn->close("client complete");
    client.run(conn->closed());
    EXPECT_FALSE(conn->is_open());
    EXPECT_NE(conn->close_reason_text().value().find("client complete"), std::string::npos);
    conn->close("again");  // no further effect
    EXPECT_NE(conn->close_reason_text().value().find("client complete"), std::string::npos);
}

// Only 8 + 1100-byte datagrams are ever valid: the queue of received ones is bounded in bytes,
// the oldest going first.
TEST(Datagram, QueueIsBoundedInBytesAndDropsTheOldest) {
    using quarn_net::detail::DatagramQueue;
    DatagramQueue q(quarn_net::detail::kDatagramQueueBytes);
    std::vector<std::uint8_t> d(1108);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        d[0] = static_cast<std::uint8_t>(i);
        d[1] = static_cast<std::uint8_t>(i >> 8);
        q.push(d);
        EXPECT_LE(q.bytes(), 256u << 10);
    }
    EXPECT_EQ(q.size(), (256u << 10) / 1108);
    auto first = q.pop().value();
    EXPECT_EQ(first[0] | first[1] << 8, 1024 - (256 << 10) / 1108);  // the newest ones are kept
    DatagramQueue small(100);
    small.push(std::vector<std::uint8_t>(101));  // larger than the whole queue: dropped
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(quarn_net::detail::datagram_frame_size(1108), 1111u);
    EXPECT_EQ(quarn_net::detail::datagram_payload_within(1111), 1108u);
    EXPECT_EQ(quarn_net::detail::datagram_payload_within(65), 63u);   // 1 + 1 + 63
    EXPECT_EQ(quarn_net::detail::datagram_payload_within(66), 63u);   // 64 would need a 2-byte length
}

// The unsent queue holds slices of shared batches in a ring: bounded in bytes (a sequence counts),
// the oldest going first, and a steady flow through it keeps the ring it grew to.
TEST(Datagram, SendQueueIsABoundedRingOfSharedSlices) {
    using quarn_net::detail::DatagramSendQueue;
    auto batch = std::make_shared<DatagramBatch>(DatagramBatch{std::vector<std::uint8_t>(1100), {1100}});
    DatagramSendQueue q(100 * 1108);
    for (std::uint64_t i = 0; i < 150; ++i)
        q.push({batch, 0, 1100, i, true});
    EXPECT_EQ(q.size(), 100u);
    EXPECT_EQ(q.bytes(), 100u * 1108);
    EXPECT_EQ(q.front().seq, 50u);  // the newest hundred are kept
    EXPECT_EQ(batch.use_count(), 101);  // held, not copied
    while (!q.empty())
        q.pop();
    EXPECT_EQ(batch.use_count(), 1);  // a sent slice lets go of its batch at once

    const std::size_t grown = q.capacity();
    for (std::uint64_t i = 0; i < 10000; ++i) {
        q.push({batch, 0, 60, i, false});
        if (q.size() > 40)
            q.pop();
    }
    EXPECT_EQ(q.capacity(), grown);
    DatagramSendQueue small(100);
    small.push({batch, 0, 93, 0, true});  // 101 bytes with its sequence: larger than the whole queue
    EXPECT_TRUE(small.empty());
}

// One batch of small datagrams leaves in a few packets, not a packet each, and each arrives whole
// behind the sequence it was given; a body too large with its sequence is left out and takes none.
TEST(Datagram, ASequencedBatchSharesPacketsAndNumbersWhatFits) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    auto batch = std::make_shared<DatagramBatch>();
    constexpr std::uint32_t kCount = 64;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const std::uint32_t size = i == 5 ? 1101 : 60 + i % 7;  // 1101 + 8 exceeds the peer's 1108
        for (std::uint32_t b = 0; b < size; ++b)
            batch->bytes.push_back(static_cast<std::uint8_t>(i));
        batch->sizes.push_back(size);
    }
    const auto& core = conn->quic().core();
    const std::uint64_t packets_before = core->packets_out.load();
    auto queued = conn->quic().send_sequenced_datagrams(batch, 41);
    ASSERT_TRUE(queued.has_value()) << queued.error().message();
    EXPECT_EQ(*queued, kCount - 1);
    // The connection alone holds the batch now: each datagram must leave whole before it lets go.
    batch.reset();
    std::uint64_t seq = 41;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        if (i == 5)
            continue;
        auto got = peer->next_datagram();
        ASSERT_TRUE(got.has_value()) << "datagram " << i;
        ASSERT_EQ(got->size(), 8u + 60 + i % 7);
        std::uint64_t s = 0;
        for (int b = 0; b < 8; ++b)
            s |= std::uint64_t{(*got)[static_cast<std::size_t>(b)]} << (8 * b);
        EXPECT_EQ(s, seq++);
        EXPECT_EQ((*got)[8], static_cast<std::uint8_t>(i));
        EXPECT_EQ(got->back(), static_cast<std::uint8_t>(i));
    }
    // A packet each would be 63; the acknowledgements and the batch's split over the pass take a few.
    EXPECT_LE(core->packets_out.load() - packets_before, 8u);

    auto empty = std::make_shared<DatagramBatch>(DatagramBatch{{1, 2}, {2, 0}});
    auto refused = conn->quic().send_sequenced_datagrams(empty, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "datagram is empty");
}

TEST(Datagram, BothSidesAdvertiseOnlyTheValidSizeAndSendsAreCounted) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    EXPECT_EQ(peer->max_datagram_size(), 1108u);
    EXPECT_EQ(conn->quic().max_datagram_size(), 1108u);
    EXPECT_GT(conn->rtt(), std::chrono::nanoseconds(0));
    EXPECT_LT(conn->rtt(), std::chrono::seconds(2));
    std::vector<std::uint8_t> dg(1108, 0x5a);
    ASSERT_TRUE(conn->send_datagram(dg).has_value());
    EXPECT_EQ(peer->next_datagram().value(), dg);
    auto too_big = conn->send_datagram(std::vector<std::uint8_t>(1109));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().message(), "quic connection: datagram of 1109 bytes exceeds the peer's 1108 bytes");
    // An empty datagram is refused, not handed to the transport, and the connection stays usable.
    auto empty = conn->send_datagram({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "quic connection: datagram is empty");
    ASSERT_TRUE(conn->quic().send_datagram(dg).has_value());
    EXPECT_EQ(peer->next_datagram().value(), dg);
    auto stats = conn->path_stats();
    EXPECT_EQ(stats.datagrams_sent, 1u);
    EXPECT_EQ(stats.app_bytes_sent, 1108u);
    conn->close("client complete");
    client.run(conn->closed());
    EXPECT_FALSE(conn->send_datagram(dg).has_value());
    auto after = client.run(conn->next_datagram());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message().rfind("connection lost: closed locally", 0), 0u) << after.error().message();
    EXPECT_EQ(conn->path_stats().datagrams_sent, 1u);
}

// Waits of a millisecond, many ending just as a datagram arrives: each datagram still comes out
// once and in order, none dropped with a wait that timed out.
TEST(Datagram, ShortWaitsOfTheTestPeerLoseNoDatagram) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    constexpr std::uint32_t kCount = 400;
    std::atomic<bool> sent_all{false};
    std::thread sender([&] {
        for (std::uint32_t i = 0; i < kCount; ++i) {
            std::vector<std::uint8_t> d(12, 0);
            for (int b = 0; b < 4; ++b)
                d[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
            (void)conn->send_datagram(d);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
        sent_all = true;
    });
    std::vector<std::uint32_t> got, want;
    // Once all are sent, a few seconds without one means the rest are gone.
    auto last = std::chrono::steady_clock::now();
    while (got.size() < kCount && !(sent_all && std::chrono::steady_clock::now() - last > std::chrono::seconds(5))) {
        if (auto d = peer->next_datagram(std::chrono::milliseconds(1))) {
            got.push_back(static_cast<std::uint32_t>((*d)[0] | (*d)[1] << 8 | (*d)[2] << 16 | (*d)[3] << 24));
            last = std::chrono::steady_clock::now();
        }
    }
    sender.join();
    for (std::uint32_t i = 0; i < kCount; ++i)
        want.push_back(i);
    EXPECT_EQ(got, want);
    conn->close("client complete");
    client.run(conn->closed());
}

} // namespace
