// Listing the cells of a replace intent: the ice phase's largest box over a brick of still water.

#include <quarn_sim/intent/replace_intent.hpp>

#include <benchmark/benchmark.h>

namespace quarn_sim {
namespace {

constexpr quarn_voxel::MaterialId kBenchWater = 5;
constexpr quarn_voxel::MaterialId kBenchIce = 6;

void BM_replace_cells(benchmark::State& state) {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    (void)volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(kBenchWater, quarn_voxel::Revision{1}));
    // 32 x 8 x 32: extents z 32, y 8, x 32.
    const ReplaceIntent intent =
        ReplaceIntent::new_box({0, 0, 0}, 0x200820, kBenchWater | (std::uint32_t{kBenchWater} << 16), kBenchIce);
    std::vector<quarn_voxel::GlobalCell> cells;
    for (auto _ : state) {
        intent.cells_into(volume, cells);
        benchmark::DoNotOptimize(cells.data());
    }
    state.counters["cells"] = static_cast<double>(cells.size());
}
BENCHMARK(BM_replace_cells)->Name("BM_replace_cells/box:32x8x32");

} // namespace
} // namespace quarn_sim
