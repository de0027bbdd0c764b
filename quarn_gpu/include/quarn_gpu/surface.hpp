#pragma once
// A window's surface and the swapchain behind it. The layer knows no window library: the window
// adapter hands over a SurfaceTarget that makes the platform surface on the layer's instance.
//
// One frame: acquire() an image, draw into its texture with ordinary encoders (the first
// submission after the acquisition waits for the image), then present(). An image acquired and
// not presented is given back by configuring the surface again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_gpu/types.hpp>

namespace quarn_gpu {

class Adapter;
class Device;
class Texture;

/// How presented images reach the display. Choices such as "vsync on/off whatever the platform
/// offers" are made by callers over these modes.
enum class PresentMode : std::uint8_t { Immediate, Mailbox, Fifo, FifoRelaxed };
/// "Immediate", "Mailbox", "Fifo", "FifoRelaxed".
std::string_view name(PresentMode mode);

enum class CompositeAlphaMode : std::uint8_t { Opaque, PreMultiplied, PostMultiplied, Inherit };

/// What a surface offers on an adapter: formats and modes in the surface's own order.
struct SurfaceCapabilities {
    std::vector<TextureFormat> formats;
    std::vector<PresentMode> present_modes;
    std::vector<CompositeAlphaMode> alpha_modes;
    /// Usages its textures may have (always RenderAttachment; CopySrc where supported).
    TextureUsage usages = TextureUsage::RenderAttachment;
    std::uint32_t min_image_count = 1;
    /// 0 when the surface sets no upper bound.
    std::uint32_t max_image_count = 0;
};

struct SurfaceConfiguration {
    TextureUsage usage = TextureUsage::RenderAttachment;
    TextureFormat format = TextureFormat::Bgra8UnormSrgb;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    PresentMode present_mode = PresentMode::Fifo;
    /// Frames the presentation engine may queue; the swapchain holds one image more.
    std::uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
    /// Further formats views of the textures may take (none are supported yet).
    std::vector<TextureFormat> view_formats;
};

/// Images a swapchain configured with `latency` holds: max(minimum, latency + 1), within the
/// surface's maximum when it has one.
std::uint32_t swapchain_image_count(const SurfaceCapabilities& capabilities, std::uint32_t latency);

/// The first sRGB format of the list, else its first format; none for an empty list.
std::optional<TextureFormat> preferred_surface_format(std::span<const TextureFormat> formats);

/// The outcome of an acquisition; a texture comes with Success and Suboptimal only.
enum class AcquireStatus : std::uint8_t {
    Success,
    /// An image that still presents, on a swapchain that no longer matches the surface.
    Suboptimal,
    Timeout,
    /// The window cannot be seen (never reported on Vulkan).
    Occluded,
    Outdated,
    Lost,
    /// Any other failure: an unconfigured surface, an image still held, the driver's refusal.
    Validation,
};

struct AcquiredTexture {
    AcquireStatus status = AcquireStatus::Validation;
    std::shared_ptr<Texture> texture;
};

/// A configure the surface refused.
struct SurfaceError {
    /// "a Vulkan surface is configured with a Vulkan device".
    struct NotVulkanDevice {
        friend bool operator==(const NotVulkanDevice&, const NotVulkanDevice&) = default;
    };
    /// "the device has no swapchain extension".
    struct NoSwapchainExtension {
        friend bool operator==(const NoSwapchainExtension&, const NoSwapchainExtension&) = default;
    };
    /// "a surface is configured with a non-zero size".
    struct ZeroSize {
        friend bool operator==(const ZeroSize&, const ZeroSize&) = default;
    };
    /// "extra view formats are not supported".
    struct ViewFormats {
        friend bool operator==(const ViewFormats&, const ViewFormats&) = default;
    };
    /// "the device's queue cannot present to the surface".
    struct CannotPresent {
        friend bool operator==(const CannotPresent&, const CannotPresent&) = default;
    };
    /// "vkGetPhysicalDeviceSurfaceCapabilitiesKHR: {result}", the driver's VkResult by its name.
    struct Capabilities {
        std::int32_t result = 0;
        friend bool operator==(const Capabilities&, const Capabilities&) = default;
    };
    /// "the surface does not offer the format {format}".
    struct UnofferedFormat {
        TextureFormat format{};
        friend bool operator==(const UnofferedFormat&, const UnofferedFormat&) = default;
    };
    /// "the surface does not offer the present mode {mode}".
    struct UnofferedPresentMode {
        PresentMode mode{};
        friend bool operator==(const UnofferedPresentMode&, const UnofferedPresentMode&) = default;
    };
    /// "the surface does not offer the texture usage".
    struct UnofferedUsage {
        friend bool operator==(const UnofferedUsage&, const UnofferedUsage&) = default;
    };
    /// "the surface does not offer the alpha mode".
    struct UnofferedAlphaMode {
        friend bool operator==(const UnofferedAlphaMode&, const UnofferedAlphaMode&) = default;
    };
    /// "images of {width} x {height} pass what the device can make (at most {max_width} x {max_height})":
    /// the size the surface needs (a window system may fix it at the window's), past the device's
    /// largest image of the format and usage.
    struct TooLarge {
        std::uint32_t width = 0, height = 0, max_width = 0, max_height = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    /// "vkCreateSwapchainKHR: {result}".
    struct CreateSwapchain {
        std::int32_t result = 0;
        friend bool operator==(const CreateSwapchain&, const CreateSwapchain&) = default;
    };

