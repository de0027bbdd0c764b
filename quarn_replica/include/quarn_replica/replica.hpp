#pragma once
// The replica: the client's copy of the server's world. The terrain volume and every detached
// body's volume, the digests kept for evicted bricks, the bookkeeping of topology transactions
// and repairs, and the server time as the client sees it.
//
// One replica per session, behind one mutex: every operation here expects the caller to hold it.
// Terrain changes are applied all or nothing on copies (bricks are shared and copied on write) and
// committed by replacing whole maps, so a refused input leaves the replica as it was.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/terrain_sync_records.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_protocol/world_item.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/residency.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_replica/replica_error.hpp>
#include <quarn_replica/replica_motion.hpp>
#include <quarn_replica/replica_creatures.hpp>
#include <quarn_replica/snow_stream.hpp>
#include <quarn_replica/weather_replica.hpp>

namespace quarn_replica {

using quarn_core::VolumeId;
using quarn_voxel::BrickCoord;
using quarn_voxel::BrickDigest;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;
using quarn_voxel::RetainedDigests;
using quarn_voxel::Volume;
using Digest32 = quarn_protocol::Digest32;

/// The replica's log targets: the client's module path, which QUARN_LOG filters name whichever
/// library the replica is built in.
inline constexpr const char* kLogTarget = "quarn_client::replica";
/// Per-transaction traces, at debug.
inline constexpr const char* kTraceTarget = "quarn_client::replica::trace";

/// Kept unchanged for the replica's life; the defaults are the values a session uses.
struct ReplicaSettings {
    /// A deferred body motion sample older than this (against latest_tick) is dropped.
    std::uint64_t deferred_motion_max_age_ticks = 30;
    double interpolation_delay_s = 0.1;
    double max_extrapolation_s = 0.1;
    double tick_rate_hz = 60.0;
    /// Bound of the transactions waiting for repair patches, and of those waiting for a bulk transfer.
    std::uint64_t max_patch_waiting = 4096;
    /// Base interval of the repair back-off, in server ticks.
    std::uint64_t repair_backoff_ticks = 30;
    /// Bound of the transactions held while the terrain catalogue is pending.
    std::uint64_t max_catalogue_held = 4096;
};

using VolumeMap = std::map<VolumeId, Volume>;
using RetainedMap = std::map<VolumeId, RetainedDigests>;
using DigestMap = std::map<BrickCoord, BrickDigest>;

/// The body of one repair request; the replica always leaves both digests zero.
using RepairItem = quarn_protocol::RepairRequest;

/// A repair request for one brick.
RepairItem repair_item(VolumeId volume, BrickCoord brick, std::uint64_t wanted, std::uint64_t known);

/// The revision of each requested brick (volume, brick; the entry's own revision is not read),
/// in order: none where the volume is not known or the brick not loaded.
std::vector<std::optional<quarn_voxel::Revision>>
requested_brick_revisions(const VolumeMap& volumes, std::span<const quarn_protocol::BrickRevision> requested);

/// The result of applying one topology transaction.
struct TransactionOutcome {
    struct Applied {
        std::vector<std::uint64_t> created_bodies;
        std::vector<std::uint64_t> removed_bodies;
        std::uint64_t transaction_id = 0;
        friend bool operator==(const Applied&, const Applied&) = default;
    };
    /// Nothing to do: already applied, already queued, or every touched brick already newer.
    struct Duplicate {
        friend bool operator==(const Duplicate&, const Duplicate&) = default;
    };
    /// Kept back; the repair requests to send now (possibly none).
    struct Held {
        std::vector<RepairItem> repairs;
        friend bool operator==(const Held&, const Held&) = default;
    };
    struct HeldForBulk {
        std::uint64_t transfer_id = 0;
        friend bool operator==(const HeldForBulk&, const HeldForBulk&) = default;
    };
    struct Rejected {
        std::string reason;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };

    std::variant<Applied, Duplicate, Held, HeldForBulk, Rejected> value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const TransactionOutcome&, const TransactionOutcome&) = default;
};

using TransactionResults = std::vector<std::pair<std::uint64_t, TransactionOutcome>>;

