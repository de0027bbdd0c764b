/*
 * Holds the terrain record and the other bodies of a world, and answers lookups by entity, by
 * volume id and by brick. Three maps work together: records by entity, entities by volume id and
 * entities by the record's body; insert_body writes all three so that they stay in step. A volume
 * lookup matches the terrain's own id first, then goes through the volume index to an entity and
 * on to its record. The mutable lookups reuse the const ones.
 */
#include <quarn_sim/world/world.hpp>

#include <utility>

#include <quarn_core/expect.hpp>

namespace quarn_sim {

World::World(BodyRecord terrain, quarn_physics::PhysicsRegion region, const std::array<double, 3>& origin,
             quarn_voxel::MaterialTable materials)
    : m_terrain(std::move(terrain)), m_region(std::move(region)), m_origin(origin), m_materials(std::move(materials)) {}

const BodyRecord* World::body(EntityId entity) const {
    const auto found = m_bodies.find(entity);
    return found == m_bodies.end() ? nullptr : &found->second;
}

EntityId World::insert_body(BodyRecord record) {
    QUARN_EXPECT(record.entity.has_value(), "a body record must carry an entity id");
    const EntityId entity = *record.entity;
    // A replaced record takes its own index entry along, so no volume id leads to the new one
    // but its own.
    if (const auto replaced = m_bodies.find(entity);
        replaced != m_bodies.end() && replaced->second.volume_id != record.volume_id) {
        // If entity 5 held volume 7 and now brings volume 8, the entry 7 -> 5 goes. An entry for 7
        // that already leads to another entity stays.
        const auto indexed = m_volume_index.find(replaced->second.volume_id);
        if (indexed != m_volume_index.end() && indexed->second == entity)
            m_volume_index.erase(indexed);
    }
    if (const auto replaced = m_bodies.find(entity); replaced != m_bodies.end())
        m_body_entities.erase(replaced->second.body);
    // Both index writes read from the record, so they must come before the move into m_bodies.
    m_body_entities.insert_or_assign(record.body, entity);
    m_volume_index.insert_or_assign(record.volume_id, entity);
    m_bodies.insert_or_assign(entity, std::move(record));
    return entity;
}

BodyRecord* World::body_mut(EntityId entity) { return const_cast<BodyRecord*>(std::as_const(*this).body(entity)); }

const BodyRecord* World::volume(VolumeId id) const {
    if (id == m_terrain.volume_id)
        return &m_terrain;
    const auto indexed = m_volume_index.find(id);
    if (indexed == m_volume_index.end())
        return nullptr;
    const auto body = m_bodies.find(indexed->second);
    return body == m_bodies.end() ? nullptr : &body->second;
}

BodyRecord* World::volume_mut_by_id(VolumeId id) {
    return const_cast<BodyRecord*>(std::as_const(*this).volume(id));
}

BrickStateAnswer World::brick_state_at(VolumeId id, BrickCoord coord) const {
    const BodyRecord* record = volume(id);
    if (!record)
        return {quarn_jobs::TokenKind::Absent, 0};
    const auto state = record->volume.brick_state(coord);
    if (!state)
        return {quarn_jobs::TokenKind::Absent, 0};
    // Only a resident brick reports its revision; the other answers carry 0.
    switch (state->kind) {
    case quarn_voxel::BrickState::Kind::Resident:
        return {quarn_jobs::TokenKind::Resident, state->revision.value};
    case quarn_voxel::BrickState::Kind::Failed:
        return {quarn_jobs::TokenKind::Failed, 0};
    case quarn_voxel::BrickState::Kind::Absent:
        break;
    }
    return {quarn_jobs::TokenKind::Absent, 0};
}

const quarn_voxel::RetainedDigests& World::retained_digests(VolumeId id) const {
    const auto it = m_retained.find(id);
    if (it != m_retained.end())
        return it->second;
    // Made once on first use and never changed; a function-local static is initialised safely
    // even when two worlds on two threads ask at once.
    static const quarn_voxel::RetainedDigests empty;
    return empty;
}

// Unlike the const lookup, this adds an empty entry for an id not seen before.
quarn_voxel::RetainedDigests& World::retained_digests_mut(VolumeId id) { return m_retained[id]; }

} // namespace quarn_sim
