/*
 * Times the water column model and the steps that feed it: cutting a mask into segments, reading a
 * tile's mask from voxel terrain, building and rebuilding a tiled model, then stepping, filling,
 * evaporating and summing its water. Fixtures or a generated terrain are set up ahead of the timed
 * loop, which then repeats one operation. Setup writes straight into the model's arrays through
 * lists(model), and many of the reported counters are read back the same way. The threaded cases
 * create a job pool and run their loop inside its install call. Where a first call does one-time
 * work, it is made once before the loop to keep it out of the figures.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include <quarn_jobs/parallel_pool.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_fluid/columns/segment_tile.hpp>
#include <quarn_fluid/columns/water_columns.hpp>
#include <quarn_fluid/columns/water_terrain.hpp>

#include "fluid_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

// A lake cut down to `count` active segments and the links between them.
WaterColumns bench_model(std::size_t count) {
    // The size of the lake is found by trial: the tile count doubles, 1, 2, 4 and so on, and the
    // model is built anew until it holds at least `count` segments. It can overshoot, which is why
    // the work lists are cut afterwards.
    std::int32_t tiles = 1;
    WaterColumns model = fluid_fixtures::lake_model(5, tiles, 1);
    while (lists(model).segments.size() < count) {
        tiles *= 2;
        model = fluid_fixtures::lake_model(5, tiles, 1);
    }
    // Only the active list is cut. The model keeps its surplus segments, so segments.size() can
    // still be above `count`.
    lists(model).work.active_segments.resize(count);
    lists(model).work.active_links.clear();
    // active_links and link_active describe the same set, once as indices and once as a flag per
    // link, so both are emptied here and filled together below.
    lists(model).work.link_active.assign(lists(model).links.size(), 0);
    for (std::uint32_t l = 0; l < lists(model).links.size(); ++l)
        if (lists(model).links[l].segment_a < count && lists(model).links[l].segment_b < count) {
            // A link is kept only with both ends below `count`. With a count of 100, a link from
            // 99 to 100 is dropped, since its far end lies outside the cut. Indices are appended
            // in ascending order.
            lists(model).work.active_links.push_back(l);
            lists(model).work.link_active[l] = 1;
        }
    return model;
}

// One substep of a 1/60 s step over 65,536 segments.
void BM_substep(benchmark::State& state) {
    WaterColumns model = bench_model(static_cast<std::size_t>(state.range(0)));
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-water-");
    pool->install([&] {
        // Done once and untimed; the substeps that follow run on what it prepared. The model is
        // not reset between iterations, so each substep starts from the water the last one left.
        model.prepare_substeps();
        for (auto _ : state)
            benchmark::DoNotOptimize(model.substep(1.0f / 60.0f));
    });
    state.counters["links"] = double(lists(model).work.active_links.size());
}
// Real time is used because the work is spread over pool threads, while the CPU time measured by
// default is that of the benchmark's own thread.
BENCHMARK(BM_substep)->ArgNames({"segments", "threads"})->Args({65536, 1})->Args({65536, 4})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Cuts one random mask over and over. The height given to random_mask must also be the
// bottom-to-top span passed to segment_tile, which expects a mask of exactly height x 1024 bytes.
void BM_segment_tile(benchmark::State& state) {
    std::uint64_t seed = 9;
    const auto height = static_cast<std::int32_t>(state.range(0));
    const std::vector<std::uint8_t> mask = fluid_fixtures::random_mask(seed, height);
    std::vector<ColumnSegment> segments;
    std::vector<std::uint32_t> offsets;
    for (auto _ : state) {
        // segment_tile appends, so without clearing, the lists would grow by a whole tile per pass
        // and the segment counter would count all passes. Clearing keeps the capacity, so later
        // passes do not pay for growing the lists.
        segments.clear();
        offsets.clear();
        segment_tile(mask, 0, height, segments, offsets);
        benchmark::DoNotOptimize(segments.data());
    }
    state.counters["segments"] = double(segments.size());
}
BENCHMARK(BM_segment_tile)->ArgName("height")->Arg(96)->Unit(benchmark::kMicrosecond);

// Rolling ground about 36 to 60 cells high: brick row 0 stone, row 1 mixed, row 2 air.
// Brick columns -half..half - 1 on both axes.
quarn_voxel::Volume bench_terrain(std::int64_t half = 4) {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bx = -half; bx < half; ++bx)
        for (std::int64_t bz = -half; bz < half; ++bz) {
            for (std::uint32_t n = 0; n < cells.size(); ++n) {
                // Unpacks the cell index: x in the low five bits, y in the next five, z above
                // them. Index 1057 is 1024 + 32 + 1, so x, y and z are each 1 within the brick.
                // The 32 added to y is the base of brick row 1, the only row filled cell by cell.
                const std::int64_t x = bx * 32 + (n & 31), y = 32 + ((n >> 5) & 31), z = bz * 32 + (n >> 10);
                // The waves move the ground between 40 and 56, inside the 32 to 63 of brick row 1.
                // That is what lets rows 0 and 2 be uniform; a larger amplitude would be clipped
                // at the row's edges.
                const double ground = 48.0 + 8.0 * std::sin(double(x) * 0.11) * std::cos(double(z) * 0.07);
                // Material 2 forms a skin three cells deep over material 1. Where the ground is
                // 48, cells up to 44 are 1, cells 45 to 47 are 2, and 48 upwards is air.
                cells[n] = double(y) < ground - 3.0 ? 1 : double(y) < ground ? 2 : 0;
            }
            (void)volume.insert_brick({bx, 0, bz}, quarn_voxel::Brick::uniform(1, quarn_voxel::Revision{1}));
            (void)volume.insert_brick({bx, 1, bz}, quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false));
            (void)volume.insert_brick({bx, 2, bz}, quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1}));
        }
    return volume;
}

void BM_tile_columns(benchmark::State& state, std::uint32_t width) {
    // The terrain is built once, before timing. The default half of 4 covers brick columns -4 to
    // 3, so tile (-1, 0) read below lies within it, and a height of 96 spans the three brick rows.
    const WaterTerrainPair pair = build_water_terrain(bench_terrain(), {0, static_cast<std::int32_t>(state.range(0)), width});
    for (auto _ : state) {
        auto mask = pair.terrain->tile_columns(-1, 0);
        if (!mask)
            state.SkipWithError("no mask");
        benchmark::DoNotOptimize(mask);
    }
}
BENCHMARK_CAPTURE(BM_tile_columns, fine, 1u)->ArgName("height")->Arg(96)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_tile_columns, coarse, 4u)->ArgName("height")->Arg(96)->Unit(benchmark::kMicrosecond);

void BM_wet_segment_at(benchmark::State& state) {
    WaterColumns model = fluid_fixtures::random_model(13, 4, 4, 32, false);
    std::vector<std::array<double, 3>> points;
    std::uint64_t seed = 21;
    // Points have x and z from 0 up to 128 in steps of 1/256, and y from 0 up to 8 in steps of
    // 1/1024. Braces evaluate the three draws in order, so a seed gives the same points whatever
    // the compiler.
    for (int i = 0; i < 4096; ++i)
        points.push_back({double(quarn_core::splitmix_next(seed) % 32768) / 256.0,
                          double(quarn_core::splitmix_next(seed) % 8192) / 1024.0,
                          double(quarn_core::splitmix_next(seed) % 32768) / 256.0});
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index over the 4096 points, which works because that number is a
        // power of two. Change both together.
        const auto& p = points[i++ & 4095];
        benchmark::DoNotOptimize(model.wet_segment_at(p[0], p[1], p[2]));
    }
}
BENCHMARK(BM_wet_segment_at);

// The fine terrain of 16 x 16 tiles (brick columns -8..7), height 96, and its tiles in tile order.
const WaterTerrainPair& bench_fine_terrain() {
    // Built on first use and then shared by the benchmarks that call this. They call it before
    // their loops, so the build is not timed.
    static const WaterTerrainPair pair = build_water_terrain(bench_terrain(8), {0, 96, 1});
    return pair;
}
// Gives side x side tiles centred on the origin, with z running fastest. `side` must be even: 16
// gives -8 to 7 on each axis, but 5 would give only -2 to 1, as the halves are rounded towards
// zero. The range has to stay within the brick columns of the terrain used.
std::vector<WaterTileKey> bench_tiles(std::int32_t side) {
    std::vector<WaterTileKey> tiles;
    for (std::int32_t x = -side / 2; x < side / 2; ++x)
        for (std::int32_t z = -side / 2; z < side / 2; ++z)
            tiles.push_back({x, z});
    return tiles;
}

// Start-up: one pass that reads, cuts and links 256 tiles.
void BM_allocate_tiles(benchmark::State& state) {
    const WaterTerrainPair& pair = bench_fine_terrain();
    const std::vector<WaterTileKey> tiles = bench_tiles(16);
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-water-");
    pool->install([&] {
        for (auto _ : state) {
            // A fresh model per pass, since allocating the same tiles twice would not repeat the
            // start-up work. Creating and destroying the model is therefore part of the time.
            WaterColumns model = WaterColumns::create(pair.terrain, fluid_fixtures::config());
            // `first` needs a count no larger than the 256 tiles made above, so a larger argument
            // also needs a longer tile list.
            model.allocate_tiles(std::span(tiles).first(static_cast<std::size_t>(state.range(0))), {});
            benchmark::DoNotOptimize(lists(model).links.data());
            // Set inside the loop because the model ends with each pass; the last pass's value is
            // the one reported.
            state.counters["segments"] = double(lists(model).segments.size());
            state.counters["links"] = double(lists(model).links.size());
        }
    });
}
BENCHMARK(BM_allocate_tiles)->ArgNames({"tiles", "threads"})->Args({256, 1})->Args({256, 4})->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A terrain change in one tile of a model of 64 or 256 regions: a rebuild pass over every region.
void BM_terrain_changed(benchmark::State& state, std::int32_t side) {
    const WaterTerrainPair& pair = bench_fine_terrain();
    const std::vector<WaterTileKey> tiles = bench_tiles(side);
    auto pool = quarn_jobs::ParallelPool::create(4, "bench-water-");
    pool->install([&] {
        WaterColumns model = WaterColumns::create(pair.terrain, fluid_fixtures::config());
        model.allocate_tiles(tiles, {});
        // Gives the segments uneven water, from 0 to 3 in steps of a half and starting again at
        // every seventh, so that a rebuild has volumes to carry.
        for (std::size_t s = 0; s < lists(model).volumes.size(); ++s)
            lists(model).volumes[s] = double(s % 7) * 0.5;
        // With z running fastest, the middle index is the first tile of the column x = 0. For a
        // side of 8 it is index 32, tile (0, -4), on the edge of the model.
        const std::vector<WaterTileKey> changed = {tiles[tiles.size() / 2]};
        // The first change of a model allocates what later ones reuse.
        model.terrain_changed(changed);
        for (auto _ : state)
            model.terrain_changed(changed);
        state.counters["segments"] = double(lists(model).segments.size());
    });
}

// The same over 256 and 1024 regions: a rebuild pass costs what the regions hold, and its lists
// are taken over from the pass before rather than allocated anew.
const WaterTerrainPair& bench_wide_terrain() {
    // Half of 16 gives brick columns -16 to 15, just what bench_tiles(32) needs for 1024 regions.
    static const WaterTerrainPair pair = build_water_terrain(bench_terrain(16), {0, 96, 1});
    return pair;
}
void BM_terrain_changed_rebuild(benchmark::State& state) {
    // Turns the region count back into a side, 256 into 16 and 1024 into 32. Arguments should be
    // squares of even numbers, or the model holds another number of regions than the name says.
    const auto side = static_cast<std::int32_t>(std::lround(std::sqrt(double(state.range(0)))));
    const WaterTerrainPair& pair = bench_wide_terrain();
    const std::vector<WaterTileKey> tiles = bench_tiles(side);
    auto pool = quarn_jobs::ParallelPool::create(4, "bench-water-");
    pool->install([&] {
        WaterColumns model = WaterColumns::create(pair.terrain, fluid_fixtures::config());
        model.allocate_tiles(tiles, {});
        for (std::size_t s = 0; s < lists(model).volumes.size(); ++s)
            lists(model).volumes[s] = double(s % 7) * 0.5;
        const std::vector<WaterTileKey> changed = {tiles[tiles.size() / 2]};
        model.terrain_changed(changed);
        for (auto _ : state)
            model.terrain_changed(changed);
        state.counters["segments"] = double(lists(model).segments.size());
    });
}
BENCHMARK(BM_terrain_changed_rebuild)->ArgName("regions")->Arg(256)->Arg(1024)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The rebuild of 256 and of 1,024 regions timed alternately in one run. Run back to back, the
// 256 regions' lists (15-30 MB with their spares) stay in the cache from one rebuild to the next
// and those of 1,024 do not, so the pair above grows by 5-6x, as a plain copy of the lists does;
// alternated, each size meets the cache the other left, as a terrain change in a running world
// does. `linearity` is 4 over the growth: 1 when the rebuild grows as its regions.
void BM_terrain_changed_rebuild_scaling(benchmark::State& state) {
    const WaterTerrainPair& pair = bench_wide_terrain();
    auto pool = quarn_jobs::ParallelPool::create(4, "bench-water-");
    pool->install([&] {
        // One model size under test, with its changed tile and the time its rebuilds have added up
        // to.
        struct Sized {
            WaterColumns model;
            std::vector<WaterTileKey> changed;
            double seconds = 0;
        };
        const auto make = [&](std::int32_t side) {
            const std::vector<WaterTileKey> tiles = bench_tiles(side);
            Sized z{WaterColumns::create(pair.terrain, fluid_fixtures::config()), {tiles[tiles.size() / 2]}};
            z.model.allocate_tiles(tiles, {});
            for (std::size_t s = 0; s < lists(z.model).volumes.size(); ++s)
                lists(z.model).volumes[s] = double(s % 7) * 0.5;
            // The untimed first change, so that both sizes enter the loop with their reusable
            // lists in place.
            z.model.terrain_changed(z.changed);
            return z;
        };
        Sized sizes[2] = {make(16), make(32)};
        for (auto _ : state)
            for (Sized& z : sizes) {
                // The library times the two rebuilds of an iteration as one, so each is clocked
                // here to tell the sizes apart.
                const auto start = std::chrono::steady_clock::now();
                z.model.terrain_changed(z.changed);
                z.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        const double growth = sizes[1].seconds / sizes[0].seconds;
        state.counters["growth"] = growth;
        // The 4 is the ratio of regions, 1024 to 256, and must follow the sides passed to `make`.
        // Rebuilds of 3 ms and 12 ms give a growth of 4 and a linearity of 1; 3 ms and 18 ms give
        // 6 and about 0.67.
        state.counters["linearity"] = 4.0 / growth;
        // Each iteration rebuilds each size once, so the iteration count is the divisor for both.
        state.counters["ms_256"] = 1e3 * sizes[0].seconds / double(state.iterations());
        state.counters["ms_1024"] = 1e3 * sizes[1].seconds / double(state.iterations());
    });
}
BENCHMARK(BM_terrain_changed_rebuild_scaling)->UseRealTime()->Unit(benchmark::kMillisecond);

// The initialiser runs for its effect: it registers the benchmarks during static initialisation,
// and the bool only gives it a place to run. The last argument is the side, so 8 must stay paired
// with 64 regions in the name and 16 with 256.
const bool kTerrainChangedRegistered = [] {
    benchmark::RegisterBenchmark("BM_terrain_changed/regions:64/one_tile", BM_terrain_changed, 8)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_terrain_changed/regions:256/one_tile", BM_terrain_changed, 16)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
    return true;
}();

void BM_evaporate(benchmark::State& state) {
    WaterColumns model = bench_model(static_cast<std::size_t>(state.range(0)));
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-water-");
    pool->install([&] {
        for (auto _ : state)
            benchmark::DoNotOptimize(model.evaporate(1e-9, 0.0));
    });
    // Counts the segments of the whole model, which can be more than the number bench_model left
    // active.
    state.counters["segments"] = double(lists(model).segments.size());
}
BENCHMARK(BM_evaporate)->ArgNames({"segments", "threads"})->Args({65536, 1})->Args({65536, 4})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A source keeping cells full across the columns of a lake.
void BM_fill_cell(benchmark::State& state) {
    WaterColumns model = fluid_fixtures::lake_model(5, 2, 2);
    std::vector<ColumnCell> cells;
    std::uint64_t seed = 4;
    // Cells lie at height 14 with x and z from 0 to 63, the span of 2 x 2 tiles of 32. Cells can
    // repeat, and the model is kept between calls, so many calls meet a cell that was filled
    // before.
    for (int i = 0; i < 4096; ++i)
        cells.push_back({std::int64_t(quarn_core::splitmix_next(seed) % 64), 14,
                         std::int64_t(quarn_core::splitmix_next(seed) % 64)});
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(model.fill_cell(cells[i++ & 4095]));
}
BENCHMARK(BM_fill_cell);

// The stepping model of the step benchmarks: no level of detail, no sleep, awake throughout.
WaterColumnsConfig bench_step_config() {
    WaterColumnsConfig c = fluid_fixtures::config();
    // About a billion ticks, far beyond what a run reaches, so the calm count does not turn
    // regions idle while they are timed.
    c.calm_ticks_to_idle = 1u << 30;
    return c;
}

// One 1/60 s step of an awake lake with a stream over 8 x 8 tiles, or 16 x 16.
void BM_water_step(benchmark::State& state) {
    const auto side = static_cast<std::int32_t>(std::lround(std::sqrt(double(state.range(0)))));
    WaterColumns model = fluid_fixtures::stream_pond(side, side, bench_step_config());
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-water-");
    pool->install([&] {
        // One untimed step first, so that work left over from building the model does not count
        // towards the first iteration.
        model.step(1.0 / 60.0);
        for (auto _ : state)
            benchmark::DoNotOptimize(model.step(1.0 / 60.0));
    });
    state.counters["links"] = double(lists(model).work.active_links.size());
}
BENCHMARK(BM_water_step)->ArgNames({"regions", "threads"})->Args({64, 1})->Args({64, 4})->Args({256, 4})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same lake with every region asleep: nothing to simulate.
void BM_water_step_asleep(benchmark::State& state) {
    WaterColumns model = fluid_fixtures::stream_pond(8, 8, bench_step_config());
    for (WaterRegion& r : lists(model).regions) {
        // The two flags are separate fields and are set together, so that no region is left both
        // awake and asleep.
        r.awake = false;
        r.asleep = true;
    }
    model.step(1.0 / 60.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(model.step(1.0 / 60.0));
}

// A full rebuild of the work lists of 256 awake regions.
void BM_rebuild_work_lists(benchmark::State& state) {
    const auto side = static_cast<std::int32_t>(std::lround(std::sqrt(double(state.range(0)))));
    WaterColumns model = fluid_fixtures::stream_pond(side, side, bench_step_config());
    for (auto _ : state) {
        // Raised again in each pass, so that each timed rebuild starts from the same dirty state.
        lists(model).lists_dirty = true;
        model.rebuild_work_lists();
        benchmark::DoNotOptimize(lists(model).work.active_links.data());
    }
    state.counters["links"] = double(lists(model).work.active_links.size());
}
BENCHMARK(BM_rebuild_work_lists)->ArgName("regions")->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_total_volume(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<double> volumes(count);
    for (std::size_t s = 0; s < count; ++s)
        volumes[s] = double(s % 13) * 0.25;
    WaterColumns model =
        fluid_fixtures::segments_model(std::vector<ColumnSegment>(count, ColumnSegment{0, 8, false}), volumes);
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-water-");
    pool->install([&] {
        for (auto _ : state)
            benchmark::DoNotOptimize(model.total_volume_cells());
    });
}
BENCHMARK(BM_total_volume)->ArgNames({"segments", "threads"})->Args({262144, 4})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The initial water of a flat lake over 8 x 8 tiles on a fresh model, parking its inner tiles or not.
void BM_place_water_columns(benchmark::State& state, bool park) {
    auto terrain = std::make_shared<fluid_fixtures::MaskTerrain>(0, 32);
    std::vector<InitialWaterColumn> entries;
    for (std::int32_t tx = 0; tx < 8; ++tx)
        for (std::int32_t tz = 0; tz < 8; ++tz)
            terrain->masks[{tx, tz}] = fluid_fixtures::flat_mask(32, 6);
    // One entry per column of the 8 x 8 tiles, 65,536 in all. The 256 here is 8 tiles of 32
    // columns and must follow the tile loops above.
    for (std::int64_t z = 0; z < 256; ++z)
        for (std::int64_t x = 0; x < 256; ++x)
            entries.push_back({x, z, 5, 12});
    WaterColumnsConfig cfg = fluid_fixtures::config();
    cfg.park_flat_tiles = park;
    auto pool = quarn_jobs::ParallelPool::create(4, "bench-water-");
    pool->install([&] {
        for (auto _ : state) {
            // Placing water changes the model, so each pass needs a new one, and its creation is
            // timed too. The terrain and entries are shared by the passes.
            WaterColumns model = WaterColumns::create(terrain, cfg);
            benchmark::DoNotOptimize(model.place_water_columns(entries).size());
            state.counters["parked"] = double(lists(model).parked.size());
        }
    });
}
// Registered by hand like the terrain cases, so that the names can say what the bool argument
// means: true parks flat tiles, false does not.
const bool kStepBenchesRegistered = [] {
    benchmark::RegisterBenchmark("BM_water_step/all_asleep", BM_water_step_asleep)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_place_water_columns/tiles:64/parked", BM_place_water_columns, true)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_place_water_columns/tiles:64/unparked", BM_place_water_columns, false)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
