#pragma once
// The server's half of the join: the client's AuthMessage read from the control stream it opened,
// checked against the run's token and the server's handshake, and the HandshakeReply written
// back. The checks are pure; the reading and writing are one frame each.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_net/framing_error.hpp>
#include <quarn_net/join_messages.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/handshake.hpp>

namespace quarn_server {

/// A fresh random join token (from the TLS library's random source).
quarn_net::JoinToken fresh_join_token();

/// Equal tokens, compared in constant time.
bool same_token(const quarn_net::JoinToken& a, const quarn_net::JoinToken& b);

/// Why no join message could be read.
struct JoinReadError {
    /// The client finished the control stream before sending one.
    struct Ended {
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    /// The frame could not be read (too large, cut short, the transport failed).
    struct Framing {
        quarn_net::FramingError error;
        friend bool operator==(const Framing&, const Framing&) = default;
    };
    /// The frame is no AuthMessage.
    struct Decode {
        quarn_protocol::DecodeError error;
        friend bool operator==(const Decode&, const Decode&) = default;
    };

    std::variant<Ended, Framing, Decode> value;

    /// "client closed before its join message", the framing error's text, "undecodable join
    /// message: {decode text}".
    std::string message() const;
    friend bool operator==(const JoinReadError&, const JoinReadError&) = default;
};

/// Reads one AuthMessage frame (cap 8192) from the client's control stream.
/// Errors: Ended, Framing, Decode.
asio::awaitable<std::expected<quarn_net::AuthMessage, JoinReadError>> read_join_message(quarn_net::BiStream& control);

/// Writes one HandshakeReply frame (cap 8192); false when the stream failed.
asio::awaitable<bool> write_join_reply(quarn_net::BiStream& control, const quarn_net::HandshakeReply& reply);

/// Checks a join and builds the acceptance. The token first (TokenMismatch), then the client's
/// handshake (MalformedAuthentication with the validation text), then, with a server handshake,
/// compatibility (IncompatibleHandshake with the handshake error's text). The accepted handshake
/// is the server's (or, without one, the client's own) with the client's limits, which the
/// validation held within the protocol ceilings, and `session_id` in both places. `day_clock`,
/// when given, is the world's day the acceptance carries instead of the handshake's (a day is
/// never compared, and the client draws its sun by the one it is answered).
std::expected<quarn_net::HandshakeAccepted, quarn_net::JoinRejection> admit_join(
    const quarn_net::AuthMessage& auth, const quarn_net::JoinToken& token,
    const std::optional<quarn_protocol::Handshake>& server_handshake, std::uint64_t session_id,
    const std::optional<quarn_core::DayClock>& day_clock = std::nullopt);

/// Session ids distinct per join: the join's ordinal from 1 in the upper 32 bits (so a player
/// entity drawn from them is distinct too) and a random non-zero lower half. Thread-safe.
class SessionIds {
public:
    std::uint64_t next();

private:
    std::mutex m_mutex;
    std::uint32_t m_ordinal = 0;
};

} // namespace quarn_server
