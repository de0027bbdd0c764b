/*
 * Advances a column water simulation in fixed steps on a worker and publishes the results as
 * immutable frames. worker_loop sleeps until a step is due, terrain has changed or a stop is asked
 * for; worker_step then takes in terrain updates, runs the due steps and lets publish_frame build
 * a frame from the changed tiles. During a pass WaterState is worked on under water_lock, and the
 * pending, observers, clock and report locks are taken one at a time inside it, so code holding
 * one of those must not wait for water_lock. The report values are written last, after water_lock
 * is released.
 */
#include <quarn_sim/water/column_water.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_jobs/parallel_pool.hpp>
#include <quarn_sim/prof.hpp>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

namespace detail {

namespace {

constexpr double kEvaporationPeriod = 10.0;

// Rounds towards minus infinity: at width 4, cell -1 belongs to tile -1, where plain division
// would put it in tile 0.
constexpr auto floor_div = quarn_core::floor_div<std::int64_t>;

// Evaporation, the outlet and the springs, after every step.
void per_step_exchange(const ColumnWaterShared& shared, WaterState& state) {
    const ColumnWaterSetup& setup = shared.setup;
    WaterColumns& model = state.model;
    if (setup.evaporation_rate > 0.0) {
        state.evaporation_timer += kStepSeconds;
        if (state.evaporation_timer >= kEvaporationPeriod) {
            // The timer's whole value is charged, not the nominal period, so the time by which a
            // step overshoots is paid for before the reset.
            state.removed_volume +=
                model.evaporate(setup.evaporation_rate * state.evaporation_timer, setup.evaporation_level);
            state.evaporation_timer = 0.0;
        }
    }
    if (setup.outlet_level) {
        const std::uint32_t w = shared.column_width;
        state.removed_volume += model.drain_to_outlet(*setup.outlet_level) * double(std::uint32_t(w * w));
    }
    for (const DischargeSpring& spring : setup.springs) {
        // A spring whose cell cannot be located, or whose region is skipped, gives nothing in this
        // step, and the amount is not made up later.
        const auto cell = model.locate_cell(spring.cell.x, spring.cell.y, spring.cell.z);
        if (!cell || model.region_skipped(cell->x, cell->z))
            continue;
        const double amount = spring.discharge * kStepSeconds;
        // Only an amount the model accepted is counted, so added_volume follows the water that
        // entered and not the water offered.
        if (std::holds_alternative<quarn_fluid::columns::Added>(model.add_water(*cell, amount)))
            state.added_volume += amount;
    }
}

// Sources, the gated list of the spring level, then sinks: every third step.
void source_sink_exchange(const ColumnWaterShared& shared, WaterState& state) {
    WaterColumns& model = state.model;
    const auto fill = [&](const std::vector<GlobalCell>& cells) {
        for (const GlobalCell& c : cells)
            if (const auto cell = model.locate_cell(c.x, c.y, c.z))
                if (const auto moved = model.fill_cell(*cell); moved.found)
                    state.added_volume += moved.volume;
    };
    fill(shared.setup.sources);
    // Levels 1 to 3 pick lists 0 to 2; at another level no gated list is filled.
    if (shared.spring_level >= 1 && shared.spring_level <= 3)
        fill(shared.setup.gated_sources[shared.spring_level - 1]);
    // Sinks come last, so a cell that is both source and sink is filled and then drained, and both
    // volumes are counted.
    for (const GlobalCell& c : shared.setup.sinks)
        if (const auto cell = model.locate_cell(c.x, c.y, c.z))
            if (const auto moved = model.drain_cell(*cell); moved.found)
                state.removed_volume += moved.volume;
}

} // namespace

// Steps the model before the exchanges, so the returned report describes the step without them.
// step_phase goes back to 0 right after a source and sink exchange, which worker_step takes as the
// sign that a frame and new totals are due. The spans flag only decides whether profiling spans
// surround the work.
WaterStepReport run_one_step(const ColumnWaterShared& shared, WaterState& state, bool spans) {
    WaterStepReport report;
    if (spans) {
        const prof::Span span(prof::names::kWaterStep);
        report = state.model.step(kStepSeconds);
    } else {
        report = state.model.step(kStepSeconds);
    }
    state.simulated_seconds += kStepSeconds;
    per_step_exchange(shared, state);
    if (++state.step_phase == 3) {
        state.step_phase = 0;
        if (spans) {
            const prof::Span span(prof::names::kWaterExchange);
            source_sink_exchange(shared, state);
        } else {
            source_sink_exchange(shared, state);
        }
    }
    return report;
}

// Width 0 is treated as 1 to keep the division defined. At width 4, cell x = 7 falls in tile 1 and
// x = -4 in tile -1.
WaterTileKey cell_tile(const GlobalCell& cell, std::uint32_t column_width) {
    const std::int64_t w = std::max<std::uint32_t>(column_width, 1);
    return quarn_fluid::columns::water_tile_of(floor_div(cell.x, w), floor_div(cell.z, w));
}

// Collecting through a set leaves the tiles sorted and without duplicates. All gated lists are
// included whatever the spring level, so the result stays valid when the level changes.
std::vector<WaterTileKey> exchange_tiles(const ColumnWaterSetup& setup, std::uint32_t column_width) {
    std::set<WaterTileKey> tiles;
    const auto collect = [&](const std::vector<GlobalCell>& cells) {
        for (const GlobalCell& c : cells)
            tiles.insert(cell_tile(c, column_width));
    };
    collect(setup.sources);
    for (const auto& list : setup.gated_sources)
        collect(list);
    collect(setup.sinks);
    for (const DischargeSpring& s : setup.springs)
        tiles.insert(cell_tile(s.cell, column_width));
    return {tiles.begin(), tiles.end()};
}

WaterColumnsConfig model_config(WaterColumnsConfig params, std::uint32_t column_width) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Stops at the largest value instead of wrapping: 1431655765 becomes exactly 4294967295, and
    // larger inputs are held there. A wrapped product could turn a very long wait into a short
    // one.
    const auto triple = [](std::uint32_t v) { return v > kMax / 3 ? kMax : v * 3; };
    params.column_width = column_width;
    params.calm_ticks_to_idle = triple(params.calm_ticks_to_idle);
    params.sleep_min_samples = triple(params.sleep_min_samples);
    return params;
}

