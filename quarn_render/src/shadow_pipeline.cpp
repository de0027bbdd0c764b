/*
 * Builds the pipelines that draw shadow casters into a depth target. create_shadow_shaders and
 * create_shadow_layout make the inputs of build_shadow_pipeline, which picks the vertex stage and
 * buffers by the kind of caster and gives all kinds the same culling and depth state.
 */
#include <quarn_render/shadow_pipeline.hpp>

#include <algorithm>
#include <initializer_list>

#include <quarn_core/expect.hpp>
#include <quarn_render/shaders/kShadowVsCube.hpp>
#include <quarn_render/shaders/kShadowVsMain.hpp>
#include <quarn_render/vertex_layouts.hpp>

namespace quarn_render {

using namespace quarn_gpu;

namespace {

// The depth stages read fewer attributes than the scene layouts carry; Vulkan fetches (and its
// validation reports) every declared one, so the shadow pipelines keep only what they read.
VertexBufferLayout read_only(VertexBufferLayout layout, std::initializer_list<std::uint32_t> locations) {
    // Only attributes go; the rest of the layout stays, so the buffers filled for the scene can be
    // bound here unchanged.
    std::erase_if(layout.attributes, [&](const VertexAttribute& a) {
        return std::find(locations.begin(), locations.end(), a.location) == locations.end();
    });
    return layout;
}

} // namespace

ShaderSet create_shadow_shaders(Device& device) {
    return create_shader_set(device, "quarn-t12-shadow",
                             {{"vs_main", shaders::kShadowVsMain}, {"vs_cube", shaders::kShadowVsCube}});
}

std::shared_ptr<BindGroupLayout> create_shadow_layout(Device& device) {
    return device.create_bind_group_layout({"quarn-t12-shadow-layout", {{0, ShaderStage::Vertex, BindingType::Uniform}}});
}

std::shared_ptr<RenderPipeline> build_shadow_pipeline(Device& device, const ShaderSet& shaders,
                                                      const std::shared_ptr<BindGroupLayout>& layout, ShadowCaster caster) {
    auto pipeline_layout = device.create_pipeline_layout({"quarn-shadow-layout", {layout}});
    QUARN_EXPECT(pipeline_layout.has_value(), "the shadow layout fits the baseline limits");
    RenderPipelineDesc desc;
    desc.label = "quarn-shadow-pipeline";
    desc.layout = *pipeline_layout;
    if (caster == ShadowCaster::Mesh) {
        desc.vertex.shader = shaders.stage("vs_main");
        desc.vertex.buffers = {read_only(mesh_vertex_layout(), {0})};
    } else if (caster == ShadowCaster::Positions) {
        desc.vertex.shader = shaders.stage("vs_main");
        // Tightly packed positions: three 4-byte floats make the stride of 12. They sit at
        // location 0, the one attribute kept for full meshes, so vs_main serves both.
        desc.vertex.buffers = {VertexBufferLayout{12, VertexStepMode::Vertex, {{VertexFormat::Float32x3, 0, 0}}}};
    } else {
        desc.vertex.shader = shaders.stage("vs_cube");
        // Two buffers in slot order, the cube's own vertices first and the instances second. They
        // share one set of locations, so 0 and 3, 5, 6 must stay distinct.
        desc.vertex.buffers = {read_only(unit_cube_vertex_layout(), {0}), read_only(cube_instance_layout(), {3, 5, 6})};
    }
    desc.primitive.cull = CullMode::Back;
    desc.depth_stencil = DepthStencilState{TextureFormat::Depth32Float, true, CompareFunction::Less, 2, 2.0f, 0.0f};
    return device.create_render_pipeline(desc);
}

} // namespace quarn_render
