#pragma once
// Occlusion culling of terrain chunks: after the opaque pass, up to 192 chunk boxes are drawn
// depth-tested against the scene, each inside its own occlusion query; results come back through
// three read-back slots one or more frames later and decide which chunks the next frames draw.
//
// Instance record (32 bytes, one per query): 0: box min x, y, z | 12: zero | 16: box max x, y, z |
//   28: zero

#include <expected>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/matrix.hpp>

namespace quarn_render {

/// A terrain chunk's key, the key of its mesh in the renderer.
using ChunkKey = std::array<std::int64_t, 3>;

struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& k) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (std::int64_t v : k) {
            h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xbf58476d1ce4e5b9ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

inline constexpr std::uint32_t kMaxOcclusionQueries = 192;
inline constexpr std::size_t kOcclusionSlots = 3;
/// A visible chunk is tested again after this many frames.
inline constexpr std::uint64_t kVisibleRetestAge = 15;
/// A hidden chunk is drawn again after this many frames without a newer result.
inline constexpr std::uint64_t kHiddenHoldFrames = 90;
/// A camera move longer than this (metres) forgets every result.
inline constexpr float kOcclusionResetDistance = 3.0f;
/// The variable whose presence switches occlusion culling off.
inline constexpr const char* kNoOcclusionVariable = "QUARN_NO_OCCLUSION";

/// A chunk of the frame's frustum list.
struct ChunkBox {
    ChunkKey key{};
    Vec3 min{};
    Vec3 max{};
};

struct ChunkVisibility {
    std::uint64_t query_frame = 0;    ///< frame the producing query was recorded
    std::uint64_t touched_frame = 0;  ///< last frame the entry was written or consulted
    bool visible = false;
    friend bool operator==(const ChunkVisibility&, const ChunkVisibility&) = default;
};

struct OcclusionQueryRecord {
    ChunkKey key{};
    std::uint64_t generation = 0;
    std::uint64_t frame = 0;
};

enum class ReadbackState : std::uint8_t { Free = 0, Written = 1, MapRequested = 2, Mapped = 3 };

struct OcclusionReadback {
    std::vector<OcclusionQueryRecord> records;
    std::shared_ptr<quarn_gpu::Buffer> buffer;
    /// Shared with a pending map callback.
    std::shared_ptr<std::atomic<ReadbackState>> state;
};

/// Whether culling is on: the variable is absent (any value, also an empty one, switches it off).
bool occlusion_enabled_from_environment();

class OcclusionCulling {
public:
    /// The pipeline, buffers, query set and three free slots; both maps empty. Errors: the device
    /// cannot back a buffer.
    static std::expected<OcclusionCulling, quarn_gpu::AllocationError> create(quarn_gpu::Device& device);

    /// Start of a frame: counts it, forgets every result after a camera move of more than 3 m,
    /// polls the device and applies the results that have arrived, except those of queries
    /// recorded before the last such move.
    void begin_frame(quarn_gpu::Device& device, const Vec3& camera);
    /// Whether the chunk of this frame's frustum list is drawn (may refresh or drop its entry).
    bool should_draw(const ChunkKey& key);
    /// After the opaque pass: queries the most urgent chunks of the frustum list against the depth.
    void record_pass(quarn_gpu::Device& queue, quarn_gpu::CommandEncoder& encoder,
                     const std::shared_ptr<quarn_gpu::TextureView>& depth, const Mat4& view_projection,
                     std::span<const ChunkBox> frustum, const Vec3& camera);
    /// Once the frame is submitted: requests the read mappings of the batches written this frame.
    void after_submit(quarn_gpu::Device& device);
    /// The chunk's mesh changed: it is drawn until tested again and older results are ignored.
    void invalidate_chunk(const ChunkKey& key);

    /// The queries the frame would record, in query order; records camera-inside chunks as visible.
    std::vector<ChunkBox> select_queries(std::span<const ChunkBox> frustum, const Vec3& camera);

    std::uint64_t frame() const { return m_frame; }
    std::uint64_t query_count() const { return m_query_count; }
    std::uint64_t drawn_chunks() const { return m_drawn_chunks; }
    void set_drawn_chunks(std::uint64_t n) { m_drawn_chunks = n; }
    std::optional<ChunkVisibility> visibility(const ChunkKey& key) const;
    std::uint64_t generation(const ChunkKey& key) const;
    std::size_t visibility_entries() const { return m_visibility.size(); }
    ReadbackState slot_state(std::size_t slot) const { return m_slots.at(slot).state->load(); }
    const OcclusionReadback& slot(std::size_t k) const { return m_slots.at(k); }
    const std::shared_ptr<quarn_gpu::QuerySet>& query_set() const { return m_queries; }
    const std::shared_ptr<quarn_gpu::Buffer>& instances_buffer() const { return m_instances; }
    const std::shared_ptr<quarn_gpu::Buffer>& corners_buffer() const { return m_corners; }

private:
    std::array<OcclusionReadback, kOcclusionSlots> m_slots;
    std::optional<Vec3> m_last_camera;
    std::shared_ptr<quarn_gpu::QuerySet> m_queries;
    std::shared_ptr<quarn_gpu::RenderPipeline> m_pipeline;
    std::shared_ptr<quarn_gpu::BindGroup> m_bind;
    std::shared_ptr<quarn_gpu::Buffer> m_globals, m_corners, m_indices, m_instances, m_resolve;
    std::unordered_map<ChunkKey, ChunkVisibility, ChunkKeyHash> m_visibility;
    std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> m_generations;
    std::uint64_t m_frame = 0;
    /// The frame of the last camera jump; older queries' results are dropped.
    std::uint64_t m_reset_frame = 0;
    std::uint64_t m_query_count = 0;
    std::uint64_t m_drawn_chunks = 0;
    // Reused each frame so the pass allocates nothing once warm.
    std::vector<std::pair<std::uint64_t, std::size_t>> m_candidates;
    std::vector<std::byte> m_instance_bytes;
};

} // namespace quarn_render
