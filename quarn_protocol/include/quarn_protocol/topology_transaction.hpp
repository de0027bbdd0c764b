#pragma once
// One committed change of voxel topology: the edits of a tick, the bricks they touch with their
// revisions before and after, the volumes that split off, and the topology digest of every
// affected volume afterwards.
//
// Body: id non-zero u64, tick u64, seq u64, aux u32, dependencies list of non-zero u64,
// before list of BrickRevision, after list of BrickRevision, ops list of TopologyOp,
// result_hashes list of VolumeHash.

#include <array>
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Longest CellRun, in cells.
inline constexpr std::uint32_t MAX_CELL_RUN_LEN = 1u << 20;
/// Largest inline split-baseline or source-patch blob, in bytes.
inline constexpr std::size_t MAX_SPLIT_BASELINE_BLOB = 0x7000;
/// Most entries in each list of a transaction.
inline constexpr std::size_t kMaxTransactionListEntries = 4096;

/// Body: volume non-zero u64, brick three i64, revision u64.
struct BrickRevision {
    quarn_core::VolumeId volume{1};
    quarn_voxel::BrickCoord brick{};
    quarn_voxel::Revision revision{};

    void encode_body(BodyWriter& w) const {
        w.nonzero_u64(volume.value);
        w.i64(brick.x);
        w.i64(brick.y);
        w.i64(brick.z);
        w.u64(revision.value);
    }
    static std::expected<BrickRevision, DecodeError> decode_body(BodyReader& r) {
        BrickRevision b;
        b.volume.value = r.nonzero_u64();
        b.brick.x = r.i64();
        b.brick.y = r.i64();
        b.brick.z = r.i64();
        b.revision.value = r.u64();
        return r.finish(std::move(b));
    }
    friend bool operator==(const BrickRevision&, const BrickRevision&) = default;
};

/// Body: volume non-zero u64, digest 32 raw bytes.
struct VolumeHash {
    quarn_core::VolumeId volume{1};
    std::array<std::uint8_t, 32> digest{};

    void encode_body(BodyWriter& w) const {
        w.nonzero_u64(volume.value);
        w.raw(digest);
    }
    static std::expected<VolumeHash, DecodeError> decode_body(BodyReader& r) {
        VolumeHash h;
        h.volume.value = r.nonzero_u64();
        h.digest = r.array<32>();
        return r.finish(std::move(h));
    }
    friend bool operator==(const VolumeHash&, const VolumeHash&) = default;
};

/// Sphere edit around `centre` (1/256 cell), radius 0..=65536.
struct TopologyOpBrush {
    static constexpr std::int64_t kMaxRadius = 65536;
    quarn_core::VolumeId volume{1};
    std::array<std::int64_t, 3> centre{};
    std::int64_t radius = 0;
    quarn_voxel::MaterialId material = 0;
    friend bool operator==(const TopologyOpBrush&, const TopologyOpBrush&) = default;
};
/// `len` cells from `start` towards +X set to `material`.
struct TopologyOpCellRun {
    quarn_core::VolumeId volume{1};
    quarn_voxel::GlobalCell start{};
    std::uint32_t len = 1;
    quarn_voxel::MaterialId material = 0;
    friend bool operator==(const TopologyOpCellRun&, const TopologyOpCellRun&) = default;
};
/// Child `volume` split off `source`, owned by body `entity`; its cells follow as CellRuns.
struct TopologyOpSplitChild {
    quarn_core::VolumeId source{1};
    quarn_core::VolumeId volume{1};
    std::uint64_t entity = 1;
    friend bool operator==(const TopologyOpSplitChild&, const TopologyOpSplitChild&) = default;
};
/// Child volume delivered whole inline.
struct TopologyOpSplitBaseline {
    quarn_core::VolumeId source{1};
    quarn_core::VolumeId volume{1};
    std::uint64_t entity = 1;
    std::vector<std::uint8_t> blob;
    friend bool operator==(const TopologyOpSplitBaseline&, const TopologyOpSplitBaseline&) = default;
};
/// New content for bricks of `volume`, inline.
struct TopologyOpSourcePatch {
    quarn_core::VolumeId volume{1};
    std::vector<std::uint8_t> blob;
    friend bool operator==(const TopologyOpSourcePatch&, const TopologyOpSourcePatch&) = default;
};
/// As SplitBaseline, the data arriving on bulk transfer `transfer`.
struct TopologyOpBulkSplitBaseline {
    quarn_core::VolumeId source{1};
    quarn_core::VolumeId volume{1};
    std::uint64_t entity = 1;
    std::uint64_t transfer = 0;
    friend bool operator==(const TopologyOpBulkSplitBaseline&, const TopologyOpBulkSplitBaseline&) = default;
};
/// As SourcePatch, the data arriving on bulk transfer `transfer`.
struct TopologyOpBulkSourcePatch {
    quarn_core::VolumeId volume{1};
    std::uint64_t transfer = 0;
    friend bool operator==(const TopologyOpBulkSourcePatch&, const TopologyOpBulkSourcePatch&) = default;
};

/// One change of a transaction; variants in wire index order. Identifiers are non-zero except
/// the transfer ids; blobs are compressed baseline volume blobs.
struct TopologyOp {
    using Brush = TopologyOpBrush;
    using CellRun = TopologyOpCellRun;
    using SplitChild = TopologyOpSplitChild;
    using SplitBaseline = TopologyOpSplitBaseline;
    using SourcePatch = TopologyOpSourcePatch;
    using BulkSplitBaseline = TopologyOpBulkSplitBaseline;
    using BulkSourcePatch = TopologyOpBulkSourcePatch;
    static constexpr std::uint32_t kVariantCount = 7;

    std::variant<Brush, CellRun, SplitChild, SplitBaseline, SourcePatch, BulkSplitBaseline, BulkSourcePatch> value;

    void encode_body(BodyWriter& w) const;
    static std::expected<TopologyOp, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const TopologyOp&, const TopologyOp&) = default;
};

struct TopologyTransaction {
    static constexpr WireTag kTag = WireTag::TopologyTransaction;

    std::uint64_t id = 1;
    std::uint64_t tick = 0;
    std::uint64_t seq = 0;
    std::uint32_t aux = 0;
    std::vector<std::uint64_t> dependencies;
    std::vector<BrickRevision> before;
    std::vector<BrickRevision> after;
    std::vector<TopologyOp> ops;
    std::vector<VolumeHash> result_hashes;

    void encode_body(BodyWriter& w) const;
    /// The bytes `encode_body` writes, counted without writing; EncodeFieldRule where it would
    /// fail (an identifier 0, a brush radius out of range).
    std::expected<std::size_t, DecodeError> body_size() const;
    static std::expected<TopologyTransaction, DecodeError> decode_body(BodyReader& r);
    /// Limit (Count, 4096) on each list in field order; Inconsistent "transaction has no
    /// operations"; per op OutOfRange on CellRun start / len and on inline blob lengths;
    /// Inconsistent when one transfer id is named by two BulkSourcePatch ops.
    Validation validate() const;
    friend bool operator==(const TopologyTransaction&, const TopologyTransaction&) = default;
};

} // namespace quarn_protocol
