/*
 * Draws the admin menu and the pause menu on a real Vulkan device into an offscreen image, reads
 * the pixels back and compares them with colours worked out on the CPU. menu_frame does the
 * drawing for both tests and also writes a PNG to look at; an empty result makes the test skip.
 * The expected colours repeat the blending in linear light that an sRGB target does, so the frame
 * size and the clear colour are shared by the drawing and the checks.
 */
#include <array>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/corner_overlay.hpp>
#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/menu_style.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/png_image.hpp>
#include <quarn_render/scene_globals.hpp>

namespace {

using namespace quarn_client::window;

// The sRGB transfer curve on values from 0 to 1: decode gives linear light, encode goes back.
// Blending between the two calls matches what the device does.
double menu_frames_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double menu_frames_encode(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

constexpr std::uint32_t kMenuFrameW = 1280, kMenuFrameH = 720;
// Stored as sRGB bytes, the way they read back. Clearing an sRGB target takes linear values, so
// menu_frame decodes them first; passed as they are, the background would come out too bright.
constexpr std::array<int, 3> kMenuFrameClear{70, 110, 150};

// Renders one UI frame built by `build` on the Vulkan device and keeps it as a PNG of the test output.
template <class F>
std::vector<std::uint8_t> menu_frame(const char* file, F&& build) {
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = quarn_render::headless_device();
    if (!gpu)
        return {};
    auto targets = quarn_render::CaptureTargets::create(*gpu->device, kMenuFrameW, kMenuFrameH);
    hud::Ui ui(gpu->device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    const quarn_gpu::Color clear{menu_frames_decode(kMenuFrameClear[0] / 255.0),
                                 menu_frames_decode(kMenuFrameClear[1] / 255.0),
                                 menu_frames_decode(kMenuFrameClear[2] / 255.0), 1.0};
    // Two frames, so the toolkit's windows exist when the second one is drawn.
    for (int i = 0; i < 2; ++i) {
        hud::UiInput input;
        input.logical_size = {kMenuFrameW, kMenuFrameH};
        ui.begin_frame(input);
        // The layout is new in each pass, so `build` runs twice and must give the same menu both
        // times.
        hud::UiLayout layout({kMenuFrameW, kMenuFrameH});
        build(layout);
        ui.draw(layout);
        ui.end_frame();
    }
    auto encoder = gpu->device->create_command_encoder("menu-frame");
    ui.render(*encoder, targets.color_view, clear);
    // Recorded after the render in the same encoder, so one submit draws and then copies; the
    // pixels can be read only after that submit.
    targets.copy_to_readback(*encoder);
    gpu->device->submit(std::move(encoder));
    auto pixels = targets.read_pixels(*gpu);
    // The failure is recorded here because the empty result below makes the caller skip.
    EXPECT_TRUE(pixels.has_value());
    if (!pixels)
        return {};
    std::filesystem::create_directories(QUARN_HUD_TEST_OUTPUT);
    EXPECT_TRUE(quarn_render::write_png(std::filesystem::path(QUARN_HUD_TEST_OUTPUT) / file, kMenuFrameW, kMenuFrameH,
                                        *pixels));
    EXPECT_EQ(gpu->device->validation_errors(), 0u);
    return std::move(*pixels);
}

std::array<int, 3> menu_frame_at(const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding, four bytes a pixel: (14, 14) starts at byte (14 * 1280 +
    // 14) * 4 = 71736. Alpha is left out of the result.
    const std::uint8_t* p = &pixels[(std::size_t{y} * kMenuFrameW + x) * 4];
    return {p[0], p[1], p[2]};
}

// Pixels within `tolerance` of the colour in every channel.
std::size_t menu_frame_count(const std::vector<std::uint8_t>& pixels, std::array<int, 3> color, int tolerance = 0) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
        n += std::abs(pixels[i] - color[0]) <= tolerance && std::abs(pixels[i + 1] - color[1]) <= tolerance &&
             std::abs(pixels[i + 2] - color[2]) <= tolerance;
    return n;
}

std::array<int, 3> menu_frame_over_clear(hud::Rgba c) {
    const double alpha = c.a / 255.0;
    const std::array<int, 3> top{c.r, c.g, c.b};
    std::array<int, 3> out{};
    // Each channel is mixed in linear light. Black at alpha 128 over the clear value 110: 110
    // decodes to 0.156, times 0.498 is 0.078, which encodes to 79. Mixing the bytes directly would
    // give 55.
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<int>(std::lround(
            menu_frames_encode(menu_frames_decode(top[i] / 255.0) * alpha +
                               menu_frames_decode(kMenuFrameClear[i] / 255.0) * (1 - alpha)) *
            255.0));
    return out;
}

void menu_frame_expect_near(std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 2) << i;
}

TEST(MenuFramesOnTheGpu, AdminMenuOpenInTheCorner) {
    hud::admin_menu::AdminMenuModel model;
    model.weather_line = hud::admin_menu::weather_line(std::nullopt);
    model.biome_sound_line = "Follow local biome";
    model.snow_line = hud::admin_menu::snow_line(120, 35, 4);
    model.clock_text = "Day 3 · 14:05 · waxing moon";
    model.frame_lines = {"frame 16.7 ms avg | 18.2 ms p99", "wait 3.1 ms"};
    model.nature_volume = 0.2f;
    model.weather_volume = 0.3f;
    model.footsteps_volume = 0.8f;
    model.skylight_on = true;
    model.day_cycle_running = true;
    model.quality_name = "Medium";
    hud::admin_menu::AdminMenuActions actions;
    std::optional<quarn_render::LightingPreset> preset;
    quarn_render::SceneLighting lighting;
    bool day_cycle = true;
    quarn_render::RenderView view = quarn_render::RenderView::Shaded;
    const auto pixels = menu_frame("menu_admin.png", [&](hud::UiLayout& ui) {
        hud::menu_hint_and_admin(ui, {0, 0}, std::nullopt, hud::OpenAdminMenu{model, actions},
                                 hud::admin_menu_max_height(kMenuFrameH, 1), preset, lighting, day_cycle, view);
    });
    if (pixels.empty())
        GTEST_SKIP() << "no Vulkan device on this machine";
    // The window's fill just inside its corner, the clear colour outside it, and many pixels of
    // the normal button fill.
    menu_frame_expect_near(menu_frame_at(pixels, 14, 14), menu_frame_over_clear(hud::admin_menu::kAdminWindowFill));
    EXPECT_EQ(menu_frame_at(pixels, 4, 4), kMenuFrameClear);
    EXPECT_EQ(menu_frame_at(pixels, 4, kMenuFrameH - 4), kMenuFrameClear);
    EXPECT_GT(menu_frame_count(pixels, {54, 54, 54}), 20000u);
    EXPECT_GT(menu_frame_count(pixels, {120, 190, 255}, 4), 20u);
    // No click was fed in, so drawing the menu twice must leave the flag as it was.
    EXPECT_TRUE(day_cycle);
}

TEST(MenuFramesOnTheGpu, PauseMenuOverTheDimmedScreen) {
    EscMenuState state;
    // One row is waiting for a key, so the picture shows that state as well.
    state.rebinding = static_cast<std::uint8_t>(KeyAction::Descend);
    const auto model = hud::esc_menu::pause_menu_model(KeyBindings::defaults(), state);
    hud::esc_menu::PauseMenuActions actions;
    const auto pixels = menu_frame("menu_pause.png", [&](hud::UiLayout& ui) {
        hud::esc_menu::show_over_dimmed_screen(ui, {kMenuFrameW, kMenuFrameH},
                                               hud::esc_menu::pause_menu_max_height(kMenuFrameH, 1), actions, model);
    });
    if (pixels.empty())
        GTEST_SKIP() << "no Vulkan device on this machine";
    menu_frame_expect_near(menu_frame_at(pixels, 4, 4), menu_frame_over_clear(hud::admin_menu::kDimScreen));
    // The panel over the dimmed screen: 16 px of padding inside its lower left corner.
    const auto dimmed = menu_frame_over_clear(hud::admin_menu::kDimScreen);
    // A second blend on top of the first: the panel's fill at alpha 242 over the already dimmed
    // background. `dimmed` is rounded to whole bytes, an error that the tolerance of 2 takes up.
    const double alpha = 242.0 / 255.0;
    std::array<int, 3> panel{};
    const std::array<int, 3> fill{16, 20, 28};
    for (int i = 0; i < 3; ++i)
        panel[i] =
            static_cast<int>(std::lround(menu_frames_encode(menu_frames_decode(fill[i] / 255.0) * alpha +
                                                            menu_frames_decode(dimmed[i] / 255.0) * (1 - alpha)) *
                                         255.0));
    // 660 px at most; the content takes 600: padding 32, title 24, buttons 34, heading 27, the
    // list's 660 - 190, the hint's 13.
    const std::uint32_t panel_bottom = (kMenuFrameH + 600) / 2;
    // The centred panel runs from y = 60 to y = 660, so the probes at 656 and 664 lie on either
    // side of its lower edge.
    menu_frame_expect_near(menu_frame_at(pixels, kMenuFrameW / 2, panel_bottom - 4), panel);
    menu_frame_expect_near(menu_frame_at(pixels, kMenuFrameW / 2, panel_bottom + 4), dimmed);
    EXPECT_GT(menu_frame_count(pixels, {54, 54, 54}), 20000u);
    EXPECT_GT(menu_frame_count(pixels, {120, 190, 255}, 4), 20u);
}

} // namespace
