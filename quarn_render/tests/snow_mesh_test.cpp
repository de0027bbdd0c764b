/*
 * Builds small snow chunks with build_chunk and compares the resulting geometry with values worked
 * out by hand. Tests fill a SnowChunkInput with one depth and pass a stub neighbour lookup, which
 * decides whether walls appear at the chunk border. Some tests then compare raw vertices, while
 * the thin-snow and footprint tests turn the top quads back into a grid of height codes, so they
 * don't depend on how cells were merged into quads. Depths are in 1/65536 m and height codes in
 * 1/64 m, so a depth of 32768 is code 32, or 0.5 m.
 */
#include <quarn_render/snow_mesh.hpp>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace quarn_render::snow_mesh {
namespace {

struct Mesh {
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
};

// Both lists start empty, so indices count from 0 here; build_chunk appends to whatever the lists
// already hold.
Mesh build(const SnowChunkInput& input, const SnowNeighbourLookup& lookup) {
    Mesh mesh;
    build_chunk(input, lookup, mesh.vertices, mesh.indices);
    return mesh;
}

// The returned lookup ignores the position it is asked about, so all four borders see the same
// neighbour.
SnowNeighbourLookup answer_always(std::uint32_t answer) {
    return [answer](std::int64_t, std::int64_t, std::int32_t) { return answer; };
}

SnowChunkInput uniform_chunk(std::uint16_t depth, std::uint8_t level, std::int32_t cx = 2, std::int32_t cz = -3,
                             std::int32_t y = 5) {
    SnowChunkInput input;
    input.depth.fill(depth);
    input.chunk_x = cx;
    input.chunk_z = cz;
    input.ground_y = y;
    input.level = level;
    return input;
}

std::array<float, 3> sub(std::array<float, 3> a, std::array<float, 3> b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Every triangle must face along its vertices' normal, and every quad keep one normal and material.
void expect_triangles_face_their_normals(const Mesh& mesh) {
    // A fatal assertion in a helper leaves only the helper, so the calling test carries on after a
    // failure here.
    ASSERT_EQ(mesh.indices.size() % 6, 0u);
    for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
        const auto& a = mesh.vertices[mesh.indices[t]];
        const auto& b = mesh.vertices[mesh.indices[t + 1]];
        const auto& c = mesh.vertices[mesh.indices[t + 2]];
        auto e1 = sub(b.position, a.position), e2 = sub(c.position, a.position);
        // Cross product of two edges, whose direction depends on the winding. For the top quad
        // starting (8, 2, −12), (8, 2, −8), (12, 2, −8) the edges are (0, 0, 4) and (4, 0, 4),
        // giving (0, 16, 0), which points up. A triangle without area gives 0 and fails the check
        // as well.
        std::array<float, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        float facing = n[0] * a.normal[0] + n[1] * a.normal[1] + n[2] * a.normal[2];
        EXPECT_GT(facing, 0.0f) << "triangle " << t / 3;
        EXPECT_EQ(a.normal, b.normal);
        EXPECT_EQ(a.normal, c.normal);
    }
    for (const auto& v : mesh.vertices)
        EXPECT_EQ(v.ao, 1.0f);
}

// Heights (in 1/64 m above the base) and materials of the fine cells, read back from the top quads.
struct TopGrid {
    std::map<std::pair<int, int>, std::pair<int, std::uint32_t>> cells;  // (row, column) → (code, material)
};

// Relies on four consecutive vertices per quad, with vertex 0 at the lowest x and z and vertex 2
// at the opposite corner. Cells without snow get no entry in the grid.
TopGrid rasterise_tops(const Mesh& mesh, const SnowChunkInput& in) {
    // Fine cells per column side: 1 at level 0 and 4 at level 1, so a cell is 0.25 m or 0.0625 m
    // wide and a chunk has 16 or 64 cells a side.
    const int s = 3 * in.level + 1;
    const float c = 0.25f / s, bx = 4.0f * in.chunk_x, bz = 4.0f * in.chunk_z, by = (in.ground_y + 1) * 0.25f;
    TopGrid grid;
    for (std::size_t q = 0; q < mesh.vertices.size(); q += 4) {
        const auto& v0 = mesh.vertices[q];
        if (v0.normal != std::array<float, 3>{0, 1, 0})
            continue;
        const auto& v2 = mesh.vertices[q + 2];
        // Rounding to the nearest cell absorbs float error; a plain cast could drop 31.9999 to 31.
        int k0 = static_cast<int>(std::lround((v0.position[0] - bx) / c));
        int k1 = static_cast<int>(std::lround((v2.position[0] - bx) / c));
        int r0 = static_cast<int>(std::lround((v0.position[2] - bz) / c));
        int r1 = static_cast<int>(std::lround((v2.position[2] - bz) / c));
        int code = static_cast<int>(std::lround((v0.position[1] - by) * 64));
        // The upper bounds are exclusive because adjoining quads share an edge. The emplace check
        // fails if two top quads cover the same cell.
        for (int r = r0; r < r1; ++r)
            for (int k = k0; k < k1; ++k)
                EXPECT_TRUE(grid.cells.emplace(std::pair{r, k}, std::pair{code, v0.material}).second);
    }
    return grid;
}

TEST(SnowMesh, NoSnowAppendsNothing) {
    for (std::uint8_t level : {0, 1}) {
        Mesh mesh = build(uniform_chunk(0, level), answer_always(neighbour_answer(NeighbourState::OpenAir)));
        EXPECT_TRUE(mesh.vertices.empty());
        EXPECT_TRUE(mesh.indices.empty());
    }
}

TEST(SnowMesh, DeepUniformChunkInOpenAirIsOneTopAndFourWalls) {
    // 0.5 m of snow (code 32) on the cell layer 5 of chunk (2, −3): x 8..12, z −12..−8, base 1.5 m.
    auto input = uniform_chunk(32768, 0);
    Mesh mesh;
    // Three placeholder vertices stand for geometry already in the list. The first index must then
    // be 3, and erasing them and subtracting 3 brings the mesh back to zero-based numbering.
    mesh.vertices.resize(3);  // indices count from the first vertex of the list
    build_chunk(input, answer_always(neighbour_answer(NeighbourState::OpenAir)), mesh.vertices, mesh.indices);
    mesh.vertices.erase(mesh.vertices.begin(), mesh.vertices.begin() + 3);
    ASSERT_EQ(mesh.vertices.size(), 20u);
    ASSERT_EQ(mesh.indices.size(), 30u);
    EXPECT_EQ(mesh.indices[0], 3u);
    for (auto& i : mesh.indices)
        i -= 3;
    expect_triangles_face_their_normals(mesh);

    using P = std::array<float, 3>;
    // Exact comparison works because these coordinates are all exactly representable as floats.
    const P expected[20] = {
        {8, 2, -12}, {8, 2, -8}, {12, 2, -8}, {12, 2, -12},          // top
        {12, 1.5f, -12}, {12, 2, -12}, {12, 2, -8}, {12, 1.5f, -8},  // +x
        {8, 1.5f, -12}, {8, 2, -12}, {8, 2, -8}, {8, 1.5f, -8},      // −x
        {8, 1.5f, -8}, {8, 2, -8}, {12, 2, -8}, {12, 1.5f, -8},      // +z
        {8, 1.5f, -12}, {8, 2, -12}, {12, 2, -12}, {12, 1.5f, -12},  // −z
    };
    const P normals[5] = {{0, 1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int v = 0; v < 20; ++v) {
        EXPECT_EQ(mesh.vertices[v].position, expected[v]) << v;
        EXPECT_EQ(mesh.vertices[v].normal, normals[v / 4]) << v;
        EXPECT_EQ(mesh.vertices[v].material, SNOW_BASE);
        EXPECT_EQ(mesh.vertices[v].local_uv, (std::array<float, 2>{0, 0}));  // no uv scale at level 0
    }
}

TEST(SnowMesh, WallsAcrossTheBorderFollowTheNeighbourSnow) {
    auto input = uniform_chunk(32768, 0);
    struct Case {
        std::uint32_t east;  // answer for the columns past the +x border
        std::size_t vertices;
        // Read only in the cases that expect 20 vertices; the 0 in the others is a filler. Snow of
        // 16384 is 0.25 m, so that wall starts at 1.5 + 0.25 = 1.75.
        float wall_bottom;
    };
    const Case cases[] = {
        {neighbour_answer(NeighbourState::Snow, 0, 32768), 16, 0},       // equal snow: no +x wall
        {neighbour_answer(NeighbourState::Snow, 0, 16384), 20, 1.75f},  // lower snow: wall from its top
        {neighbour_answer(NeighbourState::Snow, 0, 49152), 16, 0},       // higher snow: no wall
        {neighbour_answer(NeighbourState::Blocked), 16, 0},              // solid or unloaded
        {neighbour_answer(NeighbourState::Snow, 1, 16384), 20, 1.75f},  // level-1 rule, whole sixteenths
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::set<std::tuple<std::int64_t, std::int64_t, std::int32_t>> asked;
        Mesh mesh = build(input, [&](std::int64_t x, std::int64_t z, std::int32_t y) {
            ++calls;
            asked.insert({x, z, y});
            // Chunk 2 spans columns 32 to 47, so x = 48 is the first one past the +x border. The
            // other three sides stay open, giving a top and three walls (16 vertices) before any
            // +x wall.
            return x == 48 ? c.east : neighbour_answer(NeighbourState::OpenAir);
        });
        EXPECT_EQ(calls, 64);  // once per border column and side
        // As many distinct positions as calls means that no position was asked twice.
        EXPECT_EQ(asked.size(), 64u);
        for (std::int64_t z = -48; z < -32; ++z) {
            EXPECT_TRUE(asked.contains({48, z, 5}));
            EXPECT_TRUE(asked.contains({31, z, 5}));
        }
        ASSERT_EQ(mesh.vertices.size(), c.vertices);
        expect_triangles_face_their_normals(mesh);
        if (c.vertices == 20) {
            // The +x wall is the second quad, so vertex 4 is a bottom corner and vertex 5 the top
            // corner above it.
            EXPECT_EQ(mesh.vertices[4].normal, (std::array<float, 3>{1, 0, 0}));
            EXPECT_EQ(mesh.vertices[4].position[1], c.wall_bottom);
            EXPECT_EQ(mesh.vertices[5].position[1], 2.0f);
        }
    }
}

// A code of 4 is a depth of 4096, so these depths all lie below it. Thin snow shows as scattered
// columns rather than a thinner sheet, and two builds of the same input must match exactly.
TEST(SnowMesh, ThinSnowAtLevelZeroIsAbsentOrTwoToFourCodesAndRepeatable) {
    for (std::uint16_t depth : {1, 1000, 2048, 4095}) {
        auto input = uniform_chunk(depth, 0, -1, 7, -2);
        auto lookup = answer_always(neighbour_answer(NeighbourState::Blocked));
        Mesh first = build(input, lookup);
        Mesh again = build(input, lookup);
        EXPECT_EQ(first.vertices, again.vertices);
        EXPECT_EQ(first.indices, again.indices);
        auto grid = rasterise_tops(first, input);
        for (const auto& [cell, value] : grid.cells) {
            EXPECT_GE(value.first, 2) << depth;
            EXPECT_LE(value.first, 4) << depth;
        }
        // The coverage follows the depth: about d of the 256 columns.
        double coverage = grid.cells.size() / 256.0;
        // At depth 2048 the target is 0.5, so between 98 and 158 of the 256 columns pass.
        EXPECT_NEAR(coverage, depth / 4096.0, 0.12) << depth;
    }
}

TEST(SnowMesh, FootprintsPressTheFineSurface) {
    // 10/16 m of snow: level-1 code 40 in every cell; footprints centred on cells of row 32.
    const float c = 0.0625f;
    // The half-cell offset puts the foot at the centre of cell k, so it presses evenly to both
    // sides: a foot on 32 lowers 31 to 33, and a rim, if there is one, includes 34.
    auto foot = [&](int k, float strength) { return SnowFootprint{(k + 0.5f) * c, 32.5f * c, 0.0f, strength}; };
    struct Case {
        std::vector<SnowFootprint> feet;
        std::map<int, std::pair<int, std::uint32_t>> row32;  // column → (code, material)
    };
    // Presses are applied in list order, each to the height left by the one before. In the third
    // case the first foot takes column 33 from 40 to 34, and the second removes half of the 30
    // codes above the keep level, leaving 19. Swapping the two feet would change the result.
    const Case cases[] = {
        // Loose: a fifth of the depth above the keep level (4): 40 − round(36 × 0.2) = 33.
        {{foot(32, 0.2f)}, {{32, {33, SNOW_BASE}}, {33, {33, SNOW_BASE}}, {34, {40, SNOW_BASE}}, {35, {40, SNOW_BASE}}}},
        // Packed floor and a rim of min(code + 4, 36): deep snow ends lower than before.
        {{foot(32, 0.3f)}, {{31, {29, SNOW_BASE + 1}}, {32, {29, SNOW_BASE + 1}}, {34, {36, SNOW_BASE}}, {35, {40, SNOW_BASE}}}},
        // A cell pressed to 34 by a light foot rises to 36 in the rim of the next.
        {{foot(32, 1.0f / 6.0f), foot(34, 0.5f)},
         {{31, {34, SNOW_BASE}}, {32, {36, SNOW_BASE}}, {33, {19, SNOW_BASE + 1}}, {36, {36, SNOW_BASE}}, {37, {40, SNOW_BASE}}}},
        // Strength above 1 acts as 1, below 0 as 0.
        {{foot(32, 5.0f)}, {{32, {4, SNOW_BASE + 1}}}},
        {{foot(32, -1.0f)}, {{32, {40, SNOW_BASE}}, {34, {40, SNOW_BASE}}}},
    };
    for (const auto& c0 : cases) {
        auto input = uniform_chunk(40960, 1, 0, 0, 0);
        input.footprints = c0.feet;
        Mesh mesh = build(input, answer_always(neighbour_answer(NeighbourState::OpenAir)));
        expect_triangles_face_their_normals(mesh);
        auto grid = rasterise_tops(mesh, input);
        // Together with the overlap check in rasterise_tops, this proves that the tops cover every
        // fine cell exactly once. It is fatal because the lookups below throw on a missing cell.
        ASSERT_EQ(grid.cells.size(), 64u * 64u);
        for (const auto& [k, value] : c0.row32)
            EXPECT_EQ(grid.cells.at({32, k}), value) << "column " << k << " strength " << c0.feet[0].strength;
        // A corner cell far from the feet must keep its full height.
        EXPECT_EQ(grid.cells.at({0, 0}), (std::pair<int, std::uint32_t>{40, SNOW_BASE}));
    }
}

TEST(SnowMesh, FootprintsAtLevelZeroChangeNothing) {
    auto plain = uniform_chunk(40960, 0, 0, 0, 0);
    auto pressed = plain;
    // Strengths of 1 and 0.3 both pack snow at level 1, so a level 0 build that applied footprints
    // would be likely to differ.
    pressed.footprints = {{2.0f, 2.0f, 0.5f, 1.0f}, {1.0f, 3.0f, 2.0f, 0.3f}};
    auto lookup = answer_always(neighbour_answer(NeighbourState::OpenAir));
    Mesh a = build(plain, lookup), b = build(pressed, lookup);
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.indices, b.indices);
}

// Level 1 has 64 fine cells along a border, yet the lookup is asked in columns of four cells.
// Chunk −1 spans columns −16 to −1, so its outer neighbours are 0 and −17. Fine cell −65 belongs
// to column −17; division rounding towards zero would give −16, which is inside the chunk.
TEST(SnowMesh, LevelOneBordersAskInColumnCoordinatesOnNegativeChunks) {
    auto input = uniform_chunk(40960, 1, -1, -1, 0);
    std::set<std::pair<std::int64_t, std::int64_t>> asked;
    Mesh mesh = build(input, [&](std::int64_t x, std::int64_t z, std::int32_t) {
        asked.insert({x, z});
        return neighbour_answer(NeighbourState::OpenAir);
    });
    // The four sides checked below account for all 64 positions, so the diagonal corner columns
    // are not asked for.
    EXPECT_EQ(asked.size(), 64u);
    for (std::int64_t i = -16; i < 0; ++i) {
        EXPECT_TRUE(asked.contains({0, i}));
        EXPECT_TRUE(asked.contains({-17, i}));
        EXPECT_TRUE(asked.contains({i, 0}));
        EXPECT_TRUE(asked.contains({i, -17}));
    }
    ASSERT_EQ(mesh.vertices.size(), 20u);  // uniform code 40 merges into one top and four walls
    expect_triangles_face_their_normals(mesh);
    // The first top vertex lies at x = z = −4 m, and 16 × −4 = −64.
    EXPECT_EQ(mesh.vertices[0].local_uv, (std::array<float, 2>{-64, -64}));  // 16 × (x, z)
}

} // namespace
} // namespace quarn_render::snow_mesh
