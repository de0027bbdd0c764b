#pragma once
// The operations of a topology transaction applied to a working copy of the replica's volumes:
// brushes and cell runs edit cells, splits create the child volumes of detached bodies, patches
// install whole bricks. Nothing is rolled back here: on an error the caller drops its copy.
// Also two volume statistics other modules use.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/topology_transaction.hpp>

#include <quarn_voxel/cell_replay.hpp>
#include <quarn_voxel/volume_error.hpp>

#include <quarn_replica/replica.hpp>
#include <quarn_replica/replica_error.hpp>

namespace quarn_replica {

/// (child volume, body) per split, in operation order.
using CreatedPairs = std::vector<std::pair<VolumeId, std::uint64_t>>;

/// What the operations may read besides the working volumes.
struct OpsContext {
    /// The terrain volume's cell-size code, for new child volumes.
    std::uint8_t cell_size_code = 0;
    /// The bulk payload of the transaction's bulk operation, if any.
    const std::vector<quarn_protocol::BaselineVolume>* bulk_payload = nullptr;
    /// Split-only mode: patches install only bricks newer than the replica holds.
    const RetainedMap* retained = nullptr;
    /// A split may not replace the terrain or another body's volume.
    VolumeId terrain_volume{0};
    const std::map<VolumeId, std::uint64_t>* volume_owners = nullptr;
    /// Nor give a body that owns a volume a second one.
    const std::map<std::uint64_t, VolumeId>* body_volumes = nullptr;
    /// The cells of one brick being converted; without one the operations make their own.
    quarn_voxel::DenseCells* cell_scratch = nullptr;
};

/// An operation of a transaction refused; the caller drops its working copy.
struct TransactionOpsError {
    /// A brush, a cell run or the flush of the runs (the replay's own text).
    struct Replay {
        quarn_voxel::CellReplayError error;
        friend bool operator==(const Replay&, const Replay&) = default;
    };
    struct SplitNoBody {
        VolumeId child;
        friend bool operator==(const SplitNoBody&, const SplitNoBody&) = default;
    };
    struct SplitTerrain {
        VolumeId child;
        friend bool operator==(const SplitTerrain&, const SplitTerrain&) = default;
    };
    struct SplitOtherOwner {
        VolumeId child;
        std::uint64_t owner = 0;
        friend bool operator==(const SplitOtherOwner&, const SplitOtherOwner&) = default;
    };
    struct SplitTwoVolumes {
        std::uint64_t body = 0;
        friend bool operator==(const SplitTwoVolumes&, const SplitTwoVolumes&) = default;
    };
    struct SplitBlob {
        VolumeId volume;
        quarn_protocol::BaselineError error;
        friend bool operator==(const SplitBlob&, const SplitBlob&) = default;
    };
    struct SplitVolumeMismatch {
        std::uint64_t baseline_volume = 0;
        VolumeId child;
        friend bool operator==(const SplitVolumeMismatch&, const SplitVolumeMismatch&) = default;
    };
    struct SplitCellSize {
        std::uint8_t code = 0;
        friend bool operator==(const SplitCellSize&, const SplitCellSize&) = default;
    };
    struct SplitInvertedBounds {
        friend bool operator==(const SplitInvertedBounds&, const SplitInvertedBounds&) = default;
    };
    struct SplitInsert {
        quarn_voxel::VolumeError error;
        friend bool operator==(const SplitInsert&, const SplitInsert&) = default;
    };
    /// A brick record of a split or patch baseline that is no brick.
    struct Brick {
        StagingError error;
        friend bool operator==(const Brick&, const Brick&) = default;
    };
    struct PatchBlob {
        VolumeId volume;
        quarn_protocol::BaselineError error;
        friend bool operator==(const PatchBlob&, const PatchBlob&) = default;
    };
    struct PatchUnknownVolume {
        VolumeId volume;
        friend bool operator==(const PatchUnknownVolume&, const PatchUnknownVolume&) = default;
    };
    struct PatchInsert {
        quarn_voxel::VolumeError error;
        friend bool operator==(const PatchInsert&, const PatchInsert&) = default;
    };
    /// A bulk split or patch whose payload lacks the volume.
    struct BulkMissing {
        VolumeId volume;
        friend bool operator==(const BulkMissing&, const BulkMissing&) = default;
    };

    std::variant<Replay, SplitNoBody, SplitTerrain, SplitOtherOwner, SplitTwoVolumes, SplitBlob, SplitVolumeMismatch,
                 SplitCellSize, SplitInvertedBounds, SplitInsert, Brick, PatchBlob, PatchUnknownVolume, PatchInsert,
                 BulkMissing>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "split child volume 21 names no body", "source patch targets unknown volume 4", the
    /// replay's "cell run targets unknown volume 21" and alike.
    std::string message() const;
    friend bool operator==(const TransactionOpsError&, const TransactionOpsError&) = default;
};

/// Applies the operations in order. Errors: the replay's refusals ("cell run overflows i64",
/// "brush targets unknown volume N", "split-off child received no cells", ...), a split onto a
/// volume it may not create, a blob that does not decode, a brick that cannot be installed.
std::expected<void, TransactionOpsError> apply_transaction_ops(std::span<const quarn_protocol::TopologyOp> ops,
                                                       VolumeMap& volumes, CreatedPairs& created,
                                                       const OpsContext& context);

/// Brushes and cell runs into volumes other than the split children dropped.
std::vector<quarn_protocol::TopologyOp> split_only_ops(std::span<const quarn_protocol::TopologyOp> ops);

/// True when some split's child volume is not in `volumes`.
bool creates_missing_volume(std::span<const quarn_protocol::TopologyOp> ops, const VolumeMap& volumes);

/// Non-air cells of the loaded bricks.
std::uint64_t count_solid_cells(const Volume& volume);

/// The mean solid cell centre in metres; (0, 0, 0) without solid cells.
std::array<double, 3> solid_centroid(const Volume& volume);

/// "brush", "cells", "split", "split-baseline", "patch-baseline", "split-bulk", "patch-bulk".
const char* op_kind_name(const quarn_protocol::TopologyOp& op);

} // namespace quarn_replica
