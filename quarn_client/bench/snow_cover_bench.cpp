// One steady SnowCover pass over 8192 stored chunks around the viewer (all built, nothing changed).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <quarn_client/window/snow_cover.hpp>
#include <quarn_voxel/brick.hpp>

namespace {

using namespace quarn_client;
using namespace quarn_client::window;

constexpr std::int32_t kGround = 31; // the top cell of the solid brick layer

// Solid bricks with a layer of air bricks above them. At 8 m a brick, 28 bricks a side reach from
// -112 to 112 m, which leaves ground under the whole 96 m radius around the viewer.
quarn_voxel::Volume ground() {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    for (std::int64_t x = -14; x < 14; ++x)
        for (std::int64_t z = -14; z < 14; ++z) {
            (void)volume.insert_brick({x, 0, z}, quarn_voxel::Brick::uniform(1, {}));
            (void)volume.insert_brick({x, 1, z}, quarn_voxel::Brick::uniform(0, {}));
        }
    return volume;
}

std::vector<quarn_replica::SharedSnowFrame> chunks() {
    std::vector<quarn_replica::SharedSnowFrame> out;
    // Gives each frame a sequence number of its own. The loops below make 48 x 48 x 5 = 11,520
    // frames, at levels 29 to 33, two either side of the ground's top cell.
    std::uint64_t sequence = 1;
    // Levels in key order: tile x, tile z, level.
    for (std::int32_t x = -24; x < 24; ++x)
        for (std::int32_t z = -24; z < 24; ++z)
            for (std::int32_t level = kGround - 2; level <= kGround + 2; ++level) {
                auto f = std::make_shared<quarn_protocol::SnowSurfaceFrame>();
                f->epoch = 1;
                f->snapshot_sequence = sequence++;
                f->tile_x = x;
                f->tile_z = z;
                f->y = level;
                quarn_protocol::SnowSurface s;
                s.y = level;
                s.surface_id = 1;
                // Sets the low 64 + 64 + 16 = 144 bits, the same faces in every frame.
                s.face_mask = {~0ULL, ~0ULL, 0xFFFFULL, 0};
                s.depth = 9000;
                f->surfaces.push_back(s);
                out.push_back(std::move(f));
            }
    return out;
}

void BM_snow_cover_update_8192(benchmark::State& state) {
    const auto terrain = ground();
    const auto stored = chunks();
    SnowCover cover;
    cover.set_radius(96.0f);
    const std::array<float, 3> viewer{0.5f, 8.5f, 0.5f};
    // The long limit lets this one call finish the building; the timed passes get 4 ms each.
    cover.update(stored, terrain, viewer, std::chrono::hours(1)); // builds every chunk once
    for (auto _ : state) {
        // Frames, terrain and viewer are the same objects on every pass, so nothing gives the
        // cover a reason to rebuild.
        auto result = cover.update(stored, terrain, viewer, std::chrono::milliseconds(4));
        benchmark::DoNotOptimize(result);
    }
    // Both figures are read after the last pass; accepted shows how many of the stored frames the
    // cover took.
    state.counters["accepted"] = static_cast<double>(cover.stats().chunks_accepted);
    state.counters["built"] = static_cast<double>(cover.stats().built);
}
BENCHMARK(BM_snow_cover_update_8192)->Unit(benchmark::kMillisecond);

} // namespace
