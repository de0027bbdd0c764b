#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quarn_core/heap.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "../tests/world_long_run.hpp"
#include "../tests/world_showcase_fixture.hpp"
#include "../tests/world_test_support.hpp"

namespace {

using namespace quarn_sim;

// The program's heap settings: a start frees the physics engine's pools and the next start takes
// them again, which glibc's default trim would fault in anew every time.
void BM_world_start_showcase(benchmark::State& state) {
    quarn_core::configure_process_heap();
    for (auto _ : state) {
        state.PauseTiming();
        WorldSetup setup = showcase_fixture::showcase_setup();
        state.ResumeTiming();
        auto world = World::start(std::move(setup));
        benchmark::DoNotOptimize(world);
        state.PauseTiming();
        world = std::unexpected(WorldError{WorldError::TerrainWithoutSolid{}});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_world_start_showcase)->Unit(benchmark::kMicrosecond);

void BM_world_tick_showcase_idle(benchmark::State& state) {
    quarn_core::configure_process_heap();
    auto world = World::start(showcase_fixture::showcase_setup());
    if (!world) {
        state.SkipWithError("start failed");
        return;
    }
    for (auto _ : state) {
        auto report = world->tick();
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_world_tick_showcase_idle)->Unit(benchmark::kMicrosecond);

void BM_world_submit_and_tick_showcase_fill(benchmark::State& state) {
    quarn_core::configure_process_heap();
    auto world = World::start(showcase_fixture::showcase_setup());
    if (!world) {
        state.SkipWithError("start failed");
        return;
    }
    // A fresh cell each time: one layer over the 64 × 64 columns, then the next layer on top.
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::int64_t x = static_cast<std::int64_t>(n % 64), z = static_cast<std::int64_t>(n / 64 % 64);
        const quarn_voxel::GlobalCell cell{x, showcase_fixture::ground_top(x, z) + 1 + static_cast<std::int64_t>(n / 4096),
                                           z};
        ++n;
        if (!world->submit_intent(showcase_fixture::one_cell_edit(n, kIntentFill, cell))) {
            state.SkipWithError("fill refused");
            break;
        }
        auto report = world->tick();
        if (!report || report->committed.size() != 1) {
            state.SkipWithError("fill not committed");
            break;
        }
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_world_submit_and_tick_showcase_fill)->Unit(benchmark::kMicrosecond);

/// The envelope's ground: solid up to cell 45, 11.5 m.
constexpr double kBusyGround = 11.5;
constexpr std::int64_t kBusyWalkers = 4;
constexpr std::int64_t kBusyBodies = 20;
constexpr std::uint64_t kBusySampledTicks = 200;
/// Ticks per sampling thread: well inside a thread's 4,096 samples.
constexpr std::uint64_t kBusyTicksPerThread = 50;

/// One tick of the busy world: the walkers turn every 20 ticks, and a cell of open ground far
/// from them is filled on even ticks and carved again on odd ones.
bool busy_tick(World& world, std::uint64_t& n) {
    const float forward = (n / 20) % 2 == 0 ? 1.0f : -1.0f;
    for (auto& [key, player] : world.players())
        world.set_player_input(key, quarn_core::PlayerInput{{0.0f, 0.0f, forward}, {1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}});
    const std::int64_t column = static_cast<std::int64_t>(n / 2 % 1024);
    const quarn_voxel::GlobalCell cell{column % 32, 46, column / 32};
    const std::uint16_t kind = n % 2 == 0 ? kIntentFill : kIntentCarve;
    ++n;
    if (!world.submit_intent(showcase_fixture::one_cell_edit(n, kind, cell)))
        return false;
    const auto report = world.tick();
    return report && report->committed.size() == 1;
}

void BM_world_tick_busy(benchmark::State& state) {
    quarn_core::configure_process_heap();
    WorldSetup setup = showcase_fixture::showcase_setup();
    setup.terrain = test_support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId));
    // The arena is the whole envelope: the bodies rest well inside its sides.
    setup.terrain.cell_bounds = CellBounds{{0, 0, 0}, {255, 127, 255}};
    auto world = World::start(std::move(setup));
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    for (std::int64_t p = 0; p < kBusyWalkers; ++p) {
        const auto key = static_cast<std::uint64_t>(p + 1);
        (void)world->add_player(key, player_at({20.0 + 2.0 * static_cast<double>(p), kBusyGround + 0.05, 52.0}));
        world->respawn_player(key, world->players().at(key).motor.position, 1.0f / 60.0f);
    }
    // Half-metre cubes 1 m apart on open ground, left to come to rest first.
    for (std::int64_t b = 0; b < kBusyBodies; ++b)
        test_support::add_box_body(*world, static_cast<std::uint64_t>(b + 1), {2, 2, 2},
                                   {30.0f + static_cast<float>(b % 10), static_cast<float>(kBusyGround) + 0.01f,
                                    44.0f + static_cast<float>(b / 10)});
    std::uint64_t n = 0;
    for (int warm = 0; warm < 240; ++warm)
        if (!busy_tick(*world, n)) {
            state.SkipWithError("edit not committed");
            return;
        }
    for (auto _ : state)
        if (!busy_tick(*world, n)) {
            state.SkipWithError("edit not committed");
            return;
        }

    // The spans of 200 more ticks, each run of ticks on a fresh thread with its own sample list.
    std::map<std::string_view, std::vector<double>> spans;
    bool ok = true;
    for (std::uint64_t done = 0; done < kBusySampledTicks; done += kBusyTicksPerThread) {
        std::thread([&] {
            for (std::uint64_t t = 0; t < kBusyTicksPerThread; ++t)
                ok = busy_tick(*world, n) && ok;
            for (const prof::SpanSample& sample : prof::thread_samples())
                if (sample.name.starts_with("tick."))
                    spans[sample.name].push_back(static_cast<double>(sample.seconds) * 1e6 +
                                                 static_cast<double>(sample.nanoseconds) / 1e3);
        }).join();
    }
    if (!ok) {
        state.SkipWithError("edit not committed");
        return;
    }
    for (auto& [name, micros] : spans) {
        std::sort(micros.begin(), micros.end());
        const auto at = [&](double q) {
            return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
        };
        const std::string label(name.substr(5));
        state.counters[label + "_p50_us"] = at(0.50);
        state.counters[label + "_p99_us"] = at(0.99);
    }
}
BENCHMARK(BM_world_tick_busy)->Unit(benchmark::kMicrosecond);

/// One tick, its time and its physics phase's appended in seconds; false (the benchmark skipped)
/// when it fails.
bool timed_tick(World& world, benchmark::State& state, std::vector<double>& ticks, std::vector<double>& physics) {
    const auto start = std::chrono::steady_clock::now();
    const auto report = world.tick();
    const auto end = std::chrono::steady_clock::now();
    if (!report) {
        state.SkipWithError(report.error().message().c_str());
        return false;
    }
    ticks.push_back(std::chrono::duration<double>(end - start).count());
    physics.push_back(std::chrono::duration<double>(report->physics_time).count());
    return true;
}

/// The showcase's world for a run of random edits; none, the benchmark skipped, when it fails to start.
std::optional<World> random_run_world(benchmark::State& state) {
    auto world = World::start(showcase_fixture::showcase_setup());
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*world);
}

