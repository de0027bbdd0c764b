// Whole frames of the "g1-full-envelope" terrain on the Vulkan device, with sun shadows and the
// light cache, compared with the reference image kept beside the tests.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_render/game_renderer.hpp>
#include <quarn_render/testsupport/game_renderer_inspection.hpp>
#include <quarn_render/png_image.hpp>

#include "envelope_scene.hpp"
#include "lavapipe_fixture.hpp"

namespace quarn_render {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 160, kHeight = 90;
// Software rasterisers on other processors may round a shade differently or move an edge by a
// pixel: a channel may differ by this much, and a few pixels (edges) by more.
constexpr int kChannelTolerance = 6;
constexpr double kMaxPixelsPastTolerance = 0.005;

std::vector<std::uint8_t> read_png(const fs::path& path, std::uint32_t& width, std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return {};
    width = image.width;
    height = image.height;
    return rgba;
}

using EnvelopeFrameTest = testing::LavapipeTest;

// The frames of one lighting level against its reference image. Sky visibility alone, and with
// the bounce: the bounce runs its sweep over frames, so frames are drawn until one sweep is done
// (the frame count is bounded) and the two after it are compared.
struct ReferenceCase {
    LightingQuality quality;
    const char* reference;
};

void expect_frames_match(quarn_gpu::Device& device, const HeadlessGpu& gpu, const ReferenceCase& c) {
    const testing::EnvelopeScene scene = testing::envelope_scene();
    ASSERT_FALSE(scene.chunks.empty());
    auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, scene.materials, kWidth,
                                     kHeight, gpu.timestamps, device.timestamp_period());
    ASSERT_TRUE(made.has_value());
    GameRenderer& renderer = **made;
    ASSERT_TRUE(renderer.apply_terrain_meshes(device, scene.chunks, {}, {}));
    ASSERT_TRUE(renderer.set_skylight(device, scene.occupancy));
    ASSERT_NE(inspect(renderer).light_cache(), nullptr);
    ASSERT_TRUE(renderer.set_lighting_quality(device, c.quality));

    const SceneCamera camera = scene.camera(static_cast<float>(kWidth) / kHeight);
    const std::string name(quarn_render::name(c.quality));
    auto draw = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto encoder = device.create_command_encoder("quarn-test-frame");
        if (auto drawn = renderer.render(device, *encoder, inspect(renderer).targets().color_view, camera,
                                         scene.lighting, RenderView::Shaded);
            !drawn)
            return std::unexpected(drawn.error().message());
        inspect(renderer).targets().copy_to_readback(*encoder);
        device.submit(std::move(encoder));
        renderer.after_submit(device);
        auto pixels = inspect(renderer).targets().read_pixels(gpu);
        if (!pixels)
            return std::unexpected(pixels.error().message());
        return std::move(*pixels);
    };
    if (settings(c.quality).bounce_enabled) {
        int frame = 0;
        while (renderer.light_cache_counter().value_or(0) == 0) {
            ASSERT_LT(++frame, 3 * static_cast<int>(kSweepSlices)) << name << ": the sweep does not end";
            auto pixels = draw();
            ASSERT_TRUE(pixels.has_value()) << pixels.error();
        }
    }
    // Without the bounce the first source lights the whole grid within the first frame, which
    // shows it; the second frame shows that a steady scene stays on the reference.
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<fs::path> written;
    for (int frame = 1; frame <= 2; ++frame) {
        auto pixels = draw();
        ASSERT_TRUE(pixels.has_value()) << pixels.error();
        // Kept for a look when the comparison fails.
        written.push_back(fs::temp_directory_path() / ("quarn-g1-full-envelope-" + name + "-" +
                                                       std::to_string(::getpid()) + "-frame" + std::to_string(frame) +
                                                       ".png"));
        ASSERT_TRUE(write_png(written.back(), kWidth, kHeight, *pixels));
        frames.push_back(std::move(*pixels));
    }

    const fs::path reference_path = fs::path(QUARN_RENDER_TEST_DATA) / c.reference;
    std::uint32_t ref_width = 0, ref_height = 0;
    const std::vector<std::uint8_t> reference = read_png(reference_path, ref_width, ref_height);
    ASSERT_FALSE(reference.empty()) << "cannot read " << reference_path;
    ASSERT_EQ(ref_width, kWidth);
    ASSERT_EQ(ref_height, kHeight);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<std::uint8_t>& pixels = frames[f];
        ASSERT_EQ(pixels.size(), reference.size());
        std::size_t past = 0;
        int worst = 0;
        for (std::size_t i = 0; i < reference.size(); i += 4) {
            int pixel = 0;
            for (int ch = 0; ch < 3; ++ch)
                pixel = std::max(pixel, std::abs(int{pixels[i + ch]} - int{reference[i + ch]}));
            worst = std::max(worst, pixel);
            past += pixel > kChannelTolerance;
        }
        const bool matches = static_cast<double>(past) <= kMaxPixelsPastTolerance * kWidth * kHeight;
        EXPECT_TRUE(matches) << name << " frame " << f + 1 << ": " << past << " pixels differ by more than "
                             << kChannelTolerance << " (worst " << worst << "); the frame is " << written[f];
        if (matches)
            fs::remove(written[f]);
    }
}

TEST_F(EnvelopeFrameTest, FramesOfTheFullEnvelopeMatchTheReferenceImages) {
    for (const ReferenceCase& c : {ReferenceCase{LightingQuality::Low, "g1_full_envelope_160x90.png"},
                                   ReferenceCase{LightingQuality::Medium, "g1_full_envelope_bounce_160x90.png"}})
        expect_frames_match(*m_device, gpu(), c);
}

} // namespace
} // namespace quarn_render
