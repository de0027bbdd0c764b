#pragma once
// The scene renderer's terrain and foliage inputs: the chunk meshes with their boxes and the
// terrain revision and changes that drive the static shadow layers, and the foliage list sorted by
// 16 m chunk with its runs and revision.

#include <array>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/growable.hpp>
#include <quarn_render/matrix.hpp>
#include <quarn_render/occlusion.hpp>
#include <quarn_render/render_error.hpp>
#include <quarn_render/scene_vertex.hpp>

namespace quarn_render {

/// Budgets of one terrain chunk mesh.
inline constexpr std::uint64_t kTerrainVertexBudget = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t kTerrainIndexBudget = 67'108'864;    // 64 MiB

/// The MeshBudget error of a mesh of these counts, if its vertex or index bytes exceed their budget.
std::optional<RenderError> mesh_budget(std::uint64_t vertex_count, std::uint64_t index_count,
                                       std::uint64_t vertex_budget, std::uint64_t index_budget);
/// The MeshBudget error of a terrain chunk mesh of these counts, if it exceeds a budget.
std::optional<RenderError> terrain_mesh_budget(std::uint64_t vertex_count, std::uint64_t index_count);
/// The MeshIndex error of an index list that names a vertex past `vertex_count`, if it does: the
/// device reads vertex buffers without bounds checks.
std::optional<RenderError> mesh_index_range(std::span<const std::uint32_t> indices, std::uint64_t vertex_count);

struct TerrainChunkMesh {
    ChunkKey key{};
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
};

/// A mesh on the GPU: buffers that hold at least its contents (a terrain chunk's come from the
/// pool's size classes), and the indices to draw.
struct GpuMesh {
    std::shared_ptr<quarn_gpu::Buffer> vertices;  ///< "quarn-mesh-vertices"
    std::shared_ptr<quarn_gpu::Buffer> indices;   ///< "quarn-mesh-indices"
    std::uint32_t index_count = 0;
};

/// A mesh on the GPU as readers outside its owner see it: buffers to look at, never to write or bind.
struct GpuMeshView {
    std::shared_ptr<const quarn_gpu::Buffer> vertices;
    std::shared_ptr<const quarn_gpu::Buffer> indices;
    std::uint32_t index_count = 0;
};

/// A read-only view of meshes by key: what a const owner hands out, so that holding it cannot
/// write the buffers the owner draws from. Valid while the owner's meshes stay unchanged.
class GpuMeshMapView {
public:
    using Map = std::unordered_map<ChunkKey, GpuMesh, ChunkKeyHash>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<ChunkKey, GpuMeshView>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;

        iterator() = default;
        explicit iterator(Map::const_iterator at) : m_at(at) {}
        value_type operator*() const { return {m_at->first, view_of(m_at->second)}; }
        iterator& operator++() {
            ++m_at;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++m_at;
            return before;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        Map::const_iterator m_at;
    };

    explicit GpuMeshMapView(const Map& meshes) : m_meshes(&meshes) {}

    static GpuMeshView view_of(const GpuMesh& mesh) { return {mesh.vertices, mesh.indices, mesh.index_count}; }

