#pragma once
// The error of the length-framed stream layer, which also carries the faults of bulk transfers.
// It knows the transport below it and the record frames bulk parts carry, nothing of the layers
// that read frames: a payload such a layer refuses travels as a cause it fills in itself.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <quarn_net/quic_error.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_net {

/// Why the layer that reads or writes a frame's payload refused it, in that layer's own error type
/// (which has `message()` and `==`): framing carries and shows it without knowing the type, and
/// the layer gets it back with `get`.
class PayloadError {
public:
    PayloadError() = default;

    template <class E>
    static PayloadError of(E error) {
        PayloadError p;
        p.m_cause = std::make_shared<const Model<std::decay_t<E>>>(std::move(error));
        return p;
    }

    /// The error when it is an `E`, else null.
    template <class E>
    const E* get() const {
        const auto* model = dynamic_cast<const Model<E>*>(m_cause.get());
        return model != nullptr ? &model->error : nullptr;
    }

    /// The layer's own text; empty for a default one.
    std::string message() const { return m_cause ? m_cause->message() : std::string(); }

    friend bool operator==(const PayloadError& a, const PayloadError& b) {
        if (!a.m_cause || !b.m_cause)
            return !a.m_cause && !b.m_cause;
        return a.m_cause->equals(*b.m_cause);
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual std::string message() const = 0;
        virtual bool equals(const Concept& other) const = 0;
    };
    template <class E>
    struct Model final : Concept {
        explicit Model(E e) : error(std::move(e)) {}
        std::string message() const override { return error.message(); }
        bool equals(const Concept& other) const override {
            const auto* same = dynamic_cast<const Model*>(&other);
            return same != nullptr && same->error == error;
        }
        E error;
    };

    // Immutable once made, so copies share it.
    std::shared_ptr<const Concept> m_cause;
};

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
    /// The transport refused the stream operation, the record a frame carried did not decode, or
    /// the layer above refused the frame's payload.
    struct Stream {
        std::variant<QuicError, quarn_protocol::FrameError, PayloadError> cause;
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
    static FramingError stream(std::variant<QuicError, quarn_protocol::FrameError, PayloadError> cause) {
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
