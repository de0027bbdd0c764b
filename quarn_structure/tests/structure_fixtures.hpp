/*
 * Edits test volumes, builds structure indexes from them, and works out the same classification a
 * second way for comparison. The edit helpers go through edit plans and report a failed step as a
 * test failure. A report from build passes through as_reference, and reference_components ends in
 * that same function, so both sides come out as equally sorted lists. Both must be given the same
 * Build settings, or they answer different questions.
 */
#pragma once
// Small volume builders and an independent, cell-by-cell reference of the structural
// classification, shared by the structure tests.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_core/splitmix.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_structure/structure_index.hpp>

namespace structure_test {

using quarn_core::splitmix_next;
using quarn_core::VolumeId;
using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::EditOutcome;
using quarn_voxel::EditPlan;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;
using quarn_voxel::Revision;
using quarn_voxel::Volume;
using quarn_voxel::VolumeBounds;

/// Applies the plan, which must succeed.
inline EditOutcome apply_plan(Volume& volume, const EditPlan& plan) {
    auto outcome = volume.apply_edit_plan(plan);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message());
    // The helper returns a value, so it cannot use ASSERT; after a failure the test carries on
    // with a default outcome.
    return outcome ? *outcome : EditOutcome{};
}

// Both corners are included, and material 0 clears cells.
inline EditOutcome fill(Volume& volume, GlobalCell a, GlobalCell b, MaterialId material) {
    auto plan = EditPlan::fill_box(volume.id(), a, b, material);
    EXPECT_TRUE(plan.has_value());
    return plan ? apply_plan(volume, *plan) : EditOutcome{};
}

// All cells go into one plan and are applied together, rather than as one edit per cell.
inline EditOutcome set_cells(Volume& volume, const std::vector<GlobalCell>& cells, MaterialId material) {
    EditPlan plan(volume.id());
    for (const GlobalCell& c : cells)
        plan.push(c, material);
    return apply_plan(volume, plan);
}

/// A 32768-cell array with `material` in the inclusive local box.
inline std::vector<MaterialId> box_cells(std::vector<MaterialId> cells, int x0, int y0, int z0, int x1, int y1, int z1,
                                         MaterialId material) {
    // Coordinates must lie in 0 to 31, as nothing checks them; a box with a start above its end
    // writes nothing. The array is taken by value and returned, so calls can be nested to stack
    // boxes, later ones overwriting earlier ones. Cell (8, 1, 0) is index 40.
    for (int z = z0; z <= z1; ++z)
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                cells[x + 32 * y + 1024 * z] = material;
    return cells;
}

inline std::vector<MaterialId> air_cells() { return std::vector<MaterialId>(quarn_voxel::kBrickCells, 0); }

struct Build {
    // The global y of the cell row that counts as support.
    std::int64_t support_row = 0;
    // When set, an absent brick next to a component leaves its support undecided, as a failed
    // brick does.
    bool absent_is_open = false;
};

inline quarn_structure::StructureIndex build(const Volume& volume, Build settings = {}) {
    auto index = quarn_structure::StructureIndex::build_uncached(volume, settings.support_row, settings.absent_is_open,
                                                                 {1, 2}, quarn_structure::CancelFlag::create());
    EXPECT_TRUE(index.has_value());
    return std::move(*index);
}

/// One component as the reference sees it: support kind (0 grounded, 1 floating, 2 unresolved),
/// cell count and the unknown bricks it borders.
using RefComponent = std::tuple<int, std::uint64_t, std::vector<BrickCoord>>;

// Relies on the order of the alternatives in Support: grounded first, floating second. Changing
// that order would shift the kinds without a compile error.
inline int kind_of(const quarn_structure::Support& support) {
    return static_cast<int>(support.index() == 0 ? 0 : support.index() == 1 ? 1 : 2);
}

/// The report's components in the reference's form, sorted.
inline std::vector<RefComponent> as_reference(const quarn_structure::StructuralReport& report) {
    std::vector<RefComponent> out;
    for (const auto& e : report.entries) {
        std::vector<BrickCoord> open;
        // Only unresolved entries carry bricks; for the others the list stays empty, and the
        // reference must do the same.
        if (const auto* u = std::get_if<quarn_structure::Unresolved>(&e.support))
            open = u->open;
        out.emplace_back(kind_of(e.support), e.cells, open);
    }
    // Orders by kind, then cell count, then bordering bricks, so the order in which either side
    // finds its components does not matter.
    std::sort(out.begin(), out.end(), [](const RefComponent& a, const RefComponent& b) {
        if (std::get<0>(a) != std::get<0>(b))
            return std::get<0>(a) < std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b))
            return std::get<1>(a) < std::get<1>(b);
        return std::lexicographical_compare(std::get<2>(a).begin(), std::get<2>(a).end(), std::get<2>(b).begin(),
                                            std::get<2>(b).end(), quarn_voxel::CanonicalLess{});
    });
    return out;
}

