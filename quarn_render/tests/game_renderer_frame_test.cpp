// One frame of the scene renderer on the recording device: pass order, the shadow caches, the draw
// lists, the conditional passes and the timestamps.
#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_render/headless_device.hpp>

#include "game_renderer_fixture.hpp"

namespace quarn_render {
namespace {

using namespace quarn_render::testing;
using quarn_gpu::LoadOp;
using quarn_gpu::testsupport::FakeMapRequest;
using quarn_gpu::testsupport::FakeResolve;

constexpr const char* kStatic = "quarn-sun-shadow-static-cascades";
constexpr const char* kMerged = "quarn-sun-shadow-merged-cascades";

struct FrameTest : RendererFixture {
    void SetUp() override {
        ::unsetenv(kNoOcclusionVariable);
        build();
    }
    void TearDown() override { ::unsetenv(kNoOcclusionVariable); }

    // Chunks in front of the camera, a world cube and foliage: every shadow level has casters.
    void populate() {
        ASSERT_TRUE(renderer->apply_terrain_meshes(
            device, std::vector{chunk_mesh({0, 0, 0}, {0, 0, -6}, 1), chunk_mesh({1, 0, 0}, {2, 0, -6}, 1)}, {}, {}));
        CubeInstance cube;
        cube.offset = {0, 1, -4};
        renderer->set_world_cubes(device, std::span(&cube, 1));
        renderer->set_foliage_instances(device, std::span(&cube, 1));
    }

    static std::vector<FakeResolve> timestamp_resolves(const std::vector<FakeEvent>& events) {
        std::vector<FakeResolve> out;
        for (const FakeResolve& r : only<FakeResolve>(events))
            if (r.query_set == "quarn-game-pass-timestamps")
                out.push_back(r);
        return out;
    }

    // No pass writes a timestamp and nothing is resolved into a timing slot.
    static void expect_untimed(const std::vector<FakeEvent>& events) {
        for (const FakePass& pass : only<FakePass>(events)) {
            EXPECT_EQ(pass.timestamp_begin, std::nullopt) << pass.label;
            EXPECT_EQ(pass.timestamp_end, std::nullopt) << pass.label;
        }
        EXPECT_TRUE(timestamp_resolves(events).empty());
    }

    // The opaque passes without the sky's draw behind the surfaces.
    static std::vector<FakePass> surface_passes(const std::vector<FakeEvent>& events) {
        auto passes = passes_named(events, "quarn-game-opaque-pass");
        for (FakePass& pass : passes)
            std::erase_if(pass.draws, [](const auto& draw) { return draw.pipeline == "quarn-voxel-skybox-behind-pipeline"; });
        return passes;
    }

    // Index counts of the opaque pass's terrain draws with one pipeline (the shading one unless
    // named), in order.
    static std::vector<std::uint32_t> terrain_draws(const std::vector<FakeEvent>& events,
                                                    std::string_view pipeline = "quarn-terrain-on-depth-pipeline") {
        std::vector<std::uint32_t> counts;
        for (const FakePass& pass : passes_named(events, "quarn-game-opaque-pass"))
            for (const auto& draw : pass.draws)
                if (draw.vertex_buffers.size() == 1 && draw.vertex_buffers[0] == "quarn-mesh-vertices" &&
                    draw.pipeline == pipeline)
                    counts.push_back(draw.count);
        return counts;
    }
};

TEST_F(FrameTest, FirstFrameDrawsEveryShadowLevelThenTheSceneInOrder) {
    populate();
    const auto events = frame();
    std::vector<std::string> expected;
    for (int c = 0; c < 4; ++c) {
        expected.insert(expected.end(), {"quarn-game-shadow-terrain-pass", std::string("copy ") + kStatic + " " + std::to_string(c),
                                         "quarn-game-shadow-foliage-pass", std::string("copy ") + kMerged + " " + std::to_string(c),
                                         "quarn-game-shadow-pass"});
    }
    expected.insert(expected.end(),
                    {"quarn-game-opaque-pass", "quarn-occlusion-pass", "quarn-game-tone-map-pass"});
    EXPECT_EQ(frame_outline(events), expected);

    // Each level writes its own layer of its own array.
    const auto terrain = passes_named(events, "quarn-game-shadow-terrain-pass");
    const auto foliage = passes_named(events, "quarn-game-shadow-foliage-pass");
    const auto live = passes_named(events, "quarn-game-shadow-pass");
    for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(terrain[c].depth->texture, kStatic);
        EXPECT_EQ(terrain[c].depth->layer, c);
        EXPECT_EQ(terrain[c].depth->load, LoadOp::Clear);
        EXPECT_EQ(foliage[c].depth->texture, kMerged);
        EXPECT_EQ(foliage[c].depth->load, LoadOp::Load);
        EXPECT_EQ(live[c].depth->texture, "quarn-sun-shadow-cascades");
        EXPECT_EQ(live[c].depth->layer, c);
        EXPECT_EQ(live[c].depth->load, LoadOp::Load);
        for (const auto& draw : terrain[c].draws)
            EXPECT_EQ(draw.groups, std::vector<std::string>{"quarn-shadow-bind-group"});
    }
    // The widest cascade holds both chunks: their triangles, from the shared shadow buffers.
    std::uint32_t widest = 0;
    for (const auto& draw : terrain[3].draws) {
        EXPECT_EQ(draw.vertex_buffers, std::vector<std::string>{"quarn-shadow-terrain-positions"});
        EXPECT_EQ(draw.index_buffer, std::optional<std::string>("quarn-shadow-terrain-indices"));
        widest += draw.count;
    }
    EXPECT_EQ(widest, 2u * 3);
    ASSERT_EQ(live[0].draws.size(), 1u);     // the world cube
    EXPECT_EQ(live[0].draws[0].instances, 1u);
    EXPECT_EQ(live[0].draws[0].pipeline, "quarn-shadow-pipeline");

    // Timestamps: 0 at the first shadow pass, 1 after the last, 2 and 3 around the opaque pass (its
    // sky included), 4 and 5 the tone map.
    EXPECT_EQ(terrain[0].timestamp_begin, std::optional<std::uint32_t>(0));
    EXPECT_EQ(live[0].timestamp_begin, std::nullopt);
    EXPECT_EQ(live[3].timestamp_end, std::optional<std::uint32_t>(1));
    const auto opaque = passes_named(events, "quarn-game-opaque-pass");
    const auto tone = passes_named(events, "quarn-game-tone-map-pass");
    EXPECT_EQ(opaque[0].timestamp_begin, std::optional<std::uint32_t>(2));
    EXPECT_EQ(opaque[0].timestamp_end, std::optional<std::uint32_t>(3));
    EXPECT_EQ(tone[0].timestamp_begin, std::optional<std::uint32_t>(4));
    EXPECT_EQ(tone[0].timestamp_end, std::optional<std::uint32_t>(5));
    EXPECT_EQ(tone[0].colors[0].texture, "quarn-test-output");
    EXPECT_EQ(tone[0].colors[0].load, LoadOp::Clear);
    ASSERT_EQ(timestamp_resolves(events).size(), 1u);
    EXPECT_EQ(timestamp_resolves(events)[0].count, 10u);

