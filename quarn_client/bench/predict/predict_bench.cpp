/*
 * Times the client's movement prediction on a small stone world: single steps of a walking player,
 * and a correction that replays 128 recorded steps. Both benchmarks use the same terrain and start
 * state, and rebuild the physics from that terrain before the first step. The sequence number
 * rises by one per step, and reconcile gets the latest one together with a tick derived from the
 * predictor.
 */
#include <benchmark/benchmark.h>

#include <quarn_client/predict/predictor.hpp>

namespace {

using namespace quarn_client::predict;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

constexpr float kDt = 1.0f / 60.0f;

// Stone below y = 0 over 4 x 2 x 4 bricks, with a few steps of stone to walk over.
Volume terrain() {
    Volume v(quarn_core::VolumeId{1});
    for (std::int64_t z = -2; z <= 1; ++z)
        for (std::int64_t y = -1; y <= 0; ++y)
            for (std::int64_t x = -2; x <= 1; ++x) {
                Brick b = Brick::uniform(y < 0 ? 1 : 0, Revision{1});
                // The loop puts stone at 0, 6, 12, 18, 24 and 30, six single cells along the floor
                // diagonal of each air brick.
                if (y == 0)
                    for (std::uint8_t c = 0; c < 32; c += 6)
                        b.set_cell({c, 0, c}, 1);
                v.insert_brick({x, y, z}, b);
            }
    return v;
}

CharacterState start() {
    CharacterState s;
    s.position = {-4.0, 0.0, 6.0};
    s.grounded = 1;
    return s;
}

// One predicted step of a walking player; back at the start every 4 s of walking.
void BM_movement_step(benchmark::State& state) {
    const Volume v = terrain();
    LocalPhysics physics(false);
    physics.rebuild_terrain(v);
    Predictor p(start(), 0, {3}, kPlayerCapsule, std::nullopt);
    const PlayerInput walk{{0.3f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}, {}};
    std::uint64_t seq = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.step(physics, v, walk, ++seq, kDt));
        // 240 steps of 1/60 s make the 4 s. The reset runs on the clock, so its cost is spread
        // over those steps.
        if (seq % 240 == 0)
            p.reconcile(physics, v, start(), seq, p.next_tick() - 1, {});
    }
}
BENCHMARK(BM_movement_step);

// A snapshot older than every record: all 128 records are replayed from it.
void BM_reconcile_replay_128(benchmark::State& state) {
    const Volume v = terrain();
    LocalPhysics physics(false);
    physics.rebuild_terrain(v);
    Predictor p(start(), 0, {3}, kPlayerCapsule, std::nullopt);
    const PlayerInput walk{{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}, {}};
    std::uint64_t seq = 0;
    std::vector<BodyEntry> bodies;
    for (auto _ : state) {
        state.PauseTiming();
        // Returns the player to the start, so each batch of 128 steps walks the same ground.
        p.reconcile(physics, v, start(), seq, p.next_tick() - 1, {});
        for (int i = 0; i < 128; ++i)
            p.step(physics, v, walk, ++seq, kDt);
        // One tick before the first record, although seq is the newest input. The 0.25 shift in x
        // below makes the snapshot disagree with the prediction.
        const std::uint64_t t = p.record(0).tick - 1;
        CharacterState authoritative = start();
        authoritative.position[0] += 0.25;
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.reconcile(physics, v, authoritative, seq, t, bodies));
    }
}
BENCHMARK(BM_reconcile_replay_128)->Unit(benchmark::kMillisecond);

} // namespace
