#pragma once
// Off-screen render targets of one size and the read-back of the finished image.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/render_error.hpp>

namespace quarn_render {

struct CaptureTargets {
    std::shared_ptr<quarn_gpu::Texture> color;  ///< "quarn-capture-color", RGBA8 sRGB
    std::shared_ptr<quarn_gpu::TextureView> color_view;
    std::shared_ptr<quarn_gpu::Texture> hdr;  ///< "quarn-capture-hdr", RGBA16 float
    std::shared_ptr<quarn_gpu::TextureView> hdr_view;
    std::shared_ptr<quarn_gpu::TextureView> depth_view;  ///< of "quarn-capture-depth", Depth32Float
    std::shared_ptr<quarn_gpu::Buffer> readback;         ///< "quarn-capture-readback"
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    /// width × 4 rounded up to a multiple of 256.
    std::uint32_t padded_bytes_per_row = 256;

    /// Targets of at least 1 × 1. Errors: the device refused one of them.
    static std::expected<CaptureTargets, quarn_gpu::AllocationError> try_create(quarn_gpu::Device& device,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height);
    /// The same for a size the program fixes; a refusal is a bug then.
    static CaptureTargets create(quarn_gpu::Device& device, std::uint32_t width, std::uint32_t height) {
        return quarn_gpu::fixed_size(try_create(device, width, height));
    }

    /// Records the copy of the colour image into the read-back buffer.
    void copy_to_readback(quarn_gpu::CommandEncoder& encoder) const;

    /// The read-back buffer's image, height rows of width × 4 bytes (RGBA, sRGB-encoded), after
    /// waiting for all submitted work. Errors: GpuWait, ReadbackMapping (also when the buffer is
    /// still mapped or pending from before).
    std::expected<std::vector<std::uint8_t>, RenderError> read_pixels(const HeadlessGpu& gpu) const;
};

/// ceil(width / 64) × 256.
std::uint32_t padded_bytes_per_row(std::uint32_t width);

} // namespace quarn_render