    // The opaque pass: colour and depth cleared, the terrain's depth, the cube lists and the
    // foliage, the terrain's shading, with the scene, indirect and stand-by sky groups, then the
    // sky behind them.
    EXPECT_EQ(opaque[0].colors[0].texture, "quarn-capture-hdr");
    EXPECT_EQ(opaque[0].colors[0].load, LoadOp::Clear);
    EXPECT_EQ(opaque[0].depth->load, LoadOp::Clear);
    ASSERT_EQ(opaque[0].draws.size(), 7u);
    std::vector<std::string> pipelines;
    for (const auto& draw : opaque[0].draws) {
        pipelines.push_back(draw.pipeline);
        if (pipelines.size() < 7) {
            EXPECT_EQ(draw.groups, (std::vector<std::string>{"quarn-t12-scene-bind-group", "quarn-t13-display-bind",
                                                             "quarn-sky-disabled-bind"}));
        }
    }
    EXPECT_EQ(pipelines, (std::vector<std::string>{"quarn-terrain-depth-pipeline", "quarn-terrain-depth-pipeline",
                                                   "quarn-t12-opaque-pipeline", "quarn-t12-opaque-pipeline",
                                                   "quarn-terrain-on-depth-pipeline", "quarn-terrain-on-depth-pipeline",
                                                   "quarn-voxel-skybox-behind-pipeline"}));
    EXPECT_EQ(opaque[0].draws[6].groups.at(0), "quarn-voxel-skybox-bind");
    EXPECT_EQ(opaque[0].draws[6].count, 3u);
    EXPECT_EQ(opaque[0].draws[2].vertex_buffers, (std::vector<std::string>{"quarn-game-cube-vertices", "quarn-cube-instances"}));
    EXPECT_EQ(renderer->drawn_chunks(), 2u);
}

TEST_F(FrameTest, ASteadyCameraRedrawsNoCachedShadowLayer) {
    populate();
    frame();
    // Lists that stay empty change no caster.
    ASSERT_TRUE(renderer->set_occluder_cubes(device, {}));
    ASSERT_TRUE(renderer->set_body_meshes(device, {}, {}));
    const auto events = frame();
    // Nothing the shadows depend on changed: every layer keeps its depth, with no pass and no copy.
    EXPECT_TRUE(passes_named(events, "quarn-game-shadow-terrain-pass").empty());
    EXPECT_TRUE(passes_named(events, "quarn-game-shadow-foliage-pass").empty());
    EXPECT_TRUE(passes_named(events, "quarn-game-shadow-pass").empty());
    EXPECT_TRUE(only<FakeTextureToTexture>(events).empty());

    // A moved world cube redraws the sampled layers only, each over a copy of its merged layer.
    CubeInstance cube;
    cube.offset = {0, 2, -4};
    ASSERT_TRUE(renderer->set_world_cubes(device, std::span(&cube, 1)));
    const auto moved = frame();
    EXPECT_TRUE(passes_named(moved, "quarn-game-shadow-terrain-pass").empty());
    EXPECT_TRUE(passes_named(moved, "quarn-game-shadow-foliage-pass").empty());
    const auto copies = only<FakeTextureToTexture>(moved);
    ASSERT_EQ(copies.size(), 4u);
    for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(copies[c].source, kMerged);
        EXPECT_EQ(copies[c].destination, "quarn-sun-shadow-cascades");
        EXPECT_EQ(copies[c].destination_layer, c);
        EXPECT_EQ(copies[c].width, 2048u);
    }
    const auto live = passes_named(moved, "quarn-game-shadow-pass");
    ASSERT_EQ(live.size(), 4u);
    // With the other layers kept, the first live pass opens the measured span and the last closes it.
    EXPECT_EQ(live[0].timestamp_begin, std::optional<std::uint32_t>(0));
    EXPECT_EQ(live[0].timestamp_end, std::nullopt);
    EXPECT_EQ(live[3].timestamp_begin, std::nullopt);
    EXPECT_EQ(live[3].timestamp_end, std::optional<std::uint32_t>(1));

    // A new foliage list redraws the merged layers and the sampled ones over them.
    CubeInstance foliage;
    foliage.offset = {1, 1, -4};
    renderer->set_foliage_instances(device, std::span(&foliage, 1));
    const auto after = frame();
    EXPECT_TRUE(passes_named(after, "quarn-game-shadow-terrain-pass").empty());
    EXPECT_EQ(passes_named(after, "quarn-game-shadow-foliage-pass").size(), 4u);
    EXPECT_EQ(passes_named(after, "quarn-game-shadow-pass").size(), 4u);
}

TEST_F(FrameTest, TogglingTheTerrainSwitchRedrawsAllFourStaticLayersOnce) {
    populate();
    frame();
    renderer->set_terrain_meshes_enabled(false);
    auto events = frame();
    const auto terrain = passes_named(events, "quarn-game-shadow-terrain-pass");
    ASSERT_EQ(terrain.size(), 4u);
    for (const FakePass& pass : terrain)
        EXPECT_TRUE(pass.draws.empty());  // cleared, empty of terrain
    EXPECT_EQ(passes_named(events, "quarn-game-shadow-foliage-pass").size(), 4u);
    EXPECT_TRUE(terrain_draws(events).empty());
    EXPECT_TRUE(passes_named(events, "quarn-occlusion-pass").empty());
    EXPECT_EQ(renderer->drawn_chunks(), 0u);

    EXPECT_TRUE(passes_named(frame(), "quarn-game-shadow-terrain-pass").empty());
    renderer->set_terrain_meshes_enabled(true);
    EXPECT_EQ(passes_named(frame(), "quarn-game-shadow-terrain-pass").size(), 4u);
}

TEST_F(FrameTest, AFarChangeRedrawsOnlyTheCascadesItReachesAndIsKeptUntilAllCaughtUp) {
    populate();
    frame();
    frame();  // prunes the changes of the first chunks
    const ChunkKey far_key{9, 0, -40};
    const TerrainChunkMesh far = chunk_mesh(far_key, {0, 0, -300}, 1);
    std::vector<bool> reaches;
    for (const auto& entry : inspect(*renderer).static_cascades())
        reaches.push_back(Frustum::from_matrix(entry->matrix).intersects_box(far.vertices[0].position, far.vertices[1].position));
    ASSERT_FALSE(reaches[0]) << "the nearest cascade must not reach the change";
    ASSERT_TRUE(reaches[3]) << "the widest cascade must reach the change";

    ASSERT_TRUE(renderer->apply_terrain_meshes(device, std::span(&far, 1), {}, {}));
    ASSERT_EQ(inspect(*renderer).terrain_changes().size(), 1u);
    auto events = frame();
    std::vector<bool> redrawn(4, false);
    for (const FakePass& pass : passes_named(events, "quarn-game-shadow-terrain-pass"))
        redrawn[pass.depth->layer] = true;
    EXPECT_EQ(redrawn, reaches);
    // Pruning runs before the layers catch up, so the change outlives the frame that used it.
    EXPECT_EQ(inspect(*renderer).terrain_changes().size(), 1u);
    for (const auto& entry : inspect(*renderer).static_cascades())
        EXPECT_EQ(entry->revision, 2u);

    events = frame();
    EXPECT_TRUE(inspect(*renderer).terrain_changes().empty());
    EXPECT_TRUE(passes_named(events, "quarn-game-shadow-terrain-pass").empty());
}

