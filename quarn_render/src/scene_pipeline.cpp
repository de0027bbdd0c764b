/*
 * Builds the render pipelines and the fixed GPU resources that drawing a scene needs: shaders and
 * layouts first, then pipelines, then buffers, shadow textures, views and samplers. The order
 * matters, since the surface pipelines read the shader set and the group layouts out of the
 * half-filled object. Surface variants are described by a small table entry and pass through one
 * builder, which derives blending, culling and depth state. A refused allocation returns its error
 * at once, and the partly built object is released with its owner.
 */
#include <quarn_render/scene_pipeline.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_render/diagnostics.hpp>
#include <quarn_render/shaders/kDepthOnlyFragment.hpp>
#include <quarn_render/shaders/kOpaqueFsMain.hpp>
#include <quarn_render/shaders/kOpaqueVsCube.hpp>
#include <quarn_render/shaders/kOpaqueVsMain.hpp>
#include <quarn_render/shaders/kOpaqueVsTerrain.hpp>
#include <quarn_render/shaders/kWaterFsWater.hpp>
#include <quarn_render/shaders/kWaterFsWaterGrid.hpp>
#include <quarn_render/shaders/kWaterVsWater.hpp>
#include <quarn_render/shadow_pipeline.hpp>
#include <quarn_render/tone_map.hpp>
#include <quarn_render/vertex_layouts.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

std::string OutputFormatError::message() const {
    return fmt::format("the tone map needs an sRGB output format, got {}", name(format));
}

namespace {

// Format of the colour target shared by the surface pipelines; it has to match the attachment of
// the pass they are drawn in.
constexpr TextureFormat kHdr = TextureFormat::Rgba16Float;
// Used for the surface pipelines' depth state, the shadow cascade textures and the comparison
// sampler, so a change here reaches all three.
constexpr TextureFormat kDepth = TextureFormat::Depth32Float;

// Selects the vertex buffers: Mesh has one, Cube has a unit cube plus an instance buffer, and None
// has no buffers, so its vertex shader must get positions by other means.
enum class Geometry { Mesh, Cube, None };

enum class SurfaceDepth {
    Opaque,     ///< written, tested less
    OnDepth,    ///< tested less-or-equal against depth drawn before, not written
    DepthOnly,  ///< written, tested less, no colour written
};

// Describes one surface variant. The alpha flag wins over the depth field: a blended surface does
// not write depth even though depth defaults to Opaque.
struct SurfacePipeline {
    const char* label;
    const char* layout_label;
    const char* vertex_entry;
    Geometry geometry;
    const char* fragment_entry;
    bool alpha;  ///< alpha blending, depth tested less-or-equal without writes
    CullMode cull;
    SurfaceDepth depth = SurfaceDepth::Opaque;
};

// Opaque, transparent and water surfaces: scene, indirect and sky groups, the HDR target. Each
// pipeline gets a fresh layout of its own label.
std::shared_ptr<RenderPipeline> build_surface_pipeline(Device& device, const ScenePipeline& p, const SurfacePipeline& s) {
    // The position in this list is the group number in the shaders: 0 scene, 1 indirect, 2 sky.
    // All surface pipelines use this order, and reordering it would break the bindings of each
    // one.
    auto layout = device.create_pipeline_layout(
        {s.layout_label, {p.scene_layout, p.indirect.display_layout, p.light.sky_display_layout}});
    QUARN_EXPECT(layout.has_value(), "the scene layouts fit the baseline limits");
    RenderPipelineDesc desc;
    desc.label = s.label;
    desc.layout = *layout;
    desc.vertex.shader = p.opaque_shaders.stage(s.vertex_entry);
    if (s.geometry == Geometry::Mesh)
        desc.vertex.buffers = {mesh_vertex_layout()};
    else if (s.geometry == Geometry::Cube)
        desc.vertex.buffers = {unit_cube_vertex_layout(), cube_instance_layout()};
    ColorTargetState target{.format = kHdr};
    if (s.alpha)
        target.blend = kAlphaBlending;
    // The HDR target stays declared with its writes masked, so a depth-only pipeline still fits a
    // pass that has a colour attachment.
    if (s.depth == SurfaceDepth::DepthOnly)
        target.write_mask = ColorWrites::None;
    desc.fragment = FragmentState{p.opaque_shaders.stage(s.fragment_entry), {target}};
    desc.primitive.cull = s.cull;
    // Blended and on-depth surfaces share one depth rule: less-or-equal, without writes. Equality
    // has to pass, because geometry drawn again at the depth it already laid down would fail a
    // strict less test everywhere.
    const bool tested_only = s.alpha || s.depth == SurfaceDepth::OnDepth;
    desc.depth_stencil =
        DepthStencilState{kDepth, !tested_only, tested_only ? CompareFunction::LessEqual : CompareFunction::Less};
    return device.create_render_pipeline(desc);
}

// Fixes what the solid surfaces have in common: the fs_main fragment stage, no blending, back
// faces culled, and depth written. Only the vertex stage and its buffers vary.
std::shared_ptr<RenderPipeline> build_opaque_pipeline(Device& device, const ScenePipeline& p, const char* vertex_entry,
                                                      Geometry geometry) {
    return build_surface_pipeline(device, p,
                                  {"quarn-t12-opaque-pipeline", "quarn-t12-opaque-layout", vertex_entry, geometry,
                                   "fs_main", false, CullMode::Back});
}

// One square depth texture with a layer per cascade. Allocation can be refused, so the error is
// passed up rather than asserted.
std::expected<std::shared_ptr<Texture>, AllocationError> cascade_array(Device& device, const char* label,
                                                                       TextureUsage usage) {
    constexpr auto side = static_cast<std::uint32_t>(kShadowMapSize);
    return device.try_create_texture({label, side, side, kShadowCascades, kDepth, usage});
}

} // namespace

