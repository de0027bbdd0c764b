#pragma once
// The window's ground snow: which stored snow chunks near the viewer to mesh, each snow column
// checked against the client's own terrain, footprints collected, the work ordered nearest first
// within a time budget, and meshes and removals handed to the renderer.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_replica/snow_stream.hpp>
#include <quarn_render/scene_vertex.hpp>
#include <quarn_render/snow_mesh.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window {

using SnowFootprintMark = quarn_render::snow_mesh::SnowFootprintMark;

inline constexpr std::size_t kSnowChunkColumns = 256;
inline constexpr std::size_t kSnowMaxChunksPerPass = 8192;

/// What a chunk's mesh is built from.
struct SnowChunkInput {
    std::vector<SnowFootprintMark> marks;
    /// Masked columns whose terrain no longer carries snow.
    std::uint64_t rejected_columns = 0;
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
    std::uint64_t terrain_stamp = 0;
    /// Snow depth per column (index local z × 16 + local x) in 1/65536 m; 0 = none.
    std::array<std::uint16_t, kSnowChunkColumns> levels{};
    /// Masked columns whose terrain is not available on the client.
    std::uint64_t unresolved_columns = 0;
};

struct SnowCoverEntry {
    quarn_replica::SnowChunkKey key;
    bool built = false;
    std::uint64_t built_hash = 0;
    SnowChunkInput input;
    std::uint64_t triangles = 0;
    std::uint64_t footprint_quads = 0;
    std::uint64_t last_seen = 0;
    /// Horizontal distance from the viewer to the chunk (m).
    float distance = 0.0f;
    /// Built with detail.
    bool near = false;
    /// The renderer holds a mesh for this key.
    bool has_mesh = false;

    // Bookkeeping that spares unchanged passes the work: the neighbourhood hash as last computed
    // (recomputed only when the entry or a neighbour changed), the pass of the last change, and
    // the snow columns and deepest level of the input.
    std::uint64_t current_hash = 0;
    std::uint64_t changed_pass = 0;
    std::uint64_t affected_pass = 0;
    std::uint32_t snow_columns = 0;
    std::uint16_t deepest = 0;
};

struct SnowCoverStats {
    std::uint64_t chunks_accepted = 0;
    std::uint64_t entries_with_mesh = 0;
    std::uint64_t near_entries_with_mesh = 0;
    std::uint64_t snow_columns = 0;
    std::uint64_t near_footprint_marks = 0;
    std::uint64_t footprint_quads = 0;
    std::uint64_t unresolved_columns = 0;
    std::uint64_t rejected_columns = 0;
    std::uint64_t triangles = 0;
    std::uint64_t waiting = 0;
    std::uint64_t built = 0;
    float min_distance = 0.0f;
    float build_ms = 0.0f;
    std::uint16_t deepest_mm = 0;
};

struct SnowChunkMesh {
    quarn_replica::SnowChunkKey key;
    quarn_render::SceneMesh mesh;
};

/// Built meshes with their keys, and the keys whose meshes the renderer must drop.
struct SnowMeshUpdate {
    std::vector<SnowChunkMesh> meshes;
    std::vector<quarn_replica::SnowChunkKey> removed;
};

/// What lies beside a chunk's column for the mesher.
struct SnowNeighbour {
    enum class Kind : std::uint8_t { Snow, Open, Closed };
    Kind kind = Kind::Closed;
    std::uint16_t depth = 0; ///< Snow only
    bool near = false;       ///< Snow only
    friend bool operator==(const SnowNeighbour&, const SnowNeighbour&) = default;
};

/// A value that changes when the terrain under the chunk (its ground cell's brick and the one
/// above) changes.
std::uint64_t snow_terrain_stamp(const quarn_voxel::Volume& volume, const quarn_replica::SnowChunkKey& key);

class SnowCover {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// The input of one chunk checked against the terrain; columns whose terrain is unavailable
    /// keep the snow of `previous` (the entry's last levels) if any.
    static SnowChunkInput prepare_chunk(const quarn_protocol::SnowSurfaceFrame& frame, std::uint64_t terrain_stamp,
                                        const quarn_voxel::Volume& volume,
                                        const std::array<std::uint16_t, kSnowChunkColumns>* previous);

    /// One pass over the stored chunks (in key order): entries follow the viewer, changed ones
    /// are rebuilt nearest first until `budget` is spent (at least one per pass).
    SnowMeshUpdate update(std::span<const quarn_replica::SharedSnowFrame> chunks, const quarn_voxel::Volume& terrain,
                          const std::array<float, 3>& viewer, Duration budget);

    /// The snow, open air or closed ground beside a column, for the mesher.
    SnowNeighbour neighbour_at(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t z,
                               std::int32_t level) const;

    /// The keys of every entry the renderer holds a mesh for.
    std::vector<quarn_replica::SnowChunkKey> mesh_keys() const;

    /// The build radius (m); the render bridge sets it to the view distance clamped to 16..96.
    void set_radius(float radius) { m_radius = radius; }
    float radius() const { return m_radius; }
    std::uint64_t pass() const { return m_pass; }
    const SnowCoverStats& stats() const { return m_stats; }
    const std::unordered_map<quarn_replica::SnowChunkKey, SnowCoverEntry, quarn_render::snow_mesh::SnowChunkKeyHash>& entries() const {
        return m_entries;
    }

private:
    std::uint64_t neighbourhood_hash(const SnowCoverEntry& entry) const;

    std::unordered_map<quarn_replica::SnowChunkKey, SnowCoverEntry, quarn_render::snow_mesh::SnowChunkKeyHash> m_entries;
    std::uint64_t m_pass = 0;
    float m_radius = 72.0f;
    SnowCoverStats m_stats{};
};

} // namespace quarn_client::window
