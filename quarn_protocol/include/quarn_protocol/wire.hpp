#pragma once
// Wire records: a 4-byte header (u16 LE schema version, u16 LE wire tag) and a body in the compact
// encoding that ends exactly at the end of the frame. A record is always one whole byte string
// (a datagram, an inner record of a control envelope, a length frame); the header has no length.
//
//   offset 0  u16 LE  schema version, always 26
//   offset 2  u16 LE  WireTag
//   offset 4  ...     body
//
// Also here: the errors of checking a frame and of validating a record, and the generic frame
// decoder and validating frame encoder every record kind goes through.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_protocol/encoding.hpp>

namespace quarn_protocol {

inline constexpr std::uint16_t SCHEMA_VERSION = 26;
inline constexpr std::size_t kRecordHeaderBytes = 4;
/// The cap of one control record (and the name its size error carries).
inline constexpr std::uint64_t kControlRecordCap = 65536;
inline constexpr std::string_view kControlRecordName = "control record";
/// The cap of one datagram record, header included.
inline constexpr std::uint64_t kDatagramCap = 1100;
inline constexpr std::string_view kDatagramName = "datagram";

/// The record kind. 15, 18, 0 and everything above 31 belong to no kind.
enum class WireTag : std::uint16_t {
    InputFrame = 1,
    ActionRequest = 2,
    ActionStatus = 3,
    TopologyTransaction = 4,
    MotionSnapshot = 5,
    BaselineBegin = 6,
    BaselinePart = 7,
    BaselineEnd = 8,
    BaselineAck = 9,
    RepairRequest = 10,
    DurableThrough = 11,
    Handshake = 12,
    ProgressionRequest = 13,
    ProgressionResponse = 14,
    AdminRequest = 16,
    AdminStatus = 17,
    VegetationSnapshot = 19,
    CatalogueChunk = 20,
    CatalogueAck = 21,
    ControlProbe = 22,
    ColumnWaterUpdate = 23,
    WeatherSnapshot = 24,
    SnowSurfaceFrame = 25,
    CreatureSpawn = 26,
    CreatureMotionFrame = 27,
    CreatureDespawn = 28,
    PlayerHealth = 29,
    WorldItemUpdate = 30,
    GameEvent = 31,
};

/// The kind with this tag value, if one is assigned.
std::optional<WireTag> wire_tag_from_u16(std::uint16_t value);

/// The display name of an assigned kind ("InputFrame").
std::string_view wire_tag_name(WireTag tag);

/// The 4 header bytes of a record of kind `tag`.
constexpr std::array<std::uint8_t, 4> record_header(WireTag tag) {
    auto t = static_cast<std::uint16_t>(tag);
    return {static_cast<std::uint8_t>(SCHEMA_VERSION & 0xff), static_cast<std::uint8_t>(SCHEMA_VERSION >> 8),
            static_cast<std::uint8_t>(t & 0xff), static_cast<std::uint8_t>(t >> 8)};
}

/// A size or count over its limit. `what` names the record, field or channel and must be a
/// string with static lifetime.
struct LimitError {
    enum class Form : std::uint8_t { EncodedBytes, Count };
    Form form = Form::Count;
    std::string_view what;
    std::uint64_t actual = 0;
    std::uint64_t limit = 0;

    static LimitError encoded_bytes(std::string_view what, std::uint64_t actual, std::uint64_t limit) {
        return {Form::EncodedBytes, what, actual, limit};
    }
    static LimitError count(std::string_view what, std::uint64_t actual, std::uint64_t limit) {
        return {Form::Count, what, actual, limit};
    }
    /// "encoded {what} is {actual} bytes; limit is {limit}" / "{what} count is {actual}; limit is {limit}"
    std::string message() const;
    friend bool operator==(const LimitError&, const LimitError&) = default;
};

/// The error of validating one record. Paths and reasons are static texts: the error owns no
/// memory.
struct RecordValidationError {
    struct NotFinite {
        std::string_view path;
        friend bool operator==(const NotFinite&, const NotFinite&) = default;
    };
    struct OutOfRange {
        std::string_view path;
        std::string_view reason;
        friend bool operator==(const OutOfRange&, const OutOfRange&) = default;
    };
    struct UnknownMaterial {
        std::uint16_t id = 0;
        friend bool operator==(const UnknownMaterial&, const UnknownMaterial&) = default;
    };
    struct Inconsistent {
        std::string_view reason;
        friend bool operator==(const Inconsistent&, const Inconsistent&) = default;
    };
    enum class Kind : std::uint8_t { Limit, NotFinite, OutOfRange, UnknownMaterial, Inconsistent };