/// Flood fills the solid cells of the whole volume cell by cell (6-neighbourhood) and classifies
/// each piece: grounded when a cell lies in the support row, else unresolved when a cell borders a
/// failed brick (or an absent one when absent bricks count as unknown), else floating.
inline std::vector<RefComponent> reference_components(const Volume& volume, Build settings) {
    const std::vector<BrickCoord> coords = volume.brick_coords();
    std::vector<RefComponent> out;
    // Must come before the bounding box, which reads the first coordinate.
    if (coords.empty())
        return out;
    BrickCoord lo = coords.front(), hi = coords.front();
    for (const BrickCoord& c : coords) {
        lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
        hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    // Size and origin in cells of the box around all loaded bricks. Bricks x -1 and 0 give nx 64
    // and ox -32. The grid takes 32768 bytes for each brick position in the box, loaded or not, so
    // tests should keep their bricks close together.
    const std::int64_t nx = 32 * (hi.x - lo.x + 1), ny = 32 * (hi.y - lo.y + 1), nz = 32 * (hi.z - lo.z + 1);
    const std::int64_t ox = 32 * lo.x, oy = 32 * lo.y, oz = 32 * lo.z;
    std::vector<std::uint8_t> solid(static_cast<std::size_t>(nx * ny * nz), 0);
    // Valid only inside the box, because a coordinate outside it would give the index of some
    // other cell or none. With ox -32, x -1 is column 31.
    auto at = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        return static_cast<std::size_t>((x - ox) + nx * ((y - oy) + ny * (z - oz)));
    };
    // Positions in the box without a loaded brick stay 0 and so count as not solid.
    for (const BrickCoord& c : coords) {
        const auto cells = (*volume.brick(c))->to_dense();
        for (std::uint32_t i = 0; i < cells.size(); ++i)
            if (cells[i] != 0)
                solid[at(32 * c.x + (i & 31), 32 * c.y + ((i >> 5) & 31), 32 * c.z + (i >> 10))] = 1;
    }
    auto unknown = [&](std::int64_t x, std::int64_t y, std::int64_t z) -> std::optional<BrickCoord> {
        // The shift rounds down, so cell -1 falls in brick -1; dividing by 32 would put it in
        // brick 0.
        const BrickCoord b{x >> 5, y >> 5, z >> 5};
        auto state = volume.brick_state(b);
        if (!state)
            return std::nullopt;
        if (state->kind == quarn_voxel::BrickState::Kind::Failed ||
            (state->kind == quarn_voxel::BrickState::Kind::Absent && settings.absent_is_open))
            return b;
        return std::nullopt;
    };
    std::vector<std::uint8_t> seen(solid.size(), 0);
    std::vector<std::array<std::int64_t, 3>> stack;
    for (std::int64_t z = oz; z < oz + nz; ++z)
        for (std::int64_t y = oy; y < oy + ny; ++y)
            for (std::int64_t x = ox; x < ox + nx; ++x) {
                if (!solid[at(x, y, z)] || seen[at(x, y, z)])
                    continue;
                std::uint64_t cells = 0;
                bool grounded = false;
                std::vector<BrickCoord> open;
                // Marked when pushed, so each cell is popped and counted exactly once.
                seen[at(x, y, z)] = 1;
                stack.push_back({x, y, z});
                while (!stack.empty()) {
                    const auto [cx, cy, cz] = stack.back();
                    stack.pop_back();
                    ++cells;
                    // One cell in the support row grounds the whole piece, but the flood goes on
                    // because all cells must be counted.
                    grounded = grounded || cy == settings.support_row;
                    const std::int64_t d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
                    for (const auto& s : d) {
                        const std::int64_t px = cx + s[0], py = cy + s[1], pz = cz + s[2];
                        const bool inside = px >= ox && px < ox + nx && py >= oy && py < oy + ny && pz >= oz &&
                                            pz < oz + nz;
                        // The inside test must come first, as it guards the index. The other
                        // branch takes every neighbour that is not solid, including plain air in a
                        // loaded brick; unknown() then picks out those lying in a failed or open
                        // brick.
                        if (inside && solid[at(px, py, pz)]) {
                            if (!seen[at(px, py, pz)]) {
                                seen[at(px, py, pz)] = 1;
                                stack.push_back({px, py, pz});
                            }
                        } else {
                            if (auto b = unknown(px, py, pz))
                                open.push_back(*b);
                        }
                    }
                }
                // unique removes only neighbouring duplicates, so the list is sorted first. A full
                // brick face against a failed brick adds that brick 1024 times.
                std::sort(open.begin(), open.end(), quarn_voxel::CanonicalLess{});
                open.erase(std::unique(open.begin(), open.end()), open.end());
                // Support wins: a piece in the support row is grounded even if it also borders an
                // unknown brick.
                const int kind = grounded ? 0 : open.empty() ? 1 : 2;
                out.emplace_back(kind, cells, kind == 2 ? open : std::vector<BrickCoord>{});
            }
    // The results are wrapped in a report so that as_reference sorts them by the same rules as the
    // real one. The 0 in each entry is a filler that as_reference does not read.
    quarn_structure::StructuralReport as_report;
    for (auto& [kind, cells, open] : out) {
        quarn_structure::Support support = quarn_structure::Floating{};
        if (kind == 0)
            support = quarn_structure::Grounded{};
        else if (kind == 2)
            support = quarn_structure::Unresolved{open};
        as_report.entries.push_back({support, cells, 0});
    }
    return as_reference(as_report);
}

} // namespace structure_test
