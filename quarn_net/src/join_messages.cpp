/*
 * Encodes and decodes the two messages of the join exchange, a token with a handshake and the
 * reply that accepts or rejects it, and turns failed checks into NetErrors. Each encode_body and
 * its decode_body must handle the fields in the same order. The decoders read plain values and
 * leave it to the reader's finish to return the message or the error.
 */
#include <quarn_net/join_messages.hpp>

namespace quarn_net {

void AuthMessage::encode_body(quarn_protocol::BodyWriter& w) const {
    w.raw(join_token.expose_secret());
    handshake.encode_body(w);
}

std::expected<AuthMessage, quarn_protocol::DecodeError> AuthMessage::decode_body(quarn_protocol::BodyReader& r) {
    AuthMessage m;
    m.join_token = JoinToken(r.array<32>());
    m.handshake = r.record<quarn_protocol::Handshake>();
    return r.finish(std::move(m));
}

void HandshakeReply::encode_body(quarn_protocol::BodyWriter& w) const {
    if (auto* a = std::get_if<Accepted>(&value)) {
        w.variant(0);
        w.u64(a->session_id);
        w.option(a->opaque_id, [](quarn_protocol::BodyWriter& bw, const std::array<std::uint8_t, 16>& id) {
            bw.raw(id);
        });
        a->handshake.encode_body(w);
    } else {
        w.variant(1);
        std::get<JoinRejection>(value).encode_body(w);
    }
}

std::expected<HandshakeReply, quarn_protocol::DecodeError> HandshakeReply::decode_body(
    quarn_protocol::BodyReader& r) {
    std::uint32_t variant = r.variant(2);
    // The variant picks the branch, so a failed read is returned here before its value can be
    // taken for a real choice.
    if (!r.ok())
        return std::unexpected(*r.error());
    if (variant == 0) {
        Accepted a;
        a.session_id = r.u64();
        if (r.option_tag())
            a.opaque_id = r.array<16>();
        a.handshake = r.record<quarn_protocol::Handshake>();
        return r.finish(HandshakeReply{std::move(a)});
    }
    auto rej = r.record<JoinRejection>();
    return r.finish(HandshakeReply{std::move(rej)});
}

// A failed handshake check becomes a rejection, while the overload below reports a malformed
// record, so the argument's type decides the outcome.
std::expected<void, NetError> into_rejection(const std::expected<void, quarn_protocol::HandshakeError>& checked) {
    if (checked)
        return {};
    return std::unexpected(NetError::rejected(JoinRejection::incompatible_handshake(checked.error().message())));
}

std::expected<void, NetError> into_rejection(const quarn_protocol::Validation& validated) {
    if (validated)
        return {};
    return std::unexpected(NetError::malformed(validated.error().message()));
}

std::string ConnectError::inconsistent_session() { return "server returned inconsistent session or negotiated limits"; }

} // namespace quarn_net
