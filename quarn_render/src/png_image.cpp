#include <quarn_render/png_image.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <png.h>

namespace quarn_render {

namespace {

struct PngFailure {
    std::string text;
};

void on_png_error(png_structp png, png_const_charp message) {
    static_cast<PngFailure*>(png_get_error_ptr(png))->text = message ? message : "libpng error";
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

RenderError failure(const std::filesystem::path& path, std::string text) {
    return RenderError{render_error::WriteImage{path.string(), std::move(text)}};
}

} // namespace

std::expected<void, RenderError> write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) {
    if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4)
        return std::unexpected(failure(path, "image size does not match its pixels"));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return std::unexpected(failure(path, std::strerror(errno)));
    PngFailure error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        return std::unexpected(failure(path, "out of memory"));
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return std::unexpected(failure(path, error.text));
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < height; ++row)
        png_write_row(png, rgba.data() + std::size_t{row} * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0)
        return std::unexpected(failure(path, std::strerror(errno)));
    return {};
}

} // namespace quarn_render