/// A full copy of a transaction kept back by the replica.
using HeldTransaction = quarn_protocol::TopologyTransaction;

struct RecentCellEdit {
    GlobalCell cell;
    MaterialId old_material = 0;
    MaterialId new_material = 0;
    friend bool operator==(const RecentCellEdit&, const RecentCellEdit&) = default;
};

/// The terrain cell changes one transaction made (the first cell of each cell run) and whether it
/// split a part off the terrain.
struct TransactionCellChanges {
    std::vector<RecentCellEdit> changes;
    bool terrain_split = false;
};

/// The last terrain cell changes (the first cell of each cell run) and how many transactions split
/// a part off the terrain.
struct RecentCellEdits {
    static constexpr std::size_t kCapacity = 64;
    /// Cell runs looked at per transaction.
    static constexpr std::size_t kRunsPerTransaction = 256;

    /// Oldest first.
    std::deque<RecentCellEdit> entries;
    std::uint32_t terrain_splits = 0;

    /// Samples the volumes as they were before `ops` were applied; returns what it recorded.
    TransactionCellChanges record_transaction(std::span<const quarn_protocol::TopologyOp> ops,
                                              const VolumeMap& volumes, VolumeId terrain_volume);
};

/// The terrain cell changes applied since the window last took them, and whether a part split off
/// the terrain meanwhile (a felled tree confirms the tool hit that felled it). A client without a
/// window never takes them, so past the bound the oldest change is dropped and counted.
class CellChangeQueue {
public:
    /// Four transactions' worth of sampled cell runs.
    static constexpr std::size_t kCapacity = 4 * RecentCellEdits::kRunsPerTransaction;

    struct Taken {
        /// Oldest first.
        std::vector<RecentCellEdit> changes;
        bool terrain_split = false;
    };

    void push(const TransactionCellChanges& applied);
    /// Everything queued; the queue is left empty (its drop count stays).
    Taken take();
    std::size_t size() const { return m_changes.size(); }
    /// Changes dropped to keep the bound.
    std::uint64_t dropped() const { return m_dropped; }

private:
    std::deque<RecentCellEdit> m_changes;
    bool m_terrain_split = false;
    std::uint64_t m_dropped = 0;
};

/// Per volume, the chunk digests kept between topology hashes.
struct TopologyDigestCache {
    std::mutex mutex;
    std::map<VolumeId, quarn_protocol::ChunkDigestMemo> volumes;
};

class StagedBaseline;

/// The change stamp after `stamp`: +1, skipping 0.
constexpr std::uint64_t next_change_stamp(std::uint64_t stamp) {
    return stamp == std::numeric_limits<std::uint64_t>::max() ? 1 : stamp + 1;
}

class Replica {
public:
    /// An empty replica waiting for a baseline: terrain id 1, change stamp 0.
    static Replica create(ReplicaSettings settings = {});
    /// A replica of a locally built scene volume, change stamp 1 so the window meshes it at once.
    static Replica from_fixture(Volume volume, ReplicaSettings settings = {});

    Replica(Replica&&) noexcept = default;
    Replica& operator=(Replica&&) noexcept = default;

    // ---- Accessors and small operations -------------------------------------------------------

    /// The terrain volume; nullptr before a baseline or fixture.
    const Volume* terrain_volume() const;
    /// The volume's retained digests, or one shared empty set.
    const RetainedDigests& volume_digests(VolumeId volume) const;
    /// The first solid cell 0.05 m, then 0.3 m below the position (metres), at 0.25 m cells.
    static std::optional<std::pair<GlobalCell, MaterialId>> ground_cell_below(const Volume& volume,
                                                                              std::array<double, 3> position);
    /// The estimated current server tick; called once per frame.
    double advance_server_tick(std::chrono::steady_clock::time_point now);
    /// Raises (never lowers) the largest server tick seen, for a record that carries one.
    void raise_latest_tick(std::uint64_t tick);
    /// Computes and caches the solid counts and content hashes of the terrain's loaded bricks.
    void warm_brick_caches() const;
    /// The memory measure of the replica's terrain, for baseline budget checks.
    std::uint64_t resident_dense_bytes() const;
    /// Writes the logical brick listing of the terrain volume. Errors: the listing's I/O errors,
    /// and "no terrain volume".
    std::expected<void, quarn_voxel::ListingIoError> write_logical_bricks(const std::filesystem::path& path) const;
    void apply_player_health(const quarn_protocol::PlayerHealth& health);
    /// Upserts the update's items and deletes its removed ids.
    void apply_world_items(const quarn_protocol::WorldItemUpdate& update);
    /// The repair back-off gate for one repair request's target; records an allowed attempt.
    bool allow_repair_request(const RepairItem& item);
    /// The grip factor of the ground under the position (metres): 1 without ground, less on snow
    /// and in a blizzard.
    float ground_grip_under(const Volume& volume, std::array<double, 3> position) const;
    /// Trades a resident brick for its retained digest; false when nothing could be retained.
    bool evict_brick(VolumeId volume, BrickCoord coord);

