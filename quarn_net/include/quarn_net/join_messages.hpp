#pragma once
// The two messages of the join, each one length frame of at most 8192 bytes on the control
// stream, compact body encoding, no record header.
//
//   AuthMessage:     join_token [u8; 32] raw, then the client's Handshake fields 1..10
//   HandshakeReply:  u32 variant; 0 accepted: session_id u64, opaque_id optional [u8; 16]
//                    (tag 0/1), the server's Handshake; 1 rejected: JoinRejection

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include <quarn_net/net_error.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/handshake.hpp>

namespace quarn_net {

inline constexpr std::uint64_t kJoinMessageCap = 8192;

struct AuthMessage {
    JoinToken join_token;
    quarn_protocol::Handshake handshake;

    void encode_body(quarn_protocol::BodyWriter& w) const;
    static std::expected<AuthMessage, quarn_protocol::DecodeError> decode_body(quarn_protocol::BodyReader& r);
};

/// The accepted variant of the reply.
struct HandshakeAccepted {
    std::uint64_t session_id = 0;
    std::optional<std::array<std::uint8_t, 16>> opaque_id;
    quarn_protocol::Handshake handshake;
};

struct HandshakeReply {
    using Accepted = HandshakeAccepted;
    std::variant<Accepted, JoinRejection> value;

    void encode_body(quarn_protocol::BodyWriter& w) const;
    /// Bytes after the last field are left unread (the join ignores them).
    static std::expected<HandshakeReply, quarn_protocol::DecodeError> decode_body(quarn_protocol::BodyReader& r);
};

/// Encodes a body-only message into a new buffer.
template <class T>
std::expected<std::vector<std::uint8_t>, quarn_protocol::DecodeError> encode_message(const T& m) {
    auto size = quarn_protocol::BodyWriter::size_pass();
    m.encode_body(size);
    if (auto e = size.error())
        return std::unexpected(*e);
    std::vector<std::uint8_t> out(size.size());
    quarn_protocol::BodyWriter w(out);
    m.encode_body(w);
    if (auto e = w.error())
        return std::unexpected(*e);
    return out;
}

/// Join-exchange services: a failed compatibility check as an IncompatibleHandshake rejection,
/// a failed validation as a MalformedAuthentication rejection.
std::expected<void, NetError> into_rejection(const std::expected<void, quarn_protocol::HandshakeError>& checked);
std::expected<void, NetError> into_rejection(const quarn_protocol::Validation& validated);

struct ConnectError {
    /// "server returned inconsistent session or negotiated limits".
    static std::string inconsistent_session();
};

} // namespace quarn_net
