#pragma once
// The local world's column water: the driver that builds the water model over the terrain (or
// restores it from a saved state), hands it terrain changes and time from the world's tick, steps it
// on a worker thread inside its own data-parallel pool and publishes immutable frames.
//
// Threads: the world's thread calls setup, start_workers, tick, set_observers, latest_frame and
// shutdown; "quarn-column-water" waits while its loop runs on pool thread "quarn-water-0"; the
// model's passes run on all of "quarn-water-<i>". Lock order: `water` first; while holding it a
// pass briefly takes `pending`, `observers`, `clock` and the `report` read lock. The tick and the
// readers take one lock at a time and never `water`, so they never wait for a pass.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_fluid/columns/water_columns.hpp>
#include <quarn_fluid/columns/water_step.hpp>
#include <quarn_fluid/columns/water_terrain.hpp>
#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_sim/water/column_water_error.hpp>
#include <quarn_sim/water/water_frame.hpp>

namespace quarn_jobs {
class ParallelExecutor;
}

namespace quarn_sim::column_water {

using quarn_fluid::columns::InitialWaterColumn;
using quarn_fluid::columns::WaterColumns;
using quarn_fluid::columns::WaterColumnsConfig;
using quarn_fluid::columns::WaterStepReport;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

/// A cell that gives water at a fixed rate.
struct DischargeSpring {
    GlobalCell cell;
    /// Cells of water per second.
    double discharge = 0.0;
};

/// How the world's column water starts.
struct ColumnWaterSetup {
    /// Cells: water standing up to half a cell above it in deep open-top segments is removed.
    std::optional<double> outlet_level;
    /// Each receives one cell of water at build time.
    std::vector<GlobalCell> initial_cells;
    std::vector<InitialWaterColumn> initial_columns;
    /// Refilled every third step.
    std::vector<GlobalCell> sources;
    /// List k - 1 is refilled like `sources` while the spring level is k.
    std::array<std::vector<GlobalCell>, 3> gated_sources;
    /// Drained every third step.
    std::vector<GlobalCell> sinks;
    std::vector<DischargeSpring> springs;
    /// When present the model is restored from it instead of being built.
    std::optional<quarn_protocol::ColumnWaterState> saved_state;
    /// Its column_width 0 serves as 1; widths other than 0, 1 and 4 are refused.
    WaterColumnsConfig model_params{};
    /// Simulated seconds run during setup when positive.
    double prewarm_seconds = 0.0;
    /// Cells per second; when positive, water above evaporation_level evaporates every 10 s.
    double evaporation_rate = 0.0;
    double evaporation_level = 0.0;
    /// The water height range in cells, top exclusive.
    std::int32_t bottom = 0;
    std::int32_t top = 0;
    /// Above 3 counts as 3; 0: no gated list is refilled.
    std::uint8_t spring_level = 0;

