/*
 * Checks the simplified meshes that terrain chunks cast shadows with, from the merging of one
 * chunk's faces to the draws a cascade records. Hand-made quads go straight through
 * build_shadow_chunk_mesh, or into a ShadowTerrain by apply, then upload, then draw on a fake
 * device whose recorded passes and buffer bytes are read back. A submit has to follow upload
 * before those bytes are compared. The later tests compare two ShadowTerrain objects by the
 * triangles they draw, because equal geometry may sit at different offsets in their buffers.
 */
#include <quarn_render/shadow_terrain.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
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
        // Corners are not shared between quads, so the quad's indices 0 to 3 are relative to this
        // base: the third quad starts at vertex 8.
        const auto first = static_cast<std::uint32_t>(m.vertices.size());
        // Counter-clockwise seen from +y: (x, z), (x, z + 1), (x + 1, z + 1), (x + 1, z).
        for (const auto& [dx, dz] : {std::array<float, 2>{0, 0}, {0, 1}, {1, 1}, {1, 0}}) {
            SceneVertex v;
            v.position = {x + dx, 1, z + dz};
            // Four vertices per quad make this the quad's ordinal, so neighbours differ in
            // material (0, 1, 2, ...). With the occlusion below, which is 0.25 at dx = 0 and 0.75
            // at dx = 1, a merge that compared shading attributes would fail to join them.
            v.material = first / 4;
            v.ao = dx * 0.5f + 0.25f;
            m.vertices.push_back(v);
        }
        // The first form cuts the quad from corner 1 to corner 3, the second from corner 0 to
        // corner 2. Both wind the same way, so the facing does not depend on the diagonal.
        std::array<std::uint32_t, 6> quad = other_diagonal ? std::array<std::uint32_t, 6>{0, 1, 3, 1, 2, 3}
                                                           : std::array<std::uint32_t, 6>{0, 1, 2, 0, 2, 3};
        // Swapping the last two corners of both triangles reverses their winding, which turns the
        // normal from +y to −y without moving a vertex.
        if (!up)
            quad = {quad[0], quad[2], quad[1], quad[3], quad[5], quad[4]};
        for (std::uint32_t i : quad)
            m.indices.push_back(first + i);
    }
    return m;
}

// Area and facing are kept apart so that winding errors show: a group whose triangles all face its
// way has facing equal to plus or minus its area, while one flipped triangle makes the two differ
// in size.
struct GroupShape {
    std::size_t triangles = 0;
    double area = 0;    ///< summed triangle areas
    double facing = 0;  ///< their summed normals' component along the group's axis, signed
};

