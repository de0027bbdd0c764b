#pragma once
// The four records of a baseline transfer: BaselineBegin announces it, BaselinePart carries its
// payload bytes (control records for world version 1, bulk stream frames for 2..=5), BaselineEnd
// binds it with the chain hash, and BaselineAck is the client's answer.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_protocol {

inline constexpr std::uint64_t kMaxBaselineRegions = 8'192;
inline constexpr std::uint64_t kMaxBaselineParts = 4'096;
inline constexpr std::uint64_t kBaselinePartPayloadLimit = 1'048'576;
/// The largest BaselinePart record on a bulk stream: payload, header and at most 57 bytes of
/// varints and hash.
inline constexpr std::uint64_t kBaselinePartFrameLimit = 1'048'637;

struct BaselineRegion {
    std::uint64_t volume_id = 0; // non-zero
    quarn_voxel::BrickCoord min;
    quarn_voxel::BrickCoord max;
    std::uint64_t opaque_d = 0;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineRegion, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const BaselineRegion&, const BaselineRegion&) = default;
};

struct BaselineBegin {
    static constexpr WireTag kTag = WireTag::BaselineBegin;
    std::uint64_t transfer_id = 0;
    std::uint64_t opaque_a = 0;
    std::uint64_t tick = 0;
    std::uint64_t end_stamp = 0;
    std::uint32_t world_version = 0;
    std::uint32_t opaque_c = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t part_count = 0;
    std::vector<BaselineRegion> regions;

    /// 64 MiB, or 256 MiB for world versions 3 to 5.
    std::uint64_t total_bytes_limit() const;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineBegin, DecodeError> decode_body(BodyReader& r);
    Validation validate() const;
    friend bool operator==(const BaselineBegin&, const BaselineBegin&) = default;
};

struct BaselinePart {
    static constexpr WireTag kTag = WireTag::BaselinePart;
    std::uint64_t transfer_id = 0;
    std::uint32_t part_index = 0;
    std::array<std::uint8_t, 32> payload_hash{};
    std::vector<std::uint8_t> payload;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselinePart, DecodeError> decode_body(BodyReader& r);
    Validation validate() const;
    friend bool operator==(const BaselinePart&, const BaselinePart&) = default;
};

/// BaselineEnd and BaselineAck share one body: the transfer, a baseline hash and the end stamp.
/// In BaselineEnd the hash is the chain hash of the delivered stream; in BaselineAck the hash of
/// what the client installed.
template <WireTag Tag>
struct BaselineStampedHash {
    static constexpr WireTag kTag = Tag;
    std::uint64_t transfer_id = 0;
    std::array<std::uint8_t, 32> baseline_hash{};
    std::uint64_t end_stamp = 0;

    void encode_body(BodyWriter& w) const {
        w.u64(transfer_id);
        w.raw(baseline_hash);
        w.u64(end_stamp);
    }
    static std::expected<BaselineStampedHash, DecodeError> decode_body(BodyReader& r) {
        BaselineStampedHash v;
        v.transfer_id = r.u64();
        v.baseline_hash = r.array<32>();
        v.end_stamp = r.u64();
        return r.finish(std::move(v));
    }
    friend bool operator==(const BaselineStampedHash&, const BaselineStampedHash&) = default;
};

using BaselineEnd = BaselineStampedHash<WireTag::BaselineEnd>;
using BaselineAck = BaselineStampedHash<WireTag::BaselineAck>;

/// Decodes one BaselinePart frame read from a bulk stream, bounded by 1048637 bytes instead of the
/// control cap. Errors: FrameTooLarge, FrameTooShort, SchemaMismatch, TagMismatch, Body,
/// TrailingBytes, Invalid.
std::expected<BaselinePart, FrameError> decode_baseline_part_frame(std::span<const std::uint8_t> frame);
/// `decode_baseline_part_frame` into `into`, whose payload keeps its capacity: a transfer's parts
/// reuse one buffer instead of each taking a fresh megabyte. Same errors; on one `into` holds
/// unspecified field values.
std::expected<void, FrameError> decode_baseline_part_frame_into(std::span<const std::uint8_t> frame,
                                                                BaselinePart& into);

} // namespace quarn_protocol
