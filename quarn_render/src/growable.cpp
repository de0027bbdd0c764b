/*
 * Manages GPU buffers for data whose size changes between uploads. CubeInstanceBuffer and
 * GrowableMesh keep their buffers and replace one with a larger one when the data outgrows it,
 * without copying the old contents, so a write has to follow. MeshBufferPool instead recycles
 * whole buffers, filed by usage and rounded size. A refused allocation comes back as a GpuWork
 * error.
 */
#include <quarn_render/growable.hpp>

#include <algorithm>
#include <bit>

#include <quarn_core/expect.hpp>

namespace quarn_render {

using namespace quarn_gpu;

std::expected<void, RenderError> CubeInstanceBuffer::upload(Device& device, std::span<const CubeInstance> instances) {
    if (auto grown = reserve(device, instances.size()); !grown)
        return grown;
    write(device, instances);
    return {};
}

// Growth discards the old contents, so the caller must write afterwards. A count of 0 allocates
// nothing and just sets m_count to 0.
std::expected<void, RenderError> CubeInstanceBuffer::reserve(Device& device, std::uint64_t count) {
    QUARN_EXPECT(count <= UINT32_MAX, "instance counts fit 32 bits");
    if (count != 0 && (!m_buffer || m_capacity < count)) {
        // Half again as much room avoids a reallocation on every small increase: 1000 instances
        // reserve 1500, while 100 would give 150 and is raised to 256.
        const std::uint64_t capacity = std::max<std::uint64_t>(count + count / 2, 256);
        auto made = device.try_create_buffer(
            {"quarn-cube-instances", capacity * sizeof(CubeInstance), BufferUsage::Vertex | BufferUsage::CopyDst});
        if (!made)
            return std::unexpected(RenderError{render_error::GpuWork{std::move(made.error())}});
        // The old buffer is released here; a submission still using it keeps it alive.
        m_buffer = std::move(*made);
        m_capacity = capacity;
    }
    // Reached only once the buffer is large enough, so a refusal leaves the old buffer, capacity
    // and count together.
    m_count = static_cast<std::uint32_t>(count);
    return {};
}

void CubeInstanceBuffer::write(Device& device, std::span<const CubeInstance> instances) const {
    // Checked against the capacity, not m_count, and m_count is left alone; reserve has to set it.
    QUARN_EXPECT(instances.size() <= m_capacity, "writes fit the buffer");
    if (!instances.empty())
        device.write_buffer(m_buffer, 0, std::as_bytes(instances));
}

// Starts with 4-byte buffers so that both pointers are non-null before the first upload.
// Capacities here count bytes, whereas CubeInstanceBuffer counts instances.
std::expected<GrowableMesh, RenderError> GrowableMesh::create(Device& device) {
    GrowableMesh mesh;
    auto vertices = device.try_create_buffer({"quarn-body-mesh-vertices", 4, BufferUsage::Vertex | BufferUsage::CopyDst});
    if (!vertices)
        return std::unexpected(RenderError{render_error::GpuWork{std::move(vertices.error())}});
    auto indices = device.try_create_buffer({"quarn-body-mesh-indices", 4, BufferUsage::Index | BufferUsage::CopyDst});
    if (!indices)
        return std::unexpected(RenderError{render_error::GpuWork{std::move(indices.error())}});
    mesh.m_vertices = std::move(*vertices);
    mesh.m_indices = std::move(*indices);
    mesh.m_vertex_capacity = 4;
    mesh.m_index_capacity = 4;
    return mesh;
}

std::expected<void, RenderError> GrowableMesh::upload(Device& device, std::span<const SceneVertex> vertices,
                                                      std::span<const std::uint32_t> indices) {
    QUARN_EXPECT(indices.size() <= UINT32_MAX, "index counts fit 32 bits");
    // A refused buffer keeps the slot as it was.
    const auto grow = [&](std::shared_ptr<Buffer>& buffer, std::uint64_t& capacity, std::uint64_t bytes,
                          const char* label, BufferUsage usage) -> std::expected<void, RenderError> {
        if (capacity >= bytes)
            return {};
        // Sizes round up to a power of two: 5000 bytes allocate 8192, so a later 8000 fits without
        // a new buffer.
        auto made = device.try_create_buffer({label, std::bit_ceil(bytes), usage | BufferUsage::CopyDst});
        if (!made)
            return std::unexpected(RenderError{render_error::GpuWork{std::move(made.error())}});
        buffer = std::move(*made);
        capacity = std::bit_ceil(bytes);
        return {};
    };
    if (auto grown = grow(m_vertices, m_vertex_capacity, vertices.size_bytes(), "quarn-body-mesh-vertices",
                          BufferUsage::Vertex);
        !grown)
        return grown;
    if (auto grown = grow(m_indices, m_index_capacity, indices.size_bytes(), "quarn-body-mesh-indices", BufferUsage::Index);
        !grown)
        return grown;
    if (!vertices.empty())
        device.write_buffer(m_vertices, 0, std::as_bytes(vertices));
    if (!indices.empty())
        device.write_buffer(m_indices, 0, std::as_bytes(indices));
    m_index_count = static_cast<std::uint32_t>(indices.size());
    return {};
}

// Rounds up so that nearby sizes share a class and can reuse each other's buffers. For 700 bytes,
// power is 512 and step 128; the excess of 188 rounds up to two steps, giving 768. An exact power
// such as 1024 stays as it is. Above 256 bytes the padding is less than a quarter of the request.
std::uint64_t MeshBufferPool::size_class(std::uint64_t bytes) {
    constexpr std::uint64_t kSmallest = 256;
    if (bytes <= kSmallest)
        return kSmallest;
    // Quarter steps between powers of two.
    const std::uint64_t power = std::bit_floor(bytes);
    const std::uint64_t step = power / 4;
    return power + (bytes - power + step - 1) / step * step;
}

// Returns a buffer that may be larger than asked for. A recycled one still holds its old contents
// and ignores the label passed here.
std::expected<std::shared_ptr<Buffer>, RenderError> MeshBufferPool::take(Device& device, const char* label,
                                                                         BufferUsage usage, std::uint64_t bytes) {
    // CopyDst is added before the lookup because usage is part of the key, and give_back files a
    // buffer under its full usage.
    usage = usage | BufferUsage::CopyDst;
    const std::uint64_t size = size_class(bytes);
    if (auto it = m_kept.find({static_cast<std::uint32_t>(usage), size}); it != m_kept.end()) {
        auto& kept = it->second;
        // Only this pool holding it means no submission can still read it.
        for (std::size_t i = kept.size(); i-- > 0;)
            if (kept[i].use_count() == 1) {
                std::shared_ptr<Buffer> buffer = std::move(kept[i]);
                // The last entry fills the gap, so nothing shifts. If i is the last entry, this
                // assigns an already emptied pointer to itself before it is popped.
                kept[i] = std::move(kept.back());
                kept.pop_back();
                m_kept_bytes -= size;
                return buffer;
            }
    }
    auto made = device.try_create_buffer({label, size, usage});
    if (!made)
        return std::unexpected(RenderError{render_error::GpuWork{std::move(made.error())}});
    return std::move(*made);
}

// The buffer may still be in use by the GPU when it arrives, since take checks the reference count
// before reusing it. One that would push the total past kKeptBytes is not kept, and the pool's
// reference simply ends.
void MeshBufferPool::give_back(std::shared_ptr<Buffer> buffer) {
    if (!buffer || m_kept_bytes + buffer->size() > kKeptBytes)
        return;
    m_kept_bytes += buffer->size();
    // std::move is only a cast here, so the key is read from the buffer before push_back takes it
    // over.
    m_kept[{static_cast<std::uint32_t>(buffer->usage()), buffer->size()}].push_back(std::move(buffer));
}

} // namespace quarn_render
