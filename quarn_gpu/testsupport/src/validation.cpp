/*
 * Switches on the Khronos validation layer with synchronization checks through environment
 * variables, so it must run before the Vulkan instance is created.
 */
#include <quarn_gpu/testsupport/validation.hpp>

#include <cstdlib>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

namespace quarn_gpu::testsupport {

bool request_validation_layers() {
    // The static initializer runs once, even under concurrent callers; later calls return the
    // first answer.
    static const bool loaded = [] {
        constexpr std::string_view kLayer = "VK_LAYER_KHRONOS_validation";
        std::uint32_t count = 0;
        if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS)
            return false;
        std::vector<VkLayerProperties> layers(count);
        vkEnumerateInstanceLayerProperties(&count, layers.data());
        bool present = false;
        for (const auto& layer : layers)
            present = present || kLayer == layer.layerName;
        if (!present)
            return false;
        ::setenv("VK_INSTANCE_LAYERS", kLayer.data(), 0);
        ::setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
        // True means the layer was found: setenv with overwrite 0 keeps values already set, so a
        // preset VK_INSTANCE_LAYERS wins.
        return true;
    }();
    return loaded;
}

} // namespace quarn_gpu::testsupport
