/*
 * Checks the mesh builders that turn bricks of 32 x 32 x 32 cells into quads, vertices, indices,
 * face counts and a read set. The early tests put a cell function through brick_from and
 * in_empty_surroundings, mesh the result with build, and compare against numbers that can be
 * counted by hand. Later tests compare whole builds with references made apart: the per-cell
 * sampler, mesh_read_set, and the portable code path. Read set tokens are compared by kind, which
 * is 0 for a resident brick, 1 for an absent one and 2 for a failed one, and by revision. Random
 * volumes come from fixed seeds, so the order of the draws is part of the test data.
 */
#include <quarn_mesh/build.hpp>

#include <quarn_core/expect.hpp>

#include "mask_grid.hpp"
#include "terrain_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace quarn_mesh;
using quarn_core::VolumeId;
using quarn_jobs::AccessToken;
using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::Revision;
using quarn_voxel::VolumeBounds;

// Volumes here carry this id, and it comes back as the owner in the read set tokens, so the
// expected tokens name it too.
constexpr VolumeId kBuildId{7};

using CellFn = std::function<MaterialId(int, int, int)>;

// Fills the cell array with x running fastest, then y, then z: cell (3, 1, 2) lands at 3 + 32 +
// 2048 = 2083. The loop nesting matches that order, but the index alone decides the place, so `f`
// must not depend on the order of its calls.
Brick brick_from(const CellFn& f, std::uint64_t revision = 1) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                cells[static_cast<std::size_t>(x + 32 * y + 1024 * z)] = f(x, y, z);
    return Brick::from_cells_paletted(cells, Revision{revision}, false);
}

// The brick at the origin built from `f`, its 26 neighbours loaded and empty.
Volume in_empty_surroundings(const CellFn& f) {
    // The neighbours have to be loaded as air, because an absent slot makes the faces towards it
    // count as unavailable. The loop also puts air at the origin, which the insert after it
    // replaces with the wanted brick at revision 5.
    Volume volume(kBuildId);
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                (void)volume.insert_brick({dx, dy, dz}, Brick::uniform(0, Revision{1}));
    (void)volume.insert_brick({0, 0, 0}, brick_from(f, 5));
    return volume;
}

// Meshes one brick that is expected to succeed. The 11 and 12 become the first two numbers of the
// read set's tag. A fatal assertion cannot be used in a function that returns a value, so a
// failure is recorded and an empty build returned, which lets the caller go on without reading a
// missing result.
MeshBuild build(const Volume& v, BrickCoord c, int stride = 1, std::uint8_t clip = 0) {
    auto result = build_brick_mesh(v, c, stride, clip, 11, 12);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : MeshBuild{};
}

