// The scene renderer's construction, statistics and inputs on the recording device.
#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "game_renderer_fixture.hpp"

namespace quarn_render {
namespace {

using namespace quarn_render::testing;
using quarn_gpu::testsupport::FakeBufferCreated;
using quarn_gpu::testsupport::FakeWrite;

// Exercises a GameRenderer against a FakeDevice, which records events and can be told to refuse
// buffers or textures over a given size. Fixture tests start from the renderer that SetUp builds,
// while the plain tests create their own device because creation itself is what they check. Calls
// are judged by their returned error, by the state read through inspect(), and by the events that
// during() cuts out of the device log. Several refusal tests set a limit, expect an error with the
// earlier state kept, then lift the limit and call again to show the renderer still works.
struct GameRendererTest : RendererFixture {
    void SetUp() override { build(); }

    // Remembers the length of the event log, runs the call, and returns a copy of what was
    // appended after that mark. The call must not shorten or clear the log, or the mark would
    // point past its end.
    std::vector<FakeEvent> during(const std::function<void()>& call) {
        const std::size_t mark = device.events.size();
        call();
        return {device.events.begin() + static_cast<std::ptrdiff_t>(mark), device.events.end()};
    }
};

// Gives set_skylight a small occupancy source: a cache at {-32, -16, -32} with one filled box
// around the vertical axis. Callers use only the fact that a source is present, so the box's shape
// has no bearing on their checks.
OccupancyCache small_source() {
    auto cache = OccupancyCache::create({-32, -16, -32});
    cache.fill_box({-4, -16, -4}, {4, 0, 4}, 1);
    return cache;
}

// The refusal comes back as an error value whose text names the offending format, so a caller can
// report it without an exception.
TEST(GameRendererCreate, RefusesAnOutputFormatWithoutSrgbEncoding) {
    FakeDevice device;
    auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Bgra8Unorm, {}, 8, 8, false, 1.0f);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "the tone map needs an sRGB output format, got Bgra8Unorm");
}

TEST_F(GameRendererTest, StartsWithItsResourcesAndEmptyState) {
    std::vector<FakeBufferCreated> created = device.recorded<FakeBufferCreated>();
    // Collects the sizes of all buffers made under a label, in creation order. Comparing the whole
    // vector therefore also checks how many there are: a duplicate or a missing buffer fails as
    // surely as a wrong size.
    auto size_of = [&](const std::string& label) {
        std::vector<std::uint64_t> sizes;
        for (const auto& b : created)
            if (b.label == label)
                sizes.push_back(b.size);
        return sizes;
    };
    // 24 vertices of 32 B make 768 B: four for each of the six cube faces, not eight shared
    // corners.
    EXPECT_EQ(size_of("quarn-game-cube-vertices"), std::vector<std::uint64_t>{24 * 32});
    // Six faces of two triangles need 36 indices, at 2 B each 72 B. The terrain and body meshes
    // use 4 B indices instead.
    EXPECT_EQ(size_of("quarn-game-cube-indices"), std::vector<std::uint64_t>{36 * 2});
    EXPECT_EQ(size_of("quarn-weather-vertices"), std::vector<std::uint64_t>{28});
    EXPECT_EQ(size_of("quarn-weather-camera-uniform"), std::vector<std::uint64_t>{80});
    // The body mesh buffers start as 4 B slots and grow on the first upload, as the body mesh test
    // shows with its sizes {4, 128}.
    EXPECT_EQ(size_of("quarn-body-mesh-vertices"), std::vector<std::uint64_t>{4});
    EXPECT_EQ(size_of("quarn-body-mesh-indices"), std::vector<std::uint64_t>{4});
    // Three equal entries mean three separate readback buffers, not one of 240 B.
    EXPECT_EQ(size_of("quarn-game-timestamp-readback"), (std::vector<std::uint64_t>{80, 80, 80}));

    // The weather uniform holds the identity camera and clear weather at exposure 1.
    const auto& uniform = FakeDevice::contents(*inspect(*renderer).weather().uniform_buffer());
    // The reference to the contents is taken before this submit and the bytes are copied after it,
    // so the comparison sees the uniform as it stands once the submit has run.
    device.submit(device.create_command_encoder("quarn-test-flush"));
    std::array<float, 20> values{};
    std::memcpy(values.data(), uniform.data(), 80);
    // The 80 B are 20 floats: the first 16 are the identity matrix and the last four are the
    // weather values.
    const std::array<float, 20> expected{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1};
    EXPECT_EQ(values, expected);

    EXPECT_EQ(renderer->mesh_stats(), MeshStats{});
    EXPECT_EQ(renderer->light_cache_gpu_bytes(), 0u);
    // An absent counter differs from a counter of 0: nullopt means there is no light cache, while
    // a new cache reports 0.
    EXPECT_EQ(renderer->light_cache_counter(), std::nullopt);
    EXPECT_EQ(renderer->light_recompute_times(), std::nullopt);
    EXPECT_TRUE(renderer->terrain_meshes_enabled());
    EXPECT_FALSE(renderer->water_grid_enabled());
    EXPECT_EQ(renderer->grade(), ScreenGrade{});
    // Before any frame the pass times are in the waiting state, so a caller must handle that
    // alternative before reading times.
    EXPECT_EQ(renderer->gpu_pass_times(), GpuPassTimes{TimingWaiting{}});
    EXPECT_EQ(inspect(*renderer).foliage_revision(), 0u);
    EXPECT_EQ(inspect(*renderer).terrain_revision(), 0u);
    for (const auto& entry : inspect(*renderer).static_cascades())
        EXPECT_FALSE(entry.has_value());
    for (const auto& entry : inspect(*renderer).merged_cascades())
        EXPECT_FALSE(entry.valid);
    EXPECT_EQ(inspect(*renderer).weather().atmosphere(), WeatherAtmosphere{});
}

