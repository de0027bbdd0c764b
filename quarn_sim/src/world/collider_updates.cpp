// Terrain collider updates after edits, the empty state of a volume, and the terrain change log.

#include <quarn_sim/world/world.hpp>

#include <utility>

#include <quarn_core/expect.hpp>

#include "terrain_body.hpp"

namespace quarn_sim {

// A brick spans 32 cells per axis: with cells of 0.25, coordinate -1 covers -8 to 0.
TerrainChange brick_box_change(std::uint64_t revision, BrickCoord coord, double cell_size) {
    const double edge = 32.0 * cell_size;
    TerrainChange change;
    change.revision = revision;
    change.kind = TerrainChange::Kind::Box;
    change.min = {static_cast<double>(coord.x) * edge, static_cast<double>(coord.y) * edge,
                  static_cast<double>(coord.z) * edge};
    change.max = {change.min[0] + edge, change.min[1] + edge, change.min[2] + edge};
    return change;
}

// Drops the oldest entries beyond the limit and remembers the last revision dropped. After
// revision 5 is dropped from 5, 6, 7, a reader already at 5 can still catch up from the log, while
// one at 4 cannot.
void TerrainChangeLog::push(const TerrainChange& change) {
    m_entries.push_back(change);
    while (m_entries.size() > kTerrainChangeLogLimit) {
        m_oldest_covered = m_entries.front().revision;
        m_entries.pop_front();
    }
}

// Built on first use from the brick bodies, or from the single terrain body if there is no brick
// map. Code that adds or replaces terrain bodies must reset the set, which also ends the life of
// the returned reference's contents.
const std::unordered_set<BodyId>& World::ensure_terrain_body_set() {
    if (!m_terrain_body_set) {
        std::unordered_set<BodyId> bodies;
        if (m_terrain_bricks)
            for (const auto& [coord, brick] : *m_terrain_bricks)
                bodies.insert(brick.body);
        else
            bodies.insert(m_terrain.body);
        m_terrain_body_set = std::move(bodies);
    }
    QUARN_EXPECT(m_terrain_body_set.has_value(), "built just above");
    return *m_terrain_body_set;
}

void World::record_whole_terrain_change() {
    m_terrain_body_set.reset();
    // Raised before the push, so that the log entry carries the new revision.
    ++m_terrain.collider_revision;
    m_change_log.push(TerrainChange{m_terrain.collider_revision, TerrainChange::Kind::WholeTerrain, {}, {}});
}

// Only gathers what apply_brick_colliders needs and changes nothing in the world, so a failure
// here needs no undoing. Without a plan, grid and mode stay empty, which later means that the
// brick loses its collider.
std::expected<TerrainBrickUpdate, WorldError> World::prepare_terrain_brick_update(
    BrickCoord coord, std::uint64_t revision, std::optional<BodyColliderPlan> plan) const {
    TerrainBrickUpdate update;
    update.coord = coord;
    update.revision = revision;
    if (m_terrain_bricks)
        if (const auto it = m_terrain_bricks->find(coord); it != m_terrain_bricks->end())
            update.existing = it->second;
    if (plan) {
        auto rebased =
            quarn_physics::OccupancyGrid::rebase_to_origin(std::move(plan->grid), m_origin, terrain_cell_size());
        if (!rebased)
            return std::unexpected(WorldError{WorldError::OriginUnrepresentable{}});
        update.grid = std::move(*rebased);
        update.mode = plan->mode;
        update.boxes = std::move(plan->boxes);
    }
    return update;
}

// Which of existing and grid are present decides the case: neither does nothing, only a grid adds
// a body, only an existing body loses its collider, and both replace the collider on the same
// body.
void World::apply_brick_colliders(TerrainBrickUpdate update) {
    QUARN_EXPECT(update.grid.has_value() == update.mode.has_value(),
                 "internal error: entered unreachable code: terrain plan localization is paired with plan presence");
    if (!update.existing && !update.grid)
        return;
    // Checked before the region is touched, so a broken call leaves the region as it was.
    QUARN_EXPECT(m_terrain_bricks.has_value(), "terrain brick state was initialized during preparation");

    TerrainBrickCollider value;
    bool added = false;
    if (!update.existing) {
        const BodyId body =
            m_region.add_body(detail::terrain_body_desc(std::move(*update.grid), terrain_cell_size(), *update.mode));
        value = {body, update.revision, true};
        added = true;
    } else if (!update.grid) {
        if (update.existing->has_collider)
            m_region.detach_body_collider(update.existing->body);
        // The body stays in the map without a collider, so a later plan for this brick reuses it
        // and the set of terrain bodies does not change.
        value = {update.existing->body, update.revision, false};
    } else {
        m_region.replace_body_collider(update.existing->body, update.grid->grid, *update.mode, update.boxes);
        value = {update.existing->body, update.revision, true};
        // The grid can be handed back only after the region has read it for the new collider.
        detail::give_back_brick_grid(std::move(update.grid->grid));
    }

    m_terrain_bricks->insert_or_assign(update.coord, value);
    // Only a new body makes the cached set outdated; detaching or replacing keeps the same body
    // ids.
    if (added)
        m_terrain_body_set.reset();
    ++m_terrain.collider_revision;
    m_change_log.push(brick_box_change(m_terrain.collider_revision, update.coord, terrain_cell_size()));
}

// Prepares and applies in one go for a brick of the current terrain volume. The plan is copied, so
// the caller's stays whole.
std::expected<void, WorldError> World::refresh_terrain_brick_collider(BrickCoord coord,
                                                                      const std::optional<BodyColliderPlan>& plan) {
    auto update =
        prepare_terrain_brick_update(coord, detail::revision_or_zero(m_terrain.volume.brick_revision(coord)), plan);
    if (!update)
        return std::unexpected(update.error());
    apply_brick_colliders(std::move(*update));
    return {};
}

// Takes a volume out of the physics: terrain keeps its bodies but loses their colliders, while
// another volume's body is removed along with its index and topology entries. An unknown id does
// nothing.
void World::publish_body_colliders(VolumeId id) {
    if (id == m_terrain.volume_id) {
        // Every brick body, also those already without collider; the map keeps its values.
        if (m_terrain_bricks)
            for (const auto& [coord, brick] : *m_terrain_bricks)
                m_region.detach_body_collider(brick.body);
        else
            m_region.detach_body_collider(m_terrain.body);
        record_whole_terrain_change();
        return;
    }
    const auto indexed = m_volume_index.find(id);
    if (indexed == m_volume_index.end())
        return;
    if (const auto body = m_bodies.find(indexed->second); body != m_bodies.end()) {
        m_region.remove_body(body->second.body);
        // Both uses of body->second have to come before the erase from m_bodies, which invalidates
        // the iterator.
        m_body_entities.erase(body->second.body);
        m_bodies.erase(body);
    }
    m_volume_index.erase(indexed);
    m_topology_cache.drop(id);
}

// For callers that keep their occupancies: the temporary copy binds to the overload below, which
// does the work.
std::expected<std::vector<TerrainBrickUpdate>, WorldError> World::prepare_brick_colliders(
    const quarn_voxel::Volume& candidate, std::span<const BrickOccupancy> occupancies) const {
    return prepare_brick_colliders(candidate, std::vector<BrickOccupancy>(occupancies.begin(), occupancies.end()));
}

// Moves the plans out of the given vector, so its contents are used up even on failure. The first
// error discards the updates prepared so far, and the world is untouched. Revisions come from the
// candidate volume, not from the current terrain.
std::expected<std::vector<TerrainBrickUpdate>, WorldError> World::prepare_brick_colliders(
    const quarn_voxel::Volume& candidate, std::vector<BrickOccupancy>&& occupancies) const {
    std::vector<TerrainBrickUpdate> updates;
    updates.reserve(occupancies.size());
    for (auto& [coord, plan] : occupancies) {
        auto update = prepare_terrain_brick_update(coord, detail::revision_or_zero(candidate.brick_revision(coord)),
                                                   std::move(plan));
        if (!update)
            return std::unexpected(update.error());
        updates.push_back(std::move(*update));
    }
    return updates;
}

} // namespace quarn_sim
