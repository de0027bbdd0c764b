/*
 * Small choices made before a swapchain exists: how many images to ask for and which format to
 * use, plus present mode names.
 */
#include <quarn_gpu/surface.hpp>

#include <algorithm>

namespace quarn_gpu {

std::string_view name(PresentMode mode) {
    switch (mode) {
    case PresentMode::Immediate:
        return "Immediate";
    case PresentMode::Mailbox:
        return "Mailbox";
    case PresentMode::Fifo:
        return "Fifo";
    case PresentMode::FifoRelaxed:
        return "FifoRelaxed";
    }
    return "Fifo";
}

// A maximum of 0 means the surface sets no upper limit. With a minimum of 2 and a latency of 3 the
// answer is 4, and a maximum of 3 brings it down to 3.
std::uint32_t swapchain_image_count(const SurfaceCapabilities& capabilities, std::uint32_t latency) {
    std::uint32_t wanted = std::max(capabilities.min_image_count, latency + 1);
    if (capabilities.max_image_count != 0)
        wanted = std::min(wanted, capabilities.max_image_count);
    return wanted;
}

std::optional<TextureFormat> preferred_surface_format(std::span<const TextureFormat> formats) {
    auto srgb = std::find_if(formats.begin(), formats.end(), [](TextureFormat f) { return is_srgb(f); });
    if (srgb != formats.end())
        return *srgb;
    if (formats.empty())
        return std::nullopt;
    return formats.front();
}

} // namespace quarn_gpu
