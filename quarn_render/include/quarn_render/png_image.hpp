#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <quarn_render/render_error.hpp>

namespace quarn_render {

/// Writes an RGBA8 image (rows top first, sRGB) as a PNG file, whole or not at all: a failure
/// leaves any earlier file at `path` as it was. Errors: WriteImage with the system's reason (for
/// example "No space left on device").
std::expected<void, RenderError> write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba);

} // namespace quarn_render
