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
#include <vector>

#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/topology_transaction.hpp>

#include <quarn_client/replica.hpp>

namespace quarn_client {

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

/// Applies the operations in order. Errors: the operation texts ("cell run overflows i64",
/// "brush targets unknown volume N", "split-off child received no cells", ...).
std::expected<void, std::string> apply_transaction_ops(std::span<const quarn_protocol::TopologyOp> ops,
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

} // namespace quarn_client
