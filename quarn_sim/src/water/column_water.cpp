/*
 * Sets up, runs and stops a column-based water simulation. A set-up is validated first; then
 * either a saved state is restored or a model is built over a terrain snapshot, filled with the
 * initial water and, if asked, run ahead. After that tick queues terrain changes and elapsed time,
 * and a worker thread turns them into steps, or tick does so itself when no worker runs. The two
 * sides share one state block with separate locks for the model, the pending updates, the clock,
 * the observers and the report. Results come back as an immutable frame and as counters that each
 * tick drains.
 */
#include <quarn_sim/water/column_water.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/thread.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

namespace {

using quarn_fluid::columns::InitialWaterCell;
using quarn_fluid::columns::WaterTerrainSetup;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Bounds on the work of one step: substeps of a step (and of a region's catch-up), and relaxation
// passes of one substep; four times the defaults.
constexpr std::uint32_t kMaxSubsteps = 256;
constexpr std::uint32_t kMaxCapRelaxPasses = 16;
// The longest tick the driver takes: a tick is 1/60 s, and a second is more than the worker would
// step in one pass anyway.
constexpr double kMaxTickSeconds = 1.0;
constexpr double kStepsPerSecond = 60.0;
// Water pool threads per processor at most.
constexpr std::size_t kThreadsPerProcessor = 4;

// Wraps a reason as the set-up error, the kind returned for refused configurations, thread counts
// and tick lengths alike.
ColumnWaterError setup_invalid(std::string reason) { return {ColumnWaterError::SetupInvalid{std::move(reason)}}; }

// The range is half open: with bottom 0 and top 32, y 31 is inside and y 32 is outside.
bool outside_range(const GlobalCell& cell, std::int32_t bottom, std::int32_t top) {
    return cell.y < std::int64_t{bottom} || cell.y >= std::int64_t{top};
}

// Whether the column of terrain x or z lies in a tile whose key holds it: beyond that, columns
// would alias onto the tiles of others.
bool column_in_tile_range(std::int64_t v, std::int64_t width) {
    // Floor division keeps negative cells in the right column: at width 4, cell -1 belongs to
    // column -1, where plain division would give column 0.
    const std::int64_t column = quarn_core::floor_div(v, width);
    // A tile key is a 32-bit number and a tile spans 32 columns, so the last valid column is the
    // last key times 32 plus 31. The bounds are widened to 64 bits before the shift, which would
    // overflow in 32.
    return column >= (std::int64_t{std::numeric_limits<std::int32_t>::min()} << 5) &&
           column <= (std::int64_t{std::numeric_limits<std::int32_t>::max()} << 5) + 31;
}

// NaN and both infinities fail here as well as negative numbers.
bool finite_at_least_zero(double v) { return std::isfinite(v) && v >= 0.0; }

// The first model parameter that no step can run with, as its message.
std::optional<std::string> model_params_problem(const WaterColumnsConfig& c) {
    // Finiteness is tested on its own because positive infinity would pass the comparison with
    // zero.
    if (!std::isfinite(c.gravity) || !(c.gravity > 0.0f))
        return "model gravity must be finite and positive";
    if (!finite_at_least_zero(c.damping))
        return "model damping must be finite and non-negative";
    if (!std::isfinite(c.cfl) || !(c.cfl > 0.0f) || c.cfl > 1.0f)
        return "model cfl must be above 0 and at most 1";
    if (!finite_at_least_zero(c.min_wet_depth) || !finite_at_least_zero(c.flow_threshold))
        return "model depth and flow thresholds must be finite and non-negative";
    if (!finite_at_least_zero(c.sleep_volume_tolerance) || !finite_at_least_zero(c.wake_pending_volume))
        return "model sleep and wake volumes must be finite and non-negative";
    // Negative distances pass: only NaN and infinities are refused here.
    if (!std::isfinite(c.tier2_distance) || !std::isfinite(c.tier4_distance) || !std::isfinite(c.tier8_distance))
        return "model tier distances must be finite";
    for (const float v : {c.settle_drift_base, c.settle_drift_per_throughput, c.settle_net_flow_tolerance,
                          c.sleep_tolerance_base, c.sleep_tolerance_per_mean, c.sleep_tolerance_per_deviation})
        if (!finite_at_least_zero(v))
            return "model settle and sleep tolerances must be finite and non-negative";
    // These counts are unsigned, so an upper bound is enough; zero passes.
    if (c.max_substeps > kMaxSubsteps || c.catch_up_substeps > kMaxSubsteps)
        return fmt::format("model substeps must be at most {} per step", kMaxSubsteps);
    if (c.cap_relax_passes > kMaxCapRelaxPasses)
        return fmt::format("model cap relax passes must be at most {}", kMaxCapRelaxPasses);
    return std::nullopt;
}

} // namespace

// The visitor has one overload for each kind of error. A new alternative in the variant does not
// compile until it gets its own text here.
std::string ColumnWaterError::message() const {
    struct Visitor {
        std::string operator()(const SetupInvalid& e) const { return "column water setup is invalid: " + e.reason; }
        std::string operator()(const TerrainRefreshFailed& e) const {
            return "column water terrain refresh failed: " + e.reason;
        }
        std::string operator()(const RestoreFailed& e) const { return "column water restore failed: " + e.reason; }
        std::string operator()(const WorkerFailed& e) const { return "column water worker failed: " + e.reason; }
    };
    return std::visit(Visitor{}, value);
}

// Returns the first broken rule as an error and changes nothing. Both setup and restore call it
// before they build terrain or a model, so the code after them relies on these ranges without
// checking again.
std::expected<void, ColumnWaterError> ColumnWaterSetup::validate() const {
    // Joining the two bounds with a bitwise or tests both at once, since a low bit set in either
    // one survives. -64 and 32 pass; 0 and 40 fail because 40 leaves 8 in the low five bits.
    // Negative multiples of 32 also have these bits clear.
    if (bottom >= top || ((bottom | top) & 31) != 0)
        return std::unexpected(setup_invalid("height range must be a non-empty multiple of 32"));
    // Every tile mask takes (top - bottom) x 1024 bytes: the saved state's own bound keeps that
    // within 64 MiB.
    if (std::int64_t{top} - std::int64_t{bottom} > 65'536)
        return std::unexpected(setup_invalid("height range must be at most 65536 cells"));
    const auto cells_outside = [&](const std::vector<GlobalCell>& cells) {
        return std::any_of(cells.begin(), cells.end(), [&](const GlobalCell& c) { return outside_range(c, bottom, top); });
    };
    bool outside = cells_outside(sources);
    for (const auto& list : gated_sources)
        outside = outside || cells_outside(list);
    outside = outside || cells_outside(sinks) ||
              std::any_of(springs.begin(), springs.end(),
                          [&](const DischargeSpring& s) { return outside_range(s.cell, bottom, top); });
    if (outside)
        return std::unexpected(setup_invalid("source or sink outside the height range"));
    // A step takes at most what fills a column of the whole height range: more leaves the flow
    // nothing it can carry, and the totals overflow.
    const std::int64_t area = std::int64_t{std::max<std::uint32_t>(model_params.column_width, 1)} *
                              std::max<std::uint32_t>(model_params.column_width, 1);
    // For a range of 256 cells and columns 4 cells wide this is 256 x 16 x 60 = 245,760 cells a
    // second.
    const double most_discharge = double(std::int64_t{top} - bottom) * double(area) * kStepsPerSecond;
    for (const DischargeSpring& spring : springs) {
        if (!std::isfinite(spring.discharge) || spring.discharge < 0.0)
            return std::unexpected(setup_invalid("discharge must be finite and non-negative"));
        if (spring.discharge > most_discharge)
            return std::unexpected(
                setup_invalid(fmt::format("discharge must be at most {} cells a second", most_discharge)));
    }
    if (springs.size() > 65'536)
        return std::unexpected(setup_invalid("too many discharge springs"));
    // Ungated sources, every gated list and the sinks share one budget of 327,680 cells. Springs
    // are not part of it, as they have their own bound above.
    std::size_t exchange_cells = sources.size() + sinks.size();
    for (const auto& list : gated_sources)
        exchange_cells += list.size();
    if (exchange_cells > 0x50000)
        return std::unexpected(setup_invalid("too many source and sink cells"));
    // The terrain adapters serve one column per cell and one per 4 x 4 cells; 0 serves as 1.
    const std::uint32_t width = model_params.column_width;
    if (width != 0 && width != 1 && width != 4)
        return std::unexpected(setup_invalid("column width must be 1 or 4"));
    // The helper gives a message only for the first bad parameter, and no value means that all of
    // them passed.
    if (auto problem = model_params_problem(model_params))
        return std::unexpected(setup_invalid(std::move(*problem)));
    // Zero and negative values are accepted, and setup then runs no prewarm.
    if (!std::isfinite(prewarm_seconds))
        return std::unexpected(setup_invalid("prewarm seconds must be finite"));
    // Width 0 becomes 1 here too, which also keeps the floor division in the range check from
    // dividing by zero.
    const std::int64_t w = std::max<std::uint32_t>(width, 1);
    const auto cell_in_range = [&](std::int64_t x, std::int64_t z) {
        return column_in_tile_range(x, w) && column_in_tile_range(z, w);
    };
    const auto cells_in_range = [&](const std::vector<GlobalCell>& cells) {
        return std::all_of(cells.begin(), cells.end(), [&](const GlobalCell& c) { return cell_in_range(c.x, c.z); });
    };
    // Horizontal positions are checked for the initial water as well, while the height check above
    // covers only sources, sinks and springs.
    bool in_range = cells_in_range(initial_cells) && cells_in_range(sources) && cells_in_range(sinks);
    for (const auto& list : gated_sources)
        in_range = in_range && cells_in_range(list);
    in_range = in_range &&
               std::all_of(springs.begin(), springs.end(),
                           [&](const DischargeSpring& s) { return cell_in_range(s.cell.x, s.cell.z); }) &&
               std::all_of(initial_columns.begin(), initial_columns.end(),
                           [&](const InitialWaterColumn& c) { return cell_in_range(c.x, c.z); });
    if (!in_range)
        return std::unexpected(setup_invalid("cell outside the column range of the water tiles"));
    // The placement works one row above the ground and up to one row above the level.
    constexpr std::int64_t kTopRow = std::numeric_limits<std::int64_t>::max();
    // The two extreme rows are refused so that stepping one row past a ground or a level cannot
    // overflow a 64-bit number.
    constexpr std::int64_t kBottomRow = std::numeric_limits<std::int64_t>::min();
    if (std::any_of(initial_columns.begin(), initial_columns.end(), [](const InitialWaterColumn& c) {
            return c.ground == kTopRow || c.level == kTopRow || c.level == kBottomRow;
        }))
        return std::unexpected(setup_invalid("initial column ground or level out of range"));
    return {};
}

// A usable number in the environment value wins over the processor count. Text that is empty,
// zero, signed with a minus, too large or followed by other characters is ignored without an
// error, so "+6" gives 6 while "6 threads" falls through to the default.
std::size_t water_thread_count(std::optional<std::string_view> env_value, std::optional<std::size_t> parallelism) {
    if (env_value) {
        std::string_view text = *env_value;
        if (!text.empty() && text.front() == '+')
            text.remove_prefix(1);
        // from_chars takes no plus sign, which is why one is removed first; a second one fails
        // this digit test.
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // A digit string too long for 64 bits gives an error code here and falls back to the
            // default like any other unusable text.
            if (error == std::errc{} && end == text.data() + text.size() && value != 0 &&
                value <= std::numeric_limits<std::size_t>::max())
                return static_cast<std::size_t>(value);
        }
    }
    if (!parallelism || *parallelism == 0)
        return 2;
    const std::size_t n = *parallelism;
    // Half the processors, held between 2 and 8: 4 processors give 2, 12 give 6 and 32 give 8.
    return std::min<std::size_t>(8, n > 5 ? n / 2 : 2);
}

// Refuses an excessive count instead of lowering it. On 8 processors the cap is 32, so an
// environment value of 40 is an error. An unknown processor count is taken as 2, which makes the
// cap 8. The default count stays under the cap for every processor count, so only the environment
// value can fail.
std::expected<std::size_t, ColumnWaterError> checked_water_thread_count(std::optional<std::string_view> env_value,
                                                                       std::optional<std::size_t> parallelism) {
    const std::size_t count = water_thread_count(env_value, parallelism);
    const std::size_t processors = parallelism && *parallelism != 0 ? *parallelism : 2;
    const std::size_t cap = processors * kThreadsPerProcessor;
    if (count > cap)
        return std::unexpected(setup_invalid(
            fmt::format("water thread count {} is above {}, {} threads for each of {} processors", count, cap,
                        kThreadsPerProcessor, processors)));
    return count;
}

std::expected<std::size_t, ColumnWaterError> water_thread_count() {
    const char* env = std::getenv("QUARN_WATER_THREADS");
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when it cannot tell, and getenv returns null for an unset
    // variable; both become an absent value rather than a number or a null view.
    return checked_water_thread_count(env ? std::optional<std::string_view>(env) : std::nullopt,
                                      hardware == 0 ? std::nullopt : std::optional<std::size_t>(hardware));
}

// Gathers a finished model and its set-up into the shared block that the worker and the owner both
// hold. setup and restore end here, and each then publishes the first frame itself.
ColumnWater ColumnWater::assemble(WaterColumns model, ColumnWaterSetup setup,
                                  std::shared_ptr<const quarn_fluid::columns::VolumeTerrain> fine,
                                  double initial_volume_m3, std::uint64_t unplaced_initial) {
    auto shared = std::make_shared<ColumnWaterShared>();
    // Read before the model is moved into the shared block two lines below.
    shared->column_width = std::max<std::uint32_t>(model.model_config().column_width, 1);
    shared->setup = std::move(setup);
    shared->water.model = std::move(model);
    shared->water.fine_terrain = std::move(fine);
    // An empty frame stands in until the first one is published, because tick and the publishing
    // calls dereference the latest frame without a null test.
    shared->report.latest = std::make_shared<const WaterFrame>();
    ColumnWater water;
    water.m_shared = std::move(shared);
    water.m_initial_volume_m3 = initial_volume_m3;
    water.m_unplaced_initial = unplaced_initial;
    return water;
}

// Builds the whole simulation on the calling thread, prewarm included, and starts no worker;
// start_workers is a separate call.
std::expected<ColumnWater, ColumnWaterError> ColumnWater::setup(const quarn_voxel::Volume& terrain,
                                                                const ColumnWaterSetup& config) {
    if (auto valid = config.validate(); !valid)
        return std::unexpected(std::move(valid.error()));
    // A saved state replaces the rest of the configuration: only the model parameters are passed
    // on, and initial water, sources, springs and prewarm settings given here are not used. The
    // configuration must still be valid.
    if (config.saved_state) {
        auto restored = restore(terrain, *config.saved_state, config.model_params);
        if (!restored)
            return std::unexpected(std::move(restored.error()));
        // The mutex lives in the shared block, which moves along with the result, so the guard
        // still unlocks a live mutex when it ends after the return value is built.
        std::lock_guard water(restored->m_shared->water_lock);
        restored->m_shared->water.model.wake_all();
        return restored;
    }

    const std::uint32_t width = std::max<std::uint32_t>(config.model_params.column_width, 1);
    const WaterTerrainSetup terrain_setup{config.bottom, config.top, width};
    auto pair = quarn_fluid::columns::build_water_terrain(terrain, terrain_setup);
    WaterColumns model = WaterColumns::create(pair.terrain, detail::model_config(config.model_params, width));

    std::vector<InitialWaterCell> cells;
    cells.reserve(config.initial_cells.size());
    for (const GlobalCell& c : config.initial_cells)
        cells.push_back({c.x, c.y, c.z});
    // Counts what the model could not place, from single cells and from whole columns together. It
    // is kept as a figure for the caller and does not make the set-up fail.
    const std::uint64_t unplaced =
        model.place_water_cells(cells).size() + model.place_water_columns(config.initial_columns).size();

    // Tiles with a source, sink or spring are requested even where no initial water was placed, so
    // the exchange has tiles to work on.
    const std::vector<WaterTileKey> exchange_tiles = detail::exchange_tiles(config, width);
    model.ensure_tiles(exchange_tiles);
    // Taken after the placement and before the prewarm, so water that sources add or sinks remove
    // during the prewarm is not part of it.
    const double initial_volume = model.total_volume_m3();

    // The build's own snapshot gives the fine handle: nothing changed the terrain in between.
    ColumnWaterSetup kept = config;
    // The initial water is already in the model, so the set-up that lives as long as the
    // simulation does not carry these lists.
    kept.initial_cells.clear();
    kept.initial_columns.clear();
    ColumnWater water = assemble(std::move(model), std::move(kept), std::move(pair.fine), initial_volume, unplaced);
    ColumnWaterShared& shared = *water.m_shared;
    shared.spring_level = std::min<std::uint8_t>(config.spring_level, 3);

    std::lock_guard lock(shared.water_lock);
    WaterState& state = shared.water;
    // No pool or worker exists yet, so these steps run one after another on this thread and setup
    // returns only when they are done.
    if (config.prewarm_seconds > 0.0) {
        const auto start = std::chrono::steady_clock::now();
        state.model.wake_all();
        const double rounded = std::round(config.prewarm_seconds * 60.0);
        // The bound is compared as a double before the conversion, since converting a double
        // beyond the integer's range is undefined. 10 seconds give 600 steps; 0.001 seconds round
        // to none.
        const std::uint64_t steps = rounded >= double(kMaxU32) ? kMaxU32 : rounded > 0.0 ? std::uint64_t(rounded) : 0;
        for (std::uint64_t i = 0; i < steps; ++i)
            detail::run_one_step(shared, state, false);
        // Reports the time really simulated, not the time asked for: 0.99 seconds round to 59
        // steps and appear as about 0.983.
        water.m_prewarm = PrewarmReport{
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
            double(steps) / 60.0, state.model.awake_region_count(), state.model.asleep_region_count(), steps};
    }
    auto published = publish_frame(shared, state, *shared.report.latest, std::nullopt);
    // publish_frame may give no frame, and then the empty one from assemble stays the latest.
    if (published.first)
        detail::install_frame(shared, std::move(published.first));
    return water;
}

// The old worker is stopped and joined before its state is replaced, because assigning over a
// joinable std::thread terminates the program. The self-assignment test keeps an object from
// stopping its own worker.
ColumnWater& ColumnWater::operator=(ColumnWater&& other) noexcept {
    if (this != &other) {
        shutdown();
        m_prewarm = std::move(other.m_prewarm);
        m_shared = std::move(other.m_shared);
        m_initial_volume_m3 = other.m_initial_volume_m3;
        m_unplaced_initial = other.m_unplaced_initial;
        m_worker = std::move(other.m_worker);
    }
    return *this;
}

// Destroying a joinable std::thread would terminate the program. In a moved-from object the thread
// is not joinable, so shutdown returns before it touches the shared state that moved away.
ColumnWater::~ColumnWater() { shutdown(); }

// Calling it again while a worker runs does nothing. A refused thread count comes back as an
// error, while a pool or thread that cannot start counts as a broken invariant.
std::expected<void, ColumnWaterError> ColumnWater::start_workers() {
    if (m_worker.joinable())
        return {};
    const auto counted = water_thread_count();
    if (!counted)
        return std::unexpected(counted.error());
    const std::size_t threads = *counted;
    std::shared_ptr<quarn_jobs::ParallelPool> pool;
    try {
        pool = quarn_jobs::ParallelPool::create(threads, "quarn-water-");
    } catch (const std::exception& e) {
        quarn_core::invariant_failed(std::string("column water thread pool starts: ") + e.what());
    }
    {
        std::lock_guard clock(m_shared->clock_lock);
        // A previous shutdown leaves this flag set, so it is cleared before the new thread can
        // read it.
        m_shared->clock.stop = false;
    }
    try {
        // The thread owns the pool: the pool's threads end with it, and the pool is never
        // destroyed on one of its own threads.
        m_worker = quarn_core::spawn_named("quarn-column-water", [shared = m_shared, pool = std::move(pool)]() mutable {
            // The loop runs inside the pool, and the reset comes after install has returned. The
            // captured shared pointer keeps the state alive for as long as the thread runs.
            pool->install([&] { worker_loop(*shared); });
            pool.reset();
        });
    } catch (const std::exception& e) {
        quarn_core::invariant_failed(std::string("column water worker thread starts: ") + e.what());
    }
    return {};
}

// Hands one slice of time and the terrain changes to the simulation and collects what has been
// done since the last call. With a worker, the report may not include this tick's time yet;
// without one, the pass runs inside the call. A bad dt is refused before anything is queued.
std::expected<ColumnWaterTickReport, ColumnWaterError>
ColumnWater::tick(const quarn_voxel::Volume& terrain, std::span<const BrickCoord> commit_bricks,
                  std::span<const BrickCoord> named_bricks, double dt) {
    if (!std::isfinite(dt) || !(dt > 0.0))
        return std::unexpected(setup_invalid("tick dt must be positive"));
    if (dt > kMaxTickSeconds)
        return std::unexpected(setup_invalid("tick dt must be at most 1 second"));
    ColumnWaterShared& shared = *m_shared;
    const WaterTerrainSetup terrain_setup{shared.setup.bottom, shared.setup.top, shared.column_width};
    // Many bricks can fall in one tile; the set keeps each tile once and in key order.
    const auto tile_set = [&](std::span<const BrickCoord> bricks) {
        const auto tiles = quarn_fluid::columns::changed_brick_tiles(bricks, terrain_setup);
        const std::set<WaterTileKey> set(tiles.begin(), tiles.end());
        return std::vector<WaterTileKey>(set.begin(), set.end());
    };
    std::vector<WaterTileKey> reload = tile_set(commit_bricks);
    std::vector<WaterTileKey> touched = tile_set(named_bricks);
    const bool queued = !reload.empty() || !touched.empty();
    if (queued) {
        // The terrain snapshot is built here, on the caller's thread, because the terrain is
        // borrowed only for this call. It is also finished before the pending lock is taken, so
        // the lock is held just for the queueing.
        TerrainUpdate update{std::move(reload), std::move(touched),
                             quarn_fluid::columns::build_water_terrain(terrain, terrain_setup)};
        std::lock_guard pending(shared.pending_lock);
        // When the queue is full the update is folded into the last entry. That is the newest one
        // waiting, so the updates keep their order and the queue stops growing.
        if (shared.pending_updates.size() >= kMaxWaitingTerrainUpdates)
            detail::fold_terrain_update(shared.pending_updates.back(), std::move(update));
        else
            shared.pending_updates.push_back(std::move(update));
    }
    {
        std::lock_guard clock(shared.clock_lock);
        shared.clock.pending_seconds += dt;
        // Set only after the update is in the queue, so whoever sees the flag also finds the
        // update. The or keeps a flag from an earlier tick that has not been taken yet.
        shared.clock.terrain_dirty = shared.clock.terrain_dirty || queued;
    }
    if (m_worker.joinable())
        shared.wake.notify_one();
    else
        worker_step(shared);

    std::unique_lock report(shared.report_lock);
    // The error is not cleared here, so the ticks that follow fail with it too.
    if (shared.report.worker_error)
        return std::unexpected(ColumnWaterError{ColumnWaterError::WorkerFailed{*shared.report.worker_error}});
    ColumnWaterTickReport& values = shared.report.values;
    // Copies the totals and then resets those gathered per tick, under one lock, so no step is
    // reported twice or lost between the copy and the reset. If nothing ran since the last call,
    // steps is 0 and stepped is false.
    ColumnWaterTickReport out = values;
    values.last_step.reset();
    values.terrain_refresh_time = {};
    values.step_time = {};
    values.changed_columns = 0;
    values.relocated_volume_m3 = 0.0;
    values.regions_published = 0;
    values.steps = 0;
    values.stepped = false;
    out.frame_sequence = shared.report.latest->sequence;
    out.stepped = out.steps != 0;
    return out;
}

// Copies only the pointer under a shared lock, so readers do not block each other. A frame stays
// valid for its holder after a newer one is installed.
std::shared_ptr<const WaterFrame> ColumnWater::latest_frame() const {
    std::shared_lock report(m_shared->report_lock);
    return m_shared->report.latest;
}

void ColumnWater::set_observers(std::span<const std::pair<double, double>> positions) {
    // The copy is allocated before the lock is taken, so the lock covers only the swap of the
    // list.
    std::vector<std::pair<double, double>> copy(positions.begin(), positions.end());
    std::lock_guard observers(m_shared->observers_lock);
    m_shared->observers = std::move(copy);
}

void ColumnWater::shutdown() {
    if (!m_worker.joinable())
        return;
    // Moving the thread out first leaves the member not joinable, so a second shutdown returns at
    // once and start_workers can start a new one.
    std::thread worker = std::move(m_worker);
    {
        std::lock_guard clock(m_shared->clock_lock);
        // Set under the clock lock so that a worker about to wait under that lock cannot miss it.
        // The lock is released before the join, since the worker may need it to finish.
        m_shared->clock.stop = true;
    }
    m_shared->wake.notify_all();
    worker.join();
}

// Gives up at once instead of waiting when the model is in use, for instance during a pass. The
// result owns the lock and points into the shared state, so it must be dropped before this object
// goes away, and holding it keeps others from the model.
std::optional<LockedModel> ColumnWater::try_lock_model() {
    std::unique_lock lock(m_shared->water_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return std::nullopt;
    return LockedModel{std::move(lock), &m_shared->water.model, m_shared->column_width, m_shared->setup.top};
}

} // namespace quarn_sim::column_water
