/*
 * Times meshing of single bricks and of a whole volume, with a plain memory copy as the yardstick.
 * Each benchmark builds its input before the timed loop, keeps the result alive with
 * DoNotOptimize, and sets its counters after the loop.
 */
#include <quarn_mesh/build.hpp>

#include <quarn_voxel/fixtures.hpp>

#include "../tests/terrain_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace quarn_mesh;

// The best repetition beside the mean and median: on a shared machine it is the steadiest figure.
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// A terrain-rebuild worker that recycles its mesh buffers.
void BM_build_brick_mesh(benchmark::State& state) {
    const int stride = static_cast<int>(state.range(0));
    const Volume volume = quarn_mesh_test::terrain_volume({-1, -1, -1}, {1, 1, 1});
    // Declared outside the loop so that later iterations reuse the buffers grown by earlier ones;
    // inside, it would time allocation too.
    MeshBuild built;
    for (auto _ : state) {
        (void)build_brick_mesh_into(built, volume, {0, 0, 0}, stride, 0, 0, 0);
        benchmark::DoNotOptimize(built);
    }
    // Every build replaces the contents, so these describe one mesh, not a sum over iterations.
    state.counters["quads"] = static_cast<double>(built.quad_count);
    state.counters["faces"] = static_cast<double>(built.exposed_faces);
    state.SetItemsProcessed(state.iterations());
}
// These are the only strides the builder accepts. The extra statistic is reported only when the
// benchmark is run with repetitions.
BENCHMARK(BM_build_brick_mesh)->ComputeStatistics("min", fastest)->ArgName("stride")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// The value-returning call in a loop: a fresh result every time.
void BM_build_brick_mesh_value(benchmark::State& state) {
    const Volume volume = quarn_mesh_test::terrain_volume({-1, -1, -1}, {1, 1, 1});
    std::uint64_t quads = 0;
    for (auto _ : state) {
        auto built = build_brick_mesh(volume, {0, 0, 0}, 1, 0, 0, 0);
        quads = built->quad_count;
        benchmark::DoNotOptimize(built);
    }
    state.counters["quads"] = static_cast<double>(quads);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_build_brick_mesh_value)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_build_brick_mesh_checkerboard(benchmark::State& state) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    // Cells whose coordinates add up to an even number get material 1: i = 33 is (1, 1, 0), sum 2,
    // so 1; i = 32 is (0, 1, 0), so 0. Equal cells meet only at edges and corners, which leaves
    // greedy merging nothing to join.
    for (int i = 0; i < static_cast<int>(cells.size()); ++i)
        cells[static_cast<std::size_t>(i)] = ((i & 31) + ((i >> 5) & 31) + (i >> 10)) % 2 == 0 ? 1 : 0;
    Volume volume(quarn_core::VolumeId{1});
    (void)volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false));
    std::uint64_t quads = 0;
    for (auto _ : state) {
        auto built = build_brick_mesh(volume, {0, 0, 0}, 1, 0, 0, 0);
        quads = built->quad_count;
        benchmark::DoNotOptimize(built);
    }
    state.counters["quads"] = static_cast<double>(quads);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_build_brick_mesh_checkerboard)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_build_volume_mesh_g1(benchmark::State& state) {
    const Volume volume = quarn_voxel::fixtures::g1_full_envelope(quarn_core::VolumeId{1});
    std::uint64_t quads = 0;
    for (auto _ : state) {
        // The limit counts cells: 2^30 / 32768 allows 32768 bricks. A larger volume would give
        // TooManyCells, and the next line needs a result.
        auto built = build_volume_mesh(volume, 0, 0, quarn_core::u128{1} << 30, true);
        quads = built->quad_count;
        benchmark::DoNotOptimize(built);
    }
    state.counters["quads"] = static_cast<double>(quads);
    state.counters["bricks"] = static_cast<double>(volume.brick_count());
}
BENCHMARK(BM_build_volume_mesh_g1)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// The baseline for these machines: copying one dense brick (64 KiB).
void BM_baseline_memcpy_brick(benchmark::State& state) {
    std::vector<std::uint8_t> from(65536, 7), to(65536);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Exposing the pointer and then clobbering memory makes the copied bytes count as used;
        // otherwise the compiler could drop the memcpy.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_baseline_memcpy_brick)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

} // namespace
