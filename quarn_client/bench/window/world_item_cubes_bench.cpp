// The frame's world item cubes with 64 burning fires near the listener.
#include <benchmark/benchmark.h>

#include <quarn_client/window/world_item_cubes.hpp>

namespace {

// A fire pit of 12 parts and 6 flame parts per fire.
class ItemCubesBenchModels final : public quarn_client::PackView {
public:
    // The catalogue side is not drawn here.
    std::optional<std::string_view> item_name(std::uint16_t) const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const quarn_client::Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 1; }
    // Nor is an item in hand.
    std::string debug() const override { return "ItemCubesBenchModels"; }
    quarn_client::HeldItemPanel held_item_panel(std::uint16_t) const override { return {}; }
    std::vector<quarn_client::MaterialColour> material_colours() const override { return {}; }
    std::optional<std::uint16_t> tool_for_item(std::uint16_t) const override { return std::nullopt; }
    // The pit is built once here, so handing it out during the benchmark costs no allocation.
    ItemCubesBenchModels() {
        for (int i = 0; i < 12; ++i)
            m_pit.push_back({static_cast<std::uint8_t>(i % 2), static_cast<std::uint16_t>(i), {0.1f * i, 0, 0.05f * i},
                             {0.1f, 0.1f, 0.1f}, 40});
    }
    // The span points into m_pit, so it is valid only while this object lives. The same pit is
    // returned for every item id.
    std::span<const quarn_client::ModelPart> item_model(std::uint16_t) const override { return m_pit; }
    void world_item_instances(std::uint16_t, float fuel, float seconds, std::uint64_t instance,
                              std::vector<quarn_client::ModelPart>& out) const override {
        // Appends to `out` without clearing it. Fuel and time raise the flames: fuel 5 at 2
        // seconds gives a height of 0.1 + 0.05 + 0.002 = 0.152. The last value cycles through 200
        // to 202, shifted by the instance, so neighbouring fires differ.
        for (int i = 0; i < 6; ++i)
            out.push_back({0, 0, {0.02f * i, 0.1f + 0.01f * fuel + 0.001f * seconds, 0.0f}, {0.05f, 0.2f, 0.05f},
                           static_cast<std::uint32_t>(200 + (instance + i) % 3)});
    }

private:
    // Must not change after construction, because item_model gives out spans into it.
    std::vector<quarn_client::ModelPart> m_pit;
};

void BM_world_item_cubes_64_fires(benchmark::State& state) {
    ItemCubesBenchModels models;
    std::unordered_map<std::uint64_t, quarn_protocol::WorldItem> items;
    for (std::uint64_t i = 0; i < 64; ++i)
        items.emplace(i + 1, quarn_protocol::WorldItem{i + 1, 7, {double(i % 8) * 3.0, 10.0, double(i / 8) * 3.0},
                                                       0.1f * static_cast<float>(i), 5.0f});
    // The fires form an 8 by 8 grid 3 m apart. The listener stands 1 m above the one at (12, 12),
    // and the farthest, at (0, 0), is 17 m away.
    const std::optional<std::array<double, 3>> listener = std::array<double, 3>{12, 11, 12};
    // Declared outside the loop so that its storage can be reused from frame to frame.
    std::vector<quarn_render::CubeInstance> cubes;
    float seconds = 0;
    for (auto _ : state) {
        quarn_client::window::world_item_cubes_into(items, models, 300, seconds, listener, cubes);
        benchmark::DoNotOptimize(cubes.data());
        // Time moves on each iteration, so the flame parts differ from one frame to the next.
        seconds += 0.016f;
    }
    state.counters["cubes"] = static_cast<double>(cubes.size());
    // One item is one whole frame of 64 fires, so the reported rate is frames per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_world_item_cubes_64_fires);

} // namespace
