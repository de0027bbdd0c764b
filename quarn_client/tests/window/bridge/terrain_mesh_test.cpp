/*
 * Tests terrain meshing first as a single pass and then as a worker thread. The pass tests call
 * rebuild_incremental_chunks through a rig that keeps the mesh cache between calls, so a later
 * pass sees what an earlier one left. A pass sends full groups of four meshes through the batch
 * channel and returns the rest as lists. The worker tests send a viewer as a request and read the
 * answer back as batches: intermediate meshes, the batch that completes the request, then one for
 * lighting.
 */
#include <quarn_client/window/bridge/terrain_mesh.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_core/expect.hpp>

#include "bridge_fixtures.hpp"

namespace quarn_client::window {
namespace {

using namespace bridge_fixture;

// A pass run directly, with its batch channel, stamp source and clock under the test's control.
struct RebuildPassRig {
    // Drained after a pass has returned, on the same thread, so the capacity must cover all
    // batches of one pass.
    std::pair<quarn_core::Sender<TerrainMeshBatch>, quarn_core::Receiver<TerrainMeshBatch>> channel =
        quarn_core::make_channel<TerrainMeshBatch>(1024);
    ChunkMeshCache cache;
    quarn_mesh::MeshBuild scratch;
    // The stamp the pass believes it works for. The pass compares it with the value below after a
    // flush and stops early if they differ.
    std::uint64_t stamp = 1;
    std::uint64_t stamp_seen_after_flush = 1;
    bool lod_off = false;