// Only the pointer changes under the exclusive lock; a reader that copied the previous pointer
// keeps that frame alive.
void install_frame(ColumnWaterShared& shared, std::shared_ptr<const WaterFrame> frame) {
    std::unique_lock report(shared.report_lock);
    shared.report.latest = std::move(frame);
}

// Merges a newer update into an older one. The tile lists are united, so {1, 3} and {3, 5} give
// {1, 3, 5}; std::set_union needs both lists sorted and leaves its result sorted for the next
// fold.
void fold_terrain_update(TerrainUpdate& into, TerrainUpdate&& newer) {
    const auto unite = [](std::vector<WaterTileKey>& a, const std::vector<WaterTileKey>& b) {
        std::vector<WaterTileKey> both;
        both.reserve(a.size() + b.size());
        std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
        a = std::move(both);
    };
    unite(into.reload_tiles, newer.reload_tiles);
    unite(into.touched_tiles, newer.touched_tiles);
    // The older fine terrain is set aside before the assignment overwrites it and comes back only
    // if the newer update has none. Otherwise worker_step would miss the fine change and keep old
    // cache entries.
    auto older_fine = std::move(into.terrain.fine);
    into.terrain = std::move(newer.terrain);
    if (!into.terrain.fine)
        into.terrain.fine = std::move(older_fine);
}

// Casting a double outside the target range is undefined, so such values are clamped first and NaN
// becomes 0. The upper bound is 2^63, one above the largest int64, hence >=. Values in between
// lose their fraction: -2.7 gives -2.
std::int64_t saturating_i64(double integral) {
    if (std::isnan(integral))
        return 0;
    if (integral <= -9.223372036854775808e18)
        return std::numeric_limits<std::int64_t>::min();
    if (integral >= 9.223372036854775808e18)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(integral);
}

std::chrono::nanoseconds add_durations(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    std::chrono::nanoseconds::rep sum = 0;
    // The check itself writes sum, so its condition has to be evaluated in every build.
    QUARN_EXPECT(!__builtin_add_overflow(a.count(), b.count(), &sum), "overflow when adding durations");
    return std::chrono::nanoseconds(sum);
}

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

void store_worker_error(ColumnWaterShared& shared, std::string text) {
    std::unique_lock report(shared.report_lock);
    shared.report.worker_error = std::move(text);
}