TEST(BuildBrickMesh, SingleCell) {
    // An interior cell keeps its six faces and the cells around them inside the brick, so the
    // neighbours play no part in the counts.
    const Volume v = in_empty_surroundings([](int x, int y, int z) { return x == 16 && y == 16 && z == 16 ? 1 : 0; });
    const MeshBuild b = build(v, {0, 0, 0});
    EXPECT_EQ(b.quad_count, 6u);
    EXPECT_EQ(b.vertex_count, 24u);
    EXPECT_EQ(b.mesh.indices.size(), 36u);
    EXPECT_EQ(b.triangle_count, 12u);
    EXPECT_EQ(b.exposed_faces, 6u);
    EXPECT_EQ(b.unavailable_faces, 0u);
    // The default cell is 0.25 m wide, so one face covers 0.25 x 0.25 = 0.0625 square metres.
    EXPECT_DOUBLE_EQ(b.surface_area_m2, 6 * 0.0625);
    // With nothing solid beside the cell no corner is darkened: the quad holds the top level 3 and
    // the vertex the matching 1.0.
    for (const FaceQuad& q : b.quads)
        EXPECT_EQ(q.ao, (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
    for (const MeshVertex& vertex : b.mesh.vertices)
        EXPECT_EQ(vertex.ao, 1.0f);
    EXPECT_EQ(b.read_set.tag(), (quarn_jobs::TokenSet::Tag{11, 12, 0, 0}));
    EXPECT_TRUE(b.greedy);
}

// A row of two cells has 2 x 6 - 2 = 10 exposed faces whatever the materials. With one material
// the four long sides merge, giving 6 quads; with two, each long side splits at the change of
// material, giving 2 ends + 4 x 2 = 10.
TEST(BuildBrickMesh, BlockOfOneOrTwoMaterials) {
    struct Case {
        MaterialId second;
        std::uint64_t quads;
    };
    for (const Case c : {Case{1, 6}, Case{2, 10}}) {
        const Volume v = in_empty_surroundings([&](int x, int y, int z) -> MaterialId {
            if (y != 3 || z != 3)
                return 0;
            return x == 3 ? 1 : x == 4 ? c.second : 0;
        });
        const MeshBuild b = build(v, {0, 0, 0});
        EXPECT_EQ(b.quad_count, c.quads);
        EXPECT_EQ(b.exposed_faces, 10u);
    }
}

TEST(BuildBrickMesh, ShortcutsKeepTheReadSet) {
    // The bounds are inclusive, so this volume has 2 x 2 x 2 = 8 slots. Neighbours outside the
    // bounds get no token, which is why 8 are expected instead of 27.
    const VolumeBounds bounds{{0, 0, 0}, {1, 1, 1}};
    Volume v(kBuildId, bounds);
    (void)v.insert_brick({0, 0, 0}, Brick::uniform(0, Revision{3}));
    (void)v.insert_brick({1, 1, 1}, Brick::uniform(0, Revision{4}));
    (void)v.insert_failed({1, 0, 0});
    // An air brick yields no geometry, but the result still depends on the slots around it, so
    // their tokens must be there even when no face is sampled.
    const MeshBuild b = build(v, {0, 0, 0});
    EXPECT_EQ(b.quad_count, 0u);
    EXPECT_TRUE(b.mesh.vertices.empty());
    EXPECT_EQ(b.exposed_faces, 0u);
    // The brick itself, then its 7 neighbours inside the bounds, in key order (z, y, x).
    const std::vector<AccessToken> expected = {
        {0, 3, kBuildId, 0, 0, 0}, {2, 0, kBuildId, 1, 0, 0}, {1, 0, kBuildId, 0, 1, 0}, {1, 0, kBuildId, 1, 1, 0},
        {1, 0, kBuildId, 0, 0, 1}, {1, 0, kBuildId, 1, 0, 1}, {1, 0, kBuildId, 0, 1, 1}, {0, 4, kBuildId, 1, 1, 1},
    };
    EXPECT_EQ(b.read_set.tokens(), expected);
}

TEST(BuildBrickMesh, FullBrickMeshedOnlyWhenANeighbourIsNotFull) {
    struct Case {
        const char* name;
        int state;  // of the +X neighbour: 0 full, 1 failed, 2 absent, 3 one air cell
        std::uint64_t exposed;
        std::uint64_t unavailable;
    };
    // A whole side is 32 x 32 = 1024 faces. Towards a failed or absent neighbour these are drawn
    // and also counted as unavailable; towards the holed one only the face against the air cell is
    // drawn, and it is not unavailable because that brick is resident.
    const Case cases[] = {{"buried", 0, 0, 0}, {"failed", 1, 1024, 1024}, {"absent", 2, 1024, 1024}, {"holed", 3, 1, 0}};
    for (const Case& c : cases) {
        Volume v(kBuildId);
        // The brick and its other five face neighbours are solid stone, so the +X slot alone
        // decides the counts.
        for (const BrickCoord n : {BrickCoord{0, 0, 0}, BrickCoord{-1, 0, 0}, BrickCoord{0, 1, 0}, BrickCoord{0, -1, 0},
                                   BrickCoord{0, 0, 1}, BrickCoord{0, 0, -1}})
            (void)v.insert_brick(n, Brick::uniform(1, Revision{1}));
        if (c.state == 0)
            (void)v.insert_brick({1, 0, 0}, Brick::uniform(1, Revision{1}));
        if (c.state == 1)
            (void)v.insert_failed({1, 0, 0});
        if (c.state == 3)
            (void)v.insert_brick({1, 0, 0},
                                 brick_from([](int x, int y, int z) { return x == 0 && y == 4 && z == 9 ? 0 : 1; }));
        const MeshBuild b = build(v, {0, 0, 0});
        EXPECT_EQ(b.exposed_faces, c.exposed) << c.name;
        EXPECT_EQ(b.unavailable_faces, c.unavailable) << c.name;
        if (c.state == 1 || c.state == 2) {
            // The assertion must stop the test here, since the next lines index the first quad.
            // That quad has to cover the full side, 32 x 32, in a single merge.
            ASSERT_EQ(b.quad_count, 1u) << c.name;
            EXPECT_EQ(b.quads[0].face, FaceDir::PosX);
            EXPECT_EQ(b.quads[0].du * b.quads[0].dv, 1024);
        }
    }
}

TEST(BuildBrickMesh, ClipMaskClosesTheSeam) {
    // The cell sits at x = 31, so its +X face touches the neighbour that is filled with stone on
    // the next line and is hidden unless that side is clipped.
    Volume v = in_empty_surroundings([](int x, int y, int z) { return x == 31 && y == 5 && z == 5 ? 1 : 0; });
    (void)v.insert_brick({1, 0, 0}, Brick::uniform(1, Revision{1}));
    const auto has_pos_x = [](const MeshBuild& b) {
        return std::any_of(b.quads.begin(), b.quads.end(), [](const FaceQuad& q) { return q.face == FaceDir::PosX; });
    };
    EXPECT_FALSE(has_pos_x(build(v, {0, 0, 0}, 1, 0)));
    EXPECT_FALSE(has_pos_x(build(v, {0, 0, 0}, 1, kClipNegX)));
    // Clipping +X makes the builder treat that side as open, so the cell shows 5 + 1 = 6 faces.
    // The mask works per side: clipping -X above leaves the +X face hidden.
    const MeshBuild clipped = build(v, {0, 0, 0}, 1, kClipPosX);
    EXPECT_TRUE(has_pos_x(clipped));
    EXPECT_EQ(clipped.exposed_faces, 6u);
}

TEST(BuildBrickMesh, CoarseStrideUsesCoarseUnits) {
    const Volume v = quarn_mesh_test::terrain_volume({-1, -1, -1}, {1, 1, 1});
    // Quads are measured in coarse cells, not fine ones: at stride 8 a brick is 32 / 8 = 4 cells
    // across and each is 0.25 x 8 = 2 m wide.
    for (int stride : {2, 4, 8}) {
        const MeshBuild b = build(v, {0, 0, 0}, stride);
        const int n = 32 / stride;
        ASSERT_GT(b.quad_count, 0u);
        for (const FaceQuad& q : b.quads) {
            EXPECT_GE(q.u, 0);
            EXPECT_LE(q.u + q.du, n);
            EXPECT_LE(q.v + q.dv, n);
        }
        const double step = 0.25 * stride;
        for (const MeshVertex& vertex : b.mesh.vertices) {
            for (float p : vertex.position) {
                const double cells = static_cast<double>(p) / step;
                // Exact comparison is sound because the step is a power of two (0.5, 1 or 2), so
                // the division adds no rounding of its own.
                EXPECT_EQ(cells, std::round(cells));
            }
            EXPECT_LE(vertex.local_uv[0], static_cast<float>(n));
        }
        // Exposed faces are counted in coarse faces as well, so one at stride 8 adds 2 x 2 = 4
        // square metres.
        EXPECT_DOUBLE_EQ(b.surface_area_m2, static_cast<double>(b.exposed_faces) * step * step);
    }
}

TEST(BuildBrickMesh, StrideAndRangeChecks) {
    const Volume v(kBuildId);
    // A bad stride is a caller's mistake and throws, whereas a brick out of range comes back as an
    // error value; the two must stay distinct.
    for (int stride : {0, 3, 16})
        EXPECT_THROW((void)build_brick_mesh(v, {0, 0, 0}, stride, 0, 0, 0), quarn_core::InvariantError);
    // A brick is 2^5 cells wide, so brick 2^58 would start at cell 2^63, one past the largest
    // signed 64-bit value, while brick -2^58 starts exactly at the smallest, -2^63.
    const std::int64_t limit = std::int64_t{1} << 58;
    // The last brick below 2^58 is refused too: the far planes of its last cells would be 2^63.
    for (const BrickCoord c : {BrickCoord{limit, 0, 0}, BrickCoord{0, -limit - 1, 0}, BrickCoord{0, 0, limit},
                               BrickCoord{0, limit - 1, 0}}) {
        for (int stride : {1, 8}) {
            const auto result = build_brick_mesh(v, c, stride, 0, 0, 0);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), MeshBuildError::brick_out_of_range(c));
        }
    }
    EXPECT_EQ(MeshBuildError::brick_out_of_range({1, -2, 3}).message(),
              "brick BrickCoord { x: 1, y: -2, z: 3 } is outside the meshable range");
    // The first brick of the range still meshes at stride 1 (beyond it reads as empty); at
    // stride 8 its coarse border would overflow.
    Volume edge(kBuildId);
    (void)edge.insert_brick({-limit, 0, 0}, Brick::uniform(1, Revision{1}));
    const auto bottom = build_brick_mesh(edge, {-limit, 0, 0}, 1, 0, 0, 0);
    ASSERT_TRUE(bottom.has_value());
    EXPECT_EQ(bottom->exposed_faces, 6u * 1024);
    // Five sides face absent bricks and are unavailable. The sixth looks below the range, where no
    // brick can exist, so it is exposed but reads as empty.
    EXPECT_EQ(bottom->unavailable_faces, 5u * 1024);
    EXPECT_FALSE(build_brick_mesh(edge, {-limit, 0, 0}, 8, 0, 0, 0).has_value());
    Volume far(kBuildId);
    (void)far.insert_brick({0, limit - 1, 0}, Brick::uniform(1, Revision{1}));
    // The limit of 2^30 cells is far above the 32768 of this one brick, so the refusal can only
    // come from the range check.
    const auto whole = build_volume_mesh(far, 0, 0, 1u << 30, true);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), MeshBuildError::brick_out_of_range({0, limit - 1, 0}));
}

