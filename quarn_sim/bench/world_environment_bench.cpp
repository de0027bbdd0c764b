// The environment phases of the world's tick: the vegetation layer's cover scan on its own, and the
// three spans "tick.vegetation", "tick.snow_refresh" and "tick.ice" of a steady tick.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quarn_sim/cover_scan.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/fixtures.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "../../quarn_ecology/tests/ecology_fixtures.hpp"
#include "../tests/world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace eco = quarn_ecology::test;

/// One scan per row of a 100 x 100 edit whose cells lie at height `top`, as the commit of a
/// replace lists them.
std::deque<CoverScan> environment_bench_edit(std::int64_t top) {
    std::deque<CoverScan> scans;
    for (std::int64_t z = 10; z < 110; ++z)
        scans.push_back(CoverScan{10, z, 10, 109, z, top, top});
    return scans;
}

// Flat ground under the edit: each column searches five cells. In the worst case the search
// starts 161 cells above the ground and gives up after falling through 160 empty cells (a column
// cannot take both the 64 rises and the 160 falls: after rising it falls back onto what it rose
// through).
void environment_bench_cover_scan(benchmark::State& state, bool worst) {
    const quarn_voxel::Volume terrain = eco::flat_volume(4, 4, eco::kGround, eco::kSoil, worst ? 5 : 1);
    const std::int64_t top = worst ? eco::kGround + 160 - 3 : eco::kGround - 1;
    const quarn_ecology::living::VegetationState fresh = eco::vegetation_state();
    std::uint64_t visits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto plants = fresh;
        auto scans = environment_bench_edit(top);
        state.ResumeTiming();
        visits = scan_cover(scans, plants, terrain);
        benchmark::DoNotOptimize(plants.disturbed.data());
    }
    state.counters["visits"] = static_cast<double>(visits);
}

void BM_vegetation_cover_scan_6000(benchmark::State& state) { environment_bench_cover_scan(state, false); }
BENCHMARK(BM_vegetation_cover_scan_6000)->Unit(benchmark::kMicrosecond);

void BM_vegetation_cover_scan_6000_worst(benchmark::State& state) { environment_bench_cover_scan(state, true); }
BENCHMARK(BM_vegetation_cover_scan_6000_worst)
    ->Name("BM_vegetation_cover_scan_6000/worst_case")
    ->Unit(benchmark::kMicrosecond);

/// The fixture's two solids (2 is the ecology's soil), wood, ice and cracked ice.
quarn_voxel::MaterialTable environment_bench_materials() {
    const quarn_voxel::MaterialId ids[] = {1, eco::kSoil, eco::kWood, 9, 10};
    std::vector<quarn_voxel::test_palette::Entry> entries;
    for (const quarn_voxel::MaterialId id : ids)
        entries.push_back({.id = id, .name = "solid " + std::to_string(id), .density_kg_m3 = 1500});
    return quarn_voxel::test_palette::palette(entries);
}

/// The fixture's ground lies at y 45 outside its ramps and shells.
constexpr std::int64_t kEnvelopeGround = 45;

// Coarse g1_full_envelope with a sheet of still water one cell deep over its open ground (64 water
// tiles), a few young trees, every snow tile known, four players standing still and ice installed.
std::optional<World> environment_bench_world(std::size_t players) {
    column_water::ColumnWaterSetup water;
    water.bottom = 0;
    water.top = 128;
    for (std::int64_t x = 0; x < 256; ++x)
        for (std::int64_t z = 0; z < 256; ++z)
            water.initial_columns.push_back({x, z, kEnvelopeGround, kEnvelopeGround + 1});
    auto plants = eco::vegetation_state();
    WorldSetup setup{.terrain = TerrainSetup{quarn_voxel::fixtures::g1_full_envelope(kTerrainVolumeId),
                                             environment_bench_materials(), quarn_physics::PhysicsRegionSettings{},
                                             CellBounds{{0, 0, 0}, {255, 127, 255}}, 0},
                     .column_water = std::move(water),
                     .vegetation = std::move(plants),
                     .intent_capacity = 256,
                     .seed = 0,
                     .intent_stale_limit = 3,
                     .whole_terrain_collider = false,
                     .start_water_workers = false,
                     .short_weather = false};
    auto world = World::start(std::move(setup), 1);
    if (!world)
        return std::nullopt;
    auto& install = *WorldTestAccess::vegetation(*world);
    install.columns = eco::flat_columns(128, 3, 128, 160, kEnvelopeGround + 1);
    for (const std::int64_t x : {40, 60, 80, 100})
        (void)install.state.plant(install.columns, world->terrain().volume, 2, {x, kEnvelopeGround + 1, 100});
    IceSettings ice;
    ice.ice_material = 9;
    ice.cracked_material = 10;
    ice.crack_rate_thin = 0.5;
    if (!world->install_ice(ice))
        return std::nullopt;
    for (std::size_t p = 0; p < players; ++p) {
        const double x = 20.0 + 10.0 * static_cast<double>(p);
        (void)world->add_player(p + 1, player_at({x, (kEnvelopeGround + 1) * 0.25, 50.0}));
    }
    // Every snow tile known, the players settled.
    for (int n = 0; n < 40; ++n)
        if (!world->tick())
            return std::nullopt;
    return std::move(*world);
}

double environment_bench_percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

// Each tick runs on a fresh thread so that its span samples are the only ones on the list; the
// time reported is the three spans' sum.
void BM_world_tick_environment(benchmark::State& state) {
    auto world = environment_bench_world(static_cast<std::size_t>(state.range(0)));
    if (!world) {
        state.SkipWithError("the world did not start");
        return;
    }
    constexpr std::string_view kSpans[] = {prof::names::kTickVegetation, prof::names::kTickSnowRefresh,
                                           prof::names::kTickIce};
    std::vector<double> per_span[3];
    for (auto _ : state) {
        double spans[3] = {0, 0, 0};
        bool ok = true;
        std::thread tick([&] {
            ok = world->tick().has_value();
            for (const auto& sample : prof::thread_samples())
                for (std::size_t i = 0; i < 3; ++i)
                    if (sample.name == kSpans[i])
                        spans[i] += static_cast<double>(sample.seconds) + sample.nanoseconds * 1e-9;
        });
        tick.join();
        if (!ok) {
            state.SkipWithError("a tick failed");
            return;
        }
        for (std::size_t i = 0; i < 3; ++i)
            per_span[i].push_back(spans[i] * 1e6);
        state.SetIterationTime(spans[0] + spans[1] + spans[2]);
    }
    const char* labels[] = {"vegetation", "snow_refresh", "ice"};
    for (std::size_t i = 0; i < 3; ++i) {
        state.counters[std::string(labels[i]) + "_p50_us"] = environment_bench_percentile(per_span[i], 0.5);
        state.counters[std::string(labels[i]) + "_p99_us"] = environment_bench_percentile(per_span[i], 0.99);
    }
}
BENCHMARK(BM_world_tick_environment)
    ->ArgName("players")
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_sim
