#include <quarn_render/png_image.hpp>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <png.h>

namespace quarn_render {
namespace {

namespace fs = std::filesystem;

TEST(PngImage, WritesRgbaRowsTopFirst) {
    fs::path path = fs::temp_directory_path() / ("quarn-png-" + std::to_string(::getpid()) + ".png");
    const std::vector<std::uint8_t> pixels{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
    ASSERT_TRUE(write_png(path, 2, 2, pixels));

    // Read it back with libpng's simplified reader.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    image.format = PNG_FORMAT_RGBA;
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    std::vector<std::uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(read, pixels);
    fs::remove(path);
}

TEST(PngImage, UnwritablePathIsWriteImage) {
    fs::path path = fs::temp_directory_path() / "quarn-no-such-folder" / "shot.png";
    auto result = write_png(path, 1, 1, std::vector<std::uint8_t>(4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "writing " + path.string() + ": No such file or directory");
    EXPECT_FALSE(write_png(path, 2, 1, std::vector<std::uint8_t>(4)));
}

} // namespace
} // namespace quarn_render
