/*
 * Gives tests a direct way into a World by forwarding each call to a member of the world it is
 * handed, with no state or checks of its own. The accessors that return references hand out the
 * live object, so a write lands in the world at once and skips the bookkeeping of its normal
 * operations. The other functions run one internal step, such as a motion phase or one part of a
 * commit, without the rest of the tick around it. A test that uses them has to bring about itself
 * whatever an earlier step would have prepared. The struct compiles only while World grants it
 * access to the members named here.
 */
#pragma once
// The world's state as it is, for tests that set up or change a state no operation of the world
// reaches (an index entry without its record, a record without its index entry, counters at 0, a
// body moved in the region by hand), and for tests of the commit's application one call at a time.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>

namespace quarn_sim {

struct WorldTestAccess {
    // Writing to this map leaves the volume index as it is, which is how a test makes a record
    // without its index entry. Where a test wants both to agree, it has to update volume_index as
    // well.
    static std::map<EntityId, BodyRecord>& bodies(World& world) { return world.m_bodies; }
    // Changed on its own, this leaves the records alone: adding an entry here gives an index entry
    // without a record behind it.
    static std::map<VolumeId, EntityId>& volume_index(World& world) { return world.m_volume_index; }
    static IdCounters& ids(World& world) { return world.m_ids; }

    // What only tests read: the caches, memories and counters behind the world's operations.
    static const TerrainChangeLog& change_log(const World& world) { return world.m_change_log; }
    // Hands out the optional itself, so a test can tell a set that is absent from one that is
    // present but empty. Reading it does not build the set; ensure_terrain_body_set is the call
    // that takes the world as mutable for that.
    static const std::optional<std::unordered_set<BodyId>>& terrain_body_set(const World& world) {
        return world.m_terrain_body_set;
    }
    static const std::unordered_set<BodyId>& ensure_terrain_body_set(World& world) {
        return world.ensure_terrain_body_set();
    }
    static const TopologyCache& topology_cache(const World& world) { return world.m_topology_cache; }
    static std::uint64_t system_requests(const World& world) { return world.m_system_requests; }
    // This is a view of the live list, not a snapshot. A test that compares the state before and
    // after a step has to copy it first.
    static const std::vector<CreatureDeath>& pending_deaths(const World& world) { return world.m_pending_deaths; }
    static const SnowRefreshMemory& snow_refresh_memory(const World& world) { return world.m_snow_refresh; }
    static const std::map<std::uint64_t, quarn_physics::TerrainWindow>& player_windows(const World& world) {
        return world.m_player_windows;
    }
    static const PlayerWindowCounters& window_counters(const World& world) { return world.m_window_counters; }
    static const FootstepTracker::Map& footstep_trackers(const World& world) { return world.m_footstep_trackers; }
    static const BuoyancyCache& buoyancy_cache(const World& world) { return world.m_buoyancy_cache; }

    // The mutable record.
    static IntentQueue& intents(World& world) { return world.intents_mut(); }
    static SystemSubmission submit_system_intent(World& world, const ReplaceIntent& intent) {
        return world.submit_system_intent(intent);
    }
    static SnowState& snow(World& world) { return world.snow_mut(); }
    static WorldItems& items(World& world) { return world.items_mut(); }
    // The reference is to the optional, so a test can also take the water away or put another in
    // its place. It has to know that the optional holds a value before it dereferences it.
    static std::optional<column_water::ColumnWater>& water(World& world) { return world.water_mut(); }
    static std::optional<VegetationInstall>& vegetation(World& world) { return world.vegetation_mut(); }
    static quarn_physics::PhysicsRegion& region(World& world) { return world.region_mut(); }
    static std::map<std::uint64_t, WorldPlayer>& players(World& world) { return world.players_mut(); }
    static quarn_voxel::RetainedDigests& retained_digests_mut(World& world, VolumeId id) {
        return world.retained_digests_mut(id);
    }
    // Returns a pointer into the world's own record, so it must not be kept once that record has
    // been removed.
    static BodyRecord* body_mut(World& world, EntityId entity) { return world.body_mut(entity); }
    // Takes the record by value and moves it on, so a caller that passes its record with std::move
    // must not read it afterwards.
    static EntityId insert_body(World& world, BodyRecord record) { return world.insert_body(std::move(record)); }
    static void set_world_stamp(World& world, std::uint64_t stamp) { world.set_world_stamp(stamp); }
    // The next tick gets the number after this one: a count of 59 makes the following tick number
    // 60. Tests use this to reach a late tick without running the ones before it.
    static void set_tick_count(World& world, std::uint64_t tick) { world.set_tick_count(tick); }
    // Goes to the pipeline member directly, since the clock belongs to the pipeline and not to the
    // world.
    static void set_clock(World& world, MonotonicClock clock) { world.m_pipeline.set_clock(std::move(clock)); }

