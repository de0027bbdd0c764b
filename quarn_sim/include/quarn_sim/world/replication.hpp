#pragma once
// What a commit replicates: the capped encoding of a topology transaction as one control record,
// the cell-run operations that describe a split, and the bricks of a volume for a split baseline.
//
// Control record: bytes 1A 00 04 00 (schema version 26 and tag 4, both u16 little-endian), then
// the transaction's body.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// Why a transaction does not become a capped record.
struct RecordEncodeError {
    struct Invalid {
        quarn_protocol::RecordValidationError error;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    /// The encoder's message.
    struct Encode {
        std::string text;
        friend bool operator==(const Encode&, const Encode&) = default;
    };
    struct TooLarge {
        /// Body length + 4, saturating.
        std::uint64_t size = 0;
        std::uint64_t cap = 0;
        /// Names the record; static lifetime.
        std::string_view what;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    std::variant<Invalid, Encode, TooLarge> value;

    /// "record does not validate: ...", "record body could not be encoded: ...", "encoded control
    /// record is 65537 bytes; limit is 65536".
    std::string message() const;
    friend bool operator==(const RecordEncodeError&, const RecordEncodeError&) = default;
};

/// The record bytes of `transaction`: validated, measured against `cap` before any byte is
/// written. `what` must have static lifetime. Errors: Invalid, Encode, TooLarge.
std::expected<std::vector<std::uint8_t>, RecordEncodeError> encode_record_capped(
    const quarn_protocol::TopologyTransaction& transaction, std::uint64_t cap, std::string_view what);

/// True when the transaction validates and encodes as a control record of at most 65536 bytes;
/// a transaction over the cap is refused on its measured length, before encoding.
bool fits_control_record(const quarn_protocol::TopologyTransaction& transaction);

/// A row of cells along +x that moved to a child volume; empty when first_x > last_x.
struct MemberRow {
    std::int64_t z = 0;
    std::int64_t y = 0;
    std::int64_t first_x = 0;
    std::int64_t last_x = 0;
};

/// The cell runs that fill `child` with the source's cells of `rows`: per row, maximal runs of
/// one material of at most 1048576 cells. A member cell that is not solid in the source is a
/// broken invariant.
std::vector<quarn_protocol::TopologyOp> split_geometry_ops(quarn_core::VolumeId child,
                                                           std::span<const MemberRow> rows,
                                                           const quarn_voxel::Volume& source);
/// split_geometry_ops appended to `ops`, whose capacity a caller keeps from call to call: a
/// brick's runs are a few hundred KiB that would otherwise be faulted in afresh each time.
void append_split_geometry_ops(quarn_core::VolumeId child, std::span<const MemberRow> rows,
                               const quarn_voxel::Volume& source, std::vector<quarn_protocol::TopologyOp>& ops);

/// The air runs (of at most 1048576 cells) that clear every member cell of every child in the
/// source `source`, children and rows in order.
std::vector<quarn_protocol::TopologyOp> split_removal_ops(quarn_core::VolumeId source,
                                                          std::span<const std::vector<MemberRow>> children);

/// Every cell of a brick holds one material.
struct BrickCellsUniform {
    quarn_voxel::MaterialId material = quarn_voxel::kAir;
    friend bool operator==(const BrickCellsUniform&, const BrickCellsUniform&) = default;
};
/// 32768 materials in linear cell order x + 32y + 1024z.
struct BrickCellsDense {
    std::vector<quarn_voxel::MaterialId> cells;
    friend bool operator==(const BrickCellsDense&, const BrickCellsDense&) = default;
};

/// One brick's cells for a baseline.
struct BrickCells {
    using Uniform = BrickCellsUniform;
    using Dense = BrickCellsDense;
    std::variant<Uniform, Dense> storage;
    quarn_voxel::BrickCoord coord;
    quarn_voxel::Revision revision;
    std::uint8_t modified_air = 0;
    friend bool operator==(const BrickCells&, const BrickCells&) = default;
};

/// The bricks of a volume for a split baseline.
struct BaselineBrickList {
    /// The volume's bounds when it is bounded.
    std::optional<quarn_voxel::VolumeBounds> bounds;
    /// Sorted ascending by (z, y, x), one per coordinate.
    std::vector<BrickCells> bricks;
    quarn_core::VolumeId volume;
    std::uint64_t owner = 0;
    bool fine = false;
};

/// The cells of the brick at `coord`: uniform when all 32768 are equal, whatever the storage;
/// nothing when the brick is absent, failed or out of bounds.
std::optional<BrickCells> brick_cells(const quarn_voxel::Volume& volume, quarn_voxel::BrickCoord coord);

/// The present bricks among `coords` (every brick slot of the volume when none are given), a
/// coordinate listed twice taken once.
BaselineBrickList baseline_brick_list(const quarn_voxel::Volume& volume, std::uint64_t owner,
                                      std::optional<std::span<const quarn_voxel::BrickCoord>> coords = std::nullopt);

/// Why a split cannot be replicated.
struct SplitReplicationError {
    struct TooLarge {
        quarn_core::VolumeId volume;
        std::uint64_t compressed_bytes = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct InvalidBlob {
        quarn_core::VolumeId volume;
        std::string error;
        friend bool operator==(const InvalidBlob&, const InvalidBlob&) = default;
    };
    std::variant<TooLarge, InvalidBlob> value;

    /// "split geometry is too large to replicate: N compressed baseline bytes for volume
    /// VolumeId(v), cap is C (giant split needs the bulk-stream baseline path)" and "split
    /// baseline op blob for volume VolumeId(v) is invalid: ...".
    std::string message() const;
    friend bool operator==(const SplitReplicationError&, const SplitReplicationError&) = default;
};

} // namespace quarn_sim
