/*
 * Reads a client's join message, decides whether the client may enter and writes the reply. A
 * frame from the control stream becomes an AuthMessage or a JoinReadError; admit_join then checks
 * the message against the server's token and handshake without touching the stream. Tokens and
 * session ids draw on the GnuTLS random source.
 */
#include <quarn_server/join.hpp>

#include <gnutls/crypto.h>

#include <quarn_core/expect.hpp>
#include <quarn_net/framing.hpp>

namespace quarn_server {

using quarn_net::JoinRejection;

quarn_net::JoinToken fresh_join_token() {
    std::array<std::uint8_t, 32> bytes{};
    // The random source never fails once the library is loaded; a token of zeros would admit
    // anyone who guessed it, so a failure stops the server.
    QUARN_EXPECT(gnutls_rnd(GNUTLS_RND_KEY, bytes.data(), bytes.size()) == 0, "the random source gives a join token");
    return quarn_net::JoinToken(bytes);
}

// Gathers the differences of all 32 bytes and looks at them only at the end, so the loop's length
// does not tell how many leading bytes of a guess were right.
bool same_token(const quarn_net::JoinToken& a, const quarn_net::JoinToken& b) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < 32; ++i)
        diff |= static_cast<std::uint8_t>(a.expose_secret()[i] ^ b.expose_secret()[i]);
    return diff == 0;
}

std::string JoinReadError::message() const {
    struct Text {
        std::string operator()(const Ended&) const { return "client closed before its join message"; }
        std::string operator()(const Framing& e) const { return e.error.message(); }
        std::string operator()(const Decode& e) const {
            return "undecodable join message: " + std::string(quarn_protocol::to_string(e.error));
        }
    };
    return std::visit(Text{}, value);
}

asio::awaitable<std::expected<quarn_net::AuthMessage, JoinReadError>> read_join_message(quarn_net::BiStream& control) {
    auto frame = co_await quarn_net::read_frame(control.recv, quarn_net::kJoinMessageCap);
    if (!frame)
        co_return std::unexpected(JoinReadError{JoinReadError::Framing{std::move(frame.error())}});
    // Two layers: an error is a frame that could not be read, an empty optional is the stream's
    // end before a frame.
    if (!*frame)
        co_return std::unexpected(JoinReadError{JoinReadError::Ended{}});
    quarn_protocol::BodyReader r(**frame);
    auto auth = quarn_net::AuthMessage::decode_body(r);
    if (!auth)
        co_return std::unexpected(JoinReadError{JoinReadError::Decode{auth.error()}});
    co_return std::move(*auth);
}

// False covers both a reply that does not encode and a write that fails.
asio::awaitable<bool> write_join_reply(quarn_net::BiStream& control, const quarn_net::HandshakeReply& reply) {
    auto bytes = quarn_net::encode_message(reply);
    if (!bytes)
        co_return false;
    co_return (co_await quarn_net::write_frame(control.send, *bytes, quarn_net::kJoinMessageCap)).has_value();
}

std::expected<quarn_net::HandshakeAccepted, JoinRejection> admit_join(
    const quarn_net::AuthMessage& auth, const quarn_net::JoinToken& token,
    const std::optional<quarn_protocol::Handshake>& server_handshake, std::uint64_t session_id,
    const std::optional<quarn_core::DayClock>& day_clock) {
    // The token comes first, so a client without it is told nothing about how its handshake
    // compares with the server's.
    if (!same_token(auth.join_token, token))
        return std::unexpected(JoinRejection::token_mismatch());
    if (auto valid = auth.handshake.validate(); !valid)
        return std::unexpected(JoinRejection::malformed_authentication(valid.error().message()));
    quarn_net::HandshakeAccepted accepted;
    accepted.session_id = session_id;
    if (server_handshake) {
        // The client asks for limits the server answers as they are (it refuses any other), so
        // the server's own stand in for them only in the comparison.
        quarn_protocol::Handshake server = *server_handshake;
        server.limits = auth.handshake.limits;
        if (auto fits = quarn_protocol::Handshake::check_compatible(auth.handshake, server); !fits)
            return std::unexpected(JoinRejection::incompatible_handshake(fits.error().message()));
        accepted.handshake = std::move(server);
    } else {
        // With no server handshake there is nothing to compare, so the client's own validated one
        // is handed back.
        accepted.handshake = auth.handshake;
    }
    accepted.handshake.limits = auth.handshake.limits;
    // Replaces whatever session id the copied handshake carried, so it agrees with
    // accepted.session_id.
    accepted.handshake.session_id = session_id;
    if (day_clock)
        accepted.handshake.day_clock = *day_clock;
    return accepted;
}

// The high half is an ordinal counted under the mutex, the low half is random, and neither is ever
// zero. Ordinal 3 with a low half of 0x1234 gives 0x0000000300001234.
std::uint64_t SessionIds::next() {
    std::uint32_t low = 0;
    while (low == 0)
        QUARN_EXPECT(gnutls_rnd(GNUTLS_RND_NONCE, &low, sizeof(low)) == 0, "the random source gives a session id");
    std::lock_guard lock(m_mutex);
    // After 2^32 joins the ordinal starts again from 1; the sessions of then are long gone.
    if (++m_ordinal == 0)
        m_ordinal = 1;
    return (static_cast<std::uint64_t>(m_ordinal) << 32) | low;
}

} // namespace quarn_server
