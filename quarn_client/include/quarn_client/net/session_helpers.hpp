#pragma once
// Small operations the session's tasks share: the fixed scenes of a headless run, the session's
// cached copy of the terrain volume, the retry of held transactions and the catalogue state that
// follows a baseline install.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <quarn_protocol/baseline_records.hpp>

#include <quarn_client/net/catalogue_assembly.hpp>
#include <quarn_replica/replica.hpp>

namespace quarn_client::net {

/// The fixed baseline scene of a headless run; code 8 is "no scene of that name".
struct Scene {
    std::uint8_t code = 0;

    static constexpr std::uint8_t kUnknown = 8;
    /// Exact, case-sensitive names and aliases ("bridge-cut", "bridge", "bridgecut", ...).
    static Scene from_name(std::string_view name);
    /// The scene's `--scene` name; empty for the unknown code.
    std::string_view name() const;
    friend bool operator==(Scene, Scene) = default;
};

/// The fixture volume of a scene; the bridge cut for 0 and any unknown code.
quarn_voxel::Volume scene_fixture(Scene scene, quarn_core::VolumeId id);

/// One session-owned snapshot of the terrain volume, rebuilt only when the change stamp moves.
class TerrainVolumeCache {
public:
    using Snapshot = std::pair<std::shared_ptr<const quarn_voxel::Volume>, std::uint64_t>;
    /// Takes the replica lock, then the cache's; none while the replica has no terrain volume.
    std::optional<Snapshot> get(std::mutex& replica_mutex, const quarn_replica::Replica& replica);

private:
    std::mutex m_mutex;
    std::optional<Snapshot> m_snapshot;
};

/// Raises the replica's latest tick and retries the transactions held for repair.
quarn_replica::TransactionResults retry_held_transactions(std::mutex& replica_mutex, quarn_replica::Replica& replica, std::uint64_t tick);

/// The pending catalogue slot, guarded by its own mutex (taken inside the replica's).
struct PendingCatalogueSlot {
    std::mutex mutex;
    std::optional<PendingCatalogue> state;
};

/// Right after an install (replica locked by the caller): a regional baseline whose catalogue
/// follows (world version 5) marks the catalogue pending and opens a fresh pending state that
/// carries over a partly received earlier catalogue; any other baseline empties the slot.
void install_pending_after_baseline(quarn_replica::Replica& replica, const quarn_protocol::BaselineBegin& begin,
                                    PendingCatalogueSlot& slot, std::optional<quarn_replica::DigestMap> digests);

} // namespace quarn_client::net