    /// The first broken rule as SetupInvalid: "height range must be a non-empty multiple of 32",
    /// "height range must be at most 65536 cells", "source or sink outside the height range",
    /// "discharge must be finite and non-negative", "too many discharge springs", "too many source
    /// and sink cells", "column width must be 1 or 4", a model parameter no step can run with
    /// ("model gravity must be finite and positive", "model cfl must be above 0 and at most 1",
    /// "model substeps must be at most 256 per step", ...), "prewarm seconds must be finite",
    /// "cell outside the column range of the water tiles" (an x or z whose column's tile key
    /// cannot hold it), "initial column ground or level out of range".
    std::expected<void, ColumnWaterError> validate() const;
};

struct PrewarmReport {
    std::chrono::nanoseconds elapsed{0};
    double simulated_seconds = 0.0;
    std::uint64_t awake_regions = 0;
    std::uint64_t asleep_regions = 0;
    std::uint64_t steps = 0;
};

/// What a tick returns. Accumulated fields cover the passes finished since the previous tick.
struct ColumnWaterTickReport {
    std::optional<WaterStepReport> last_step;
    /// Accumulated.
    std::chrono::nanoseconds terrain_refresh_time{0};
    /// Accumulated.
    std::chrono::nanoseconds step_time{0};
    std::uint64_t awake_regions = 0;
    std::uint64_t asleep_regions = 0;
    std::uint64_t region_count = 0;
    double total_volume_m3 = 0.0;
    double excess_volume_m3 = 0.0;
    double unplaced_volume_m3 = 0.0;
    /// Accumulated.
    std::uint64_t changed_columns = 0;
    /// Accumulated.
    double relocated_volume_m3 = 0.0;
    /// Never reset.
    double dropped_seconds = 0.0;
    std::uint64_t frame_sequence = 0;
    /// Accumulated: region entries carried by the frames published.
    std::uint64_t regions_published = 0;
    /// Accumulated.
    std::uint32_t steps = 0;
    bool stepped = false;
};

/// Terrain changes that wait for the worker at most. The tick folds a further change into the
/// last one waiting, and the worker folds a full queue into one change: the newest snapshot over
/// the union of the tiles, so a worker that falls behind no longer replays every tick's terrain.
/// The folded update ends on the terrain the updates one by one end on, segment for segment, with
/// the same total of water, and the tiles none of them touched keep their water column by column.
/// Inside the changed tiles the water can stand elsewhere: water that a passing change moved (a
/// wall that comes and goes between two folds) is moved one by one but never by the fold, so two
/// columns can hold 0 and 22 cells one by one and 11 and 11 folded.
inline constexpr std::size_t kMaxWaitingTerrainUpdates = 4;

/// One tick's terrain change (or several folded), handed from the tick to the worker.
struct TerrainUpdate {
    /// Sorted, unique: re-read from the new terrain.
    std::vector<WaterTileKey> reload_tiles;
    /// Sorted, unique: handed to the model's terrain_changed.
    std::vector<WaterTileKey> touched_tiles;
    quarn_fluid::columns::WaterTerrainPair terrain;
};

/// The model and its publication state, guarded by ColumnWaterShared::water_lock.
struct WaterState {
    WaterColumns model;
    /// (total, excess, unplaced) in cubic metres; none until first computed.
    std::optional<std::array<double, 3>> totals;
    double simulated_seconds = 0.0;
    /// Terrain cells.
    double added_volume = 0.0;
    double removed_volume = 0.0;
    double dropped_seconds = 0.0;
    double evaporation_timer = 0.0;
    /// 0..2: the source and sink exchange runs when a step brings it to 3.
    std::uint32_t step_phase = 0;
    /// Set by the first terrain update, never cleared: every pass then publishes.
    bool frames_needed = false;
    std::uint64_t sequence = 1;
    /// The map of the next frame.
    RegionMap regions;
    // Coarse publication only.
    std::shared_ptr<const quarn_fluid::columns::VolumeTerrain> fine_terrain;
    std::map<WaterTileKey, std::shared_ptr<const std::vector<std::vector<quarn_fluid::columns::ColumnSpan>>>>
        fine_cache;
    std::map<WaterTileKey, std::uint64_t> content_hashes;
    std::set<WaterTileKey> deferred;
    std::uint64_t publication_count = 0;
};

/// What the worker leaves for the tick, guarded by ColumnWaterShared::report_lock.
struct ColumnWaterReport {
    std::shared_ptr<const WaterFrame> latest;
    /// The accumulated and current values the tick takes.
    ColumnWaterTickReport values;
    std::optional<std::string> worker_error;
};

struct WaterClock {
    double pending_seconds = 0.0;
    bool terrain_dirty = false;
    bool stop = false;
};

/// The state the driver, its worker thread and the pool's jobs share. Only the driver holds one:
/// no caller of the driver reaches its locks.
struct ColumnWaterShared {
    /// As built, with the initial cells and columns emptied. Immutable.
    ColumnWaterSetup setup;
    /// Terrain cells per water column side, at least 1 (the model's).
    std::uint32_t column_width = 1;
    /// min(setup value, 3).
    std::uint8_t spring_level = 0;

