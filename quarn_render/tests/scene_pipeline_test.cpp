// The scene pipeline set: what it builds (recorded by the fake device) and that it builds on the
// Vulkan device without validation errors.
#include <quarn_render/headless_device.hpp>
#include <quarn_render/materials_buffer.hpp>
#include <quarn_render/scene_pipeline.hpp>
#include <quarn_render/scene_vertex.hpp>

#include <cstring>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_gpu/testsupport/validation.hpp>

namespace quarn_render {
namespace {

using namespace quarn_gpu;

// A new device for each format keeps the event list to what one create call did. A refused format
// must leave that list empty, which means the format is checked before any resource is made.
TEST(ScenePipeline, OnlySrgbOutputsAreAccepted) {
    struct Case {
        TextureFormat format;
        // The exact error message, or nullopt where the format is accepted.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {TextureFormat::Bgra8Unorm, "the tone map needs an sRGB output format, got Bgra8Unorm"},
        {TextureFormat::Rgba8Unorm, "the tone map needs an sRGB output format, got Rgba8Unorm"},
        {TextureFormat::Rgba16Float, "the tone map needs an sRGB output format, got Rgba16Float"},
        {TextureFormat::Rgba8UnormSrgb, std::nullopt},
        {TextureFormat::Bgra8UnormSrgb, std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::FakeDevice device;
        auto made = ScenePipeline::create(device, c.format);
        if (c.refusal) {
            ASSERT_FALSE(made) << name(c.format);
            EXPECT_EQ(made.error().message(), *c.refusal);
            EXPECT_TRUE(device.events.empty()) << "nothing is built for " << name(c.format);
        } else {
            ASSERT_TRUE(made) << name(c.format);
            // The accepted format is passed on unchanged as the tone map's colour target.
            EXPECT_EQ((*made)->tone_map->desc().fragment->targets.at(0).format, c.format);
        }
    }
}

// Compares each pipeline's descriptor with a row of the table, then checks what the pipelines must
// share: group order, shader modules and the layout of the cube instance.
TEST(ScenePipeline, PipelinesHaveTheirLayoutsStagesAndStates) {
    testsupport::FakeDevice device;
    // The result is dereferenced without a check, so this relies on the format being one that
    // create accepts.
    auto p = std::move(*ScenePipeline::create(device, TextureFormat::Rgba8UnormSrgb));
    struct Case {
        std::shared_ptr<RenderPipeline> pipeline;
        const char* label;
        const char* layout;
        std::size_t groups;
        // Bytes per element for each vertex buffer, in slot order. An empty list means that the
        // pipeline takes no vertex buffers.
        std::vector<std::uint32_t> strides;
        bool fragment;
        bool blend;
        // nullopt stands for a pipeline without a depth attachment; its compare entry is then a
        // filler that the loop never reads.
        std::optional<bool> depth_write;
        CompareFunction compare;
        CullMode cull;
        ColorWrites writes = ColorWrites::All;
    };
    using enum CompareFunction;
    // Opaque geometry writes depth and tests with Less, while blended geometry tests without
    // writing, so that it doesn't hide what is drawn after it. terrain_depth lays down depth with
    // colour writes off. terrain_on_depth then shades the same surface with LessEqual, because
    // Less would reject fragments whose depth equals the stored one. A second stride, as in {32,
    // 48}, is the per-instance buffer of the cubes, and {12} is three floats of position.
    const Case cases[] = {
        {p->opaque_mesh, "quarn-t12-opaque-pipeline", "quarn-t12-opaque-layout", 3, {40}, true, false, true, Less, CullMode::Back},
        {p->opaque_terrain, "quarn-t12-opaque-pipeline", "quarn-t12-opaque-layout", 3, {40}, true, false, true, Less, CullMode::Back},
        {p->opaque_cube, "quarn-t12-opaque-pipeline", "quarn-t12-opaque-layout", 3, {32, 48}, true, false, true, Less, CullMode::Back},
        {p->terrain_depth, "quarn-terrain-depth-pipeline", "quarn-t12-opaque-layout", 3, {40}, true, false, true, Less,
         CullMode::Back, ColorWrites::None},
        {p->terrain_on_depth, "quarn-terrain-on-depth-pipeline", "quarn-t12-opaque-layout", 3, {40}, true, false, false,
         LessEqual, CullMode::Back},
        {p->transparent_cube, "quarn-debug-transparent-cube-pipeline", "quarn-debug-transparent-cube-layout", 3, {32, 48}, true,
         true, false, LessEqual, CullMode::Back},
        {p->water_surface, "quarn-water-surface-pipeline", "quarn-water-surface-layout", 3, {40}, true, true, false, LessEqual,
         CullMode::None},
        {p->water_grid, "quarn-water-grid-pipeline", "quarn-water-grid-layout", 3, {}, true, true, false, LessEqual, CullMode::None},
        {p->shadow_mesh, "quarn-shadow-pipeline", "quarn-shadow-layout", 1, {40}, false, false, true, Less, CullMode::Back},
        {p->shadow_cube, "quarn-shadow-pipeline", "quarn-shadow-layout", 1, {32, 48}, false, false, true, Less, CullMode::Back},
        {p->shadow_positions, "quarn-shadow-pipeline", "quarn-shadow-layout", 1, {12}, false, false, true, Less, CullMode::Back},
        {p->tone_map, "quarn-tone-pipeline", "quarn-tone-layout", 1, {}, true, false, std::nullopt, Less, CullMode::None},
        {p->tone_map_plain, "quarn-tone-plain-pipeline", "quarn-tone-layout", 1, {}, true, false, std::nullopt, Less,
         CullMode::None},
        {p->skybox.pipeline, "quarn-voxel-skybox-pipeline", "quarn-voxel-skybox-pipeline-layout", 1, {}, true, false,
         std::nullopt, Less, CullMode::None},
    };
    for (const auto& c : cases) {
        const RenderPipelineDesc& d = c.pipeline->desc();
        EXPECT_EQ(d.label, c.label);
        EXPECT_EQ(d.layout->desc().label, c.layout) << c.label;
        EXPECT_EQ(d.layout->desc().groups.size(), c.groups) << c.label;
        std::vector<std::uint32_t> strides;
        for (const auto& b : d.vertex.buffers)
            strides.push_back(b.stride);
        EXPECT_EQ(strides, c.strides) << c.label;
        EXPECT_EQ(d.primitive.topology, PrimitiveTopology::TriangleList);
        EXPECT_EQ(d.primitive.front_face, FrontFace::Ccw);
        EXPECT_EQ(d.primitive.cull, c.cull) << c.label;
        // An ASSERT rather than an EXPECT, since the lines below dereference the fragment state
        // and would be undefined without one.
        ASSERT_EQ(d.fragment.has_value(), c.fragment) << c.label;
        if (c.fragment) {
            ASSERT_EQ(d.fragment->targets.size(), 1u);
            EXPECT_EQ(d.fragment->targets[0].blend.has_value(), c.blend) << c.label;
            if (c.blend) {
                EXPECT_EQ(*d.fragment->targets[0].blend, kAlphaBlending);
            }
            EXPECT_EQ(d.fragment->targets[0].write_mask, c.writes) << c.label;
        }
        // Presence is compared first, so that depth_write below is read only where the table gives
        // a value.
        ASSERT_EQ(d.depth_stencil.has_value(), c.depth_write.has_value()) << c.label;
        if (d.depth_stencil) {
            EXPECT_EQ(d.depth_stencil->format, TextureFormat::Depth32Float);
            EXPECT_EQ(d.depth_stencil->depth_write, *c.depth_write) << c.label;
            EXPECT_EQ(d.depth_stencil->compare, c.compare) << c.label;
            // In this table the pipelines without a fragment stage are exactly the shadow ones.
            // terrain_depth writes no colour but does have a fragment stage, so it must stay
            // unbiased: a bias would shift its depth away from the one terrain_on_depth tests
            // against.
            bool shadow = !c.fragment;
            EXPECT_EQ(d.depth_stencil->bias_constant, shadow ? 2 : 0) << c.label;
            EXPECT_EQ(d.depth_stencil->bias_slope_scale, shadow ? 2.0f : 0.0f) << c.label;
        }
    }
    // The surface pipelines read the scene, indirect and sky groups in that order.
    const auto& groups = p->opaque_cube->layout()->desc().groups;
    EXPECT_EQ(groups[0]->label(), "quarn-t12-scene-layout");
    // Compares the layout object itself, not its label: group 1 has to be the very layout that the
    // indirect lighting uses for display.
    EXPECT_EQ(groups[1], p->indirect.display_layout);
    EXPECT_EQ(groups[2]->label(), "quarn-sky-display-layout");
    // Each opaque pipeline has a layout of its own.
    EXPECT_NE(p->opaque_mesh->layout(), p->opaque_terrain->layout());
    // The terrain's depth and its shading on that depth come from one vertex stage, so that each
    // vertex reaches the same depth in both.
    EXPECT_EQ(p->terrain_depth->desc().vertex.shader.module, p->opaque_terrain->desc().vertex.shader.module);
    // Two vertex shaders could round the same position differently, and the LessEqual test would
    // then fail in scattered pixels. Sharing the module rules that out.
    EXPECT_EQ(p->terrain_on_depth->desc().vertex.shader.module, p->opaque_terrain->desc().vertex.shader.module);
    EXPECT_EQ(p->terrain_on_depth->desc().fragment->shader.module, p->opaque_terrain->desc().fragment->shader.module);
    // The cube instance: offset, material, size and rotation at locations 3 to 6.
    const auto& instance = p->opaque_cube->desc().vertex.buffers[1];
    // Buffer 1 advances once per instance, so all vertices of a cube read the same record.
    EXPECT_EQ(instance.step, VertexStepMode::Instance);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
    for (const auto& a : instance.attributes)
        at.emplace_back(a.location, a.offset);
    // The offset takes bytes 0 to 12 and the material 12 to 16; size starts at 16 and rotation at
    // 32, inside the 48-byte instance stride from the table above. A change to the instance struct
    // has to keep these positions, or the shader reads the wrong fields.
    EXPECT_EQ(at, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}, {4, 12}, {5, 16}, {6, 32}}));
}

