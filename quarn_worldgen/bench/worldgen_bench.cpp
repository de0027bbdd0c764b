/*
 * Times the stages of world generation one by one and as whole arenas: single columns, floods,
 * erosion, landform, landscape, climate and the complete generators. Inputs come from fixed seeds
 * and are prepared before the timed loop, so an iteration measures the stage itself and runs are
 * comparable. The flood and erosion benchmarks use a synthetic landform, while the climate and
 * column benchmarks build the real coarse fields first. Where work is spread over threads, the
 * benchmark reports wall time, since by default the library counts only the main thread's CPU
 * time.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <quarn_core/heap.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/columns/builtin_arena.hpp>
#include <quarn_worldgen/columns/gallery.hpp>
#include <quarn_worldgen/columns/noise.hpp>
#include <quarn_worldgen/climate.hpp>
#include <quarn_worldgen/columns/natural.hpp>
#include <quarn_worldgen/columns/natural_passes.hpp>
#include <quarn_worldgen/erosion.hpp>
#include <quarn_worldgen/hydrology.hpp>
#include <quarn_worldgen/landform.hpp>
#include <quarn_worldgen/landscape.hpp>

namespace {

using namespace quarn_worldgen;

// The program's heap settings, which its entry makes first: the coarse passes allocate their
// working lists anew each pass (the landscape makes about twenty floods), and with glibc's own
// settings every list over 128 KiB was a fresh mapping faulted in page by page.
[[maybe_unused]] const bool worldgen_bench_heap = (quarn_core::configure_process_heap(), true);

// Seed and id list are fixed, so benchmarks differ only in the generator and the side length.
columns::ArenaSpec bench_spec(columns::GeneratorKind kind, std::uint32_t side) {
    return columns::ArenaSpec::create(kind, 0xbe4c4, side, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
}

// A coarse landform stand-in: a coast along z = 0 rising inland, hills and a ridged range.
struct BenchLandform {
    // Cells along one side. Both arrays hold n * n entries, row by row, with cell (x, z) at index
    // z * n + x.
    std::uint32_t n;
    std::vector<double> heights;
    // 1 where the height is below 128, otherwise 0; passed to the flood and the erosion as their
    // outlets.
    std::vector<std::uint8_t> outlets;
};

// Heights depend only on the cell's relative position, so a larger n samples the same terrain more
// finely and timings at different sizes concern the same shapes.
BenchLandform bench_landform(std::uint32_t n) {
    BenchLandform g{n, std::vector<double>(std::size_t{n} * n), std::vector<std::uint8_t>(std::size_t{n} * n)};
    for (std::uint32_t z = 0; z < n; ++z) {
        for (std::uint32_t x = 0; x < n; ++x) {
            // Cell centres scaled to between 0 and 1, whatever n is.
            const double u = (x + 0.5) / n;
            const double v = (z + 0.5) / n;
            // Without noise the height climbs from 83 at the coast to 223 at v = 0.3 and then
            // stays level; at v = 0.15 it is 153. The ridges fade in until v = 0.5, so the low
            // strip along z = 0 keeps its outlets.
            const double h = 83.0 + 140.0 * std::min(v / 0.3, 1.0) + 25.0 * columns::fractal_noise(1, 0x20, 4, 6 * u, 6 * v) +
                             120.0 * columns::ridged_noise(1, 0x12, 4, 3 * u, 3 * v) * std::min(v / 0.5, 1.0);
            const std::size_t i = std::size_t{z} * n + x;
            g.heights[i] = std::clamp(h, 2.0, 440.0);
            // Set from the clamped height, so flag and stored height agree.
            g.outlets[i] = g.heights[i] < 128.0 ? 1 : 0;
        }
    }
    return g;
}

// The flood takes integer heights. Converting them here keeps that cost out of its timing.
std::vector<std::int32_t> bench_quantised(const BenchLandform& g) {
    std::vector<std::int32_t> q(g.heights.size());
    std::ranges::transform(g.heights, q.begin(), hydrology::quantise_height);
    return q;
}

void BM_builtin_column(benchmark::State& state) {
    // Built once outside the loop; only the column lookups are timed.
    const auto context = columns::BuiltinArenaContext::create(1024, 0xbe4c4);
    std::uint32_t i = 0;
    // x advances by 1 and z by 7, both modulo 1024, so 1024 different columns are visited before
    // the walk repeats. Wrapping of the 32-bit counter does no harm, as 2^32 is a multiple of
    // 1024.
    for (auto _ : state) {
        // Walk the arena so lake-rim columns count in their share.
        const double x = (i % 1024) + 0.5;
        const double z = ((i * 7) % 1024) + 0.5;
        benchmark::DoNotOptimize(columns::builtin_column(context, x, z));
        ++i;
    }
}
BENCHMARK(BM_builtin_column);

void BM_builtin_block_256(benchmark::State& state) {
    // The footprint of a topology chunk in the lake corner of a 1024 arena, on one thread.
    const auto context = columns::BuiltinArenaContext::create(1024, 0xbe4c4);
    // Allocated once and overwritten by each iteration. Row z fills its own slice of 256 entries
    // from z * 256: row 2 writes 512 to 767.
    std::vector<columns::BuiltinColumn> block(256 * 256);
    for (auto _ : state) {
        for (std::uint32_t z = 0; z < 256; ++z)
            columns::builtin_row(context, 704 + z, 128, std::span(block).subspan(z * 256, 256));
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_builtin_block_256)->Unit(benchmark::kMillisecond);

// The argument is the thread count passed to the generator. The bands counter shows how many bands
// that gives, as the count is capped at kMaxBands.
void BM_generate_builtin_1024(benchmark::State& state) {
    const auto spec = bench_spec(columns::GeneratorKind::BuiltInArena, 1024);
    const auto parallelism = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(columns::generate_builtin_arena(spec, parallelism));
    state.counters["bands"] = static_cast<double>(std::min(parallelism, columns::kMaxBands));
}
// Runs once on a single thread and once on the machine's parallelism; the two lines together show
// the speed-up.
BENCHMARK(BM_generate_builtin_1024)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(columns::available_parallelism()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both splits in one run, so the machine's load weighs on them alike: efficiency 1 means the
// bands scale perfectly, P = 1 time / min(P, 16).
void BM_generate_builtin_1024_scaling(benchmark::State& state) {
    const auto spec = bench_spec(columns::GeneratorKind::BuiltInArena, 1024);
    const std::uint32_t parallelism = columns::available_parallelism();
    double one = 0.0;
    double all = 0.0;
    // Three time stamps split each iteration into the single-threaded and the parallel run. The
    // time the library reports covers both together.
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(columns::generate_builtin_arena(spec, 1));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(columns::generate_builtin_arena(spec, parallelism));
        const auto t2 = std::chrono::steady_clock::now();
        one += std::chrono::duration<double>(t1 - t0).count();
        all += std::chrono::duration<double>(t2 - t1).count();
    }
    // Both sums cover the same iterations, so their ratio needs no averaging. With 800 ms on one
    // thread and 125 ms on 8 threads the efficiency is 800 / (125 * 8) = 0.8.
    state.counters["efficiency"] = one / (all * std::min(parallelism, columns::kMaxBands));
    state.counters["bands"] = static_cast<double>(std::min(parallelism, columns::kMaxBands));
}
BENCHMARK(BM_generate_builtin_1024_scaling)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_generate_gallery_1024(benchmark::State& state) {
    const auto spec = bench_spec(columns::GeneratorKind::Gallery, 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(columns::gallery::generate_gallery(spec));
}
BENCHMARK(BM_generate_gallery_1024)->Unit(benchmark::kMillisecond);

// Shared by both sizes. Landform and quantised heights are const, so each iteration floods the
// same input.
void bench_priority_flood(benchmark::State& state, std::uint32_t n) {
    const BenchLandform g = bench_landform(n);
    const std::vector<std::int32_t> q = bench_quantised(g);
    for (auto _ : state)
        benchmark::DoNotOptimize(hydrology::priority_flood(q, g.n, g.outlets));
}
void BM_priority_flood_256(benchmark::State& state) { bench_priority_flood(state, 256); }
void BM_priority_flood_1024(benchmark::State& state) { bench_priority_flood(state, 1024); }
BENCHMARK(BM_priority_flood_256)->Unit(benchmark::kMillisecond);
// 16 times the cells of the 256 grid, which shows how the flood's cost grows with size.
BENCHMARK(BM_priority_flood_1024)->Unit(benchmark::kMillisecond);

void BM_erode_256(benchmark::State& state) {
    const BenchLandform g = bench_landform(256);
    // One uplift value for each cell, the same everywhere.
    const std::vector<double> uplift(g.heights.size(), 0.05);
    std::vector<double> h;
    for (auto _ : state) {
        // Erosion changes the heights in place, so each iteration starts from a fresh copy;
        // otherwise later ones would erode terrain already worn down. The copy is part of the
        // measured time, but after the first iteration it reuses the buffer.
        h = g.heights;
        erosion::erode(h, g.n, g.outlets, uplift, erosion::ErosionParams{0.004, 1.0, 2.4, 10, 3});
        benchmark::DoNotOptimize(h.data());
    }
}
BENCHMARK(BM_erode_256)->Unit(benchmark::kMillisecond);

void BM_build_landscape_1024(benchmark::State& state) {
    // A 256 × 256 grid: landform (on the machine's parallelism), breaching, erosion and routing.
    for (auto _ : state)
        benchmark::DoNotOptimize(landscape::build_landscape(0xbe4c4, 1024));
}
BENCHMARK(BM_build_landscape_1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The landform of a 1024 arena alone, on one thread and on the machine's parallelism: the part
// of the landscape that runs on the pool.
void BM_build_landform_256(benchmark::State& state) {
    // Passed on as the landform's parallelism, which makes this the part to compare with the whole
    // landscape below.
    const auto parallelism = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(landform::build_landform(0xbe4c4, 256, parallelism));
}
BENCHMARK(BM_build_landform_256)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(columns::available_parallelism()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same on one thread: what the pool takes off the landscape.
void BM_build_landscape_1024_one_thread(benchmark::State& state) {
    // Same seed and side as BM_build_landscape_1024; only the last argument differs, so the gap
    // between the two is due to threading.
    for (auto _ : state)
        benchmark::DoNotOptimize(landscape::build_landscape(0xbe4c4, 1024, 1));
}
BENCHMARK(BM_build_landscape_1024_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The coarse fields of the natural generator for a 1024 arena.
struct BenchCoarse {
    columns::natural::CoarseStage stage;
    climate::ClimateFields climate;
};

// Runs the real chain for the fixed seed: the landscape's drainage gives the coarse stage, and the
// stage gives the climate.
BenchCoarse bench_coarse() {
    const auto land = landscape::build_landscape(0xbe4c4, 1024);
    // The climate starts empty because its input is read from the stage, which has to be in place
    // first.
    BenchCoarse c{columns::natural::build_coarse_stage(land->drainage), {}};
    c.climate = climate::build_climate(0xbe4c4, climate::ClimateInput{c.stage.terrain, c.stage.ocean, c.stage.fresh_water,
                                                                      c.stage.fresh_water_distance, c.stage.side});
    return c;
}

// Landscape and coarse stage are built before the loop, so only the climate is timed.
void BM_build_climate_256(benchmark::State& state) {
    const BenchCoarse c = bench_coarse();
    const climate::ClimateInput input{c.stage.terrain, c.stage.ocean, c.stage.fresh_water, c.stage.fresh_water_distance,
                                      c.stage.side};
    for (auto _ : state)
        benchmark::DoNotOptimize(climate::build_climate(0xbe4c4, input));
}
BENCHMARK(BM_build_climate_256)->Unit(benchmark::kMillisecond);

void BM_natural_columns_256_block(benchmark::State& state) {
    // A 256 × 256-column arena sampled from a corner of the 1024 arena's coarse fields (its
    // climate, rivers and lakes) and classified, both as one band on this thread.
    const BenchCoarse c = bench_coarse();
    constexpr std::uint64_t kSide = 256;
    // One coarse cell spans 4 columns, so 256 columns need 64 coarse cells a side.
    constexpr std::uint64_t kCoarse = kSide / 4;
    std::vector<double> fields[5];
    // The order must match the arguments of CoarseFields below. All five have the same type, so a
    // swapped pair would compile and feed the wrong field.
    const std::vector<double>* sources[5] = {&c.stage.terrain, &c.stage.water, &c.climate.temperature,
                                             &c.climate.moisture, &c.stage.fresh_water_distance};
    // Cuts the same 64 × 64 window, entries 96 to 159 on each axis, out of every source field.
    // With a source side of 256 the first value comes from index 96 * 256 + 96 = 24672.
    for (std::size_t f = 0; f < 5; ++f) {
        fields[f].resize(kCoarse * kCoarse);
        for (std::uint64_t j = 0; j < kCoarse; ++j)
            for (std::uint64_t i = 0; i < kCoarse; ++i)
                fields[f][j * kCoarse + i] = (*sources[f])[(j + 96) * c.stage.side + (i + 96)];
    }
    const columns::natural::CoarseFields coarse{fields[0], fields[1], fields[2], fields[3], fields[4], kCoarse};
    // The planes are allocated once, with one entry for each column, so the loop measures
    // computation rather than allocation.
    columns::ArenaColumns map;
    map.side = kSide;
    map.seed = 0xbe4c4;
    map.heights = columns::Plane<std::uint16_t>(kSide * kSide);
    map.water_levels = columns::Plane<std::uint16_t>(kSide * kSide);
    map.moisture = columns::Plane<std::uint8_t>(kSide * kSide);
    map.temperatures = columns::Plane<std::uint8_t>(kSide * kSide);
    map.water_distance = columns::Plane<std::uint8_t>(kSide * kSide);
    std::vector<std::uint8_t> classes(kSide * kSide);
    std::vector<std::uint8_t> wetland(kSide * kSide);
    for (auto _ : state) {
        // Sampling fills the planes of the map and classification then reads the map, so the two
        // calls must stay in this order.
        columns::natural::sample_columns({map.heights, map.water_levels, map.moisture, map.temperatures,
                                          map.water_distance},
                                         kSide, kSide, coarse, map.seed, 32, kSide - 32);
        columns::natural::classify_columns(map, classes, wetland, kSide, kSide, map.seed);
        benchmark::DoNotOptimize(classes.data());
    }
    // An inverted rate: the measured time divided by iterations times 65536 columns. An iteration
    // of 6.5536 ms comes out as 100 ns for a column.
    state.counters["ns_per_column"] = benchmark::Counter(
        static_cast<double>(kSide * kSide), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_natural_columns_256_block)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole natural generator, coarse stages and columns together, with the thread count as
// argument as in the built-in arena's benchmark.
void BM_generate_natural_1024(benchmark::State& state) {
    const auto spec = bench_spec(columns::GeneratorKind::Natural, 1024);
    const auto parallelism = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(columns::generate_natural(spec, parallelism));
    state.counters["bands"] = static_cast<double>(std::min(parallelism, columns::kMaxBands));
}
BENCHMARK(BM_generate_natural_1024)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(columns::available_parallelism()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 16 times the columns of the 1024 arena, with the generator's default parallelism.
void BM_generate_natural_4096(benchmark::State& state) {
    const auto spec = bench_spec(columns::GeneratorKind::Natural, 4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(columns::generate_natural(spec));
}
// Fixed at one iteration, so the figure is a single sample and varies more between runs than the
// others.
BENCHMARK(BM_generate_natural_4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