TEST_F(GameRendererTest, ResizeRebuildsTheTargetsOnlyForANewSize) {
    // Replaces the renderer from SetUp with a 1x1 one, so that the first steps can ask for a size
    // that changes nothing.
    build(true, 1, 1);
    struct Step {
        std::uint32_t width, height;
        bool rebuilt;
        std::uint32_t then_width, then_height;
    };
    // The steps run in order on one renderer, and each starts from the size the last one left. A
    // zero side counts as 1: 0x0 becomes 1x1 and matches the current targets, so nothing is
    // rebuilt, while 0x5 becomes 1x5 and is. Asking for 1x5 next is then no change, which shows
    // that the raised size is the one stored.
    for (const Step& s : std::vector<Step>{{0, 0, false, 1, 1}, {1, 1, false, 1, 1}, {0, 5, true, 1, 5},
                                           {1, 5, false, 1, 5}, {320, 180, true, 320, 180}}) {
        EXPECT_EQ(renderer->resize(device, s.width, s.height), s.rebuilt) << s.width << "x" << s.height;
        EXPECT_EQ(inspect(*renderer).targets().width, s.then_width);
        EXPECT_EQ(inspect(*renderer).targets().height, s.then_height);
    }
}

// The presence of the variable decides, not its text, so even "0" turns culling off.
TEST(GameRendererCreate, AnyValueOfTheOcclusionVariableSwitchesCullingOff) {
    for (const char* value : {"", "0", "yes"}) {
        ::setenv(kNoOcclusionVariable, value, 1);
        FakeDevice device;
        auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, {}, 8, 8, false, 1.0f);
        ::unsetenv(kNoOcclusionVariable);
        // The variable is already unset here, before any assertion can leave the test, so a
        // failure does not leak it into later tests. Culling still reads as off below, which shows
        // that the choice is taken at creation and kept.
        ASSERT_TRUE(made.has_value());
        EXPECT_FALSE(inspect(**made).occlusion_enabled()) << "'" << value << "'";
    }
    // The control case: with the variable removed, the same arguments give a renderer with culling
    // on.
    FakeDevice device;
    auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, {}, 8, 8, false, 1.0f);
    EXPECT_TRUE(inspect(**made).occlusion_enabled());
}

// Follows the light cache through its life: absent, created by the first source, reused by the
// second, and dropped by nullopt.
TEST_F(GameRendererTest, SkylightCreatesAndDropsTheLightCache) {
    // Without a light cache the lighting switches change nothing and are not remembered.
    EXPECT_TRUE(during([&] {
                    renderer->set_bounce_enabled(device, false);
                    renderer->set_lighting_quality(device, LightingQuality::Low);
                    // Dropping a cache that does not exist is allowed and records no event.
                    renderer->set_skylight(device, std::nullopt);
                }).empty());

    renderer->set_skylight(device, small_source());
    ASSERT_NE(inspect(*renderer).light_cache(), nullptr);
    EXPECT_EQ(renderer->light_cache_gpu_bytes(), 144'736'180u);
    EXPECT_EQ(renderer->light_cache_counter(), std::optional<std::uint32_t>(0));
    // Creating the cache is not enough to produce recompute times; they stay absent.
    EXPECT_EQ(renderer->light_recompute_times(), std::nullopt);

    // A second source goes to the same cache.
    const LightCache* cache = inspect(*renderer).light_cache();
    renderer->set_skylight(device, small_source());
    // Comparing addresses shows that the cache object was kept, which its byte count alone would
    // not.
    EXPECT_EQ(inspect(*renderer).light_cache(), cache);

    renderer->set_skylight(device, std::nullopt);
    EXPECT_EQ(inspect(*renderer).light_cache(), nullptr);
    EXPECT_EQ(renderer->light_cache_gpu_bytes(), 0u);
    EXPECT_EQ(renderer->light_cache_counter(), std::nullopt);
}

