// Repair patches: the current content of requested bricks, installed all or nothing.

#include "quarn_replica/replica.hpp"
#include "saturating.hpp"

namespace quarn_replica {

namespace {

// Lets the method below return any alternative by name, without spelling out the wrapping each
// time.
std::unexpected<GeometryPatchError> patch_fail(auto error) { return std::unexpected(GeometryPatchError{std::move(error)}); }

} // namespace

// Works in two phases: bricks go into copies of the volumes first, and the copies replace the
// originals only after the last brick succeeded. An error in the first phase therefore leaves the
// replica unchanged. An outdated brick is skipped and is not an error.
std::expected<void, GeometryPatchError> Replica::apply_geometry_patch(const quarn_protocol::BaselineWorld& patch) {
    using quarn_protocol::BrickPayload;
    if (auto checked = patch.check(); !checked)
        return patch_fail(GeometryPatchError::Body{checked.error()});

    VolumeMap staged;
    std::uint64_t skipped = 0;
    // One shared buffer serves all records, so each record has to overwrite it completely: a
    // uniform brick fills it, and a dense one must have exactly kBrickCells cells.
    quarn_voxel::DenseCells& cells = *m_cell_scratch;
    for (const quarn_protocol::BaselineVolume& source : patch.volumes) {
        const VolumeId id{source.volume_id};
        auto slot = staged.find(id);
        // A patch may name a volume twice; the second part continues on the staged copy and sees
        // the bricks of the first.
        if (slot == staged.end()) {
            const auto committed = m_volumes.find(id);
            if (committed == m_volumes.end())
                return patch_fail(GeometryPatchError::UnknownVolume{id});
            slot = staged.emplace(id, committed->second).first;
        }
        Volume& volume = slot->second;
        const RetainedDigests& retained = volume_digests(id);
        for (const quarn_protocol::BaselineBrick& record : source.bricks) {
            if (const auto* uniform = std::get_if<BrickPayload::Uniform>(&record.payload.value)) {
                cells.fill(uniform->material);
            } else if (const auto* dense = std::get_if<BrickPayload::Dense>(&record.payload.value)) {
                if (dense->cells.size() != quarn_voxel::kBrickCells)
                    return patch_fail(GeometryPatchError::BrickCells{dense->cells.size()});
                dense->cells.copy_to(cells);
            } else {
                // A digest payload has no cells to install, so it fails the whole patch.
                return patch_fail(GeometryPatchError::Digest{});
            }
            // A patch that arrives after a newer change of its brick must not roll the brick back;
            // an equal revision is installed again (a repeated patch, a repair of equal bricks).
            const quarn_voxel::BrickSlot* resident = volume.find_slot(record.coord);
            // Taken from the loaded brick, else from the retained digest. If neither exists the
            // record is installed whatever its revision.
            std::optional<quarn_voxel::Revision> held;
            if (resident && resident->is_loaded())
                held = resident->brick()->revision();
            else if (const auto digest = retained.get(record.coord))
                held = digest->revision;
            // With revision 7 held, a record of 6 is skipped, while 7 and 8 are installed.
            if (held && held->value > record.revision) {
                ++skipped;
                continue;
            }
            auto brick =
                quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{record.revision}, record.modified_air);
            if (auto inserted = volume.insert_brick(record.coord, std::move(brick)); !inserted)
                return patch_fail(GeometryPatchError::BrickInsert{id, inserted.error()});
        }
    }

    for (auto& [id, volume] : staged)
        m_volumes.insert_or_assign(id, std::move(volume));
    // Runs after the volumes are in place, because forget_volume is given the newly installed one.
    // The lookup with at cannot fail, as each source volume was staged above.
    for (const quarn_protocol::BaselineVolume& source : patch.volumes) {
        const VolumeId id{source.volume_id};
        if (const auto retained = m_retained_digests.find(id); retained != m_retained_digests.end())
            retained->second.forget_volume(m_volumes.at(id));
        // Clears the backoff for skipped records too, since the replica already holds something
        // newer there.
        for (const quarn_protocol::BaselineBrick& record : source.bricks)
            m_repair_backoff.erase({id, record.coord});
        if (id == m_terrain_volume_id)
            raise_change_stamp();
    }
    m_patch_bricks_skipped = sat_add(m_patch_bricks_skipped, skipped);
    return {};
}

} // namespace quarn_replica
