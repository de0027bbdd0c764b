#pragma once
// A baseline (or terrain catalogue) under assembly: volumes opened one at a time, every volume
// and brick checked as it arrives. Nothing reaches the replica until the whole baseline is staged
// and installed in one step.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <quarn_protocol/baseline.hpp>
#include <quarn_voxel/brick.hpp>

#include <quarn_replica/replica.hpp>
#include <quarn_replica/replica_error.hpp>

namespace quarn_replica {

class StagedBaseline {
public:
    /// Stores the brick, or for a terrain digest entry its digest, in the open volume. Errors:
    /// "brick for volume N, which is not the open volume", "invalid, duplicate or non-terrain
    /// baseline digest", "baseline geometry overlaps a retained digest", the brick conversion's
    /// texts, "baseline brick insert into N failed: ...".
    std::expected<void, StagingError> insert_brick(VolumeId volume, const quarn_protocol::BaselineBrick& brick);
    /// The same, for a record the caller lets go of: a dense brick may keep the record's cells
    /// as its storage instead of copying them.
    std::expected<void, StagingError> insert_brick(VolumeId volume, quarn_protocol::BaselineBrick&& brick);
    /// Closes the open volume when it is `volume`.
    void close_volume(VolumeId volume) {
        if (open_volume == volume)
            open_volume.reset();
    }

    std::optional<VolumeId> open_volume;
    /// Volumes whose storage incoming dense bricks share when their cells are equal.
    VolumeMap source_volumes;
    /// Digests of bricks that the baseline names without cells.
    RetainedMap retained_digests;
    std::uint64_t tick = 0;
    VolumeMap volumes;
    std::map<VolumeId, std::uint64_t> volume_owners;
    std::map<std::uint64_t, VolumeId> body_volumes;
    /// 0 while no terrain volume has been staged.
    VolumeId terrain_volume{0};
    /// Bricks and digests accepted so far.
    std::uint64_t staged_bricks = 0;

private:
    std::expected<void, StagingError> insert(VolumeId volume, const quarn_protocol::BaselineBrick& brick,
                                             quarn_protocol::DenseCellList* adoptable);
    quarn_voxel::DenseCells& cell_scratch();

    /// The widened cells of the brick being converted, made on first use.
    std::unique_ptr<quarn_voxel::DenseCells> m_cell_scratch;
};

/// A brick from its baseline record; `scratch` holds the widened cells of a dense record while
/// the brick is built. Errors: "baseline brick has N cells, expected 32768", "digest requires
/// staged regional baseline".
std::expected<quarn_voxel::Brick, StagingError> baseline_brick_to_brick(const quarn_protocol::BaselineBrick& brick,
                                                                        quarn_voxel::DenseCells& scratch);

} // namespace quarn_replica
