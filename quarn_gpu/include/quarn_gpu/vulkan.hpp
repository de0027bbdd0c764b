#pragma once
// The Vulkan 1.3 back end: an instance, its adapters (physical devices) and their devices.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_gpu/surface.hpp>

namespace quarn_gpu {

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual const AdapterInfo& info() const = 0;
    virtual Features features() const = 0;
    /// The adapter's limits; limits without a Vulkan counterpart read as the largest value.
    virtual const Limits& limits() const = 0;
    /// A device with exactly these features, refused with DeviceRequestError when the adapter lacks
    /// a feature or cannot meet a limit.
    virtual std::expected<std::shared_ptr<Device>, DeviceRequestError>
    request_device(std::string_view label, Features features, const Limits& limits) = 0;
};

class Instance {
public:
    virtual ~Instance() = default;
    /// Adapters that offer Vulkan 1.3 with a graphics and compute queue.
    virtual std::vector<std::shared_ptr<Adapter>> enumerate_adapters() = 0;
    /// Adapters as above whose queue can also present to the surface.
    virtual std::vector<std::shared_ptr<Adapter>> enumerate_adapters(const Surface& compatible) = 0;
    /// The most capable adapter: discrete, then integrated, virtual and CPU devices; none when the
    /// instance has no usable adapter.
    std::shared_ptr<Adapter> request_adapter();
    /// The most capable adapter that can present to the surface.
    std::shared_ptr<Adapter> request_adapter(const Surface& compatible);
    /// The same, or why there is none: "no Vulkan 1.3 adapter with a graphics and compute queue"
    /// or "none of the {n} Vulkan adapters can present to the window surface".
    std::expected<std::shared_ptr<Adapter>, std::string> adapter_for(const Surface& compatible);
    /// A surface for a window. Errors: the window system's or the driver's refusal as text.
    virtual std::expected<std::shared_ptr<Surface>, std::string> create_surface(SurfaceTarget target) = 0;
};

struct InstanceDesc {
    /// Instance extensions the window system needs for its surfaces.
    std::vector<std::string> extensions;
};

/// A Vulkan instance without layers of its own (validation comes from the loader's environment).
/// Errors: the instance creation failure as text.
std::expected<std::shared_ptr<Instance>, std::string> create_vulkan_instance();
std::expected<std::shared_ptr<Instance>, std::string> create_vulkan_instance(const InstanceDesc& desc);

/// The first limit of `requested` the adapter's `offered` limits do not meet, as a message.
std::optional<std::string> unmet_limit(const Limits& requested, const Limits& offered);

} // namespace quarn_gpu