TEST(ScenePipeline, ResourcesHaveTheirSizesAndUsages) {
    testsupport::FakeDevice device;
    auto p = std::move(*ScenePipeline::create(device, TextureFormat::Bgra8UnormSrgb));
    // The same 880 bytes that write_scene_globals fills in one write; the record and this buffer
    // have to change size together.
    EXPECT_EQ(p->globals->size(), 880u);
    EXPECT_EQ(p->tone_globals->size(), 48u);
    EXPECT_EQ(p->skybox.globals->size(), 176u);
    for (const auto& b : p->shadow_globals) {
        EXPECT_EQ(b->label(), "quarn-shadow-globals");
        // One 4x4 float matrix: 16 * 4 = 64 bytes.
        EXPECT_EQ(b->size(), 64u);
        EXPECT_TRUE(has(b->usage(), BufferUsage::Uniform) && has(b->usage(), BufferUsage::CopyDst));
    }
    using enum TextureUsage;
    struct Case {
        std::shared_ptr<Texture> texture;
        const char* label;
        TextureUsage usage;
    };
    // The usages show how depth may move. The static layers can be rendered and copied from but
    // not copied into, the merged layers can be all three, and the first texture alone carries
    // TextureBinding, so it is the one shaders can sample.
    const Case cases[] = {
        {p->shadow_cascades, "quarn-sun-shadow-cascades", CopySrc | CopyDst | TextureBinding | RenderAttachment},
        {p->shadow_static_cascades, "quarn-sun-shadow-static-cascades", CopySrc | RenderAttachment},
        {p->shadow_merged_cascades, "quarn-sun-shadow-merged-cascades", CopySrc | CopyDst | RenderAttachment},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.texture->label(), c.label);
        EXPECT_EQ(c.texture->width(), 2048u);
        // The three textures agree in size, layer count and format, which a depth copy between
        // them relies on.
        EXPECT_EQ(c.texture->height(), 2048u);
        EXPECT_EQ(c.texture->desc().array_layers, 4u);
        EXPECT_EQ(c.texture->format(), TextureFormat::Depth32Float);
        // Exact equality, so an extra usage flag fails as well as a missing one.
        EXPECT_EQ(c.texture->desc().usage, c.usage) << c.label;
    }
    EXPECT_TRUE(p->shadow_array_view->array());
    EXPECT_EQ(p->shadow_array_view->layer_count(), 4u);
    // One property is checked per set of views: the layer for the sampled cascades, the owning
    // texture for the static ones and the layer count for the merged ones.
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p->shadow_layer_views[i]->base_layer(), i);
        EXPECT_EQ(p->shadow_static_layer_views[i]->texture(), p->shadow_static_cascades);
        EXPECT_EQ(p->shadow_merged_layer_views[i]->layer_count(), 1u);
    }
    const SamplerDesc& compare = p->shadow_compare_sampler->desc();
    EXPECT_EQ(compare.label, "quarn-shadow-compare-sampler");
    // A comparison sampler returns whether the reference depth passes against the stored one, here
    // less than or equal, so a surface at the stored depth counts as lit. Linear filtering then
    // blends the results of neighbouring texels into a softer edge.
    EXPECT_EQ(compare.compare, CompareFunction::LessEqual);
    EXPECT_EQ(compare.mag_filter, FilterMode::Linear);  // the fake filters depth linearly
    EXPECT_EQ(compare.mipmap_filter, FilterMode::Nearest);
    EXPECT_EQ(compare.lod_max_clamp, 32.0f);
    EXPECT_FALSE(p->linear_sampler->desc().compare);
    // The stand-by texture for scenes without live water is one texel, enough to fill binding 4 of
    // the scene group.
    EXPECT_EQ(p->water_none->format(), TextureFormat::R32Float);
    EXPECT_EQ(p->water_none->width(), 1u);
    EXPECT_EQ(p->skybox.bind->label(), "quarn-voxel-skybox-bind");
    EXPECT_EQ(p->disabled_sky.group->label(), "quarn-sky-disabled-bind");
    EXPECT_EQ(p->indirect.trace->label().empty(), false);
    EXPECT_TRUE(p->inputs.point_lights().empty());
    EXPECT_EQ(p->inputs.fog_weather(), 0.0f);
    EXPECT_EQ(p->inputs.fog_range(), (std::array<float, 2>{0, 0}));
    // The scene group binds on the cascades, the comparison sampler and the fallback water texture.
    auto materials = create_materials_buffer(device, {}).value();
    // The entries cover bindings 0 to 4: globals, materials, cascades, comparison sampler and
    // water. The materials buffer was made from an empty list and still has to be bindable.
    EXPECT_NO_THROW(device.create_bind_group({"quarn-t12-scene-bind-group", p->scene_layout,
                                              {whole_buffer(0, p->globals)},
                                              {{2, p->shadow_array_view}, {4, p->water_none_view}},
                                              {{3, p->shadow_compare_sampler}},
                                              {material_texels(1, materials)}}));
}