TEST_F(GameRendererTest, BodyMeshesFollowTheLiveIdsAndCountInTheStats) {
    const TerrainChunkMesh geometry = chunk_mesh({0, 0, 0}, {0, 0, -5}, 1, 2);
    const BodyMesh body{7, geometry.vertices, geometry.indices};
    // Id 9 is live but has no mesh in the list. A live id only keeps an existing mesh and creates
    // none, so a single entry results.
    renderer->set_body_meshes(device, std::span(&body, 1), std::vector<std::uint64_t>{7, 9});
    ASSERT_EQ(inspect(*renderer).body_meshes().size(), 1u);
    const auto first_buffer = inspect(*renderer).body_meshes().at(7).vertex_buffer();

    // Omitted from the live ids but in the list: removed, then made again by the upload.
    auto events = during([&] { renderer->set_body_meshes(device, std::span(&body, 1), {}); });
    ASSERT_EQ(inspect(*renderer).body_meshes().size(), 1u);
    EXPECT_NE(inspect(*renderer).body_meshes().at(7).vertex_buffer(), first_buffer);
    std::vector<std::uint64_t> made;
    for (const auto& b : only<FakeBufferCreated>(events))
        if (b.label == "quarn-body-mesh-vertices")
            made.push_back(b.size);
    // The recreated slot starts at 4 B again and then grows to 128 B, the next power of two above
    // the 120 B of vertices. A slot that had been kept would not have shown the 4 B buffer.
    EXPECT_EQ(made, (std::vector<std::uint64_t>{4, 128}));

    // 3 vertices (120 B, grown to 128) and 6 indices (24 B, grown to 32) beside a terrain chunk
    // of 3 vertices (120 B) and 3 indices (12 B), each in the pool's smallest class of 256 B.
    ASSERT_TRUE(renderer->apply_terrain_meshes(device, std::vector{chunk_mesh({1, 0, 0}, {0, 0, -5}, 1, 1)}, {}, {}));
    // The byte total is 672: 512 for the terrain chunk's two pool blocks and 160 for the body's
    // two buffers. It counts the space reserved, not the 276 B of mesh data.
    EXPECT_EQ(renderer->mesh_stats(), (MeshStats{1, 1, 1, 2, 256 + 256 + 128 + 32}));

    // A mesh without indices removes its body; so does leaving it out of the live ids.
    const BodyMesh empty{7, geometry.vertices, {}};
    // Id 7 is listed as live here, so the missing indices alone are what removes the body.
    renderer->set_body_meshes(device, std::span(&empty, 1), std::vector<std::uint64_t>{7});
    EXPECT_TRUE(inspect(*renderer).body_meshes().empty());
    // Puts the body back, so that the empty map after the next call is the work of the live ids
    // and not left over from the step above.
    renderer->set_body_meshes(device, std::span(&body, 1), std::vector<std::uint64_t>{7});
    renderer->set_body_meshes(device, {}, {});
    EXPECT_TRUE(inspect(*renderer).body_meshes().empty());
}

// Vertices take 40 B and indices 4 B. 1,677,721 vertices are 67,108,840 B, which fits, and one
// more passes the limit. 8,388,608 indices are exactly 33,554,432 B, so reaching the limit is
// allowed. When both are over, the vertex refusal is the one returned.
TEST(SnowMeshBudget, VertexAndIndexBudgets) {
    struct Case {
        std::uint64_t vertices, indices;
        std::optional<std::string> text;
    };
    for (const Case& c : std::vector<Case>{
             {1'677'721, 8'388'608, std::nullopt},
             {1'677'722, 0, "mesh upload of 67108880 B exceeds the 67108864 B budget"},
             {0, 8'388'609, "mesh upload of 33554436 B exceeds the 33554432 B budget"},
             {1'677'722, 8'388'609, "mesh upload of 67108880 B exceeds the 67108864 B budget"},
         }) {
        auto refused = snow_mesh_budget(c.vertices, c.indices);
        EXPECT_EQ(refused ? std::optional(refused->message()) : std::nullopt, c.text) << c.vertices << " " << c.indices;
    }
}

