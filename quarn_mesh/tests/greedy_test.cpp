#include <quarn_mesh/greedy.hpp>

#include "mask_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

using namespace quarn_mesh;
using detail::GridMesher;
using detail::MaskGrid;

// A plain array of cells around a region of n^3 cells, the reference sampler of these tests.
struct ArraySampler {
    int n;
    GlobalCell origin;
    std::vector<MeshCell> cells;  // (n + 2)^3, x fastest, from origin - 1

    ArraySampler(int n_, GlobalCell origin_) : n(n_), origin(origin_), cells(static_cast<std::size_t>((n + 2) * (n + 2) * (n + 2))) {}

    MeshCell* at(int x, int y, int z) {
        const int e = n + 2;
        return &cells[static_cast<std::size_t>((x + 1) + e * ((y + 1) + e * (z + 1)))];
    }
    MeshCell sample(const GlobalCell& p) const {
        const int x = static_cast<int>(p.x - origin.x), y = static_cast<int>(p.y - origin.y), z = static_cast<int>(p.z - origin.z);
        if (x < -1 || y < -1 || z < -1 || x > n || y > n || z > n)
            return MeshCell::empty();
        return const_cast<ArraySampler*>(this)->at(x, y, z)[0];
    }
    CellBox region() const {
        return {origin, {origin.x + n - 1, origin.y + n - 1, origin.z + n - 1}};
    }
    std::unique_ptr<MaskGrid> grid() const {
        auto g = std::make_unique<MaskGrid>();
        g->reset(n, origin);
        for (int z = -1; z <= n; ++z)
            for (int y = -1; y <= n; ++y)
                for (int x = -1; x <= n; ++x)
                    g->set(x, y, z, const_cast<ArraySampler*>(this)->at(x, y, z)[0]);
        return g;
    }
};

std::vector<FaceQuad> grid_quads(const ArraySampler& s, FaceCounts* counts = nullptr) {
    std::vector<FaceQuad> out;
    FaceCounts c;
    GridMesher::for_this_thread().greedy(*s.grid(), out, c);
    if (counts)
        *counts = c;
    return out;
}