    iterator begin() const { return iterator(m_meshes->begin()); }
    iterator end() const { return iterator(m_meshes->end()); }
    std::size_t size() const { return m_meshes->size(); }
    bool empty() const { return m_meshes->empty(); }
    bool contains(const ChunkKey& key) const { return m_meshes->contains(key); }
    /// The mesh of `key`, which must be there (std::out_of_range otherwise, as the map's at).
    GpuMeshView at(const ChunkKey& key) const { return view_of(m_meshes->at(key)); }

private:
    const Map* m_meshes;
};

/// The vertex and index buffers of one mesh ("quarn-mesh-vertices", "quarn-mesh-indices"), not yet
/// written. Errors: GpuWork when the device cannot hold them.
std::expected<GpuMesh, RenderError> upload_buffers(quarn_gpu::Device& device, std::uint64_t vertex_bytes,
                                                   std::uint64_t index_bytes);

struct Aabb {
    Vec3 min{};
    Vec3 max{};
    friend bool operator==(const Aabb&, const Aabb&) = default;
};

/// The box of the vertex positions (at least one vertex).
Aabb vertex_bounds(std::span<const SceneVertex> vertices);

/// A region whose terrain shadow casters changed at a terrain revision.
struct TerrainChange {
    std::uint64_t revision = 0;
    Aabb box;
    friend bool operator==(const TerrainChange&, const TerrainChange&) = default;
};

class TerrainMeshes {
public:
    /// One batch of the client's terrain rebuild: removals, then the meshes in order. Keys listed as
    /// shape-unchanged record no change and, when only they are re-meshed, leave the revision alone.
    /// Errors: MeshBudget for a mesh past a budget, MeshIndex for an index past its vertices; the
    /// batch stops there with the revision raised, the removals done and the earlier meshes applied.
    /// Buffers of replaced and removed chunks go back to the pool for later meshes.
    std::expected<void, RenderError> apply(quarn_gpu::Device& device, std::span<const TerrainChunkMesh> meshes,
                                           std::span<const ChunkKey> removed,
                                           std::span<const ChunkKey> shape_unchanged, OcclusionCulling* occlusion);

    const std::unordered_map<ChunkKey, GpuMesh, ChunkKeyHash>& meshes() const { return m_meshes; }
    const std::unordered_map<ChunkKey, Aabb, ChunkKeyHash>& boxes() const { return m_boxes; }
    std::uint64_t revision() const { return m_revision; }
    const MeshBufferPool& pool() const { return m_pool; }
    std::vector<TerrainChange>& changes() { return m_changes; }
    const std::vector<TerrainChange>& changes() const { return m_changes; }

private:
    std::unordered_map<ChunkKey, GpuMesh, ChunkKeyHash> m_meshes;
    std::unordered_map<ChunkKey, Aabb, ChunkKeyHash> m_boxes;
    std::uint64_t m_revision = 0;
    std::vector<TerrainChange> m_changes;
    std::unordered_set<ChunkKey, ChunkKeyHash> m_unchanged;  ///< reused per batch
    MeshBufferPool m_pool;

    void give_back(GpuMesh& mesh);
};

/// Consecutive foliage instances of one 16 m chunk and the union of their bounding spheres' boxes.
struct FoliageRun {
    Aabb box;
    std::uint32_t first_instance = 0;
    std::uint32_t count = 0;
    friend bool operator==(const FoliageRun&, const FoliageRun&) = default;
};

/// The 16 m chunk (x, z) of a position, each floor(v / 16) saturated to i64 (NaN gives 0).
std::array<std::int64_t, 2> foliage_chunk(const Vec3& offset);

/// The runs whose box meets the frustum, the box nearest the eye first (equal distances in list
/// order), into `out`; `order` is scratch. Drawn so, a depth-writing pass shades fewer hidden leaves.
void nearest_visible_runs(std::span<const FoliageRun> runs, const Frustum& frustum, const Vec3& eye,
                          std::vector<FoliageRun>& out, std::vector<std::pair<float, std::uint32_t>>& order);

class FoliageInstances {
public:
    /// Sorts a copy stably by chunk, raises the revision when it differs from the stored list and
    /// rebuilds the runs. The sorted list is what the caller uploads.
    void set(std::span<const CubeInstance> instances);

    std::span<const CubeInstance> list() const { return m_list; }
    std::span<const FoliageRun> runs() const { return m_runs; }
    std::uint64_t revision() const { return m_revision; }

private:
    std::vector<CubeInstance> m_list;
    std::vector<CubeInstance> m_sorted;
    std::vector<FoliageRun> m_runs;
    std::uint64_t m_revision = 0;
};

} // namespace quarn_render
