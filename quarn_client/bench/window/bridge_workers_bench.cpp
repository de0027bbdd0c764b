// The window's per-frame lighting and season table, and the bodies worker's pass and posing.
#include <benchmark/benchmark.h>

#include <cmath>

#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/bridge/bodies.hpp>
#include <quarn_client/window/day_cycle.hpp>
#include <quarn_core/heap.hpp>
#include <quarn_protocol/baseline_world.hpp>

namespace qw = quarn_client::window;

namespace {

// The window's benchmarks run on the heap the program sets up at its start: with glibc's default
// trim the ~8 MB of meshes a frame frees were handed back and faulted in again by the next frame.
[[maybe_unused]] const bool window_bench_heap = (quarn_core::configure_process_heap(), true);

// The clock moves on by 17 each pass, so consecutive calls never get the same time of day.
void BM_time_of_day_lighting(benchmark::State& state) {
    std::uint64_t clock = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qw::time_of_day_lighting(clock, qw::kDefaultWindowDay));
        clock += 17;
    }
}
BENCHMARK(BM_time_of_day_lighting);

// 400 materials, three in four seasonal; every call produces a table.
void BM_season_blend_step_table(benchmark::State& state) {
    // Every fifth material gets class 4 and the others i % 4, so i = 4 gives 4, i = 5 gives 1 and
    // i = 8 gives 0. Over 400 materials each of the five classes comes up 80 times. The red
    // channel rises with i, so no two base colours are equal.
    qw::SeasonBlend blend;
    for (int i = 0; i < 400; ++i) {
        blend.base_materials.push_back({{0.1f + 0.001f * i, 0.4f, 0.05f}, 0.8f, 0, 0, 1, 0.1f});
        blend.classes.push_back(static_cast<std::uint8_t>(i % 5 == 4 ? 4 : i % 4));
    }
    // The target switches on every call. With one fixed target the blend could settle and leave
    // later calls without a table to make.
    const qw::SeasonWeights targets[2] = {{0, 1, 0, 0}, {0, 0, 0.5f, 0.5f}};
    int flip = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(blend.step(targets[flip], 1.0f));
        flip ^= 1;
    }
}
BENCHMARK(BM_season_blend_step_table);

// Used for the replica's bodies and for the display instances alike, so the 200,000 vertices
// quoted for the display benchmark follow from it.
constexpr std::uint64_t kBenchBodies = 100;

/// A terrain and 100 one-brick bodies with one motion sample each.
std::shared_ptr<quarn_client::net::SharedReplica> bench_body_replica() {
    using quarn_protocol::BrickPayload;
    // Volume 1 is the terrain and has no owner. Body b is volume 2 + b, owned by entity 100 + b,
    // so body 5 is volume 7 of entity 105. The motion samples below must name the same entity ids
    // to reach their bodies.
    auto replica = quarn_replica::Replica::create();
    quarn_protocol::BaselineWorld world;
    world.tick = 100;
    world.volumes.push_back({1, 0, {}, std::nullopt, {{{0, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{0}}}}});
    for (std::uint64_t b = 0; b < kBenchBodies; ++b)
        world.volumes.push_back({2 + b, 0, quarn_protocol::VolumeOwner{100 + b}, std::nullopt,
                                 {{{0, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{3}}}}});
    // Stops the program on a refused baseline, since the benchmarks would otherwise time a replica
    // without bodies.
    if (!replica.install_late_join_baseline(world))
        std::abort();
    for (std::uint64_t b = 0; b < kBenchBodies; ++b) {
        quarn_protocol::MotionSnapshot m;
        m.server_tick = 100;
        m.entity = 100 + b;
        m.pose.translation = {static_cast<double>(b), 2, 3};
        // Components are 16-bit with w last, so a full w alone means no rotation.
        m.pose.rotation = {0, 0, 0, 32767};
        m.linear_velocity = {1, 0, 0};
        replica.record_body_motion(m);
    }
    return std::make_shared<quarn_client::net::SharedReplica>(std::move(replica));
}

