/*
 * Prepares materials for the shaders: one function builds a table indexed by palette id, the other
 * clamps entries into the GPU layout.
 */
#include <quarn_render/material.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_render {

std::vector<GpuMaterial> to_gpu_materials(std::span<const Material> materials) {
    std::span<const Material> source = materials;
    // An empty list becomes one default record, so the result has at least one element.
    if (source.empty())
        source = std::span<const Material>(&kDefaultMaterial, 1);
    std::vector<GpuMaterial> out;
    out.reserve(source.size());
    for (const Material& m : source) {
        // fmax/fmin keep a NaN input from reaching the shader as NaN.
        out.push_back(GpuMaterial{
            {m.albedo[0], m.albedo[1], m.albedo[2], m.alpha},
            {std::fmin(std::fmax(m.roughness, 0.04f), 1.0f), std::fmin(std::fmax(m.metallic, 0.0f), 1.0f),
             std::fmax(m.emissive, 0.0f), std::fmin(std::fmax(m.jitter, 0.0f), 0.5f)}});
    }
    return out;
}

std::vector<Material> materials_from_palette(std::span<const quarn_voxel::MaterialDef> palette) {
    // The table spans the highest id plus one: ids 2 and 5 give six entries, and the gaps keep the
    // fallback.
    std::size_t count = 1;
    for (const auto& def : palette)
        count = std::max<std::size_t>(count, std::size_t{def.id} + 1);
    std::vector<Material> table(count, kFallbackMaterial);
    for (const auto& def : palette) {
        const auto& a = def.albedo;
        const auto& e = def.emissive;
        float ee = e.r * e.r + e.g * e.g + e.b * e.b;
        float aa = a.r * a.r + a.g * a.g + a.b * a.b;
        std::array<float, 3> base{a.r, a.g, a.b};
        float strength = 0;
        if (!(ee <= 0.0f)) {
            // A near-black albedo cannot carry the glow, so the emissive hue becomes the base: {4,
            // 2, 0} gives {1, 0.5, 0} at strength 4.
            if (aa <= 1e-12f) {
                float m = std::max({e.r, e.g, e.b, 0.0f});
                base = {e.r / m, e.g / m, e.b / m};
                strength = m;
            } else {
                // Least-squares fit of the emissive colour to a multiple of the albedo: albedo
                // {0.5, 0.5, 0} with emissive {1, 2, 0} gives 1.5 / 0.5 = 3.
                strength = (e.r * a.r + e.g * a.g + e.b * a.b) / aa;
            }
        }
        // With a repeated id the last definition wins.
        table[def.id] = Material{base, def.roughness, def.metalness, strength, 1.0f, 0.0f};
    }
    return table;
}

} // namespace quarn_render
