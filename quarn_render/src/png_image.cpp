/*
 * Encodes 8-bit RGBA pixels as a PNG through libpng, streaming the bytes into a file replacement
 * that is committed only after the whole image is written. One sink on the writer's stack serves
 * as both the I/O and the error pointer, so a failed write can leave its reason there for the
 * error handler. Errors inside libpng return by a long jump to the writer, which frees the libpng
 * state and reports the text.
 */
#include <quarn_render/png_image.hpp>

#include <string>

#include <png.h>

#include <quarn_render/file_replacement.hpp>

namespace quarn_render {

namespace {

struct PngSink {
    FileReplacement* file = nullptr;
    std::string text;
};

// libpng requires that this handler does not return, hence the jump at its end.
void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    // A failed write has already left the system's reason, which libpng's own text hides.
    if (sink->text.empty())
        sink->text = message ? message : "libpng error";
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool ok = true;
    {
        // Ended before png_error jumps away, which would skip its destructor.
        auto written = sink->file->write(std::span<const std::uint8_t>(data, length));
        if (!written) {
            ok = false;
            sink->text = written.error().message();
        }
    }
    if (!ok)
        png_error(png, "write failed");
}

// The bytes are flushed once, when the file is committed.
void on_png_flush(png_structp) {}

RenderError failure(const std::filesystem::path& path, std::string text) {
    return RenderError{render_error::WriteImage{path.string(), std::move(text)}};
}

} // namespace

std::expected<void, RenderError> write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) {
    // The product is widened before multiplying, so large sizes do not wrap in 32 bits. A 2 by 3
    // image needs exactly 24 bytes.
    if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4)
        return std::unexpected(failure(path, "image size does not match its pixels"));
    auto file = FileReplacement::create(path);
    if (!file)
        return std::unexpected(failure(path, file.error().message()));
    PngSink sink{&*file, {}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        // Covers both failures: libpng ignores a null write struct, and there is no info struct to
        // free in either case.
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(failure(path, "out of memory"));
    }
    // Nothing with a destructor lives between here and the writes: the error handler jumps back.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(failure(path, sink.text));
    }
    png_set_write_fn(png, &sink, on_png_write, on_png_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    // Rows are tightly packed, top row first: at width 100, row 2 starts at byte 800.
    for (std::uint32_t row = 0; row < height; ++row)
        png_write_row(png, rgba.data() + std::size_t{row} * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The libpng state is already freed here, so a failed commit has nothing more to release.
    if (auto committed = file->commit(); !committed)
        return std::unexpected(failure(path, committed.error().message()));
    return {};
}

} // namespace quarn_render
