// The window surface on Vulkan: a swapchain whose images are textures of the layer. The device
// orders them: the first submission after an acquisition waits for the image, and presenting
// moves it into the present layout after everything submitted before. Presentations run on the
// device's submission thread; the swapchain's lock keeps them apart from acquisitions here.

#include "vulkan_device.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::vulkan {

namespace {

// The candidates layer_format searches. A format missing from this list is left out of the
// capabilities, and configure then refuses it as unoffered.
constexpr TextureFormat kColourFormats[] = {TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb,
                                            TextureFormat::Bgra8Unorm, TextureFormat::Bgra8UnormSrgb,
                                            TextureFormat::Rgba16Float};

// Inverts vk_format by trying the candidates in turn, so the two directions cannot disagree; none
// means the layer has no name for the driver's format.
std::optional<TextureFormat> layer_format(VkFormat format) {
    for (TextureFormat f : kColourFormats)
        if (vk_format(f) == format)
            return f;
    return std::nullopt;
}

// Modes without a counterpart in the layer give none and are left out of the capabilities. A new
// mode has to be added both here and in vk_mode.
std::optional<PresentMode> layer_mode(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return PresentMode::Immediate;
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return PresentMode::Mailbox;
    case VK_PRESENT_MODE_FIFO_KHR:
        return PresentMode::Fifo;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
        return PresentMode::FifoRelaxed;
    default:
        return std::nullopt;
    }
}

VkPresentModeKHR vk_mode(PresentMode mode) {
    switch (mode) {
    case PresentMode::Immediate:
        return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::Mailbox:
        return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::Fifo:
        return VK_PRESENT_MODE_FIFO_KHR;
    case PresentMode::FifoRelaxed:
        return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    }
    // Reached only by a value outside the enumerators above. FIFO is the one mode Vulkan requires
    // every presentable surface to support.
    return VK_PRESENT_MODE_FIFO_KHR;
}