    std::variant<NotVulkanDevice, NoSwapchainExtension, ZeroSize, ViewFormats, CannotPresent, Capabilities,
                 UnofferedFormat, UnofferedPresentMode, UnofferedUsage, UnofferedAlphaMode, TooLarge, CreateSwapchain>
        value;

    std::string message() const;
    friend bool operator==(const SurfaceError&, const SurfaceError&) = default;
};

class Surface {
public:
    virtual ~Surface() = default;
    Surface() = default;
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    /// What the surface offers on this adapter (an adapter that cannot present to it offers nothing).
    virtual SurfaceCapabilities capabilities(const Adapter& adapter) const = 0;
    /// (Re)creates the swapchain on the device; an image still held is given back first.
    /// Errors: a usage, mode or format the surface does not offer, a size past the device's images
    /// (TooLarge): these change nothing, the swapchain, its configuration and a held image stay;
    /// and the driver's refusal (CreateSwapchain), after which the old swapchain is gone.
    virtual std::expected<void, SurfaceError> configure(const std::shared_ptr<Device>& device,
                                                        const SurfaceConfiguration& configuration) = 0;
    /// The configuration of the swapchain in use: none before one is accepted, nor after the driver
    /// refused one (acquisitions then report Outdated until a configuration is taken).
    virtual const std::optional<SurfaceConfiguration>& configuration() const = 0;
    /// The next image, waiting at most `timeout` for one.
    virtual AcquiredTexture acquire(std::chrono::nanoseconds timeout) = 0;
    /// Presents the acquired image once the work submitted so far is done.
    virtual void present() = 0;
};

/// Why the window system could not make its platform surface, in its own words.
struct SurfaceTargetError {
    std::string reason;
    friend bool operator==(const SurfaceTargetError&, const SurfaceTargetError&) = default;
    std::string_view message() const { return reason; }
};

/// What a window adapter supplies to make a surface: `make` creates the platform's surface on the
/// given instance handle (a VkInstance) and returns its handle (a VkSurfaceKHR), or says why it
/// cannot; `keep_alive` (the window) lives as long as the surface.
struct SurfaceTarget {
    std::function<std::expected<std::uint64_t, SurfaceTargetError>(void* instance)> make;
    std::shared_ptr<void> keep_alive;
};

} // namespace quarn_gpu
