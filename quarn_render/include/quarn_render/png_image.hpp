#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <quarn_render/render_error.hpp>

namespace quarn_render {

/// Writes an RGBA8 image (rows top first, sRGB) as a PNG file. Errors: WriteImage.
std::expected<void, RenderError> write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba);

} // namespace quarn_render
