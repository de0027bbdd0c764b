// The ice and fire work of one tick: planning a pond's freeze, one tile's freeze, the phase on a
// tick with nothing due, the break draw, and the fire pass.

#include <quarn_sim/ice/ice.hpp>
#include <quarn_sim/ice/freeze_plan.hpp>
#include <quarn_sim/world_items/world_items.hpp>

#include <benchmark/benchmark.h>

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;

// Brick columns 0..n-1 each way, two layers: rock up to cell y `ground`, air above.
quarn_voxel::Volume ice_bench_terrain(int columns, int ground) {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, 0);
    // Bits 5 to 9 of the index hold y: index 100 gives 100 >> 5 = 3, which is rock for a ground of
    // 3. The cast to int matters for a ground of -1, which must give air throughout; an unsigned
    // comparison would turn -1 into the largest value and fill the brick with rock.
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        cells[i] = static_cast<int>((i >> 5) & 31) <= ground ? 1 : 0;
    const auto low = quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false);
    const auto air = quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1});
    for (int bx = 0; bx < columns; ++bx)
        for (int bz = 0; bz < columns; ++bz) {
            (void)volume.insert_brick({bx, 0, bz}, low);
            (void)volume.insert_brick({bx, 1, bz}, air);
        }
    return volume;
}

// Gathers all the cells into one plan and applies it once. Material 0 digs the cells out, another
// material fills them.
void ice_bench_write(quarn_voxel::Volume& volume, const std::vector<GlobalCell>& cells, quarn_voxel::MaterialId m) {
    quarn_voxel::EditPlan plan(volume.id());
    for (const auto& c : cells)
        plan.push(c, m);
    (void)volume.apply_edit_plan(plan);
}

// The pond lies on rock that ends at cell y 3, so its water starts at y 4. A 4 x 4 island of rock,
// four cells high, stands inside it and has no spans, so the plan has to go around it.
void BM_plan_freeze_waves(benchmark::State& state) {
    auto volume = ice_bench_terrain(2, 3);
    std::vector<GlobalCell> island;
    for (std::int64_t x = 12; x < 16; ++x)
        for (std::int64_t z = 12; z < 16; ++z)
            for (std::int64_t y = 4; y < 8; ++y)
                island.push_back({x, y, z});
    ice_bench_write(volume, island, 1);
    std::vector<FreezeSpan> spans;
    // 32 x 32 columns less the island's 16 leave 1,008 spans: 496 with the value 2 where x < 16,
    // and 512 with the value 1 elsewhere.
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t x = 0; x < 32; ++x)
            if (!(x >= 12 && x < 16 && z >= 12 && z < 16))
                spans.push_back({x, z, 4, x < 16 ? 2 : 1});
    for (auto _ : state)
        benchmark::DoNotOptimize(plan_freeze_waves(volume, spans, {0, 0, 31, 31}, 9));
}
BENCHMARK(BM_plan_freeze_waves)->Name("BM_plan_freeze_waves/pond:32x32")->Unit(benchmark::kMicrosecond);

// Tile (0, 0): a basin x, z 1..30 with floor 4 and banks up to 6, its water 0.1 m deep.
quarn_voxel::Volume ice_bench_basin(column_water::RegionSpans& record) {
    // The ground reaches cell y 6. Digging out y 4 to 6 for x and z 1 to 30 leaves a one-cell bank
    // at 0 and 31 on each side of the tile.
    auto volume = ice_bench_terrain(2, 6);
    std::vector<GlobalCell> basin;
    std::vector<column_water::WaterSpan> spans;
    for (std::int64_t z = 1; z <= 30; ++z)
        for (std::int64_t x = 1; x <= 30; ++x) {
            for (std::int64_t y = 4; y <= 6; ++y)
                basin.push_back({x, y, z});
            // The third value is the column's index in the 32-wide tile: x 3, z 2 gives 67. The
            // largest, 30 * 32 + 30 = 990, fits 16 bits.
            spans.push_back({4, 64, static_cast<std::uint16_t>(z * 32 + x), 52, 0});
        }
    ice_bench_write(volume, basin, 0);
    // Only the spans are replaced; a caller that needs a tile or source sets them itself, as
    // BM_ice_phase does.
    record.spans = std::move(spans);
    return volume;
}

IceSettings ice_bench_settings() {
    IceSettings s;
    s.ice_material = 9;
    s.cracked_material = 10;
    s.crack_rate_thin = 0.5;
    s.crack_rate_thick = 0.1;
    s.break_rate = 1.0;
    // Enormous beside the clock of 3 in BM_ice_phase, which is what keeps every tile there from
    // coming due.
    s.freeze_delay = 1e9;
    return s;
}

