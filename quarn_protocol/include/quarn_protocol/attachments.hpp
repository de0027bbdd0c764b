#pragma once
// What ties a topology transaction to data outside its own record: the replay digest, its identity
// across deliveries (seq not covered), and the attachment set carrying one compressed baseline
// payload per bulk transfer the transaction names.
//
// Replay digest: BLAKE3 over u32 LE 27, "quarn.transaction-replay.v1", u32 LE length of the replay
// body, the replay body (the transaction body without seq: id, tick, aux, dependencies, before,
// after, ops, result_hashes in the compact encoding).
//
// Encoded attachment set: varint 26 (the byte 1A), transaction id varint, attachment count varint,
// then per attachment: transfer varint, byte 00, compressed length varint, one zstd frame of the
// payload's compact encoding. At most 64 MiB in all.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_core/zstd.hpp>

#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

inline constexpr std::size_t kMaxAttachments = 4'096;
inline constexpr std::uint64_t kAttachmentDecodedWorkBudget = 268'435'456;
inline constexpr std::uint64_t kAttachmentEncodedBudget = 67'108'864;
/// The room any one compressed frame may fill, before subtracting what is already written.
inline constexpr std::uint64_t kAttachmentFrameBudget = 67'108'832;
/// The largest record the replay digest accepts (header included).
inline constexpr std::uint64_t kReplayRecordLimit = 65'536;

/// The 32-byte replay digest. Errors: Invalid (the transaction's validation error), Limit
/// (EncodedBytes, "control record", record size, 65536), Body (a field rule broken while encoding).
std::expected<Digest32, FrameError> replay_hash(const TopologyTransaction& transaction);

struct Attachment {
    BaselineWorld payload;
    std::uint64_t transfer = 0;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct AttachmentSet {
    std::uint16_t schema = SCHEMA_VERSION;
    std::uint64_t transaction = 0;
    std::vector<Attachment> attachments;
    friend bool operator==(const AttachmentSet&, const AttachmentSet&) = default;
};

/// The failure of compressing into a byte-limited buffer.
struct BoundedCompressError {
    /// "compressed attachment exceeds remaining budget": a block would pass the limit.
    struct OverLimit {
        friend bool operator==(const OverLimit&, const OverLimit&) = default;
    };
    /// "zstd: cannot create a context".
    struct NoContext {
        friend bool operator==(const NoContext&, const NoContext&) = default;
    };
    /// The compressor refused, by zstd's error name: "zstd: {name}".
    struct Zstd {
        quarn_core::ZstdError error;
        friend bool operator==(const Zstd&, const Zstd&) = default;
    };

    std::variant<OverLimit, NoContext, Zstd> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    std::string message() const;
    friend bool operator==(const BoundedCompressError&, const BoundedCompressError&) = default;
};

struct AttachmentError {
    /// "attachment-set schema or transaction id is invalid".
    struct InvalidHeader {
        friend bool operator==(const InvalidHeader&, const InvalidHeader&) = default;
    };
    /// "attachment count does not match transaction markers": attachments vs distinct markers.
    struct CountMismatch {
        friend bool operator==(const CountMismatch&, const CountMismatch&) = default;
    };
    /// "attachment encoding is malformed: {cause}": the replay digest of the transaction, the
    /// payload's compact encoding or its compression failed.
    struct Malformed {
        std::variant<FrameError, DecodeError, BoundedCompressError> cause;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    /// "attachment compressed-byte budget exceeded".
    struct CompressedBudget {
        friend bool operator==(const CompressedBudget&, const CompressedBudget&) = default;
    };
    /// "attachment decoded-work budget exceeded".
    struct DecodedWorkBudget {
        friend bool operator==(const DecodedWorkBudget&, const DecodedWorkBudget&) = default;
    };
    /// "attachment marker family, transfer id, or payload correlation differs".
    struct Correlation {
        friend bool operator==(const Correlation&, const Correlation&) = default;
    };
    /// "duplicate or unreferenced attachment".
    struct DuplicateOrUnreferenced {
        friend bool operator==(const DuplicateOrUnreferenced&, const DuplicateOrUnreferenced&) = default;
    };
    /// "baseline payload is invalid: {cause}": the payload's own check or its work count refused it.
    struct InvalidPayload {
        std::variant<BaselineError, WorldWorkError> cause;
        friend bool operator==(const InvalidPayload&, const InvalidPayload&) = default;
    };

    std::variant<InvalidHeader, CountMismatch, Malformed, CompressedBudget, DecodedWorkBudget, Correlation,
                 DuplicateOrUnreferenced, InvalidPayload>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    std::string message() const;
    friend bool operator==(const AttachmentError&, const AttachmentError&) = default;
};

/// The form in which the commit reports a failed set: "typed transaction attachments: {message}".
std::string attachment_commit_message(const AttachmentError& error);

/// Whether `payload` is what `transfer` of `transaction` should carry: the transaction's tick, and,
/// when a BulkSplitBaseline names the transfer, exactly the volumes the ops name with the owners
/// they give. A transfer named only by a BulkSourcePatch accepts any volumes.
bool check_attachment_payload(const TopologyTransaction& transaction, std::uint64_t transfer,
                              const BaselineWorld& payload);

/// Checks the set against the transaction and encodes it. Errors: Malformed (the replay digest's
/// failure, an encoder or compressor failure), InvalidHeader, CountMismatch, Correlation,
/// DuplicateOrUnreferenced, DecodedWorkBudget, InvalidPayload, CompressedBudget.
std::expected<std::vector<std::uint8_t>, AttachmentError> encode_attachment_set(const AttachmentSet& set,
                                                                               const TopologyTransaction& transaction);

/// Appends one zstd frame of `input` at `level` (0: the library default) to `out`, refusing any
/// block of output that would make the frame longer than `limit` bytes; on failure `out` is as it
/// was. Errors: OverLimit, Zstd.
std::expected<void, BoundedCompressError> zstd_compress_bounded(std::span<const std::uint8_t> input, int level,
                                                                std::uint64_t limit, std::vector<std::uint8_t>& out);

} // namespace quarn_protocol