// Read in both directions: vk_alpha looks up the Vulkan bit, and capabilities_of walks the table
// to list what the driver supports. The order here is therefore the order of the reported alpha
// modes, opaque first when it is supported.
constexpr std::pair<CompositeAlphaMode, VkCompositeAlphaFlagBitsKHR> kAlphaModes[] = {
    {CompositeAlphaMode::Opaque, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
    {CompositeAlphaMode::PreMultiplied, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR},
    {CompositeAlphaMode::PostMultiplied, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR},
    {CompositeAlphaMode::Inherit, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR},
};

// A mode without a row in the table falls back to opaque, and configure then tests the opaque bit
// against the driver's mask.
VkCompositeAlphaFlagBitsKHR vk_alpha(CompositeAlphaMode mode) {
    for (auto [layer, vk] : kAlphaModes)
        if (layer == mode)
            return vk;
    return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// Builds the mask bit by bit; configure uses the same result to test support, to check the image
// size and to create the swapchain, so the three agree on the usage.
VkImageUsageFlags vk_usage(TextureUsage usage) {
    VkImageUsageFlags out = 0;
    if (has(usage, TextureUsage::RenderAttachment))
        out |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (has(usage, TextureUsage::CopySrc))
        out |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (has(usage, TextureUsage::CopyDst))
        out |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (has(usage, TextureUsage::TextureBinding))
        out |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (has(usage, TextureUsage::StorageBinding))
        out |= VK_IMAGE_USAGE_STORAGE_BIT;
    return out;
}

class VulkanSurface final : public Surface {
public:
    VulkanSurface(std::shared_ptr<InstanceCore> instance, VkSurfaceKHR surface, std::shared_ptr<void> keep_alive)
        : m_instance(std::move(instance)), m_surface(surface), m_keep_alive(std::move(keep_alive)) {}

    // Vulkan requires a surface's swapchains to be destroyed before the surface. m_keep_alive and
    // m_instance are members, so they are let go after this body, when the surface no longer
    // exists.
    ~VulkanSurface() override {
        release_swapchain();
        vkDestroySurfaceKHR(m_instance->instance, m_surface, nullptr);
    }

    VkSurfaceKHR handle() const { return m_surface; }

    // An empty result stands for a surface this adapter cannot use: the adapter is not a Vulkan
    // one, its queue family cannot present here, or a query failed.
    SurfaceCapabilities capabilities(const Adapter& adapter) const override {
        SurfaceCapabilities out;
        auto* source = dynamic_cast<const PhysicalSource*>(&adapter);
        if (!source)
            return out;
        VkPhysicalDevice physical = source->physical();
        VkBool32 presents = VK_FALSE;
        if (vkGetPhysicalDeviceSurfaceSupportKHR(physical, source->family(), m_surface, &presents) != VK_SUCCESS ||
            !presents)
            return out;
        VkSurfaceCapabilitiesKHR caps{};
        if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, m_surface, &caps) != VK_SUCCESS)
            return out;
        return capabilities_of(physical, caps);
    }

    // Works in two stages. Up to the size check, a refusal returns with the present swapchain, its
    // images and m_config untouched, so the caller can go on presenting. After that the queue is
    // drained and the swapchain replaced, and a failure leaves the surface without one until a
    // later configure succeeds.
    std::expected<void, SurfaceError> configure(const std::shared_ptr<Device>& device,
                                                const SurfaceConfiguration& config) override {
        auto vk = std::dynamic_pointer_cast<VulkanDevice>(device);
        if (!vk)
            return std::unexpected(SurfaceError{SurfaceError::NotVulkanDevice{}});
        if (!vk->core().swapchain)
            return std::unexpected(SurfaceError{SurfaceError::NoSwapchainExtension{}});
        if (config.width == 0 || config.height == 0)
            return std::unexpected(SurfaceError{SurfaceError::ZeroSize{}});
        if (!config.view_formats.empty())
            return std::unexpected(SurfaceError{SurfaceError::ViewFormats{}});
        VkPhysicalDevice physical = vk->core().physical;
        // Starts as false, so a query that fails without writing it is refused like a queue that
        // cannot present.
        VkBool32 presents = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(physical, vk->core().family, m_surface, &presents);
        if (!presents)
            return std::unexpected(SurfaceError{SurfaceError::CannotPresent{}});
        VkSurfaceCapabilitiesKHR caps{};
        if (VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, m_surface, &caps); r != VK_SUCCESS)
            return std::unexpected(SurfaceError{SurfaceError::Capabilities{r}});
        // The same function answers capabilities(), so a format or present mode picked from that
        // list passes the two searches below as long as the surface has not changed since.
        SurfaceCapabilities offered = capabilities_of(physical, caps);
        if (std::find(offered.formats.begin(), offered.formats.end(), config.format) == offered.formats.end())
            return std::unexpected(SurfaceError{SurfaceError::UnofferedFormat{config.format}});
        if (std::find(offered.present_modes.begin(), offered.present_modes.end(), config.present_mode) ==
            offered.present_modes.end())
            return std::unexpected(SurfaceError{SurfaceError::UnofferedPresentMode{config.present_mode}});
        // All the requested bits have to be supported, not just some: asking for attachment and
        // copy destination where the driver has attachment alone leaves a smaller mask after the
        // AND, and the two sides differ. Rendering must be among the requested usages in any case.
        if ((caps.supportedUsageFlags & vk_usage(config.usage)) != vk_usage(config.usage) ||
            !has(config.usage, TextureUsage::RenderAttachment))
            return std::unexpected(SurfaceError{SurfaceError::UnofferedUsage{}});
        if (!(caps.supportedCompositeAlpha & vk_alpha(config.alpha_mode)))
            return std::unexpected(SurfaceError{SurfaceError::UnofferedAlphaMode{}});

        // The window system may fix the size at the window's whatever was asked. A size the device
        // cannot make images of is refused here, while the swapchain in use still presents: the
        // driver's refusal would retire it.
        VkExtent2D extent{std::clamp(config.width, caps.minImageExtent.width, caps.maxImageExtent.width),
                          std::clamp(config.height, caps.minImageExtent.height, caps.maxImageExtent.height)};
        if (auto refused = check_image_size(physical, config, extent))
            return std::unexpected(SurfaceError{*refused});

        // A swapchain belongs to the device that made it. It has to be destroyed there, and cannot
        // serve as oldSwapchain for another device.
        if (m_device && m_device != vk)
            release_swapchain();
        // The old images and semaphores are given up below, so the queue must have finished with
        // them first. On a first configuration, or after the release above, there is nothing to
        // wait for.
        give_back_images(vk);

        // Carries just the two image counts to swapchain_image_count; the other fields stay at
        // their defaults.
        SurfaceCapabilities counts;
        counts.min_image_count = caps.minImageCount;
        counts.max_image_count = caps.maxImageCount;
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = m_surface;
        info.minImageCount = swapchain_image_count(counts, config.desired_maximum_frame_latency);
        info.imageFormat = vk_format(config.format);
        // Fixed, because capabilities_of keeps only the formats the driver pairs with this colour
        // space.
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = extent;
        info.imageArrayLayers = 1;
        info.imageUsage = vk_usage(config.usage);
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        // Passing the current transform back asks the presentation engine for no further rotation
        // or mirroring.
        info.preTransform = caps.currentTransform;
        info.compositeAlpha = vk_alpha(config.alpha_mode);
        info.presentMode = vk_mode(config.present_mode);
        // Lets the driver skip pixels that other windows cover, so the contents of those pixels
        // cannot be relied on.
        info.clipped = VK_TRUE;
        // Null on a first configuration. Otherwise the old handle must stay alive until the create
        // call has returned, which is why destroy_swapchain comes after it.
        info.oldSwapchain = m_swapchain;
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        VkDevice handle = vk->core().device;
        VkResult result = vkCreateSwapchainKHR(handle, &info, nullptr, &swapchain);
        // Runs before m_device is assigned: on a first configuration m_device is still null and
        // the call returns at once, otherwise it is the same device as vk.
        destroy_swapchain();
        m_device = vk;
        if (result != VK_SUCCESS) {
            // The old swapchain was retired by the attempt all the same.
            m_config.reset();
            return std::unexpected(SurfaceError{SurfaceError::CreateSwapchain{result}});
        }
        // Keeps the size as it was asked for, while the textures below get the clamped extent.
        // With a window fixed at 800 x 600 and a request for 1280 x 720, the configuration says
        // 1280 x 720 and the images are 800 x 600.
        m_config = config;
        m_swapchain = swapchain;
        // The first call asks for the count, since the driver may make more images than
        // minImageCount.
        std::uint32_t count = 0;
        vkGetSwapchainImagesKHR(handle, m_swapchain, &count, nullptr);
        std::vector<VkImage> images(count);
        vkGetSwapchainImagesKHR(handle, m_swapchain, &count, images.data());
        TextureDesc desc;
        desc.label = "quarn-surface-texture";
        desc.width = extent.width;
        desc.height = extent.height;
        desc.format = config.format;
        desc.usage = config.usage;
        // m_images and m_rendered grow together, so the index the driver returns from an
        // acquisition selects the image and its semaphore alike.
        for (VkImage image : images) {
            m_images.push_back(std::make_shared<VkTextureObject>(m_device->core_ptr(), desc, image));
            m_rendered.push_back(m_device->take_semaphore());
        }
        return {};
    }

    const std::optional<SurfaceConfiguration>& configuration() const override { return m_config; }

    // Hands out one image at a time: a successful or suboptimal result must be followed by
    // present, or by a new configure, before the next call. The other results leave nothing held
    // and can be tried again.
    AcquiredTexture acquire(std::chrono::nanoseconds timeout) override {
        // Refuses a surface that was never configured, and a second acquisition while an image is
        // still held.
        if (!m_device || m_acquired)
            return {AcquireStatus::Validation, nullptr};
        // A failed submission or presentation shows here, at the next frame, as the driver's refusal.
        if (m_device->queue_failure())
            return {AcquireStatus::Validation, nullptr};
        // A configuration the driver refused is retried as an outdated swapchain would be.
        if (m_swapchain == VK_NULL_HANDLE)
            return {AcquireStatus::Outdated, nullptr};
        // Taken before the outcome is known because the driver needs it in the call; it goes back
        // to the device below when no image comes.
        VkSemaphore semaphore = m_device->take_semaphore();
        std::uint32_t index = 0;
        // Acquisitions follow the presentations handed over: the swapchain takes one call at a
        // time, and a presentation is what gives an image back. On a driver that renders inside its
        // presentation (lavapipe's), this is where the frame waits for the previous one; as when
        // presenting blocked the caller, that wait does not count against the timeout.
        m_device->wait_queue(m_last_present);
        // A negative timeout becomes 0, which polls; cast directly to unsigned, -1 would turn into
        // the largest value, which Vulkan takes as waiting without limit.
        const auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
        VkResult result;
        {
            // Covers the driver's call alone. Waiting for the last presentation inside this scope
            // could deadlock, because that presentation takes the same lock on the submission
            // thread.
            std::lock_guard held(*m_swapchain_lock);
            result = vkAcquireNextImageKHR(m_device->core().device, m_swapchain, wait, semaphore, VK_NULL_HANDLE, &index);
        }
        switch (result) {
        // A suboptimal image is acquired all the same: its semaphore will be signalled and it has
        // to be presented, so it shares the path of success and differs only in the status.
        case VK_SUCCESS:
        case VK_SUBOPTIMAL_KHR:
            // Hands the semaphore to the device, whose next submission waits on it; from here on
            // it must not be returned by this function.
            m_device->surface_acquired(semaphore, m_images[index]);
            m_acquired = index;
            return {result == VK_SUCCESS ? AcquireStatus::Success : AcquireStatus::Suboptimal, m_images[index]};
        default:
            break;
        }
        // No image was acquired, so the driver will not signal the semaphore and it can be used
        // again.
        m_device->return_semaphore(semaphore);
        switch (result) {
        // The driver answers VK_NOT_READY when the timeout was 0 and VK_TIMEOUT when a longer one
        // ran out; both mean that no image was free in time.
        case VK_TIMEOUT:
        case VK_NOT_READY:
            return {AcquireStatus::Timeout, nullptr};
        case VK_ERROR_OUT_OF_DATE_KHR:
            return {AcquireStatus::Outdated, nullptr};
        case VK_ERROR_SURFACE_LOST_KHR:
            return {AcquireStatus::Lost, nullptr};
        default:
            return {AcquireStatus::Validation, nullptr};
        }
    }

    // Queues the presentation and returns without waiting for it. The ticket kept in
    // m_last_present is what the next acquisition waits for.
    void present() override {
        QUARN_EXPECT(m_acquired.has_value(), "a surface presents the image it acquired");
        // Copied out before the reset, which ends the hold on the image and lets acquire be called
        // again.
        std::uint32_t index = *m_acquired;
        m_acquired.reset();
        // Suboptimal and outdated swapchains show at the next acquisition, which the caller handles.
        m_last_present = m_device->present(m_swapchain, index, *m_images[index], m_rendered[index], m_swapchain_lock);
    }

