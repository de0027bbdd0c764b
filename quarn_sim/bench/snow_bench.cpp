// The snow work of one tick: the climate step, the refresh pass and its parts, footprints and
// the frame of one surface.

#include <quarn_sim/snow/snow.hpp>
#include <quarn_sim/snow/snow_frame.hpp>
#include <quarn_sim/snow/snow_passes.hpp>
#include <quarn_sim/snow/snow_query.hpp>

#include <benchmark/benchmark.h>

namespace quarn_sim {
namespace {

// Four 64-bit words, one bit for each of the 256 columns of a 16 × 16 tile; each word is a
// quarter.
constexpr SnowColumnMask kBenchAllColumns{~0ull, ~0ull, ~0ull, ~0ull};
constexpr std::int64_t kBenchFullSnow = 143'166;

// Brick columns 0..n-1 each way, rock up to cell y 10 in dense bricks, air above.
quarn_voxel::Volume bench_terrain(int columns, int layers = 2) {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, 0);
    // Bits 5 to 9 of the index are the cell's y: index 351 is the last rock cell at y 10 and 352
    // the first air cell at y 11.
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        cells[i] = ((i >> 5) & 31) <= 10 ? 1 : 0;
    const auto ground = quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false);
    const auto air = quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1});
    // The same two bricks fill the whole grid: ground in layer 0, air in each layer above it.
    for (int bx = 0; bx < columns; ++bx)
        for (int bz = 0; bz < columns; ++bz)
            for (int by = 0; by < layers; ++by)
                (void)volume.insert_brick({bx, by, bz}, by == 0 ? ground : air);
    return volume;
}

// A key with four cohorts (a quarter of the tile each) and `marks` marks on the first.
SnowState bench_surface(std::size_t marks) {
    SnowState snow;
    (void)snow.tick_rate(kBenchFullSnow, 200);
    const SnowKey key{0, 0, 10};
    // The mask grows by one word a call, 64, 128, 192, then 256 columns, and each update brings a
    // later tick, so each cohort stands for the columns added at its own time.
    snow.open_cohort(key, 1, SnowColumnMask{~0ull, 0, 0, 0});
    snow.update_cohort(key, 1, SnowColumnMask{~0ull, ~0ull, 0, 0}, 100, 200);
    snow.update_cohort(key, 1, SnowColumnMask{~0ull, ~0ull, ~0ull, 0}, 150, 200);
    snow.update_cohort(key, 1, kBenchAllColumns, 190, 200);
    // The remainders repeat after 16 marks, so 64 marks land on 16 distinct places, four on each.
    // Height 2.75 is the top of cell 10 with quarter-metre cells.
    for (std::size_t i = 0; i < marks; ++i)
        (void)snow.press_footprint({1, 0.01 * double(i % 16), 2.75, 0.02 * double(i % 8), 200, 0, 0},
                                   static_cast<std::int32_t>(i % 16), 10, static_cast<std::int32_t>(i % 4), 1, 200);
    return snow;
}

void BM_snow_tick(benchmark::State& state) {
    const auto keys = static_cast<std::int32_t>(state.range(0));
    SnowState snow;
    // Splits the index into two coordinates so that no key repeats: 257 gives {1, 1}, and 65536
    // keys fill a 256 × 256 square.
    for (std::int32_t i = 0; i < keys; ++i)
        snow.open_cohort({i >> 8, i & 255, 10}, 1, kBenchAllColumns);
    quarn_protocol::WeatherState weather;
    weather.kind = quarn_protocol::WeatherKind::Snow;
    weather.precipitation = 40000;
    weather.temperature = -300;
    std::uint64_t tick = 0;
    for (auto _ : state) {
        ++tick;
        // The weather changes every 600 ticks, as its segments do.
        weather.precipitation = static_cast<std::uint16_t>(40000 + (tick / 600) % 7);
        // Precipitation is 40000 up to tick 599, 40001 from tick 600, and back at 40000 from tick
        // 4200.
        benchmark::DoNotOptimize(snow.tick(weather, tick));
    }
    state.counters["segments"] = static_cast<double>(snow.history().segments.size());
}
BENCHMARK(BM_snow_tick)->ArgName("keys")->Arg(65536);

void BM_queue_unscanned_tiles(benchmark::State& state) {
    // 50 × 50 brick columns of four bricks.
    std::vector<quarn_voxel::BrickCoord> bricks;
    for (std::int64_t z = 0; z < 50; ++z)
        for (std::int64_t y = 0; y < 4; ++y)
            for (std::int64_t x = 0; x < 50; ++x)
                bricks.push_back({x, y, z});
    // The loops make exactly 10000 bricks; a smaller argument keeps the rows of lowest z, a larger
    // one would pad the list with default coordinates.
    bricks.resize(static_cast<std::size_t>(state.range(0)));
    SnowState snow;
    // A brick is two tiles wide, so these 100 × 100 tiles cover every brick column and the timed
    // calls meet only tiles already marked.
    for (std::int32_t x = 0; x < 100; ++x)
        for (std::int32_t z = 0; z < 100; ++z)
            snow.mark_known({x, z});
    for (auto _ : state)
        snow.queue_unscanned_tiles(bricks);
    benchmark::DoNotOptimize(snow.refresh_queue().size());
}
BENCHMARK(BM_queue_unscanned_tiles)->ArgName("bricks")->Arg(10000);

