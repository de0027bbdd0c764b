// What the world gives a commit: fences, the locked topology digest, the control-record check,
// split cell runs and evicted-brick reload.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <quarn_protocol/wire.hpp>
#include <quarn_sim/world/replication.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "../tests/world_test_support.hpp"
#include "../tests/world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;

std::expected<World, WorldError> commit_bench_world() {
    return build_world_and_collision(support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId)),
                                     false, {0, 0, 0}, 4);
}

void BM_capture_and_check_fence(benchmark::State& state) {
    auto world = commit_bench_world();
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    std::vector<BrickCoord> listed;
    for (const auto& [coord, brick] : *world->terrain_bricks())
        if (listed.size() < static_cast<std::size_t>(state.range(0)))
            listed.push_back(coord);
    for (auto _ : state) {
        auto fence = world->capture_body_fence(kTerrainVolumeId, listed, 5);
        if (!fence || !world->commit_still_valid(*fence, 5)) {
            state.SkipWithError("the fence did not hold");
            return;
        }
        benchmark::DoNotOptimize(fence);
    }
}
BENCHMARK(BM_capture_and_check_fence)->ArgName("bricks")->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_locked_topology_digest_one_edit(benchmark::State& state) {
    auto world = commit_bench_world();
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    // Two candidates that differ from the terrain in one brick each: every digest rehashes the
    // chunk of that brick and reuses the others from the warm memo.
    std::vector<quarn_voxel::Volume> candidates;
    for (std::uint64_t n = 0; n < 2; ++n) {
        quarn_voxel::Volume candidate = world->terrain().volume;
        candidate.insert_brick({3, 1, 3}, support::layered_brick(static_cast<std::uint32_t>(10 + n), 200 + n)).value();
        candidates.push_back(std::move(candidate));
    }
    const World& shared = *world;
    if (!shared.locked_topology_digest(shared.terrain().volume, std::nullopt)) {
        state.SkipWithError("digest failed");
        return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        auto digest = shared.locked_topology_digest(candidates[n++ % 2], std::nullopt);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_locked_topology_digest_one_edit)->Unit(benchmark::kMicrosecond);

/// `ops` cell runs of one material each, spread over the terrain so every start differs; with
/// `wide` the starts are large and the record is over the control-record cap.
quarn_protocol::TopologyTransaction cell_run_transaction(std::size_t ops, bool wide) {
    quarn_protocol::TopologyTransaction t;
    t.id = 3;
    for (std::size_t n = 0; n < ops; ++n) {
        const auto k = static_cast<std::int64_t>(n);
        const std::int64_t scale = wide ? 1'000'000'000'003 : 1;
        quarn_protocol::TopologyOp op;
        op.value = quarn_protocol::TopologyOpCellRun{kTerrainVolumeId,
                                                     {k % 64 * scale, k / 64 % 64 * scale, k / 4096 * scale}, 3,
                                                     static_cast<quarn_voxel::MaterialId>(1 + n % 5)};
        t.ops.push_back(std::move(op));
    }
    return t;
}

void BM_fits_control_record(benchmark::State& state) {
    const auto t = cell_run_transaction(static_cast<std::size_t>(state.range(0)), false);
    if (!fits_control_record(t)) {
        state.SkipWithError("the transaction should fit");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(fits_control_record(t));
}
BENCHMARK(BM_fits_control_record)->ArgName("ops")->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_fits_control_record_oversize(benchmark::State& state) {
    const auto t = cell_run_transaction(static_cast<std::size_t>(state.range(0)), true);
    if (fits_control_record(t)) {
        state.SkipWithError("the transaction should not fit");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(fits_control_record(t));
}
BENCHMARK(BM_fits_control_record_oversize)->ArgName("ops")->Arg(4096)->Unit(benchmark::kMicrosecond);

// The same oversize transaction encoded in full under a cap it fits: what an early refusal spares.
void BM_encode_oversize_record(benchmark::State& state) {
    const auto t = cell_run_transaction(static_cast<std::size_t>(state.range(0)), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_record_capped(t, UINT64_MAX, quarn_protocol::kControlRecordName));
}
BENCHMARK(BM_encode_oversize_record)->ArgName("ops")->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_split_geometry_ops(benchmark::State& state) {
    // One brick of solid cells whose material changes every 4 cells along x: 8 runs per row.
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n)
        cells[n] = static_cast<quarn_voxel::MaterialId>(1 + (n % 32) / 4 + (n / 1024) % 3);
    quarn_voxel::Volume source(VolumeId{2});
    source.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false))
        .value();
    std::vector<MemberRow> rows;
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t y = 0; y < 32; ++y)
            rows.push_back({z, y, 0, 31});
    // The caller's list keeps its capacity, as a commit's op list does.
    std::vector<quarn_protocol::TopologyOp> ops;
    for (auto _ : state) {
        ops.clear();
        append_split_geometry_ops(VolumeId{9}, rows, source, ops);
        benchmark::DoNotOptimize(ops.data());
    }
    state.counters["cells"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_split_geometry_ops)->ArgName("cells")->Arg(32768)->Unit(benchmark::kMicrosecond);

/// The source of the reload benchmark: always the one stored brick.
class OneBrickSource : public EvictedGeometrySource {
public:
    explicit OneBrickSource(quarn_voxel::Brick brick) : m_brick(std::move(brick)) {}
    EvictedGeometry fetch(VolumeId, BrickCoord) override { return EvictedGeometry{m_brick}; }

private:
    quarn_voxel::Brick m_brick;
};

void BM_reload_evicted_terrain_brick(benchmark::State& state) {
    auto world = commit_bench_world();
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    // The ramp's brick: solid and air, so its collider is a real one.
    const BrickCoord coord{3, 1, 3};
    quarn_voxel::Brick brick = **world->terrain().volume.brick(coord);
    world->set_evicted_geometry_source(std::make_shared<OneBrickSource>(brick));
    const quarn_voxel::BrickDigest digest = *world->terrain().volume.brick_digest(coord);
    for (auto _ : state) {
        state.PauseTiming();
        WorldTestAccess::retained_digests_mut(*world, kTerrainVolumeId).insert(coord, digest).value();
        WorldTestAccess::volume_mut_by_id(*world, kTerrainVolumeId)->volume.remove_brick(coord);
        state.ResumeTiming();
        auto reloaded = WorldTestAccess::reload_evicted_brick(*world, kTerrainVolumeId, coord);
        if (!reloaded || !*reloaded) {
            state.SkipWithError("reload failed");
            return;
        }
    }
}
BENCHMARK(BM_reload_evicted_terrain_brick)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_sim
