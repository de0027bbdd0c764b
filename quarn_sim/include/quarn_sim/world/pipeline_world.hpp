#pragma once
// The world as the edit pipeline reaches it: the lookups a staging and a commit read, the
// commit's application (volumes, colliders, detached bodies, counters, the warm index), the
// evicted-brick reload and the wake of a suspended body. Nothing else of the world, above all
// not the pipeline that the world owns, so a schedule driving the world cannot reach its own
// queue or journal through it.
//
// PipelineView reads, PipelineWorld also changes; both are handles made from the world for one
// call, which the world must outlive. Tick thread only, like the world. The world keeps what
// PipelineWorld changes private and alone makes a PipelineWorld (for its own tick), so the edit
// pipeline is the only road to it outside the world.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quarn_sim/world/world.hpp>

namespace quarn_sim {

/// What the pipeline reads of the world: lookups and the checks against the live world.
class PipelineView {
public:
    /// Implicit, so that a world is handed over as it is.
    PipelineView(const World& world) : m_world(&world) {}

    // Lookups.

    const BodyRecord& terrain() const { return m_world->terrain(); }
    double terrain_cell_size() const { return m_world->terrain_cell_size(); }
    const std::optional<TerrainBrickMap>& terrain_bricks() const { return m_world->terrain_bricks(); }
    const BodyRecord* body(EntityId entity) const { return m_world->body(entity); }
    std::size_t body_count() const { return m_world->bodies().size(); }
    const BodyRecord* volume(VolumeId id) const { return m_world->volume(id); }
    const quarn_voxel::RetainedDigests& retained_digests(VolumeId id) const { return m_world->retained_digests(id); }
    const quarn_physics::PhysicsRegion& region() const { return m_world->region(); }
    const std::array<double, 3>& origin() const { return m_world->origin(); }
    const quarn_voxel::MaterialTable& materials() const { return m_world->materials(); }
    const IdCounters& ids() const { return m_world->ids(); }
    std::uint64_t world_stamp() const { return m_world->world_stamp(); }
    std::uint64_t topology_epoch() const { return m_world->topology_epoch(); }
    std::uint64_t structure_scan_param() const { return m_world->structure_scan_param(); }
    const std::optional<WarmStructureIndex>& warm_structure_index() const { return m_world->warm_structure_index(); }

    // The checks against the live world.

    quarn_jobs::ReadVerdict check_read_token(const quarn_jobs::TokenSet& set) const {
        return m_world->check_read_token(set);
    }
    bool door_swing_clear(const quarn_voxel::query::DoorPanel& door) const { return m_world->door_swing_clear(door); }
    std::expected<CommitFence, CommitFenceError> capture_body_fence(VolumeId target,
                                                                    std::span<const BrickCoord> bricks,
                                                                    std::uint64_t stamp) const {
        return m_world->capture_body_fence(target, bricks, stamp);
    }
    bool commit_still_valid(const CommitFence& fence, std::uint64_t stamp) const {
        return m_world->commit_still_valid(fence, stamp);
    }
    std::expected<quarn_protocol::Digest32, quarn_voxel::ResidencyError> locked_topology_digest(
        const quarn_voxel::Volume& candidate, std::optional<std::uint64_t> owner) const {
        return m_world->locked_topology_digest(candidate, owner);
    }
    std::expected<std::vector<TerrainBrickUpdate>, WorldError> prepare_brick_colliders(
        const quarn_voxel::Volume& candidate, std::vector<BrickOccupancy>&& occupancies) const {
        return m_world->prepare_brick_colliders(candidate, std::move(occupancies));
    }

private:
    const World* m_world;
};

/// The view with the commit's application. Only the world makes one (and the test access): the
/// edit pipeline and the commit functions receive it, so no other code reaches the commit's
/// application past the pipeline, the journal and the colliders.
class PipelineWorld : public PipelineView {
public:
    // The view's const region beside the mutable one.
    using PipelineView::region;

    BodyRecord* volume_mut_by_id(VolumeId id) { return m_mutable->volume_mut_by_id(id); }
    quarn_physics::PhysicsRegion& region() { return m_mutable->region_mut(); }
    void apply_brick_colliders(TerrainBrickUpdate update) { m_mutable->apply_brick_colliders(std::move(update)); }
    void publish_body_colliders(VolumeId id) { m_mutable->publish_body_colliders(id); }
    EntityId insert_detached_body(BodyRecord record) { return m_mutable->insert_detached_body(std::move(record)); }
    void advance_ids(const IdCounters& counters) { m_mutable->advance_ids(counters); }
    std::expected<std::uint64_t, CounterExhausted> advance_topology_epoch() {
        return m_mutable->advance_topology_epoch();
    }
    void refresh_warm_structure_index(VolumeId volume, std::uint64_t change_stamp,
                                      std::shared_ptr<const quarn_structure::StructureIndex> index,
                                      std::optional<quarn_voxel::EditOutcome> pending) {
        m_mutable->refresh_warm_structure_index(volume, change_stamp, std::move(index), std::move(pending));
    }
    bool wake_body(EntityId entity) { return m_mutable->wake_body(entity); }
    std::expected<bool, quarn_voxel::ResidencyError> reload_evicted_brick(VolumeId volume, BrickCoord coord) {
        return m_mutable->reload_evicted_brick(volume, coord);
    }

private:
    friend class World;
    friend struct WorldTestAccess;

    /// Implicit, so that the world hands itself over as it is.
    PipelineWorld(World& world) : PipelineView(world), m_mutable(&world) {}

    World* m_mutable;
};

} // namespace quarn_sim
