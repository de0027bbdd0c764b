/*
 * Turns one component into a piece made of runs along x. The cells of its nodes are listed in
 * absolute coordinates, sorted, and folded into runs with inclusive ends.
 */
#include <quarn_structure/structure_index.hpp>

#include <algorithm>
#include <tuple>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_structure {

namespace {

// Brick -1 with local 31 gives -32 + 31 = -1, the cell just below brick 0.
std::int64_t absolute(std::int64_t brick, std::uint8_t local) {
    auto base = quarn_core::checked_mul<std::int64_t>(brick, 32);
    auto cell = base ? quarn_core::checked_add<std::int64_t>(*base, local) : std::nullopt;
    QUARN_EXPECT(cell.has_value(), "structural cell within i64 range: CoordOverflow");
    return *cell;
}

} // namespace

SplitPiece StructureIndex::split_component(const StructuralComponent& component) const {
    // (z, y, x): the sort order of the runs.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cells;
    cells.reserve(component.cells);
    for (const NodeKey& key : component.nodes) {
        auto it = m_labels.find(key.brick());
        QUARN_EXPECT(it != m_labels.end(), "component node refers to a labelled brick");
        for (const BrickLocalCell& local : it->second->component_cells(key.label))
            cells.emplace_back(absolute(key.z, local.z), absolute(key.y, local.y), absolute(key.x, local.x));
    }
    std::sort(cells.begin(), cells.end());
    // A repeated cell would not extend the last run but open a second one and be counted twice.
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());

    SplitPiece piece;
    piece.component = component.id;
    for (const auto& [z, y, x] : cells) {
        if (!piece.runs.empty()) {
            SplitRun& last = piece.runs.back();
            // Sorting puts x neighbours next to each other: x values 3, 4, 5 and 7 in one row give
            // the runs 3 to 5 and 7 to 7, four cells in all.
            if (last.z == z && last.y == y && last.x_last + 1 == x) {
                last.x_last = x;
                continue;
            }
        }
        piece.runs.push_back(SplitRun{z, y, x, x});
    }
    for (const SplitRun& run : piece.runs)
        piece.cells += static_cast<std::uint64_t>(run.x_last - run.x_first) + 1;
    return piece;
}

} // namespace quarn_structure