TEST_F(FrameTest, ADebugViewDrawsNoSkyAndClearsTheOpaquePass) {
    populate();
    const auto events = frame(test_camera(), RenderView::Albedo);
    const auto opaque = passes_named(events, "quarn-game-opaque-pass");
    ASSERT_EQ(opaque.size(), 1u);
    for (const auto& draw : opaque[0].draws)
        EXPECT_NE(draw.pipeline, "quarn-voxel-skybox-behind-pipeline");
    EXPECT_EQ(opaque[0].colors[0].load, LoadOp::Clear);
    EXPECT_EQ(opaque[0].timestamp_begin, std::optional<std::uint32_t>(2));
    EXPECT_EQ(opaque[0].timestamp_end, std::optional<std::uint32_t>(3));
}

TEST_F(FrameTest, TheTransparentPassRunsOnlyWithSomethingToDraw) {
    EXPECT_TRUE(passes_named(frame(), "quarn-game-transparent-cube-pass").empty());

    // A water field installed but the grid switched off: still nothing.
    const WaterField field = WaterField::create({-2, -2}, 1.0f, 4);
    renderer->set_water_field(device, &field);
    EXPECT_TRUE(passes_named(frame(), "quarn-game-transparent-cube-pass").empty());

    // The grid switched on over a field without water: no tile to draw, so still nothing.
    renderer->set_water_grid_enabled(true);
    EXPECT_TRUE(passes_named(frame(), "quarn-game-transparent-cube-pass").empty());

    // One cell with a smoothed surface: its tile (the whole 4-cell field) is drawn, a row an instance.
    WaterField wet = field;
    wet.smoothed[wet.index(1, 2)] = 0.5f;
    renderer->set_water_field(device, &wet);
    auto pass = passes_named(frame(), "quarn-game-transparent-cube-pass");
    ASSERT_EQ(pass.size(), 1u);
    ASSERT_EQ(pass[0].draws.size(), 1u);
    EXPECT_EQ(pass[0].draws[0].pipeline, "quarn-water-grid-pipeline");
    EXPECT_EQ(pass[0].draws[0].count, 4u * 6);
    EXPECT_EQ(pass[0].draws[0].instances, 4u);
    EXPECT_EQ(pass[0].draws[0].first, 0u);
    EXPECT_EQ(pass[0].draws[0].first_instance, 0u);

    // Cubes and a surface mesh draw before the grid, each with its own pipeline.
    renderer->set_water_grid_enabled(false);
    CubeInstance glass;
    glass.offset = {0, 1, -5};
    renderer->set_transparent_cubes(device, std::span(&glass, 1));
    const TerrainChunkMesh surface = chunk_mesh({}, {0, 0, -5}, 1);
    renderer->set_water_surface_mesh(device, surface.vertices, surface.indices);
    pass = passes_named(frame(), "quarn-game-transparent-cube-pass");
    ASSERT_EQ(pass.size(), 1u);
    ASSERT_EQ(pass[0].draws.size(), 2u);
    EXPECT_EQ(pass[0].draws[0].pipeline, "quarn-debug-transparent-cube-pipeline");
    EXPECT_EQ(pass[0].draws[1].pipeline, "quarn-water-surface-pipeline");
    EXPECT_EQ(pass[0].depth->load, LoadOp::Load);
}

TEST_F(FrameTest, TerrainDrawsNearestFirstDepthThenShadingAndWithoutOcclusionEveryFrustumChunk) {
    // Chunks in a row 8 m ahead, x = their place less 2.5 m, the eye at x = 0; the index count
    // names each chunk. Places 2 and 3, then 1 and 4, are equally near: their keys decide, in
    // (z, y, x) order, against their places. The last one lies behind the camera.
    const std::vector<std::pair<ChunkKey, std::uint32_t>> keys = {
        {{2, 0, 1}, 5}, {{-1, 0, 0}, 1}, {{5, -1, 1}, 4}, {{0, 1, 0}, 3}, {{1, 0, 0}, 2}, {{0, 0, -9}, 9}};
    std::vector<TerrainChunkMesh> meshes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const float z = keys[i].second == 9 ? 20.0f : -8.0f;
        meshes.push_back(chunk_mesh(keys[i].first, {static_cast<float>(i) - 2.5f, 0, z}, 0.4f, keys[i].second));
    }
    ASSERT_TRUE(renderer->apply_terrain_meshes(device, meshes, {}, {}));
    // Nearest first: (0,1,0) and (5,-1,1) 0.1 m off the eye's line, (-1,0,0) and (1,0,0) 1.1 m,
    // (2,0,1) 2.1 m.
    const std::vector<std::uint32_t> nearest{3 * 3, 3 * 4, 3 * 1, 3 * 2, 3 * 5};
    // (z, y, x) key order: (0,0,-1) (0,0,1) (0,1,0) (1,-1,5) (1,0,2).
    const std::vector<std::uint32_t> key_order{3 * 1, 3 * 2, 3 * 3, 3 * 4, 3 * 5};
    auto events = frame();
    EXPECT_EQ(terrain_draws(events, "quarn-terrain-depth-pipeline"), nearest);
    EXPECT_EQ(terrain_draws(events), nearest);
    EXPECT_EQ(passes_named(events, "quarn-occlusion-pass").size(), 1u);
    // The widest cascade's terrain depth: the chunks' triangles in key order, the chunk behind
    // the camera among them when its frustum holds it ((0, 0, -9) comes first). Each chunk's
    // triangles are told by their first corner's x, its place in `keys` less 2.9 m.
    const auto& shadow = inspect(*renderer).shadow_terrain();
    const auto& index_bytes = FakeDevice::contents(*shadow.indices());
    const auto& position_bytes = FakeDevice::contents(*shadow.positions());
    std::vector<std::uint32_t> cast;  // the index count of each chunk met, in draw order
    std::optional<int> last_chunk;
    for (const auto& draw : passes_named(events, "quarn-game-shadow-terrain-pass").at(3).draws)
        for (std::uint32_t k = draw.first; k < draw.first + draw.count; k += 3) {
            std::uint32_t corner;
            std::memcpy(&corner, index_bytes.data() + std::size_t{k} * 4, 4);
            Vec3 p;
            std::memcpy(p.data(), position_bytes.data() + std::size_t{corner} * sizeof(Vec3), sizeof(Vec3));
            const int chunk = static_cast<int>(std::lround(p[0] + 2.9f));
            if (chunk != last_chunk)
                cast.push_back(0);
            cast.back() += 3;
            last_chunk = chunk;
        }
    if (!cast.empty() && cast.front() == 3 * 9)
        cast.erase(cast.begin());
    EXPECT_EQ(cast, key_order);

    // Seen from 6 m to the left, the row draws from its left end.
    const auto from_left = SceneCamera::create({-6, 2, 0}, {5.5f, -2, -8}, 1.0f, 1.0f);
    EXPECT_EQ(terrain_draws(frame(from_left)), (std::vector<std::uint32_t>{3 * 5, 3 * 1, 3 * 4, 3 * 3, 3 * 2}));

    ::setenv(kNoOcclusionVariable, "", 1);
    build();
    ASSERT_TRUE(renderer->apply_terrain_meshes(device, meshes, {}, {}));
    for (int f = 0; f < 3; ++f) {
        events = frame();
        EXPECT_EQ(terrain_draws(events), nearest);
        EXPECT_TRUE(passes_named(events, "quarn-occlusion-pass").empty());
        EXPECT_EQ(renderer->drawn_chunks(), 5u);
    }
}

