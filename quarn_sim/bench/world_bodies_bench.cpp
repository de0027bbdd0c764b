#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <quarn_core/heap.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/fixtures.hpp>

#include "../tests/world_showcase_fixture.hpp"
#include "../tests/world_test_access.hpp"
#include "../tests/world_test_support.hpp"

namespace {

using namespace quarn_sim;

/// The envelope's ground: solid up to cell 45, 11.5 m.
constexpr double kRestingGround = 11.5;
constexpr std::int64_t kRestingWalkers = 4;
/// Ticks for a field of bodies to come to rest and fall asleep.
constexpr int kRestingSettleTicks = 900;
/// Columns of cubes 1.5 m apart; the players walk along the row left empty at z = 26 m.
constexpr std::int64_t kRestingColumnsPerRow = 32;
constexpr double kRestingLaneZ = 26.0;

/// One tick with the walkers turning every 20 ticks.
bool walking_tick(World& world, std::uint64_t& n) {
    const float forward = (n / 20) % 2 == 0 ? 1.0f : -1.0f;
    ++n;
    for (auto& [key, player] : world.players())
        world.set_player_input(key, quarn_core::PlayerInput{{0.0f, 0.0f, forward}, {1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}});
    return world.tick().has_value();
}

/// The envelope with `bodies` half-metre cubes in columns of two (the upper one resting on the
/// lower), 1.5 m apart, and four players walking up and down a lane among them, stepped until
/// every body sleeps; none (the benchmark skipped) when that fails.
std::optional<World> resting_bodies_world(benchmark::State& state, std::int64_t bodies, std::uint64_t& n) {
    WorldSetup setup = showcase_fixture::showcase_setup();
    setup.terrain = test_support::setup_of(quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId));
    // The arena is the whole envelope, so that no body rests past its sides.
    setup.terrain.cell_bounds = CellBounds{{0, 0, 0}, {255, 127, 255}};
    auto world = World::start(std::move(setup));
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return std::nullopt;
    }
    for (std::int64_t p = 0; p < kRestingWalkers; ++p) {
        const auto key = static_cast<std::uint64_t>(p + 1);
        (void)world->add_player(key, player_at({20.0 + 2.0 * static_cast<double>(p), kRestingGround + 0.05, kRestingLaneZ}));
        world->respawn_player(key, world->players().at(key).motor.position, 1.0f / 60.0f);
    }
    std::int64_t placed = 0;
    for (std::int64_t slot = 0; placed < bodies; ++slot) {
        const double x = 2.0 + 1.5 * static_cast<double>(slot % kRestingColumnsPerRow);
        const double z = 2.0 + 1.5 * static_cast<double>(slot / kRestingColumnsPerRow);
        if (std::abs(z - kRestingLaneZ) < 1.0)
            continue;
        for (int level = 0; level < 2 && placed < bodies; ++level, ++placed)
            test_support::add_box_body(*world, static_cast<std::uint64_t>(placed + 1), {2, 2, 2},
                                       {static_cast<float>(x), static_cast<float>(kRestingGround + 0.01 + 0.51 * level),
                                        static_cast<float>(z)});
    }
    for (int t = 0; t < kRestingSettleTicks; ++t)
        if (!walking_tick(*world, n)) {
            state.SkipWithError("tick failed");
            return std::nullopt;
        }
    return std::move(*world);
}

/// One tick of a world of bodies at rest, asleep, with four players walking among them: the
/// bodies cost the tick next to nothing. Counters: the bodies left, those awake, the physics
/// phase's median and the players' window rebuilds per tick.
void BM_world_tick_resting_bodies(benchmark::State& state) {
    quarn_core::configure_process_heap();
    std::uint64_t n = 0;
    std::optional<World> world = resting_bodies_world(state, state.range(0), n);
    if (!world)
        return;
    const std::uint64_t rebuilds_before = WorldTestAccess::window_counters(*world).window_rebuilds;
    std::vector<double> physics;
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        const float forward = (n / 20) % 2 == 0 ? 1.0f : -1.0f;
        ++n;
        for (auto& [key, player] : world->players())
            world->set_player_input(key,
                                    quarn_core::PlayerInput{{0.0f, 0.0f, forward}, {1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}});
        const auto report = world->tick();
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            return;
        }
        physics.push_back(std::chrono::duration<double>(report->physics_time).count());
        ++ticks;
    }
    std::sort(physics.begin(), physics.end());
    std::uint64_t awake = 0;
    for (const auto& [entity, body] : world->bodies())
        awake += body.suspended == 0 && body.sleeping == 0 ? 1 : 0;
    state.counters["bodies"] = static_cast<double>(world->bodies().size());
    state.counters["bodies_awake"] = static_cast<double>(awake);
    state.counters["physics_p50_us"] = physics.empty() ? 0.0 : physics[physics.size() / 2] * 1e6;
    state.counters["window_rebuilds_per_tick"] =
        static_cast<double>(WorldTestAccess::window_counters(*world).window_rebuilds - rebuilds_before) /
        static_cast<double>(std::max<std::uint64_t>(ticks, 1));
}
BENCHMARK(BM_world_tick_resting_bodies)->ArgName("bodies")->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

} // namespace
