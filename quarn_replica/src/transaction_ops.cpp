/*
 * Applies the topology ops of a transaction to a volume map and provides helpers that inspect ops
 * and volumes. Ops run in list order: cell runs gather in a CellReplay, which is flushed before an
 * op of another kind, so splits and patches see the result of earlier runs. Splits pass an
 * ownership check that also knows the children made earlier in the same call. RecentCellEdits
 * compares runs with the cells they are about to replace, so it must run before the ops are
 * applied; CellChangeQueue takes its result and hands changes out in batches.
 */
#include "quarn_replica/transaction_ops.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include <quarn_voxel/cell_replay.hpp>

#include "quarn_replica/staged_baseline.hpp"

namespace quarn_replica {

namespace {

using quarn_protocol::BaselineVolume;
using quarn_protocol::TopologyOp;

using Result = std::expected<void, TransactionOpsError>;
using OpsError = TransactionOpsError;

std::unexpected<TransactionOpsError> ops_fail(auto error) { return std::unexpected(TransactionOpsError{std::move(error)}); }

// Lifts a replay error into the error type of this module, so replay steps and the checks here can
// share one result variable.
Result replayed(std::expected<void, quarn_voxel::CellReplayError> step) {
    if (!step)
        return ops_fail(OpsError::Replay{step.error()});
    return {};
}

// A split may only create or replace a child of its own body: never the terrain, never a volume
// another body owns, never an unowned child, and never a second volume for a body that owns one.
Result check_split_target(VolumeId child, std::uint64_t body, const CreatedPairs& created, const OpsContext& context) {
    if (body == 0)
        return ops_fail(OpsError::SplitNoBody{child});
    if (child == context.terrain_volume)
        return ops_fail(OpsError::SplitTerrain{child});
    // Pairs in created are read after the context and override it, because they describe splits of
    // the running transaction. If several pairs match, the last one counts.
    std::optional<std::uint64_t> owner;
    if (context.volume_owners)
        if (const auto it = context.volume_owners->find(child); it != context.volume_owners->end())
            owner = it->second;
    for (const auto& [volume, created_body] : created)
        if (volume == child)
            owner = created_body;
    // An entry with owner 0 is refused as well, since body is not 0 here. A child without any
    // entry is new and passes.
    if (owner && *owner != body)
        return ops_fail(OpsError::SplitOtherOwner{child, *owner});
    std::optional<VolumeId> owned;
    if (context.body_volumes)
        if (const auto it = context.body_volumes->find(body); it != context.body_volumes->end())
            owned = it->second;
    for (const auto& [volume, created_body] : created)
        if (created_body == body)
            owned = volume;
    // If body 7 owns volume 12, a split into 12 replaces that volume, while a split into 13 is
    // refused.
    if (owned && *owned != child)
        return ops_fail(OpsError::SplitTwoVolumes{body});
    return {};
}

// Builds the whole child first and touches the map and the list at the end, so a bad record leaves
// both unchanged. An existing child is replaced as a whole, not merged with the new bricks.
Result apply_split_baseline(VolumeMap& volumes, CreatedPairs& created, VolumeId child, std::uint64_t body,
                            const BaselineVolume& source, quarn_voxel::DenseCells& scratch) {
    // The baseline carries a volume id of its own, which must agree with the child the op names,
    // as the ownership check was made for that child.
    if (source.volume_id != child.value)
        return ops_fail(OpsError::SplitVolumeMismatch{source.volume_id, child});
    if (source.cell_size_code > 1)
        return ops_fail(OpsError::SplitCellSize{source.cell_size_code});
    std::optional<quarn_voxel::VolumeBounds> bounds;
    if (source.bounds) {
        const auto& [lo, hi] = *source.bounds;
        if (hi.x < lo.x || hi.y < lo.y || hi.z < lo.z)
            return ops_fail(OpsError::SplitInvertedBounds{});
        bounds = quarn_voxel::VolumeBounds{lo, hi};
    }
    Volume volume(VolumeId{source.volume_id}, bounds, source.cell_size_code);
    for (const auto& record : source.bricks) {
        auto brick = baseline_brick_to_brick(record, scratch);
        if (!brick)
            return ops_fail(OpsError::Brick{std::move(brick.error())});
        if (auto inserted = volume.insert_brick(record.coord, std::move(*brick)); !inserted)
            return ops_fail(OpsError::SplitInsert{inserted.error()});
    }
    // Makes the new owner visible to check_split_target for later ops in the list. Splitting into
    // the same child twice appends a second, equal pair.
    created.emplace_back(child, body);
    volumes.insert_or_assign(child, std::move(volume));
    return {};
}

// Writes bricks into an existing volume in place, so those inserted before a failing record stay.
// With retained null the revision checks are off and every record is inserted, whatever its age.
Result apply_source_patch(VolumeMap& volumes, VolumeId id, const std::vector<quarn_protocol::BaselineBrick>& bricks,
                          const RetainedMap* retained, quarn_voxel::DenseCells& scratch) {
    const auto it = volumes.find(id);
    if (it == volumes.end())
        return ops_fail(OpsError::PatchUnknownVolume{id});
    Volume& volume = it->second;
    const RetainedDigests* digests = nullptr;
    if (retained)
        if (const auto r = retained->find(id); r != retained->end())
            digests = &r->second;
    for (const auto& record : bricks) {
        if (retained) {
            const quarn_voxel::BrickSlot* slot = volume.find_slot(record.coord);
            if (slot && slot->is_loaded()) {
                // Equal revisions count as already present: with the brick at 9, records of 8 and
                // 9 are skipped and 10 goes on to the insert.
                if (slot->brick()->revision().value >= record.revision)
                    continue;
            } else if (digests) {
                // A brick that is not loaded may still be known by its digest, whose revision then
                // decides by the same rule. The digest itself is only read here, not removed.
                if (const auto digest = digests->get(record.coord); digest && digest->revision.value >= record.revision)
                    continue;
            }
        }
        auto brick = baseline_brick_to_brick(record, scratch);
        if (!brick)
            return ops_fail(OpsError::Brick{std::move(brick.error())});
        if (auto inserted = volume.insert_brick(record.coord, std::move(*brick)); !inserted)
            return ops_fail(OpsError::PatchInsert{inserted.error()});
    }
    return {};
}

// Finds the first volume with this id. Null stands for a missing payload and for a missing volume
// alike, and callers report both as BulkMissing. The pointer refers into the payload and lasts no
// longer than it.
const BaselineVolume* payload_volume(const std::vector<BaselineVolume>* payload, VolumeId id) {
    if (!payload)
        return nullptr;
    for (const BaselineVolume& volume : *payload)
        if (volume.volume_id == id.value)
            return &volume;
    return nullptr;
}

// Visitor with one overload for each error kind. std::visit needs a match for every alternative,
// so a new kind without a text here does not compile.
struct OpsText {
    std::string operator()(const OpsError::Replay& e) const { return e.error.message(); }
    std::string operator()(const OpsError::SplitNoBody& e) const {
        return fmt::format("split child volume {} names no body", e.child.value);
    }
    std::string operator()(const OpsError::SplitTerrain& e) const {
        return fmt::format("split child volume {} is the terrain volume", e.child.value);
    }
    std::string operator()(const OpsError::SplitOtherOwner& e) const {
        return fmt::format("split child volume {} belongs to body {}", e.child.value, e.owner);
    }
    std::string operator()(const OpsError::SplitTwoVolumes& e) const {
        return fmt::format("split body {} owns two volumes", e.body);
    }
    std::string operator()(const OpsError::SplitBlob& e) const {
        return fmt::format("split baseline blob for volume {}: {}", e.volume.value, e.error.message());
    }
    std::string operator()(const OpsError::SplitVolumeMismatch& e) const {
        return fmt::format("split baseline volume {} does not match child volume {}", e.baseline_volume, e.child.value);
    }
    std::string operator()(const OpsError::SplitCellSize& e) const {
        return fmt::format("split baseline unknown cell-size code {}", e.code);
    }
    std::string operator()(const OpsError::SplitInvertedBounds&) const { return "split baseline volume has inverted bounds"; }
    std::string operator()(const OpsError::SplitInsert& e) const {
        return "split baseline brick insert failed: " + e.error.message();
    }
    std::string operator()(const OpsError::Brick& e) const { return e.error.message(); }
    std::string operator()(const OpsError::PatchBlob& e) const {
        return fmt::format("source patch baseline blob for volume {}: {}", e.volume.value, e.error.message());
    }
    std::string operator()(const OpsError::PatchUnknownVolume& e) const {
        return fmt::format("source patch targets unknown volume {}", e.volume.value);
    }
    std::string operator()(const OpsError::PatchInsert& e) const {
        return "source patch brick insert failed: " + e.error.message();
    }
    std::string operator()(const OpsError::BulkMissing& e) const {
        return fmt::format("bulk split baseline is missing volume {}", e.volume.value);
    }
};

} // namespace

std::string TransactionOpsError::message() const { return std::visit(OpsText{}, value); }

// The table is indexed by the position of the alternative in the op variant, so its order must
// follow the variant's order. A new kind needs its name at the same position, or the names shift
// or the lookup runs past the end.
const char* op_kind_name(const TopologyOp& op) {
    static constexpr const char* kNames[] = {"brush",          "cells",      "split",     "split-baseline",
                                             "patch-baseline", "split-bulk", "patch-bulk"};
    return kNames[op.value.index()];
}

// Stops at the first error. Nothing here takes back the ops that were applied before it, nor the
// pairs already added to created, so after an error the caller must not treat either as a finished
// result.
std::expected<void, TransactionOpsError> apply_transaction_ops(std::span<const TopologyOp> ops, VolumeMap& volumes,
                                                               CreatedPairs& created, const OpsContext& context) {
    quarn_voxel::CellReplay replay(volumes, context.cell_size_code);
    std::unique_ptr<quarn_voxel::DenseCells> own_scratch;
    // Uses the caller's scratch if there is one. Otherwise a buffer is allocated when the first op
    // needs it and kept for the rest of the call, so a transaction of runs and brushes allocates
    // none here.
    const auto scratch = [&]() -> quarn_voxel::DenseCells& {
        if (context.cell_scratch)
            return *context.cell_scratch;
        if (!own_scratch)
            own_scratch = std::make_unique<quarn_voxel::DenseCells>();
        return *own_scratch;
    };
    for (const TopologyOp& op : ops) {
        Result step;
        // Runs skip the flush below, so neighbouring runs reach the replay as one batch.
        if (const auto* run = std::get_if<TopologyOp::CellRun>(&op.value)) {
            if (auto added = replay.cell_run(run->volume, run->start, run->len, run->material); !added)
                return ops_fail(OpsError::Replay{added.error()});
            continue;
        }
        // The other kinds read or replace volumes directly or start new replay work, so pending
        // runs have to be written first. Otherwise a run listed before a patch could land on top
        // of it.
        if (auto flushed = replay.flush(); !flushed)
            return ops_fail(OpsError::Replay{flushed.error()});

        if (const auto* split = std::get_if<TopologyOp::SplitChild>(&op.value)) {
            step = check_split_target(split->volume, split->entity, created, context);
            if (step) {
                // Recorded at once, so that a later split in this list is checked against this
                // child and its body.
                created.emplace_back(split->volume, split->entity);
                step = replayed(replay.begin_child(split->volume, split->entity));
            }
        } else if (const auto* split = std::get_if<TopologyOp::SplitBaseline>(&op.value)) {
            step = check_split_target(split->volume, split->entity, created, context);
            if (step) {
                // Decoded after the target check, so a refused split costs no decoding.
                auto decoded = quarn_protocol::decode_split_baseline_blob(split->blob);
                if (!decoded)
                    return ops_fail(OpsError::SplitBlob{split->volume, decoded.error()});
                step = apply_split_baseline(volumes, created, split->volume, split->entity, *decoded, scratch());
            }
        } else if (const auto* patch = std::get_if<TopologyOp::SourcePatch>(&op.value)) {
            // Patches have no ownership check; apply_source_patch merely requires that the volume
            // exists, which includes children created by earlier ops of this list.
            auto decoded = quarn_protocol::decode_split_baseline_blob(patch->blob);
            if (!decoded)
                return ops_fail(OpsError::PatchBlob{patch->volume, decoded.error()});
            step = apply_source_patch(volumes, patch->volume, decoded->bricks, context.retained, scratch());
        } else if (const auto* split = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value)) {
            step = check_split_target(split->volume, split->entity, created, context);
            if (step) {
                // Bulk ops carry no blob. Their bricks come from the payload in the context,
                // looked up by volume id, and then take the same path as the inline kinds.
                const BaselineVolume* source = payload_volume(context.bulk_payload, split->volume);
                if (!source)
                    return ops_fail(OpsError::BulkMissing{split->volume});
                step = apply_split_baseline(volumes, created, split->volume, split->entity, *source, scratch());
            }
        } else if (const auto* patch = std::get_if<TopologyOp::BulkSourcePatch>(&op.value)) {
            const BaselineVolume* source = payload_volume(context.bulk_payload, patch->volume);
            if (!source)
                return ops_fail(OpsError::BulkMissing{patch->volume});
            step = apply_source_patch(volumes, patch->volume, source->bricks, context.retained, scratch());
        } else if (const auto* brush = std::get_if<TopologyOp::Brush>(&op.value)) {
            step = replayed(replay.brush(
                brush->volume, {brush->centre[0], brush->centre[1], brush->centre[2], brush->radius}, brush->material));
        }
        if (!step)
            return step;
    }
    // Runs at the end of the list have no later op to flush them, so they are written here, and an
    // error in them becomes the result of the call.
    return replayed(replay.flush());
}

