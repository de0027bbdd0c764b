// The step of the showcase ecology: a growth pass over patches and trees, a dispersal pass that
// lays this call's seed drops on the terrain surface, and a germination pass over pending seeds.

#include <quarn_ecology/core/ecology_state.hpp>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/splitmix.hpp>

#include <quarn_ecology/core/ecology_probes.hpp>

#include "cell_probe.hpp"

namespace quarn_ecology::core {

using detail::moved;
using detail::ProbedCell;
using quarn_core::saturating_add;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

namespace {

// With a grow interval of 200 ms, a mature tree waits at least 1600 ms between seed drops.
constexpr std::uint64_t kSeedIntervalFactor = 8;
/// Shift of `grown` in the proposal's seed hash.
constexpr int kProposalSeedShift = 21;

// An overflowing product becomes UINT64_MAX, so a huge interval reads as a very long wait instead
// of wrapping to a short one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return quarn_core::checked_mul(a, b).value_or(UINT64_MAX);
}

/// Membership of ids for dropping repeats from the work list: a bitmap over the id range when
/// the ids are dense (they come from one counter), a hash set otherwise.
class IdFilter {
public:
    // `lo` and `hi` must bound the ids passed to `insert`, which subtracts `lo` and indexes the
    // bitmap without a range check.
    IdFilter(std::uint64_t lo, std::uint64_t hi, std::size_t count) : m_lo(lo) {
        const std::uint64_t span = hi - lo;
        // The bitmap takes about span / 8 bytes, so it is used while that stays within one byte
        // per id plus 4096. With 100 ids, a span up to 33575 is dense.
        m_dense = span / 8 <= count + 4096;
        if (m_dense)
            m_bits.assign(static_cast<std::size_t>(span / 64 + 1), 0);
        else
            m_sparse.reserve(count);
    }
    /// True when the id was not yet in.
    bool insert(std::uint64_t id) {
        if (!m_dense)
            return m_sparse.insert(id).second;
        // With m_lo = 10, id 75 gives at = 65, which is bit 1 of word 1.
        const std::uint64_t at = id - m_lo;
        std::uint64_t& word = m_bits[static_cast<std::size_t>(at / 64)];
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if ((word & bit) != 0)
            return false;
        word |= bit;
        return true;
    }

private:
    std::uint64_t m_lo = 0;
    bool m_dense = true;
    std::vector<std::uint64_t> m_bits;
    std::unordered_set<std::uint64_t> m_sparse;
};

// A drop noted in the growth pass and laid by `disperse`. The height of `cell` is that of the
// parent's root; the landing height is found later.
struct SeedDrop {
    GlobalCell cell{};
    std::uint16_t species = 0;
    std::uint64_t lifetime_ms = 0;
};

// Fails for a cell of any other kind, so `visit_patch` and `visit_tree` ask `unloaded()` first to
// tell missing terrain from bad soil.
bool soil_of(const TreeSpecies& species, const ProbedCell& p) {
    return p.kind == ProbedCell::Kind::Solid && species.accepts_soil(p.material);
}

/// The soil value of `cell` when present and accepted by the species.
bool value_accepted(const TreeSpecies& species, const EcologyInputs& inputs, const GlobalCell& cell) {
    // A missing value and a rejected one both give false. `visit_tree` does its own lookup because
    // it treats the two differently.
    const auto it = inputs.soil_values.find(cell);
    return it != inputs.soil_values.end() && species.accepts_value(it->second);
}

// A revision counts only when both the outer and the inner result hold a value; otherwise the
// brick is still listed, with its flag false.
BrickSnapshot snapshot_of(const quarn_voxel::Volume& terrain, const BrickCoord& brick) {
    const auto revision = terrain.brick_revision(brick);
    if (revision && revision->has_value())
        return {true, **revision, brick};
    return {false, {}, brick};
}

/// One call of the step: its settings and the counts of its report.
class StepPass {
public:
    // Keeps references to all five arguments, so the pass must not outlive the call that builds
    // it.
    StepPass(EcologyState& state, const quarn_voxel::Volume& terrain, const SpeciesTable& species,
             const EcologyInputs& inputs, const EcologyConfig& config)
        : m_state(state), m_terrain(terrain), m_species(species), m_inputs(inputs), m_config(config) {}