    // ---- Baselines ----------------------------------------------------------------------------

    /// Checks a volume header against the staged baseline and opens the volume. Errors: the
    /// staging texts ("baseline volume 7 appears twice", "baseline has a second terrain volume", ...).
    static std::expected<void, StagingError> check_baseline_volumes(StagedBaseline& staged, VolumeId volume,
                                                                    const quarn_protocol::VolumeHeader& header);
    /// Replaces the world with a fully staged baseline. Errors: "baseline has no terrain volume",
    /// "baseline volume N was left open"; the replica is then unchanged.
    std::expected<void, StagingError> install_baseline(StagedBaseline staged);
    /// Stages and installs a decoded late-join body. Errors: the body check's and staging's texts.
    std::expected<void, StagingError> install_late_join_baseline(quarn_protocol::BaselineWorld world);

    // ---- Terrain catalogue and world hash -----------------------------------------------------

    /// Holds transactions until the catalogue of the baseline just installed has been merged.
    void mark_catalogue_pending(std::uint64_t catalogue_id);
    /// Merges a terrain catalogue into the retained digests and applies the queued transactions.
    /// The merge is committed only as a whole: a conflict or a world hash other than `expected`
    /// leaves the replica unchanged and the catalogue pending. Errors: "no catalogue is pending",
    /// "catalogue names a different terrain volume", "catalogue volume N was left open",
    /// "replica has no terrain volume", a residency conflict, "the merged catalogue does not
    /// reproduce the server's world hash".
    std::expected<TransactionResults, CatalogueMergeError> complete_catalogue(StagedBaseline catalogue,
                                                                              std::optional<DigestMap> base,
                                                                              std::optional<Digest32> expected);
    /// Every terrain brick's digest, resident or retained; none while a catalogue is pending or
    /// queued, without terrain, or when a terrain slot failed to load.
    std::optional<DigestMap> catalogue_digests() const;
    /// The canonical topology hash of every volume; only chunks that changed are rehashed.
    Digest32 world_hash() const;

    // ---- Topology transactions ----------------------------------------------------------------

    TransactionOutcome apply_transaction(const quarn_protocol::TopologyTransaction& transaction);
    /// Retries the transactions held for repair, in ascending id order.
    TransactionResults drain_held_transactions();
    /// Stores a bulk payload and applies the transaction waiting for it (then drains the repairs).
    TransactionResults accept_bulk_transfer(std::uint64_t transfer_id,
                                            std::vector<quarn_protocol::BaselineVolume> payload);
    /// Installs a repair patch all or nothing. A brick older than the replica's is skipped and
    /// counted. Errors: the body check's text, "repair patch names volume N the replica does not
    /// hold", "repair brick has N cells", "digest in geometry patch", "repair brick insert into N
    /// failed: ...".
    std::expected<void, GeometryPatchError> apply_geometry_patch(const quarn_protocol::BaselineWorld& patch);

    // ---- Bodies and players -------------------------------------------------------------------