/// Ticks of the long random-edit run.
constexpr std::uint64_t kLongRunTicks = 6000;

/// One edit a tick for 6,000 ticks on the showcase's world (world_long_run.hpp, fills floating
/// anywhere up to 12 cells above the ground, so that bodies pile up), each tick timed:
/// the manual time is the median tick, with the p90, the physics phase's median and the bodies
/// left at the end (all, and those wholly below the ground's lowest cell) as counters.
void BM_world_tick_long_run(benchmark::State& state) {
    quarn_core::configure_process_heap();
    for (auto _ : state) {
        std::optional<World> world = random_run_world(state);
        if (!world)
            return;
        long_run::Random random(0x5eed);
        std::vector<double> ticks, physics;
        ticks.reserve(kLongRunTicks);
        physics.reserve(kLongRunTicks);
        for (std::uint64_t t = 1; t <= kLongRunTicks; ++t) {
            (void)world->submit_intent(long_run::random_edit(*world, random, t, true));
            if (!timed_tick(*world, state, ticks, physics))
                return;
        }
        std::sort(ticks.begin(), ticks.end());
        std::sort(physics.begin(), physics.end());
        const auto at = [](const std::vector<double>& sorted, double q) {
            return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
        };
        state.SetIterationTime(at(ticks, 0.5));
        state.counters["tick_p50_us"] = at(ticks, 0.5) * 1e6;
        state.counters["tick_p90_us"] = at(ticks, 0.9) * 1e6;
        state.counters["physics_p50_us"] = at(physics, 0.5) * 1e6;
        // By the bodies' bounding spheres: a body's position is its frame's, whose cells keep the
        // coordinates they had in the terrain.
        const double floor = static_cast<double>(world->terrain().cell_bounds.min.y) * world->terrain_cell_size();
        double lowest = floor;
        std::uint64_t below = 0;
        for (const auto& [entity, body] : world->bodies()) {
            const BoundingSphere sphere = body_bounding_sphere(body);
            lowest = std::min(lowest, sphere.centre[1]);
            below += sphere.centre[1] + sphere.radius < floor ? 1 : 0;
        }
        state.counters["bodies"] = static_cast<double>(world->bodies().size());
        state.counters["bodies_below_ground"] = static_cast<double>(below);
        state.counters["lowest_body_m"] = lowest;
        state.counters["commits"] = static_cast<double>(world->journal().entries().size());
    }
}
BENCHMARK(BM_world_tick_long_run)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/// Busy ticks of random edits, then idle ticks for the bodies to settle before the timed ones.
constexpr std::uint64_t kBusyRunTicks = 2000;
constexpr std::uint64_t kSettleTicks = 600;
constexpr std::uint64_t kIdleTimedTicks = 300;

