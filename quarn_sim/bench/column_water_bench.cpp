// The column water driver: the tick's own cost, the worker's pass and its parts, the restore and
// the set-up with a prewarm.

#include <quarn_sim/water/column_water.hpp>

#include <benchmark/benchmark.h>

#include <mutex>

#include <quarn_jobs/parallel_pool.hpp>

#include "../tests/column_water_test_access.hpp"
#include "../tests/water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;

// The quotient is rounded to single precision before it is widened, so it is not quite the 1.0 /
// 60.0 that BM_worker_pass adds.
const double kBenchWaterDt = double(1.0f / 60.0f);

// n x n tiles: a walled field of terraces at rows 4..6, flooded to row 8 with springs.
quarn_voxel::Volume bench_field_volume(std::int64_t tiles) {
    // The last column index on either axis, where the wall stands: 127 for four tiles.
    const std::int64_t edge = tiles * 32 - 1;
    return water_fixtures::volume_of(0, 0, tiles - 1, tiles - 1, [edge](std::int64_t x, std::int64_t y, std::int64_t z) {
        if (x == 0 || z == 0 || x == edge || z == edge)
            return y < 16;
        // Ground height changes every 8 columns. At x = 8, z = 8 the sum is 2, so rows 0 to 5 are
        // solid.
        return y < 4 + ((x >> 3) + (z >> 3)) % 3;
    });
}

// Fills each column inside the walls. The terrace formula is the volume's with 3 in place of 4,
// which gives the top solid row: 5 at x = 8, z = 8. Change both formulas together, or the water no
// longer starts on the ground.
ColumnWaterSetup bench_field_setup(std::int64_t tiles) {
    ColumnWaterSetup s = water_fixtures::setup_over();
    for (std::int64_t x = 1; x < tiles * 32 - 1; ++x)
        for (std::int64_t z = 1; z < tiles * 32 - 1; ++z)
            s.initial_columns.push_back({x, z, 3 + ((x >> 3) + (z >> 3)) % 3, 8});
    // One spring per step along the diagonal, in the middle of its tile: for four tiles at 16, 48,
    // 80 and 112 on both axes.
    for (std::int64_t k = 0; k < tiles; ++k)
        s.springs.push_back({{k * 32 + 16, 10, k * 32 + 16}, 4.0});
    return s;
}

// Aborts when set-up fails, as there is no benchmark state here to report the error through.
ColumnWater bench_driver(const quarn_voxel::Volume& volume, const ColumnWaterSetup& s) {
    auto water = ColumnWater::setup(volume, s);
    if (!water)
        std::abort();
    return std::move(*water);
}

// The workers start before the timed loop and stop after it, so the ticks are timed with them
// running but without the cost of starting or stopping them. The volume itself is never edited:
// the changed case names the same brick in each tick.
void BM_column_water_tick(benchmark::State& state, bool brick_changed) {
    const auto volume = bench_field_volume(4);
    ColumnWater water = bench_driver(volume, bench_field_setup(4));
    (void)water.start_workers();
    const quarn_voxel::BrickCoord changed[] = {{1, 0, 2}};
    const std::span<const quarn_voxel::BrickCoord> commits =
        brick_changed ? std::span<const quarn_voxel::BrickCoord>(changed) : std::span<const quarn_voxel::BrickCoord>();
    for (auto _ : state) {
        auto report = water.tick(volume, commits, {}, kBenchWaterDt);
        benchmark::DoNotOptimize(report);
    }
    water.shutdown();
}
BENCHMARK_CAPTURE(BM_column_water_tick, no_change, false)->UseRealTime();
// A changed brick every tick, free-running: far more changes than the worker applies, which fold
// into the few that wait.
BENCHMARK_CAPTURE(BM_column_water_tick, one_brick_changed, true)->UseRealTime();

