/*
 * Builds the geometry of a unit cube and prepares lists of cube instances for drawing. One
 * function joins small grid-aligned cubes into longer boxes; another keeps the cubes a frustum may
 * see, nearest first. The two do not depend on each other, and both write a separate list.
 * Visibility works on (squared distance, index) pairs, which sort_nearest_first() orders before
 * any instance is copied.
 */
#include <quarn_render/cube_mesh.hpp>

#include <algorithm>
#include <cmath>
#include <compare>
#include <optional>

#include <quarn_core/expect.hpp>

namespace quarn_render {

UnitCubeMesh unit_cube_mesh() {
    struct Face {
        std::array<float, 3> n, u, v;
    };
    // In each entry u cross v equals n, so the corners run anticlockwise seen from outside.
    // Swapping u and v would turn that face inside out.
    constexpr Face faces[6] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
    };
    constexpr std::array<std::array<float, 2>, 4> corners{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    UnitCubeMesh mesh{};
    for (int f = 0; f < 6; ++f) {
        const Face& face = faces[f];
        for (int k = 0; k < 4; ++k) {
            auto r = corners[k];
            CubeVertex& vertex = mesh.vertices[f * 4 + k];
            // Face 0 with corner 0 gives (1, -1, -1) * 0.5 = (0.5, -0.5, -0.5). Faces do not share
            // vertices, since each needs its own normal.
            for (int i = 0; i < 3; ++i)
                vertex.position[i] = (face.n[i] + r[0] * face.u[i] + r[1] * face.v[i]) * 0.5f;
            vertex.normal = face.n;
            vertex.local_uv = {r[0] * 0.5f + 0.5f, r[1] * 0.5f + 0.5f};
        }
        auto b = static_cast<std::uint16_t>(f * 4);
        const std::uint16_t quad[6] = {b, static_cast<std::uint16_t>(b + 1), static_cast<std::uint16_t>(b + 2),
                                       b, static_cast<std::uint16_t>(b + 2), static_cast<std::uint16_t>(b + 3)};
        std::copy(std::begin(quad), std::end(quad), mesh.indices.begin() + f * 6);
    }
    return mesh;
}

namespace {

// The cell index of a cover cube centre coordinate, when it sits centred on the 0.25 m grid.
std::optional<std::int64_t> grid_cell(float q) {
    // A coordinate of 0.625 gives cell 2 and -0.125 gives cell -1, while 0.25 gives 0.5 and is
    // refused. The size limit keeps the integer cast defined and lets the cell sums convert back
    // to float exactly.
    float scaled = (q - 0.125f) * 4.0f;
    if (!std::isfinite(scaled) || !(std::fabs(scaled) < 1000000.0f) || scaled != std::trunc(scaled))
        return std::nullopt;
    return static_cast<std::int64_t>(scaled);
}

} // namespace

std::vector<CubeInstance> merge_cover_columns(std::span<const CubeInstance> instances) {
    std::vector<CubeInstance> out;
    // One flat sorted list instead of a map of rows: runs come out in (material, z, y) order with
    // their x cells ascending and duplicates dropped.
    struct Cell {
        // The defaulted comparison follows declaration order, so ix has to stay last for the x
        // neighbours of a row to end up side by side.
        std::uint32_t material;
        std::int64_t iz, iy, ix;
        auto operator<=>(const Cell&) const = default;
    };
    std::vector<Cell> cells;
    cells.reserve(instances.size());
    for (const CubeInstance& cube : instances) {
        bool plain = cube.size == std::array<float, 3>{0.25f, 0.25f, 0.25f} &&
                     cube.rotation == std::array<float, 4>{0, 0, 0, 1};
        auto ix = grid_cell(cube.offset[0]), iy = grid_cell(cube.offset[1]), iz = grid_cell(cube.offset[2]);
        // Cubes that are rotated, of another size or off the grid pass through unchanged, in input
        // order and ahead of the merged boxes.
        if (!plain || !ix || !iy || !iz) {
            out.push_back(cube);
            continue;
        }
        cells.push_back({cube.material, *iz, *iy, *ix});
    }
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    out.reserve(out.size() + cells.size());
    for (std::size_t i = 0; i < cells.size();) {
        std::size_t j = i;
        // Extends the run while the next cell is in the same row and exactly one step further in
        // x; a gap or a new material, z or y ends it.
        while (j + 1 < cells.size() && cells[j + 1].material == cells[i].material && cells[j + 1].iz == cells[i].iz &&
               cells[j + 1].iy == cells[i].iy && cells[j + 1].ix == cells[j].ix + 1)
            ++j;
        const std::int64_t first = cells[i].ix, last = cells[j].ix;
        CubeInstance box;
        // Cells 2 to 4 give a centre of 7 * 0.125 = 0.875 and a length of 0.75, which spans 0.5 to
        // 1.25.
        box.offset = {static_cast<float>(first + last + 1) * 0.125f, static_cast<float>(cells[i].iy) * 0.25f + 0.125f,
                      static_cast<float>(cells[i].iz) * 0.25f + 0.125f};
        box.material = cells[i].material;
        box.size = {static_cast<float>(last - first + 1) * 0.25f, 0.25f, 0.25f};
        box.spare = 0;
        box.rotation = {0, 0, 0, 1};
        out.push_back(box);
        i = j + 1;
    }
    return out;
}

void sort_nearest_first(std::vector<std::pair<float, std::uint32_t>>& order) {
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
        // NaN distances go last. Comparing them with < alone would break the strict ordering
        // std::sort requires.
        if (a_nan != b_nan)
            return b_nan;
        if (!a_nan && a.first != b.first)
            return a.first < b.first;
        // Equal distances fall back to the index, so the result does not depend on how std::sort
        // treats ties.
        return a.second < b.second;
    });
}

void nearest_visible_cubes(std::span<const CubeInstance> cubes, const Frustum& frustum, const Vec3& eye,
                           std::vector<CubeInstance>& out, std::vector<std::pair<float, std::uint32_t>>& order) {
    QUARN_EXPECT(cubes.size() <= UINT32_MAX, "instance counts fit 32 bits");
    order.clear();
    for (std::size_t i = 0; i < cubes.size(); ++i) {
        const CubeInstance& cube = cubes[i];
        // Half the diagonal holds the cube whatever its rotation.
        const float r = 0.5f * std::sqrt(cube.size[0] * cube.size[0] + cube.size[1] * cube.size[1] +
                                         cube.size[2] * cube.size[2]);
        const Vec3& c = cube.offset;
        if (!frustum.intersects_box({c[0] - r, c[1] - r, c[2] - r}, {c[0] + r, c[1] + r, c[2] + r}))
            continue;
        const float dx = c[0] - eye[0], dy = c[1] - eye[1], dz = c[2] - eye[2];
        // The squared distance gives the same order as the distance itself, without a square root.
        order.emplace_back(dx * dx + dy * dy + dz * dz, static_cast<std::uint32_t>(i));
    }
    sort_nearest_first(order);
    // The source cubes are read after this, so cubes must not be a view of out.
    out.clear();
    out.reserve(order.size());
    for (const auto& [distance, index] : order)
        out.push_back(cubes[index]);
}

} // namespace quarn_render
