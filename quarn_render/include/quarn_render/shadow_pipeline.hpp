#pragma once
// The depth-only shadow pipelines that draw casters into one cascade layer.

#include <memory>

#include <quarn_gpu/device.hpp>
#include <quarn_render/shader_set.hpp>

namespace quarn_render {

/// "quarn-t12-shadow": vs_main (meshes), vs_cube (unit cube instances); no fragment stage.
ShaderSet create_shadow_shaders(quarn_gpu::Device& device);

/// "quarn-t12-shadow-layout": 0 the uniform ShadowGlobals, vertex-visible.
std::shared_ptr<quarn_gpu::BindGroupLayout> create_shadow_layout(quarn_gpu::Device& device);

/// Mesh: scene vertices; Cube: the unit cube and its instances; Positions: bare 12-byte positions,
/// the terrain's shadow meshes.
enum class ShadowCaster { Mesh, Cube, Positions };

/// "quarn-shadow-pipeline" on a fresh "quarn-shadow-layout": back faces culled, depth written with
/// less, constant bias 2 and slope-scale bias 2.0, no colour target.
std::shared_ptr<quarn_gpu::RenderPipeline> build_shadow_pipeline(quarn_gpu::Device& device, const ShaderSet& shaders,
                                                                 const std::shared_ptr<quarn_gpu::BindGroupLayout>& layout,
                                                                 ShadowCaster caster);

} // namespace quarn_render
