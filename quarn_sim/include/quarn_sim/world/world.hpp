#pragma once
// The local authoritative world: one terrain volume with its physics, the detached voxel bodies,
// and the colliders that put both into one physics region.
//
// A world belongs to one thread and has no lock but the one of its topology digest memos, which
// locked_topology_digest uses through a const world from any thread. Only
// ensure_terrain_brick_colliders uses other threads: the workers of a pool the process keeps, which
// read a private copy of the terrain and hand back their plans by value; the world itself is
// changed on the calling thread after the pass has ended on every worker.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_jobs/read_verdict.hpp>
#include <quarn_jobs/token.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/residency.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_sim/body_record.hpp>
#include <quarn_sim/evicted_geometry.hpp>
#include <quarn_sim/ice/ice.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_sim/physics_phase/buoyancy.hpp>
#include <quarn_sim/players/exposure.hpp>
#include <quarn_sim/players/footsteps.hpp>
#include <quarn_sim/players/players.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/snow/snow.hpp>
#include <quarn_sim/snow/snow_passes.hpp>
#include <quarn_sim/system_intents.hpp>
#include <quarn_sim/terrain_colliders.hpp>
#include <quarn_sim/water/column_water.hpp>
#include <quarn_sim/world/commit_fence_error.hpp>
#include <quarn_sim/world/commit_support.hpp>
#include <quarn_sim/world/creature_deaths.hpp>
#include <quarn_sim/world/world_error.hpp>
#include <quarn_sim/world_items/world_items.hpp>
#include <quarn_sim/world/world_setup.hpp>
#include <quarn_sim/world/world_tick.hpp>

namespace quarn_voxel::query {
struct DoorPanel;
}

namespace quarn_sim {

using quarn_core::EntityId;
using quarn_core::VolumeId;
using quarn_voxel::BrickCoord;

/// What the world answers about one brick, in access-token terms; the revision means something
/// for Resident only (0 otherwise).
struct BrickStateAnswer {
    quarn_jobs::TokenKind kind = quarn_jobs::TokenKind::Absent;
    std::uint64_t revision = 0;
    friend constexpr bool operator==(const BrickStateAnswer&, const BrickStateAnswer&) = default;
};

using TerrainBrickMap = std::map<BrickCoord, TerrainBrickCollider>;
using TerrainPlanResult = std::expected<std::vector<TerrainBrickPlan>, WorldError>;
using TerrainPlanJob = std::function<TerrainPlanResult(std::span<const BrickCoord>)>;

class World {
public:
    World(World&&) noexcept = default;
    World& operator=(World&&) noexcept = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    /// The column water workers are joined before any other field goes.
    ~World();

    // Start-up, requests and the environment.