TEST_F(FrameTest, SnowAndFoliageRunsAreCulledByTheViewFrustum) {
    // Snow keys out of order, one chunk behind the camera; the index count names each.
    auto snow = [](snow_mesh::SnowChunkKey key, float z, std::uint32_t triangles) {
        TerrainChunkMesh m = chunk_mesh({}, {0, 0, z}, 0.5f, triangles);
        return SnowChunkMesh{key, m.vertices, m.indices};
    };
    ASSERT_TRUE(renderer->update_snow_meshes(
        device, std::vector{snow({2, 0, 0}, -6, 3), snow({1, 5, 0}, -6, 2), snow({1, 4, 7}, -6, 1), snow({0, 0, 0}, 30, 4)},
        {}));
    // Three 16 m chunks of foliage: in view, behind the camera, in view.
    std::vector<CubeInstance> foliage(4);
    foliage[0].offset = {-20, 0, -40};
    foliage[1].offset = {-19, 0, -41};
    foliage[2].offset = {1, 0, 40};
    foliage[3].offset = {20, 0, -40};
    renderer->set_foliage_instances(device, foliage);
    ASSERT_EQ(inspect(*renderer).foliage_runs().size(), 3u);

    auto events = frame();
    auto opaque = passes_named(events, "quarn-game-opaque-pass");
    ASSERT_EQ(opaque.size(), 1u);
    std::vector<std::uint32_t> snow_counts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> foliage_draws;
    for (const auto& draw : opaque[0].draws) {
        if (draw.vertex_buffers == std::vector<std::string>{"quarn-mesh-vertices"})
            snow_counts.push_back(draw.count);
        else if (draw.pipeline == "quarn-t12-opaque-pipeline" && draw.vertex_buffers.size() == 2)
            foliage_draws.emplace_back(draw.first_instance, draw.instances);
    }
    // (first, second, third) key order: (1,4,7), (1,5,0), (2,0,0); the chunk behind is left out.
    EXPECT_EQ(snow_counts, (std::vector<std::uint32_t>{3, 6, 9}));
    // Snow casts no shadow: with no terrain, bodies or cubes the terrain and live layers draw nothing.
    for (const char* label : {"quarn-game-shadow-terrain-pass", "quarn-game-shadow-pass"})
        for (const FakePass& pass : passes_named(events, label))
            EXPECT_TRUE(pass.draws.empty()) << label;
    // The sorted list: chunk (-2, -3) holds instances 0 and 1, (0, 2) instance 2, (1, -3) instance 3.
    EXPECT_EQ(foliage_draws, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {3, 1}}));

    renderer->set_terrain_meshes_enabled(false);
    snow_counts.clear();
    for (const auto& draw : passes_named(frame(), "quarn-game-opaque-pass")[0].draws)
        if (draw.vertex_buffers == std::vector<std::string>{"quarn-mesh-vertices"})
            snow_counts.push_back(draw.count);
    EXPECT_TRUE(snow_counts.empty());
}

TEST_F(FrameTest, EachCascadeDrawsTheFoliageThatReachesItsLayer) {
    // One cube in front of the camera; one 200 m to the side, past the nearest cascade's square
    // but within the widest one's.
    std::vector<CubeInstance> foliage(2);
    foliage[0].offset = {0, 1, -4};
    foliage[1].offset = {200, 1, -4};
    renderer->set_foliage_instances(device, foliage);
    const auto passes = passes_named(frame(), "quarn-game-shadow-foliage-pass");
    ASSERT_EQ(passes.size(), 4u);
    std::vector<std::uint32_t> drawn;
    for (std::uint32_t c = 0; c < 4; ++c) {
        ASSERT_EQ(passes[c].draws.size(), 1u) << c;
        const auto& draw = passes[c].draws[0];
        EXPECT_EQ(draw.vertex_buffers, std::vector<std::string>{"quarn-shadow-foliage-positions"});
        EXPECT_EQ(draw.index_buffer, std::optional<std::string>("quarn-shadow-foliage-indices"));
        EXPECT_EQ(draw.first, c * passes[1].draws[0].first) << "each cascade's own quarter";
        drawn.push_back(draw.count);
    }
    // The sun falls on three faces of each cube.
    EXPECT_EQ(drawn.front(), 3u * 6);
    EXPECT_EQ(drawn.back(), 2u * 3 * 6);
}

TEST_F(FrameTest, BodiesCastShadowsWithTheMeshPipelineBetweenCubePipelines) {
    const TerrainChunkMesh geometry = chunk_mesh({}, {0, 0, -5}, 1, 2);
    const BodyMesh a{4, geometry.vertices, geometry.indices}, b{2, geometry.vertices, {0, 1, 2}};
    renderer->set_body_meshes(device, std::vector{a, b}, std::vector<std::uint64_t>{2, 4});
    const auto events = frame();
    const auto live = passes_named(events, "quarn-game-shadow-pass");
    ASSERT_EQ(live.size(), 4u);
    ASSERT_EQ(live[0].draws.size(), 2u);
    // Ascending ids: body 2 (3 indices) before body 4 (6).
    EXPECT_EQ(live[0].draws[0].count, 3u);
    EXPECT_EQ(live[0].draws[1].count, 6u);
    EXPECT_EQ(live[0].draws[0].vertex_buffers, std::vector<std::string>{"quarn-body-mesh-vertices"});
    const auto opaque = surface_passes(events);
    ASSERT_EQ(opaque[0].draws.size(), 2u);
    EXPECT_EQ(opaque[0].draws[0].count, 3u);
}

