/*
 * Builds the structure index of a volume, updates it after edits and sorts its connected
 * components into grounded, unresolved and floating. Bricks are relabelled first, then their nodes
 * and edges are rebuilt, then a breadth-first scan numbers the components, and the token list is
 * refreshed last. The scan can stop on cancellation or on a work budget; its state then waits in
 * m_pending, and resume() has to finish it before report() or split_plan() may be called. An edit
 * that leaves the graph unchanged skips the scan and only moves cell counts.
 */
#include <quarn_structure/structure_index.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_structure {

std::string_view to_string(ScanStop stop) {
    switch (stop) {
    case ScanStop::Cancelled:
        return "structural search was cancelled";
    case ScanStop::BudgetExhausted:
        return "structural search reached its work budget; call resume() to continue";
    }
    return "structural search stopped";
}

std::expected<StructureIndex, ScanStop> StructureIndex::build(const Volume& volume, std::int64_t support_row,
                                                              bool absent_is_open, Stamps stamps,
                                                              const CancelFlag& cancel, SharedLabels& cache) {
    return build_with(volume, support_row, absent_is_open, stamps, cancel, &cache);
}

std::expected<StructureIndex, ScanStop> StructureIndex::build_uncached(const Volume& volume, std::int64_t support_row,
                                                                       bool absent_is_open, Stamps stamps,
                                                                       const CancelFlag& cancel) {
    return build_with(volume, support_row, absent_is_open, stamps, cancel, nullptr);
}

std::expected<StructureIndex, ScanStop> StructureIndex::build_with(const Volume& volume, std::int64_t support_row,
                                                                   bool absent_is_open, Stamps stamps,
                                                                   const CancelFlag& cancel, SharedLabels* cache) {
    StructureIndex index(volume.id(), support_row, absent_is_open, stamps);
    // Cancellation is polled once per brick. The half-filled index is local, so it is dropped and
    // the caller gets just the reason.
    for (const BrickCoord& coord : volume.brick_coords()) {
        if (cancel.is_cancelled())
            return std::unexpected(ScanStop::Cancelled);
        index.relabel_brick(volume, coord, cache);
    }
    // m_revisions now names the resident bricks, those without solid cells included, so the
    // predicate refuses cached labels of bricks that are gone.
    if (cache)
        cache->retain_if(volume.id(), [&](const BrickCoord& coord) { return index.m_revisions.contains(coord); });

    std::vector<BrickCoord> labelled;
    labelled.reserve(index.m_labels.size());
    for (const auto& entry : index.m_labels)
        labelled.push_back(entry.first);
    // The list holds each labelled brick, so every touching pair is linked from its lower brick
    // and the list need not be sorted.
    index.rebuild_nodes(volume, labelled, true);

    // With no budget in force, cancellation is what can end this scan early.
    if (auto scanned = index.scan(cancel, kUnlimited, std::nullopt); !scanned)
        return std::unexpected(scanned.error());
    index.refresh_token_list();
    return index;
}

/// What of a node decides the components: its key, support, open bricks and the keys of its
/// edges; and what may change without changing them: its slot and cell count.
struct StructureIndex::NodeShape {
    NodeKey key;
    std::uint32_t slot = 0;
    std::uint32_t cells = 0;
    bool grounded = false;
    std::vector<BrickCoord> open;
    std::vector<NodeKey> edges;

    // The vectors are compared element by element, so both sides must hold their open bricks and
    // edges in sorted order.
    bool same_graph(const NodeShape& other) const {
        return key == other.key && grounded == other.grounded && open == other.open && edges == other.edges;
    }
};

std::vector<StructureIndex::NodeShape> StructureIndex::node_shapes(std::span<const BrickCoord> bricks) const {
    std::vector<NodeShape> shapes;
    // Labels start at 1, so label 0 gives a bound just below the brick's first node, and the walk
    // ends at the first key of another brick.
    for (const BrickCoord& b : bricks)
        for (auto it = m_node_index.lower_bound(NodeKey::of(b, 0)); it != m_node_index.end() && it->first.brick() == b;
             ++it) {
            const ComponentNode& node = *m_nodes[it->second];
            NodeShape shape{node.key, it->second, node.cells, node.grounded, node.open, {}};
            for (std::uint32_t t : m_neighbours[it->second].entries())
                shape.edges.push_back(m_nodes[t]->key);
            // Removals shuffle neighbour lists and slots get reused, so edges are compared as
            // sorted keys rather than as stored.
            std::sort(shape.edges.begin(), shape.edges.end());
            shapes.push_back(std::move(shape));
        }
    return shapes;
}