TEST(Greedy, SingleCellGivesSixOpenQuads) {
    ArraySampler s(32, {64, -32, 0});
    *s.at(10, 10, 10) = MeshCell::solid(4);
    const CellBox box = s.region();
    const auto quads = greedy_quads(s, std::span(&box, 1));
    ASSERT_EQ(quads.size(), 6u);
    for (std::size_t i = 0; i < quads.size(); ++i) {
        EXPECT_EQ(quads[i].face, static_cast<FaceDir>(i));
        EXPECT_EQ(quads[i].ao, (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
        EXPECT_EQ(quads[i].du * quads[i].dv, 1);
    }
    EXPECT_EQ(quads[0].plane, 74);  // -X: x
    EXPECT_EQ(quads[1].plane, 75);  // +X: x + 1
    EXPECT_EQ(quads[3].plane, -21); // +Y: y + 1
    EXPECT_EQ(grid_quads(s), quads);
    EXPECT_EQ(count_exposed_faces(s, std::span(&box, 1)), (FaceCounts{6, 0}));
}

TEST(Greedy, BlockMergesOnlyWithinOneMaterial) {
    struct Case {
        MaterialId second;
        std::size_t quads;
    };
    for (const Case c : {Case{1, 6}, Case{2, 10}}) {
        ArraySampler s(32, {0, 0, 0});
        *s.at(5, 5, 5) = MeshCell::solid(1);
        *s.at(6, 5, 5) = MeshCell::solid(c.second);
        const CellBox box = s.region();
        const auto quads = greedy_quads(s, std::span(&box, 1));
        EXPECT_EQ(quads.size(), c.quads);
        EXPECT_EQ(count_exposed_faces(s, std::span(&box, 1)).exposed, 10u);
        EXPECT_EQ(grid_quads(s), quads);
        if (c.second == 1) {
            const auto top = std::find_if(quads.begin(), quads.end(), [](const FaceQuad& q) { return q.face == FaceDir::PosY; });
            ASSERT_NE(top, quads.end());
            // +Y: u is z, v is x, so the two faces merge along v.
            EXPECT_EQ(std::tie(top->u, top->v, top->du, top->dv), std::make_tuple(5, 5, 1, 2));
        }
    }
}

TEST(Greedy, OcclusionChangeStopsMerging) {
    ArraySampler s(32, {0, 0, 0});
    for (int x = 0; x < 4; ++x)
        *s.at(x, 0, 0) = MeshCell::solid(1);
    *s.at(3, 1, 1) = MeshCell::solid(2);  // darkens corners of the tops of cells 2 and 3
    const CellBox box = s.region();
    const auto quads = greedy_quads(s, std::span(&box, 1));
    std::vector<std::tuple<std::int64_t, std::int64_t, std::array<std::uint8_t, 4>>> tops;  // v, dv, ao
    for (const FaceQuad& q : quads)
        if (q.face == FaceDir::PosY && q.material == 1 && q.plane == 1)
            tops.emplace_back(q.v, q.dv, q.ao);
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::array<std::uint8_t, 4>>> expected = {
        {0, 2, {3, 3, 3, 3}}, {2, 1, {3, 3, 2, 3}}, {3, 1, {3, 2, 2, 3}}};
    EXPECT_EQ(tops, expected);
    EXPECT_EQ(grid_quads(s), quads);
}

TEST(Greedy, CornerOcclusionRule) {
    struct Case {
        bool side1, side2, corner;
        std::uint8_t ao;
    };
    const Case cases[] = {{false, false, false, 3}, {false, false, true, 2}, {true, false, false, 2},
                          {false, true, true, 1},   {true, true, false, 0},  {true, true, true, 0}};
    for (const Case& c : cases) {
        ArraySampler s(4, {0, 0, 0});
        *s.at(1, 1, 1) = MeshCell::solid(1);
        // +Y face of (1, 1, 1): u is z, v is x; corner 0 is (-u, -v) around F = (1, 2, 1).
        if (c.side1)
            *s.at(1, 2, 0) = MeshCell::solid(1);
        if (c.side2)
            *s.at(0, 2, 1) = MeshCell::solid(1);
        if (c.corner)
            *s.at(0, 2, 0) = MeshCell::solid(1);
        EXPECT_EQ(corner_ao(s, {1, 1, 1}, FaceDir::PosY, -1, -1), c.ao);
    }
    ArraySampler s(4, {0, 0, 0});
    *s.at(1, 1, 1) = MeshCell::solid(1);
    *s.at(1, 2, 0) = MeshCell::unavailable(true);
    EXPECT_EQ(corner_ao(s, {1, 1, 1}, FaceDir::PosY, -1, -1), 3);  // unavailable is not solid
}

TEST(Greedy, FaceQuadsAreUnitQuadsInMergeOrder) {
    ArraySampler s(8, {0, 0, 0});
    *s.at(1, 1, 1) = MeshCell::solid(3);
    *s.at(2, 1, 1) = MeshCell::solid(3);
    const CellBox box = s.region();
    const auto quads = face_quads(s, std::span(&box, 1));
    EXPECT_EQ(quads.size(), 10u);
    EXPECT_TRUE(std::is_sorted(quads.begin(), quads.end(), [](const FaceQuad& a, const FaceQuad& b) {
        return std::tie(a.face, a.plane, a.material, a.v, a.u) < std::tie(b.face, b.plane, b.material, b.v, b.u);
    }));
    for (const FaceQuad& q : quads)
        EXPECT_EQ(q.du * q.dv, 1);
}

// Random blocky scenes with unavailable and two materials: the grid mesher must agree with
// the per-cell reference exactly, and the quads must tile exactly the exposed faces.
TEST(Greedy, GridMesherMatchesReferenceAndCoversExposedFaces) {
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 24; ++trial) {
        const int n = (trial % 4 == 0) ? 4 : (trial % 4 == 1) ? 8 : (trial % 4 == 2) ? 16 : 32;
        ArraySampler s(n, {-n * 3, n, -n});
        const int density = 20 + (trial * 7) % 60;
        for (int z = -1; z <= n; ++z)
            for (int y = -1; y <= n; ++y)
                for (int x = -1; x <= n; ++x) {
                    const int r = static_cast<int>(rng() % 100);
                    MeshCell c = MeshCell::empty();
                    if (r < density)
                        c = MeshCell::solid(static_cast<MaterialId>(1 + (trial % 3 == 0 ? 0 : rng() % 2)));
                    else if (r < density + 5)
                        c = MeshCell::unavailable(false);
                    *s.at(x, y, z) = c;
                }
        const CellBox box = s.region();
        FaceCounts counts;
        const auto fast = grid_quads(s, &counts);
        ASSERT_EQ(fast, greedy_quads(s, std::span(&box, 1))) << "trial " << trial;
        ASSERT_EQ(counts, count_exposed_faces(s, std::span(&box, 1)));

        // Brute force: every exposed face as (dir, x, y, z) and the faces the quads cover.
        std::set<std::tuple<int, std::int64_t, std::int64_t, std::int64_t>> exposed, covered;
        std::uint64_t unavailable = 0;
        for (std::int64_t z = box.min.z; z <= box.max.z; ++z)
            for (std::int64_t y = box.min.y; y <= box.max.y; ++y)
                for (std::int64_t x = box.min.x; x <= box.max.x; ++x) {
                    if (!s.sample({x, y, z}).is_solid())
                        continue;
                    for (int d = 0; d < kFaceDirs; ++d) {
                        const auto& g = kFaceGeometry[static_cast<std::size_t>(d)];
                        const MeshCell next = s.sample({x + g.normal[0], y + g.normal[1], z + g.normal[2]});
                        if (!next.is_solid())
                            exposed.emplace(d, x, y, z);
                        unavailable += next.is_unavailable();
                    }
                }
        std::size_t area = 0;
        for (const FaceQuad& q : fast) {
            const auto& g = geometry(q.face);
            area += static_cast<std::size_t>(q.du * q.dv);
            for (std::int64_t dv = 0; dv < q.dv; ++dv)
                for (std::int64_t du = 0; du < q.du; ++du) {
                    std::int64_t c[3];
                    c[g.normal_axis] = q.plane - g.plane_offset;
                    c[g.u_axis] = q.u + du;
                    c[g.v_axis] = q.v + dv;
                    covered.emplace(static_cast<int>(q.face), c[0], c[1], c[2]);
                    ASSERT_EQ(s.sample({c[0], c[1], c[2]}).material(), q.material);
                }
        }
        EXPECT_EQ(covered, exposed) << "trial " << trial;
        EXPECT_EQ(area, exposed.size()) << "quads overlap";
        EXPECT_EQ(counts.exposed, exposed.size());
        EXPECT_EQ(counts.unavailable, unavailable);
    }
}

TEST(Greedy, ClippedBorderCountsAsEmpty) {
    ArraySampler s(8, {0, 0, 0});
    for (int z = -1; z <= 8; ++z)
        for (int y = -1; y <= 8; ++y)
            for (int x = -1; x <= 8; ++x)
                *s.at(x, y, z) = MeshCell::solid(1);
    auto grid = s.grid();
    std::vector<FaceQuad> out;
    FaceCounts counts;
    GridMesher::for_this_thread().greedy(*grid, out, counts);
    EXPECT_TRUE(out.empty());
    grid->apply_clip(kClipPosX | kClipNegY);
    GridMesher::for_this_thread().greedy(*grid, out, counts);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].face, FaceDir::PosX);
    EXPECT_EQ(out[0].plane, 8);
    EXPECT_EQ(out[1].face, FaceDir::NegY);
    EXPECT_EQ(out[1].plane, 0);
    EXPECT_EQ(counts.exposed, 128u);
    for (const FaceQuad& q : out)
        EXPECT_EQ(q.du * q.dv, 64);
}

} // namespace

