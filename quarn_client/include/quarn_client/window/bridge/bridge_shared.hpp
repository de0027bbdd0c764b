#pragma once
// What the window thread shares with the render bridge's workers: the process-wide view
// distance, the lighting-quality cell, the notes of the player's recent cuts, and the records
// that travel between the window and the terrain-rebuild worker.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/occupancy_cache.hpp>
#include <quarn_render/terrain_inputs.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_client::window {

/// The view distance before the app sets one, metres.
inline constexpr float kDefaultViewDistance = 96.0f;

/// The process-wide view distance in metres, read without a lock at each use.
float view_distance();
/// Sets the process-wide view distance; the caller clamps it.
void set_view_distance(float metres);

/// A reader of a `LightingQualityCell`: the rebuild worker reads the quality once per request, and
/// nothing reached through a view can change it.
class LightingQualityView {
public:
    /// A view of a quality of its own that stays high.
    LightingQualityView() : m_value(std::make_shared<const std::atomic<std::uint8_t>>(3)) {}

    /// The quality; values above 3 read as 3.
    std::uint8_t load() const { return read(*m_value); }

private:
    friend class LightingQualityCell;
    static std::uint8_t read(const std::atomic<std::uint8_t>& value) {
        const std::uint8_t v = value.load(std::memory_order_relaxed);
        return v > 3 ? std::uint8_t{3} : v;
    }
    explicit LightingQualityView(std::shared_ptr<const std::atomic<std::uint8_t>> value) : m_value(std::move(value)) {}

    std::shared_ptr<const std::atomic<std::uint8_t>> m_value;
};

/// The lighting quality the window may change at any time: 0 off, 1 low, 2 medium, 3 high. The one
/// writer holds the cell, which cannot be copied; readers hold views of it.
class LightingQualityCell {
public:
    explicit LightingQualityCell(std::uint8_t initial = 3)
        : m_value(std::make_shared<std::atomic<std::uint8_t>>(initial)) {}
    LightingQualityCell(const LightingQualityCell&) = delete;
    LightingQualityCell& operator=(const LightingQualityCell&) = delete;
    LightingQualityCell(LightingQualityCell&&) = default;
    LightingQualityCell& operator=(LightingQualityCell&&) = default;

    /// The quality; values above 3 read as 3.
    std::uint8_t load() const { return LightingQualityView::read(*m_value); }
    void store(std::uint8_t value) { m_value->store(value, std::memory_order_relaxed); }
    /// A reader that sees every later store.
    LightingQualityView view() const { return LightingQualityView(m_value); }

private:
    std::shared_ptr<std::atomic<std::uint8_t>> m_value;
};

/// How long a cut's note stays in force: less than this.
inline constexpr std::chrono::nanoseconds kRecentEditLifetime{800'000'000};

/// One cut the window has just asked the server for.
struct RecentEdit {
    quarn_voxel::GlobalCell cell;
    /// Hammer radius in cells; clamped to 0..8 where it is used.
    std::int64_t radius = 0;
    /// When the window queued the cut.
    InteractiveClock::time_point time;
    friend bool operator==(const RecentEdit&, const RecentEdit&) = default;
};

/// True while a note queued at `time` is in force at `now` (younger than 0.8 s).
inline bool recent_edit_in_force(InteractiveClock::time_point time, InteractiveClock::time_point now) {
    return now - time < kRecentEditLifetime;
}

/// The recent cuts, shared by the window (appends) and the rebuild worker (copies and prunes).
/// A poisoned state cannot arise: every section only copies or erases.
class RecentEdits {
public:
    static constexpr std::size_t kCapacity = 64;

    /// Appends a note; false (nothing appended) while the list holds 64 notes.
    bool append(const RecentEdit& edit);
    /// A copy of the notes in order.
    std::vector<RecentEdit> snapshot() const;
    /// Deletes every note 0.8 s old or older at `now`, keeping the order of the rest.
    void prune(InteractiveClock::time_point now);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<RecentEdit> m_edits;
};

/// Window to rebuild worker: the viewer position in metres.
struct RebuildRequest {
    std::array<double, 3> viewer{};
};

/// Counters of one occupancy fill, in this order.
struct OccupancyStats {
    std::uint64_t bricks_scanned = 0;
    /// Absent, failed or out of bounds.
    std::uint64_t bricks_missing = 0;
    std::uint64_t box_writes = 0;
    std::uint64_t bricks_unknown = 0;
    friend bool operator==(const OccupancyStats&, const OccupancyStats&) = default;
};

/// Rebuild worker to window. Per answered request: intermediate terrain batches, one terrain
/// batch that completes the request, then one lighting batch.
struct TerrainMeshBatch {
    /// New meshes (key = brick x, y, z), each replacing the brick's previous mesh.
    std::vector<quarn_render::TerrainChunkMesh> updated;
    /// Bricks whose mesh the window drops.
    std::vector<quarn_voxel::BrickCoord> removed;
    /// Bricks of `updated` whose cells did not change, only their level or neighbour mask.
    std::vector<quarn_voxel::BrickCoord> lod_only;
    /// Lighting batch only.
    std::optional<std::vector<quarn_render::CubeInstance>> glow_cubes;
    /// Lighting batch only, when a new cache was built and worth sending.
    std::optional<quarn_render::OccupancyCache> occupancy;
    std::chrono::nanoseconds mesh_time{0};
    std::chrono::nanoseconds lighting_time{0};
    std::array<double, 3> viewer{};
    OccupancyStats occupancy_stats;
    bool terrain = false;
    bool completes_request = false;
};

} // namespace quarn_client::window