    /// A running world from `setup`: world and colliders, the queue, weather, column water,
    /// labels of every resident terrain brick, vegetation, each stage its span. All or nothing.
    /// Errors: those of build_world_and_collision, Water, Vegetation.
    static std::expected<World, WorldError> start(WorldSetup setup);
    /// As start, with `label_workers` structure labelling workers.
    static std::expected<World, WorldError> start(WorldSetup setup, std::uint64_t label_workers);
    /// The callers' road into the edit pipeline: wakes a suspended target body, then submits to
    /// the queue; takes effect at the next tick. Errors: SystemRequestId for an id with the
    /// world's own request bit (nothing woken), then those of IntentQueue::submit.
    std::expected<IntentOutcome, SubmitError> submit_intent(IntentRequest request);
    /// Sets the day, in ticks, that the exposure step follows: for hosts whose clients draw a day
    /// of another length. Invariant failure: a length of 0 or an offset not below it.
    void set_day_clock(const DayClock& clock);
    /// Holds the weather at `kind` from now on (a snowfall at `snow_index`: 0 light, 1 medium,
    /// 2 heavy), or with none hands it back to the climate.
    void force_weather(std::optional<quarn_protocol::WeatherKind> kind, std::uint8_t snow_index);
    /// Carries on the counts of `replaced`, the world this freshly started one takes the place
    /// of, so that whatever its peers order by goes on rising: its tick becomes one past the
    /// replaced world's, its weather epoch one past that world's, and its entity, volume,
    /// transaction, journal and commit counters at least that world's. The snow history starts
    /// at the new tick without a snowfall for the ticks skipped. Invariant failure: this world
    /// has ticked, or `replaced` stands at the last tick number.
    void continue_after(const World& replaced);
    /// Turns the season clock so that `season` (0 spring .. 3 winter) is the season now; the
    /// plants and the weather both follow it. A season above 3 is a broken invariant.
    void force_season(std::uint8_t season);
    /// Places a world item (a fire pit, say) or replaces the one of its id; its readers see it in
    /// the items' update list. Errors: those of WorldItems::place.
    std::expected<void, PlaceItemError> place_item(const WorldItemRecord& record) { return m_items.place(record); }
    /// Takes a world item out (a player picked it up); false when none has the id.
    bool remove_item(std::uint64_t id) { return m_items.remove(id); }
    /// Queues a creature's remains; placed from the next tick on.
    void add_creature_death(CreatureDeath death);
    /// The next system request id (bit 62 set); raises the counter.
    quarn_core::RequestId next_system_request();

    const EditPipeline& pipeline() const { return m_pipeline; }
    const IntentQueue& intents() const { return m_pipeline.queue(); }
    /// The sequence the next commit takes; a commit counter of its own, raised by every commit.
    std::uint64_t next_journal_seq() const { return m_ids.next_journal_seq; }
    /// The schedule's count of commits, from 1.
    std::uint64_t commit_counter() const { return m_pipeline.commit_counter(); }
    const Journal& journal() const { return m_pipeline.journal(); }
    const quarn_protocol::WeatherState& weather() const { return m_weather; }
    bool short_weather() const { return m_short_weather; }
    std::uint64_t seed() const { return m_seed; }
    std::uint32_t day_length() const { return m_day_length; }
    std::uint32_t day_offset() const { return m_day_offset; }
    const SnowState& snow() const { return m_snow; }
    const WorldItems& items() const { return m_items; }
    const std::optional<column_water::ColumnWater>& water() const { return m_water; }
    const std::optional<VegetationInstall>& vegetation() const { return m_vegetation; }
    const std::optional<IceState>& ice() const { return m_ice; }
    /// Completed ticks.
    std::uint64_t tick_count() const { return m_tick; }
    /// One step of 1/60 s: the counter, the edit pipeline, the creature remains, water,
    /// vegetation, weather and fires, snow, the snow refresh, buoyancy, physics (then the removal
    /// requests of bodies that fell out of the world), the players with their footprints and,
    /// every 60th tick, their exposure, and last an installed ice state. A
    /// failure keeps the earlier steps' effects. Errors: CounterExhausted (at the last tick
    /// number nothing changed; or a growth request id out of range), Water, Snow.
    std::expected<TickReport, TickError> tick();

    // The environment phases' side of the record: the world's own replace requests, ice and the
    // living vegetation layer.

    /// Installs a fresh ice state with `settings` (replacing one that is there); the ice phase
    /// runs from the next tick on. Errors: the IceSettingsError of the first range left.
    std::expected<void, IceSettingsError> install_ice(const IceSettings& settings);

    // Lookups.

    /// The record of a body; nullptr when the body map has no entry.
    const BodyRecord* body(EntityId entity) const;
    /// The terrain record for its id, else the body record reached through the volume index;
    /// nullptr when either map has no entry.
    const BodyRecord* volume(VolumeId id) const;
    /// Resident (with its revision), Failed or Absent; an unknown volume and a brick outside a
    /// bounded volume also answer Absent.
    BrickStateAnswer brick_state_at(VolumeId id, BrickCoord coord) const;
    /// The volume's retained digests, or one process-wide empty set when it has none.
    const quarn_voxel::RetainedDigests& retained_digests(VolumeId id) const;

