/*
 * Turns scene names into codes and codes into voxel volumes, and keeps client state in step with
 * the replica: a cached terrain snapshot, a retry of held transactions and the pending catalogue
 * for a new baseline. The terrain cache takes the replica mutex before its own.
 */
#include <quarn_client/net/session_helpers.hpp>

#include <array>

#include <quarn_voxel/fixtures.hpp>

namespace quarn_client::net {

namespace {

struct SceneName {
    std::string_view name;
    std::uint8_t code;
};

// The first name of each code is its own.
constexpr std::array<SceneName, 17> kSceneNames{{
    {"bridge-cut", 0},         {"bridge", 0},          {"bridgecut", 0},
    {"cross-bridge-cut", 1},   {"crossbridgecut", 1},  {"cross-brick-bridge", 1},
    {"checkerboard-split", 2}, {"oversized-split", 2}, {"bulk-split", 3},
    {"giant-split", 3},        {"separated-regions", 4}, {"separated-regions-far", 5},
    {"walk", 6},               {"walk-arena", 6},      {"player-movement", 6},
    {"g1-full-envelope", 7},   {"g4-workload", 4},
}};

} // namespace

// The match is exact, so case matters, and aliases collapse into one code: "bridgecut" gives code
// 0, for which name() returns "bridge-cut", the first entry with that code.
Scene Scene::from_name(std::string_view name) {
    for (const auto& e : kSceneNames)
        if (e.name == name)
            return Scene{e.code};
    return Scene{kUnknown};
}

std::string_view Scene::name() const {
    for (const auto& e : kSceneNames)
        if (e.code == code)
            return e.name;
    return {};
}

// Code 0 has no case of its own: it takes the default branch, as does any code outside 1 to 7.
quarn_voxel::Volume scene_fixture(Scene scene, quarn_core::VolumeId id) {
    switch (scene.code) {
    case 1: return quarn_voxel::fixtures::cross_brick_bridge(id);
    case 2: return quarn_voxel::fixtures::checkerboard_split(id);
    case 3: return quarn_voxel::fixtures::bulk_split_scene(id);
    case 4: return quarn_voxel::fixtures::separated_regions(id);
    case 5: return quarn_voxel::fixtures::far_scene(id);
    case 6: return quarn_voxel::fixtures::walk_arena(id);
    case 7: return quarn_voxel::fixtures::g1_full_envelope(id);
    default: return quarn_voxel::fixtures::bridge_scene(id);
    }
}

// Reuses the snapshot while its stamp equals the replica's change stamp. The replica mutex is held
// across the copy so that volume and stamp describe the same state. Without terrain the result is
// empty, but an older snapshot stays stored.
std::optional<TerrainVolumeCache::Snapshot> TerrainVolumeCache::get(std::mutex& replica_mutex,
                                                                    const quarn_replica::Replica& replica) {
    std::lock_guard replica_lock(replica_mutex);
    std::unique_lock cache_lock(m_mutex);
    if (m_snapshot && m_snapshot->second == replica.change_stamp())
        return m_snapshot;
    const quarn_voxel::Volume* terrain = replica.terrain_volume();
    if (!terrain)
        return std::nullopt;
    // The copy shares the volume's bricks; the replica copies on its next write.
    m_snapshot = Snapshot{std::make_shared<const quarn_voxel::Volume>(*terrain), replica.change_stamp()};
    auto result = m_snapshot;
    cache_lock.unlock();
    return result;
}

quarn_replica::TransactionResults retry_held_transactions(std::mutex& replica_mutex, quarn_replica::Replica& replica, std::uint64_t tick) {
    std::lock_guard lock(replica_mutex);
    // Raised before the early return, so the tick advances even when nothing is held.
    replica.raise_latest_tick(tick);
    if (replica.repair_held().empty())
        return {};
    return replica.drain_held_transactions();
}

// Locks only the slot, so guarding the replica is left to the caller.
void install_pending_after_baseline(quarn_replica::Replica& replica, const quarn_protocol::BaselineBegin& begin,
                                    PendingCatalogueSlot& slot, std::optional<quarn_replica::DigestMap> digests) {
    std::lock_guard lock(slot.mutex);
    std::optional<PendingCatalogue> previous = std::exchange(slot.state, std::nullopt);
    // Built from the old catalogue before that is reset; missing digests count as an empty map.
    std::optional<CarriedCatalogue> delta_base;
    if (previous)
        delta_base = PendingCatalogue::carry_over(&*previous, previous->digests.value_or(quarn_replica::DigestMap{}));
    previous.reset();
    // The exchange above emptied the slot, so for other world versions it stays empty and the
    // carried base is dropped.
    if (begin.world_version != 5)
        return;
    replica.mark_catalogue_pending(begin.transfer_id);
    PendingCatalogue fresh;
    fresh.catalogue_id = begin.transfer_id;
    fresh.partial = std::move(delta_base);
    fresh.digests = std::move(digests);
    fresh.assembly.emplace(begin.transfer_id, begin.tick);
    fresh.started = std::chrono::steady_clock::now();
    slot.state = std::move(fresh);
}

} // namespace quarn_client::net
