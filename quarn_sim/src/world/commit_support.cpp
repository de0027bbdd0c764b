// What the world gives the edit pipeline's commit: fences, the topology digest under its lock,
// detached bodies, the warm structure index and waking.

#include <quarn_sim/world/world.hpp>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_physics/character.hpp>

namespace quarn_sim {

std::string CommitFenceError::message() const {
    if (const auto* missing = std::get_if<MissingTarget>(&value))
        return fmt::format("missing target volume {}", missing->volume);
    return std::get<Bodies>(value).error.message();
}

// Fills a snapshot that commit_still_valid later compares with the world, so a field captured here
// guards a commit only if that method also tests it. The world itself is not changed, and an
// unknown target fails before any body is captured.
std::expected<CommitFence, CommitFenceError> World::capture_body_fence(VolumeId target,
                                                                       std::span<const BrickCoord> bricks,
                                                                       std::uint64_t stamp) const {
    const BodyRecord* record = volume(target);
    if (!record)
        return std::unexpected(CommitFenceError{CommitFenceError::MissingTarget{target}});

    std::vector<BodyId> fenced;
    fenced.reserve(bricks.size() + 1);
    // Once the brick map exists, ensure_terrain_brick_colliders has removed the terrain's own body
    // from the region, so a record with fenced 0 adds no body of its own here. A body from
    // insert_detached_body, with fenced 1, is still captured beside the bricks.
    if (!m_terrain_bricks || record->fenced != 0)
        fenced.push_back(record->body);
    CommitFence fence;
    fence.bricks.reserve(bricks.size());
    for (const BrickCoord& coord : bricks) {
        FenceBrick snapshot;
        snapshot.coord = coord;
        // A brick missing from the map is still pushed, with the state FenceBrick starts with, so
        // that the later check covers every requested brick and not only those with an entry.
        if (m_terrain_bricks)
            if (const auto it = m_terrain_bricks->find(coord); it != m_terrain_bricks->end()) {
                fenced.push_back(it->second.body);
                snapshot.body = it->second.body;
                snapshot.revision = it->second.revision;
                snapshot.state = it->second.has_collider ? FenceBrick::State::Collider : FenceBrick::State::NoCollider;
            }
        fence.bricks.push_back(snapshot);
    }
    // Captures the region's view of all collected bodies in one go. On failure the partly filled
    // fence is dropped and the caller gets only the error.
    auto bodies = quarn_physics::BodyFence::capture(m_region, fenced);
    if (!bodies)
        return std::unexpected(CommitFenceError{CommitFenceError::Bodies{bodies.error()}});

    fence.bodies = std::move(*bodies);
    fence.volume = target;
    fence.entity = record->entity;
    fence.body = record->body;
    fence.change_stamp = record->volume.change_stamp();
    fence.fenced = record->fenced;
    fence.collider_revision = record->collider_revision;
    fence.token = m_identity;
    fence.ids = m_ids;
    fence.topology_epoch = m_topology_epoch;
    fence.origin = m_origin;
    // The stamp is the caller's own value; the world only hands it back for an equality test in
    // commit_still_valid.
    fence.stamp = stamp;
    fence.per_brick = m_terrain_bricks.has_value();
    return fence;
}

// Answers false at the first difference from the captured state and changes nothing. A fence
// without a token never validates, even if the world's identity were null too. Since the id
// counters, the topology epoch and the change stamp are compared for equality, any advance of them
// after the capture makes the fence stale.
bool World::commit_still_valid(const CommitFence& fence, std::uint64_t stamp) const {
    if (!fence.token || fence.token != m_identity || !fence.bodies.holds(m_region) || fence.ids != m_ids ||
        fence.topology_epoch != m_topology_epoch)
        return false;
    // Exact comparison: a NaN on either side never validates.
    for (std::size_t a = 0; a < 3; ++a)
        if (!(m_origin[a] == fence.origin[a]))
            return false;
    // Going from one terrain body to per-brick colliders between capture and commit invalidates
    // the fence, even one that lists no bricks.
    if (fence.stamp != stamp || fence.per_brick != m_terrain_bricks.has_value())
        return false;
    const BodyRecord* record = volume(fence.volume);
    if (!record || record->entity != fence.entity || record->body != fence.body || record->fenced != fence.fenced ||
        record->volume.change_stamp() != fence.change_stamp || record->collider_revision != fence.collider_revision)
        return false;
    for (const FenceBrick& brick : fence.bricks) {
        const TerrainBrickCollider* entry = nullptr;
        if (m_terrain_bricks)
            if (const auto it = m_terrain_bricks->find(brick.coord); it != m_terrain_bricks->end())
                entry = &it->second;
        // A brick that had no entry must still have none: an entry gained since the capture means
        // a body that the fence never recorded.
        if (brick.state == FenceBrick::State::NoEntry) {
            if (entry)
                return false;
            continue;
        }
        // The entry must match in body, revision and collider state. For example, a brick captured
        // at revision 4 and now at revision 5 fails, even if it kept its body.
        if (!entry || entry->body != brick.body || entry->revision != brick.revision ||
            entry->has_collider != (brick.state == FenceBrick::State::Collider))
            return false;
    }
    return true;
}

std::expected<quarn_protocol::Digest32, quarn_voxel::ResidencyError> World::locked_topology_digest(
    const quarn_voxel::Volume& candidate, std::optional<std::uint64_t> owner) const {
    const quarn_voxel::RetainedDigests& retained = retained_digests(candidate.id());
    // The digest is computed inside the callback, while the memo is lent out. The memo and the
    // retained digests are both looked up by the candidate's id, so the id it carries decides
    // which cached values are used.
    return m_topology_cache.with_memo(candidate.id(), [&](quarn_protocol::ChunkDigestMemo& memo) {
        return quarn_protocol::topology_digest(memo, candidate, retained, owner);
    });
}

void World::advance_ids(const IdCounters& counters) {
    // Each counter may stay equal but none may fall, since a lower value would hand out ids again.
    // The counters are replaced together, and raising any of them makes fences captured earlier
    // fail commit_still_valid.
    QUARN_EXPECT(counters.next_entity_id >= m_ids.next_entity_id && counters.next_volume_id >= m_ids.next_volume_id &&
                     counters.next_transaction_id >= m_ids.next_transaction_id &&
                     counters.next_journal_seq >= m_ids.next_journal_seq,
                 "id counters only rise");
    m_ids = counters;
}

EntityId World::insert_detached_body(BodyRecord record) {
    QUARN_EXPECT(record.entity.has_value(), "a detached body must carry an entity id");
    // Overwrites whatever the caller set. The non-zero value makes capture_body_fence include this
    // body even when the terrain has per-brick colliders.
    record.fenced = 1;
    return insert_body(std::move(record));
}

void World::refresh_warm_structure_index(VolumeId volume, std::uint64_t change_stamp,
                                         std::shared_ptr<const quarn_structure::StructureIndex> index,
                                         std::optional<quarn_voxel::EditOutcome> pending) {
    // The old handle goes first, so at most one index is ever held here.
    m_warm_index.reset();
    // The entry takes the epoch and scan parameter current at this call, so a later
    // advance_topology_epoch leaves it marked with the older epoch.
    m_warm_index = WarmStructureIndex{std::move(pending),   volume,           change_stamp, std::move(index),
                                      m_topology_epoch, m_structure_scan_param};
}

// Returns true only if the body was suspended and has been resumed. Every check comes before
// resume_body, so a false return leaves the region and the record's suspended mark as they were.
bool World::wake_body(EntityId entity) {
    const auto found = m_bodies.find(entity);
    if (found == m_bodies.end() || found->second.suspended == 0)
        return false;
    BodyRecord& record = found->second;
    auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(record.volume);
    // The outer value is missing when the volume has no solid cell, and the inner one holds an
    // error when extraction failed. Both must be ruled out before the double dereference below.
    if (!grid || !*grid)
        return false;
    // The region works in floats relative to m_origin, so the record's position is passed as a
    // displacement from that origin.
    const auto displacement = quarn_physics::displacement_between(m_origin, record.position);
    if (!displacement)
        return false;
    const std::array<float, 4> rotation = {
        static_cast<float>(record.rotation[0]), static_cast<float>(record.rotation[1]),
        static_cast<float>(record.rotation[2]), static_cast<float>(record.rotation[3])};
    m_region.resume_body(record.body, **grid, *displacement, rotation, {0, 0, 0}, {0, 0, 0});
    record.suspended = 0;
    return true;
}

std::expected<std::uint64_t, CounterExhausted> World::advance_topology_epoch() {
    // Fails at the largest value instead of wrapping to 0: fences compare epochs for equality, and
    // a repeated epoch could match an old fence.
    if (m_topology_epoch == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(CounterExhausted{});
    return ++m_topology_epoch;
}

} // namespace quarn_sim