// Times the whole worker pass once the meshes exist. The time passed in is advanced by hand, 4 ms
// a pass, so every pass sees the same step however long it really took.
void BM_body_worker_pass_100_bodies(benchmark::State& state) {
    quarn_client::InteractiveShared shared;
    shared.replica().set(bench_body_replica());
    qw::BodyMeshCache cache;
    auto now = quarn_client::InteractiveClock::now();
    qw::body_worker_pass(shared, cache, now);  // meshes once
    for (auto _ : state) {
        now += std::chrono::milliseconds(4);
        benchmark::DoNotOptimize(qw::body_worker_pass(shared, cache, now));
    }
}
BENCHMARK(BM_body_worker_pass_100_bodies);

// What the pass does while it holds the replica lock.
void BM_body_worker_replica_lock_100_bodies(benchmark::State& state) {
    auto replica = bench_body_replica();
    qw::BodyMeshCache cache;
    auto now = quarn_client::InteractiveClock::now();
    // Collects and builds once with the same cache before the clock starts, so meshing stays out
    // of the timed part. No other thread holds this replica, so no lock is needed here.
    qw::build_body_instances(qw::collect_body_items(replica->replica, std::nullopt, std::nullopt, 0, now, cache), cache);
    for (auto _ : state) {
        now += std::chrono::milliseconds(4);
        // Taken anew on each pass and never contended, so the figure is the work done under the
        // lock and not waiting for it. The collected items are also destroyed before it is
        // released.
        std::lock_guard lock(replica->mutex);
        const double tick = replica->replica.advance_server_tick(now);
        benchmark::DoNotOptimize(qw::collect_body_items(replica->replica, std::nullopt, std::nullopt, tick, now, cache));
    }
}
BENCHMARK(BM_body_worker_replica_lock_100_bodies);

// 100 sampled bodies of 2,000 vertices each; the figure per vertex is the time / 200,000.
void BM_body_display_meshes(benchmark::State& state) {
    // Vertices lie on a 0.25 grid 32 wide: vertex 40 is at x = 2.0, y = 0.25. Rows wrap after 32,
    // so vertex 1024 falls on vertex 0 again; the positions need not form a real surface.
    auto mesh = std::make_shared<quarn_mesh::MeshData>();
    for (int i = 0; i < 2000; ++i)
        mesh->vertices.push_back(quarn_mesh::MeshVertex({0, 0}, {0.25f * (i % 32), 0.25f * (i / 32 % 32), 0.5f},
                                                        {0, 1, 0}, 3, 1.0f));
    // The last triangle starts at 1995, which gives 666 triangles and leaves vertices 1998 and
    // 1999 without one.
    for (std::uint32_t i = 0; i + 2 < 2000; i += 3)
        mesh->indices.insert(mesh->indices.end(), {i, i + 1, i + 2});
    std::vector<qw::BodyInstance> instances(kBenchBodies);
    for (std::uint64_t b = 0; b < kBenchBodies; ++b) {
        qw::BodyInstance& inst = instances[b];
        inst.body_id = b;
        // All 100 instances point to one mesh, while each has its own position.
        inst.mesh = mesh;
        quarn_replica::MotionSample s;
        s.tick = 100;
        s.position = {static_cast<double>(b), 0, 0};
        s.linear_velocity = {1, 0, 0};
        s.rotation = {0, 5000, 0, 32000};
        inst.motion.samples = {s};
        inst.motion.first = s;
        inst.motion.newest = s;
        // Four ticks after the only sample, so the pose has no second sample to blend towards.
        inst.render_tick = 104;
    }
    qw::BodyInstanceStats stats;
    const auto now = quarn_client::InteractiveClock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(qw::body_display_meshes(instances, std::nullopt, now, stats));
    // Items are vertices, 100 x 2,000 a pass, so the reported rate is vertices per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBenchBodies * 2000));
}
BENCHMARK(BM_body_display_meshes);

} // namespace
