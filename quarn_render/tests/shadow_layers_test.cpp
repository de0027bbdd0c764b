// The sampled shadow layers on the Vulkan device: what the frame leaves out of each cascade's
// draws must leave every texel of every layer as drawing all casters does.
#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>

#include "envelope_scene.hpp"
#include "lavapipe_fixture.hpp"

namespace quarn_render {
namespace {

constexpr std::uint32_t kLayerSide = kShadowMapSize;

// Grass over the envelope's 64 m: blades 2.5 cm wide and 5 to 30 cm tall, turned about the
// vertical, at heights spread over the terrain's.
std::vector<CubeInstance> layer_grass(std::size_t count) {
    std::vector<CubeInstance> blades;
    std::uint64_t state = 12345;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const float height = 0.05f + 0.25f * next(), turn = next() * 3.14159265f;
        CubeInstance blade;
        blade.size = {0.025f, height, 0.025f};
        blade.offset = {next() * 64, 4 + next() * 8, next() * 64};
        blade.rotation = {0, std::sin(turn / 2), 0, std::cos(turn / 2)};
        blades.push_back(blade);
    }
    return blades;
}

class ShadowLayers : public testing::LavapipeTest {
protected:
    std::unique_ptr<GameRenderer> renderer(const testing::EnvelopeScene& scene, std::span<const CubeInstance> foliage) {
        auto made = GameRenderer::create(*m_device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, scene.materials, 32, 18,
                                         false, 1.0f);
        EXPECT_TRUE(made.has_value());
        EXPECT_TRUE((*made)->apply_terrain_meshes(*m_device, scene.chunks, {}, {}));
        EXPECT_TRUE((*made)->set_foliage_instances(*m_device, foliage));
        return std::move(*made);
    }

    // One frame, then the depth of the four sampled layers.
    std::vector<float> frame_and_layers(GameRenderer& r, const SceneCamera& camera, const SceneLighting& lighting) {
        quarn_gpu::Device& device = *m_device;
        auto readback = device.create_buffer({"quarn-test-shadow-readback", std::uint64_t{kLayerSide} * kLayerSide * 4 * 4,
                                              quarn_gpu::BufferUsage::MapRead | quarn_gpu::BufferUsage::CopyDst});
        auto encoder = device.create_command_encoder("quarn-test-frame");
        r.render(device, *encoder, inspect(r).targets().color_view, camera, lighting, RenderView::Shaded);
        for (std::uint32_t c = 0; c < kShadowCascadeCount; ++c)
            encoder->copy_texture_to_buffer({inspect(r).scene().shadow_cascades, c, 0, 0},
                                            {readback, std::uint64_t{c} * kLayerSide * kLayerSide * 4, kLayerSide * 4, kLayerSide}, kLayerSide,
                                            kLayerSide);
        device.submit(std::move(encoder));
        r.after_submit(device);
        auto mapped = std::make_shared<bool>(false);
        device.map_async(readback, quarn_gpu::MapMode::Read, 0, readback->size(),
                         [mapped](auto result) { *mapped = result.has_value(); });
        EXPECT_TRUE(device.wait());
        EXPECT_TRUE(*mapped);
        std::vector<float> depth(std::size_t{kLayerSide} * kLayerSide * 4);
        auto range = readback->mapped_range(0, readback->size());
        EXPECT_TRUE(range.has_value());
        std::memcpy(depth.data(), range->data(), range->size());
        readback->unmap();
        return depth;
    }
};

// The sun high and low: other faces of the terrain and longer shadows of the blades.
SceneLighting sun_at(const testing::EnvelopeScene& scene, float elevation) {
    SceneLighting lighting = scene.lighting;
    lighting.sun_direction = {-std::cos(elevation) * 0.8f, -std::sin(elevation), -std::cos(elevation) * 0.6f};
    return lighting;
}

TEST_F(ShadowLayers, TheFoliageEachCascadeLeavesOutWritesNoTexel) {
    const testing::EnvelopeScene scene = testing::envelope_scene();
    const std::vector<CubeInstance> foliage = layer_grass(4000);
    auto cut = renderer(scene, foliage), whole = renderer(scene, foliage);
    GameRendererTestSwitches::draw_every_shadow_caster(*whole, true);
    // Without terrain the layers hold the blades alone.
    cut->set_terrain_meshes_enabled(false);
    whole->set_terrain_meshes_enabled(false);
    const SceneCamera camera = scene.camera(32.0f / 18.0f);
    for (const float elevation : {0.9f, 0.35f}) {
        const auto expected = frame_and_layers(*whole, camera, sun_at(scene, elevation));
        const auto got = frame_and_layers(*cut, camera, sun_at(scene, elevation));
        std::size_t differ = 0, blade_texels = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            differ += got[i] != expected[i];
            blade_texels += expected[i] < 1.0f;
        }
        EXPECT_GT(blade_texels, 1000u);
        EXPECT_EQ(differ, 0u) << "elevation " << elevation;
    }
}

