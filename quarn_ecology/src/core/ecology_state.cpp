/*
 * Holds the bookkeeping of grass patches and trees, which draw their ids from one shared counter.
 * A tree enters through place_tree, which tests the site and limits before it touches the state;
 * committed growth is then booked by record_outcome. Cutting a branch or destroying a root only
 * changes marks on the stored tree, so its cells keep counting towards the limits.
 */
#include <quarn_ecology/core/ecology_state.hpp>

#include <algorithm>

#include <quarn_core/numeric.hpp>

#include <quarn_ecology/core/ecology_probes.hpp>

#include "cell_probe.hpp"

namespace quarn_ecology::core {

using quarn_voxel::GlobalCell;

std::expected<void, EcologyError> EcologyState::check() const {
    if (schema != kEcologySchema)
        return std::unexpected(EcologyError::version(schema));
    if (patches.size() > kMaxGrassPatches || trees.size() > kMaxEcologyTrees || seeds.size() > kMaxPendingSeeds)
        return std::unexpected(EcologyError::capacity());
    std::uint64_t cells = 0;
    for (const auto& [id, tree] : trees) {
        if (tree.cells.size() > kMaxTreeCells)
            return std::unexpected(EcologyError::capacity());
        cells += tree.cells.size();
    }
    if (queue.size() > kMaxQueuedIds || cells > kMaxEcologyCells)
        return std::unexpected(EcologyError::capacity());
    return {};
}

// The limit is tested before an id is taken, so a refused patch leaves the counter unchanged.
std::expected<std::uint64_t, EcologyError> EcologyState::add_patch(std::uint16_t kind, const GlobalCell& cell,
                                                                   std::uint16_t amount) {
    if (patches.size() >= kMaxGrassPatches)
        return std::unexpected(EcologyError::capacity());
    const std::uint64_t id = take_id();
    patches.insert_or_assign(id, GrassPatch{id, cell, clock_ms, kind, amount, amount});
    return id;
}

// Index 0, the base of the trunk, is refused. Cells are flagged rather than erased because parents
// are stored as indices, which erasing would shift.
bool EcologyState::cut_branch(std::uint64_t tree, std::uint64_t index) {
    const auto it = trees.find(tree);
    if (it == trees.end() || index < 1 || index >= it->second.cells.size())
        return false;
    mark_reachable(it->second.cells, static_cast<std::size_t>(index));
    return true;
}

// The entry stays in the map, so spacing_clear still keeps new trees away from it.
bool EcologyState::destroy_root(std::uint64_t tree) {
    const auto it = trees.find(tree);
    if (it == trees.end())
        return false;
    it->second.alive = false;
    it->second.vitality = 0;
    return true;
}

// Takes no more than is left: asking for 8 from a stock of 5 returns 5 and leaves 0. An unknown
// patch also gives 0.
std::uint16_t EcologyState::harvest_grass(std::uint64_t patch, std::uint16_t amount) {
    const auto it = patches.find(patch);
    if (it == patches.end())
        return 0;
    const std::uint16_t taken = std::min(amount, it->second.stock);
    it->second.stock = static_cast<std::uint16_t>(it->second.stock - taken);
    return taken;
}

bool EcologyState::record_outcome(const GrowthProposal& outcome, ProposalOutcome mode) {
    if (mode != ProposalOutcome::Committed)
        return false;
    const auto it = trees.find(outcome.tree);
    if (it == trees.end())
        return false;
    Tree& tree = it->second;
    // The maximum keeps an outcome that arrives late with a lower count from undoing growth
    // already booked.
    tree.grown = std::max(tree.grown, outcome.grown);
    // A cost of 500 against a budget of 300 leaves 0 instead of wrapping to a huge budget.
    tree.budget_ms = quarn_core::saturating_sub(tree.budget_ms, outcome.cost_ms);
    return true;
}

// The comparison is strict: with radius 5, a root offset by (3, 4) has squared distance 25 and
// does not block. Radius 0 blocks nothing.
bool EcologyState::spacing_clear(std::int64_t x, std::int64_t z, std::uint16_t radius) const {
    // Exact in 128 bits: a far-away root never wraps into a near one.
    const quarn_core::i128 r2 = quarn_core::i128{radius} * radius;
    for (const auto& [id, tree] : trees) {
        const quarn_core::i128 dx = quarn_core::i128{tree.root.x} - x;
        const quarn_core::i128 dz = quarn_core::i128{tree.root.z} - z;
        if (dx * dx + dz * dz < r2)
            return false;
    }
    return true;
}

std::uint64_t EcologyState::take_id() {
    const std::uint64_t id = next_id;
    // When the counter wraps it restarts at 1, so it never advances to 0.
    next_id = next_id + 1 == 0 ? 1 : next_id + 1;
    return id;
}

// Tests no limit itself; the caller must have done so.
std::uint64_t EcologyState::insert_tree(const GlobalCell& root, std::uint16_t species,
                                       std::vector<SkeletonCell> cells) {
    const std::uint64_t id = take_id();
    Tree tree;
    tree.cells = std::move(cells);
    tree.id = id;
    tree.root = root;
    tree.species = species;
    trees.insert_or_assign(id, std::move(tree));
    return id;
}

std::uint64_t EcologyState::skeleton_cells() const {
    std::uint64_t cells = 0;
    for (const auto& [id, tree] : trees)
        cells += tree.cells.size();
    return cells;
}

bool GrowthProposal::still_valid(const quarn_voxel::Volume& terrain, const EcologyInputs& inputs) const {
    if (revision != inputs.revision)
        return false;
    for (const BrickSnapshot& snapshot : bricks) {
        const auto now = terrain.brick_revision(snapshot.brick);
        const bool loaded = now && now->has_value();
        // A brick loaded now must have been present in the snapshot with the same revision; one
        // not loaded now must have been absent then too. Loading or unloading therefore
        // invalidates the proposal as much as an edit does.
        if (loaded ? !(snapshot.present && snapshot.revision == **now) : snapshot.present)
            return false;
    }
    return true;
}

// The first rule that fails returns nullopt with the state untouched. The focus becomes the root
// cell, and the soil is the cell directly below it.
std::optional<std::uint64_t> place_tree(EcologyState& state, const quarn_voxel::Volume& terrain,
                                        const TreeSpecies& species, const EcologyInputs& inputs,
                                        const EcologyConfig& config, const GlobalCell& focus) {
    if (species.version != 1 || species.grow_interval_ms == 0)
        return std::nullopt;
    if (state.trees.size() >= std::min<std::uint64_t>(config.max_trees, kMaxEcologyTrees))
        return std::nullopt;
    if (config.bounds && !config.bounds->contains(focus))
        return std::nullopt;
    if (!inputs.holds.empty())
        return std::nullopt;
    const GlobalCell soil = detail::moved(focus, 0, -1, 0);
    // An unloaded or outside cell is not Solid, so ground that cannot be read refuses the tree.
    const detail::ProbedCell under = detail::probe(terrain, soil);
    if (under.kind != detail::ProbedCell::Kind::Solid || !species.accepts_soil(under.material))
        return std::nullopt;
    const auto value = inputs.soil_values.find(soil);
    // A soil cell without a recorded value is refused, not treated as 0.
    if (value == inputs.soil_values.end() || !species.accepts_value(value->second))
        return std::nullopt;
    if (!air_column(terrain, focus, kTreeAirColumn) || column_blocked(inputs, focus))
        return std::nullopt;
    if (!state.spacing_clear(focus.x, focus.z, species.min_radius))
        return std::nullopt;
    const Clearance clearance = neighbour_clearance(terrain, focus);
    // The measured flag needs its own test: with min_clearance 0 the comparison alone would accept
    // a site where all eight columns met unloaded cells.
    if (!clearance.measured || clearance.clearance < species.min_clearance)
        return std::nullopt;
    auto cells = initial_skeleton(focus);
    // The skeleton is built first because its length depends on the position; a total exactly at
    // the limit is still accepted.
    if (state.skeleton_cells() + cells.size() > kMaxEcologyCells)
        return std::nullopt;
    return state.insert_tree(focus, species.id, std::move(cells));
}

} // namespace quarn_ecology::core
