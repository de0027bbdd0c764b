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
#include <quarn_sim/commit.hpp>
#include <quarn_sim/intent_payload.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/replication.hpp>
#include <quarn_sim/world.hpp>

namespace quarn_sim {
namespace {

namespace names = prof::names;
using quarn_voxel::BrickCoord;

constexpr std::uint64_t kControlRecordCap = 65536;

bool brick_less(const BrickCoord& a, const BrickCoord& b) {
    return std::tie(a.z, a.y, a.x) < std::tie(b.z, b.y, b.x);
}

void sort_bricks(std::vector<BrickCoord>& bricks) {
    std::sort(bricks.begin(), bricks.end(), brick_less);
    bricks.erase(std::unique(bricks.begin(), bricks.end()), bricks.end());
}

std::optional<CommitError> id_error(std::uint64_t value) {
    if (value == 0)
        return CommitError{CommitError::Ids{quarn_core::IdError::Reserved}};
    if (value == std::numeric_limits<std::uint64_t>::max())
        return CommitError{CommitError::Ids{quarn_core::IdError::Exhausted}};
    return std::nullopt;
}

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

std::uint64_t encoded_record_size(const quarn_protocol::TopologyTransaction& transaction) {
    const auto body = quarn_protocol::encoded_body_size(transaction);
    return body ? *body + 4 : 0;
}

} // namespace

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
    const std::array<double, 3> uv = cross(u, local);
    const std::array<double, 3> uuv = cross(u, uv);
    for (std::size_t i = 0; i < 3; ++i)
        motion.reference[i] = motion.translation[i] + local[i] + 2 * r[3] * uv[i] + 2 * uuv[i];
    return motion;
}