// Returns one entry even for a dry tile: its empty spans tell publish_frame to remove the region
// it holds.
std::vector<RegionSpans> fine_output(const WaterState& state, WaterTileKey tile) {
    std::vector<WaterSpan> spans;
    for (const auto& d : state.model.tile_span_details(tile.x, tile.z, 1e-6)) {
        // Volume beyond the span's height is cut off: 2.5 in a height of 2 gives depth 2 and code
        // 256.
        const std::uint16_t code = depth_code(std::min(d.volume, double(d.height)));
        if (code == 0)
            continue;
        spans.push_back({d.floor, d.floor + d.height, d.column, code,
                         quarn_protocol::pack_i8x2_sixteenths(d.flow_x, d.flow_z)});
    }
    RegionSpans out{tile, std::nullopt, tile};
    if (!spans.empty())
        out.spans = std::move(spans);
    return {std::move(out)};
}

} // namespace

// Depth in steps of 1/128, rounded to nearest: 1.5 gives 192, and less than 1/256 gives 0, which
// fine_output leaves out. The negated test also sends NaN to 0.
std::uint16_t depth_code(double water) {
    const double code = std::round(water * 128.0);
    if (!(code > 0.0))
        return 0;
    return code >= 65'535.0 ? std::uint16_t{65'535} : static_cast<std::uint16_t>(code);
}

// The inner braces release clock_lock before worker_step, which takes it again. A stop wins over
// pending work but is seen only between passes.
void worker_loop(ColumnWaterShared& shared) {
    for (;;) {
        {
            std::unique_lock clock(shared.clock_lock);
            // The slack must match the one in worker_step's loop, or the worker could wake with no
            // step to run or sleep while one is due.
            shared.wake.wait(clock, [&] {
                return shared.clock.stop || shared.clock.pending_seconds + detail::kStepSlack >= detail::kStepSeconds ||
                       shared.clock.terrain_dirty;
            });
            if (shared.clock.stop)
                return;
        }
        // Either handler ends the loop, since the pass may have stopped partway through its
        // changes to the state.
        try {
            ColumnWater::worker_step(shared);
        } catch (const quarn_core::InvariantError& e) {
            store_worker_error(shared, e.what());
            return;
        } catch (...) {
            store_worker_error(shared, "column water worker panicked");
            return;
        }
    }
}

