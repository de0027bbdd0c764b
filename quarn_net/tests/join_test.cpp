/*
 * Runs real client joins against a local test server and checks what a successful join carries,
 * and the exact error text when one is refused. Each join case starts its own server, scripted
 * through its options to accept, reject, delay or send chosen reply bytes, and then joins with a
 * new client. The remaining tests need no connection: they call the limit negotiation and
 * transport settings directly, with configs that differ from the defaults in a field or two. Error
 * texts are compared whole, so rewording a message in the library means changing the expected
 * strings here.
 */
#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>

#include "client_fixture.hpp"

using namespace quarn_net;
using namespace quarn_testsupport;
using quarn_net_test::Client;

namespace {

// Joins once over IPv4 and once over IPv6, then compares both ends: the client's session and
// counters, and the token, limits and protocol name the server received.
TEST(Join, AcceptedJoinCarriesTheNegotiatedConnection) {
    for (bool v6 : {false, true}) {
        TestServerOptions o;
        o.ipv6 = v6;
        auto server = TestServer::start(o);
        Client client;
        auto conn = client.join(*server);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a connection.
        ASSERT_TRUE(conn.has_value()) << conn.error().message();
        auto peer = server->next_peer();
        ASSERT_TRUE(peer);
        // The low 32 bits of this id are 7. They must not be zero: the "zero low bits" row of the
        // next test has such a reply refused.
        EXPECT_EQ((*conn)->session_id(), 0x1'0000'0007ull);
        EXPECT_TRUE((*conn)->is_open());
        EXPECT_FALSE((*conn)->close_reason_text().has_value());
        EXPECT_EQ(peer->auth().join_token, server->join_token());
        EXPECT_EQ(peer->auth().handshake.limits, quarn_protocol::HandshakeLimits::ceilings());
        EXPECT_EQ(peer->offered_alpn(), std::vector<std::string>{"quarn/4"});
        EXPECT_EQ((*conn)->config().control_record_cap, 65536u);
        // Equal to default counters: the join exchange itself is not counted as application
        // traffic.
        EXPECT_EQ((*conn)->path_stats(), ConnectionCountersSnapshot{});
    }
}

// Table of joins that must fail, each with its full message. The rows cover refusals sent by the
// server, replies the client cannot decode or finds inconsistent, and failures below the
// authentication exchange, such as missing datagram support, a timeout or a wrong pin.
TEST(Join, RefusalsAndFailedChecks) {
    struct Case {
        const char* name;
        TestServerOptions options;
        NetConfig config;
        bool wrong_token;
        std::string text;
        // Last and defaulted, so that rows which do not test the pin can leave it out of their
        // initializer.
        bool wrong_pin = false;
    };
    auto with = [](JoinScript::Mode mode) {
        TestServerOptions o;
        o.join.mode = mode;
        return o;
    };
    auto reject = [&](JoinRejection r) {
        auto o = with(JoinScript::Mode::Reject);
        o.join.rejection = std::move(r);
        return o;
    };
    // The bytes form the body of a framed reply. Its length is checked before its content: 8193
    // bytes, one over the cap of 8192, fail on size, while {2} gets as far as decoding and fails
    // as an invalid value.
    auto raw = [&](std::vector<std::uint8_t> bytes) {
        auto o = with(JoinScript::Mode::RawReply);
        o.join.raw_reply = std::move(bytes);
        return o;
    };
    // Alters the handshake the server answers with, so the client's own checks are what fail. A
    // rate of 0 is refused as out of range, while 30 is a valid rate but differs from the client's
    // 20 and is refused as incompatible.
    auto edited = [&](std::function<void(quarn_protocol::Handshake&)> edit) {
        auto o = with(JoinScript::Mode::Accept);
        o.join.edit_handshake = std::move(edit);
        return o;
    };
    auto decode_text = [](quarn_protocol::DecodeError e) { return "decode: " + std::string(quarn_protocol::to_string(e)); };
    TestServerOptions no_dgram;
    no_dgram.datagrams = false;
    auto slow = with(JoinScript::Mode::Accept);
    slow.join.delay = std::chrono::milliseconds(300);
    NetConfig one_ms;
    one_ms.handshake_timeout = std::chrono::milliseconds(1);
    const std::string rejected = "authentication rejected: ";
    const std::string malformed = rejected + "malformed authentication message: ";
    // The three rows for inconsistent replies expect the same text, so only the row name tells
    // them apart in a failure. In the "1 ms" row the server's 300 ms delay far outlasts the
    // client's timeout.
    std::vector<Case> cases = {
        {"token", with(JoinScript::Mode::Accept), {}, true, rejected + "join token mismatch"},
        {"capacity", reject(JoinRejection::at_capacity()), {}, false, rejected + "server is at capacity"},
        {"incompatible", reject(JoinRejection::incompatible_handshake("protocol version mismatch: client 26, server 25")),
         {}, false, rejected + "incompatible handshake: protocol version mismatch: client 26, server 25"},
        {"malformed", reject(JoinRejection::malformed_authentication("bad")), {}, false, malformed + "bad"},
        {"inconsistent", with(JoinScript::Mode::InconsistentSessionId), {}, false,
         malformed + "server returned inconsistent session or negotiated limits"},
        {"zero low bits", with(JoinScript::Mode::ZeroLowSessionId), {}, false,
         malformed + "server returned inconsistent session or negotiated limits"},
        {"lowered datagram", with(JoinScript::Mode::LowerDatagram), {}, false,
         malformed + "server returned inconsistent session or negotiated limits"},
        {"closed before reply", with(JoinScript::Mode::CloseBeforeReply), {}, false,
         malformed + "server closed before reply"},
        {"empty reply", with(JoinScript::Mode::EmptyReply), {}, false, malformed + "decode: " +
             std::string(quarn_protocol::to_string(quarn_protocol::DecodeError::EndOfInput))},
        {"no datagrams", no_dgram, {}, false,
         "quic connection: peer does not support QUIC datagrams; motion/input channel unavailable"},
        {"1 ms", slow, one_ms, false, "timed out after 1ms"},
        {"reply variant 2", raw({2}), {}, false, malformed + decode_text(quarn_protocol::DecodeError::InvalidValue)},
        {"bad option tag", raw({0, 7, 2}), {}, false, malformed + decode_text(quarn_protocol::DecodeError::BadOption)},
        {"oversized reply", raw(std::vector<std::uint8_t>(8193, 0)), {}, false,
         "framed record declares 8193 bytes; channel cap is 8192"},
        {"client check_compatible", edited([](quarn_protocol::Handshake& h) { h.tick_hz[1] = 30; }), {}, false,
         rejected + "incompatible handshake: server tick rate mismatch: client 20, server 30"},
        {"invalid server handshake", edited([](quarn_protocol::Handshake& h) { h.tick_hz[0] = 0; }), {}, false,
         malformed + "field Handshake.tick_hz is out of range: rates must be non-zero"},
        {"pin mismatch", with(JoinScript::Mode::Accept), {}, false,
         "quic connection: quic handshake: the server certificate does not match the pinned fingerprint", true},
    };
    for (auto& c : cases) {
        auto server = TestServer::start(c.options);
        Client client;
        // Token and pin stay empty unless the row asks for a wrong one, so each of these rows
        // departs from a normal join in that one respect.
        std::optional<JoinToken> token;
        if (c.wrong_token)
            token = JoinToken{};
        std::optional<Fingerprint> pin;
        if (c.wrong_pin) {
            // Works on a copy, so the server keeps its real certificate. One flipped bit gives a
            // well-formed fingerprint that cannot match.
            auto der = server->certificate().der;
            der[der.size() / 2] ^= 0x01;
            pin = Fingerprint{quarn_core::blake3(der)};
        }
        auto r = client.join(*server, c.config, token, pin);
        // Must be an ASSERT: reading error() below is not valid if the join succeeded. It ends the
        // whole test, so later rows do not run.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
}

TEST(Join, ExtraBytesAfterAnAcceptedReplyAreIgnored) {
    TestServerOptions o;
    o.join.trailing = {1, 2, 3};
    auto server = TestServer::start(o);
    Client client;
    auto r = client.join(*server);
    EXPECT_TRUE(r.has_value()) << r.error().message();
}

// Covers the config checks first, then the lowering of each offered limit to the smaller of the
// offer and the local cap.
TEST(NegotiateLimits, ChecksInOrderAndLowersToTheCaps) {
    auto hs = quarn_testsupport::test_client_handshake();
    struct Case {
        NetConfig config;
        std::string error;  // empty: ok
    };
    // Starts from a default config and applies one change, so a refusal can be traced to that
    // field.
    auto cfg = [](auto change) {
        NetConfig c;
        change(c);
        return c;
    };
    // Boundaries matter here: a stream count of 4096 passes and 4097 fails. A zero heartbeat
    // interval is refused, but a zero keep-alive interval is accepted.
    std::vector<Case> cases = {
        {cfg([](NetConfig& c) { c.stream_count_a = 0; }), "quic connection: invalid transport counts or timers"},
        {cfg([](NetConfig& c) { c.stream_count_a = 4097; }), "quic connection: invalid transport counts or timers"},
        {cfg([](NetConfig& c) { c.stream_count_b = 0; }), "quic connection: invalid transport counts or timers"},
        {cfg([](NetConfig& c) { c.heartbeat_interval = {}; }), "quic connection: invalid transport counts or timers"},
        {cfg([](NetConfig& c) { c.max_bulk_streams = 0; }), "quic connection: transport limits must be non-zero"},
        {cfg([](NetConfig& c) { c.max_bulk_streams = 5; }), "quic connection: transport limits must be non-zero"},
        {cfg([](NetConfig& c) { c.datagram_cap = 0; }), "quic connection: transport limits must be non-zero"},
        {cfg([](NetConfig& c) { c.stream_count_a = 1; c.stream_count_b = 4096; }), ""},
        {cfg([](NetConfig& c) { c.keep_alive_interval = {}; }), ""},
    };
    for (auto& c : cases) {
        auto r = negotiate_limits(hs, c.config);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    }
    auto above = hs;
    // Order is control record, bulk part, whole transfer, datagram. All four exceed the default
    // caps, so each comes down, for example 5000 to 1100 for the datagram.
    above.limits = {100000, 2000000, 100000000, 5000};
    auto lowered = negotiate_limits(above, NetConfig{}).value();
    EXPECT_EQ(lowered.limits, (quarn_protocol::HandshakeLimits{65536, 1048576, 67108864, 1100}));
    auto below = hs;
    // Already under the caps, so nothing may be raised: 900 stays 900.
    below.limits = {4096, 65536, 1000000, 900};
    EXPECT_EQ(negotiate_limits(below, NetConfig{}).value().limits, below.limits);
    auto zero = hs;
    // A zero offer is an error. Taking the minimum alone would let it through as a limit of 0.
    zero.limits.max_datagram = 0;
    EXPECT_EQ(negotiate_limits(zero, NetConfig{}).error().message(), "quic connection: transport limits must be non-zero");
}

// Checks that agreed limits land in the matching config caps, and which transport settings follow
// from a config.
TEST(NegotiateLimits, NegotiatedCapsAndTransportSettings) {
    auto c = NetConfig{}.with_negotiated_limits({4096, 65536, 1000000, 900}).value();
    EXPECT_EQ(c.control_record_cap, 4096u);
    EXPECT_EQ(c.bulk_part_cap, 65536u);
    EXPECT_EQ(c.max_transfer_bytes, 1000000u);
    EXPECT_EQ(c.datagram_cap, 900u);
    // One zero among the four is enough to refuse them all.
    EXPECT_EQ(NetConfig{}.with_negotiated_limits({0, 1, 1, 1}).error().message(),
              "quic connection: transport limits must be non-zero");
    auto t = transport_config(NetConfig{}).value();
    EXPECT_EQ(t.max_concurrent_bidi_streams, 6u);
    // With zero here the peer may open no unidirectional streams; all streams it opens are
    // bidirectional.
    EXPECT_EQ(t.max_concurrent_uni_streams, 0u);
    EXPECT_EQ(t.keep_alive_interval, std::chrono::seconds(2));
    EXPECT_EQ(t.max_idle_timeout_ms, 30000u);
    EXPECT_EQ(t.congestion, TransportSettings::Congestion::Default);
    NetConfig bbr;
    bbr.experimental_bbr = true;
    EXPECT_EQ(transport_config(bbr).value().congestion, TransportSettings::Congestion::Bbr);
}

} // namespace
