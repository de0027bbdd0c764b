// Small renders of the direct-light module on the Vulkan device, read back from the HDR target.
#include <quarn_render/cube_mesh.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/materials_buffer.hpp>
#include <quarn_render/scene_pipeline.hpp>
#include <quarn_render/scene_globals.hpp>
#include <quarn_render/shaders/kOpaqueFsMain.hpp>
#include <quarn_render/shaders/kOpaqueVsCube.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quarn_gpu/testsupport/validation.hpp>

namespace quarn_render {
namespace {

using namespace quarn_gpu;

// At 8 bytes per Rgba16Float pixel a row takes 512 bytes, which the copy and the readback loop
// both rely on.
constexpr std::uint32_t kSize = 64;
constexpr std::uint32_t kShadowSize = 64;

// Decodes an IEEE half: 5 exponent bits with bias 15 and 10 mantissa bits. 0x3800 has exponent 14
// and mantissa 0, giving 1024 × 2^(14 - 25) = 0.5.
float half_to_float(std::uint16_t h) {
    int exponent = (h >> 10) & 31, mantissa = h & 1023;
    // A zero exponent marks a subnormal, which has no implicit leading bit; otherwise that bit is
    // put back as 1024, and the 25 is the bias plus the ten mantissa bits.
    float v = exponent == 0 ? std::ldexp(float(mantissa), -24) : std::ldexp(float(mantissa | 1024), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

using Pixel = std::array<float, 4>;

// Everything but the cube and the camera is built once: pipeline creation dominates on a
// software device.
class OpaqueScene {
public:
    /// Null without a Vulkan device (`why` says why).
    static std::unique_ptr<OpaqueScene> create(std::string& why) {
        // Vulkan enables layers when the instance is made, so this has to come before the device;
        // the counts checked in TearDown depend on it.
        testsupport::request_validation_layers();
        auto made = headless_device();
        if (!made) {
            why = made.error().message();
            return nullptr;
        }
        // The constructor is private, which std::make_unique could not call.
        auto scene = std::unique_ptr<OpaqueScene>(new OpaqueScene);
        scene->m_device = made->device;
        scene->build();
        return scene;
    }

    Device& device() { return *m_device; }

private:
    OpaqueScene() = default;

    // Creates what every render shares. The order matters: layouts come before the groups and the
    // pipeline that use them.
    void build() {
        Device& d = *m_device;
        using enum ShaderStage;
        m_scene_layout = create_scene_layout(d);
        // Groups 1 and 2 as the disabled indirect cache and the stand-by sky binding leave them:
        // zero globals.
        auto indirect_layout = d.create_bind_group_layout(
            {"quarn-t13-indirect-display-layout",
             {texel_buffer_entry(0, Fragment, TextureSampleType::Float), {1, Fragment, BindingType::Uniform}}});
        auto sky_layout = d.create_bind_group_layout({"quarn-sky-display-layout",
                                                      {texel_buffer_entry(0, Fragment, TextureSampleType::Uint),
                                                       {1, Fragment, BindingType::Uniform},
                                                       texel_buffer_entry(2, Fragment, TextureSampleType::Uint)}});
        auto texels = [&] { return d.create_buffer({"quarn-test-texels", 16, BufferUsage::TexelBuffer}); };
        auto uniform = [&](std::uint64_t size) { return d.create_buffer({"quarn-test-uniform", size, BufferUsage::Uniform}); };
        // The 96 bytes cover the shader's block, whose last member starts at offset 80; the 48
        // bytes of the sky block likewise end after offset 32. The 16-byte texel buffer is a
        // single Rgba32Float texel, enough to make the binding valid.
        m_indirect = d.create_bind_group({"quarn-test-indirect", indirect_layout, {whole_buffer(1, uniform(96))}, {}, {},
                                          {whole_texel_buffer(0, texels(), TextureFormat::Rgba32Float)}});
        m_sky = sky_display_group(d, "quarn-test-sky", sky_layout, texels(), uniform(48), texels());

        // Position in this list is the group number, so it has to agree with the shader's groups
        // and with the set_bind_group calls in render().
        auto layout = d.create_pipeline_layout({"quarn-t12-opaque-layout", {m_scene_layout, indirect_layout, sky_layout}});
        EXPECT_TRUE(layout);
        RenderPipelineDesc desc;
        desc.label = "quarn-t12-opaque-pipeline";
        desc.layout = *layout;
        desc.vertex.shader = {d.create_shader_module("quarn-t12-opaque", shaders::kOpaqueVsCube), "main"};
        // Slot 0 is the mesh vertex, 12 + 12 + 8 = 32 bytes; slot 1 steps once per instance and
        // reads CubeInstance as raw bytes. Its locations skip bytes 28 to 31, between the vector
        // at 16 and the quaternion at 32, so a change to the struct's layout has to be repeated
        // here.
        desc.vertex.buffers = {
            {32, VertexStepMode::Vertex,
             {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x3, 12, 1}, {VertexFormat::Float32x2, 24, 2}}},
            {48, VertexStepMode::Instance,
             {{VertexFormat::Float32x3, 0, 3}, {VertexFormat::Uint32, 12, 4}, {VertexFormat::Float32x3, 16, 5},
              {VertexFormat::Float32x4, 32, 6}}},
        };
        // With no blend state the target receives the fragment's output unchanged, which lets the
        // tests compare pixels, alpha included, with exact or nearly exact values.
        desc.fragment = FragmentState{{d.create_shader_module("quarn-t12-opaque", shaders::kOpaqueFsMain), "main"},
                                      {{TextureFormat::Rgba16Float, std::nullopt, ColorWrites::All}}};
        desc.primitive.cull = CullMode::Back;
        desc.depth_stencil = DepthStencilState{TextureFormat::Depth32Float, true, CompareFunction::Less};
        m_pipeline = d.create_render_pipeline(desc);

        // The globals' last member starts at 864 and takes 16 bytes, hence 880.
        m_globals = d.create_buffer({"quarn-t12-globals", 880, BufferUsage::Uniform | BufferUsage::CopyDst});
        // This is the whole table: index 0 is valid and every higher index is past its end.
        const Material grey{{0.5f, 0.5f, 0.5f}, 0.8f, 0, 0, 1, 0};
        m_materials = create_materials_buffer(d, std::span(&grey, 1)).value();
        m_shadows = d.create_texture({"quarn-sun-shadow-cascades", kShadowSize, kShadowSize, 4, TextureFormat::Depth32Float,
                                      TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
        // One view over all four layers for sampling; render() makes single-layer views of the
        // same texture to clear them.
        m_shadow_view = m_shadows->create_view({0, 4, true});
        SamplerDesc compare{.label = "quarn-shadow-compare-sampler"};
        // Linear filtering of depth formats is optional on a device. The expected values hold
        // either way, because all shadow texels have the same depth.
        if (d.linear_filterable(TextureFormat::Depth32Float))
            compare.mag_filter = compare.min_filter = FilterMode::Linear;
        // Far depth passes against any reference up to and including itself, so a cleared cascade
        // reads as fully lit.
        compare.compare = CompareFunction::LessEqual;
        m_sampler = d.create_sampler(compare);
        auto water_none = d.create_texture({"quarn-water-none", 1, 1, 1, TextureFormat::R32Float, TextureUsage::TextureBinding});
        // Fills binding 4 when there is no water, since the layout needs a view there on every
        // draw.
        m_water_none = water_none->create_view();

        auto mesh = unit_cube_mesh();
        // sizeof is the byte count only because the mesh members are fixed-size arrays; for a
        // std::vector it would be the size of the vector object.
        m_cube_vertices = d.create_buffer({"quarn-game-cube-vertices", sizeof(mesh.vertices), BufferUsage::Vertex | BufferUsage::CopyDst});
        d.write_buffer(m_cube_vertices, 0, std::as_bytes(std::span(mesh.vertices)));
        m_cube_indices = d.create_buffer({"quarn-game-cube-indices", sizeof(mesh.indices), BufferUsage::Index | BufferUsage::CopyDst});
        d.write_buffer(m_cube_indices, 0, std::as_bytes(std::span(mesh.indices)));
        // Room for exactly one CubeInstance, matching the single instance render() draws.
        m_instances = d.create_buffer({"quarn-cube-instances", 48, BufferUsage::Vertex | BufferUsage::CopyDst});
        m_hdr = d.create_texture({"quarn-test-hdr", kSize, kSize, 1, TextureFormat::Rgba16Float,
                                  TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        m_depth = d.create_texture({"quarn-test-depth", kSize, kSize, 1, TextureFormat::Depth32Float, TextureUsage::RenderAttachment});
        m_readback = d.create_buffer({"quarn-test-readback", kSize * 8 * kSize, BufferUsage::MapRead | BufferUsage::CopyDst});
    }

public:
    // One cube drawn from `camera` in `view`; the HDR image, row 0 at the top.
    std::vector<Pixel> render(const CubeInstance& cube, const SceneCamera& camera, RenderView view,
                              const SceneLighting& lighting) {
        Device& d = *m_device;
        // Overwriting the shared buffers is possible because each call waits for the device before
        // it returns, so no earlier frame is still reading them.
        d.write_buffer(m_instances, 0, std::as_bytes(std::span(&cube, 1)));
        // The bind group is made in a callback because the water view it needs is only known
        // inside write_scene_globals; a null view is replaced by the 1 × 1 texture.
        auto group = write_scene_globals(d, m_globals, m_inputs, m_water, camera, view, lighting,
                                         [&](const std::shared_ptr<TextureView>& water_view) {
                                             return d.create_bind_group(
                                                 {"quarn-t12-scene-bind-group", m_scene_layout,
                                                  {whole_buffer(0, m_globals)},
                                                  {{2, m_shadow_view}, {4, water_view ? water_view : m_water_none}},
                                                  {{3, m_sampler}},
                                                  {material_texels(1, m_materials)}});
                                         });
        auto encoder = d.create_command_encoder("quarn-test-opaque");
        // Nothing casts a shadow: every cascade layer holds the far depth.
        for (std::uint32_t layer = 0; layer < 4; ++layer) {
            // A pass without draws still performs its depth clear. These passes have to be
            // recorded ahead of the opaque pass, which samples the cascades.
            RenderPassDesc clear{"quarn-test-shadow-clear", {}, DepthAttachment{m_shadows->create_view({layer, 1, false})}, {}};
            encoder->begin_render_pass(clear);
            encoder->end_render_pass();
        }
        // Clearing to zero alpha tells background apart from the cube, whose pixels have alpha 1.
        RenderPassDesc pass{"quarn-game-opaque-pass",
                            {ColorAttachment{m_hdr->create_view(), LoadOp::Clear, Color{0, 0, 0, 0}}},
                            DepthAttachment{m_depth->create_view()}, {}};
        encoder->begin_render_pass(pass);
        encoder->set_render_pipeline(m_pipeline);
        encoder->set_bind_group(0, group);
        encoder->set_bind_group(1, m_indirect);
        encoder->set_bind_group(2, m_sky);
        encoder->set_vertex_buffer(0, m_cube_vertices);
        encoder->set_vertex_buffer(1, m_instances);
        encoder->set_index_buffer(m_cube_indices, IndexFormat::Uint16);
        // Six faces of two triangles make 36 indices.
        encoder->draw_indexed(36, 1);
        encoder->end_render_pass();
        // Rows are packed without padding, so pixel i starts at byte i * 8 in the buffer.
        encoder->copy_texture_to_buffer({m_hdr, 0}, {m_readback, 0, kSize * 8, kSize}, kSize, kSize);
        d.submit(std::move(encoder));
        bool mapped = false;
        // The callback writes to a local by reference, so the wait below has to finish before this
        // function returns; it also completes the submitted copy.
        d.map_async(m_readback, MapMode::Read, 0, m_readback->size(), [&](auto r) { mapped = r.has_value(); });
        EXPECT_TRUE(d.wait());
        EXPECT_TRUE(mapped);
        std::vector<Pixel> out(kSize * kSize);
        auto range = *m_readback->mapped_range();
        for (std::size_t i = 0; i < out.size(); ++i)
            for (int c = 0; c < 4; ++c) {
                std::uint16_t h;
                // The mapped range is plain bytes, so each half is copied out instead of read
                // through a cast pointer. Pixel (32, 32) is i = 2080, and its green half sits at
                // byte 16640 + 2.
                std::memcpy(&h, range.data() + i * 8 + c * 2, 2);
                out[i][c] = half_to_float(h);
            }
        // The range is invalid from here on, and the buffer has to be unmapped before the next
        // render copies into it.
        m_readback->unmap();
        return out;
    }

private:
    // Declared first and so released last, after the resources made from it.
    std::shared_ptr<Device> m_device;
    // Kept after build() because each render creates a new group 0 from it.
    std::shared_ptr<BindGroupLayout> m_scene_layout;
    std::shared_ptr<BindGroup> m_indirect, m_sky;
    std::shared_ptr<RenderPipeline> m_pipeline;
    std::shared_ptr<Buffer> m_globals, m_materials, m_cube_vertices, m_cube_indices, m_instances, m_readback;
    std::shared_ptr<Texture> m_shadows, m_hdr, m_depth;
    std::shared_ptr<TextureView> m_shadow_view, m_water_none;
    std::shared_ptr<Sampler> m_sampler;
    SceneInputs m_inputs;
    WaterTextures m_water;
};

Pixel at(const std::vector<Pixel>& image, std::uint32_t x, std::uint32_t y) { return image[y * kSize + x]; }

// Shares one scene among the suite's tests, which therefore run on the same device and buffers.
// Without a device the scene stays null and each test is skipped.
class OpaqueRenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_scene = OpaqueScene::create(s_why); }
    static void TearDownTestSuite() { s_scene.reset(); }
    void SetUp() override {
        if (!s_scene)
            GTEST_SKIP() << "no Vulkan device on this machine: " << s_why;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a skip in SetUp, so the scene may be null here.
        if (s_scene) {
            // Waiting first lets messages from work still in flight reach the counters.
            EXPECT_TRUE(s_scene->device().wait());
            EXPECT_EQ(s_scene->device().validation_errors(), 0u);
            EXPECT_EQ(s_scene->device().validation_warnings(), 0u);
        }
    }
    std::vector<Pixel> render(const CubeInstance& cube, const SceneCamera& camera, RenderView view,
                              const SceneLighting& lighting) {
        return s_scene->render(cube, camera, view, lighting);
    }

    static inline std::unique_ptr<OpaqueScene> s_scene;
    static inline std::string s_why;
};

// The camera looks at the +z face of a unit cube at the origin, which fills the image's centre.
SceneCamera facing_camera() { return SceneCamera::create({0, 0, 2.5f}, {0, 0, -1}, 1.0f, 1.0f); }

TEST_F(OpaqueRenderTest, AMaterialPastTheTableIsMagenta) {
    CubeInstance known;
    CubeInstance unknown;
    unknown.material = 7;  // the table holds one material
    // The albedo view leaves lighting out, so the pixel can be compared with the material's colour
    // directly.
    auto grey = at(render(known, facing_camera(), RenderView::Albedo, SceneLighting{}), 32, 32);
    auto magenta = at(render(unknown, facing_camera(), RenderView::Albedo, SceneLighting{}), 32, 32);
    const float expected_grey[3] = {0.5f, 0.5f, 0.5f};
    const float expected_magenta[3] = {0.8f, 0.1f, 0.8f};
    for (int c = 0; c < 3; ++c) {
        // Halves between 0.5 and 1 are about 0.0005 apart, so the tolerance allows for a few
        // rounding steps.
        EXPECT_NEAR(grey[c], expected_grey[c], 2e-3f) << c;
        EXPECT_NEAR(magenta[c], expected_magenta[c], 2e-3f) << c;
    }
    EXPECT_EQ(magenta[3], 1.0f);
}

TEST_F(OpaqueRenderTest, DebugViewsShowTheirQuantityOnly) {
    CubeInstance cube;
    auto normals = render(cube, facing_camera(), RenderView::Normals, SceneLighting{});
    Pixel n = at(normals, 32, 32);
    // The +z normal (0, 0, 1) is shown as n × 0.5 + 0.5, which gives (0.5, 0.5, 1).
    EXPECT_NEAR(n[0], 0.5f, 2e-3f);
    EXPECT_NEAR(n[1], 0.5f, 2e-3f);
    EXPECT_NEAR(n[2], 1.0f, 2e-3f);
    EXPECT_EQ(at(normals, 0, 0), (Pixel{0, 0, 0, 0}));  // no cube there: the clear colour

    // Depth grey of the face 2 m in front of the eye: 1 − (2 − near) / (far − near).
    SceneCamera camera = facing_camera();
    Pixel depth = at(render(cube, camera, RenderView::Depth, SceneLighting{}), 32, 32);
    EXPECT_NEAR(depth[0], 1 - (2.0f - camera.near) / (camera.far - camera.near), 2e-3f);
    // Equal red and blue confirm a grey, not just a matching red channel.
    EXPECT_EQ(depth[0], depth[2]);

    // Nothing casts a shadow, so the shadow view is white.
    Pixel visibility = at(render(cube, camera, RenderView::ShadowVisibility, SceneLighting{}), 32, 32);
    EXPECT_EQ(visibility[0], 1.0f);
}

TEST_F(OpaqueRenderTest, ACubesSunlitFaceIsBrighterThanItsShadowedFace) {
    // From the +x +z corner the +x face is on the right of the image, the +z face on the left.
    SceneCamera camera = SceneCamera::create({2.5f, 0.0f, 2.5f}, {-1, 0, -1}, 1.0f, 1.0f);
    SceneLighting lighting;
    float len = std::sqrt(1.0f + 0.09f);
    // The vector points the way the light travels. The +x face gets a cosine of 1 / 1.044 ≈ 0.96,
    // while the +z face is perpendicular to the light and gets 0, leaving it ambient only.
    lighting.sun_direction = {-1 / len, -0.3f / len, 0};  // from the +x side
    CubeInstance cube;
    auto image = render(cube, camera, RenderView::Shaded, lighting);
    // The camera is on the diagonal through the cube's nearest vertical edge, so that edge falls
    // on the centre column and these pixels lie six columns to either side of it.
    Pixel lit = at(image, 38, 32);
    Pixel shadowed = at(image, 26, 32);
    auto luma = [](const Pixel& p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; };
    // Without this check a black face would make the ratio below pass for any positive brightness.
    EXPECT_GT(luma(shadowed), 0.0f);  // the hemisphere's ambient
    EXPECT_GT(luma(lit), 3 * luma(shadowed));
    EXPECT_EQ(lit[3], 1.0f);
}

} // namespace
} // namespace quarn_render