PrepareResult prepare_commit(const World& world, const StagedEdit& staged, quarn_core::JournalSeq high_water,
                             std::uint64_t tick, std::uint64_t commit_counter, TickTransferIds& transfers) {
    const prof::Span prepare_span(names::kCommitPrepare);
    {
        const prof::Span validate_span(names::kCommitValidate);
        quarn_jobs::ReadVerdict verdict = world.check_read_token(staged.read_token);
        if (!std::holds_alternative<quarn_jobs::ReadVerdict::Valid>(verdict.value))
            return StaleCommit{std::move(verdict)};
    }
    const quarn_core::VolumeId target = staged.target;
    const bool terrain_target = target == world.terrain().volume_id;
    const BodyRecord* record = world.volume(target);
    if (record == nullptr)
        return CommitError{CommitError::TargetMissing{target}};

    auto prepared = std::make_unique<PreparedCommit>();
    prepared->target = target;
    prepared->target_entity = record->entity;
    prepared->read_tokens = staged.read_token;
    prepared->stamp_at_prepare = record->volume.change_stamp();
    prepared->stamp_at_staging = staged.change_stamp;
    prepared->warm_index = staged.warm_index;
    prepared->removed_materials = staged.removed_materials;
    prepared->detached_any = !staged.detached.empty();

    if (staged.payload.kind == kIntentDoor) {
        const auto* door = std::get_if<DoorDescription>(&staged.payload.body);
        QUARN_EXPECT(door != nullptr, "a door intent carries its door");
        const auto& c = staged.anchor.centre();
        const quarn_voxel::GlobalCell hinge{c[0] >> 8, c[1] >> 8, c[2] >> 8};
        auto panel = quarn_voxel::query::door_panel_at(record->volume, hinge, door->spec());
        if (!panel || !world.door_swing_clear(*panel))
            return CommitError{CommitError::DoorSwingOccupied{}};
        prepared->door = *panel;
    }

    const ParentMotion motion =
        terrain_target ? ParentMotion{}
                       : parent_motion_from(world.origin(), world.region().body_state(record->body),
                                            world.region().body_mass_summary(record->body),
                                            world.region().body_collider_offset(record->body));

    std::vector<SplitChildIds> ids;
    IdCounters counters = world.ids();
    for (std::size_t i = 0; i < staged.detached.size(); ++i) {
        if (auto error = id_error(counters.next_entity_id))
            return *error;
        if (auto error = id_error(counters.next_volume_id))
            return *error;
        ids.push_back({quarn_core::VolumeId{counters.next_volume_id}, *EntityId::create(counters.next_entity_id)});
        ++counters.next_entity_id;
        ++counters.next_volume_id;
    }

    const quarn_voxel::RetainedDigests& retained = world.retained_digests(target);
    if (!retained.empty()) {
        std::vector<BrickCoord> evicted;
        const auto note = [&](BrickCoord coord) {
            if (retained.contains(coord) && std::find(evicted.begin(), evicted.end(), coord) == evicted.end())
                evicted.push_back(coord);
        };
        for (const quarn_voxel::BrickEdit& entry : staged.outcome.entries)
            note(entry.coord);
        for (const quarn_structure::SplitPiece& piece : staged.detached)
            for (const quarn_structure::SplitRun& run : piece.runs)
                for (std::int64_t x = run.x_first; x <= run.x_last; ++x)
                    note(quarn_voxel::GlobalCell{x, run.y, run.z}.split().brick);
        if (!evicted.empty()) {
            sort_bricks(evicted);
            return CommitError{CommitError::NeedsEvictedGeometry{target, std::move(evicted)}};
        }
    }

    {
        const prof::Span span(names::kCommitCandidateEdit);
        prepared->candidate = record->volume;
        // With parts to remove, the removal writes the edited bricks again at once and hashes
        // what lasts; hashing them here too would be lost work.
        auto applied = prepared->candidate.apply_edit_plan(
            staged.plan, prepared->detached_any ? quarn_voxel::EditHashes::None : quarn_voxel::EditHashes::OldAndNew);
        if (!applied)
            return CommitError{CommitError::ApplyLive{applied.error()}};
    }

    std::vector<ChildBody> children;
    std::vector<std::vector<MemberRow>> rows;
    std::vector<std::vector<quarn_protocol::TopologyOp>> child_ops;
    {
        const prof::Span span(names::kCommitChildren);
        for (std::size_t i = 0; i < staged.detached.size(); ++i) {
            auto child = build_child_body(prepared->candidate, staged.detached[i], ids[i].volume, ids[i].entity,
                                          motion, world.materials());
            if (!child)
                return child.error();
            rows.push_back(member_rows(staged.detached[i]));
            child_ops.push_back(split_geometry_ops(ids[i].volume, rows.back(), prepared->candidate));
            children.push_back(std::move(*child));
        }
        apply_split_impulse(children, staged.impulse);
    }

    {
        const prof::Span span(names::kCommitRemoveDetached);
        if (prepared->detached_any) {
            quarn_voxel::EditPlan removal(target);
            for (const quarn_structure::SplitPiece& piece : staged.detached)
                for (const quarn_structure::SplitRun& run : piece.runs)
                    for (std::int64_t x = run.x_first; x <= run.x_last; ++x)
                        removal.push(quarn_voxel::GlobalCell{x, run.y, run.z}, quarn_voxel::kAir);
            auto removed = prepared->candidate.apply_edit_plan(removal, quarn_voxel::EditHashes::NewOnly);
            if (!removed)
                return CommitError{CommitError::ApplyLive{removed.error()}};
            prepared->removal_outcome = std::move(*removed);
        }
    }

    std::vector<BrickCoord> touched;
    for (const quarn_voxel::BrickEdit& entry : staged.outcome.entries)
        touched.push_back(entry.coord);
    if (prepared->removal_outcome)
        for (const quarn_voxel::BrickEdit& entry : prepared->removal_outcome->entries)
            touched.push_back(entry.coord);
    sort_bricks(touched);

    std::vector<BrickOccupancy> occupancies;
    const bool per_brick = terrain_target && world.terrain_bricks().has_value();
    {
        const prof::Span span(names::kCommitColliders);
        if (per_brick) {
            for (const BrickCoord& coord : touched) {
                auto plan = World::extract_brick_occupancy(prepared->candidate, coord);
                if (!plan)
                    return CommitError{plan.error()};
                occupancies.emplace_back(coord, std::move(*plan));
            }
        } else {
            auto extracted = quarn_physics::OccupancyGrid::extract_solid_bounds(prepared->candidate);
            if (extracted && !*extracted) {
                const quarn_physics::OccupancyError& error = extracted->error();
                if (std::holds_alternative<quarn_physics::OccupancyError::NotResident>(error.value) && !retained.empty()) {
                    std::vector<BrickCoord> all;
                    for (const auto& entry : retained.sorted_entries())
                        all.push_back(entry.first);
                    return CommitError{CommitError::NeedsEvictedGeometry{target, std::move(all)}};
                }
                return CommitError{CommitError::Occupancy{error}};
            }
            if (extracted) {
                auto plan = World::plan_body_collider(**extracted);
                if (!plan)
                    return CommitError{CommitError::NoExactCollider{plan.error()}};
                WholeColliderPlan whole{std::move(plan->grid), plan->mode, plan->resolution, std::nullopt};
                if (terrain_target) {
                    auto rebased = quarn_physics::OccupancyGrid::rebase_to_origin(std::move(whole.grid), world.origin(),
                                                                                 world.terrain_cell_size());
                    if (!rebased)
                        return CommitError{WorldError{WorldError::OriginUnrepresentable{}}};
                    whole.grid = std::move(rebased->grid);
                } else {
                    whole.mass = body_mass_properties_for_commit(**extracted, prepared->candidate.cell_size_code() != 0,
                                                                 world);
                }
                prepared->collider_plan = std::move(whole);
            }
        }
    }

    if (auto error = id_error(counters.next_transaction_id))
        return *error;
    if (counters.next_journal_seq == std::numeric_limits<std::uint64_t>::max())
        return CommitError{CommitError::Ids{quarn_core::IdError::Exhausted}};
    const std::uint64_t transaction_id = counters.next_transaction_id;
    prepared->journal_seq = quarn_core::JournalSeq{counters.next_journal_seq};
    ++counters.next_transaction_id;
    ++counters.next_journal_seq;
    prepared->counters = counters;

    quarn_protocol::TopologyTransaction& tx = prepared->transaction;
    tx.id = transaction_id;
    tx.tick = tick;
    tx.seq = commit_counter;
    tx.aux = 1;
    for (const quarn_voxel::BrickEdit& entry : staged.outcome.entries)
        tx.before.push_back({target, entry.coord, entry.old_revision});
    for (const BrickCoord& coord : touched) {
        auto found = prepared->candidate.brick_revision(coord);
        quarn_voxel::Revision revision{};
        if (found && *found)
            revision = **found;
        tx.after.push_back({target, coord, revision});
    }

    {
        const prof::Span span(names::kCommitResultHashes);
        auto digest = world.locked_topology_digest(prepared->candidate, record->entity
                                                                            ? std::optional<std::uint64_t>(record->entity->value())
                                                                            : std::nullopt);
        QUARN_EXPECT(digest.has_value(), "logical candidate volume: digest invariant holds");
        tx.result_hashes.push_back({target, *digest});
        for (const ChildBody& child : children)
            tx.result_hashes.push_back(
                {child.volume_id, quarn_protocol::topology_digest_unchecked(child.volume, child.entity.value())});
    }

    {
        const prof::Span span(names::kCommitEncoding);
        std::vector<quarn_protocol::TopologyOp> ops;
        switch (staged.payload.kind) {
        case kIntentCarve:
        case kIntentFill:
            ops.push_back({quarn_protocol::TopologyOp::Brush{
                target, staged.anchor.centre(), staged.anchor.radius(),
                staged.payload.kind == kIntentFill ? staged.payload.material : quarn_voxel::MaterialId{0}}});
            break;
        case kIntentDoor:
            ops = door_cell_ops(target, staged.plan);
            break;
        default:
            ops = replace_cell_runs(target, staged.plan.writes);
            break;
        }
        // The split blobs stand for the children's runs and the clearing runs, so the fallback
        // starts again from the edit's own ops (the list's first ones); appended to the full list
        // it could only grow it.
        const std::size_t edit_op_count = ops.size();
        for (std::size_t i = 0; i < children.size(); ++i) {
            ops.push_back({quarn_protocol::TopologyOp::SplitChild{target, ids[i].volume, ids[i].entity.value()}});
            ops.insert(ops.end(), std::make_move_iterator(child_ops[i].begin()),
                       std::make_move_iterator(child_ops[i].end()));
        }
        if (prepared->detached_any) {
            auto clear = split_removal_ops(target, rows);
            ops.insert(ops.end(), std::make_move_iterator(clear.begin()), std::make_move_iterator(clear.end()));
        }
        tx.ops = std::move(ops);
        // Built only when the record does not fit: most commits never take the fallback.
        std::vector<quarn_protocol::TopologyOp> edit_ops;
        std::vector<quarn_voxel::Volume> child_volumes;
        std::optional<std::uint64_t> transfer;
        bool retry = false;
        while (!fits_control_record(tx) && !prepared->split_baseline) {
            if (!retry) {
                edit_ops.assign(tx.ops.begin(), tx.ops.begin() + static_cast<std::ptrdiff_t>(edit_op_count));
                for (const ChildBody& child : children)
                    child_volumes.push_back(child.volume);
            }
            const SplitGeometryInput input{target, &prepared->candidate,
                                           record->entity ? record->entity->value() : 0,
                                           touched, ids, child_volumes, prepared->detached_any, tick, retry};
            auto geometry = build_split_geometry_ops(input, edit_ops, transfers);
            if (!geometry)
                return geometry.error();
            tx.ops = std::move(geometry->ops);
            if (geometry->baseline) {
                prepared->split_baseline = std::move(geometry->baseline);
                transfer = geometry->transfer;
            }
            retry = true;
        }
        if (!fits_control_record(tx))
            return CommitError{CommitError::Unencodable{SplitGeometryError{SplitGeometryError::TooLarge{
                encoded_record_size(tx), target.value, kControlRecordCap}}}};
        if (auto valid = tx.validate(); !valid)
            return CommitError{CommitError::InvalidTransaction{valid.error()}};
        if (prepared->split_baseline) {
            QUARN_EXPECT(transfer.has_value(), "bulk geometry owns a reserved ID");
            quarn_protocol::AttachmentSet set;
            set.schema = kBulkBaselineSchema;
            set.transaction = transaction_id;
            set.attachments.push_back({*prepared->split_baseline, *transfer});
            if (auto encoded = quarn_protocol::encode_attachment_set(set, tx); !encoded)
                return CommitError{CommitError::Attachments{encoded.error()}};
            prepared->attachments = std::move(set);
        }
    }

    const bool lost_collider = std::holds_alternative<std::monostate>(prepared->collider_plan) && !per_brick;
    prepared->motion_snapshots = build_motion_snapshots(world, terrain_target, lost_collider, record->entity,
                                                        prepared->candidate.next_revision(), children, tick,
                                                        prepared->journal_seq);
    for (ChildBody& child : children) {
        auto spawn = to_child_spawn(std::move(child), world.origin());
        if (!spawn)
            return spawn.error();
        prepared->children.push_back(std::move(*spawn));
    }

    std::vector<BrickCoord> fenced;
    if (per_brick) {
        for (const BrickOccupancy& occupancy : occupancies)
            fenced.push_back(occupancy.first);
        auto updates = world.prepare_brick_colliders(prepared->candidate, std::move(occupancies));
        if (!updates)
            return CommitError{updates.error()};
        prepared->collider_plan = BrickColliderPlans{std::move(*updates)};
    }
    auto fence = world.capture_body_fence(target, fenced, high_water.value);
    if (!fence)
        return CommitError{CommitError::FenceCapture{fence.error()}};
    prepared->fence = std::move(*fence);
    return prepared;
}

} // namespace quarn_sim
