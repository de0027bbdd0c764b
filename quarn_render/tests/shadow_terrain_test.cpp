#include <quarn_render/shadow_terrain.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/shadow_pipeline.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakePass;

// Unit quads of a terrain mesh in the plane y = 1, as the mesher makes them: four corners and two
// triangles each, every quad its own material and corner occlusion. `up` faces +y, else −y;
// `other_diagonal` splits the quads along their other diagonal.
TerrainChunkMesh y_quads(ChunkKey key, std::vector<std::array<float, 2>> cells, bool up = true,
                         bool other_diagonal = false) {
    TerrainChunkMesh m;
    m.key = key;
    for (const auto& [x, z] : cells) {
        const auto first = static_cast<std::uint32_t>(m.vertices.size());
        // Counter-clockwise seen from +y: (x, z), (x, z + 1), (x + 1, z + 1), (x + 1, z).
        for (const auto& [dx, dz] : {std::array<float, 2>{0, 0}, {0, 1}, {1, 1}, {1, 0}}) {
            SceneVertex v;
            v.position = {x + dx, 1, z + dz};
            v.material = first / 4;
            v.ao = dx * 0.5f + 0.25f;
            m.vertices.push_back(v);
        }
        std::array<std::uint32_t, 6> quad = other_diagonal ? std::array<std::uint32_t, 6>{0, 1, 3, 1, 2, 3}
                                                           : std::array<std::uint32_t, 6>{0, 1, 2, 0, 2, 3};
        if (!up)
            quad = {quad[0], quad[2], quad[1], quad[3], quad[5], quad[4]};
        for (std::uint32_t i : quad)
            m.indices.push_back(first + i);
    }
    return m;
}

struct GroupShape {
    std::size_t triangles = 0;
    double area = 0;    ///< summed triangle areas
    double facing = 0;  ///< their summed normals' component along the group's axis, signed
};

GroupShape shape(const ShadowChunkMesh& mesh, std::size_t group) {
    GroupShape s;
    for (std::uint32_t k = mesh.group_first[group]; k < mesh.group_first[group + 1]; k += 3) {
        const Vec3 &a = mesh.positions[mesh.indices[k]], &b = mesh.positions[mesh.indices[k + 1]],
                   &c = mesh.positions[mesh.indices[k + 2]];
        const Vec3 n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        s.triangles += 1;
        s.area += std::sqrt(static_cast<double>(dot(n, n))) / 2;
        if (group < 6)
            s.facing += n[group / 2] / 2;
    }
    return s;
}

TEST(ShadowTerrain, FacesMergePerPlaneAcrossMaterialsAndKeepTheirFacing) {
    constexpr std::size_t kUp = 2, kDown = 3, kOther = 6;
    struct Case {
        const char* what;
        TerrainChunkMesh mesh;
        std::size_t group;
        std::size_t triangles;
        double area;
    };
    TerrainChunkMesh lone = y_quads({}, {{0, 0}});
    lone.indices.resize(3);
    TerrainChunkMesh sloped = lone;
    sloped.vertices[1].position[1] = 2;
    TerrainChunkMesh flat = lone;
    flat.vertices[1].position = flat.vertices[0].position;
    const Case cases[] = {
        {"a strip of four", y_quads({}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}), kUp, 2, 4},
        {"the strip facing down", y_quads({}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, false), kDown, 2, 4},
        {"the other diagonal", y_quads({}, {{0, 0}, {1, 0}, {2, 0}}, true, true), kUp, 2, 3},
        {"an L of three", y_quads({}, {{0, 0}, {1, 0}, {0, 1}}), kUp, 4, 3},
        {"two apart", y_quads({}, {{0, 0}, {2, 0}}), kUp, 4, 2},
        {"half a quad", lone, kUp, 1, 0.5},
        {"a sloped triangle", sloped, kOther, 1, std::sqrt(3.0) / 2},
        {"a triangle of no area", flat, kUp, 0, 0},
    };
    for (const Case& c : cases) {
        const ShadowChunkMesh mesh = build_shadow_chunk_mesh(c.mesh.vertices, c.mesh.indices);
        ASSERT_EQ(mesh.group_first.back(), mesh.indices.size()) << c.what;
        for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
            const GroupShape s = shape(mesh, g);
            if (g != c.group) {
                EXPECT_EQ(s.triangles, 0u) << c.what << " group " << g;
                continue;
            }
            EXPECT_EQ(s.triangles, c.triangles) << c.what;
            EXPECT_NEAR(s.area, c.area, 1e-6) << c.what;
            // Every face keeps the winding that makes it face its group's way.
            if (g == kUp || g == kDown) {
                EXPECT_NEAR(s.facing, g == kUp ? c.area : -c.area, 1e-6) << c.what;
            }
        }
    }
}