namespace {

// Corner occlusion of one face of each direction, worked out by hand from the face table: cell
// (5, 5, 5) is solid, and so are the listed cells of the plane in front of the face. Corners run
// (-u, -v), (+u, -v), (+u, +v), (-u, +v). A single diagonal cell darkens exactly one corner and
// the two side cells of a corner close it, so a wrong axis or sign moves the values.
TEST(Greedy, OcclusionOfEachDirectionByHand) {
    struct Case {
        FaceDir dir;
        std::vector<std::array<int, 3>> solid;
        std::array<std::uint8_t, 4> ao;
    };
    const Case cases[] = {
        // -X: front plane x = 4, u = z, v = y.
        {FaceDir::NegX, {{4, 4, 6}}, {3, 2, 3, 3}},             // (+u, -v)
        {FaceDir::NegX, {{4, 5, 6}, {4, 6, 5}}, {3, 2, 0, 2}},  // sides +u and +v
        // +X: front plane x = 6, u = y, v = z.
        {FaceDir::PosX, {{6, 6, 4}}, {3, 2, 3, 3}},
        {FaceDir::PosX, {{6, 6, 5}, {6, 5, 6}}, {3, 2, 0, 2}},
        // -Y: front plane y = 4, u = x, v = z.
        {FaceDir::NegY, {{6, 4, 4}}, {3, 2, 3, 3}},
        {FaceDir::NegY, {{6, 4, 5}, {5, 4, 6}}, {3, 2, 0, 2}},
        // +Y: front plane y = 6, u = z, v = x.
        {FaceDir::PosY, {{4, 6, 6}}, {3, 2, 3, 3}},
        {FaceDir::PosY, {{5, 6, 6}, {6, 6, 5}}, {3, 2, 0, 2}},
        // -Z: front plane z = 4, u = y, v = x.
        {FaceDir::NegZ, {{4, 6, 4}}, {3, 2, 3, 3}},
        {FaceDir::NegZ, {{5, 6, 4}, {6, 5, 4}}, {3, 2, 0, 2}},
        // +Z: front plane z = 6, u = x, v = y.
        {FaceDir::PosZ, {{6, 4, 6}}, {3, 2, 3, 3}},
        {FaceDir::PosZ, {{6, 5, 6}, {5, 6, 6}}, {3, 2, 0, 2}},
        // The opposite diagonal, (-u, +v), for the three negative directions.
        {FaceDir::NegX, {{4, 6, 4}}, {3, 3, 3, 2}},
        {FaceDir::NegY, {{4, 4, 6}}, {3, 3, 3, 2}},
        {FaceDir::NegZ, {{6, 4, 4}}, {3, 3, 3, 2}},
    };
    for (const Case& c : cases) {
        ArraySampler s(16, {0, 0, 0});
        *s.at(5, 5, 5) = MeshCell::solid(1);
        for (const auto& p : c.solid)
            *s.at(p[0], p[1], p[2]) = MeshCell::solid(2);
        const auto& g = geometry(c.dir);
        std::array<int, 3> cell{5, 5, 5};
        const std::int64_t plane = 5 + g.plane_offset;
        const CellBox box = s.region();
        for (const auto& quads : {greedy_quads(s, std::span(&box, 1)), grid_quads(s)}) {
            const auto face = std::find_if(quads.begin(), quads.end(), [&](const FaceQuad& q) {
                return q.face == c.dir && q.material == 1 && q.plane == plane && q.u == cell[g.u_axis] &&
                       q.v == cell[g.v_axis];
            });
            ASSERT_NE(face, quads.end()) << static_cast<int>(c.dir);
            EXPECT_EQ(face->ao, c.ao) << static_cast<int>(c.dir) << " " << c.solid.size();
        }
    }
}

// Boxes at the edges of the signed 64-bit range: cells on the very edge are left out instead of
// looping for ever or overflowing the neighbour coordinates.
TEST(Greedy, BoxesAtTheEdgesOfTheRange) {
    struct Solid {
        MeshCell sample(const GlobalCell&) const { return MeshCell::solid(1); }
    };
    struct Lone {  // one solid cell beside the maximum on every axis
        MeshCell sample(const GlobalCell& p) const {
            constexpr std::int64_t m = std::numeric_limits<std::int64_t>::max() - 1;
            return p.x == m && p.y == m && p.z == m ? MeshCell::solid(1) : MeshCell::empty();
        }
    };
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const CellBox top{{max - 3, max - 3, max - 3}, {max, max, max}};
    const CellBox bottom{{min, min, min}, {min + 2, min + 2, min + 2}};
    for (const CellBox& box : {top, bottom}) {
        EXPECT_EQ(count_exposed_faces(Solid{}, std::span(&box, 1)), (FaceCounts{0, 0}));
        EXPECT_TRUE(greedy_quads(Solid{}, std::span(&box, 1)).empty());
        EXPECT_TRUE(face_quads(Solid{}, std::span(&box, 1)).empty());
    }
    const auto quads = greedy_quads(Lone{}, std::span(&top, 1));
    ASSERT_EQ(quads.size(), 6u);
    EXPECT_EQ(quads[1].face, FaceDir::PosX);
    EXPECT_EQ(quads[1].plane, max);  // the far face of the last meshable cell
    EXPECT_EQ(count_exposed_faces(Lone{}, std::span(&top, 1)), (FaceCounts{6, 0}));
    EXPECT_EQ(face_quads(Lone{}, std::span(&top, 1)).size(), 6u);
}

} // namespace
