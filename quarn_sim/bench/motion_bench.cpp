// Players and bodies in motion: the players phase, exposure, buoyancy and the physics phase.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "../tests/world_test_support.hpp"
#include "../tests/world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;
using support::add_box_body;

/// The envelope's ground: solid up to cell 45, 11.5 m.
constexpr double kMotionGround = 11.5;
constexpr float kMotionDt = 1.0f / 60.0f;

// Builds the shared world for these benchmarks. On failure it has already marked the state as
// skipped with the error's message, so a caller that gets nothing back only has to return.
std::optional<World> envelope_world(benchmark::State& state) {
    auto world = build_world_and_collision(support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId)),
                                           false, {0, 0, 0}, 4);
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*world);
}

// The sign of forward picks the direction along the third axis; the other inputs stay constant.
quarn_core::PlayerInput motion_walk(float forward) {
    return quarn_core::PlayerInput{{0.0f, 0.0f, forward}, {1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}};
}

/// Players 2 m apart along x on open ground, settled onto it.
void add_walkers(World& world, std::int64_t count) {
    for (std::int64_t n = 0; n < count; ++n) {
        // Keys start at 1, the key BM_players_phase_window_rebuild looks up.
        const auto key = static_cast<std::uint64_t>(n + 1);
        world.add_player(key, player_at({20.0 + 2.0 * static_cast<double>(n), kMotionGround + 0.05, 52.0}));
        // The player must have been added first, since at() throws for an unknown key. The respawn
        // uses the position just given, 0.05 m above the ground.
        world.respawn_player(key, world.players().at(key).motor.position, kMotionDt);
    }
}

