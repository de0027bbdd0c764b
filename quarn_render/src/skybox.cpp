/*
 * Sets up and feeds the GPU state for drawing a sky from one uniform buffer. create_pipeline turns
 * a shader set into a bind group layout and two pipelines; create_resources needs that layout to
 * bind the buffer, so it must run second. After that, write_globals can refill the buffer for each
 * new camera or lighting state.
 */
#include <quarn_render/skybox.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_render/scene_globals.hpp>
#include <quarn_render/shaders/kSkyboxFragment.hpp>
#include <quarn_render/shaders/kSkyboxVertex.hpp>

namespace quarn_render {

using namespace quarn_gpu;

ShaderSet create_skybox_shaders(Device& device) {
    return create_shader_set(device, "quarn-voxel-skybox",
                             {{"vs_main", shaders::kSkyboxVertex}, {"fs_main", shaders::kSkyboxFragment}});
}

Skybox Skybox::create_pipeline(Device& device, const ShaderSet& shaders) {
    Skybox s;
    s.layout = device.create_bind_group_layout(
        {"quarn-voxel-skybox-layout", {{0, ShaderStage::Vertex | ShaderStage::Fragment, BindingType::Uniform}}});
    auto pipeline_layout = device.create_pipeline_layout({"quarn-voxel-skybox-pipeline-layout", {s.layout}});
    QUARN_EXPECT(pipeline_layout.has_value(), "the skybox layout fits the baseline limits");
    RenderPipelineDesc desc;
    desc.label = "quarn-voxel-skybox-pipeline";
    desc.layout = *pipeline_layout;
    desc.vertex.shader = shaders.stage("vs_main");
    desc.fragment = FragmentState{shaders.stage("fs_main"), {{.format = TextureFormat::Rgba16Float}}};
    s.pipeline = device.create_render_pipeline(desc);
    desc.label = "quarn-voxel-skybox-behind-pipeline";
    // Set only after the first pipeline is made, so that one has no depth state, while this one
    // keeps the same layout, shaders and colour target. LessEqual lets a fragment through on a
    // depth tie, where Less would reject it.
    desc.depth_stencil = DepthStencilState{TextureFormat::Depth32Float, false, CompareFunction::LessEqual};
    s.behind = device.create_render_pipeline(desc);
    return s;
}

std::expected<void, AllocationError> Skybox::create_resources(Device& device) {
    auto made = device.try_create_buffer(
        {"quarn-voxel-skybox-globals", sizeof(SkyboxGlobals), BufferUsage::Uniform | BufferUsage::CopyDst});
    // On failure the error is returned before globals and bind are assigned, so both keep their
    // earlier values.
    if (!made)
        return std::unexpected(std::move(made.error()));
    globals = std::move(*made);
    bind = device.create_bind_group({"quarn-voxel-skybox-bind", layout, {whole_buffer(0, globals)}});
    return {};
}

const std::shared_ptr<BindGroup>& Skybox::write_globals(Device& device, const SceneCamera& camera,
                                                        const SceneLighting& lighting) const {
    SkyboxGlobals record = build_skybox_globals(camera, lighting);
    device.write_buffer(globals, 0, std::as_bytes(std::span(&record, 1)));
    return bind;
}

} // namespace quarn_render
