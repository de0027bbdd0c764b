/*
 * Gets terrain and foliage ready to draw. TerrainMeshes::apply takes removed and new chunks
 * through the budget check, the index check and the bounds, then fills pooled buffers and replaces
 * the chunk's entries in the box and mesh maps. FoliageInstances::set sorts instances by chunk
 * into runs with boxes, the form that nearest_visible_runs culls and orders by distance. Both
 * classes hold a revision number that stays as it was when the input is reported or found
 * unchanged.
 */
#include <quarn_render/terrain_inputs.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_render/cube_mesh.hpp>

namespace quarn_render {

using namespace quarn_gpu;

// The comparisons are std::min's and std::max's, so a NaN position keeps the same extremes.
Aabb vertex_bounds(std::span<const SceneVertex> vertices) {
#if defined(__SSE2__)
    // The position and the normal's first float in one load, all three axes in one minimum and
    // one maximum: minps(v, lo) is v < lo ? v : lo, the scalar comparison below lane by lane.
    static_assert(offsetof(SceneVertex, position) + 16 <= sizeof(SceneVertex));
    const auto load = [](const SceneVertex& v) { return _mm_loadu_ps(v.position.data()); };
    // front() needs at least one vertex. apply meets this: a mesh with indices but no vertices is
    // refused by mesh_index_range, and one without indices is dropped before its bounds are taken.
    __m128 lo = load(vertices.front()), hi = lo;
    for (const SceneVertex& v : vertices) {
        const __m128 p = load(v);
        // The new value must be the first operand: minps and maxps return the second when either
        // is NaN, so a NaN coordinate leaves the running extreme alone.
        lo = _mm_min_ps(p, lo);
        hi = _mm_max_ps(p, hi);
    }
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, lo);
    _mm_store_ps(h, hi);
    return {{l[0], l[1], l[2]}, {h[0], h[1], h[2]}};
#else
    float x0 = vertices.front().position[0], y0 = vertices.front().position[1], z0 = vertices.front().position[2];
    float x1 = x0, y1 = y0, z1 = z0;
    for (const SceneVertex& v : vertices) {
        const float x = v.position[0], y = v.position[1], z = v.position[2];
        x0 = x < x0 ? x : x0;
        y0 = y < y0 ? y : y0;
        z0 = z < z0 ? z : z0;
        x1 = x1 < x ? x : x1;
        y1 = y1 < y ? y : y1;
        z1 = z1 < z ? z : z1;
    }
    return {{x0, y0, z0}, {x1, y1, z1}};
#endif
}

namespace {

// Field by field, so a NaN never equals and padding plays no part.
bool same(const CubeInstance& a, const CubeInstance& b) {
    return a.material == b.material && a.offset == b.offset && a.size == b.size && a.spare == b.spare &&
           a.rotation == b.rotation;
}

} // namespace

// The budget is divided rather than the count multiplied, so a huge count cannot wrap past the
// test. With an index budget of 10 bytes, 10 / 4 allows 2 indices, and 3 are refused with 12 and
// 10 in the error. A mesh over both budgets reports only its vertices.
std::optional<RenderError> mesh_budget(std::uint64_t vertex_count, std::uint64_t index_count,
                                       std::uint64_t vertex_budget, std::uint64_t index_budget) {
    if (vertex_count > vertex_budget / sizeof(SceneVertex))
        return RenderError{render_error::MeshBudget{vertex_count * sizeof(SceneVertex), vertex_budget}};
    if (index_count > index_budget / 4)
        return RenderError{render_error::MeshBudget{index_count * 4, index_budget}};
    return std::nullopt;
}