TEST_F(GameRendererTest, ABodySlotTheDeviceCannotBackIsAGpuError) {
    const TerrainChunkMesh geometry = chunk_mesh({0, 0, 0}, {0, 0, -5}, 1, 2);
    const BodyMesh body{7, geometry.vertices, geometry.indices};
    // A limit of 0 refuses any buffer with a size, so even the 4 B starting buffer of a new slot
    // fails.
    device.refuse_buffers_over = 0;
    auto refused = renderer->set_body_meshes(device, std::span(&body, 1), std::vector<std::uint64_t>{7});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "GPU work failed: buffer quarn-body-mesh-vertices of 4 B: refused by the recording device");
    // The failed slot must not stay in the map, where it would count as a body without usable
    // buffers.
    EXPECT_TRUE(inspect(*renderer).body_meshes().empty());
    device.refuse_buffers_over.reset();
    EXPECT_TRUE(renderer->set_body_meshes(device, std::span(&body, 1), std::vector<std::uint64_t>{7}));
    EXPECT_EQ(inspect(*renderer).body_meshes().size(), 1u);
}

TEST_F(GameRendererTest, SnowMeshesAreReplacedRemovedAndStoppedAtTheBudget) {
    // Builds a mesh centred on {x, 0, -5} that reaches 0.5 each way, so x tells the chunks' boxes
    // apart. For x = 1 the box runs from 0.5 to 1.5.
    auto snow = [](snow_mesh::SnowChunkKey key, float x) {
        TerrainChunkMesh m = chunk_mesh({}, {x, 0, -5}, 0.5f);
        return SnowChunkMesh{key, m.vertices, m.indices};
    };
    const snow_mesh::SnowChunkKey a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9};
    ASSERT_TRUE(renderer->update_snow_meshes(device, std::vector{snow(a, 0), snow(b, 1)}, {}));
    EXPECT_EQ(inspect(*renderer).snow_meshes().size(), 2u);
    EXPECT_EQ(inspect(*renderer).snow_meshes().at(b).box, (Aabb{{0.5f, -0.5f, -5.5f}, {1.5f, 0.5f, -4.5f}}));

    // No indices: removed without a budget check, even with too many vertices.
    SnowChunkMesh hollow{a, std::vector<SceneVertex>(1'677'722), {}};
    ASSERT_TRUE(renderer->update_snow_meshes(device, std::span(&hollow, 1), {}));
    EXPECT_FALSE(inspect(*renderer).snow_meshes().contains(a));

    // A refused mesh stops the list: earlier meshes applied, later ones untouched; removals first.
    SnowChunkMesh huge = snow(b, 2);
    // One index over the budget. The indices are all 0 and so in range, which leaves size as the
    // only reason for refusal.
    huge.indices.assign(8'388'609, 0);
    // The state before this call makes each result telling: a was removed above, so its return
    // shows that the mesh ahead of the refusal was applied; b was present, so its absence shows
    // that the removal took effect despite the error; c was never there and stays out.
    auto result = renderer->update_snow_meshes(device, std::vector{snow(a, 3), huge, snow(c, 4)},
                                               std::vector{b});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "mesh upload of 33554436 B exceeds the 33554432 B budget");
    EXPECT_TRUE(inspect(*renderer).snow_meshes().contains(a));
    EXPECT_FALSE(inspect(*renderer).snow_meshes().contains(b));
    EXPECT_FALSE(inspect(*renderer).snow_meshes().contains(c));
}

TEST_F(GameRendererTest, EveryMeshUploadRefusesAnIndexPastItsVertices) {
    // Three vertices; index 3 names none. Each path stops before it creates a buffer.
    TerrainChunkMesh bad = chunk_mesh({0, 0, 1}, {0, 0, -5}, 1);
    // The bad index sits in the middle of the first triangle, so a check of only the first or last
    // index would miss it.
    bad.indices = {0, 1, 3, 2, 1, 0};
    const std::vector<std::uint64_t> live{7};
    // Each case wraps one upload path in the same signature, so that a single loop can hold them
    // all to the same error text and the same absence of new buffers.
    struct Case {
        const char* path;
        std::function<std::expected<void, RenderError>()> upload;
    };
    const Case cases[] = {
        {"terrain", [&] { return renderer->apply_terrain_meshes(device, std::span(&bad, 1), {}, {}); }},
        {"snow",
         [&] {
             const SnowChunkMesh snow{{1, 2, 3}, bad.vertices, bad.indices};
             return renderer->update_snow_meshes(device, std::span(&snow, 1), {});
         }},
        {"body",
         [&] {
             const BodyMesh body{7, bad.vertices, bad.indices};
             return renderer->set_body_meshes(device, std::span(&body, 1), live);
         }},
        {"water surface", [&] { return renderer->set_water_surface_mesh(device, bad.vertices, bad.indices); }},
    };
    for (const Case& c : cases) {
        // A default std::expected<void, ...> holds success, so the assertion below passes only if
        // the upload really stored an error.
        std::expected<void, RenderError> result;
        const auto events = during([&] { result = c.upload(); });
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().message(), "mesh index 3 is out of range for 3 vertices") << c.path;
        EXPECT_TRUE(only<FakeBufferCreated>(events).empty()) << c.path;
    }
    EXPECT_TRUE(renderer->terrain_meshes().empty());
    EXPECT_TRUE(inspect(*renderer).snow_meshes().empty());
    EXPECT_TRUE(inspect(*renderer).body_meshes().empty());
    // The water surface is a single mesh and not a map entry, so an index count of 0 stands for
    // "nothing uploaded".
    EXPECT_EQ(inspect(*renderer).water_surface().index_count(), 0u);

    // The largest index inside the vertices is taken.
    bad.indices = {0, 1, 2, 2, 1, 0};
    EXPECT_TRUE(renderer->apply_terrain_meshes(device, std::span(&bad, 1), {}, {}));
}

