/*
 * Finds the Vulkan devices a program can use and turns each into an adapter from which a logical
 * device can be requested. Control runs from create_vulkan_instance, which builds the shared
 * InstanceCore, to VulkanInstance, which enumerates adapters or makes surfaces, and on to
 * VulkanAdapter, which checks a request against what it offers before create_device is called. The
 * instance, its adapters and its surfaces are all given the same core, whose destructor ends the
 * messenger and the Vulkan instance. Failures come back as typed errors whose message methods
 * build the text.
 */
#include "core.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_gpu {

namespace vulkan {

// Codes without a case keep their number, so VK_ERROR_SURFACE_LOST_KHR reads "VkResult
// -1000000000". The text ends up in the messages of InstanceError and DeviceRequestError.
std::string result_text(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_NOT_READY:
        return "VK_NOT_READY";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    default:
        return fmt::format("VkResult {}", static_cast<int>(result));
    }
}

// The messenger is a child of the instance, so it must be destroyed first. Either handle may be
// null here, because creation can fail or go without a messenger.
InstanceCore::~InstanceCore() {
    if (messenger != VK_NULL_HANDLE) {
        // Debug utils is an extension, so its functions are looked up through the instance at run
        // time instead of being linked.
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy)
            destroy(instance, messenger, nullptr);
    }
    // create_vulkan_instance puts the handle back to null when vkCreateInstance fails, which keeps
    // this call away from an instance that was never made.
    if (instance != VK_NULL_HANDLE)
        vkDestroyInstance(instance, nullptr);
}

namespace {

// The layers call this on whichever thread made the Vulkan call, possibly on several at once, so
// it touches the core only through atomic counters. The user pointer is the InstanceCore set as
// pUserData, which outlives the messenger because its own destructor ends it.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT type,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // A missing message becomes an empty string, since passing null to %s is undefined.
    const char* text = data && data->pMessage ? data->pMessage : "";
    auto& core = *static_cast<InstanceCore*>(user);
    // General messages are the loader's notes (a driver file it could not read, the layers the
    // environment added): never counted or shown as the layers' findings.
    if (!(type & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT)))
        return VK_FALSE;
    // Errors are tested before warnings, so a message adds to one counter at most.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        // Relaxed order is enough because the counter publishes no other data; the increment
        // itself just has to be atomic.
        core.validation_errors.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "quarn-gpu: validation error: %s\n", text);
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        core.validation_warnings.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "quarn-gpu: validation warning: %s\n", text);
    }
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make the layer
    // abort it.
    return VK_FALSE;
}

/// Whether the environment asks the loader for the Khronos validation layer, the only case in
/// which the instance listens for messages: without it the set-up prints nothing itself.
bool validation_layers_requested() {
    // Both variables can hold lists or patterns, so a substring search is used: "*validation*" in
    // VK_LOADER_LAYERS_ENABLE counts as a request. An unset variable counts as none.
    const auto names = [](const char* variable, std::string_view layer) {
        const char* value = std::getenv(variable);
        return value != nullptr && std::string_view(value).find(layer) != std::string_view::npos;
    };
    return names("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation") || names("VK_LOADER_LAYERS_ENABLE", "validation");
}

// The result also decides preference: most_capable sorts by the numeric value of DeviceType, so
// reordering that enum changes which adapter is picked. Types without a case become Other.
DeviceType device_type(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return DeviceType::Cpu;
    default:
        return DeviceType::Other;
    }
}

