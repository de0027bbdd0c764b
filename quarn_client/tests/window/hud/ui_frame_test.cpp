/*
 * Draws one frame of HUD widgets on a real Vulkan device and checks single pixels of the result.
 * The widgets are laid out into one layout, drawn by the toolkit, rendered into an sRGB target and
 * copied back to memory, in that order. The samples cover opaque colours, the untouched background
 * and one translucent panel, whose expected value is worked out here with the sRGB transfer
 * functions. Without a device the test is skipped.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/held_item.hpp>
#include <quarn_client/window/hud/cue_icons.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_client/window/hud/meter.hpp>
#include <quarn_client/window/hud/status.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/png_image.hpp>

namespace {

using namespace quarn_client::window;

// The sRGB curve to linear light and back, for values from 0 to 1: a straight line near zero and a
// power curve above it.
double ui_frame_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double ui_frame_encode(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

// One HUD frame on the Vulkan device into an sRGB capture target, kept as a PNG of the test output.
TEST(UiFrameOnTheGpu, HudWidgetsDrawTheirColours) {
    // Asked for before the device is made, so that the error count at the end covers the whole
    // frame.
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = quarn_render::headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    constexpr std::uint32_t kW = 640, kH = 360;
    auto targets = quarn_render::CaptureTargets::create(*gpu->device, kW, kH);
    hud::Ui ui(gpu->device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    auto icons = hud::load_cue_icons(ui);
    ASSERT_TRUE(icons.has_value()) << icons.error().message();

    const std::array<std::uint8_t, 3> clear_srgb{60, 90, 120};
    // An sRGB target takes its clear colour as linear light and encodes it on writing, so the
    // bytes are decoded first and 60 reads back as 60.
    quarn_gpu::Color clear{ui_frame_decode(clear_srgb[0] / 255.0), ui_frame_decode(clear_srgb[1] / 255.0),
                           ui_frame_decode(clear_srgb[2] / 255.0), 1.0};
    hud::UiInput input;
    input.logical_size = {kW, kH};
    ui.begin_frame(input);
    hud::UiLayout layout({kW, kH});
    // The box covers 10 to 30 on both axes, so the sample at (20, 20) is its middle and the one at
    // (5, 5) lies outside it.
    hud::ui_fixed_box(layout, 10, 10, [&] { layout.fill(hud::panel_color(255), {20, 20}); });
    hud::status_widgets(layout, hud::HudStatus{"Stone", true});
    auto cues = hud::empty_cue_slots();
    cues[4].intensity = 1;
    hud::cue_icons(layout, *icons, cues, {1, 1});
    hud::meter_bar(layout, hud::meter_color(false), 0.5f, {0.5f, 1});
    held_item::compass_dial(layout, 0, {kW, kH});
    ui.draw(layout);
    ui.end_frame();

    auto encoder = gpu->device->create_command_encoder("hud-frame");
    ui.render(*encoder, targets.color_view, clear);
    // Recorded after the rendering in the same encoder, so the readback holds the finished frame
    // once the work is submitted.
    targets.copy_to_readback(*encoder);
    gpu->device->submit(std::move(encoder));
    auto pixels = targets.read_pixels(*gpu);
    ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
    // The picture is written before the colours are compared, so a failed comparison still leaves
    // it to look at.
    std::filesystem::create_directories(QUARN_HUD_TEST_OUTPUT);
    ASSERT_TRUE(quarn_render::write_png(std::filesystem::path(QUARN_HUD_TEST_OUTPUT) / "hud_frame.png", kW, kH, *pixels));

    auto at = [&](std::uint32_t x, std::uint32_t y) {
        // Four bytes per pixel, rows without padding: (5, 5) starts at (5 * 640 + 5) * 4 = 12820.
        // Alpha is left out.
        const std::uint8_t* p = &(*pixels)[(std::size_t{y} * kW + x) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(20, 20), (std::array<int, 3>{16, 20, 28}));      // opaque panel colour unchanged
    EXPECT_EQ(at(320, 180), (std::array<int, 3>{255, 255, 255}));  // the crosshair's centre
    EXPECT_EQ(at(kW - 84, kH - 84), (std::array<int, 3>{150, 118, 70}));  // the compass hub
    EXPECT_EQ(at(5, 5), (std::array<int, 3>{60, 90, 120}));        // the clear colour
    // The status panel's lower padding: (16, 20, 28) at alpha 140 blended over the clear colour.
    const std::array<int, 3> panel{16, 20, 28};
    const double alpha = 140.0 / 255.0;
    auto blended = at(320, kH - 28 - 2);
    for (int c = 0; c < 3; ++c) {
        // Blending happens in linear light. For red, 16 over 60 gives about 42 after encoding,
        // where mixing the bytes directly would give about 36, well outside the tolerance of 2.
        double linear = ui_frame_decode(panel[c] / 255.0) * alpha + ui_frame_decode(clear_srgb[c] / 255.0) * (1 - alpha);
        EXPECT_NEAR(blended[c], ui_frame_encode(linear) * 255.0, 2.0) << c;
    }
    EXPECT_EQ(gpu->device->validation_errors(), 0u);
}

} // namespace
