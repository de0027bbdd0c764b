// One foliage request with full cover: 48,000 cover and 60,000 plant cubes from fake collectors,
// filtered against a terrain copy; the viewer moves a 2 m cell each time so cover is collected.
#include <benchmark/benchmark.h>

#include <quarn_client/window/bridge/foliage.hpp>

namespace qw = quarn_client::window;
namespace eco = quarn_ecology;

namespace {

void BM_foliage_request_full_cover(benchmark::State& state) {
    std::vector<qw::PlantCube> plants, cover;
    // The 60,000 cubes stand in 250 rows of 240 at a pitch of 0.25, so i = 241 lands at x = 0.375,
    // z = 0.375. Their heights cycle through five steps from 8.125 to 9.125, and every third cube
    // has size 0.5 instead of 0.25.
    for (int i = 0; i < 60'000; ++i) {
        const float x = 0.25f * static_cast<float>(i % 240) + 0.125f;
        const float z = 0.25f * static_cast<float>(i / 240) + 0.125f;
        const float size = i % 3 == 0 ? 0.5f : 0.25f;
        plants.push_back({{x, 8.125f + 0.25f * static_cast<float>(i % 5), z}, {size, size, size}, i % 7 == 0 ? 0.3f : 0.0f, 0, 1});
    }
    for (int i = 0; i < 48'000; ++i)
        cover.push_back({{0.25f * static_cast<float>(i % 220) + 0.125f, 8.125f + 0.25f * static_cast<float>(i % 3),
                          0.25f * static_cast<float>(i / 220) + 0.125f},
                         {0.25f, 0.25f, 0.25f}, 0, 0, 3});
    qw::FoliageCollectors collectors = qw::FoliageCollectors::none();
    // Ignores the bytes and passes back the side alone, so the three bytes put into the frame
    // below need not form a real field.
    collectors.decode_cover_field = [](std::uint32_t side, std::span<const std::uint8_t>)
        -> std::expected<eco::cover::CoverField, qw::CoverFieldError> {
        eco::cover::CoverField f;
        f.side = side;
        return f;
    };
    // Holds `plants` by reference, so the vector has to live as long as the builder may call this.
    // Returning it by value copies all 60,000 cubes, and that copy is part of the measured time.
    collectors.collect_plant_cubes = [&plants](const eco::living::VegetationVisual&, std::array<float, 3>, float,
                                               float) { return plants; };
    collectors.collect_cover_cubes = [&cover](const eco::cover::CoverField&, std::span<const eco::cover::CoverSpecies>,
                                              std::uint64_t, std::uint8_t, std::array<float, 3>, float,
                                              const qw::GroundProbe&, const qw::DisturbedLookup&,
                                              std::size_t) { return cover; };
    qw::FoliageBuilder builder(10, collectors);

    quarn_voxel::Volume terrain(quarn_voxel::VolumeId{1});
    std::set<quarn_voxel::BrickCoord> meshed;
    // One layer of 64 bricks: the eight with x == z are uniform 5, the other 56 uniform 0, and all
    // of them count as meshed.
    for (std::int64_t x = 0; x < 8; ++x)
        for (std::int64_t z = 0; z < 8; ++z) {
            terrain.insert_brick({x, 0, z}, quarn_voxel::Brick::uniform(x == z ? 5 : 0, quarn_voxel::Revision{1}));
            meshed.insert({x, 0, z});
        }
    auto frame = std::make_shared<eco::living::VegetationVisual>();
    frame->cover_species.emplace_back();
    frame->cover_field.side = 4;
    frame->cover_field.bytes = {1, 2, 3};
    qw::FoliageRequest request{frame, meshed, 1, {30, 10, 30}, terrain};
    for (auto _ : state) {
        // The viewer is the only part of the request that changes: x starts at 30, so the first
        // build sees 32 and the second 34.
        request.viewer[0] += 2.0f;
        benchmark::DoNotOptimize(builder.build(request));
    }
}
BENCHMARK(BM_foliage_request_full_cover)->Unit(benchmark::kMillisecond);

} // namespace
