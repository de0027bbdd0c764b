#include <memory>

#include <benchmark/benchmark.h>

#include <quarn_client/window/hud/crafting_overlay.hpp>
#include <quarn_client/window/hud/fake_catalogue.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace {

using namespace quarn_client::window;
using quarn_gpu::testsupport::FakeDevice;
using quarn_protocol::InventoryStack;

// Twelve blueprints of nine slots (a 3 × 3 pattern over three items) and a pack of twelve items.
hud::FakeCatalogue crafting_bench_catalogue() {
    hud::FakeCatalogue pack;
    for (std::uint16_t id = 1; id <= 12; ++id) {
        pack.names[id] = "Item " + std::to_string(id);
        pack.icons[id] = {1};
    }
    for (std::uint16_t r = 0; r < 12; ++r) {
        quarn_client::Blueprint b;
        for (int k = 0; k < 9; ++k)
            b.slots.push_back({{0.2f + 0.3f * static_cast<float>(k % 3), 0.2f + 0.3f * static_cast<float>(k / 3)}, 0.2f,
                               static_cast<std::uint16_t>(1 + k % 3)});
        b.output = {static_cast<std::uint16_t>(1 + r), 2};
        b.recipe_id = static_cast<std::uint16_t>(1 + r);
        pack.book.push_back(std::move(b));
    }
    return pack;
}

hud::book::Inventory crafting_bench_inventory() {
    std::vector<InventoryStack> stacks;
    for (std::uint16_t id = 1; id <= 12; ++id)
        stacks.push_back({id, 5});
    return stacks;
}

hud::book::CraftingBook crafting_bench_book(bool detail) {
    hud::book::CraftingBook b;
    b.screen = {1280, 720};
    b.open = true;
    b.open_fraction = 1;
    if (detail) {
        b.selected = 0;
        b.placed = {1, 1, 0, 1, 0, 1, 1, 0, 1};
    }
    const auto g = hud::book::BookGeometry::at(b.screen, 1);
    b.cursor = {g.pattern().min.x + 10, g.pattern().min.y + 10};
    return b;
}

void crafting_bench_show(benchmark::State& state, bool detail) {
    const auto pack = crafting_bench_catalogue();
    const auto inventory = crafting_bench_inventory();
    const auto b = crafting_bench_book(detail);
    for (auto _ : state) {
        auto model = b.show(pack, inventory, false);
        benchmark::DoNotOptimize(model);
    }
}

// The detail model: nine slots and six materials.
void BM_crafting_book_show_detail(benchmark::State& state) { crafting_bench_show(state, true); }
BENCHMARK(BM_crafting_book_show_detail)->Unit(benchmark::kMicrosecond);

// The list model: twelve cards of nine preview slots each.
void BM_crafting_book_show_list(benchmark::State& state) { crafting_bench_show(state, false); }
BENCHMARK(BM_crafting_book_show_list)->Unit(benchmark::kMicrosecond);

// Frames on the toolkit (over the fake device) with the built-in pictures: each one builds its
// widgets with `build(layout, pictures)` and emits them.
template <class F>
void crafting_bench_frames(benchmark::State& state, hud::Vec2 screen, F&& build) {
    auto device = std::make_shared<FakeDevice>();
    hud::Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    auto pictures = hud::load_hud_pictures(ui);
    if (!pictures) {
        state.SkipWithError("the HUD pictures do not load");
        return;
    }
    hud::UiInput input;
    input.logical_size = screen;
    hud::UiLayout layout(screen);
    for (auto _ : state) {
        ui.begin_frame(input);
        layout.reset(screen);
        build(layout, *pictures);
        ui.draw(layout);
        benchmark::DoNotOptimize(ui.end_frame().lists.size());
    }
}

hud::ItemIcons crafting_bench_icons(std::uint16_t step) {
    hud::ItemIcons icons;
    for (std::uint16_t id = 1; id <= 12; id = static_cast<std::uint16_t>(id + step))
        icons.set(id, hud::TextureHandle{static_cast<std::uint32_t>(1 + id % hud::kCueCount)});
    return icons;
}

// One frame of the overlay built from the book and emitted to the toolkit; argument 0 the list
// view, 1 the detail view.
void BM_crafting_overlay_frame(benchmark::State& state) {
    const auto pack = crafting_bench_catalogue();
    const auto inventory = crafting_bench_inventory();
    const auto b = crafting_bench_book(state.range(0) == 1);
    const hud::ItemIcons icons = crafting_bench_icons(1);
    crafting_bench_frames(state, b.screen, [&](hud::UiLayout& layout, const hud::HudPictures& pictures) {
        hud::crafting_overlay(layout, b.show(pack, inventory, false), {pictures.blueprint_book, pictures.crafting_cloth},
                              icons, b.screen);
    });
}
BENCHMARK(BM_crafting_overlay_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One frame of the pack panel with twelve cells (half of them without a texture), hit-tested,
// built and emitted to the toolkit.
void BM_pack_panel_frame(benchmark::State& state) {
    const auto pack = crafting_bench_catalogue();
    const auto inventory = crafting_bench_inventory();
    const hud::ItemIcons icons = crafting_bench_icons(2);
    hud::PackPanel panel;
    panel.open = true;
    panel.open_fraction = 1;
    const hud::Vec2 screen{1280, 720};
    const auto g = hud::PackGeometry::at(screen, 1);
    crafting_bench_frames(state, screen, [&](hud::UiLayout& layout, const hud::HudPictures& pictures) {
        panel.hit_slot(screen, {g.cell(5).min.x + 3, g.cell(5).min.y + 3}, inventory);
        auto model = panel.build(pack, screen, inventory);
        hud::mark_in_hand(*model, 3);
        hud::pack_panel(layout, *model, pictures.pack_tarp, icons, screen);
    });
}
BENCHMARK(BM_pack_panel_frame)->Unit(benchmark::kMicrosecond);

} // namespace