// Returns nothing when no index reaches vertex_count, as with an empty list. A count above the
// 32-bit maximum needs no scan, since a 32-bit index cannot reach it. Four vertices with the
// indices 0, 1, 4 give MeshIndex{4, 4}.
std::optional<RenderError> mesh_index_range(std::span<const std::uint32_t> indices, std::uint64_t vertex_count) {
    if (indices.empty() || vertex_count > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // Whether any index reaches the count, four at a time (signed compares of sign-flipped
    // values are unsigned compares); the largest, for the error, only when one does.
    std::size_t i = 0;
    bool out_of_range = vertex_count == 0;
#if defined(__SSE2__)
    // With no vertices the answer is known, and the scan must be skipped: count - 1 below would
    // wrap to 0xFFFFFFFF, a limit that no index exceeds.
    if (out_of_range)
        i = indices.size();
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i last = _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(vertex_count) - 1) ^ 0x80000000u));
    __m128i over = _mm_setzero_si128();
    for (; i + 4 <= indices.size(); i += 4) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(indices.data() + i)), flip);
        // Hits gather in one mask that is tested once after the loop, so the loop has no branch on
        // the data.
        over = _mm_or_si128(over, _mm_cmpgt_epi32(v, last));
    }
    out_of_range = out_of_range || _mm_movemask_epi8(over) != 0;
#endif
    for (; i < indices.size(); ++i)
        out_of_range = out_of_range || indices[i] >= vertex_count;
    if (!out_of_range)
        return std::nullopt;
    std::uint32_t largest = 0;
    for (const std::uint32_t index : indices)
        largest = index > largest ? index : largest;
    return RenderError{render_error::MeshIndex{largest, vertex_count}};
}

// Only creates the two buffers: it writes no contents and leaves the index count for the caller to
// set.
std::expected<GpuMesh, RenderError> upload_buffers(Device& device, std::uint64_t vertex_bytes, std::uint64_t index_bytes) {
    using enum BufferUsage;
    GpuMesh gpu;
    auto vertices = device.try_create_buffer({"quarn-mesh-vertices", vertex_bytes, Vertex | CopyDst});
    if (!vertices)
        return std::unexpected(RenderError{render_error::GpuWork{std::move(vertices.error())}});
    auto indices = device.try_create_buffer({"quarn-mesh-indices", index_bytes, Index | CopyDst});
    if (!indices)
        return std::unexpected(RenderError{render_error::GpuWork{std::move(indices.error())}});
    gpu.vertices = std::move(*vertices);
    gpu.indices = std::move(*indices);
    return gpu;
}

std::optional<RenderError> terrain_mesh_budget(std::uint64_t vertex_count, std::uint64_t index_count) {
    return mesh_budget(vertex_count, index_count, kTerrainVertexBudget, kTerrainIndexBudget);
}