    // The motion phases of the tick, one at a time.
    static void step_players(World& world, float dt, std::span<const EditBox> edit_boxes,
                             const WaterSampleQuery& water, const GripQuery& grip) {
        // The boxes are passed as a span, which owns nothing, so the caller's storage has to
        // outlive the call.
        world.step_players(dt, edit_boxes, water, grip);
    }
    static void prune_footstep_trackers(World& world) { world.prune_footstep_trackers(); }
    static void collect_footprints(World& world, std::uint64_t tick) { world.collect_footprints(tick); }
    static void exposure_step(World& world, const ExposureInputs& inputs, const WaterSampleQuery& water,
                              std::span<const FireSource> fires) {
        world.exposure_step(inputs, water, fires);
    }
    // Takes dt as a double, whereas step_players takes a float. The two heights and flows come
    // from the caller's queries, so a test can float bodies without installing any water in the
    // world.
    static BuoyancyReport apply_buoyancy(World& world, const WaterHeightQuery& height, const WaterFlowQuery& flow,
                                         double dt) {
        return world.apply_buoyancy(height, flow, dt);
    }
    static void step_physics(World& world) { world.step_physics(); }

    /// The pipeline's handle on the world, for tests that drive the schedule or a commit
    /// themselves.
    static PipelineWorld pipeline_world(World& world) { return PipelineWorld(world); }

    // The commit's application.
    static BodyRecord* volume_mut_by_id(World& world, VolumeId id) { return world.volume_mut_by_id(id); }
    // The update is taken by value and moved into the world, so one update serves one call; a test
    // that applies it twice needs a copy.
    static void apply_brick_colliders(World& world, TerrainBrickUpdate update) {
        world.apply_brick_colliders(std::move(update));
    }
    // A failure comes back as a value and does not throw, so a test has to look at the result to
    // notice it.
    static std::expected<void, WorldError> refresh_terrain_brick_collider(World& world, BrickCoord coord,
                                                                          const std::optional<BodyColliderPlan>& plan) {
        return world.refresh_terrain_brick_collider(coord, plan);
    }
    static void publish_body_colliders(World& world, VolumeId id) { world.publish_body_colliders(id); }
    static EntityId insert_detached_body(World& world, BodyRecord record) {
        return world.insert_detached_body(std::move(record));
    }
    // The index is shared and const: the caller may keep its own pointer, but neither side can
    // change the index through it. Both the pointer and the pending outcome are moved on from the
    // parameters.
    static void refresh_warm_structure_index(World& world, VolumeId volume, std::uint64_t change_stamp,
                                             std::shared_ptr<const quarn_structure::StructureIndex> index,
                                             std::optional<quarn_voxel::EditOutcome> pending) {
        world.refresh_warm_structure_index(volume, change_stamp, std::move(index), std::move(pending));
    }
    static bool wake_body(World& world, EntityId entity) { return world.wake_body(entity); }
    // The result has two levels, an error or a bool. Comparing it with true holds only if there
    // was no error and the bool is true, so one comparison checks both.
    static std::expected<bool, quarn_voxel::ResidencyError> reload_evicted_brick(World& world, VolumeId volume,
                                                                                 BrickCoord coord) {
        return world.reload_evicted_brick(volume, coord);
    }
    static void advance_ids(World& world, const IdCounters& counters) { world.advance_ids(counters); }
    // Running out of numbers is reported as CounterExhausted in the result, so a test can set the
    // counters near their end through ids and observe the refusal.
    static std::expected<std::uint64_t, CounterExhausted> advance_topology_epoch(World& world) {
        return world.advance_topology_epoch();
    }
};

} // namespace quarn_sim
