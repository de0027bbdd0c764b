/*
 * Checks how terrain meshes and foliage instances are prepared for drawing, against a fake device
 * that records buffer creation and lets contents be read back. The terrain tests cover the index,
 * bounds and budget checks, then run batches through one mesh store, where each call builds on the
 * chunks, revision and change list left by the one before. Their steps therefore cannot be
 * reordered or dropped without changing the later expected numbers. The foliage tests follow a
 * list from sorting by chunk, through the runs cut from it, to the choice of visible runs by
 * distance.
 */
#include <quarn_render/terrain_inputs.hpp>

#include <cmath>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;

// Each bit of i picks min or max on one axis (bit 0 x, bit 1 y, bit 2 z), so vertex 0 is min,
// vertex 7 is max and the mesh's bounds are exactly the two arguments. The eight vertices take 320
// bytes and the six indices 24, sizes that the buffer tests below rely on.
TerrainChunkMesh cube_mesh(ChunkKey key, Vec3 min, Vec3 max) {
    TerrainChunkMesh m;
    m.key = key;
    for (int i = 0; i < 8; ++i) {
        SceneVertex v;
        v.position = {(i & 1) ? max[0] : min[0], (i & 2) ? max[1] : min[1], (i & 4) ? max[2] : min[2]};
        m.vertices.push_back(v);
    }
    m.indices = {0, 1, 2, 2, 1, 3};
    return m;
}