    /// Records one motion entry (raising the latest tick); true when the sample went to a ring
    /// (or was a stale sample of a known ring), false when it was deferred or ignored.
    bool record_body_motion(const quarn_protocol::MotionSnapshot& entry);
    /// Drops deferred body samples older than the settings allow.
    void prune_deferred_motion();
    /// What the replica knows of a body that motion samples name.
    BodyStatus body_status(std::uint64_t body) const;
    /// None when the body has no ring or its ring has no newest sample.
    std::optional<MotionTrack> body_motion_snapshot(std::uint64_t body) const;
    /// (body id, track) for every ring with a newest sample, in ascending id order.
    std::vector<std::pair<std::uint64_t, MotionTrack>> latest_body_samples() const;
    /// The players to draw at `render_tick`.
    std::vector<PlayerPose> sample_body_poses(double render_tick) const;
    /// The largest distance a body moved between its first and newest samples (m).
    double max_body_displacement() const;
    /// The timing settings the motion readers use.
    MotionTiming motion_timing() const;

    quarn_protocol::Validation apply_creature_spawn(const quarn_protocol::CreatureSpawn& spawn);
    /// The number of samples stored.
    std::uint64_t apply_creature_motion(const quarn_protocol::CreatureMotionFrame& frame, MonotonicInstant now);
    bool apply_creature_despawn(std::uint64_t id);

    // ---- Environment --------------------------------------------------------------------------

    /// Errors: the weather replica's (Bounds, StaleEpoch, StaleRevision); nothing changes then.
    std::expected<void, WeatherApplyError> apply_weather(const quarn_protocol::WeatherSnapshot& snapshot);
    /// Errors: the snow stream's (Invalid, StaleEpoch, StaleSequence); nothing changes then.
    std::expected<void, SnowFrameError> apply_snow_frame(quarn_protocol::SnowSurfaceFrame frame);
    void remove_snow_chunk(const SnowChunkKey& key);
    /// The viewer's 4 m block (x, z in metres; NaN gives 0, the rest saturates), from which the
    /// local weather is evaluated and the farthest snow is evicted.
    void set_viewer_block(double x, double z) { m_snow.set_focus_from_position(x, z); }
    /// The snow depth on that column at that level (m); 0 when there is none.
    float snow_depth_at(const GlobalCell& cell) const;
    /// The stored snow frames in key order.
    std::vector<SharedSnowFrame> snow_chunks() const;

    // ---- Read-only view -----------------------------------------------------------------------
    // Maps iterate in ascending key order.

    VolumeId terrain_volume_id() const { return m_terrain_volume_id; }
    const VolumeMap& volumes() const { return m_volumes; }
    /// Owning body id per volume, 0 for the terrain; every volume has an entry.
    const std::map<VolumeId, std::uint64_t>& volume_owners() const { return m_volume_owners; }
    const RetainedMap& retained_digests() const { return m_retained_digests; }
    /// Tells the window that the terrain changed; 0 only on a fresh replica.
    std::uint64_t change_stamp() const { return m_change_stamp; }

    std::uint64_t latest_tick() const { return m_latest_tick; }
    double server_tick_estimate() const { return m_server_tick_estimate; }
    std::optional<std::chrono::steady_clock::time_point> estimate_updated_at() const { return m_estimate_updated_at; }

    std::optional<std::uint64_t> latest_sequence() const { return m_latest_sequence; }
    /// Set while the catalogue of the installed baseline is still to come.
    std::optional<std::uint64_t> catalogue_pending() const { return m_catalogue_pending; }
    const std::vector<HeldTransaction>& catalogue_queue() const { return m_catalogue_queue; }
    const std::map<std::uint64_t, Digest32>& applied_transactions() const { return m_applied_transactions; }
    const std::map<std::uint64_t, HeldTransaction>& repair_held() const { return m_repair_held; }
    /// By bulk transfer id.
    const std::map<std::uint64_t, HeldTransaction>& bulk_held() const { return m_bulk_held; }
    const std::map<std::uint64_t, std::vector<quarn_protocol::BaselineVolume>>& bulk_payloads() const {
        return m_bulk_payloads;
    }
    struct Backoff {
        std::uint64_t tick = 0;
        std::uint32_t attempts = 0;
    };
    const std::map<std::pair<VolumeId, BrickCoord>, Backoff>& repair_backoff() const { return m_repair_backoff; }
    const RecentCellEdits& recent_cell_edits() const { return m_recent_cell_edits; }
    const CellChangeQueue& cell_changes() const { return m_cell_changes; }
    /// The terrain cell changes queued since the last take, leaving the queue empty.
    CellChangeQueue::Taken take_cell_changes() { return m_cell_changes.take(); }
    /// Repair-patch bricks not installed because the replica held a newer revision.
    std::uint64_t patch_bricks_skipped() const { return m_patch_bricks_skipped; }

