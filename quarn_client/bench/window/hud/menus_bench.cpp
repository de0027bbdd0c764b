/*
 * Times one frame of the admin menu and one of the pause menu, each on its own fake device with a
 * 1280 × 720 layout. The menu's model is made once before the loop, so the figures cover laying
 * out and emitting the widgets but not gathering the texts. Every iteration starts with an empty
 * set of actions and a reset layout, then builds the menu, draws it and ends the frame.
 */
#include <memory>

#include <benchmark/benchmark.h>

#include <quarn_client/window/hud/corner_overlay.hpp>
#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/scene_globals.hpp>

namespace {

using namespace quarn_client::window;
using quarn_gpu::testsupport::FakeDevice;

// The admin menu window, both columns, built from its records and emitted to the toolkit.
void BM_admin_menu_frame(benchmark::State& state) {
    auto device = std::make_shared<FakeDevice>();
    hud::Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    const hud::Vec2 screen{1280, 720};
    hud::admin_menu::AdminMenuModel model;
    model.weather_line = "Weather: Snow (heavy) (forced) | Winter | -4.5 C";
    model.biome_sound_line = "Follow local biome";
    model.snow_line = hud::admin_menu::snow_line(1200, 35, 14);
    model.clock_text = "Day 3 · 14:05 · waxing moon";
    model.frame_lines = {"frame 16.7 ms avg | 18.2 ms p99", "wait 3.1 ms", "cpu 9.8 ms"};
    model.admin_status = "Server: welcome";
    model.water_line = "Water: 3 regions replicated";
    model.quality_name = "Medium";
    // These four live outside the loop, so every frame is handed the same objects and not fresh
    // defaults.
    std::optional<quarn_render::LightingPreset> preset;
    quarn_render::SceneLighting lighting;
    bool day_cycle = true;
    quarn_render::RenderView view = quarn_render::RenderView::Shaded;
    hud::UiInput input;
    input.logical_size = screen;
    // The cursor rests at one point for the whole run, so the input is the same in each frame.
    input.cursor = hud::Vec2{300, 200};
    hud::UiLayout layout(screen);
    for (auto _ : state) {
        // Made anew for each frame, so that no action from one iteration is still set in the next.
        hud::admin_menu::AdminMenuActions actions;
        ui.begin_frame(input);
        layout.reset(screen);
        hud::menu_hint_and_admin(layout, {0, 0}, std::nullopt, hud::OpenAdminMenu{model, actions},
                                 hud::admin_menu_max_height(screen.y, 1), preset, lighting, day_cycle, view);
        ui.draw(layout);
        // Using the number of lists keeps the compiler from dropping the frame's result as unused.
        benchmark::DoNotOptimize(ui.end_frame().lists.size());
    }
}
BENCHMARK(BM_admin_menu_frame)->Unit(benchmark::kMicrosecond);

// The pause menu with its 24 rows over the dimmed screen.
void BM_pause_menu_frame(benchmark::State& state) {
    auto device = std::make_shared<FakeDevice>();
    hud::Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    const hud::Vec2 screen{1280, 720};
    EscMenuState capture;
    // The field takes the action as an 8-bit number, hence the cast. It must be set before
    // `pause_menu_model` below, since the model is built from the capture once and not again in
    // the loop.
    capture.rebinding = static_cast<std::uint8_t>(KeyAction::Descend);
    const auto model = hud::esc_menu::pause_menu_model(KeyBindings::defaults(), capture);
    hud::UiInput input;
    input.logical_size = screen;
    input.cursor = hud::Vec2{640, 300};
    hud::UiLayout layout(screen);
    for (auto _ : state) {
        hud::esc_menu::PauseMenuActions actions;
        ui.begin_frame(input);
        layout.reset(screen);
        // The height limit is worked out inside the loop, so it is part of the measured frame.
        hud::esc_menu::show_over_dimmed_screen(layout, screen, hud::esc_menu::pause_menu_max_height(screen.y, 1),
                                               actions, model);
        ui.draw(layout);
        benchmark::DoNotOptimize(ui.end_frame().lists.size());
    }
}
BENCHMARK(BM_pause_menu_frame)->Unit(benchmark::kMicrosecond);

} // namespace
