#pragma once
// GPU buffers that grow and never shrink: cube instance lists and body or water meshes; and the
// pool that keeps the buffers of replaced terrain meshes for the next ones.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/render_error.hpp>
#include <quarn_render/scene_vertex.hpp>

namespace quarn_render {

/// One list of unit-cube instances, "quarn-cube-instances".
class CubeInstanceBuffer {
public:
    /// Records the count; with instances, grows to max(count × 1.5, 256) instances when needed and
    /// writes them at offset 0. An empty list keeps the old buffer and draws nothing. Errors: the
    /// device refused the larger buffer (GpuWork); the list is then as it was.
    std::expected<void, RenderError> upload(quarn_gpu::Device& device, std::span<const CubeInstance> instances);
    /// Records the count and grows as upload does, without writing: the list's instances arrive
    /// later through write.
    std::expected<void, RenderError> reserve(quarn_gpu::Device& device, std::uint64_t count);
    /// Writes at most the capacity's instances at offset 0; the recorded count stays.
    void write(quarn_gpu::Device& device, std::span<const CubeInstance> instances) const;

    const std::shared_ptr<quarn_gpu::Buffer>& buffer() const { return m_buffer; }
    std::uint64_t capacity() const { return m_capacity; }
    std::uint32_t count() const { return m_count; }

private:
    std::shared_ptr<quarn_gpu::Buffer> m_buffer;
    std::uint64_t m_capacity = 0;
    std::uint32_t m_count = 0;
};

/// What a cube instance list holds, to read: its figures, without a handle on its GPU buffer.
class CubeInstanceFigures {
public:
    explicit CubeInstanceFigures(const CubeInstanceBuffer& list) : m_capacity(list.capacity()), m_count(list.count()) {}
    std::uint64_t capacity() const { return m_capacity; }
    std::uint32_t count() const { return m_count; }

private:
    std::uint64_t m_capacity = 0;
    std::uint32_t m_count = 0;
};

/// One mesh slot: "quarn-body-mesh-vertices" and "quarn-body-mesh-indices" (u32), each grown to a
/// power of two of bytes.
class GrowableMesh {
public:
    /// A slot with 4-byte buffers and nothing to draw. Errors: GpuWork when the device cannot
    /// back them.
    static std::expected<GrowableMesh, RenderError> create(quarn_gpu::Device& device);

    /// Grows each buffer to a power of two of bytes when needed, then writes both. Errors: GpuWork
    /// when the device cannot hold a grown buffer; the slot keeps its old buffers and contents then.
    std::expected<void, RenderError> upload(quarn_gpu::Device& device, std::span<const SceneVertex> vertices,
                                            std::span<const std::uint32_t> indices);

    const std::shared_ptr<quarn_gpu::Buffer>& vertex_buffer() const { return m_vertices; }
    const std::shared_ptr<quarn_gpu::Buffer>& index_buffer() const { return m_indices; }
    std::uint64_t vertex_capacity() const { return m_vertex_capacity; }
    std::uint64_t index_capacity() const { return m_index_capacity; }
    std::uint32_t index_count() const { return m_index_count; }

private:
    std::shared_ptr<quarn_gpu::Buffer> m_vertices;
    std::shared_ptr<quarn_gpu::Buffer> m_indices;
    std::uint64_t m_vertex_capacity = 0;
    std::uint64_t m_index_capacity = 0;
    std::uint32_t m_index_count = 0;
};

/// Vertex and index buffers given back by replaced or removed meshes, kept by usage and size class
/// for the next mesh that fits. A rebuild then writes into memory the device already holds instead
/// of allocating, clearing and faulting in new buffers for every chunk.
class MeshBufferPool {
public:
    /// The pool keeps at most this many bytes; buffers given back past it are dropped.
    static constexpr std::uint64_t kKeptBytes = 64ull << 20;

    /// The size a buffer of `bytes` gets: at least 256 B, else a power of two or 1.25, 1.5 or 1.75
    /// times one, so a class wastes at most a fifth of it.
    static std::uint64_t size_class(std::uint64_t bytes);

    /// A buffer of size_class(bytes) with the usage (CopyDst added): a kept one that nothing else
    /// holds any more (the submissions that drew it have finished), else a new one under `label`.
    /// Errors: GpuWork when the device cannot hold a new one.
    std::expected<std::shared_ptr<quarn_gpu::Buffer>, RenderError>
    take(quarn_gpu::Device& device, const char* label, quarn_gpu::BufferUsage usage, std::uint64_t bytes);
    /// Keeps a buffer made by take() for a later one, while the pool has room.
    void give_back(std::shared_ptr<quarn_gpu::Buffer> buffer);

    std::uint64_t kept_bytes() const { return m_kept_bytes; }

private:
    struct ClassHash {
        std::size_t operator()(const std::pair<std::uint32_t, std::uint64_t>& key) const noexcept {
            return std::hash<std::uint64_t>{}(key.second * 1024 + key.first);
        }
    };
    std::unordered_map<std::pair<std::uint32_t, std::uint64_t>, std::vector<std::shared_ptr<quarn_gpu::Buffer>>,
                       ClassHash>
        m_kept;
    std::uint64_t m_kept_bytes = 0;
};

} // namespace quarn_render