// Group g owns the indices from group_first[g] up to group_first[g + 1], so the table needs one
// entry more than there are groups.
GroupShape shape(const ShadowChunkMesh& mesh, std::size_t group) {
    GroupShape s;
    for (std::uint32_t k = mesh.group_first[group]; k < mesh.group_first[group + 1]; k += 3) {
        const Vec3 &a = mesh.positions[mesh.indices[k]], &b = mesh.positions[mesh.indices[k + 1]],
                   &c = mesh.positions[mesh.indices[k + 2]];
        // The cross product is twice the triangle's area in length and points where the winding
        // faces, hence the halving of both sums below.
        const Vec3 n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        s.triangles += 1;
        s.area += std::sqrt(static_cast<double>(dot(n, n))) / 2;
        // Groups come in pairs per axis, so group / 2 is the axis: 2 and 3 both give 1, which is
        // y. Group 6 has no axis and would index past the normal's three components.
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
    // Keeping three indices leaves triangle 0, 1, 2 of the quad, with area 0.5. Its missing half
    // means it cannot become a rectangle.
    TerrainChunkMesh lone = y_quads({}, {{0, 0}});
    lone.indices.resize(3);
    // Raising corner 1 by one metre gives edges (0, 1, 1) and (1, 0, 1), whose cross product is
    // (1, 1, −1). No axis matches it, and its area is √3 / 2.
    TerrainChunkMesh sloped = lone;
    sloped.vertices[1].position[1] = 2;
    // Two corners now coincide, so the normal has length zero and the triangle must turn up in no
    // group at all.
    TerrainChunkMesh flat = lone;
    flat.vertices[1].position = flat.vertices[0].position;
    // A merged rectangle costs two triangles whatever its length, so four quads in a strip go from
    // eight triangles to two. An L of three needs two rectangles and thus four triangles, and
    // quads with a gap between them stay separate.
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
        // The last bound has to close the index list, or some indices would belong to no group and
        // escape the checks below.
        ASSERT_EQ(mesh.group_first.back(), mesh.indices.size()) << c.what;
        for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
            const GroupShape s = shape(mesh, g);
            // The faces of a case belong in one group, so a triangle filed under another facing
            // fails here even when the total area is right.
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

// A facing is skipped when its normal points along the light's direction. For the slanted light +x
// gives 0.6 and −y gives 0.8, so both are skipped, while ±z give 0 and stay because edge-on faces
// count as seen. The group of other facings has no single normal and is kept for both lights.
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
    // Depth here is 0.5 − 0.01 y, so it grows towards −y. The result has to be normalised: the
    // bare coefficient would give −0.01 instead of −1.
    const Vec3 forward = light_forward(looking_down);
    EXPECT_NEAR(forward[1], -1, 1e-6);
}

// The (first index, count) of each draw of one cascade of `terrain`.
std::vector<std::pair<std::uint32_t, std::uint32_t>> cascade_draws(FakeDevice& device, const ShadowTerrain& terrain,
                                                                   const Mat4& light) {
    // Passes recorded by earlier calls would otherwise be counted among this cascade's draws.
    device.events.clear();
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
    // The culling frustum comes from the same matrix as the light direction, so chunks and facings
    // are chosen for one and the same cascade.
    terrain.draw(*encoder, light, Frustum::from_matrix(light));
    encoder->end_render_pass();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> draws;
    for (const auto& event : device.events)
        if (const auto* recorded = std::get_if<FakePass>(&event))
            for (const auto& draw : recorded->draws) {
                // Shadow draws need positions and nothing else, so a second vertex buffer bound
                // here is an error.
                EXPECT_EQ(draw.vertex_buffers, std::vector<std::string>{"quarn-shadow-terrain-positions"});
                draws.emplace_back(draw.first, draw.count);
            }
    return draws;
}

TEST(ShadowTerrain, ACascadeDrawsTheFacingsItSeesForRunsOfChunksInItsFrustum) {
    FakeDevice device;
    ShadowTerrain terrain;
    // Each chunk: two quads facing up and one facing down; the middle one by key lies far off.
    std::vector<TerrainChunkMesh> meshes;
    // The chunks are given out of key order, so the expected draws also show that the layout sorts
    // them by key.
    for (const auto& [key, x] : {std::pair<ChunkKey, float>{{2, 0, 0}, 4}, {{0, 0, 0}, 0}, {{1, 0, 0}, 500}}) {
        TerrainChunkMesh m = y_quads(key, {{x, 0}, {x + 1, 3}});
        const TerrainChunkMesh down = y_quads(key, {{x, 5}}, false);
        // The offset is the vertex count before the append below. Appending the vertices first
        // would shift these indices past their own corners.
        for (std::uint32_t i : down.indices)
            m.indices.push_back(static_cast<std::uint32_t>(m.vertices.size()) + i);
        m.vertices.insert(m.vertices.end(), down.vertices.begin(), down.vertices.end());
        meshes.push_back(std::move(m));
    }
    terrain.apply(meshes, {});
    ASSERT_TRUE(terrain.upload(device));
    EXPECT_EQ(terrain.chunk_count(), 3u);
    // The two upward quads of a chunk do not touch, so nothing merges: three quads of two
    // triangles in each of three chunks.
    EXPECT_EQ(terrain.triangle_count(), 3u * 6);

    // Looking down over x and z in −16..16 m: chunks (0,0,0) and (2,0,0), not (1,0,0).
    const Mat4 light{1.0f / 16, 0, 0, 0, 0, 0, -0.01f, 0, 0, 1.0f / 16, 0, 0, 0, 0, 0.5f, 1};
    // Indices are grouped by facing first and by chunk within it. The upward faces take 12 indices
    // per chunk, so (0,0,0) starts at 0, (1,0,0) at 12 and (2,0,0) at 24. The chunk culled in the
    // middle splits the run into two draws.
    const auto draws = cascade_draws(device, terrain, light);
    // The faces up of (0,0,0), then of (2,0,0) past the chunk left out; none of the faces down.
    EXPECT_EQ(draws, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 12}, {24, 12}}));
}

