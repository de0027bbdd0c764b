// Speed of the plant and ground-cover boxes the foliage worker builds (goals in goals.txt).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <quarn_ecology/cover/plant_cubes.hpp>

namespace {

using namespace quarn_ecology;

// 57,344 trees of 32 skeleton cells on a 3-cell grid around the viewer: the nearest are drawn
// until the 150,000 cap, as the foliage worker asks with a radius of 96 m and detail to 36 m.
void BM_collect_plant_cubes_cap(benchmark::State& state) {
    living::VegetationVisual v;
    living::Species tree;
    tree.id = 1;
    tree.tree = true;
    tree.form = 0;
    tree.crown = 4;
    tree.season_colours = {1, 2, 3, 4};
    v.species = {tree};
    v.organisms.reserve(living::kVisualMaxOrganisms);
    for (std::uint64_t i = 0; i < living::kVisualMaxOrganisms; ++i) {
        living::OrganismVisual o;
        o.id = i + 1;
        o.species = 1;
        o.vitality = 1000;
        o.root = {static_cast<std::int64_t>(i % 224) * 3 - 336, 40, static_cast<std::int64_t>(i / 224) * 3 - 384};
        for (std::int64_t y = 0; y < 24; ++y)
            o.cells.push_back({o.root.x, o.root.y + y, o.root.z});
        for (std::int64_t k = 1; k <= 8; ++k)
            o.cells.push_back({o.root.x + (k % 2 == 0 ? k / 2 : -k / 2), o.root.y + 23, o.root.z + (k % 3) - 1});
        v.organisms.push_back(std::move(o));
    }
    std::size_t boxes = 0;
    for (auto _ : state) {
        const auto out = cover::collect_plant_cubes(v, {0.0f, 12.0f, 0.0f}, 96.0f, 36.0f);
        boxes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // A crown that ends between 149,001 and 150,000 boxes also closes the list.
    if (boxes < cover::kPlantCubeStartLimit)
        state.SkipWithError("the cap was not reached");
    state.counters["boxes"] = static_cast<double>(boxes);
}
BENCHMARK(BM_collect_plant_cubes_cap)->Unit(benchmark::kMillisecond);

// Full ground cover to the 48,000 cap: a varied field of side 64, the eight cover forms, flat
// ground and a few disturbed columns.
void BM_collect_cover_cubes_48000(benchmark::State& state) {
    cover::CoverField field;
    field.side = 64;
    for (std::uint64_t z = 0; z < 64; ++z)
        for (std::uint64_t x = 0; x < 64; ++x) {
            field.terrain_class.push_back(static_cast<std::uint8_t>((x / 5 + z / 7) % 13));
            field.moisture.push_back(static_cast<std::uint8_t>((x * 3 + z) % 32));
            field.temperature.push_back(static_cast<std::uint8_t>(30 + (z % 20)));
            field.water.push_back(0);
        }
    std::vector<cover::CoverSpecies> species;
    const std::uint8_t forms[] = {6, 9, 11, 12, 18, 19, 20, 21};
    for (std::uint16_t i = 0; i < 8; ++i) {
        cover::CoverSpecies s;
        s.id = static_cast<std::uint16_t>(100 + i);
        s.biome_mask = 0x1FFF;
        s.soil = {2, 2, 2, 2};
        s.value_max = 255;
        s.temp_min = -60;
        s.temp_max = 60;
        s.form = forms[i];
        s.height = 3;
        s.season_colours = {1, 2, 3, 4};
        s.accent = 9;
        s.density = 200;
        s.water_max = 3;
        species.push_back(s);
    }
    std::vector<cover::DisturbedCover> disturbed;
    for (std::uint16_t i = 0; i < 200; ++i)
        disturbed.push_back({static_cast<std::uint16_t>(500 + i), 512, 30'000});
    const auto map = cover::DisturbedCoverMap::build(disturbed);
    const cover::GroundQuery ground = [](std::int64_t, std::int64_t) {
        return std::optional<cover::GroundSurface>(cover::GroundSurface{60, 2});
    };
    std::size_t boxes = 0;
    for (auto _ : state) {
        const auto out =
            cover::collect_cover_cubes(field, species, 77, 1, {128.0f, 15.0f, 128.0f}, 96.0f, ground, map, 48'000);
        boxes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    if (boxes < 48'000)
        state.SkipWithError("the cap was not reached");
    state.counters["boxes"] = static_cast<double>(boxes);
}
BENCHMARK(BM_collect_cover_cubes_48000)->Unit(benchmark::kMillisecond);

void BM_cover_plant_visual(benchmark::State& state) {
    std::vector<cover::PlantCube> out;
    out.reserve(64);
    std::uint64_t hash = 1;
    for (auto _ : state) {
        out.clear();
        cover::cover_plant_visual(13, 0.6f, 3, 9, 1, hash++, {10.0f, 4.0f, 12.0f}, false, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_cover_plant_visual);

} // namespace
