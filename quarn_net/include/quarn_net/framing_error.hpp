#pragma once
// The error of the length-framed stream layer, which also carries the faults of bulk transfers.
// It knows the transport below it and the record frames bulk parts carry, nothing of the layers
// that read frames (a control envelope that does not decode is the connection's error).

#include <cstdint>
#include <string>
#include <variant>

#include <quarn_net/quic_error.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_net {

struct FramingError {
    struct DeclaredTooLarge {
        std::uint64_t declared = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const DeclaredTooLarge&, const DeclaredTooLarge&) = default;
    };
    struct RecordTooLarge {
        std::uint64_t length = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const RecordTooLarge&, const RecordTooLarge&) = default;
    };
    struct EndedMidFrame {
        std::uint64_t received = 0;
        std::uint64_t expected = 0;
        friend bool operator==(const EndedMidFrame&, const EndedMidFrame&) = default;
    };
    struct TooManyParts {
        std::uint64_t limit = 0;
        friend bool operator==(const TooManyParts&, const TooManyParts&) = default;
    };
    struct MixedTransferIds {
        friend bool operator==(const MixedTransferIds&, const MixedTransferIds&) = default;
    };
    struct UnexpectedPartIndex {
        std::uint32_t index = 0;
        std::uint32_t expected = 0;
        friend bool operator==(const UnexpectedPartIndex&, const UnexpectedPartIndex&) = default;
    };
    struct PartHashMismatch {
        std::uint32_t index = 0;
        friend bool operator==(const PartHashMismatch&, const PartHashMismatch&) = default;
    };
    /// The transport refused the stream operation, or the record a frame carried did not decode.
    struct Stream {
        std::variant<QuicError, quarn_protocol::FrameError> cause;
        friend bool operator==(const Stream&, const Stream&) = default;
    };

    /// In their numbered order. A default error is a Stream one, as it always was.
    std::variant<DeclaredTooLarge, RecordTooLarge, EndedMidFrame, TooManyParts, MixedTransferIds, UnexpectedPartIndex,
                 PartHashMismatch, Stream>
        value{Stream{}};

    static FramingError declared_too_large(std::uint64_t declared, std::uint64_t cap) {
        return {DeclaredTooLarge{declared, cap}};
    }
    static FramingError record_too_large(std::uint64_t length, std::uint64_t cap) {
        return {RecordTooLarge{length, cap}};
    }
    static FramingError ended_mid_frame(std::uint64_t received, std::uint64_t expected) {
        return {EndedMidFrame{received, expected}};
    }
    static FramingError too_many_parts(std::uint64_t limit) { return {TooManyParts{limit}}; }
    static FramingError mixed_transfer_ids() { return {MixedTransferIds{}}; }
    static FramingError unexpected_part_index(std::uint32_t index, std::uint32_t expected) {
        return {UnexpectedPartIndex{index, expected}};
    }
    static FramingError part_hash_mismatch(std::uint32_t index) { return {PartHashMismatch{index}}; }
    static FramingError stream(std::variant<QuicError, quarn_protocol::FrameError> cause) {
        return {Stream{std::move(cause)}};
    }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "framed record declares {declared} bytes; channel cap is {cap}", "record is {length} bytes;
    /// channel cap is {cap}", "stream ended mid-frame after {received} of {expected} bytes",
    /// "bulk transfer contains more than {limit} parts", "bulk stream mixes transfer ids",
    /// "bulk part index {index} is not the expected {expected}",
    /// "bulk part {index} hash does not match its payload", "quic stream: {cause}".
    std::string message() const;

    friend bool operator==(const FramingError&, const FramingError&) = default;
};

} // namespace quarn_net
