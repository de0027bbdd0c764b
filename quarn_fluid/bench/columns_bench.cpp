#include <benchmark/benchmark.h>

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
    std::int32_t tiles = 1;
    WaterColumns model = fluid_fixtures::lake_model(5, tiles, 1);
    while (model.segments.size() < count) {
        tiles *= 2;
        model = fluid_fixtures::lake_model(5, tiles, 1);
    }
    model.active_segments.resize(count);
    model.active_links.clear();
    model.link_active.assign(model.links.size(), 0);
    for (std::uint32_t l = 0; l < model.links.size(); ++l)
        if (model.links[l].segment_a < count && model.links[l].segment_b < count) {
            model.active_links.push_back(l);
            model.link_active[l] = 1;
        }
    return model;
}

// One substep of a 1/60 s step over 65,536 segments.
void BM_substep(benchmark::State& state) {
    WaterColumns model = bench_model(static_cast<std::size_t>(state.range(0)));
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-water-");
    pool->install([&] {
        model.prepare_substeps();
        for (auto _ : state)
            benchmark::DoNotOptimize(model.substep(1.0f / 60.0f));
    });
    state.counters["links"] = double(model.active_links.size());
}
BENCHMARK(BM_substep)->ArgNames({"segments", "threads"})->Args({65536, 1})->Args({65536, 4})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_segment_tile(benchmark::State& state) {
    std::uint64_t seed = 9;
    const auto height = static_cast<std::int32_t>(state.range(0));
    const std::vector<std::uint8_t> mask = fluid_fixtures::random_mask(seed, height);
    std::vector<ColumnSegment> segments;
    std::vector<std::uint32_t> offsets;
    for (auto _ : state) {
        segments.clear();
        offsets.clear();
        segment_tile(mask, 0, height, segments, offsets);
        benchmark::DoNotOptimize(segments.data());
    }
    state.counters["segments"] = double(segments.size());
}
BENCHMARK(BM_segment_tile)->ArgName("height")->Arg(96)->Unit(benchmark::kMicrosecond);

// Rolling ground about 36 to 60 cells high: brick row 0 stone, row 1 mixed, row 2 air.
quarn_voxel::Volume bench_terrain() {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bx = -4; bx < 4; ++bx)
        for (std::int64_t bz = -4; bz < 4; ++bz) {
            for (std::uint32_t n = 0; n < cells.size(); ++n) {
                const std::int64_t x = bx * 32 + (n & 31), y = 32 + ((n >> 5) & 31), z = bz * 32 + (n >> 10);
                const double ground = 48.0 + 8.0 * std::sin(double(x) * 0.11) * std::cos(double(z) * 0.07);
                cells[n] = double(y) < ground - 3.0 ? 1 : double(y) < ground ? 2 : 0;
            }
            (void)volume.insert_brick({bx, 0, bz}, quarn_voxel::Brick::uniform(1, quarn_voxel::Revision{1}));
            (void)volume.insert_brick({bx, 1, bz}, quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false));
            (void)volume.insert_brick({bx, 2, bz}, quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1}));
        }
    return volume;
}

void BM_tile_columns(benchmark::State& state, std::uint32_t width) {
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
    for (int i = 0; i < 4096; ++i)
        points.push_back({double(quarn_core::splitmix_next(seed) % 32768) / 256.0,
                          double(quarn_core::splitmix_next(seed) % 8192) / 1024.0,
                          double(quarn_core::splitmix_next(seed) % 32768) / 256.0});
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = points[i++ & 4095];
        benchmark::DoNotOptimize(model.wet_segment_at(p[0], p[1], p[2]));
    }
}
BENCHMARK(BM_wet_segment_at);

} // namespace