// Removals run before the new meshes, so a key in both lists ends up present. An error returns at
// once: chunks earlier in the batch stay applied, and the refused chunk keeps its old mesh and
// box.
std::expected<void, RenderError> TerrainMeshes::apply(Device& device, std::span<const TerrainChunkMesh> meshes,
                                                      std::span<const ChunkKey> removed,
                                                      std::span<const ChunkKey> shape_unchanged,
                                                      OcclusionCulling* occlusion) {
    m_unchanged.clear();
    m_unchanged.insert(shape_unchanged.begin(), shape_unchanged.end());
    // The revision rises at most once per call, for a removal or for a mesh whose key is not in
    // shape_unchanged. Three meshes that are all listed there, with nothing removed, leave it
    // alone.
    if (!removed.empty())
        ++m_revision;
    else if (!meshes.empty() &&
             (shape_unchanged.empty() ||
              std::any_of(meshes.begin(), meshes.end(), [&](const auto& m) { return !m_unchanged.contains(m.key); })))
        ++m_revision;
    const std::uint64_t r = m_revision;

    for (const ChunkKey& key : removed) {
        if (auto it = m_boxes.find(key); it != m_boxes.end()) {
            m_changes.push_back({r, it->second});
            m_boxes.erase(it);
        }
        if (auto it = m_meshes.find(key); it != m_meshes.end()) {
            give_back(it->second);
            m_meshes.erase(it);
        }
        if (occlusion != nullptr)
            occlusion->invalidate_chunk(key);
    }
    // A batch of new chunks would otherwise rehash both maps several times on the way.
    m_boxes.reserve(m_boxes.size() + meshes.size());
    m_meshes.reserve(m_meshes.size() + meshes.size());
    for (const TerrainChunkMesh& mesh : meshes) {
        if (occlusion != nullptr)
            occlusion->invalidate_chunk(mesh.key);
        // An unchanged shape still gets new buffers and a new box, but leaves no entry in
        // m_changes. A changed one records its old box here and its new box after the upload, both
        // under r, because both extents are affected.
        const bool unchanged = m_unchanged.contains(mesh.key);
        // One look-up per map: the entries found here are replaced in place below.
        const auto old_box = m_boxes.find(mesh.key);
        if (!unchanged && old_box != m_boxes.end())
            m_changes.push_back({r, old_box->second});
        // Both checks come before any buffer is taken, so a refusal has nothing to hand back to
        // the pool.
        if (auto refused = terrain_mesh_budget(mesh.vertices.size(), mesh.indices.size()))
            return std::unexpected(std::move(*refused));
        if (auto refused = mesh_index_range(mesh.indices, mesh.vertices.size()))
            return std::unexpected(std::move(*refused));
        // A mesh without indices means the chunk now draws nothing: its box is erased and its
        // buffers go back to the pool.
        if (mesh.indices.empty()) {
            if (old_box != m_boxes.end())
                m_boxes.erase(old_box);
            if (auto it = m_meshes.find(mesh.key); it != m_meshes.end()) {
                give_back(it->second);
                m_meshes.erase(it);
            }
            continue;
        }
        const std::uint64_t vertex_bytes = std::uint64_t{mesh.vertices.size()} * sizeof(SceneVertex);
        const std::uint64_t index_bytes = std::uint64_t{mesh.indices.size()} * 4;
        const Aabb box = vertex_bounds(mesh.vertices);
        // Taken before the chunk's own buffers go back: the last frame may still be drawing them.
        auto vertices = m_pool.take(device, "quarn-mesh-vertices", BufferUsage::Vertex, vertex_bytes);
        if (!vertices)
            return std::unexpected(std::move(vertices.error()));
        auto indices = m_pool.take(device, "quarn-mesh-indices", BufferUsage::Index, index_bytes);
        if (!indices) {
            m_pool.give_back(std::move(*vertices));
            return std::unexpected(std::move(indices.error()));
        }
        GpuMesh gpu{std::move(*vertices), std::move(*indices), static_cast<std::uint32_t>(mesh.indices.size())};
        device.write_buffer(gpu.vertices, 0, as_bytes(mesh.vertices));
        device.write_buffer(gpu.indices, 0, as_bytes(mesh.indices));
        if (!unchanged)
            m_changes.push_back({r, box});
        // old_box is still valid, as nothing since the look-up has inserted into or erased from
        // m_boxes.
        if (old_box != m_boxes.end())
            old_box->second = box;
        else
            m_boxes.emplace(mesh.key, box);
        // try_emplace leaves gpu untouched when the key exists, so it can still be moved into the
        // entry once the old buffers have gone back.
        if (auto [it, added] = m_meshes.try_emplace(mesh.key, std::move(gpu)); !added) {
            give_back(it->second);
            it->second = std::move(gpu);
        }
    }
    return {};
}

// Leaves the mesh with moved-from buffers, so the caller must erase or overwrite the entry next.
void TerrainMeshes::give_back(GpuMesh& mesh) {
    m_pool.give_back(std::move(mesh.vertices));
    m_pool.give_back(std::move(mesh.indices));
}