// Terrain comes first, then observers, then steps, so the steps run on the newest ground known
// when the pass began.
void ColumnWater::worker_step(ColumnWaterShared& shared) {
    std::unique_lock water(shared.water_lock);
    if (shared.m_pass_hook)
        shared.m_pass_hook();
    WaterState& state = shared.water;
    const std::uint32_t w = shared.column_width;

    std::vector<TerrainUpdate> updates;
    {
        std::lock_guard pending(shared.pending_lock);
        updates.swap(shared.pending_updates);
    }
    // A full queue means the worker is behind: one update for all that wait.
    if (updates.size() >= kMaxWaitingTerrainUpdates) {
        // Folds from oldest to newest, because fold_terrain_update lets its second argument win.
        for (std::size_t i = 1; i < updates.size(); ++i)
            detail::fold_terrain_update(updates.front(), std::move(updates[i]));
        updates.resize(1);
    }
    std::chrono::nanoseconds refresh_time{0};
    std::uint64_t changed_columns = 0;
    double relocated_m3 = 0.0;
    for (TerrainUpdate& update : updates) {
        const auto start = Clock::now();
        if (update.terrain.fine) {
            // A tile covers w by w fine columns, and all of them leave the cache: tile -1 at width
            // 4 clears columns -4 to -1 on each axis. The 64-bit product cannot overflow before it
            // is narrowed.
            for (const auto* list : {&update.reload_tiles, &update.touched_tiles})
                for (const WaterTileKey t : *list)
                    for (std::uint32_t j = 0; j < w; ++j)
                        for (std::uint32_t i = 0; i < w; ++i)
                            state.fine_cache.erase(WaterTileKey{std::int32_t(std::int64_t{t.x} * w + i),
                                                                std::int32_t(std::int64_t{t.z} * w + j)});
            // Without a stored hash, region_output has no earlier value to compare these tiles
            // with.
            for (const WaterTileKey t : update.reload_tiles)
                state.content_hashes.erase(t);
            for (const WaterTileKey t : update.touched_tiles)
                state.content_hashes.erase(t);
            state.fine_terrain = update.terrain.fine;
        }
        const auto allocation = state.model.replace_terrain(update.terrain.terrain, update.reload_tiles);
        changed_columns += allocation.changed_columns;
        relocated_m3 += allocation.relocated_volume / 64.0;
        state.model.terrain_changed(update.touched_tiles);
        // Lets this pass publish and renew the totals even in the middle of the three-step cycle.
        state.frames_needed = true;
        refresh_time = detail::add_durations(refresh_time, since(start));
    }

    std::vector<std::pair<double, double>> observers;
    {
        std::lock_guard lock(shared.observers_lock);
        observers = shared.observers;
    }
    state.model.set_observers(observers);

    const auto loop_start = Clock::now();
    std::uint32_t steps = 0;
    std::optional<WaterStepReport> last_step;
    // At most six steps run in one pass, j being 0 to 5. The clock is locked only while a step's
    // time is taken, so time can be added while the model runs.
    for (std::uint32_t j = 0;; ++j) {
        {
            std::lock_guard clock(shared.clock_lock);
            if (shared.clock.pending_seconds + detail::kStepSlack < detail::kStepSeconds || j > 5)
                break;
            shared.clock.pending_seconds -= detail::kStepSeconds;
        }
        last_step = detail::run_one_step(shared, state, true);
        ++steps;
    }
    const std::chrono::nanoseconds step_time = since(loop_start);
    {
        std::lock_guard clock(shared.clock_lock);
        shared.clock.terrain_dirty = false;
        // Time that the six steps could not cover is given up in whole steps, so a slow worker
        // does not fall ever further behind. With 8.5 steps pending, six run, two are dropped and
        // half a step stays.
        if (shared.clock.pending_seconds + detail::kStepSlack >= detail::kStepSeconds) {
            // Whole steps with the loop's own slack: a plain floor could leave a step all but
            // 1e-16 long pending (54 whole steps of 0.9 s floor to 53).
            const double dropped =
                std::floor((shared.clock.pending_seconds + detail::kStepSlack) / detail::kStepSeconds) *
                detail::kStepSeconds;
            shared.clock.pending_seconds = std::max(shared.clock.pending_seconds - dropped, 0.0);
            state.dropped_seconds += dropped;
        }
    }

    std::shared_ptr<const WaterFrame> frame;
    std::uint64_t frame_changes = 0;
    if (state.step_phase == 0 || state.frames_needed) {
        const prof::Span span(prof::names::kWaterFrames);
        std::vector<WaterTileKey> changed = state.model.take_changed_tiles();
        std::shared_ptr<const WaterFrame> latest;
        {
            std::shared_lock report(shared.report_lock);
            // The copied pointer keeps the frame alive while publish_frame reads it without the
            // lock. A first frame must be in place before a pass runs.
            latest = shared.report.latest;
        }
        std::tie(frame, frame_changes) = publish_frame(shared, state, *latest, std::move(changed));
    }
    // Other passes report the stored totals again. Dividing by 64 turns cells into cubic metres.
    if (!state.totals || (steps > 0 && state.step_phase == 0) || state.frames_needed) {
        const prof::Span span(prof::names::kWaterTotals);
        state.totals = std::array<double, 3>{state.model.total_volume_cells() / 64.0,
                                             state.model.excess_volume() / 64.0,
                                             state.model.unplaced_water() / 64.0};
        // The set-up bounds what enters the model; water beyond any number is a broken model,
        // never a tick that went well.
        QUARN_EXPECT(std::ranges::all_of(*state.totals, [](double v) { return std::isfinite(v); }),
                     "column water totals are finite");
    }
    // Copied while water_lock is held, since the state may change once it is released.
    const std::uint64_t awake = state.model.awake_region_count();
    const std::uint64_t asleep = state.model.asleep_region_count();
    const std::uint64_t region_count = state.model.region_count();
    const auto totals = *state.totals;
    const double dropped_seconds = state.dropped_seconds;
    water.unlock();

    std::unique_lock report(shared.report_lock);
    if (frame)
        shared.report.latest = std::move(frame);
    ColumnWaterTickReport& values = shared.report.values;
    // Times, steps, changed columns, relocated volume and published regions add up over passes;
    // volumes, region counts and dropped seconds are overwritten with the latest reading.
    values.terrain_refresh_time = detail::add_durations(values.terrain_refresh_time, refresh_time);
    values.step_time = detail::add_durations(values.step_time, step_time);
    values.changed_columns += changed_columns;
    values.relocated_volume_m3 += relocated_m3;
    values.steps += steps;
    values.stepped = values.steps != 0;
    values.regions_published += frame_changes;
    if (last_step)
        values.last_step = last_step;
    values.total_volume_m3 = totals[0];
    values.excess_volume_m3 = totals[1];
    values.unplaced_volume_m3 = totals[2];
    values.awake_regions = awake;
    values.asleep_regions = asleep;
    values.region_count = region_count;
    values.dropped_seconds = dropped_seconds;
}