TEST(BuildBrickMesh, ReadSetOfTwentySevenTokens) {
    Volume v(kBuildId);
    (void)v.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{40}));
    (void)v.insert_brick({1, 0, 0}, Brick::uniform(0, Revision{41}));
    (void)v.insert_brick({-1, 1, -1}, Brick::uniform(2, Revision{42}));
    (void)v.insert_failed({0, -1, 1});
    // The volume has no bounds, so the 3 x 3 x 3 slots around the origin each need a token,
    // although only four of them were given a state.
    const MeshBuild b = build(v, {0, 0, 0});
    ASSERT_EQ(b.read_set.tokens().size(), 27u);
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> seen;
    for (const AccessToken& t : b.read_set.tokens()) {
        seen.emplace(t.x, t.y, t.z);
        EXPECT_EQ(t.owner, kBuildId);
        // Start from what an untouched slot must report, absent with revision 0, then override the
        // four slots set above. A failed slot changes only the kind and keeps revision 0.
        std::uint64_t kind = 1, revision = 0;
        if (t.x == 0 && t.y == 0 && t.z == 0) { kind = 0; revision = 40; }
        if (t.x == 1 && t.y == 0 && t.z == 0) { kind = 0; revision = 41; }
        if (t.x == -1 && t.y == 1 && t.z == -1) { kind = 0; revision = 42; }
        if (t.x == 0 && t.y == -1 && t.z == 1) kind = 2;
        EXPECT_EQ(t.kind, kind);
        EXPECT_EQ(t.revision, revision);
    }
    // The set drops repeats, so 27 entries prove that no slot is named twice in place of another.
    EXPECT_EQ(seen.size(), 27u);
    EXPECT_TRUE(std::is_sorted(b.read_set.tokens().begin(), b.read_set.tokens().end(), quarn_jobs::token_key_less));
}

