/*
 * Creates the bind group layouts and compute pipelines that the light cache uses, along with the
 * groups through which fragment shading reads its results. LightPipelines::create makes the
 * layouts first, since each pipeline is built on one of them. The binding numbers chosen here are
 * a contract: the shaders and the bind groups made in LightCache::create must use the same ones.
 * disabled_sky_binding gives a group of the same display layout backed by tiny buffers, so shading
 * can bind something when there is no cache.
 */
#include <quarn_render/light_pipelines.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_render/shaders/kBounceCompute.hpp>
#include <quarn_render/shaders/kEmitterCompactCompute.hpp>
#include <quarn_render/shaders/kEmitterFinishCompute.hpp>
#include <quarn_render/shaders/kEmitterGatherCompute.hpp>
#include <quarn_render/shaders/kScrollCompute.hpp>
#include <quarn_render/shaders/kSkyVisibilityCompute.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

namespace {

// Numbers the bindings by their place in types, so reordering a list renumbers the slots. The
// occupancy texture takes the next free number: 3 after the three sky entries and 6 after the six
// bounce entries, as the light cache's bind groups expect.
std::shared_ptr<BindGroupLayout> layout(Device& device, std::string label, ShaderStage stage,
                                        std::initializer_list<BindingType> types, bool occupancy_bits = false) {
    BindGroupLayoutDesc desc{std::move(label), {}};
    std::uint32_t binding = 0;
    for (BindingType type : types)
        desc.entries.push_back({binding++, stage, type});
    if (occupancy_bits)
        desc.entries.push_back(texture_entry(binding, stage, TextureSampleType::Uint));
    return device.create_bind_group_layout(desc);
}

} // namespace

// Builds a pipeline whose layout has a single bind group, which is why the passes set theirs at
// index 0. The label is shared by the module, the layout and the pipeline.
std::shared_ptr<ComputePipeline> create_light_compute_pipeline(Device& device, const std::string& label,
                                                               std::span<const std::uint32_t> spirv,
                                                               const std::shared_ptr<BindGroupLayout>& group,
                                                               const std::string& entry_point) {
    auto module = device.create_shader_module(label, spirv);
    auto pipeline_layout = device.create_pipeline_layout({label, {group}});
    QUARN_EXPECT(pipeline_layout.has_value(), "light pass layouts fit the baseline limits");
    return device.create_compute_pipeline({label, *pipeline_layout, module, entry_point});
}

