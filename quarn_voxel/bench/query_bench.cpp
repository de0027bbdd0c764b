// The door-in-reach search as the interaction prompt runs it every frame: a door six cells wide
// and ten high, 3 m of reach, over rolling ground of several materials in nine bricks, with no
// door near (the common case, where every cell of the box is read).
#include <cstdint>

#include <benchmark/benchmark.h>

#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/query.hpp>
#include <quarn_voxel/volume.hpp>

namespace {

using namespace quarn_voxel;

void BM_door_in_reach_without_door(benchmark::State& state) {
    constexpr quarn_core::VolumeId kTerrain{1};
    Volume volume(kTerrain);
    for (std::int64_t bx = -1; bx <= 1; ++bx)
        for (std::int64_t bz = -1; bz <= 1; ++bz)
            (void)volume.insert_brick({bx, 0, bz}, Brick::uniform(kAir, Revision{1}));
    EditPlan plan(kTerrain);
    for (std::int64_t x = -32; x < 64; ++x)
        for (std::int64_t z = -32; z < 64; ++z) {
            const std::int64_t ground = 12 + (x * 7 + z * 3) % 5;
            for (std::int64_t y = 0; y <= ground; ++y)
                plan.push({{x, y, z}, static_cast<MaterialId>(y < ground - 3 ? 1 : 2 + (x + z) % 3)});
        }
    (void)volume.apply_edit_plan(plan);
    const query::DoorSpec door{6, 10, 218, 219, 220};
    for (auto _ : state)
        benchmark::DoNotOptimize(query::door_in_reach(volume, {4.0, 5.2, 4.0}, door, 3.0));
}
BENCHMARK(BM_door_in_reach_without_door)->Unit(benchmark::kMicrosecond);

} // namespace
