/*
 * Times three stages of structural analysis on generated terrain: labelling one brick, building an
 * index over a whole volume, and updating that index after an edit. The height function decides
 * which cells are solid, bricks are made from it, and one lazily built volume serves both index
 * benchmarks. Terrain, edit and starting index are prepared before the timed loops. The height
 * depends on nothing but x and z, so runs work on the same terrain.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <quarn_structure/brick_labels.hpp>
#include <quarn_structure/structure_index.hpp>
#include <quarn_voxel/volume.hpp>

namespace {

using namespace quarn_voxel;
using quarn_structure::CancelFlag;
using quarn_structure::StructureIndex;

constexpr VolumeId kId{1};
// 25 x 16 x 25 bricks of terrain: solid below a rolling surface around cell y 240, air above.
constexpr std::int64_t kBricksX = 25, kBricksY = 16, kBricksZ = 25;

// The waves add up to at most 56, so heights stay between 184 and 296, well inside the 512 cells
// of the volume. They are positive, so the cast rounds down.
std::int64_t surface(std::int64_t x, std::int64_t z) {
    const double h = 240.0 + 30.0 * std::sin(0.031 * static_cast<double>(x)) +
                     20.0 * std::cos(0.047 * static_cast<double>(z)) +
                     6.0 * std::sin(0.23 * static_cast<double>(x + 2 * z));
    return static_cast<std::int64_t>(h);
}

Brick terrain_brick(BrickCoord b) {
    std::int64_t lowest = INT64_MAX, highest = INT64_MIN;
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t x = 0; x < 32; ++x) {
            lowest = std::min(lowest, surface(32 * b.x + x, 32 * b.z + z));
            highest = std::max(highest, surface(32 * b.x + x, 32 * b.z + z));
        }
    // Cells are solid strictly below the surface, so a brick whose lowest cell is at the highest
    // surface or above holds only air.
    if (32 * b.y >= highest)
        return Brick::uniform(0, Revision{1});
    // The whole brick lies deeper than the top four cells of its lowest column, so it is material
    // 1 throughout. With a lowest surface of 200, the brick covering 160 to 191 qualifies and the
    // one covering 192 to 223 does not.
    if (32 * b.y + 31 < lowest - 4)
        return Brick::uniform(1, Revision{1});
    std::vector<MaterialId> cells(kBrickCells, 0);
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t x = 0; x < 32; ++x) {
            const std::int64_t top = surface(32 * b.x + x, 32 * b.z + z);
            for (std::int64_t y = 0; y < 32; ++y) {
                const std::int64_t cy = 32 * b.y + y;
                // For a surface of 240, cells up to 235 get material 1, cells 236 to 238 material
                // 2, and cell 239 material 3. Cells from 240 up keep the 0 they were filled with.
                if (cy < top)
                    cells[x + 32 * y + 1024 * z] = cy < top - 4 ? 1 : cy < top - 1 ? 2 : 3;
            }
        }
    return Brick::from_cells_paletted(cells, Revision{1}, false);
}

const Volume& terrain_10k() {
    static const Volume volume = [] {
        Volume v(kId);
        for (std::int64_t z = 0; z < kBricksZ; ++z)
            for (std::int64_t y = 0; y < kBricksY; ++y)
                for (std::int64_t x = 0; x < kBricksX; ++x)
                    (void)v.insert_brick({x, y, z}, terrain_brick({x, y, z}));
        return v;
    }();
    return volume;
}

void BM_label_brick_terrain(benchmark::State& state) {
    // A surface brick: stone, dirt and grass under air, one component.
    const Brick brick = terrain_brick({3, 7, 5});
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn_structure::label_brick(brick));
}
BENCHMARK(BM_label_brick_terrain);

void BM_structure_build_10k(benchmark::State& state) {
    const Volume& volume = terrain_10k();
    for (auto _ : state) {
        // The index lives inside the loop body, so destroying it is timed along with building it.
        auto index = StructureIndex::build_uncached(volume, 0, false, {1, 1}, CancelFlag::create());
        benchmark::DoNotOptimize(index);
    }
    state.counters["bricks"] = static_cast<double>(volume.brick_count());
}
BENCHMARK(BM_structure_build_10k)->Unit(benchmark::kMillisecond);

void BM_structure_apply_one_brick_edit(benchmark::State& state) {
    // A copy, because the cut below must not change the terrain shared with the build benchmark.
    Volume volume = terrain_10k();
    StructureIndex index = *StructureIndex::build_uncached(volume, 0, false, {1, 1}, CancelFlag::create());
    // A 10-cell cube cut out of the surface, inside one brick.
    const std::int64_t x = 12 * 32 + 10, z = 12 * 32 + 10;
    const std::int64_t brick_y = (surface(x, z) - 5) >> 5;
    // The clamp keeps all ten layers inside one brick. Here the surface is 254, so the start would
    // be 249 and the cube would end at 258, in the next brick up; clamped to 246 it ends at 255,
    // the last layer of brick 7.
    const std::int64_t y = std::clamp(surface(x, z) - 5, 32 * brick_y, 32 * brick_y + 22);
    const EditOutcome cut = *volume.apply_edit_plan(*EditPlan::fill_box(kId, {x, y, z}, {x + 9, y + 9, z + 9}, 0));
    const CancelFlag cancel = CancelFlag::create();
    std::uint64_t stamp = 2;
    // Volume and cut stay the same across iterations, and the stamp rises by one for each call,
    // starting from 3.
    for (auto _ : state) {
        auto report = index.apply_edit_outcome(volume, cut, ++stamp, cancel, StructureIndex::kUnlimited);
        benchmark::DoNotOptimize(report);
    }
    state.counters["bricks_edited"] = static_cast<double>(cut.entries.size());
    state.counters["cells_cut"] = static_cast<double>(cut.entries.front().changed_cells);
    state.counters["nodes"] = static_cast<double>(index.node_index().size());
}
BENCHMARK(BM_structure_apply_one_brick_edit)->Unit(benchmark::kMicrosecond);

} // namespace