// Every triangle the cascades of a light looking straight down and of one looking straight up
// (x and z in −64..64 m) draw after an upload, corners in drawing order, triangles sorted.
std::vector<std::array<Vec3, 3>> drawn_triangles(FakeDevice& device, ShadowTerrain& terrain) {
    EXPECT_TRUE(terrain.upload(device));
    // The fake device applies queued buffer writes at a submit, so without this the contents read
    // below would miss the upload.
    device.submit(device.create_command_encoder("quarn-test-flush"));
    // A set, because faces seen by both lights, such as edge-on ones, would be drawn twice with
    // the same range.
    std::set<std::pair<std::uint32_t, std::uint32_t>> draws;
    for (const float down : {-0.01f, 0.01f}) {
        const Mat4 light{1.0f / 64, 0, 0, 0, 0, 0, down, 0, 0, 1.0f / 64, 0, 0, 0, 0, 0.5f, 1};
        for (const auto& draw : cascade_draws(device, terrain, light))
            draws.insert(draw);
    }
    std::vector<std::array<Vec3, 3>> triangles;
    if (draws.empty())
        return triangles;
    const auto& positions = FakeDevice::contents(*terrain.positions());
    const auto& indices = FakeDevice::contents(*terrain.indices());
    for (const auto& [first, count] : draws)
        for (std::uint32_t k = first; k < first + count; k += 3) {
            std::array<Vec3, 3> triangle{};
            for (std::uint32_t c = 0; c < 3; ++c) {
                // Indices address the shared position buffer directly, with no base vertex added
                // per chunk.
                std::uint32_t index = 0;
                std::memcpy(&index, indices.data() + std::size_t{k + c} * 4, 4);
                std::memcpy(triangle[c].data(), positions.data() + std::size_t{index} * sizeof(Vec3), sizeof(Vec3));
            }
            triangles.push_back(triangle);
        }
    // Sorting removes the order that the layout gives the triangles. The corners within a triangle
    // stay as drawn, so a flipped winding still makes two lists differ.
    std::sort(triangles.begin(), triangles.end());
    return triangles;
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
    // Both objects take the first two batches. One then gets a's third mesh, and the other loses
    // a, which leaves b alone once c is gone: the picture expected while a's mesh is still being
    // built.
    for (ShadowTerrain* t : {&inline_built, &without_a}) {
        t->apply(first, {});
        t->apply(second, {});
    }
    inline_built.apply(third, c_gone);
    const std::vector<ChunkKey> a_gone{a};
    without_a.apply({}, a_gone);
    without_a.apply({}, c_gone);
    const auto expected = drawn_triangles(device, inline_built);
    const auto pending_a = drawn_triangles(device, without_a);
    // If nothing were drawn here, the comparison with the pending state below would hold for an
    // empty terrain too.
    ASSERT_FALSE(pending_a.empty());

    ShadowTerrain threaded;
    ASSERT_TRUE(threaded.build_off_thread());
    threaded.apply(first, {});
    threaded.finish_pending();
    EXPECT_TRUE(threaded.pending().empty());
    // Holding the builds keeps a's two requests unfinished, so the checks up to the release do not
    // depend on thread timing.
    threaded.hold_builds(true);
    threaded.apply(second, {});
    threaded.apply(third, c_gone);
    EXPECT_FALSE(threaded.collect());
    // Chunk a was asked for twice but is pending once, and the removed c is not waited for.
    EXPECT_EQ(threaded.pending(), (std::set<ChunkKey, ShadowTerrain::ZyxLess>{a}));
    EXPECT_EQ(drawn_triangles(device, threaded), pending_a);
    threaded.hold_builds(false);
    threaded.finish_pending();
    EXPECT_TRUE(threaded.pending().empty());
    EXPECT_EQ(drawn_triangles(device, threaded), expected);

    // Unheld, a's older form is mostly done before the newer one is asked for; it must not land.
    for (int round = 0; round < 20; ++round) {
        // The pause gives the build of the second batch time to finish before the third replaces
        // it. A result taken by collect must then match the latest request for its chunk, or a's
        // older shape would be drawn.
        threaded.apply(second, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threaded.apply(third, {});
        while (!threaded.pending().empty()) {
            threaded.collect();
            std::this_thread::yield();
        }
        EXPECT_EQ(drawn_triangles(device, threaded), expected) << "round " << round;
    }
}

TEST(ShadowTerrain, AnUploadWritesTheChangedChunksOnlyAndDrawsWhatAFreshLayoutDraws) {
    // A row of 40 chunks of two quads each, 3 m apart over x in −60..60.
    const auto row_chunk = [](std::int64_t i, std::vector<std::array<float, 2>> offsets) {
        std::vector<std::array<float, 2>> cells;
        for (const auto& [dx, dz] : offsets)
            cells.push_back({static_cast<float>(i) * 3 - 60 + dx, dz});
        return y_quads({i, 0, 0}, cells);
    };
    // Holds the meshes each step should leave behind, from which a fresh terrain is built for
    // comparison.
    std::map<ChunkKey, TerrainChunkMesh> now;
    std::vector<TerrainChunkMesh> row;
    for (std::int64_t i = 0; i < 40; ++i)
        row.push_back(now[ChunkKey{i, 0, 0}] = row_chunk(i, {{0, 0}, {1, 2}}));
    FakeDevice device;
    ShadowTerrain terrain;
    terrain.apply(row, {});
    ASSERT_TRUE(terrain.upload(device));
    ASSERT_EQ(terrain.layout_count(), 1u);

    struct Step {
        const char* what;
        std::vector<TerrainChunkMesh> meshes;
        std::vector<ChunkKey> removed;
        bool laid_out;
    };
    // None of the three quads touch, so each of these 20 chunks grows from 4 triangles to 6, more
    // than the room left in the buffers takes.
    std::vector<TerrainChunkMesh> half_larger;
    for (std::int64_t i = 0; i < 20; ++i)
        half_larger.push_back(row_chunk(i, {{0, 0}, {1, 2}, {0, 4}}));
    const Step steps[] = {
        {"a chunk smaller, in its room", {row_chunk(3, {{0, 0}})}, {}, false},
        {"a chunk larger, at the ends", {row_chunk(5, {{0, 0}, {1, 2}, {0, 4}})}, {}, false},
        {"a new chunk, at the ends", {y_quads({60, 0, 0}, {{61, 10}})}, {}, false},
        {"a chunk gone", {}, {{7, 0, 0}}, false},
        {"the grown one smaller again, in its new room", {row_chunk(5, {{1, 2}})}, {}, false},
        {"half the row larger: laid out anew", half_larger, {}, true},
    };
    for (const Step& step : steps) {
        for (const ChunkKey& key : step.removed)
            now.erase(key);
        for (const TerrainChunkMesh& m : step.meshes)
            now[m.key] = m;
        const std::uint64_t layouts = terrain.layout_count();
        // Clearing the events limits the byte count below to what this step's upload writes.
        device.events.clear();
        terrain.apply(step.meshes, step.removed);
        ASSERT_TRUE(terrain.upload(device)) << step.what;
        std::uint64_t written = 0;
        for (const auto& write : device.recorded<quarn_gpu::testsupport::FakeWrite>())
            written += write.size;
        EXPECT_EQ(terrain.layout_count() > layouts, step.laid_out) << step.what;
        if (!step.laid_out) {
            // With 12-byte positions a quad takes 4 × 12 + 6 × 4 = 72 bytes, so the limit is 216.
            // Rewriting the whole row of 80 quads would take 5760.
            EXPECT_LE(written, 3 * (4 * sizeof(Vec3) + 6 * 4)) << step.what;  // one chunk of three quads, at most
        }

        ShadowTerrain fresh;
        std::vector<TerrainChunkMesh> all;
        for (const auto& [key, m] : now)
            all.push_back(m);
        fresh.apply(all, {});
        EXPECT_EQ(drawn_triangles(device, terrain), drawn_triangles(device, fresh)) << step.what;
        // The count has to leave out removed chunks and abandoned room, which a fresh layout does
        // not have.
        EXPECT_EQ(terrain.triangle_count(), fresh.triangle_count()) << step.what;
    }
}

} // namespace
} // namespace quarn_render
