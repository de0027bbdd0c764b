/*
 * Times a replica applying a small terrain cut and hashing a large world, with its caches kept or
 * emptied. The cut is first made on a separate copy of the terrain, which yields the brick
 * revisions and the result digest the transaction carries; that one transaction is then applied on
 * every pass. State is put back while the clock is paused, so the timed part is the apply or the
 * hash alone.
 */
#include <benchmark/benchmark.h>

#include <quarn_protocol/canonical.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "quarn_client/replica.hpp"

namespace {

using quarn_client::Replica;
using quarn_client::TransactionOutcome;
using quarn_core::VolumeId;
using quarn_protocol::TopologyOp;
using quarn_protocol::TopologyTransaction;
using quarn_voxel::Volume;

constexpr VolumeId kTerrain{1};

// A three-cell brush into the surface of one brick, as the server would describe it.
TopologyTransaction one_brick_cut(const Volume& terrain) {
    // The edit runs on a copy, so the caller's terrain still has the old revisions listed in
    // tx.before.
    Volume server = terrain;
    // Coordinates are in 1/256 of a cell, and the 128 picks the cell's middle. Cell (80, 45, 208)
    // lies in brick (2, 1, 6) at local cell (16, 13, 16), so a radius of three cells stays clear
    // of the brick's faces and one brick changes.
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
    tx.result_hashes.push_back({kTerrain, *quarn_protocol::topology_digest(memo, server, {}, 0)});
    return tx;
}

void run_cut(benchmark::State& state, bool warm) {
    const Volume terrain = quarn_voxel::fixtures::g1_full_envelope(kTerrain);
    const TopologyTransaction tx = one_brick_cut(terrain);
    Replica replica = Replica::from_fixture(terrain);
    // The hash fills the digest cache as well, which the warm run then keeps from pass to pass.
    if (warm) {
        replica.warm_brick_caches();
        (void)replica.world_hash();
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh bricks (cold) or the warmed ones (warm) with their caches; nothing applied yet.
        replica.volumes.insert_or_assign(kTerrain, warm ? terrain : quarn_voxel::fixtures::g1_full_envelope(kTerrain));
        // The transaction has id 1 on every pass, so the record of the previous application has to
        // go before it is applied again.
        replica.applied_transactions.clear();
        if (!warm)
            replica.topology_digest_cache->volumes.clear();
        state.ResumeTiming();
        const TransactionOutcome outcome = replica.apply_transaction(tx);
        if (!outcome.is<TransactionOutcome::Applied>())
            state.SkipWithError("the cut was not applied");
    }
}

void BM_apply_transaction_cut_warm(benchmark::State& state) { run_cut(state, true); }
void BM_apply_transaction_cut_cold(benchmark::State& state) { run_cut(state, false); }
BENCHMARK(BM_apply_transaction_cut_warm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_apply_transaction_cut_cold)->Unit(benchmark::kMicrosecond);

// 512 full chunks (128 x 8 x 256 bricks: 1 km x 64 m x 2 km), stone below air.
Replica wide_world() {
    // 128 x 8 x 256 is 262,144 bricks; over 512 chunks that is 512 bricks each, a cube of 8 x 8 x
    // 8.
    Volume terrain(kTerrain);
    for (std::int64_t x = 0; x < 128; ++x)
        for (std::int64_t y = 0; y < 8; ++y)
            for (std::int64_t z = 0; z < 256; ++z)
                (void)terrain.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(y < 4 ? 1 : 0, quarn_voxel::Revision{1}));
    return Replica::from_fixture(std::move(terrain));
}

void BM_world_hash_full(benchmark::State& state) {
    Replica replica = wide_world();
    for (auto _ : state) {
        state.PauseTiming();
        // Drops the digests but keeps the bricks, so each pass hashes the same world without a
        // stored digest to start from.
        replica.topology_digest_cache->volumes.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(replica.world_hash());
    }
}
BENCHMARK(BM_world_hash_full)->Unit(benchmark::kMicrosecond);

void BM_world_hash_after_one_edit(benchmark::State& state) {
    Replica replica = wide_world();
    (void)replica.world_hash();
    quarn_voxel::MaterialId material = 2;
    for (auto _ : state) {
        state.PauseTiming();
        // Alternates 3, 2, 3 and so on, so the brick inserted differs from the one it replaces
        // even though its revision stays 2. Brick (40, 3, 20) touches one chunk of the 512, and
        // the hash before the loop has filled the cache for the rest.
        material = material == 2 ? 3 : 2;
        (void)replica.volumes.at(kTerrain).insert_brick({40, 3, 20},
                                                        quarn_voxel::Brick::uniform(material, quarn_voxel::Revision{2}));
        state.ResumeTiming();
        benchmark::DoNotOptimize(replica.world_hash());
    }
}
BENCHMARK(BM_world_hash_after_one_edit)->Unit(benchmark::kMicrosecond);

} // namespace