// Reported for limits that are given no Vulkan figure here. unmet_limit rejects a maximum only
// when the request is larger, so no 32-bit request can fail against this value.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// Translates Vulkan's device limits into the API's own names, which unmet_limit later compares
// with a request. The largest buffer size arrives separately because VkPhysicalDeviceLimits has no
// such field. Shader variables are counted in vec4 slots: with 128 output and 128 input
// components, 128 / 4 - 1 leaves 31.
Limits limits_of(const VkPhysicalDeviceLimits& l, std::uint64_t max_buffer_size) {
    Limits out;
    out.max_texture_dimension_1d = l.maxImageDimension1D;
    out.max_texture_dimension_2d = l.maxImageDimension2D;
    out.max_texture_dimension_3d = l.maxImageDimension3D;
    out.max_texture_array_layers = l.maxImageArrayLayers;
    out.max_bind_groups = l.maxBoundDescriptorSets;
    // The API has one combined limit where Vulkan has two, so they are added: 8 descriptor sets
    // and 32 vertex bindings give 40.
    out.max_bind_groups_plus_vertex_buffers = l.maxBoundDescriptorSets + l.maxVertexInputBindings;
    out.max_bindings_per_bind_group = kUnbounded;
    out.max_dynamic_uniform_buffers_per_pipeline_layout = l.maxDescriptorSetUniformBuffersDynamic;
    out.max_dynamic_storage_buffers_per_pipeline_layout = l.maxDescriptorSetStorageBuffersDynamic;
    out.max_sampled_textures_per_shader_stage = l.maxPerStageDescriptorSampledImages;
    out.max_samplers_per_shader_stage = l.maxPerStageDescriptorSamplers;
    out.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
    out.max_storage_textures_per_shader_stage = l.maxPerStageDescriptorStorageImages;
    out.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
    // Zero makes unmet_limit turn down a request for one or more binding array elements.
    out.max_binding_array_elements_per_shader_stage = 0;
    out.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
    out.max_storage_buffer_binding_size = l.maxStorageBufferRange;
    out.max_texel_buffer_elements = l.maxTexelBufferElements;
    out.max_vertex_buffers = l.maxVertexInputBindings;
    out.max_buffer_size = max_buffer_size;
    out.max_vertex_attributes = l.maxVertexInputAttributes;
    out.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
    // One vec4 slot is the position output.
    out.max_inter_stage_shader_variables =
        std::min(l.maxVertexOutputComponents, l.maxFragmentInputComponents) / 4 - 1;
    // Vulkan holds the alignments as 64-bit sizes, hence the casts. They are lower bounds, so a
    // smaller number is the more capable one and unmet_limit compares them the other way round.
    out.min_uniform_buffer_offset_alignment = static_cast<std::uint32_t>(l.minUniformBufferOffsetAlignment);
    out.min_storage_buffer_offset_alignment = static_cast<std::uint32_t>(l.minStorageBufferOffsetAlignment);
    out.max_color_attachments = l.maxColorAttachments;
    out.max_color_attachment_bytes_per_sample = kUnbounded;
    out.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
    out.max_compute_invocations_per_workgroup = l.maxComputeWorkGroupInvocations;
    out.max_compute_workgroup_size_x = l.maxComputeWorkGroupSize[0];
    out.max_compute_workgroup_size_y = l.maxComputeWorkGroupSize[1];
    out.max_compute_workgroup_size_z = l.maxComputeWorkGroupSize[2];
    // One number has to hold for all three axes, so the smallest is taken: counts of 65535, 65535
    // and 1024 give 1024.
    out.max_compute_workgroups_per_dimension =
        std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1], l.maxComputeWorkGroupCount[2]});
    out.max_immediate_size = l.maxPushConstantsSize;
    out.max_non_sampler_bindings = kUnbounded;
    out.max_buffers_per_shader_stage = kUnbounded;
    out.max_extension_limits = 0;
    return out;
}

// Pairs a physical device with the queue family chosen for it and keeps the facts read at
// enumeration. A VkPhysicalDevice belongs to its instance and is never destroyed by itself, so
// holding the shared core is what keeps the handle valid.
class VulkanAdapter final : public Adapter, public PhysicalSource {
public:
    VulkanAdapter(std::shared_ptr<InstanceCore> instance, VkPhysicalDevice physical, std::uint32_t family,
                  AdapterInfo info, Limits limits, Features features, float period, std::uint32_t bits)
        : m_instance(std::move(instance)), m_physical(physical), m_family(family), m_info(std::move(info)),
          m_limits(limits), m_features(features), m_period(period), m_bits(bits) {}

    const AdapterInfo& info() const override { return m_info; }
    Features features() const override { return m_features; }
    const Limits& limits() const override { return m_limits; }
    VkPhysicalDevice physical() const override { return m_physical; }
    std::uint32_t family() const override { return m_family; }

