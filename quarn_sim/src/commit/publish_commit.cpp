// Publication: the prepared commit checked once more, then applied to the world in one
// sequence that has no recoverable failure, ending with the journal append.

#include <limits>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_sim/commit/commit.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

namespace quarn_sim {
namespace {

namespace names = prof::names;

// Exactly one of three routes runs: brick updates handed to the world one by one, a swap of the
// target body's whole collider, or, for any other plan, a republish by the world. Runs after the
// target record has received its new volume.
void apply_colliders(PipelineWorld& world, PreparedCommit& prepared) {
    if (auto* bricks = std::get_if<BrickColliderPlans>(&prepared.collider_plan)) {
        for (TerrainBrickUpdate& update : bricks->updates)
            world.apply_brick_colliders(std::move(update));
        return;
    }
    if (auto* whole = std::get_if<WholeColliderPlan>(&prepared.collider_plan)) {
        BodyRecord* record = world.volume_mut_by_id(prepared.target);
        QUARN_EXPECT(record != nullptr, "a published target keeps its record");
        world.region().replace_body_collider(record->body, whole->grid, whole->mode);
        // Mass and cell bounds are renewed together, and only when the plan carries a mass;
        // otherwise the record keeps the bounds it had.
        if (whole->mass) {
            // The collider swap keeps a body's old mass override; the carved body weighs what is left.
            world.region().set_body_mass_properties(
                record->body, quarn_physics::MassOverride{whole->mass->mass, whole->mass->centre_of_mass,
                                                          whole->mass->inertia});
            const quarn_voxel::GlobalCell min = whole->grid.origin;
            // Both corners are inclusive, hence the -1: an origin at x = 10 with 4 cells gives 10
            // to 13. The cast comes first so the sum stays in signed 64 bits.
            record->cell_bounds = {min,
                                   {min.x + static_cast<std::int64_t>(whole->grid.dims[0]) - 1,
                                    min.y + static_cast<std::int64_t>(whole->grid.dims[1]) - 1,
                                    min.z + static_cast<std::int64_t>(whole->grid.dims[2]) - 1}};
        }
        // Counted for every whole swap, with or without a new mass.
        ++record->collider_revision;
        record->resolution = whole->resolution;
        return;
    }
    world.publish_body_colliders(prepared.target);
}

// Creates the physics body first, because the record stores the id that add_body returns, then
// moves the child's volume into that record. Body pose and velocities come from the spawn, while
// the record's come from the child, so a change to one source has to be matched in the other.
EntityId spawn_child(PipelineWorld& world, ChildSpawn spawn) {
    ChildBody& child = spawn.body;
    quarn_physics::RegionBodyDesc desc;
    desc.grid = child.grid;
    desc.mass_override = quarn_physics::MassOverride{child.mass_f32, child.centre_of_mass_f32, child.inertia_f32};
    desc.cell_size = spawn.cell_size;
    desc.density = 1.0f;
    desc.translation = spawn.position;
    desc.linear_velocity = spawn.linear_velocity;
    desc.collider_mode = child.collider.mode;
    const BodyId body = world.region().add_body(std::move(desc));
    // The description above carries neither rotation nor angular velocity, so a turned or spinning
    // child gets them from these two calls.
    world.region().set_body_pose(body, spawn.position, spawn.rotation);
    world.region().set_body_velocity(body, spawn.linear_velocity, spawn.angular_velocity);
    BodyRecord record{.volume = std::move(child.volume),
                      .volume_id = child.volume_id,
                      .entity = child.entity,
                      .rotation = child.rotation,
                      .position = child.translation,
                      .collider_revision = 1,
                      .body = body,
                      .cell_bounds = child.cell_bounds,
                      .resolution = child.collider.resolution,
                      .fenced = 1,
                      .suspended = 0,
                      .linear_velocity = {static_cast<float>(child.linear_velocity[0]),
                                          static_cast<float>(child.linear_velocity[1]),
                                          static_cast<float>(child.linear_velocity[2])},
                      .angular_velocity = {static_cast<float>(child.angular_velocity[0]),
                                           static_cast<float>(child.angular_velocity[1]),
                                           static_cast<float>(child.angular_velocity[2])},
                      .sleeping = 0};
    return world.insert_detached_body(std::move(record));
}

} // namespace

// Prepares and publishes in one call. A stale or failed prepare goes back to the caller unchanged,
// and publication is never entered.
PublishResult publish_commit(PipelineWorld world, Journal& journal, const StagedEdit& staged, std::uint64_t tick,
                             std::uint64_t commit_counter, TickTransferIds& transfers) {
    const prof::Span total_span(names::kCommitTotal);
    PrepareResult prepared_result = prepare_commit(world, staged, journal.high_water(), tick, commit_counter, transfers);
    if (auto* stale = std::get_if<StaleCommit>(&prepared_result))
        return std::move(*stale);
    if (auto* error = std::get_if<CommitError>(&prepared_result))
        return std::move(*error);
    return publish_prepared_commit(world, journal, std::move(std::get<std::unique_ptr<PreparedCommit>>(prepared_result)),
                                   tick, commit_counter);
}

// Every refusal comes before the first change to the world, so a returned error leaves nothing
// half applied. Past the checks the function either completes or breaks an expectation. It owns
// the prepared commit and empties it piece by piece, so a commit can be published once.
PublishResult publish_prepared_commit(PipelineWorld world, Journal& journal, std::unique_ptr<PreparedCommit> owned,
                                      std::uint64_t tick, std::uint64_t commit_counter) {
    QUARN_EXPECT(owned != nullptr, "a prepared commit to publish");
    PreparedCommit& prepared = *owned;

    // The plan was computed from state covered by these tokens, and it is dropped if that state
    // has moved since.
    if (!std::holds_alternative<quarn_jobs::ReadVerdict::Valid>(world.check_read_token(prepared.read_tokens).value))
        return CommitError{CommitError::StateChanged{}};
    const quarn_core::JournalSeq high_water = journal.high_water();
    // The high water mark is read afresh, since the journal may have grown since the prepare. With
    // the mark at 8, a commit numbered 8 is refused and one numbered 9 passes.
    if (!world.commit_still_valid(prepared.fence, high_water.value) || prepared.journal_seq <= high_water)
        return CommitError{CommitError::StateChanged{}};
    if (prepared.door && !world.door_swing_clear(*prepared.door))
        return CommitError{CommitError::DoorSwingOccupied{}};

    CommittedEdit committed;
    {
        // The scope closes before the journal append, so this span times the work on the world
        // alone.
        const prof::Span publish_span(names::kCommitPublish);
        // The counters move on before any child is inserted, as the children already carry ids
        // fixed in the plan.
        world.advance_ids(prepared.counters);
        BodyRecord* record = world.volume_mut_by_id(prepared.target);
        QUARN_EXPECT(record != nullptr, "a published target keeps its record");
        // The volume has to be in place before the colliders, because the fallback route hands the
        // world only the target's id.
        record->volume = std::move(prepared.candidate);
        apply_colliders(world, prepared);
        for (ChildSpawn& spawn : prepared.children)
            committed.children.push_back(spawn_child(world, std::move(spawn)));
        // One step covers the whole commit, however many children came off.
        if (prepared.detached_any)
            QUARN_EXPECT(world.advance_topology_epoch().has_value(), "topology epoch exhausted");

        // The warm index is kept only if the volume had the same stamp at staging and at prepare:
        // 5 and 5 keeps it, 5 and 6 drops it. It is filed under the stamp of the volume just
        // published.
        if (prepared.warm_index && prepared.stamp_at_prepare == prepared.stamp_at_staging) {
            // Looked up again, since the earlier pointer was taken before the children were
            // inserted.
            if (const BodyRecord* published = world.volume(prepared.target))
                world.refresh_warm_structure_index(prepared.target, published->volume.change_stamp(),
                                                   std::move(prepared.warm_index), prepared.removal_outcome);
        }
        committed.tick = tick;
        committed.commit_counter = commit_counter;
        // Copied, because the journal entry below takes the original by move.
        committed.transaction = prepared.transaction;
        committed.transaction_id = prepared.transaction.id;
        committed.journal_seq = prepared.journal_seq;
        if (prepared.split_baseline)
            committed.split_baseline = std::make_unique<quarn_protocol::BaselineWorld>(*prepared.split_baseline);
        committed.removed_materials = std::move(prepared.removed_materials);
        committed.filled_cells = prepared.filled_cells;
        committed.detached_any = prepared.detached_any;
    }
    // Comes last because it moves out the transaction that the result has just copied, and because
    // the entry then follows a world that already holds the change.
    journal.append(JournalEntry{std::move(prepared.transaction), std::move(prepared.motion_snapshots),
                                std::move(prepared.attachments), prepared.journal_seq});
    return committed;
}

} // namespace quarn_sim
