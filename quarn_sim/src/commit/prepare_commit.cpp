// The commit prepared on copies: the candidate volume, the children, the colliders, the
// transaction and the fence, with the live world only read.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_sim/commit/commit.hpp>
#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/replication.hpp>

namespace quarn_sim {
namespace {

namespace names = prof::names;
using quarn_voxel::BrickCoord;

// The limit quoted in the error for an oversized record; whether a record fits is decided by
// fits_control_record.
constexpr std::uint64_t kControlRecordCap = 65536;

// Orders by z first, then y, then x: the brick (9, 9, 0) comes before (0, 0, 1).
bool brick_less(const BrickCoord& a, const BrickCoord& b) {
    return std::tie(a.z, a.y, a.x) < std::tie(b.z, b.y, b.x);
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sort_bricks(std::vector<BrickCoord>& bricks) {
    std::sort(bricks.begin(), bricks.end(), brick_less);
    bricks.erase(std::unique(bricks.begin(), bricks.end()), bricks.end());
}

// Checks a counter before its value is used as an id. Refusing the maximum also means that the
// increment after it cannot wrap to the reserved 0.
std::optional<CommitError> id_error(std::uint64_t value) {
    if (value == 0)
        return CommitError{CommitError::Ids{quarn_core::IdError::Reserved}};
    if (value == std::numeric_limits<std::uint64_t>::max())
        return CommitError{CommitError::Ids{quarn_core::IdError::Exhausted}};
    return std::nullopt;
}

// Keeps the order of the runs and both inclusive x ends, so that the rows describe exactly the
// piece's cells.
std::vector<MemberRow> member_rows(const quarn_structure::SplitPiece& piece) {
    std::vector<MemberRow> rows;
    rows.reserve(piece.runs.size());
    for (const quarn_structure::SplitRun& run : piece.runs)
        rows.push_back({run.z, run.y, run.x_first, run.x_last});
    return rows;
}

/// One length-1 run per distinct cell in (z, y, x) order, a cell written twice keeping its last
/// write.
std::vector<quarn_protocol::TopologyOp> door_cell_ops(quarn_core::VolumeId target, const quarn_voxel::EditPlan& plan) {
    // The map's key order is the order of the ops, and insert_or_assign lets a later write to a
    // cell replace an earlier one.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, quarn_voxel::MaterialId> cells;
    for (const quarn_voxel::CellWrite& write : plan.writes)
        cells.insert_or_assign({write.cell.z, write.cell.y, write.cell.x}, write.material);
    std::vector<quarn_protocol::TopologyOp> ops;
    ops.reserve(cells.size());
    for (const auto& [key, material] : cells) {
        const auto [z, y, x] = key;
        ops.push_back({quarn_protocol::TopologyOp::CellRun{target, {x, y, z}, 1, material}});
    }
    return ops;
}

// Used for the size in the error text; 0 means that the body size could not be worked out.
std::uint64_t encoded_record_size(const quarn_protocol::TopologyTransaction& transaction) {
    const auto body = quarn_protocol::encoded_body_size(transaction);
    return body ? *body + 4 : 0;
}

} // namespace

// Lifts the float state of a physics body to world-space doubles. `reference` becomes the world
// position of the centre of mass, about which build_child_body measures the lever arm of each
// piece.
ParentMotion parent_motion_from(const std::array<double, 3>& origin, const quarn_physics::BodyState& state,
                                const quarn_physics::BodyMassSummary& pose, const std::array<float, 3>& extent) {
    ParentMotion motion;
    for (std::size_t i = 0; i < 3; ++i) {
        motion.translation[i] = origin[i] + static_cast<double>(state.translation[i]);
        motion.linear_velocity[i] = state.linear_velocity[i];
        motion.angular_velocity[i] = state.angular_velocity[i];
    }
    std::array<double, 4> q{state.rotation[0], state.rotation[1], state.rotation[2], state.rotation[3]};
    const bool finite = std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); });
    const double length2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // A rotation that is not finite, or so short that normalising it would mean little, is dropped
    // and the default of ParentMotion stays. The threshold is the double machine epsilon, compared
    // with the squared length.
    if (finite && length2 > 2.220446049250313e-16) {
        const double length = std::sqrt(length2);
        for (double& v : q)
            v /= length;
        motion.rotation = q;
    }
    const std::array<double, 3> local{static_cast<double>(pose.centre_of_mass[0]) + extent[0],
                                      static_cast<double>(pose.centre_of_mass[1]) + extent[1],
                                      static_cast<double>(pose.centre_of_mass[2]) + extent[2]};
    // v' = v + 2w(u x v) + 2u x (u x v), with u the vector part and w the scalar.
    const auto& r = motion.rotation;
    const std::array<double, 3> u{r[0], r[1], r[2]};
    const auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    // Holds for unit quaternions only, hence the normalising above. For a quarter turn about z, u
    // is (0, 0, 0.707) and w is 0.707; (1, 0, 0) gives uv = (0, 0.707, 0) and uuv = (-0.5, 0, 0),
    // and so turns into (0, 1, 0).
    const std::array<double, 3> uv = cross(u, local);
    const std::array<double, 3> uuv = cross(u, uv);
    for (std::size_t i = 0; i < 3; ++i)
        motion.reference[i] = motion.translation[i] + local[i] + 2 * r[3] * uv[i] + 2 * uuv[i];
    return motion;
}