    // Collider planning; pure with respect to the world.

    /// Merged boxes while at most 4096 greedy boxes cover the grid, else the voxel shape while
    /// it has at most 131072 cells. Errors: the ActiveColliderError of a larger grid.
    static std::expected<BodyColliderPlan, ActiveColliderError> plan_body_collider(
        const quarn_physics::OccupancyGrid& grid);
    /// The collider plan of one brick; none when it is resident without solid cells. Errors:
    /// BrickRange, Occupancy (an absent, failed or out-of-bounds brick), NoActiveCollider.
    static std::expected<std::optional<BodyColliderPlan>, WorldError> extract_brick_occupancy(
        const quarn_voxel::Volume& volume, BrickCoord coord);
    /// The plans of the bricks with solid cells among `coords`, in order: the work of one
    /// terrain collider worker. Errors: those of extract_brick_occupancy, OriginUnrepresentable.
    static TerrainPlanResult plan_colliders_job(const quarn_voxel::Volume& volume,
                                                const std::array<double, 3>& origin,
                                                std::span<const BrickCoord> coords);

    /// Gives the terrain one collider body per brick with solid cells unless it has them already,
    /// planning on terrain_collider_workers(hardware concurrency) workers. Errors: those of
    /// plan_colliders_job; the world is then unchanged.
    std::expected<void, WorldError> ensure_terrain_brick_colliders();
    /// The same on `workers` workers (at least 1).
    std::expected<void, WorldError> ensure_terrain_brick_colliders(std::size_t workers);

    // Terrain collider updates.

    /// The update of one terrain brick from its plan; reads only. Errors: OriginUnrepresentable.
    std::expected<TerrainBrickUpdate, WorldError> prepare_terrain_brick_update(
        BrickCoord coord, std::uint64_t revision, std::optional<BodyColliderPlan> plan) const;
    /// One update per occupancy in order, each with the brick's revision in `candidate` (0 when
    /// absent or outside its bounds). Errors: the first of prepare_terrain_brick_update.
    std::expected<std::vector<TerrainBrickUpdate>, WorldError> prepare_brick_colliders(
        const quarn_voxel::Volume& candidate, std::span<const BrickOccupancy> occupancies) const;
    /// The same, taking the plans' grids over instead of copying them.
    std::expected<std::vector<TerrainBrickUpdate>, WorldError> prepare_brick_colliders(
        const quarn_voxel::Volume& candidate, std::vector<BrickOccupancy>&& occupancies) const;

    // The record.

    const BodyRecord& terrain() const { return m_terrain; }
    /// The terrain revision.
    std::uint64_t terrain_revision() const { return m_terrain.collider_revision; }
    /// Metres per terrain cell.
    double terrain_cell_size() const { return cell_size_of(m_terrain.volume); }
    const std::optional<TerrainBrickMap>& terrain_bricks() const { return m_terrain_bricks; }
    const quarn_physics::PhysicsRegion& region() const { return m_region; }
    const std::array<double, 3>& origin() const { return m_origin; }
    const quarn_voxel::MaterialTable& materials() const { return m_materials; }
    const std::map<EntityId, BodyRecord>& bodies() const { return m_bodies; }
    const std::map<VolumeId, EntityId>& volume_index() const { return m_volume_index; }

    // Commit support: what a commit checks and digests, and the source of evicted bricks. All on
    // the world's thread except locked_topology_digest.