namespace {

// The one place where the helpers below learn which kinds create a child. A new kind of split must
// be added here, or they will treat it as an ordinary op.
std::optional<VolumeId> split_child(const TopologyOp& op) {
    if (const auto* s = std::get_if<TopologyOp::SplitChild>(&op.value))
        return s->volume;
    if (const auto* s = std::get_if<TopologyOp::SplitBaseline>(&op.value))
        return s->volume;
    if (const auto* s = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value))
        return s->volume;
    return std::nullopt;
}

} // namespace

// Keeps splits, patches and the runs that write into a split child, in their original order. For a
// split into volume 5, a run in 5, a run in 1 and a brush, the split and the run in 5 remain.
std::vector<TopologyOp> split_only_ops(std::span<const TopologyOp> ops) {
    std::vector<VolumeId> children;
    // Children are gathered in a pass of their own, so a run is judged correctly wherever its
    // split stands in the list.
    for (const TopologyOp& op : ops)
        if (const auto child = split_child(op))
            children.push_back(*child);
    std::vector<TopologyOp> kept;
    for (const TopologyOp& op : ops) {
        if (std::holds_alternative<TopologyOp::Brush>(op.value))
            continue;
        if (const auto* run = std::get_if<TopologyOp::CellRun>(&op.value);
            run && std::find(children.begin(), children.end(), run->volume) == children.end())
            continue;
        kept.push_back(op);
    }
    return kept;
}

