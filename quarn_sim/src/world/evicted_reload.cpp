// Bringing evicted bricks back from the world's evicted-geometry source.

#include <quarn_sim/world/world.hpp>

#include <utility>

#include <quarn_voxel/brick.hpp>

namespace quarn_sim {

using quarn_voxel::ResidencyError;

std::string evicted_reload_rejection(std::span<const BrickCoord> evicted) {
    std::string text = "evicted geometry unavailable for reload: [";
    for (std::size_t n = 0; n < evicted.size(); ++n) {
        if (n != 0)
            text += ", ";
        text += quarn_voxel::to_string(evicted[n]);
    }
    text += ']';
    return text;
}

void World::set_evicted_geometry_source(std::shared_ptr<EvictedGeometrySource> source) {
    m_evicted_geometry = std::move(source);
}

namespace {

/// The brick a source's answer stands for; none for Unavailable.
std::optional<quarn_voxel::Brick> brick_of(EvictedGeometry answer) {
    if (auto* brick = std::get_if<quarn_voxel::Brick>(&answer.value))
        return std::move(*brick);
    if (const auto* empty = std::get_if<EvictedGeometry::Empty>(&answer.value)) {
        static const quarn_voxel::DenseCells air = [] {
            quarn_voxel::DenseCells cells;
            cells.fill(quarn_voxel::kAir);
            return cells;
        }();
        return quarn_voxel::Brick::from_cells_paletted(air, empty->revision, empty->modified_air);
    }
    return std::nullopt;
}

} // namespace

std::expected<bool, ResidencyError> World::reload_evicted_brick(VolumeId id, BrickCoord coord) {
    if (!retained_digests(id).contains(coord))
        return true;
    // The handle is held for the whole reload, so a source replaced meanwhile stays alive.
    const std::shared_ptr<EvictedGeometrySource> source = m_evicted_geometry;
    if (!source)
        return false;
    std::optional<quarn_voxel::Brick> brick = brick_of(source->fetch(id, coord));
    if (!brick)
        return false;
    if (auto checked = retained_digests(id).check_reload(coord, *brick); !checked)
        return std::unexpected(std::move(checked.error()));

    if (id == m_terrain.volume_id) {
        if (auto ensured = ensure_terrain_brick_colliders(); !ensured)
            return std::unexpected(ensured.error().to_residency_error());
        std::optional<BodyColliderPlan> plan;
        {
            // Planned on a copy that shares the bricks, so a failure leaves the live terrain alone.
            quarn_voxel::Volume scratch = m_terrain.volume;
            if (auto inserted = scratch.insert_brick(coord, *brick); !inserted)
                return std::unexpected(ResidencyError::access_error(inserted.error()));
            auto extracted = extract_brick_occupancy(scratch, coord);
            if (!extracted)
                return std::unexpected(extracted.error().to_residency_error());
            plan = std::move(*extracted);
        }
        // The collider update is prepared before the live terrain changes: its one failure (a
        // brick too far from the origin) must not leave the brick both resident and retained,
        // which every later topology digest of the terrain would refuse.
        auto update = prepare_terrain_brick_update(coord, brick->revision().value, plan);
        if (!update)
            return std::unexpected(update.error().to_residency_error());
        if (auto inserted = m_terrain.volume.insert_brick(coord, std::move(*brick)); !inserted)
            return std::unexpected(ResidencyError::access_error(inserted.error()));
        apply_brick_colliders(std::move(*update));
    } else {
        BodyRecord* record = volume_mut_by_id(id);
        if (!record)
            return std::unexpected(ResidencyError::no_retained(coord));
        // A body's collider stays as it is.
        if (auto inserted = record->volume.insert_brick(coord, std::move(*brick)); !inserted)
            return std::unexpected(ResidencyError::access_error(inserted.error()));
    }

    if (auto taken = retained_digests_mut(id).take(coord); !taken)
        return std::unexpected(std::move(taken.error()));
    return true;
}

} // namespace quarn_sim
