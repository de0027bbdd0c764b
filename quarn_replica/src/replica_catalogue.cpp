// The terrain catalogue merge and the replica's world hash.

#include <quarn_core/expect.hpp>

#include "quarn_replica/replica.hpp"
#include "quarn_replica/staged_baseline.hpp"
#include "replica_retained.hpp"

namespace quarn_replica {

namespace {

// Used by world_hash_with when refreshing a volume's chunk digests fails: that counts as a broken
// internal rule, not as an error the caller could handle.
constexpr const char* kResidencyInvariant = "logical volume: resident/evicted digest invariant holds";

// The auto parameter accepts each error alternative directly, and the result converts to a
// std::expected with this error type whatever its value type is.
std::unexpected<CatalogueMergeError> merge_fail(auto error) { return std::unexpected(CatalogueMergeError{std::move(error)}); }

} // namespace

Digest32 Replica::world_hash() const { return world_hash_with(m_retained_digests); }

// The retained digests are a parameter so that complete_catalogue can hash its working copy before
// committing it. The method is const but updates the shared memo cache, so the lock is held until
// the hash is done.
Digest32 Replica::world_hash_with(const RetainedMap& retained) const {
    std::lock_guard lock(m_topology_digest_cache->mutex);
    auto& memos = m_topology_digest_cache->volumes;
    // Memos of volumes the replica no longer holds go first; the loop below then creates or reuses
    // one memo for each volume still held.
    std::erase_if(memos, [&](const auto& entry) { return !m_volumes.contains(entry.first); });

    std::vector<quarn_protocol::TopologyVolumeEntry> entries;
    entries.reserve(m_volumes.size());
    for (const auto& [id, volume] : m_volumes) {
        quarn_protocol::ChunkDigestMemo& memo = memos[id];
        const auto refreshed = quarn_protocol::topology_digest_chunks(memo, volume, digests_in(retained, id));
        QUARN_EXPECT(refreshed.has_value(), kResidencyInvariant);
        const auto owner = m_volume_owners.find(id);
        QUARN_EXPECT(owner != m_volume_owners.end(), "no entry found for key");
        quarn_protocol::TopologyVolumeEntry entry{id, volume.cell_size_code(), owner->second, {}};
        entry.chunks.reserve(memo.entries().size());
        // A chunk whose memo carries no digest is left out of the entry and so does not take part
        // in the hash.
        for (const auto& [coord, chunk] : memo.entries())
            if (chunk.digest)
                entry.chunks.emplace_back(coord, *chunk.digest);
        entries.push_back(std::move(entry));
    }
    return quarn_protocol::canonical_topology_hash(entries);
}

// Gives a digest for each terrain brick, or none at all. While a catalogue is pending or
// transactions are still queued, the retained digests may be incomplete, so the method returns
// nullopt instead of a partial map.
std::optional<DigestMap> Replica::catalogue_digests() const {
    if (m_catalogue_pending || !m_catalogue_queue.empty())
        return std::nullopt;
    const Volume* terrain = terrain_volume();
    if (!terrain)
        return std::nullopt;
    DigestMap map;
    for (const auto& [chunk_coord, chunk] : terrain->chunks())
        for (const auto& [coord, slot] : chunk->bricks) {
            const quarn_voxel::Brick* brick = slot.brick();
            // One slot without a resident brick voids the whole map, because a caller could not
            // tell a map with a gap from a complete one.
            if (!brick)
                return std::nullopt;
            map.emplace(coord, brick->digest());
        }
    // Retained digests come second and emplace keeps an existing key, so a resident brick's own
    // digest wins where both name a coordinate.
    for (const auto& [coord, digest] : volume_digests(m_terrain_volume_id).sorted_entries())
        map.emplace(coord, digest);
    return map;
}

// Every failure returns before the members are written, so the catalogue stays pending and can be
// completed by a later call. On success the held transactions are applied and their results
// returned in queue order.
std::expected<TransactionResults, CatalogueMergeError> Replica::complete_catalogue(StagedBaseline catalogue,
                                                                                   std::optional<DigestMap> base,
                                                                                   std::optional<Digest32> expected) {
    if (!m_catalogue_pending)
        return merge_fail(CatalogueMergeError::NotPending{});
    if (catalogue.terrain_volume != m_terrain_volume_id)
        return merge_fail(CatalogueMergeError::OtherTerrain{});
    if (catalogue.open_volume)
        return merge_fail(CatalogueMergeError::LeftOpen{*catalogue.open_volume});

    // The catalogue is laid over the base: base {A:1, B:2} with catalogue {B:3} gives {A:1, B:3}.
    DigestMap merged = base ? std::move(*base) : DigestMap{};
    if (const auto it = catalogue.retained_digests.find(m_terrain_volume_id); it != catalogue.retained_digests.end())
        for (const auto& [coord, digest] : it->second.sorted_entries())
            merged.insert_or_assign(coord, digest);

    const Volume* terrain = terrain_volume();
    if (!terrain)
        return merge_fail(CatalogueMergeError::NoTerrain{});

    // The merge runs on a copy and is kept only when it is whole and proven, so a wrong catalogue
    // never leaves digests behind that a correct one could not replace.
    RetainedMap working = m_retained_digests;
    RetainedDigests& terrain_digests = working[m_terrain_volume_id];
    // Copied before the loop so that the contains test asks what the replica held before the
    // merge, not what the loop has just added. Coordinates already loaded or retained keep their
    // state.
    const RetainedDigests committed = terrain_digests;
    for (const auto& [coord, digest] : merged) {
        const quarn_voxel::BrickSlot* slot = terrain->find_slot(coord);
        if ((slot && slot->is_loaded()) || committed.contains(coord))
            continue;
        if (auto inserted = terrain_digests.insert(coord, digest); !inserted)
            return merge_fail(CatalogueMergeError::Retained{inserted.error()});
    }
    // Without an expected hash the merge is accepted unproven; with one, the hash is taken over
    // the working copy.
    if (expected && world_hash_with(working) != *expected)
        return merge_fail(CatalogueMergeError::WorldHash{});

    m_retained_digests = std::move(working);
    m_catalogue_pending.reset();
    raise_change_stamp();

    // The pending mark is cleared and the queue moved to a local before the replay, so the
    // transactions run on the merged digests and the loop does not depend on the member.
    std::vector<HeldTransaction> queue = std::move(m_catalogue_queue);
    m_catalogue_queue.clear();
    TransactionResults results;
    results.reserve(queue.size());
    for (const HeldTransaction& transaction : queue)
        results.emplace_back(transaction.id, apply_transaction(transaction));
    return results;
}

} // namespace quarn_replica