    const std::map<std::uint64_t, VolumeId>& body_volumes() const { return m_body_volumes; }
    /// Bodies whose motion samples are ignored.
    const std::set<std::uint64_t>& removed_bodies() const { return m_removed_bodies; }
    /// The body and player motion rings and the deferred body samples.
    const ReplicaMotion& motion() const { return m_motion; }
    const ReplicatedCreatures& creatures() const { return m_creatures; }

    const std::optional<quarn_protocol::PlayerHealth>& player_health() const { return m_player_health; }
    const WeatherReplica& weather() const { return m_weather; }
    /// The snow stream and the environment epoch.
    const SnowStream& snow() const { return m_snow; }

    const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& world_items() const { return m_world_items; }
    const ReplicaSettings& settings() const { return m_settings; }

private:
    explicit Replica(ReplicaSettings s);

    TransactionOutcome hold_for_repair(const quarn_protocol::TopologyTransaction& transaction,
                                       std::vector<RepairItem> items);
    TransactionOutcome apply_now(const quarn_protocol::TopologyTransaction& transaction, const Digest32& replay,
                                 bool split_only);
    Digest32 world_hash_with(const RetainedMap& retained) const;
    void forget_body(std::uint64_t body);
    void resume_deferred_motion(std::span<const std::uint64_t> created_bodies);
    void register_body(std::uint64_t body, VolumeId volume);
    void reset_body_state();
    void reset_environment();
    void raise_change_stamp() { m_change_stamp = next_change_stamp(m_change_stamp); }

    // Terrain and volumes: volumes, owners, body links and body rings change together.
    VolumeId m_terrain_volume_id{1};
    VolumeMap m_volumes;
    std::map<VolumeId, std::uint64_t> m_volume_owners;
    RetainedMap m_retained_digests;
    /// Only ever locked while the replica is.
    std::unique_ptr<TopologyDigestCache> m_topology_digest_cache = std::make_unique<TopologyDigestCache>();
    std::uint64_t m_change_stamp = 0;

    // Server time.
    std::uint64_t m_latest_tick = 0;
    double m_server_tick_estimate = 0.0;
    std::optional<std::chrono::steady_clock::time_point> m_estimate_updated_at;

    // Transactions and repairs.
    std::optional<std::uint64_t> m_latest_sequence;
    std::optional<std::uint64_t> m_catalogue_pending;
    std::vector<HeldTransaction> m_catalogue_queue;
    std::map<std::uint64_t, Digest32> m_applied_transactions;
    std::map<std::uint64_t, HeldTransaction> m_repair_held;
    std::map<std::uint64_t, HeldTransaction> m_bulk_held;
    std::map<std::uint64_t, std::vector<quarn_protocol::BaselineVolume>> m_bulk_payloads;
    std::map<std::pair<VolumeId, BrickCoord>, Backoff> m_repair_backoff;
    RecentCellEdits m_recent_cell_edits;
    CellChangeQueue m_cell_changes;
    std::uint64_t m_patch_bricks_skipped = 0;
    /// The cells of one brick being converted; owned here so no two conversions share it.
    std::unique_ptr<quarn_voxel::DenseCells> m_cell_scratch = std::make_unique<quarn_voxel::DenseCells>();

    // Bodies, players and creatures.
    std::map<std::uint64_t, VolumeId> m_body_volumes;
    std::set<std::uint64_t> m_removed_bodies;
    ReplicaMotion m_motion;
    ReplicatedCreatures m_creatures;

    // Player and environment.
    std::optional<quarn_protocol::PlayerHealth> m_player_health;
    WeatherReplica m_weather;
    SnowStream m_snow;

    // Other.
    std::unordered_map<std::uint64_t, quarn_protocol::WorldItem> m_world_items;
    ReplicaSettings m_settings;
};

} // namespace quarn_replica
