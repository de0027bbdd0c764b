/*
 * Builds the GPU objects of the tone mapping pass and two sampler descriptions. The bind group
 * layout fixes slot 0 for the texture, 1 for the sampler and 2 for the uniform buffer;
 * create_tone_bind_group fills the same three, so the two must change together. tone_variant picks
 * from the globals which of the two pipelines a frame needs.
 */
#include <quarn_render/tone_map.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_render/shaders/kToneMapFragment.hpp>
#include <quarn_render/shaders/kToneMapPlainFragment.hpp>
#include <quarn_render/shaders/kToneMapVertex.hpp>

namespace quarn_render {

using namespace quarn_gpu;

ShaderSet create_tone_map_shaders(Device& device) {
    return create_shader_set(device, "quarn-t12-tone-map",
                             {{"vs_main", shaders::kToneMapVertex},
                              {"fs_main", shaders::kToneMapFragment},
                              {"fs_plain", shaders::kToneMapPlainFragment}});
}

std::shared_ptr<BindGroupLayout> create_tone_layout(Device& device) {
    return device.create_bind_group_layout(
        {"quarn-t12-tone-layout",
         {texture_entry(0, ShaderStage::Fragment, TextureSampleType::Float),
          sampler_entry(1, ShaderStage::Fragment, SamplerBindingType::Filtering),
          {2, ShaderStage::Fragment, BindingType::Uniform}}});
}

// The variants differ only in label and fragment entry point. They share the bind group layout, so
// one bind group serves either pipeline.
std::shared_ptr<RenderPipeline> create_tone_pipeline(Device& device, const ShaderSet& shaders,
                                                     const std::shared_ptr<BindGroupLayout>& layout, TextureFormat output,
                                                     ToneVariant variant) {
    auto pipeline_layout = device.create_pipeline_layout({"quarn-tone-layout", {layout}});
    QUARN_EXPECT(pipeline_layout.has_value(), "the tone map layout fits the baseline limits");
    RenderPipelineDesc desc;
    const bool plain = variant == ToneVariant::Plain;
    desc.label = plain ? "quarn-tone-plain-pipeline" : "quarn-tone-pipeline";
    desc.layout = *pipeline_layout;
    desc.vertex.shader = shaders.stage("vs_main");
    desc.fragment = FragmentState{shaders.stage(plain ? "fs_plain" : "fs_main"), {{.format = output}}};
    return device.create_render_pipeline(desc);
}

// Either value above 0 calls for Full: an edge_blur of 0 with a tint_frost[3] of 0.2 does.
// Negative and NaN values fail both tests and give Plain.
ToneVariant tone_variant(const ToneGlobals& tone) {
    // The shader's own tests for taking the taps and the noise.
    return tone.edge_blur > 0.0f || tone.tint_frost[3] > 0.0f ? ToneVariant::Full : ToneVariant::Plain;
}

std::shared_ptr<BindGroup> create_tone_bind_group(Device& device, const std::shared_ptr<BindGroupLayout>& layout,
                                                  const std::shared_ptr<TextureView>& hdr,
                                                  const std::shared_ptr<Sampler>& linear_sampler,
                                                  const std::shared_ptr<Buffer>& globals) {
    return device.create_bind_group({"quarn-tone-bind-group", layout, {whole_buffer(2, globals)}, {{0, hdr}},
                                     {{1, linear_sampler}}});
}

// Blends texels within a mip level but not between levels.
SamplerDesc linear_sampler_desc() {
    SamplerDesc desc{.label = "quarn-linear-sampler"};
    desc.mag_filter = FilterMode::Linear;
    desc.min_filter = FilterMode::Linear;
    desc.mipmap_filter = FilterMode::Nearest;
    desc.lod_min_clamp = 0.0f;
    desc.lod_max_clamp = 32.0f;
    return desc;
}

// Starts from the linear sampler and adds the comparison, which passes where the reference depth
// is at most the stored one.
SamplerDesc shadow_compare_sampler_desc(const Device& device, TextureFormat depth) {
    SamplerDesc desc = linear_sampler_desc();
    desc.label = "quarn-shadow-compare-sampler";
    desc.compare = CompareFunction::LessEqual;
    // A depth format that cannot be filtered linearly must use Nearest. The mipmap filter already
    // does.
    if (!device.linear_filterable(depth))
        desc.mag_filter = desc.min_filter = FilterMode::Nearest;
    return desc;
}

} // namespace quarn_render
