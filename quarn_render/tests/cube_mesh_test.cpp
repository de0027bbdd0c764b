#include <quarn_render/cube_mesh.hpp>

#include <set>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

TEST(UnitCube, FacesWindCounterClockwiseFromOutside) {
    auto mesh = unit_cube_mesh();
    std::set<std::array<float, 3>> corners;
    for (const auto& v : mesh.vertices) {
        corners.insert(v.position);
        for (float p : v.position)
            EXPECT_EQ(std::abs(p), 0.5f);
        // Every vertex lies on the face its normal names.
        for (int i = 0; i < 3; ++i)
            if (v.normal[i] != 0) {
                EXPECT_EQ(v.position[i], 0.5f * v.normal[i]);
            }
    }
    EXPECT_EQ(corners.size(), 8u);
    EXPECT_EQ(mesh.vertices[0].position, (std::array<float, 3>{0.5f, -0.5f, -0.5f}));
    EXPECT_EQ(mesh.vertices[0].local_uv, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(mesh.vertices[2].local_uv, (std::array<float, 2>{1, 1}));
    for (std::size_t t = 0; t < 36; t += 3) {
        const auto& a = mesh.vertices[mesh.indices[t]];
        const auto& b = mesh.vertices[mesh.indices[t + 1]];
        const auto& c = mesh.vertices[mesh.indices[t + 2]];
        std::array<float, 3> e1, e2;
        for (int i = 0; i < 3; ++i) {
            e1[i] = b.position[i] - a.position[i];
            e2[i] = c.position[i] - a.position[i];
        }
        std::array<float, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
        EXPECT_GT(n[0] * a.normal[0] + n[1] * a.normal[1] + n[2] * a.normal[2], 0.0f) << t;
    }
    EXPECT_EQ(mesh.indices[6], 4);
    EXPECT_EQ(mesh.indices[11], 7);
}

CubeInstance cover(float x, float y, float z, std::uint32_t material = 3) {
    CubeInstance c;
    c.offset = {x, y, z};
    c.material = material;
    c.size = {0.25f, 0.25f, 0.25f};
    return c;
}

CubeInstance box(float x, float y, float z, float length, std::uint32_t material) {
    CubeInstance c = cover(x, y, z, material);
    c.size[0] = length;
    return c;
}

TEST(MergeCoverColumns, JoinsCellsAlongX) {
    CubeInstance rotated = cover(0.125f, 0.125f, 0.125f);
    rotated.rotation = {0, 0.7071068f, 0, 0.7071068f};
    CubeInstance large = cover(0.125f, 0.125f, 0.125f);
    large.size = {0.5f, 0.5f, 0.5f};
    struct Case {
        std::vector<CubeInstance> in, out;
    };
    const Case cases[] = {
        {{}, {}},
        {{cover(0.125f, 0.125f, 0.125f), cover(0.125f, 0.125f, 0.125f)}, {box(0.125f, 0.125f, 0.125f, 0.25f, 3)}},
        {{cover(0.125f, 1.125f, 0.375f), cover(0.375f, 1.125f, 0.375f), cover(0.625f, 1.125f, 0.375f),
          cover(1.125f, 1.125f, 0.375f)},
         {box(0.375f, 1.125f, 0.375f, 0.75f, 3), box(1.125f, 1.125f, 0.375f, 0.25f, 3)}},
        // Off the grid, rotated and larger cubes pass through first, in input order.
        {{cover(0.2f, 0.125f, 0.125f), cover(-0.125f, 0.125f, 0.125f), rotated, large},
         {cover(0.2f, 0.125f, 0.125f), rotated, large, box(-0.125f, 0.125f, 0.125f, 0.25f, 3)}},
        // Groups in order of material, then z, then y; stacks and z neighbours stay apart.
        {{cover(0.125f, 0.375f, 0.125f, 2), cover(0.125f, 0.125f, 0.375f, 2), cover(0.125f, 0.125f, 0.125f, 2),
          cover(0.125f, 0.125f, 0.125f, 1)},
         {box(0.125f, 0.125f, 0.125f, 0.25f, 1), box(0.125f, 0.125f, 0.125f, 0.25f, 2),
          box(0.125f, 0.375f, 0.125f, 0.25f, 2), box(0.125f, 0.125f, 0.375f, 0.25f, 2)}},
        // Far off the grid's range passes through.
        {{cover(400000.125f, 0.125f, 0.125f)}, {cover(400000.125f, 0.125f, 0.125f)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_cover_columns(c.in), c.out) << c.in.size();
}

// What a depth-writing pass draws of a cube list: the cubes the frustum holds, nearest first.
TEST(NearestVisibleCubes, DropsWhatTheFrustumMissesAndOrdersTheRestByDistance) {
    // At (0, 2, 0) looking along −z with a 1 rad field of view.
    const SceneCamera camera = SceneCamera::create({0, 2, 0}, {0, 0, -1}, 1.0f, 1.0f);
    const auto cube = [](Vec3 at, Vec3 size, std::uint32_t material) {
        CubeInstance c;
        c.offset = at;
        c.size = size;
        c.material = material;
        return c;
    };
    const std::vector<CubeInstance> cubes = {
        cube({0, 2, -20}, {1, 1, 1}, 0),     // ahead, far
        cube({0, 2, 10}, {1, 1, 1}, 1),      // behind the eye
        cube({0, 2, -5}, {1, 1, 1}, 2),      // ahead, near
        cube({-12, 2, -10}, {1, 1, 1}, 3),   // left of the frustum
        cube({-12, 2, -10}, {12, 1, 1}, 4),  // centre outside, but long enough to reach in
        cube({5, 2, -20}, {1, 1, 1}, 5),     // ahead, as far as the next one
        cube({-5, 2, -20}, {1, 1, 1}, 6),
    };
    std::vector<CubeInstance> out;
    std::vector<std::pair<float, std::uint32_t>> order;
    nearest_visible_cubes(cubes, camera.frustum(), camera.eye, out, order);
    std::vector<std::uint32_t> materials;
    for (const CubeInstance& c : out)
        materials.push_back(c.material);
    // Distances² 25, 244, 400, 425, 425: the equal pair keeps its list order.
    EXPECT_EQ(materials, (std::vector<std::uint32_t>{2, 4, 0, 5, 6}));
    // The instances go out unchanged, and a second call starts afresh.
    EXPECT_EQ(out[1], cubes[4]);
    nearest_visible_cubes({}, camera.frustum(), camera.eye, out, order);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace quarn_render