// The refusal names the largest index, whether the bad one lies among the four-wide steps or in
// the tail after them.
TEST(TerrainMeshes, IndexRangeCheckFindsEveryOutOfRangeIndex) {
    const std::uint32_t kTop = 0xffffffffu;
    struct Case {
        std::vector<std::uint32_t> indices;
        std::uint64_t vertex_count;
        std::optional<std::uint32_t> refused_largest;
    };
    // An index is refused when it is equal to or above the vertex count, so a mesh without
    // vertices refuses even index 0. The last row needs a 64-bit count: 0xffffffff is below 2^32,
    // but a count cut to 32 bits would be 0 and refuse it.
    const Case cases[] = {
        {{}, 0, std::nullopt},
        {{0, 1, 2, 2, 1}, 3, std::nullopt},
        {{0, 1, 2, 3, 4, 5, 9, 1, 2}, 9, 9u},    // among the steps: the count itself
        {{0, 1, 2, 3, 4, 5, 6, 7, 12}, 9, 12u},  // in the tail
        {{0, 1, 2, 3, 4, 5, 6, 7}, 8, std::nullopt},
        {{kTop, 0, 1, 2}, 3, kTop},  // the sign bit set
        {{0, 0, 0, 0, 0}, 0, 0u},
        {{kTop, kTop, kTop, kTop}, std::uint64_t{1} << 32, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto refused = mesh_index_range(c.indices, c.vertex_count);
        // This has to be an ASSERT: the loop body below dereferences the expected index whenever a
        // refusal came back.
        ASSERT_EQ(refused.has_value(), c.refused_largest.has_value()) << c.indices.size() << " " << c.vertex_count;
        if (refused) {
            const auto* bad = std::get_if<render_error::MeshIndex>(&refused->kind);
            ASSERT_NE(bad, nullptr);
            EXPECT_EQ(bad->index, *c.refused_largest);
            EXPECT_EQ(bad->vertex_count, c.vertex_count);
        }
    }
}

// Bounds against the scalar rule: a NaN coordinate after the first vertex is passed over, one in
// the first vertex stays, and -0 does not replace +0.
TEST(TerrainMeshes, VertexBoundsKeepTheScalarComparisons) {
    const float nan = std::nanf("");
    const std::vector<std::vector<Vec3>> cases = {
        {{1, 2, 3}},
        {{1, 2, 3}, {-4, 5, 0.5f}, {2, -6, 7}},
        {{0, 0, 0}, {nan, 1, -1}, {3, nan, 2}},
        {{nan, 0, 0}, {1, 1, 1}},
        {{0.0f, 1, 1}, {-0.0f, 1, 1}},
    };
    for (const auto& positions : cases) {
        std::vector<SceneVertex> vertices;
        for (const Vec3& p : positions) {
            SceneVertex v;
            v.position = p;
            // NaN normals make it likelier that a bounds loop reading past the position shows up,
            // since a NaN taken from the first vertex would stay in the box.
            v.normal = {nan, nan, nan};
            vertices.push_back(v);
        }
        Vec3 lo = positions.front(), hi = lo;
        for (const Vec3& p : positions)
            for (int a = 0; a < 3; ++a) {
                // Any comparison with NaN is false, so the value already held wins: a later NaN is
                // skipped and a NaN seeded from the first vertex stays. The third case gives lo
                // (0, 0, -1) and hi (3, 1, 2).
                lo[a] = p[a] < lo[a] ? p[a] : lo[a];
                hi[a] = hi[a] < p[a] ? p[a] : hi[a];
            }
        const Aabb box = vertex_bounds(vertices);
        // Bytes are compared because == would fail on a matching NaN and would accept -0 in place
        // of +0.
        EXPECT_EQ(std::memcmp(&box.min, &lo, sizeof lo), 0) << positions.size();
        EXPECT_EQ(std::memcmp(&box.max, &hi, sizeof hi), 0) << positions.size();
    }
}

TEST(TerrainMeshes, RevisionChangesAndOcclusionEntries) {
    FakeDevice device;
    auto occlusion = OcclusionCulling::create(device).value();
    TerrainMeshes terrain;
    const ChunkKey a{0, 0, 0}, b{1, 0, 0};
    const Aabb box_a{{0, 0, 0}, {16, 4, 16}}, box_b{{16, 0, 0}, {32, 8, 16}};
    std::vector<TerrainChunkMesh> first{cube_mesh(a, box_a.min, box_a.max), cube_mesh(b, box_b.min, box_b.max)};
    ASSERT_TRUE(terrain.apply(device, first, {}, {}, &occlusion));
    EXPECT_EQ(terrain.revision(), 1u);
    EXPECT_EQ(terrain.changes(), (std::vector<TerrainChange>{{1, box_a}, {1, box_b}}));
    EXPECT_EQ(terrain.boxes().at(b), box_b);
    EXPECT_EQ(terrain.meshes().at(a).index_count, 6u);
    // 320 is eight vertices of 40 bytes; the buffer has the size of the pool's class for that
    // request, not necessarily the request itself.
    EXPECT_EQ(terrain.meshes().at(a).vertices->size(), MeshBufferPool::size_class(320));
    EXPECT_EQ(terrain.meshes().at(a).vertices->label(), "quarn-mesh-vertices");
    EXPECT_EQ(occlusion.generation(a), 1u);

    // Only shape-unchanged re-meshes: no revision, no change, yet new buffers and invalidation.
    terrain.changes().clear();
    // Holding on to the old buffer keeps it alive, so a new one cannot turn up at the same address
    // and spoil the comparison below.
    auto old_buffer = terrain.meshes().at(a).vertices;
    std::vector<TerrainChunkMesh> remesh{cube_mesh(a, box_a.min, box_a.max)};
    const ChunkKey unchanged[] = {a};
    ASSERT_TRUE(terrain.apply(device, remesh, {}, unchanged, &occlusion));
    EXPECT_EQ(terrain.revision(), 1u);
    EXPECT_TRUE(terrain.changes().empty());
    EXPECT_NE(terrain.meshes().at(a).vertices, old_buffer);
    EXPECT_EQ(occlusion.generation(a), 2u);

    // A changed shape records the old and the new box.
    const Aabb taller{{0, 0, 0}, {16, 9, 16}};
    std::vector<TerrainChunkMesh> grown{cube_mesh(a, taller.min, taller.max)};
    ASSERT_TRUE(terrain.apply(device, grown, {}, {}, &occlusion));
    // Both entries carry the same revision, so everything that either the old or the new shape
    // touched can be found from it.
    EXPECT_EQ(terrain.changes(), (std::vector<TerrainChange>{{2, box_a}, {2, taller}}));

    // Only removals: the revision rises and the removed box is recorded.
    terrain.changes().clear();
    // The second key was never added. It leaves no change entry, as there is no box to record, yet
    // its occlusion generation still rises; the two keys together raise the revision by one.
    const ChunkKey gone[] = {b, {9, 9, 9}};
    ASSERT_TRUE(terrain.apply(device, {}, gone, {}, &occlusion));
    EXPECT_EQ(terrain.revision(), 3u);
    EXPECT_EQ(terrain.changes(), (std::vector<TerrainChange>{{3, box_b}}));
    EXPECT_FALSE(terrain.meshes().contains(b));
    EXPECT_FALSE(terrain.boxes().contains(b));
    EXPECT_EQ(occlusion.generation({9, 9, 9}), 1u);

    // An empty mesh removes its chunk.
    TerrainChunkMesh empty;
    empty.key = a;
    ASSERT_TRUE(terrain.apply(device, std::span(&empty, 1), {}, {}, &occlusion));
    EXPECT_TRUE(terrain.meshes().empty());
    EXPECT_TRUE(terrain.boxes().empty());
    EXPECT_EQ(terrain.revision(), 4u);
}

// A rebuild writes into buffers that replaced or removed chunks gave back once nothing draws from
// them any more, and the chunk draws its new contents.
TEST(TerrainMeshes, RebuiltChunksReuseBuffersGivenBackEarlier) {
    FakeDevice device;
    TerrainMeshes terrain;
    const ChunkKey a{0, 0, 0}, b{1, 0, 0};
    // Submitting an empty encoder stands in for a frame going by between two rebuilds.
    const auto flush = [&] { device.submit(device.create_command_encoder("quarn-test-frame")); };
    std::vector<TerrainChunkMesh> both{cube_mesh(a, {0, 0, 0}, {1, 1, 1}), cube_mesh(b, {1, 0, 0}, {2, 1, 1})};
    ASSERT_TRUE(terrain.apply(device, both, {}, {}, nullptr));
    flush();
    // Plain pointers serve only to recognise the buffers later and add no owner to them.
    const quarn_gpu::Buffer* a_vertices = terrain.meshes().at(a).vertices.get();
    const quarn_gpu::Buffer* b_indices = terrain.meshes().at(b).indices.get();

    // Removing b and re-meshing a gives three meshes' worth of buffers back; a's own could still be
    // drawn by the frame before, so its new mesh takes b's.
    TerrainChunkMesh moved = cube_mesh(a, {0, 2, 0}, {1, 3, 1});
    // Nine indices take 36 bytes against the 24 that b asked for, so reuse here depends on b's
    // index buffer being rounded up to at least 36.
    moved.indices = {3, 2, 1, 1, 2, 0, 4, 5, 6};
    const ChunkKey gone[] = {b};
    // Clearing the events leaves only buffers created by the next call to be counted.
    device.events.clear();
    ASSERT_TRUE(terrain.apply(device, std::span(&moved, 1), gone, {}, nullptr));
    EXPECT_TRUE(device.recorded<quarn_gpu::testsupport::FakeBufferCreated>().empty());
    EXPECT_EQ(terrain.meshes().at(a).indices.get(), b_indices);
    // One vertex and one index buffer remain in the pool: the pair a has just given up, b's pair
    // having gone to the new mesh.
    EXPECT_EQ(terrain.pool().kept_bytes(), MeshBufferPool::size_class(320) + MeshBufferPool::size_class(24));
    flush();
    const GpuMesh& drawn = terrain.meshes().at(a);
    EXPECT_EQ(drawn.index_count, 9u);
    std::vector<std::uint32_t> indices(9);
    std::memcpy(indices.data(), FakeDevice::contents(*drawn.indices).data(), 36);
    EXPECT_EQ(indices, moved.indices);
    float y = 0;
    // Byte 4 is the y of the first vertex, which is the new mesh's minimum, 2.
    std::memcpy(&y, FakeDevice::contents(*drawn.vertices).data() + 4, 4);
    EXPECT_EQ(y, 2.0f);

    // The next rebuild of a gets the buffers it gave back.
    ASSERT_TRUE(terrain.apply(device, std::span(&moved, 1), {}, {}, nullptr));
    EXPECT_EQ(terrain.meshes().at(a).vertices.get(), a_vertices);
}

TEST(TerrainMeshes, BudgetTexts) {
    struct Case {
        std::uint64_t vertices, indices;
        const char* text;  ///< empty: accepted
    };
    // At 40 bytes a vertex, 3,355,443 vertices take 134,217,720 bytes and fit, while one more
    // takes 134,217,760. At 4 bytes an index, 16,777,216 indices hit their budget exactly and are
    // accepted. When both are exceeded, the vertex text is the one reported.
    const Case cases[] = {
        {3'355'443, 16'777'216, ""},
        {3'355'444, 0, "mesh upload of 134217760 B exceeds the 134217728 B budget"},
        {0, 16'777'217, "mesh upload of 67108868 B exceeds the 67108864 B budget"},
        {3'355'444, 16'777'217, "mesh upload of 134217760 B exceeds the 134217728 B budget"},
    };
    for (const Case& c : cases) {
        auto refused = terrain_mesh_budget(c.vertices, c.indices);
        EXPECT_EQ(refused ? refused->message() : "", c.text) << c.vertices << " " << c.indices;
    }
}

TEST(TerrainMeshes, BudgetStopsTheBatchAfterTheEarlierMeshes) {
    FakeDevice device;
    TerrainMeshes terrain;
    std::vector<TerrainChunkMesh> batch(3);
    batch[0] = cube_mesh({0, 0, 0}, {0, 0, 0}, {1, 1, 1});
    batch[1].key = {1, 0, 0};
    batch[1].vertices.resize(3);
    // The added indices are all zero and so valid for three vertices; size is the only ground for
    // refusal.
    batch[1].indices.resize(16'777'217);
    batch[2] = cube_mesh({2, 0, 0}, {0, 0, 0}, {1, 1, 1});
    const ChunkKey removed[] = {{7, 0, 0}};
    auto refused = terrain.apply(device, batch, removed, {}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "mesh upload of 67108868 B exceeds the 67108864 B budget");
    // The mesh applied before the refusal stays, so the revision must rise even though the call
    // returns an error.
    EXPECT_EQ(terrain.revision(), 1u);
    EXPECT_TRUE(terrain.meshes().contains(ChunkKey{0, 0, 0}));
    EXPECT_FALSE(terrain.meshes().contains(ChunkKey{1, 0, 0}));
    EXPECT_FALSE(terrain.meshes().contains(ChunkKey{2, 0, 0}));
}

CubeInstance plant(float x, float z, float size = 1) {
    CubeInstance c;
    c.offset = {x, 0, z};
    c.size = {size, size, size};
    return c;
}

TEST(FoliageInstances, SortedBySixteenMetreChunkWithRuns) {
    struct Case {
        float x0, x1;
        std::size_t runs;
    };
    // Chunks follow floor(x / 16), not truncation: -0.1 falls in chunk -1 and 0.1 in chunk 0,
    // giving two runs, while -16.0 and -0.1 share chunk -1.
    const Case cases[] = {{15.9f, 16.1f, 2}, {-0.1f, 0.1f, 2}, {0.1f, 15.9f, 1}, {-16.0f, -0.1f, 1}};
    for (const Case& c : cases) {
        FoliageInstances foliage;
        const CubeInstance list[] = {plant(c.x0, 3), plant(c.x1, 3)};
        foliage.set(list);
        EXPECT_EQ(foliage.runs().size(), c.runs) << c.x0 << " " << c.x1;
    }
    // Values without an integer counterpart need a defined key: NaN goes to chunk 0 and a
    // coordinate below the 64-bit range is held at its minimum.
    EXPECT_EQ(foliage_chunk({std::nanf(""), 0, -1e30f}), (std::array<std::int64_t, 2>{0, INT64_MIN}));

    // Unsorted input: x chunk first, then z; equal keys keep their order.
    FoliageInstances foliage;
    // The (x, z) chunks are (1, 0), (0, 2), (0, 0) and (0, 0), so the sorted x offsets are 2, 3,
    // 1, 20 and the runs hold 2, 1 and 1 instances.
    const CubeInstance list[] = {plant(20, 0), plant(1, 40), plant(2, 1, 2), plant(3, 2)};
    foliage.set(list);
    ASSERT_EQ(foliage.list().size(), 4u);
    EXPECT_EQ(foliage.list()[0].offset[0], 2.0f);
    EXPECT_EQ(foliage.list()[1].offset[0], 3.0f);
    EXPECT_EQ(foliage.list()[2].offset[0], 1.0f);
    EXPECT_EQ(foliage.list()[3].offset[0], 20.0f);
    ASSERT_EQ(foliage.runs().size(), 3u);
    const float r2 = std::sqrt(12.0f) / 2, r1 = std::sqrt(3.0f) / 2;  // half diagonals of sizes 2 and 1
    // The box joins each plant's offset widened by its half diagonal on every axis. With r2 about
    // 1.73 and r1 about 0.87, the larger plant sets the minimum (0.27 in x against 2.13), but the
    // smaller one reaches further in x (3.87 against 3.73) and z.
    EXPECT_EQ(foliage.runs()[0], (FoliageRun{{{2 - r2, -r2, 1 - r2}, {3 + r1, r2, 2 + r1}}, 0, 2}));
    EXPECT_EQ(foliage.runs()[1].first_instance, 2u);
    EXPECT_EQ(foliage.runs()[2].count, 1u);
}

TEST(FoliageInstances, RevisionRisesOnlyWhenTheSortedListChanges) {
    FoliageInstances foliage;
    const CubeInstance list[] = {plant(20, 0), plant(1, 0)};
    const CubeInstance reordered[] = {plant(1, 0), plant(20, 0)};
    foliage.set(list);
    foliage.set(list);
    EXPECT_EQ(foliage.revision(), 1u);
    foliage.set(reordered);  // sorts to the same list
    EXPECT_EQ(foliage.revision(), 1u);
    // Both plants keep their chunks, so the rise comes from comparing the instances themselves and
    // not just their keys.
    CubeInstance moved[] = {plant(1, 0), plant(20.5f, 0)};
    foliage.set(moved);
    EXPECT_EQ(foliage.revision(), 2u);
    CubeInstance nan[] = {plant(std::nanf(""), 0)};
    foliage.set(nan);
    foliage.set(nan);  // a NaN never equals
    EXPECT_EQ(foliage.revision(), 4u);
    foliage.set({});
    EXPECT_EQ(foliage.revision(), 5u);
    EXPECT_TRUE(foliage.runs().empty());
    foliage.set({});
    EXPECT_EQ(foliage.revision(), 5u);
}

TEST(FoliageRuns, VisibleOnesNearestBoxFirst) {
    const SceneCamera camera = SceneCamera::create({0, 2, 0}, {0, 0, -1}, 1.0f, 1.0f);
    // The first instance doubles as the run's position in the list, which lets the result order be
    // read back from it.
    const auto run = [](Vec3 min, Vec3 max, std::uint32_t first) { return FoliageRun{{min, max}, first, 1}; };
    const std::vector<FoliageRun> runs = {
        run({-8, 0, -40}, {8, 4, -24}, 0),   // ahead, its near face 24 m away
        run({-8, 0, 24}, {8, 4, 40}, 1),     // behind
        run({-8, 0, -12}, {8, 4, 4}, 2),     // around the eye: distance 0
        run({-20, 0, -30}, {-4, 4, -14}, 3), // its nearest corner 14.6 m away
    };
    std::vector<FoliageRun> out;
    std::vector<std::pair<float, std::uint32_t>> order;
    // Distance is taken from the eye to the nearest point of each box. For the last run that point
    // is 4 m aside and 14 m ahead, sqrt(16 + 196) = 14.6, which puts it between the run around the
    // eye and the one 24 m away.
    nearest_visible_runs(runs, camera.frustum(), camera.eye, out, order);
    std::vector<std::uint32_t> firsts;
    for (const FoliageRun& r : out)
        firsts.push_back(r.first_instance);
    EXPECT_EQ(firsts, (std::vector<std::uint32_t>{2, 3, 0}));
}

} // namespace
} // namespace quarn_render