    std::mutex pending_lock;
    /// In tick order, at most kMaxWaitingTerrainUpdates.
    std::vector<TerrainUpdate> pending_updates;

    std::mutex observers_lock;
    std::vector<std::pair<double, double>> observers;

    std::mutex water_lock;
    WaterState water;

    std::mutex clock_lock;
    std::condition_variable wake;
    WaterClock clock;

    std::shared_mutex report_lock;
    ColumnWaterReport report;

private:
    friend class ColumnWater;
    friend struct ColumnWaterTestAccess;

    /// Empty but in tests: runs at the start of every pass, holding `water_lock`.
    std::function<void()> m_pass_hook;
};

/// The model under its lock, taken without waiting.
struct LockedModel {
    std::unique_lock<std::mutex> lock;
    WaterColumns* model = nullptr;
    std::uint32_t column_width = 1;
    /// The top of the water range, exclusive.
    std::int32_t top = 0;
};

class ColumnWater {
public:
    /// Validates, builds the model over a snapshot of `terrain` (or restores it from the saved
    /// state), places the initial water, loads the exchange tiles, runs the prewarm and publishes
    /// the first frame. Errors: SetupInvalid (the validation texts), RestoreFailed.
    static std::expected<ColumnWater, ColumnWaterError> setup(const quarn_voxel::Volume& terrain,
                                                              const ColumnWaterSetup& config);
    /// The model rebuilt over `terrain` with the saved water put back span by span. Errors:
    /// RestoreFailed (the canonical check's text, "saved region (x, z) is not resident in the
    /// recovered terrain", "saved span at region (x, z) column c y f has no terrain span"),
    /// SetupInvalid (the setup built from the state fails validation).
    static std::expected<ColumnWater, ColumnWaterError> restore(const quarn_voxel::Volume& terrain,
                                                                const quarn_protocol::ColumnWaterState& state,
                                                                const WaterColumnsConfig& params);
    /// Wraps a built model into a driver without worker or prewarm report.
    static ColumnWater assemble(WaterColumns model, ColumnWaterSetup setup,
                                std::shared_ptr<const quarn_fluid::columns::VolumeTerrain> fine,
                                double initial_volume_m3, std::uint64_t unplaced_initial);

    ColumnWater(ColumnWater&&) noexcept = default;
    ColumnWater& operator=(ColumnWater&&) noexcept;
    ColumnWater(const ColumnWater&) = delete;
    ColumnWater& operator=(const ColumnWater&) = delete;
    /// Shuts the worker down.
    ~ColumnWater();

    /// Starts the pool "quarn-water-<i>" of water_thread_count() threads and the thread
    /// "quarn-column-water" once; nothing while a worker runs. Errors: SetupInvalid "water thread
    /// count {n} is above {cap}, ..." when QUARN_WATER_THREADS asks for more than four threads per
    /// processor.
    std::expected<void, ColumnWaterError> start_workers();
    /// Hands the worker dt seconds and the terrain bricks changed this tick (commits, then the
    /// world's second list) and reports what the worker finished since the previous tick. Without
    /// a worker it runs one pass here. Errors: SetupInvalid "tick dt must be positive" (dt not
    /// finite or not above 0; nothing changes), "tick dt must be at most 1 second" (likewise),
    /// WorkerFailed with the failed pass's text (on every later tick too).
    std::expected<ColumnWaterTickReport, ColumnWaterError> tick(const quarn_voxel::Volume& terrain,
                                                                std::span<const BrickCoord> commit_bricks,
                                                                std::span<const BrickCoord> named_bricks, double dt);
    std::shared_ptr<const WaterFrame> latest_frame() const;
    /// Replaces the observer list (x, z in metres); the next pass reads it.
    void set_observers(std::span<const std::pair<double, double>> positions);
    /// Stops and joins the worker; nothing without one. Later ticks run their passes inline.
    void shutdown();
    /// The model, its column width and range top, when no pass holds it.
    std::optional<LockedModel> try_lock_model();

