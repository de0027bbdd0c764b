#pragma once
// The tone map's layout, pipeline and bind group: the last pass of a frame, from the linear HDR
// image into the sRGB output target.

#include <cstdint>
#include <memory>

#include <quarn_gpu/device.hpp>
#include <quarn_render/scene_globals.hpp>
#include <quarn_render/shader_set.hpp>

namespace quarn_render {

/// "quarn-t12-tone-map": vs_main, fs_main, and fs_plain without the edge blur and frost.
ShaderSet create_tone_map_shaders(quarn_gpu::Device& device);

/// "quarn-t12-tone-layout": 0 the HDR image (2D, filterable float), 1 a filtering sampler, 2 the
/// uniform ToneGlobals; all fragment-visible.
std::shared_ptr<quarn_gpu::BindGroupLayout> create_tone_layout(quarn_gpu::Device& device);

/// The whole grade, or the one without edge blur and frost (the same pixels where both are zero).
enum class ToneVariant : std::uint8_t { Full, Plain };

/// The variant's tone pipeline ("quarn-tone-pipeline", "quarn-tone-plain-pipeline") on the layout
/// "quarn-tone-layout": 3 vertices, no buffers, no depth, writing `output` without blending.
std::shared_ptr<quarn_gpu::RenderPipeline> create_tone_pipeline(quarn_gpu::Device& device, const ShaderSet& shaders,
                                                                const std::shared_ptr<quarn_gpu::BindGroupLayout>& layout,
                                                                quarn_gpu::TextureFormat output,
                                                                ToneVariant variant = ToneVariant::Full);

/// The variant that draws `tone`: plain while it has no edge blur and no frost.
ToneVariant tone_variant(const ToneGlobals& tone);

/// "quarn-tone-bind-group" over the HDR view, the linear sampler and the tone globals buffer.
std::shared_ptr<quarn_gpu::BindGroup> create_tone_bind_group(quarn_gpu::Device& device,
                                                             const std::shared_ptr<quarn_gpu::BindGroupLayout>& layout,
                                                             const std::shared_ptr<quarn_gpu::TextureView>& hdr,
                                                             const std::shared_ptr<quarn_gpu::Sampler>& linear_sampler,
                                                             const std::shared_ptr<quarn_gpu::Buffer>& globals);

/// "quarn-linear-sampler": clamp to edge, linear magnification and minification, nearest mips,
/// LOD 0..32.
quarn_gpu::SamplerDesc linear_sampler_desc();

/// "quarn-shadow-compare-sampler": the linear sampler comparing less-or-equal. Where the device
/// cannot filter `depth` linearly the comparison filters nearest, since a linear comparison of
/// such a format is invalid there.
quarn_gpu::SamplerDesc shadow_compare_sampler_desc(const quarn_gpu::Device& device, quarn_gpu::TextureFormat depth);

} // namespace quarn_render
