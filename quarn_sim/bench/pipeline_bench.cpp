// The intent queue, staging on a warm index, child volumes and the replication ops of a split.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <quarn_sim/child_body.hpp>
#include <quarn_sim/intent_queue.hpp>
#include <quarn_sim/split_ops.hpp>
#include <quarn_sim/staging.hpp>
#include <quarn_sim/world.hpp>
#include <quarn_voxel/brick.hpp>

#include "../tests/world_test_support.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;

void BM_submit_intent(benchmark::State& state) {
    quarn_voxel::Volume terrain(kTerrainVolumeId);
    if (!terrain.insert_brick({0, 0, 0}, support::layered_brick(16, 1))) {
        state.SkipWithError("terrain");
        return;
    }
    auto world = build_world_and_collision(support::setup_of(std::move(terrain)), false, {0, 0, 0}, 1);
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    IntentQueue queue = IntentQueue::create(1024, 3);
    IntentRequest request;
    request.anchor = *Brush::create({1000, 1000, 1000}, 256);
    std::uint64_t id = 0;
    for (auto _ : state) {
        request.id = quarn_core::RequestId{++id};
        benchmark::DoNotOptimize(queue.submit(request, *world));
        queue.pending.pop_front();
    }
}
BENCHMARK(BM_submit_intent);

// A square of side x side surface bricks, stone below y = 16.
quarn_voxel::Volume pipeline_bench_surface(std::int64_t side) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    const quarn_voxel::Brick brick = support::layered_brick(16, 1);
    for (std::int64_t z = 0; z < side; ++z)
        for (std::int64_t x = 0; x < side; ++x)
            (void)volume.insert_brick({x, 0, z}, brick);
    return volume;
}

void BM_stage_carve_warm(benchmark::State& state) {
    const std::int64_t side = state.range(0) == 256 ? 16 : 100;
    const quarn_voxel::Volume volume = pipeline_bench_surface(side);
    auto index = quarn_structure::StructureIndex::build_uncached(volume, 0, false, {1, 0},
                                                                 quarn_structure::CancelFlag::create());
    if (!index) {
        state.SkipWithError("scan");
        return;
    }
    // The schedule keeps its reference, so every staged intent copies the index once.
    const auto warm = std::make_shared<quarn_structure::StructureIndex>(std::move(*index));
    StagingRequest request;
    request.volume = volume;
    request.target = kTerrainVolumeId;
    request.payload = {kIntentCarve, 0, {}};
    request.scan = {0, 1, 0};
    // Two cells: the centre lies on the face between cells (40, 15, 40) and (41, 15, 40).
    request.anchor = *Brush::create({41 * 256, 15 * 256 + 128, 40 * 256 + 128}, 128);
    for (auto _ : state) {
        StagingRequest job = request;
        job.warm_slot = warm;
        const StagingResult staged = run_staging_job(std::move(job));
        if (!staged || staged->plan.writes.size() != 2) {
            state.SkipWithError("staging failed");
            return;
        }
        benchmark::DoNotOptimize(staged);
    }
}
BENCHMARK(BM_stage_carve_warm)->ArgName("bricks")->Arg(256)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_build_child_volume(benchmark::State& state) {
    const quarn_voxel::Volume candidate = pipeline_bench_surface(2);
    quarn_structure::SplitPiece cube;
    for (std::int64_t z = 20; z < 36; ++z)
        for (std::int64_t y = 0; y < 16; ++y)
            cube.runs.push_back({z, y, 24, 39});
    cube.cells = 4096;
    for (auto _ : state)
        benchmark::DoNotOptimize(build_child_volume(candidate, cube, quarn_core::VolumeId{9}));
}
BENCHMARK(BM_build_child_volume)->ArgName("cells")->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_split_blobs(benchmark::State& state) {
    quarn_voxel::Volume source(kTerrainVolumeId);
    for (std::int64_t z = 0; z < 2; ++z)
        for (std::int64_t y = 0; y < 2; ++y)
            for (std::int64_t x = 0; x < 2; ++x)
                (void)source.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{1}));
    // A child of 2 x 2 x 2 bricks: a 48-cell cube, less every seventh row, across all eight.
    quarn_structure::SplitPiece cube;
    for (std::int64_t z = 8; z < 56; ++z)
        for (std::int64_t y = 8; y < 56; ++y)
            if ((y + z) % 7 != 0)
                cube.runs.push_back({z, y, 8, 55});
    for (const auto& run : cube.runs)
        cube.cells += static_cast<std::uint64_t>(run.x_last - run.x_first + 1);
    std::vector<quarn_voxel::Volume> children{build_child_volume(source, cube, quarn_core::VolumeId{9})};
    const std::vector<SplitChildIds> ids{{quarn_core::VolumeId{9}, *quarn_core::EntityId::create(4)}};
    const std::vector<quarn_voxel::BrickCoord> touched{{0, 0, 0}};
    const SplitGeometryInput input{kTerrainVolumeId, &source, 0, touched, ids, children, false, 1, false};
    for (auto _ : state) {
        TickTransferIds transfers;
        auto built = build_split_geometry_ops(input, {}, transfers);
        if (!built || built->transfer) {
            state.SkipWithError("not inline");
            return;
        }
        benchmark::DoNotOptimize(built);
    }
    state.counters["bricks"] = static_cast<double>(children[0].brick_count());
}
BENCHMARK(BM_split_blobs)->ArgName("bricks")->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_replace_cell_runs(benchmark::State& state) {
    std::vector<quarn_voxel::CellWrite> writes;
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t y = 0; y < 8; ++y)
            for (std::int64_t x = 0; x < 32; ++x)
                writes.push_back({{x, y, z}, static_cast<quarn_voxel::MaterialId>(1 + (x / 5) % 3)});
    for (auto _ : state)
        benchmark::DoNotOptimize(replace_cell_runs(kTerrainVolumeId, writes));
}
BENCHMARK(BM_replace_cell_runs)->ArgName("writes")->Arg(8192)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_sim