// Looks up points in one hand-made region with a span for each of its 1024 columns. The lookup is
// built once outside the loop, so whatever it keeps carries over from call to call.
void BM_surface_at(benchmark::State& state) {
    WaterFrame frame;
    std::vector<WaterSpan> spans;
    for (std::uint16_t c = 0; c < 1024; ++c)
        spans.push_back({4, 32, c, 512, 0});
    frame.regions[{0, 0}] = std::make_shared<const RegionSpans>(RegionSpans{{0, 0}, spans, {0, 0}});
    SurfaceLookup lookup(frame);
    std::uint32_t i = 0;
    for (auto _ : state) {
        // The low five bits of i step x and the next five step z, so i = 33 gives 0.35 for both.
        // The 1024 points then repeat, and i may wrap because 1024 divides its range.
        const double x = double(i & 31) * 0.25 + 0.1, z = double((i >> 5) & 31) * 0.25 + 0.1;
        benchmark::DoNotOptimize(surface_at(lookup, x, 1.5, z));
        ++i;
    }
}
BENCHMARK(BM_surface_at)->Name("BM_surface_at/cached");

// One pass with one step pending and 16 tiles marked changed, on a pool of `threads`.
void BM_worker_pass(benchmark::State& state) {
    // Only the second argument sets anything. The first is the least number of regions the field
    // must have, checked below, while the size is fixed at 8 x 8 tiles.
    const auto threads = std::size_t(state.range(1));
    const std::int64_t tiles = 8;
    const auto volume = bench_field_volume(tiles);
    ColumnWater water = bench_driver(volume, bench_field_setup(tiles));
    // start_workers is not called on this driver, so the passes timed are the ones the loop runs
    // itself through worker_step.
    auto& shared = *ColumnWaterTestAccess::shared(water);
    {
        std::lock_guard lock(shared.water_lock);
        shared.water.model.wake_all();
        if (shared.water.model.region_count() < std::size_t(state.range(0)))
            state.SkipWithError("too few regions");
    }
    auto pool = quarn_jobs::ParallelPool::create(threads, "bench-water-");
    for (auto _ : state) {
        {
            // The pending time and the water state have separate locks. Each is taken in its own
            // block and released before the pass starts on the pool.
            std::lock_guard clock(shared.clock_lock);
            shared.clock.pending_seconds += 1.0 / 60.0;
        }
        {
            std::lock_guard lock(shared.water_lock);
            shared.water.frames_needed = true;
            // Marks two full rows of eight tiles, at z = 0 and z = 3; k = 10 gives tile {2, 3}. No
            // tile is marked twice.
            for (std::int32_t k = 0; k < 16; ++k)
                shared.water.model.mark_tile_changed({k % 8, k / 8 * 3});
        }
        pool->install([&] { ColumnWater::worker_step(shared); });
    }
    state.counters["regions"] = double(shared.water.model.region_count());
}
// The same field is run with four threads and with one, so the two results show what the extra
// threads bring.
BENCHMARK(BM_worker_pass)->ArgNames({"regions", "threads"})->Args({64, 4})->Args({64, 1})->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_publish_frame(benchmark::State& state) {
    const std::int64_t tiles = 4;
    const auto volume = bench_field_volume(tiles);
    ColumnWater water = bench_driver(volume, bench_field_setup(tiles));
    auto& shared = *ColumnWaterTestAccess::shared(water);
    // Held for the whole benchmark, because the loop edits the model and calls publish_frame
    // directly on the state this lock guards.
    std::lock_guard lock(shared.water_lock);
    WaterState& st = shared.water;
    std::vector<WaterTileKey> changed;
    for (std::int32_t x = 0; x < 4; ++x)
        for (std::int32_t z = 0; z < 4; ++z)
            changed.push_back({x, z});
    // Each round hands in the frame the round before produced, so publish_frame is given the
    // content from just before the latest edit.
    auto latest = shared.report.latest;
    double bump = 0.5;
    for (auto _ : state) {
        // Every tile's content changes.
        bump = -bump;
        // The sign flips each round, so a segment loses 0.5 and then gets it back, and the volumes
        // don't drift however long the loop runs. Column 5 of a tile lies inside the walls and is
        // flooded at set-up; for tile {2, 1} that is x = 69, z = 37.
        for (const WaterTileKey t : changed) {
            const auto range = st.model.column_segment_range(std::int64_t{t.x} * 32 + 5, std::int64_t{t.z} * 32 + 5);
            st.model.set_segment_volume(range->first, st.model.segment_volume(range->first) + bump);
        }
        auto [frame, count] = publish_frame(shared, st, *latest, changed);
        // Fewer than 16 would mean the time covers less work than the benchmark's name says.
        if (count != changed.size())
            state.SkipWithError(("not every tile changed: " + std::to_string(count)).c_str());
        latest = std::move(frame);
    }
}
BENCHMARK(BM_publish_frame)->Name("BM_publish_frame/changed:16")->UseRealTime();