TEST(BuildVolumeMesh, CellLimitAndEmptyVolume) {
    Volume v(kBuildId);
    // Without bricks the build succeeds with no quads and no tokens, and still reports the greedy
    // flag it was called with.
    const auto none = build_volume_mesh(v, 3, 4, 32768, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->quad_count, 0u);
    EXPECT_TRUE(none->read_set.tokens().empty());
    EXPECT_FALSE(none->greedy);
    (void)v.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1}));
    (void)v.insert_brick({0, 0, 1}, Brick::uniform(1, Revision{1}));
    // Two bricks need 2 x 32768 = 65536 cells. A limit of half that is refused, and the error
    // carries both the need and the limit; a limit equal to the need is accepted below.
    const auto result = build_volume_mesh(v, 0, 0, 32768, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MeshBuildError::too_many_cells(65536, 32768));
    EXPECT_EQ(result.error().message(), "volume mesh needs 65536 cells, more than the limit of 32768");
    const auto fits = build_volume_mesh(v, 0, 0, 65536, true);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->quad_count, 6u);  // one 32 x 32 x 64 box, merged across the brick boundary
    // Two separate bricks would have 2 x 6 x 1024 = 12288 faces; the shared boundary hides 1024 on
    // each side, leaving 10240. The outer slots are absent, so these faces are also unavailable.
    EXPECT_EQ(fits->exposed_faces, 2u * 6 * 1024 - 2 * 1024);
    EXPECT_EQ(fits->unavailable_faces, fits->exposed_faces);
}

