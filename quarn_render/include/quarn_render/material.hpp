#pragma once
// The renderer's material table: one record per material id (0 is air), looked up by the shaders.
//
// GPU form (32 bytes per entry, little-endian): 0: base_color r, g, b, alpha |
//   16: params roughness, metallic, emissive strength, colour jitter

#include <array>
#include <span>
#include <type_traits>
#include <vector>

#include <quarn_voxel/material_table.hpp>

namespace quarn_render {

struct Material {
    std::array<float, 3> albedo{};  ///< linear base colour
    float roughness = 0;
    float metallic = 0;
    float emissive = 0;  ///< the surface emits albedo × emissive
    float alpha = 1;
    float jitter = 0;  ///< strength of the per-voxel colour variation

    friend bool operator==(const Material&, const Material&) = default;
};
static_assert(sizeof(Material) == 32);

/// Every id the palette does not define: the marker magenta the shader also uses past the table.
inline constexpr Material kFallbackMaterial{{0.8f, 0.1f, 0.8f}, 0.8f, 0, 0, 1, 0};
/// What an empty table uploads.
inline constexpr Material kDefaultMaterial{{0.5f, 0.5f, 0.5f}, 0.8f, 0, 0, 1, 0};

struct GpuMaterial {
    std::array<float, 4> base_color{};
    std::array<float, 4> params{};

    friend bool operator==(const GpuMaterial&, const GpuMaterial&) = default;
};
static_assert(sizeof(GpuMaterial) == 32);
static_assert(std::is_trivially_copyable_v<GpuMaterial>);

/// The GPU records, with roughness in [0.04, 1], metallic in [0, 1], emissive ≥ 0 and jitter in
/// [0, 0.5]; an empty list gives the one default material.
std::vector<GpuMaterial> to_gpu_materials(std::span<const Material> materials);

/// The table indexed by id, 1 + the largest palette id long; ids the palette lacks get the
/// fallback. The emission becomes a strength along the base colour.
std::vector<Material> materials_from_palette(std::span<const quarn_voxel::MaterialDef> palette);

} // namespace quarn_render
