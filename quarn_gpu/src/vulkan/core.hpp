#pragma once
// Shared internals of the Vulkan back end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vulkan/vulkan.h>

#include <quarn_gpu/device.hpp>
#include <quarn_gpu/vulkan.hpp>

namespace quarn_gpu::vulkan {

std::string result_text(VkResult result);

/// The instance and its validation message counters; outlives every device made from it.
struct InstanceCore {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool debug_utils = false;
    /// Whether VK_KHR_surface is enabled, so that surfaces can be made.
    bool surfaces = false;
    std::atomic<std::uint64_t> validation_errors{0};
    std::atomic<std::uint64_t> validation_warnings{0};
    ~InstanceCore();
};

/// The logical device; every object holds it, so it is destroyed after the last of them.
struct DeviceCore {
    std::shared_ptr<InstanceCore> instance;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;
    /// The largest single allocation the device allows (maxMemoryAllocationSize).
    std::uint64_t max_allocation = UINT64_MAX;
    /// The thread the driver runs the queue on where it started one of its own for the device.
    std::optional<std::int64_t> driver_queue_thread;
    bool swapchain = false;
    bool depth_bias_clamp = false;
    bool anisotropy = false;

    ~DeviceCore();
    void name(VkObjectType type, std::uint64_t handle, std::string_view label) const;
    /// A memory type among `bits` with all `required` properties, preferring `preferred` too; none
    /// when no type has them.
    std::optional<std::uint32_t> find_memory_type(std::uint32_t bits, VkMemoryPropertyFlags required,
                                                  VkMemoryPropertyFlags preferred) const;
    /// find_memory_type where the device must offer one.
    std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) const;
};

/// The physical device and queue family behind a Vulkan adapter.
class PhysicalSource {
public:
    virtual ~PhysicalSource() = default;
    virtual VkPhysicalDevice physical() const = 0;
    virtual std::uint32_t family() const = 0;
};

/// A surface over a platform surface handle the instance now owns.
std::shared_ptr<Surface> make_surface(std::shared_ptr<InstanceCore> instance, VkSurfaceKHR surface,
                                      std::shared_ptr<void> keep_alive);
/// The platform handle of a surface of this back end (null for any other surface).
VkSurfaceKHR surface_handle(const Surface& surface);

/// Creates the device behind an adapter. Errors: an unmet feature or the driver's refusal.
std::expected<std::shared_ptr<Device>, DeviceRequestError>
create_device(std::shared_ptr<InstanceCore> instance, VkPhysicalDevice physical, std::uint32_t family,
              const AdapterInfo& info, const Limits& limits, std::string_view label, Features features,
              float timestamp_period, std::uint32_t timestamp_bits);

} // namespace quarn_gpu::vulkan
