#pragma once
// Every GPU object the scene passes share: the shader sets, their layouts, the ten render
// pipelines, the scene, shadow, tone and sky uniforms, the three shadow cascade arrays and their
// views, the two samplers, the fallback water texture, the light cache's pipelines and stand-by
// binding, and the values handed over between frames behind their own locks.

#include <array>
#include <expected>
#include <memory>
#include <string>

#include <quarn_gpu/device.hpp>
#include <quarn_render/indirect.hpp>
#include <quarn_render/light_pipelines.hpp>
#include <quarn_render/render_error.hpp>
#include <quarn_render/scene_globals.hpp>
#include <quarn_render/shader_set.hpp>
#include <quarn_render/skybox.hpp>
#include <quarn_render/water_textures.hpp>

namespace quarn_render {

/// Cascades per shadow array.
inline constexpr std::uint32_t kShadowCascades = 4;

/// The output format cannot take the tone map's display encoding.
struct OutputFormatError {
    quarn_gpu::TextureFormat format;
    /// "the tone map needs an sRGB output format, got Bgra8Unorm"
    std::string message() const;
};

/// "quarn-t12-scene-layout": 0 the uniform SceneGlobals (vertex and fragment), 1 the materials
/// (read-only storage), 2 the shadow cascade array (depth), 3 the comparison sampler, 4 the water
/// field (unfilterable float, vertex and fragment).
std::shared_ptr<quarn_gpu::BindGroupLayout> create_scene_layout(quarn_gpu::Device& device);

class ScenePipeline {
public:
    /// Builds everything for a final target of `output_format`, appending the construction's
    /// probe lines. Errors: OutputFormat when the format is not an sRGB one (nothing is built);
    /// GpuWork when the device cannot back a buffer or texture.
    static std::expected<std::unique_ptr<ScenePipeline>, RenderError> create(quarn_gpu::Device& device,
                                                                           quarn_gpu::TextureFormat output_format);

    ScenePipeline(const ScenePipeline&) = delete;
    ScenePipeline& operator=(const ScenePipeline&) = delete;

    // Shader sets: "quarn-t12-opaque", "quarn-t12-shadow", "quarn-t12-tone-map", "quarn-voxel-skybox".
    ShaderSet opaque_shaders, shadow_shaders, tone_shaders, skybox_shaders;

    // Bind group layouts ("quarn-t12-scene-layout", "quarn-t12-shadow-layout", "quarn-t12-tone-layout";
    // the skybox layout is the skybox's).
    std::shared_ptr<quarn_gpu::BindGroupLayout> scene_layout, shadow_layout, tone_layout;

    // Pipelines.
    std::shared_ptr<quarn_gpu::RenderPipeline> opaque_mesh, opaque_terrain, opaque_cube;
    // The terrain's depth alone, then its shading where that depth holds: each pixel of the terrain
    // is shaded once, whatever order its triangles come in.
    std::shared_ptr<quarn_gpu::RenderPipeline> terrain_depth, terrain_on_depth;
    std::shared_ptr<quarn_gpu::RenderPipeline> transparent_cube, water_surface, water_grid;
    std::shared_ptr<quarn_gpu::RenderPipeline> shadow_mesh, shadow_cube, shadow_positions;
    std::shared_ptr<quarn_gpu::RenderPipeline> tone_map, tone_map_plain;
    Skybox skybox;  ///< its pipeline, layout, globals buffer and bind group

    IndirectPipeline indirect;
    LightPipelines light;
    DisabledSkyBinding disabled_sky;

    // Uniform buffers ("quarn-t12-globals" 880 bytes, "quarn-tone-globals" 48, "quarn-shadow-globals" 64 each).
    std::shared_ptr<quarn_gpu::Buffer> globals, tone_globals;
    std::array<std::shared_ptr<quarn_gpu::Buffer>, kShadowCascades> shadow_globals;

    // Shadow cascades: the live array the scene samples, the static terrain layers and the merged
    // terrain and foliage layers, with a view of every layer and one of the whole live array.
    std::shared_ptr<quarn_gpu::Texture> shadow_cascades, shadow_static_cascades, shadow_merged_cascades;
    std::shared_ptr<quarn_gpu::TextureView> shadow_array_view;
    std::array<std::shared_ptr<quarn_gpu::TextureView>, kShadowCascades> shadow_layer_views, shadow_static_layer_views,
        shadow_merged_layer_views;

    std::shared_ptr<quarn_gpu::Sampler> shadow_compare_sampler, linear_sampler;

    /// "quarn-water-none": 1 × 1 R32Float, bound at scene binding 4 while no water field is live.
    std::shared_ptr<quarn_gpu::Texture> water_none;
    std::shared_ptr<quarn_gpu::TextureView> water_none_view;

    // The values handed over between frames, each behind its own lock.
    WaterTextures water;
    SceneInputs inputs;

    /// The output format the tone map writes.
    quarn_gpu::TextureFormat output_format() const { return m_output_format; }

private:
    explicit ScenePipeline(quarn_gpu::TextureFormat output) : m_output_format(output) {}
    quarn_gpu::TextureFormat m_output_format;
};

} // namespace quarn_render