// Each path first uploads a small mesh, then fails on a large one with the same key. The old mesh
// must still be drawable, so an upload may not give up the old mesh before the new buffers exist.
TEST_F(GameRendererTest, MeshUploadsTheDeviceCannotHoldAreErrorsThatKeepTheOldMeshes) {
    const TerrainChunkMesh small = chunk_mesh({0, 0, 1}, {0, 0, -5}, 1);
    TerrainChunkMesh large = chunk_mesh({0, 0, 1}, {0, 0, -5}, 1, 200);  // 2,400 index bytes
    const std::vector<std::uint64_t> live{7};
    const snow_mesh::SnowChunkKey snow_key{1, 2, 3};
    // upload takes the mesh as a parameter so that one path can run with both sizes, and
    // drawn_indices reads back what that path currently holds.
    struct Case {
        const char* path;
        std::function<std::expected<void, RenderError>(const TerrainChunkMesh&)> upload;
        std::function<std::uint32_t()> drawn_indices;
    };
    const Case cases[] = {
        {"terrain", [&](const TerrainChunkMesh& m) { return renderer->apply_terrain_meshes(device, std::span(&m, 1), {}, {}); },
         [&] { return renderer->terrain_meshes().at({0, 0, 1}).index_count; }},
        {"snow",
         [&](const TerrainChunkMesh& m) {
             const SnowChunkMesh snow{snow_key, m.vertices, m.indices};
             return renderer->update_snow_meshes(device, std::span(&snow, 1), {});
         },
         [&] { return inspect(*renderer).snow_meshes().at(snow_key).mesh.index_count; }},
        {"body",
         [&](const TerrainChunkMesh& m) {
             const BodyMesh body{7, m.vertices, m.indices};
             return renderer->set_body_meshes(device, std::span(&body, 1), live);
         },
         [&] { return inspect(*renderer).body_meshes().at(7).index_count(); }},
        {"water surface", [&](const TerrainChunkMesh& m) { return renderer->set_water_surface_mesh(device, m.vertices, m.indices); },
         [&] { return inspect(*renderer).water_surface().index_count(); }},
    };
    for (const Case& c : cases) {
        // The previous case left the limit at 1024 B. It is lifted so that the small mesh can get
        // whatever buffers its path needs.
        device.refuse_buffers_over.reset();
        ASSERT_TRUE(c.upload(small)) << c.path;
        device.refuse_buffers_over = 1024;
        auto refused = c.upload(large);
        ASSERT_FALSE(refused.has_value()) << c.path;
        // rfind with position 0 can match only at the start, so this tests for a prefix. The
        // buffer's full name differs between paths and is left open.
        EXPECT_EQ(refused.error().message().rfind("GPU work failed: buffer quarn-", 0), 0u) << refused.error().message();
        EXPECT_NE(refused.error().message().find("refused by the recording device"), std::string::npos) << c.path;
        // 3 is the small mesh's index count; the large mesh has 600.
        EXPECT_EQ(c.drawn_indices(), 3u) << c.path;
    }
}