    // Runs one pass with the same viewer as request and as position. The cache and the scratch
    // buffers carry over to the next call; the default edited set is a temporary that lives until
    // the call returns.
    RebuildLists pass(const Volume& volume, std::array<double, 3> viewer, const BrickSet& edited = {}) {
        RebuildContext ctx{InteractiveClock::now(), channel.first, RebuildRequest{viewer}, stamp,
                           [this]() -> std::optional<std::uint64_t> { return stamp_seen_after_flush; },
                           [] { return InteractiveClock::now(); }, lod_off, scratch};
        return rebuild_incremental_chunks(volume, viewer, cache, edited, ctx);
    }
    // Takes what is waiting, in sending order, and leaves the channel empty, so a later drain
    // shows just the passes run since.
    std::vector<TerrainMeshBatch> drain() {
        std::vector<TerrainMeshBatch> out;
        while (auto b = channel.second.try_recv())
            out.push_back(std::move(*b));
        return out;
    }
};

// Keeps the order of the meshes, which lets tests compare meshing order as well as content.
std::vector<BrickCoord> rebuild_keys(const std::vector<quarn_render::TerrainChunkMesh>& meshes) {
    std::vector<BrickCoord> out;
    for (const auto& m : meshes)
        out.push_back({m.key[0], m.key[1], m.key[2]});
    return out;
}

// The centre of brick (0, 0, 0), whose edge is 32 cells of 0.25 m, or 8 m.
const std::array<double, 3> kRebuildViewer{4.0, 4.0, 4.0};

TEST(TerrainRebuildPass, FourMeshesFlushOnceAndAnUnchangedPassMeshesNothing) {
    Volume v = empty_volume();
    for (BrickCoord b : {BrickCoord{0, 0, 0}, BrickCoord{2, 0, 0}, BrickCoord{0, 0, 2}, BrickCoord{0, 2, 0}})
        put_block(v, b);
    RebuildPassRig rig;
    const RebuildLists first = rig.pass(v, kRebuildViewer);
    const auto batches = rig.drain();
    // Four meshes make one full group, so they all leave through the channel and the returned
    // lists stay empty.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].updated.size(), 4u);
    EXPECT_TRUE(batches[0].terrain);
    EXPECT_FALSE(batches[0].completes_request);
    EXPECT_EQ(batches[0].viewer, kRebuildViewer);
    EXPECT_FALSE(batches[0].glow_cubes);
    EXPECT_FALSE(batches[0].updated[0].indices.empty());
    EXPECT_TRUE(first.updated.empty());
    EXPECT_TRUE(first.removed.empty());
    EXPECT_EQ(rig.cache.size(), 4u);

    // The cached read sets still match the volume, so there is nothing to mesh and nothing to
    // send.
    const RebuildLists second = rig.pass(v, kRebuildViewer);
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_TRUE(second.updated.empty() && second.removed.empty() && second.lod_only.empty());

    // A changed brick is meshed again, alone, and not as a level-only change.
    set_cells(v, {{70, 5, 5}}, kStone);
    // Cell 70 on x lies in brick 70 / 32 = 2, six cells from its border. One mesh is less than a
    // full group, so it comes back in the returned list.
    const RebuildLists third = rig.pass(v, kRebuildViewer);
    EXPECT_EQ(rebuild_keys(third.updated), (std::vector<BrickCoord>{{2, 0, 0}}));
    EXPECT_TRUE(third.lod_only.empty());
}

// Passes that trust the bricks found unchanged since the last pass must mesh exactly what passes
// checking every token of every cached read set mesh, whatever changed between them.
TEST(TerrainRebuildPass, ChangesSinceTheLastPassRemeshWhatAFullTokenCheckRemeshes) {
    Volume v = empty_volume();
    // Chunk borders lie between bricks 7 and 8 on every axis.
    for (BrickCoord b : {BrickCoord{7, 0, 0}, BrickCoord{8, 0, 0}, BrickCoord{7, 1, 0}, BrickCoord{0, 0, 0},
                         BrickCoord{7, -1, 7}, BrickCoord{8, 0, 8}})
        put_block(v, b);
    // Equal to v now, but it gets none of the changes made to v later. Switching to it and back
    // therefore presents more differences than the one named in its row.
    Volume other = v;
    // The rows build on each other and must stay in order: brick (7, 1, 0) is removed in one and
    // put back in the next. Cell 256 is the first of brick 8, right behind the chunk border, so
    // the mesh of brick 7 may depend on it.
    const struct {
        const char* name;
        std::function<void()> change;
        bool on_other = false;
    } cases[] = {
        {"nothing", [] {}},
        {"a cell across a chunk border", [&] { set_cells(v, {{256, 3, 3}}, quarn_voxel::kAir); }},
        {"a removed brick", [&] { v.remove_brick({7, 1, 0}); }},
        {"a brick where none was", [&] { put_block(v, {7, 1, 0}); }},
        {"a failed slot", [&] { (void)v.insert_failed({8, 1, 0}); }},
        {"a corner neighbour", [&] { put_uniform(v, {8, -1, 7}, kStone, 5); }},
        {"another copy, changed", [&] { set_cells(other, {{250, 250, 250}}, quarn_voxel::kAir); }, true},
        {"back to the first copy", [] {}},
        {"a whole chunk gone", [&] { v.remove_brick({8, 0, 8}); }},
    };
    // Both rigs start with the same pass over the same volume, so that any later difference comes
    // from how they decide what to remesh.
    RebuildPassRig fast, full;
    fast.pass(v, kRebuildViewer);
    full.pass(v, kRebuildViewer);
    for (const auto& c : cases) {
        c.change();
        const Volume& now = c.on_other ? other : v;
        // Forgetting the verified stamps sends every cached entry through its whole read set.
        for (auto& [b, entry] : full.cache)
            entry.verified_stamp = 0;
        // Every list of every batch of the pass, the final one last.
        const auto lists = [&](RebuildPassRig& rig) {
            // The pass has to run before the drain, which collects what the pass sent.
            RebuildLists last = rig.pass(now, kRebuildViewer);
            // Empty lists are kept as well, so the comparison also covers how the meshes were
            // split into batches.
            std::vector<std::vector<BrickCoord>> out;
            for (const TerrainMeshBatch& batch : rig.drain())
                out.insert(out.end(), {rebuild_keys(batch.updated), batch.removed, batch.lod_only});
            out.insert(out.end(), {rebuild_keys(last.updated), last.removed, last.lod_only});
            return out;
        };
        EXPECT_EQ(lists(fast), lists(full)) << c.name;
        // Equal sizes together with the key check in the loop prove that both caches hold the same
        // bricks.
        ASSERT_EQ(fast.cache.size(), full.cache.size()) << c.name;
        for (const auto& [key, entry] : fast.cache) {
            ASSERT_TRUE(full.cache.contains(key)) << c.name;
            EXPECT_EQ(entry.mesh.mesh.indices, full.cache.at(key).mesh.mesh.indices) << c.name;
            EXPECT_EQ(entry.level, full.cache.at(key).level) << c.name;
        }
    }
}

// A removal tells the receiver to drop a mesh, so a brick that never had triangles normally needs
// none.
TEST(TerrainRebuildPass, EmptyMeshesAreRemovedOnlyWhenTheyHadTrianglesOrAreEdited) {
    Volume v = empty_volume();
    put_block(v, {0, 0, 0});
    put_uniform(v, {1, 0, 0}, quarn_voxel::kAir);
    RebuildPassRig rig;
    const RebuildLists first = rig.pass(v, kRebuildViewer);
    EXPECT_EQ(rebuild_keys(first.updated), (std::vector<BrickCoord>{{0, 0, 0}}));
    EXPECT_TRUE(first.removed.empty());
    // The air brick is cached with its empty mesh; that entry is what spares it a new meshing in
    // the next pass.
    ASSERT_TRUE(rig.cache.contains({1, 0, 0}));
    EXPECT_TRUE(rig.cache.at({1, 0, 0}).mesh.mesh.indices.empty());

    fill_cells(v, {0, 0, 0}, {1, 1, 1}, quarn_voxel::kAir);
    const RebuildLists second = rig.pass(v, kRebuildViewer);
    EXPECT_TRUE(second.updated.empty());
    // The brick had triangles in the first pass and has none now, so it is reported once as
    // removed. It stays in the cache with an empty mesh.
    EXPECT_EQ(second.removed, (std::vector<BrickCoord>{{0, 0, 0}}));
    EXPECT_TRUE(rig.cache.contains({0, 0, 0}));

    // Being edited is enough for the removal to be reported, even though the cached mesh was
    // empty. The pass also drops the cache entry.
    const BrickSet edited{{1, 0, 0}};
    EXPECT_EQ(rig.pass(v, kRebuildViewer, edited).removed, (std::vector<BrickCoord>{{1, 0, 0}}));
    EXPECT_FALSE(rig.cache.contains({1, 0, 0}));
}

TEST(TerrainRebuildPass, EditedBricksAreMeshedEveryPassNeverCachedAndOnceMoreAfterwards) {
    Volume v = empty_volume();
    put_block(v, {0, 0, 0});
    RebuildPassRig rig;
    const BrickSet edited{{0, 0, 0}};
    // Two passes over an unchanged volume: without a cache entry the brick has nothing to be
    // compared with, so it is meshed both times.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rig.pass(v, kRebuildViewer, edited).updated.size(), 1u) << i;
        EXPECT_FALSE(rig.cache.contains({0, 0, 0})) << i;
    }
    // The edit is over but no entry was left behind, so one more mesh is needed. That one is
    // cached and the pass after it is idle.
    EXPECT_EQ(rig.pass(v, kRebuildViewer).updated.size(), 1u);
    EXPECT_TRUE(rig.cache.contains({0, 0, 0}));
    EXPECT_TRUE(rig.pass(v, kRebuildViewer).updated.empty());
}

TEST(TerrainRebuildPass, AMovedStampStopsThePassAfterAFlush) {
    Volume v = empty_volume();
    for (std::int64_t x = 0; x < 9; ++x)
        put_block(v, {x - 4, 0, 0});
    RebuildPassRig rig;
    // Differs from the stamp of 1 given to the pass, as if the world had changed while it was
    // meshing.
    rig.stamp_seen_after_flush = 2;
    const RebuildLists stopped = rig.pass(v, kRebuildViewer);
    const auto batches = rig.drain();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(stopped.updated.empty());
    // The four meshes sent before the stop stay cached, so their work is not repeated.
    EXPECT_EQ(rig.cache.size(), 4u);
    rig.stamp_seen_after_flush = 1;
    // Five of the nine bricks remain: four fill one batch and the fifth comes back in the list,
    // and 4 + 5 entries make 9.
    const RebuildLists rest = rig.pass(v, kRebuildViewer);
    EXPECT_EQ(rig.drain().size(), 1u);
    EXPECT_EQ(rest.updated.size(), 1u);
    EXPECT_EQ(rig.cache.size(), 9u);
}

TEST(TerrainRebuildPass, EqualDistancesMeshInZYXOrderAndLeavingBricksAreEvicted) {
    Volume v = empty_volume();
    for (std::int64_t z = 0; z < 2; ++z)
        for (std::int64_t y = 0; y < 2; ++y)
            for (std::int64_t x = 0; x < 2; ++x)
                put_block(v, {x, y, z});
    RebuildPassRig rig;
    // The corner shared by all eight bricks, so their distances are equal and the tie-break alone
    // sets the order: x runs fastest, then y, then z.
    rig.pass(v, {8.0, 8.0, 8.0});
    const auto batches = rig.drain();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(rebuild_keys(batches[0].updated),
              (std::vector<BrickCoord>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(rebuild_keys(batches[1].updated),
              (std::vector<BrickCoord>{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}));

    // From x = 500 none of the eight bricks is in view. They leave the cache and are listed as
    // removed in the same z, y, x order.
    const RebuildLists moved = rig.pass(v, {500.0, 8.0, 8.0});
    EXPECT_EQ(moved.removed, (std::vector<BrickCoord>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1},
                                                      {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}));
    EXPECT_TRUE(rig.cache.empty());
}

TEST(TerrainRebuildPass, ALevelChangeOfAnUnchangedBrickIsLodOnlyAndTheSwitchReturnsItToZero) {
    Volume v = empty_volume();
    put_block(v, {0, 0, 0});
    RebuildPassRig rig;
    rig.pass(v, kRebuildViewer);
    // 50 m from the brick centre: past the 46 m at which a cached level 0 turns into 1, and short
    // of the 78 m for level 2.
    const std::array<double, 3> far{4.0 + 50.0, 4.0, 4.0};
    const RebuildLists coarser = rig.pass(v, far);
    EXPECT_EQ(rebuild_keys(coarser.updated), (std::vector<BrickCoord>{{0, 0, 0}}));
    // The brick appears in both lists: it has a new mesh, and the second list marks that its
    // content did not change.
    EXPECT_EQ(coarser.lod_only, (std::vector<BrickCoord>{{0, 0, 0}}));
    EXPECT_EQ(rig.cache.at({0, 0, 0}).level, 1);
    rig.lod_off = true;
    // Same viewer as before, so the switch is the sole reason for the return to level 0.
    rig.pass(v, far);
    EXPECT_EQ(rig.cache.at({0, 0, 0}).level, 0);
}

// The worker on its thread, against a replica of a fixture volume.
struct RebuildWorkerRig {
    std::shared_ptr<InteractiveShared> shared = std::make_shared<InteractiveShared>();
    // Atomic because the worker reads it while the test moves it on, and shared because the clock
    // function in the config keeps its own reference. It starts at one second.
    std::shared_ptr<std::atomic<std::int64_t>> clock_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);

    TerrainRebuildConfig config() {
        TerrainRebuildConfig c;
        // Indexed by material, so it needs kGlow + 1 entries for kGlow to be a valid index. That
        // material is the one that glows.
        c.emissive = std::vector<std::uint8_t>(kGlow + 1, 0);
        c.emissive[kGlow] = 1;
        c.clock = [ns = clock_ns] { return InteractiveClock::time_point{} + std::chrono::nanoseconds(ns->load()); };
        c.lod_off = false;
        return c;
    }
    void install(Volume v) {
        ASSERT_TRUE(shared->replica().set(std::make_shared<net::SharedReplica>(quarn_replica::Replica::from_fixture(std::move(v)))));
    }
    // Waits up to 20 seconds, so a silent worker fails the test instead of hanging it. It uses
    // EXPECT because a gtest ASSERT cannot return from a function with a result; a default batch
    // is returned on failure.
    static TerrainMeshBatch next(TerrainRebuildHandle& h) {
        auto b = h.batches.recv(std::chrono::seconds(20));
        EXPECT_TRUE(b.has_value());
        return b ? std::move(*b) : TerrainMeshBatch{};
    }
};

TEST(TerrainRebuildWorker, ABrokenInvariantEndsTheWorkerIntoItsFault) {
    RebuildWorkerRig rig;
    Volume v = empty_volume();
    put_block(v, {0, 0, 0});
    rig.install(std::move(v));
    auto config = rig.config();
    config.clock = []() -> InteractiveClock::time_point {
        QUARN_EXPECT(false, "the rebuild clock runs");
        return {};
    };
    config.fault = std::make_shared<WorkerFault>();
    // Copied before the config is moved into the thread, since the test still needs the fault
    // afterwards.
    const auto fault = config.fault;
    auto h = spawn_terrain_rebuild_thread(rig.shared, std::move(config));
    ASSERT_TRUE(h);
    // The worker may read the clock before it takes the request and end first, closing the
    // request channel: the send is a nudge, not a step of the test.
    static_cast<void>(h->requests.try_send({kRebuildViewer}));
    // The worker ends: its batch channel closes with nothing in it.
    const auto batch = h->batches.recv(std::chrono::seconds(20));
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), quarn_core::RecvError::Closed);
    // Read as soon as the channel is seen closed, so the worker has to store its text before it
    // lets go of the channel. The text is the thread's name, a colon and the message of the failed
    // expectation.
    EXPECT_EQ(fault->text(), "quarn-client-rebuild: the rebuild clock runs");
}