TEST(ScenePipeline, BuildsOnTheVulkanDevice) {
    // Comes before the device is made, because Vulkan layers are chosen when the instance is
    // created.
    testsupport::request_validation_layers();
    auto gpu = headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    for (TextureFormat format : {TextureFormat::Rgba8UnormSrgb, TextureFormat::Bgra8UnormSrgb}) {
        auto made = ScenePipeline::create(*gpu->device, format);
        ASSERT_TRUE(made) << name(format);
        auto materials = create_materials_buffer(*gpu->device, {}).value();
        auto& p = **made;
        // Repeats the scene group of the fake device test, so that the real driver and its
        // validation see the same five bindings.
        EXPECT_NE(gpu->device->create_bind_group({"quarn-t12-scene-bind-group", p.scene_layout,
                                                  {whole_buffer(0, p.globals)},
                                                  {{2, p.shadow_array_view}, {4, p.water_none_view}},
                                                  {{3, p.shadow_compare_sampler}},
                                                  {material_texels(1, materials)}}),
                  nullptr);
    }
    // Waits first, so that messages raised while the device finishes its work are included in the
    // counts below.
    EXPECT_TRUE(gpu->device->wait());
    EXPECT_EQ(gpu->device->validation_errors(), 0u);
    EXPECT_EQ(gpu->device->validation_warnings(), 0u);
}

