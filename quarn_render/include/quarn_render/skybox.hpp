#pragma once
// The voxel skybox's layout, pipeline and globals buffer, drawn as one full-screen triangle into the
// HDR image before the opaque pass.

#include <expected>
#include <memory>

#include <quarn_gpu/device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/shader_set.hpp>

namespace quarn_render {

struct Skybox {
    std::shared_ptr<quarn_gpu::BindGroupLayout> layout;      ///< "quarn-voxel-skybox-layout"
    std::shared_ptr<quarn_gpu::RenderPipeline> pipeline;     ///< "quarn-voxel-skybox-pipeline"
    /// "quarn-voxel-skybox-behind-pipeline": the same sky at the far plane, depth tested
    /// less-or-equal without writes, so that drawn after the scene it shades only where the sky shows.
    std::shared_ptr<quarn_gpu::RenderPipeline> behind;
    std::shared_ptr<quarn_gpu::Buffer> globals;              ///< "quarn-voxel-skybox-globals", 176 bytes
    std::shared_ptr<quarn_gpu::BindGroup> bind;              ///< "quarn-voxel-skybox-bind"

    /// The layout (one uniform, vertex and fragment) and the pipelines ("quarn-voxel-skybox-pipeline-layout",
    /// 3 vertices, no buffers, HDR target without blending; no depth, and behind the scene's depth).
    static Skybox create_pipeline(quarn_gpu::Device& device, const ShaderSet& shaders);
    /// The globals buffer and the bind group over it. Errors: the device cannot back the buffer.
    std::expected<void, quarn_gpu::AllocationError> create_resources(quarn_gpu::Device& device);

    /// Writes the 176-byte record for the camera and lighting; returns the bind group to draw with.
    const std::shared_ptr<quarn_gpu::BindGroup>& write_globals(quarn_gpu::Device& device, const SceneCamera& camera,
                                                                const SceneLighting& lighting) const;
};

/// "quarn-voxel-skybox": vs_main, fs_main.
ShaderSet create_skybox_shaders(quarn_gpu::Device& device);

} // namespace quarn_render