// Compares with the given map alone: a split whose child is already there would replace it and
// does not count as missing.
bool creates_missing_volume(std::span<const TopologyOp> ops, const VolumeMap& volumes) {
    for (const TopologyOp& op : ops)
        if (const auto child = split_child(op); child && !volumes.contains(*child))
            return true;
    return false;
}

std::uint64_t count_solid_cells(const Volume& volume) {
    std::uint64_t total = 0;
    // Slots without a brick add nothing, so the total covers loaded bricks and can be lower than
    // what the whole volume contains.
    for (const auto& [coord, chunk] : volume.chunks())
        for (const auto& [brick_coord, slot] : chunk->bricks)
            if (const quarn_voxel::Brick* brick = slot.brick())
                total += brick->solid_cells();
    return total;
}

// Mean position of the solid cell centres in the volume's own frame. Sums run in cell units and
// are scaled by the cell size at the end: a single solid uniform brick at (1, 0, 0) has its centre
// at (48, 16, 16) cells, which is (12, 4, 4) with cells of 0.25.
std::array<double, 3> solid_centroid(const Volume& volume) {
    constexpr double kEdge = quarn_voxel::kBrickEdge;
    std::array<double, 3> sum{};
    std::uint64_t count = 0;
    for (const auto& [coord, chunk] : volume.chunks())
        for (const auto& [b, slot] : chunk->bricks) {
            const quarn_voxel::Brick* brick = slot.brick();
            if (!brick)
                continue;
            const std::array<double, 3> origin{static_cast<double>(b.x) * kEdge, static_cast<double>(b.y) * kEdge,
                                               static_cast<double>(b.z) * kEdge};
            // A uniform brick is added in one step instead of cell by cell; the result equals that
            // of the loop below, with each cell weighing the same.
            if (const auto material = brick->uniform_material()) {
                if (*material == quarn_voxel::kAir)
                    continue;
                // Every axis runs 0..31 a thousand and twenty-four times: the mean offset is 16.
                const double cells = quarn_voxel::kBrickCells;
                for (int axis = 0; axis < 3; ++axis)
                    sum[axis] += cells * (origin[axis] + 16.0);
                count += quarn_voxel::kBrickCells;
                continue;
            }
            for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i) {
                if (brick->material_at_index(i) == quarn_voxel::kAir)
                    continue;
                const auto local = quarn_voxel::BrickLocalCell::from_index(i);
                // The half moves from the corner of a cell to its centre. Cell 0 of brick x = -1
                // gives -32 + 0 + 0.5 = -31.5.
                sum[0] += origin[0] + local.x + 0.5;
                sum[1] += origin[1] + local.y + 0.5;
                sum[2] += origin[2] + local.z + 0.5;
                ++count;
            }
        }
    // Avoids dividing by zero. An empty volume therefore looks the same as one centred on the
    // origin, so a caller that cares has to count cells first.
    if (count == 0)
        return {0.0, 0.0, 0.0};
    const double cell = volume.cell_size_code() != 0 ? 0.0625 : 0.25;
    const double n = static_cast<double>(count);
    return {sum[0] / n * cell, sum[1] / n * cell, sum[2] / n * cell};
}