    /// A fence over the target record, the listed terrain bricks and the world's counters. Errors:
    /// MissingTarget, Bodies (a body the region does not hold, or one named twice).
    std::expected<CommitFence, CommitFenceError> capture_body_fence(VolumeId target,
                                                                    std::span<const BrickCoord> bricks,
                                                                    std::uint64_t stamp) const;
    /// True only while everything the fence saw is unchanged and `stamp` is its stamp.
    bool commit_still_valid(const CommitFence& fence, std::uint64_t stamp) const;
    /// The topology digest of `candidate` through the memo of its volume id, with that volume's
    /// retained digests; `owner` goes to the digest unchanged. Safe from several threads through
    /// one const world. Errors: ResidentEvictedConflict.
    std::expected<quarn_protocol::Digest32, quarn_voxel::ResidencyError> locked_topology_digest(
        const quarn_voxel::Volume& candidate, std::optional<std::uint64_t> owner) const;
    /// Installs (or with nullptr removes) the source of evicted bricks.
    void set_evicted_geometry_source(std::shared_ptr<EvictedGeometrySource> source);

    const std::shared_ptr<const WorldIdentity>& identity() const { return m_identity; }
    const IdCounters& ids() const { return m_ids; }
    std::uint64_t topology_epoch() const { return m_topology_epoch; }
    /// The counter that keys the warm structure index with the topology epoch.
    std::uint64_t structure_scan_param() const { return m_structure_scan_param; }
    const std::optional<WarmStructureIndex>& warm_structure_index() const { return m_warm_index; }
    /// The installed source, read-only: fetching reloads bricks, which only a commit may ask for.
    std::shared_ptr<const EvictedGeometrySource> evicted_geometry_source() const { return m_evicted_geometry; }

    // The edit pipeline's checks against the live world.

    /// Whether what `set` read still holds: the world stamp, the topology epoch, the target
    /// through the terrain id, the volume index and the body map, then each token's brick.
    quarn_jobs::ReadVerdict check_read_token(const quarn_jobs::TokenSet& set) const;
    /// True when no player (in key order) and no body overlaps the region `door` sweeps.
    bool door_swing_clear(const quarn_voxel::query::DoorPanel& door) const;
    /// Set at start-up and not changed afterwards.
    std::uint64_t world_stamp() const { return m_world_stamp; }

    // Players and bodies in motion: the players, their windows and footsteps, exposure,
    // buoyancy and the physics step.

    /// Adds a player under `key` (its id becomes the key); false when the key is taken.
    bool add_player(std::uint64_t key, WorldPlayer player);
    /// False when no player has the key; its window goes at the next players phase.
    bool remove_player(std::uint64_t key);
    /// Stores a fresh input (age 0); false when no player has the key.
    bool set_player_input(std::uint64_t key, const quarn_core::PlayerInput& input);
    /// Changes the player with the key in place; false when no player has it. A change of the
    /// player's id, which must stay its key, is a broken invariant.
    bool update_player(std::uint64_t key, const std::function<void(WorldPlayer&)>& change);
    const std::map<std::uint64_t, WorldPlayer>& players() const { return m_players; }
    const std::vector<Footprint>& footprints() const { return m_footprints; }
    /// Puts the player at `spawn` at rest and settles it onto the ground (a host's respawn at a
    /// point of its choice; the exposure step uses it for a death); false for a non-finite point
    /// or an unknown key.
    bool respawn_player(std::uint64_t key, const std::array<double, 3>& spawn, float dt);

private:
    /// Lets tests build states that no operation reaches (an index entry without its record,
    /// counters at 0); defined only beside the tests.
    friend struct WorldTestAccess;
    friend bool process_creature_death(World& world, CreatureDeath& death);

    // The world's state as the edit pipeline's handle and the tests reach it; every other caller
    // goes through the operations above.
    friend class PipelineWorld;

    // Commit application: volumes, colliders, detached bodies, counters, the warm index, the
    // evicted-brick reload and the wake of a suspended body.

