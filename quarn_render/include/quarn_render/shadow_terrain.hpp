#pragma once
// The terrain as the static shadow layers draw it. Depth needs neither materials nor ambient
// occlusion, which split the scene's greedy faces, and back faces write nothing; so each chunk's
// axis-plane faces are merged per plane and facing into the fewest rectangles of positions only,
// grouped by the way they face, and all chunks share one vertex and one index buffer. A cascade
// draws, for each facing that can face the sun, the runs of chunks in its frustum: a handful of
// draws instead of one per chunk, and about a quarter of the triangles.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/matrix.hpp>
#include <quarn_render/render_error.hpp>
#include <quarn_render/terrain_inputs.hpp>

namespace quarn_render {

/// Facing groups: faces in a plane across +x, −x, +y, −y, +z, −z, then every other triangle.
inline constexpr std::size_t kShadowFacingGroups = 7;

struct ShadowChunkMesh {
    std::vector<Vec3> positions;
    std::vector<std::uint32_t> indices;
    /// Group g is indices [group_first[g], group_first[g + 1]).
    std::array<std::uint32_t, kShadowFacingGroups + 1> group_first{};
    Aabb box;
};

/// The depth-only form of one chunk mesh: axis-plane triangles that pair into rectangles are
/// merged per plane and facing into maximal rectangles (their union is the same); triangles that
/// do not pair keep their corners; other triangles are kept as they are; triangles of no area,
/// which draw nothing, are dropped. Every face keeps its winding.
ShadowChunkMesh build_shadow_chunk_mesh(std::span<const SceneVertex> vertices, std::span<const std::uint32_t> indices);

/// Whether a cascade looking along `light_forward` (its view direction, toward the ground) can see
/// the front of facing group `group`: the others are all back faces, culled anyway.
bool facing_group_seen(std::size_t group, const Vec3& light_forward);

/// The view direction of an orthographic light matrix: its depth row, normalised.
Vec3 light_forward(const Mat4& light_view_proj);

/// The shadow meshes of all terrain chunks in the shared buffers "quarn-shadow-terrain-positions"
/// and "quarn-shadow-terrain-indices": the indices facing-major, each facing group a region of
/// the index buffer holding the chunks in (z, y, x) key order when laid out. An upload after a
/// change writes only the changed chunks: a chunk's form goes back into its own slot when it
/// fits, else to the end of the regions; the whole is laid out again when a region is full or a
/// quarter of it is left behind.
///
/// Built in `apply` by default. With `build_off_thread`, a thread of its own ("quarn-shadows")
/// builds them and `collect` takes them in; a chunk whose form is not in yet is `pending`: the
/// buffers draw nothing of it (not its old form either), and the caller draws it from its chunk
/// mesh meanwhile.
class ShadowTerrain {
public:
    struct ZyxLess {
        bool operator()(const ChunkKey& a, const ChunkKey& b) const;
    };

    ShadowTerrain();
    ShadowTerrain(ShadowTerrain&&) noexcept;
    ShadowTerrain& operator=(ShadowTerrain&&) noexcept;
    ~ShadowTerrain();

    /// Removals, then meshes in order (an empty mesh removes its chunk), as the terrain takes them.
    void apply(std::span<const TerrainChunkMesh> meshes, std::span<const ChunkKey> removed);

    /// Starts the builder thread; false when it cannot start (the forms are then built in apply).
    bool build_off_thread();
    /// Takes in the forms the builder finished; whether any came (the buffers then need upload).
    bool collect();
    /// Waits for every form asked for and takes them in.
    void finish_pending();
    /// Keeps the builder from starting new forms while `held` (the frames see chunks pending).
    void hold_builds(bool held);
    /// The chunks whose forms the builder has not handed back yet.
    const std::set<ChunkKey, ZyxLess>& pending() const { return m_pending; }

    /// Writes the buffers after a change, growing them by half again when they are too small.
    /// Errors: GpuWork when the device refuses a buffer; the old buffers stay but no longer match.
    std::expected<void, RenderError> upload(quarn_gpu::Device& device);

    /// One cascade's draws into a pass with the positions pipeline bound: for each facing group the
    /// cascade can see, one draw per run of consecutive chunks whose box passes `frustum`.
    void draw(quarn_gpu::CommandEncoder& encoder, const Mat4& light_view_proj, const Frustum& frustum) const;

    std::size_t chunk_count() const { return m_chunks.size(); }
    /// Whole layouts so far, each writing every chunk (the other uploads write the changed ones).
    std::uint64_t layout_count() const { return m_layouts; }
    const std::shared_ptr<quarn_gpu::Buffer>& positions() const { return m_positions; }
    const std::shared_ptr<quarn_gpu::Buffer>& indices() const { return m_indices; }
    /// Triangles of the shared buffers.
    std::uint64_t triangle_count() const { return m_index_count / 3; }

private:
    class Builder;
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    struct Range {
        std::uint32_t first = 0, count = 0;
    };
    /// A chunk's room in the buffers: `capacity` vertices from `base`, and per group the indices
    /// from `groups[g].first`, of which `groups[g].count` are its form's.
    struct Placed {
        Aabb box;
        bool live = true;  ///< false: left behind, its room unused until the next layout
        std::uint32_t base = 0, capacity = 0;
        std::array<Range, kShadowFacingGroups> groups;
        std::array<std::uint32_t, kShadowFacingGroups> room{};
    };
    struct Chunk {
        std::shared_ptr<const ShadowChunkMesh> mesh;  ///< none while pending
        std::uint64_t ticket = 0;                     ///< which request the pending form answers
        std::uint32_t slot = kNoSlot;                 ///< its entry of m_placed, if any
    };

    void clear_counts(Chunk& chunk);
    void leave_slot(Chunk& chunk);
    bool place_at_end(Chunk& chunk);
    void write_slot(quarn_gpu::Device& device, std::uint32_t slot, const ShadowChunkMesh& mesh);
    std::expected<void, RenderError> lay_out(quarn_gpu::Device& device);

    std::map<ChunkKey, Chunk, ZyxLess> m_chunks;
    std::set<ChunkKey, ZyxLess> m_pending;
    std::unique_ptr<Builder> m_builder;
    std::uint64_t m_next_ticket = 0;
    std::vector<Placed> m_placed;  ///< in buffer order
    std::vector<ChunkKey> m_changed;  ///< chunks whose forms changed since the last upload
    bool m_lay_out = false;  ///< the first chunk finds no room and lays the buffers out
    std::shared_ptr<quarn_gpu::Buffer> m_positions, m_indices;
    std::uint32_t m_vertex_end = 0, m_vertex_room = 0;
    std::array<std::uint32_t, kShadowFacingGroups> m_region_first{}, m_region_end{}, m_region_room{};
    std::uint64_t m_index_count = 0;  ///< of the forms drawn
    std::uint64_t m_left_behind = 0;  ///< vertices and indices in rooms left behind
    std::uint64_t m_layouts = 0;
    // Reused by upload.
    std::vector<Vec3> m_all_positions;
    std::vector<std::uint32_t> m_all_indices;
    mutable std::vector<std::uint8_t> m_inside;  ///< reused by draw: the chunks in the cascade's frustum
};

} // namespace quarn_render
