#include <algorithm>
#include <chrono>
#include <span>

#include <LinearMath/btConvexHullComputer.h>

#include <quarn_physics/merge.hpp>

#include "box_compound.hpp"
#include "engine_shape.hpp"

namespace quarn_physics {

namespace {

using Clock = std::chrono::steady_clock;

// Boxes keep their outer surface whatever the margin; a margin above a quarter of the thinnest
// box would turn its inner extent negative.
btScalar box_margin(float s) { return std::min(btScalar(0.04), btScalar(0.25) * s); }

struct Accum {
    double volume = 0;
    std::array<double, 3> first{};
};

// Unit-density mass properties of axis-aligned boxes given by centre and full size.
template <typename ForEachBox>
void fold_boxes(ColliderShape& out, ForEachBox&& each) {
    Accum acc;
    each([&](const std::array<double, 3>& c, const std::array<double, 3>& size) {
        const double v = size[0] * size[1] * size[2];
        acc.volume += v;
        for (int a = 0; a < 3; ++a)
            acc.first[a] += v * c[a];
    });
    out.volume = acc.volume;
    if (acc.volume > 0)
        out.centroid = {acc.first[0] / acc.volume, acc.first[1] / acc.volume, acc.first[2] / acc.volume};
    Tensor3 t{};
    each([&](const std::array<double, 3>& c, const std::array<double, 3>& size) {
        const double v = size[0] * size[1] * size[2];
        const double ux = c[0] - out.centroid[0], uy = c[1] - out.centroid[1], uz = c[2] - out.centroid[2];
        const double r2 = ux * ux + uy * uy + uz * uz;
        const double sx = size[0] * size[0], sy = size[1] * size[1], sz = size[2] * size[2];
        t[0] += v * (sy + sz) / 12.0 + v * (r2 - ux * ux);
        t[4] += v * (sx + sz) / 12.0 + v * (r2 - uy * uy);
        t[8] += v * (sx + sy) / 12.0 + v * (r2 - uz * uz);
        t[1] -= v * ux * uy;
        t[2] -= v * ux * uz;
        t[5] -= v * uy * uz;
    });
    t[3] = t[1];
    t[6] = t[2];
    t[7] = t[5];
    out.inertia = t;
}

std::shared_ptr<ColliderShape> compound_of_boxes(std::span<const merge::MergedBox> boxes, float s,
                                                 Clock::time_point& shape_start) {
    auto shape = std::make_shared<ColliderShape>();
    shape->boxes = BoxCompound::box_storage(boxes.size());
    // The poses are needed only while the compound is built: a thread keeps their room.
    thread_local std::vector<btTransform> kept_poses;
    std::vector<btTransform> own_poses;
    std::vector<btTransform>& poses = boxes.size() <= 1024 ? kept_poses : own_poses;
    poses.clear();
    poses.reserve(boxes.size());
    float min_extent = s;
    for (const merge::MergedBox& b : boxes) {
        const float hx = static_cast<float>(b.max_x - b.min_x + 1) * s * 0.5f;
        const float hy = static_cast<float>(b.max_y - b.min_y + 1) * s * 0.5f;
        const float hz = static_cast<float>(b.max_z - b.min_z + 1) * s * 0.5f;
        const btVector3 centre(static_cast<float>(b.min_x) * s + hx, static_cast<float>(b.min_y) * s + hy,
                               static_cast<float>(b.min_z) * s + hz);
        btBoxShape& box = shape->boxes.emplace_back(btVector3(hx, hy, hz));
        box.setMargin(box_margin(s));
        poses.emplace_back(btQuaternion::getIdentity(), centre);
        min_extent = std::min({min_extent, 2 * hx, 2 * hy, 2 * hz});
    }
    shape_start = Clock::now();
    shape->shape = &shape->compound.emplace(poses, shape->boxes);
    shape->min_extent = min_extent;
    fold_boxes(*shape, [&](auto&& visit) {
        const double e = s;
        for (const merge::MergedBox& b : boxes) {
            const std::array<double, 3> size = {(b.max_x - b.min_x + 1) * e, (b.max_y - b.min_y + 1) * e,
                                                (b.max_z - b.min_z + 1) * e};
            visit({b.min_x * e + size[0] / 2, b.min_y * e + size[1] / 2, b.min_z * e + size[2] / 2}, size);
        }
    });
    return shape;
}

// Four affinely independent cells make a solid hull; exact integer arithmetic decides.
bool spans_volume(const std::vector<LocalCell>& cells) {
    if (cells.size() < 4)
        return false;
    using I = std::int64_t;
    auto sub = [](const LocalCell& a, const LocalCell& b) {
        return std::array<I, 3>{I(a[0]) - I(b[0]), I(a[1]) - I(b[1]), I(a[2]) - I(b[2])};
    };
    const LocalCell& p0 = cells[0];
    std::size_t n = 1;
    while (n < cells.size() && cells[n] == p0)
        ++n;
    if (n == cells.size())
        return false;
    const auto e1 = sub(cells[n], p0);
    std::array<I, 3> normal{};
    for (++n; n < cells.size(); ++n) {
        const auto e2 = sub(cells[n], p0);
        normal = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        if (normal != std::array<I, 3>{0, 0, 0})
            break;
    }
    if (n >= cells.size())
        return false;
    for (++n; n < cells.size(); ++n) {
        const auto e3 = sub(cells[n], p0);
        const __int128 d = static_cast<__int128>(normal[0]) * e3[0] + static_cast<__int128>(normal[1]) * e3[1] +
                           static_cast<__int128>(normal[2]) * e3[2];
        if (d != 0)
            return true;
    }
    return false;
}

struct BoxCollider {
    GridCollider collider;
    std::size_t boxes = 0;
};

// The boxes as one compound, its build timed from `start`.
BoxCollider box_collider(std::span<const merge::MergedBox> boxes, float s, Clock::time_point start) {
    Clock::time_point shape_start;
    BoxCollider out;
    out.collider.collider = compound_of_boxes(boxes, s, shape_start);
    const Clock::time_point end = Clock::now();
    out.collider.build_time = end - start;
    out.collider.shape_time = end - shape_start;
    out.boxes = boxes.size();
    return out;
}

// The voxel build's box budget: as many boxes as the merged-box figure (88 bytes a box, 128 for
// the compound) fits into the voxel figure (4 bytes a cell, 512 for the shape).
std::uint64_t voxel_box_cap(const OccupancyGrid& grid) { return (grid.cell_count() * 4 + 512 - 128) / 88; }

// The grid at twice the cell edge: a cell is solid when any of its eight is. Solid bytes only.
OccupancyGrid halved(const OccupancyGrid& grid) {
    OccupancyGrid out;
    out.dims = {(grid.dims[0] + 1) / 2, (grid.dims[1] + 1) / 2, (grid.dims[2] + 1) / 2};
    out.solid.assign(out.cell_count(), 0);
    std::uint64_t n = 0;
    for (std::uint32_t k = 0; k < grid.dims[2]; ++k)
        for (std::uint32_t j = 0; j < grid.dims[1]; ++j) {
            std::uint8_t* row = out.solid.data() + out.index(0, j / 2, k / 2);
            for (std::uint32_t i = 0; i < grid.dims[0]; ++i, ++n)
                row[i / 2] |= grid.solid[n] != 0 ? 1 : 0;
        }
    return out;
}

// Greedy boxes of the cells whose byte is not 0, at most voxel_box_cap of them: past the cap the
// cells are merged in blocks of 2, 4, 8, ... on a side, a block solid when any of its cells is,
// until the boxes fit. A pattern that defeats merging (a checkerboard) then gets a fuller shape
// instead of a box per cell and unbounded time and memory.
std::vector<merge::MergedBox> voxel_boxes(const OccupancyGrid& grid) {
    const std::uint64_t cap = voxel_box_cap(grid);
    std::vector<merge::MergedBox> boxes = merge::greedy_boxes_where(grid, true, cap);
    OccupancyGrid coarse;
    const OccupancyGrid* level_grid = &grid;
    for (unsigned level = 1; boxes.size() > cap; ++level) {
        coarse = halved(*level_grid);
        level_grid = &coarse;
        boxes = merge::greedy_boxes_where(coarse, true, cap);
        auto fine = [&](std::uint32_t c, int a) { return std::min(((c + 1) << level), grid.dims[a]) - 1; };
        for (merge::MergedBox& b : boxes)
            b = {b.min_x << level, b.min_y << level, b.min_z << level, fine(b.max_x, 0), fine(b.max_y, 1),
                 fine(b.max_z, 2)};
    }
    return boxes;
}

// The bytes a compound of `boxes` holds: the shape records, and per box its cuboid, its child
// record and its node in the compound's tree.
std::uint64_t compound_bytes(std::size_t boxes) {
    return sizeof(ColliderShape) + sizeof(btCompoundShape) +
           boxes * (sizeof(btBoxShape) + sizeof(btCompoundShapeChild) + sizeof(btDbvtNode));
}

GridCollider merged_boxes_built(BoxCollider built) {
    built.collider.shape_count = built.boxes;
    built.collider.memory_estimate = built.boxes * 88 + 128;
    return std::move(built.collider);
}

} // namespace

ColliderShape::~ColliderShape() {
    // The compound points into the boxes, so it goes first; the boxes' storage then waits for the
    // next compound that this thread builds.
    compound.reset();
    if (boxes.capacity() != 0)
        BoxCompound::keep_box_storage(std::move(boxes));
}

GridCollider OccupancyGrid::voxel_collider(float s) const {
    const Clock::time_point start = Clock::now();
    BoxCollider built = box_collider(voxel_boxes(*this), s, start);
    built.collider.shape_count = 1;
    built.collider.memory_estimate = compound_bytes(built.boxes);
    return std::move(built.collider);
}

GridCollider OccupancyGrid::merged_boxes_collider(float s, std::span<const merge::MergedBox> boxes) const {
    return merged_boxes_built(box_collider(boxes, s, Clock::now()));
}

GridCollider OccupancyGrid::collider_shape(float s, ColliderMode mode) const {
    if (mode == kColliderVoxel)
        return voxel_collider(s);
    const Clock::time_point start = Clock::now();
    if (mode == kColliderMergedBoxes)
        return merged_boxes_built(box_collider(merge::greedy_boxes(*this), s, start));

    // Only a row's first and last solid cells can be hull vertices: the cells between lie on the
    // segment joining them, so the hull of the ends is the hull of all the cells.
    std::vector<LocalCell> ends;
    std::uint64_t solid_cells = 0;
    std::uint64_t n = 0;
    for (std::uint32_t k = 0; k < dims[2]; ++k)
        for (std::uint32_t j = 0; j < dims[1]; ++j, n += dims[0]) {
            const std::uint8_t* row = solid.data() + n;
            std::uint32_t first = dims[0], last = 0;
            for (std::uint32_t i = 0; i < dims[0]; ++i)
                if (row[i] != 0) {
                    first = std::min(first, i);
                    last = i;
                    ++solid_cells;
                }
            if (first == dims[0])
                continue;
            ends.push_back({first, j, k});
            if (last != first)
                ends.push_back({last, j, k});
        }
    if (!spans_volume(ends))
        return voxel_collider(s);
    std::vector<float> points;
    points.reserve(ends.size() * 3);
    for (const LocalCell& c : ends)
        for (int a = 0; a < 3; ++a)
            points.push_back((static_cast<float>(c[a]) + 0.5f) * s);
    btConvexHullComputer hull;
    if (hull.compute(points.data(), 3 * sizeof(float), static_cast<int>(ends.size()), 0, 0) < 0 ||
        hull.vertices.size() < 4)
        return voxel_collider(s);
    const Clock::time_point shape_start = Clock::now();
    auto shape = std::make_shared<ColliderShape>();
    shape->hull = std::make_unique<btConvexHullShape>(&hull.vertices[0][0], hull.vertices.size(), sizeof(btVector3));
    shape->hull->setMargin(0.5f * s);
    shape->shape = shape->hull.get();
    shape->min_extent = s;
    fold_boxes(*shape, [&](auto&& visit) {
        const double e = s;
        std::uint64_t cell = 0;
        for (std::uint32_t k = 0; k < dims[2]; ++k)
            for (std::uint32_t j = 0; j < dims[1]; ++j)
                for (std::uint32_t i = 0; i < dims[0]; ++i, ++cell)
                    if (solid[cell] != 0)
                        visit({(i + 0.5) * e, (j + 0.5) * e, (k + 0.5) * e}, {e, e, e});
    });
    GridCollider out;
    out.collider = std::move(shape);
    const Clock::time_point end = Clock::now();
    out.build_time = end - start;
    out.shape_time = end - shape_start;
    out.shape_count = 1;
    out.memory_estimate = solid_cells * 12 + 512;
    return out;
}

std::array<float, 3> OccupancyGrid::min_corner(float s) const {
    return {static_cast<float>(origin.x) * s, static_cast<float>(origin.y) * s, static_cast<float>(origin.z) * s};
}

GridCollider OccupancyGrid::build_collider(float s, ColliderMode mode) const {
    GridCollider out = collider_shape(s, mode);
    out.position = min_corner(s);
    return out;
}

} // namespace quarn_physics