    BodyRecord* volume_mut_by_id(VolumeId id);
    /// Adds, replaces or detaches the brick's collider, raises the terrain revision and logs the
    /// brick's box; an update without entry and without grid does nothing. The terrain brick map
    /// must exist.
    void apply_brick_colliders(TerrainBrickUpdate update);
    /// Prepares from the live terrain's revision of the brick and applies. Errors:
    /// OriginUnrepresentable.
    std::expected<void, WorldError> refresh_terrain_brick_collider(BrickCoord coord,
                                                                   const std::optional<BodyColliderPlan>& plan);
    /// Publishes that a volume has no collider any more: the terrain detaches every terrain
    /// body and logs a whole-terrain change; a body volume loses its record, its region body, its
    /// index entry and its topology digest memo.
    void publish_body_colliders(VolumeId id);
    /// Files a body that a commit detached, fenced, as insert_body does. A record without entity
    /// is a broken invariant.
    EntityId insert_detached_body(BodyRecord record);
    /// Replaces the cached warm structure index, keyed by (volume, change stamp, topology epoch,
    /// structure-scan parameter).
    void refresh_warm_structure_index(VolumeId volume, std::uint64_t change_stamp,
                                      std::shared_ptr<const quarn_structure::StructureIndex> index,
                                      std::optional<quarn_voxel::EditOutcome> pending);
    /// Resumes a suspended body at its record's pose, at rest. False, and nothing changed, when
    /// the body is unknown or not suspended, its volume has no solid cell or cannot be extracted,
    /// or its position is not representable relative to the origin.
    bool wake_body(EntityId entity);
    /// Brings an evicted brick back: true when it is resident now (also when it was never
    /// evicted), false when no source can supply it. A terrain brick gets its collider. Errors:
    /// ReloadMismatch and NoRetained (nothing changed), Access, ColliderBuild.
    std::expected<bool, quarn_voxel::ResidencyError> reload_evicted_brick(VolumeId volume, BrickCoord coord);
    /// Publishes the counters a commit prepared from the current ones. A counter that would go
    /// back is a broken invariant.
    void advance_ids(const IdCounters& counters);
    /// Raises the topology epoch by one and answers the new value. Errors: CounterExhausted.
    std::expected<std::uint64_t, CounterExhausted> advance_topology_epoch();

    // The mutable record.

    IntentQueue& intents_mut() { return m_pipeline.queue(); }
    SnowState& snow_mut() { return m_snow; }
    WorldItems& items_mut() { return m_items; }
    std::optional<column_water::ColumnWater>& water_mut() { return m_water; }
    /// Sets the completed tick count, for hosts that resume a world and for tests.
    void set_tick_count(std::uint64_t tick) { m_tick = tick; }
    std::optional<VegetationInstall>& vegetation_mut() { return m_vegetation; }
    quarn_physics::PhysicsRegion& region_mut() { return m_region; }
    /// The volume's entry, created empty when absent.
    quarn_voxel::RetainedDigests& retained_digests_mut(VolumeId id);
    std::map<std::uint64_t, WorldPlayer>& players_mut() { return m_players; }
    void set_world_stamp(std::uint64_t stamp) { m_world_stamp = stamp; }
    /// Files `record` under its entity and indexes its volume id to it; a record it replaces
    /// loses its index entry, so the two maps stay in step. The region body is the caller's. A
    /// record without entity is a broken invariant.
    EntityId insert_body(BodyRecord record);
    /// The record of a body to change in place; nullptr when the body map has no entry. Its
    /// entity and volume id must stay as they are, since the index follows them.
    BodyRecord* body_mut(EntityId entity);

    /// The world's own road into the edit pipeline (creature remains, freezing, growth, removals
    /// of fallen bodies): the request's id gets the world's own bit. Errors: those of
    /// IntentQueue::submit but SystemRequestId.
    std::expected<IntentOutcome, SubmitError> submit_own_intent(IntentRequest request);
    /// Submits `intent` to the queue as the world's own replace request (a fresh system id, the
    /// freezing word, anchor and radius from its bounding brush, aimed at the terrain), not
    /// through submit_intent: only the world's own phases make these. `submitted` is false when
    /// the queue refuses it or the intent has no brush that fits (more than eight boxes, say).
    SystemSubmission submit_system_intent(const ReplaceIntent& intent);
    friend std::expected<World, WorldError> build_world_and_collision(TerrainSetup setup, bool whole_terrain,
                                                                      const std::array<double, 3>& origin,
                                                                      std::size_t workers);