// Replaces out with the runs whose boxes meet the frustum, sorted through order, which is scratch
// space that callers can reuse between calls. runs must not view out, because out is cleared
// before the runs are copied.
void nearest_visible_runs(std::span<const FoliageRun> runs, const Frustum& frustum, const Vec3& eye,
                          std::vector<FoliageRun>& out, std::vector<std::pair<float, std::uint32_t>>& order) {
    QUARN_EXPECT(runs.size() <= UINT32_MAX, "run counts fit 32 bits");
    order.clear();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Aabb& box = runs[i].box;
        if (!frustum.intersects_box(box.min, box.max))
            continue;
        float d2 = 0;
        for (int a = 0; a < 3; ++a) {
            // The gap between the eye and the box on one axis, 0 when the eye is within it. For a
            // box from 2 to 4 and an eye at 7 this is max(-5, 3, 0) = 3, which adds 9. Squares
            // keep the order of the distances without a root.
            const float d = std::max({box.min[a] - eye[a], eye[a] - box.max[a], 0.0f});
            d2 += d * d;
        }
        order.emplace_back(d2, static_cast<std::uint32_t>(i));
    }
    sort_nearest_first(order);
    out.clear();
    for (const auto& [distance, index] : order)
        out.push_back(runs[index]);
}

// Chunks are 16 units wide in x and z, and height plays no part. floor keeps negative offsets
// apart from chunk 0: -0.5 gives -0.03125 and so chunk -1, while 31 gives 1.9375 and so chunk 1.
std::array<std::int64_t, 2> foliage_chunk(const Vec3& offset) {
    using quarn_core::saturating_cast;
    return {saturating_cast<std::int64_t>(std::floor(double{offset[0] * 0.0625f})),
            saturating_cast<std::int64_t>(std::floor(double{offset[2] * 0.0625f}))};
}

// The stable sort keeps the input order within a chunk, so the same input gives the same list and
// the comparison below finds it equal. After a swap m_sorted holds the former list, whose storage
// the next call reuses.
void FoliageInstances::set(std::span<const CubeInstance> instances) {
    m_sorted.assign(instances.begin(), instances.end());
    std::stable_sort(m_sorted.begin(), m_sorted.end(), [](const CubeInstance& a, const CubeInstance& b) {
        return foliage_chunk(a.offset) < foliage_chunk(b.offset);
    });
    // The sizes are compared first because this form of std::equal reads as many elements from
    // m_list as m_sorted has.
    const bool changed = m_sorted.size() != m_list.size() ||
                         !std::equal(m_sorted.begin(), m_sorted.end(), m_list.begin(), same);
    if (changed) {
        ++m_revision;
        m_list.swap(m_sorted);
    }
    // The runs follow the stored list, which now equals the sorted copy.
    m_runs.clear();
    for (std::size_t i = 0; i < m_list.size(); ++i) {
        const CubeInstance& c = m_list[i];
        // Half the cuboid's diagonal, so the box holds it at any rotation about its offset. A size
        // of 1, 2, 2 has a diagonal of 3 and gives r = 1.5.
        const float r = 0.5f * std::sqrt(c.size[0] * c.size[0] + c.size[1] * c.size[1] + c.size[2] * c.size[2]);
        const Aabb box{{c.offset[0] - r, c.offset[1] - r, c.offset[2] - r}, {c.offset[0] + r, c.offset[1] + r, c.offset[2] + r}};
        // Sorting has put equal chunks side by side, so comparing with the previous instance is
        // enough. i > 0 also ensures that m_runs has a last run to extend.
        if (i > 0 && foliage_chunk(m_list[i - 1].offset) == foliage_chunk(c.offset)) {
            FoliageRun& run = m_runs.back();
            for (int a = 0; a < 3; ++a) {
                run.box.min[a] = std::min(run.box.min[a], box.min[a]);
                run.box.max[a] = std::max(run.box.max[a], box.max[a]);
            }
            ++run.count;
        } else {
            m_runs.push_back({box, static_cast<std::uint32_t>(i), 1});
        }
    }
}

} // namespace quarn_render