// Relabels the edited bricks, rebuilds the nodes of those bricks and of their face neighbours,
// then either keeps the last scan with adjusted counts or scans again. After a stop inside the
// scan the graph is already up to date and resume() can finish the work; after a stop while
// relabelling, the components are still the old ones.
std::expected<StructuralReport, ScanStop> StructureIndex::apply_edit_outcome(const Volume& volume,
                                                                             const quarn_voxel::EditOutcome& outcome,
                                                                             std::uint64_t second_stamp,
                                                                             const CancelFlag& cancel,
                                                                             std::uint64_t budget) {
    if (outcome.volume != m_volume)
        quarn_core::invariant_failed(fmt::format("edit outcome targets a different volume than this index: {} != {}",
                                                 outcome.volume, m_volume));
    m_stamps[1] = second_stamp;
    // A budgeted call keeps its budget's meaning, so only an unlimited one may keep the scan.
    const bool may_keep_scan = m_scan_current && !m_pending && budget == kUnlimited;
    // A paused scan describes the graph as it was before this edit, so it cannot be continued.
    m_pending.reset();
    for (const quarn_voxel::BrickEdit& edit : outcome.entries)
        m_dirty.insert(edit.coord);
    // m_dirty is cleared only after this loop completes. If it is cancelled halfway, the next call
    // relabels these bricks again together with its own, so no edit is lost.
    for (const BrickCoord& b : m_dirty) {
        if (cancel.is_cancelled())
            return std::unexpected(ScanStop::Cancelled);
        relabel_brick(volume, b, nullptr);
    }

    std::vector<StructuralComponent> old_components = std::move(m_components);
    std::vector<std::uint32_t> old_component_of = std::move(m_component_of);
    m_components.clear();
    m_component_of.clear();

    // A neighbour's nodes hold edges and open bricks that depend on the edited brick, so each
    // dirty brick brings its six face neighbours: one edit gives up to 7 entries. Steps past the
    // i64 range are left out.
    std::vector<BrickCoord> affected;
    affected.reserve(7 * m_dirty.size());
    for (const BrickCoord& b : m_dirty) {
        affected.push_back(b);
        for (std::int64_t d : {std::int64_t{-1}, std::int64_t{1}}) {
            if (auto x = quarn_core::checked_add(b.x, d))
                affected.push_back({*x, b.y, b.z});
            if (auto y = quarn_core::checked_add(b.y, d))
                affected.push_back({b.x, *y, b.z});
            if (auto z = quarn_core::checked_add(b.z, d))
                affected.push_back({b.x, b.y, *z});
        }
    }
    m_dirty.clear();
    // rebuild_nodes finds listed bricks by binary search, and a brick listed twice would get its
    // nodes created twice.
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    std::vector<NodeShape> before;
    if (may_keep_scan)
        before = node_shapes(affected);
    // This clears m_scan_current and replaces the nodes, so both may_keep_scan and the shapes
    // before the edit had to be taken earlier.
    rebuild_nodes(volume, affected, false);

    // Most edits change cell counts only: the same nodes with the same edges make the same
    // components, so the last scan stands with its counts moved, and the whole graph is not walked.
    if (may_keep_scan && !cancel.is_cancelled()) {
        const std::vector<NodeShape> after = node_shapes(affected);
        const bool same = before.size() == after.size() &&
                          std::equal(before.begin(), before.end(), after.begin(),
                                     [](const NodeShape& a, const NodeShape& b) { return a.same_graph(b); });
        if (same) {
            std::vector<std::uint32_t> ids;
            ids.reserve(before.size());
            // All old slots are given up before any new one is written, because the same slots
            // come back in another order. Two nodes in slots 3 and 5 are freed in that order and,
            // as the last freed slot is reused first, return in 5 and 3; a single pass would wipe
            // an id it had just stored.
            for (const NodeShape& old : before) {
                ids.push_back(old_component_of[old.slot]);
                old_component_of[old.slot] = kUnassigned;
                old_components[ids.back()].cells -= old.cells;
            }
            old_component_of.resize(m_nodes.size(), kUnassigned);
            // Equal shapes sit at equal positions, so ids[i] belongs to after[i]. A component that
            // went from 100 to 99 cells through one node of 40 gets 100 - 40 + 39. Its node keys
            // and open bricks are unchanged and need no update.
            for (std::size_t i = 0; i < after.size(); ++i) {
                old_component_of[after[i].slot] = ids[i];
                old_components[ids[i]].cells += after[i].cells;
            }
            m_components = std::move(old_components);
            m_component_of = std::move(old_component_of);
            m_scan_current = true;
            refresh_token_list();
            return report();
        }
    }
    // The old components keep their capacity for the next finished scan.
    m_spare_components.value = std::move(old_components);

    // On an early stop the token list is not refreshed here; the recorded changes stay in
    // m_token_changes until resume() finishes.
    if (auto scanned = scan(cancel, budget, std::nullopt); !scanned)
        return std::unexpected(scanned.error());
    refresh_token_list();
    return report();
}

