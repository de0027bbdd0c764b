/*
 * Creates the images a capture is drawn into and brings the colour image back to memory.
 * try_create() makes the textures, views and readback buffer, copy_to_readback() records the copy
 * into that buffer, and read_pixels() maps it and strips the row padding. The recorded copy has to
 * be submitted before read_pixels() is called, because that method submits nothing itself.
 */
#include <quarn_render/capture_targets.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <quarn_core/expect.hpp>

namespace quarn_render {

using namespace quarn_gpu;

std::uint32_t padded_bytes_per_row(std::uint32_t width) {
    // Rounds up to blocks of 64 pixels, which take 256 bytes at four bytes per pixel: width 100
    // needs 2 blocks, so 512 bytes. The 64-bit sum keeps a width near the 32-bit limit from
    // wrapping before the check sees it.
    std::uint64_t padded = (std::uint64_t{width} + 63) / 64 * 256;
    QUARN_EXPECT(padded <= std::numeric_limits<std::uint32_t>::max(), "capture rows fit 32 bits");
    return static_cast<std::uint32_t>(padded);
}

std::expected<CaptureTargets, AllocationError> CaptureTargets::try_create(Device& device, std::uint32_t width,
                                                                          std::uint32_t height) {
    CaptureTargets t;
    // A zero size becomes 1, so no texture or buffer is requested empty.
    t.width = std::max(width, 1u);
    t.height = std::max(height, 1u);
    auto color = device.try_create_texture({"quarn-capture-color", t.width, t.height, 1, TextureFormat::Rgba8UnormSrgb,
                                            TextureUsage::RenderAttachment | TextureUsage::TextureBinding |
                                                TextureUsage::CopySrc});
    if (!color)
        return std::unexpected(std::move(color.error()));
    auto hdr = device.try_create_texture({"quarn-capture-hdr", t.width, t.height, 1, TextureFormat::Rgba16Float,
                                          TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
    if (!hdr)
        return std::unexpected(std::move(hdr.error()));
    auto depth = device.try_create_texture(
        {"quarn-capture-depth", t.width, t.height, 1, TextureFormat::Depth32Float, TextureUsage::RenderAttachment});
    if (!depth)
        return std::unexpected(std::move(depth.error()));
    t.color = std::move(*color);
    t.hdr = std::move(*hdr);
    t.color_view = t.color->create_view();
    t.hdr_view = t.hdr->create_view();
    t.depth_view = (*depth)->create_view();
    // The namespace has to be spelled out: inside this class the plain name finds the data member,
    // not the function.
    t.padded_bytes_per_row = quarn_render::padded_bytes_per_row(t.width);
    auto readback = device.try_create_buffer({"quarn-capture-readback", std::uint64_t{t.height} * t.padded_bytes_per_row,
                                              BufferUsage::MapRead | BufferUsage::CopyDst});
    if (!readback)
        return std::unexpected(std::move(readback.error()));
    t.readback = std::move(*readback);
    return t;
}

void CaptureTargets::copy_to_readback(CommandEncoder& encoder) const {
    encoder.copy_texture_to_buffer({color, 0, 0, 0}, {readback, 0, padded_bytes_per_row, height}, width, height);
}

std::expected<std::vector<std::uint8_t>, RenderError> CaptureTargets::read_pixels(const HeadlessGpu& gpu) const {
    QUARN_EXPECT(gpu.device != nullptr, "a read-back has a device");
    // The one-shot channel: the callback may run inside map_async (a refusal) or inside the wait.
    auto outcome = std::make_shared<std::optional<std::expected<void, MapError>>>();
    // The callback owns a share of outcome, so it still has somewhere valid to write if it runs
    // after an early return.
    gpu.device->map_async(readback, MapMode::Read, 0, readback->size(),
                          [outcome](std::expected<void, MapError> result) { *outcome = result; });
    if (auto waited = gpu.device->wait(); !waited)
        return std::unexpected(RenderError{render_error::GpuWait{waited.error()}});
    // An empty outcome means the callback never ran, which is reported just like a refused
    // mapping.
    if (!outcome->has_value() || !outcome->value())
        return std::unexpected(RenderError{render_error::ReadbackMapping{}});
    std::vector<std::uint8_t> image;
    image.reserve(std::size_t{height} * width * 4);
    auto mapped = readback->mapped_range(0, readback->size());
    if (!mapped)
        return std::unexpected(RenderError{render_error::ReadbackMapping{}});
    const std::size_t row = padded_bytes_per_row, used = std::size_t{width} * 4;
    // Only the used part of each row is kept: at width 100 that is 400 of 512 bytes, so the
    // returned image has no gaps between rows.
    for (std::size_t at = 0; at + row <= mapped->size(); at += row) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(mapped->data() + at);
        image.insert(image.end(), bytes, bytes + used);
    }
    // Comes after the last read through mapped, whose bytes are not valid once the buffer is
    // unmapped.
    readback->unmap();
    return image;
}

} // namespace quarn_render
