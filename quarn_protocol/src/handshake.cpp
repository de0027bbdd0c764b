/*
 * Writes and reads the handshake record, checks its ranges, and decides whether a server can
 * accept a client's handshake. encode_body and decode_body mirror each other field by field;
 * check_compatible validates both records before comparing them and returns the first difference
 * as a HandshakeError, which message() turns into text.
 */
#include <quarn_protocol/handshake.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_core/ids.hpp>

namespace quarn_protocol {

// std::visit picks the overload for the error held, so a new alternative needs its own overload
// here before this compiles.
std::string HandshakeError::message() const {
    struct Visitor {
        std::string operator()(const ProtocolVersion& e) const {
            return fmt::format("protocol version mismatch: client {}, server {}", e.client, e.server);
        }
        std::string operator()(const ContentManifestHash&) const { return "content manifest hash mismatch"; }
        std::string operator()(const WorldId& e) const {
            return fmt::format("world id mismatch: client {}, server {}", quarn_core::world_id_hex(e.client),
                               quarn_core::world_id_hex(e.server));
        }
        std::string operator()(const GeneratorVersion& e) const {
            return fmt::format("generator version mismatch: client {}, server {}", e.client, e.server);
        }
        std::string operator()(const AlgorithmVersion&) const { return "algorithm version mismatch"; }
        std::string operator()(const TickRate& e) const {
            return fmt::format("server tick rate mismatch: client {}, server {}", e.client, e.server);
        }
        std::string operator()(const CellSizeCodes&) const {
            return "client requested cell-size codes the server does not serve";
        }
        std::string operator()(const LimitsAboveCeiling&) const {
            return "client requested limits above the server ceiling";
        }
        std::string operator()(const Invalid& e) const {
            return "handshake record failed validation: " + e.error.message();
        }
    };
    return std::visit(Visitor{}, value);
}

// The order of these writes is the wire layout, so a change here must be made in decode_body too.
void Handshake::encode_body(BodyWriter& w) const {
    w.u16(protocol_version);
    w.raw(content_manifest_hash);
    w.u128(world_id);
    w.u32(generator_version);
    // Neither fixed array writes its length, unlike cell_size_codes below, so both ends must agree
    // on the number of elements.
    for (std::uint32_t v : algorithm_versions)
        w.u32(v);
    for (std::uint16_t hz : tick_hz)
        w.u16(hz);
    w.byte_string(cell_size_codes);  // a list of u8: count, then one byte each
    w.u64(session_id);
    w.record(limits);
    w.u32(day_clock.day_length_s);
    w.u32(day_clock.start_offset_s);
}

std::expected<Handshake, DecodeError> Handshake::decode_body(BodyReader& r) {
    Handshake h;
    h.protocol_version = r.u16();
    h.content_manifest_hash = r.array<32>();
    h.world_id = r.u128();
    h.generator_version = r.u32();
    for (std::uint32_t& v : h.algorithm_versions)
        v = r.u32();
    for (std::uint16_t& hz : h.tick_hz)
        hz = r.u16();
    h.cell_size_codes = r.byte_string();
    h.session_id = r.u64();
    h.limits = r.record<HandshakeLimits>();
    h.day_clock.day_length_s = r.u32();
    h.day_clock.start_offset_s = r.u32();
    // The reads above are not tested one by one; finish yields either the record or a DecodeError.
    // Range rules sit in validate().
    return r.finish(std::move(h));
}

Validation Handshake::validate() const {
    using E = RecordValidationError;
    if (!limits.within_ceilings())
        return std::unexpected(
            E::out_of_range("Handshake.limits", "limits must be non-zero and within protocol ceilings"));
    if (!day_clock.is_valid())
        return std::unexpected(E::out_of_range("Handshake.day_clock", "day length or start offset out of range"));
    // A count equal to the maximum passes; an empty list or repeated codes are not refused.
    if (cell_size_codes.size() > kMaxCellSizeCodes)
        return std::unexpected(E::count("Handshake.cell_size_codes", cell_size_codes.size(), kMaxCellSizeCodes));
    if (tick_hz[0] == 0 || tick_hz[1] == 0)
        return std::unexpected(E::out_of_range("Handshake.tick_hz", "rates must be non-zero"));
    return {};
}

// Checks stop at the first failure, so a pair that differs in several ways reports just the
// earliest one. Versions, hash, world and rates must be equal, while codes and limits are one-way:
// the server may offer more than the client asks for.
std::expected<void, HandshakeError> Handshake::check_compatible(const Handshake& client, const Handshake& server) {
    using H = HandshakeError;
    if (auto v = client.validate(); !v)
        return std::unexpected(H{H::Invalid{v.error()}});
    if (auto v = server.validate(); !v)
        return std::unexpected(H{H::Invalid{v.error()}});
    if (client.protocol_version != server.protocol_version)
        return std::unexpected(H{H::ProtocolVersion{client.protocol_version, server.protocol_version}});
    if (client.content_manifest_hash != server.content_manifest_hash)
        return std::unexpected(H{H::ContentManifestHash{}});
    if (client.world_id != server.world_id)
        return std::unexpected(H{H::WorldId{client.world_id, server.world_id}});
    if (client.generator_version != server.generator_version)
        return std::unexpected(H{H::GeneratorVersion{client.generator_version, server.generator_version}});
    if (client.algorithm_versions != server.algorithm_versions)
        return std::unexpected(H{H::AlgorithmVersion{}});
    // With client rates {60, 20} and server rates {60, 30}, index 0 matches and index 1 reports
    // client 20, server 30.
    for (std::size_t i = 0; i < 2; ++i)
        if (client.tick_hz[i] != server.tick_hz[i])
            return std::unexpected(H{H::TickRate{client.tick_hz[i], server.tick_hz[i]}});
    // Client codes {0} against server codes {0, 1} pass, {0, 1} against {0} fail, and an empty
    // client list passes.
    for (std::uint8_t code : client.cell_size_codes)
        if (std::find(server.cell_size_codes.begin(), server.cell_size_codes.end(), code) ==
            server.cell_size_codes.end())
            return std::unexpected(H{H::CellSizeCodes{}});
    const HandshakeLimits& c = client.limits;
    const HandshakeLimits& s = server.limits;
    // Equal limits pass; a single client limit above the server's is enough to refuse.
    if (s.max_control_record < c.max_control_record || s.max_bulk_part < c.max_bulk_part ||
        s.max_transfer_bytes < c.max_transfer_bytes || s.max_datagram < c.max_datagram)
        return std::unexpected(H{H::LimitsAboveCeiling{}});
    // session_id and day_clock are not compared, so differing values there do not refuse the
    // client.
    return {};
}

} // namespace quarn_protocol