void BM_freeze_wet_spans(benchmark::State& state) {
    column_water::RegionSpans record;
    const auto volume = ice_bench_basin(record);
    const auto settings = ice_bench_settings();
    for (auto _ : state)
        benchmark::DoNotOptimize(freeze_wet_spans(volume, {1, 64}, nullptr, settings, record, {}));
}
BENCHMARK(BM_freeze_wet_spans)->Name("BM_freeze_wet_spans/tile")->Unit(benchmark::kMicrosecond);

// 64 water tiles in an 8 x 8 block, four players on rock, winter, no tile still long enough.
void BM_ice_phase(benchmark::State& state) {
    column_water::RegionSpans base;
    const auto volume = ice_bench_basin(base);
    auto frame = std::make_shared<column_water::WaterFrame>();
    for (std::int32_t tx = 0; tx < 8; ++tx)
        for (std::int32_t tz = 0; tz < 8; ++tz) {
            // Each tile gets its own copy of the basin's record, because tile and source differ
            // from one to the next while the spans are the same.
            auto record = std::make_shared<column_water::RegionSpans>(base);
            record->tile = {tx, tz};
            record->source = record->tile;
            frame->regions[record->tile] = record;
        }
    std::vector<IcePlayer> players;
    // Players stand at x 0.1, 2.1, 4.1 and so on with z 0.1, which is the bank row z 0, outside
    // the water. Height 1.75 m is the top of cell 6 with cells of 0.25 m.
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(state.range(0)); ++i)
        players.push_back({i + 1, {0.1 + 2.0 * static_cast<double>(i), 1.75, 0.1}, true, 1.0f, 0.0f, 2u, 0});
    IceState ice;
    ice.settings = ice_bench_settings();
    IcePhaseInputs in;
    in.seed = 7;
    in.clock = 3;
    in.players = players;
    in.terrain = &volume;
    in.frame = frame;
    in.water_setup = {1, 64};
    in.decided = [](std::uint64_t) { return true; };
    in.submit = [](const ReplaceIntent&) -> std::optional<std::uint64_t> { return std::nullopt; };
    std::uint64_t tick = 0;
    for (auto _ : state) {
        // Only the tick advances. The clock stays put, so no tile becomes due however many
        // iterations run.
        in.tick = ++tick;
        run_ice_phase(ice, in);
    }
}
BENCHMARK(BM_ice_phase)->ArgName("players")->Arg(4);

void BM_ice_break_chance(benchmark::State& state) {
    const auto settings = ice_bench_settings();
    IceBreakSample sample{42, 0, 7, -3, 12, 5, 1, false, true};
    for (auto _ : state) {
        // A new tick gives every iteration a different sample, so the call cannot be worked out
        // once and reused.
        ++sample.tick;
        benchmark::DoNotOptimize(ice_break_chance(settings, sample, 1.0f / 60.0f));
    }
}
BENCHMARK(BM_ice_break_chance);

void BM_tick_fires(benchmark::State& state, bool blizzard) {
    // A ground of -1 makes both layers pure air, so no cell shelters a fire. Four columns of 32
    // cells span the 32 m over which the items are scattered.
    const auto volume = ice_bench_terrain(4, -1);
    WorldItems items;
    std::uint64_t seed = 3;
    for (std::uint64_t id = 1; id <= 1000; ++id) {
        // The fixed starting seed gives both variants the same layout on every run. The
        // multiplication wraps at 64 bits, as unsigned arithmetic does.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        WorldItemRecord record;
        record.fire_state = 1;
        record.fuel = 1e7f;
        record.id = id;
        record.item = 3;
        // Two 24-bit slices of the seed become x and z in [0, 32): a slice of 8388608 is half of
        // 16777216 and gives 16 m.
        record.position = {static_cast<double>(seed >> 40) / 16777216.0 * 32.0, 1.0,
                           static_cast<double>((seed >> 16) & 0xffffff) / 16777216.0 * 32.0};
        items.records.emplace(id, record);
    }
    for (auto _ : state) {
        items.tick_fires(1.0f / 60.0f, blizzard, volume);
        benchmark::DoNotOptimize(items.updates.size());
    }
}
BENCHMARK_CAPTURE(BM_tick_fires, blizzard_unsheltered, true)
    ->Name("BM_tick_fires/items:1000/blizzard_unsheltered")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_tick_fires, calm, false)->Name("BM_tick_fires/items:1000/calm")->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_sim