TEST(TerrainRebuildWorker, WithoutAReplicaARequestIsAnsweredByOneEmptyCompletingBatch) {
    RebuildWorkerRig rig;
    auto h = spawn_terrain_rebuild_thread(rig.shared, rig.config());
    ASSERT_TRUE(h);
    // Both requests are queued before a batch is read. The answers must come one per request, in
    // order, with no lighting batch between them.
    for (double x : {1.0, 2.0})
        ASSERT_TRUE(h->requests.try_send({{x, 2.0, 3.0}}));
    for (double x : {1.0, 2.0}) {
        const TerrainMeshBatch b = RebuildWorkerRig::next(*h);
        EXPECT_TRUE(b.terrain && b.completes_request);
        EXPECT_TRUE(b.updated.empty() && b.removed.empty() && b.lod_only.empty());
        EXPECT_EQ(b.viewer, (std::array<double, 3>{x, 2.0, 3.0}));
    }
}

TEST(TerrainRebuildWorker, BatchesComeIntermediateThenFinalThenLighting) {
    RebuildWorkerRig rig;
    Volume v = empty_volume();
    for (std::int64_t x = 0; x < 5; ++x)
        put_block(v, {x, 0, 0});
    set_cells(v, {{10, 10, 10}}, kGlow);
    rig.install(std::move(v));
    auto h = spawn_terrain_rebuild_thread(rig.shared, rig.config());
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->requests.try_send({kRebuildViewer}));
    const TerrainMeshBatch a = RebuildWorkerRig::next(*h);
    EXPECT_TRUE(a.terrain && !a.completes_request);
    // Five bricks with blocks split into a full group of four and a remainder of one, which
    // travels in the completing batch.
    EXPECT_EQ(a.updated.size(), 4u);
    const TerrainMeshBatch b = RebuildWorkerRig::next(*h);
    EXPECT_TRUE(b.terrain && b.completes_request);
    EXPECT_EQ(b.updated.size(), 1u);
    EXPECT_EQ(b.mesh_time, b.lighting_time);
    const TerrainMeshBatch c = RebuildWorkerRig::next(*h);
    EXPECT_FALSE(c.terrain || c.completes_request);
    // The lighting batch carries the one glowing cell set above and reports no mesh time of its
    // own.
    ASSERT_TRUE(c.glow_cubes);
    EXPECT_EQ(c.glow_cubes->size(), 1u);
    EXPECT_TRUE(c.occupancy);
    EXPECT_GT(c.occupancy_stats.bricks_scanned, 0u);
    EXPECT_EQ(c.mesh_time.count(), 0);
    EXPECT_EQ(c.viewer, kRebuildViewer);

    // Nothing changed: an empty final batch and a lighting batch without a cache.
    ASSERT_TRUE(h->requests.try_send({kRebuildViewer}));
    const TerrainMeshBatch d = RebuildWorkerRig::next(*h);
    EXPECT_TRUE(d.completes_request && d.updated.empty());
    const TerrainMeshBatch e = RebuildWorkerRig::next(*h);
    // The absence of a cache means the occupancy is unchanged and was not scanned again, hence the
    // default statistics.
    EXPECT_FALSE(e.occupancy);
    EXPECT_EQ(e.occupancy_stats, OccupancyStats{});
}