// Builds a frame from the changed tiles, or from all tiles when changed is nullopt. Returns a null
// frame and 0 when there is nothing new, and worker_step then keeps the present one.
std::pair<std::shared_ptr<const WaterFrame>, std::uint64_t>
publish_frame(ColumnWaterShared& shared, WaterState& state, const WaterFrame& latest,
              std::optional<std::vector<WaterTileKey>> changed) {
    const std::uint32_t w = shared.column_width;
    std::vector<WaterTileKey> keys;
    if (!changed)
        keys = state.model.all_tile_keys();
    else if (w >= 2)
        keys = defer_by_detail(state, *changed);
    else
        keys = std::move(*changed);
    if (w >= 2) {
        // The set leaves the keys sorted and unique, so no two parallel tasks work on the same
        // tile.
        std::set<WaterTileKey> with_neighbours(keys.begin(), keys.end());
        for (const WaterTileKey t : keys)
            for (const auto& [dx, dz] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
                // Unsigned addition wraps at the edge of the range, where signed addition would be
                // undefined: 2147483647 plus 1 becomes -2147483648.
                const WaterTileKey n{std::int32_t(std::uint32_t(t.x) + std::uint32_t(dx)),
                                     std::int32_t(std::uint32_t(t.z) + std::uint32_t(dz))};
                if (state.model.tile_region(n.x, n.z))
                    with_neighbours.insert(n);
            }
        keys.assign(with_neighbours.begin(), with_neighbours.end());
        // Has to come before the parallel part, whose tasks see the state only as const.
        fill_fine_cache(shared, state, keys);
    }

    std::vector<std::pair<std::uint64_t, std::optional<std::vector<RegionSpans>>>> outputs;
    {
        const prof::Span span(prof::names::kWaterFramesRegions);
        const WaterState& view = state;
        outputs = quarn_jobs::current_executor().map_collect(keys.size(), 1, [&](std::size_t i) {
            const auto previous = view.content_hashes.find(keys[i]);
            return region_output(shared, view, keys[i],
                                 previous == view.content_hashes.end() ? std::nullopt
                                                                       : std::optional<std::uint64_t>(previous->second));
        });
    }
    std::vector<RegionSpans> entries;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The hash is stored even when no spans come with it; the held region then stays as it is.
        state.content_hashes[keys[i]] = outputs[i].first;
        if (outputs[i].second)
            for (RegionSpans& e : *outputs[i].second)
                entries.push_back(std::move(e));
    }

    std::vector<WaterTileKey> changed_tiles;
    for (RegionSpans& e : entries) {
        const WaterTileKey t = e.tile;
        const auto held = state.regions.find(t);
        if (held != state.regions.end() && held->second->source == e.source && held->second->spans == e.spans)
            continue;
        if (!e.spans) {
            if (held != state.regions.end()) {
                state.regions.erase(held);
                changed_tiles.push_back(t);
            }
            continue;
        }
        // A new object replaces the old one, which earlier frames may still share.
        state.regions[t] = std::make_shared<const RegionSpans>(std::move(e));
        changed_tiles.push_back(t);
    }

    // While every frame so far is empty, publications keep sequence 1.
    std::uint64_t sequence = 1;
    // An empty frame with sequence 1 can be followed by a filled one that is also 1; the next
    // change gives 2. After that, a call without changes returns early and uses up no number.
    if (!latest.regions.empty() || !latest.changed.empty() || state.sequence != 1) {
        if (changed_tiles.empty())
            return {nullptr, 0};
        sequence = state.sequence + 1;
    }
    state.sequence = sequence;
    const std::uint64_t count = changed_tiles.size();
    auto frame = std::make_shared<WaterFrame>();
    frame->changed = std::move(changed_tiles);
    frame->regions = state.regions;
    frame->sequence = sequence;
    frame->simulated_seconds = state.simulated_seconds;
    frame->total_volume_m3 = state.model.total_volume_cells() / 64.0;
    frame->added_volume_m3 = state.added_volume / 64.0;
    frame->removed_volume_m3 = state.removed_volume / 64.0;
    return {std::move(frame), count};
}

// At width 1 or less the hash is a constant 0 and previous_hash is unused, so unchanged tiles are
// found by publish_frame's comparison of spans.
std::pair<std::uint64_t, std::optional<std::vector<RegionSpans>>>
region_output(const ColumnWaterShared& shared, const WaterState& state, WaterTileKey tile,
              std::optional<std::uint64_t> previous_hash) {
    if (shared.column_width <= 1)
        return {0, fine_output(state, tile)};
    return coarse_region_output(shared, state, tile, previous_hash);
}

} // namespace quarn_sim::column_water
