#pragma once
// The materials storage buffer "quarn-materials" that the shaders index by material id.

#include <memory>
#include <span>

#include <quarn_gpu/device.hpp>
#include <quarn_render/material.hpp>

namespace quarn_render {

/// The buffer initialised with the GPU form of the list (the default material when it is empty).
std::shared_ptr<quarn_gpu::Buffer> create_materials_buffer(quarn_gpu::Device& device, std::span<const Material> materials);

/// Writes the GPU form of the list at offset 0; entries past the list keep their values. A list
/// longer than the buffer writes only the records that fit and logs a warning.
void set_materials(quarn_gpu::Device& device, const std::shared_ptr<quarn_gpu::Buffer>& buffer,
                   std::span<const Material> materials);

} // namespace quarn_render