private:
    // Asks the driver for formats and present modes and translates them, leaving out what the
    // layer cannot name. The caller passes in caps so that configure tests and sizes its swapchain
    // from the same snapshot.
    SurfaceCapabilities capabilities_of(VkPhysicalDevice physical, const VkSurfaceCapabilitiesKHR& caps) const {
        SurfaceCapabilities out;
        std::uint32_t count = 0;
        vkGetPhysicalDeviceSurfaceFormatsKHR(physical, m_surface, &count, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(count);
        vkGetPhysicalDeviceSurfaceFormatsKHR(physical, m_surface, &count, formats.data());
        // The second call may write fewer entries than the first announced; trimming keeps
        // zero-filled leftovers from being read as formats.
        formats.resize(count);
        for (const auto& f : formats) {
            auto format = layer_format(f.format);
            // Drivers list a format once per colour space. A format offered with the sRGB space
            // and a wide-gamut one is taken from the first pair alone, and the search keeps a
            // repeated pair from adding it twice.
            if (format && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
                std::find(out.formats.begin(), out.formats.end(), *format) == out.formats.end())
                out.formats.push_back(*format);
        }
        // Reused for the modes, which follow the same pattern of asking for the count, fetching
        // and trimming.
        count = 0;
        vkGetPhysicalDeviceSurfacePresentModesKHR(physical, m_surface, &count, nullptr);
        std::vector<VkPresentModeKHR> modes(count);
        vkGetPhysicalDeviceSurfacePresentModesKHR(physical, m_surface, &count, modes.data());
        modes.resize(count);
        for (VkPresentModeKHR m : modes)
            if (auto mode = layer_mode(m))
                out.present_modes.push_back(*mode);
        for (auto [layer, vk] : kAlphaModes)
            if (caps.supportedCompositeAlpha & vk)
                out.alpha_modes.push_back(layer);
        // Needs no test, as Vulkan requires every surface to support colour attachment usage.
        out.usages = TextureUsage::RenderAttachment;
        if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)
            out.usages = out.usages | TextureUsage::CopySrc;
        if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)
            out.usages = out.usages | TextureUsage::CopyDst;
        if (caps.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT)
            out.usages = out.usages | TextureUsage::TextureBinding;
        out.min_image_count = caps.minImageCount;
        // Passed on as the driver gives it: Vulkan uses 0 here for no upper limit, so code that
        // clamps with this value has to treat 0 apart.
        out.max_image_count = caps.maxImageCount;
        return out;
    }

    // The swapchain's images of `extent` in the configuration's format and usage, refused when the
    // device cannot make them.
    static std::optional<SurfaceError::TooLarge> check_image_size(VkPhysicalDevice physical,
                                                                  const SurfaceConfiguration& config,
                                                                  VkExtent2D extent) {
        // Asks about the same type, tiling and usage the swapchain's images will have, since the
        // limits depend on all of them.
        VkImageFormatProperties props{};
        if (vkGetPhysicalDeviceImageFormatProperties(physical, vk_format(config.format), VK_IMAGE_TYPE_2D,
                                                     VK_IMAGE_TILING_OPTIMAL, vk_usage(config.usage), 0,
                                                     &props) != VK_SUCCESS)
            return std::nullopt;  // the driver's own refusal shows when the swapchain is made
        // Widening the width first makes the whole product 64 bits wide: 32768 x 32768 texels of 4
        // bytes are 4294967296 bytes, which would wrap to 0 in 32 bits.
        const std::uint64_t bytes = std::uint64_t{extent.width} * extent.height * texel_size(config.format);
        if (extent.width <= props.maxExtent.width && extent.height <= props.maxExtent.height &&
            bytes <= props.maxResourceSize)
            return std::nullopt;
        // Reached when a side or the byte total passes its limit; the result carries the sides
        // alone, so for a byte total both may lie within the maximum.
        return SurfaceError::TooLarge{extent.width, extent.height, props.maxExtent.width, props.maxExtent.height};
    }

    // Gives up a held image and waits until nothing uses the swapchain's images or semaphores.
    void give_back_images(const std::shared_ptr<VulkanDevice>& device) {
        // The held image's semaphore may still have no submission waiting on it. Flushing submits
        // that wait, so that the idle wait below covers it too.
        if (m_acquired) {
            device->flush_surface_waits();
            m_acquired.reset();
        }
        if (m_swapchain != VK_NULL_HANDLE || !m_images.empty())
            device->wait_idle();
    }

    // Expects a drained queue, so give_back_images comes first on both paths that lead here. It
    // keeps m_device, which release_swapchain drops afterwards.
    void destroy_swapchain() {
        if (!m_device)
            return;
        // The semaphores go back to the device that lent them, where they may be taken again, so
        // no presentation may still be waiting on one.
        for (VkSemaphore semaphore : m_rendered)
            m_device->return_semaphore(semaphore);
        m_rendered.clear();
        m_images.clear();
        m_last_present = 0;  // tickets count per device
        if (m_swapchain != VK_NULL_HANDLE)
            vkDestroySwapchainKHR(m_device->core().device, m_swapchain, nullptr);
        // Null is what acquire reports as outdated and what the next configure passes as
        // oldSwapchain.
        m_swapchain = VK_NULL_HANDLE;
    }

    // The order matters: the queue is drained, then the swapchain and semaphores go back through
    // m_device, and the reference to the device is dropped last. Without a device there is nothing
    // to release.
    void release_swapchain() {
        if (!m_device)
            return;
        give_back_images(m_device);
        destroy_swapchain();
        m_device.reset();
    }

    std::shared_ptr<InstanceCore> m_instance;
    // Owned by this object and destroyed in its destructor.
    VkSurfaceKHR m_surface;
    std::shared_ptr<void> m_keep_alive;
    // The device of the last configuration that reached swapchain creation; it stays set when that
    // creation failed, and null means none has got that far.
    std::shared_ptr<VulkanDevice> m_device;
    // Empty before the first successful configure and again after a failed creation.
    std::optional<SurfaceConfiguration> m_config;
    VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<VkTextureObject>> m_images;
    // Per image: signalled when the work before its present is done. Each is waited on by the
    // image's present, which is over by the time the image is acquired again.
    std::vector<VkSemaphore> m_rendered;
    // Index of the image handed out and not yet presented; it is set by acquire and cleared by
    // present or by give_back_images.
    std::optional<std::uint32_t> m_acquired;
    // Held around the calls on the swapchain, the acquisition here and the presentation on the
    // submission thread, which the ordering above already keeps apart.
    std::shared_ptr<std::mutex> m_swapchain_lock = std::make_shared<std::mutex>();
    // With 0 the wait in acquire passes at once, as before the first presentation.
    QueueTicket m_last_present = 0;
};

} // namespace