    World(BodyRecord terrain, quarn_physics::PhysicsRegion region, const std::array<double, 3>& origin,
          quarn_voxel::MaterialTable materials);

    /// The terrain's colliders changed as a whole: discard the body set, raise the revision, log.
    void record_whole_terrain_change();
    /// The cached ids of all terrain collider bodies, built from the terrain's current collider
    /// bodies when it was discarded.
    const std::unordered_set<BodyId>& ensure_terrain_body_set();

    // The environment phases of the tick, each with the install or state taken out of the record
    // while it runs.

    /// Answers to growth requests and cover scans of this tick's commits, the cover scan, the
    /// living step and new growth requests. Errors: CounterExhausted for a growth request id
    /// beyond the range (the layer stays installed).
    std::expected<void, TickError> vegetation_phase(
        std::span<const std::pair<quarn_core::RequestId, CommittedEdit>> committed,
        std::span<const std::pair<quarn_core::RequestId, std::string>> rejected);
    /// The snow refresh over this tick's changed terrain bricks with the water of the latest
    /// frame (an empty lookup without water), on coarse terrain whose tiles fit in i32.
    void snow_refresh_phase(std::span<const BrickCoord> changed_bricks, const SnowWaterLookup& water);
    /// Only with an ice state: its span around one run of the ice. Never fails.
    void ice_phase();

    // The motion phases of the tick.

    /// Moves every player one step: out of this tick's edited terrain, its terrain window kept
    /// up to date, then the movement step as one sweep.
    void step_players(float dt, std::span<const EditBox> edit_boxes, const WaterSampleQuery& water,
                      const GripQuery& grip);
    /// Drops the trackers of players no longer in the map.
    void prune_footstep_trackers();
    /// Replaces the footprint list with this tick's footprints, players in key order.
    void collect_footprints(std::uint64_t tick);
    /// One exposure step of every player (1 s of the model); a player whose health runs out
    /// dies and respawns at its saved position. Invariant failure: a day length of 0.
    void exposure_step(const ExposureInputs& inputs, const WaterSampleQuery& water, std::span<const FireSource> fires);
    /// Buoyant impulses and water drag for the bodies under the water surface.
    BuoyancyReport apply_buoyancy(const WaterHeightQuery& height, const WaterFlowQuery& flow, double dt);
    /// Steps the region and copies the motion of every body the step may have changed back into
    /// its record; a body asleep through the step keeps its record as it is.
    void step_physics();
    /// Submits, as the world's own requests, replaces that write air over every body lying wholly
    /// out of the world: more than one brick (32 cells) below the terrain's lowest cell or past
    /// its cell bounds' sides; at most one waiting removal per body. Only bodies that the step
    /// moved, and those already found out, are looked at.
    void remove_fallen_bodies();

    BodyRecord m_terrain;
    std::optional<TerrainBrickMap> m_terrain_bricks;
    quarn_physics::PhysicsRegion m_region;
    std::array<double, 3> m_origin{};
    quarn_voxel::MaterialTable m_materials;
    TerrainChangeLog m_change_log;
    /// The ids of all terrain collider bodies; none until built after the last discard.
    std::optional<std::unordered_set<BodyId>> m_terrain_body_set;
    std::map<EntityId, BodyRecord> m_bodies;
    std::map<VolumeId, EntityId> m_volume_index;
    /// The entity of each body's region body, for the bodies a step changed; rebuilt from the
    /// records when its size disagrees with theirs.
    std::unordered_map<BodyId, EntityId> m_body_entities;
    /// The bodies the last physics step changed, ascending.
    std::vector<EntityId> m_stepped_bodies;
    std::map<VolumeId, quarn_voxel::RetainedDigests> m_retained;

