#pragma once
// The error of the length-framed stream layer, which also carries the faults of bulk transfers.

#include <cstdint>
#include <string>

namespace quarn_net {

struct FramingError {
    enum class Kind : std::uint8_t {
        DeclaredTooLarge,     ///< declared, cap
        RecordTooLarge,       ///< length, cap
        EndedMidFrame,        ///< received, expected
        TooManyParts,         ///< limit
        MixedTransferIds,
        UnexpectedPartIndex,  ///< index, expected
        PartHashMismatch,     ///< index
        Stream,               ///< text
    };
    Kind kind = Kind::Stream;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string text;

    static FramingError declared_too_large(std::uint64_t declared, std::uint64_t cap) {
        return {Kind::DeclaredTooLarge, declared, cap, {}};
    }
    static FramingError record_too_large(std::uint64_t length, std::uint64_t cap) {
        return {Kind::RecordTooLarge, length, cap, {}};
    }
    static FramingError ended_mid_frame(std::uint64_t received, std::uint64_t expected) {
        return {Kind::EndedMidFrame, received, expected, {}};
    }
    static FramingError too_many_parts(std::uint64_t limit) { return {Kind::TooManyParts, limit, 0, {}}; }
    static FramingError mixed_transfer_ids() { return {Kind::MixedTransferIds, 0, 0, {}}; }
    static FramingError unexpected_part_index(std::uint32_t index, std::uint32_t expected) {
        return {Kind::UnexpectedPartIndex, index, expected, {}};
    }
    static FramingError part_hash_mismatch(std::uint32_t index) { return {Kind::PartHashMismatch, index, 0, {}}; }
    static FramingError stream(std::string text) { return {Kind::Stream, 0, 0, std::move(text)}; }

    /// "framed record declares {declared} bytes; channel cap is {cap}", "record is {length} bytes;
    /// channel cap is {cap}", "stream ended mid-frame after {received} of {expected} bytes",
    /// "bulk transfer contains more than {limit} parts", "bulk stream mixes transfer ids",
    /// "bulk part index {index} is not the expected {expected}",
    /// "bulk part {index} hash does not match its payload", "quic stream: {text}".
    std::string message() const;

    friend bool operator==(const FramingError&, const FramingError&) = default;
};

} // namespace quarn_net