// The surface takes over the handle and destroys it, so the caller must not do so; keep_alive is
// held until after that.
std::shared_ptr<Surface> make_surface(std::shared_ptr<InstanceCore> instance, VkSurfaceKHR surface,
                                      std::shared_ptr<void> keep_alive) {
    return std::make_shared<VulkanSurface>(std::move(instance), surface, std::move(keep_alive));
}

// Gives a null handle for a surface of another implementation.
VkSurfaceKHR surface_handle(const Surface& surface) {
    auto* vk = dynamic_cast<const VulkanSurface*>(&surface);
    return vk ? vk->handle() : VK_NULL_HANDLE;
}

} // namespace quarn_gpu::vulkan

namespace quarn_gpu {

// std::visit needs an overload for each alternative of value, so an error kind added without a
// text here does not compile.
std::string SurfaceError::message() const {
    struct Text {
        std::string operator()(const NotVulkanDevice&) const {
            return "a Vulkan surface is configured with a Vulkan device";
        }
        std::string operator()(const NoSwapchainExtension&) const { return "the device has no swapchain extension"; }
        std::string operator()(const ZeroSize&) const { return "a surface is configured with a non-zero size"; }
        std::string operator()(const ViewFormats&) const { return "extra view formats are not supported"; }
        std::string operator()(const CannotPresent&) const {
            return "the device's queue cannot present to the surface";
        }
        std::string operator()(const Capabilities& e) const {
            return "vkGetPhysicalDeviceSurfaceCapabilitiesKHR: " + vulkan::result_text(static_cast<VkResult>(e.result));
        }
        std::string operator()(const UnofferedFormat& e) const {
            return fmt::format("the surface does not offer the format {}", name(e.format));
        }
        std::string operator()(const UnofferedPresentMode& e) const {
            return fmt::format("the surface does not offer the present mode {}", name(e.mode));
        }
        std::string operator()(const UnofferedUsage&) const { return "the surface does not offer the texture usage"; }
        std::string operator()(const UnofferedAlphaMode&) const { return "the surface does not offer the alpha mode"; }
        std::string operator()(const TooLarge& e) const {
            return fmt::format("images of {} x {} pass what the device can make (at most {} x {})", e.width, e.height,
                               e.max_width, e.max_height);
        }
        std::string operator()(const CreateSwapchain& e) const {
            return "vkCreateSwapchainKHR: " + vulkan::result_text(static_cast<VkResult>(e.result));
        }
    };
    return std::visit(Text{}, value);
}

} // namespace quarn_gpu