TEST(TerrainRebuildWorker, ARecentCutShowsUntilItLapsesAndIsPrunedFromTheSharedList) {
    RebuildWorkerRig rig;
    Volume v = empty_volume();
    fill_cells(v, {0, 0, 0}, {7, 7, 7}, kStone);
    rig.install(std::move(v));
    auto h = spawn_terrain_rebuild_thread(rig.shared, rig.config());
    ASSERT_TRUE(h);
    const auto t0 = InteractiveClock::time_point{} + std::chrono::nanoseconds(rig.clock_ns->load());
    // One request with its two answers. A single brick never fills a group of four, so the first
    // batch is the completing one; the lighting batch is read and dropped to leave the channel
    // empty for the next round.
    const auto round = [&] {
        EXPECT_TRUE(h->requests.try_send({kRebuildViewer}));
        TerrainMeshBatch final_batch = RebuildWorkerRig::next(*h);
        RebuildWorkerRig::next(*h);
        return final_batch;
    };
    // Caches the brick, so that later meshes can be put down to the cut.
    round();
    ASSERT_TRUE(h->edits->append({{3, 3, 3}, 2, t0}));
    // While the cut is recent its brick counts as edited and is meshed in each round.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(round().updated.size(), 1u) << i;
    EXPECT_EQ(h->edits->size(), 1u);
    // After 0.8 s the cut has lapsed. The next round takes it off the shared list and meshes the
    // brick once more, now into the cache, so the round after that has nothing to do.
    rig.clock_ns->fetch_add(800'000'000);
    EXPECT_EQ(round().updated.size(), 1u);
    EXPECT_EQ(h->edits->size(), 0u);
    EXPECT_TRUE(round().updated.empty());
}

