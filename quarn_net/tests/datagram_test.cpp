#include <gtest/gtest.h>

#include <quarn_core/motion_pose.hpp>

#include "client_fixture.hpp"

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

} // namespace
