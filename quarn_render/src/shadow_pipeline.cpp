#include <quarn_render/shadow_pipeline.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_render/shaders/kShadowVsCube.hpp>
#include <quarn_render/shaders/kShadowVsMain.hpp>
#include <quarn_render/vertex_layouts.hpp>

namespace quarn_render {

using namespace quarn_gpu;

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
        desc.vertex.buffers = {mesh_vertex_layout()};
    } else {
        desc.vertex.shader = shaders.stage("vs_cube");
        desc.vertex.buffers = {unit_cube_vertex_layout(), cube_instance_layout()};
    }
    desc.primitive.cull = CullMode::Back;
    desc.depth_stencil = DepthStencilState{TextureFormat::Depth32Float, true, CompareFunction::Less, 2, 2.0f, 0.0f};
    return device.create_render_pipeline(desc);
}

} // namespace quarn_render
