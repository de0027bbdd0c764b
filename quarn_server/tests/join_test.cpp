// The server's join check: what it refuses, with which rejection, and what it accepts.

#include <gtest/gtest.h>

#include <set>

#include <quarn_server/join.hpp>
#include <quarn_testsupport/test_server.hpp>

namespace {

using quarn_net::AuthMessage;
using quarn_net::JoinRejection;
using quarn_protocol::Handshake;
using quarn_server::admit_join;

// Builds the joinable message each test starts from. The two limits are set after the fixture's
// handshake is copied in, so the client's limits are 900 and 4096 whatever the fixture holds.
AuthMessage auth_with(const quarn_net::JoinToken& token) {
    AuthMessage auth;
    auth.join_token = token;
    auth.handshake = quarn_testsupport::test_client_handshake();
    auth.handshake.limits.max_datagram = 900;
    auth.handshake.limits.max_control_record = 4096;
    return auth;
}

// Each case takes a pair that would be admitted, breaks one thing in it, and checks both the kind
// of rejection and its text.
TEST(Join, RefusalsNameTheirCause) {
    const auto token = quarn_server::fresh_join_token();
    struct Case {
        const char* name;
        // Gets both sides, since a refusal can come from the client's message or from the server's
        // own handshake.
        std::function<void(AuthMessage&, std::optional<Handshake>&)> change;
        // Position of the alternative held in the error's variant: 0 for the token, 1 for an
        // incompatible handshake, 2 for a malformed message. Reordering the variant's alternatives
        // breaks these numbers.
        std::size_t rejection_index;
        const char* text_part;
    };
    const Case cases[] = {
        {"another token",
         [](AuthMessage& a, std::optional<Handshake>&) { a.join_token = quarn_server::fresh_join_token(); }, 0,
         "join token mismatch"},
        {"limits of zero", [](AuthMessage& a, std::optional<Handshake>&) { a.handshake.limits.max_datagram = 0; },
         2, "malformed authentication message: "},
        {"limits above the ceilings",
         [](AuthMessage& a, std::optional<Handshake>&) { a.handshake.limits.max_datagram = 1101; }, 2,
         "Handshake.limits"},
        {"another protocol",
         [](AuthMessage&, std::optional<Handshake>& s) { s->protocol_version = 25; }, 1,
         "incompatible handshake: protocol version mismatch: client 26, server 25"},
        {"another world", [](AuthMessage&, std::optional<Handshake>& s) { s->world_id = 2; }, 1,
         "world id mismatch"},
    };
    // Message and server handshake are rebuilt for each case, so one change can't leak into the
    // next. The optional has to hold a value here because some changes write through it.
    for (const Case& c : cases) {
        AuthMessage auth = auth_with(token);
        std::optional<Handshake> server = quarn_testsupport::test_client_handshake();
        c.change(auth, server);
        auto admitted = admit_join(auth, token, server, 7ull << 32 | 9);
        ASSERT_FALSE(admitted) << c.name;
        EXPECT_EQ(admitted.error().value.index(), c.rejection_index) << c.name;
        EXPECT_NE(admitted.error().message().find(c.text_part), std::string::npos)
            << c.name << ": " << admitted.error().message();
    }
}

// Covers the three sources of the answer in turn: the server's handshake, the client's when the
// server has none, and a separate day laid over either.
TEST(Join, TheAcceptanceIsTheServersHandshakeWithTheClientsLimitsAndTheSession) {
    const auto token = quarn_server::fresh_join_token();
    const AuthMessage auth = auth_with(token);
    Handshake server = quarn_testsupport::test_client_handshake();
    server.day_clock = {7200, 600};  // not compared, so the server's stands
    const std::uint64_t session = 3ull << 32 | 0x55;
    auto accepted = admit_join(auth, token, server, session).value();
    EXPECT_EQ(accepted.session_id, session);
    EXPECT_EQ(accepted.handshake.session_id, session);
    EXPECT_EQ(accepted.handshake.limits, auth.handshake.limits);
    EXPECT_EQ(accepted.handshake.day_clock.day_length_s, 7200u);

    // Without a handshake of its own the server answers the client's.
    auto echoed = admit_join(auth, token, std::nullopt, session).value();
    // Comparing whole handshakes shows that nothing but the session id differs from what the
    // client sent.
    Handshake expected = auth.handshake;
    expected.session_id = session;
    EXPECT_EQ(echoed.handshake, expected);

    // A world's own day replaces either handshake's, and only the day.
    const quarn_core::DayClock day{1'200'000, 0};
    for (const auto& theirs : {std::optional<Handshake>(server), std::optional<Handshake>()}) {
        auto with_day = admit_join(auth, token, theirs, session, day).value();
        // Starts from the results checked above without a day, so a change to another field would
        // show as a difference.
        Handshake expect_day = theirs ? accepted.handshake : expected;
        expect_day.day_clock = day;
        EXPECT_EQ(with_day.handshake, expect_day);
    }
}

TEST(Join, SessionIdsAreDistinctWithAnOrdinalAboveAndNoZeroBelow) {
    quarn_server::SessionIds ids;
    std::set<std::uint64_t> seen;
    for (std::uint64_t n = 1; n <= 2000; ++n) {
        const std::uint64_t id = ids.next();
        // The upper half counts from 1 for a new SessionIds, so the first id shifted right by 32
        // gives 1 and the last gives 2000.
        EXPECT_EQ(id >> 32, n);
        EXPECT_NE(id & 0xffff'ffffu, 0u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Join, FreshTokensDifferAndCompareByEveryByte) {
    const auto a = quarn_server::fresh_join_token();
    const auto b = quarn_server::fresh_join_token();
    EXPECT_FALSE(quarn_server::same_token(a, b));
    EXPECT_TRUE(quarn_server::same_token(a, a));
    auto bytes = a.expose_secret();
    // Flips one bit of the byte at index 31 in a copy, so a comparison that looked only at earlier
    // bytes would still call the tokens equal.
    bytes[31] ^= 1;
    EXPECT_FALSE(quarn_server::same_token(a, quarn_net::JoinToken(bytes)));
}

} // namespace