    // Good for one call per object: the used budget, the drops and the report are not reset at the
    // start.
    EcologyStepReport run(std::uint64_t steps, std::uint64_t elapsed, std::uint64_t now);

private:
    const TreeSpecies* species_of(std::uint16_t id) const {
        const auto it = m_species.find(id);
        return it == m_species.end() ? nullptr : &it->second;
    }
    bool outside_bounds(const GlobalCell& c) const { return m_config.bounds && !m_config.bounds->contains(c); }

    std::vector<std::uint64_t> work_list() const;
    void visit_patch(GrassPatch& patch);
    /// Whether the tree goes back into the queue.
    bool visit_tree(Tree& tree);
    void propose(Tree& tree, const TreeSpecies& species, const std::set<BrickCoord>& touched);
    void disperse();
    void germinate();

    EcologyState& m_state;
    const quarn_voxel::Volume& m_terrain;
    const SpeciesTable& m_species;
    const EcologyInputs& m_inputs;
    const EcologyConfig& m_config;
    std::uint64_t m_steps = 0;
    std::uint64_t m_elapsed = 0;
    // The clock after this step, not before it; `run` stores it in the state at the end.
    std::uint64_t m_now = 0;
    std::uint64_t m_visits_before = 0;
    // Budget units spent so far, shared by the growth and germination passes. Dispersal spends
    // none.
    std::uint64_t m_used = 0;
    std::vector<SeedDrop> m_drops;
    EcologyStepReport m_report;
};

// Lists queued ids first, then patches, then trees, without repeats. Queued ids whose patch or
// tree is gone stay in the list and are dropped when `run` visits them.
std::vector<std::uint64_t> StepPass::work_list() const {
    const auto& queue = m_state.queue;
    const auto& patches = m_state.patches;
    const auto& trees = m_state.trees;
    std::vector<std::uint64_t> work;
    const std::size_t count = queue.size() + patches.size() + trees.size();
    if (count == 0)
        return work;
    // The count is not zero here, so at least one id replaces both start values and lo <= hi holds
    // for the filter.
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    for (const std::uint64_t id : queue) {
        lo = std::min(lo, id);
        hi = std::max(hi, id);
    }
    if (!patches.empty()) {
        // The first and last keys serve as the smallest and largest id, which relies on the map
        // being ordered by id.
        lo = std::min(lo, patches.begin()->first);
        hi = std::max(hi, patches.rbegin()->first);
    }
    if (!trees.empty()) {
        lo = std::min(lo, trees.begin()->first);
        hi = std::max(hi, trees.rbegin()->first);
    }
    IdFilter seen(lo, hi, count);
    work.reserve(count);
    for (const std::uint64_t id : queue)
        if (seen.insert(id))
            work.push_back(id);
    for (const auto& [id, patch] : patches)
        if (seen.insert(id))
            work.push_back(id);
    for (const auto& [id, tree] : trees)
        if (seen.insert(id))
            work.push_back(id);
    return work;
}

// Runs growth, dispersal and germination in that order, then moves the cursor, clock and visit
// count. All three must change last, since the passes work from the old cursor and visit count.
EcologyStepReport StepPass::run(std::uint64_t steps, std::uint64_t elapsed, std::uint64_t now) {
    m_steps = steps;
    m_elapsed = elapsed;
    m_now = now;
    m_visits_before = m_state.visits;

    // Growth pass over the work list rotated left by the cursor.
    const std::vector<std::uint64_t> work = work_list();
    std::deque<std::uint64_t> next_queue;
    const std::size_t n = work.size();
    // The test for n == 0 keeps the modulo from dividing by zero.
    const std::size_t first = n == 0 ? 0 : static_cast<std::size_t>(m_state.cursor % n);
    for (std::size_t k = 0; k < n; ++k) {
        // With n = 5 and first = 3, the indices run 3, 4, 0, 1, 2.
        const std::size_t at = first + k < n ? first + k : first + k - n;
        // For that same order, a budget of 1 stops at index 4 and queues 4, 0, 1, 2; a budget of 2
        // stops at index 0 and queues 0, 1, 2.
        if (m_used >= m_config.work_budget) {
            // Everything left goes to the queue in list order; no visit follows.
            if (at >= first) {
                next_queue.insert(next_queue.end(), work.begin() + static_cast<std::ptrdiff_t>(at), work.end());
                next_queue.insert(next_queue.end(), work.begin(), work.begin() + static_cast<std::ptrdiff_t>(first));
            } else {
                next_queue.insert(next_queue.end(), work.begin() + static_cast<std::ptrdiff_t>(at),
                                  work.begin() + static_cast<std::ptrdiff_t>(first));
            }
            break;
        }
        const std::uint64_t id = work[at];
        // Spent even when the id matches neither a patch nor a tree, so stale ids also use up
        // budget.
        ++m_used;
        if (const auto patch = m_state.patches.find(id); patch != m_state.patches.end())
            visit_patch(patch->second);
        else if (const auto tree = m_state.trees.find(id); tree != m_state.trees.end()) {
            // A tree that is not queued again is still found next time, because `work_list` adds
            // every tree in the state.
            if (visit_tree(tree->second))
                next_queue.push_back(id);
        }
    }

    // Seeds laid here are already pending when `germinate` collects its ids, so a seed can drop
    // and sprout in the same call.
    disperse();
    m_state.queue = std::move(next_queue);
    // Taken before germination, so the figure covers what the growth pass left over.
    m_report.queued = m_state.queue.size();
    germinate();

    // Moves by the units spent in both passes. It wraps rather than saturates, since a cursor
    // stuck at the maximum would give the same start for a list of the same length.
    m_state.cursor = quarn_core::wrapping_add(m_state.cursor, m_used);
    m_state.clock_ms = now;
    m_state.visits = quarn_core::wrapping_add(m_state.visits, m_report.visited);
    // A member is not moved implicitly on return, so the explicit move spares a copy of the
    // proposals.
    return std::move(m_report);
}

// Regrows the patch when the cell below is accepted soil with an accepted value. The time stamp
// and the visit count advance even if the patch stalls or stays as it was.
void StepPass::visit_patch(GrassPatch& patch) {
    if (const TreeSpecies* species = species_of(patch.kind)) {
        const GlobalCell soil = moved(patch.cell, 0, -1, 0);
        const ProbedCell under = detail::probe(m_terrain, soil);
        if (under.unloaded())
            ++m_report.stalled;
        else if (soil_of(*species, under) && value_accepted(*species, m_inputs, soil)) {
            // Steps are capped before the multiplication and the product after it, which keeps the
            // sum small. With 3 steps at 5 each, stock 90 and capacity 100, 15 is added and the
            // stock ends at 100.
            const std::uint64_t regrowth =
                std::min<std::uint64_t>(std::min<std::uint64_t>(m_steps, 65'535) * m_config.grass_regrowth, 65'535);
            const std::uint64_t stock = std::min<std::uint64_t>(patch.stock + regrowth, 65'535);
            patch.stock = static_cast<std::uint16_t>(std::min<std::uint64_t>(stock, patch.capacity));
        }
    }
    patch.updated_at_ms = m_now;
    ++m_report.visited;
}

// Checks root, soil, soil value and clearance in turn and adds age and budget only when all of
// them pass. Time that goes by while a tree is stalled, crowded or left in the queue is not made
// up later.
bool StepPass::visit_tree(Tree& tree) {
    const TreeSpecies* species = species_of(tree.species);
    if (!species)
        return false;
    // The test for zero keeps the unsigned value from wrapping to 65535. Reaching zero does not
    // clear `alive` here.
    const auto weaken = [&tree] { tree.vitality = tree.vitality == 0 ? 0 : static_cast<std::uint16_t>(tree.vitality - 1); };
    const auto destroy = [&tree] {
        tree.alive = false;
        tree.vitality = 0;
    };
    const GlobalCell soil = moved(tree.root, 0, -1, 0);
    // Starts with the soil's brick, goes to `neighbour_clearance` by address, and ends in
    // `propose`, which takes a snapshot of each brick in it.
    std::set<BrickCoord> touched{soil.split().brick};

    // With nothing grown yet there is no wood to expect at the root, so the check is skipped.
    if (tree.grown > 0) {
        const ProbedCell root = detail::probe(m_terrain, tree.root);
        if (!root.solid_of(species->wood)) {
            // Unloaded terrain says nothing about the wood, so the tree waits; air or another
            // material at the root destroys it.
            if (root.unloaded()) {
                ++m_report.stalled;
                return true;
            }
            destroy();
        }
    }
    if (!tree.alive) {
        weaken();
        ++m_report.visited;
        return false;
    }
    const ProbedCell under = detail::probe(m_terrain, soil);
    if (under.unloaded()) {
        ++m_report.stalled;
        return true;
    }
    if (!soil_of(*species, under)) {
        weaken();
        ++m_report.visited;
        return false;
    }
    // A missing value is a stall that costs nothing, while a present but rejected value costs one
    // point of vitality.
    const auto value = m_inputs.soil_values.find(soil);
    if (value == m_inputs.soil_values.end()) {
        ++m_report.stalled;
        return true;
    }
    if (!species->accepts_value(value->second)) {
        weaken();
        return true;
    }
    const Clearance clearance = neighbour_clearance(m_terrain, tree.root, &touched);
    if (!clearance.measured) {
        ++m_report.stalled;
        return true;
    }
    // A crowded tree goes back to the queue without losing vitality and without counting as
    // stalled.
    if (clearance.clearance < species->min_clearance)
        return true;

    tree.age_ms = saturating_add(tree.age_ms, m_elapsed);
    tree.budget_ms = saturating_add(tree.budget_ms, m_elapsed);
    // `grown` is clamped to the skeleton size so that the start iterator cannot pass the end.
    const bool ungrown_left =
        std::any_of(tree.cells.begin() + std::min<std::size_t>(tree.grown, tree.cells.size()), tree.cells.end(),
                    [](const SkeletonCell& c) { return !c.cut; });
    GrowthStage stage = tree.stage;
    // With juvenile_ms 3000 and mature_ms 7000, a tree turns juvenile at 3000 and mature at 10000,
    // the latter only once no uncut cell is left to grow. Until then it stays juvenile however old
    // it is.
    if (tree.age_ms >= saturating_add(species->juvenile_ms, species->mature_ms) && !ungrown_left)
        stage = GrowthStage::Mature;
    else if (tree.age_ms >= species->juvenile_ms)
        stage = GrowthStage::Juvenile;
    // Taking the larger value stops a tree from falling back a stage, and relies on the
    // enumerators being in order of growth.
    tree.stage = std::max(tree.stage, stage);

    // Runs before the seed drop because it can destroy the tree, which is why `alive` is tested
    // again below.
    propose(tree, *species, touched);

    if (tree.stage == GrowthStage::Mature && tree.alive) {
        // A drop time ahead of the clock gives 0 instead of a wrapped, huge wait.
        const std::uint64_t since = m_now >= tree.seeded_at_ms ? m_now - tree.seeded_at_ms : 0;
        // Drops already noted in this call are not in the seed count yet, so `disperse` tests the
        // limit again.
        if (since >= saturating_mul(kSeedIntervalFactor, species->grow_interval_ms) &&
            m_state.seeds.size() < m_config.max_seeds) {
            // The same visit count, clock and tree id give the same offset, so a repeated run
            // drops its seeds in the same places.
            const std::uint64_t h = quarn_core::mix64(m_visits_before ^ m_now ^ tree.id);
            const auto [dx, dz] = seed_offset(h, species->max_radius, species->min_radius);
            // The wait restarts here even if `disperse` later turns the drop down.
            tree.seeded_at_ms = m_now;
            m_drops.push_back({moved(tree.root, dx, 0, dz), tree.species, species->seed_lifetime_ms});
        }
    }
    ++m_report.visited;
    return false;
}

// Turns the next uncut cells into at most one proposal. It writes nothing to the terrain and
// leaves `grown` and `budget_ms` alone; their new extent and price travel in the proposal. Cuts
// and a destroyed root do take effect on the tree at once.
void StepPass::propose(Tree& tree, const TreeSpecies& species, const std::set<BrickCoord>& touched) {
    auto& cells = tree.cells;
    // A budget of 1000 ms at 200 ms per cell affords 5 writes. `EcologyState::step` has already
    // refused an interval of zero.
    const std::uint64_t affordable = tree.budget_ms / species.grow_interval_ms;
    std::vector<std::uint32_t> candidates;
    for (std::size_t i = tree.grown; i < cells.size() && candidates.size() < kMaxProposalWrites &&
                                     candidates.size() < affordable;
         ++i)
        if (!cells[i].cut)
            candidates.push_back(static_cast<std::uint32_t>(i));
    if (candidates.empty())
        return;

    // Keyed by brick, so a brick touched by several cells appears once in the proposal, in key
    // order.
    std::map<BrickCoord, BrickSnapshot> snapshots;
    for (const BrickCoord& brick : touched)
        snapshots.insert_or_assign(brick, snapshot_of(m_terrain, brick));
    const auto record = [&](const GlobalCell& c) {
        const BrickCoord brick = c.split().brick;
        snapshots.insert_or_assign(brick, snapshot_of(m_terrain, brick));
    };
    const auto destroy_root = [&tree] {
        tree.alive = false;
        tree.vitality = 0;
    };

    std::vector<quarn_voxel::CellWrite> writes;
    std::uint32_t last_index = 0;
    for (const std::uint32_t i : candidates) {
        const GlobalCell p = cells[i].cell;
        // A blocked or out-of-bounds root ends the tree; for a later cell, `mark_reachable` is
        // applied from that cell and the loop goes on.
        if ((m_config.bounds && !m_config.bounds->contains(p)) || m_inputs.blocked.contains(p)) {
            if (i == 0) {
                destroy_root();
                return;
            }
            mark_reachable(cells, i);
            continue;
        }
        // Candidates were uncut when collected, so this catches cells that `mark_reachable` cut
        // earlier in this loop.
        if (cells[i].cut)
            continue;
        if (const auto parent = cells[i].parent) {
            QUARN_EXPECT(*parent < cells.size(), "skeleton parent lies inside the skeleton");
            const GlobalCell q = cells[*parent].cell;
            record(q);
            // A parent written by this same proposal is not in the terrain yet, so the pending
            // writes are searched before the terrain is probed.
            const bool written = std::any_of(writes.rbegin(), writes.rend(),
                                             [&q](const quarn_voxel::CellWrite& w) { return w.cell == q; });
            if (!written) {
                const ProbedCell support = detail::probe(m_terrain, q);
                // One unloaded cell drops the whole proposal, including the writes collected so
                // far.
                if (support.unloaded()) {
                    ++m_report.stalled;
                    return;
                }
                if (!support.solid_of(species.wood)) {
                    mark_reachable(cells, i);
                    continue;
                }
            }
        }
        const ProbedCell at = detail::probe(m_terrain, p);
        if (at.unloaded()) {
            ++m_report.stalled;
            return;
        }
        if (at.air()) {
            writes.push_back({p, species.wood});
            last_index = i;
        } else if (i == 0) {
            // A destroyed tree proposes nothing more: it never grows again.
            destroy_root();
            return;
        } else {
            mark_reachable(cells, i);
        }
        // Obstructed cells are recorded too, because the proposal also rests on what was read
        // there.
        record(p);
    }
    if (writes.empty())
        return;
    QUARN_EXPECT(last_index < cells.size() && cells[last_index].cell == writes.back().cell,
                 "proposal cell belongs to skeleton");
    GrowthProposal proposal;
    proposal.writes = std::move(writes);
    proposal.bricks.reserve(snapshots.size());
    for (const auto& [brick, snapshot] : snapshots)
        proposal.bricks.push_back(snapshot);
    // The braces widen `grown` to 64 bits before the shift, so its high bits are not lost.
    proposal.seed = quarn_core::mix64(m_now ^ tree.id ^ (std::uint64_t{tree.grown} << kProposalSeedShift));
    proposal.tree = tree.id;
    proposal.revision = m_inputs.revision;
    // There are no more writes than affordable candidates, so the price stays within the tree's
    // budget.
    proposal.cost_ms = saturating_mul(proposal.writes.size(), species.grow_interval_ms);
    // Counts skeleton cells passed, not cells written. With grown = 5 and candidates 5, 6, 7 of
    // which 6 is cut, there are 2 writes and the new value is 8.
    proposal.grown = last_index + 1;
    proposal.schema = kEcologySchema;
    m_report.proposals.push_back(std::move(proposal));
    ++m_report.proposed;
}

// Lays each drop on the surface of its column if soil, value and blocking allow. A drop that fails
// is lost, as nothing carries it over to the next call.
void StepPass::disperse() {
    for (const SeedDrop& drop : m_drops) {
        const auto surface = surface_cell_in_column(m_terrain, drop.cell, m_config.bounds);
        if (!surface.cell)
            continue;
        const TreeSpecies* species = species_of(drop.species);
        if (!species)
            continue;
        const GlobalCell s = *surface.cell;
        const GlobalCell soil = moved(s, 0, -1, 0);
        if (!soil_of(*species, detail::probe(m_terrain, soil)) || m_inputs.blocked.contains(s) ||
            !value_accepted(*species, m_inputs, soil))
            continue;
        // Once the seeds are full, the remaining drops are given up as well.
        if (m_state.seeds.size() >= m_config.max_seeds)
            break;
        // The id is taken before the last two tests, so a drop they reject still uses one up.
        // Moving this call would change the ids handed out later.
        const std::uint64_t id = m_state.take_id();
        if (outside_bounds(s))
            continue;
        // Keeps to one pending seed per cell, found by a scan over the seeds.
        if (std::any_of(m_state.seeds.begin(), m_state.seeds.end(),
                        [&s](const auto& entry) { return entry.second.cell == s; }))
            continue;
        m_state.seeds.insert_or_assign(id, PendingSeed{id, s, saturating_add(m_now, drop.lifetime_ms), drop.species});
        ++m_report.seeded;
    }
}

// Visits pending seeds with the budget that growth left. Seeds that fail a test stay pending until
// they sprout or expire.
void StepPass::germinate() {
    auto& seeds = m_state.seeds;
    // The ids are copied first because the loop erases from the map it would otherwise be walking.
    std::vector<std::uint64_t> ids;
    ids.reserve(seeds.size());
    for (const auto& [id, seed] : seeds)
        ids.push_back(id);
    // The empty case must leave here, before the modulo below divides by the count.
    if (ids.empty() || m_used >= m_config.work_budget)
        return;
    const std::size_t first = static_cast<std::size_t>(m_state.cursor % ids.size());
    // With a budget of 128, 100 units used and 40 seeds, 28 seeds are visited. The cap at the seed
    // count keeps an id from coming up twice.
    const std::uint64_t visits = std::min<std::uint64_t>(ids.size(), m_config.work_budget - m_used);
    const std::uint64_t max_trees = std::min<std::uint64_t>(m_config.max_trees, kMaxEcologyTrees);
    std::uint64_t cells = m_state.skeleton_cells();
    for (std::uint64_t k = 0; k < visits; ++k) {
        const std::uint64_t id = ids[(first + k) % ids.size()];
        ++m_used;
        ++m_report.visited;
        const auto it = seeds.find(id);
        if (it == seeds.end())
            continue;
        const PendingSeed seed = it->second;
        // Tested before the species lookup, so a seed of an unknown species still expires. A seed
        // laid at 5000 with a lifetime of 30000 goes once the clock reaches 35000.
        if (seed.expires_at_ms <= m_now) {
            seeds.erase(it);
            ++m_report.expired;
            continue;
        }
        const TreeSpecies* species = species_of(seed.species);
        if (!species)
            continue;
        // The surface is searched again because the terrain may have changed since the seed
        // landed; the tree is rooted at the cell found now.
        const auto surface = surface_cell_in_column(m_terrain, seed.cell, m_config.bounds);
        if (!surface.cell) {
            if (surface.unloaded)
                ++m_report.stalled;
            continue;
        }
        const GlobalCell s = *surface.cell;
        const GlobalCell soil = moved(s, 0, -1, 0);
        if (!soil_of(*species, detail::probe(m_terrain, soil)) || !value_accepted(*species, m_inputs, soil) ||
            !air_column(m_terrain, s, kTreeAirColumn) || column_blocked(m_inputs, s) ||
            !m_state.spacing_clear(s.x, s.z, species->min_radius))
            continue;
        const Clearance clearance = neighbour_clearance(m_terrain, s);
        if (!clearance.measured) {
            ++m_report.stalled;
            continue;
        }
        if (clearance.clearance < species->min_clearance)
            continue;
        // Ends the pass for this call, so seeds later in the rotation are not tested for expiry
        // either.
        if (m_state.trees.size() >= max_trees)
            break;
        auto skeleton = initial_skeleton(s);
        // A tree the total could not hold would fail every later step with Capacity: the seed
        // waits (and expires) instead.
        if (cells + skeleton.size() > kMaxEcologyCells)
            continue;
        // Added before the skeleton is moved away, and kept as a running total so that several
        // trees from one call count together.
        cells += skeleton.size();
        m_state.insert_tree(s, seed.species, std::move(skeleton));
        seeds.erase(id);
        ++m_report.germinated;
    }
}

} // namespace

// Validates everything before it touches `pending_ms`, so a refused call adds no time.
std::expected<EcologyStepReport, EcologyError> EcologyState::step(const quarn_voxel::Volume& terrain,
                                                                  const SpeciesTable& species,
                                                                  const EcologyInputs& inputs,
                                                                  const EcologyConfig& config,
                                                                  std::uint64_t elapsed_ms) {
    if (auto checked = check(); !checked)
        return std::unexpected(checked.error());
    if (config.step_ms == 0)
        return std::unexpected(EcologyError::bad_interval());
    for (const auto& [id, s] : species) {
        if (s.version != 1)
            return std::unexpected(EcologyError::species_version(s.version));
        // A zero interval would divide by zero in `propose`.
        if (s.grow_interval_ms == 0 || s.min_radius > s.max_radius)
            return std::unexpected(EcologyError::bad_species_definition());
    }
    // Time passed in while a hold is present is not added to `pending_ms`.
    if (!inputs.holds.empty())
        return EcologyStepReport{};
    pending_ms = saturating_add(pending_ms, elapsed_ms);
    if (pending_ms < config.step_ms)
        return EcologyStepReport{};
    // With step_ms 1000, 700 pending and 1600 new make 2300: 2 steps run, covering 2000 ms, and
    // 300 stays pending.
    const std::uint64_t steps = pending_ms / config.step_ms;
    pending_ms %= config.step_ms;
    const std::uint64_t elapsed = steps * config.step_ms;
    // All due steps run as one pass over their summed time, so the work budget applies once per
    // call, not once per step.
    return StepPass(*this, terrain, species, inputs, config).run(steps, elapsed, saturating_add(clock_ms, elapsed));
}

} // namespace quarn_ecology::core