// Draws a quad with the shadow pipeline into layer 1, copies a few depth texels back and checks
// caster depth, bias and untouched background.
TEST(ScenePipeline, ShadowPipelineWritesCasterDepthIntoOneCascadeLayer) {
    testsupport::request_validation_layers();
    auto gpu = headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    Device& device = *gpu->device;
    auto p = std::move(*ScenePipeline::create(device, TextureFormat::Rgba8UnormSrgb));
    // The identity light matrix: clip x, y and depth are the world's x, y and z. A counter-clockwise
    // quad at depth 0.25 covers the left half of the layer.
    ShadowGlobals light{};
    light.light_view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Buffer 1 and layer view 1 are used together: the index is the cascade, and one above 0 also
    // shows that the draw reaches the chosen layer and not simply the first.
    device.write_buffer(p->shadow_globals[1], 0, std::as_bytes(std::span(&light, 1)));
    std::vector<SceneVertex> quad(6);
    // Two triangles covering x from -1 to 0 over the full height, which is columns 0 to 1023 of
    // 2048. Both must wind counter-clockwise, since the shadow pipeline culls back faces and a
    // reversed triangle would leave no depth.
    const float corners[6][2] = {{-1, -1}, {0, -1}, {0, 1}, {-1, -1}, {0, 1}, {-1, 1}};
    for (int i = 0; i < 6; ++i)
        quad[i].position = {corners[i][0], corners[i][1], 0.25f};
    auto vertices = device.create_buffer({"quarn-test-caster", sizeof(SceneVertex) * 6, BufferUsage::Vertex | BufferUsage::CopyDst});
    device.write_buffer(vertices, 0, std::as_bytes(std::span(quad)));
    auto group = device.create_bind_group({"quarn-shadow-bind-group", p->shadow_layout, {whole_buffer(0, p->shadow_globals[1])}});
    // Room for two copies of one row at 256 bytes per row. Four depth texels fill just 16 bytes of
    // each row.
    auto readback = device.create_buffer({"quarn-test-readback", 512, BufferUsage::MapRead | BufferUsage::CopyDst});

    auto encoder = device.create_command_encoder("quarn-test-shadow");
    // The pass has no colour attachments, in keeping with a pipeline that has no fragment stage.
    encoder->begin_render_pass({"quarn-game-shadow-pass", {}, DepthAttachment{p->shadow_layer_views[1]}, std::nullopt});
    encoder->set_render_pipeline(p->shadow_mesh);
    encoder->set_bind_group(0, group);
    encoder->set_vertex_buffer(0, vertices);
    encoder->draw(6);
    encoder->end_render_pass();
    // Four texels inside the quad and four outside, on one row.
    encoder->copy_texture_to_buffer({p->shadow_cascades, 1, 100, 1000}, {readback, 0, 256, 1}, 4, 1);
    // A column's centre is at x = 2 * (column + 0.5) / 2048 - 1. Column 100 gives about -0.90,
    // inside the quad, and column 1900 about 0.86, outside it. The second copy starts at byte 256,
    // behind the first row.
    encoder->copy_texture_to_buffer({p->shadow_cascades, 1, 1900, 1000}, {readback, 256, 256, 1}, 4, 1);
    device.submit(std::move(encoder));
    bool mapped = false;
    // The callback writes to a local by reference, so it must have run before this function
    // returns; the wait below sees to that, and the flag is read only after it.
    device.map_async(readback, MapMode::Read, 0, 512, [&](auto r) { mapped = r.has_value(); });
    ASSERT_TRUE(device.wait());
    ASSERT_TRUE(mapped);
    auto range = readback->mapped_range();
    for (int i = 0; i < 4; ++i) {
        float inside = 0, outside = 0;
        // The mapped range is raw bytes, so the floats are copied out instead of read through a
        // cast pointer.
        std::memcpy(&inside, range->data() + 4 * i, 4);
        std::memcpy(&outside, range->data() + 256 + 4 * i, 4);
        // A flat caster gets only the constant bias: two steps of the depth format near 0.25.
        EXPECT_NEAR(inside, 0.25f, 1e-6f) << i;
        // Floats from 0.25 up to 0.5 are 2^-25 apart, so two steps add about 6e-8. That is far
        // inside the 1e-6 tolerance above, and this strict check is what proves that a bias was
        // applied at all.
        EXPECT_GT(inside, 0.25f) << i;
        // No triangle reached these texels, so they still hold the far depth of 1.
        EXPECT_EQ(outside, 1.0f) << i;
    }
    // The mapped range must not be used after this, so the unmap follows the last read.
    readback->unmap();
    EXPECT_EQ(device.validation_errors(), 0u);
    EXPECT_EQ(device.validation_warnings(), 0u);
}

} // namespace
} // namespace quarn_render