namespace {

/// What one preparation carries from stage to stage; the prepared commit is filled as it goes.
struct CommitWork {
    CommitWork(const PipelineView& world_in, const StagedEdit& staged_in)
        : world(world_in), staged(staged_in), target(staged_in.target) {}

    // Both inputs are borrowed and must outlive the preparation. They are const, so no stage can
    // change the world or the staged edit through them.
    const PipelineView& world;
    const StagedEdit& staged;
    quarn_core::VolumeId target;
    bool terrain_target = false;
    // Points at the world's live record of the target. It is null until prepare_commit has found
    // it, and the stages use it without checking.
    const BodyRecord* record = nullptr;
    const quarn_voxel::RetainedDigests* retained = nullptr;
    std::unique_ptr<PreparedCommit> prepared;
    ParentMotion motion;
    // A local copy that the stages advance; it reaches the prepared commit only once take_counters
    // has succeeded.
    IdCounters counters;
    // This list and the next three run parallel to the staged edit's detached pieces: index i is
    // the same piece in each.
    std::vector<SplitChildIds> ids;
    std::vector<ChildBody> children;
    std::vector<std::vector<MemberRow>> rows;
    std::vector<std::vector<quarn_protocol::TopologyOp>> child_ops;
    // Sorted and free of duplicates; filled only after the removal, which can add bricks.
    std::vector<BrickCoord> touched;
    // Set by plan_colliders and read by the later stages, so these must not run before it.
    bool per_brick = false;
    std::vector<BrickOccupancy> occupancies;
    std::uint64_t transaction_id = 0;
    // Set only when the split geometry went into a bulk baseline.
    std::optional<std::uint64_t> transfer;
};

using StageResult = std::optional<CommitError>;

// An edit staged against a state that has since changed is answered with the verdict as a stale
// commit, not as a CommitError, so the caller can tell the two apart.
std::optional<StaleCommit> validate_read_tokens(const PipelineView& world, const StagedEdit& staged) {
    const prof::Span validate_span(names::kCommitValidate);
    quarn_jobs::ReadVerdict verdict = world.check_read_token(staged.read_token);
    if (!std::holds_alternative<quarn_jobs::ReadVerdict::Valid>(verdict.value))
        return StaleCommit{std::move(verdict)};
    return std::nullopt;
}

// Records two change stamps: that of the live volume now and the one the edit was staged at. The
// rest is carried over from the staged edit, so the prepared commit can be used without it.
std::unique_ptr<PreparedCommit> start_prepared(const StagedEdit& staged, const BodyRecord& record) {
    auto prepared = std::make_unique<PreparedCommit>();
    prepared->target = staged.target;
    prepared->target_entity = record.entity;
    prepared->read_tokens = staged.read_token;
    prepared->stamp_at_prepare = record.volume.change_stamp();
    prepared->stamp_at_staging = staged.change_stamp;
    prepared->warm_index = staged.warm_index;
    prepared->removed_materials = staged.removed_materials;
    prepared->filled_cells = staged.filled_cells;
    prepared->detached_any = !staged.detached.empty();
    return prepared;
}

// Finds the door again in the live volume before the edit is applied and keeps the panel found for
// the commit. Other kinds of intent pass straight through.
StageResult check_door(CommitWork& work) {
    if (work.staged.payload.kind != kIntentDoor)
        return std::nullopt;
    const auto* door = std::get_if<DoorDescription>(&work.staged.payload.body);
    QUARN_EXPECT(door != nullptr, "a door intent carries its door");
    const auto& c = work.staged.anchor.centre();
    // The anchor counts 256 units per cell. The shift rounds down, so 700 gives cell 2 and -1
    // gives cell -1, where a division would give 0.
    const quarn_voxel::GlobalCell hinge{c[0] >> 8, c[1] >> 8, c[2] >> 8};
    // A door that is no longer there and a swing that is blocked give the same error.
    auto panel = quarn_voxel::query::door_panel_at(work.record->volume, hinge, door->spec());
    if (!panel || !work.world.door_swing_clear(*panel))
        return CommitError{CommitError::DoorSwingOccupied{}};
    work.prepared->door = *panel;
    return std::nullopt;
}

// Checked before any work: the world's own removals of bodies that left it only ever take
// bodies away, even when their replace leaves parts behind.
StageResult check_body_cap(const CommitWork& work) {
    // Reaching the cap exactly is allowed: with two places left, two pieces pass and three do not.
    // An edit that detaches nothing passes even when the world is already full.
    const std::uint64_t loose = work.staged.detached.size();
    const std::uint64_t bodies = work.world.body_count();
    if (loose == 0 || work.staged.request_word_a == kFallenBodyRequestWord || bodies + loose <= kWorldBodyCap)
        return std::nullopt;
    return CommitError{CommitError::TooManyBodies{loose, bodies, kWorldBodyCap}};
}

// Pieces of terrain start from the default motion, since terrain has no body to inherit from.
ParentMotion parent_motion_of(const CommitWork& work) {
    if (work.terrain_target)
        return ParentMotion{};
    const PipelineView& world = work.world;
    const auto body = work.record->body;
    return parent_motion_from(world.origin(), world.region().body_state(body), world.region().body_mass_summary(body),
                              world.region().body_collider_offset(body));
}

/// Ids come from local copies of the counters; the world keeps its values until publication.
StageResult allocate_child_ids(CommitWork& work) {
    // Each piece takes one entity id and one volume id. With the counters at entity 10 and volume
    // 20, two pieces get (volume 20, entity 10) and (21, 11), leaving 12 and 22. A failure part
    // way through uses up nothing in the world.
    work.counters = work.world.ids();
    IdCounters& counters = work.counters;
    for (std::size_t i = 0; i < work.staged.detached.size(); ++i) {
        if (auto error = id_error(counters.next_entity_id))
            return *error;
        if (auto error = id_error(counters.next_volume_id))
            return *error;
        // The entity id is unwrapped without a test because id_error has just refused 0 and the
        // maximum.
        work.ids.push_back({quarn_core::VolumeId{counters.next_volume_id}, *EntityId::create(counters.next_entity_id)});
        ++counters.next_entity_id;
        ++counters.next_volume_id;
    }
    return std::nullopt;
}

// Collects the bricks that the edit or the removal would write and of which only digests are
// retained. If there are any, preparation stops with the whole list, so that one answer names all
// of them and not just the first.
StageResult check_evicted_geometry(const CommitWork& work) {
    const quarn_voxel::RetainedDigests& retained = *work.retained;
    if (retained.empty())
        return std::nullopt;
    std::vector<BrickCoord> evicted;
    const auto note = [&](BrickCoord coord) {
        // Neighbouring cells of a run mostly share a brick, so repeats are dropped as they come
        // and the list stays short.
        if (retained.contains(coord) && std::find(evicted.begin(), evicted.end(), coord) == evicted.end())
            evicted.push_back(coord);
    };
    for (const quarn_voxel::BrickEdit& entry : work.staged.outcome.entries)
        note(entry.coord);
    for (const quarn_structure::SplitPiece& piece : work.staged.detached)
        for (const quarn_structure::SplitRun& run : piece.runs)
            for (std::int64_t x = run.x_first; x <= run.x_last; ++x)
                note(quarn_voxel::GlobalCell{x, run.y, run.z}.split().brick);
    if (evicted.empty())
        return std::nullopt;
    sort_bricks(evicted);
    return CommitError{CommitError::NeedsEvictedGeometry{work.target, std::move(evicted)}};
}

StageResult edit_candidate(CommitWork& work) {
    const prof::Span span(names::kCommitCandidateEdit);
    PreparedCommit& prepared = *work.prepared;
    // Works on a copy of the live volume: a failure in this or a later stage simply drops it. From
    // here on the stages read the edited cells from the candidate, not from the record.
    prepared.candidate = work.record->volume;
    // With parts to remove, the removal writes the edited bricks again at once and hashes
    // what lasts; hashing them here too would be lost work.
    auto applied = prepared.candidate.apply_edit_plan(
        work.staged.plan, prepared.detached_any ? quarn_voxel::EditHashes::None : quarn_voxel::EditHashes::OldAndNew);
    if (!applied)
        return CommitError{CommitError::ApplyLive{applied.error()}};
    return std::nullopt;
}

// Has to run between the edit and the removal: the pieces must show the edit's effect, and their
// cells must still be solid to be copied.
StageResult build_children(CommitWork& work) {
    const prof::Span span(names::kCommitChildren);
    const quarn_voxel::Volume& candidate = work.prepared->candidate;
    for (std::size_t i = 0; i < work.staged.detached.size(); ++i) {
        auto child = build_child_body(candidate, work.staged.detached[i], work.ids[i].volume, work.ids[i].entity,
                                      work.motion, work.world.materials());
        if (!child)
            return child.error();
        work.rows.push_back(member_rows(work.staged.detached[i]));
        // The geometry ops are also made now, while the candidate they are given still holds the
        // piece's materials.
        work.child_ops.push_back(split_geometry_ops(work.ids[i].volume, work.rows.back(), candidate));
        work.children.push_back(std::move(*child));
    }
    // Comes after the loop because the impulse is shared out over the total mass of all children.
    apply_split_impulse(work.children, work.staged.impulse);
    return std::nullopt;
}

// Clears the cells of every piece from the candidate, so that no cell belongs to both the parent
// and a child.
StageResult remove_detached(CommitWork& work) {
    const prof::Span span(names::kCommitRemoveDetached);
    PreparedCommit& prepared = *work.prepared;
    if (!prepared.detached_any)
        return std::nullopt;
    quarn_voxel::EditPlan removal(work.target);
    for (const quarn_structure::SplitPiece& piece : work.staged.detached)
        for (const quarn_structure::SplitRun& run : piece.runs)
            for (std::int64_t x = run.x_first; x <= run.x_last; ++x)
                removal.push(quarn_voxel::GlobalCell{x, run.y, run.z}, quarn_voxel::kAir);
    auto removed = prepared.candidate.apply_edit_plan(removal, quarn_voxel::EditHashes::NewOnly);
    if (!removed)
        return CommitError{CommitError::ApplyLive{removed.error()}};
    // Kept because the removal has its own list of changed bricks, which touched_bricks merges
    // with that of the edit.
    prepared.removal_outcome = std::move(*removed);
    return std::nullopt;
}

/// The staged edit's bricks and the removal's, sorted and without duplicates.
std::vector<BrickCoord> touched_bricks(const StagedEdit& staged, const PreparedCommit& prepared) {
    // The two lists can differ: cutting the foot of a pillar edits one brick, while removing the
    // loosened pillar clears cells in the bricks above it.
    std::vector<BrickCoord> touched;
    for (const quarn_voxel::BrickEdit& entry : staged.outcome.entries)
        touched.push_back(entry.coord);
    if (prepared.removal_outcome)
        for (const quarn_voxel::BrickEdit& entry : prepared.removal_outcome->entries)
            touched.push_back(entry.coord);
    sort_bricks(touched);
    return touched;
}

/// A body, or the terrain with one collider: the whole candidate's grid, with the body's mass or
/// the terrain rebased to the physics origin; nothing when no solid cell is left.
StageResult plan_whole_collider(CommitWork& work) {
    const PipelineView& world = work.world;
    PreparedCommit& prepared = *work.prepared;
    // The result has two layers: an empty optional means that no solid cell is left, a filled one
    // holds either the grid or an error.
    auto extracted = quarn_physics::OccupancyGrid::extract_solid_bounds(prepared.candidate);
    if (extracted && !*extracted) {
        const quarn_physics::OccupancyError& error = extracted->error();
        // A grid of the whole volume needs every brick, so all retained ones are asked for, not
        // just those touched. With none retained, a reload would not help and the occupancy error
        // is returned.
        if (std::holds_alternative<quarn_physics::OccupancyError::NotResident>(error.value) && !work.retained->empty()) {
            std::vector<BrickCoord> all;
            for (const auto& entry : work.retained->sorted_entries())
                all.push_back(entry.first);
            return CommitError{CommitError::NeedsEvictedGeometry{work.target, std::move(all)}};
        }
        return CommitError{CommitError::Occupancy{error}};
    }
    // No plan is stored here; for a target without per-brick colliders, spawn_children takes that
    // as a lost collider and leaves the parent out of the motion snapshots.
    if (!extracted)
        return std::nullopt;
    // Takes the extracted grid without consuming it, because a body's mass is measured from that
    // same grid further down. The plan carries a grid and a resolution of its own.
    auto plan = World::plan_body_collider(**extracted);
    if (!plan)
        return CommitError{CommitError::NoExactCollider{plan.error()}};
    WholeColliderPlan whole{std::move(plan->grid), plan->mode, plan->resolution, std::nullopt};
    if (work.terrain_target) {
        // Only terrain is shifted to the physics origin; a body's grid stays in its own frame and
        // is placed by the body's pose.
        auto rebased =
            quarn_physics::OccupancyGrid::rebase_to_origin(std::move(whole.grid), world.origin(), world.terrain_cell_size());
        if (!rebased)
            return CommitError{WorldError{WorldError::OriginUnrepresentable{}}};
        whole.grid = std::move(rebased->grid);
    } else {
        whole.mass = body_mass_properties_for_commit(**extracted, prepared.candidate.cell_size_code() != 0, world);
    }
    prepared.collider_plan = std::move(whole);
    return std::nullopt;
}

/// Per-brick terrain colliders only extract the touched bricks here; their plans are placed
/// after the spawns (plan_terrain_bricks).
StageResult plan_colliders(CommitWork& work) {
    work.per_brick = work.terrain_target && work.world.terrain_bricks().has_value();
    const prof::Span span(names::kCommitColliders);
    if (!work.per_brick)
        return plan_whole_collider(work);
    // Follows the sorted order of `touched`, so the occupancies and the fence list made from them
    // have the same order on every run.
    for (const BrickCoord& coord : work.touched) {
        auto plan = World::extract_brick_occupancy(work.prepared->candidate, coord);
        if (!plan)
            return CommitError{plan.error()};
        work.occupancies.emplace_back(coord, std::move(*plan));
    }
    return std::nullopt;
}

StageResult take_counters(CommitWork& work) {
    // Runs after the collider stage and advances the copy that already includes the children's
    // ids, so the prepared commit receives all the new counter values together. The transaction id
    // may be neither 0 nor the maximum; for the journal sequence only the maximum is refused.
    IdCounters& counters = work.counters;
    if (auto error = id_error(counters.next_transaction_id))
        return *error;
    if (counters.next_journal_seq == std::numeric_limits<std::uint64_t>::max())
        return CommitError{CommitError::Ids{quarn_core::IdError::Exhausted}};
    work.transaction_id = counters.next_transaction_id;
    work.prepared->journal_seq = quarn_core::JournalSeq{counters.next_journal_seq};
    ++counters.next_transaction_id;
    ++counters.next_journal_seq;
    work.prepared->counters = counters;
    return std::nullopt;
}

void fill_transaction_header(CommitWork& work, std::uint64_t tick, std::uint64_t commit_counter) {
    PreparedCommit& prepared = *work.prepared;
    quarn_protocol::TopologyTransaction& tx = prepared.transaction;
    tx.id = work.transaction_id;
    tx.tick = tick;
    tx.seq = commit_counter;
    tx.aux = 1;
    // `before` takes the old revisions recorded at staging, while `after` reads the candidate,
    // whose revisions already include the removal of the pieces.
    for (const quarn_voxel::BrickEdit& entry : work.staged.outcome.entries)
        tx.before.push_back({work.target, entry.coord, entry.old_revision});
    for (const BrickCoord& coord : work.touched) {
        auto found = prepared.candidate.brick_revision(coord);
        // A brick whose revision cannot be read is listed with the default revision instead of
        // being left out.
        quarn_voxel::Revision revision{};
        if (found && *found)
            revision = **found;
        tx.after.push_back({work.target, coord, revision});
    }
}

// The target's digest comes first, then those of the children in piece order. It is taken from the
// candidate after the removal, so it describes the parent without its pieces. A target without an
// entity passes none.
void hash_results(CommitWork& work) {
    const prof::Span span(names::kCommitResultHashes);
    quarn_protocol::TopologyTransaction& tx = work.prepared->transaction;
    const auto& entity = work.record->entity;
    auto digest = work.world.locked_topology_digest(
        work.prepared->candidate, entity ? std::optional<std::uint64_t>(entity->value()) : std::nullopt);
    QUARN_EXPECT(digest.has_value(), "logical candidate volume: digest invariant holds");
    tx.result_hashes.push_back({work.target, *digest});
    for (const ChildBody& child : work.children)
        tx.result_hashes.push_back(
            {child.volume_id, quarn_protocol::topology_digest_unchecked(child.volume, child.entity.value())});
}

// A carve or fill is sent as its brush, which has the same size however many cells it changes; a
// carve uses material 0. A door is listed cell by cell, and any other kind as runs of its planned
// writes.
std::vector<quarn_protocol::TopologyOp> intent_ops(quarn_core::VolumeId target, const StagedEdit& staged) {
    switch (staged.payload.kind) {
    case kIntentCarve:
    case kIntentFill:
        return {{quarn_protocol::TopologyOp::Brush{
            target, staged.anchor.centre(), staged.anchor.radius(),
            staged.payload.kind == kIntentFill ? staged.payload.material : quarn_voxel::MaterialId{0}}}};
    case kIntentDoor:
        return door_cell_ops(target, staged.plan);
    default:
        return replace_cell_runs(target, staged.plan.writes);
    }
}

/// The edit's own ops, then each child's split op and geometry, then the parent's clearing runs.
/// Answers how many of the ops are the edit's own.
std::size_t build_ops(CommitWork& work) {
    std::vector<quarn_protocol::TopologyOp> ops = intent_ops(work.target, work.staged);
    // Taken before the split ops are appended, because fit_split_geometry uses it to find the
    // edit's own ops again.
    const std::size_t edit_op_count = ops.size();
    for (std::size_t i = 0; i < work.children.size(); ++i) {
        ops.push_back({quarn_protocol::TopologyOp::SplitChild{work.target, work.ids[i].volume,
                                                              work.ids[i].entity.value()}});
        // Moves the ops out of `child_ops`, which is of no further use afterwards; the rows stay
        // intact for the clearing runs below.
        ops.insert(ops.end(), std::make_move_iterator(work.child_ops[i].begin()),
                   std::make_move_iterator(work.child_ops[i].end()));
    }
    if (work.prepared->detached_any) {
        auto clear = split_removal_ops(work.target, work.rows);
        ops.insert(ops.end(), std::make_move_iterator(clear.begin()), std::make_move_iterator(clear.end()));
    }
    work.prepared->transaction.ops = std::move(ops);
    return edit_op_count;
}

/// At most two fallback calls: the first may inline the split geometry, the retry forces the bulk
/// path, which ends the loop.
StageResult fit_split_geometry(CommitWork& work, std::size_t edit_op_count, std::uint64_t tick,
                               TickTransferIds& transfers) {
    PreparedCommit& prepared = *work.prepared;
    quarn_protocol::TopologyTransaction& tx = prepared.transaction;
    // The split blobs stand for the children's runs and the clearing runs, so the fallback
    // starts again from the edit's own ops (the list's first ones); appended to the full list
    // it could only grow it. Built only when the record does not fit: most commits never take
    // the fallback.
    std::vector<quarn_protocol::TopologyOp> edit_ops;
    std::vector<quarn_voxel::Volume> child_volumes;
    bool retry = false;
    // Stops as soon as the record fits or a baseline has been made. A transaction that fits from
    // the start skips the loop and copies no child volume.
    while (!fits_control_record(tx) && !prepared.split_baseline) {
        if (!retry) {
            // Copied on the first pass only and before tx.ops is replaced below; the second pass
            // starts from the same copy.
            edit_ops.assign(tx.ops.begin(), tx.ops.begin() + static_cast<std::ptrdiff_t>(edit_op_count));
            for (const ChildBody& child : work.children)
                child_volumes.push_back(child.volume);
        }
        const SplitGeometryInput input{work.target, &prepared.candidate,
                                       work.record->entity ? work.record->entity->value() : 0,
                                       work.touched, work.ids, child_volumes, prepared.detached_any, tick, retry};
        auto geometry = build_split_geometry_ops(input, edit_ops, transfers);
        if (!geometry)
            return geometry.error();
        tx.ops = std::move(geometry->ops);
        if (geometry->baseline) {
            // The baseline and its transfer id are kept together, since attach_bulk_baseline needs
            // both.
            prepared.split_baseline = std::move(geometry->baseline);
            work.transfer = geometry->transfer;
        }
        retry = true;
    }
    return std::nullopt;
}

StageResult attach_bulk_baseline(CommitWork& work) {
    PreparedCommit& prepared = *work.prepared;
    if (!prepared.split_baseline)
        return std::nullopt;
    QUARN_EXPECT(work.transfer.has_value(), "bulk geometry owns a reserved ID");
    quarn_protocol::AttachmentSet set;
    set.schema = kBulkBaselineSchema;
    set.transaction = work.transaction_id;
    set.attachments.push_back({*prepared.split_baseline, *work.transfer});
    // Encoded only to find out whether it can be: the bytes are dropped and the set itself is
    // stored. A set that does not encode thus fails here, during preparation.
    if (auto encoded = quarn_protocol::encode_attachment_set(set, prepared.transaction); !encoded)
        return CommitError{CommitError::Attachments{encoded.error()}};
    prepared.attachments = std::move(set);
    return std::nullopt;
}

// Builds the full list of ops, shrinks it if it is too large, then checks size and validity. The
// baseline is attached last, as its encoding is checked against the finished transaction.
StageResult encode_transaction(CommitWork& work, std::uint64_t tick, TickTransferIds& transfers) {
    const prof::Span span(names::kCommitEncoding);
    const std::size_t edit_op_count = build_ops(work);
    if (auto error = fit_split_geometry(work, edit_op_count, tick, transfers))
        return error;
    const quarn_protocol::TopologyTransaction& tx = work.prepared->transaction;
    // The fallback can end with a baseline and still not fit, for instance when the edit's own ops
    // are too many, so the size is tested again.
    if (!fits_control_record(tx))
        return CommitError{CommitError::Unencodable{
            SplitGeometryError{SplitGeometryError::TooLarge{encoded_record_size(tx), work.target.value, kControlRecordCap}}}};
    if (auto valid = tx.validate(); !valid)
        return CommitError{CommitError::InvalidTransaction{valid.error()}};
    return attach_bulk_baseline(work);
}

StageResult spawn_children(CommitWork& work, std::uint64_t tick) {
    PreparedCommit& prepared = *work.prepared;
    // With per-brick colliders the plan is still empty at this point, because plan_terrain_bricks
    // fills it later; without the second condition that would be read as a lost collider.
    const bool lost_collider = std::holds_alternative<std::monostate>(prepared.collider_plan) && !work.per_brick;
    prepared.motion_snapshots =
        build_motion_snapshots(work.world, work.terrain_target, lost_collider, work.record->entity,
                               prepared.candidate.next_revision(), work.children, tick, prepared.journal_seq);
    // Moves every child out of `work.children`, so the hashes, ops and snapshots that read the
    // children have to be finished by now.
    for (ChildBody& child : work.children) {
        auto spawn = to_child_spawn(std::move(child), work.world.origin());
        if (!spawn)
            return spawn.error();
        prepared.children.push_back(std::move(*spawn));
    }
    return std::nullopt;
}

/// Answers the bricks the plans cover, for the fence.
std::expected<std::vector<BrickCoord>, CommitError> plan_terrain_bricks(CommitWork& work) {
    std::vector<BrickCoord> fenced;
    if (!work.per_brick)
        return fenced;
    // The coordinates are copied first, because the next call takes the occupancies away.
    for (const BrickOccupancy& occupancy : work.occupancies)
        fenced.push_back(occupancy.first);
    auto updates = work.world.prepare_brick_colliders(work.prepared->candidate, std::move(work.occupancies));
    if (!updates)
        return std::unexpected(CommitError{updates.error()});
    work.prepared->collider_plan = BrickColliderPlans{std::move(*updates)};
    return fenced;
}

// The fence covers the target and, for per-brick terrain, the bricks that get new colliders;
// otherwise the brick list is empty.
StageResult capture_fence(CommitWork& work, const std::vector<BrickCoord>& fenced, quarn_core::JournalSeq high_water) {
    auto fence = work.world.capture_body_fence(work.target, fenced, high_water.value);
    if (!fence)
        return CommitError{CommitError::FenceCapture{fence.error()}};
    work.prepared->fence = std::move(*fence);
    return std::nullopt;
}

} // namespace

