#pragma once
// Shared internals of the Vulkan back end.

#include <atomic>
#include <cstdint>
#include <memory>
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
    bool depth_bias_clamp = false;
    bool anisotropy = false;

    ~DeviceCore();
    void name(VkObjectType type, std::uint64_t handle, std::string_view label) const;
    /// A memory type among `bits` with all `required` properties, preferring `preferred` too.
    std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) const;
};

/// Creates the device behind an adapter. Errors: an unmet feature or the driver's refusal.
std::expected<std::shared_ptr<Device>, DeviceRequestError>
create_device(std::shared_ptr<InstanceCore> instance, VkPhysicalDevice physical, std::uint32_t family,
              const AdapterInfo& info, const Limits& limits, std::string_view label, Features features,
              float timestamp_period, std::uint32_t timestamp_bits);

} // namespace quarn_gpu::vulkan