// The same surfaces in other triangles: interpolated depth may differ in its last bits, and a
// texel centre right on an edge may fall to the face beyond it, or through a seam where edges meet
// at a T, in either mesh.
void expect_same_terrain_cover(const std::vector<float>& expected, const std::vector<float>& got, float elevation) {
    std::size_t coverage = 0, apart = 0, terrain_texels = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        coverage += (got[i] < 1.0f) != (expected[i] < 1.0f);
        apart += std::abs(got[i] - expected[i]) > 1e-5f;
        terrain_texels += expected[i] < 1.0f;
    }
    EXPECT_GT(terrain_texels, 100'000u);
    EXPECT_LE(coverage, terrain_texels / 100'000) << "elevation " << elevation;
    EXPECT_LE(apart, terrain_texels / 100'000) << "elevation " << elevation;
}

TEST_F(ShadowLayers, TheTerrainsShadowMeshesCoverWhatItsChunkMeshesCover) {
    const testing::EnvelopeScene scene = testing::envelope_scene();
    auto merged = renderer(scene, {}), chunks = renderer(scene, {});
    GameRendererTestSwitches::draw_every_shadow_caster(*chunks, true);
    const SceneCamera camera = scene.camera(32.0f / 18.0f);
    for (const float elevation : {0.9f, 0.35f}) {
        const auto expected = frame_and_layers(*chunks, camera, sun_at(scene, elevation));
        const auto got = frame_and_layers(*merged, camera, sun_at(scene, elevation));
        expect_same_terrain_cover(expected, got, elevation);
    }
}

TEST_F(ShadowLayers, ChunksWhoseShadowMeshesAreStillBeingBuiltCastFromTheirChunkMeshesAndNotFromTheirOldOnes) {
    const testing::EnvelopeScene scene = testing::envelope_scene();
    const std::size_t half = scene.chunks.size() / 2;
    ASSERT_GT(half, 1u);
    // The last chunk of the first half is brought again 2 m lower, as an edit would change it.
    TerrainChunkMesh lowered = scene.chunks[half - 1];
    for (SceneVertex& v : lowered.vertices)
        v.position[1] -= 2;
    std::vector<TerrainChunkMesh> later(scene.chunks.begin() + static_cast<std::ptrdiff_t>(half), scene.chunks.end());
    later.push_back(lowered);

    auto chunks = renderer(scene, {});
    ASSERT_TRUE(chunks->apply_terrain_meshes(*m_device, std::span(&lowered, 1), {}, {}));
    GameRendererTestSwitches::draw_every_shadow_caster(*chunks, true);
    auto made = GameRenderer::create(*m_device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, scene.materials, 32, 18, false,
                                     1.0f);
    ASSERT_TRUE(made.has_value());
    GameRenderer& building = **made;
    ASSERT_TRUE(building.build_shadow_meshes_off_thread());
    ASSERT_TRUE(building.apply_terrain_meshes(*m_device, std::span(scene.chunks).first(half), {}, {}));
    GameRendererTestSwitches::finish_shadow_builds(building);
    GameRendererTestSwitches::hold_shadow_builds(building, true);
    ASSERT_TRUE(building.apply_terrain_meshes(*m_device, later, {}, {}));

    const SceneCamera camera = scene.camera(32.0f / 18.0f);
    const auto expected = frame_and_layers(*chunks, camera, sun_at(scene, 0.35f));
    const auto got = frame_and_layers(building, camera, sun_at(scene, 0.35f));
    expect_same_terrain_cover(expected, got, 0.35f);
    GameRendererTestSwitches::hold_shadow_builds(building, false);
}

TEST_F(ShadowLayers, CopyingOnlyTheUsedPartsOfTheLayersLeavesThemAsWholeCopiesDo) {
    const testing::EnvelopeScene scene = testing::envelope_scene();
    const std::vector<CubeInstance> foliage = layer_grass(2000);
    auto parts = renderer(scene, foliage), whole = renderer(scene, foliage);
    GameRendererTestSwitches::copy_whole_shadow_layers(*whole, true);
    const SceneCamera camera = scene.camera(32.0f / 18.0f);
    CubeInstance cube;
    cube.offset = {20, 12, 20};
    cube.size = {4, 4, 4};
    // Each step over layers that hold the step before's depth elsewhere: a new sun, new foliage
    // over the kept terrain, a moving caster, and the caster gone again.
    const std::function<void(GameRenderer&)> steps[] = {
        [](GameRenderer&) {},
        [](GameRenderer&) {},
        [&](GameRenderer& r) { ASSERT_TRUE(r.set_foliage_instances(*m_device, std::span(foliage).first(500))); },
        [&](GameRenderer& r) { ASSERT_TRUE(r.set_world_cubes(*m_device, std::span(&cube, 1))); },
        [&](GameRenderer& r) { ASSERT_TRUE(r.set_world_cubes(*m_device, {})); },
    };
    for (std::size_t step = 0; step < std::size(steps); ++step) {
        const SceneLighting lighting = sun_at(scene, step == 0 ? 0.9f : 0.35f);
        steps[step](*whole);
        steps[step](*parts);
        const auto expected = frame_and_layers(*whole, camera, lighting);
        const auto got = frame_and_layers(*parts, camera, lighting);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            differ += got[i] != expected[i];
        EXPECT_EQ(differ, 0u) << "step " << step;
    }
}

} // namespace
} // namespace quarn_render
