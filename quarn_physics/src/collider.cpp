/*
 * Builds collision shapes with unit-density mass properties from the solid cells of an occupancy
 * grid. Cells become either a compound of greedily merged boxes or a convex hull around the cell
 * centres, and the hull path falls back to boxes when the cells enclose no volume or the hull
 * cannot be built. Shapes and centroids stay in the grid's own frame, scaled by the cell size s;
 * build_collider alone adds the grid's origin, as a position beside the shape.
 */
#include <algorithm>
#include <chrono>

#include <LinearMath/btConvexHullComputer.h>

#include <quarn_physics/merge.hpp>

#include "engine_shape.hpp"

namespace quarn_physics {

namespace {

using Clock = std::chrono::steady_clock;

// Boxes keep their outer surface whatever the margin; a margin above a quarter of the thinnest
// box would turn its inner extent negative.
btScalar box_margin(float s) { return std::min(btScalar(0.04), btScalar(0.25) * s); }

// Sums of volume and of volume times centre; their quotient is the centroid.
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
        // Each box adds its own inertia and, by the parallel axis theorem, its volume times the
        // squared distance from the axis. Two unit cubes side by side along x give 2 * (2/12 +
        // 0.25) = 5/6 about y, the same as one 2 by 1 by 1 box, so the merging does not alter the
        // result.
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

std::shared_ptr<ColliderShape> compound_of_boxes(const std::vector<merge::MergedBox>& boxes, float s,
                                                 Clock::time_point& shape_start) {
    auto shape = std::make_shared<ColliderShape>();
    shape->boxes.reserve(boxes.size());
    std::vector<btTransform> poses;
    poses.reserve(boxes.size());
    float min_extent = s;
    for (const merge::MergedBox& b : boxes) {
        // Box bounds are inclusive, hence the + 1: cells 2 to 4 at s = 0.5 are three cells, with
        // half extent 0.75 and centre 1 + 0.75 = 1.75.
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
    shape->compound = std::make_unique<btCompoundShape>(true, static_cast<int>(boxes.size()));
    // The compound stores the addresses of the boxes, so children are added only once the vector
    // is full, and it must not reallocate afterwards.
    for (std::size_t n = 0; n < boxes.size(); ++n)
        shape->compound->addChildShape(poses[n], &shape->boxes[n]);
    shape->shape = shape->compound.get();
    shape->min_extent = min_extent;
    // The mass properties are worked out again from the integer bounds in double rather than from
    // the float extents.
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
    // Skips copies of the first cell, which would give a zero edge.
    while (n < cells.size() && cells[n] == p0)
        ++n;
    if (n == cells.size())
        return false;
    const auto e1 = sub(cells[n], p0);
    std::array<I, 3> normal{};
    // Looks for a cell off the line through the first two; a zero cross product means it lies on
    // that line.
    for (++n; n < cells.size(); ++n) {
        const auto e2 = sub(cells[n], p0);
        normal = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        if (normal != std::array<I, 3>{0, 0, 0})
            break;
    }
    if (n >= cells.size())
        return false;
    // Earlier cells all lie on that line and so in the plane, and need no second look. With normal
    // (0, 0, 1), cell (5, 5, 0) gives 0 and stays in the plane, while (0, 0, 1) gives 1 and proves
    // a volume.
    for (++n; n < cells.size(); ++n) {
        const auto e3 = sub(cells[n], p0);
        // The normal already holds products of two differences, so a third factor is multiplied in
        // 128 bits to avoid overflow.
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

// The grid's greedy boxes as one compound, its build timed from `start`.
BoxCollider greedy_box_collider(const OccupancyGrid& grid, float s, Clock::time_point start) {
    const std::vector<merge::MergedBox> boxes = merge::greedy_boxes(grid);
    Clock::time_point shape_start;
    BoxCollider out;
    out.collider.collider = compound_of_boxes(boxes, s, shape_start);
    const Clock::time_point end = Clock::now();
    out.collider.build_time = end - start;
    out.collider.shape_time = end - shape_start;
    out.boxes = boxes.size();
    return out;
}

} // namespace

GridCollider OccupancyGrid::voxel_collider(float s) const {
    GridCollider out = greedy_box_collider(*this, s, Clock::now()).collider;
    // The compound counts as one shape here, however many boxes it holds; merged mode reports the
    // number of boxes instead.
    out.shape_count = 1;
    out.memory_estimate = cell_count() * 4 + 512;
    return out;
}

GridCollider OccupancyGrid::collider_shape(float s, ColliderMode mode) const {
    if (mode == kColliderVoxel)
        return voxel_collider(s);
    const Clock::time_point start = Clock::now();
    if (mode == kColliderMergedBoxes) {
        BoxCollider built = greedy_box_collider(*this, s, start);
        built.collider.shape_count = built.boxes;
        built.collider.memory_estimate = built.boxes * 88 + 128;
        // A member of a local is not moved from implicitly on return, so without std::move this
        // would copy.
        return std::move(built.collider);
    }

    const std::vector<LocalCell> cells = solid_cells();
    // Cells in a single plane, line or point would give a hull without volume, so they take the
    // box path.
    if (!spans_volume(cells))
        return voxel_collider(s);
    std::vector<float> points;
    points.reserve(cells.size() * 3);
    for (const LocalCell& c : cells)
        for (int a = 0; a < 3; ++a)
            points.push_back((static_cast<float>(c[a]) + 0.5f) * s);
    btConvexHullComputer hull;
    if (hull.compute(points.data(), 3 * sizeof(float), static_cast<int>(cells.size()), 0, 0) < 0 ||
        hull.vertices.size() < 4)
        return voxel_collider(s);
    const Clock::time_point shape_start = Clock::now();
    auto shape = std::make_shared<ColliderShape>();
    shape->hull = std::make_unique<btConvexHullShape>(&hull.vertices[0][0], hull.vertices.size(), sizeof(btVector3));
    // The hull runs through cell centres, and half a cell of margin carries its surface out to the
    // cell faces: three cells at s = 1 have centres from 0.5 to 2.5 and reach from 0 to 3.
    shape->hull->setMargin(0.5f * s);
    shape->shape = shape->hull.get();
    shape->min_extent = s;
    // Mass comes from the cells, not the hull, so hollows that the hull bridges add no volume.
    fold_boxes(*shape, [&](auto&& visit) {
        const double e = s;
        for (const LocalCell& c : cells)
            visit({(c[0] + 0.5) * e, (c[1] + 0.5) * e, (c[2] + 0.5) * e}, {e, e, e});
    });
    GridCollider out;
    out.collider = std::move(shape);
    const Clock::time_point end = Clock::now();
    out.build_time = end - start;
    out.shape_time = end - shape_start;
    out.shape_count = 1;
    out.memory_estimate = cells.size() * 12 + 512;
    return out;
}

GridCollider OccupancyGrid::build_collider(float s, ColliderMode mode) const {
    GridCollider out = collider_shape(s, mode);
    out.position = {static_cast<float>(origin.x) * s, static_cast<float>(origin.y) * s,
                    static_cast<float>(origin.z) * s};
    return out;
}

} // namespace quarn_physics
