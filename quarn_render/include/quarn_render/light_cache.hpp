#pragma once
// The light cache: the camera-local occupancy grid on the GPU, two complete sides of sky
// visibility and bounce radiance, the emitter and scroll resources, and the schedule that spreads
// a relight over frames in sweeps. A re-centre lights the hidden side and flips the display to it
// only when it is complete, so shading never sees half-computed lighting.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/light_pipelines.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/occupancy_bits.hpp>
#include <quarn_render/occupancy_cache.hpp>

namespace quarn_render {

/// The fixed figure reported for the light cache's GPU memory.
inline constexpr std::uint64_t kLightCacheGpuBytes = 144'736'180;
/// Bounce timings kept for the relight estimate.
inline constexpr std::size_t kBounceTimingWindow = 12;
/// Slices of a plain sweep, and the most a re-centre may use.
inline constexpr std::uint32_t kSweepSlices = 32;

/// One side of lighting results: what shading displays, or what a re-centre builds.
struct LightCacheSide {
    std::shared_ptr<quarn_gpu::Buffer> visibility;  ///< "quarn-sky-visibility", 8 bytes a cell
    std::shared_ptr<quarn_gpu::Buffer> radiance;    ///< "quarn-bounce-radiance", 24 bytes a cell
    std::shared_ptr<quarn_gpu::BindGroup> sky_compute;
    std::shared_ptr<quarn_gpu::BindGroup> sky_display;
    std::shared_ptr<quarn_gpu::BindGroup> bounce_compute;
};

enum class SweepState : std::uint8_t { Idle, Plain, Scroll };

/// The sweep under way (meaningful while `state` is not idle).
struct Sweep {
    SweepState state = SweepState::Idle;
    std::array<std::int32_t, 3> shift{};
    std::uint32_t step = 0;
    std::uint32_t slices = kSweepSlices;
    bool full = false;
    bool sky_step = false;
    bool bounce = false;
    bool recentre = false;
};

/// What one step of a sweep does; also the contents of its trace line.
struct SweepStep {
    std::uint32_t index = 0;
    std::uint32_t steps = 0;
    std::uint32_t slices = 0;
    bool sky = false;
    bool gather = false;
    bool bounce = false;
    bool recentre = false;
    bool full = false;
    bool finished = false;
};

/// Which timed passes a frame recorded.
struct LightFrameResult {
    bool sky = false;
    bool bounce = false;
    friend bool operator==(const LightFrameResult&, const LightFrameResult&) = default;
};

/// The step a sweep at its current step takes, given whether the bounce may run this frame.
SweepStep plan_sweep_step(const Sweep& sweep, bool can_bounce);

/// Slices of a re-centre from the relight estimate (ms per z layer), the relit fraction and the
/// quality's frame budget: a power of two in [8, 32] when less than half the grid is relit, else 32.
std::uint32_t recentre_slices(std::optional<double> estimate, double relit, double budget_ms);

/// The sweep-trace lines, without the prefix's stream or the final line feed.
std::string recentre_trace_line(double t_ms, double install_ms);
std::string sweep_step_trace_line(double t_ms, const SweepStep& step);

class LightCache {
public:
    using Clock = std::chrono::steady_clock;

    /// Creates the grid, globals, emitter, both sides and scroll resources (in that order);
    /// `materials` is the scene material buffer. Errors: the device cannot back one of them.
    static std::expected<std::unique_ptr<LightCache>, quarn_gpu::AllocationError>
    create(quarn_gpu::Device& device, const LightPipelines& pipelines, std::shared_ptr<quarn_gpu::Buffer> materials);

    /// A new grid from the client: installed at once when it keeps the compute origin (or is the
    /// first), else held for a re-centre.
    void set_source(quarn_gpu::Device& queue, OccupancyCache source);
    void set_camera(std::array<float, 3> position);
    /// Stores the record and rewrites the bounce globals when it changed; marks the bounce stale
    /// when the drift from the last relight's snapshot crosses a threshold of the quality.
    void set_lighting(quarn_gpu::Device& queue, const SceneLighting& lighting);
    void set_quality(quarn_gpu::Device& queue, LightingQuality quality);
    void set_bounce_enabled(quarn_gpu::Device& queue, bool on);
    /// Rasterises the moving occluders into the grid; returns the number of cells uploaded (0 before
    /// a source and while a re-centre is pending or running, when the change waits for its end).
    std::size_t set_occluder_cubes(quarn_gpu::Device& queue, std::span<const CubeInstance> cubes);

    /// A measured GPU time of one bounce pass in milliseconds.
    void record_bounce_time(double ms);

    /// Encodes this frame's light passes, if any; returns which timed passes were recorded.
    LightFrameResult encode_frame(const LightPipelines& pipelines, quarn_gpu::Device& queue,
                                  quarn_gpu::CommandEncoder& encoder,
                                  const std::optional<quarn_gpu::PassTimestampWrites>& sky_timestamps,
                                  const std::optional<quarn_gpu::PassTimestampWrites>& bounce_timestamps);

