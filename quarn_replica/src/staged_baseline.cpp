/*
 * Builds a complete world off to the side and then swaps it into the replica.
 * check_baseline_volumes opens one volume at a time, insert_brick fills the open one with bricks
 * or retained digests, and the volume must be closed before another opens or the world is
 * installed. install_late_join_baseline runs that sequence for a world that comes in one piece;
 * install_baseline is the common last step, which replaces volumes, owners and digests and clears
 * what belonged to the old world. Failures during staging leave the replica's current world as it
 * was.
 */
#include "quarn_replica/staged_baseline.hpp"

#include <array>

#include <quarn_core/expect.hpp>

#include "saturating.hpp"

namespace quarn_replica {

namespace {

using quarn_protocol::BaselineBrick;
using quarn_protocol::BrickPayload;

std::unexpected<StagingError> staging_fail(auto error) { return std::unexpected(StagingError{std::move(error)}); }

// Equal corners are allowed; one axis with its upper corner below the lower one is enough to
// refuse.
bool inverted(const quarn_protocol::BrickBounds& b) {
    return b.second.x < b.first.x || b.second.y < b.first.y || b.second.z < b.first.z;
}

} // namespace

// Turns one record into a brick of its own revision. Scratch is overwritten by dense records
// alone, and a digest record is an error here because it carries no cells to build from.
std::expected<quarn_voxel::Brick, StagingError> baseline_brick_to_brick(const BaselineBrick& record,
                                                                        quarn_voxel::DenseCells& scratch) {
    const quarn_voxel::Revision revision{record.revision};
    if (const auto* uniform = std::get_if<BrickPayload::Uniform>(&record.payload.value))
        return quarn_voxel::Brick::uniform_with_flag(uniform->material, revision, record.modified_air);
    if (const auto* dense = std::get_if<BrickPayload::Dense>(&record.payload.value)) {
        // Checked before the copy, since a short list would leave cells of an earlier brick in the
        // reused scratch.
        if (dense->cells.size() != quarn_voxel::kBrickCells)
            return staging_fail(StagingError::BrickCells{dense->cells.size()});
        // A dense record may be a view of one-byte cells: they are widened into the scratch.
        dense->cells.copy_to(scratch);
        return quarn_voxel::Brick::from_cells_paletted(scratch, revision, record.modified_air);
    }
    return staging_fail(StagingError::DigestUnstaged{});
}

// Opens a volume for insert_brick. Every refusal comes before the first write to staged, so a
// refused header leaves it unchanged. A body may own one volume, and a volume whose owner entity
// is 0 is the terrain, of which there may be one.
std::expected<void, StagingError> Replica::check_baseline_volumes(StagedBaseline& staged, VolumeId id,
                                                                  const quarn_protocol::VolumeHeader& header) {
    if (staged.open_volume)
        return staging_fail(StagingError::VolumeStillOpen{*staged.open_volume, id});
    if (staged.volumes.contains(id))
        return staging_fail(StagingError::VolumeTwice{id});
    if (header.cell_size_code >= 2)
        return staging_fail(StagingError::UnknownCellSize{id, header.cell_size_code});
    if (header.bounds && inverted(*header.bounds))
        return staging_fail(StagingError::InvertedBounds{id});

    std::optional<quarn_voxel::VolumeBounds> bounds;
    if (header.bounds)
        bounds = quarn_voxel::VolumeBounds{header.bounds->first, header.bounds->second};
    Volume volume(id, bounds, header.cell_size_code);

    const std::uint64_t body = header.owner.entity;
    if (body != 0) {
        if (staged.body_volumes.contains(body))
            return staging_fail(StagingError::EntityOwnsTwo{body});
        staged.volume_owners[id] = body;
        staged.body_volumes[body] = id;
    } else {
        // An id value of 0 means that no terrain has been staged yet; install_baseline tests for
        // the same value.
        if (staged.terrain_volume.value != 0)
            return staging_fail(StagingError::SecondTerrain{});
        staged.volume_owners[id] = 0;
        staged.terrain_volume = id;
    }
    staged.volumes.emplace(id, std::move(volume));
    staged.open_volume = id;
    return {};
}

std::expected<void, StagingError> StagedBaseline::insert_brick(VolumeId id, const BaselineBrick& record) {
    return insert(id, record, nullptr);
}

// Offers the record's cell list for adoption, so the caller must not count on the dense cells
// after the call. The const overload passes null and its record is copied from.
std::expected<void, StagingError> StagedBaseline::insert_brick(VolumeId id, BaselineBrick&& record) {
    auto* dense = std::get_if<BrickPayload::Dense>(&record.payload.value);
    return insert(id, record, dense ? &dense->cells : nullptr);
}

// Checks the record against the open volume, then gets the brick by the first way that works:
// reuse of the source volume's brick, adoption of the record's cells, or a plain conversion
// through the scratch. Digest records take their own path and never become bricks.
std::expected<void, StagingError> StagedBaseline::insert(VolumeId id, const BaselineBrick& record,
                                                         quarn_protocol::DenseCellList* adoptable) {
    if (!open_volume || *open_volume != id)
        return staging_fail(StagingError::NotOpenVolume{id});
    const auto staged = volumes.find(id);
    QUARN_EXPECT(staged != volumes.end(), "open volume is staged");
    Volume& volume = staged->second;
    const BrickCoord coord = record.coord;

    if (const auto* digest = std::get_if<BrickPayload::Digest>(&record.payload.value)) {
        const auto retained = retained_digests.find(id);
        const bool inside = !volume.bounds() || volume.bounds()->contains(coord);
        const bool loaded = volume.find_slot(coord) && volume.find_slot(coord)->is_loaded();
        const bool duplicate = retained != retained_digests.end() && retained->second.contains(coord);
        // A coordinate holds either a loaded brick or a digest. This test refuses a digest over a
        // brick or over another digest, and the OverlapsDigest test further down refuses a brick
        // over a digest.
        if (id != terrain_volume || digest->solid_cells > quarn_voxel::kBrickCells || !inside || loaded || duplicate)
            return staging_fail(StagingError::InvalidDigest{});
        // The modified-air flag is kept for an entirely empty brick alone: with 5 solid cells it
        // is stored as false even if the record sets it.
        const BrickDigest entry{quarn_voxel::Revision{record.revision}, digest->hash, digest->solid_cells,
                                digest->solid_cells == 0 && record.modified_air};
        if (auto inserted = retained_digests[id].insert(coord, entry); !inserted)
            return staging_fail(StagingError::Retained{inserted.error()});
        staged_bricks = sat_add(staged_bricks, 1);
        return {};
    }

    if (const auto retained = retained_digests.find(id);
        retained != retained_digests.end() && retained->second.contains(coord))
        return staging_fail(StagingError::OverlapsDigest{});

    std::optional<quarn_voxel::Brick> brick;
    const auto* dense = std::get_if<BrickPayload::Dense>(&record.payload.value);
    // A list of the wrong length skips both shortcuts and reaches baseline_brick_to_brick, which
    // reports it as BrickCells.
    if (dense && dense->cells.size() == quarn_voxel::kBrickCells) {
        if (const auto source = source_volumes.find(id); source != source_volumes.end()) {
            const quarn_voxel::BrickSlot* slot = source->second.find_slot(coord);
            if (slot && slot->is_loaded()) {
                dense->cells.copy_to(cell_scratch());
                // The loaded brick at the same coordinate of the source volume is handed over as
                // the candidate for reuse.
                brick = quarn_voxel::Brick::from_cells_reusing(cell_scratch(),
                                                               quarn_voxel::Revision{record.revision},
                                                               record.modified_air, *slot->brick());
            }
        }
    }
    // When release_wide_cells yields nothing, the record goes on to the copying conversion below.
    if (!brick && adoptable && adoptable->size() == quarn_voxel::kBrickCells)
        if (auto cells = adoptable->release_wide_cells())
            brick = quarn_voxel::Brick::from_cells_adopting(std::move(cells), quarn_voxel::Revision{record.revision},
                                                            record.modified_air);
    if (!brick) {
        auto built = baseline_brick_to_brick(record, cell_scratch());
        if (!built)
            return std::unexpected(std::move(built.error()));
        brick = std::move(*built);
    }
    if (auto inserted = volume.insert_brick(coord, std::move(*brick)); !inserted)
        return staging_fail(StagingError::BrickInsert{id, inserted.error()});
    // Digests and bricks share this count, and it rises only after a successful insert.
    staged_bricks = sat_add(staged_bricks, 1);
    return {};
}

// Allocated at the first need and then shared by all later bricks of this baseline. Its contents
// last only until the next use, so a brick must be built from it at once.
quarn_voxel::DenseCells& StagedBaseline::cell_scratch() {
    if (!m_cell_scratch)
        m_cell_scratch = std::make_unique<quarn_voxel::DenseCells>();
    return *m_cell_scratch;
}

std::expected<void, StagingError> Replica::install_late_join_baseline(quarn_protocol::BaselineWorld world) {
    if (auto checked = world.check(); !checked)
        return staging_fail(StagingError::Body{checked.error()});
    // All work goes into this local, so the early returns below simply drop the partial world.
    StagedBaseline staged;
    staged.tick = world.tick;
    for (const quarn_protocol::BaselineVolume& source : world.volumes) {
        const VolumeId id{source.volume_id};
        const quarn_protocol::VolumeHeader header{source.cell_size_code, source.owner, source.bounds};
        if (auto opened = check_baseline_volumes(staged, id, header); !opened)
            return opened;
        for (const BaselineBrick& brick : source.bricks)
            if (auto inserted = staged.insert_brick(id, brick); !inserted)
                return inserted;
        // Without this the next check_baseline_volumes would fail with VolumeStillOpen, and the
        // last volume would make the install fail with LeftOpen.
        staged.close_volume(id);
    }
    return install_baseline(std::move(staged));
}

// Both refusals come before the first write, so a baseline without terrain or with an open volume
// leaves the old world in place.
std::expected<void, StagingError> Replica::install_baseline(StagedBaseline staged) {
    if (staged.terrain_volume.value == 0)
        return staging_fail(StagingError::NoTerrain{});
    if (staged.open_volume)
        return staging_fail(StagingError::LeftOpen{*staged.open_volume});

    m_terrain_volume_id = staged.terrain_volume;
    m_volumes = std::move(staged.volumes);
    m_volume_owners = std::move(staged.volume_owners);
    m_body_volumes = std::move(staged.body_volumes);
    // Must follow the assignment of m_body_volumes, from which the motion rings are set up.
    reset_body_state();

    // Whatever was collected against the old volumes goes with them, so that no held or applied
    // entry outlives the world it refers to.
    m_removed_bodies.clear();
    m_applied_transactions.clear();
    m_world_items.clear();
    m_repair_held.clear();
    m_bulk_held.clear();
    m_bulk_payloads.clear();
    m_repair_backoff.clear();
    m_latest_sequence.reset();

    m_retained_digests = std::move(staged.retained_digests);
    m_latest_tick = staged.tick;

    reset_environment();

    m_catalogue_pending.reset();
    m_catalogue_queue.clear();
    // Raised last, when the members above already describe the new world.
    raise_change_stamp();
    return {};
}

void Replica::reset_body_state() {
    // Every owned volume starts with an empty motion ring; samples of the old world are dropped.
    m_motion.reset_bodies(m_body_volumes);
    m_creatures.clear();
}

void Replica::reset_environment() {
    // A new world: weather and snow of the old one become stale.
    m_weather.start_new_world();
    // The snow store is emptied and its epoch goes up by one, so frames of the previous epoch are
    // refused from here on.
    m_snow.start_new_world();
}

} // namespace quarn_replica