    /// One pass over the shared state: terrain updates, up to 6 steps, frames, totals, report.
    static void worker_step(ColumnWaterShared& shared);

    const std::optional<PrewarmReport>& prewarm() const { return m_prewarm; }
    double initial_volume_m3() const { return m_initial_volume_m3; }
    std::uint64_t unplaced_initial() const { return m_unplaced_initial; }
    bool has_worker() const { return m_worker.joinable(); }
    /// Terrain cells per water column side, at least 1.
    std::uint32_t column_width() const { return m_shared->column_width; }
    /// The top of the water range, exclusive.
    std::int32_t range_top() const { return m_shared->setup.top; }

private:
    // The state the worker shares is the driver's own; tests reach it through their access.
    friend struct ColumnWaterTestAccess;

    ColumnWater() = default;

    std::optional<PrewarmReport> m_prewarm;
    std::shared_ptr<ColumnWaterShared> m_shared;
    double m_initial_volume_m3 = 0.0;
    std::uint64_t m_unplaced_initial = 0;
    std::thread m_worker;
};

/// The pool size: `env_value` when it is an unsigned decimal ("+" allowed in front, digits only,
/// no blanks, no overflow) other than 0; else min(8, n > 5 ? n / 2 : 2) for n = `parallelism`, or
/// 2 when that is unknown.
std::size_t water_thread_count(std::optional<std::string_view> env_value, std::optional<std::size_t> parallelism);
/// The same, refused (SetupInvalid) above four threads per processor (two processors when the
/// parallelism is unknown).
std::expected<std::size_t, ColumnWaterError> checked_water_thread_count(std::optional<std::string_view> env_value,
                                                                       std::optional<std::size_t> parallelism);
/// The checked count from QUARN_WATER_THREADS and the machine.
std::expected<std::size_t, ColumnWaterError> water_thread_count();

/// The loop of the worker thread: waits for a whole step of time, a terrain change or stop; a
/// failed pass stores its text in worker_error and ends it.
void worker_loop(ColumnWaterShared& shared);

/// Publishes the next frame from `state`: every tile when `changed` is none. Returns the frame
/// (none when the sequence rule publishes nothing) and the size of its changed list.
std::pair<std::shared_ptr<const WaterFrame>, std::uint64_t>
publish_frame(ColumnWaterShared& shared, WaterState& state, const WaterFrame& latest,
              std::optional<std::vector<WaterTileKey>> changed);

/// The published spans of one model region: one tile at width 1 (hash 0, never unchanged), else
/// the coarse form. None in the second member means unchanged.
std::pair<std::uint64_t, std::optional<std::vector<RegionSpans>>>
region_output(const ColumnWaterShared& shared, const WaterState& state, WaterTileKey tile,
              std::optional<std::uint64_t> previous_hash);

// Coarse publication (column width 2 or more).

/// The coarse tiles to publish now: listed and deferred tiles whose detail tier divides the
/// publication count; the others wait in `deferred`.
std::vector<WaterTileKey> defer_by_detail(WaterState& state, std::span<const WaterTileKey> changed);
/// Reads the fine terrain air spans of the listed coarse tiles' fine tiles not yet cached.
void fill_fine_cache(const ColumnWaterShared& shared, WaterState& state, std::span<const WaterTileKey> tiles);
std::pair<std::uint64_t, std::optional<std::vector<RegionSpans>>>
coarse_region_output(const ColumnWaterShared& shared, const WaterState& state, WaterTileKey tile,
                     std::optional<std::uint64_t> previous_hash);

/// The depth code of a span: min(volume, height) x 128 rounded half away from zero, clamped to
/// 0..65535.
std::uint16_t depth_code(double water);

} // namespace quarn_sim::column_water