TEST(GameRendererCreate, ADeviceThatCannotBackItsResourcesIsAGpuError) {
    // A refused buffer or texture of a size the renderer fixes is the device's failure, returned as
    // one; it must not escape as a broken invariant.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> buffers_over, textures_over;
        const char* starts;
    };
    // Only one kind of resource is limited in each case, so the error text must name that kind.
    // Buffer limits are in bytes and texture limits in texels.
    for (const Case& c : {Case{"buffers", 16, std::nullopt, "GPU work failed: buffer quarn-"},
                          Case{"textures", std::nullopt, 16, "GPU work failed: texture quarn-"}}) {
        FakeDevice device;
        device.refuse_buffers_over = c.buffers_over;
        device.refuse_textures_over = c.textures_over;
        auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, {}, 8, 8, true, 1.0f);
        ASSERT_FALSE(made.has_value()) << c.name;
        EXPECT_EQ(made.error().message().rfind(c.starts, 0), 0u) << made.error().message();
        EXPECT_NE(made.error().message().find("refused by the recording device"), std::string::npos) << c.name;
    }
}

// Runs each growing upload under tight limits on one renderer, then lifts them and draws a frame.
// The cases share that renderer, so a path that left broken state behind would also show in the
// final render.
TEST_F(GameRendererTest, RefusedInstanceTargetAndWeatherUploadsAreGpuErrors) {
    // At 48 B an instance, 1000 cubes need 48,000 B, far over the 4096 B allowed below.
    const std::vector<CubeInstance> cubes(1000);
    struct Case {
        const char* path;
        std::function<std::expected<void, RenderError>()> call;
    };
    const std::vector<Case> cases{
        {"cube instances", [&] { return renderer->set_cube_instances(device, cubes); }},
        {"world cubes", [&] { return renderer->set_world_cubes(device, cubes); }},
        {"occluder cubes", [&] { return renderer->set_occluder_cubes(device, cubes); }},
        {"transparent cubes", [&] { return renderer->set_transparent_cubes(device, cubes); }},
        {"foliage", [&] { return renderer->set_foliage_instances(device, cubes); }},
        {"targets", [&]() -> std::expected<void, RenderError> {
             // resize also reports whether it rebuilt the targets. The wrapper drops that value
             // and passes on only the error, to fit the common signature.
             auto resized = renderer->resize(device, 640, 360);
             if (!resized)
                 return std::unexpected(resized.error());
             return {};
         }},
        {"light cache", [&] { return renderer->set_skylight(device, small_source()); }},
        {"weather ribbons", [&] {
             const std::vector<WeatherParticle> rain(500, raindrop({0, 2, -5}));
             // Setting the particles succeeds even under the limit, because no device is involved
             // yet. The refusal can come only from render, which is why this case records a frame.
             EXPECT_TRUE(renderer->set_weather(rain, WeatherAtmosphere{1, 0, 0, 0.5f, 0, 0}));
             auto encoder = device.create_command_encoder("quarn-test-frame");
             return renderer->render(device, *encoder, output, test_camera(), SceneLighting::create_default(),
                                     RenderView::Shaded);
         }},
    };
    device.refuse_buffers_over = 4096;
    // The limit equals 2304 texels and refuses only what is larger. The 640x360 resize asks for
    // 230,400 texels.
    device.refuse_textures_over = 64 * 36;
    for (const Case& c : cases) {
        auto refused = c.call();
        ASSERT_FALSE(refused.has_value()) << c.path;
        EXPECT_EQ(refused.error().message().rfind("GPU work failed: ", 0), 0u) << refused.error().message();
    }
    // The renderer is still whole: its old targets stay, no half-made light cache is kept, and
    // with room again a frame records.
    EXPECT_EQ(inspect(*renderer).targets().width, 64u);
    EXPECT_EQ(inspect(*renderer).light_cache(), nullptr);
    device.refuse_buffers_over.reset();
    device.refuse_textures_over.reset();
    // The same cubes that were refused above now go in, so the earlier failure left nothing that
    // blocks a retry.
    EXPECT_TRUE(renderer->set_cube_instances(device, cubes));
    auto encoder = device.create_command_encoder("quarn-test-frame");
    EXPECT_TRUE(renderer->render(device, *encoder, output, test_camera(), SceneLighting::create_default(),
                                 RenderView::Shaded));
}

// Makes a flat square field with one surface height over a bottom of 0. The height serves as a
// marker that tells which field is held.
WaterField water_field_of(std::uint32_t side, float top) {
    WaterField f = WaterField::create({0, 0}, 0.25f, side);
    std::fill(f.top.begin(), f.top.end(), top);
    std::fill(f.bottom.begin(), f.bottom.end(), 0.0f);
    return f;
}

