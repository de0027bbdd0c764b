// One animation step of the 1024² water field with a lake of 8 × 8 tiles (64 m square) moving.

#include <benchmark/benchmark.h>

#include <vector>

#include <quarn_replica/column_surface.hpp>

namespace {

using namespace quarn_replica;

void BM_column_water_animate_window(benchmark::State& state) {
    const auto t0 = ColumnSurfaces::Instant{} + std::chrono::hours(1);
    auto surfaces = ColumnSurfaces::create(t0);
    // Tiles are 8 m wide, so tiles 12 to 19 span 96 m to 160 m and the field is centred on the
    // lake.
    surfaces.recentre(128.0, 0.0, 128.0);
    std::array<std::vector<WaterColumnEntry>, 2> slices;
    for (std::size_t level = 0; level < 2; ++level)
        for (std::uint16_t c = 0; c < 128; ++c)
            slices[level].push_back({c, 0, static_cast<std::uint16_t>(256 + 64 * level), 0x0101});
    double now = 1.0;
    int flip = 0;
    for (auto _ : state) {
        // Every frame one slice of each tile moves, so all 64 tiles keep animating.
        state.PauseTiming();
        // Swaps the two lists, so each slice jumps between 256 and 320 while its neighbours hold
        // the other level.
        flip ^= 1;
        for (std::int32_t tx = 12; tx < 20; ++tx)
            for (std::int32_t tz = 12; tz < 20; ++tz)
                for (std::uint8_t s = 0; s < 8; ++s) {
                    // Copied because the column numbers are shifted for the slice: slice 7 covers
                    // 896 to 1023, and the shared lists must keep 0 to 127.
                    std::vector<WaterColumnEntry> entries = slices[(s + flip) & 1];
                    for (auto& e : entries)
                        e.column = static_cast<std::uint16_t>(e.column + 128 * s);
                    surfaces.apply_update(tx, tz, s, entries, t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                        std::chrono::duration<double>(now)));
                }
        state.ResumeTiming();
        // The updates carry the time before this step, so the timed call animates one sixtieth of
        // a second after they arrived.
        now += 1.0 / 60.0;
        auto rects = surfaces.animate(now);
        benchmark::DoNotOptimize(rects);
    }
}
BENCHMARK(BM_column_water_animate_window)->Unit(benchmark::kMicrosecond);

} // namespace