// Reference: the per-cell sampler over the volume, as the pipeline is defined.
TEST(BuildVolumeMesh, MatchesThePerCellReference) {
    Volume v = quarn_mesh_test::terrain_volume({0, 0, 0}, {1, 1, 0});
    (void)v.insert_failed({0, 0, 1});
    (void)v.insert_brick({1, 0, 1}, Brick::uniform(0, Revision{9}));
    std::vector<CellBox> boxes;
    // Box corners are inclusive: brick 1 covers cells 32 to 63 on an axis. The boxes follow the
    // order of brick_coords, and the quad lists below are compared element by element, so order
    // counts.
    for (const BrickCoord& c : v.brick_coords())
        boxes.push_back({{c.x * 32, c.y * 32, c.z * 32}, {c.x * 32 + 31, c.y * 32 + 31, c.z * 32 + 31}});
    const MeshSampler sampler(v);
    for (bool greedy : {true, false}) {
        const auto built = build_volume_mesh(v, 0, 0, std::uint64_t{1} << 30, greedy);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->quads, greedy ? greedy_quads(sampler, boxes) : face_quads(sampler, boxes));
        const FaceCounts counts = count_exposed_faces(sampler, boxes);
        EXPECT_EQ(built->exposed_faces, counts.exposed);
        EXPECT_EQ(built->unavailable_faces, counts.unavailable);
        // Makes sure that the comparison above has unavailable faces to compare and does not pass
        // on 0 == 0.
        EXPECT_GT(counts.unavailable, 0u);
        EXPECT_EQ(built->read_set, mesh_read_set(v, v.brick_coords(), 0, 0));
    }
}

} // namespace

namespace {

// Dense bricks (more materials than a palette holds) in a volume of the small cell size, against
// the per-cell reference, and the vertex bytes against the quads turned into a mesh apart.
TEST(BuildBrickMesh, DenseBricksAndSmallCellsMatchTheReference) {
    // One generator runs through all three densities, so adding, removing or reordering draws
    // changes the later volumes as well.
    std::mt19937 rng(31);
    for (int density : {35, 70, 97}) {
        Volume v(kBuildId, std::nullopt, 1);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
                    // A second draw happens only for a solid cell, which gets a material from 1 to
                    // 700. The cells are drawn even for slots that end up failed, so those slots
                    // still advance the generator.
                    for (MaterialId& m : cells)
                        m = static_cast<int>(rng() % 100) < density ? static_cast<MaterialId>(1 + rng() % 700) : 0;
                    // Of the 27 slots only the three whose offsets sum to 2 match: (1, 1, 0), (1,
                    // 0, 1) and (0, 1, 1). Negative sums leave remainders of zero or less. The
                    // origin is therefore always resident, and the failed bricks meet it along an
                    // edge, not a face.
                    if ((dx + dy + dz) % 3 == 2)
                        (void)v.insert_failed({dx, dy, dz});
                    else
                        (void)v.insert_brick({dx, dy, dz}, Brick::from_cells(cells, Revision{2}, false, false));
                }
        const MeshBuild b = build(v, {0, 0, 0});
        const auto cache = BrickSampleCache::build(v, {0, 0, 0});
        ASSERT_TRUE(cache.has_value());
        MeshSampler sampler(v);
        sampler.brick_cache(&*cache);
        const CellBox region{{0, 0, 0}, {31, 31, 31}};
        const std::vector<FaceQuad> reference = greedy_quads(sampler, std::span(&region, 1));
        ASSERT_EQ(b.quads, reference) << density;
        EXPECT_EQ(b.exposed_faces, count_exposed_faces(sampler, std::span(&region, 1)).exposed);
        // Here 0.0625 is the width of a cell and has to be squared for the area; in the
        // single-cell test the same number was already an area.
        EXPECT_DOUBLE_EQ(b.surface_area_m2, static_cast<double>(b.exposed_faces) * 0.0625 * 0.0625);
        const MeshData mesh = quads_to_mesh(reference, 0.0625);
        ASSERT_EQ(b.mesh.vertices.size(), mesh.vertices.size());
        // Comparing bytes is stricter than comparing floats, as it tells 0.0 from -0.0. The size
        // check before it keeps the read inside both arrays.
        EXPECT_EQ(std::memcmp(b.mesh.vertices.data(), mesh.vertices.data(), mesh.vertices.size() * sizeof(MeshVertex)), 0);
        EXPECT_EQ(b.mesh.indices, mesh.indices);
        EXPECT_EQ(b.read_set, mesh_read_set(v, std::span<const BrickCoord>({BrickCoord{0, 0, 0}}), 11, 12));
    }
}