void BM_coarse_region_output(benchmark::State& state) {
    // One coarse tile (4 x 4 brick columns), flooded.
    const auto volume = bench_field_volume(4);
    ColumnWaterSetup s = water_fixtures::setup_over(4);
    // The flooding of bench_field_setup for four tiles, without its springs; 1 to 126 leaves out
    // the walls.
    for (std::int64_t x = 1; x < 127; ++x)
        for (std::int64_t z = 1; z < 127; ++z)
            s.initial_columns.push_back({x, z, 3 + ((x >> 3) + (z >> 3)) % 3, 8});
    ColumnWater water = bench_driver(volume, s);
    auto& shared = *ColumnWaterTestAccess::shared(water);
    std::lock_guard lock(shared.water_lock);
    const WaterTileKey tile{0, 0};
    // Done before the loop, so filling the cache is not part of the measured time.
    fill_fine_cache(shared, shared.water, std::span(&tile, 1));
    std::size_t spans = 0;
    for (auto _ : state) {
        auto out = coarse_region_output(shared, shared.water, tile, std::nullopt);
        // Reset each round, so the counter gives the spans of one output and not a sum over the
        // rounds. A region without a span list counts as none.
        spans = 0;
        for (const auto& r : *out.second)
            spans += r.spans ? r.spans->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.counters["spans"] = double(spans);
}
BENCHMARK(BM_coarse_region_output)->UseRealTime();

// Restores 64 regions of 1024 spans, 65536 in all, over flat ground. The saved state is built once
// and reused, so the loop times the restore and the destruction of its result.
void BM_restore(benchmark::State& state) {
    const std::int64_t tiles = 8;
    const auto volume = water_fixtures::volume_of(0, 0, tiles - 1, tiles - 1,
                                                  [](std::int64_t, std::int64_t y, std::int64_t) { return y < 4; });
    quarn_protocol::ColumnWaterState saved;
    saved.sequence = 9;
    saved.column_width = 1;
    saved.height_min = 0;
    saved.height_max = 32;
    for (std::int32_t x = 0; x < tiles; ++x)
        for (std::int32_t z = 0; z < tiles; ++z) {
            quarn_protocol::SavedRegion region{x, z, {}};
            for (std::uint16_t c = 0; c < 1024; ++c)
                region.spans.push_back({std::uint64_t{3} << 31, 4, c});
            saved.regions.push_back(std::move(region));
        }
    for (auto _ : state) {
        auto water = ColumnWater::restore(volume, saved, water_fixtures::params());
        if (!water)
            state.SkipWithError("restore failed");
        benchmark::DoNotOptimize(water);
    }
}
BENCHMARK(BM_restore)->Name("BM_restore/regions:64")->UseRealTime()->Unit(benchmark::kMillisecond);

// The second of prewarm belongs to the set-up call and is timed with it, as is destroying the
// driver at the end of each round.
void BM_setup(benchmark::State& state) {
    const auto volume = water_fixtures::pond_and_stream_volume();
    ColumnWaterSetup s = water_fixtures::pond_and_stream_setup();
    s.prewarm_seconds = 1.0;
    for (auto _ : state) {
        auto water = ColumnWater::setup(volume, s);
        benchmark::DoNotOptimize(water);
    }
}
BENCHMARK(BM_setup)->Name("BM_setup/prewarm:1s")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
