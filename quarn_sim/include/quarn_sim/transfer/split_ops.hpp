#pragma once
// The replication ops a commit builds itself: cell runs for a replace edit, and the geometry of
// new child volumes (and of a patch of the edited source) either inline as blobs or by reference
// to one bulk transfer of the tick.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_sim/intent/edit_error.hpp>
#include <quarn_sim/world/replication.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// The largest blob that travels inline.
inline constexpr std::uint64_t kInlineBlobLimit = 28672;
/// The largest bulk baseline a commit may send.
inline constexpr std::uint64_t kBulkBaselineLimit = 67108864;
/// The schema of the bulk baseline.
inline constexpr std::uint16_t kBulkBaselineSchema = 26;

/// The bulk transfer ids the server reserved for this tick, and those already given out in
/// this schedule call.
struct TickTransferIds {
    std::deque<std::uint64_t> reserved;
    std::unordered_set<std::uint64_t> taken;

    /// The first reserved id, removed. Errors: BulkSplitNeedsTransferId when none is left,
    /// InvalidTickTransferIds for 0 or an id already taken, which would give two
    /// transactions one transfer.
    std::expected<std::uint64_t, CommitError> take();
};

struct SplitChildIds {
    quarn_core::VolumeId volume;
    quarn_core::EntityId entity;
};

struct SplitGeometry {
    /// The caller's ops, extended.
    std::vector<quarn_protocol::TopologyOp> ops;
    /// The bulk path only: the baseline to send, volumes ascending by id.
    std::optional<quarn_protocol::BaselineWorld> baseline;
    std::optional<std::uint64_t> transfer;
};

/// The writes keyed by (z, y, x), a cell written twice keeping the later write, as runs of one
/// material along +x of at most 1048576 cells.
std::vector<quarn_protocol::TopologyOp> replace_cell_runs(quarn_core::VolumeId target,
                                                          std::span<const quarn_voxel::CellWrite> writes);

/// The wire form of a brick list; its cell arrays move into it.
quarn_protocol::BaselineVolume to_baseline_volume(BaselineBrickList list);

struct SplitGeometryInput {
    quarn_core::VolumeId target;
    const quarn_voxel::Volume* source = nullptr;
    /// The source's owner entity, 0 for the terrain.
    std::uint64_t source_owner = 0;
    std::span<const quarn_voxel::BrickCoord> touched;
    std::span<const SplitChildIds> ids;
    std::span<const quarn_voxel::Volume> children;
    bool source_patch = false;
    std::uint64_t tick = 0;
    bool force_bulk = false;
};

/// Appends to `ops` the geometry of the first min(ids, children) children, then the source patch
/// when asked: inline when not forced and every blob is at most kInlineBlobLimit bytes, else by
/// reference to a transfer taken from `transfers`. Errors: BulkSplitNeedsTransferId,
/// InvalidTickTransferIds, Unencodable (a bulk baseline over kBulkBaselineLimit bytes).
std::expected<SplitGeometry, CommitError> build_split_geometry_ops(const SplitGeometryInput& input,
                                                                   std::vector<quarn_protocol::TopologyOp> ops,
                                                                   TickTransferIds& transfers);

} // namespace quarn_sim
