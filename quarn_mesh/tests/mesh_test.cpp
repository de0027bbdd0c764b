#include <quarn_mesh/mesh.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "fast_path.hpp"

namespace {

using namespace quarn_mesh;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> bytes_of(const MeshVertex& v) {
    std::vector<std::uint8_t> out(sizeof(MeshVertex));
    std::memcpy(out.data(), &v, sizeof(MeshVertex));
    return out;
}

TEST(QuadsToMesh, VertexBytesMatchTheRendererLayout) {
    // A +Z quad at plane 3 spanning x 1..3, y 2..3, scale 0.25 m.
    const FaceQuad quad{3, 1, 2, 2, 1, {3, 2, 1, 0}, 0x1234, FaceDir::PosZ};
    const MeshData mesh = quads_to_mesh(std::span(&quad, 1), 0.25);
    ASSERT_EQ(mesh.vertices.size(), 4u);

    // f32 bit patterns: 1 0x3f800000, 2 0x40000000, 3 0x40400000, 0.25 0x3e800000,
    // 0.5 0x3f000000, 0.75 0x3f400000, 0.35 0x3eb33333.
    std::vector<std::uint8_t> corner0;
    for (std::uint32_t w : {0x3f800000u, 0x40000000u,                 // local_uv (1, 2)
                            0x3e800000u, 0x3f000000u, 0x3f400000u,    // position (0.25, 0.5, 0.75)
                            0x00000000u, 0x00000000u, 0x3f800000u,    // normal (0, 0, 1)
                            0x00001234u, 0x3f800000u})                // material, ao 3 -> 1.0
        put_u32(corner0, w);
    EXPECT_EQ(bytes_of(mesh.vertices[0]), corner0);

    std::vector<std::uint8_t> corner3;
    for (std::uint32_t w : {0x3f800000u, 0x40400000u,                 // local_uv (1, 3)
                            0x3e800000u, 0x3f400000u, 0x3f400000u,    // position (0.25, 0.75, 0.75)
                            0x00000000u, 0x00000000u, 0x3f800000u,
                            0x00001234u, 0x3eb33333u})                // ao 0 -> 0.35
        put_u32(corner3, w);
    EXPECT_EQ(bytes_of(mesh.vertices[3]), corner3);

    EXPECT_FLOAT_EQ(mesh.vertices[1].local_uv[0], 3.0f);
    EXPECT_FLOAT_EQ(mesh.vertices[2].local_uv[1], 3.0f);
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
}

TEST(QuadsToMesh, CornersFollowEachDirectionsAxes) {
    struct Case {
        FaceDir dir;
        std::array<float, 3> corner1;  // (u + du, v) of a quad at plane 5, u 1, v 2, du 2, dv 3
        std::array<float, 3> normal;
    };
    const Case cases[] = {
        {FaceDir::NegX, {5, 2, 3}, {-1, 0, 0}}, {FaceDir::PosX, {5, 3, 2}, {1, 0, 0}},
        {FaceDir::NegY, {3, 5, 2}, {0, -1, 0}}, {FaceDir::PosY, {2, 5, 3}, {0, 1, 0}},
        {FaceDir::NegZ, {2, 3, 5}, {0, 0, -1}}, {FaceDir::PosZ, {3, 2, 5}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        const FaceQuad quad{5, 1, 2, 2, 3, {3, 3, 3, 3}, 1, c.dir};
        const MeshData mesh = quads_to_mesh(std::span(&quad, 1), 1.0);
        EXPECT_EQ(mesh.vertices[1].position, c.corner1) << static_cast<int>(c.dir);
        EXPECT_EQ(mesh.vertices[1].normal, c.normal) << static_cast<int>(c.dir);
    }
}

TEST(QuadsToMesh, IndicesContinueFromEachQuadsBase) {
    const std::vector<FaceQuad> quads(3, FaceQuad{});
    const MeshData mesh = quads_to_mesh(quads, 1.0);
    EXPECT_EQ(mesh.vertices.size(), 12u);
    ASSERT_EQ(mesh.indices.size(), 18u);
    EXPECT_EQ(std::vector<std::uint32_t>(mesh.indices.begin() + 12, mesh.indices.end()),
              (std::vector<std::uint32_t>{8, 9, 10, 8, 10, 11}));
}

// The processor-specific vertex writer converts corners as 32-bit integers where they fit and
// falls back to 64-bit conversions where they do not: both must give the portable path's bytes,
// at the edges of that range and beyond, and for occlusion values above 3.
TEST(QuadsToMesh, FastAndPortableBytesAtTheEdgesOfThe32BitRange) {
    if (!quarn_mesh::detail::fast_path_enabled())
        GTEST_SKIP() << "this processor or environment has no fast path";
    constexpr std::int64_t k30 = std::int64_t{1} << 30, k31 = std::int64_t{1} << 31;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Corners {
        std::int64_t plane, u, v, du, dv;
    };
    const Corners cases[] = {
        {5, 1, 2, 2, 3},
        {-7, -k30, k30 - 1, k30 - 1, 1},        // the last corners the 32-bit form takes
        {3, k30, 0, 1, 1},                      // u one past them
        {3, 0, -k30 - 1, 1, 1},                 // v one below them
        {3, 0, 0, k30, 1},                      // du one past them
        {3, k30 - 1, 0, k31 - 1, 1},            // u + du past 32 bits, each alone within them
        {3, k31 - 1, 0, 1, 1},
        {3, 5, 6, 0, -1},                       // an empty and a negative size
        {3, 5, 6, -2, 1},
        {kMax, k31 - 1, -k31, 1, 1},            // u + du beyond 32 bits
        {-kMax, kMax - 2, 1, 2, k31 + 3},       // far beyond
    };
    const std::array<std::uint8_t, 4> occlusion[] = {{3, 2, 1, 0}, {4, 255, 3, 9}};
    // Each case alone, then all in runs of each direction long enough for the writer's steps of
    // four quads, so that one far corner sends a whole run back to the 64-bit form.
    std::vector<std::vector<FaceQuad>> meshes;
    std::vector<FaceQuad> runs;
    for (int d = 0; d < kFaceDirs; ++d)
        for (const Corners& c : cases)
            for (const auto& ao : occlusion) {
                const FaceQuad quad{c.plane, c.u, c.v, c.du, c.dv, ao, static_cast<MaterialId>(0x8000 + 3 * d),
                                    static_cast<FaceDir>(d)};
                meshes.push_back({quad});
                runs.push_back(quad);
            }
    meshes.push_back(runs);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const MeshData fast = quads_to_mesh(meshes[m], 0.3);
        quarn_mesh::detail::force_portable_path(true);
        const MeshData portable = quads_to_mesh(meshes[m], 0.3);
        quarn_mesh::detail::force_portable_path(false);
        ASSERT_EQ(fast.vertices.size(), portable.vertices.size()) << m;
        const std::size_t bytes = fast.vertices.size() * sizeof(MeshVertex);
        EXPECT_EQ(std::memcmp(fast.vertices.data(), portable.vertices.data(), bytes), 0) << "mesh " << m;
        EXPECT_EQ(fast.indices, portable.indices) << "mesh " << m;
    }
}

TEST(QuadsToMesh, OcclusionFactorRange) {
    EXPECT_FLOAT_EQ(occlusion_factor(0), 0.35f);
    EXPECT_FLOAT_EQ(occlusion_factor(1), 1.0f / 3.0f * 0.65f + 0.35f);
    EXPECT_EQ(occlusion_factor(3), 1.0f);
    EXPECT_EQ(occlusion_factor(9), 1.0f);
}

} // namespace