// The brick builders' read sets against mesh_read_set over the volume, for bricks on the faces,
// edges and corners of a bounded volume, near the ends of the meshable range and without faces,
// at every stride.
TEST(BuildBrickMesh, ReadSetAtBoundsAndRangeEdges) {
    const std::int64_t limit = std::int64_t{1} << 58;
    Volume bounded(kBuildId, VolumeBounds{{-1, 0, 0}, {1, 2, 1}});
    for (std::int64_t z = 0; z <= 1; ++z)
        for (std::int64_t y = 0; y <= 2; ++y)
            for (std::int64_t x = -1; x <= 1; ++x) {
                // Among the 18 slots this makes three failed, (0, 2, 1), (1, 1, 1) and (1, 2, 0),
                // and leaves two absent, (0, 2, 0) and (-1, 2, 1). The bricks listed as cases
                // below stay resident.
                if ((x + y + z) % 4 == 3)
                    (void)bounded.insert_failed({x, y, z});
                else if ((x + 2 * y + z) % 5 != 4)
                    (void)bounded.insert_brick({x, y, z}, quarn_mesh_test::terrain_brick({x, y, z}, 3 + y));
            }
    Volume edges(kBuildId);
    for (const BrickCoord c : {BrickCoord{-limit, 0, 0}, BrickCoord{-limit + 1, 0, 0}, BrickCoord{0, limit - 2, 0},
                               BrickCoord{0, limit - 1, 0}, BrickCoord{5, 5, limit - 2}})
        (void)edges.insert_brick(c, Brick::uniform(c.x == -limit ? 0 : 1, Revision{9}));
    (void)edges.insert_failed({0, limit - 3, 0});
    // Faceless bricks: stone enclosed in stone, and air beside stone, a failed and an absent slot.
    Volume faceless(kBuildId);
    // In this 3 x 3 x 3 block only the centre (1, 1, 1) is enclosed on its six sides. The
    // revisions differ along x, so a token taken from the wrong slot in that direction shows up.
    for (std::int64_t z = 0; z <= 2; ++z)
        for (std::int64_t y = 0; y <= 2; ++y)
            for (std::int64_t x = 0; x <= 2; ++x)
                (void)faceless.insert_brick({x, y, z}, Brick::uniform(1, Revision{static_cast<std::uint64_t>(2 + x)}));
    (void)faceless.insert_brick({3, 1, 1}, Brick::uniform(0, Revision{4}));
    (void)faceless.insert_failed({4, 1, 1});
    struct Case {
        const Volume* volume;
        BrickCoord brick;
    };
    const Case cases[] = {
        {&bounded, {-1, 0, 0}}, {&bounded, {0, 1, 0}}, {&bounded, {1, 2, 1}}, {&bounded, {0, 0, 1}},
        {&edges, {-limit + 1, 0, 0}}, {&edges, {0, limit - 2, 0}}, {&edges, {5, 5, limit - 2}}, {&edges, {-limit, 0, 0}},
        {&faceless, {1, 1, 1}}, {&faceless, {3, 1, 1}},
    };
    for (const Case& c : cases) {
        for (int stride : {1, 2, 4, 8}) {
            // The clip mask is 0 and the tag numbers 1 and 2 are repeated in the reference call,
            // since they belong to the compared read set.
            const auto built = build_brick_mesh(*c.volume, c.brick, stride, 0, 1, 2);
            // A refusal is accepted only for the lowest brick above stride 1, where the coarse
            // border would reach below -2^63. Any other refusal fails the expectations, so a case
            // cannot be skipped unnoticed.
            if (!built) {
                // Only the coarse border below the range is refused.
                EXPECT_EQ(c.brick.x, -limit);
                EXPECT_NE(stride, 1);
                continue;
            }
            EXPECT_EQ(built->read_set, mesh_read_set(*c.volume, std::span(&c.brick, 1), 1, 2))
                << quarn_voxel::to_string(c.brick) << " " << stride;
        }
    }
}

