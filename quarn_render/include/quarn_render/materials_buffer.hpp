#pragma once
// The materials buffer "quarn-materials" that the shaders index by material id: compute passes
// read it as storage, shading as a texel buffer of two RGBA32F texels per record.

#include <expected>
#include <memory>
#include <span>

#include <quarn_gpu/device.hpp>
#include <quarn_render/material.hpp>

namespace quarn_render {

/// The buffer initialised with the GPU form of the list (the default material when it is empty).
/// Errors: the device cannot back it.
std::expected<std::shared_ptr<quarn_gpu::Buffer>, quarn_gpu::AllocationError>
create_materials_buffer(quarn_gpu::Device& device, std::span<const Material> materials);

/// The whole buffer at a shading group's texel-buffer binding.
inline quarn_gpu::TexelBufferBinding material_texels(std::uint32_t binding, std::shared_ptr<quarn_gpu::Buffer> buffer) {
    return quarn_gpu::whole_texel_buffer(binding, std::move(buffer), quarn_gpu::TextureFormat::Rgba32Float);
}

/// Writes the GPU form of the list at offset 0; entries past the list keep their values. A list
/// longer than the buffer writes only the records that fit and logs a warning.
void set_materials(quarn_gpu::Device& device, const std::shared_ptr<quarn_gpu::Buffer>& buffer,
                   std::span<const Material> materials);

} // namespace quarn_render