TEST(ShadowTerrain, FacingGroupsSeenByALightLookingDownAndSideways) {
    const Vec3 down{0, -1, 0}, slanted{0.6f, -0.8f, 0};
    // +x, −x, +y, −y, +z, −z, other.
    const std::array<bool, 7> seen_down{true, true, true, false, true, true, true};
    const std::array<bool, 7> seen_slanted{false, true, true, false, true, true, true};
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        EXPECT_EQ(facing_group_seen(g, down), seen_down[g]) << g;
        EXPECT_EQ(facing_group_seen(g, slanted), seen_slanted[g]) << g;
    }
    // An orthographic light looking along −y: x across, z up the layer, depth along −y.
    const Mat4 looking_down{1, 0, 0, 0, 0, 0, -0.01f, 0, 0, 1, 0, 0, 0, 0, 0.5f, 1};
    const Vec3 forward = light_forward(looking_down);
    EXPECT_NEAR(forward[1], -1, 1e-6);
}

TEST(ShadowTerrain, ACascadeDrawsTheFacingsItSeesForRunsOfChunksInItsFrustum) {
    FakeDevice device;
    ShadowTerrain terrain;
    // Each chunk: two quads facing up and one facing down; the middle one by key lies far off.
    std::vector<TerrainChunkMesh> meshes;
    for (const auto& [key, x] : {std::pair<ChunkKey, float>{{2, 0, 0}, 4}, {{0, 0, 0}, 0}, {{1, 0, 0}, 500}}) {
        TerrainChunkMesh m = y_quads(key, {{x, 0}, {x + 1, 3}});
        const TerrainChunkMesh down = y_quads(key, {{x, 5}}, false);
        for (std::uint32_t i : down.indices)
            m.indices.push_back(static_cast<std::uint32_t>(m.vertices.size()) + i);
        m.vertices.insert(m.vertices.end(), down.vertices.begin(), down.vertices.end());
        meshes.push_back(std::move(m));
    }
    terrain.apply(meshes, {});
    ASSERT_TRUE(terrain.upload(device));
    EXPECT_EQ(terrain.chunk_count(), 3u);
    EXPECT_EQ(terrain.triangle_count(), 3u * 6);

    // Looking down over x and z in −16..16 m: chunks (0,0,0) and (2,0,0), not (1,0,0).
    const Mat4 light{1.0f / 16, 0, 0, 0, 0, 0, -0.01f, 0, 0, 1.0f / 16, 0, 0, 0, 0, 0.5f, 1};
    auto encoder = device.create_command_encoder("quarn-test");
    quarn_gpu::RenderPassDesc pass;
    pass.label = "quarn-test-pass";
    pass.depth = quarn_gpu::DepthAttachment{
        device.create_texture({"quarn-test-depth", 16, 16, 1, quarn_gpu::TextureFormat::Depth32Float,
                               quarn_gpu::TextureUsage::RenderAttachment})
            ->create_view(),
        quarn_gpu::LoadOp::Clear, 1.0f, quarn_gpu::StoreOp::Store, false};
    encoder->begin_render_pass(pass);
    encoder->set_render_pipeline(build_shadow_pipeline(device, create_shadow_shaders(device), create_shadow_layout(device),
                                                       ShadowCaster::Positions));
    terrain.draw(*encoder, light, Frustum::from_matrix(light));
    encoder->end_render_pass();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> draws;  // first index, count
    for (const auto& event : device.events)
        if (const auto* recorded = std::get_if<FakePass>(&event))
            for (const auto& draw : recorded->draws) {
                EXPECT_EQ(draw.vertex_buffers, std::vector<std::string>{"quarn-shadow-terrain-positions"});
                draws.emplace_back(draw.first, draw.count);
            }
    // The faces up of (0,0,0), then of (2,0,0) past the chunk left out; none of the faces down.
    EXPECT_EQ(draws, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 12}, {24, 12}}));
}

