/*
 * Times a replica applying one cut and computing its world hash, each with and without earlier
 * work to reuse. The cut is built once, from a copy of the terrain edited as a server would, and
 * applied to a new replica in every iteration. Set-up inside the loops runs with the timer paused,
 * so the results cover only the apply or hash call.
 */
#include <benchmark/benchmark.h>

#include <quarn_protocol/canonical.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "quarn_replica/replica.hpp"

namespace {

using quarn_replica::Replica;
using quarn_replica::TransactionOutcome;
using quarn_core::VolumeId;
using quarn_protocol::TopologyOp;
using quarn_protocol::TopologyTransaction;
using quarn_voxel::Volume;

constexpr VolumeId kTerrain{1};

// A three-cell brush into the surface of one brick, as the server would describe it.
TopologyTransaction one_brick_cut(const Volume& terrain) {
    // The edit goes to a copy, since the caller's terrain must stay in the state from which
    // replicas start.
    Volume server = terrain;
    // Positions are in 1/256 of a cell: 80 × 256 + 128 is the middle of cell 80, and 3 × 256 is a
    // radius of three cells.
    const TopologyOp::Brush brush{kTerrain, {80 * 256 + 128, 45 * 256 + 128, 208 * 256 + 128}, 3 * 256, 0};
    const auto plan =
        quarn_voxel::EditPlan::fill_ball(kTerrain, {brush.centre[0], brush.centre[1], brush.centre[2], brush.radius}, 0);
    const auto outcome = server.apply_edit_plan(*plan);
    TopologyTransaction tx;
    tx.id = 1;
    tx.tick = 10;
    for (const auto& entry : outcome->entries)
        tx.before.push_back({kTerrain, entry.coord, entry.old_revision});
    tx.ops.push_back({brush});
    quarn_protocol::ChunkDigestMemo memo;
    // Taken after the edit, so the digest describes the terrain the cut must lead to, while the
    // revisions above are those from before it.
    tx.result_hashes.push_back({kTerrain, *quarn_protocol::topology_digest(memo, server, {}, 0)});
    return tx;
}

// For a warm run a temporary replica fills the brick caches. They outlast it because the bricks
// are shared with the terrain that later replicas are made from; a cold run builds the fixture
// anew each time.
void run_cut(benchmark::State& state, bool warm) {
    const Volume terrain = quarn_voxel::fixtures::g1_full_envelope(kTerrain);
    const TopologyTransaction tx = one_brick_cut(terrain);
    if (warm)
        Replica::from_fixture(terrain).warm_brick_caches();
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh bricks and digests (cold) or the warmed bricks with the digests of their chunks
        // (warm); nothing applied yet.
        Replica replica = Replica::from_fixture(warm ? terrain : quarn_voxel::fixtures::g1_full_envelope(kTerrain));
        if (warm)
            (void)replica.world_hash();
        state.ResumeTiming();
        const TransactionOutcome outcome = replica.apply_transaction(tx);
        // A refused cut would do other work than an applied one, so its time must not count.
        if (!outcome.is<TransactionOutcome::Applied>())
            state.SkipWithError("the cut was not applied");
    }
}

void BM_apply_transaction_cut_warm(benchmark::State& state) { run_cut(state, true); }
void BM_apply_transaction_cut_cold(benchmark::State& state) { run_cut(state, false); }
BENCHMARK(BM_apply_transaction_cut_warm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_apply_transaction_cut_cold)->Unit(benchmark::kMicrosecond);

// 512 full chunks (128 x 8 x 256 bricks: 1 km x 64 m x 2 km), stone below air.
Volume wide_terrain() {
    // The lower four of eight brick layers are material 1, and the air above is inserted as bricks
    // too, so every chunk is full.
    Volume terrain(kTerrain);
    for (std::int64_t x = 0; x < 128; ++x)
        for (std::int64_t y = 0; y < 8; ++y)
            for (std::int64_t z = 0; z < 256; ++z)
                (void)terrain.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(y < 4 ? 1 : 0, quarn_voxel::Revision{1}));
    return terrain;
}

void BM_world_hash_full(benchmark::State& state) {
    const Volume terrain = wide_terrain();
    for (auto _ : state) {
        state.PauseTiming();
        // A copy shares the chunks; a new replica has no chunk digests yet.
        Replica replica = Replica::from_fixture(terrain);
        state.ResumeTiming();
        benchmark::DoNotOptimize(replica.world_hash());
    }
}
BENCHMARK(BM_world_hash_full)->Unit(benchmark::kMicrosecond);

void BM_world_hash_after_one_edit(benchmark::State& state) {
    // One replica serves all iterations. The hash before the loop fills its chunk digests, leaving
    // the timed calls only what the patch made stale.
    Replica replica = Replica::from_fixture(wide_terrain());
    (void)replica.world_hash();
    quarn_voxel::MaterialId material = 2;
    for (auto _ : state) {
        state.PauseTiming();
        // Alternates between 3 and 2 so that each patch really changes the brick.
        material = material == 2 ? 3 : 2;
        quarn_protocol::BaselineWorld patch;
        patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                                 {{{40, 3, 20}, 2, false,
                                   quarn_protocol::BrickPayload{quarn_protocol::BrickPayload::Uniform{material}}}}});
        if (!replica.apply_geometry_patch(patch))
            state.SkipWithError("the patch was refused");
        state.ResumeTiming();
        benchmark::DoNotOptimize(replica.world_hash());
    }
}
BENCHMARK(BM_world_hash_after_one_edit)->Unit(benchmark::kMicrosecond);

} // namespace
