#pragma once
// Each side's statement of what it is and what it will accept, exchanged at the join and also a
// wire record of its own.
//
// Body: protocol_version u16, content_manifest_hash [u8; 32], world_id u128,
// generator_version u32, algorithm_versions three u32, tick_hz two u16,
// cell_size_codes list of u8, session_id u64, limits HandshakeLimits, day_clock (day length u32,
// start offset u32).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <quarn_core/numeric.hpp>
#include <quarn_core/time_of_day.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// The four size limits of a session. Body: max_control_record u32, max_bulk_part u32,
/// max_transfer_bytes u64, max_datagram u32.
struct HandshakeLimits {
    static constexpr std::uint32_t kControlRecordCeiling = 65536;
    static constexpr std::uint32_t kBulkPartCeiling = 1048576;
    static constexpr std::uint64_t kTransferBytesCeiling = 67108864;
    static constexpr std::uint32_t kDatagramCeiling = 1100;

    std::uint32_t max_control_record = kControlRecordCeiling;
    std::uint32_t max_bulk_part = kBulkPartCeiling;
    std::uint64_t max_transfer_bytes = kTransferBytesCeiling;
    std::uint32_t max_datagram = kDatagramCeiling;

    /// The protocol ceilings themselves.
    static constexpr HandshakeLimits ceilings() { return {}; }
    /// Every value non-zero and at most its ceiling.
    constexpr bool within_ceilings() const {
        return max_control_record != 0 && max_control_record <= kControlRecordCeiling && max_bulk_part != 0 &&
               max_bulk_part <= kBulkPartCeiling && max_transfer_bytes != 0 &&
               max_transfer_bytes <= kTransferBytesCeiling && max_datagram != 0 && max_datagram <= kDatagramCeiling;
    }

    void encode_body(BodyWriter& w) const {
        w.u32(max_control_record);
        w.u32(max_bulk_part);
        w.u64(max_transfer_bytes);
        w.u32(max_datagram);
    }
    static std::expected<HandshakeLimits, DecodeError> decode_body(BodyReader& r) {
        HandshakeLimits l;
        l.max_control_record = r.u32();
        l.max_bulk_part = r.u32();
        l.max_transfer_bytes = r.u64();
        l.max_datagram = r.u32();
        return r.finish(std::move(l));
    }
    friend bool operator==(const HandshakeLimits&, const HandshakeLimits&) = default;
};

/// Why a client handshake and a server handshake do not fit together.
struct HandshakeError {
    struct ProtocolVersion {
        std::uint16_t client = 0;
        std::uint16_t server = 0;
        friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
    };
    struct ContentManifestHash {
        friend bool operator==(const ContentManifestHash&, const ContentManifestHash&) = default;
    };
    struct WorldId {
        quarn_core::u128 client = 0;
        quarn_core::u128 server = 0;
        friend bool operator==(const WorldId&, const WorldId&) = default;
    };
    struct GeneratorVersion {
        std::uint32_t client = 0;
        std::uint32_t server = 0;
        friend bool operator==(const GeneratorVersion&, const GeneratorVersion&) = default;
    };
    struct AlgorithmVersion {
        friend bool operator==(const AlgorithmVersion&, const AlgorithmVersion&) = default;
    };
    struct TickRate {
        std::uint16_t client = 0;
        std::uint16_t server = 0;
        friend bool operator==(const TickRate&, const TickRate&) = default;
    };
    struct CellSizeCodes {
        friend bool operator==(const CellSizeCodes&, const CellSizeCodes&) = default;
    };
    struct LimitsAboveCeiling {
        friend bool operator==(const LimitsAboveCeiling&, const LimitsAboveCeiling&) = default;
    };
    struct Invalid {
        RecordValidationError error;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    std::variant<ProtocolVersion, ContentManifestHash, WorldId, GeneratorVersion, AlgorithmVersion, TickRate,
                 CellSizeCodes, LimitsAboveCeiling, Invalid>
        value;

    /// "protocol version mismatch: client 1, server 2", "content manifest hash mismatch",
    /// "world id mismatch: client {32 hex}, server {32 hex}", ...,
    /// "handshake record failed validation: {validation text}".
    std::string message() const;
    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

struct Handshake {
    static constexpr WireTag kTag = WireTag::Handshake;
    static constexpr std::size_t kMaxCellSizeCodes = 8;

    std::uint16_t protocol_version = 0;
    std::array<std::uint8_t, 32> content_manifest_hash{};
    quarn_core::u128 world_id = 0;
    std::uint32_t generator_version = 0;
    std::array<std::uint32_t, 3> algorithm_versions{};
    std::array<std::uint16_t, 2> tick_hz{};
    std::vector<std::uint8_t> cell_size_codes;
    std::uint64_t session_id = 0;
    HandshakeLimits limits{};
    quarn_core::DayClock day_clock{};

    void encode_body(BodyWriter& w) const;
    static std::expected<Handshake, DecodeError> decode_body(BodyReader& r);
    /// OutOfRange "Handshake.limits", OutOfRange "Handshake.day_clock", Limit (Count,
    /// "Handshake.cell_size_codes", 8), OutOfRange "Handshake.tick_hz", in that order.
    Validation validate() const;
    /// Compares a client handshake with the server's; the first difference in the fixed order
    /// (validation of both, protocol, manifest, world, generator, algorithms, tick rates,
    /// cell-size codes, limits). Session id and day clock are not compared.
    static std::expected<void, HandshakeError> check_compatible(const Handshake& client, const Handshake& server);
    friend bool operator==(const Handshake&, const Handshake&) = default;
};

} // namespace quarn_protocol