TEST_F(GameRendererTest, WaterFieldsTheDeviceCannotBackAreGpuErrorsThatKeepTheCurrentField) {
    const WaterField first = water_field_of(16, 1);
    ASSERT_TRUE(renderer->set_water_field(device, &first));
    // 256 texels are just enough for the 16-sided field; the 32-sided one needs 1024.
    device.refuse_textures_over = 16 * 16;
    const WaterField larger = water_field_of(32, 2);
    struct Case {
        const char* path;
        std::function<std::expected<void, RenderError>()> call;
        const char* text;
    };
    // The order matters, since the last case lowers the shared limit to 0. Staging a field of
    // another side fails on the main texture, whereas the same side fails on the separate staged
    // one, so the two take different paths.
    const std::vector<Case> cases{
        {"set of another side", [&] { return renderer->set_water_field(device, &larger); },
         "GPU work failed: texture quarn-water-field of 1024 texels: refused by the recording device"},
        {"staging of another side", [&] { return renderer->stage_water_field(device, larger); },
         "GPU work failed: texture quarn-water-field of 1024 texels: refused by the recording device"},
        {"staging of the same side", [&] {
             device.refuse_textures_over = 0;
             return renderer->stage_water_field(device, water_field_of(16, 3));
         },
         "GPU work failed: texture quarn-water-field-staged of 256 texels: refused by the recording device"},
    };
    for (const Case& c : cases) {
        auto refused = c.call();
        ASSERT_FALSE(refused.has_value()) << c.path;
        EXPECT_EQ(refused.error().message(), c.text) << c.path;
        const WaterTextures& water = inspect(*renderer).scene().water;
        // The state is read under the lock, so held must live as long as the state reference is
        // used.
        auto held = water.lock();
        const WaterState& state = water.state(held);
        ASSERT_TRUE(state.current && state.live) << c.path;
        EXPECT_EQ(state.current->side, 16u) << c.path;
        // Height 1 belongs to the first field; the refused ones had 2 and 3.
        EXPECT_EQ(state.current->top[0], 1.0f) << c.path;
        EXPECT_FALSE(state.staged) << c.path;
    }
    // With nothing staged, advancing succeeds and returns false even though every sized texture is
    // still refused. A staged field that is completely in gives the same false below.
    auto advanced = renderer->advance_water_field(device, 64);
    ASSERT_TRUE(advanced.has_value());
    EXPECT_FALSE(*advanced);
    device.refuse_textures_over.reset();
    EXPECT_TRUE(renderer->stage_water_field(device, water_field_of(16, 3)));
    advanced = renderer->advance_water_field(device, 64);
    ASSERT_TRUE(advanced.has_value());
    EXPECT_FALSE(*advanced);  // the staged field is in: 16 rows at once
}

TEST_F(GameRendererTest, FoliageIsUploadedEveryCallButRevisedOnlyOnAChange) {
    std::vector<CubeInstance> list(2);
    // The two offsets lie on either side of x = 16 and are given in descending order. They end up
    // in two runs, with 15.9 first, so the renderer keeps its own grouped order and not the
    // caller's.
    list[0].offset = {16.1f, 0, 0};
    list[1].offset = {15.9f, 0, 0};
    for (int call = 0; call < 2; ++call) {
        auto events = during([&] { renderer->set_foliage_instances(device, list); });
        EXPECT_EQ(inspect(*renderer).foliage_revision(), 1u);
        std::vector<FakeWrite> list_writes, corner_writes;
        for (const FakeWrite& write : only<FakeWrite>(events))
            (write.buffer == "quarn-cube-instances" ? list_writes : corner_writes).push_back(write);
        ASSERT_EQ(list_writes.size(), 1u);
        EXPECT_EQ(list_writes[0].size, 2u * 48);
        // The shadows' corners of the instances are made for the new list only.
        ASSERT_EQ(corner_writes.size(), call == 0 ? 1u : 0u);
        if (call == 0) {
            EXPECT_EQ(corner_writes[0].buffer, "quarn-shadow-foliage-positions");
            // Two instances with 8 corners of 12 B each make 192 B.
            EXPECT_EQ(corner_writes[0].size, 2u * 8 * 12);
        }
    }
    EXPECT_EQ(inspect(*renderer).foliage_runs().size(), 2u);
    EXPECT_EQ(inspect(*renderer).foliage_list()[0].offset[0], 15.9f);
    EXPECT_EQ(renderer->foliage().count(), 2u);

    // The first empty call changes the list and raises the revision to 2; the second finds it
    // already empty and leaves the revision alone.
    renderer->set_foliage_instances(device, {});
    renderer->set_foliage_instances(device, {});
    EXPECT_EQ(inspect(*renderer).foliage_revision(), 2u);
    EXPECT_TRUE(inspect(*renderer).foliage_runs().empty());
}

