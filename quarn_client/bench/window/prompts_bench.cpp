// The interaction prompt over 256 world items scattered around the eye, a quarter of them within
// reach, on a terrain of rolling ground and a few walls; and on the same scene the work of the
// frame's HUD-input and action stages with an armed hammer and an aim target: the pick through
// the replica's terrain, 8 point lights chosen from 512 glow cubes, the prompt, the tool line and
// one request pushed.
#include <cmath>
#include <mutex>

#include <benchmark/benchmark.h>

#include <quarn_client/action_requests.hpp>
#include <quarn_client/window/light_candidates.hpp>
#include <quarn_client/window/panel_models.hpp>
#include <quarn_client/window/prompts.hpp>

namespace {

quarn_replica::Replica prompts_bench_replica() {
    constexpr quarn_core::VolumeId kTerrain{1};
    quarn_voxel::Volume volume(kTerrain);
    for (std::int64_t bx = 0; bx < 2; ++bx)
        for (std::int64_t bz = 0; bz < 2; ++bz)
            (void)volume.insert_brick({bx, 0, bz},
                                      quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1}));
    quarn_voxel::EditPlan plan(kTerrain);
    for (std::int64_t x = 0; x < 64; ++x)
        for (std::int64_t z = 0; z < 64; ++z) {
            const std::int64_t ground = 3 + (x * 7 + z * 3) % 3;
            for (std::int64_t y = 0; y <= ground; ++y)
                plan.push({{x, y, z}, 1});
            if (x % 9 == 0 && z % 5 != 0)
                for (std::int64_t y = ground; y < ground + 8; ++y)
                    plan.push({{x, y, z}, 2});
        }
    (void)volume.apply_edit_plan(plan);
    auto replica = quarn_replica::Replica::from_fixture(std::move(volume));
    quarn_protocol::WorldItemUpdate update;
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t i = 0; i < 256; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        quarn_protocol::WorldItem item;
        item.id = i + 1;
        item.item = static_cast<std::uint16_t>(i % 5);
        // The nearest quarter within 3 m of the eye at (8, 2.6, 8), the rest up to 8 m out.
        const double spread = static_cast<double>(seed % 250) / 100.0;
        const double radius = i % 4 == 0 ? 0.5 + spread : 3.0 + 2.0 * spread;
        const double angle = static_cast<double>(seed >> 40) * 1e-6;
        item.position = {8.0 + radius * std::cos(angle), 1.6, 8.0 + radius * std::sin(angle)};
        if (i % 3 == 0)
            item.fuel = static_cast<float>(i % 2);
        update.items.push_back(item);
    }
    replica.apply_world_items(update);
    return replica;
}

void BM_interaction_prompt_256_items(benchmark::State& state) {
    const auto replica = prompts_bench_replica();
    const quarn_voxel::query::DoorSpec door{3, 2, 10, 11, 12};
    for (auto _ : state) {
        auto prompt = quarn_client::window::interaction_prompt(replica, nullptr, door, {8.0, 2.6, 8.0});
        benchmark::DoNotOptimize(prompt);
    }
}
BENCHMARK(BM_interaction_prompt_256_items);

void BM_frame_action_stages(benchmark::State& state) {
    using namespace quarn_client;
    using namespace quarn_client::window;
    InteractiveShared shared;
    const auto replica = prompts_bench_replica();
    std::mutex replica_mutex;
    std::vector<quarn_render::CubeInstance> glow;
    for (std::uint32_t i = 0; i < 512; ++i)
        glow.push_back({{static_cast<float>(i % 32), 2.0f, static_cast<float>(i / 32)}, 2 + i % 2});
    std::vector<quarn_render::Material> materials(4, quarn_render::Material{{0.5f, 0.5f, 0.5f}, 0.7f, 0, 0, 1, 0});
    materials[2].emissive = 2;
    const std::vector<std::string> names{"air", "stone", "lamp", "ember"};
    const std::array<float, 3> eye{8.0f, 2.6f, 8.0f};
    const std::array<float, 3> forward{0.0f, -0.8f, -0.6f};
    // Sixteen burning fires, one flame light each.
    std::vector<quarn_render::PointLight> flames;
    for (std::uint32_t i = 0; i < 16; ++i)
        flames.push_back({{static_cast<float>(i * 2), 1.3f, 4.0f}, {26.0f, 18.0f, 8.0f}, 14.0f});
    std::uint64_t id = 1;
    for (auto _ : state) {
        // The stage tries the replica once; here it is always free.
        std::unique_lock lock(replica_mutex, std::try_to_lock);
        const auto aim = action_requests::pick_target(*replica.terrain_volume(), eye, forward);
        lock.unlock();
        const auto lights =
            collect_point_lights(LightCandidates(glow, materials, flames, eye));
        const auto prompt = interaction_prompt(replica, nullptr, std::nullopt, {eye[0], eye[1], eye[2]});
        std::optional<AimedCell> aimed;
        if (aim)
            if (const auto* hit = std::get_if<quarn_voxel::query::RayHit::Hit>(&aim->outcome))
                aimed = AimedCell{hit->material};
        const auto line = tool_status_line(true, 2, true, aimed, names, "empty hands");
        shared.push_request(frame_action_request(FrameAction::Break, 0, id++, eye, forward, 2));
        if (id % 64 == 0)
            benchmark::DoNotOptimize(shared.take_requests());
        benchmark::DoNotOptimize(lights.data());
        benchmark::DoNotOptimize(prompt);
        benchmark::DoNotOptimize(line.text.data());
    }
}
BENCHMARK(BM_frame_action_stages)->Unit(benchmark::kMicrosecond);

} // namespace