    /// The displayed side's group 2 of the opaque pass.
    std::shared_ptr<quarn_gpu::BindGroup> display_bind() const;

    // Readers, under the lock.
    std::optional<double> last_recompute_ms() const;
    std::uint32_t frames_last_sweep() const;
    std::optional<double> estimate() const;
    std::uint32_t displayed_side() const;
    std::array<float, 3> display_origin() const;
    std::array<float, 3> compute_origin() const;
    Sweep sweep() const;
    bool recentre_pending() const;
    LightingQuality quality() const;
    bool bounce_enabled() const;

    // The GPU objects, for the frame and tests.
    const std::shared_ptr<quarn_gpu::Buffer>& occupancy() const { return m_occupancy; }
    const std::shared_ptr<quarn_gpu::Buffer>& sky_globals_buffer() const { return m_sky_globals; }
    const OccupancyBits& occupancy_bits() const { return *m_occupancy_bits; }
    const std::shared_ptr<quarn_gpu::Buffer>& display_globals_buffer() const { return m_display_globals; }
    const std::shared_ptr<quarn_gpu::Buffer>& bounce_globals_buffer() const { return m_bounce_globals; }
    const LightCacheSide& side(std::uint32_t k) const { return m_sides.at(k); }

private:
    LightCache() = default;

    void stamp_stale();
    void install_source(quarn_gpu::Device& queue, const OccupancyCache& source);
    void upload_cell_runs(quarn_gpu::Device& queue, std::span<const CellChange> changes);
    void write_bounce_globals(quarn_gpu::Device& queue, const SceneLighting& lighting);
    void write_display_globals(quarn_gpu::Device& queue);
    std::array<float, 4> focus() const;
    void start_sweep(bool full, bool sky_step, bool bounce);
    void encode_sky(const LightPipelines& pipelines, quarn_gpu::Device& queue, quarn_gpu::CommandEncoder& encoder,
                    std::uint32_t target, const std::optional<quarn_gpu::PassTimestampWrites>& timestamps);
    void encode_gather(const LightPipelines& pipelines, quarn_gpu::Device& queue, quarn_gpu::CommandEncoder& encoder,
                       std::uint32_t target);
    void encode_bounce(const LightPipelines& pipelines, quarn_gpu::Device& queue, quarn_gpu::CommandEncoder& encoder,
                       std::uint32_t target, std::uint32_t slices, std::uint32_t slice_index,
                       const std::optional<quarn_gpu::PassTimestampWrites>& timestamps);
    void finish_sweep(quarn_gpu::Device& queue);

    mutable std::mutex m_mutex;
    // Taken inside m_mutex while their passes are encoded.
    std::mutex m_bounce_groups_mutex;
    std::mutex m_emitter_group_mutex;

    std::shared_ptr<quarn_gpu::Buffer> m_occupancy, m_sky_globals, m_display_globals, m_bounce_globals;
    std::shared_ptr<quarn_gpu::Buffer> m_emitter_bins, m_emitter_records, m_emitter_block, m_scroll_params;
    std::shared_ptr<quarn_gpu::Buffer> m_materials;
    /// The grid's cells as bits, kept equal to "quarn-sky-occupancy" for the rays to walk.
    std::optional<OccupancyBits> m_occupancy_bits;
    std::vector<std::byte> m_zero_bins;  ///< the bins' clear, kept so a sweep allocates nothing
    std::shared_ptr<quarn_gpu::BindGroup> m_emitter_group;
    std::array<LightCacheSide, 2> m_sides;
    /// Group k writes side k from the other side.
    std::array<std::shared_ptr<quarn_gpu::BindGroup>, 2> m_scroll_groups;

    std::uint32_t m_side = 0;
    std::optional<double> m_estimate;
    std::optional<double> m_last_recompute_ms;
    std::vector<CubeInstance> m_occluders;
    std::vector<std::uint32_t> m_base_cells;
    OccluderMap m_occluder_map;
    std::vector<double> m_recent_timings;
    std::optional<OccupancyCache> m_pending_source;
    std::optional<std::array<float, 3>> m_camera;
    std::optional<Clock::time_point> m_stale_since, m_sweep_started;
    std::array<std::int32_t, 4> m_scroll{};
    double m_relit_fraction = 1.0;
    std::optional<SceneLighting> m_lighting, m_snapshot;
    Sweep m_sweep;
    bool m_full_pending = false, m_occupancy_changed = false, m_bounce_stale = false, m_recentre_pending = false,
         m_occluders_changed = false;
    std::array<float, 3> m_compute_origin{}, m_display_origin{};
    std::uint32_t m_frames_this_sweep = 0, m_frames_last_sweep = 0;
    bool m_bounce_enabled = true, m_has_source = false;
    LightingQuality m_quality = LightingQuality::High;
};

} // namespace quarn_render