TEST(TerrainRebuildWorker, EndsWhenTheWindowDropsEitherChannelEnd) {
    RebuildWorkerRig rig;
    {
        auto h = spawn_terrain_rebuild_thread(rig.shared, rig.config());
        ASSERT_TRUE(h);
        // The handle's channel ends go before its thread is joined.
    }
    auto h = spawn_terrain_rebuild_thread(rig.shared, rig.config());
    ASSERT_TRUE(h);
    { auto gone = std::move(h->batches); }
    // Wakes the worker, which then finds that nobody can receive its batches.
    ASSERT_TRUE(h->requests.try_send({kRebuildViewer}));
    // Returns only once the worker has ended. With the worker gone its request end is closed too,
    // so the send below must fail.
    h->thread.join();
    EXPECT_FALSE(h->requests.try_send({kRebuildViewer}));
}

TEST(TerrainRebuildWorker, RunsBesideTheWindowAndAStampRaisingWriter) {
    RebuildWorkerRig rig;
    Volume v = empty_volume();
    for (std::int64_t x = -3; x <= 3; ++x)
        for (std::int64_t z = -3; z <= 3; ++z)
            put_block(v, {x, 0, z});
    // Copied before v is moved away, because the writer needs a full volume to start over from.
    const Volume original = v;
    rig.install(std::move(v));
    auto h = spawn_terrain_rebuild_thread(rig.shared, rig.config());
    ASSERT_TRUE(h);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const auto replica = *rig.shared->replica().get();
        std::int64_t i = 0;
        while (!done.load()) {
            // Taken anew for each step, so the worker gets a chance at the replica between two
            // changes.
            std::lock_guard lock(replica->mutex);
            // Walks the 7 by 7 field with x running fastest: i = 8 gives x = 8 % 7 - 3 = -2 and z
            // = 8 / 7 % 7 - 3 = -2. Once a brick is already gone, the whole replica is built again
            // from the original.
            if (!replica->replica.evict_brick(replica->replica.terrain_volume_id(), {i % 7 - 3, 0, i / 7 % 7 - 3}))
                replica->replica = quarn_replica::Replica::from_fixture(original);
            ++i;
        }
    });
    int completed = 0;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(h->requests.try_send({{4.0 + round, 4.0, 4.0}}));
        h->edits->append({{round, 3, 3}, 1, InteractiveClock::time_point{} + std::chrono::seconds(1)});
        // Reads up to the lighting batch, the last one of a request, however many mesh batches
        // come before it. The next request therefore starts with an empty channel.
        for (;;) {
            const TerrainMeshBatch b = RebuildWorkerRig::next(*h);
            if (b.completes_request)
                ++completed;
            if (!b.terrain)
                break;
        }
    }
    // Must be set before the join, as it is the writer's only way out of its loop.
    done = true;
    writer.join();
    EXPECT_EQ(completed, 20);
}

} // namespace
} // namespace quarn_client::window
