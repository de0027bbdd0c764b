#pragma once
// The showcase ecology: a small deterministic model of trees and grass patches beside a terrain
// volume. It never writes the terrain: its step proposes growth, the caller commits the proposed
// cells as terrain edits and reports the outcome back.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <vector>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_ecology/core/ecology_error.hpp>
#include <quarn_ecology/core/ecology_records.hpp>
#include <quarn_ecology/core/id_map.hpp>

namespace quarn_ecology::core {

/// A plain value owned by its caller; every operation is deterministic and every map is walked
/// in ascending id order.
struct EcologyState {
    /// Ids carried over to the next step (requeued and over-budget work).
    std::deque<std::uint64_t> queue;
    /// Advances by whole steps.
    std::uint64_t clock_ms = 0;
    /// Time handed to the step that has not yet made a whole step.
    std::uint64_t pending_ms = 0;
    /// Work items visited by all steps; salt of the seed-dispersal hash.
    std::uint64_t visits = 0;
    /// The next id of a tree, a patch or a pending seed alike.
    std::uint64_t next_id = 1;
    /// At most 16384.
    IdMap<Tree> trees;
    /// At most 65536.
    IdMap<GrassPatch> patches;
    /// At most 65536.
    IdMap<PendingSeed> seeds;
    /// Rotation of the step's work lists.
    std::uint64_t cursor = 0;
    std::uint16_t schema = kEcologySchema;

    /// The schema and limits test the step runs first. Fails with `Version` (a schema other than
    /// 10) or `Capacity` (too many patches, trees, seeds, queued ids or skeleton cells).
    std::expected<void, EcologyError> check() const;

    /// Advances the ecology by the whole steps of `step_ms` that `elapsed_ms` and the pending
    /// time make, in one pass of growth, dispersal and germination. Fails, changing nothing, with
    /// the errors of `check`, `BadInterval` (`step_ms` 0), `SpeciesVersion` or
    /// `BadSpeciesDefinition`.
    std::expected<EcologyStepReport, EcologyError> step(const quarn_voxel::Volume& terrain, const SpeciesTable& species,
                                                        const EcologyInputs& inputs, const EcologyConfig& config,
                                                        std::uint64_t elapsed_ms);

    /// Adds a patch whose stock and capacity are `amount`. Fails with `Capacity` at 65536 patches.
    std::expected<std::uint64_t, EcologyError> add_patch(std::uint16_t kind, const quarn_voxel::GlobalCell& cell,
                                                         std::uint16_t amount);
    /// Cuts the cell at `index` (not the root) and everything growing from it; whether the tree
    /// and the index exist.
    bool cut_branch(std::uint64_t tree, std::uint64_t index);
    /// Kills the tree for good, keeping its record; whether it exists.
    bool destroy_root(std::uint64_t tree);
    /// Takes at most `amount` from the patch's stock; the amount taken (0 for no such patch).
    std::uint16_t harvest_grass(std::uint64_t patch, std::uint16_t amount);
    /// Books a committed outcome on its tree (`grown` only rises, the budget falls by `cost_ms`);
    /// true only for `Committed` on an existing tree. `Refused` and `Stale` change nothing.
    bool record_outcome(const GrowthProposal& outcome, ProposalOutcome mode);

    /// Whether no tree, dead ones included, has its root strictly closer than `radius` to the
    /// column (x, z).
    bool spacing_clear(std::int64_t x, std::int64_t z, std::uint16_t radius) const;
    /// Inserts a new Seedling under the next id with its root at cell 0 of `cells`; the id.
    std::uint64_t insert_tree(const quarn_voxel::GlobalCell& root, std::uint16_t species,
                              std::vector<SkeletonCell> cells);
    /// Hands out `next_id` and raises it, skipping 0.
    std::uint64_t take_id();
    /// Skeleton cells of all trees together.
    std::uint64_t skeleton_cells() const;

    friend bool operator==(const EcologyState&, const EcologyState&) = default;
};

/// Plants a tree of `species` with its root at `focus` when all planting rules hold (species
/// sound, below the tree limit, inside the bounds, no holds, soil and soil value accepted, 16 air
/// cells unblocked, spacing and clearance, room for the skeleton); the new id, or nothing with the
/// state unchanged.
std::optional<std::uint64_t> place_tree(EcologyState& state, const quarn_voxel::Volume& terrain,
                                        const TreeSpecies& species, const EcologyInputs& inputs,
                                        const EcologyConfig& config, const quarn_voxel::GlobalCell& focus);

} // namespace quarn_ecology::core