    std::expected<std::shared_ptr<Device>, DeviceRequestError>
    request_device(std::string_view label, Features features, const Limits& limits) override {
        // Requests are checked before any Vulkan device is made, features first and then limits,
        // and the first mismatch is the one reported.
        if (has(features, Features::TimestampQuery) && !has(m_features, Features::TimestampQuery))
            return std::unexpected(DeviceRequestError{DeviceRequestError::NoTimestamps{}});
        if (has(features, Features::TimestampQueryInsideEncoders) &&
            !has(m_features, Features::TimestampQueryInsideEncoders))
            return std::unexpected(DeviceRequestError{DeviceRequestError::NoTimestampsInsideEncoders{}});
        // Both sides are compared in full, and the error carries the name, the requested value and
        // the offered value of the first limit that fails.
        if (auto unmet = unmet_limit(limits, m_limits))
            return std::unexpected(DeviceRequestError{DeviceRequestError::Limit{*unmet}});
        // The device is created with the requested features and limits, not with everything the
        // adapter offers, while the timestamp period and bits come from the adapter.
        return create_device(m_instance, m_physical, m_family, m_info, limits, label, features, m_period, m_bits);
    }

private:
    std::shared_ptr<InstanceCore> m_instance;
    VkPhysicalDevice m_physical;
    std::uint32_t m_family;
    AdapterInfo m_info;
    Limits m_limits;
    Features m_features;
    // Nanoseconds per timestamp tick, as Vulkan's timestampPeriod gives it.
    float m_period;
    // How many low bits of a timestamp are meaningful on the chosen queue family; 0 means it
    // cannot write timestamps.
    std::uint32_t m_bits;
};

// Owns nothing but a share of the core, so adapters and surfaces obtained here stay usable after
// this object is gone.
class VulkanInstance final : public Instance {
public:
    explicit VulkanInstance(std::shared_ptr<InstanceCore> core) : m_core(std::move(core)) {}

    std::vector<std::shared_ptr<Adapter>> enumerate_adapters() override { return enumerate(VK_NULL_HANDLE); }

    std::vector<std::shared_ptr<Adapter>> enumerate_adapters(const Surface& compatible) override {
        // A null handle must stop here: enumerate reads null as "no surface" and would skip the
        // presentation test, returning adapters that may be unable to present.
        VkSurfaceKHR surface = surface_handle(compatible);
        if (surface == VK_NULL_HANDLE)
            return {};
        return enumerate(surface);
    }

    // The target's own callback makes the surface, which keeps window system code out of this
    // class.
    std::expected<std::shared_ptr<Surface>, SurfaceCreateError> create_surface(SurfaceTarget target) override {
        // The flag is set when the instance was created with VK_KHR_surface requested; without
        // that extension no surface call may be made.
        if (!m_core->surfaces)
            return std::unexpected(SurfaceCreateError{SurfaceCreateError::NoSurfaceExtensions{}});
        QUARN_EXPECT(static_cast<bool>(target.make), "a surface target can make its surface");
        // The instance goes out as a plain pointer and the surface comes back as a plain value, so
        // the callback's interface needs no Vulkan types. The cast further down restores the
        // handle.
        auto made = target.make(static_cast<void*>(m_core->instance));
        if (!made)
            return std::unexpected(SurfaceCreateError{SurfaceCreateError::WindowSystem{std::move(made.error())}});
        // The target's keep_alive moves along with the handle, so whatever the surface depends on
        // is passed to its new owner.
        return make_surface(m_core, reinterpret_cast<VkSurfaceKHR>(*made), std::move(target.keep_alive));
    }

private:
    // Adapters with a graphics and compute queue family; with a surface, one that can also present to it.
    std::vector<std::shared_ptr<Adapter>> enumerate(VkSurfaceKHR surface) {
        // The usual two-call pattern: the first call asks for the count and the second fills the
        // array. The second may write fewer entries than announced, so the vector is cut to the
        // count it reports.
        std::uint32_t count = 0;
        vkEnumeratePhysicalDevices(m_core->instance, &count, nullptr);
        std::vector<VkPhysicalDevice> physicals(count);
        vkEnumeratePhysicalDevices(m_core->instance, &count, physicals.data());
        physicals.resize(count);
        std::vector<std::shared_ptr<Adapter>> adapters;
        for (VkPhysicalDevice physical : physicals) {
            // The structures are chained from the last to the first, each pointing at the one
            // declared before it, so a single query fills the general, driver and maintenance4
            // properties.
            VkPhysicalDeviceMaintenance4Properties maintenance4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
            VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, &maintenance4};
            VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
            vkGetPhysicalDeviceProperties2(physical, &properties);
            const auto& p = properties.properties;
            // A device can support a lower version than the instance, so each is tested; a Vulkan
            // 1.2 device is left out of the list.
            if (p.apiVersion < VK_API_VERSION_1_3)
                continue;
            std::uint32_t families = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
            std::vector<VkQueueFamilyProperties> family_properties(families);
            vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, family_properties.data());
            // The first suitable family wins and ends the loop. If family 0 has transfer alone and
            // family 1 has graphics and compute, 1 is chosen; if a surface is given and family 1
            // cannot present to it, the search goes on to family 2.
            std::optional<std::uint32_t> family;
            for (std::uint32_t i = 0; i < families && !family; ++i) {
                auto flags = family_properties[i].queueFlags;
                if (!(flags & VK_QUEUE_GRAPHICS_BIT) || !(flags & VK_QUEUE_COMPUTE_BIT))
                    continue;
                // Presentation support belongs to a queue family and a surface together, so it is
                // asked inside the loop. A failed query counts as no support.
                if (surface != VK_NULL_HANDLE) {
                    VkBool32 presents = VK_FALSE;
                    if (vkGetPhysicalDeviceSurfaceSupportKHR(physical, i, surface, &presents) != VK_SUCCESS || !presents)
                        continue;
                }
                family = i;
            }
            // Without a family there is no queue to create a device with, so the device is passed
            // over.
            if (!family)
                continue;
            AdapterInfo info;
            info.name = p.deviceName;
            info.vendor = p.vendorID;
            info.device = p.deviceID;
            info.device_type = device_type(p.deviceType);
            info.driver = driver.driverName;
            info.driver_info = driver.driverInfo;
            info.backend = Backend::Vulkan;
            // The timestamp features need a non-zero bit count, a positive period and
            // timestampComputeAndGraphics together; otherwise the adapter reports no features, and
            // request_device refuses a request for timestamps.
            std::uint32_t bits = family_properties[*family].timestampValidBits;
            float period = p.limits.timestampPeriod;
            Features features = Features::None;
            // Vulkan writes timestamps anywhere in a command buffer once the queue keeps them.
            if (bits > 0 && period > 0 && p.limits.timestampComputeAndGraphics)
                features = features | Features::TimestampQuery | Features::TimestampQueryInsideEncoders;
            adapters.push_back(std::make_shared<VulkanAdapter>(m_core, physical, *family, std::move(info),
                                                               limits_of(p.limits, maintenance4.maxBufferSize),
                                                               features, period, bits));
        }
        return adapters;
    }

    std::shared_ptr<InstanceCore> m_core;
};

} // namespace

} // namespace vulkan