// Notes what the terrain runs of a transaction are about to change. Volumes must still be in the
// state before the ops: afterwards the old material would equal the new one and nothing would be
// recorded.
TransactionCellChanges RecentCellEdits::record_transaction(std::span<const TopologyOp> ops, const VolumeMap& volumes,
                                                           VolumeId terrain_volume) {
    TransactionCellChanges recorded;
    // Without terrain nothing is recorded, and splits are not counted either.
    const auto terrain = volumes.find(terrain_volume);
    if (terrain == volumes.end())
        return recorded;
    std::size_t runs = 0;
    bool& split = recorded.terrain_split;
    for (const TopologyOp& op : ops) {
        if (const auto* run = std::get_if<TopologyOp::CellRun>(&op.value)) {
            // Reaching the limit skips further runs but does not end the loop, because a split
            // later in the list must still be noticed.
            if (run->volume != terrain_volume || run->len == 0 || runs >= kRunsPerTransaction)
                continue;
            // Counted before the sample, so runs that turn out to change nothing use up the limit
            // too. This bounds the number of samples for each transaction.
            ++runs;
            // The first cell speaks for the whole run: a run of 20 cells gives at most one entry,
            // and none if its first cell already has the new material.
            const auto sample = terrain->second.sample(run->start);
            if (!sample || sample->is_unavailable())
                continue;
            // Cells that are not solid count as air, so filling an empty cell is recorded as a
            // change from air.
            const MaterialId old_material = sample->is_solid() ? sample->material : quarn_voxel::kAir;
            if (old_material == run->material)
                continue;
            // The history drops its oldest entry to make room. The returned list holds copies, so
            // it keeps changes that later runs push out of the history.
            if (entries.size() >= kCapacity)
                entries.pop_front();
            entries.push_back({run->start, old_material, run->material});
            recorded.changes.push_back(entries.back());
        } else if (const auto* s = std::get_if<TopologyOp::SplitChild>(&op.value)) {
            split = split || s->source == terrain_volume;
        } else if (const auto* s = std::get_if<TopologyOp::SplitBaseline>(&op.value)) {
            split = split || s->source == terrain_volume;
        } else if (const auto* s = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value)) {
            split = split || s->source == terrain_volume;
        }
    }
    // Counts transactions, not splits: three terrain splits in one call add 1. The counter stops
    // at its maximum instead of wrapping to 0.
    if (split && terrain_splits != std::numeric_limits<std::uint32_t>::max())
        ++terrain_splits;
    return recorded;
}

// Adds a transaction's changes in order. When the queue is full, each new change pushes out the
// oldest and is counted in m_dropped, so a reader that falls behind loses old changes, not new
// ones.
void CellChangeQueue::push(const TransactionCellChanges& applied) {
    for (const RecentCellEdit& change : applied.changes) {
        if (m_changes.size() >= kCapacity) {
            m_changes.pop_front();
            ++m_dropped;
        }
        m_changes.push_back(change);
    }
    // Stays set until the next take, even if later transactions have no split.
    m_terrain_split = m_terrain_split || applied.terrain_split;
}

// Copies the waiting changes before clearing, so each change is handed out once. The dropped count
// is not reset here and keeps adding up over several takes.
CellChangeQueue::Taken CellChangeQueue::take() {
    Taken taken{{m_changes.begin(), m_changes.end()}, m_terrain_split};
    m_changes.clear();
    m_terrain_split = false;
    return taken;
}

} // namespace quarn_replica