/// The idle tick after a busy run: 2,000 ticks of random edits (fills floating anywhere up to 12
/// cells above the ground, so that bodies pile up), 600 ticks without edits, then 300 idle ticks
/// timed: the manual time is the physics phase's median, with the tick's median, the bodies and
/// those still awake as counters. Bodies at rest sleep, and a sleeping body costs the step
/// nothing.
void BM_world_tick_idle_after_busy(benchmark::State& state) {
    quarn_core::configure_process_heap();
    for (auto _ : state) {
        std::optional<World> world = random_run_world(state);
        if (!world)
            return;
        long_run::Random random(0x5eed);
        for (std::uint64_t t = 1; t <= kBusyRunTicks + kSettleTicks; ++t) {
            if (t <= kBusyRunTicks)
                (void)world->submit_intent(long_run::random_edit(*world, random, t, true));
            if (const auto report = world->tick(); !report) {
                state.SkipWithError(report.error().message().c_str());
                return;
            }
        }
        std::vector<double> ticks, physics;
        for (std::uint64_t t = 0; t < kIdleTimedTicks; ++t)
            if (!timed_tick(*world, state, ticks, physics))
                return;
        std::sort(ticks.begin(), ticks.end());
        std::sort(physics.begin(), physics.end());
        state.SetIterationTime(physics[physics.size() / 2]);
        state.counters["tick_p50_us"] = ticks[ticks.size() / 2] * 1e6;
        std::uint64_t awake = 0;
        for (const auto& [entity, body] : world->bodies())
            awake += body.suspended == 0 && body.sleeping == 0 ? 1 : 0;
        state.counters["bodies"] = static_cast<double>(world->bodies().size());
        state.counters["bodies_awake"] = static_cast<double>(awake);
    }
}
BENCHMARK(BM_world_tick_idle_after_busy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
