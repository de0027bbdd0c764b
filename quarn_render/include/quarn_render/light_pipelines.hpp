#pragma once
// The light cache's bind group layouts and compute pipelines, built once with the scene
// pipelines, and the stand-by binding that shading uses when there is no light cache.

#include <expected>
#include <memory>
#include <span>
#include <string>

#include <quarn_gpu/device.hpp>

namespace quarn_render {

struct LightPipelines {
    std::shared_ptr<quarn_gpu::BindGroupLayout> sky_compute_layout;
    std::shared_ptr<quarn_gpu::BindGroupLayout> bounce_compute_layout;
    std::shared_ptr<quarn_gpu::BindGroupLayout> scroll_compute_layout;
    std::shared_ptr<quarn_gpu::BindGroupLayout> emitter_compute_layout;
    std::shared_ptr<quarn_gpu::BindGroupLayout> sky_display_layout;
    std::shared_ptr<quarn_gpu::ComputePipeline> sky_visibility;
    std::shared_ptr<quarn_gpu::ComputePipeline> bounce;
    std::shared_ptr<quarn_gpu::ComputePipeline> bounce_scroll;
    std::shared_ptr<quarn_gpu::ComputePipeline> emitter_gather;
    std::shared_ptr<quarn_gpu::ComputePipeline> emitter_compact;
    std::shared_ptr<quarn_gpu::ComputePipeline> emitter_finish;

    /// The layouts, then the pipelines.
    static LightPipelines create(quarn_gpu::Device& device);
};

/// A module labelled like the pipeline, a layout of that label with `layout` as its one group,
/// and the pipeline.
std::shared_ptr<quarn_gpu::ComputePipeline>
create_light_compute_pipeline(quarn_gpu::Device& device, const std::string& label, std::span<const std::uint32_t> spirv,
                              const std::shared_ptr<quarn_gpu::BindGroupLayout>& layout, const std::string& entry_point);

/// A group of the display layout: the cells' visibility words as one two-word texel per cell, their
/// six bounce words as 32-bit texels, and the display globals.
std::shared_ptr<quarn_gpu::BindGroup> sky_display_group(quarn_gpu::Device& device, std::string label,
                                                        const std::shared_ptr<quarn_gpu::BindGroupLayout>& layout,
                                                        std::shared_ptr<quarn_gpu::Buffer> visibility,
                                                        std::shared_ptr<quarn_gpu::Buffer> globals,
                                                        std::shared_ptr<quarn_gpu::Buffer> radiance);

/// The display group of "no light cache": zero globals (disabled), with its four buffers.
struct DisabledSkyBinding {
    std::shared_ptr<quarn_gpu::BindGroup> group;
    std::shared_ptr<quarn_gpu::Buffer> cells, visibility, radiance, globals;
};
/// Errors: the device cannot back a buffer.
std::expected<DisabledSkyBinding, quarn_gpu::AllocationError>
disabled_sky_binding(quarn_gpu::Device& device, const std::shared_ptr<quarn_gpu::BindGroupLayout>& display_layout);

} // namespace quarn_render