// Continues the paused scan, or starts a new one if none is saved. The budget counts afresh for
// each call.
std::expected<void, ScanStop> StructureIndex::resume(const CancelFlag& cancel, std::uint64_t budget) {
    std::optional<ScanState> saved = std::move(m_pending);
    // An optional that was moved from still holds a value, so it has to be reset by hand.
    m_pending.reset();
    auto scanned = scan(cancel, budget, std::move(saved));
    if (scanned)
        refresh_token_list();
    return scanned;
}

// Numbers the components by breadth-first search, taking seeds in the order of the node index, so
// ids follow the first node of each component in that order. An early stop moves the whole state
// into m_pending, including a half-processed queue, so a later call goes on at the same node.
std::expected<void, ScanStop> StructureIndex::scan(const CancelFlag& cancel, std::uint64_t budget,
                                                   std::optional<ScanState> saved) {
    ScanState state;
    // component_of is indexed by slot, so a saved state fits only a node table of the same size;
    // otherwise the scan starts over.
    if (saved && saved->component_of.size() == m_nodes.size()) {
        state = std::move(*saved);
    } else {
        state.component_of.assign(m_nodes.size(), kUnassigned);
        state.seeds.reserve(m_node_index.size());
        for (const auto& entry : m_node_index)
            state.seeds.push_back(entry.second);
    }
    // A dropped queue's buffer serves the next component.
    std::vector<std::uint64_t> spare_queue;
    std::uint64_t done = 0;
    for (;;) {
        // Cancellation is polled between components, not per node, so a large component runs to
        // its end or to the budget.
        if (cancel.is_cancelled()) {
            m_pending = std::move(state);
            return std::unexpected(ScanStop::Cancelled);
        }
        // A queue is already present when a budget stop interrupted a component; that component is
        // then continued under its old id.
        if (!state.queue) {
            while (state.seed_cursor < state.seeds.size() &&
                   state.component_of[state.seeds[state.seed_cursor]] != kUnassigned)
                ++state.seed_cursor;
            if (state.seed_cursor == state.seeds.size()) {
                finish_scan(state);
                return {};
            }
            const std::uint32_t seed = state.seeds[state.seed_cursor];
            state.current_id = state.next_id++;
            state.component_of[seed] = state.current_id;
            spare_queue.clear();
            state.queue.emplace(std::move(spare_queue));
            state.queue->push_back(seed);
            state.queue_head = 0;
        }
        std::vector<std::uint64_t>& queue = *state.queue;
        for (;;) {
            // The budget counts expanded nodes and is tested before the queue is found empty. With
            // 3 nodes a budget of 3 still reports BudgetExhausted, while 4 finishes the scan.
            if (done >= budget) {
                m_pending = std::move(state);
                return std::unexpected(ScanStop::BudgetExhausted);
            }
            if (state.queue_head == queue.size()) {
                spare_queue = std::move(queue);
                state.queue.reset();
                break;
            }
            const std::uint64_t slot = queue[state.queue_head++];
            for (std::uint32_t t : m_neighbours[slot].entries()) {
                if (state.component_of[t] == kUnassigned) {
                    // Marking a node when it is queued, not when it is expanded, keeps it from
                    // entering the queue twice.
                    state.component_of[t] = state.current_id;
                    queue.push_back(t);
                }
            }
            ++done;
        }
    }
}