// Caller coordinates at the ends of the signed 64-bit range: caches answer not-cached (or empty
// for the authoritative coarse cache) without overflowing, and the read set of the last brick
// names only the neighbours that exist.
TEST(MeshSampler, CellsAndBricksAtTheEndsOfTheRange) {
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    Volume v(kBuildId);
    (void)v.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1}));
    // Both caches surround brick 3, whose own cells run from 96 to 127 in x. The probe (96, 0,
    // min) is therefore inside in x and y, and only its z can rule it out.
    const auto fine = BrickSampleCache::build(v, {3, 0, 0});
    const auto coarse = CoarseSampleCache::build(v, {3, 0, 0}, 2);
    ASSERT_TRUE(fine && coarse);
    for (const GlobalCell p : {GlobalCell{min, 0, 0}, GlobalCell{0, max, 0}, GlobalCell{96, 0, min}, GlobalCell{max, max, max}}) {
        EXPECT_EQ(fine->lookup(p).kind(), MeshCell::Kind::NotCached);
        EXPECT_EQ(coarse->lookup(p).kind(), MeshCell::Kind::NotCached);
        MeshSampler through_coarse(v);
        through_coarse.coarse_cache(&*coarse);
        // A miss in the coarse cache is final and reads as empty, while a miss in the fine cache
        // falls back to the volume, where no brick is loaded there and the cell is unavailable.
        EXPECT_EQ(through_coarse.sample(p), MeshCell::empty());
        MeshSampler through_fine(v);
        through_fine.brick_cache(&*fine);
        EXPECT_EQ(through_fine.sample(p), MeshCell::unavailable(false));
    }

    // These bricks sit at the ends of the coordinate type itself, so adding 1 to max or taking 1
    // from min would overflow; the read set must leave such neighbours out.
    Volume far(kBuildId);
    (void)far.insert_brick({max, max, 0}, Brick::uniform(1, Revision{4}));
    (void)far.insert_failed({max - 1, max, 0});
    (void)far.insert_brick({min, 0, 0}, Brick::uniform(1, Revision{6}));
    const BrickCoord listed[] = {{max, max, 0}, {min, 0, 0}};
    const quarn_jobs::TokenSet set = mesh_read_set(far, listed, 0, 0);
    // Resident tokens for both listed bricks, then a token for each neighbour inside the range:
    // 2 x 2 x 3 - 1 around the corner brick (the failed one among them), 2 x 3 x 3 - 1 around
    // the lowest brick.
    EXPECT_EQ(set.tokens().size(), 2u + 11u + 17u);
    std::size_t failed = 0, resident = 0;
    // Adds the comparisons as 0 or 1. Of the 30 tokens one is failed and two are resident, which
    // leaves 27 absent.
    for (const AccessToken& t : set.tokens()) {
        failed += t.kind == 2;
        resident += t.kind == 0;
    }
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(resident, 2u);
    EXPECT_TRUE(std::is_sorted(set.tokens().begin(), set.tokens().end(), quarn_jobs::token_key_less));
}

} // namespace