    std::variant<LimitError, NotFinite, OutOfRange, UnknownMaterial, Inconsistent> value;

    static RecordValidationError limit(LimitError e) { return {e}; }
    static RecordValidationError count(std::string_view what, std::uint64_t actual, std::uint64_t limit) {
        return {LimitError::count(what, actual, limit)};
    }
    static RecordValidationError encoded_bytes(std::string_view what, std::uint64_t actual, std::uint64_t limit) {
        return {LimitError::encoded_bytes(what, actual, limit)};
    }
    static RecordValidationError not_finite(std::string_view path) { return {NotFinite{path}}; }
    static RecordValidationError out_of_range(std::string_view path, std::string_view reason) {
        return {OutOfRange{path, reason}};
    }
    static RecordValidationError unknown_material(std::uint16_t id) { return {UnknownMaterial{id}}; }
    static RecordValidationError inconsistent(std::string_view reason) { return {Inconsistent{reason}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    /// "field {path} is not finite", "field {path} is out of range: {reason}",
    /// "material id {id} is not defined by the manifest",
    /// "record is internally inconsistent: {reason}", or the limit error's text.
    std::string message() const;
    friend bool operator==(const RecordValidationError&, const RecordValidationError&) = default;
};

/// Shorthand for validators.
using Validation = std::expected<void, RecordValidationError>;

/// The error of checking one record frame. Owns everything it shows (no reference into input).
struct FrameError {
    struct FrameTooLarge {
        std::uint64_t length = 0;
        std::uint64_t limit = 0;
        friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
    };
    struct FrameTooShort {
        std::uint64_t length = 0;
        friend bool operator==(const FrameTooShort&, const FrameTooShort&) = default;
    };
    struct SchemaMismatch {
        std::uint16_t expected = SCHEMA_VERSION;
        std::uint16_t found = 0;
        friend bool operator==(const SchemaMismatch&, const SchemaMismatch&) = default;
    };
    struct TagMismatch {
        std::uint16_t expected = 0;
        std::uint16_t found = 0;
        WireTag kind = WireTag::Handshake;
        friend bool operator==(const TagMismatch&, const TagMismatch&) = default;
    };
    struct Body {
        DecodeError error = DecodeError::FeatureRefused;
        friend bool operator==(const Body&, const Body&) = default;
    };
    struct TrailingBytes {
        std::uint64_t count = 0;
        friend bool operator==(const TrailingBytes&, const TrailingBytes&) = default;
    };
    struct Invalid {
        RecordValidationError error;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    enum class Kind : std::uint8_t {
        FrameTooLarge,
        FrameTooShort,
        SchemaMismatch,
        TagMismatch,
        Body,
        TrailingBytes,
        Invalid,
        Limit,
    };

    std::variant<FrameTooLarge, FrameTooShort, SchemaMismatch, TagMismatch, Body, TrailingBytes, Invalid, LimitError>
        value;

    static FrameError body(DecodeError e) { return {Body{e}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    /// The display text of each variant (see the variant structs' fields).
    std::string message() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

/// A record kind the generic codec can handle (see the convention in encoding.hpp).
template <typename T>
concept WireRecord = requires(const T& t, BodyWriter& w, BodyReader& r) {
    { T::kTag } -> std::convertible_to<WireTag>;
    t.encode_body(w);
    { T::decode_body(r) } -> std::same_as<std::expected<T, DecodeError>>;
};

template <typename T>
concept ValidatedRecord = requires(const T& t) {
    { t.validate() } -> std::same_as<Validation>;
};

/// A kind that declares a member named `validate` in another form would have its rules skipped.
template <typename T>
concept DeclaresValidate = requires { &T::validate; };

/// Runs the kind's rules, if it has any.
template <WireRecord T>
Validation validate_record(const T& record) {
    static_assert(ValidatedRecord<T> || !DeclaresValidate<T>,
                  "a record's rules must be `Validation validate() const` to reach the codec");
    if constexpr (ValidatedRecord<T>)
        return record.validate();
    else
        return {};
}

/// A kind on a hot path may add `body_size() const`, the exact size computed arithmetically:
/// a `std::size_t`, or a `std::expected<std::size_t, DecodeError>` where the kind has field rules
/// (the encoder's error). The round-trip tests hold it to the bytes `encode_body` writes.
template <typename T>
concept SizedRecord = requires(const T& t) {
    { t.body_size() } -> std::convertible_to<std::expected<std::size_t, DecodeError>>;
};

/// The exact body size, or the encoder's field-rule error.
template <WireRecord T>
std::expected<std::size_t, DecodeError> encoded_body_size(const T& record) {
    if constexpr (SizedRecord<T>) {
        return record.body_size();
    } else {
        BodyWriter w = BodyWriter::size_pass();
        record.encode_body(w);
        if (auto e = w.error())
            return std::unexpected(*e);
        return w.size();
    }
}

/// Checks the frame length against `cap`, the length against the header, the schema version and
/// the tag, in that order. On success returns the body.
std::expected<std::span<const std::uint8_t>, FrameError> check_frame_header(std::span<const std::uint8_t> frame,
                                                                            std::uint64_t cap, WireTag expected);

/// Decodes one whole frame of kind T: header checks, body, no trailing bytes, then validation.
/// Errors: FrameTooLarge, FrameTooShort, SchemaMismatch, TagMismatch, Body, TrailingBytes, Invalid.
template <WireRecord T>
std::expected<T, FrameError> decode_record(std::span<const std::uint8_t> frame, std::uint64_t cap) {
    auto body = check_frame_header(frame, cap, T::kTag);
    if (!body)
        return std::unexpected(std::move(body.error()));
    BodyReader r(*body);
    auto record = T::decode_body(r);
    if (!record)
        return std::unexpected(FrameError::body(record.error()));
    if (r.remaining() != 0)
        return std::unexpected(FrameError{FrameError::TrailingBytes{r.remaining()}});
    if (auto v = validate_record(*record); !v)
        return std::unexpected(FrameError{FrameError::Invalid{v.error()}});
    return std::expected<T, FrameError>(std::move(*record));
}

/// Validates `record`, measures it, and writes header and body into `out` (replaced, sized
/// exactly). `what` names the channel in the size error and must have static lifetime.
/// Errors: Invalid, Body (a field rule of a value), Limit (size + 4 above `cap`; nothing written).
template <WireRecord T>
std::expected<void, FrameError> encode_record_into(const T& record, std::uint64_t cap, std::string_view what,
                                                   std::vector<std::uint8_t>& out) {
    if (auto v = validate_record(record); !v)
        return std::unexpected(FrameError{FrameError::Invalid{v.error()}});
    auto size = encoded_body_size(record);
    if (!size)
        return std::unexpected(FrameError::body(size.error()));
    std::uint64_t total = *size > UINT64_MAX - kRecordHeaderBytes ? UINT64_MAX : *size + kRecordHeaderBytes;
    if (total > cap)
        return std::unexpected(FrameError{LimitError::encoded_bytes(what, total, cap)});
    out.resize(static_cast<std::size_t>(total));
    auto header = record_header(T::kTag);
    std::memcpy(out.data(), header.data(), kRecordHeaderBytes);
    BodyWriter w(std::span<std::uint8_t>(out.data() + kRecordHeaderBytes, *size));
    record.encode_body(w);
    if (auto e = w.error()) {
        out.clear();
        return std::unexpected(FrameError::body(*e));
    }
    if (w.size() != *size) {
        out.clear();
        return std::unexpected(FrameError{LimitError::encoded_bytes(what, w.size() + kRecordHeaderBytes, cap)});
    }
    return {};
}

/// As `encode_record_into`, into a new buffer.
template <WireRecord T>
std::expected<std::vector<std::uint8_t>, FrameError> encode_record(const T& record, std::uint64_t cap,
                                                                   std::string_view what = kControlRecordName) {
    std::vector<std::uint8_t> out;
    if (auto r = encode_record_into(record, cap, what, out); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

} // namespace quarn_protocol
