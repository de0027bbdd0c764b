#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

namespace {

using namespace quarn_voxel;
using quarn_core::splitmix_next;

constexpr std::int64_t kHashStreamBytes = 65562;

std::vector<MaterialId> varied_cells(std::uint32_t materials, MaterialId spacing) {
    std::vector<MaterialId> cells(kBrickCells);
    std::uint64_t state = 42;
    for (auto& cell : cells)
        cell = static_cast<MaterialId>((splitmix_next(state) % materials) * spacing + 1);
    return cells;
}

void BM_brick_content_hash_dense(benchmark::State& state) {
    Brick brick = Brick::from_cells(varied_cells(40, 1), Revision{1}, false, false);
    bool flag = false;
    for (auto _ : state) {
        // Flipping the flag gives the brick a fresh cache, so every iteration hashes afresh.
        flag = !flag;
        brick.set_modified_air(flag);
        benchmark::DoNotOptimize(brick.content_hash());
    }
    state.SetBytesProcessed(state.iterations() * kHashStreamBytes);
}
BENCHMARK(BM_brick_content_hash_dense);

// The digests of a volume pass over air and stone bricks: uniform hashes against the raw BLAKE3
// of their 28-byte stream.
void BM_brick_content_hash_uniform(benchmark::State& state) {
    const std::vector<Brick> bricks = {Brick::uniform(0, Revision{1}), Brick::uniform(3, Revision{1}),
                                       Brick::uniform_with_flag(0, Revision{1}, true), Brick::uniform(7, Revision{1})};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bricks[i & 3].content_hash());
        ++i;
    }
}
BENCHMARK(BM_brick_content_hash_uniform);

void BM_blake3_raw_28(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes(28, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn_core::blake3(bytes));
}
BENCHMARK(BM_blake3_raw_28);

void BM_blake3_raw_65562(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(kHashStreamBytes);
    std::uint64_t seed = 7;
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(splitmix_next(seed));
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn_core::blake3(bytes));
    state.SetBytesProcessed(state.iterations() * kHashStreamBytes);
}
BENCHMARK(BM_blake3_raw_65562);

// Rolling terrain over 4 x 3 x 4 bricks: stone with scattered ores, dirt, grass, air above.
Volume terrain_volume() {
    Volume volume(VolumeId{1});
    std::vector<MaterialId> cells(kBrickCells);
    std::uint64_t seed = 99;
    for (std::int64_t bz = 0; bz < 4; ++bz)
        for (std::int64_t by = 0; by < 3; ++by)
            for (std::int64_t bx = 0; bx < 4; ++bx) {
                for (std::uint32_t i = 0; i < kBrickCells; ++i) {
                    const BrickLocalCell local = BrickLocalCell::from_index(i);
                    const std::int64_t x = bx * 32 + local.x, y = by * 32 + local.y, z = bz * 32 + local.z;
                    const std::int64_t height = 48 + (x * 7 + z * 5) % 11 - 5;
                    MaterialId m = 0;
                    if (y < height - 3)
                        m = splitmix_next(seed) % 16 == 0 ? static_cast<MaterialId>(10 + splitmix_next(seed) % 6) : 1;
                    else if (y < height)
                        m = 2;
                    else if (y == height)
                        m = 3;
                    cells[i] = m;
                }
                (void)volume.insert_brick({bx, by, bz}, Brick::from_cells_paletted(cells, Revision{1}, false));
            }
    return volume;
}

void BM_apply_edit_plan_ball_r8(benchmark::State& state) {
    Volume volume = terrain_volume();
    // Centred on the surface at a brick corner in x and z, so the ball spans four bricks.
    const FixedBall ball{64 * 256, 48 * 256 + 77, 64 * 256, 8 * 256};
    const EditPlan dig = EditPlan::fill_ball(VolumeId{1}, ball, 0).value();
    const EditPlan fill = EditPlan::fill_ball(VolumeId{1}, ball, 1).value();
    // One round first, so both plans meet warm bricks with cached hashes.
    (void)volume.apply_edit_plan(dig);
    (void)volume.apply_edit_plan(fill);
    bool digging = true;
    std::size_t bricks = 0;
    for (auto _ : state) {
        auto outcome = volume.apply_edit_plan(digging ? dig : fill);
        bricks = outcome->entries.size();
        benchmark::DoNotOptimize(outcome);
        digging = !digging;
    }
    state.counters["bricks"] = static_cast<double>(bricks);
    state.counters["cells"] = static_cast<double>(dig.writes.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_apply_edit_plan_ball_r8)->Unit(benchmark::kMicrosecond);

void BM_brick_from_cells_paletted(benchmark::State& state) {
    // 256 materials spread over a wide range: the first-seen palette, the harder of the two modes.
    const std::vector<MaterialId> cells = varied_cells(256, 97);
    for (auto _ : state)
        benchmark::DoNotOptimize(Brick::from_cells_paletted(cells, Revision{1}, false));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_brick_from_cells_paletted);

} // namespace