// Turns the slot-to-component map into component records and publishes both. Old records are
// reused for the capacity of their vectors, first the spare ones and then those of m_components.
void StructureIndex::finish_scan(ScanState& state) {
    std::vector<std::uint32_t> node_counts(state.next_id, 0);
    for (std::uint32_t seed : state.seeds)
        ++node_counts[state.component_of[seed]];

    std::vector<StructuralComponent> components = std::move(m_spare_components.value);
    m_spare_components.value.clear();
    for (StructuralComponent& old : m_components)
        if (components.size() < state.next_id)
            components.push_back(std::move(old));
    components.resize(state.next_id);
    for (std::uint32_t id = 0; id < state.next_id; ++id) {
        StructuralComponent& c = components[id];
        // Reused records still carry their old contents, so each field is reset here before
        // anything is added up.
        c.nodes.clear();
        c.nodes.reserve(node_counts[id]);
        c.open.clear();
        c.cells = 0;
        c.id = id;
        c.grounded = false;
    }
    for (std::uint32_t seed : state.seeds) {
        QUARN_EXPECT(m_nodes[seed].has_value(), "an indexed node is live");
        const ComponentNode& node = *m_nodes[seed];
        StructuralComponent& c = components[state.component_of[seed]];
        c.cells += node.cells;
        c.grounded = c.grounded || node.grounded;
        // Several nodes may border the same open brick; the duplicates are removed once all nodes
        // are in.
        c.open.insert(c.open.end(), node.open.begin(), node.open.end());
        c.nodes.push_back(node.key);
    }
    for (StructuralComponent& c : components) {
        std::sort(c.open.begin(), c.open.end(), quarn_voxel::CanonicalLess{});
        c.open.erase(std::unique(c.open.begin(), c.open.end()), c.open.end());
    }
    m_components = std::move(components);
    m_component_of = std::move(state.component_of);
    m_pending.reset();
    m_scan_current = true;
}

StructuralReport StructureIndex::report() const {
    // The components are published when a scan finishes, so during a paused scan they would not
    // match the graph.
    QUARN_EXPECT(!m_pending, "component scan is pending; call resume() before report()");
    StructuralReport report;
    report.entries.reserve(m_components.size());
    for (const StructuralComponent& c : m_components) {
        ComponentSupport entry{Floating{}, c.cells, c.id};
        // Support outranks doubt: a grounded component stays grounded even if it also touches open
        // bricks. Only without support do open bricks make it unresolved, and with neither it
        // floats. Each component lands in exactly one sum, so the three add up to total_cells.
        if (c.grounded) {
            entry.support = Grounded{};
            report.grounded_cells += c.cells;
        } else if (!c.open.empty()) {
            entry.support = Unresolved{c.open};
            report.unresolved_cells += c.cells;
        } else {
            report.floating_cells += c.cells;
        }
        report.total_cells += c.cells;
        report.entries.push_back(std::move(entry));
    }
    return report;
}

std::vector<SplitPiece> StructureIndex::split_plan() const {
    const StructuralReport floating = report();
    // Ids run from 0 without gaps, so an id can index this vector directly.
    std::vector<bool> is_floating(m_components.size(), false);
    for (const ComponentSupport& entry : floating.entries)
        if (std::holds_alternative<Floating>(entry.support))
            is_floating[entry.component] = true;
    std::vector<SplitPiece> pieces;
    for (const StructuralComponent& c : m_components)
        if (is_floating[c.id])
            pieces.push_back(split_component(c));
    return pieces;
}

} // namespace quarn_structure
