/*
 * Times the HUD on a fake device: building and drawing a frame of widgets, recording a prepared
 * draw list, and loading the built-in pictures. Each benchmark makes its own inputs before its
 * loop, so they share no state and can run in any order. Two baselines do just the memory work of
 * the recording and of the picture load, which shows how much of those figures is plain copying or
 * filling. A widget frame has a fixed order: begin the frame, reset the layout, add the widgets,
 * draw the layout, end the frame.
 */
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include <quarn_client/window/hud/game_hud.hpp>
#include <quarn_client/window/hud/held_item.hpp>
#include <quarn_client/window/hud/cue_icons.hpp>
#include <quarn_client/window/hud/fake_target.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_client/window/hud/meter.hpp>
#include <quarn_client/window/hud/status.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace {

using namespace quarn_client::window;
using quarn_gpu::testsupport::FakeDevice;

// One frame of every widget built from records and emitted to the toolkit.
void BM_hud_widgets_frame(benchmark::State& state) {
    auto device = std::make_shared<FakeDevice>();
    hud::Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    auto icons = hud::load_cue_icons(ui);
    // The return has to come before the loop, which dereferences `icons`.
    if (!icons) {
        state.SkipWithError("the cue icons do not load");
        return;
    }
    const hud::Vec2 screen{1280, 720};
    auto cues = hud::empty_cue_slots();
    // Gives every slot the same intensity, so none is left at its empty value when the icons are
    // built.
    for (auto& c : cues)
        c.intensity = 0.8f;
    const quarn_client::HudBanner shown{"The beacon is reached", "Your party made the crossing. You win!", 20.0f};
    hud::UiInput input;
    input.logical_size = screen;
    hud::UiLayout layout(screen);
    for (auto _ : state) {
        ui.begin_frame(input);
        // The one layout serves all iterations; without the reset it would still hold the widgets
        // of the frame before.
        layout.reset(screen);
        hud::status_widgets(layout, hud::HudStatus{"hammer r3  granite", true});
        hud::world_label(layout, {600, 0, 300, 0}, "Press E to open the door", {0, 0});
        hud::cue_icons(layout, *icons, cues, {1, 1});
        hud::meter_bar(layout, hud::meter_color(false), 0.6f, {0.5f, 1});
        game_hud::text_box(layout, "Reach the beacon tower to the north");
        held_item::compass_dial(layout, 0.7f, screen);
        held_item::note_panel(layout, "The tower is to the north.\nThe compass always points north.", screen);
        game_hud::banner(layout, shown, screen);
        ui.draw(layout);
        benchmark::DoNotOptimize(ui.end_frame().lists.size());
    }
}
BENCHMARK(BM_hud_widgets_frame)->Unit(benchmark::kMicrosecond);

// A draw data of 30,000 vertices in 300 commands over two textures recorded as queue writes and
// pass commands on the fake device.
void BM_ui_render_record(benchmark::State& state) {
    auto device = std::make_shared<FakeDevice>();
    hud::UiRenderer renderer(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb);
    const std::vector<std::uint8_t> pixel(4, 255);
    const hud::TextureHandle textures[2] = {renderer.register_texture("a", 1, 1, pixel, true),
                                            renderer.register_texture("b", 1, 1, pixel, true)};
    std::vector<hud::UiVertex> vertices(30'000);
    std::vector<std::uint16_t> indices;
    // Each quad takes four vertices and six indices, 45,000 indices in all. The last quad starts
    // at 7,499 * 4 = 29,996, so the highest index is 29,999 and fits 16 bits.
    for (std::uint16_t q = 0; q < 7'500; ++q)
        for (std::uint16_t i : {0, 1, 2, 0, 2, 3})
            indices.push_back(static_cast<std::uint16_t>(q * 4 + i));
    hud::UiDrawData data;
    data.display_size = {1280, 720};
    hud::UiDrawList list{vertices, indices, {}};
    // Each command draws 150 indices, or 25 quads; the last starts at 299 * 150 = 44,850 and ends
    // exactly at 45,000. Neighbouring commands differ in both texture and rectangle, so no two in
    // a row have the same state.
    for (std::uint32_t c = 0; c < 300; ++c)
        list.commands.push_back({{0, 0, 1280, static_cast<float>(100 + c)}, textures[c % 2], c * 150, 150, 0});
    data.lists.push_back(std::move(list));
    auto target = hud::fake_ui_target(*device, 1280, 720);
    for (auto _ : state) {
        auto encoder = device->create_command_encoder("ui");
        renderer.record(*encoder, data, target, std::nullopt);
        device->submit(std::move(encoder));
        // Drops what the fake device noted in this iteration, so the list does not grow with the
        // number of iterations.
        device->events.clear();
    }
}
BENCHMARK(BM_ui_render_record)->Unit(benchmark::kMicrosecond);

// The baseline of the record: copying the same vertex and index bytes once into new vectors, as
// the fake device's queue writes do.
void BM_ui_render_baseline_copy(benchmark::State& state) {
    // The factor 2 is the size of a 16-bit index, which makes 90,000 index bytes.
    const std::vector<std::byte> vertices(30'000 * sizeof(hud::UiVertex)), indices(45'000 * 2);
    for (auto _ : state) {
        // The copies are made inside the loop so that their allocation is timed as well.
        std::vector<std::byte> v(vertices), i(indices);
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(i.data());
    }
}
BENCHMARK(BM_ui_render_baseline_copy)->Unit(benchmark::kMicrosecond);

// The nine built-in pictures decoded and registered (about 11 MB of pixels).
void BM_load_hud_pictures(benchmark::State& state) {
    auto device = std::make_shared<FakeDevice>();
    hud::Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    for (auto _ : state) {
        auto pictures = hud::load_hud_pictures(ui);
        if (!pictures) {
            state.SkipWithError("a picture does not load");
            return;
        }
        device->events.clear();
    }
}
BENCHMARK(BM_load_hud_pictures)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline of the load: writing the pictures' 11 MB of pixels into freshly allocated memory.
void BM_hud_pictures_baseline_fresh_pixels(benchmark::State& state) {
    // Six pictures of 64 × 64 and three large ones give 2,786,976 pixels; at four bytes each that
    // is 11,147,904 bytes. The sizes are written out here, so a change to the pictures has to be
    // repeated in this sum.
    constexpr std::size_t kPixelBytes = (6 * 64 * 64 + 1200 * 820 + 1400 * 900 + 720 * 720) * 4;
    for (auto _ : state) {
        // Plain `new[]` leaves the bytes unset, so the fill below is the first write to them;
        // `std::make_unique` would zero them first and count a second pass.
        std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[kPixelBytes]);
        std::memset(pixels.get(), 0x5a, kPixelBytes);
        benchmark::DoNotOptimize(pixels.get());
    }
}
BENCHMARK(BM_hud_pictures_baseline_fresh_pixels)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