LightPipelines LightPipelines::create(Device& device) {
    using enum BindingType;
    LightPipelines p;
    // Occupancy is read, visibility is written and the globals are uniform, followed by the
    // occupancy bits as a texture.
    p.sky_compute_layout = layout(device, "quarn-sky-compute-layout", ShaderStage::Compute, {ReadOnlyStorage, Storage, Uniform},
                                  true);
    // Visibility is read-only here, though the sky pass writes it, so a sweep that renews the sky
    // has to do so before it bounces. Radiance is the one writable entry.
    p.bounce_compute_layout = layout(device, "quarn-bounce-compute-layout", ShaderStage::Compute,
                                     {ReadOnlyStorage, ReadOnlyStorage, ReadOnlyStorage, Storage, Uniform, Uniform}, true);
    // Slot 0 is the side that is read and slot 1 the side that is written. They have to be
    // different buffers, as the light cache ensures by pairing each side with the other.
    p.scroll_compute_layout =
        layout(device, "quarn-scroll-compute-layout", ShaderStage::Compute, {ReadOnlyStorage, Storage, Uniform});
    // The three emitter stages share this layout, so one bind group serves them all within a
    // single pass.
    p.emitter_compute_layout = layout(device, "quarn-emitter-compute-layout", ShaderStage::Compute,
                                      {ReadOnlyStorage, ReadOnlyStorage, Storage, Storage});
    // Uses the fragment stage, and both texel buffers hold unsigned integers, so the formats
    // chosen in sky_display_group have to be Uint ones.
    p.sky_display_layout = device.create_bind_group_layout(
        {"quarn-sky-display-layout",
         {texel_buffer_entry(0, ShaderStage::Fragment, TextureSampleType::Uint),
          {1, ShaderStage::Fragment, Uniform},
          texel_buffer_entry(2, ShaderStage::Fragment, TextureSampleType::Uint)}});
    // SPIR-V modules carry their own entry point name: the GLSL sources all compile to "main".
    p.sky_visibility = create_light_compute_pipeline(device, "quarn-sky-visibility-pipeline",
                                                     shaders::kSkyVisibilityCompute, p.sky_compute_layout, "main");
    p.bounce = create_light_compute_pipeline(device, "quarn-bounce-pipeline", shaders::kBounceCompute,
                                             p.bounce_compute_layout, "main");
    p.bounce_scroll = create_light_compute_pipeline(device, "quarn-bounce-scroll-pipeline", shaders::kScrollCompute,
                                                    p.scroll_compute_layout, "main");
    // The emitter text is compiled once per entry point, each with the grid constants defined.
    p.emitter_gather = create_light_compute_pipeline(device, "quarn-emitter-gather-pipeline",
                                                     shaders::kEmitterGatherCompute, p.emitter_compute_layout, "main");
    p.emitter_compact = create_light_compute_pipeline(device, "quarn-emitter-compact-pipeline",
                                                      shaders::kEmitterCompactCompute, p.emitter_compute_layout, "main");
    p.emitter_finish = create_light_compute_pipeline(device, "quarn-emitter-finish-pipeline",
                                                     shaders::kEmitterFinishCompute, p.emitter_compute_layout, "main");
    return p;
}

// Used for the cache's sides and for the disabled binding alike, which keeps both compatible with
// the display layout. Rg32Uint takes 8 bytes a texel, one per cell of visibility; R32Uint takes 4,
// so the 24 bytes of radiance per cell span six texels.
std::shared_ptr<BindGroup> sky_display_group(Device& device, std::string label,
                                             const std::shared_ptr<BindGroupLayout>& layout,
                                             std::shared_ptr<Buffer> visibility, std::shared_ptr<Buffer> globals,
                                             std::shared_ptr<Buffer> radiance) {
    return device.create_bind_group({std::move(label),
                                     layout,
                                     {whole_buffer(1, std::move(globals))},
                                     {},
                                     {},
                                     {whole_texel_buffer(0, std::move(visibility), TextureFormat::Rg32Uint),
                                      whole_texel_buffer(2, std::move(radiance), TextureFormat::R32Uint)}});
}

// Makes the stand-by display group, or returns the refusal if one of the four buffers can't be
// had. The result holds the buffers along with the group.
std::expected<DisabledSkyBinding, AllocationError>
disabled_sky_binding(Device& device, const std::shared_ptr<BindGroupLayout>& display_layout) {
    DisabledSkyBinding b;
    BufferMaker make{device, {}};
    // Sixteen bytes hold two Rg32Uint or four R32Uint texels, enough for a valid view without a
    // real grid. None of the buffers has CopyDst, as nothing is uploaded to them, and cells stays
    // outside the display group.
    if (!(make(b.cells, {"quarn-sky-disabled-cells", 16, BufferUsage::Storage}) &&
          make(b.visibility, {"quarn-sky-disabled-visibility", 16, BufferUsage::Storage | BufferUsage::TexelBuffer}) &&
          make(b.radiance, {"quarn-sky-disabled-radiance", 16, BufferUsage::Storage | BufferUsage::TexelBuffer}) &&
          make(b.globals, {"quarn-sky-disabled-globals", 48, BufferUsage::Uniform})))
        return make.refusal();
    b.group = sky_display_group(device, "quarn-sky-disabled-bind", display_layout, b.visibility, b.globals, b.radiance);
    return b;
}

} // namespace quarn_render