void BM_players_phase(benchmark::State& state) {
    auto world = envelope_world(state);
    if (!world)
        return;
    add_walkers(*world, state.range(0));
    const WaterSampleQuery water = water_sample_query({});
    const GripQuery grip = ground_grip_query(nullptr, false);
    // Back and forth, 20 ticks each way: about 1.3 m, so the windows are kept.
    std::uint64_t tick = 0;
    const auto step = [&] {
        // Ticks 0 to 19 give 0 and walk forward, ticks 20 to 39 give 1 and walk back, and tick 40
        // starts forward again.
        const float forward = (tick++ / 20) % 2 == 0 ? 1.0f : -1.0f;
        for (auto& [key, player] : world->players())
            world->set_player_input(key, motion_walk(forward));
        WorldTestAccess::step_players(*world, kMotionDt, {}, water, grip);
    };
    // Forty steps are one full round trip, so the timed loop starts at the beginning of a forward
    // leg.
    for (int n = 0; n < 40; ++n)
        step();
    // Read after the warm-up, so that the reported difference holds only the rebuilds of timed
    // steps.
    const std::uint64_t rebuilds = WorldTestAccess::window_counters(*world).window_rebuilds;
    for (auto _ : state)
        step();
    state.counters["rebuilds"] = static_cast<double>(WorldTestAccess::window_counters(*world).window_rebuilds - rebuilds);
    // The rate would be player steps per second; inverting it gives seconds per player step. 1,000
    // iterations with 4 players in 0.04 s come to 10 microseconds.
    state.counters["per_player"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_players_phase)->ArgName("players")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_players_phase_window_rebuild(benchmark::State& state) {
    auto world = envelope_world(state);
    if (!world)
        return;
    add_walkers(*world, 1);
    const WaterSampleQuery water = water_sample_query({});
    const GripQuery grip = ground_grip_query(nullptr, false);
    WorldPlayer& player = WorldTestAccess::players(*world).at(1);
    // Two standing places 3 m apart: every step is more than 2.5 m from the window's centre.
    const CharacterState first = player.motor;
    CharacterState second = first;
    second.position[0] += 3.0;
    std::uint64_t n = 0;
    const std::uint64_t rebuilds = WorldTestAccess::window_counters(*world).window_rebuilds;
    for (auto _ : state) {
        // Overwrites whatever the last step did to the motor, so the two places stay exactly 3 m
        // apart and movement cannot build up. Iteration 0 uses the far place, since the player
        // already stands at the near one.
        player.motor = (n++ % 2 == 0) ? second : first;
        WorldTestAccess::step_players(*world, kMotionDt, {}, water, grip);
    }
    // Averaged over the iterations, so a value of 1 means one rebuild per step, which is the case
    // this benchmark is about.
    state.counters["rebuilds"] = benchmark::Counter(
        static_cast<double>(WorldTestAccess::window_counters(*world).window_rebuilds - rebuilds), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_players_phase_window_rebuild)->Unit(benchmark::kMicrosecond);

void BM_exposure_step(benchmark::State& state) {
    auto world = envelope_world(state);
    if (!world)
        return;
    add_walkers(*world, state.range(0));
    const WaterSampleQuery water = water_sample_query({});
    std::vector<FireSource> fires;
    // Fires stand at x 20 to 27 and z 53, in a row 1 m from the players' row at z 52. The four
    // players at x 20, 22, 24 and 26 each have one directly opposite. The first field alternates
    // between 0 and 1.
    for (int n = 0; n < 8; ++n)
        fires.push_back(FireSource{static_cast<std::uint32_t>(n % 2), 1.0f, {20.0 + n, kMotionGround, 53.0}});
    ExposureInputs inputs{60, DayClock{}, quarn_protocol::WeatherKind::Snow, 40000, -500};
    for (auto _ : state) {
        WorldTestAccess::exposure_step(*world, inputs, water, fires);
        // Starting from 60 and adding 60 keeps the tick a multiple of 60 in every call.
        inputs.tick += 60;
    }
}
BENCHMARK(BM_exposure_step)->ArgName("players")->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_apply_buoyancy(benchmark::State& state) {
    auto world = envelope_world(state);
    if (!world)
        return;
    // 2048 cells each: 16 × 8 × 16.
    for (std::int64_t n = 0; n < state.range(0); ++n)
        add_box_body(*world, static_cast<std::uint64_t>(n + 1), {16, 8, 16},
                     {10.0f + 5.0f * static_cast<float>(n), 30.0f, 40.0f});
    // A flat surface at 31 m for every point keeps the cost of the water query itself to a plain
    // fill, the same fill that the baseline below times alone.
    const WaterHeightQuery height = [](std::span<const std::array<double, 3>>, std::span<std::optional<double>> heights) {
        std::fill(heights.begin(), heights.end(), 31.0);
    };
    const WaterFlowQuery flow = [](double, double, double) { return std::optional<std::array<float, 2>>(); };
    // This call comes before the timed loop and checks that the water reaches every body;
    // otherwise the loop would time less work than its name says. The step is the float 1/60
    // written out as a double.
    const BuoyancyReport first = WorldTestAccess::apply_buoyancy(*world, height, flow, 0.01666666753590107);
    if (first.bodies != static_cast<std::uint64_t>(state.range(0)))
        state.SkipWithError("not every body is in the water");
    for (auto _ : state)
        benchmark::DoNotOptimize(WorldTestAccess::apply_buoyancy(*world, height, flow, 0.01666666753590107));
    state.counters["points"] = static_cast<double>(WorldTestAccess::buoyancy_cache(*world).begin()->second.samples->points.size());
}
BENCHMARK(BM_apply_buoyancy)->ArgName("bodies")->Arg(10)->Unit(benchmark::kMicrosecond);

// The floor under BM_apply_buoyancy on a loaded machine: its 20,480 height queries alone, a
// body's 2,048 points in one call, and the sum of their depths.
void BM_apply_buoyancy_query_baseline(benchmark::State& state) {
    const WaterHeightQuery height = [](std::span<const std::array<double, 3>>, std::span<std::optional<double>> heights) {
        std::fill(heights.begin(), heights.end(), 31.0);
    };
    std::vector<std::array<double, 3>> points(kBuoyancyMaxPoints);
    // Steps through 16 columns of x and eight layers of y at 0.25 m cell centres, 256 points to a
    // layer. Point 300 has x (12 + 0.5) * 0.25 = 3.125 and y (1 + 0.5) * 0.25 + 30 = 30.375.
    for (std::size_t n = 0; n < points.size(); ++n)
        points[n] = {(n % 16 + 0.5) * 0.25, (n / 256 % 8 + 0.5) * 0.25 + 30.0, 0.125};
    std::vector<std::optional<double>> heights(points.size());
    for (auto _ : state) {
        double sum = 0.0;
        for (std::int64_t body = 0; body < state.range(0); ++body) {
            height(points, heights);
            // Depths are signed: the lowest layer at 30.125 adds 0.875 per point and the highest
            // at 31.875 takes 0.875 away.
            for (std::size_t n = 0; n < points.size(); ++n)
                if (heights[n])
                    sum += *heights[n] - points[n][1];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_apply_buoyancy_query_baseline)->ArgName("bodies")->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_step_physics(benchmark::State& state) {
    auto world = envelope_world(state);
    if (!world)
        return;
    // Half-metre cubes 1 m apart on open ground, left to come to rest first.
    for (std::int64_t n = 0; n < state.range(0); ++n)
        add_box_body(*world, static_cast<std::uint64_t>(n + 1), {2, 2, 2},
                      {30.0f + static_cast<float>(n % 10), static_cast<float>(kMotionGround) + 0.01f,
                       44.0f + static_cast<float>(n / 10)});
    for (int n = 0; n < 240; ++n)
        WorldTestAccess::step_physics(*world);
    // Counted after the settling steps and before the timed ones, so the counter describes the
    // state the timing starts from. A value equal to the number of bodies means the loop begins
    // with everything at rest.
    std::uint64_t sleeping = 0;
    for (const auto& [entity, body] : world->bodies())
        sleeping += body.sleeping;
    for (auto _ : state)
        WorldTestAccess::step_physics(*world);
    state.counters["sleeping"] = static_cast<double>(sleeping);
}
BENCHMARK(BM_step_physics)->ArgName("bodies")->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_sim
