// Terrain collider planning and updates of the local world.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <quarn_core/heap.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "../tests/world_test_support.hpp"
#include "../tests/world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;

/// A surface brick of rolling ground about half of its height; `phase` shifts the hills.
quarn_voxel::Brick surface_brick(std::uint64_t revision, double phase) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
        const auto c = quarn_voxel::BrickLocalCell::from_index(n);
        const long height = 16 + std::lround(5.0 * std::sin(c.x * 0.21 + phase) + 3.0 * std::cos(c.z * 0.17 + c.x * 0.05));
        if (c.y < height)
            cells[n] = support::kStone;
    }
    return quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{revision}, false, false);
}

void BM_extract_and_plan_terrain_brick(benchmark::State& state) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    volume.insert_brick({1, 0, 2}, surface_brick(1, 0.0)).value();
    for (auto _ : state) {
        auto plan = World::extract_brick_occupancy(volume, {1, 0, 2});
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_extract_and_plan_terrain_brick)->Unit(benchmark::kMicrosecond);

void BM_prepare_apply_terrain_brick_update(benchmark::State& state) {
    auto world = build_world_and_collision(support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId)),
                                           false, {0, 0, 0}, 4);
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    // The edited brick alternates between two surfaces, so every apply swaps a real collider.
    const BrickCoord coord{3, 1, 3};
    std::optional<BodyColliderPlan> plans[2];
    for (std::uint32_t n = 0; n < 2; ++n) {
        quarn_voxel::Volume candidate = world->terrain().volume;
        candidate.insert_brick(coord, surface_brick(100 + n, 1.5 * n)).value();
        plans[n] = *World::extract_brick_occupancy(candidate, coord);
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto update = world->prepare_terrain_brick_update(coord, 100 + n % 2, plans[n % 2]);
        WorldTestAccess::apply_brick_colliders(*world, std::move(*update));
        ++n;
    }
    benchmark::DoNotOptimize(world->terrain_revision());
}
BENCHMARK(BM_prepare_apply_terrain_brick_update)->Unit(benchmark::kMicrosecond);

void BM_ensure_terrain_brick_colliders(benchmark::State& state) {
    quarn_core::configure_process_heap();
    const std::size_t workers = static_cast<std::size_t>(state.range(0));
    const quarn_voxel::Volume terrain = quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId);
    for (auto _ : state) {
        state.PauseTiming();
        auto world = build_world_and_collision(support::setup_of(terrain), true, {0, 0, 0});
        state.ResumeTiming();
        if (!world || !world->ensure_terrain_brick_colliders(workers)) {
            state.SkipWithError("terrain colliders failed");
            return;
        }
        state.PauseTiming();
        world = std::unexpected(WorldError{WorldError::TerrainWithoutSolid{}});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ensure_terrain_brick_colliders)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    // The untimed world build costs twenty times the timed pass: a longer run would take minutes.
    ->MinTime(0.1);

// The same pass over rolling hills, a surface brick in every slot: the pass is the bricks' planning.
void BM_ensure_hill_brick_colliders(benchmark::State& state) {
    quarn_core::configure_process_heap();
    const std::size_t workers = static_cast<std::size_t>(state.range(0));
    quarn_voxel::Volume terrain(kTerrainVolumeId);
    for (std::int64_t z = 0; z < 16; ++z)
        for (std::int64_t x = 0; x < 16; ++x)
            terrain.insert_brick({x, 0, z}, surface_brick(1, 0.7 * double(x) + 1.3 * double(z))).value();
    // A terrain this broken up has no whole-terrain body: the start-up builds the bricks at once.
    for (auto _ : state) {
        auto world = build_world_and_collision(support::setup_of(terrain), false, {0, 0, 0}, workers);
        if (!world) {
            state.SkipWithError(world.error().message().c_str());
            return;
        }
        state.PauseTiming();
        world = std::unexpected(WorldError{WorldError::TerrainWithoutSolid{}});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ensure_hill_brick_colliders)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the machine gives to more threads in the same run: a fixed amount of arithmetic split
// evenly over one scoped thread each. The collider figures above read as ratios against it.
void BM_thread_scaling_baseline(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kSteps = 40'000'000;
    for (auto _ : state) {
        std::atomic<std::uint64_t> sink{0};
        {
            std::vector<std::jthread> workers;
            for (std::uint64_t t = 0; t < threads; ++t)
                workers.emplace_back([&sink, threads] {
                    std::uint64_t x = 1;
                    for (std::uint64_t n = 0; n < kSteps / threads; ++n)
                        x = x * 6364136223846793005ull + 1442695040888963407ull;
                    sink.fetch_add(x);
                });
        }
        benchmark::DoNotOptimize(sink.load());
    }
}
BENCHMARK(BM_thread_scaling_baseline)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace quarn_sim
