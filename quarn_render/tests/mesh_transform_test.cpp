/*
 * Checks that transform_mesh places positions by a matrix, turns normals by its inverse transpose,
 * and carries the other vertex data and the indices over. A small mesh from source_mesh goes
 * through several matrices and is compared with results worked out by hand. The source has to stay
 * unchanged, and a matrix without an inverse must still give defined output.
 */
#include <quarn_render/mesh_transform.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

// The normals cover three situations: length 2, which must come out as 1; already unit length; and
// zero, which must stay zero instead of turning into NaN.
quarn_mesh::MeshData source_mesh() {
    quarn_mesh::MeshData mesh;
    mesh.vertices.emplace_back(std::array<float, 2>{0.5f, 1.5f}, std::array<float, 3>{1, 2, 3},
                               std::array<float, 3>{0, 2, 0}, 7u, 0.35f);
    mesh.vertices.emplace_back(std::array<float, 2>{2, 3}, std::array<float, 3>{-1, 0, 4},
                               std::array<float, 3>{0.6f, 0, 0.8f}, 9u, 1.0f);
    mesh.vertices.emplace_back(std::array<float, 2>{0, 0}, std::array<float, 3>{0, 0, 0},
                               std::array<float, 3>{0, 0, 0}, 1u, 0.5f);
    mesh.indices = {0, 1, 2, 2, 1, 0};
    return mesh;
}

TEST(TransformMesh, PlacesPositionsAndNormals) {
    const Mat4 scale2{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    // Matrices are stored column by column, so the last four numbers hold the translation: (1, 2,
    // 3) moves to (11, -18, 33). Normals ignore it.
    const Mat4 move{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, -20, 30, 1};
    // The first column sends x to -z and the third sends z to x, so (1, 2, 3) becomes (3, 2, -1).
    const Mat4 turn{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};  // 90° about +Y
    const Mat4 stretch{4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        Mat4 matrix;
        std::array<Vec3, 2> positions, normals;
    };
    // In the stretch row, 0.6 / 4 = 0.15, and the squared length is 0.0225 + 0.64 = 0.6625, whose
    // root normalises the result.
    const Case cases[] = {
        {kIdentity, {{{1, 2, 3}, {-1, 0, 4}}}, {{{0, 1, 0}, {0.6f, 0, 0.8f}}}},
        {scale2, {{{2, 4, 6}, {-2, 0, 8}}}, {{{0, 1, 0}, {0.6f, 0, 0.8f}}}},
        {move, {{{11, -18, 33}, {9, -20, 34}}}, {{{0, 1, 0}, {0.6f, 0, 0.8f}}}},
        {turn, {{{3, 2, -1}, {4, 0, 1}}}, {{{0, 1, 0}, {0.8f, 0, -0.6f}}}},
        // Normals follow the inverse transpose: stretching x by 4 tilts the normal toward z.
        {stretch, {{{4, 2, 3}, {-4, 0, 4}}}, {{{0, 1, 0}, {0.15f / std::sqrt(0.6625f), 0, 0.8f / std::sqrt(0.6625f)}}}},
    };
    auto source = source_mesh();
    // A copy of the vertices, compared at the end to show that the input was not modified.
    const auto before = source.vertices;
    for (const auto& c : cases) {
        auto out = transform_mesh(source, c.matrix);
        ASSERT_EQ(out.vertices.size(), 3u);
        EXPECT_EQ(out.indices, source.indices);
        for (int v = 0; v < 2; ++v)
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(out.vertices[v].position[i], c.positions[v][i], 1e-5f);
                EXPECT_NEAR(out.vertices[v].normal[i], c.normals[v][i], 1e-5f);
            }
        EXPECT_EQ(out.vertices[0].local_uv, (std::array<float, 2>{0.5f, 1.5f}));
        EXPECT_EQ(out.vertices[0].ao, 0.35f);
        EXPECT_EQ(out.vertices[0].material, 7u);
        EXPECT_EQ(out.vertices[1].material, 9u);
        EXPECT_EQ(out.vertices[2].normal, (Vec3{0, 0, 0}));  // zero-length normal
    }
    for (std::size_t v = 0; v < before.size(); ++v)
        EXPECT_EQ(source.vertices[v].position, before[v].position);
}

TEST(TransformMesh, SingularPlacementGivesZeroNormals) {
    // The y column is zero, so the matrix flattens the mesh and has no inverse. Positions still
    // follow it, (1, 2, 3) to (1, 0, 3), but no normal can be derived.
    const Mat4 flat{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    auto out = transform_mesh(source_mesh(), flat);
    for (const auto& v : out.vertices)
        EXPECT_EQ(v.normal, (Vec3{0, 0, 0}));
    EXPECT_EQ(out.vertices[0].position, (Vec3{1, 0, 3}));
    EXPECT_TRUE(transform_mesh({}, kIdentity).vertices.empty());
}

} // namespace
} // namespace quarn_render
