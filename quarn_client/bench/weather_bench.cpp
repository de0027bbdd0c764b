// One LocalWeather update at full precipitation with the heaviest particle load.

#include <benchmark/benchmark.h>

#include <quarn_client/window/weather.hpp>
#include <quarn_voxel/brick.hpp>

namespace {

using namespace quarn_client;
using namespace quarn_client::window;

void BM_local_weather_update_storm(benchmark::State& state) {
    // Air bricks of 8 m from -32 to 32 m in x and z and up to 16 m, so no solid cell lies around
    // the viewer.
    quarn_voxel::Volume air(quarn_core::VolumeId{1});
    for (std::int64_t x = -4; x <= 3; ++x)
        for (std::int64_t y = 0; y <= 1; ++y)
            for (std::int64_t z = -4; z <= 3; ++z)
                (void)air.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(0, {}));
    // A blizzard at full precipitation draws the most particles (11,050 of the 12,288 cap).
    quarn_protocol::WeatherSnapshot snapshot;
    snapshot.state.epoch = 1;
    snapshot.state.seed = 0x5EED;
    snapshot.state.kind = quarn_protocol::WeatherKind::Blizzard;
    // 65535 is the top of the 16-bit range, so precipitation and wind are both at their fullest.
    snapshot.state.precipitation = 65535;
    snapshot.state.wind = 65535;
    snapshot.state.clock_ms = 60'000;
    LocalWeather local;
    const std::array<float, 3> viewer{0.5f, 2.0f, 0.5f};
    // Two untimed updates bring the weather up to strength: one at the viewer, then one 50 m away.
    // Without them the first timed passes would draw a lighter load.
    local.update(snapshot, viewer, 0.1, air, {});
    (void)local.update(snapshot, {viewer[0] + 50.0f, viewer[1], viewer[2]}, 0.1, air, {}); // levels taken at once
    std::size_t particles = 0;
    for (auto _ : state) {
        // The snapshot never changes, so the 1/60 s step is what moves the weather on between
        // passes.
        const LocalWeatherFrame frame = local.update(snapshot, viewer, 1.0 / 60.0, air, {});
        particles = frame.particles.size();
        benchmark::DoNotOptimize(frame.particles.data());
    }
    // The count from the last frame, which shows whether the heavy load was really reached.
    state.counters["particles"] = static_cast<double>(particles);
}
BENCHMARK(BM_local_weather_update_storm)->Unit(benchmark::kMicrosecond);

} // namespace