// Group 0 of the surface pipelines. The uniform block and the texture at binding 4 are visible to
// both stages; the light buffer, shadow array and comparison sampler reach the fragment stage
// alone. Binding 4 is declared unfilterable, so shaders must load its texels directly instead of
// sampling with a filtering sampler.
std::shared_ptr<BindGroupLayout> create_scene_layout(Device& device) {
    using enum ShaderStage;
    return device.create_bind_group_layout(
        {"quarn-t12-scene-layout",
         {{0, Vertex | Fragment, BindingType::Uniform},
          texel_buffer_entry(1, Fragment, TextureSampleType::Float),
          texture_entry(2, Fragment, TextureSampleType::Depth, TextureViewDimension::D2Array),
          sampler_entry(3, Fragment, SamplerBindingType::Comparison),
          texture_entry(4, Vertex | Fragment, TextureSampleType::UnfilterableFloat)}});
}

std::expected<std::unique_ptr<ScenePipeline>, RenderError> ScenePipeline::create(Device& device,
                                                                               TextureFormat output_format) {
    // Checked before GPU objects are made, so a wrong output format costs nothing.
    if (!is_srgb(output_format))
        return std::unexpected(RenderError{render_error::OutputFormat{output_format}});
    // Ownership is taken at once, so each early return below frees whatever has been created by
    // then.
    std::unique_ptr<ScenePipeline> owned(new ScenePipeline(output_format));
    ScenePipeline& p = *owned;

    // The names on the left are the keys that the pipeline descriptions pass to stage(), so
    // renaming one means changing its users as well.
    p.opaque_shaders = create_shader_set(device, "quarn-t12-opaque",
                                         {{"vs_main", shaders::kOpaqueVsMain},
                                          {"vs_terrain", shaders::kOpaqueVsTerrain},
                                          {"vs_cube", shaders::kOpaqueVsCube},
                                          {"fs_main", shaders::kOpaqueFsMain},
                                          {"fs_depth", shaders::kDepthOnlyFragment},
                                          {"vs_water", shaders::kWaterVsWater},
                                          {"fs_water_grid", shaders::kWaterFsWaterGrid},
                                          {"fs_water", shaders::kWaterFsWater}});
    p.shadow_shaders = create_shadow_shaders(device);
    p.tone_shaders = create_tone_map_shaders(device);
    p.skybox_shaders = create_skybox_shaders(device);

    // These come before the pipelines because the builders take them as inputs; the surface
    // builder reads scene_layout straight from p.
    p.scene_layout = create_scene_layout(device);
    p.shadow_layout = create_shadow_layout(device);
    p.tone_layout = create_tone_layout(device);

    // A line is logged ahead of each stage, so if creation stops midway the last line tells which
    // stage was running.
    probe_log(probe_lines::kSceneIndirect);
    p.indirect = IndirectPipeline::create(device);
    p.light = LightPipelines::create(device);
    // Needs the sky layout from the light pipelines made just above, and is the first step here
    // that can fail for lack of memory.
    auto disabled_sky = disabled_sky_binding(device, p.light.sky_display_layout);
    if (!disabled_sky)
        return std::unexpected(gpu_work(std::move(disabled_sky.error())));
    p.disabled_sky = std::move(*disabled_sky);

    probe_log(probe_lines::kSceneOpaque);
    p.opaque_mesh = build_opaque_pipeline(device, p, "vs_main", Geometry::Mesh);
    p.opaque_terrain = build_opaque_pipeline(device, p, "vs_terrain", Geometry::Mesh);
    p.opaque_cube = build_opaque_pipeline(device, p, "vs_cube", Geometry::Cube);
    // This pipeline and the next form a pair: the first lays down terrain depth without colour,
    // the second shades only fragments that are no farther than that depth. Both use vs_terrain,
    // because a different vertex path could round positions differently and make the equal-depth
    // test fail in spots.
    p.terrain_depth = build_surface_pipeline(device, p,
                                             {"quarn-terrain-depth-pipeline", "quarn-t12-opaque-layout", "vs_terrain",
                                              Geometry::Mesh, "fs_depth", false, CullMode::Back, SurfaceDepth::DepthOnly});
    p.terrain_on_depth = build_surface_pipeline(device, p,
                                                {"quarn-terrain-on-depth-pipeline", "quarn-t12-opaque-layout",
                                                 "vs_terrain", Geometry::Mesh, "fs_main", false, CullMode::Back,
                                                 SurfaceDepth::OnDepth});
    // Same shaders and buffers as the opaque cube, but blended and without depth writes, so these
    // cubes do not hide what is drawn after them.
    p.transparent_cube = build_surface_pipeline(device, p,
                                                {"quarn-debug-transparent-cube-pipeline",
                                                 "quarn-debug-transparent-cube-layout", "vs_cube", Geometry::Cube,
                                                 "fs_main", true, CullMode::Back});
    // Neither water pipeline culls, so a surface can be seen from above and below. This one takes
    // mesh vertices, while the grid version binds no vertex buffer.
    p.water_surface = build_surface_pipeline(device, p,
                                             {"quarn-water-surface-pipeline", "quarn-water-surface-layout", "vs_main",
                                              Geometry::Mesh, "fs_water", true, CullMode::None});
    p.water_grid = build_surface_pipeline(device, p,
                                          {"quarn-water-grid-pipeline", "quarn-water-grid-layout", "vs_water",
                                           Geometry::None, "fs_water_grid", true, CullMode::None});

    probe_log(probe_lines::kSceneShadow);
    p.shadow_mesh = build_shadow_pipeline(device, p.shadow_shaders, p.shadow_layout, ShadowCaster::Mesh);
    p.shadow_cube = build_shadow_pipeline(device, p.shadow_shaders, p.shadow_layout, ShadowCaster::Cube);
    p.shadow_positions = build_shadow_pipeline(device, p.shadow_shaders, p.shadow_layout, ShadowCaster::Positions);

    probe_log(probe_lines::kSceneToneMap);
    // Unlike the surface pipelines, the tone maps target the caller's output format, the one
    // checked at the top. The plain variant shares the shaders and layout.
    p.tone_map = create_tone_pipeline(device, p.tone_shaders, p.tone_layout, output_format);
    p.tone_map_plain = create_tone_pipeline(device, p.tone_shaders, p.tone_layout, output_format, ToneVariant::Plain);
    p.skybox = Skybox::create_pipeline(device, p.skybox_shaders);
    probe_log(probe_lines::kSceneDone);

    // CopyDst is what lets the CPU write new contents into these buffers.
    const BufferUsage uniform = BufferUsage::Uniform | BufferUsage::CopyDst;
    BufferMaker make{device, {}};
    // The && stops at the first refusal, so make.refused holds the error of the buffer that
    // failed.
    if (!(make(p.globals, {"quarn-t12-globals", sizeof(Globals), uniform}) &&
          make(p.tone_globals, {"quarn-tone-globals", sizeof(ToneGlobals), uniform})))
        return std::unexpected(gpu_work(std::move(*make.refused)));
    if (auto made = p.skybox.create_resources(device); !made)
        return std::unexpected(gpu_work(std::move(made.error())));
    // Each entry gets its own uniform buffer, so its contents can differ from the others within
    // the same submission.
    for (auto& buffer : p.shadow_globals)
        if (!make(buffer, {"quarn-shadow-globals", sizeof(ShadowGlobals), uniform}))
            return std::unexpected(gpu_work(std::move(*make.refused)));

    struct Cascades {
        // A reference into p, so the loop stores each texture straight into its member.
        std::shared_ptr<Texture>& into;
        const char* label;
        TextureUsage usage;
    };
    // Usages follow how each array is filled and read. Only the first can be bound for sampling.
    // The static one lacks CopyDst, so rendering is the way to fill it, and it can then be copied
    // out. The merged one can be rendered to and copied both ways.
    for (const Cascades& c :
         {Cascades{p.shadow_cascades, "quarn-sun-shadow-cascades",
                   TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::TextureBinding |
                       TextureUsage::RenderAttachment},
          Cascades{p.shadow_static_cascades, "quarn-sun-shadow-static-cascades",
                   TextureUsage::CopySrc | TextureUsage::RenderAttachment},
          Cascades{p.shadow_merged_cascades, "quarn-sun-shadow-merged-cascades",
                   TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::RenderAttachment}}) {
        auto made = cascade_array(device, c.label, c.usage);
        if (!made)
            return std::unexpected(gpu_work(std::move(made.error())));
        c.into = std::move(*made);
    }
    // Rendering needs a view of a single layer, so each of the three arrays gets one per cascade.
    for (std::uint32_t layer = 0; layer < kShadowCascades; ++layer) {
        p.shadow_layer_views[layer] = p.shadow_cascades->create_view({layer, 1});
        p.shadow_merged_layer_views[layer] = p.shadow_merged_cascades->create_view({layer, 1});
        p.shadow_static_layer_views[layer] = p.shadow_static_cascades->create_view({layer, 1});
    }
    // Spans all layers in one view, the shape that the depth array at binding 2 of the scene
    // layout expects.
    p.shadow_array_view = p.shadow_cascades->create_view({0, kShadowCascades, true});
    p.shadow_compare_sampler = device.create_sampler(shadow_compare_sampler_desc(device, kDepth));
    p.linear_sampler = device.create_sampler(linear_sampler_desc());
    // A single-texel texture with TextureBinding as its only usage: it can be bound and read, but
    // not uploaded to or rendered into.
    auto water_none =
        device.try_create_texture({"quarn-water-none", 1, 1, 1, TextureFormat::R32Float, TextureUsage::TextureBinding});
    if (!water_none)
        return std::unexpected(gpu_work(std::move(water_none.error())));
    p.water_none = std::move(*water_none);
    p.water_none_view = p.water_none->create_view();
    // Reached only when everything above was created, so a caller does not receive a partly filled
    // pipeline.
    return owned;
}

} // namespace quarn_render