// The corners of every triangle of the uploaded buffers, in buffer order.
std::vector<Vec3> uploaded_corners(FakeDevice& device, ShadowTerrain& terrain) {
    EXPECT_TRUE(terrain.upload(device));
    device.submit(device.create_command_encoder("quarn-test-flush"));
    std::vector<Vec3> corners;
    if (terrain.triangle_count() == 0)
        return corners;
    const auto& positions = FakeDevice::contents(*terrain.positions());
    const auto& indices = FakeDevice::contents(*terrain.indices());
    for (std::uint64_t k = 0; k < terrain.triangle_count() * 3; ++k) {
        std::uint32_t index = 0;
        std::memcpy(&index, indices.data() + k * 4, 4);
        Vec3 p{};
        std::memcpy(p.data(), positions.data() + std::size_t{index} * sizeof(Vec3), sizeof(Vec3));
        corners.push_back(p);
    }
    return corners;
}

TEST(ShadowTerrain, FormsBuiltOnTheirThreadLandAsFormsBuiltInApplyAndAChangedChunkNeverCastsItsOldOne) {
    const ChunkKey a{0, 0, 0}, b{1, 0, 0}, c{0, 0, 1};
    const std::vector<TerrainChunkMesh> first{y_quads(a, {{0, 0}, {1, 0}}), y_quads(b, {{16, 0}, {16, 1}}, false),
                                              y_quads(c, {{0, 16}, {2, 16}})};
    // a changes twice (the second time before its first new form is in), and c goes.
    const std::vector<TerrainChunkMesh> second{y_quads(a, {{0, 0}, {0, 1}, {0, 2}})};
    const std::vector<TerrainChunkMesh> third{y_quads(a, {{5, 5}}, false, true)};
    const std::vector<ChunkKey> c_gone{c};
    FakeDevice device;
    // The same batches with the forms built in apply, and the state while a's form is pending.
    ShadowTerrain inline_built, without_a;
    for (ShadowTerrain* t : {&inline_built, &without_a}) {
        t->apply(first, {});
        t->apply(second, {});
    }
    inline_built.apply(third, c_gone);
    const std::vector<ChunkKey> a_gone{a};
    without_a.apply({}, a_gone);
    without_a.apply({}, c_gone);
    const std::vector<Vec3> expected = uploaded_corners(device, inline_built);
    const std::vector<Vec3> pending_a = uploaded_corners(device, without_a);
    ASSERT_FALSE(pending_a.empty());

    ShadowTerrain threaded;
    ASSERT_TRUE(threaded.build_off_thread());
    threaded.apply(first, {});
    threaded.finish_pending();
    EXPECT_TRUE(threaded.pending().empty());
    threaded.hold_builds(true);
    threaded.apply(second, {});
    threaded.apply(third, c_gone);
    EXPECT_FALSE(threaded.collect());
    EXPECT_EQ(threaded.pending(), (std::set<ChunkKey, ShadowTerrain::ZyxLess>{a}));
    EXPECT_EQ(uploaded_corners(device, threaded), pending_a);
    threaded.hold_builds(false);
    threaded.finish_pending();
    EXPECT_TRUE(threaded.pending().empty());
    EXPECT_EQ(uploaded_corners(device, threaded), expected);

    // Unheld, a's older form is mostly done before the newer one is asked for; it must not land.
    for (int round = 0; round < 20; ++round) {
        threaded.apply(second, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threaded.apply(third, {});
        while (!threaded.pending().empty()) {
            threaded.collect();
            std::this_thread::yield();
        }
        EXPECT_EQ(uploaded_corners(device, threaded), expected) << "round " << round;
    }
}

} // namespace
} // namespace quarn_render
