/*
 * Draws the crafting book's detail view, the pack panel and a clipped box on a Vulkan device
 * without a window, then checks single pixels of the result. Each test makes its own device, hands
 * it to a CraftingFrame, fills a UiLayout and calls render(), which returns the frame as RGBA
 * bytes and also writes it as a PNG. Icons are loaded into the ItemIcons table before the layout
 * that shows them is built. Without a device the tests are skipped.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/crafting_overlay.hpp>
#include <quarn_client/window/hud/fake_catalogue.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/hud/placed_widgets.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/png_image.hpp>

namespace {

using namespace quarn_client::window;
using quarn_protocol::InventoryStack;

double crafting_frame_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double crafting_frame_encode(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

constexpr std::uint32_t kCraftFrameW = 960, kCraftFrameH = 540;
constexpr std::array<std::uint8_t, 3> kCraftFrameClear{60, 90, 120};

struct CraftingFrame {
    quarn_render::HeadlessGpu gpu;
    quarn_render::CaptureTargets targets;
    hud::Ui ui;

    // Members are built in the order they are declared, so targets and ui can use the device that
    // gpu holds by then; g is already moved from. Destruction runs the other way, with gpu last.
    explicit CraftingFrame(quarn_render::HeadlessGpu g)
        : gpu(std::move(g)), targets(quarn_render::CaptureTargets::create(*gpu.device, kCraftFrameW, kCraftFrameH)),
          ui(gpu.device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1) {}

    // Draws the layout, reads it back and keeps it as a PNG of the test output.
    std::vector<std::uint8_t> render(hud::UiLayout& layout, const char* file) {
        hud::UiInput input;
        input.logical_size = {kCraftFrameW, kCraftFrameH};
        ui.begin_frame(input);
        ui.draw(layout);
        ui.end_frame();
        // An sRGB target takes its clear value in linear light and encodes it on the write, so the
        // bytes are decoded here to come back as 60, 90, 120.
        const quarn_gpu::Color clear{crafting_frame_decode(kCraftFrameClear[0] / 255.0),
                                     crafting_frame_decode(kCraftFrameClear[1] / 255.0),
                                     crafting_frame_decode(kCraftFrameClear[2] / 255.0), 1.0};
        auto encoder = gpu.device->create_command_encoder("crafting-frame");
        ui.render(*encoder, targets.color_view, clear);
        // Recorded after the draw in the same encoder, so the copy holds the finished picture.
        // Reading it back has to wait until the encoder is submitted.
        targets.copy_to_readback(*encoder);
        gpu.device->submit(std::move(encoder));
        auto pixels = targets.read_pixels(gpu);
        // A fatal ASSERT needs a function that returns void, so a failed read is noted here and
        // passed on as an empty vector, which the tests assert against before they index it.
        EXPECT_TRUE(pixels.has_value());
        if (!pixels)
            return {};
        std::filesystem::create_directories(QUARN_HUD_TEST_OUTPUT);
        EXPECT_TRUE(quarn_render::write_png(std::filesystem::path(QUARN_HUD_TEST_OUTPUT) / file, kCraftFrameW,
                                            kCraftFrameH, *pixels));
        // The move hands over the buffer inside the result; returning *pixels alone would copy all
        // 960 × 540 × 4 bytes.
        return std::move(*pixels);
    }
};

// The bytes are rows of 960 RGBA pixels without padding, so (3, 3) starts at byte (3 × 960 + 3) ×
// 4 = 11532. Fractions are cut off, and the caller keeps x and y inside the frame.
std::array<int, 3> crafting_frame_at(const std::vector<std::uint8_t>& pixels, float x, float y) {
    const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * kCraftFrameW + static_cast<std::size_t>(x)) * 4];
    return {p[0], p[1], p[2]};
}

hud::FakeCatalogue crafting_frame_catalogue() {
    hud::FakeCatalogue pack;
    pack.names = {{1, "Log"}, {2, "Plank"}, {5, "Stick"}, {6, "Fire pit"}};
    for (std::uint16_t id : {1, 2, 5, 6}) {
        // The modulo keeps the kind below kCueCount for each item id, so every item gets real PNG
        // bytes to decode.
        auto png = hud::cue_icon_png(static_cast<hud::CueKind>(id % hud::kCueCount));
        pack.icons[id] = {png.begin(), png.end()};
    }
    quarn_client::Blueprint b;
    b.slots = {{{0.3f, 0.3f}, 0.22f, 2}, {{0.7f, 0.3f}, 0.22f, 2}, {{0.5f, 0.7f}, 0.22f, 5}};
    b.output = {6, 1};
    b.recipe_id = 7;
    pack.book = {b};
    return pack;
}

TEST(CraftingFrameOnTheGpu, BookDetailAndPackPanel) {
    // Vulkan layers are chosen when the instance is created, so the request comes before the
    // device.
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = quarn_render::headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    CraftingFrame frame(std::move(*gpu));
    auto pictures = hud::load_hud_pictures(frame.ui);
    ASSERT_TRUE(pictures.has_value()) << pictures.error().message();
    const hud::FakeCatalogue pack = crafting_frame_catalogue();
    const hud::book::Inventory inventory = std::vector<InventoryStack>{{1, 3}, {2, 4}, {5, 1}};
    const hud::Vec2 screen{kCraftFrameW, kCraftFrameH};

    hud::book::CraftingBook crafting_book;
    crafting_book.screen = screen;
    crafting_book.open = true;
    crafting_book.open_fraction = 1;
    crafting_book.selected = 0;
    // One flag per slot. With all three laid and no craft in flight the button has its ready
    // colour, which the pixel check below expects.
    crafting_book.placed = {1, 1, 1};
    const hud::book::BookModel model = crafting_book.show(pack, inventory, false);
    hud::ItemIcons icons;
    std::vector<std::uint16_t> items;
    hud::collect_icon_items(model, items);
    icons.ensure(items, pack, frame.ui);
    hud::UiLayout layout(screen);
    hud::crafting_overlay(layout, model, {pictures->blueprint_book, pictures->crafting_cloth}, icons, screen);
    auto book_pixels = frame.render(layout, "crafting_book_detail.png");
    ASSERT_FALSE(book_pixels.empty());
    // Five pixels in from the left edge at half height is button background, beside the centred
    // label.
    const hud::Rect craft = hud::book::BookGeometry::at(screen, 1).craft();
    EXPECT_EQ(crafting_frame_at(book_pixels, craft.min.x + 5, craft.min.y + craft.size.y / 2),
              (std::array<int, 3>{62, 110, 58}));

    hud::PackPanel panel;
    panel.open = true;
    panel.open_fraction = 1;
    auto pack_model = panel.build(pack, screen, inventory);
    ASSERT_TRUE(pack_model.has_value());
    // Emptied so that only the panel's items are collected; the icon table carries on from the
    // book.
    items.clear();
    hud::collect_icon_items(*pack_model, items);
    icons.ensure(items, pack, frame.ui);
    layout.reset(screen);
    hud::pack_panel(layout, *pack_model, pictures->pack_tarp, icons, screen);
    auto pack_pixels = frame.render(layout, "pack_panel.png");
    ASSERT_FALSE(pack_pixels.empty());
    // Outside the tarp: the clear colour under black at alpha round(0.35 × 255) = 89.
    const auto corner = crafting_frame_at(pack_pixels, 3, 3);
    // The blend works on linear values: red 60 decodes to 0.045, keeps 166 / 255 of that and
    // encodes to about 48, while scaling the byte itself would give 39.
    for (int c = 0; c < 3; ++c) {
        const double linear = crafting_frame_decode(kCraftFrameClear[c] / 255.0) * (1 - 89.0 / 255.0);
        EXPECT_NEAR(corner[c], crafting_frame_encode(linear) * 255.0, 2.0) << c;
    }
    EXPECT_EQ(frame.gpu.device->validation_errors(), 0u);
}

// A clip cuts what it holds at its edges on the GPU too: a fill wider than the clip shows only
// inside it, the clear colour is left beside it.
TEST(CraftingFrameOnTheGpu, AClipCutsWhatItHolds) {
    quarn_gpu::testsupport::request_validation_layers();
    auto gpu = quarn_render::headless_device();
    if (!gpu)
        GTEST_SKIP() << "no Vulkan device on this machine: " << gpu.error().message();
    CraftingFrame frame(std::move(*gpu));
    const hud::Vec2 screen{kCraftFrameW, kCraftFrameH};
    hud::UiLayout layout(screen);
    // The clip spans x 100 to 150 and y 100 to 140, the box x 80 to 280 and y 90 to 190, so the
    // box sticks out on all four sides.
    layout.clip({{100, 100}, {50, 40}}, [&] { hud::place_box(layout, {{80, 90}, {200, 100}}, {255, 0, 0, 255}); });
    auto pixels = frame.render(layout, "clip.png");
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(crafting_frame_at(pixels, 120, 120), (std::array<int, 3>{255, 0, 0}));
    const std::array<int, 3> clear{kCraftFrameClear[0], kCraftFrameClear[1], kCraftFrameClear[2]};
    // One point beyond each edge of the clip: left, right, above and below. All four lie in the
    // box, so they would be red if the clip did not cut it.
    for (const auto& [x, y] : {std::pair{90.0f, 120.0f}, std::pair{160.0f, 120.0f}, std::pair{120.0f, 95.0f},
                               std::pair{120.0f, 145.0f}})
        EXPECT_EQ(crafting_frame_at(pixels, x, y), clear) << x << ", " << y;
    EXPECT_EQ(frame.gpu.device->validation_errors(), 0u);
}

} // namespace