void BM_snow_refresh_pass(benchmark::State& state) {
    // 64 × 64 tiles; the player stands in the middle of fresh terrain.
    const quarn_voxel::Volume terrain = bench_terrain(32);
    const std::vector<std::array<double, 3>> players{{64.0, 2.75, 64.0}};
    // The last cell, inclusive: 32 bricks of 32 cells end at 1023, and two layers end at 63.
    const quarn_voxel::GlobalCell max_cell{32 * 32 - 1, 63, 32 * 32 - 1};
    std::size_t taken = 0;
    std::optional<SnowState> snow;
    std::optional<SnowRefreshMemory> memory;
    for (auto _ : state) {
        // Each pass needs a fresh state and memory, since it would otherwise start from what the
        // previous one left. Destroying and rebuilding them stays outside the timing.
        state.PauseTiming();
        snow.emplace();
        memory.emplace();
        (void)snow->tick_rate(kBenchFullSnow, 1);
        state.ResumeTiming();
        taken = snow_refresh_pass(*snow, *memory, terrain, players, {0, 0, 0}, max_cell, {}, 1, {}).tiles_taken;
    }
    // Holds the count of the last pass only, which stands for the others because each starts from
    // the same state.
    if (taken != static_cast<std::size_t>(state.range(0)))
        state.SkipWithError("not every due tile was taken");
}
// The argument is the expected count checked after the loop; it does not set how many tiles are
// due.
BENCHMARK(BM_snow_refresh_pass)->ArgName("due")->Arg(16);

void BM_tile_surface(benchmark::State& state) {
    // Two brick columns each way and two layers span cells 0 to 63, the bounds passed below.
    const quarn_voxel::Volume terrain = bench_terrain(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(snow_query::tile_surface(terrain, {1, 1}, {0, 0, 0}, {63, 63, 63}));
}
BENCHMARK(BM_tile_surface);

void BM_update_cohort(benchmark::State& state) {
    SnowState snow = bench_surface(16);
    const SnowKey key{0, 0, 10};
    // Alternate between the whole tile and three quarters, so each call both drops and opens.
    const SnowColumnMask masks[2] = {kBenchAllColumns, SnowColumnMask{~0ull, ~0ull, ~0ull, 0}};
    // The first call repeats the full mask that the surface already has; the mask first changes on
    // the second call.
    std::uint64_t i = 0;
    for (auto _ : state) {
        snow.update_cohort(key, 1, masks[i & 1], 200, 200);
        ++i;
    }
    benchmark::DoNotOptimize(snow.cohorts_of(key));
}
BENCHMARK(BM_update_cohort);

void BM_press_footprint(benchmark::State& state) {
    // 128 keys pressed in turn: the per-key and world-wide caps are both reached.
    SnowState snow;
    (void)snow.tick_rate(kBenchFullSnow, 200);
    for (std::int32_t tile = 0; tile < 128; ++tile)
        snow.open_cohort({tile, 0, 10}, 1, kBenchAllColumns);
    std::int32_t i = 0;
    for (auto _ : state) {
        // A tile is 16 cells or 4 m wide, so position and cell must advance together: tile 3 is
        // pressed at x 12.1, in cell 48, and z 0.3 is in cell 1.
        const std::int32_t tile = i % 128;
        benchmark::DoNotOptimize(
            snow.press_footprint({1, 4.0 * tile + 0.1, 2.75, 0.3, 200, 0, 0}, tile * 16, 10, 1, 1, 200));
        ++i;
    }
    // Counts the marks still held after the loop, not the presses made.
    state.counters["marks"] = static_cast<double>(snow.mark_count());
}
BENCHMARK(BM_press_footprint);

void BM_snow_frame(benchmark::State& state) {
    const SnowState snow = bench_surface(static_cast<std::size_t>(state.range(0)));
    std::uint64_t sequence = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(snow_surface_frame(snow, {0, 0, 10}, 1, ++sequence, 200));
    // Builds one more frame outside the timing to report how many footprints it really carries.
    state.counters["footprints"] = static_cast<double>(snow_surface_frame(snow, {0, 0, 10}, 1, 1, 200).footprints.size());
}
BENCHMARK(BM_snow_frame)->ArgName("marks")->Arg(64);

} // namespace
} // namespace quarn_sim
