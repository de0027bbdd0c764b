// Whole frames on the Vulkan device: the "g1-full-envelope" terrain, with sun shadows and the light
// cache, compared with the reference image kept beside the tests, and which surface and the sky
// each pixel shows where terrain, cubes and sky overlap.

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

using OverlapFrameTest = testing::LavapipeTest;

// A red terrain wall 10 m ahead filling the view's lower half, a green cube in front of it and a
// blue one behind it. Whatever the order the lists are drawn and shaded in, each pixel shows the
// nearest surface, and the sky shows above the wall exactly as it does with nothing in front.
TEST_F(OverlapFrameTest, EachPixelShowsTheNearestSurfaceAndTheSkyWhereNoneIs) {
    constexpr std::uint32_t kSide = 32;
    std::vector<Material> materials(3);
    materials[0].albedo = {1, 0, 0};
    materials[1].albedo = {0, 1, 0};
    materials[2].albedo = {0, 0, 1};
    for (Material& m : materials)
        m.roughness = 0.8f;
    auto made = GameRenderer::create(*m_device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, materials, kSide, kSide,
                                     gpu().timestamps, m_device->timestamp_period());
    ASSERT_TRUE(made.has_value());
    GameRenderer& renderer = **made;
    const SceneCamera camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, 1.0f, 1.0f);
    const SceneLighting lighting;
    auto draw = [&](RenderView view) {
        auto encoder = m_device->create_command_encoder("quarn-test-frame");
        EXPECT_TRUE(renderer.render(*m_device, *encoder, inspect(renderer).targets().color_view, camera, lighting, view));
        inspect(renderer).targets().copy_to_readback(*encoder);
        m_device->submit(std::move(encoder));
        renderer.after_submit(*m_device);
        auto pixels = inspect(renderer).targets().read_pixels(gpu());
        EXPECT_TRUE(pixels.has_value());
        return pixels.value_or(std::vector<std::uint8_t>(kSide * kSide * 4));
    };
    const std::vector<std::uint8_t> sky_only = draw(RenderView::Shaded);

    // The wall faces the camera; its face coordinates sit mid-voxel, away from the grid lines.
    TerrainChunkMesh wall;
    wall.key = {0, -1, -1};
    for (const auto& [x, y] : {std::pair{-20.0f, -20.0f}, {20.0f, -20.0f}, {20.0f, -0.5f}, {-20.0f, -0.5f}}) {
        SceneVertex v;
        v.position = {x, y, -10};
        v.normal = {0, 0, 1};
        v.local_uv = {0.5f, 0.5f};
        v.ao = 1;
        v.material = 0;
        wall.vertices.push_back(v);
    }
    wall.indices = {0, 1, 2, 0, 2, 3};
    ASSERT_TRUE(renderer.apply_terrain_meshes(*m_device, std::vector{wall}, {}, {}));
    std::vector<CubeInstance> cubes(2);
    cubes[0].offset = {0, -1.5f, -6};
    cubes[0].material = 1;
    cubes[0].size = {2, 2, 2};
    cubes[1].offset = {0, -4, -14};
    cubes[1].material = 2;
    cubes[1].size = {4, 4, 4};
    ASSERT_TRUE(renderer.set_world_cubes(*m_device, cubes));

    const auto at = [&](const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) {
        const std::size_t i = (std::size_t{y} * kSide + x) * 4;
        return std::array<int, 3>{pixels[i], pixels[i + 1], pixels[i + 2]};
    };
    for (RenderView view : {RenderView::Albedo, RenderView::Shaded}) {
        const std::vector<std::uint8_t> pixels = draw(view);
        const char* name = view == RenderView::Albedo ? "albedo" : "shaded";
        std::size_t green = 0;
        for (std::uint32_t y = 0; y < kSide; ++y)
            for (std::uint32_t x = 0; x < kSide; ++x) {
                const auto c = at(pixels, x, y);
                EXPECT_FALSE(c[2] > c[0] && c[2] > c[1] && y > kSide / 2) << name << " " << x << " " << y;
                green += c[1] > c[0] && c[1] > c[2];
            }
        // The near cube, about 12 pixels across, below the middle; the wall around it.
        EXPECT_GT(green, 40u) << name;
        const auto cube = at(pixels, kSide / 2, kSide * 3 / 4);
        EXPECT_TRUE(cube[1] > cube[0] && cube[1] > cube[2]) << name;
        const auto wall_pixel = at(pixels, 2, kSide - 2);
        EXPECT_TRUE(wall_pixel[0] > wall_pixel[1] && wall_pixel[0] > wall_pixel[2]) << name;
        // Above the wall: black in the debug view, the very sky of an empty scene when shaded.
        for (std::uint32_t x : {0u, kSide / 2, kSide - 1})
            EXPECT_EQ(at(pixels, x, 1), view == RenderView::Albedo ? (std::array<int, 3>{0, 0, 0}) : at(sky_only, x, 1))
                << name << " " << x;
    }
}

} // namespace
} // namespace quarn_render
