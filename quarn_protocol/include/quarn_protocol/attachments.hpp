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
#include <vector>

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

struct AttachmentError {
    enum class Kind : std::uint8_t {
        InvalidHeader,           ///< schema or transaction id
        CountMismatch,           ///< attachments vs distinct markers
        Malformed,               ///< detail: the failing step's text
        CompressedBudget,
        DecodedWorkBudget,
        Correlation,             ///< marker family, transfer id or payload
        DuplicateOrUnreferenced,
        InvalidPayload,          ///< detail: the baseline error text
    };
    Kind kind = Kind::Malformed;
    std::string detail;

    /// "attachment-set schema or transaction id is invalid", "attachment encoding is malformed: {detail}", ...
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

/// The failure of compressing into a byte-limited buffer.
struct BoundedCompressError {
    enum class Kind : std::uint8_t { OverLimit, Zstd };
    Kind kind = Kind::OverLimit;
    std::string text; // the compressor's message for Zstd
    /// "compressed attachment exceeds remaining budget" or "zstd: {text}".
    std::string message() const;
    friend bool operator==(const BoundedCompressError&, const BoundedCompressError&) = default;
};

/// Appends one zstd frame of `input` at `level` (0: the library default) to `out`, refusing any
/// block of output that would make the frame longer than `limit` bytes; on failure `out` is as it
/// was. Errors: OverLimit, Zstd.
std::expected<void, BoundedCompressError> zstd_compress_bounded(std::span<const std::uint8_t> input, int level,
                                                                std::uint64_t limit, std::vector<std::uint8_t>& out);

} // namespace quarn_protocol