namespace {

// Lower DeviceType values come first, and the stable sort keeps the driver's order among equals,
// so of two adapters of the same type the one listed first is taken. An empty list gives null.
std::shared_ptr<Adapter> most_capable(std::vector<std::shared_ptr<Adapter>> adapters) {
    std::stable_sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) {
        return static_cast<int>(a->info().device_type) < static_cast<int>(b->info().device_type);
    });
    return adapters.empty() ? nullptr : adapters.front();
}

} // namespace

// Null when no adapter qualifies, so callers have to test the result.
std::shared_ptr<Adapter> Instance::request_adapter() { return most_capable(enumerate_adapters()); }

std::shared_ptr<Adapter> Instance::request_adapter(const Surface& compatible) {
    return most_capable(enumerate_adapters(compatible));
}

// Tells two failures apart by enumerating a second time without the surface. If two adapters are
// usable but neither can present, the error is NoneCanPresent with 2; if the second list is empty
// too, it is NoneUsable.
std::expected<std::shared_ptr<Adapter>, AdapterError> Instance::adapter_for(const Surface& compatible) {
    if (auto adapter = request_adapter(compatible))
        return adapter;
    const std::size_t usable = enumerate_adapters().size();
    if (usable == 0)
        return std::unexpected(AdapterError{AdapterError::NoneUsable{}});
    return std::unexpected(AdapterError{AdapterError::NoneCanPresent{usable}});
}

// The alternative that carries a count is tested first; the other needs no data and gets the fixed
// text.
std::string AdapterError::message() const {
    if (const auto* none = std::get_if<NoneCanPresent>(&value))
        return fmt::format("none of the {} Vulkan adapters can present to the window surface", none->adapters);
    return "no Vulkan 1.3 adapter with a graphics and compute queue";
}

std::string SurfaceCreateError::message() const {
    if (const auto* refused = std::get_if<WindowSystem>(&value))
        return refused->error.reason;
    return "the instance was made without the window system's surface extensions";
}