// Runs the stages in a fixed order and returns the first failure, dropping what was built so far.
// The world is read through a const view and ids come from copied counters; `transfers` is the one
// argument that the stages can change. The result is a stale verdict, an error or the finished
// preparation.
PrepareResult prepare_commit(const PipelineView& world, const StagedEdit& staged, quarn_core::JournalSeq high_water,
                             std::uint64_t tick, std::uint64_t commit_counter, TickTransferIds& transfers) {
    const prof::Span prepare_span(names::kCommitPrepare);
    if (auto stale = validate_read_tokens(world, staged))
        return std::move(*stale);
    CommitWork work(world, staged);
    work.terrain_target = work.target == world.terrain().volume_id;
    work.record = world.volume(work.target);
    // Has to come before start_prepared, which takes the record by reference.
    if (work.record == nullptr)
        return CommitError{CommitError::TargetMissing{work.target}};
    work.prepared = start_prepared(staged, *work.record);
    if (auto error = check_door(work))
        return std::move(*error);
    if (auto error = check_body_cap(work))
        return std::move(*error);
    // Needed by build_children, which passes this motion on to every piece.
    work.motion = parent_motion_of(work);
    if (auto error = allocate_child_ids(work))
        return std::move(*error);
    work.retained = &world.retained_digests(work.target);
    // Precedes the edit, so that a commit waiting for evicted bricks is turned back before the
    // volume is copied.
    if (auto error = check_evicted_geometry(work))
        return std::move(*error);
    if (auto error = edit_candidate(work))
        return std::move(*error);
    if (auto error = build_children(work))
        return std::move(*error);
    if (auto error = remove_detached(work))
        return std::move(*error);
    // Waits for the removal, whose bricks need new colliders and revisions too. The collider stage
    // after it therefore sees only the cells that stay with the parent.
    work.touched = touched_bricks(staged, *work.prepared);
    if (auto error = plan_colliders(work))
        return std::move(*error);
    if (auto error = take_counters(work))
        return std::move(*error);
    fill_transaction_header(work, tick, commit_counter);
    hash_results(work);
    if (auto error = encode_transaction(work, tick, transfers))
        return std::move(*error);
    if (auto error = spawn_children(work, tick))
        return std::move(*error);
    // Placed after the spawns, which still rely on the per-brick plan being handled separately;
    // its list of bricks feeds the fence.
    auto fenced = plan_terrain_bricks(work);
    if (!fenced)
        return std::move(fenced.error());
    if (auto error = capture_fence(work, *fenced, high_water))
        return std::move(*error);
    return std::move(work.prepared);
}

} // namespace quarn_sim
