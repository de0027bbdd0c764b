#pragma once
// Records that keep a client's terrain in step with the server besides topology transactions:
// the terrain catalogue in chunks and its acknowledgement, repair requests and durability marks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Most chunks of one catalogue, and the largest chunk payload.
inline constexpr std::uint32_t kMaxCatalogueChunks = 8192;
inline constexpr std::size_t kMaxCataloguePayload = 32768;

/// Body: transfer u64, index u32, count u32, catalogue_hash [u8; 32], delta bool,
/// expected_world_hash optional [u8; 32], resume_basis optional u32, payload bytes.
struct CatalogueChunk {
    static constexpr WireTag kTag = WireTag::CatalogueChunk;

    std::uint64_t transfer = 0;
    std::uint32_t index = 0;
    std::uint32_t count = 1;
    std::array<std::uint8_t, 32> catalogue_hash{};
    bool delta = false;
    std::optional<std::array<std::uint8_t, 32>> expected_world_hash;
    std::optional<std::uint32_t> resume_basis;
    std::vector<std::uint8_t> payload;

    void encode_body(BodyWriter& w) const;
    static std::expected<CatalogueChunk, DecodeError> decode_body(BodyReader& r);
    /// Inconsistent with one of four reasons (resume basis without delta, delta without world
    /// hash, resume basis past 8192, bad index / count / payload length).
    Validation validate() const;
    friend bool operator==(const CatalogueChunk&, const CatalogueChunk&) = default;
};

/// Body: transfer u64, chunk u32 (below 8192).
struct CatalogueAck {
    static constexpr WireTag kTag = WireTag::CatalogueAck;

    std::uint64_t transfer = 0;
    std::uint32_t chunk = 0;

    void encode_body(BodyWriter& w) const {
        w.u64(transfer);
        w.u32(chunk);
    }
    static std::expected<CatalogueAck, DecodeError> decode_body(BodyReader& r) {
        CatalogueAck a;
        a.transfer = r.u64();
        a.chunk = r.u32();
        return r.finish(std::move(a));
    }
    /// Inconsistent "invalid catalogue ack" for a chunk of 8192 or more.
    Validation validate() const {
        if (chunk >= kMaxCatalogueChunks)
            return std::unexpected(RecordValidationError::inconsistent("invalid catalogue ack"));
        return {};
    }
    friend bool operator==(const CatalogueAck&, const CatalogueAck&) = default;
};

struct RepairTargetBrick {
    quarn_core::VolumeId volume{1};
    quarn_voxel::BrickCoord brick{};
    friend bool operator==(const RepairTargetBrick&, const RepairTargetBrick&) = default;
};
struct RepairTargetVolume {
    quarn_core::VolumeId volume{1};
    friend bool operator==(const RepairTargetVolume&, const RepairTargetVolume&) = default;
};

/// 0 Brick (volume non-zero u64, brick three i64); 1 Volume (volume non-zero u64).
struct RepairTarget {
    using Brick = RepairTargetBrick;
    using Volume = RepairTargetVolume;
    std::variant<Brick, Volume> value;

    void encode_body(BodyWriter& w) const;
    static std::expected<RepairTarget, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const RepairTarget&, const RepairTarget&) = default;
};

/// Body: target RepairTarget, expected_revision u64, held_revision u64, expected_hash [u8; 32],
/// held_hash [u8; 32]. The client leaves both hash slots zero.
struct RepairRequest {
    static constexpr WireTag kTag = WireTag::RepairRequest;

    RepairTarget target{};
    quarn_voxel::Revision expected_revision{};
    quarn_voxel::Revision held_revision{};
    std::array<std::uint8_t, 32> expected_hash{};
    std::array<std::uint8_t, 32> held_hash{};

    void encode_body(BodyWriter& w) const {
        w.record(target);
        w.u64(expected_revision.value);
        w.u64(held_revision.value);
        w.raw(expected_hash);
        w.raw(held_hash);
    }
    static std::expected<RepairRequest, DecodeError> decode_body(BodyReader& r) {
        RepairRequest q;
        q.target = r.record<RepairTarget>();
        q.expected_revision.value = r.u64();
        q.held_revision.value = r.u64();
        q.expected_hash = r.array<32>();
        q.held_hash = r.array<32>();
        return r.finish(std::move(q));
    }
    friend bool operator==(const RepairRequest&, const RepairRequest&) = default;
};

/// Body: through u64, any value.
struct DurableThrough {
    static constexpr WireTag kTag = WireTag::DurableThrough;

    std::uint64_t through = 0;

    void encode_body(BodyWriter& w) const { w.u64(through); }
    static std::expected<DurableThrough, DecodeError> decode_body(BodyReader& r) {
        DurableThrough d;
        d.through = r.u64();
        return r.finish(std::move(d));
    }
    friend bool operator==(const DurableThrough&, const DurableThrough&) = default;
};

} // namespace quarn_protocol
