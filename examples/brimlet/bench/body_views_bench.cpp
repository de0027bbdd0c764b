/*
 * Times the creature and player views as a running frame would call them, plus the work done once
 * when a view is built. The sampling cases prepare the view and its inputs before the loop, then
 * move a made-up clock on by 16 ms per iteration, so setup stays out of the timing and successive
 * samples fall on different instants. Other cases time construction and clip pre-sampling, and the
 * last times bare cube writes as a reference for the creature case.
 */
#include <brimlet/animal_view.hpp>
#include <brimlet/animal_visual.hpp>
#include <brimlet/player_body_view.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include <quarn_asset/asset.hpp>
#include <quarn_replica/replica_creatures.hpp>

#include "../tests/support/body_asset_fixture.hpp"

namespace {

namespace bav = brimlet::animal_view;
namespace bpl = brimlet::player_view;

// Both the creature view's start and the first sampling time, so elapsed time begins at zero and
// does not depend on when the benchmark runs.
const bav::Instant kBodyBenchT0 = bav::Instant{} + std::chrono::hours(1);

// A "deer" of 5,000 cells in five parts (a body and four 10 x 10 x 10 limbs), walking.
std::shared_ptr<bav::AnimalView> body_bench_deer() {
    body_asset_fixture::Model model_desc;
    model_desc.parts.clear();
    model_desc.runs.clear();
    for (std::uint32_t id = 1; id <= 5; ++id) {
        qnvx_test::PartRec part;
        part.id = id;
        part.parent = id == 1 ? 0 : 1;
        part.name = "part" + std::to_string(id);
        part.t = {0, id == 1 ? 0 : -256 * 10, static_cast<std::int32_t>(id) * 256 * 12};
        model_desc.parts.push_back(part);
        // 10 x 10 runs of 10 cells give each part 1,000 cells; the last field alternates 0 and 1
        // in a chequerboard, so neighbouring runs differ.
        for (std::int32_t z = 0; z < 10; ++z)
            for (std::int32_t y = 0; y < 10; ++y)
                model_desc.runs.push_back(qnvx_test::Run{id, 0, y, z, 10, 1, static_cast<std::uint16_t>((y + z) % 2)});
    }
    qnvx_test::ClipRec walk = body_asset_fixture::sliding_clip("walk", 48, 2);
    model_desc.clips = {body_asset_fixture::still_clip("idle", 60), walk};
    const auto bytes = body_asset_fixture::bytes(model_desc);
    // The entry only holds a span, so `bytes` has to stay alive until from_assets returns.
    const bav::SpeciesAsset assets[] = {{"deer", bytes}};
    return *bav::AnimalView::from_assets(assets, [] { return kBodyBenchT0; });
}

void BM_sample_creatures_50(benchmark::State& state) {
    const auto view = body_bench_deer();
    quarn_replica::ReplicatedCreatures replica;
    for (std::uint64_t id = 1; id <= 50; ++id) {
        quarn_protocol::CreatureSpawn spawn;
        spawn.record.id = id;
        spawn.record.species = "deer";
        spawn.record.position = {static_cast<double>(id) * 3.0, 0.0, 20.0};
        // 45 degrees about y (sine and cosine of 22.5 degrees), so the creatures do not face
        // straight along an axis.
        spawn.record.rotation = {0.0f, 0.38268343f, 0.0f, 0.9238795f};
        spawn.record.behaviour = id % 2 == 0 ? 1 : 0;
        spawn.record.animation_ticks = id;
        replica.apply_spawn(spawn);
    }
    // The row spans x = 3 to 150 at z = 20; seen from x = 75, z = -10 it lies 30 ahead, reaching
    // 72 to one side and 75 to the other.
    const quarn_client::ViewCone cone{{75.0, 2.0, -10.0}, {75.0, 2.0, -10.0}, {0.0f, 0.0f, 1.0f}, 1.5f, 400.0f};
    std::size_t cubes = 0;
    auto now = kBodyBenchT0;
    for (auto _ : state) {
        const auto out = view->sample_creatures(replica, 0, 100, now, cone);
        // With all 50 creatures drawn in full this is 50 x 5,000 = 250,000; a lower counter means
        // the timing covers less work.
        cubes = out.size();
        benchmark::DoNotOptimize(out.data());
        now += std::chrono::milliseconds(16);
    }
    state.counters["cubes"] = static_cast<double>(cubes);
}
BENCHMARK(BM_sample_creatures_50)->Unit(benchmark::kMicrosecond);

// The local player and seven others, walking, running and swimming.
void BM_sample_body(benchmark::State& state) {
    const auto view = *bpl::PlayerBodyView::create();
    std::vector<quarn_client::PlayerBodySample> bodies;
    for (std::uint64_t id = 0; id < 8; ++id) {
        quarn_client::PlayerBodySample body;
        body.player_id = id;
        body.position = {static_cast<double>(id), 10.0, 4.0};
        // Speeds rise from 1 for id 0 to about 6.1 for id 6; id 7 is the one in water.
        body.velocity = {static_cast<float>(id), 0.0f, 1.0f};
        body.in_water = id == 7 ? 1 : 0;
        bodies.push_back(body);
    }
    auto now = kBodyBenchT0;
    std::size_t cubes = 0;
    for (auto _ : state) {
        const auto out = view->sample_body(bodies, 200, now);
        cubes = out.size();
        benchmark::DoNotOptimize(out.data());
        now += std::chrono::milliseconds(16);
    }
    state.counters["cubes"] = static_cast<double>(cubes);
}
BENCHMARK(BM_sample_body)->Unit(benchmark::kMicrosecond);

// Each iteration builds all six embedded species afresh, and releasing the finished view is timed
// too.
void BM_animal_view_create(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bav::AnimalView::create([] { return kBodyBenchT0; }));
}
BENCHMARK(BM_animal_view_create)->Unit(benchmark::kMillisecond);

