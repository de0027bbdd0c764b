#pragma once
// The staged commit: one staged edit prepared on copies of its target (nothing in the world
// changes), then published into the world in one uninterrupted sequence ending with its journal
// entry. Tick thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_jobs/read_verdict.hpp>
#include <quarn_jobs/token.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_protocol/attachments.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_sim/body/child_body.hpp>
#include <quarn_sim/intent/edit_error.hpp>
#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_sim/terrain_colliders.hpp>
#include <quarn_sim/transfer/split_ops.hpp>
#include <quarn_sim/world/commit_support.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/query.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// The candidate's colliders: per-brick terrain updates, one whole-volume grid, or none when no
/// solid cell is left.
struct BrickColliderPlans {
    std::vector<TerrainBrickUpdate> updates;
};
struct WholeColliderPlan {
    /// Rebased to the physics origin for the terrain; the body's own frame for a body.
    quarn_physics::OccupancyGrid grid;
    quarn_physics::ColliderMode mode = quarn_physics::kColliderMergedBoxes;
    std::uint32_t resolution = 1;
    /// A body target's new mass properties.
    std::optional<BodyMassProperties> mass;
};
using ColliderPlan = std::variant<std::monostate, BrickColliderPlans, WholeColliderPlan>;

struct PreparedCommit {
    quarn_protocol::TopologyTransaction transaction;
    quarn_core::VolumeId target;
    std::optional<quarn_core::EntityId> target_entity;
    quarn_voxel::Volume candidate{quarn_core::VolumeId{1}};
    std::vector<ChildSpawn> children;
    ColliderPlan collider_plan;
    std::vector<quarn_protocol::MotionSnapshot> motion_snapshots;
    std::optional<quarn_protocol::BaselineWorld> split_baseline;
    std::optional<quarn_protocol::AttachmentSet> attachments;
    CommitFence fence;
    /// The counters to publish.
    IdCounters counters;
    quarn_core::JournalSeq journal_seq;
    quarn_jobs::TokenSet read_tokens;
    std::optional<quarn_voxel::query::DoorPanel> door;
    bool detached_any = false;
    std::optional<quarn_voxel::EditOutcome> removal_outcome;
    std::uint64_t stamp_at_prepare = 0;
    std::uint64_t stamp_at_staging = 0;
    std::shared_ptr<const quarn_structure::StructureIndex> warm_index;
    std::map<quarn_voxel::MaterialId, std::uint64_t> removed_materials;
    std::uint64_t filled_cells = 0;
};

/// The read tokens no longer hold; nothing was built or applied.
struct StaleCommit {
    quarn_jobs::ReadVerdict verdict;
};

using PrepareResult = std::variant<std::unique_ptr<PreparedCommit>, StaleCommit, CommitError>;
using PublishResult = std::variant<CommittedEdit, StaleCommit, CommitError>;

/// A body target's motion as its children inherit it: the physics state placed at `origin`, the
/// rotation normalised when finite and of squared length above 2^-52 (else the identity), and the
/// reference point the body's centre of mass (`pose`, grid frame) plus `extent`, turned and placed.
ParentMotion parent_motion_from(const std::array<double, 3>& origin, const quarn_physics::BodyState& state,
                                const quarn_physics::BodyMassSummary& pose, const std::array<float, 3>& extent);

/// The commit of `staged` prepared against the live world, which it only reads. Errors: the
/// commit errors in the order of the stages (validate, target, door, ids, evicted geometry,
/// candidate edit, children, removal, colliders, counters, encoding, attachments, spawns,
/// brick plans, fence).
PrepareResult prepare_commit(const PipelineView& world, const StagedEdit& staged, quarn_core::JournalSeq high_water,
                             std::uint64_t tick, std::uint64_t commit_counter, TickTransferIds& transfers);

/// Prepares, checks the tokens, the fence and the journal mark again (StateChanged), the door
/// again (DoorSwingOccupied), then publishes and appends the journal entry. Every failure
/// leaves the world and the journal as they were.
PublishResult publish_commit(PipelineWorld world, Journal& journal, const StagedEdit& staged, std::uint64_t tick,
                             std::uint64_t commit_counter, TickTransferIds& transfers);

/// The second half of publish_commit: checks `prepared` against the world and the journal as they
/// are now, then publishes it. Kept apart so that a caller holding a prepared commit while the
/// world moves on meets the same checks.
PublishResult publish_prepared_commit(PipelineWorld world, Journal& journal, std::unique_ptr<PreparedCommit> prepared,
                                      std::uint64_t tick, std::uint64_t commit_counter);

} // namespace quarn_sim
