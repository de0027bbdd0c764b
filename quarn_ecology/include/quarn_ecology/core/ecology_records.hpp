#pragma once
// The records of the showcase ecology: trees as skeletons of terrain cells, grass patches, seeds
// waiting to germinate, the settings and outside inputs of a step, the species, and the growth
// proposals a step hands to its caller.
//
// This model is separate from the vegetation state of `living`: it grows only through proposals
// that its caller commits to the terrain and reports back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_ecology/core/surface_cell_in_column.hpp>

namespace quarn_ecology::core {

inline constexpr std::uint16_t kEcologySchema = 10;
inline constexpr std::size_t kMaxEcologyTrees = 16'384;
inline constexpr std::size_t kMaxGrassPatches = 65'536;
inline constexpr std::size_t kMaxPendingSeeds = 65'536;
inline constexpr std::size_t kMaxTreeCells = 4'096;
/// Skeleton cells of all trees together.
inline constexpr std::size_t kMaxEcologyCells = 262'144;
/// One queued id per patch and tree at most.
inline constexpr std::size_t kMaxQueuedIds = kMaxGrassPatches + kMaxEcologyTrees;
inline constexpr std::size_t kMaxProposalWrites = 256;
/// Cells from a root (or a germinating seed) upward that must be air.
inline constexpr std::int64_t kTreeAirColumn = 16;

enum class GrowthStage : std::uint8_t { Seedling = 0, Juvenile = 1, Mature = 2 };

struct SkeletonCell {
    /// The cell this one grows from, always an earlier index; absent only for the root.
    std::optional<std::uint32_t> parent;
    quarn_voxel::GlobalCell cell{};
    /// A cut cell is never grown or proposed again.
    bool cut = false;
    friend bool operator==(const SkeletonCell&, const SkeletonCell&) = default;
};

struct Tree {
    /// Cell 0 is the root; every parent comes before its children.
    std::vector<SkeletonCell> cells;
    std::uint64_t id = 0;
    /// The air cell just above its soil; equals cell 0.
    quarn_voxel::GlobalCell root{};
    std::uint64_t age_ms = 0;
    /// Grows like the age, spent by committed cells.
    std::uint64_t budget_ms = 0;
    /// The clock of its last seed drop; 0 at planting.
    std::uint64_t seeded_at_ms = 0;
    /// Leading skeleton cells already grown: the next candidate index.
    std::uint32_t grown = 0;
    std::uint16_t species = 0;
    std::uint16_t vitality = 65'535;
    /// Cleared for good when the root is destroyed; a dead tree keeps its record, counts for
    /// spacing and limits and is still visited.
    bool alive = true;
    GrowthStage stage = GrowthStage::Seedling;
    friend bool operator==(const Tree&, const Tree&) = default;
};

struct GrassPatch {
    std::uint64_t id = 0;
    /// The soil under it is the cell one below.
    quarn_voxel::GlobalCell cell{};
    std::uint64_t updated_at_ms = 0;
    /// The species whose soil and value range decide its regrowth.
    std::uint16_t kind = 0;
    std::uint16_t stock = 0;
    std::uint16_t capacity = 0;
    friend bool operator==(const GrassPatch&, const GrassPatch&) = default;
};

struct PendingSeed {
    std::uint64_t id = 0;
    /// The surface cell it lies on.
    quarn_voxel::GlobalCell cell{};
    std::uint64_t expires_at_ms = 0;
    std::uint16_t species = 0;
    friend bool operator==(const PendingSeed&, const PendingSeed&) = default;
};

/// The defaults are the example scene's settings, bounds aside.
struct EcologyConfig {
    /// When present, nothing is planted, grown or germinated outside it.
    std::optional<CellBox> bounds;
    /// Length of one step; must not be 0.
    std::uint64_t step_ms = 1000;
    /// Work items visited per step by the growth and germination passes together.
    std::uint64_t work_budget = 128;
    std::uint64_t max_seeds = 32;
    std::uint64_t max_trees = 12;
    /// Stock a patch regains per step.
    std::uint16_t grass_regrowth = 5;
    /// Read by no ecology operation.
    std::uint16_t reserved = 16;
};

struct EcologyInputs {
    /// A proposal made under another revision is stale.
    std::uint64_t revision = 0;
    /// A value per soil cell, looked up at the cell under a root, seed or patch.
    std::map<quarn_voxel::GlobalCell, std::uint8_t> soil_values;
    /// Cells where nothing may be grown or germinate.
    std::set<quarn_voxel::GlobalCell> blocked;
    /// While it holds anything the step does nothing and nothing is planted; only its emptiness
    /// is read.
    std::set<std::uint64_t> holds;
};

struct TreeSpecies {
    /// Materials accepted in the cell under a root, a germinating seed or a grass patch.
    std::array<quarn_voxel::MaterialId, 4> soil{};
    std::uint64_t seed_lifetime_ms = 0;
    /// Age from which a tree is Juvenile.
    std::uint64_t juvenile_ms = 0;
    /// Further age after `juvenile_ms` from which a fully grown tree is Mature.
    std::uint64_t mature_ms = 0;
    /// Budget spent per grown cell; 8 times it is the interval between seed drops.
    std::uint64_t grow_interval_ms = 0;
    std::uint16_t version = 1;
    std::uint16_t id = 0;
    quarn_voxel::MaterialId wood = 0;
    /// No other root strictly closer (horizontally); inner radius of seed dispersal.
    std::uint16_t min_radius = 0;
    /// Outer radius of seed dispersal.
    std::uint16_t max_radius = 0;
    std::uint8_t value_min = 0;
    std::uint8_t value_max = 255;
    /// Minimum neighbour clearance at the root.
    std::uint8_t min_clearance = 0;