// The driver's code is stored as a plain integer, so it is cast back to VkResult to get its name.
std::string InstanceError::message() const {
    if (const auto* missing = std::get_if<MissingExtension>(&value))
        return "the Vulkan instance lacks the extension " + missing->name;
    return "vkCreateInstance: " + vulkan::result_text(static_cast<VkResult>(std::get<Driver>(value).result));
}

std::expected<std::shared_ptr<Instance>, InstanceError> create_vulkan_instance() { return create_vulkan_instance({}); }

// Collects the extensions, creates the instance and, if validation was asked for, attaches the
// messenger. An early return drops the core, whose destructor cleans up whatever was made by then.
std::expected<std::shared_ptr<Instance>, InstanceError> create_vulkan_instance(const InstanceDesc& desc) {
    auto core = std::make_shared<vulkan::InstanceCore>();
    std::uint32_t count = 0;
    // A null layer name asks for the extensions of the Vulkan implementation and of implicitly
    // enabled layers.
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
    for (const auto& e : extensions)
        if (std::string_view(e.extensionName) == VK_EXT_DEBUG_UTILS_EXTENSION_NAME)
            core->debug_utils = true;
    std::vector<const char*> enabled;
    if (core->debug_utils)
        enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Extensions the caller names are mandatory, unlike debug utils, which is enabled when offered
    // and otherwise left out. The first one not offered ends creation with its name.
    for (const auto& name : desc.extensions) {
        bool offered = std::any_of(extensions.begin(), extensions.end(),
                                   [&](const VkExtensionProperties& e) { return name == e.extensionName; });
        if (!offered)
            return std::unexpected(InstanceError{InstanceError::MissingExtension{name}});
        // Remembered so that create_surface can refuse early on an instance made without it.
        if (name == VK_KHR_SURFACE_EXTENSION_NAME)
            core->surfaces = true;
        // Debug utils was already added above, so it is not listed twice. The stored pointers
        // refer to the strings in desc, so the loop must go by reference and desc must stay
        // unchanged until vkCreateInstance returns.
        if (name != VK_EXT_DEBUG_UTILS_EXTENSION_NAME)
            enabled.push_back(name.c_str());
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "brimlet-client";
    app.pEngineName = "quarn";
    // The highest version the program means to use. Individual devices may still be older, which
    // is why enumerate tests each one.
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = vulkan::on_validation_message;
    // A raw pointer is enough because the core stays at one address and destroys the messenger
    // before its own memory goes.
    messenger.pUserData = core.get();
    VkInstanceCreateInfo create{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    create.pApplicationInfo = &app;
    create.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    create.ppEnabledExtensionNames = enabled.data();
    // The extension stays for object names and labels; only the messenger depends on the layers.
    const bool listen = core->debug_utils && vulkan::validation_layers_requested();
    // A messenger object can exist only while the instance does. Chaining its description here
    // lets messages from vkCreateInstance and vkDestroyInstance reach the callback as well.
    if (listen)
        create.pNext = &messenger;
    VkResult result = vkCreateInstance(&create, nullptr, &core->instance);
    // After a failure the handle's content cannot be relied on, so it is set to null before the
    // core's destructor looks at it.
    if (result != VK_SUCCESS) {
        core->instance = VK_NULL_HANDLE;
        return std::unexpected(InstanceError{InstanceError::Driver{static_cast<std::int32_t>(result)}});
    }
    if (listen) {
        // The lookup needs a live instance, so it comes after creation. If the function is not
        // found, the messenger stays null and the instance is returned all the same.
        auto make = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(core->instance, "vkCreateDebugUtilsMessengerEXT"));
        if (make)
            make(core->instance, &messenger, nullptr, &core->messenger);
    }
    return std::make_shared<vulkan::VulkanInstance>(core);
}

// A maximum reads "limit max_bind_groups of 16 exceeds the adapter's 8"; a minimum reads "limit
// min_uniform_buffer_offset_alignment of 64 is below the adapter's 256".
std::string UnmetLimit::message() const {
    return fmt::format("limit {} of {} {} the adapter's {}", limit, requested,
                       bound == Bound::Minimum ? "is below" : "exceeds", offered);
}

// std::visit picks the overload for the stored alternative. An alternative added to the variant
// without an overload here fails to compile, so no error can be left without text.
std::string DeviceRequestError::message() const {
    struct Text {
        std::string operator()(const NoTimestamps&) const { return "the adapter has no timestamp queries"; }
        std::string operator()(const NoTimestampsInsideEncoders&) const {
            return "the adapter has no timestamp queries inside encoders";
        }
        std::string operator()(const MissingFeature&) const { return "the adapter lacks a requested feature"; }
        std::string operator()(const MissingCoreFeatures&) const {
            return "the adapter lacks dynamic rendering, synchronization2, host query reset or separate depth layouts";
        }
        std::string operator()(const Limit& e) const { return e.unmet.message(); }
        std::string operator()(const Driver& e) const {
            return "vkCreateDevice: " + vulkan::result_text(static_cast<VkResult>(e.result));
        }
    };
    return std::visit(Text{}, value);
}

// Returns the first limit, in the order listed below, that the request breaks, or nothing when all
// of them fit. Equal values pass.
std::optional<UnmetLimit> unmet_limit(const Limits& requested, const Limits& offered) {
    // Values are widened to 64 bits so that one check serves 32-bit and 64-bit fields alike. The
    // name views a string literal, so it stays valid after the function returns.
    auto check_max = [](std::string_view name, std::uint64_t want, std::uint64_t have) -> std::optional<UnmetLimit> {
        if (want > have)
            return UnmetLimit{name, want, have, UnmetLimit::Bound::Maximum};
        return std::nullopt;
    };
    // For an alignment the offered value is the least allowed: against 256, a request of 64 fails
    // and one of 512 passes.
    auto check_min = [](std::string_view name, std::uint64_t want, std::uint64_t have) -> std::optional<UnmetLimit> {
        if (want < have)
            return UnmetLimit{name, want, have, UnmetLimit::Bound::Minimum};
        return std::nullopt;
    };
// The macros return from unmet_limit itself and turn the field name into the text shown in the
// message, so renaming a field also changes the message.
#define QUARN_MAX(field)                                                                           \
    if (auto e = check_max(#field, requested.field, offered.field))                                \
        return e;
#define QUARN_MIN(field)                                                                           \
    if (auto e = check_min(#field, requested.field, offered.field))                                \
        return e;
    // A field added to Limits needs its own line here, with the right direction, or requests for
    // it go unchecked.
    QUARN_MAX(max_texture_dimension_1d)
    QUARN_MAX(max_texture_dimension_2d)
    QUARN_MAX(max_texture_dimension_3d)
    QUARN_MAX(max_texture_array_layers)
    QUARN_MAX(max_bind_groups)
    QUARN_MAX(max_bind_groups_plus_vertex_buffers)
    QUARN_MAX(max_bindings_per_bind_group)
    QUARN_MAX(max_dynamic_uniform_buffers_per_pipeline_layout)
    QUARN_MAX(max_dynamic_storage_buffers_per_pipeline_layout)
    QUARN_MAX(max_sampled_textures_per_shader_stage)
    QUARN_MAX(max_samplers_per_shader_stage)
    QUARN_MAX(max_storage_buffers_per_shader_stage)
    QUARN_MAX(max_storage_textures_per_shader_stage)
    QUARN_MAX(max_uniform_buffers_per_shader_stage)
    QUARN_MAX(max_binding_array_elements_per_shader_stage)
    QUARN_MAX(max_uniform_buffer_binding_size)
    QUARN_MAX(max_storage_buffer_binding_size)
    QUARN_MAX(max_texel_buffer_elements)
    QUARN_MAX(max_vertex_buffers)
    QUARN_MAX(max_buffer_size)
    QUARN_MAX(max_vertex_attributes)
    QUARN_MAX(max_vertex_buffer_array_stride)
    QUARN_MAX(max_inter_stage_shader_variables)
    QUARN_MIN(min_uniform_buffer_offset_alignment)
    QUARN_MIN(min_storage_buffer_offset_alignment)
    QUARN_MAX(max_color_attachments)
    QUARN_MAX(max_color_attachment_bytes_per_sample)
    QUARN_MAX(max_compute_workgroup_storage_size)
    QUARN_MAX(max_compute_invocations_per_workgroup)
    QUARN_MAX(max_compute_workgroup_size_x)
    QUARN_MAX(max_compute_workgroup_size_y)
    QUARN_MAX(max_compute_workgroup_size_z)
    QUARN_MAX(max_compute_workgroups_per_dimension)
    QUARN_MAX(max_immediate_size)
    QUARN_MAX(max_non_sampler_bindings)
    QUARN_MAX(max_buffers_per_shader_stage)
    QUARN_MAX(max_extension_limits)
#undef QUARN_MAX
#undef QUARN_MIN
    return std::nullopt;
}

} // namespace quarn_gpu
