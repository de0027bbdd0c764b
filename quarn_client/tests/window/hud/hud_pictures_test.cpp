/*
 * Checks the HUD's PNG pictures in two ways: by reading their header bytes and decoding them with
 * libpng, and by loading them through a Ui on a fake device that records the textures it is asked
 * to create. One table of expected labels and sizes serves both the header test and the load test,
 * so its order has to match the order of loading. The later tests feed load_png_texture cut-off,
 * non-PNG, oversized and device-refused images and compare the exact error text.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <png.h>

#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace {

using namespace quarn_client::window::hud;
using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeTextureCreated;

// PNG stores its integers with the high byte first: 00 00 04 B0 reads as 0x4B0 = 1200. The top
// bytes are widened before the shift so that a value of 0x80 or more cannot land in the sign bit
// of an int. The caller must make sure that at + 3 is inside the span.
std::uint32_t hud_picture_be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct HudPictureCase {
    std::span<const std::uint8_t> bytes;
    std::string label;
    std::uint32_t width, height;
};

// The order is part of the expectation: cue icons by enum value, then tarp, book and cloth. The
// load test compares this list with the created textures index by index.
std::vector<HudPictureCase> hud_picture_cases() {
    std::vector<HudPictureCase> cases;
    for (std::size_t k = 0; k < kCueCount; ++k) {
        auto kind = static_cast<CueKind>(k);
        cases.push_back({cue_icon_png(kind), std::string(name(kind)) + " HUD icon", 64, 64});
    }
    cases.push_back({pack_tarp_png(), "pack tarp", 1200, 820});
    cases.push_back({blueprint_book_png(), "blueprint book", 1400, 900});
    cases.push_back({crafting_cloth_png(), "crafting cloth", 720, 720});
    return cases;
}

TEST(HudPictures, EachIsAnRgbaPngOfItsSize) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const auto& c : hud_picture_cases()) {
        // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum
        // 4), 33 in all. The assertion stops the test before the fixed offsets below could run
        // past a short span.
        ASSERT_GT(c.bytes.size(), 33u) << c.label;
        EXPECT_TRUE(std::equal(std::begin(kSignature), std::end(kSignature), c.bytes.begin())) << c.label;
        // The chunk type follows the signature and the 4-byte chunk length, hence offset 12; width
        // and height come next at 16 and 20.
        EXPECT_EQ(std::string(c.bytes.begin() + 12, c.bytes.begin() + 16), "IHDR");
        EXPECT_EQ(hud_picture_be32(c.bytes, 16), c.width) << c.label;
        EXPECT_EQ(hud_picture_be32(c.bytes, 20), c.height) << c.label;
        EXPECT_EQ(c.bytes[24], 8) << c.label;  // bit depth
        EXPECT_EQ(c.bytes[25], 6) << c.label;  // colour type: RGBA
    }
}

TEST(HudPictures, CueIconsAreLightGlyphsOnTransparency) {
    for (std::size_t k = 0; k < kCueCount; ++k) {
        auto bytes = cue_icon_png(static_cast<CueKind>(k));
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
        image.format = PNG_FORMAT_RGBA;
        // PNG_IMAGE_SIZE is computed from the format, so the format has to be set first.
        std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
        EXPECT_EQ(px[3], 0) << k;  // the top-left corner
        std::size_t opaque = 0;
        for (std::size_t i = 0; i < px.size(); i += 4)
            if (px[i + 3] > 0) {
                // Only pixels with some alpha must be bright, since the colour of a fully
                // transparent one is never seen.
                EXPECT_GE(std::min({px[i], px[i + 1], px[i + 2]}), 200) << k;
                opaque += px[i + 3] == 255;
            }
        // Without this count a wholly transparent icon would pass the brightness check above.
        EXPECT_GT(opaque, 100u) << k;
    }
}

TEST(HudPictures, LoadRegistersSrgbTexturesInOrder) {
    auto device = std::make_shared<FakeDevice>();
    Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    // Drops whatever building the Ui recorded, so that the count below covers the pictures alone.
    device->events.clear();
    auto pictures = load_hud_pictures(ui);
    ASSERT_TRUE(pictures.has_value()) << pictures.error().message();
    auto created = device->recorded<FakeTextureCreated>();
    auto cases = hud_picture_cases();
    ASSERT_EQ(created.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(created[i].desc.label, cases[i].label);
        EXPECT_EQ(created[i].desc.width, cases[i].width);
        EXPECT_EQ(created[i].desc.height, cases[i].height);
        EXPECT_EQ(created[i].desc.format, quarn_gpu::TextureFormat::Rgba8UnormSrgb);
    }
    // Looks textures up through the returned ids, which the creation records cannot vouch for: a
    // handle stored in the wrong field would fail here.
    EXPECT_EQ(ui.renderer().texture(pictures->cue_icons[4])->label(), "Cold HUD icon");
    EXPECT_EQ(ui.renderer().texture(pictures->crafting_cloth)->label(), "crafting cloth");
}

// libpng's own message for bytes, read the same way.
std::string hud_picture_libpng_message(std::span<const std::uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reading can fail at the header or later at the pixels, and both paths end at the same
    // message. An empty result means the bytes decoded, which the caller's assertion rejects.
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, px.data(), 0, nullptr))
            return "";
    }
    std::string message = image.message;
    png_image_free(&image);
    return message;
}

TEST(HudPictures, BrokenPngGivesItsLabelAndTheDecodersMessage) {
    auto book = blueprint_book_png();
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    // Three kinds of damage: a file cut halfway, one cut at byte 20, right after the width field
    // inside IHDR, and bytes with no PNG signature.
    for (std::span<const std::uint8_t> bytes : {book.first(book.size() / 2), book.first(20), std::span(garbage)}) {
        auto device = std::make_shared<FakeDevice>();
        Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
        auto loaded = load_png_texture(ui, bytes, "item icon");
        ASSERT_FALSE(loaded.has_value());
        // Asking libpng for the expected text keeps the test independent of the wording in the
        // installed library.
        const std::string expected = hud_picture_libpng_message(bytes);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(loaded.error().label, "item icon");
        EXPECT_EQ(loaded.error().message(), "item icon: " + expected);
    }
}

// A blank RGBA PNG of width × height pixels.
std::vector<std::uint8_t> blank_png(std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer the first call only reports the size needed; the second writes into a buffer
    // of that size.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> bytes(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr));
    return bytes;
}

// The PNG is whole, and its 18,000 pixels are far fewer than the 984,000 of the pack tarp, so it
// is the 9000-pixel side that gets it refused.
TEST(HudPictures, OversizedImageIsRefusedBeforeItsPixels) {
    const std::vector<std::uint8_t> bytes = blank_png(9000, 2);
    auto device = std::make_shared<FakeDevice>();
    Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    auto loaded = load_png_texture(ui, bytes, "item icon");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "item icon: image of 9000 × 2 pixels is too large");
}

TEST(HudPictures, APictureTheDeviceRefusesIsThePicturesFailureAndRegistersNothing) {
    auto device = std::make_shared<FakeDevice>();
    Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    auto before = load_png_texture(ui, blank_png(2, 2), "item icon");
    // The limit is set after the first load and counts texels: 3 × 2 = 6 is refused, while 1 × 5 =
    // 5 sits exactly on the limit and passes.
    device->refuse_textures_over = 5;
    auto refused = load_png_texture(ui, blank_png(3, 2), "item icon");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "item icon: texture item icon of 6 texels: refused by the recording device");
    auto after = load_png_texture(ui, blank_png(1, 5), "item icon");
    ASSERT_TRUE(before.has_value() && after.has_value());
    // Consecutive ids on either side of the refusal show that the refused picture used none up.
    EXPECT_EQ(after->id, before->id + 1);
    EXPECT_EQ(ui.renderer().texture(*after)->height(), 5u);
}

} // namespace
