/*
 * Checks how an occupancy grid becomes a Bullet collider and how a grid is moved to a new physics
 * origin. The voxel and merged-box modes give a compound of boxes and the hull mode a convex hull,
 * which falls back to the voxel build when the cells are flat. Each build also reports a shape
 * count, a memory estimate and mass properties. The tests check these against figures worked out
 * separately: sizes of Bullet's records, a point test on each solid cell, and a hull computed from
 * the cell centres.
 */
#include <quarn_physics/merge.hpp>
#include <quarn_physics/occupancy_grid.hpp>

#include <cmath>
#include <limits>

#include <LinearMath/btConvexHullComputer.h>
#include <gtest/gtest.h>

#include <BulletCollision/BroadphaseCollision/btDbvt.h>

#include "engine_shape.hpp"

namespace quarn_physics {
namespace {

// What a compound of `boxes` cuboids holds in Bullet's own records.
std::uint64_t compound_footprint(std::uint64_t boxes) {
    // Computed with sizeof, so the expectation follows the platform's record sizes. Each box adds
    // its shape, its child entry and one node of the compound's tree.
    return sizeof(ColliderShape) + sizeof(btCompoundShape) +
           boxes * (sizeof(btBoxShape) + sizeof(btCompoundShapeChild) + sizeof(btDbvtNode));
}

// Bytes run with x fastest, then y, then z. The materials are copied from the bytes first, because
// the next statement moves `solid` away.
OccupancyGrid grid_of(GlobalCell origin, std::array<std::uint32_t, 3> dims, std::vector<std::uint8_t> solid) {
    std::vector<MaterialId> materials(solid.begin(), solid.end());
    auto g = OccupancyGrid::from_parts(origin, dims, std::move(solid), std::move(materials));
    EXPECT_TRUE(g);
    return *g;
}

TEST(Colliders, MergedBoxBecomesCuboid) {
    // Only cells 2 and 3 are solid, so the box spans x from 0.5 to 1.0: centre 0.75, half extent
    // 0.25.
    const OccupancyGrid g = grid_of({0, 0, 0}, {4, 1, 1}, {0, 0, 1, 1});
    const GridCollider c = g.collider_shape(0.25f, kColliderMergedBoxes);
    EXPECT_EQ(c.shape_count, 1u);
    EXPECT_EQ(c.memory_estimate, 88u + 128u);
    EXPECT_EQ(c.position, (std::array<float, 3>{0, 0, 0}));
    const btCompoundShape* compound = c.collider->compound ? &*c.collider->compound : nullptr;
    ASSERT_NE(compound, nullptr);
    ASSERT_EQ(compound->getNumChildShapes(), 1);
    const btVector3 centre = compound->getChildTransform(0).getOrigin();
    // Exact comparison is fine, as these multiples of 1/8 have exact float values.
    EXPECT_EQ(centre, btVector3(0.75f, 0.125f, 0.125f));
    const auto* box = static_cast<const btBoxShape*>(compound->getChildShape(0));
    // Bullet keeps a box's half extents with the collision margin taken off, so the margin is
    // added back to get the true size.
    const btVector3 half = box->getHalfExtentsWithMargin();
    EXPECT_FLOAT_EQ(half.x(), 0.25f);
    EXPECT_FLOAT_EQ(half.y(), 0.125f);
    EXPECT_FLOAT_EQ(half.z(), 0.125f);
    // Unit-density mass properties of the two cells: volume 2 / 64, centroid at the box centre.
    EXPECT_EQ(c.collider->volume, 2.0 / 64);
    EXPECT_EQ(c.collider->centroid, (std::array<double, 3>{0.75, 0.125, 0.125}));
}

TEST(Colliders, ModesReportTheirFigures) {
    // Five cells, not all in one plane, in a 3 x 2 x 2 grid: three boxes.
    const OccupancyGrid g = grid_of({0, 0, 0}, {3, 2, 2}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1});
    struct Case {
        ColliderMode mode;
        std::uint64_t count, memory;
        int shape_type;
    };
    // The voxel build counts as one shape however many boxes it holds, while merged boxes count
    // one by one. The hull estimate charges 12 for each solid cell plus 512, so 5 cells give 572.
    // A mode value of 7 takes the same path as the hull.
    const Case cases[] = {
        {kColliderVoxel, 1, compound_footprint(3), COMPOUND_SHAPE_PROXYTYPE},
        {kColliderMergedBoxes, 3, 3 * 88 + 128, COMPOUND_SHAPE_PROXYTYPE},
        {kColliderHull, 1, 5 * 12 + 512, CONVEX_HULL_SHAPE_PROXYTYPE},
        {7, 1, 5 * 12 + 512, CONVEX_HULL_SHAPE_PROXYTYPE},
    };
    // The boxes are the run of three cells in the first row, then cell (0, 1, 0), then cell (2, 1,
    // 1).
    EXPECT_EQ(merge::greedy_boxes(g).size(), 3u);
    for (const Case& c : cases) {
        const GridCollider built = g.collider_shape(0.25f, c.mode);
        EXPECT_EQ(built.shape_count, c.count) << int(c.mode);
        EXPECT_EQ(built.memory_estimate, c.memory) << int(c.mode);
        EXPECT_EQ(built.collider->shape->getShapeType(), c.shape_type) << int(c.mode);
        EXPECT_LE(built.shape_time, built.build_time);
    }
    // The hull passes through cell centres, so a margin of half a cell, 0.125, carries the surface
    // out to the cell faces.
    EXPECT_FLOAT_EQ(g.collider_shape(0.25f, kColliderHull).collider->shape->getMargin(), 0.125f);
}

TEST(Colliders, DegenerateHullFallsBackToTheVoxelBuild) {
    // Hull points are cell centres, so a layer one cell thick gives coplanar points, a row gives a
    // line and one cell a single point. None of these encloses a volume, so the hull request must
    // give the same result as the voxel build.
    const OccupancyGrid cases[] = {
        grid_of({0, 0, 0}, {3, 3, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}),  // flat
        grid_of({0, 0, 0}, {4, 1, 1}, {1, 1, 1, 1}),                 // a line
        grid_of({0, 0, 0}, {1, 1, 1}, {1}),                          // one cell
    };
    for (const OccupancyGrid& g : cases) {
        const GridCollider hull = g.collider_shape(0.25f, kColliderHull);
        const GridCollider voxel = g.voxel_collider(0.25f);
        EXPECT_EQ(hull.shape_count, voxel.shape_count);
        EXPECT_EQ(hull.memory_estimate, voxel.memory_estimate);
        EXPECT_EQ(hull.memory_estimate,
                  compound_footprint(static_cast<std::uint64_t>(voxel.collider->compound->getNumChildShapes())));
        EXPECT_EQ(hull.collider->shape->getShapeType(), COMPOUND_SHAPE_PROXYTYPE);
        EXPECT_EQ(hull.collider->compound->getNumChildShapes(), voxel.collider->compound->getNumChildShapes());
        EXPECT_EQ(hull.collider->volume, voxel.collider->volume);
    }
}

// True when every cell whose byte is not 0 lies inside some child box of the compound.
bool covers_solid_cells(const OccupancyGrid& g, const btCompoundShape& compound, float s) {
    // `n` advances on each cell, including the empty ones that `continue` skips, to stay in step
    // with the x-fastest byte order.
    std::uint64_t n = 0;
    for (std::uint32_t k = 0; k < g.dims[2]; ++k)
        for (std::uint32_t j = 0; j < g.dims[1]; ++j)
            for (std::uint32_t i = 0; i < g.dims[0]; ++i, ++n) {
                if (g.solid[n] == 0)
                    continue;
                const btVector3 centre((i + 0.5f) * s, (j + 0.5f) * s, (k + 0.5f) * s);
                bool inside = false;
                for (int c = 0; c < compound.getNumChildShapes() && !inside; ++c) {
                    const auto* box = static_cast<const btBoxShape*>(compound.getChildShape(c));
                    const btVector3 d = centre - compound.getChildTransform(c).getOrigin();
                    const btVector3 h = box->getHalfExtentsWithMargin();
                    // The strict comparison leaves no doubtful edge: a box that covers a whole
                    // cell has its faces at least half a cell away from that cell's centre.
                    inside = std::fabs(d.x()) < h.x() && std::fabs(d.y()) < h.y() && std::fabs(d.z()) < h.z();
                }
                if (!inside)
                    return false;
            }
    return true;
}

TEST(Colliders, VoxelModeTakesEveryNonZeroByteAndCapsItsBoxes) {
    struct Case {
        const char* name;
        std::array<std::uint32_t, 3> dims;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        std::uint8_t (*byte)(std::uint32_t i, std::uint32_t j, std::uint32_t k);
        int boxes;  // -1: at most the cap
        double volume;
    };
    // In the first two rows any non-zero byte counts as solid, so bytes 1, 2 and 3 side by side
    // still join into one box of volume 3 / 64. The last two rows would need more boxes than the
    // cap allows.
    const Case cases[] = {
        {"bytes of 2", {2, 2, 2}, [](std::uint32_t, std::uint32_t, std::uint32_t) -> std::uint8_t { return 2; }, 1,
         8.0 / 64},
        {"mixed bytes", {3, 1, 1}, [](std::uint32_t i, std::uint32_t, std::uint32_t) -> std::uint8_t {
             return static_cast<std::uint8_t>(i + 1);
         }, 1, 3.0 / 64},
        // 8,192 single cells: over the cap of (16384 * 4 + 384) / 88 = 749 boxes.
        {"checkerboard", {32, 32, 16}, [](std::uint32_t i, std::uint32_t j, std::uint32_t k) -> std::uint8_t {
             return (i + j + k) % 2 == 0 ? 1 : 0;
         }, -1, 0},
        // Columns one cell apart: 1,024 boxes against a cap of 749.
        {"columns", {64, 4, 64}, [](std::uint32_t i, std::uint32_t, std::uint32_t k) -> std::uint8_t {
             return i % 2 == 0 && k % 2 == 0 ? 1 : 0;
         }, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes;
        // z is the outer loop and x the inner one, matching the byte order that the grid expects.
        for (std::uint32_t k = 0; k < c.dims[2]; ++k)
            for (std::uint32_t j = 0; j < c.dims[1]; ++j)
                for (std::uint32_t i = 0; i < c.dims[0]; ++i)
                    bytes.push_back(c.byte(i, j, k));
        const OccupancyGrid g = grid_of({0, 0, 0}, c.dims, bytes);
        const GridCollider built = g.voxel_collider(0.25f);
        const btCompoundShape& compound = *built.collider->compound;
        const auto boxes = static_cast<std::uint64_t>(compound.getNumChildShapes());
        // A negative count marks a capped case. Only the bound on the boxes is checked there, and
        // the volume of 0 in the table is not used.
        if (c.boxes >= 0) {
            EXPECT_EQ(boxes, static_cast<std::uint64_t>(c.boxes));
            EXPECT_DOUBLE_EQ(built.collider->volume, c.volume);
        } else {
            EXPECT_LE(boxes, (g.cell_count() * 4 + 384) / 88);
        }
        // Holds for capped grids too: keeping to the cap must not leave a solid cell uncovered.
        EXPECT_TRUE(covers_solid_cells(g, compound, 0.25f));
        EXPECT_EQ(built.shape_count, 1u);
        EXPECT_EQ(built.memory_estimate, compound_footprint(boxes));
    }
    // Merged boxes keep to bytes of 1.
    const OccupancyGrid twos = grid_of({0, 0, 0}, {2, 1, 1}, {2, 1});
    // Unlike the voxel build, the merger skips the cell with byte 2 and returns only cell 1.
    EXPECT_EQ(merge::greedy_boxes(twos), (std::vector<merge::MergedBox>{{1, 0, 0, 1, 0, 0}}));
}

// A cell inside a row lies between the two end cells of that row, so leaving it out cannot change
// the hull. The test confirms this against a hull computed from each solid cell's centre.
TEST(Colliders, HullOfRowEndsIsTheHullOfAllCells) {
    // A solid ball of radius 5 cells: its hull vertices are the outermost cell centres.
    std::vector<std::uint8_t> bytes;
    std::vector<btVector3> centres;
    for (int k = 0; k < 11; ++k)
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 11; ++i) {
                // The ball is centred on cell (5, 5, 5) and just reaches the sides of the 11-cell
                // cube. Its cells hold 3, so the hull build has to accept bytes other than 1.
                const bool in = (i - 5) * (i - 5) + (j - 5) * (j - 5) + (k - 5) * (k - 5) <= 25;
                bytes.push_back(in ? 3 : 0);
                if (in)
                    centres.emplace_back((i + 0.5f) * 0.25f, (j + 0.5f) * 0.25f, (k + 0.5f) * 0.25f);
            }
    const OccupancyGrid g = grid_of({0, 0, 0}, {11, 11, 11}, bytes);
    const GridCollider built = g.collider_shape(0.25f, kColliderHull);
    ASSERT_NE(built.collider->hull, nullptr);
    btConvexHullComputer all;
    // The two zeros turn shrinking off, so the reference vertices are the original centres.
    ASSERT_GE(all.compute(&centres[0][0], sizeof(btVector3), static_cast<int>(centres.size()), 0, 0), 0);
    const btConvexHullShape& hull = *built.collider->hull;
    ASSERT_EQ(hull.getNumPoints(), all.vertices.size());
    // The two hulls may list their points in different orders. Equal counts are checked first,
    // then each reference vertex is looked for among the built ones.
    for (int v = 0; v < all.vertices.size(); ++v) {
        bool found = false;
        for (int p = 0; p < hull.getNumPoints() && !found; ++p)
            found = hull.getUnscaledPoints()[p] == all.vertices[v];
        EXPECT_TRUE(found) << v;
    }
    // The estimate grows with the number of solid cells, not with the number of hull vertices.
    EXPECT_EQ(built.memory_estimate, centres.size() * 12 + 512);
    // The volume is also that of the cells, 1 / 64 each, rather than the volume enclosed by the
    // hull.
    EXPECT_DOUBLE_EQ(built.collider->volume, static_cast<double>(centres.size()) / 64);
}

TEST(Colliders, BuildColliderPlacesTheGridCorner) {
    const OccupancyGrid g = grid_of({-4, 10, 3}, {1, 1, 1}, {1});
    // The corner is the origin cell times the cell size: -4, 10 and 3 at 0.25 m give -1, 2.5 and
    // 0.75. The plain shape call leaves the position at zero, so only this build places the grid.
    EXPECT_EQ(g.build_collider(0.25f, kColliderVoxel).position, (std::array<float, 3>{-1.0f, 2.5f, 0.75f}));
    EXPECT_EQ(g.collider_shape(0.25f, kColliderVoxel).position, (std::array<float, 3>{0, 0, 0}));
}

TEST(Colliders, RebaseToOrigin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // `s` is the cell size and an empty `cell` means that the rebase must fail; `offset` is then
    // not looked at.
    struct Case {
        std::array<double, 3> origin;
        double s;
        std::optional<GlobalCell> cell;
        std::array<float, 3> offset;
    };
    // In the second row 0.3 / 0.25 = 1.2 rounds down to cell 1 with 0.05 left over, so the origin
    // moves from 5 to 4 with offset -0.05. For -0.1 the quotient -0.4 rounds down to -1 with 0.15
    // left over, giving -7 + 1 = -6 and -0.15. Cell sizes that are zero, negative or not finite
    // fail, as do origins that are not finite or too large for a 64-bit cell number.
    const Case cases[] = {
        {{0, 0, 0}, 0.25, GlobalCell{5, -7, 9}, {0, 0, 0}},
        {{0.3, -0.1, 0}, 0.25, GlobalCell{4, -6, 9}, {-0.05f, -0.15f, 0}},
        {{-2.0, 8.0, 1.0}, 0.0625, GlobalCell{37, -135, -7}, {0, 0, 0}},
        {{0, 0, 0}, 0.0, std::nullopt, {}},
        {{0, 0, 0}, -0.25, std::nullopt, {}},
        {{0, 0, 0}, nan, std::nullopt, {}},
        {{0, 0, 0}, inf, std::nullopt, {}},
        {{nan, 0, 0}, 0.25, std::nullopt, {}},
        {{0, -inf, 0}, 0.25, std::nullopt, {}},
        {{0, 0, 1e300}, 0.25, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        auto rebased = OccupancyGrid::rebase_to_origin(grid_of({5, -7, 9}, {1, 1, 1}, {1}), c.origin, c.s);
        ASSERT_EQ(rebased.has_value(), c.cell.has_value()) << c.origin[0] << " " << c.s;
        if (!rebased)
            continue;
        EXPECT_EQ(rebased->grid.origin, *c.cell);
        for (int a = 0; a < 3; ++a)
            EXPECT_FLOAT_EQ(rebased->cell_offset[a], c.offset[a]);
    }
    // The origin cell moves by minus the physics origin's cell; an overflow there fails.
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // 1.0 / 0.25 is 4 cells, and the smallest 64-bit value minus 4 overflows. With -1.0 the origin
    // moves up by 4 instead, which fits.
    EXPECT_FALSE(OccupancyGrid::rebase_to_origin(grid_of({min, 0, 0}, {1, 1, 1}, {1}), {1.0, 0, 0}, 0.25));
    EXPECT_TRUE(OccupancyGrid::rebase_to_origin(grid_of({min, 0, 0}, {1, 1, 1}, {1}), {-1.0, 0, 0}, 0.25));
}

} // namespace
} // namespace quarn_physics