    // Commit support.
    std::shared_ptr<const WorldIdentity> m_identity = std::make_shared<const WorldIdentity>();
    IdCounters m_ids;
    std::uint64_t m_topology_epoch = 0;
    std::uint64_t m_structure_scan_param = 0;
    /// The per-volume topology digest memos; a body's goes with the body.
    TopologyCache m_topology_cache;
    std::optional<WarmStructureIndex> m_warm_index;
    std::shared_ptr<EvictedGeometrySource> m_evicted_geometry;
    std::uint64_t m_world_stamp = 0;

    // Players and bodies in motion.
    std::map<std::uint64_t, WorldPlayer> m_players;
    std::map<std::uint64_t, quarn_physics::TerrainWindow> m_player_windows;
    PlayerWindowCounters m_window_counters;
    FootstepTracker::Map m_footstep_trackers;
    std::vector<Footprint> m_footprints;
    BuoyancyCache m_buoyancy_cache;
    std::vector<CreatureDeath> m_pending_deaths;
    /// The last removal request of each body that fell out of the world; none yet while the
    /// queue had no room for it.
    std::map<EntityId, std::optional<quarn_core::RequestId>> m_fallen_removals;

    // The edit pipeline, which reaches the rest of the world through a PipelineWorld only.
    EditPipeline m_pipeline{IntentQueue::create(0, 1)};
    std::uint64_t m_system_requests = 0;

    // The environment.
    quarn_protocol::WeatherState m_weather;
    struct ForcedWeather {
        quarn_protocol::WeatherKind kind = quarn_protocol::WeatherKind::Clear;
        std::uint8_t snow_index = 1;
    };
    std::optional<ForcedWeather> m_forced_weather;
    bool m_short_weather = false;
    std::uint64_t m_seed = 0;
    std::uint32_t m_day_length = 72000;
    std::uint32_t m_day_offset = 0;
    SnowState m_snow;
    SnowRefreshMemory m_snow_refresh;
    WorldItems m_items;
    std::optional<VegetationInstall> m_vegetation;
    std::optional<IceState> m_ice;
    std::uint64_t m_tick = 0;
    // Last, so that it goes first: its workers read nothing of the rest, but a start-up that
    // fails later must not leave them running.
    std::optional<column_water::ColumnWater> m_water;
};

/// The start-up core of a world: the whole-terrain body (from the box of all solid cells with
/// `whole_terrain`, else from the first brick with solid cells, which the per-brick bodies then
/// replace at once), the terrain record and empty body maps. Errors: Occupancy,
/// TerrainWithoutSolid, NoActiveCollider, OriginUnrepresentable and those of
/// World::ensure_terrain_brick_colliders.
std::expected<World, WorldError> build_world_and_collision(TerrainSetup setup, bool whole_terrain,
                                                           const std::array<double, 3>& origin);
/// As build_world_and_collision, the per-brick colliders planned on `workers` workers.
std::expected<World, WorldError> build_world_and_collision(TerrainSetup setup, bool whole_terrain,
                                                           const std::array<double, 3>& origin, std::size_t workers);

/// Runs `job` over runs of ceil(n / (64 * workers)) consecutive coordinates (at least 1), which the
/// calling thread and up to workers - 1 threads of the process's shared pool of that width take in
/// turn, and returns the results in run order. An exception in a run stops the taking of later
/// runs and then the calling thread with "terrain collider worker panicked" once every run taken
/// has ended.
std::vector<TerrainPlanResult> run_terrain_collider_workers(std::span<const BrickCoord> coords,
                                                            std::size_t workers, const TerrainPlanJob& job);

} // namespace quarn_sim