    bool accepts_soil(quarn_voxel::MaterialId m) const {
        return m == soil[0] || m == soil[1] || m == soil[2] || m == soil[3];
    }
    bool accepts_value(std::uint8_t v) const { return value_min <= v && v <= value_max; }
};

/// The species by id, checked and visited in ascending id order.
using SpeciesTable = std::map<std::uint16_t, TreeSpecies>;

/// The state of one brick as a proposal saw it.
struct BrickSnapshot {
    /// The brick was loaded.
    bool present = false;
    /// Its revision when present.
    quarn_voxel::Revision revision{};
    quarn_voxel::BrickCoord brick{};
    friend bool operator==(const BrickSnapshot&, const BrickSnapshot&) = default;
};

enum class ProposalOutcome : std::uint8_t {
    Committed = 0,
    /// The proposal was valid but nothing was committed.
    Refused = 1,
    /// `GrowthProposal::still_valid` refused it.
    Stale = 2,
};

struct GrowthProposal {
    /// The cells and the species' wood, in skeleton order.
    std::vector<quarn_voxel::CellWrite> writes;
    /// One per brick the proposal looked at, ascending by coordinate.
    std::vector<BrickSnapshot> bricks;
    /// A hash for the caller's use.
    std::uint64_t seed = 0;
    std::uint64_t tree = 0;
    /// The inputs' revision when the proposal was made.
    std::uint64_t revision = 0;
    /// Writes times the species' grow interval, saturating.
    std::uint64_t cost_ms = 0;
    /// Skeleton index of the last write plus one.
    std::uint32_t grown = 0;
    std::uint16_t schema = kEcologySchema;

    /// True when the revision is the inputs' and every snapshot still matches the terrain: a
    /// loaded brick with the same revision, or a brick still not loaded (or outside the volume).
    bool still_valid(const quarn_voxel::Volume& terrain, const EcologyInputs& inputs) const;
    friend bool operator==(const GrowthProposal&, const GrowthProposal&) = default;
};

struct EcologyStepReport {
    /// Patch visits, tree visits that neither lacked a species nor requeued, seeds looked at.
    std::uint64_t visited = 0;
    /// Length of the queue after the call.
    std::uint64_t queued = 0;
    /// Visits deferred by unloaded terrain or a missing soil value.
    std::uint64_t stalled = 0;
    std::uint64_t expired = 0;
    std::uint64_t germinated = 0;
    std::uint64_t proposed = 0;
    std::uint64_t seeded = 0;
    /// In the order the trees were visited.
    std::vector<GrowthProposal> proposals;
    friend bool operator==(const EcologyStepReport&, const EcologyStepReport&) = default;
};

} // namespace quarn_ecology::core