TEST_F(FrameTest, TimingResultsArriveFramesLaterAndABusySlotIsNotTimed) {
    const auto* timing = inspect(*renderer).timing();
    ASSERT_NE(timing, nullptr);
    std::vector<std::uint64_t> ticks{1'000, 3'001'000, 3'002'000, 5'002'000, 5'003'000, 6'003'000, 0, 0, 0, 0};
    device.set_query_values(*timing->query_set(), ticks);

    // Three frames fill the three slots; each asks for its read-back after the submission. A world
    // cube that moves every frame has each of them draw the sampled shadow layers.
    CubeInstance cube;
    for (int f = 0; f < 3; ++f) {
        cube.offset = {0, 1, -4.0f - static_cast<float>(f)};
        ASSERT_TRUE(renderer->set_world_cubes(device, std::span(&cube, 1)));
        auto events = frame();
        EXPECT_EQ(renderer->gpu_pass_times(), GpuPassTimes{TimingWaiting{}});
        ASSERT_EQ(only<FakeMapRequest>(events).size(), 1u) << "frame " << f;
        EXPECT_EQ(only<FakeMapRequest>(events)[0].buffer, "quarn-game-timestamp-readback");
    }
    // Slot 0 is still mapping: the fourth frame writes no timestamp and resolves nothing.
    auto busy = frame();
    expect_untimed(busy);
    EXPECT_TRUE(only<FakeMapRequest>(busy).empty());

    device.finish_maps();
    device.poll();
    frame();
    ASSERT_TRUE(std::holds_alternative<PassTimes>(renderer->gpu_pass_times()));
    const auto& times = std::get<PassTimes>(renderer->gpu_pass_times());
    EXPECT_DOUBLE_EQ(times.shadow, 3.0);
    EXPECT_DOUBLE_EQ(times.opaque, 2.0);
    EXPECT_DOUBLE_EQ(times.tone, 1.0);
    EXPECT_EQ(times.sky, std::nullopt);
}

TEST_F(FrameTest, LightPassesAreTimedAndTheirBounceTimeReachesTheLightCache) {
    auto source = OccupancyCache::create({-32, -16, -32});
    source.fill_box({-4, -16, -4}, {4, 0, 4}, 1);
    renderer->set_skylight(device, std::move(source));
    CubeInstance cube;
    cube.offset = {0, 2, -5};  // in view: the opaque pass draws only what the frustum holds
    renderer->set_world_cubes(device, std::span(&cube, 1));
    // Sky visibility 1 ms, bounce 4 ms.
    device.set_query_values(*inspect(*renderer).timing()->query_set(),
                            {0, 1000, 2000, 3000, 4000, 5000, 10'000, 1'010'000, 2'000'000, 6'000'000});
    const auto events = frame();
    const auto compute = only<quarn_gpu::testsupport::FakeComputePass>(events);
    const auto find = [&](const char* label) {
        return std::find_if(compute.begin(), compute.end(), [&](const auto& p) { return p.label == label; });
    };
    ASSERT_NE(find("quarn-sky-visibility-pass"), compute.end());
    ASSERT_NE(find("quarn-bounce-pass"), compute.end());
    EXPECT_EQ(find("quarn-sky-visibility-pass")->timestamp_begin, std::optional<std::uint32_t>(6));
    EXPECT_EQ(find("quarn-sky-visibility-pass")->timestamp_end, std::optional<std::uint32_t>(7));
    EXPECT_EQ(find("quarn-bounce-pass")->timestamp_begin, std::optional<std::uint32_t>(8));
    EXPECT_EQ(find("quarn-bounce-pass")->timestamp_end, std::optional<std::uint32_t>(9));
    // The opaque pass shades with the light cache's displayed side.
    const auto opaque = surface_passes(events);
    ASSERT_EQ(opaque[0].draws.size(), 1u);
    EXPECT_EQ(opaque[0].draws[0].groups[2], "quarn-sky-display-bind");

    EXPECT_EQ(inspect(*renderer).light_cache()->estimate(), std::nullopt);
    device.finish_maps();
    device.poll();
    frame();
    const auto& times = std::get<PassTimes>(renderer->gpu_pass_times());
    EXPECT_EQ(times.sky, std::optional<double>(1.0));
    EXPECT_EQ(times.bounce, std::optional<double>(4.0));
    ASSERT_TRUE(inspect(*renderer).light_cache()->estimate().has_value());
    EXPECT_GT(*inspect(*renderer).light_cache()->estimate(), 0.0);
}

TEST_F(FrameTest, WithoutTimestampsNoQueryIsEverWritten) {
    build(false);
    populate();
    for (int f = 0; f < 3; ++f) {
        auto events = frame();
        expect_untimed(events);
        for (const auto& map : only<FakeMapRequest>(events))
            EXPECT_NE(map.buffer, "quarn-game-timestamp-readback");
    }
    EXPECT_EQ(renderer->gpu_pass_times(), GpuPassTimes{TimingOff{}});
}

TEST_F(FrameTest, TheCameraTakesTheTargetsAspect) {
    build(false, 64, 32);
    SceneCamera camera = test_camera();
    camera.aspect = 0.25f;
    frame(camera);
    // The scene record's view-projection is the one of the camera at aspect 2.
    device.submit(device.create_command_encoder("quarn-test-flush"));
    camera.aspect = 2.0f;
    const Mat4 expected = camera.view_projection();
    Mat4 written{};
    std::memcpy(written.data(), FakeDevice::contents(*inspect(*renderer).scene().globals).data(), sizeof(Mat4));
    EXPECT_EQ(written, expected);

    renderer->resize(device, 32, 64);
    frame(camera);
    device.submit(device.create_command_encoder("quarn-test-flush"));
    camera.aspect = 0.5f;
    std::memcpy(written.data(), FakeDevice::contents(*inspect(*renderer).scene().globals).data(), sizeof(Mat4));
    EXPECT_EQ(written, camera.view_projection());
}

TEST_F(FrameTest, WithCullingOffTimingResultsStillArrive) {
    ::setenv(kNoOcclusionVariable, "1", 1);
    build();
    device.set_query_values(*inspect(*renderer).timing()->query_set(),
                            {0, 2'000'000, 2'000'000, 3'000'000, 3'000'000, 3'500'000, 0, 0, 0, 0});
    for (int f = 0; f < 3; ++f)
        frame();
    // The mappings complete; nobody but the renderer polls the device.
    device.finish_maps();
    const auto events = frame();
    ASSERT_TRUE(std::holds_alternative<PassTimes>(renderer->gpu_pass_times()));
    // The latest result is of the third frame, which kept every cached shadow layer: no shadow
    // time, not the first frame's timestamps still in the queries.
    EXPECT_DOUBLE_EQ(std::get<PassTimes>(renderer->gpu_pass_times()).opaque, 1.0);
    EXPECT_DOUBLE_EQ(std::get<PassTimes>(renderer->gpu_pass_times()).shadow, 0.0);
    // Its slot free again, the frame is timed.
    EXPECT_EQ(passes_named(events, "quarn-game-tone-map-pass")[0].timestamp_begin, std::optional<std::uint32_t>(4));
    EXPECT_EQ(timestamp_resolves(events).size(), 1u);
}

// The tone map leaves out the edge blur and the frost while the grade has neither.
TEST_F(FrameTest, ToneMapTakesThePlainVariantWithoutBlurOrFrost) {
    struct Case {
        const char* name;
        float edge_blur, frost;
        const char* pipeline;
    };
    for (const Case& c : {Case{"neutral", 0, 0, "quarn-tone-plain-pipeline"}, Case{"blurred", 0.5f, 0, "quarn-tone-pipeline"},
                          Case{"frosted", 0, 0.25f, "quarn-tone-pipeline"}}) {
        ScreenGrade grade;
        grade.edge_blur = c.edge_blur;
        grade.frost = c.frost;
        renderer->set_grade(grade);
        const auto tone = passes_named(frame(), "quarn-game-tone-map-pass");
        ASSERT_EQ(tone.size(), 1u) << c.name;
        ASSERT_EQ(tone[0].draws.size(), 1u) << c.name;
        EXPECT_EQ(tone[0].draws[0].pipeline, c.pipeline) << c.name;
    }
}

TEST_F(FrameTest, EachCubeListDrawsInItsOwnPasses) {
    // The instance counts tell the lists apart: world 1, occluders 2, general cubes 3, all in view.
    CubeInstance in_view;
    in_view.offset = {0, 2, -5};
    const std::vector<CubeInstance> one(1, in_view), two(2, in_view), three(3, in_view);
    renderer->set_world_cubes(device, one);
    renderer->set_occluder_cubes(device, two);
    renderer->set_cube_instances(device, three);
    const auto events = frame();
    const auto instances = [](const FakePass& pass) {
        std::vector<std::uint32_t> out;
        for (const auto& draw : pass.draws)
            out.push_back(draw.instances);
        return out;
    };
    // General cubes cast no shadow.
    for (const FakePass& live : passes_named(events, "quarn-game-shadow-pass"))
        EXPECT_EQ(instances(live), (std::vector<std::uint32_t>{1, 2}));
    const auto opaque = surface_passes(events);
    ASSERT_EQ(opaque.size(), 1u);
    EXPECT_EQ(instances(opaque[0]), (std::vector<std::uint32_t>{1, 2, 3}));
    for (const auto& draw : opaque[0].draws)
        EXPECT_EQ(draw.groups, (std::vector<std::string>{"quarn-t12-scene-bind-group", "quarn-t13-display-bind",
                                                         "quarn-sky-disabled-bind"}));
}

// The opaque pass draws of each cube list what the view frustum holds, nearest the eye first; the
// shadow passes still draw the whole world list.
TEST_F(FrameTest, OpaqueCubesAreTheVisibleOnesNearestFirst) {
    const auto at = [](Vec3 offset, std::uint32_t material) {
        CubeInstance c;
        c.offset = offset;
        c.material = material;
        return c;
    };
    const std::vector<CubeInstance> world = {at({0, 2, 10}, 1), at({0, 2, -6}, 2)};
    const std::vector<CubeInstance> general = {at({0, 2, -30}, 3), at({0, 2, 30}, 4), at({1, 2, -8}, 5)};
    renderer->set_world_cubes(device, world);
    renderer->set_cube_instances(device, general);
    const auto events = frame();
    const auto opaque = surface_passes(events);
    ASSERT_EQ(opaque.size(), 1u);
    std::vector<std::uint32_t> instances;
    for (const auto& draw : opaque[0].draws)
        instances.push_back(draw.instances);
    EXPECT_EQ(instances, (std::vector<std::uint32_t>{1, 2}));
    const auto first_materials = [](const quarn_gpu::Buffer& buffer, std::size_t n) {
        const auto& bytes = quarn_gpu::testsupport::FakeDevice::contents(const_cast<quarn_gpu::Buffer&>(buffer));
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < n; ++i) {
            CubeInstance c;
            std::memcpy(&c, bytes.data() + i * sizeof(CubeInstance), sizeof c);
            out.push_back(c.material);
        }
        return out;
    };
    EXPECT_EQ(first_materials(*inspect(*renderer).cube_list().buffer(), 2), (std::vector<std::uint32_t>{5, 3}));
    // The list as handed over still counts whole, and the shadows draw it whole.
    EXPECT_EQ(renderer->cubes().count(), 3u);
    for (const FakePass& live : passes_named(events, "quarn-game-shadow-pass")) {
        ASSERT_EQ(live.draws.size(), 1u);
        EXPECT_EQ(live.draws[0].instances, 2u);
    }
    EXPECT_EQ(first_materials(*inspect(*renderer).world_cube_list().buffer(), 2), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(FrameTest, OccludersReachTheLightCacheBeforeTheirInstanceBuffer) {
    auto source = OccupancyCache::create({0, 0, 0});
    renderer->set_skylight(device, std::move(source));
    for (int f = 0; f < 64 && inspect(*renderer).light_cache()->sweep().state != SweepState::Idle; ++f)
        frame();
    ASSERT_EQ(inspect(*renderer).light_cache()->sweep().state, SweepState::Idle);
    CubeInstance box;
    box.offset = {5.25f, 5.25f, 5.25f};  // inside the grid
    box.size = {0.5f, 0.5f, 0.5f};
    box.material = 1;
    const std::size_t mark = device.events.size();
    renderer->set_occluder_cubes(device, std::span(&box, 1));
    std::vector<std::string> written;
    for (std::size_t i = mark; i < device.events.size(); ++i)
        if (const auto* w = std::get_if<quarn_gpu::testsupport::FakeWrite>(&device.events[i]))
            written.push_back(w->buffer);
    EXPECT_EQ(written, (std::vector<std::string>{"quarn-sky-occupancy", "quarn-cube-instances"}));
}

TEST_F(FrameTest, EveryPassAttachesItsTargetsWithItsLoadAndStoreOps) {
    using quarn_gpu::StoreOp;
    using quarn_gpu::testsupport::FakeAttachment;
    populate();
    CubeInstance glass;
    renderer->set_transparent_cubes(device, std::span(&glass, 1));
    const std::vector<WeatherParticle> rain{raindrop({0, 2, -5})};
    ASSERT_TRUE(renderer->set_weather(rain, WeatherAtmosphere{1, 0, 0, 0.5f, 0, 0}));
    const auto events = frame();

    constexpr const char* kHdr = "quarn-capture-hdr";
    constexpr const char* kDepth = "quarn-capture-depth";
    struct Row {
        const char* label;
        std::vector<FakeAttachment> colors;
        std::optional<FakeAttachment> depth;
    };
    const FakeAttachment hdr_load{kHdr, 0, LoadOp::Load, StoreOp::Store}, depth_load{kDepth, 0, LoadOp::Load, StoreOp::Store};
    std::vector<Row> rows;
    for (std::uint32_t c = 0; c < 4; ++c) {
        rows.push_back({"quarn-game-shadow-terrain-pass", {}, FakeAttachment{kStatic, c, LoadOp::Clear, StoreOp::Store}});
        rows.push_back({"quarn-game-shadow-foliage-pass", {}, FakeAttachment{kMerged, c, LoadOp::Load, StoreOp::Store}});
        rows.push_back(
            {"quarn-game-shadow-pass", {}, FakeAttachment{"quarn-sun-shadow-cascades", c, LoadOp::Load, StoreOp::Store}});
    }
    rows.push_back({"quarn-game-opaque-pass", {{kHdr, 0, LoadOp::Clear, StoreOp::Store}},
                    FakeAttachment{kDepth, 0, LoadOp::Clear, StoreOp::Store}});
    rows.push_back({"quarn-game-transparent-cube-pass", {hdr_load}, depth_load});
    rows.push_back({"quarn-game-weather-pass", {hdr_load}, depth_load});
    rows.push_back({"quarn-game-weather-atmosphere-pass", {hdr_load}, std::nullopt});
    rows.push_back({"quarn-game-tone-map-pass", {{"quarn-test-output", 0, LoadOp::Clear, StoreOp::Store}}, std::nullopt});

    std::vector<FakePass> passes;
    for (const FakePass& pass : only<FakePass>(events))
        if (pass.label != "quarn-occlusion-pass")
            passes.push_back(pass);
    ASSERT_EQ(passes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(passes[i].label, rows[i].label) << i;
        EXPECT_EQ(passes[i].colors, rows[i].colors) << rows[i].label;
        EXPECT_EQ(passes[i].depth, rows[i].depth) << rows[i].label;
    }
}

TEST_F(FrameTest, WeatherPassesFollowTheTransparentPass) {
    const std::vector<WeatherParticle> rain{raindrop({0, 2, -5})};
    ASSERT_TRUE(renderer->set_weather(rain, WeatherAtmosphere{1, 0, 0, 0.5f, 0, 0}));
    CubeInstance glass;
    renderer->set_transparent_cubes(device, std::span(&glass, 1));
    auto outline = frame_outline(frame());
    const auto at = [&](const char* label) { return std::find(outline.begin(), outline.end(), label) - outline.begin(); };
    EXPECT_LT(at("quarn-game-transparent-cube-pass"), at("quarn-game-weather-pass"));
    EXPECT_LT(at("quarn-game-weather-pass"), at("quarn-game-weather-atmosphere-pass"));
    EXPECT_LT(at("quarn-game-weather-atmosphere-pass"), at("quarn-game-tone-map-pass"));
    EXPECT_LT(at("quarn-game-tone-map-pass"), static_cast<std::ptrdiff_t>(outline.size()));
}

} // namespace
} // namespace quarn_render

namespace quarn_render {
namespace {

// A level square of two triangles from (x0, z0) to (x1, z1) at height y, in the chunk below the origin.
TerrainChunkMesh level_quad(float x0, float x1, float z0, float z1, float y, std::uint32_t material) {
    TerrainChunkMesh m;
    m.key = {0, 0, -1};
    for (auto [x, z] : std::vector<std::pair<float, float>>{{x0, z0}, {x1, z0}, {x1, z1}, {x0, z1}}) {
        SceneVertex v;
        v.position = {x, y, z};
        v.normal = {0, 1, 0};
        v.material = material;
        m.vertices.push_back(v);
    }
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

// Whole frames on the Vulkan device with every kind of input, checked by the validation layers.
TEST(GameRendererOnTheGpu, FramesWithEveryInputRunCleanly) {
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    quarn_gpu::Device& device = *gpu->device;
    const std::vector<Material> materials{kDefaultMaterial, Material{{0.3f, 0.6f, 0.2f}, 0.9f, 0, 0, 1, 0.1f}};
    auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, materials, 32, 24,
                                     gpu->timestamps, device.timestamp_period());
    ASSERT_TRUE(made.has_value());
    GameRenderer& renderer = **made;

    // A grass floor of two triangles under the camera, a cube on it, foliage, a body, glass, water and rain.
    const TerrainChunkMesh floor = level_quad(-8, 8, 0, -16, 0, 1);
    ASSERT_TRUE(renderer.apply_terrain_meshes(device, std::span(&floor, 1), {}, {}));
    CubeInstance cube;
    cube.offset = {0, 0.5f, -6};
    cube.material = 1;
    renderer.set_world_cubes(device, std::span(&cube, 1));
    CubeInstance leaf = cube;
    leaf.offset = {2, 0.25f, -5};
    leaf.size = {0.5f, 0.5f, 0.5f};
    renderer.set_foliage_instances(device, std::span(&leaf, 1));
    // A small plank held 1.5 m up, off to the right.
    BodyMesh body{3, floor.vertices, {0, 1, 2, 0, 2, 3}};
    for (auto& v : body.vertices)
        v.position = {2.5f + v.position[0] / 16, 1.5f, -4 + (v.position[2] + 8) / 16};
    renderer.set_body_meshes(device, std::span(&body, 1), std::vector<std::uint64_t>{3});
    CubeInstance glass = cube;
    glass.offset = {-2, 0.5f, -4};
    renderer.set_transparent_cubes(device, std::span(&glass, 1));
    const WaterField field = WaterField::create({-4, -8}, 1.0f, 4);
    renderer.set_water_field(device, &field);
    renderer.set_water_grid_enabled(true);
    const std::vector<WeatherParticle> rain{raindrop({0, 1.5f, -3})};
    ASSERT_TRUE(renderer.set_weather(rain, WeatherAtmosphere{1, 0.5f, 0, 0.6f, 0.1f, 0}));
    renderer.set_point_lights(std::vector<PointLight>{{{0, 2, -4}, {2, 1, 0.5f}, 6}});

    const SceneCamera camera = SceneCamera::create({0, 2, 2}, {0, -0.25f, -1}, 1.0f, 1.0f);
    std::vector<std::uint8_t> last;
    for (RenderView view : {RenderView::Albedo, RenderView::Shaded, RenderView::Shaded}) {
        auto encoder = device.create_command_encoder("quarn-test-frame");
        renderer.render(device, *encoder, inspect(renderer).targets().color_view, camera, SceneLighting::create_default(), view);
        inspect(renderer).targets().copy_to_readback(*encoder);
        device.submit(std::move(encoder));
        renderer.after_submit(device);
        auto pixels = inspect(renderer).targets().read_pixels(*gpu);
        ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
        last = std::move(*pixels);
    }
    EXPECT_EQ(renderer.drawn_chunks(), 1u);
    // Not one flat colour: sky above, lit floor and cube below.
    ASSERT_EQ(last.size(), 32u * 24 * 4);
    std::uint32_t top = 0, bottom = 0;
    for (int c = 0; c < 3; ++c) {
        top += last[(1 * 32 + 16) * 4 + c];
        bottom += last[(22 * 32 + 16) * 4 + c];
    }
    EXPECT_NE(top, bottom);
    EXPECT_TRUE(device.wait());
    EXPECT_EQ(device.validation_errors(), 0u);
    EXPECT_EQ(device.validation_warnings(), 0u);
}

float srgb_to_linear(int byte) {
    const float c = static_cast<float>(byte) / 255;
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Snow and water drawn over a grass floor on the Vulkan device: snow's albedo replaces the grass
// where it lies, and water seen from above tints what lies under it.
TEST(GameRendererOnTheGpu, SnowAndWaterShadeThePixelsTheyCover) {
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    quarn_gpu::Device& device = *gpu->device;
    const std::vector<Material> materials{kDefaultMaterial, Material{{0.3f, 0.6f, 0.2f}, 0.9f, 0, 0, 1, 0.1f}};
    auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, materials, 16, 12, false, 1.0f);
    ASSERT_TRUE(made.has_value());
    GameRenderer& renderer = **made;

    const auto quad = [](float y, std::uint32_t material) { return level_quad(-8, 8, 0, -16, y, material); };
    const TerrainChunkMesh floor = quad(0, 1);
    ASSERT_TRUE(renderer.apply_terrain_meshes(device, std::span(&floor, 1), {}, {}));
    const SceneCamera camera = SceneCamera::create({0, 2, 2}, {0, -0.25f, -1}, 1.0f, 1.0f);
    // A pixel of the floor below the image's centre.
    const auto pixel = [&](RenderView view) {
        auto encoder = device.create_command_encoder("quarn-test-frame");
        renderer.render(device, *encoder, inspect(renderer).targets().color_view, camera, SceneLighting::create_default(),
                        view);
        inspect(renderer).targets().copy_to_readback(*encoder);
        device.submit(std::move(encoder));
        renderer.after_submit(device);
        auto pixels = inspect(renderer).targets().read_pixels(*gpu);
        EXPECT_TRUE(pixels.has_value()) << pixels.error().message();
        const std::size_t at = (9 * 16 + 8) * 4;
        return std::array<int, 3>{(*pixels)[at], (*pixels)[at + 1], (*pixels)[at + 2]};
    };
    // The albedo view scales a material's channels alike (grain, fog), so a snow pixel's channels
    // over the snow's albedo give one factor.
    const auto expect_albedo = [&](std::array<float, 3> linear, const char* what) {
        const auto got = pixel(RenderView::Albedo);
        const float factor = srgb_to_linear(got[1]) / linear[1];
        EXPECT_GT(factor, 0.5f) << what;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(srgb_to_linear(got[c]) / linear[c], factor, 0.03f * factor) << what << " channel " << c;
    };
    const auto albedo_grass = pixel(RenderView::Albedo);
    EXPECT_GT(albedo_grass[1], albedo_grass[0]);
    EXPECT_GT(albedo_grass[0], albedo_grass[2]);
    const auto grass = pixel(RenderView::Shaded);

    // Loose snow, then packed snow, a few centimetres over the grass.
    struct Snow {
        std::uint32_t material;
        std::array<float, 3> albedo;
        const char* what;
    };
    for (const Snow& snow : {Snow{SNOW_BASE, {0.74f, 0.78f, 0.86f}, "loose snow"},
                             Snow{SNOW_BASE + 1, {0.20f, 0.30f, 0.48f}, "packed snow"}}) {
        const TerrainChunkMesh cover = quad(0.05f, snow.material);
        const SnowChunkMesh mesh{{0, -1, 0}, cover.vertices, cover.indices};
        ASSERT_TRUE(renderer.update_snow_meshes(device, std::span(&mesh, 1), {}));
        expect_albedo(snow.albedo, snow.what);
    }
    const SnowChunkMesh gone{{0, -1, 0}, {}, {}};
    ASSERT_TRUE(renderer.update_snow_meshes(device, std::span(&gone, 1), {}));
    EXPECT_EQ(pixel(RenderView::Albedo), albedo_grass) << "grass after the snow";

    // A water surface 0.3 m over the grass blends its dark tint, which has the least red, over the
    // floor: every channel falls, red by more than green.
    const TerrainChunkMesh surface = quad(0.3f, 0);
    ASSERT_TRUE(renderer.set_water_surface_mesh(device, surface.vertices, surface.indices));
    const auto water = pixel(RenderView::Shaded);
    for (int c = 0; c < 3; ++c)
        EXPECT_LT(water[c], grass[c]) << "channel " << c;
    EXPECT_LT(water[0] * grass[1], grass[0] * water[1]) << "red to green";

    EXPECT_TRUE(device.wait());
    EXPECT_EQ(device.validation_errors(), 0u);
    EXPECT_EQ(device.validation_warnings(), 0u);
}

// Ponds in a few tiles of a larger field: the water grid drawn by its wet tiles gives the very
// bytes of the grid drawn over the whole field, and the water shows.
TEST(GameRendererOnTheGpu, TheWaterGridOfTheWetTilesDrawsTheWholeGridsPicture) {
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    quarn_gpu::Device& device = *gpu->device;
    const std::vector<Material> materials{kDefaultMaterial, Material{{0.3f, 0.6f, 0.2f}, 0.9f, 0, 0, 1, 0.1f}};
    auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, materials, 48, 32, false, 1.0f);
    ASSERT_TRUE(made.has_value());
    GameRenderer& renderer = **made;
    const TerrainChunkMesh floor = level_quad(-12, 12, 4, -20, 0, 1);
    ASSERT_TRUE(renderer.apply_terrain_meshes(device, std::span(&floor, 1), {}, {}));

    // 24 m of 0.25 m cells from (−12, −20): a rippled pond across six tiles in front of the
    // camera and a second one to the left and nearer, each with the smoothed rim of two dry cells
    // around it.
    WaterField field = WaterField::create({-12, -20}, 0.25f, 96);
    const auto pond = [&](std::uint32_t x0, std::uint32_t z0, std::uint32_t x1, std::uint32_t z1, float level) {
        for (std::uint32_t z = z0 - 2; z < z1 + 2; ++z)
            for (std::uint32_t x = x0 - 2; x < x1 + 2; ++x) {
                const std::size_t i = field.index(x, z);
                const float h = level + 0.02f * std::sin(0.7f * static_cast<float>(x)) * std::cos(0.5f * static_cast<float>(z));
                field.smoothed[i] = h;
                if (x < x0 || x >= x1 || z < z0 || z >= z1)
                    continue;
                field.top[i] = h;
                field.bottom[i] = 0;
                field.agitation[i] = static_cast<float>((x + z) % 5) / 4;
                field.flow[i] = {static_cast<std::int8_t>(x % 9), static_cast<std::int8_t>(-static_cast<int>(z % 7))};
            }
    };
    pond(36, 30, 66, 70, 0.35f);
    pond(4, 75, 12, 85, 0.5f);
    ASSERT_TRUE(renderer.set_water_field(device, &field));
    renderer.set_clock(1.5f);

    const SceneCamera camera = SceneCamera::create({0, 3, 2}, {0, -0.35f, -1}, 1.0f, 1.0f);
    const auto frame = [&] {
        std::vector<std::uint8_t> last;
        for (int i = 0; i < 2; ++i) {
            auto encoder = device.create_command_encoder("quarn-test-frame");
            renderer.render(device, *encoder, inspect(renderer).targets().color_view, camera,
                            SceneLighting::create_default(), RenderView::Shaded);
            inspect(renderer).targets().copy_to_readback(*encoder);
            device.submit(std::move(encoder));
            renderer.after_submit(device);
            auto pixels = inspect(renderer).targets().read_pixels(*gpu);
            EXPECT_TRUE(pixels.has_value()) << pixels.error().message();
            last = pixels ? std::move(*pixels) : std::vector<std::uint8_t>{};
        }
        return last;
    };
    const auto dry = frame();
    renderer.set_water_grid_enabled(true);
    const auto tiles = frame();
    EXPECT_EQ(inspect(renderer).water_grid_draws().size(), 2u);
    GameRendererTestSwitches::draw_whole_water_grid(renderer, true);
    const auto whole = frame();
    EXPECT_EQ(inspect(renderer).water_grid_draws().size(), 1u);
    ASSERT_EQ(tiles.size(), 48u * 32 * 4);
    EXPECT_TRUE(tiles == whole) << "the wet tiles' picture differs from the whole grid's";
    std::size_t changed = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i)
        changed += tiles[i] != dry[i] ? 1 : 0;
    EXPECT_GT(changed, tiles.size() / 10) << "the pond should cover much of the view";

    EXPECT_TRUE(device.wait());
    EXPECT_EQ(device.validation_errors(), 0u);
    EXPECT_EQ(device.validation_warnings(), 0u);
}

} // namespace
} // namespace quarn_render
