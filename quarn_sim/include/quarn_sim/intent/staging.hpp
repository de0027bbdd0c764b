#pragma once
// The staging dry run: one intent tried on a private copy of its target volume, giving the exact
// cell writes, what they would cut loose, the read token of the result and its solid counts. It
// never changes the world; it runs wherever its request is, touching nothing else.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_jobs/token.hpp>
#include <quarn_sim/intent/brush.hpp>
#include <quarn_sim/intent/edit_error.hpp>
#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_structure/shared_labels.hpp>
#include <quarn_structure/split_piece.hpp>
#include <quarn_structure/structural_report.hpp>
#include <quarn_structure/structure_index.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/residency.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// The scan settings that staging passes on to the structure scans.
struct StagingScanParams {
    /// The world's first structure-scan parameter: the scan's support row.
    std::uint64_t scan_setting = 0;
    std::uint64_t world_stamp = 0;
    std::uint64_t topology_epoch = 0;
};

/// A warm index prepared by the schedule; taken without a copy when the job holds the only
/// reference to it.
using WarmIndexSlot = std::shared_ptr<quarn_structure::StructureIndex>;

struct StagingRequest {
    /// The staging copy; shares its bricks with the world and never writes them.
    quarn_voxel::Volume volume{quarn_core::VolumeId{1}};
    std::optional<SplitImpulse> impulse;
    /// An edit that the supplied warm index has not seen yet.
    std::optional<quarn_voxel::EditOutcome> pending_outcome;
    IntentPayload payload;
    std::uint64_t request_word_a = 0;
    quarn_core::VolumeId target;
    quarn_core::RequestId request;
    /// 0 for the terrain.
    std::uint64_t target_body = 0;
    quarn_voxel::RetainedDigests retained;
    /// `volume.check_not_evicted(retained)` when the schedule already made it for the same volume
    /// state, which every intent of a pass at one target shares; staging makes it otherwise.
    std::optional<std::expected<std::uint64_t, quarn_voxel::ResidencyError>> not_evicted;
    StagingScanParams scan;
    Brush anchor = *Brush::create({0, 0, 0}, 0);
    /// The observer of a fresh structure scan; unobserved when none.
    std::shared_ptr<quarn_structure::SharedLabels> observer;
    WarmIndexSlot warm_slot;
};

struct StagedEdit {
    std::optional<SplitImpulse> impulse;
    quarn_voxel::EditPlan plan;
    quarn_voxel::EditOutcome outcome;
    quarn_jobs::TokenSet read_token;
    quarn_structure::StructuralReport report;
    std::vector<quarn_structure::SplitPiece> detached;
    IntentPayload payload;
    std::uint64_t request_word_a = 0;
    quarn_core::VolumeId target;
    /// The request's id.
    std::uint64_t request_word_b = 0;
    std::uint64_t target_body = 0;
    Brush anchor = *Brush::create({0, 0, 0}, 0);
    /// Evicted bricks counted by their retained digests.
    std::uint64_t solid_before = 0;
    /// max(solid_after - detached_cells, 0).
    std::uint64_t solid_kept = 0;
    std::uint64_t detached_cells = 0;
    /// max(solid_before - solid_after, 0).
    std::uint64_t solid_removed = 0;
    /// The same as solid_before; both copies travel to the commit.
    std::uint64_t solid_before_copy = 0;
    /// For a carve: the cells of each material that the plan turns to air.
    std::map<quarn_voxel::MaterialId, std::uint64_t> removed_materials;
    /// For a fill: the cells that the plan turns solid (open before).
    std::uint64_t filled_cells = 0;
    std::uint64_t change_stamp = 0;
    /// The reclassified index offered for reuse; terrain targets only.
    std::shared_ptr<const quarn_structure::StructureIndex> warm_index;
};

using StagingResult = std::expected<StagedEdit, EditError>;

/// Stages `request`, with `index` a warm structure index already taken out of its slot (a fresh
/// scan otherwise). Errors, in the order checked: Door, NoCoveredCell, BrickOutsideBounds (a carve
/// cell), StructureInterrupted, BrickOutsideBounds (a touched brick), NeedsEvictedGeometry (a
/// resident brick also evicted), DryRun, StructureInterrupted, NeedsEvictedGeometry (the
/// neighbourhood), NeedsEvictedGeometry (the solid count out of range).
StagingResult stage_edit(StagingRequest request, std::optional<quarn_structure::StructureIndex> index);

/// The job body: takes the slot's index without a copy when this request holds the only
/// reference to the slot, else copies it, then stages.
StagingResult run_staging_job(StagingRequest request);
/// The job body that always copies the slot's index.
StagingResult run_staging_job_copying(StagingRequest request);

/// The bricks of every cell of `plan`, in (z, y, x) order, once each.
std::vector<quarn_voxel::BrickCoord> touched_bricks(const quarn_voxel::EditPlan& plan);

/// The solid cells of the brick at `coord`; 0 outside the bounds and for an absent or failed brick.
std::uint64_t brick_solid_cells(const quarn_voxel::Volume& volume, quarn_voxel::BrickCoord coord);

/// A body's parts that an edit cuts loose: every component but the largest (ties: the smallest
/// label), as cell runs; none below two components.
std::vector<quarn_structure::SplitPiece> keep_largest_component(const quarn_structure::StructureIndex& index);

} // namespace quarn_sim
