/*
 * Answers the terrain questions asked before a tree is placed and works on skeletons as flat lists
 * in which a cell names its parent by index. Terrain is only read here, and the sole state changed
 * is what the caller passes in: the brick set and the cut flags. The skeleton and the seed offset
 * are pure functions of their arguments, so equal input gives equal results.
 */
#include <quarn_ecology/core/ecology_probes.hpp>

#include <algorithm>
#include <bit>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>

#include <quarn_ecology/living/vegetation_state.hpp>

#include "cell_probe.hpp"

namespace quarn_ecology::core {

using detail::moved;
using detail::ProbedCell;
using quarn_voxel::GlobalCell;

namespace {

constexpr std::int64_t kNeighbours[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

constexpr std::int64_t kBranchDirections[4][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
constexpr std::uint32_t kBaseTrunk = 12;
constexpr std::uint32_t kBranchCells = 7;
/// The first branch grows from trunk cell m + 6.
constexpr std::uint32_t kFirstBranchCell = 6;

} // namespace

// Counts the air cells upward from c's own height in each of the eight surrounding columns and
// keeps the largest count. Solid cells and cells outside the volume end a count. With bricks
// given, the brick of each probed cell is recorded, including the one that stopped the count.
Clearance neighbour_clearance(const quarn_voxel::Volume& terrain, const GlobalCell& c,
                              std::set<quarn_voxel::BrickCoord>* bricks) {
    Clearance out;
    detail::BrickCachedProbe probe(terrain);
    for (const auto& [dx, dz] : kNeighbours) {
        const GlobalCell base = moved(c, dx, 0, dz);
        std::int64_t count = 0;
        bool measured = true;
        // Consecutive cells of a column mostly share a brick: remember the last one added.
        std::optional<quarn_voxel::BrickCoord> last_brick;
        for (; count < kClearanceReach; ++count) {
            const GlobalCell cell = moved(base, 0, count, 0);
            if (bricks) {
                const auto brick = cell.split().brick;
                if (brick != last_brick) {
                    bricks->insert(brick);
                    last_brick = brick;
                }
            }
            const ProbedCell p = probe(cell);
            if (p.unloaded()) {
                // The whole column is dropped, however much air was already counted: counts of 3
                // and 0 beside a column unloaded after 9 give 3.
                measured = false;
                break;
            }
            if (!p.air())
                break;
        }
        if (!measured)
            continue;
        out.measured = true;
        out.clearance = std::max(out.clearance, static_cast<std::uint8_t>(std::min<std::int64_t>(count, 255)));
    }
    return out;
}

bool air_column(const quarn_voxel::Volume& terrain, const GlobalCell& c, std::int64_t n) {
    return living::clear_above(terrain, c, n);
}

bool column_blocked(const EcologyInputs& inputs, const GlobalCell& c) {
    if (inputs.blocked.empty())
        return false;
    for (std::int64_t i = 0; i < kTreeAirColumn; ++i)
        if (inputs.blocked.contains(moved(c, 0, i, 0)))
            return true;
    return false;
}

// Builds a trunk of 12 to 14 cells and four branches of 7, so 40 to 42 cells in all. A parent is
// appended before its children and each cell touches its parent by a face.
std::vector<SkeletonCell> initial_skeleton(const GlobalCell& c) {
    // Without the rotation, roots with equal x and z would all cancel to the same hash input. The
    // height plays no part.
    const std::uint64_t h = quarn_core::mix64(static_cast<std::uint64_t>(c.x) ^
                                              std::rotl(static_cast<std::uint64_t>(c.z), 23));
    const auto m = static_cast<std::uint32_t>(h % 3);
    const std::uint32_t trunk = kBaseTrunk + m;
    std::vector<SkeletonCell> cells;
    cells.reserve(trunk + 4 * kBranchCells);
    for (std::uint32_t i = 0; i < trunk; ++i)
        cells.push_back({i == 0 ? std::nullopt : std::optional<std::uint32_t>(i - 1), moved(c, 0, i, 0), false});
    for (std::uint32_t k = 0; k < 4; ++k) {
        // With m = 2 the trunk has cells 0 to 13 and the branches leave cells 8, 9, 10 and 11, so
        // two trunk cells remain above the highest branch.
        const std::uint32_t from = m + kFirstBranchCell + k;
        GlobalCell at = cells[from].cell;
        std::uint32_t parent = from;
        for (std::uint32_t j = 0; j < kBranchCells; ++j) {
            // Steps 1 and 4 climb and the other five go outward, so a branch ends 5 cells out and
            // 2 up from its trunk cell.
            if (j % 3 == 1)
                at = moved(at, 0, 1, 0);
            else
                at = moved(at, kBranchDirections[k][0], 0, kBranchDirections[k][1]);
            cells.push_back({parent, at, false});
            parent = static_cast<std::uint32_t>(cells.size() - 1);
        }
    }
    return cells;
}

// Sets the cut flag on start and all its descendants; flags already set elsewhere stay set.
void mark_reachable(std::span<SkeletonCell> cells, std::size_t start) {
    QUARN_EXPECT(start < cells.size(), "skeleton index lies inside the skeleton");
    std::vector<char> in_set(cells.size(), 0);
    in_set[start] = 1;
    // Parents come before their children, so one pass finds every descendant; the passes repeat
    // until nothing joins so that the result does not rest on that order.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t j = 0; j < cells.size(); ++j) {
            const auto& parent = cells[j].parent;
            if (in_set[j] || !parent)
                continue;
            QUARN_EXPECT(*parent < cells.size(), "skeleton parent lies inside the skeleton");
            if (in_set[*parent]) {
                in_set[j] = 1;
                grew = true;
            }
        }
    }
    for (std::size_t j = 0; j < cells.size(); ++j)
        if (in_set[j])
            cells[j].cut = true;
}

// Draws offsets from the square -m..m on both axes and takes the first at least inner away from
// the origin. For outer 4 the span is 9, and remainders 0 to 8 become -4 to 4. Corners may lie
// farther away than outer.
std::pair<std::int64_t, std::int64_t> seed_offset(std::uint64_t h, std::uint16_t outer, std::uint16_t inner) {
    const std::int64_t m = std::max<std::int64_t>(outer, 1);
    const auto span = static_cast<std::uint64_t>(2 * m + 1);
    const std::int64_t inner2 = std::int64_t{inner} * inner;
    for (std::uint64_t k = 0; k < 32; ++k) {
        const std::int64_t dx = static_cast<std::int64_t>(quarn_core::mix64(h + 2 * k) % span) - m;
        const std::int64_t dz = static_cast<std::int64_t>(quarn_core::mix64(h + 2 * k + 1) % span) - m;
        if (dx * dx + dz * dz >= inner2)
            return {dx, dz};
    }
    // After 32 misses the offset lies on the x axis: at m when inner exceeds it, otherwise at
    // inner, with the sign taken from the lowest bit of h.
    if (std::int64_t{inner} > m)
        return {m, 0};
    return {(h & 1) != 0 ? -std::int64_t{inner} : std::int64_t{inner}, 0};
}

} // namespace quarn_ecology::core