// Pre-sampling a clip of 65,535 ticks whose one track has a key on every tick (translation,
// rotation and visibility): the view of such an asset is built once, at start-up.
void BM_sample_clip_frames_65535(benchmark::State& state) {
    quarn_asset::Asset asset;
    asset.name = "bench";
    asset.cell_size_code = 1;
    asset.material_keys = {"stone"};
    asset.parts = {quarn_asset::Part::default_root()};
    asset.runs = {quarn_asset::VoxelRun{1, {0, 0, 0}, 1, 1, 0}};
    // One part over 65,535 ticks makes 65,535 poses, within the 262,144 of kClipPoseBudget.
    quarn_asset::Clip clip{"long", 65'535, quarn_asset::LoopMode::Loop, {}, {}};
    quarn_asset::Track track{1, {}};
    // Keys run from tick 0 to 65,534, inside the clip's duration and in rising order, as the
    // TrackKeys check demands.
    for (std::uint32_t t = 0; t < 65'535; ++t)
        track.keys.push_back(quarn_asset::Keyframe{t, quarn_asset::Interpolation::Spherical,
                                                   std::array<std::int32_t, 3>{static_cast<std::int32_t>(t % 512), 0, 0},
                                                   std::array<std::int16_t, 4>{0, 0, 0, 32767},
                                                   std::nullopt, t % 7 != 0});
    clip.tracks.push_back(std::move(track));
    asset.clips = {std::move(clip)};
    const brimlet::animal_visual::MaterialNameMap names{{"air", 0}, {"stone", 1}};
    const auto visual = brimlet::animal_visual::AnimalVisual::from_asset(asset, names, 250'000);
    if (!visual) {
        state.SkipWithError("the asset does not build");
        return;
    }
    const float radii[] = {0.1f};
    std::size_t valid = 0;
    for (auto _ : state) {
        // Reset per iteration because sample_clip_frames only ever raises the value it is given.
        float radius = 0.0f;
        const auto clips = brimlet::animal_visual::sample_clip_frames(*visual, radii, 0.05f, radius);
        valid = static_cast<std::size_t>(std::count(clips[0].valid.begin(), clips[0].valid.end(), 1));
        benchmark::DoNotOptimize(clips.data());
    }
    // A frame that cannot be composed is filled with a placeholder, so a partly failed run would
    // give a misleading time; hidden frames must still count as valid.
    if (valid != 65'535)
        state.SkipWithError("frames failed to sample");
}
BENCHMARK(BM_sample_clip_frames_65535)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The floor of BM_sample_creatures_50: 250,000 fixed cubes stored into a list reserved once.
void BM_cube_store_baseline_250k(benchmark::State& state) {
    const quarn_render::CubeInstance cube{{1.0f, 2.0f, 3.0f}, 7, {0.0625f, 0.0625f, 0.0625f}, 0, {0, 0, 0, 1}};
    for (auto _ : state) {
        std::vector<quarn_render::CubeInstance> out;
        // Reserving up front keeps regrowth and copying out of the figure; the one allocation and
        // its release remain in it.
        out.reserve(250'000);
        for (int i = 0; i < 250'000; ++i)
            out.push_back(cube);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_cube_store_baseline_250k)->Unit(benchmark::kMicrosecond);

} // namespace
