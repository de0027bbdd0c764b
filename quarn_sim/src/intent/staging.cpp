/*
 * Works out what an edit would do without applying it to the volume it is given. The payload
 * becomes a plan, a structure index is built or brought up to date, read tokens are gathered, and
 * the plan is applied to a clone whose outcome is fed back into the index. The index then tells
 * which pieces come loose, and the solid counts are balanced around them. Order matters: tokens
 * are taken while the index still describes the state before the edit, and pieces are asked for
 * only after it has absorbed the outcome. The two job functions differ in how they obtain a warm
 * index.
 */
#include <quarn_sim/intent/staging.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_sim {
namespace {

using quarn_structure::StructureIndex;
using quarn_voxel::BrickCoord;

std::unexpected<EditError> fail(EditError::Value value) { return std::unexpected(EditError{std::move(value)}); }

// The list stays empty where the caller of this helper cannot say which bricks are concerned.
std::unexpected<EditError> needs_evicted(std::vector<BrickCoord> bricks = {}) {
    return fail(EditError::NeedsEvictedGeometry{std::move(bricks)});
}

// unique only drops adjacent repeats, so the sort must come first; the result has one fixed order
// whatever order the bricks were found in.
void sort_canonical(std::vector<BrickCoord>& bricks) {
    std::sort(bricks.begin(), bricks.end(), quarn_voxel::CanonicalLess{});
    bricks.erase(std::unique(bricks.begin(), bricks.end()), bricks.end());
}

std::expected<StructureIndex, quarn_structure::ScanStop> scan_fresh(const StagingRequest& request,
                                                                   const quarn_structure::CancelFlag& cancel) {
    const auto support_row = static_cast<std::int64_t>(request.scan.scan_setting);
    // The order matters: stage_edit reads the stamps back by position when it builds the token
    // tag.
    const quarn_structure::Stamps stamps{request.scan.world_stamp, request.scan.topology_epoch};
    if (request.observer)
        return StructureIndex::build(request.volume, support_row, false, stamps, cancel, *request.observer);
    return StructureIndex::build_uncached(request.volume, support_row, false, stamps, cancel);
}

// The bricks that the retained digests hold among those of the plan and of the detached cells,
// and their face neighbours.
std::vector<BrickCoord> evicted_neighbourhood(const quarn_voxel::RetainedDigests& retained,
                                              std::span<const BrickCoord> touched,
                                              std::span<const quarn_structure::SplitPiece> detached) {
    static constexpr std::array<std::array<std::int64_t, 3>, 7> kOffsets{
        {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    std::vector<BrickCoord> found;
    // The same brick may be found from several neighbours; the repeats are removed once at the
    // end.
    const auto probe = [&](BrickCoord brick) {
        for (const auto& d : kOffsets) {
            const BrickCoord near{brick.x + d[0], brick.y + d[1], brick.z + d[2]};
            if (retained.contains(near))
                found.push_back(near);
        }
    };
    for (const BrickCoord& brick : touched)
        probe(brick);
    for (const quarn_structure::SplitPiece& piece : detached)
        for (const quarn_structure::SplitRun& run : piece.runs) {
            // Cells of one run share their brick within a stretch of 32 along x.
            std::optional<BrickCoord> last;
            // Both ends of a run are inclusive. A run from x = 30 to 70 has 41 cells but probes
            // only three bricks, for 30 to 31, 32 to 63 and 64 to 70.
            for (std::int64_t x = run.x_first; x <= run.x_last; ++x) {
                const BrickCoord brick = quarn_voxel::GlobalCell{x, run.y, run.z}.split().brick;
                if (last && *last == brick)
                    continue;
                last = brick;
                probe(brick);
            }
        }
    sort_canonical(found);
    return found;
}

} // namespace

std::vector<BrickCoord> touched_bricks(const quarn_voxel::EditPlan& plan) {
    std::vector<BrickCoord> bricks;
    bricks.reserve(plan.writes.size());
    for (const quarn_voxel::CellWrite& write : plan.writes) {
        const BrickCoord brick = write.cell.split().brick;
        // Comparing with the last entry drops runs of writes to one brick cheaply; a brick that
        // comes back later is caught by sort_canonical.
        if (bricks.empty() || bricks.back() != brick)
            bricks.push_back(brick);
    }
    sort_canonical(bricks);
    return bricks;
}

// A brick that is out of bounds, missing or failed counts as 0. When an edit creates a brick, its
// whole solid count therefore shows up as a gain in the before and after difference.
std::uint64_t brick_solid_cells(const quarn_voxel::Volume& volume, BrickCoord coord) {
    if (volume.bounds() && !volume.bounds()->contains(coord))
        return 0;
    const quarn_voxel::BrickSlot* slot = volume.find_slot(coord);
    if (slot == nullptr || slot->brick() == nullptr)
        return 0;
    return slot->brick()->solid_cells();
}

// Splits off all components but one. Fewer than two components means nothing comes loose, so the
// result is empty.
std::vector<quarn_structure::SplitPiece> keep_largest_component(const StructureIndex& index) {
    const auto& components = index.components();
    if (components.size() < 2)
        return {};
    std::size_t keep = 0;
    for (std::size_t i = 1; i < components.size(); ++i) {
        const auto& best = components[keep];
        const auto& c = components[i];
        // On equal size the lower id wins, so the choice does not hang on list order. Cells 5, 9,
        // 9 with ids 1, 4, 2 keep the third: 9 beats 5, then id 2 beats id 4.
        if (c.cells > best.cells || (c.cells == best.cells && c.id <= best.id))
            keep = i;
    }
    std::vector<quarn_structure::SplitPiece> detached;
    detached.reserve(components.size() - 1);
    for (std::size_t i = 0; i < components.size(); ++i)
        if (i != keep)
            detached.push_back(index.split_component(components[i]));
    return detached;
}

StagingResult stage_edit(StagingRequest request, std::optional<StructureIndex> supplied) {
    const prof::Span total("stage.total");
    // This is an alias of request.volume, not a second volume. It is read until the end, so the
    // volume must stay in the request even though the payload is moved out earlier.
    const quarn_voxel::Volume& copy = request.volume;

    // Plan.
    auto resolved = resolve_payload(request.payload, request.anchor, copy);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    quarn_voxel::EditPlan plan = std::move(*resolved);
    // Past this point the plan has at least one write.
    if (plan.writes.empty())
        return fail(EditError::NoCoveredCell{});

    // Tallied from the volume before the edit, since afterwards the old materials are gone. Other
    // payload kinds leave the map empty and the count at 0.
    std::map<quarn_voxel::MaterialId, std::uint64_t> removed;
    std::uint64_t filled = 0;
    if (request.payload.kind == kIntentCarve || request.payload.kind == kIntentFill) {
        const bool carve = request.payload.kind == kIntentCarve;
        for (const quarn_voxel::CellWrite& write : plan.writes) {
            const auto sample = copy.sample(write.cell);
            if (!sample)
                return fail(EditError::BrickOutsideBounds{write.cell.split().brick});
            // Only cells that really change count: filling 10 cells of which 4 are already solid
            // gives 6, and carving through air adds nothing.
            if (carve && sample->is_solid())
                ++removed[sample->material];
            else if (!carve && !sample->is_solid() && write.material != quarn_voxel::kAir)
                ++filled;
        }
    }

    const auto cancel = quarn_structure::CancelFlag::create();
    std::optional<StructureIndex> index;
    {
        const prof::Span span("stage.structure_index_build");
        if (!supplied) {
            auto built = scan_fresh(request, cancel);
            if (!built)
                return fail(EditError::StructureInterrupted{built.error()});
            index = std::move(*built);
        } else {
            index = std::move(*supplied);
            // A supplied index may lag behind the volume by one outcome, which is applied here
            // before anything is read from it. A fresh scan reads the volume itself and needs no
            // such step.
            if (request.pending_outcome) {
                auto caught_up = index->apply_edit_outcome(copy, *request.pending_outcome, request.scan.topology_epoch,
                                                           cancel, StructureIndex::kUnlimited);
                if (!caught_up)
                    return fail(EditError::StructureInterrupted{caught_up.error()});
            }
        }
    }

    const std::vector<BrickCoord> touched = touched_bricks(plan);
    quarn_jobs::TokenSet token;
    {
        const prof::Span span("stage.read_token");
        // The set borrows the index's list; the touched bricks' own tokens replace the index's
        // for the same brick or join them in order, and a list they leave as it was (the index
        // knows each resident brick at its revision) stays shared, not copied. Folding the
        // index's waiting changes here lets the index this staging hands on share the list too.
        index->fold_token_changes();
        const quarn_structure::Stamps& stamps = index->stamps();
        const quarn_jobs::TokenSet::Tag tag{stamps[0], stamps[1], request.target.value, copy.change_stamp()};
        // Taken while the index still describes the volume before the edit; after the dry run
        // below it would describe the clone.
        token = quarn_jobs::TokenSet(tag, index->shared_read_token_list());
        for (const BrickCoord& brick : touched) {
            const auto state = copy.brick_state(brick);
            if (!state)
                return fail(EditError::BrickOutsideBounds{brick});
            // Only a resident brick gets a revision; for an absent or failed brick the kind alone
            // records what was seen.
            quarn_jobs::AccessToken own{0, 0, request.target, brick.x, brick.y, brick.z};
            switch (state->kind) {
            case quarn_voxel::BrickState::Kind::Resident:
                own.kind = static_cast<std::uint64_t>(quarn_jobs::TokenKind::Resident);
                own.revision = state->revision.value;
                break;
            case quarn_voxel::BrickState::Kind::Absent:
                own.kind = static_cast<std::uint64_t>(quarn_jobs::TokenKind::Absent);
                break;
            case quarn_voxel::BrickState::Kind::Failed:
                own.kind = static_cast<std::uint64_t>(quarn_jobs::TokenKind::Failed);
                break;
            }
            token.insert(own);
        }
    }

    // A caller that has already made the check can pass its result and save the pass over the
    // volume. The value doubles as the solid cell count before the edit.
    const auto before = request.not_evicted ? *request.not_evicted : copy.check_not_evicted(request.retained);
    if (!before)
        return needs_evicted();
    const std::uint64_t solid_before = *before;

    // Declared outside the timed blocks because the solid count further down still reads the clone
    // after they end.
    quarn_voxel::Volume clone(copy.id());
    quarn_voxel::EditOutcome outcome;
    quarn_structure::StructuralReport report;
    {
        const prof::Span span("stage.dry_run_and_reclassify");
        {
            const prof::Span inner("stage.dry_run.volume_clone");
            clone = copy;
        }
        {
            const prof::Span inner("stage.dry_run.apply_edit");
            // The clone is dropped after the dry run and nothing reads the outcome's content
            // hashes, so hashing the edited bricks here would be lost work.
            auto applied = clone.apply_edit_plan(plan, quarn_voxel::EditHashes::None);
            if (!applied)
                return fail(EditError::DryRun{applied.error()});
            outcome = std::move(*applied);
        }
        {
            const prof::Span inner("stage.dry_run.reclassify");
            // From here on the index describes the edited clone, and the split below depends on
            // that.
            auto reclassified = index->apply_edit_outcome(clone, outcome, request.scan.topology_epoch, cancel,
                                                          StructureIndex::kUnlimited);
            if (!reclassified)
                return fail(EditError::StructureInterrupted{reclassified.error()});
            report = std::move(*reclassified);
        }
    }

    const bool terrain = request.target_body == 0;
    // Target body 0 is terrain, where the index decides what splits off. Any other body keeps its
    // largest component and sheds the rest.
    std::vector<quarn_structure::SplitPiece> detached =
        terrain ? index->split_plan() : keep_largest_component(*index);

    if (!request.retained.empty()) {
        // Has to wait for the detached pieces, because their bricks and face neighbours are
        // searched as well as the touched ones.
        std::vector<BrickCoord> evicted = evicted_neighbourhood(request.retained, touched, detached);
        if (!evicted.empty())
            return needs_evicted(std::move(evicted));
    }

    // Only the bricks in the outcome are recounted. With 1000 solid cells before and one brick
    // going from 300 to 250, the result is 950. The signed 128-bit sum can dip below zero between
    // entries without wrapping.
    quarn_core::i128 after = solid_before;
    for (const quarn_voxel::BrickEdit& entry : outcome.entries)
        after += static_cast<quarn_core::i128>(brick_solid_cells(clone, entry.coord)) -
                 static_cast<quarn_core::i128>(brick_solid_cells(copy, entry.coord));
    // Checked before the narrowing cast, which would otherwise turn a negative sum into a huge
    // count.
    if (after < 0 || after > static_cast<quarn_core::i128>(std::numeric_limits<std::uint64_t>::max()))
        return needs_evicted();
    const auto solid_after = static_cast<std::uint64_t>(after);

    std::uint64_t detached_cells = 0;
    for (const quarn_structure::SplitPiece& piece : detached)
        detached_cells += piece.cells;

    StagedEdit staged;
    staged.impulse = request.impulse;
    staged.plan = std::move(plan);
    staged.outcome = std::move(outcome);
    staged.read_token = std::move(token);
    staged.report = std::move(report);
    staged.detached = std::move(detached);
    staged.payload = std::move(request.payload);
    staged.request_word_a = request.request_word_a;
    staged.target = request.target;
    staged.request_word_b = request.request.value;
    staged.target_body = request.target_body;
    staged.anchor = request.anchor;
    staged.solid_before = solid_before;
    // Detached cells are still solid in the clone, so they are part of solid_after. With 1000
    // before, 950 after and 200 detached, 750 are kept and 50 removed; the comparison keeps the
    // unsigned subtraction from wrapping.
    staged.solid_kept = solid_after > detached_cells ? solid_after - detached_cells : 0;
    staged.detached_cells = detached_cells;
    // An edit that adds more than it takes reports 0 here, not a negative number.
    staged.solid_removed = solid_before > solid_after ? solid_before - solid_after : 0;
    staged.solid_before_copy = solid_before;
    staged.removed_materials = std::move(removed);
    staged.filled_cells = filled;
    staged.change_stamp = copy.change_stamp();
    // Moved last, as the pieces and the report have already been drawn from it. The index passed
    // on describes the volume with this edit applied.
    if (terrain)
        staged.warm_index = std::make_shared<const StructureIndex>(std::move(*index));
    return staged;
}

StagingResult run_staging_job(StagingRequest request) {
    std::optional<StructureIndex> index;
    // Moving the slot out of the request matters: a copy would leave a second owner there, and the
    // sole-owner test below could never succeed. An empty slot leads to a fresh scan.
    if (WarmIndexSlot slot = std::move(request.warm_slot)) {
        // A sole owner can give up the index without a copy; with other owners it must stay intact
        // for them.
        if (slot.use_count() == 1)
            index = std::move(*slot);
        else
            index = *slot;
    }
    return stage_edit(std::move(request), std::move(index));
}

// Leaves the shared index untouched even when this request is its only owner, at the price of a
// copy each time.
StagingResult run_staging_job_copying(StagingRequest request) {
    std::optional<StructureIndex> index;
    if (request.warm_slot)
        index = *request.warm_slot;
    // Gives up the reference before the long staging work, so the slot is not held during it.
    request.warm_slot.reset();
    return stage_edit(std::move(request), std::move(index));
}

} // namespace quarn_sim
