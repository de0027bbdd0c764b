/*
 * Creates the GPU buffer of materials and rewrites it in place when the list changes.
 */
#include <quarn_render/materials_buffer.hpp>

#include <quarn_core/log.hpp>

namespace quarn_render {

using namespace quarn_gpu;

std::expected<std::shared_ptr<Buffer>, AllocationError> create_materials_buffer(Device& device,
                                                                                std::span<const Material> materials) {
    auto records = to_gpu_materials(materials);
    auto buffer = device.try_create_buffer(
        {"quarn-materials", records.size() * sizeof(GpuMaterial), BufferUsage::Storage | BufferUsage::TexelBuffer | BufferUsage::CopyDst});
    // On failure nothing is written and the error passes to the caller.
    if (buffer)
        device.write_buffer(*buffer, 0, as_bytes(records));
    return buffer;
}

// The buffer keeps its size, so a longer list is cut to fit. A shorter list overwrites the front
// and leaves the old records behind it.
void set_materials(Device& device, const std::shared_ptr<Buffer>& buffer, std::span<const Material> materials) {
    auto records = to_gpu_materials(materials);
    std::size_t fits = static_cast<std::size_t>(buffer->size() / sizeof(GpuMaterial));
    if (records.size() > fits) {
        QUARN_LOG_WARN("quarn_render::scene", "material list longer than its buffer; the rest is not uploaded",
                       quarn_core::log::kv("materials", records.size()), quarn_core::log::kv("capacity", fits));
        records.resize(fits);
    }
    // Empty only when the buffer cannot hold even one record, since to_gpu_materials returns at
    // least one.
    if (!records.empty())
        device.write_buffer(buffer, 0, as_bytes(records));
}

} // namespace quarn_render