namespace {

// Restores the fast path when a test ends, however it ends.
struct PortablePathFor {
    // Forces the portable path for the enclosing scope. The destructor clears the switch without
    // looking at its earlier value, so these objects must not be nested: the end of an inner one
    // would bring the fast path back while the outer still lives.
    explicit PortablePathFor(bool portable) { quarn_mesh::detail::force_portable_path(portable); }
    ~PortablePathFor() { quarn_mesh::detail::force_portable_path(false); }
};

// The fatal size check returns from this helper alone, before memcmp could read past the shorter
// array; the caller's loop goes on. `what` names the volume, stride and clip in a failure message.
void expect_same_build(const MeshBuild& fast, const MeshBuild& portable, const std::string& what) {
    EXPECT_EQ(fast.quads, portable.quads) << what;
    ASSERT_EQ(fast.mesh.vertices.size(), portable.mesh.vertices.size()) << what;
    EXPECT_EQ(std::memcmp(fast.mesh.vertices.data(), portable.mesh.vertices.data(),
                          fast.mesh.vertices.size() * sizeof(MeshVertex)),
              0)
        << what;
    EXPECT_EQ(fast.mesh.indices, portable.mesh.indices) << what;
    EXPECT_EQ(fast.exposed_faces, portable.exposed_faces) << what;
    EXPECT_EQ(fast.unavailable_faces, portable.unavailable_faces) << what;
    EXPECT_EQ(fast.read_set, portable.read_set) << what;
}

// The processor-specific path against the portable one, byte for byte, over bricks that exercise
// every branch of both: terrain with holes and failed bricks, a checkerboard, random cells of few
// or many materials in dense and paletted storage, at every stride and some clip masks.
TEST(BuildBrickMesh, FastAndPortablePathsGiveTheSameBytes) {
    // Without a fast path both builds would run the same code and agree for no reason, so the test
    // is skipped rather than passed.
    if (!quarn_mesh::detail::fast_path_enabled())
        GTEST_SKIP() << "this processor or environment has no fast path";
    std::vector<std::pair<std::string, Volume>> volumes;
    {
        Volume v = quarn_mesh_test::terrain_volume({-1, -1, -1}, {1, 1, 1});
        volumes.emplace_back("terrain", std::move(v));
        Volume holes = quarn_mesh_test::terrain_volume({-1, -1, -1}, {1, 1, 1});
        holes.remove_brick({1, 0, 0});
        (void)holes.insert_failed({0, 0, 1});
        volumes.emplace_back("terrain with holes", std::move(holes));
    }
    // No two solid cells share a face and no quads can merge. At stride 1 the 16384 solid cells
    // give 16384 x 6 = 98304 quads and 393216 vertices, more than 16-bit indices could address.
    volumes.emplace_back("checkerboard", in_empty_surroundings([](int x, int y, int z) {
                             return static_cast<MaterialId>((x + y + z) % 2 == 0 ? 1 + (x % 3) : 0);
                         }));
    std::mt19937 rng(77);
    for (const auto& [percent, materials, dense] : {std::tuple{3, 3, false}, std::tuple{40, 700, true},
                                                    std::tuple{60, 3, false}, std::tuple{95, 700, true}}) {
        Volume v(kBuildId, std::nullopt, dense ? 1 : 0);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    // Matches the offsets (1, -1, 0), (1, 1, -1) and (0, 1, 1), which touch the
                    // origin brick at an edge or corner only. The origin gives 0 and stays
                    // resident. Unlike in the dense test, a failed slot takes no draws from the
                    // generator.
                    if ((dx * 7 + dy * 3 + dz) % 5 == 4) {
                        (void)v.insert_failed({dx, dy, dz});
                        continue;
                    }
                    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
                    for (MaterialId& m : cells)
                        m = static_cast<int>(rng() % 100) < percent ? static_cast<MaterialId>(1 + rng() % materials) : 0;
                    (void)v.insert_brick({dx, dy, dz}, Brick::from_cells(cells, Revision{3}, false, !dense));
                }
        // The name must begin with "random", because the loop below uses that prefix to leave out
        // the whole-volume builds.
        volumes.emplace_back("random " + std::to_string(percent) + "% of " + std::to_string(materials), std::move(v));
    }
    for (const auto& [name, v] : volumes) {
        for (int stride : {1, 2, 4, 8}) {
            // Clip 0 sets no bits, 0x15 sets bits 0, 2 and 4, and 0x3f sets the lowest six, so
            // both paths see no, mixed and full masks.
            for (std::uint8_t clip : {std::uint8_t{0}, std::uint8_t{0x15}, std::uint8_t{0x3f}}) {
                const std::string what = name + ", stride " + std::to_string(stride) + ", clip " + std::to_string(clip);
                MeshBuild fast;
                ASSERT_TRUE(build_brick_mesh_into(fast, v, {0, 0, 0}, stride, clip, 1, 2).has_value()) << what;
                // Must come after the fast build, since it switches the path for the calls that
                // follow. It ends with this pass of the loop, so the next fast build runs without
                // the switch.
                const PortablePathFor portable(true);
                MeshBuild slow;
                ASSERT_TRUE(build_brick_mesh_into(slow, v, {0, 0, 0}, stride, clip, 1, 2).has_value()) << what;
                expect_same_build(fast, slow, what);
            }
        }
        if (name.starts_with("random"))
            continue;  // whole random volumes take long and add no branch the bricks miss
        for (bool greedy : {true, false}) {
            // As above, the fast build comes before the switch. The limit of 2^30 cells leaves
            // room for these 27-slot volumes, which need at most 27 x 32768 = 884736.
            const auto fast = build_volume_mesh(v, 0, 0, std::uint64_t{1} << 30, greedy);
            const PortablePathFor portable(true);
            const auto slow = build_volume_mesh(v, 0, 0, std::uint64_t{1} << 30, greedy);
            ASSERT_TRUE(fast && slow);
            expect_same_build(*fast, *slow, name + ", whole volume");
        }
    }
}

} // namespace