TEST_F(GameRendererTest, TerrainBatchesKeepTheRevisionAndTheOcclusionEntries) {
    // Each mesh reaches 1 unit from its centre, so b around {2, 0, -5} has the box {1, -1, -6} to
    // {3, 1, -4}, the one recorded when it is removed.
    const auto a = chunk_mesh({0, 0, 0}, {0, 0, -5}, 1), b = chunk_mesh({1, 0, 0}, {2, 0, -5}, 1);
    ASSERT_TRUE(renderer->apply_terrain_meshes(device, std::vector{a, b}, {}, {}));
    // The revision rises once per batch, but changes are logged per chunk: two chunks give
    // revision 1 and two entries.
    EXPECT_EQ(inspect(*renderer).terrain_revision(), 1u);
    EXPECT_EQ(inspect(*renderer).terrain_changes().size(), 2u);
    const auto generation = inspect(*renderer).occlusion().generation(a.key);

    // Only shape-unchanged meshes: no revision, no change, yet a new mesh and a new generation.
    const GpuMeshView before = renderer->terrain_meshes().at(a.key);
    ASSERT_TRUE(renderer->apply_terrain_meshes(device, std::vector{a}, {}, std::vector{a.key}));
    EXPECT_EQ(inspect(*renderer).terrain_revision(), 1u);
    EXPECT_EQ(inspect(*renderer).terrain_changes().size(), 2u);
    EXPECT_NE(renderer->terrain_meshes().at(a.key).vertices, before.vertices);
    EXPECT_GT(inspect(*renderer).occlusion().generation(a.key), generation);

    // Only a removal: raised, with the removed chunk's box recorded.
    ASSERT_TRUE(renderer->apply_terrain_meshes(device, {}, std::vector{b.key}, {}));
    EXPECT_EQ(inspect(*renderer).terrain_revision(), 2u);
    ASSERT_EQ(inspect(*renderer).terrain_changes().size(), 3u);
    // The change carries the revision it caused, 2, together with the removed chunk's box, since
    // the chunk itself can no longer be asked for it.
    EXPECT_EQ(inspect(*renderer).terrain_changes().back(), (TerrainChange{2, {{1, -1, -6}, {3, 1, -4}}}));
    EXPECT_FALSE(renderer->terrain_meshes().contains(b.key));
}

TEST_F(GameRendererTest, RefusedWeatherKeepsThePreviousParticles) {
    std::vector<WeatherParticle> one(1);
    one[0].direction = {0, -1, 0};
    ASSERT_TRUE(renderer->set_weather(one, WeatherAtmosphere{1, 0, 0, 0, 0.5f, 1}));
    // None of 0.1, 0.22 and 0.08 was passed in, so the atmosphere is limited when it is stored and
    // not kept as given.
    EXPECT_EQ(inspect(*renderer).weather().atmosphere().visibility, 0.1f);
    EXPECT_EQ(inspect(*renderer).weather().atmosphere().storm_dimming, 0.22f);
    EXPECT_EQ(inspect(*renderer).weather().atmosphere().lightning, 0.08f);

    const std::vector<WeatherParticle> too_many(12'289);
    auto refused = renderer->set_weather(too_many, WeatherAtmosphere{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), WeatherParticleError::CountExceedsBound);
    EXPECT_EQ(inspect(*renderer).weather().particles().size(), 1u);
    // The refused call also passed a default atmosphere. Still reading 0.1 shows that particles
    // and atmosphere are accepted or refused together.
    EXPECT_EQ(inspect(*renderer).weather().atmosphere().visibility, 0.1f);
}

TEST_F(GameRendererTest, SceneStateSettersReachTheScenePipeline) {
    renderer->set_fog(10, 80);
    renderer->set_fog_weather(2.0f);
    renderer->set_clock(12.5f);
    std::vector<PointLight> lights(10);
    renderer->set_point_lights(lights);
    const ScenePipeline& scene = inspect(*renderer).scene();
    EXPECT_EQ(scene.inputs.fog_range(), (std::array<float, 2>{10, 80}));
    // The 2.0 passed in is cut to 1.
    EXPECT_EQ(scene.inputs.fog_weather(), 1.0f);
    EXPECT_EQ(scene.water.clock(), 12.5f);
    // Ten lights are offered and eight kept; the surplus is dropped without an error.
    EXPECT_EQ(scene.inputs.point_lights().size(), 8u);

    // Materials are written into the buffer made at creation.
    const Material red{{1, 0, 0}, 0.5f, 0, 0, 1, 0};
    auto events = during([&] { renderer->set_materials(device, std::span(&red, 1)); });
    ASSERT_EQ(only<FakeWrite>(events).size(), 1u);
    EXPECT_EQ(only<FakeWrite>(events)[0].buffer, "quarn-materials");
}

} // namespace
} // namespace quarn_render
